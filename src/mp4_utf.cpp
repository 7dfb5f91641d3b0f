#include "mp4_utf.hpp"

#include "mp4_error.hpp"

namespace {

// Bytes in the sequence a lead byte starts, or 0 for a byte no sequence
// starts with.
unsigned sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc0 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf7) return 4;
  return 0;
}

void put_unit(uint8_t*& out, uint32_t unit) {
  *out++ = static_cast<uint8_t>(unit);
  *out++ = static_cast<uint8_t>(unit >> 8);
}

}  // namespace

uint32_t utf8_decode(char const*& first, char const* last) {
  ORVEX_CHECK_IN(last - first >= 1, "Invalid UTF8");
  uint8_t const lead = static_cast<uint8_t>(*first);
  unsigned const len = sequence_length(lead);
  ORVEX_CHECK_IN(len, "Invalid UTF8");
  ORVEX_CHECK_IN(first + len <= last, "Invalid UTF8");
  // The lead byte keeps 7, 5, 4 or 3 bits.
  static constexpr uint8_t lead_mask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  uint32_t code_point = lead & lead_mask[len];
  for (unsigned i = 1; i != len; ++i) code_point = code_point << 6 | (static_cast<uint8_t>(first[i]) & 0x3fu);
  first += len;
  return code_point;
}

std::vector<uint8_t> utf8_to_utf16(char const* first, char const* last) {
  std::size_t size = 0;
  for (char const* p = first; p < last;) {
    unsigned const len = sequence_length(static_cast<uint8_t>(*p));
    ORVEX_CHECK_IN(len, "Invalid UTF8");
    size += len == 4 ? 4 : 2;
    // A sequence cut off at the end is reported by utf8_decode below.
    if (static_cast<std::size_t>(last - p) < len) break;
    p += len;
  }

  std::vector<uint8_t> utf16(size);
  uint8_t* out = utf16.data();
  while (first != last) {
    uint32_t const code_point = utf8_decode(first, last);
    if (code_point < 0x10000) {
      put_unit(out, code_point);
    } else {
      uint32_t const v = code_point - 0x10000;
      put_unit(out, 0xd800 + (v >> 10));
      put_unit(out, 0xdc00 + (v & 0x3ff));
    }
  }
  // An overlong 4-byte form of a code point below 0x10000 takes one unit,
  // not two: no stray zero unit is left at the end.
  utf16.resize(static_cast<std::size_t>(out - utf16.data()));
  return utf16;
}
