/*
 * Picks and builds the handler for a URL, and keeps one handler per URL text for a request.
 * create_handler_io parses the text and requires it to be absolute. It signs HTTP(S) URLs when the
 * context holds both storage keys, then dispatches by scheme and access mode to the subrequest,
 * HTTP, data, read/write file or mapped file handler. get_handler_io interns the text and creates
 * a handler through the context's create_handler_io_ only on a miss. URLs reach debug logs only
 * through loggable.
 */
#include "mp4_handler_io_cache.hpp"

#include "mp4_data_uri.hpp"
#include "mp4_handler_io_data.hpp"
#include "mp4_handler_io_file.hpp"
#include "mp4_handler_io_file_posix.hpp"
#include "mp4_handler_io_http.hpp"
#include "mp4_handler_io_subreq.hpp"
#include "mp4_process.hpp"
#include "mp4_s3.hpp"
#include "mp4_time.hpp"
#include "mp4_util.hpp"

#include <memory>
#include <string>
#include <utility>

namespace orvex {

namespace {

// A URL as log lines show it: a data URL by its identity URL (never its
// payload), any other with its secrets masked (a signed URL carries its
// signature in the query).
std::string loggable(url_t const& url) {
  return url.is_data() ? data_url_digest(url).to_string() : redact_secrets(url.to_string());
}

void log_url(mp4_process_context_t* context, char const* what, url_t const& url) {
  // This logs only at verbosity 4 and above.
  if (context->verbose_ > 3) log_debug(*context, std::string(what) + "(" + loggable(url) + ")");
}

// Signs with the operation the credentials ask for; header forms give the
// extra request headers, query forms change the URL.
name_values_t sign_s3(mp4_process_context_t* context, url_t& url) {
  std::string const secret_key = context->s3_secret_key_;
  std::string const access_key = context->s3_access_key_;
  // The signing time is in whole seconds.
  auto const now = static_cast<int64_t>(current_time_microseconds() / 1000000);
  bool const headers = context->s3_use_headers_ != 0;
  char const* region = context->s3_region_;
  // A region selects the v4 scheme and no region selects v2; s3_use_headers_ chooses headers over
  // a signed query.
  char const* operation = headers ? (region ? "get_s3_v4_headers" : "get_s3_v2_headers")
                                  : (region ? "add_s3_v4_signature" : "add_s3_v2_signature");
  log_url(context, operation, url);
  if (headers && region) return get_s3_v4_headers(url, secret_key, access_key, region, now);
  if (headers) return get_s3_v2_headers(url, secret_key, access_key, now);
  if (region)
    add_s3_v4_signature(url, secret_key, access_key, region, now);
  else
    add_s3_v2_signature(url, secret_key, access_key, now);
  // Query signing rewrites url in place and adds no request headers.
  return {};
}

}  // namespace

void require_standard_streams_allowed(mp4_process_context_t const& context, url_t const& url) {
  if ((url.is_stdin() || url.is_stdout()) && context.standard_streams_ == 0)
    throw exception(ORVEX_400, url.to_string() + " is not allowed here");
}

url_t create_absolute_url(mp4_process_context_t* context, char const* text) {
  url_t url(text);
  require_standard_streams_allowed(*context, url);
  // Data and standard-stream URLs need no path; every other URL needs a path that starts with "/".
  if (url.is_data() || url.is_stdin() || url.is_stdout() || url.is_path_absolute()) return url;
  throw exception(ORVEX_400, redact_secrets(url.to_string()) + " must be absolute");
}

orvex_handler_io_t* create_handler_io(mp4_process_context_t* context, char const* text, int32_t flags) {
  url_t url = create_absolute_url(context, text);
  int32_t const access = flags & ORVEX_OPEN_ACCESS_MASK;
  if (url.is_http() || url.is_https()) {
    name_values_t headers;
    // When a subrequest callback is set, no signing happens and the URL goes on unsigned.
    if (context->s3_secret_key_ && context->s3_access_key_ && !context->subreq_callback_)
      headers = sign_s3(context, url);
    // Only reads use the subrequest callback; write and read-write opens fall through to the plain
    // HTTP handler.
    if (context->subreq_callback_ && access == ORVEX_OPEN_READ) {
      log_url(context, "create_handler_io_subreq", url);
      return create_handler_io_subreq(context, url, std::move(headers), flags);
    }
    log_url(context, "create_handler_io_http", url);
    return create_handler_io_http(context, url, std::move(headers), flags);
  }
  if (url.is_data()) {
    log_url(context, "create_handler_io_data", url);
    return create_handler_io_data(context, url, flags);
  }
  // What is left is a local file: a plain path, a file URL of this host, or
  // the standard streams. Any other scheme, or a file URL naming another
  // host, would otherwise be opened as a local path.
  if (url.scheme_defined_ && !url.is_file() && !url.is_stdin() && !url.is_stdout())
    throw exception(ORVEX_400, loggable(url) + " has an unsupported scheme");
  // A file URL is local when its authority is empty or is "localhost" in any letter case.
  if (url.is_file() && !url.authority_.empty() && !ascii_iequals(url.authority_, "localhost"))
    throw exception(ORVEX_400, loggable(url) + " names a remote host");
  // Read and read-write opens without ORVEX_OPEN_POSIX go to the memory-mapped handler below.
  if ((flags & ORVEX_OPEN_POSIX) || access == ORVEX_OPEN_WRITE) {
    log_url(context, "create_handler_io_file_posix", url);
    return create_handler_io_file_posix(context, url, flags);
  }
  log_url(context, "create_handler_io_file", url);
  return create_handler_io_file(context, url, flags);
}

orvex_handler_io_t* get_handler_io(handler_io_cache_t& cache, url_t const& url) {
  mp4_process_context_t* context = cache.context_;
  char const* key = cache.intern(url.to_string());
  auto found = cache.handlers_.find(key);
  if (context->verbose_ > 3)
    log_debug(*context, "get_handler_io: " + loggable(url) +
                            (found != cache.handlers_.end() ? " [cached]" : " [not cached]"));
  if (found != cache.handlers_.end()) return found->second;
  // The handler is built from the interned key text with flags 0. unique_ptr keeps it from leaking
  // if emplace throws, and release hands ownership to the map only after the insert.
  std::unique_ptr<orvex_handler_io_t> handler(context->create_handler_io_(context, key, 0));
  cache.handlers_.emplace(key, handler.get());
  return handler.release();
}

orvex_handler_io_t* get_handler_io(handler_io_cache_t& cache, url_t const& url, int32_t flags) {
  ORVEX_CHECK(flags == 0);
  return get_handler_io(cache, url);
}

void read_url_data(mp4_process_context_t* context, url_t const& url, std::vector<uint8_t>& data) {
  std::string const text = url.to_string();
  std::unique_ptr<orvex_handler_io_t> handler(create_handler_io(context, text.c_str(), 0));
  // A length of UINT32_MAX runs to the end, so the view spans the whole resource.
  std::shared_ptr<io_buf> buf = handler->get_io_buf(0, UINT32_MAX);
  // buf is declared after handler, so it is destroyed first and the view never outlives its
  // handler.
  uint8_t const* first = buf->get();
  data.insert(data.end(), first, first + buf->size_);
}

}  // namespace orvex
