// UTF-8 decoding and UTF-8 to UTF-16 conversion (wide file names).
#pragma once

#include <cstdint>
#include <vector>

// Decodes the sequence at first and moves first past it. A bad lead byte, a
// sequence cut off by last, a missing continuation byte, an overlong form, a
// surrogate or a code point past U+10FFFF is a failed check ("Invalid UTF8").
uint32_t utf8_decode(char const*& first, char const* last);

// UTF-16 little-endian bytes of the text, without a terminator.
std::vector<uint8_t> utf8_to_utf16(char const* first, char const* last);
