/*
 * Writes the library's lines to the server's error log under this module's record, mapping each
 * library level to the server's so the module's LogLevel filters them; the printf and APR-error
 * forms format into the request's pool and go the same way.
 */
#include "transcode_log.hpp"

#include "mp4_process.hpp"
#include "transcode_module.hpp"

#include <apr_strings.h>

#include <cstdarg>

void transcode_log(request_rec const* r, int32_t level, char const* text) {
  int server_level;
  switch (level) {
    case LOG_LEVEL_WARNING: server_level = APLOG_WARNING; break;
    case LOG_LEVEL_NOTICE: server_level = APLOG_NOTICE; break;
    case LOG_LEVEL_INFO: server_level = APLOG_INFO; break;
    case LOG_LEVEL_DEBUG: server_level = APLOG_DEBUG; break;
    case LOG_LEVEL_TRACE: server_level = APLOG_TRACE1; break;
    // Any other level, errors included, is logged as an error.
    default: server_level = APLOG_ERR; break;
  }
  // The text goes through "%s", so a percent sign in it is printed, never read as a format.
  ap_log_rerror(APLOG_MARK, server_level, 0, r, "%s", text);
}

void transcode_log_callback(void* data, int32_t level, char const* line) {
  transcode_log(static_cast<request_rec const*>(data), level, line);
}

void transcode_log_printf(request_rec* r, int32_t level, char const* format, ...) {
  va_list args;
  va_start(args, format);
  // Allocated in the request pool, freed when the request ends.
  char const* text = apr_pvsprintf(r->pool, format, args);
  va_end(args);
  transcode_log(r, level, text);
}

void transcode_log_apr_error(request_rec* r, int32_t level, char const* call, apr_status_t status) {
  char buffer[256];
  apr_strerror(status, buffer, sizeof buffer);
  transcode_log_printf(r, level, "%s returned %s", call, buffer);
}
