// Bytes from a written-out bit string ("00010 0100 0010 000"): blanks are
// ignored and the last byte is padded with zero bits.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

inline std::vector<uint8_t> bits_to_bytes(std::string_view bits) {
  std::vector<uint8_t> bytes;
  unsigned count = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (count % 8 == 0) bytes.push_back(0);
    if (c == '1') bytes.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
    ++count;
  }
  return bytes;
}
