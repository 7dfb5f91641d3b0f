/*
 * Implements the shared conversions declared in mp4_util.hpp with compile-time lookup tables:
 * two-digit pairs for decimal printing, hex alphabets, and a 256-entry Base64 value table. Number
 * parsing goes through one overflow-checked template behind decimal_to_uint32, decimal_to_uint64
 * and read_digits. All three base64_decode overloads share one group-of-four decoder and differ
 * only in the callback that stores each byte. Text that cannot be converted throws
 * orvex::exception with ORVEX_415, while violated preconditions are failed checks.
 */
#include "mp4_util.hpp"

#include "mp4_error.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <streambuf>

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";
constexpr char lower_hex[] = "0123456789abcdef";

// "00" "01" ... "99": decimals are printed two digits at a time.
constexpr std::array<char, 200> two_digits = [] {
  // Entry 2*i holds the tens digit of i and 2*i+1 its units digit, so 7 maps to "07" and 42 to
  // "42".
  std::array<char, 200> table{};
  for (int i = 0; i != 100; ++i) {
    table[2 * i] = static_cast<char>('0' + i / 10);
    table[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}();

constexpr uint8_t base64_invalid = 0xff;

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> base64_values = [] {
  std::array<uint8_t, 256> table{};
  // Every byte starts invalid; only the 64 alphabet characters get a value, so "=" and whitespace
  // stay base64_invalid.
  table.fill(base64_invalid);
  for (int i = 0; i != 64; ++i) table[static_cast<uint8_t>(base64_alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <typename T>
std::string decimal_string(T n) {
  // Twenty bytes hold the longest uint64_t, 18446744073709551615, which has exactly twenty digits.
  char buffer[20];
  char* const end = buffer + sizeof buffer;
  char* p = end;
  // Digits are written from the end backwards, two per division by 100: 12345 writes "45", then
  // "23", and the remaining 1 goes in as a single digit.
  while (n >= 100) {
    std::size_t const pair = static_cast<std::size_t>(n % 100) * 2;
    n /= 100;
    p -= 2;
    std::memcpy(p, &two_digits[pair], 2);
  }
  if (n >= 10) {
    p -= 2;
    std::memcpy(p, &two_digits[static_cast<std::size_t>(n) * 2], 2);
  } else {
    *--p = static_cast<char>('0' + n);
  }
  return std::string(p, end);
}

std::string hex_string(uint32_t value, int digits, int flags) {
  char const* alphabet = flags & HEX_LOWER_CASE ? lower_hex : upper_hex;
  std::string text(static_cast<std::size_t>(digits), '0');
  // Digit i from the right is nibble i of the value, so 0x1a with two digits gives "1A".
  for (int i = 0; i != digits; ++i) text[static_cast<std::size_t>(digits - 1 - i)] = alphabet[(value >> (4 * i)) & 15];
  if (flags & HEX_NO_LEADING_ZEROS) {
    std::size_t const nonzero = text.find_first_not_of('0');
    // An all-zero text keeps its last character, so 0 prints as "0" rather than an empty string.
    text.erase(0, nonzero == std::string::npos ? text.size() - 1 : nonzero);
  }
  return text;
}

template <typename T>
T decimal_to(char const* first, char const* last) {
  T value = 0;
  for (char const* p = first; p != last; ++p) {
    if (!is_digit(*p))
      throw orvex::exception(ORVEX_415, "Invalid character conversion (" + std::string(first, last) + ")");
    T const digit = static_cast<T>(*p - '0');
    // The test rejects the digit before the multiplication can wrap: for uint32_t, 429496729
    // followed by 6 exceeds (4294967295 - 6) / 10 = 429496728 and throws, while a final 5 passes
    // and gives 4294967295.
    if (value > (std::numeric_limits<T>::max() - digit) / 10)
      throw orvex::exception(ORVEX_415, "Positive integer overflow (" + std::string(first, last) + ")");
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Padding ends the text: up to `count` "=", then only white space. Bytes
// after it would otherwise be dropped without a word.
void end_of_padding(char const* first, char const* last, int count) {
  while (count-- > 0 && first != last && *first == '=') ++first;
  // Only whitespace may follow the accepted "=" signs; any other byte throws.
  if (skip_whitespace(first, last) != last)
    throw orvex::exception(ORVEX_415, "base64_decode: data after padding");
}

// One group of four at a time; put receives each decoded byte.
template <typename Put>
void decode_base64(char const* first, char const* last, Put put) {
  for (;;) {
    first = skip_whitespace(first, last);
    if (first == last) return;
    unsigned const a = base64_char_value(*first++);
    // A lone character carries only six bits, too few for a byte, so the text cannot end after the
    // first character of a group.
    if (first == last) throw orvex::exception(ORVEX_415, "base64_decode: unexpected end of file?");
    unsigned const b = base64_char_value(*first++);
    // Each output byte joins the leftover bits of one character with the leading bits of the next:
    // six bits of a and two of b, then four of b and four of d, then two of d and six of e, the
    // narrowing casts dropping the bits already used.
    put(static_cast<uint8_t>(a * 4 + (b / 16) % 4));
    if (first == last) return;
    // After two characters at most two "=" may follow, after three at most one; either way
    // decoding ends there.
    if (*first == '=') return end_of_padding(first, last, 2);
    unsigned const d = base64_char_value(*first++);
    put(static_cast<uint8_t>(b * 16 + d / 4));
    if (first == last) return;
    if (*first == '=') return end_of_padding(first, last, 1);
    unsigned const e = base64_char_value(*first++);
    put(static_cast<uint8_t>(d * 64 + e));
  }
}

}  // namespace

std::string to_decimal_string(uint32_t n) { return decimal_string(n); }

std::string to_decimal_string(uint64_t n) { return decimal_string(n); }

std::string to_hex_string(uint8_t value, int flags) { return hex_string(value, 2, flags); }

std::string to_hex_string(uint32_t value, int flags) { return hex_string(value, 8, flags); }

std::string to_human_readable_size(uint64_t n) {
  int divisions = 0;
  // Dividing by 1000 while the value has five or more digits keeps the printed number at four
  // digits or fewer: 12345 becomes "12 KB", 9999 stays "9999 bytes".
  while (n > 9999 && divisions < 5) {
    n /= 1000;
    ++divisions;
  }
  std::string text = to_decimal_string(n) + ' ';
  if (divisions == 0) {
    text += "bytes";
  } else {
    // Index 0 of " KMGTP" is never used, since divisions is at least 1 here.
    text += " KMGTP"[divisions];
    text += 'B';
  }
  return text;
}

std::string fourcc_to_string(uint32_t code) {
  char const text[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                        static_cast<char>(code >> 8), static_cast<char>(code)};
  // Only ASCII 0x20 to 0x7e counts as printable; a code like 'avc1' prints as is, anything else
  // falls back to hexadecimal.
  bool const printable = std::all_of(text, text + 4, [](char c) { return c >= 0x20 && c <= 0x7e; });
  if (printable) return std::string(text, 4);
  return "0x" + to_hex_string(code, HEX_LOWER_CASE);
}

std::string ellipsize(std::string text, std::size_t n) {
  // Only a text that does not fit is cut; one of up to n characters stays
  // whole.
  if (n >= 3 && text.size() > n) {
    text.resize(n - 3);
    text += "...";
  }
  return text;
}

uint32_t decimal_to_uint32(char const* first, char const* last) { return decimal_to<uint32_t>(first, last); }

uint64_t decimal_to_uint64(char const* first, char const* last) { return decimal_to<uint64_t>(first, last); }

template <typename T>
T read_digits(char const*& first, char const* last, unsigned count, char const* name) {
  char const* const start = first;
  while (first != last && is_digit(*first)) ++first;
  if (static_cast<std::size_t>(first - start) != count)
    throw orvex::exception(ORVEX_415, "Expected exactly " + to_decimal_string(count) + " digits for " + name);
  return decimal_to<T>(start, first);
}

template uint32_t read_digits<uint32_t>(char const*&, char const*, unsigned, char const*);
template uint64_t read_digits<uint64_t>(char const*&, char const*, unsigned, char const*);

unsigned hex_digit_value(char c) {
  // 16 stands for "no hex digit" so that one check below can reject it.
  unsigned const out = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                              : 16u;
  ORVEX_CHECK_IN(out < 16, "Illegal character in hex16 string");
  return out;
}

unsigned base64_char_value(char c) {
  uint8_t const value = base64_values[static_cast<uint8_t>(c)];
  if (value == base64_invalid) throw orvex::exception(ORVEX_415, "Invalid base64 character");
  return value;
}

char const* skip_whitespace(char const* first, char const* last) {
  while (first != last && is_whitespace(*first)) ++first;
  return first;
}

char* base64_encode(uint8_t const* first, uint8_t const* last, char* output) {
  for (; last - first >= 3; first += 3) {
    // Three bytes form a 24-bit group that splits into four 6-bit alphabet indices.
    uint32_t const group = uint32_t{first[0]} << 16 | uint32_t{first[1]} << 8 | first[2];
    *output++ = base64_alphabet[group >> 18];
    *output++ = base64_alphabet[(group >> 12) & 63];
    *output++ = base64_alphabet[(group >> 6) & 63];
    *output++ = base64_alphabet[group & 63];
  }
  if (first != last) {
    bool const two = last - first == 2;
    // The missing bytes count as zero; one leftover byte gives two characters and "==", two give
    // three and "=", so 0x4d encodes as "TQ==".
    uint32_t const group = uint32_t{first[0]} << 16 | (two ? uint32_t{first[1]} << 8 : 0u);
    *output++ = base64_alphabet[group >> 18];
    *output++ = base64_alphabet[(group >> 12) & 63];
    *output++ = two ? base64_alphabet[(group >> 6) & 63] : '=';
    *output++ = '=';
  }
  return output;
}

uint8_t const* find_start_code(uint8_t const* first, uint8_t const* last) {
  for (;;) {
    first = std::find(first, last, uint8_t{0});
    if (last - first < 3) return last;
    // A zero followed by 00 00 or 00 01 starts a start code.
    if (first[1] == 0 && first[2] <= 1) return first;
    // No start code begins inside this run of zeros.
    while (first != last && *first == 0) ++first;
  }
}

uint8_t const* skip_start_code(uint8_t const* first, uint8_t const* last) {
  for (;;) {
    uint8_t const* const run = first;
    while (first != last && *first == 0) ++first;
    if (first == last) return last;
    // A shorter run, or one followed by any byte other than 01, is skipped and the scan goes on
    // from the next zero.
    if (first - run >= 2 && *first == 1) return first + 1;
    first = std::find(first, last, uint8_t{0});
  }
}

unsigned mp4_bits_set(uint32_t value) { return static_cast<unsigned>(std::popcount(value)); }

unsigned mp4_bits_set(uint8_t value) { return static_cast<unsigned>(std::popcount(value)); }

uint32_t reverse_bits(uint32_t value) {
  // Swapping adjacent bits, then pairs, then nibbles reverses the bits inside each byte; the byte
  // swap then reverses byte order, completing the 32-bit reversal.
  value = (value >> 1 & 0x55555555u) | (value & 0x55555555u) << 1;
  value = (value >> 2 & 0x33333333u) | (value & 0x33333333u) << 2;
  value = (value >> 4 & 0x0f0f0f0fu) | (value & 0x0f0f0f0fu) << 4;
  return __builtin_bswap32(value);
}

uint32_t int_pow(uint32_t a, uint32_t b, uint32_t c) {
  // Square-and-multiply over the bits of b: for a = 3, b = 5, c = 1 it multiplies c by 3 and by
  // 81, giving 243.
  for (; b != 0; b >>= 1) {
    if (b & 1) c *= a;
    a *= a;
  }
  return c;
}

std::string strip_directory(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A backslash is looked for only when the path has no "/" at all.
  if (slash == std::string_view::npos) slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> split_string(char const* first, char const* last, char separator) {
  std::vector<std::string> fields;
  // An empty text gives no fields; "a,,b" gives "a", "", "b", and "a," gives only "a", because an
  // end at the last separator leaves the loop.
  while (first != last) {
    char const* const end = std::find(first, last, separator);
    fields.emplace_back(first, end);
    if (end == last) break;
    first = end + 1;
  }
  return fields;
}

std::vector<std::string> split_path(char const* first, char const* last) {
  std::vector<std::string> segments;
  bool const rooted = first != last && *first == '/';
  while (first != last) {
    char const* const end = std::find(first, last, '/');
    std::string_view const segment(first, static_cast<std::size_t>(end - first));
    if (segment == "..") {
      // ".." with nothing to fold into is kept, so "../a" keeps its leading "..", while "/a/../b"
      // folds to the root segment and "b".
      if (segments.empty() || segments.back() == "..")
        segments.emplace_back(segment);
      else if (!(rooted && segments.size() == 1))
        segments.pop_back();
      // ".." at the root stays at the root: "/../a" is "/a", never "a".
    } else if (segment != ".") {
      segments.emplace_back(segment);
    }
    if (end == last) break;
    first = end + 1;
  }
  return segments;
}

namespace orvex {

std::string single_digit_decimal(uint8_t val) {
  ORVEX_CHECK(val < 10);
  return std::string(1, static_cast<char>('0' + val));
}

std::string double_digit_decimal(uint8_t val) {
  // The values come from codec records (a profile, level or bit depth): a
  // record whose value no two-digit field holds is the media's fault.
  ORVEX_PARSE_CHECK(val < 100);
  return std::string(&two_digits[std::size_t{val} * 2], 2);
}

std::string encode(uint8_t const* first, uint8_t const* last, int flags) {
  // The flag throws a failed check instead of being ignored.
  if (flags & HEX_NO_LEADING_ZEROS) ORVEX_CHECK(!"Not implemented");
  char const* alphabet = flags & HEX_LOWER_CASE ? lower_hex : upper_hex;
  std::string text;
  text.reserve(static_cast<std::size_t>(last - first) * 2);
  for (; first != last; ++first) {
    text += alphabet[*first >> 4];
    text += alphabet[*first & 15];
  }
  return text;
}

uint8_t decode(char const* first, char const* last) {
  // Each hex digit is checked by hex_digit_value, so "4g" is a failed check rather than a wrong
  // byte.
  ORVEX_CHECK(std::distance(first, last) == 2);
  return static_cast<uint8_t>(hex_digit_value(first[0]) * 16 + hex_digit_value(first[1]));
}

void base64_decode(char const* first, char const* last, std::vector<uint8_t>& sink) {
  decode_base64(first, last, [&sink](uint8_t byte) { sink.push_back(byte); });
}

void base64_decode(char const* first, char const* last, std::string& sink) {
  decode_base64(first, last, [&sink](uint8_t byte) { sink.push_back(static_cast<char>(byte)); });
}

void base64_decode(char const* first, char const* last, std::ostreambuf_iterator<char>& sink) {
  decode_base64(first, last, [&sink](uint8_t byte) { *sink++ = static_cast<char>(byte); });
}

// n - 1 wraps to 0xffffffff for n = 0, which is where the 32 comes from; n = 5 gives bit_width(4)
// = 3, and n = 1 gives 0.
uint32_t bit_length(uint32_t n) { return static_cast<uint32_t>(std::bit_width(n - 1u)); }

}  // namespace orvex

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The size check comes first, because std::equal with three iterators reads as many characters
  // of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_to_lower(x) == ascii_to_lower(y);
         });
}
