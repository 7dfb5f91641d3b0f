// The AAC decoder's policy over an AudioSpecificConfig, before fdk-aac is
// given it: what it must still take and how it sets the library's output
// channels for the chain's count (only 1, 2, 6 and 8 reach the library),
// what it refuses as not decoded (501) and as damaged (415), each with its
// reason.
#include "transcode/audio_decoder_aac.hpp"

#include "bit_string.hpp"
#include "mp4_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct config_row_t {
  char const* name;
  char const* bits;
  uint32_t channels;  // the chain's
  int status;         // 0: taken
  char const* reason;
  int min_output = -1;
  int max_output = -1;
  bool own_mix = false;  // mixed down after the library
};

// Fields: object type (5 bits, 31 escapes to 32 + 6 bits), rate index (4,
// 15 then 24 bits of rate), channel configuration (4); for SBR and PS the
// extension's rate index and the core type; then frameLengthFlag,
// dependsOnCoreCoder, extensionFlag and, for channel configuration 0, the
// program config element.
#define PCE_PAIR "00010 0011 0000 000  0000 01 0011 0001 0000 0000 00 000 0000 0 0 0  1 0000  000000 00000000"
// ffmpeg's 2.1: a front pair and an LFE, then its comment and a sync extension.
#define PCE_2_1 "00010 0011 0000 000  0000 01 0011 0001 0000 0000 01 000 0000 0 0 0  1 0000  0000 0000 00000000"
#define PS_OVER_STEREO "00010 0110 0010 000 01010110111 00101 1 0011 10101001000 1"
config_row_t const rows[] = {
    {"AAC LC stereo 48 kHz", "00010 0011 0010 000", 2, 0, ""},
    {"HE-AAC signalled first", "00101 0110 0010 0011 00010 000", 2, 0, ""},
    {"HE-AACv2 signalled first, to stereo", "11101 0110 0001 0011 00010 000", 2, 0, ""},
    {"HE-AACv2 to mono", "11101 0110 0001 0011 00010 000", 1, 0, "", -1, 1},
    {"a program config element of one pair", PCE_PAIR, 2, 0, ""},
    // The library fails on such a layout's frames when it mixes it down.
    {"a program config element of one pair, to mono", PCE_PAIR, 1, 0, "", -1, -1, true},
    {"2.1 to stereo", PCE_2_1, 2, 0, "", -1, -1, true},
    {"2.1 to mono", PCE_2_1, 1, 0, "", -1, -1, true},
    {"2.1 to 5.1", PCE_2_1, 6, 0, "", 6, -1},
    // Left alone, the library mixes 8 channels down to 6.
    {"channel configuration 7 (8 channels) to 7.1", "00010 0011 0111 000", 8, 0, "", -1, 8},
    {"channel configuration 11 (7 channels) to itself", "00010 0011 1011 000", 7, 0, "", -1, 8},
    {"channel configuration 7 to 5.1", "00010 0011 0111 000", 6, 0, "", -1, 6},
    {"channel configuration 11 (7 channels) to stereo", "00010 0011 1011 000", 2, 0, "", -1, 2},
    {"mono to stereo", "00010 0011 0001 000", 2, 0, "", 2, -1},
    {"stereo to 7.1", "00010 0011 0010 000", 8, 0, "", 8, -1},
    {"5.1 to mono", "00010 0011 0110 000", 1, 0, "", -1, 1},
    // Counts the library neither mixes down nor out to.
    {"stereo to 3.0", "00010 0011 0010 000", 3, 501,
     "channel configuration 2 (stereo) (2 channels) is not mixed to 3 channels"},
    {"5.1 to 4.0", "00010 0011 0110 000", 4, 501, "channel configuration 6 (5.1) (6 channels) is not mixed to 4"},
    {"7 channels of a program config element to 5.1",
     "00010 0011 0000 000  0000 01 0011 0010 0001 0001 00 000 0000 0 0 0  0 0000 1 0001 1 0010 1 0011  "
     "000 00000000",
     6, 501, "(7 channels) is not mixed to 6 channels"},
    {"mono to 5.0", "00010 0011 0001 000", 5, 501, "is not mixed to 5 channels"},
    {"7.1 to 7 channels", "00010 0011 0111 000", 7, 501, "(8 channels) is not mixed to 7 channels"},
    {"2.1 to 3.0 is the same count", PCE_2_1, 3, 0, ""},
    {"AAC Main", "00001 0011 0010 000", 2, 501, "audio object type 1 is not decoded"},
    {"AAC LTP", "00100 0011 0010 000", 2, 501, "audio object type 4 is not decoded"},
    {"ER AAC LC", "10001 0011 0010 000", 2, 501, "audio object type 17 is not decoded"},
    {"ER AAC ELD", "11111 000111 0011 0010 000", 2, 501, "audio object type 39 is not decoded"},
    {"MP3 in an mp4a entry", "11111 000010 0011 0010", 2, 501, "audio object type 34 is not decoded"},
    {"channel configuration 13", "00010 0011 1101 000", 2, 501, "channel configuration 13 (22.2) is not decoded"},
    {"960-sample frames", "00010 0011 0010 100", 2, 501, "960-sample frames (frameLengthFlag 1) are not decoded"},
    {"object type 63", "11111 011111 0011 0010 000", 2, 415, "audio object type 63 is reserved"},
    {"object type 0", "00000 0011 0010 000", 2, 415, "audio object type 0 is reserved"},
    {"a core type 0 after SBR", "00101 0110 0010 0011 00000 000", 2, 415, "audio object type 0 is reserved"},
    {"rate index 13", "00010 1101 0010 000", 2, 415, "sampling frequency index 13 is reserved"},
    {"an explicit rate of 0", "00010 1111 000000000000000000000000 0010 000", 2, 415,
     "its explicit sampling frequency is 0"},
    {"channel configuration 8", "00010 0011 1000 000", 2, 415, "channel configuration 8 is reserved"},
    {"channel configuration 0 without a program config element", "00010 0011 0000 000", 2, 415,
     "it ends inside its program config element"},
    {"a program config element of no channel",
     "00010 0011 0000 000  0000 01 0011 0000 0000 0000 00 000 0000 0 0 0  0000000 00000000", 2, 415,
     "its program config element names no channel"},
    // fdk-aac starts on such a stream and fails on its frames mid-answer.
    {"parametric stereo over stereo", PS_OVER_STEREO, 2, 415,
     "parametric stereo over channel configuration 2 (stereo): its core must be mono (1)"},
    {"one byte", "00010 001", 2, 415, "it ends inside its fields (1 bytes)"},
    {"empty", "", 2, 415, "it is empty"},
};

TEST(audio_decoder_aac_config, takes_what_fdk_aac_decodes_and_mixes_and_refuses_the_rest_with_the_reason) {
  for (config_row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> const config = bits_to_bytes(row.bits);
    if (row.status == 0) {
      orvex::audio::aac_decoder_setup_t setup;
      ASSERT_NO_THROW(setup = orvex::audio::aac_decoder_setup(config, row.channels));
      EXPECT_EQ(setup.min_output_channels_, row.min_output);
      EXPECT_EQ(setup.max_output_channels_, row.max_output);
      EXPECT_EQ(setup.own_mix_, row.own_mix);
      continue;
    }
    try {
      orvex::audio::aac_decoder_setup(config, row.channels);
      ADD_FAILURE() << "taken";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, row.status == 501 ? ORVEX_NOT_IMPLEMENTED : ORVEX_415) << e.what();
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
