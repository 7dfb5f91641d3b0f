// The DTS specific box payload (ddts) unpacked into plain values, with the
// channel layout and count and the samples per frame the sample entries report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// A view over a ddts payload of at least 20 bytes ("Invalid ddts box").
struct ddts_i {
  ddts_i(uint8_t const* data, std::size_t size);

  uint8_t const* data_;
  std::size_t size_;
};

struct ddts_t {
  explicit ddts_t(ddts_i const& box);

  // ChannelLayout, or one derived from the core layout when only a core is
  // described.
  uint16_t get_channel_layout() const;
  // Layout bits of loudspeaker pairs count twice.
  uint32_t get_channel_count() const;
  uint32_t get_samples_per_frame() const { return 512u << FrameDuration; }

  uint32_t DTSSamplingFrequency;
  uint32_t maxBitrate;
  uint32_t avgBitrate;
  uint8_t pcmSampleDepth;
  uint8_t FrameDuration;
  uint8_t StreamConstruction;
  uint8_t CoreLFEPresent;
  uint8_t CoreLayout;
  uint16_t CoreSize;
  uint8_t StereoDownmix;
  uint8_t RepresentationType;
  uint16_t ChannelLayout;
  uint8_t MultiAssetFlag;
  uint8_t LBRDurationMod;
  uint8_t ReservedBoxPresent;
};

}  // namespace orvex
