// The HTTP handler: remote resources over HTTP and HTTPS through libcurl, one
// easy handle per handler run on a multi handle of its own. Once the size is
// known, a read of less than 256 KiB that is not far behind the last one asks
// for the aligned 256 KiB block around it (the two it crosses), less what the
// cached ranges hold at its start, which is copied in: a walk over small boxes
// costs one request per block. Each batch of
// range requests is one GET with a byte-range request; a single-range
// answer, a whole resource or a multipart/byteranges answer becomes one
// cached range per range asked for that it holds (only the bytes asked for
// are kept, from a range larger than asked too, as a block cache answers; an
// answer short of the block but holding the reader's bytes serves them;
// an answer that holds none of them, or gives the resource another length
// than an answer before, fails with the reason). A whole resource sent for a range
// (the server ignores Range) is paused after the last byte asked for, and the
// next batch that lies wholly after that point, or starts inside the range it
// filled last, resumes it in place of a new
// GET; a batch before it, or a resumed transfer whose connection the origin
// closed, gets a new GET (any other failure of a resumed one ends the read).
// A view written on a handler opened for writing is sent with POST. Never
// retries otherwise.
#pragma once

#include "mp4_handler_io.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

enum http_method_t : int { HTTP_METHOD_HEAD = 0, HTTP_METHOD_GET = 1, HTTP_METHOD_POST = 2 };

// A new handler owning a new easy handle; `headers` are sent with every
// request (cloud-storage signing).
orvex_handler_io_t* create_handler_io_http(mp4_process_context_t* context, url_t const& url,
                                           name_values_t headers, int32_t flags);

// One transfer of `url` on `curl`, start to end (only http and https,
// redirects among them followed, at most 30; the peer and its host name
// verified against the system's certificate store). Logs the request line
// and the result line and returns 0 for a status in 200..299, else the
// library code of the status (45 for a failed transfer, whose status is 0).
// The handler's own transfers follow the same rules and log the same lines
// for each run (a transfer, or a paused one resumed).
int http_perform(mp4_process_context_t* context, CURL* curl, url_t const& url, int method,
                 name_values_t const& headers, std::string const& range);

// Bounds of one transfer that an ordinary origin never meets: the connect
// phase (name resolution, TCP and TLS handshakes) and, after a grace
// period, the average speed since the transfer began.
inline constexpr uint32_t http_connect_timeout_seconds = 30;
inline constexpr uint64_t http_speed_grace_seconds = 30;
inline constexpr uint64_t http_min_average_speed = 16384;  // bytes a second

// The detail of the result line: the bytes received, or why the transfer
// failed (libcurl's error buffer or text, and the system's error only when
// there is one).
std::string http_result_detail(CURL* curl, CURLcode code, char const* error_buffer);

// True when a transfer running for elapsed_us has received too few bytes
// (the grace period is shorter only in tests: the property
// "speed_grace_ms" of a handler).
bool http_transfer_too_slow(uint64_t elapsed_us, uint64_t bytes,
                            uint64_t grace_us = http_speed_grace_seconds * 1000000);

// The library code of an HTTP status: 0 for 200..299.
int http_status_to_error(long status);

// The bytes of one range of an answer: `size` zero bytes filled in order, or,
// for a size of SIZE_UNKNOWN, a buffer that grows with each append up to
// `limit` bytes.
struct http_range_buffer_t {
  explicit http_range_buffer_t(uint64_t size, uint64_t limit = UINT32_MAX);

  // Copies what still fits and returns that count; less than n means the
  // body is longer than its range.
  std::size_t append(char const* data, std::size_t n);
  // Every announced byte arrived; a buffer without an announced size is
  // always full.
  bool full() const { return grows_ || bytes_.size() == size_; }
  // The announced size, or what arrived when none was announced.
  uint64_t size() const { return grows_ ? bytes_.size() : size_; }

  // What arrived. Memory follows the bytes that arrive, not the size a
  // server announces.
  std::vector<uint8_t> bytes_;
  uint64_t size_;
  bool grows_;
  uint64_t limit_;
};

}  // namespace orvex
