#include "mp4_bit_writer.hpp"

#include <bit>
#include <limits>

namespace orvex {

void throw_bitstream_write_error() { throw exception(ORVEX_415, "Error writing to bitstream"); }

void bit_writer_t::write_bits(uint32_t n, uint64_t value) {
  ORVEX_CHECK(n <= 64);
  // Fill the pending byte as far as it goes each round.
  while (n != 0) {
    uint32_t room = 8 - (bit_count_ & 7);
    uint32_t take = n < room ? n : room;
    uint32_t bits = static_cast<uint32_t>(value >> (n - take)) & ((1u << take) - 1);
    pending_ |= static_cast<uint8_t>(bits << (room - take));
    bit_count_ += take;
    n -= take;
    if ((bit_count_ & 7) == 0) {
      sink_.put(pending_);
      pending_ = 0;
    }
  }
}

void bit_writer_t::put_bytes(uint8_t const* data, uint32_t shift, uint32_t count) {
  bit_count_ += count * 8;
  if (shift == 0) {
    for (uint32_t i = 0; i != count; ++i) sink_.put(data[i]);
  } else {
    // The last whole byte ends inside data[count], which still holds source bits.
    for (uint32_t i = 0; i != count; ++i)
      sink_.put(static_cast<uint8_t>((data[i] << shift) | (data[i + 1] >> (8 - shift))));
  }
}

void bit_writer_t::write_bits(memory_bitstream_t const& bits) {
  ORVEX_CHECK(byte_aligned(*this));
  uint32_t whole = bits.bit_count / 8;
  put_bytes(bits.data, bits.bit_offset, whole);
  uint32_t from = bits.bit_offset + whole * 8;
  for (uint32_t i = 0; i != bits.bit_count % 8; ++i, ++from)
    write_bit((bits.data[from / 8] >> (7 - from % 8)) & 1);
}

void bit_writer_t::write_buffer_bits(uint8_t const* bytes, uint32_t n) {
  uint32_t whole = n / 8;
  if (byte_aligned(*this)) {
    put_bytes(bytes, 0, whole);
  } else {
    for (uint32_t i = 0; i != whole; ++i) write_bits(8, bytes[i]);
  }
  if (n % 8 != 0) write_bits(n % 8, bytes[whole] >> (8 - n % 8));
}

void bit_writer_t::write_ue(uint32_t v) {
  // z zeros, then v + 1 in its z + 1 significant bits (its top bit is the 1).
  uint64_t code = uint64_t(v) + 1;
  uint32_t z = static_cast<uint32_t>(std::bit_width(code)) - 1;
  write_bits(z, 0);
  write_bits(z + 1, code);
}

void bit_writer_t::write_se(int32_t v) {
  // -2v would not fit 32 bits: refuse rather than write the code of 0.
  ORVEX_CHECK(v != std::numeric_limits<int32_t>::min());
  int64_t wide = v;
  write_ue(static_cast<uint32_t>(wide < 1 ? -2 * wide : 2 * wide - 1));
}

void copy_rbsp_stop_align(bit_writer_t& os, bitstream_t& is) {
  while (more_rbsp_data(is) && !byte_aligned(os)) os.write_bit(is.read_bit());
  if (bits_to_decode(is) > 8) os.write_bits(is.read_memory_bitstream(bits_to_decode(is) - 8));
  while (more_rbsp_data(is)) os.write_bit(is.read_bit());
  os.write_bit(1);
  while (!byte_aligned(os)) os.write_bit(0);
  ORVEX_CHECK(os.tell() % 8 == 0);
}

}  // namespace orvex
