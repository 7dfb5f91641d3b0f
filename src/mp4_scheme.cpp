/*
 * Defines the scheme identifiers, SCTE-35 scheme URIs and constants that mp4_scheme.hpp declares,
 * each a const object at namespace scope whose value is computed when this file's objects are
 * initialized and is not changed afterwards.
 */
#include "mp4_scheme.hpp"

#include "mp4_time.hpp"
#include "mp4_util.hpp"

namespace orvex {

scheme_id_t const tva_audio_purpose_1{"urn:tva:metadata:cs:AudioPurposeCS:2007", "1"};
scheme_id_t const tva_audio_purpose_2{"urn:tva:metadata:cs:AudioPurposeCS:2007", "2"};
scheme_id_t const html_kind_main_desc{"about:html-kind", "main-desc"};
scheme_id_t const dash_role{"urn:mpeg:dash:role:2011", ""};
scheme_id_t const dash_event_1{"urn:mpeg:dash:event:2012", "1"};
scheme_id_t const dash_event_2{"urn:mpeg:dash:event:2012", "2"};
scheme_id_t const dash_event_3{"urn:mpeg:dash:event:2012", "3"};
scheme_id_t const dvb_cpm{"urn:dvb:iptv:cpm:2014", "1"};
// As the DASH-IF interoperability guidelines publish them.
scheme_id_t const dashif_thumbnail_tile{"http://dashif.org/guidelines/thumbnail_tile", ""};
scheme_id_t const dashif_trickmode{"http://dashif.org/guidelines/trickmode", ""};
scheme_id_t const dashif_vast30{"http://dashif.org/identifiers/vast30", ""};
scheme_id_t const id3{"http://www.id3.org/", ""};
scheme_id_t const nielsen_id3{"www.nielsen.com:id3:v1", "1"};

// The SCTE-35 schemes are kept as bare URI strings rather than scheme_id_t pairs, so they carry no
// value of their own.
std::string const scte35_2013_bin = "urn:scte:scte35:2013:bin";
std::string const scte35_2013_xml = "urn:scte:scte35:2013:xml";
std::string const scte35_2014_xml_bin = "urn:scte:scte35:2014:xml+bin";

std::string const whitespace_chars = " \t\f\v\n\r";
// The value comes from int_pow during initialization, not from a literal.
int32_t const ten_thousand = static_cast<int32_t>(int_pow(100, 2, 1));
// The clock is read once, while this file's objects are initialized, so every later read of
// load_time_us sees that same instant.
uint64_t const load_time_us = current_time_microseconds();

}  // namespace orvex
