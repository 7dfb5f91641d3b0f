// The DTS-UHD specific box payload (udts): a checked view over the bytes and
// the unpacked values, with channel count, sample rate and maximum bit rate.
#pragma once

#include "mp4_optional.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex {

using udts_id_tag_t = std::array<uint8_t, 16>;

// A view over a udts payload of at least 8 bytes ("Invalid udts box"): the
// 58 bits of fixed fields, one IDTagPresent bit per presentation, alignment,
// the 16-byte tags, then the optional expansion box up to the end.
struct udts_i {
  udts_i(uint8_t const* data, std::size_t size);

  uint32_t get_decoder_profile_code() const { return bits(0, 6); }
  uint32_t get_frame_duration_code() const { return bits(6, 2); }
  uint32_t get_max_payload_code() const { return bits(8, 3); }
  uint32_t get_num_presentations_code() const { return bits(11, 5); }
  uint32_t get_channel_mask() const { return bits(16, 32); }
  uint32_t get_base_sampling_frequency_code() const { return bits(48, 1); }
  uint32_t get_sample_rate_mod() const { return bits(49, 2); }
  uint32_t get_representation_type() const { return bits(51, 3); }
  uint32_t get_stream_index() const { return bits(54, 3); }
  bool get_expansion_box_present() const { return bits(57, 1) != 0; }
  uint32_t get_num_presentations() const { return get_num_presentations_code() + 1; }

  // 2048 << MaxPayloadCode; the code 7 is refused.
  uint32_t get_max_payload() const;
  // The IDTagPresent bits, the first presentation's the most significant.
  uint32_t get_id_tag_present() const;
  std::vector<udts_id_tag_t> get_presentation_id_tags() const;
  std::vector<uint8_t> get_dts_expansion_box() const;

  uint8_t const* data_;
  std::size_t size_;

private:
  // n bits at a bit offset; callers stay within the fixed 58 bits.
  uint32_t bits(uint32_t offset, uint32_t n) const;
  // The byte after the IDTagPresent bits, where the tags start.
  std::size_t tags_offset() const { return (58 + get_num_presentations() + 7) / 8; }
};

struct udts_t {
  explicit udts_t(udts_i const& box);

  // max payload * base sampling frequency / frame duration, cut to 32 bits.
  uint32_t get_max_bitrate() const;

  uint32_t decoder_profile_;
  uint32_t frame_duration_;
  uint32_t max_payload_;
  uint32_t channel_mask_;
  uint32_t base_sampling_frequency_;
  uint8_t sample_rate_mod_;
  uint8_t representation_type_;
  uint8_t stream_index_;
  std::vector<optional<udts_id_tag_t>> presentations_;
  optional<std::vector<uint8_t>> expansion_box_;
};

uint32_t get_channel_count(udts_t const& udts);
uint32_t udts_sample_rate(udts_t const& udts);

}  // namespace orvex
