// Appends to a bucket list: new bytes are copied into heap blocks allocated
// in runs, ranges of other buckets are appended by reference, and nearby
// ranges of one file or remote resource are merged into one payload so that
// reading them costs one read of the handler.
#pragma once

#include "output_bucket.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace orvex {

class bucket_writer {
 public:
  // min_alloc: the smallest heap block the writer allocates.
  bucket_writer(buckets_t* target, uint64_t min_alloc);
  bucket_writer(bucket_writer const&) = delete;
  bucket_writer& operator=(bucket_writer const&) = delete;
  ~bucket_writer();

  // Restarts the count on an emptied target; writing goes on in the current
  // block.
  void reset();
  // The target's size at construction (UINT64_MAX when unknown) plus every
  // length appended since, wrapping.
  uint64_t bytes_written() const { return written_; }

  // n bytes at the end of the list, already part of it, for the caller to
  // fill.
  uint8_t* reserve(uint64_t n) {
    if (!fits(n)) return reserve_slow(n);
    uint8_t* const at = cursor_;
    advance(n);
    return at;
  }
  void put(uint8_t byte) {
    if (!fits(1)) return put_slow(byte);
    *cursor_ = byte;
    advance(1);
  }

  void write_bytes(uint8_t const* first, uint8_t const* last) {
    uint64_t const n = static_cast<uint64_t>(last - first);
    if (!fits(n)) return write_bytes_slow(first, last);
    if (n == 0) return;  // first may be null
    std::memcpy(cursor_, first, n);
    advance(n);
  }
  void write_bytes(void const* data, uint64_t size) {
    auto const* first = static_cast<uint8_t const*>(data);
    write_bytes(first, first + size);
  }
  void write_bytes(std::vector<uint8_t> const& bytes);
  template <std::contiguous_iterator It>
    requires(sizeof(std::iter_value_t<It>) == 1)
  void write_bytes(It first, It last) {
    write_bytes(reinterpret_cast<uint8_t const*>(std::to_address(first)),
                reinterpret_cast<uint8_t const*>(std::to_address(first) + (last - first)));
  }
  // The Base64 text of the bytes (standard alphabet, "=" padding).
  void write_base64(uint8_t const* first, uint8_t const* last);

  // Appends the source's bytes [offset, offset + size) by reference.
  void write(buckets_t const* source, uint64_t offset, uint64_t size);
  // Moves every bucket of the list to the target and destroys the list.
  void append(buckets_ptr_t buckets);
  // Moves the first n bytes of the source to the target.
  void move_append(buckets_t* source, uint64_t n);
  // Bytes [offset, offset + size) of one bucket, by reference.
  void append_range(bucket_t const* bucket, uint64_t offset, uint64_t size);
  // Bytes [position, position + size) of a handler's resource.
  void append_range(orvex_handler_io_t* handler, uint64_t position, uint64_t size);

 private:
  // Small writes go straight into the current heap block while the list
  // still ends with the bucket that shows that block's bytes: the copy and
  // four additions, no call. Anything else takes the slow path, which
  // arms the fast one again.
  bool fits(uint64_t n) const {
    return tail_ != nullptr && head_->prev() == tail_ && tail_->data_ == tail_payload_ &&
           tail_->offset_ + tail_->size_ == tail_end_ &&
           n <= static_cast<uint64_t>(limit_ - cursor_);
  }
  void advance(uint64_t n) {
    cursor_ += n;
    tail_->size_ += n;
    tail_end_ += n;
    block_->size_ += n;
    written_ += n;
  }
  void arm();
  uint8_t* reserve_slow(uint64_t n);
  void put_slow(uint8_t byte);
  void write_bytes_slow(uint8_t const* first, uint8_t const* last);

  void new_block(uint64_t n);
  uint64_t room() const;
  void append_file_range(orvex_handler_io_t* handler, uint64_t position, uint64_t size);

  bucket_t* head_;
  uint64_t min_alloc_;
  uint64_t written_;
  // The heap block being filled: offset 0, size the bytes handed out.
  bucket_ptr_t block_;
  // The fast path: the list's last bucket as it was when armed, its payload
  // and end, and the free bytes of the block.
  bucket_t* tail_ = nullptr;
  bucket_base_t const* tail_payload_ = nullptr;
  uint64_t tail_end_ = 0;
  uint8_t* cursor_ = nullptr;
  uint8_t* limit_ = nullptr;
};

}  // namespace orvex
