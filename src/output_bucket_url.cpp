/*
 * Builds a bucket list for a byte range of a URL's resource. Standard input is read whole into
 * memory, a data URL becomes one heap bucket over its decoded payload, and anything else becomes
 * one lazy file bucket over the request's cached handler. The content type changes only when the
 * path yields a non-empty MIME type.
 */
#include "output_bucket_url.hpp"

#include "mp4_data_uri.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_mime.hpp"
#include "mp4_process.hpp"
#include "mp4_streambuf.hpp"
#include "mp4_uri.hpp"

#include <string>

namespace orvex {

buckets_ptr_t buckets_file_create(mp4_process_context_t& context, url_t const& url, uint64_t offset,
                                  uint64_t size) {
  if (context.verbose_ > 3) {
    // A data URL is its payload: never logged.
    std::string text = "buckets_file_create(" + (url.is_data() ? std::string("data") : redact_secrets(url.to_string()));
    if (offset != 0 || size != UINT64_MAX) text += "," + std::to_string(offset) + "," + std::to_string(size);
    log_debug(context, text + ")");
  }

  require_standard_streams_allowed(context, url);
  buckets_ptr_t buckets = buckets_create();
  if (char const* content_type = get_mime_type(url); *content_type != '\0') buckets->content_type_ = content_type;

  if (url.is_stdin()) {
    buckets_push_back(buckets.get(), bucket_stdin_create().release());
    // The stdin bucket is a stream of unknown size; flattening reads it to its end now, leaving
    // one heap bucket of known size.
    buckets_flatten(buckets.get());
    return buckets;
  }

  if (url.is_data()) {
    ORVEX_CHECK(offset == 0 && size == UINT64_MAX);
    corebuf payload;
    data_url_extract(url, &payload);
    buckets_push_back(buckets.get(), bucket_heap_create(payload.data(), payload.size()).release());
    return buckets;
  }

  orvex_handler_io_t* handler = get_handler_io(*context.handler_io_cache_, url);
  if (size == UINT64_MAX) {
    // Also settles the size of a resource that is not known yet.
    handler->prefetch({{0, 65536}});
    uint64_t const total = handler->size();
    // With a total of 1000, offset 200 gives size 800, offset 1000 an empty range, and offset 1001
    // throws.
    if (offset > total) throw exception(ORVEX_500, "Invalid range");
    size = total - offset;
  }
  buckets_push_back(buckets.get(), bucket_file_create(handler, offset, size).release());
  return buckets;
}

}  // namespace orvex
