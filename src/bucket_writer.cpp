#include "bucket_writer.hpp"

#include "mp4_handler_io.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

// Ranges of one resource merge when the new one starts at most this far past
// the end of a recent payload, and the merged payload stays within the
// resource's own limit (max_payload_size).
constexpr uint64_t merge_gap = 8192;

bool is_file_payload(bucket_base_t const* payload) {
  uint32_t const type = payload->type();
  return type == bucket_type_file || type == bucket_type_http;
}

uint8_t* heap_data(bucket_t* bucket, uint64_t* capacity) {
  uint8_t* data;
  bucket->data_->write(bucket, &data, capacity);
  return data;
}

}  // namespace

bucket_writer::bucket_writer(buckets_t* target, uint64_t min_alloc)
    : head_(target->head_), min_alloc_(min_alloc), written_(buckets_size(target)) {}

bucket_writer::~bucket_writer() = default;

void bucket_writer::reset() {
  ORVEX_CHECK(head_ == head_->next());
  written_ = 0;
}

void bucket_writer::new_block(uint64_t n) {
  block_.reset();
  block_ = bucket_heap_create(nullptr, std::max(n, min_alloc_));
  block_->size_ = 0;
}

uint64_t bucket_writer::room() const {
  uint64_t capacity;
  heap_data(block_.get(), &capacity);
  return capacity - block_->offset_ - block_->size_;
}

void bucket_writer::arm() {
  tail_ = nullptr;
  bucket_t* const last = head_->prev();
  if (!block_ || last == head_ || last->data_ != block_->data_ ||
      last->offset_ + last->size_ != block_->offset_ + block_->size_) {
    return;
  }
  uint64_t capacity;
  uint8_t* const data = heap_data(block_.get(), &capacity);
  tail_ = last;
  tail_payload_ = last->data_;
  tail_end_ = last->offset_ + last->size_;
  cursor_ = data + block_->offset_ + block_->size_;
  limit_ = data + capacity;
}

uint8_t* bucket_writer::reserve_slow(uint64_t n) {
  if (!block_ || room() < n) new_block(n);
  uint64_t const used = block_->size_;
  append_range(block_.get(), used, n);
  block_->size_ += n;
  uint64_t capacity;
  uint8_t* const at = heap_data(block_.get(), &capacity) + block_->offset_ + used;
  arm();
  return at;
}

void bucket_writer::put_slow(uint8_t byte) { *reserve_slow(1) = byte; }

void bucket_writer::write_bytes_slow(uint8_t const* first, uint8_t const* last) {
  while (first != last) {
    uint64_t const remaining = static_cast<uint64_t>(last - first);
    if (!block_ || room() == 0) new_block(remaining);
    uint64_t const n = std::min(room(), remaining);
    uint64_t capacity;
    uint64_t const used = block_->size_;
    std::memcpy(heap_data(block_.get(), &capacity) + block_->offset_ + used, first, n);
    append_range(block_.get(), used, n);
    block_->size_ += n;
    first += n;
  }
  arm();
}

void bucket_writer::write_bytes(std::vector<uint8_t> const& bytes) {
  write_bytes(bytes.data(), bytes.data() + bytes.size());
}

void bucket_writer::write_base64(uint8_t const* first, uint8_t const* last) {
  uint8_t* out = reserve(base64_encoded_size(static_cast<std::size_t>(last - first)));
  base64_encode(first, last, reinterpret_cast<char*>(out));
}

void bucket_writer::write(buckets_t const* source, uint64_t offset, uint64_t size) {
  bucket_t* const head = source->head_;
  bucket_t* bucket = head->next();
  // A bucket of unknown size stops the seek: no offset reaches past it.
  while (bucket != head && offset > 0 && offset >= bucket->size_) {
    offset -= bucket->size_;
    bucket = bucket->next();
  }
  if (bucket == head) {
    ORVEX_CHECK(bucket != head || !size);
    return;
  }
  if (offset != 0) {
    uint64_t const piece = std::min(size, bucket->size_ - offset);
    append_range(bucket, offset, piece);
    size -= piece;
    bucket = bucket->next();
  }
  while (size != 0) {
    ORVEX_CHECK(bucket != head);
    if (size < bucket->size_) {
      append_range(bucket, 0, size);
      return;
    }
    append_range(bucket, 0, bucket->size_);
    size -= bucket->size_;
    bucket = bucket->next();
  }
}

void bucket_writer::append(buckets_ptr_t buckets) {
  written_ += buckets_size(buckets.get());
  bucket_t* const head = buckets->head_;
  while (head->next() != head) {
    bucket_t* bucket = head->next();
    bucket->remove();
    head_->insert_before(bucket);
  }
}

void bucket_writer::move_append(buckets_t* source, uint64_t n) {
  move_bytes(source->head_, n, head_);
  written_ += n;
}

void bucket_writer::append_range(bucket_t const* bucket, uint64_t offset, uint64_t size) {
  bucket_base_t* const payload = bucket->data_;
  if (is_file_payload(payload)) {
    auto const* file = static_cast<bucket_file_t const*>(payload);
    uint64_t const in_payload = bucket->offset_ + offset;
    ORVEX_CHECK(in_payload >= offset && in_payload <= UINT64_MAX - file->offset_);
    append_file_range(file->handler_, file->offset_ + in_payload, size);
    return;
  }
  bucket_t* const last = head_->prev();
  if (payload->type() == bucket_type_heap && last != head_ && last->data_ == payload &&
      last->offset_ + last->size_ == bucket->offset_ + offset) {
    last->size_ += size;
  } else {
    head_->insert_before(bucket->share(bucket->offset_ + offset, size).release());
  }
  written_ += size;
}

void bucket_writer::append_range(orvex_handler_io_t* handler, uint64_t position, uint64_t size) {
  append_file_range(handler, position, size);
}

void bucket_writer::append_file_range(orvex_handler_io_t* handler, uint64_t p, uint64_t size) {
  if (size == 0) return;
  written_ += size;
  uint64_t const merge_span = handler->max_payload_size();
  // Only the last two buckets are candidates, so an append costs the same
  // however long the list is.
  bucket_t* candidate = head_->prev();
  for (int i = 0; i != 2 && candidate != head_; ++i, candidate = candidate->prev()) {
    if (!is_file_payload(candidate->data_)) continue;
    auto* file = static_cast<bucket_file_t*>(candidate->data_);
    uint64_t const d = file->offset_;
    uint64_t const s = file->size_;  // all ones: to the end
    // d <= p <= d + s + gap, without overflow.
    if (file->handler_ != handler || p < d || (p - d > s && p - d - s > merge_gap)) continue;
    // The span p + size - d must stay within the limit.
    if (size > merge_span || p - d > merge_span - size) break;
    uint64_t const span = p - d + size;
    file->size_ = std::max(s, span);
    bool const ends_at_p = p - d >= candidate->offset_ && p - d - candidate->offset_ == candidate->size_;
    if (candidate == head_->prev() && ends_at_p)
      candidate->size_ += size;
    else
      head_->insert_before(candidate->share(p - d, size).release());
    return;
  }
  // Reading a shared payload fetches its whole range: a longer range is cut
  // into payloads no longer than a merged one, so that what is held while a
  // range is read follows the reader, not the range's length.
  for (; size > merge_span; p += merge_span, size -= merge_span)
    head_->insert_before(bucket_file_create(handler, p, merge_span).release());
  head_->insert_before(bucket_file_create(handler, p, size).release());
}

}  // namespace orvex
