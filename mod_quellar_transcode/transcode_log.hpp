// The module's lines in the server's error log, at the library's levels
// mapped to the server's, so that the server's LogLevel filters them.
#pragma once

#include <httpd.h>

#include <cstdint>

void transcode_log(request_rec const* r, int32_t level, char const* text);
// The context's log sink: one call per line of the library.
void transcode_log_callback(void* data, int32_t level, char const* line);
[[gnu::format(printf, 3, 4)]] void transcode_log_printf(request_rec* r, int32_t level, char const* format, ...);
// "<call> returned <APR's text for status>".
void transcode_log_apr_error(request_rec* r, int32_t level, char const* call, apr_status_t status);
