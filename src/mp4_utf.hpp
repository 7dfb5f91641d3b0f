// UTF-8 decoding and UTF-8 to UTF-16 conversion (wide file names).
#pragma once

#include <cstdint>
#include <vector>

// Decodes the sequence at first and moves first past it. The lead byte gives
// the length; following bytes are taken as they are (no continuation or
// overlong checks). A bad lead byte or a sequence cut off by last is a
// failed check ("Invalid UTF8").
uint32_t utf8_decode(char const*& first, char const* last);

// UTF-16 little-endian bytes of the text, without a terminator.
std::vector<uint8_t> utf8_to_utf16(char const* first, char const* last);
