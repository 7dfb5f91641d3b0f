#include "mp4_box_stream.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"

#include <string>

namespace orvex {

mp4_box_stream_t::mp4_box_stream_t(buckets_ptr_t input) : input_(std::move(input)) {
  ORVEX_CHECK(input_ != nullptr);
}

namespace {

// Moves n (at most 8) bytes of the input's front to the end of the header
// list and copies them into out.
void take_header_bytes(buckets_t* input, uint64_t n, buckets_t* header, uint8_t* out) {
  buckets_ptr_t part = buckets_split(input, n);
  buckets_flatten(part.get(), out);
  bucket_list_splice(splice_source(part.get()), splice_target(header));
}

}  // namespace

stream_box_t mp4_box_stream_t::read_box() {
  // Empty nodes (a stream that delivered nothing more) are dropped.
  bucket_t* const head = input_->head_;
  while (head->next() != head) {
    bucket_t* const first = head->next();
    if (first->establish_size() != 0) break;
    first->remove();
    delete first;
  }
  if (head->next() == head) return {};

  buckets_ptr_t header = buckets_create();
  uint8_t bytes[8];
  take_header_bytes(input_.get(), 4, header.get(), bytes);
  uint64_t size = read_32(bytes);
  uint64_t preamble = 4;
  uint32_t type = 0;
  if (size >= 8 || size == 1) {
    take_header_bytes(input_.get(), 4, header.get(), bytes);
    type = read_32(bytes);
    preamble = 8;
    if (size == 1) {
      take_header_bytes(input_.get(), 8, header.get(), bytes);
      size = read_64(bytes);
      preamble = 16;
    }
  }
  // Both checks come before the body is read: a header that announces more
  // than the limit costs nothing.
  if (size > max_stream_box_size) {
    throw exception(ORVEX_500, "box stream reader error: box size (" + std::to_string(size) +
                                   ") exceeds maximum (" + std::to_string(max_stream_box_size) + ")");
  }
  if (size < preamble) {
    throw exception(ORVEX_500, "box stream reader error: box size (" + std::to_string(size) +
                                   ") is less than preamble size (" + std::to_string(preamble) + ")");
  }
  buckets_move(input_.get(), size - preamble, header.get());
  stream_box_t box;
  box.type_ = type;
  box.size_ = size;
  box.preamble_size_ = preamble;
  box.buckets_ = std::move(header);
  return box;
}

}  // namespace orvex
