// The module's record, for the units that read its configuration or log
// under its name (the server filters each module's lines by its own level).
#pragma once

#include <httpd.h>
#include <http_config.h>
#include <http_log.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA quellar_transcode_module __attribute__((visibility("default")));
}

APLOG_USE_MODULE(quellar_transcode);
