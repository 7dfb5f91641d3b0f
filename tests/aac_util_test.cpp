/*
 * Tests the AudioSpecificConfig reader and writer: raw fields and derived values for core,
 * escaped, explicit and backward-compatible SBR/PS forms, the channel and frequency tables,
 * byte-exact round trips, and refusal of empty, cut and invalid input. It also covers the named
 * damage messages, layout descriptions for program config elements, and agreement with ffprobe
 * over the audio fixture. Most inputs are written as space-separated bit groups for
 * `bits_to_bytes`. The groups follow the field order: object type (5 bits, or 11111 plus a 6-bit
 * escape), frequency index (4 bits, or 1111 plus 24 bits), channel configuration (4 bits), then
 * any extension and specific-config fields. Outputs ffmpeg wrote are given as hex.
 */
#include "aac_util.hpp"

#include "audio_config_fixture.hpp"
#include "bit_string.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using orvex::audio_specific_config_t;
using bytes = std::vector<uint8_t>;

// Reads pairs of hex digits; a trailing odd digit is dropped, and a non-hex pair makes
// `std::stoul` throw.
bytes hex_bytes(std::string const& hex) {
  bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The first group holds the fields as stored in the record. `sbr` and `ps` are the raw present
// flags: -1 where the configuration says nothing, 0 or 1 where it signals. The last three are what
// the accessors report.
struct read_case_t {
  char const* name;
  bytes input;
  uint32_t stored_type, index, frequency, channel_configuration;
  int32_t sbr, ps;
  uint32_t extension_type, extension_frequency;
  // What the record reports.
  uint32_t object_type, sample_rate, channels;
};

// In "explicit SBR", the bits 00101 0110 0010 0011 00010 000 read as type 5, index 6 (24000), 2
// channels, extension index 3 (48000), and core type 2. The record therefore stores type 2 with
// SBR flag 1 and reports type 5 at 48000 Hz. The escaped row reads 11111 000001 as 32 + 1 = 33.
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
  // SCOPED_TRACE names the failing row in every expectation below.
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
    // The accessors can differ from the stored fields: stored type 2 with PS reports 29, channel
    // configuration 7 reports 8 channels, and configuration 9 reports 0.
    EXPECT_EQ(a.get_audio_object_type(), c.object_type);
    EXPECT_EQ(a.get_sample_rate(), c.sample_rate);
    EXPECT_EQ(a.get_channel_count(), c.channels);
  }
}

TEST(aac_util, channel_and_frequency_tables) {
  // Configuration 7 is the only one whose count is not its index; 8 and above give 0 channels.
  uint32_t const channels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t const rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};
  for (uint32_t i = 0; i != 16; ++i) {
    audio_specific_config_t a(2, 48000, i);
    EXPECT_EQ(a.get_channel_count(), channels[i]) << i;
  }
  // All 13 table rates map to their index and back.
  for (uint32_t i = 0; i != 13; ++i) {
    EXPECT_EQ(orvex::aac_sampling_frequency(i), rates[i]);
    EXPECT_EQ(orvex::aac_sampling_frequency_index(rates[i]), i);
  }
  // Indices 13 and 14 have no rate. A rate outside the table, such as 0, maps to 15, the escape to
  // an explicit frequency.
  EXPECT_EQ(orvex::aac_sampling_frequency(13), 0u);
  EXPECT_EQ(orvex::aac_sampling_frequency(14), 0u);
  EXPECT_EQ(orvex::aac_sampling_frequency_index(0), 15u);
}

TEST(aac_util, he_aac_is_built_and_written_with_backward_compatible_signalling) {
  // The constructor takes the core rate for type 5: the core stays type 2 at 24000 (index 6), and
  // the SBR rate is doubled to 48000 (index 3).
  audio_specific_config_t sbr(5, 24000, 2);
  EXPECT_EQ(sbr.audio_object_type_, 2u);
  EXPECT_EQ(sbr.sampling_frequency_index_, 6u);
  EXPECT_EQ(sbr.extension_sampling_frequency_index_, 3u);
  EXPECT_EQ(sbr.sbr_present_flag_, 1);
  EXPECT_EQ(sbr.ps_present_flag_, -1);
  EXPECT_EQ(sbr.get_audio_object_type(), 5u);
  EXPECT_EQ(sbr.get_sample_rate(), 48000u);
  EXPECT_EQ(orvex::write_audio_specific_config(sbr), (bytes{0x13, 0x10, 0x56, 0xE5, 0x98}));

  // Type 29 is written as a type 2 core with a sync extension that carries both SBR and PS.
  // Reading the bytes back still reports 29.
  audio_specific_config_t ps(29, 24000, 1);
  EXPECT_EQ(ps.get_audio_object_type(), 29u);
  bytes written = orvex::write_audio_specific_config(ps);
  EXPECT_EQ(written, bits_to_bytes("00010 0110 0001 000 01010110111 00101 1 0011 10101001000 1"));
  EXPECT_EQ(orvex::get_audio_specific_config(written).get_audio_object_type(), 29u);

  // An SBR rate outside the table goes out explicitly and reads back.
  audio_specific_config_t odd(5, 11000, 2);
  // 11000 and its doubled 22000 are both outside the table, so both indices are the escape 15.
  EXPECT_EQ(odd.sampling_frequency_index_, 15u);
  EXPECT_EQ(odd.extension_sampling_frequency_index_, 15u);
  audio_specific_config_t back = orvex::get_audio_specific_config(orvex::write_audio_specific_config(odd));
  EXPECT_EQ(back.sampling_frequency_, 11000u);
  EXPECT_EQ(back.get_sample_rate(), 22000u);
  EXPECT_EQ(back.get_audio_object_type(), 5u);
}

TEST(aac_util, writing_a_read_configuration_gives_its_bytes) {
  // Each of these forms must come back byte for byte.
  bytes const forms[] = {
      {0x12, 0x10},
      {0x11, 0x90},
      {0x13, 0x10, 0x56, 0xE5, 0x98},
      bits_to_bytes("00010 0110 0001 000 01010110111 00101 1 0011 10101001000 1"),
      bits_to_bytes("11111 000001 0011 0010 0"),
      bits_to_bytes("00010 1111 000000000101010111110000 0001 000"),
  };
  // A form whose writing differs from its input fails here with both byte vectors shown.
  for (bytes const& b : forms) EXPECT_EQ(orvex::write_audio_specific_config(orvex::get_audio_specific_config(b)), b);
  // Explicit signalling is written in the backward-compatible form.
  EXPECT_EQ(orvex::write_audio_specific_config(
                orvex::get_audio_specific_config(bits_to_bytes("00101 0110 0010 0011 00010 000"))),
            (bytes{0x13, 0x10, 0x56, 0xE5, 0x98}));
}

TEST(aac_util, refuses_missing_short_and_invalid_configurations) {
  // Empty input fails the reader's first check.
  expect_check_failure([] { orvex::get_audio_specific_config({}); },
                       "!data.empty() && \"Missing AudioSpecificConfig\"", "orvex::get_audio_specific_config", ORVEX_415);
  // The escaped type-33 form with its last bit set trips the `!extension` check in the
  // specific-config reader.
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
  // Every byte prefix of each form, from 1 byte to one short of the whole, either parses or throws
  // error 415 with the parse-error text. Any other exception escapes the try and fails the test.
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
  // These two cuts must fail rather than parse: a lone first byte, and an explicit SBR form cut
  // inside its extension index.
  expect_error([] { orvex::get_audio_specific_config({0x12}); }, ORVEX_415, "Error parsing bitstream");
  expect_error([] { orvex::get_audio_specific_config(bits_to_bytes("00101 0110 0010 001")); },
               ORVEX_415, "Error parsing bitstream");
}

// What makes a configuration describe no AAC stream is said by name; any
// rate of the table, an explicit one, SBR without a rate of its own and a
// whole program config element pass.
TEST(aac_util, damage_is_named) {
  struct case_t {
    char const* bits;
    char const* text;  // "" passes
  } const cases[] = {
      {"00010 1101 0010 000", "sampling frequency index 13 is reserved"},
      {"00010 1110 0010 000", "sampling frequency index 14 is reserved"},
      {"00010 1111 000000000000000000000000 0010 000", "its explicit sampling frequency is 0"},
      {"00101 0110 0010 1111 000000000000000000000000 00010 000", "its explicit SBR sampling frequency is 0"},
      {"00000 0011 0010 000", "audio object type 0 is reserved"},
      {"11111 010000 0011 0010", "audio object type 48 is reserved"},
      {"00010 0011 1001 000", "channel configuration 9 is reserved"},
      {"00101 0110 0000 0001 00101", "audio object type 5 as the core of SBR"},
      {"00010 0011 0000 000", "it ends inside its program config element"},
      {"00010 0011 0000 000  0000 01 0011 0000 0000 0000 00 000 0000 0 0 0  0000000 00000000",
       "its program config element names no channel"},
      {"11101 0110 0010 0011 00010 000",
       "parametric stereo over channel configuration 2 (stereo): its core must be mono (1)"},
      {"00010 1100 0010 000", ""},
      {"00010 1111 000000001100001101010000 0010 000", ""},
      {"00010 0011 0010 000 01010110111 00101 0", ""},
      {"11101 0110 0001 0011 00010 000", ""},
      {"00010 0011 1110 000", ""},
  };
  // Each bit string is read and judged, and the message must match exactly. Index 12 and an
  // explicit 24-bit frequency pass, while the explicit value 0 and indices 13 and 14 are named.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(orvex::aac_config_damage(orvex::get_audio_specific_config(bits_to_bytes(c.bits))), c.text);
  }
}

// The one reader's description: the layout (a program config element read
// whole, with what follows it), how SBR and PS were signalled, the frame
// length. The program config elements are ffmpeg's, as its AAC encoder
// writes them for layouts no channel configuration names.
TEST(aac_util, describes_layout_signalling_and_frame_length) {
  using orvex::aac_signalling_t;
  struct case_t {
    char const* name;
    bytes config;
    // The count comes from the program config element when there is one, otherwise from the
    // channel configuration.
    uint32_t channels;  // get_coded_channel_count
    char const* layout;
  } const cases[] = {
      {"2.1", hex_bytes("118004c4010020000d4c61766335392e33372e31303056e500"), 3,
       "channel configuration 0 with a program config element of 2 front, 0 side, 0 back and 1 LFE channels"},
      {"quad", hex_bytes("118004c4040021100d4c61766335392e33372e31303056e500"), 4,
       "channel configuration 0 with a program config element of 2 front, 0 side, 2 back and 0 LFE channels"},
      // ffmpeg names no LFE element in these two: six and eight full channels.
      {"5.1(side)", hex_bytes("118004c844002000c40d4c61766335392e33372e31303056e500"), 6,
       "channel configuration 0 with a program config element of 3 front, 1 side, 2 back and 0 LFE channels"},
      {"7.0", hex_bytes("118004c844002008c80d4c61766335392e33372e31303056e500"), 7,
       "channel configuration 0 with a program config element of 3 front, 2 side, 2 back and 0 LFE channels"},
      {"7.1(wide)", hex_bytes("118004c848002000c6400d4c61766335392e33372e31303056e500"), 8,
       "channel configuration 0 with a program config element of 3 front, 1 side, 4 back and 0 LFE channels"},
      {"stereo with -aac_pce 1", hex_bytes("118004c40000200d4c61766335392e33372e31303056e500"), 2,
       "channel configuration 0 with a program config element of 2 front, 0 side, 0 back and 0 LFE channels"},
      {"7.1", {0x11, 0xB8}, 8, "channel configuration 7 (7.1)"},
      {"6.1", bits_to_bytes("00010 0011 1011 000"), 7, "channel configuration 11 (6.1)"},
      {"7.1 top", bits_to_bytes("00010 0011 1110 000"), 8, "channel configuration 14 (7.1 with top front)"},
      {"reserved", bits_to_bytes("00010 0011 1000 000"), 0, "channel configuration 8"},
  };
  // The first six rows are ffmpeg's program config elements; the rest use configuration numbers,
  // and reserved 8 reports 0 channels.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    audio_specific_config_t const config = orvex::get_audio_specific_config(c.config);
    EXPECT_EQ(config.get_coded_channel_count(), c.channels);
    EXPECT_EQ(config.describe_layout(), c.layout);
    // The sync extension after the program config element is found.
    if (config.has_program_config_) {
      EXPECT_EQ(config.extension_audio_object_type_, 5u);
      EXPECT_EQ(config.sbr_present_flag_, 0);
    }
  }

  // An object type of 29 at the head of the record counts as explicit signalling for both SBR and
  // PS.
  audio_specific_config_t const explicit_ps =
      orvex::get_audio_specific_config(bits_to_bytes("11101 0110 0001 0011 00010 000"));
  EXPECT_EQ(explicit_ps.sbr_signalling_, aac_signalling_t::explicit_type);
  EXPECT_EQ(explicit_ps.ps_signalling_, aac_signalling_t::explicit_type);
  // The same stream signalled through a sync extension after the core reports `sync_extension` for
  // both.
  audio_specific_config_t const implicit_ps =
      orvex::get_audio_specific_config(bits_to_bytes("00010 0110 0001 000 01010110111 00101 1 0011 10101001000 1"));
  EXPECT_EQ(implicit_ps.sbr_signalling_, aac_signalling_t::sync_extension);
  EXPECT_EQ(implicit_ps.ps_signalling_, aac_signalling_t::sync_extension);
  audio_specific_config_t const plain = orvex::get_audio_specific_config({0x12, 0x10});
  EXPECT_EQ(plain.sbr_signalling_, aac_signalling_t::none);
  EXPECT_EQ(plain.frame_length_flag_, 0u);
  // The frame length flag is the first of the three trailing specific-config bits, so ending with
  // 100 sets it.
  EXPECT_EQ(orvex::get_audio_specific_config(bits_to_bytes("00010 0011 0010 100")).frame_length_flag_, 1u);
}

// An extension type of 32 or more is read (and not recognised); written back,
// it is left out as any unrecognised extension is.
TEST(aac_util, an_unrecognised_escaped_extension_type_reads_and_writes) {
  // After the sync word, 11111 000001 escapes to extension type 33.
  audio_specific_config_t const config =
      orvex::get_audio_specific_config(bits_to_bytes("00010 0011 0010 000 01010110111 11111 000001"));
  EXPECT_EQ(config.extension_audio_object_type_, 33u);
  // Only the core bits come back, since the unrecognised extension is not written.
  EXPECT_EQ(orvex::write_audio_specific_config(config), bits_to_bytes("00010 0011 0010 000"));
}

TEST(aac_util, refuses_to_write_fields_wider_than_their_syntax) {
  // Channel configuration 16 does not fit its 4-bit field.
  audio_specific_config_t a(2, 48000, 16);
  EXPECT_THROW(orvex::write_audio_specific_config(a), orvex::exception);
  // 1 << 24 does not fit the 24-bit explicit frequency.
  audio_specific_config_t b(2, 1u << 24, 2);
  EXPECT_THROW(orvex::write_audio_specific_config(b), orvex::exception);
}

TEST(aac_util, configurations_ffmpeg_wrote_agree_with_ffprobe) {
  // Tracks and probe results come from the same fixture and must pair up index by index.
  std::vector<audio_track_config_t> tracks = read_audio_configs();
  std::vector<probed_stream_t> probed = probe_audio_configs();
  ASSERT_EQ(tracks.size(), probed.size());
  int aac = 0;
  for (std::size_t i = 0; i != tracks.size(); ++i) {
    // Only mp4a tracks carry an AudioSpecificConfig to test.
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
    // The stored configuration's first two bytes are its core; the written one must equal them,
    // because the sync extension with the SBR flag clear is dropped.
    EXPECT_EQ(orvex::write_audio_specific_config(a), bytes(tracks[i].config.begin(), tracks[i].config.begin() + 2));
  }
  // The fixture must hold exactly three AAC tracks, so a lost track fails here and not silently.
  EXPECT_EQ(aac, 3);
}

}  // namespace
