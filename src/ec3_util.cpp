/*
 * Reads the sample rate, channel count, nominal bit rate and coded frame size out of the dac3 and
 * dec3 views. Each getter decodes fields of the view and then looks them up in the tables here.
 * The constructors refuse payloads that the getters could not read. The view must outlive every
 * call.
 */
#include "ec3_util.hpp"

#include "mp4_error.hpp"

#include <array>

namespace {

// Indexed by the two-bit fscod, so any field value is in range; the reserved code 3 yields 0.
constexpr std::array<uint32_t, 4> sample_rates = {48000, 44100, 32000, 0};

// acmod 0 is the dual mono pair.
constexpr std::array<uint32_t, 8> full_bandwidth_channels = {2, 1, 2, 3, 3, 4, 4, 5};

// kbit/s by bit_rate_code (frmsizecod / 2); 19 to 31 are reserved.
constexpr std::array<uint32_t, 32> nominal_bit_rates = {
    32,  40,  48,  56,  64,  80,  96,  112, 128, 160, 192, 224, 256, 320, 384, 448,
    512, 576, 640, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};

// Any code past the table gives 0 instead of reading out of range.
uint32_t nominal_bit_rate(uint32_t bit_rate_code) {
  return bit_rate_code < nominal_bit_rates.size() ? nominal_bit_rates[bit_rate_code] : 0;
}

}  // namespace

namespace orvex {

uint32_t ac3_get_framesize(uint32_t fscod, uint32_t frmsizecod) {
  uint32_t b = nominal_bit_rate(frmsizecod / 2);
  switch (fscod) {
    case 0:
      return 4 * b;
    case 1:
      // At 44.1 kHz the size in words is rounded down, and the odd frmsizecod adds one padding
      // word. For example, frmsizecod 1 gives 32 kbit/s: 32*320/147 = 69 words, so 2*69 + 2 = 140
      // bytes.
      return 2 * (b * 320 / 147) + 2 * (frmsizecod & 1);
    case 2:
      return 6 * b;
    default:
      ORVEX_PARSE_CHECK_IN(!"reserved", "ac3_get_framesize");
      return 0;
  }
}

dac3_t::dac3_t(uint8_t const* data, std::size_t size) : data_(data), size_(size) {
  ORVEX_PARSE_CHECK(size == 3 && "Invalid dac3 box");
}

dec3_t::dec3_t(uint8_t const* data, std::size_t size) : data_(data), size_(size) {
  ORVEX_PARSE_CHECK(size >= 5 && "Invalid dec3 box");
  ORVEX_PARSE_CHECK(get_num_ind_sub() == 0 && "Multiple EC-3 substreams not supported");
  ORVEX_PARSE_CHECK((get_num_dep_sub() == 0 || size >= 6) && "Invalid dec3 box");
}

uint32_t dac3_sample_rate(dac3_t const& dac3) { return sample_rates[dac3.get_fscod()]; }
uint32_t dec3_sample_rate(dec3_t const& dec3) { return sample_rates[dec3.get_fscod()]; }

uint32_t dac3_channel_count(dac3_t const& dac3) {
  return full_bandwidth_channels[dac3.get_acmod()] + dac3.get_lfeon();
}

uint32_t dec3_channel_count(dec3_t const& dec3) {
  return full_bandwidth_channels[dec3.get_acmod()] + dec3.get_lfeon();
}

uint32_t dac3_bitrate(dac3_t const& dac3) { return nominal_bit_rate(dac3.get_bit_rate_code()) * 1000; }

uint32_t dac3_frame_size(dac3_t const& dac3) {
  // A dac3 carries only the bit rate code and no padding bit, so a 44.1 kHz size cannot be known.
  if (dac3.get_fscod() == 1) return 0;
  return ac3_get_framesize(dac3.get_fscod(), 2 * dac3.get_bit_rate_code());
}

uint32_t dec3_frame_size(dec3_t const& dec3) {
  uint32_t rate = dec3_sample_rate(dec3);
  if (rate == 0) return 0;
  // For example, data_rate 192 at 48000 Hz gives 192*96000/48000 = 384, so 768 bytes.
  return 2 * ((dec3.get_data_rate() * 96000) / rate);
}

}  // namespace orvex
