/*
 * Tests the dac3 and dec3 views and the values derived from them: the sample rate, channel count,
 * bit rate and frame size. Both view constructors refuse payloads of the wrong size and EC-3
 * layouts they don't take, and the AC-3 frame size table is checked on its own. A last test reads
 * records from a fixture of tracks and compares each against ffprobe's sample rate, channel count
 * and layout.
 */
#include "ec3_util.hpp"

#include "audio_config_fixture.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;

// Traced from the first row: fscod sits in the top 2 bits of byte 0 (0x10 gives 0, 48000),
// followed by bsid 8 and bsmod 0. 0x3D 0xC0 then give acmod 7, LFE 1 and bit rate code 14.
TEST(ec3_util, dac3_fields_and_derived_values) {
  struct {
    bytes payload;
    uint32_t rate, channels, bitrate, frame_size;
  } const cases[] = {
      {{0x10, 0x3D, 0xC0}, 48000, 6, 384000, 1536},  // acmod 7 + LFE, code 14
      {{0x50, 0x3D, 0xC0}, 44100, 6, 384000, 0},     // no padding bit: no frame size
      {{0x90, 0x10, 0x00}, 32000, 2, 32000, 192},    // acmod 2, code 0
      {{0x10, 0x00, 0x20}, 48000, 2, 40000, 160},    // acmod 0 is the dual mono pair
      {{0x10, 0x0A, 0x40}, 48000, 1, 640000, 2560},  // mono, code 18 (the highest)
      {{0x10, 0x0A, 0x60}, 48000, 1, 0, 0},          // reserved code 19
  };
  // Where a frame size is given, it equals bit rate / 8 × 1536 / rate: 384000 / 8 × 1536 / 48000 =
  // 1536.
  for (auto const& c : cases) {
    orvex::dac3_t dac3(c.payload.data(), c.payload.size());
    EXPECT_EQ(orvex::dac3_sample_rate(dac3), c.rate);
    EXPECT_EQ(orvex::dac3_channel_count(dac3), c.channels);
    EXPECT_EQ(orvex::dac3_bitrate(dac3), c.bitrate);
    EXPECT_EQ(orvex::dac3_frame_size(dac3), c.frame_size);
  }
}

// At fscod 1 an even and an odd code differ by 2 bytes (138, 140), while at fscod 0 they are
// equal. Codes from 38 up give 0.
TEST(ec3_util, ac3_frame_sizes_follow_the_standard_table) {
  struct {
    uint32_t fscod, frmsizecod, size;
  } const cases[] = {
      {0, 0, 128}, {0, 1, 128}, {0, 37, 2560}, {1, 0, 138},  {1, 1, 140},
      {1, 36, 2786}, {1, 37, 2788}, {2, 0, 192}, {2, 37, 3840}, {0, 38, 0}, {2, 63, 0},
  };
  for (auto const& c : cases) EXPECT_EQ(orvex::ac3_get_framesize(c.fscod, c.frmsizecod), c.size);
  // fscod 3 fails a check instead of returning 0.
  expect_check_failure([] { orvex::ac3_get_framesize(3, 0); }, "!\"reserved\"", "ac3_get_framesize", ORVEX_415);
  // 0xD0 puts 3 in fscod, so the sample rate is 0 but the frame size still fails the check.
  bytes reserved{0xD0, 0x3D, 0xC0};
  orvex::dac3_t dac3(reserved.data(), reserved.size());
  EXPECT_EQ(orvex::dac3_sample_rate(dac3), 0u);
  expect_check_failure([&] { orvex::dac3_frame_size(dac3); }, "!\"reserved\"", "ac3_get_framesize", ORVEX_415);
}

TEST(ec3_util, dec3_fields_and_derived_values) {
  // Traced: the first 13 bits give data rate 96 and the next 3 bits no extra independent
  // substream. 0x20 gives fscod 0 and bsid 16, and 0x0F gives acmod 7 with LFE.
  bytes plain{0x03, 0x00, 0x20, 0x0F, 0x00};
  orvex::dec3_t dec3(plain.data(), plain.size());
  EXPECT_EQ(dec3.get_data_rate(), 96u);
  EXPECT_EQ(dec3.get_bsid(), 16u);
  EXPECT_EQ(orvex::dec3_sample_rate(dec3), 48000u);
  EXPECT_EQ(orvex::dec3_channel_count(dec3), 6u);
  // The frame size is 2 × (data rate × 96000 / rate): 2 × (96 × 96000 / 48000) = 384.
  EXPECT_EQ(orvex::dec3_frame_size(dec3), 384u);

  // 44.1 kHz stereo, 8191 kbit/s (the widest data rate), one dependent
  // substream with its channel locations; those are not counted.
  bytes dependent{0xFF, 0xF8, 0x60, 0x04, 0x03, 0x02};
  // 0xFF 0xF8 gives 8191, and 0x60 gives fscod 1. In the last two bytes, num_dep_sub is 1 and the
  // 9 bits after it give 0x102.
  orvex::dec3_t wide(dependent.data(), dependent.size());
  EXPECT_EQ(wide.get_data_rate(), 8191u);
  EXPECT_EQ(wide.get_num_dep_sub(), 1u);
  EXPECT_EQ(wide.get_chan_loc(), 0x102u);
  EXPECT_EQ(orvex::dec3_sample_rate(wide), 44100u);
  EXPECT_EQ(orvex::dec3_channel_count(wide), 2u);
  EXPECT_EQ(orvex::dec3_frame_size(wide), 2u * (8191u * 96000u / 44100u));

  // fscod 3 in dec3 gives 0 for both the rate and the frame size, where dac3's frame size fails a
  // check.
  bytes reserved{0x03, 0x00, 0xE0, 0x0F, 0x00};
  orvex::dec3_t no_rate(reserved.data(), reserved.size());
  EXPECT_EQ(orvex::dec3_sample_rate(no_rate), 0u);
  EXPECT_EQ(orvex::dec3_frame_size(no_rate), 0u);
}

TEST(ec3_util, views_refuse_payloads_that_do_not_fit) {
  bytes const dac3{0x10, 0x3D, 0xC0, 0x00};
  // dac3 must be exactly 3 bytes, so the extra byte in a 4-byte payload is refused too.
  for (std::size_t n : {0, 1, 2, 4})
    expect_check_failure([&] { orvex::dac3_t(dac3.data(), n); }, "size == 3 && \"Invalid dac3 box\"",
                         "orvex::dac3_t::dac3_t", ORVEX_415);
  bytes const dec3{0x03, 0x00, 0x20, 0x0F, 0x00};
  for (std::size_t n = 0; n != 5; ++n)
    expect_check_failure([&] { orvex::dec3_t(dec3.data(), n); }, "size >= 5 && \"Invalid dec3 box\"",
                         "orvex::dec3_t::dec3_t", ORVEX_415);
  // Byte 1's low 3 bits announce one more independent substream, which is refused.
  bytes const two{0x03, 0x01, 0x20, 0x0F, 0x00};
  expect_check_failure([&] { orvex::dec3_t(two.data(), two.size()); },
                       "get_num_ind_sub() == 0 && \"Multiple EC-3 substreams not supported\"",
                       "orvex::dec3_t::dec3_t", ORVEX_415);
  // The last byte announces a dependent substream, whose channel locations would need a 6th byte.
  bytes const dependent{0x03, 0x00, 0x20, 0x0F, 0x02};
  expect_check_failure([&] { orvex::dec3_t(dependent.data(), dependent.size()); },
                       "(get_num_dep_sub() == 0 || size >= 6) && \"Invalid dec3 box\"", "orvex::dec3_t::dec3_t", ORVEX_415);
}

TEST(ec3_util, records_ffmpeg_wrote_agree_with_ffprobe) {
  std::vector<audio_track_config_t> tracks = read_audio_configs();
  std::vector<probed_stream_t> probed = probe_audio_configs();
  ASSERT_EQ(tracks.size(), probed.size());
  // acmod and LFE of ffprobe's layout names.
  auto layout_of = [](std::string const& name) {
    // Any layout name other than "stereo" is taken as acmod 7 with LFE.
    return name == "stereo" ? std::pair(2u, 0u) : std::pair(7u, 1u);
  };
  int seen = 0;
  for (std::size_t i = 0; i != tracks.size(); ++i) {
    SCOPED_TRACE(i);
    bytes const& p = tracks[i].config;
    if (tracks[i].entry_type == "ac-3") {
      ++seen;
      EXPECT_EQ(probed[i].codec_name, "ac3");
      orvex::dac3_t dac3(p.data(), p.size());
      EXPECT_EQ(orvex::dac3_sample_rate(dac3), probed[i].sample_rate);
      EXPECT_EQ(orvex::dac3_channel_count(dac3), probed[i].channels);
      EXPECT_EQ(std::pair(dac3.get_acmod(), dac3.get_lfeon()), layout_of(probed[i].channel_layout));
    } else if (tracks[i].entry_type == "ec-3") {
      ++seen;
      EXPECT_EQ(probed[i].codec_name, "eac3");
      orvex::dec3_t dec3(p.data(), p.size());
      EXPECT_EQ(orvex::dec3_sample_rate(dec3), probed[i].sample_rate);
      EXPECT_EQ(orvex::dec3_channel_count(dec3), probed[i].channels);
      EXPECT_EQ(std::pair(dec3.get_acmod(), dec3.get_lfeon()), layout_of(probed[i].channel_layout));
    }
  }
  // Four tracks of the fixture are AC-3 or E-AC-3; the others are skipped.
  EXPECT_EQ(seen, 4);
  // The bit rates the fixture script asked for.
  orvex::dac3_t stereo(tracks[3].config.data(), tracks[3].config.size());
  orvex::dac3_t surround(tracks[4].config.data(), tracks[4].config.size());
  // Tracks 3, 4 and 6 are the ones whose bit rates the fixture asked for.
  EXPECT_EQ(orvex::dac3_bitrate(stereo), 64000u);
  EXPECT_EQ(orvex::dac3_bitrate(surround), 192000u);
  EXPECT_EQ(orvex::dac3_frame_size(surround), 768u);
  orvex::dec3_t eac3(tracks[6].config.data(), tracks[6].config.size());
  EXPECT_EQ(eac3.get_data_rate(), 128u);
}

}  // namespace
