/*
 * Unpacks the fixed fields of a ddts payload and derives a channel layout and a channel count from
 * them.
 */
#include "dts_util.hpp"

#include "mp4_error.hpp"
#include "mp4_util.hpp"

namespace {

uint32_t be32(uint8_t const* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Speaker bits of the channel layout word that stand for pairs, and singles.
constexpr uint32_t pair_speakers = 0xAE66;
constexpr uint32_t single_speakers = 0x5199;

}  // namespace

namespace orvex {

ddts_i::ddts_i(uint8_t const* data, std::size_t size) : data_(data), size_(size) {
  // The constructor of ddts_t reads bytes 0 to 19.
  ORVEX_PARSE_CHECK(size >= 20 && "Invalid ddts box");
}

ddts_t::ddts_t(ddts_i const& box) {
  uint8_t const* p = box.data_;
  DTSSamplingFrequency = be32(p);
  maxBitrate = be32(p + 4);
  avgBitrate = be32(p + 8);
  pcmSampleDepth = p[12];
  FrameDuration = p[13] >> 6;
  StreamConstruction = (p[13] >> 1) & 0x1F;
  CoreLFEPresent = p[13] & 1;
  CoreLayout = p[14] >> 2;
  // CoreSize is 14 bits: the low 2 of byte 14, all of byte 15 and the top 4 of byte 16.
  CoreSize = static_cast<uint16_t>(((p[14] & 3) << 12) | (p[15] << 4) | (p[16] >> 4));
  StereoDownmix = (p[16] >> 3) & 1;
  RepresentationType = p[16] & 7;
  ChannelLayout = static_cast<uint16_t>((p[17] << 8) | p[18]);
  MultiAssetFlag = p[19] >> 7;
  LBRDurationMod = (p[19] >> 6) & 1;
  ReservedBoxPresent = (p[19] >> 5) & 1;
}

uint16_t ddts_t::get_channel_layout() const {
  // An explicit layout, or one with no core size, is returned as it is.
  if (CoreSize == 0 || ChannelLayout != 0) return ChannelLayout;
  uint16_t layout;
  switch (CoreLayout) {
    case 0: layout = 1; break;
    case 2: layout = 2; break;
    case 5: layout = 3; break;
    case 6: layout = 18; break;
    case 7: layout = 19; break;
    case 8: layout = 6; break;
    case 9: layout = 7; break;
    // Codes not listed give no speakers, though the LFE bit may still be added.
    default: layout = 0; break;
  }
  if (CoreLFEPresent) layout |= 0x8;
  return layout;
}

uint32_t ddts_t::get_channel_count() const {
  uint32_t layout = get_channel_layout();
  // A layout with one bit in pair_speakers and one in single_speakers counts 2 + 1 = 3.
  return 2 * mp4_bits_set(layout & pair_speakers) + mp4_bits_set(layout & single_speakers);
}

}  // namespace orvex
