// The handler factory and the request's handler cache: which handler serves
// a URL (HTTP, subrequest, data URL, memory-mapped or read/write file), and
// one open handler per URL for the whole request.
#pragma once

#include "mp4_handler_io.hpp"
#include "mp4_uri.hpp"

#include <cstdint>
#include <vector>

struct mp4_process_context_t;

namespace orvex {

// Refuses "stdin:" and "stdout:" with ORVEX_400 when the context does not
// allow its process's standard streams.
void require_standard_streams_allowed(mp4_process_context_t const& context, url_t const& url);

// The URL parsed and checked to be absolute: a data, stdin or stdout URL, or
// one whose path starts with "/". Anything else is ORVEX_400 "<url> must be
// absolute"; so are the standard streams where the context refuses them.
url_t create_absolute_url(mp4_process_context_t* context, char const* url);

// A new handler for the URL, owned by the caller; the default value of the
// context's create_handler_io_. HTTP(S) requests are signed when the context
// carries cloud-storage credentials and no subrequest callback.
orvex_handler_io_t* create_handler_io(mp4_process_context_t* context, char const* url, int32_t flags);

// The cache's handler for the URL, made through the context's
// create_handler_io_ with flags 0 on first use; the cache keeps ownership.
orvex_handler_io_t* get_handler_io(handler_io_cache_t& cache, url_t const& url);
// The same with the open flags spelled out. The cache holds read handlers
// only, so any flags but 0 fail the check "flags == 0" rather than hand out
// a handler opened otherwise.
orvex_handler_io_t* get_handler_io(handler_io_cache_t& cache, url_t const& url, int32_t flags);

// Appends every byte of the resource to data, through a handler of its own.
void read_url_data(mp4_process_context_t* context, url_t const& url, std::vector<uint8_t>& data);

}  // namespace orvex
