// Byte sources and list helpers shared by the bucket tests.
#pragma once

#include "mp4_handler_io.hpp"
#include "output_bucket.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace orvex_test {

// Bytes 0, 1, 2, ... wrapping at 251, so that any window is recognisable.
inline std::vector<uint8_t> counting_bytes(uint64_t first, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((first + i) % 251);
  return v;
}

// Given bytes delivered as a request body arrives, in pieces of at most 64 KiB.
struct body_reader_t : bucket_stream_reader_t {
  explicit body_reader_t(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    uint64_t const n = std::min<uint64_t>({capacity, 65536, bytes_.size() - position_});
    if (n) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

// A stream of `total` counting bytes, delivered in pieces of at most `piece`.
struct counting_reader_t : bucket_stream_reader_t {
  counting_reader_t(uint64_t total, uint64_t piece, int* reads, bool* destroyed = nullptr)
      : total_(total), piece_(piece), reads_(reads), destroyed_(destroyed) {}
  ~counting_reader_t() override {
    if (destroyed_) *destroyed_ = true;
  }
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    ++*reads_;
    uint64_t const n = std::min({capacity, piece_, total_ - position_});
    auto const bytes = counting_bytes(position_, n);
    if (n) std::memcpy(buffer, bytes.data(), n);
    position_ += n;
    return n;
  }
  uint64_t total_, piece_, position_ = 0;
  int* reads_;
  bool* destroyed_;
};

// A transform that makes `n` counting bytes, or fails with `result`.
struct counting_xfrm_t : xfrm_func_t {
  counting_xfrm_t(uint64_t n, int32_t result = 0) : n_(n), result_(result) {}
  uint64_t size() override { return n_; }
  int32_t read(uint8_t* buffer) override {
    ++reads_;
    if (result_ != 0) return result_;
    auto const bytes = counting_bytes(0, n_);
    if (n_) std::memcpy(buffer, bytes.data(), n_);
    return 0;
  }
  uint64_t n_;
  int32_t result_;
  int reads_ = 0;
};

// A handler that only has a URL: for the payload kinds and the merge rules,
// which never read. Reading through it fails.
struct url_only_handler_t : orvex_handler_io_t {
  url_only_handler_t(mp4_process_context_t* context, char const* url)
      : orvex_handler_io_t(context, orvex::url_t(url), 0) {}
  void flush(std::shared_ptr<orvex::io_buf>&) override {}
  orvex::io_cached_ranges_t create_io_cached_ranges(orvex::io_ranges_t const&) override {
    throw orvex::exception(ORVEX_IO_READ_ERROR, "not readable");
  }
};

inline void push(buckets_t* buckets, bucket_ptr_t bucket) {
  buckets->head_->insert_before(bucket.release());
}

// Heap buckets of the given sizes holding consecutive counting bytes.
inline buckets_ptr_t heap_list(std::vector<uint64_t> const& sizes) {
  auto list = buckets_create();
  uint64_t at = 0;
  for (uint64_t n : sizes) {
    auto const bytes = counting_bytes(at, n);
    push(list.get(), bucket_heap_create(bytes.data(), n));
    at += n;
  }
  return list;
}

// One heap bucket holding a copy of the bytes (none for no bytes).
inline buckets_ptr_t bytes_list(std::vector<uint8_t> const& bytes) {
  auto list = buckets_create();
  if (!bytes.empty()) push(list.get(), bucket_heap_create(bytes.data(), bytes.size()));
  return list;
}

inline std::vector<bucket_t*> nodes(buckets_t const* buckets) {
  std::vector<bucket_t*> v;
  for (bucket_t* b = buckets->head_->next(); b != buckets->head_; b = b->next()) v.push_back(b);
  return v;
}

inline std::vector<uint64_t> sizes(buckets_t const* buckets) {
  std::vector<uint64_t> v;
  for (bucket_t* b : nodes(buckets)) v.push_back(b->size());
  return v;
}

// Every byte of the list, read bucket by bucket without changing its shape.
inline std::vector<uint8_t> contents(buckets_t const* buckets) {
  std::vector<uint8_t> v;
  for (bucket_t* b : nodes(buckets)) {
    uint8_t const* data;
    uint64_t size;
    b->read(&data, &size);
    v.insert(v.end(), data, data + size);
  }
  return v;
}

}  // namespace orvex_test
