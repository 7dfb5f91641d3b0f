#include "mp4_memory_reader.hpp"

#include <string_view>

namespace orvex {

void throw_bitstream_error() { throw exception(ORVEX_415, "Error parsing bitstream"); }

void throw_media_fault(std::string const& reason) { throw exception(ORVEX_415, reason); }

void rethrow_within(exception const& e, std::string const& where) {
  // Only the media's faults and what the engine does not handle in them
  // are told where; a client gone or the server's own state are not.
  int const status = error_code_http_status(e.code_);
  if (status != 415 && status != 501) throw;
  throw e.within(where);
}

memory_bitstream_t::memory_bitstream_t(uint8_t const* data, uint32_t bit_offset,
                                       uint32_t bit_count)
    : data(data), bit_offset(bit_offset), bit_count(bit_count) {
  ORVEX_CHECK(bit_offset < 8);
}

uint32_t bitstream_t::read_bits(uint32_t n) {
  if (n == 0) return 0;
  if (n > 32 || n > bits_to_decode(*this)) [[unlikely]] throw_bitstream_error();
  // The n bits lie in at most five bytes: gather them, then cut.
  uint32_t offset = index_ & 7;
  uint8_t const* p = first_ + (index_ >> 3);
  uint32_t bytes = (offset + n + 7) >> 3;
  uint64_t acc = 0;
  for (uint32_t i = 0; i != bytes; ++i) acc = (acc << 8) | p[i];
  index_ += n;
  return static_cast<uint32_t>((acc >> (bytes * 8 - offset - n)) & ((uint64_t(1) << n) - 1));
}

memory_bitstream_t bitstream_t::read_memory_bitstream(uint32_t n) {
  if (bits_to_decode(*this) < n) [[unlikely]] throw_bitstream_error();
  memory_bitstream_t bits(first_ + (index_ >> 3), index_ & 7, n);
  index_ += n;
  return bits;
}

uint32_t rbsp_bitstream_t::read_bits(uint32_t n) {
  if (n > 32) [[unlikely]] throw_bitstream_error();
  // Take as many bits of the current byte as are wanted; entering a byte is
  // where emulation prevention applies, exactly as for single bits.
  uint32_t value = 0;
  while (n != 0) {
    if ((index_ & 7) == 0) enter_byte();
    uint32_t left = 8 - (index_ & 7);
    uint32_t take = n < left ? n : left;
    uint32_t bits = (first_[index_ >> 3] >> (left - take)) & ((1u << take) - 1);
    value = (value << take) | bits;
    index_ += take;
    n -= take;
  }
  return value;
}

uint32_t rbsp_bitstream_t::read_ue() {
  uint32_t leading_zeros = 0;
  while (read_bit() == 0) {
    // 32 zeros would make a value beyond 32 bits.
    if (++leading_zeros > 31) [[unlikely]] throw_bitstream_error();
  }
  return ((1u << leading_zeros) - 1) + read_bits(leading_zeros);
}

int32_t rbsp_bitstream_t::read_se() {
  uint32_t k = read_ue();  // at most 2^32 - 2, so both halves fit in 32 bits
  return k & 1 ? static_cast<int32_t>(k / 2 + 1) : -static_cast<int32_t>(k / 2);
}

}  // namespace orvex
