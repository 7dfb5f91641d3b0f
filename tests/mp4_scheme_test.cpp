/*
 * Checks that the exported scheme identifiers hold the expected URI and value strings, and that
 * the shared helper objects behave as the library expects. The helpers covered are the whitespace
 * set, the ten-thousand constant, a load timestamp that must already lie in the past, and a
 * discarding output stream that stays usable after writes.
 */
#include "mp4_scheme.hpp"

#include "mp4_time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(scheme_ids, values) {
  EXPECT_EQ(orvex::tva_audio_purpose_1.scheme_id_uri_, "urn:tva:metadata:cs:AudioPurposeCS:2007");
  EXPECT_EQ(orvex::tva_audio_purpose_2.value_, "2");
  EXPECT_EQ(orvex::html_kind_main_desc.value_, "main-desc");
  EXPECT_EQ(orvex::dash_role.scheme_id_uri_, "urn:mpeg:dash:role:2011");
  // This scheme carries only a URI, so its value string is left empty.
  EXPECT_TRUE(orvex::dash_role.value_.empty());
  EXPECT_EQ(orvex::dash_event_3.scheme_id_uri_, "urn:mpeg:dash:event:2012");
  EXPECT_EQ(orvex::dash_event_3.value_, "3");
  EXPECT_EQ(orvex::dvb_cpm.value_, "1");
  EXPECT_EQ(orvex::dashif_thumbnail_tile.scheme_id_uri_, "http://dashif.org/guidelines/thumbnail_tile");
  EXPECT_EQ(orvex::dashif_trickmode.scheme_id_uri_, "http://dashif.org/guidelines/trickmode");
  EXPECT_EQ(orvex::dashif_vast30.scheme_id_uri_, "http://dashif.org/identifiers/vast30");
  EXPECT_EQ(orvex::id3.scheme_id_uri_, "http://www.id3.org/");
  EXPECT_EQ(orvex::nielsen_id3.scheme_id_uri_, "www.nielsen.com:id3:v1");
  EXPECT_EQ(orvex::nielsen_id3.value_, "1");
  EXPECT_EQ(orvex::scte35_2014_xml_bin, "urn:scte:scte35:2014:xml+bin");
}

TEST(scheme_ids, helper_objects) {
  EXPECT_EQ(orvex::whitespace_chars, std::string(" \t\f\v\n\r"));
  EXPECT_EQ(orvex::ten_thousand, 10000);
  uint64_t const now = current_time_microseconds();
  // The load time is taken before the test body runs, so it may not exceed now; the lower bound
  // rejects a zero value or one counted in coarser units.
  EXPECT_GT(orvex::load_time_us, 1600000000000000u);
  EXPECT_LE(orvex::load_time_us, now);
  // Writes to the discarding stream must not set its fail or bad bits.
  orvex::null_ostream << "discarded" << 42;
  EXPECT_TRUE(orvex::null_ostream.good());
}

}  // namespace
