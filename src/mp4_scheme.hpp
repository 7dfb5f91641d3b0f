// Well-known scheme identifiers (the scheme URI and value pairs of kind boxes
// and event messages), the SCTE-35 scheme URIs and a few process-wide
// helper constants. All are built when the library is loaded and never
// change, so any thread may read them.
#pragma once

#include "mp4_streambuf.hpp"  // null_ostream

#include <cstdint>
#include <string>

namespace orvex {

// An empty value means the scheme is used without a value.
struct scheme_id_t {
  std::string scheme_id_uri_;
  std::string value_;
};

extern scheme_id_t const tva_audio_purpose_1;
extern scheme_id_t const tva_audio_purpose_2;
extern scheme_id_t const html_kind_main_desc;
extern scheme_id_t const dash_role;
extern scheme_id_t const dash_event_1;
extern scheme_id_t const dash_event_2;
extern scheme_id_t const dash_event_3;
extern scheme_id_t const dvb_cpm;
extern scheme_id_t const dashif_thumbnail_tile;
extern scheme_id_t const dashif_trickmode;
extern scheme_id_t const dashif_vast30;
extern scheme_id_t const id3;
extern scheme_id_t const nielsen_id3;

extern std::string const scte35_2013_bin;
extern std::string const scte35_2013_xml;
extern std::string const scte35_2014_xml_bin;

// Space, tab, form feed, vertical tab, line feed and carriage return.
extern std::string const whitespace_chars;
extern int32_t const ten_thousand;
// When the library was loaded, in microseconds since 1970-01-01 UTC.
extern uint64_t const load_time_us;

}  // namespace orvex
