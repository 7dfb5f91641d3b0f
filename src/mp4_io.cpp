#include "mp4_io.hpp"

#include "mp4_error.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvex {

uint64_t read_n(uint8_t const* p, uint32_t n) {
  switch (n) {
    case 0: return 0;
    case 1: return read_8(p);
    case 2: return read_16(p);
    case 3: return read_24(p);
    case 4: return read_32(p);
    case 8: return read_64(p);
    default: throw std::runtime_error("read_n");
  }
}

std::string read_string(uint8_t const* first, uint8_t const* last) {
  uint8_t const* zero = std::find(first, last, 0);
  ORVEX_CHECK_IN(zero != last && "Invalid zero-terminated string", "orvex::read_string");
  return std::string(first, zero);
}

void read_string(uint8_t const* first, uint8_t const* last, std::string& text) {
  uint8_t const* zero = std::find(first, last, 0);
  ORVEX_CHECK_IN(zero != last, "Invalid zero-terminated string");
  text.assign(first, zero);
}

uint64_t rescale(uint64_t a, uint32_t b, uint32_t c) {
  // A zero timescale would divide by zero; timescales come from input.
  ORVEX_CHECK(c != 0);
  if (b < c) ++a;
  if (a <= 0xFFFFFFFF) return a * b / c;
  return b * (a / c) + b * (a % c) / c;
}

uint32_t rescale_time(uint32_t a, uint32_t b, uint32_t c) {
  ORVEX_CHECK(c != 0);
  uint64_t r = static_cast<uint64_t>(a) * b / c;
  ORVEX_CHECK_IN(r <= std::numeric_limits<uint32_t>::max(), "orvex::rescale_time");
  return static_cast<uint32_t>(r);
}

}  // namespace orvex
