/*
 * Holds the out-of-line parts of memory_writer: byte copies, zero-terminated strings, fills and
 * integers of a chosen width. Each checks the remaining space through ORVEX_CHECK or reserve
 * before it touches the buffer, so a write that would pass size_ stops before any byte changes.
 * box_header_write reserves a box's eight header bytes and hands back the size slot for the caller
 * to patch once the box is complete.
 */
#include "mp4_memory_writer.hpp"

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace orvex {

void memory_writer::write(uint8_t const* first, uint8_t const* last) {
  // The space is checked before anything is copied. memmove is used because the source may lie
  // inside the buffer itself.
  ORVEX_CHECK(pos_ + std::distance(first, last) <= size_);
  if (first != last) std::memmove(data_ + pos_, first, static_cast<std::size_t>(last - first));
  pos_ += static_cast<uint64_t>(last - first);
}

void memory_writer::write_str(std::string_view str) {
  // The +1 makes room for the terminating zero, so an empty string writes one zero byte.
  ORVEX_CHECK(pos_ + str.size() + 1 <= size_);
  if (!str.empty()) std::memcpy(data_ + pos_, str.data(), str.size());
  data_[pos_ + str.size()] = 0;
  pos_ += str.size() + 1;
}

void memory_writer::fill(uint64_t n, uint8_t value) {
  // reserve checks the space even when n is 0.
  uint8_t* at = reserve(n);
  if (n != 0) std::memset(at, value, n);
}

void memory_writer::write_bytes(unsigned n, uint64_t value) {
  switch (n) {
    case 0: return;
    case 1: write_u8(static_cast<uint8_t>(value)); return;
    case 2: write_u16(static_cast<uint16_t>(value)); return;
    case 3: write_u24(static_cast<uint32_t>(value)); return;
    case 4: write_u32(static_cast<uint32_t>(value)); return;
    case 8: write_u64(value); return;
    default: throw std::runtime_error("write_bytes");
  }
}

}  // namespace orvex

uint8_t* box_header_write(uint32_t type, orvex::memory_writer& writer) {
  // The eight bytes are the four-byte size placeholder followed by the type, most significant byte
  // first.
  uint8_t* at = writer.reserve(8);
  std::memcpy(at, "AWAW", 4);
  for (int i = 0; i != 4; ++i) at[4 + i] = static_cast<uint8_t>(type >> (24 - 8 * i));
  return at;
}
