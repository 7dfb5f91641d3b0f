// A bounds-checked big-endian byte writer over a caller's fixed buffer; the
// box writers serialise every box through it.
#pragma once

#include "mp4_error.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

class memory_writer {
public:
  memory_writer(uint8_t* data, uint64_t size) : data_(data), size_(size), pos_(0) {}

  // Copies the bytes (which may lie in the buffer itself) at pos_.
  void write(uint8_t const* first, uint8_t const* last);
  void write(std::pair<uint8_t const*, uint8_t const*> range) { write(range.first, range.second); }
  void write(std::vector<uint8_t> const& bytes) {
    write(bytes.data(), bytes.data() + bytes.size());
  }
  // The characters and a terminating zero byte.
  void write_str(std::string_view str);
  void fill(uint64_t n, uint8_t value);

  // Steps over n bytes and returns where they start, for fields filled later.
  uint8_t* reserve(uint64_t n) {
    ORVEX_CHECK(n <= size_ - pos_);
    uint8_t* at = data_ + pos_;
    pos_ += n;
    return at;
  }

  // Fixed-width big-endian integers.
  void write_u8(uint8_t value) { *reserve(1) = value; }
  void write_u16(uint16_t value) { store_be(reserve(2), 2, value); }
  void write_u24(uint32_t value) { store_be(reserve(3), 3, value); }
  void write_u32(uint32_t value) { store_be(reserve(4), 4, value); }
  void write_u64(uint64_t value) { store_be(reserve(8), 8, value); }
  // The low n bytes of value for n = 0, 1, 2, 3, 4 or 8; any other width
  // throws std::runtime_error "write_bytes".
  void write_bytes(unsigned n, uint64_t value);

  uint8_t* data_;
  uint64_t size_;
  uint64_t pos_;

private:
  static void store_be(uint8_t* at, unsigned n, uint64_t value) {
    for (unsigned i = n; i-- > 0; value >>= 8) at[i] = static_cast<uint8_t>(value);
  }
};

}  // namespace orvex

// Starts a box: "AWAW" where its 32-bit size goes, then the type. Returns the
// placeholder, which the caller overwrites with the size once the box is done.
uint8_t* box_header_write(uint32_t type, orvex::memory_writer& writer);
