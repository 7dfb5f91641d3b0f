/*
 * Checks utf8_decode and utf8_to_utf16 against tables of valid and malformed input. Valid
 * sequences must give the right code point and move the pointer past exactly one character. Each
 * malformed input must fail a check whose expression text shows which step refused it. Lead bytes
 * are refused as "len", short input as "first + len <= last", and decoded values that are
 * overlong, surrogates or past U+10FFFF as "valid".
 */
#include "mp4_utf.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(mp4_utf, decode) {
  struct case_t {
    std::string text;
    uint32_t code_point;
  };
  case_t const cases[] = {
      {"A", 0x41},
      {"\x7f", 0x7f},
      {"\xc3\xa9", 0xe9},
      {"\xe2\x82\xac", 0x20ac},
      {"\xf0\x9f\x98\x80", 0x1f600},
      {"\xf4\x8f\xbf\xbf", 0x10ffff},
      {"\xed\x9f\xbf", 0xd7ff},
      {"\xee\x80\x80", 0xe000},
  };
  for (auto const& c : cases) {
    // Trailing "rest" shows that the decoder stops after one character instead of reading to the
    // end of the range.
    std::string const text = c.text + "rest";
    char const* p = text.data();
    EXPECT_EQ(utf8_decode(p, text.data() + text.size()), c.code_point) << c.text;
    // The pointer must land just past the character's own bytes, e.g. three bytes on for the euro
    // sign.
    EXPECT_EQ(p, text.data() + c.text.size());
  }

  struct error_t {
    std::string text;
    char const* expression;
  };
  // The expression names the check expected to fail, so the table tells apart a bad lead byte, a
  // truncated sequence and a well-formed but forbidden value.
  error_t const errors[] = {
      {"", "last - first >= 1"},
      {"\x80", "len"},
      {"\xbf", "len"},
      {"\xf8\x80\x80\x80\x80", "len"},
      {"\xff", "len"},
      {"\xc3", "first + len <= last"},
      {"\xe2\x82", "first + len <= last"},
      {"\xf0\x9f\x98", "first + len <= last"},
      {"\xf7\xbf\xbf\xbf", "len"},  // lead bytes past U+10FFFF
      // A lead byte may not swallow the next character: RFC 3629's own
      // "2F C0 AE 2E 2F" must not read as "/../".
      {"\xc0\xae", "valid"},
      {"\xc3\x29", "valid"},
      {"\xe2\x28\xac", "valid"},
      // Overlong forms, surrogates, values past U+10FFFF.
      {"\xc0\x80", "valid"},
      {"\xc1\xbf", "valid"},
      {"\xe0\x80\xaf", "valid"},
      {"\xf0\x8f\xbf\xbf", "valid"},
      {"\xed\xa0\x80", "valid"},
      {"\xed\xbf\xbf", "valid"},
      {"\xf4\x90\x80\x80", "valid"},
  };
  for (auto const& e : errors) {
    // The expression is traced because several rows share the same expected message.
    SCOPED_TRACE(e.expression);
    char const* p = e.text.data();
    expect_check_failure([&] { utf8_decode(p, e.text.data() + e.text.size()); }, e.expression, "Invalid UTF8");
  }
}

std::vector<uint8_t> utf16(std::string const& s) { return utf8_to_utf16(s.data(), s.data() + s.size()); }

TEST(mp4_utf, to_utf16) {
  EXPECT_EQ(utf16(""), std::vector<uint8_t>{});
  // U+1F600 becomes the surrogate pair D83D DE00, and each 16-bit unit is written low byte first.
  EXPECT_EQ(utf16("\xf0\x9f\x98\x80"), (std::vector<uint8_t>{0x3d, 0xd8, 0x00, 0xde}));
  EXPECT_EQ(utf16("A\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf"),
            (std::vector<uint8_t>{0x41, 0x00, 0xe9, 0x00, 0xac, 0x20, 0xff, 0xdb, 0xff, 0xdf}));
  expect_check_failure([] { utf16("\xf0\x80\x81\x81"); }, "valid", "Invalid UTF8");
  expect_check_failure([] { utf16("\x2f\xc0\xae\x2e\x2f"); }, "valid", "Invalid UTF8");

  // Valid characters before the bad byte do not hide the error.
  expect_check_failure([] { utf16("ab\x80"); }, "len", "Invalid UTF8");
  expect_check_failure([] { utf16("ab\xe2\x82"); }, "first + len <= last", "Invalid UTF8");
}

}  // namespace
