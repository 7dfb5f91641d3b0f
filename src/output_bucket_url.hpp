// Bucket lists over a byte range of the resource a URL names, read through
// the request's cached handler (the standard input is read whole).
#pragma once

#include "output_bucket.hpp"

#include <cstdint>

struct mp4_process_context_t;

namespace orvex {

struct url_t;

// A new list over [offset, offset + size) of the resource; size UINT64_MAX
// runs to the end. File and remote resources give one file bucket over the
// cached handler, a data URL (offset 0, size UINT64_MAX only) one heap
// bucket with its payload, "stdin" one heap bucket with the whole standard
// input. The list's content type comes from the URL's path when known.
buckets_ptr_t buckets_file_create(mp4_process_context_t& context, url_t const& url, uint64_t offset,
                                  uint64_t size);

}  // namespace orvex
