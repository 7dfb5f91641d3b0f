// Read-only views over the AC-3 (dac3) and enhanced AC-3 (dec3) specific box
// payloads, with the rate, channel count, bit rate and frame size the sample
// entries report. Views do not own their bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

struct dac3_t {
  // Exactly 3 bytes, else refused as the input's fault ("Invalid dac3 box", 415).
  dac3_t(uint8_t const* data, std::size_t size);

  uint32_t get_fscod() const { return data_[0] >> 6; }
  uint32_t get_bsid() const { return (data_[0] >> 1) & 0x1F; }
  uint32_t get_bsmod() const { return ((data_[0] & 1) << 2) | (data_[1] >> 6); }
  uint32_t get_acmod() const { return (data_[1] >> 3) & 7; }
  uint32_t get_lfeon() const { return (data_[1] >> 2) & 1; }
  uint32_t get_bit_rate_code() const { return ((data_[1] & 3) << 3) | (data_[2] >> 5); }

  uint8_t const* data_;
  std::size_t size_;
};

// Only the first independent substream is described; the constructor refuses
// more than one, and a payload too short for its dependent-substream field.
struct dec3_t {
  dec3_t(uint8_t const* data, std::size_t size);

  uint32_t get_data_rate() const { return (uint32_t(data_[0]) << 5) | (data_[1] >> 3); }
  uint32_t get_num_ind_sub() const { return data_[1] & 7; }
  uint32_t get_fscod() const { return data_[2] >> 6; }
  uint32_t get_bsid() const { return (data_[2] >> 1) & 0x1F; }
  uint32_t get_asvc() const { return data_[3] >> 7; }
  uint32_t get_bsmod() const { return (data_[3] >> 4) & 7; }
  uint32_t get_acmod() const { return (data_[3] >> 1) & 7; }
  uint32_t get_lfeon() const { return data_[3] & 1; }
  uint32_t get_num_dep_sub() const { return (data_[4] & 0x1E) >> 1; }
  // Present only with dependent substreams (the constructor saw the 6th byte).
  uint32_t get_chan_loc() const {
    return get_num_dep_sub() != 0 ? ((uint32_t(data_[4]) & 1) << 8) | data_[5] : 0;
  }

  uint8_t const* data_;
  std::size_t size_;
};

uint32_t dac3_sample_rate(dac3_t const& dac3);
uint32_t dec3_sample_rate(dec3_t const& dec3);
// Full-bandwidth channels plus the LFE channel.
uint32_t dac3_channel_count(dac3_t const& dac3);
uint32_t dec3_channel_count(dec3_t const& dec3);
// The nominal bit rate in bit/s.
uint32_t dac3_bitrate(dac3_t const& dac3);
// Bytes of one coded frame: 0 at 44.1 kHz for AC-3 (dac3 has no padding bit)
// and for a dec3 without a sample rate.
uint32_t dac3_frame_size(dac3_t const& dac3);
uint32_t dec3_frame_size(dec3_t const& dec3);

// Bytes of an AC-3 frame at fscod and frmsizecod (two bytes a word; at
// 44.1 kHz the low bit of frmsizecod adds the padding word). The reserved
// fscod 3 is a failed precondition. For this unit and its tests.
uint32_t ac3_get_framesize(uint32_t fscod, uint32_t frmsizecod);

}  // namespace orvex
