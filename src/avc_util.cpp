#include "avc_util.hpp"

#include "mp4_bit_writer.hpp"
#include "mp4_util.hpp"

#include <utility>

namespace orvex {

uint32_t read_nal_size(uint8_t const* p, uint8_t const* last, uint32_t length_size) {
  std::size_t const remaining = static_cast<std::size_t>(last - p);
  if (remaining < length_size) throw exception(ORVEX_MISSING_NAL_SIZE, nullptr);
  // An 8-byte prefix is compared whole: cutting it to 32 bits first could
  // turn a length far past the sample into one that seems to fit.
  uint64_t const nal_size = read_n(p, length_size);
  if (nal_size == 0) throw exception(ORVEX_INVALID_NAL_SIZE, nullptr);
  if (nal_size > remaining - length_size) throw exception(ORVEX_MISSING_NAL_DATA, nullptr);
  return static_cast<uint32_t>(nal_size);
}

uint8_t const* strip_trailing_zeros(uint8_t const* first, uint8_t const* last) {
  while (last != first && last[-1] == 0) --last;
  return last;
}

uint8_t* remove_emulation_prevention(uint8_t* out, uint8_t const* first, uint8_t const* last,
                                     uint32_t& zero_run) {
  for (; first != last; ++first) {
    uint8_t const byte = *first;
    if (byte == 0x03 && zero_run == 2) {
      zero_run = 0;
      continue;
    }
    zero_run = byte == 0 ? zero_run + 1 : 0;
    *out++ = byte;
  }
  return out;
}

namespace avc {

std::size_t nal_header_size(uint8_t const* nal, std::size_t size) {
  if (size == 0) throw_bitstream_error();
  std::size_t header = 1;
  switch (nal[0] & 0x1f) {
  case 14:
  case 20:
    header = 4;
    break;
  case 21:
    header = size >= 2 && (nal[1] & 0x80) ? 3 : 4;
    break;
  }
  // A unit cut inside its own header has no payload to read.
  if (size < header) throw_bitstream_error();
  return header;
}

rbsp_bitstream_t nal_rbsp_reader(uint8_t const* nal, std::size_t size) {
  uint8_t const* const payload = nal + nal_header_size(nal, size);
  return rbsp_bitstream_t(payload, strip_trailing_zeros(payload, nal + size));
}

namespace {

struct vector_sink_t {
  void put(uint8_t byte) { bytes_.push_back(byte); }
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::vector<uint8_t> insert_emulation_prevention(uint8_t const* first, uint8_t const* last) {
  std::size_t const n = static_cast<std::size_t>(last - first);
  vector_sink_t sink;
  sink.bytes_.reserve(n / 3 + n + 1);
  basic_nal_writer_t<vector_sink_t> writer(sink);
  for (; first != last; ++first) writer.put(*first);
  return std::move(sink.bytes_);
}

std::string to_string(uint32_t value) { return to_decimal_string(value & 0xffu); }

}  // namespace avc
}  // namespace orvex
