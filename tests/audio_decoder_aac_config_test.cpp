// The AAC decoder's own check of an AudioSpecificConfig, before fdk-aac is
// given it: what it must still take, what it refuses as not decoded (501)
// and as damaged (415), each with its reason.
#include "transcode/audio_decoder_aac.hpp"

#include "bit_string.hpp"
#include "mp4_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct config_row_t {
  char const* name;
  char const* bits;
  int status;  // 0: taken
  char const* reason;
};

// Fields: object type (5 bits, 31 escapes to 32 + 6 bits), rate index (4,
// 15 then 24 bits of rate), channel configuration (4); for SBR and PS the
// extension's rate index and the core type; then frameLengthFlag,
// dependsOnCoreCoder, extensionFlag and, for channel configuration 0, the
// program config element.
config_row_t const rows[] = {
    {"AAC LC stereo 48 kHz", "00010 0011 0010 000", 0, ""},
    {"HE-AAC signalled first", "00101 0110 0010 0011 00010 000", 0, ""},
    {"HE-AACv2 signalled first", "11101 0110 0001 0011 00010 000", 0, ""},
    {"channel configuration 0 with a program config element of one pair",
     "00010 0011 0000 000  0000 01 0011 0001 0000 0000 00 000 0000 0 0 0  1 0000  000000 00000000", 0, ""},
    {"channel configuration 7", "00010 0011 0111 000", 0, ""},
    {"AAC Main", "00001 0011 0010 000", 501, "audio object type 1 is not decoded"},
    {"AAC LTP", "00100 0011 0010 000", 501, "audio object type 4 is not decoded"},
    {"ER AAC LC", "10001 0011 0010 000", 501, "audio object type 17 is not decoded"},
    {"ER AAC ELD", "11111 000111 0011 0010 000", 501, "audio object type 39 is not decoded"},
    {"MP3 in an mp4a entry", "11111 000010 0011 0010", 501, "audio object type 34 is not decoded"},
    {"channel configuration 13", "00010 0011 1101 000", 501, "channel configuration 13 (22.2) is not decoded"},
    {"object type 63", "11111 011111 0011 0010 000", 415, "audio object type 63 is reserved"},
    {"object type 0", "00000 0011 0010 000", 415, "audio object type 0 is reserved"},
    {"a core type 0 after SBR", "00101 0110 0010 0011 00000 000", 415, "audio object type 0 is reserved"},
    {"rate index 13", "00010 1101 0010 000", 415, "sampling frequency index 13 is reserved"},
    {"an explicit rate of 0", "00010 1111 000000000000000000000000 0010 000", 415,
     "its explicit sampling frequency is 0"},
    {"channel configuration 8", "00010 0011 1000 000", 415, "channel configuration 8 is reserved"},
    {"channel configuration 0 without a program config element", "00010 0011 0000 000", 415,
     "it ends inside its fields (2 bytes)"},
    {"a program config element of no channel",
     "00010 0011 0000 000  0000 01 0011 0000 0000 0000 00 000 0000 0 0 0  0000000 00000000", 415,
     "its program config element names no channel"},
    {"one byte", "00010 001", 415, "it ends inside its fields (1 bytes)"},
    {"empty", "", 415, "it is empty"},
};

TEST(audio_decoder_aac_config, takes_what_fdk_aac_decodes_and_refuses_the_rest_with_the_reason) {
  for (config_row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> const config = bits_to_bytes(row.bits);
    if (row.status == 0) {
      EXPECT_NO_THROW(orvex::audio::check_aac_decoder_config(config));
      continue;
    }
    try {
      orvex::audio::check_aac_decoder_config(config);
      ADD_FAILURE() << "taken";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, row.status == 501 ? ORVEX_NOT_IMPLEMENTED : ORVEX_415) << e.what();
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
