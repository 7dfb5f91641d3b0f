// Field readers shared by every box view: big-endian numbers, zero-terminated
// texts, four-character codes, the extended types of uuid boxes, and the
// rescaling of times between timescales.
#pragma once

#include "mp4_util.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace orvex {

// A four-character code as the 32-bit big-endian number its letters spell.
constexpr uint32_t fourcc(char const (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

inline uint8_t read_8(uint8_t const* p) { return p[0]; }

inline uint16_t read_16(uint8_t const* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t read_24(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

inline uint32_t read_32(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint64_t read_64(uint8_t const* p) {
  return static_cast<uint64_t>(read_32(p)) << 32 | read_32(p + 4);
}

inline uint128_t read_128(uint8_t const* p) { return {read_64(p), read_64(p + 8)}; }

// Extended types of the uuid boxes the views recognise.
inline constexpr uint128_t mp4_uuid_piff_senc{0xa2394f525a9b4f14, 0xa2446c427c648df4};
inline constexpr uint128_t mp4_uuid_piff_tenc{0x8974dbce7be74c51, 0x84f97148f9882554};
inline constexpr uint128_t mp4_uuid_piff_pssh{0xd08a4f1810f34a82, 0xb6c832d8aba183d3};
inline constexpr uint128_t mp4_uuid_tfxd{0x6d1d9b0542d544e6, 0x80e2141daff757b2};
inline constexpr uint128_t mp4_uuid_tfrf{0xd4807ef2ca394695, 0x8e5426cb9e46a79f};

// Sub-sample information of a track fragment; so far only the record of
// one sub-sample, which the sub-sample view decodes into.
struct subs_t {
  struct subsample_t {
    uint32_t size_ = 0;
    uint8_t priority_ = 0;
    uint8_t discardable_ = 0;
    uint32_t codec_specific_parameters_ = 0;
    uint32_t slice_data_offset_ = 0;  // not part of the box; 0 when read
  };
};

// The big-endian value of the n bytes at p for n = 0, 1, 2, 3, 4 or 8; any
// other n throws std::runtime_error("read_n").
uint64_t read_n(uint8_t const* p, uint32_t n);

// The text from first up to the first zero byte before last; a range
// without a zero byte is a failed check.
std::string read_string(uint8_t const* first, uint8_t const* last);
// The same rule, assigning into an existing field (the sample-entry form,
// whose failure names "Invalid zero-terminated string" as its function).
void read_string(uint8_t const* first, uint8_t const* last, std::string& text);

// a in timescale c converted to timescale b, rounded down; when b < c the
// value is first increased by 1. No intermediate product exceeds 64 bits.
uint64_t rescale(uint64_t a, uint32_t b, uint32_t c);

// a * b / c with a 64-bit product; a result above 32 bits is a failed check.
uint32_t rescale_time(uint32_t a, uint32_t b, uint32_t c);

}  // namespace orvex
