// A track and its sample descriptions in text and numbers: the RFC 6381
// codecs parameter of a sample entry, a one-line description for logs, the
// audio format tag, the duration of one audio frame, and two predicates.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

struct sample_entry_t;
struct audio_sample_entry_t;
struct trak_t;

// The codecs text of the entry (its original format when protected). The
// selectors: format 2 with version 1 writes AVC as profile.level in decimal.
std::string get_codecs_string(sample_entry_t const& entry, int format, int version);
std::string describe_track(sample_entry_t const& entry, trak_t const& trak);
uint16_t get_audio_tag(audio_sample_entry_t const& entry);
// The audio entry of a 'soun' track's 1-based description; null when the
// entry is of another class.
audio_sample_entry_t const* get_audio_sample_entry(trak_t const& trak,
                                                   uint32_t sample_description_index);
// One frame of the first description in the track's timescale; 0 when the
// sample rate is unknown.
uint32_t get_audio_frame_duration(trak_t const& trak);
bool has_kind(trak_t const& trak, std::string const& scheme_id_uri);
// Handler 'text' or 'subt'.
bool has_text_handler(trak_t const& trak);
inline bool is_subtitle(trak_t const& trak) { return has_text_handler(trak); }

}  // namespace orvex
