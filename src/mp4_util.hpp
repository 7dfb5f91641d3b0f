// Small shared routines: numbers to text and back, hexadecimal and Base64,
// bit counting, Annex-B start-code scans, path and string splitting,
// fractions and a 128-bit product.
//
// Failures are orvex::exceptions: ORVEX_415 for text that cannot be
// converted, ORVEX_500 failed checks for violated preconditions.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Flags of to_hex_string and orvex::encode.
inline constexpr int HEX_LOWER_CASE = 1;
inline constexpr int HEX_NO_LEADING_ZEROS = 2;  // keeps at least one digit

// ---- numbers to text ----

// Decimal digits without leading zeros ("0" for 0).
std::string to_decimal_string(uint32_t n);
std::string to_decimal_string(uint64_t n);

// Two (byte) or eight (32-bit) hexadecimal digits, upper case unless
// HEX_LOWER_CASE is set.
std::string to_hex_string(uint8_t value, int flags = 0);
std::string to_hex_string(uint32_t value, int flags = 0);

// "9999 bytes", "12 KB", ... (integer division by 1000, at most up to P).
std::string to_human_readable_size(uint64_t n);

// The four characters of a code when all are printable, else "0x" and
// eight lower-case hexadecimal digits.
std::string fourcc_to_string(uint32_t code);

// For n >= 3 and a text of at least n - 3 characters: its first n - 3
// characters and "..."; otherwise the text unchanged.
std::string ellipsize(std::string text, std::size_t n);

// ---- text to numbers ----

// Every character must be a decimal digit ("Invalid character conversion
// (text)") and the value must fit ("Positive integer overflow (text)"),
// both ORVEX_415; an empty text is 0.
uint32_t decimal_to_uint32(char const* first, char const* last);
uint64_t decimal_to_uint64(char const* first, char const* last);

// Reads all consecutive digits at first (advancing it); their number must be
// exactly count, else ORVEX_415 "Expected exactly <count> digits for <name>".
// T is uint32_t or uint64_t.
template <typename T = uint32_t>
T read_digits(char const*& first, char const* last, unsigned count, char const* name);

// 0..15 for "0"-"9", "a"-"f", "A"-"F"; anything else is a failed check.
unsigned hex_digit_value(char c);

// 0..63 for a character of the standard alphabet; anything else
// (padding included) is ORVEX_415 "Invalid base64 character".
unsigned base64_char_value(char c);

// The first position that is not a blank, tab, line feed or carriage return.
char const* skip_whitespace(char const* first, char const* last);

// ---- encodings and scans ----

// Bytes of base64 text for n input bytes (no terminating zero).
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Standard Base64 with "=" padding into output, which holds
// base64_encoded_size(last - first) bytes. Returns the end of the text.
char* base64_encode(uint8_t const* first, uint8_t const* last, char* output);

// The first 00 00 00 or 00 00 01 in [first, last), or last.
uint8_t const* find_start_code(uint8_t const* first, uint8_t const* last);
// Just after the first run of two or more zero bytes followed by 01, or last.
uint8_t const* skip_start_code(uint8_t const* first, uint8_t const* last);

unsigned mp4_bits_set(uint32_t value);
unsigned mp4_bits_set(uint8_t value);
uint32_t reverse_bits(uint32_t value);

// c * a^b in wrapping 32-bit arithmetic.
uint32_t int_pow(uint32_t a, uint32_t b, uint32_t c);

// ---- paths and strings ----

// The text after the last "/" (or, without one, the last backslash).
std::string strip_directory(std::string_view path);

// ASCII case folding, independent of the locale (schemes, header names, extensions).
constexpr char ascii_to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool ascii_iequals(std::string_view a, std::string_view b);

// Fields between separators; a trailing empty field is dropped.
std::vector<std::string> split_string(char const* first, char const* last, char separator);

// Segments between "/", with "." dropped and ".." folded into the segment
// before it. Empty segments are kept (a leading "/" gives a first empty
// segment, the root), a trailing "/" adds none.
std::vector<std::string> split_path(char const* first, char const* last);

namespace orvex {

// One decimal digit; val < 10.
std::string single_digit_decimal(uint8_t val);
// Exactly two decimal digits (7 gives "07"); a value of 100 or more (read
// from a codec record) is refused as the media's (ORVEX_415).
std::string double_digit_decimal(uint8_t val);

// Two hexadecimal digits per byte; HEX_LOWER_CASE selects lower case.
// HEX_NO_LEADING_ZEROS is not supported here.
std::string encode(uint8_t const* first, uint8_t const* last, int flags = 0);
// Exactly two hexadecimal characters to one byte.
uint8_t decode(char const* first, char const* last);

// Decodes Base64 text into the sink. Whitespace is skipped between groups of
// four only; decoding stops at the first "=" or the end of the text.
// Errors are ORVEX_415. A stream-buffer sink that refuses a byte records it
// in its failed() flag and decoding goes on.
void base64_decode(char const* first, char const* last, std::vector<uint8_t>& sink);
void base64_decode(char const* first, char const* last, std::string& sink);
void base64_decode(char const* first, char const* last, std::ostreambuf_iterator<char>& sink);

// The smallest k with 2^k >= n for n >= 1; 32 for n = 0.
uint32_t bit_length(uint32_t n);

// A 128-bit value as its two 64-bit halves, the high half first, so that
// it compares as the big-endian number of its 16 bytes.
using uint128_t = std::pair<uint64_t, uint64_t>;

// The 128-bit product as (high 64 bits, low 64 bits); pairs compare high
// half first, so products compare as numbers.
constexpr uint128_t mul_64x64_128(uint64_t a, uint64_t b) {
  unsigned __int128 const p = static_cast<unsigned __int128>(a) * b;
  return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
}

template <typename X, typename Y>
struct fraction_t {
  constexpr fraction_t() = default;
  constexpr fraction_t(X x, Y y) : x_(x), y_(y) {}

  // Divides both parts by their greatest common divisor; 0/y becomes 0/1.
  constexpr void reduce() {
    if (x_ == 0) {
      y_ = 1;
      return;
    }
    uint64_t a = x_;
    uint64_t b = y_;
    while (b != 0) a = std::exchange(b, a % b);
    x_ = static_cast<X>(x_ / a);
    y_ = static_cast<Y>(y_ / a);
  }

  // Exact comparison of the values x/y, crosswise in 128 bits.
  friend constexpr bool operator==(fraction_t const& a, fraction_t const& b) {
    return mul_64x64_128(a.x_, b.y_) == mul_64x64_128(b.x_, a.y_);
  }
  friend constexpr std::strong_ordering operator<=>(fraction_t const& a, fraction_t const& b) {
    return mul_64x64_128(a.x_, b.y_) <=> mul_64x64_128(b.x_, a.y_);
  }

  X x_ = 0;
  Y y_ = 1;
};

using frac32_t = fraction_t<uint32_t, uint32_t>;
using frac64_t = fraction_t<uint64_t, uint32_t>;

}  // namespace orvex
