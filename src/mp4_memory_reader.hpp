// Bit readers over byte ranges: a plain MSB-first reader and one that drops
// the emulation-prevention bytes of a NAL unit while it reads; the RBSP
// trailing-bit helpers. Readers are non-owning views: the bytes must outlive
// them. Running out of data raises ORVEX_415 "Error parsing bitstream".
#pragma once

#include "mp4_error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex {

[[noreturn, gnu::cold, gnu::noinline]] void throw_bitstream_error();

// Refuses bytes of media (ORVEX_415) with a reason in words: which box or
// field is wrong and how. A reader of media states what it found, never the
// expression it checked: the text reaches the client.
[[noreturn, gnu::cold, gnu::noinline]] void throw_media_fault(std::string const& reason);

// Call from inside a catch handler: raises the refusal in flight again with
// `where: ` before its words (exception::within), so that a reason found deep
// in a record names the box, entry and file it came from. Only refusals of media (415) and of
// what the engine does not handle in it (501) are named; others pass
// unchanged.
[[noreturn, gnu::cold, gnu::noinline]] void rethrow_within(exception const& e, std::string const& where);

// The reason is built only when the check fails.
#define ORVEX_MEDIA_CHECK(expr, reason)                          \
  do {                                                            \
    if (!(expr)) [[unlikely]] ::orvex::throw_media_fault(reason); \
  } while (0)

// Positions are 32-bit bit counts, so a reader serves less than 2^29 bytes;
// a longer (or reversed) range is refused as unparsable.
inline void check_bitstream_range(uint8_t const* first, uint8_t const* last) {
  if (static_cast<std::size_t>(last - first) >= (std::size_t(1) << 29)) [[unlikely]]
    throw_bitstream_error();
}

// A run of bits in memory, named without reading it (the bit writer copies it).
struct memory_bitstream_t {
  memory_bitstream_t(uint8_t const* data, uint32_t bit_offset, uint32_t bit_count);

  uint8_t const* data;  // the byte that holds the first bit
  uint32_t bit_offset;  // 0 (most significant) to 7
  uint32_t bit_count;
};

struct bitstream_t {
  bitstream_t(uint8_t const* first, uint8_t const* last)
      : first_(first), last_(last), index_(0) {
    check_bitstream_range(first, last);
  }

  uint32_t read_bit() {
    uint32_t byte = index_ >> 3;
    if (byte >= static_cast<std::size_t>(last_ - first_)) [[unlikely]] throw_bitstream_error();
    uint32_t bit = (first_[byte] >> (7 - (index_ & 7))) & 1;
    ++index_;
    return bit;
  }

  // n bits (at most 32), most significant first.
  uint32_t read_bits(uint32_t n);

  // Names the next n bits and steps over them.
  memory_bitstream_t read_memory_bitstream(uint32_t n);

  uint32_t tell() const { return index_; }
  uint32_t size() const { return static_cast<uint32_t>(last_ - first_) * 8; }

  uint8_t const* first_;
  uint8_t const* last_;
  uint32_t index_;
};

// Reads the RBSP of a NAL unit: a 0x03 after exactly two zero bytes is an
// emulation-prevention byte and is skipped. first_ moves past each skipped
// byte so that index_ counts payload bits only.
struct rbsp_bitstream_t {
  rbsp_bitstream_t(uint8_t const* first, uint8_t const* last)
      : first_(first), last_(last), index_(0), zero_run_(0), emulation_prevention_count_(0) {
    check_bitstream_range(first, last);
  }

  uint32_t read_bit() {
    if ((index_ & 7) == 0) enter_byte();
    uint32_t bit = (first_[index_ >> 3] >> (7 - (index_ & 7))) & 1;
    ++index_;
    return bit;
  }

  // n bits (at most 32), most significant first.
  uint32_t read_bits(uint32_t n);
  // Exp-Golomb codes; more than 31 leading zero bits are refused.
  uint32_t read_ue();
  int32_t read_se();

  uint32_t tell() const { return index_; }
  uint32_t size() const { return static_cast<uint32_t>(last_ - first_) * 8; }

  uint8_t const* first_;
  uint8_t const* last_;
  uint32_t index_;
  uint32_t zero_run_;
  uint32_t emulation_prevention_count_;

private:
  void enter_byte() {
    std::size_t p = index_ >> 3;
    if (p >= static_cast<std::size_t>(last_ - first_)) [[unlikely]] throw_bitstream_error();
    if (first_[p] == 0x03 && zero_run_ == 2) {
      ++emulation_prevention_count_;
      ++first_;
      zero_run_ = 0;
      if (p >= static_cast<std::size_t>(last_ - first_)) [[unlikely]] throw_bitstream_error();
    }
    zero_run_ = first_[p] == 0 ? zero_run_ + 1 : 0;
  }
};

// The tag that orvex::read takes to consume the trailing bits of an RBSP.
struct rbsp_trailing_bits {};

}  // namespace orvex

inline uint32_t bits_to_decode(orvex::bitstream_t const& is) { return is.size() - is.tell(); }
inline uint32_t bits_to_decode(orvex::rbsp_bitstream_t const& is) { return is.size() - is.tell(); }
inline bool byte_aligned(orvex::bitstream_t const& is) { return is.index_ % 8 == 0; }
inline bool byte_aligned(orvex::rbsp_bitstream_t const& is) { return is.index_ % 8 == 0; }

namespace orvex {

// Whether payload bits remain before the stop bit. Trailing zero bytes after
// the stop bit are not tolerated; callers strip them first.
template <class Reader>
bool more_rbsp_data(Reader const& is) {
  uint32_t remaining = bits_to_decode(is);
  if (remaining >= 9) return true;
  ORVEX_MEDIA_CHECK(remaining != 0, "the RBSP ends without its stop bit");
  Reader rest = is;  // peek: the last bits are the stop bit and zeros, or payload
  return rest.read_bits(remaining) != (1u << (remaining - 1));
}

// Consumes the stop bit and the alignment zeros, which must end the range.
template <class Reader>
void read(Reader& is, rbsp_trailing_bits) {
  uint32_t rbsp_stop_one_bit = is.read_bit();
  ORVEX_MEDIA_CHECK(rbsp_stop_one_bit == 1, "the RBSP stop bit is 0");
  while (!byte_aligned(is)) {
    uint32_t rbsp_alignment_zero_bit = is.read_bit();
    ORVEX_MEDIA_CHECK(rbsp_alignment_zero_bit == 0, "an RBSP alignment bit after the stop bit is 1");
  }
  ORVEX_MEDIA_CHECK(is.tell() == is.size(), std::to_string((is.size() - is.tell() + 7) / 8) +
                                                " bytes follow the RBSP trailing bits, where its end should be");
}

}  // namespace orvex
