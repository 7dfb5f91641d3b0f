/*
 * Checks that a ddts payload is read field by field and that the derived values come out right.
 * ddts_fields_t packs named fields into the 20-byte payload at their bit positions. unpack builds
 * an orvex::ddts_i view over those bytes and converts it to ddts_t. The tests compare every field,
 * the channel layout and count, and the samples per frame. They also check that every payload
 * shorter than 20 bytes fails a check.
 */
#include "dts_util.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ddts_fields_t {
  uint32_t frequency = 48000, max_bitrate = 1509000, avg_bitrate = 1509000;
  uint8_t depth = 24, frame_duration = 1, construction = 0, core_lfe = 0, core_layout = 0;
  uint16_t core_size = 0;
  uint8_t downmix = 0, representation = 0;
  uint16_t layout = 0;
  uint8_t multi_asset = 0, lbr_mod = 0, reserved_box = 0;

  // Packs exactly 20 bytes: three 4-byte values, the depth byte, then seven bytes of packed
  // fields.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b;
    // Each 32-bit value goes most significant byte first, shifting by 24, 16, 8 and then 0.
    for (uint32_t v : {frequency, max_bitrate, avg_bitrate})
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    b.push_back(depth);
    // frame_duration takes bits 7-6, construction bits 5-1 (values up to 0x1F fit) and core_lfe
    // bit 0.
    b.push_back(static_cast<uint8_t>(frame_duration << 6 | construction << 1 | core_lfe));
    // core_size is 14 bits spread over three bytes: its top 2 bits sit here under the 6-bit
    // core_layout. For 0x2ABC with core_layout 0x2A this byte is 0xA8 | 0x2 = 0xAA.
    b.push_back(static_cast<uint8_t>(core_layout << 2 | core_size >> 12));
    // The cast keeps bits 11-4 of core_size: 0x2ABC >> 4 = 0x2AB, stored as 0xAB.
    b.push_back(static_cast<uint8_t>(core_size >> 4));
    // The low 4 bits of core_size fill the top nibble, then downmix at bit 3 and a 3-bit
    // representation.
    b.push_back(static_cast<uint8_t>((core_size & 0xF) << 4 | downmix << 3 | representation));
    b.push_back(static_cast<uint8_t>(layout >> 8));
    b.push_back(static_cast<uint8_t>(layout));
    // Only the top three bits carry flags; the low five stay zero.
    b.push_back(static_cast<uint8_t>(multi_asset << 7 | lbr_mod << 6 | reserved_box << 5));
    return b;
  }
};

orvex::ddts_t unpack(ddts_fields_t const& f) {
  std::vector<uint8_t> b = f.bytes();
  return orvex::ddts_t(orvex::ddts_i(b.data(), b.size()));
}

// Each field gets a distinct value so that a wrong shift or mask shows up. LBRDurationMod stays 0
// between two flags set to 1, so bleeding from its neighbours would be caught.
TEST(dts_util, unpacks_every_field_at_its_bit_position) {
  ddts_fields_t f;
  f.frequency = 0x01020304;
  f.max_bitrate = 0x05060708;
  f.avg_bitrate = 0x090A0B0C;
  f.depth = 16;
  f.frame_duration = 3;
  f.construction = 0x15;
  f.core_lfe = 1;
  f.core_layout = 0x2A;
  f.core_size = 0x2ABC;
  f.downmix = 1;
  f.representation = 5;
  f.layout = 0xF00F;
  f.multi_asset = 1;
  f.reserved_box = 1;
  orvex::ddts_t d = unpack(f);
  EXPECT_EQ(d.DTSSamplingFrequency, 0x01020304u);
  EXPECT_EQ(d.maxBitrate, 0x05060708u);
  EXPECT_EQ(d.avgBitrate, 0x090A0B0Cu);
  EXPECT_EQ(d.pcmSampleDepth, 16);
  EXPECT_EQ(d.FrameDuration, 3);
  EXPECT_EQ(d.StreamConstruction, 0x15);
  EXPECT_EQ(d.CoreLFEPresent, 1);
  EXPECT_EQ(d.CoreLayout, 0x2A);
  EXPECT_EQ(d.CoreSize, 0x2ABC);
  EXPECT_EQ(d.StereoDownmix, 1);
  EXPECT_EQ(d.RepresentationType, 5);
  EXPECT_EQ(d.ChannelLayout, 0xF00F);
  EXPECT_EQ(d.MultiAssetFlag, 1);
  EXPECT_EQ(d.LBRDurationMod, 0);
  EXPECT_EQ(d.ReservedBoxPresent, 1);
  // frame_duration 3 gives 4096, the last entry of the table checked in
  // samples_per_frame_and_short_payloads.
  EXPECT_EQ(d.get_samples_per_frame(), 4096u);
}

// A nonzero layout is returned as given. With layout 0, the layout is derived from core_layout and
// core_lfe only when core_size is nonzero. 0xFFFF counts 25 channels: nine bits worth two channels
// and seven worth one.
TEST(dts_util, channel_layout_and_count) {
  struct {
    uint16_t layout, core_size;
    uint8_t core_layout, core_lfe;
    uint16_t expected_layout;
    uint32_t channels;
  } const cases[] = {
      {0x000F, 0, 0, 0, 0x000F, 6},    // C, L/R, Ls/Rs, LFE
      {0x000F, 100, 9, 1, 0x000F, 6},  // a layout given wins over the core's
      {0x0000, 100, 9, 1, 0x000F, 6},  // from the core: 3/2 + LFE
      {0x0000, 0, 9, 1, 0x0000, 0},    // no core: nothing to derive from
      {0x0000, 100, 0, 0, 0x0001, 1},  {0x0000, 100, 2, 0, 0x0002, 2},  {0x0000, 100, 5, 0, 0x0003, 3},
      {0x0000, 100, 6, 0, 0x0012, 3},  {0x0000, 100, 7, 1, 0x001B, 5},  {0x0000, 100, 8, 0, 0x0006, 4},
      {0x0000, 100, 1, 0, 0x0000, 0},  {0x0000, 100, 63, 1, 0x0008, 1},
      {0xFFFF, 0, 0, 0, 0xFFFF, 2 * 9 + 7},
  };
  for (auto const& c : cases) {
    ddts_fields_t f;
    f.layout = c.layout;
    f.core_size = c.core_size;
    f.core_layout = c.core_layout;
    f.core_lfe = c.core_lfe;
    orvex::ddts_t d = unpack(f);
    // The row's core_layout is printed with any failure to say which row failed.
    EXPECT_EQ(d.get_channel_layout(), c.expected_layout) << int(c.core_layout);
    EXPECT_EQ(d.get_channel_count(), c.channels) << int(c.core_layout);
  }
}

// Codes 0 to 3 double the frame from 512 up to 4096 samples.
TEST(dts_util, samples_per_frame_and_short_payloads) {
  uint32_t const samples[] = {512, 1024, 2048, 4096};
  for (uint8_t i = 0; i != 4; ++i) {
    ddts_fields_t f;
    f.frame_duration = i;
    EXPECT_EQ(unpack(f).get_samples_per_frame(), samples[i]);
  }
  std::vector<uint8_t> b = ddts_fields_t{}.bytes();
  // Every length from 0 to 19 must fail the same size check, with the same function name and error
  // code.
  for (std::size_t n = 0; n != 20; ++n)
    expect_check_failure([&] { orvex::ddts_i(b.data(), n); }, "size >= 20 && \"Invalid ddts box\"",
                         "orvex::ddts_i::ddts_i", ORVEX_415);
}

}  // namespace
