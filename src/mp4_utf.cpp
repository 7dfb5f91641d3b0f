#include "mp4_utf.hpp"

#include "mp4_error.hpp"

namespace {

// Bytes in the sequence a lead byte starts, or 0 for a byte no sequence
// starts with.
unsigned sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc0 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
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
  bool continuation = true;
  for (unsigned i = 1; i != len; ++i) {
    uint8_t const byte = static_cast<uint8_t>(first[i]);
    continuation = continuation && (byte & 0xc0) == 0x80;
    code_point = code_point << 6 | (byte & 0x3fu);
  }
  // RFC 3629: a lead byte must not swallow the next character, every code
  // point has exactly one (shortest) form, and surrogates and values past
  // U+10FFFF are no characters. Overlong forms would smuggle "/" or "." past
  // a check on the encoded text.
  static constexpr uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  bool const valid = continuation && code_point >= shortest[len] && code_point <= 0x10ffff &&
                     (code_point < 0xd800 || code_point > 0xdfff);
  ORVEX_CHECK_IN(valid, "Invalid UTF8");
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
  return utf16;
}
