// TTML (TTML1 with the SMPTE-TT, IMSC1 and EBU-TT extensions): the document
// model that keeps what an equivalent document needs (root parameters,
// namespace prefixes, head, body attributes, the untimed elements around the
// first cue, and the cues with their times and inner markup), the parser
// that builds it, and the time expressions of TTML1 section 10.3.1.
#pragma once

#include "mp4_fragment_reader.hpp"
#include "mp4_process.hpp"
#include "mp4_xml.hpp"
#include "mp4_xml_util.hpp"
#include "output_bucket.hpp"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

// ---- namespaces ----
inline constexpr std::string_view ttml_ns = "http://www.w3.org/ns/ttml";
inline constexpr std::string_view ttml_parameter_ns = "http://www.w3.org/ns/ttml#parameter";
inline constexpr std::string_view ttml_metadata_ns = "http://www.w3.org/ns/ttml#metadata";
inline constexpr std::string_view ttml_styling_ns = "http://www.w3.org/ns/ttml#styling";
inline constexpr std::string_view ttaf1_ns = "http://www.w3.org/2006/10/ttaf1";
inline constexpr std::string_view ttaf1_parameter_ns = "http://www.w3.org/2006/10/ttaf1#parameter";
inline constexpr std::string_view ttaf1_metadata_ns = "http://www.w3.org/2006/10/ttaf1#metadata";
inline constexpr std::string_view xml_ns = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view smpte_tt_ns = "http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt";
inline constexpr std::string_view imsc1_parameter_ns = "http://www.w3.org/ns/ttml/profile/imsc1#parameter";
inline constexpr std::string_view ebutt_metadata_ns = "urn:ebu:tt:metadata";
inline constexpr std::string_view bbctt_ns = "http://www.bbc.co.uk/ns/bbctt";
inline constexpr std::string_view dece_image_index_ns = "urn:dece:container:subtitleimageindex:";
// The kind scheme of a track whose TTML samples carry no timing of their own
// (each sample's cues span the sample).
inline constexpr std::string_view ttml_no_timing_scheme = "http://www.tallowby.com/ns/2019/ttml#no-timing";

// ---- the model ----

// (namespace URI, local name); TTML core attributes and attributes without
// a namespace have the empty URI.
using ttml_key_t = std::pair<std::string, std::string>;
// The first attribute of a key wins.
using ttml_attributes_t = std::map<ttml_key_t, std::string>;

struct ttml_cue_t {
  // The value of smpte:backgroundImage, or an empty text.
  std::string const& background_image() const;

  std::string name_;
  ttml_attributes_t attributes_;  // all but begin, end and dur
  uint64_t begin_ = 0;
  uint64_t end_ = 0;  // end_ <= begin_: an empty cue
  std::string markup_;  // the content as XML text
};

struct ttml_wrapper_t {
  std::string name_;
  ttml_attributes_t attributes_;
};

struct ttml_image_t {
  ttml_image_t() : data_(buckets_create()) {}

  ttml_attributes_t attributes_;  // xml:id, imagetype, ...; never "encoding"
  buckets_ptr_t data_;
};

struct ttml_group_t {
  ttml_attributes_t attributes_;
  std::vector<ttml_attributes_t> elements_;  // styles or regions
};

struct ttml_metadata_t {
  std::string title_;
  std::string copyright_;
  std::string desc_;
  ttml_attributes_t attributes_;
  ttml_attributes_t information_;
  std::vector<ttml_image_t> images_;
};

struct ttml_head_t {
  ttml_head_t() = default;

  ttml_attributes_t attributes_;
  ttml_metadata_t metadata_;
  ttml_group_t styling_;
  ttml_group_t layout_;
  ttml_attributes_t information_;
};

// The rates that time expressions are counted in (TTML1 ttp:frameRate,
// ttp:frameRateMultiplier, ttp:subFrameRate, ttp:tickRate). Each effective
// rate is kept within 32 bits, so that time arithmetic cannot overflow; a
// multiplier, sub-frame or tick rate that is malformed, 0 or too large is
// ignored.
struct ttml_time_base_t {
  uint32_t frame_rate_ = 30;
  uint32_t frame_rate_multiplier_numerator_ = 1;
  uint32_t frame_rate_multiplier_denominator_ = 1;
  uint32_t sub_frame_rate_ = 1;
  uint32_t tick_rate_ = 0;  // 0: not given
  bool frame_rate_given_ = false;
};

struct ttml_t {
  explicit ttml_t(uint32_t timescale);

  // Converts every cue time to the new timescale.
  void rescale(uint32_t timescale);
  // Gives every cue without a region the first region (or a new bottom
  // region "speaker").
  void add_default_region();

  uint32_t timescale_;
  int frame_rate_ = 30;
  std::string profile_;
  bool progressively_decodable_ = false;
  std::string lang_;
  xml_namespace_prefixes_t namespaces_;
  ttml_attributes_t tt_attributes_;
  ttml_head_t head_;
  ttml_attributes_t body_attributes_;
  std::vector<ttml_wrapper_t> wrappers_;
  std::vector<ttml_cue_t> cues_;
  ttml_time_base_t time_base_;
};

// A range of cues to write.
struct ttml_cues_range_t {
  std::vector<ttml_cue_t>::const_iterator first;
  std::vector<ttml_cue_t>::const_iterator last;
};

// One attribute of the XML parser (uri|local[|prefix] or a plain name).
void add_ttml_attribute(char const* name, char const* value, ttml_attributes_t& attributes);
void add_ttml_attributes(char const** attributes, ttml_attributes_t& map);
// The tag text to write for a parser name: the local name in the TTML core
// namespace or without a prefix, else prefix:local.
std::string markup_tag_name(char const* name);

ttml_attributes_t::const_iterator find_xml_id(ttml_attributes_t const& attributes);
void normalize_xml_id(ttml_attributes_t& attributes);
std::vector<ttml_image_t>::iterator find_image(ttml_t& ttml, std::string const& id);
bool is_image_referenced(std::vector<ttml_cue_t>::const_iterator first, std::vector<ttml_cue_t>::const_iterator last,
                         std::string const& id);
// Each image's id becomes the FNV-1a hash of its bytes (8 upper-case hex
// digits); the cues' background references follow.
void update_image_ids(ttml_t& ttml);

// Appends "<tag attr=\"value\" ...>" for re-serialised cue markup.
void write_markup_start_tag(std::ostream& os, char const* name, char const** attributes);

// ---- time expressions ----

// A TTML1 time expression in microseconds: clock time (h:m:s, with a
// fraction or frames and sub-frames) or offset time with the metric h, m,
// s, ms, f or t (a plain count is seconds). A fraction follows "." or ","
// and has at most 15 digits; a clock time takes no metric. Failures are
// ORVEX_400.
uint64_t read_ttml_time(std::string_view text, ttml_time_base_t const& base);

// Takes begin, end and dur of an element (microseconds) and puts every other
// attribute into the map; true when one of the three was there.
bool read_timing_attributes(char const** attributes, ttml_time_base_t const& base, uint64_t& begin, uint64_t& end,
                            ttml_attributes_t& map);

// ---- writing ----
// Names (URI, local) are written prefix:local with the prefix that
// namespaces_ holds for the URI (the local name alone for the empty URI or
// an empty prefix); a URI without a prefix is ORVEX_500
// "iter != namespaces.end()".

void write_attributes(indent_writer_t& writer, ttml_attributes_t const& attributes,
                      xml_namespace_prefixes_t const& namespaces);
void write_element(indent_writer_t& writer, ttml_key_t const& name, std::string const& text,
                   xml_namespace_prefixes_t const& namespaces);
void write_smptett_information(indent_writer_t& writer, ttml_attributes_t const& information,
                               xml_namespace_prefixes_t const& namespaces);

// Where each image id stands among a model's images. A writer of many
// documents over one model builds it once, so that each document costs
// what its own cues reference and not a walk of every image.
class ttml_image_index_t {
public:
  explicit ttml_image_index_t(std::vector<ttml_image_t> const& images);
  // The positions of the images that a cue of the range references, in
  // image order.
  std::vector<std::size_t> referenced(ttml_cues_range_t cues) const;

private:
  std::multimap<std::string, std::size_t, std::less<>> positions_;
};

// Only the images that a cue of the range references. With an index, it
// must be the one of these images.
void write_smptett_images(indent_writer_t& writer, std::vector<ttml_image_t> const& images,
                          xml_namespace_prefixes_t const& namespaces, ttml_cues_range_t cues,
                          ttml_image_index_t const* index = nullptr);
void write_metadata(indent_writer_t& writer, ttml_metadata_t const& metadata,
                    xml_namespace_prefixes_t const& namespaces, ttml_cues_range_t cues,
                    ttml_image_index_t const* index = nullptr);
void write_head(indent_writer_t& writer, ttml_head_t const& head, xml_namespace_prefixes_t const& namespaces,
                ttml_cues_range_t cues, ttml_image_index_t const* index = nullptr);
// time_form 0: dur="indefinite"; 1: clock times; else seconds.
void write_cue(indent_writer_t& writer, ttml_cue_t const& cue, uint32_t timescale, int time_form,
               xml_namespace_prefixes_t const& namespaces);
// One document with the model's root, head, body and wrappers around the
// cues of the range; no cues: only an empty tt element. The index, when
// given, is the one of the model's images.
void write_ttml(ttml_t const& ttml, indent_writer_t& writer, ttml_cues_range_t cues, int time_form,
                ttml_image_index_t const* index = nullptr);
// Form 1: HH:MM:SS.mmm; any other: seconds with six decimals and "s".
std::string format_ttml_time(int time_form, uint64_t time, uint32_t timescale);

// ---- parsing ----

// Parses one document (the list is taken over) into a model in microseconds.
ttml_t parse_ttml(mp4_process_context_t& context, buckets_ptr_t buckets, bool add_default_region);

// ---- loading and rebuilding a track ----

// Every sample's document merged into one model on the track's time line.
ttml_t load_ttml(mp4_process_context_t& context, sample_table_t sample_table);
// A sample whose first subsample is the document and the others its images.
ttml_t load_uvu(mp4_process_context_t& context, buckets_ptr_t sample, subsamples_t const& subsamples);
// Merges document d into m: namespaces (d's prefixes rewritten in its cue
// markup where m binds them otherwise), images not yet there, cues (a cue
// that continues m's last one joins it).
void ttml_merge(ttml_t& m, ttml_t&& d);
// What merging looks up in m, kept across the merges of one load, so that
// each merge costs what d holds and not what m has gathered.
struct ttml_merge_target_t {
  explicit ttml_merge_target_t(ttml_t const& m);

  xml_prefix_index_t prefixes_;
  std::set<std::string, std::less<>> image_ids_;
};
// The same with the lookups of m, which must follow m since it was made.
void ttml_merge(ttml_t& m, ttml_merge_target_t& target, ttml_t&& d);

// Whether a cue is empty (logged at verbosity 3 and above).
struct is_empty_cue {
  bool operator()(ttml_cue_t const& cue) const;
  mp4_process_context_t* context_;
  uint32_t timescale_;
};

// At most this many bytes of documents for one track's rebuild, and this
// many active cues visited over all its intervals (a cue with a background
// image counts twice: its image is looked up and written as well):
// overlapping cues would otherwise make both grow with the square of the
// cue count.
inline constexpr uint64_t ttml_rebuild_max_bytes = 32u << 20;
inline constexpr uint64_t ttml_rebuild_max_cue_visits = 1u << 22;

// One sample per interval between cue boundaries, each a complete document
// whose cues carry dur="indefinite"; the track gets the no-timing kind.
sample_table_t prep_ttml(mp4_process_context_t& context, ttml_t ttml, trak_t trak);

// Rebuilds a timed TTML subtitle track (stpp or dfxp) into a time-less one:
// its documents loaded and merged, a filler cue over the samples' span,
// then one document per interval (prep_ttml). A table without samples is
// returned as it is.
sample_table_t strip_ttml_timing(mp4_process_context_t& context, sample_table_t sample_table);

}  // namespace orvex
