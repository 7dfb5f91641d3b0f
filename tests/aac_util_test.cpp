#include "aac_util.hpp"

#include "audio_config_fixture.hpp"
#include "bit_string.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using orvex::audio_specific_config_t;
using bytes = std::vector<uint8_t>;

struct read_case_t {
  char const* name;
  bytes input;
  uint32_t stored_type, index, frequency, channel_configuration;
  int32_t sbr, ps;
  uint32_t extension_type, extension_frequency;
  // What the record reports.
  uint32_t object_type, sample_rate, channels;
};

TEST(aac_util, reads_the_fields_of_each_signalling_form) {
  read_case_t const cases[] = {
      {"LC 44.1 kHz stereo", {0x12, 0x10}, 2, 4, 44100, 2, -1, -1, 0, 0, 2, 44100, 2},
      {"escaped object type", bits_to_bytes("11111 000001 0011 0010 0"), 33, 3, 48000, 2, -1, -1, 0, 0,
       33, 48000, 2},
      {"reserved index, 7.1", bits_to_bytes("00010 1101 0111 000"), 2, 13, 0, 7, -1, -1, 0, 0, 2, 0, 8},
      {"channel configuration 9", bits_to_bytes("00010 0100 1001 000"), 2, 4, 44100, 9, -1, -1, 0, 0,
       2, 44100, 0},
      {"explicit frequency", bits_to_bytes("00010 1111 000000000101010111110000 0001 000"), 2, 15,
       22000, 1, -1, -1, 0, 0, 2, 22000, 1},
      {"explicit SBR", bits_to_bytes("00101 0110 0010 0011 00010 000"), 2, 6, 24000, 2, 1, -1, 5,
       48000, 5, 48000, 2},
      {"explicit PS", bits_to_bytes("11101 0110 0001 0011 00010 000"), 2, 6, 24000, 1, 1, 1, 5, 48000,
       29, 48000, 1},
      {"explicit SBR, explicit extension frequency",
       bits_to_bytes("00101 0111 0010 1111 000000001010101111100000 00010 000"), 2, 7, 22050, 2, 1, -1,
       5, 44000, 5, 44000, 2},
      {"backward-compatible SBR", {0x13, 0x10, 0x56, 0xE5, 0x98}, 2, 6, 24000, 2, 1, -1, 5, 48000, 5,
       48000, 2},
      {"backward-compatible SBR and PS",
       bits_to_bytes("00010 0110 0001 000 01010110111 00101 1 0011 10101001000 1"), 2, 6, 24000, 1, 1,
       1, 5, 48000, 29, 48000, 1},
      {"SBR sync with the SBR flag clear", bits_to_bytes("00010 0100 0010 000 01010110111 00101 0"), 2,
       4, 44100, 2, 0, -1, 5, 0, 2, 44100, 2},
      {"SBR sync naming another extension", bits_to_bytes("00010 0100 0010 000 01010110111 00010 0"),
       2, 4, 44100, 2, -1, -1, 2, 0, 2, 44100, 2},
      {"no sync word after the core", {0x12, 0x10, 0x00, 0x00}, 2, 4, 44100, 2, -1, -1, 0, 0, 2, 44100,
       2},
      {"SBR without room for the PS sync", bits_to_bytes("00010 0100 0010 000 01010110111 00101 1 0011 "
                                                         "1010100100"),
       2, 4, 44100, 2, 1, -1, 5, 48000, 5, 48000, 2},
      {"layered object type with its extension flag",
       bits_to_bytes("10100 0011 0010 0 0 1 101 111 1 000"), 20, 3, 48000, 2, -1, -1, 0, 0, 20, 48000,
       2},
      {"explicit SBR over AAC Main", bits_to_bytes("00101 0011 0010 0100 00001 000"), 1, 3, 48000, 2,
       1, -1, 5, 44100, 1, 44100, 2},
      {"object type without a specific config", bits_to_bytes("01000 0011 0001"), 8, 3, 48000, 1, -1,
       -1, 0, 0, 8, 48000, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    audio_specific_config_t a = orvex::get_audio_specific_config(c.input);
    EXPECT_EQ(a.audio_object_type_, c.stored_type);
    EXPECT_EQ(a.sampling_frequency_index_, c.index);
    EXPECT_EQ(a.sampling_frequency_, c.frequency);
    EXPECT_EQ(a.channel_configuration_, c.channel_configuration);
    EXPECT_EQ(a.sbr_present_flag_, c.sbr);
    EXPECT_EQ(a.ps_present_flag_, c.ps);
    EXPECT_EQ(a.extension_audio_object_type_, c.extension_type);
    EXPECT_EQ(a.extension_sampling_frequency_, c.extension_frequency);
    EXPECT_EQ(a.get_audio_object_type(), c.object_type);
    EXPECT_EQ(a.get_sample_rate(), c.sample_rate);
    EXPECT_EQ(a.get_channel_count(), c.channels);
  }
}

TEST(aac_util, channel_and_frequency_tables) {
  uint32_t const channels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t const rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};
  for (uint32_t i = 0; i != 16; ++i) {
    audio_specific_config_t a(2, 48000, i);
    EXPECT_EQ(a.get_channel_count(), channels[i]) << i;
  }
  for (uint32_t i = 0; i != 13; ++i) {
    EXPECT_EQ(orvex::aac_sampling_frequency(i), rates[i]);
    EXPECT_EQ(orvex::aac_sampling_frequency_index(rates[i]), i);
  }
  EXPECT_EQ(orvex::aac_sampling_frequency(13), 0u);
  EXPECT_EQ(orvex::aac_sampling_frequency(14), 0u);
  EXPECT_EQ(orvex::aac_sampling_frequency_index(0), 15u);
}

TEST(aac_util, he_aac_is_built_and_written_with_backward_compatible_signalling) {
  audio_specific_config_t sbr(5, 24000, 2);
  EXPECT_EQ(sbr.audio_object_type_, 2u);
  EXPECT_EQ(sbr.sampling_frequency_index_, 6u);
  EXPECT_EQ(sbr.extension_sampling_frequency_index_, 3u);
  EXPECT_EQ(sbr.sbr_present_flag_, 1);
  EXPECT_EQ(sbr.ps_present_flag_, -1);
  EXPECT_EQ(sbr.get_audio_object_type(), 5u);
  EXPECT_EQ(sbr.get_sample_rate(), 48000u);
  EXPECT_EQ(orvex::write_audio_specific_config(sbr), (bytes{0x13, 0x10, 0x56, 0xE5, 0x98}));

  audio_specific_config_t ps(29, 24000, 1);
  EXPECT_EQ(ps.get_audio_object_type(), 29u);
  bytes written = orvex::write_audio_specific_config(ps);
  EXPECT_EQ(written, bits_to_bytes("00010 0110 0001 000 01010110111 00101 1 0011 10101001000 1"));
  EXPECT_EQ(orvex::get_audio_specific_config(written).get_audio_object_type(), 29u);

  // An SBR rate outside the table goes out explicitly and reads back.
  audio_specific_config_t odd(5, 11000, 2);
  EXPECT_EQ(odd.sampling_frequency_index_, 15u);
  EXPECT_EQ(odd.extension_sampling_frequency_index_, 15u);
  audio_specific_config_t back = orvex::get_audio_specific_config(orvex::write_audio_specific_config(odd));
  EXPECT_EQ(back.sampling_frequency_, 11000u);
  EXPECT_EQ(back.get_sample_rate(), 22000u);
  EXPECT_EQ(back.get_audio_object_type(), 5u);
}

TEST(aac_util, writing_a_read_configuration_gives_its_bytes) {
  bytes const forms[] = {
      {0x12, 0x10},
      {0x11, 0x90},
      {0x13, 0x10, 0x56, 0xE5, 0x98},
      bits_to_bytes("00010 0110 0001 000 01010110111 00101 1 0011 10101001000 1"),
      bits_to_bytes("11111 000001 0011 0010 0"),
      bits_to_bytes("00010 1111 000000000101010111110000 0001 000"),
  };
  for (bytes const& b : forms) EXPECT_EQ(orvex::write_audio_specific_config(orvex::get_audio_specific_config(b)), b);
  // Explicit signalling is written in the backward-compatible form.
  EXPECT_EQ(orvex::write_audio_specific_config(
                orvex::get_audio_specific_config(bits_to_bytes("00101 0110 0010 0011 00010 000"))),
            (bytes{0x13, 0x10, 0x56, 0xE5, 0x98}));
}

TEST(aac_util, refuses_missing_short_and_invalid_configurations) {
  expect_check_failure([] { orvex::get_audio_specific_config({}); },
                       "!data.empty() && \"Missing AudioSpecificConfig\"", "orvex::get_audio_specific_config", ORVEX_415);
  expect_check_failure([] { orvex::get_audio_specific_config(bits_to_bytes("11111 000001 0011 0010 1")); },
                       "!extension", "get_mpeg_1_2_specific_config", ORVEX_415);
  // Every cut of every form parses as far as it goes or is a parse error.
  bytes const forms[] = {
      {0x12, 0x10},
      {0x13, 0x10, 0x56, 0xE5, 0x98},
      bits_to_bytes("00010 0110 0001 000 01010110111 00101 1 0011 10101001000 1"),
      bits_to_bytes("00101 0111 0010 1111 000000001010101111100000 00010 000"),
      bits_to_bytes("11111 000001 0011 0010 0"),
      bits_to_bytes("10100 0011 0010 0 1 11111111111111 1 101 111 1 000"),
  };
  for (bytes const& b : forms) {
    for (std::size_t n = 1; n < b.size(); ++n) {
      bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      try {
        orvex::get_audio_specific_config(cut);
      } catch (orvex::exception const& e) {
        EXPECT_EQ(e.code_, ORVEX_415);
        EXPECT_STREQ(e.what(), "Error parsing bitstream");
      }
    }
  }
  expect_error([] { orvex::get_audio_specific_config({0x12}); }, ORVEX_415, "Error parsing bitstream");
  expect_error([] { orvex::get_audio_specific_config(bits_to_bytes("00101 0110 0010 001")); },
               ORVEX_415, "Error parsing bitstream");
}

// Rates no stream has are refused by name; any rate of the table, an
// explicit one, and SBR without a rate of its own pass.
TEST(aac_util, check_refuses_rates_no_stream_has) {
  struct case_t {
    char const* bits;
    char const* text;  // "" passes
  } const cases[] = {
      {"00010 1101 0010 000", "AudioSpecificConfig: sampling frequency index 13 is reserved"},
      {"00010 1110 0010 000", "AudioSpecificConfig: sampling frequency index 14 is reserved"},
      {"00010 1111 000000000000000000000000 0010 000", "AudioSpecificConfig: sampling frequency of 0 Hz"},
      {"00101 0110 0010 1111 000000000000000000000000 00010 000",
       "AudioSpecificConfig: SBR sampling frequency of 0 Hz"},
      {"00010 1100 0010 000", ""},
      {"00010 1111 000000001100001101010000 0010 000", ""},
      {"00010 0011 0010 000 01010110111 00101 0", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.bits);
    audio_specific_config_t const config = orvex::get_audio_specific_config(bits_to_bytes(c.bits));
    if (*c.text == '\0')
      orvex::check_audio_specific_config(config);
    else
      expect_error([&] { orvex::check_audio_specific_config(config); }, ORVEX_415, c.text);
  }
}

// An extension type of 32 or more is read (and not recognised); written back,
// it is left out as any unrecognised extension is.
TEST(aac_util, an_unrecognised_escaped_extension_type_reads_and_writes) {
  audio_specific_config_t const config =
      orvex::get_audio_specific_config(bits_to_bytes("00010 0011 0010 000 01010110111 11111 000001"));
  EXPECT_EQ(config.extension_audio_object_type_, 33u);
  EXPECT_EQ(orvex::write_audio_specific_config(config), bits_to_bytes("00010 0011 0010 000"));
}

TEST(aac_util, refuses_to_write_fields_wider_than_their_syntax) {
  audio_specific_config_t a(2, 48000, 16);
  EXPECT_THROW(orvex::write_audio_specific_config(a), orvex::exception);
  audio_specific_config_t b(2, 1u << 24, 2);
  EXPECT_THROW(orvex::write_audio_specific_config(b), orvex::exception);
}

TEST(aac_util, configurations_ffmpeg_wrote_agree_with_ffprobe) {
  std::vector<audio_track_config_t> tracks = read_audio_configs();
  std::vector<probed_stream_t> probed = probe_audio_configs();
  ASSERT_EQ(tracks.size(), probed.size());
  int aac = 0;
  for (std::size_t i = 0; i != tracks.size(); ++i) {
    if (tracks[i].entry_type != "mp4a") continue;
    SCOPED_TRACE(i);
    ++aac;
    audio_specific_config_t a = orvex::get_audio_specific_config(tracks[i].config);
    EXPECT_EQ(probed[i].profile, "LC");
    EXPECT_EQ(a.get_audio_object_type(), 2u);
    EXPECT_EQ(a.get_channel_count(), probed[i].channels);
    EXPECT_EQ(a.get_sample_rate(), probed[i].sample_rate);
    // ffmpeg adds the sync extension with the SBR flag clear; only SBR or
    // PS that is present is written, so the core bytes come back.
    EXPECT_EQ(a.extension_audio_object_type_, 5u);
    EXPECT_EQ(a.sbr_present_flag_, 0);
    EXPECT_EQ(orvex::write_audio_specific_config(a), bytes(tracks[i].config.begin(), tracks[i].config.begin() + 2));
  }
  EXPECT_EQ(aac, 3);
}

}  // namespace
