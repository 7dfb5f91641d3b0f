/*
 * Tests the small helpers used across the MP4 code: decimal and hex printing and parsing, size and
 * fourcc formatting, ellipsizing, base64, start-code scanning, bit tricks, 128-bit products,
 * fractions, path and field splitting, and whitespace skipping. Helpers that take a pointer range
 * are wrapped so tests can pass strings. Failures are checked in two ways: expect_check_failure
 * matches the failed check's expression and the reporting function, and expect_error matches
 * ORVEX_415 and the message text. The shared tables of RFC 4648 base64 vectors feed both the
 * encode and the decode tests.
 */
#include "mp4_util.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Wrappers turn a string into the first/last pointer pair the parsers take.
uint32_t u32(std::string const& s) { return decimal_to_uint32(s.data(), s.data() + s.size()); }
uint64_t u64(std::string const& s) { return decimal_to_uint64(s.data(), s.data() + s.size()); }

TEST(mp4_util, decimal_printing) {
  EXPECT_EQ(to_decimal_string(uint32_t{0}), "0");
  EXPECT_EQ(to_decimal_string(uint32_t{7}), "7");
  EXPECT_EQ(to_decimal_string(uint32_t{10}), "10");
  EXPECT_EQ(to_decimal_string(uint32_t{100}), "100");
  EXPECT_EQ(to_decimal_string(uint32_t{1005}), "1005");
  EXPECT_EQ(to_decimal_string(uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(to_decimal_string(uint64_t{0}), "0");
  EXPECT_EQ(to_decimal_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615");

  EXPECT_EQ(orvex::single_digit_decimal(0), "0");
  EXPECT_EQ(orvex::single_digit_decimal(9), "9");
  EXPECT_EQ(orvex::double_digit_decimal(7), "07");
  EXPECT_EQ(orvex::double_digit_decimal(99), "99");
  // Digits out of range fail a check, not an error code, so the caller is expected to pass
  // in-range values.
  expect_check_failure([] { orvex::single_digit_decimal(10); }, "val < 10", "orvex::single_digit_decimal");
  expect_check_failure([] { orvex::double_digit_decimal(100); }, "val < 100", "orvex::double_digit_decimal",
                       ORVEX_415);
}

TEST(mp4_util, hex_printing) {
  struct case_t {
    uint32_t value;
    bool byte;
    int flags;
    char const* text;
  };
  // As these rows show, flag 1 gives lower case, flag 2 drops leading zeros and 3 does both; zero
  // with leading zeros dropped still prints "0".
  case_t const cases[] = {
      {0x0a, true, 0, "0A"},
      {0x0a, true, 1, "0a"},
      {0x0a, true, 3, "a"},
      {0x00, true, 2, "0"},
      {0xf0, true, 2, "F0"},
      {0x1234abcd, false, 0, "1234ABCD"},
      {0x1234abcd, false, 1, "1234abcd"},
      {0x0000abc0, false, 0, "0000ABC0"},
      {0x0000abc0, false, 2, "ABC0"},
      {0, false, 2, "0"},
      {0, false, 0, "00000000"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // The byte overload pads to two digits and the 32-bit one to eight, so the same value prints
    // differently.
    EXPECT_EQ(c.byte ? to_hex_string(static_cast<uint8_t>(c.value), c.flags) : to_hex_string(c.value, c.flags),
              c.text);
  }

  std::vector<uint8_t> const data = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(orvex::encode(data.data(), data.data() + data.size()), "000FA5FF");
  EXPECT_EQ(orvex::encode(data.data(), data.data() + data.size(), HEX_LOWER_CASE), "000fa5ff");
  // An empty range encodes to an empty string.
  EXPECT_EQ(orvex::encode(data.data(), data.data()), "");
  expect_check_failure([&] { orvex::encode(data.data(), data.data() + 1, HEX_NO_LEADING_ZEROS); },
                       "!\"Not implemented\"", "orvex::encode");
}

TEST(mp4_util, hex_parsing) {
  EXPECT_EQ(hex_digit_value('0'), 0u);
  EXPECT_EQ(hex_digit_value('9'), 9u);
  EXPECT_EQ(hex_digit_value('a'), 10u);
  EXPECT_EQ(hex_digit_value('F'), 15u);
  // The explicit length 8 keeps the embedded NUL; the other characters sit just outside the digit
  // and letter ranges.
  for (char c : std::string("gG/:@`\0 ", 8))
    expect_check_failure([c] { hex_digit_value(c); }, "out < 16", "Illegal character in hex16 string");

  char const text[] = "a5FFx";
  EXPECT_EQ(orvex::decode(text, text + 2), 0xa5);
  EXPECT_EQ(orvex::decode(text + 2, text + 4), 0xff);
  // decode reads exactly one byte, so ranges of one or three characters fail the length check.
  expect_check_failure([&] { orvex::decode(text, text + 3); }, "std::distance(first, last) == 2", "orvex::decode");
  expect_check_failure([&] { orvex::decode(text, text + 1); }, "std::distance(first, last) == 2", "orvex::decode");
  // The range "Fx" passes the length check and then fails on 'x'.
  expect_check_failure([&] { orvex::decode(text + 3, text + 5); }, "out < 16", "Illegal character in hex16 string");
}

TEST(mp4_util, decimal_parsing) {
  // An empty string parses as zero, and leading zeros are allowed.
  EXPECT_EQ(u32(""), 0u);
  EXPECT_EQ(u32("0"), 0u);
  EXPECT_EQ(u32("00042"), 42u);
  EXPECT_EQ(u32("4294967295"), 4294967295u);
  EXPECT_EQ(u64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(u64("4294967296"), 4294967296u);

  struct case_t {
    char const* text;
    bool wide;
    char const* message;
  };
  // The error message repeats the whole input in parentheses; signs, spaces and dots are refused
  // as characters, not as overflow.
  case_t const cases[] = {
      {"4294967296", false, "Positive integer overflow (4294967296)"},
      {"99999999999", false, "Positive integer overflow (99999999999)"},
      {"18446744073709551616", true, "Positive integer overflow (18446744073709551616)"},
      {"184467440737095516150", true, "Positive integer overflow (184467440737095516150)"},
      {"12a", false, "Invalid character conversion (12a)"},
      {"-1", false, "Invalid character conversion (-1)"},
      {" 1", true, "Invalid character conversion ( 1)"},
      {"1.5", true, "Invalid character conversion (1.5)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // wide picks the 64-bit parser; 4294967296 overflows only the 32-bit one.
    expect_error([&] { c.wide ? u64(c.text) : u32(c.text); }, ORVEX_415, c.message);
  }
}

TEST(mp4_util, read_digits) {
  // read_digits takes exactly the requested count and leaves the pointer on the next character, so
  // a date can be read field by field.
  std::string const text = "2020-07T";
  char const* p = text.data();
  char const* const last = p + text.size();
  EXPECT_EQ(read_digits(p, last, 4, "year"), 2020u);
  EXPECT_EQ(*p, '-');
  ++p;
  EXPECT_EQ(read_digits<uint64_t>(p, last, 2, "month"), 7u);
  EXPECT_EQ(*p, 'T');

  std::string const five = "20201";
  char const* q = five.data();
  // A fifth digit right after the four makes the read fail, so "exactly" also looks at the
  // following character.
  expect_error([&] { read_digits(q, q + 5, 4, "year"); }, ORVEX_415, "Expected exactly 4 digits for year");
  char const* r = five.data() + 5;
  // An empty range has no digits at all.
  expect_error([&] { read_digits(r, r, 2, "day"); }, ORVEX_415, "Expected exactly 2 digits for day");
  std::string const big = "99999999999";
  char const* s = big.data();
  // Eleven digits are accepted as a count, but the default result type overflows at 4294967296.
  expect_error([&] { read_digits(s, s + big.size(), 11, "n"); }, ORVEX_415,
               "Positive integer overflow (99999999999)");
}

TEST(mp4_util, human_readable_size) {
  struct case_t {
    uint64_t n;
    char const* text;
  };
  // Units step by 1000 and the number is truncated: 12345 bytes is 12 KB, and 2^64-1 divided by
  // 10^15 is 18446 PB. The unit grows only once the count reaches 10000.
  case_t const cases[] = {
      {0, "0 bytes"},
      {9999, "9999 bytes"},
      {10000, "10 KB"},
      {12345, "12 KB"},
      {9999999, "9999 KB"},
      {10000000, "10 MB"},
      {123456789012, "123 GB"},
      {std::numeric_limits<uint64_t>::max(), "18446 PB"},
  };
  for (auto const& c : cases) EXPECT_EQ(to_human_readable_size(c.n), c.text) << c.n;
}

TEST(mp4_util, fourcc_and_ellipsize) {
  // Four printable characters print as text, space included; 0x01, 0x7f and 0xa9 make the whole
  // code print as eight hex digits.
  EXPECT_EQ(fourcc_to_string(0x61766331), "avc1");
  EXPECT_EQ(fourcc_to_string(0x20202020), "    ");
  EXPECT_EQ(fourcc_to_string(1), "0x00000001");
  EXPECT_EQ(fourcc_to_string(0x6176637f), "0x6176637f");
  EXPECT_EQ(fourcc_to_string(0xa9746f6f), "0xa9746f6f");

  // Texts that fit stay whole; only a cut text ends in "...".
  EXPECT_EQ(ellipsize("0123456789", 10), "0123456789");
  // A cut text keeps width minus 3 characters, here 7, then the three dots.
  EXPECT_EQ(ellipsize("0123456789a", 10), "0123456...");
  EXPECT_EQ(ellipsize("012345", 10), "012345");
  EXPECT_EQ(ellipsize("0123456", 10), "0123456");
  EXPECT_EQ(ellipsize("0123456789abc", 10), "0123456...");
  // A width smaller than the dots leaves the text as it is.
  EXPECT_EQ(ellipsize("abc", 2), "abc");
  EXPECT_EQ(ellipsize("", 3), "");
}

TEST(mp4_util, base64_alphabet) {
  EXPECT_EQ(base64_char_value('A'), 0u);
  EXPECT_EQ(base64_char_value('z'), 51u);
  EXPECT_EQ(base64_char_value('+'), 62u);
  EXPECT_EQ(base64_char_value('/'), 63u);
  // The URL-safe characters, padding, NUL and a high byte all fail as single characters.
  for (char c : {'=', '-', '_', ' ', '\0', static_cast<char>(0xc1)})
    expect_error([c] { base64_char_value(c); }, ORVEX_415, "Invalid base64 character");
}

// RFC 4648 section 10 vectors.
struct base64_vector_t {
  char const* plain;
  char const* encoded;
};
// Inputs of 0 to 6 bytes cover every padding case: none, one "=" or two.
base64_vector_t const rfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(mp4_util, base64_encode) {
  for (auto const& v : rfc4648) {
    auto const in = bytes(v.plain);
    // The buffer is sized by base64_encoded_size and filled with '?' so that any slot the encoder
    // skips shows in the comparison.
    std::string out(base64_encoded_size(in.size()), '?');
    char* end = base64_encode(in.data(), in.data() + in.size(), out.data());
    EXPECT_EQ(end, out.data() + out.size());
    EXPECT_EQ(out, v.encoded);
  }
  std::vector<uint8_t> const all = {0x00, 0xff, 0xfe, 0x10, 0x83};
  char out[8];
  // Five bytes give one full group and one two-byte group: 8 characters ending in a single '='.
  base64_encode(all.data(), all.data() + all.size(), out);
  EXPECT_EQ(std::string(out, 8), "AP/+EIM=");
}

std::string decode_to_string(std::string const& text) {
  std::string out;
  orvex::base64_decode(text.data(), text.data() + text.size(), out);
  return out;
}

TEST(mp4_util, base64_decode_sinks) {
  for (auto const& v : rfc4648) {
    std::string const text = v.encoded;
    char const* first = text.data();
    char const* last = first + text.size();
    // The same text is decoded into a string, a byte vector and a stream iterator, so every sink
    // kind gets the same bytes.
    EXPECT_EQ(decode_to_string(text), v.plain);

    std::vector<uint8_t> vec;
    orvex::base64_decode(first, last, vec);
    EXPECT_EQ(vec, bytes(v.plain));

    std::stringbuf buffer;
    std::ostreambuf_iterator<char> sink(&buffer);
    orvex::base64_decode(first, last, sink);
    // A stringbuf never refuses, so the iterator must not report failure.
    EXPECT_FALSE(sink.failed());
    EXPECT_EQ(buffer.str(), v.plain);
  }
}

TEST(mp4_util, base64_decode_forms) {
  struct case_t {
    char const* text;
    char const* plain;
  };
  // Padding is optional, white space may sit before and after whole groups and after padding, and
  // an incomplete "=" pad is still read.
  case_t const cases[] = {
      {"TWFu", "Man"},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TQ", "M"},  // padding may be left out
      {"TWE", "Ma"},
      {"\r\n\t TWFu", "Man"},
      {"TWFu\nTWFu\n", "ManMan"},
      {"TWFu  ", "Man"},
      {"TQ== \n", "M"},  // white space may follow the padding
      {"TQ=", "M"},
      {"", ""},
      {" \n", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(decode_to_string(c.text), c.plain) << c.text;

  struct error_t {
    char const* text;
    char const* message;
  };
  // A lone trailing character is an early end; white space inside a group, '=' in the wrong place
  // or foreign characters are bad characters; anything other than padding or white space after
  // padding is refused.
  error_t const errors[] = {
      {"T", "base64_decode: unexpected end of file?"},
      {"TWFuT", "base64_decode: unexpected end of file?"},
      {"TWFu\nT", "base64_decode: unexpected end of file?"},
      {"TW Fu", "Invalid base64 character"},  // whitespace only between groups
      {"TWF\nu", "Invalid base64 character"},
      {"T===", "Invalid base64 character"},
      {"=TWF", "Invalid base64 character"},
      {"TWFu=", "Invalid base64 character"},  // "=" cannot start a group
      {"TW-_", "Invalid base64 character"},
      {"TWF\xc3", "Invalid base64 character"},
      // Nothing but padding and white space after padding.
      {"TQ==anything at all !", "base64_decode: data after padding"},
      {"TQ===", "base64_decode: data after padding"},
      {"TWE=TWFu", "base64_decode: data after padding"},
      {"TQ== T", "base64_decode: data after padding"},
  };
  for (auto const& e : errors) {
    SCOPED_TRACE(e.text);
    expect_error([&] { decode_to_string(e.text); }, ORVEX_415, e.message);
  }
}

// Accepts `room` characters, then refuses every further one.
struct limited_buffer : std::streambuf {
  explicit limited_buffer(std::size_t room) : room_(room) {}
  // Returning eof is what makes the ostreambuf_iterator report failed().
  int_type overflow(int_type c) override {
    if (room_ == 0) return traits_type::eof();
    --room_;
    got_ += traits_type::to_char_type(c);
    return c;
  }
  std::size_t room_;
  std::string got_;
};

TEST(mp4_util, base64_decode_refusing_stream_buffer) {
  limited_buffer buffer(2);
  std::ostreambuf_iterator<char> sink(&buffer);
  std::string const text = "TWFuTWFu";
  orvex::base64_decode(text.data(), text.data() + text.size(), sink);
  EXPECT_TRUE(sink.failed());
  // "TWFuTWFu" decodes to "ManMan", but only the first two characters fit.
  EXPECT_EQ(buffer.got_, "Ma");

  // Decoding goes on after a refusal, so errors later in the text still show.
  limited_buffer small(0);
  std::ostreambuf_iterator<char> sink2(&small);
  std::string const bad = "TWFu!!!!";
  // The sink refuses from the first character, yet the bad characters later in the text still
  // raise the error.
  expect_error([&] { orvex::base64_decode(bad.data(), bad.data() + bad.size(), sink2); }, ORVEX_415,
               "Invalid base64 character");
  EXPECT_TRUE(sink2.failed());
}

TEST(mp4_util, start_codes) {
  struct case_t {
    std::vector<uint8_t> data;
    std::ptrdiff_t find;
    std::ptrdiff_t skip;
  };
  // find gives the offset of the first 00 00 01 or 00 00 00 and the end if there is none; skip
  // gives the offset just past the code's 01 and all zeros before it. As {0, 0, 0, 0, 0, 1, 9}
  // shows, skip lands on offset 6 past five zeros and the 01.
  case_t const cases[] = {
      {{0, 0, 2, 0, 0, 1}, 3, 6},
      {{0, 0, 1, 0x67}, 0, 3},
      {{0, 0, 0, 1, 0x67}, 0, 4},
      {{0, 0, 0, 0, 0, 1, 9}, 0, 6},
      {{0x67, 0, 0, 0}, 1, 4},  // 00 00 00 is found but not skipped
      {{5, 0, 5, 0, 0, 1}, 3, 6},
      {{5, 0, 1, 5}, 4, 4},  // a single zero before 01 is no start code
      {{0, 0}, 2, 2},
      {{}, 0, 0},
      {{1, 2, 3}, 3, 3},
  };
  for (auto const& c : cases) {
    uint8_t const* first = c.data.data();
    uint8_t const* last = first + c.data.size();
    EXPECT_EQ(find_start_code(first, last) - first, c.find) << ::testing::PrintToString(c.data);
    EXPECT_EQ(skip_start_code(first, last) - first, c.skip) << ::testing::PrintToString(c.data);
  }
}

TEST(mp4_util, bits) {
  EXPECT_EQ(mp4_bits_set(uint32_t{0}), 0u);
  // 0xf0f0f0f1 has four bits in each of the top three bytes and five in the last: 17.
  EXPECT_EQ(mp4_bits_set(0xf0f0f0f1u), 17u);
  EXPECT_EQ(mp4_bits_set(uint8_t{0xff}), 8u);
  EXPECT_EQ(reverse_bits(1), 0x80000000u);
  // Bit 0 goes to bit 31, so 1 becomes 0x80000000.
  EXPECT_EQ(reverse_bits(0x12345678), 0x1e6a2c48u);
  EXPECT_EQ(reverse_bits(0xffff0000), 0x0000ffffu);

  struct case_t {
    uint32_t n, k;
  };
  // The rows match the bit length of n-1: 5 gives 4 (three bits), 1 gives 0, and 0 wraps to
  // 0xffffffff, giving 32.
  case_t const lengths[] = {{0, 32}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {0x80000000u, 31}, {0x80000001u, 32}};
  for (auto const& c : lengths) EXPECT_EQ(orvex::bit_length(c.n), c.k) << c.n;

  // The rows match m times b to the power e: 3 x 2^10 is 3072, and 5 x 7^0 is 5.
  EXPECT_EQ(int_pow(2, 10, 3), 3072u);
  EXPECT_EQ(int_pow(10, 2, 1), 100u);
  EXPECT_EQ(int_pow(7, 0, 5), 5u);
  EXPECT_EQ(int_pow(2, 32, 1), 0u);             // wraps
  EXPECT_EQ(int_pow(3, 21, 1), 1870418611u);  // 3^21 mod 2^32
}

TEST(mp4_util, products_and_fractions) {
  using orvex::mul_64x64_128;
  uint64_t const max = std::numeric_limits<uint64_t>::max();
  // (2^64-1)^2 equals 2^128 - 2^65 + 1, which is a high word of 2^64-2 and a low word of 1; the
  // pair holds the high word first.
  EXPECT_EQ(mul_64x64_128(max, max), std::make_pair(max - 1, uint64_t{1}));
  EXPECT_EQ(mul_64x64_128(uint64_t{1} << 32, uint64_t{1} << 32), std::make_pair(uint64_t{1}, uint64_t{0}));
  EXPECT_EQ(mul_64x64_128(6, 7), std::make_pair(uint64_t{0}, uint64_t{42}));
  // Pairs compare high word first: max*2 is (1, 2^64-2), which is less than 2^63*4, that is (2,
  // 0).
  EXPECT_LT(mul_64x64_128(max, 2), mul_64x64_128(uint64_t{1} << 63, 4));

  struct case_t {
    uint64_t x;
    uint32_t y;
    uint64_t rx;
    uint32_t ry;
  };
  // reduce divides by the common divisor; a zero numerator becomes 0/1 and a zero denominator
  // becomes 1/0.
  case_t const cases[] = {{0, 7, 0, 1},       {6, 4, 3, 2},
                          {5, 0, 1, 0},       {7, 7, 1, 1},
                          {1000000, 3, 1000000, 3}, {uint64_t{90000} << 32, 90000, uint64_t{1} << 32, 1}};
  for (auto const& c : cases) {
    orvex::frac64_t f(c.x, c.y);
    f.reduce();
    EXPECT_EQ(f.x_, c.rx) << c.x << '/' << c.y;
    EXPECT_EQ(f.y_, c.ry) << c.x << '/' << c.y;
  }
  orvex::frac32_t sar(40, 30);
  sar.reduce();
  EXPECT_EQ(sar, orvex::frac32_t(4, 3));
  EXPECT_EQ(sar.x_, 4u);
  EXPECT_EQ(sar.y_, 3u);

  using orvex::frac64_t;
  // Equality compares values, not stored terms, so 2/4 equals 1/2.
  EXPECT_EQ(frac64_t(2, 4), frac64_t(1, 2));
  EXPECT_EQ(frac64_t(0, 5), frac64_t(0, 1));
  EXPECT_NE(frac64_t(2, 1), frac64_t(0, 1));
  EXPECT_LT(frac64_t(1, 3), frac64_t(1, 2));
  EXPECT_LE(frac64_t(max - 1, 3), frac64_t(max, 3));
  EXPECT_GT(frac64_t(max, 3), frac64_t(max - 1, 3));
  // Cross products here need more than 64 bits, yet the smaller denominator must still give the
  // larger fraction.
  EXPECT_LT(frac64_t(max, 0xffffffffu), frac64_t(max, 0xfffffffeu));
}

TEST(mp4_util, paths_and_fields) {
  // The rows show that '/' and '\\' both end a directory, but when a '/' is present the
  // backslashes after it stay in the name.
  EXPECT_EQ(strip_directory("/a/b/c.mp4"), "c.mp4");
  EXPECT_EQ(strip_directory("a\\b\\c.mp4"), "c.mp4");
  EXPECT_EQ(strip_directory("a\\b/c\\d.mp4"), "c\\d.mp4");
  EXPECT_EQ(strip_directory("c.mp4"), "c.mp4");
  EXPECT_EQ(strip_directory("dir/"), "");

  using fields_t = std::vector<std::string>;
  struct case_t {
    char const* text;
    fields_t fields;
  };
  // A trailing empty field is dropped, so "," gives one empty field and "" gives none.
  case_t const strings[] = {
      {"a,b,c", {"a", "b", "c"}}, {"a,,b", {"a", "", "b"}}, {",a", {"", "a"}},
      {"a,b,", {"a", "b"}},       {",", {""}},              {"", {}},
      {"abc", {"abc"}},
  };
  for (auto const& c : strings)
    EXPECT_EQ(split_string(c.text, c.text + std::strlen(c.text), ','), c.fields) << c.text;

  // "." parts are removed and ".." removes the part before it; ".." parts at the start of a
  // relative path are kept, and the empty first part marks an absolute path.
  case_t const paths[] = {
      {"/media/./a.mp4", {"", "media", "a.mp4"}},
      {"a/b/../c", {"a", "c"}},
      {"../a", {"..", "a"}},
      {"../../a", {"..", "..", "a"}},
      {"a/../../b", {"..", "b"}},
      {"a//b", {"a", "", "b"}},
      {"//a", {"", "", "a"}},
      {"a/b/", {"a", "b"}},
      {"C:/media/a.mp4", {"C:", "media", "a.mp4"}},
      {".", {}},
      {"", {}},
      {"/", {""}},
      // The root is never removed, so an absolute path stays absolute.
      {"/../a", {"", "a"}},
      {"/a/../../b", {"", "b"}},
      {"a//../b", {"a", "b"}},
  };
  for (auto const& c : paths) EXPECT_EQ(split_path(c.text, c.text + std::strlen(c.text)), c.fields) << c.text;
}

TEST(mp4_util, whitespace) {
  // Space, tab, CR and LF are skipped, four characters in all, before the form feed.
  std::string const text = " \t\r\n\fx";
  char const* p = skip_whitespace(text.data(), text.data() + text.size());
  EXPECT_EQ(p - text.data(), 4);  // form feed is not skipped
  // An empty range returns its start.
  EXPECT_EQ(skip_whitespace(p, p), p);
}

}  // namespace
