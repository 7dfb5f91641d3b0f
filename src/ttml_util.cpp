/*
 * Parses TTML subtitle documents into a model of head groups, wrapper elements and timed cues,
 * writes that model back as TTML, and rebuilds subtitle tracks from it. Parsing runs through a
 * chain of element parsers rooted at xml_root: timing attributes are read into microseconds,
 * content inside a timed element is re-serialised as markup text, and the namespace prefixes that
 * markup used are noted so parse_ttml can rename them to the document's own prefixes afterwards.
 * Embedded images take ids hashed from their data, and cue references follow the new ids.
 * load_ttml parses every sample of a track and merges the documents with ttml_merge. prep_ttml
 * cuts the cues at each begin and end into samples of untimed documents, and strip_ttml_timing
 * chains the two, adding a filler cue that spans the original track.
 */
#include "ttml_util.hpp"

#include "bucket_writer.hpp"
#include "ism_reader.hpp"
#include "mp4_hash.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_time.hpp"
#include "xfrm_util.hpp"
#include "mp4_util.hpp"
#include "mp4_xml_util.hpp"
#include "work_counts.hpp"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

namespace orvex {

namespace {

using u128 = unsigned __int128;

// True only when the name starts with exactly `uri` followed by the '|' separator, so a URI that
// is merely a prefix of another (uri "a" against name "ab|x") does not match, and a name without a
// separator never matches.
bool in_namespace(char const* name, std::string_view uri) {
  std::size_t const n = std::strlen(name);
  return n > uri.size() && std::memcmp(name, uri.data(), uri.size()) == 0 && name[uri.size()] == '|';
}

// Each check accepts both the current TTML namespace and the older ttaf1 one, so documents of
// either kind parse alike.
bool is_ttml_core(char const* name) { return in_namespace(name, ttml_ns) || in_namespace(name, ttaf1_ns); }
bool is_ttml_parameter(char const* name) {
  return in_namespace(name, ttml_parameter_ns) || in_namespace(name, ttaf1_parameter_ns);
}
bool is_ttml_metadata(char const* name) {
  return in_namespace(name, ttml_metadata_ns) || in_namespace(name, ttaf1_metadata_ns);
}

// The local name of a parser name (uri|local[|prefix]) or the name itself.
std::string_view local_name(char const* name) {
  std::string_view text(name);
  // Example: "uri|p|x" gives "p", "uri|p" gives "p", and "p" with no bar comes back whole.
  std::size_t const bar = text.find('|');
  if (bar == std::string_view::npos) return text;
  text.remove_prefix(bar + 1);
  return text.substr(0, text.find('|'));
}

// Whether the parser name is `local` in the namespace `uri`.
bool is_element(char const* name, std::string_view uri, std::string_view local) {
  return in_namespace(name, uri) && local_name(name) == local;
}
bool is_core_element(char const* name, std::string_view local) {
  return is_ttml_core(name) && local_name(name) == local;
}

// Attributes in the TTML core namespace are keyed as if unqualified, so a core-qualified begin and
// a plain begin share one key; names without a separator get an empty URI, and other names keep
// theirs, e.g. "uri|color|p" becomes {uri, "color"}.
ttml_key_t attribute_key(char const* name) {
  if (is_ttml_core(name)) return {std::string(), std::string(local_name(name))};
  std::string_view const text(name);
  std::size_t const bar = text.find('|');
  if (bar == std::string_view::npos) return {std::string(), std::string(text)};
  return {std::string(text.substr(0, bar)), std::string(local_name(name))};
}

// The key every xml:id is stored under; normalize_xml_id moves plain id attributes onto it.
ttml_key_t xml_id_key() { return {std::string(xml_ns), "id"}; }

// v microseconds in timescale t, without a 64-bit overflow in the product.
uint64_t rescale_ticks(uint64_t v, uint64_t n, uint64_t o) {
  // Below 2^32, v * n fits 64 bits for a 32-bit n; above it, v is split by o into quotient and
  // remainder so n * (v % o) stays below n * o. Example: v = 5,000,000,000, n = 1000, o =
  // 1,000,000 gives 1000 * 5000 + 0 = 5,000,000.
  if (v <= 0xFFFFFFFF) return v * n / o;
  return n * (v / o) + (n * (v % o)) / o;
}

}  // namespace

// ---- the model ----

std::string const& ttml_cue_t::background_image() const {
  // Both statics are built once; the empty one lets a cue without the attribute return a reference
  // that outlives the call.
  static ttml_key_t const key{std::string(smpte_tt_ns), "backgroundImage"};
  static std::string const none;
  auto const it = attributes_.find(key);
  return it == attributes_.end() ? none : it->second;
}

ttml_t::ttml_t(uint32_t timescale) : timescale_(timescale) {}

void ttml_t::rescale(uint32_t timescale) {
  // Same timescale: nothing changes and no rounding happens.
  if (timescale == timescale_) return;
  // Each cue's begin and end is converted, rounding down; from 1,000,000 to 1000, a begin of
  // 2,500,000 becomes 2500.
  for (auto& cue : cues_) {
    cue.begin_ = rescale_ticks(cue.begin_, timescale, timescale_);
    cue.end_ = rescale_ticks(cue.end_, timescale, timescale_);
  }
  timescale_ = timescale;
}

void ttml_t::add_default_region() {
  // The region given to every cue without one: the id of the first layout region when it has one
  // (xml:id or plain id), else "speaker".
  std::string region = "speaker";
  auto& regions = head_.layout_.elements_;
  if (!regions.empty()) {
    auto const id = find_xml_id(regions.front());
    if (id != regions.front().end()) region = id->second;
  } else {
    // With no region at all, a "speaker" region at origin 10% 85% with extent 80% 10% is added so
    // the cues have one to name.
    ttml_attributes_t speaker;
    speaker[xml_id_key()] = "speaker";
    speaker[{std::string(ttml_styling_ns), "origin"}] = "10% 85%";
    speaker[{std::string(ttml_styling_ns), "extent"}] = "80% 10%";
    regions.push_back(std::move(speaker));
    // The document may have bound "tts" to another namespace: a second
    // declaration of one prefix would make the written root invalid XML.
    if (namespaces_.find(std::string(ttml_styling_ns)) == namespaces_.end())
      namespaces_[std::string(ttml_styling_ns)] = xml_unique_prefix(namespaces_, "tts");
  }
  // try_emplace keeps a region a cue already names; only cues without one get the default.
  for (auto& cue : cues_) cue.attributes_.try_emplace({std::string(), "region"}, region);
}

void add_ttml_attribute(char const* name, char const* value, ttml_attributes_t& attributes) {
  // The first attribute under a key wins, so a core-qualified and an unqualified attribute of one
  // local name, which attribute_key maps to the same key, keep only the first seen.
  attributes.try_emplace(attribute_key(name), value);
}

void add_ttml_attributes(char const** attributes, ttml_attributes_t& map) {
  // The parser's attribute list is a null-terminated array of name and value pairs, read two
  // entries at a time.
  for (char const** a = attributes; *a; a += 2) add_ttml_attribute(a[0], a[1], map);
}

std::string markup_tag_name(char const* name) {
  std::string_view const text(name);
  // Names without a separator come back whole; TTML core names and names the parser gave no prefix
  // lose their URI; others become prefix:local, e.g. "uri|span|x" becomes "x:span".
  std::size_t const first = text.find('|');
  if (first == std::string_view::npos) return std::string(text);
  std::size_t const second = text.find('|', first + 1);
  if (second == std::string_view::npos || is_ttml_core(name)) return std::string(local_name(name));
  return std::string(text.substr(second + 1)) + ":" + std::string(local_name(name));
}

ttml_attributes_t::const_iterator find_xml_id(ttml_attributes_t const& attributes) {
  // xml:id is preferred when an element carries both it and a plain id.
  auto const xml_id = attributes.find(xml_id_key());
  if (xml_id != attributes.end()) return xml_id;
  return attributes.find({std::string(), "id"});
}

void normalize_xml_id(ttml_attributes_t& attributes) {
  // A plain id becomes xml:id unless one is already there; the plain one is erased either way, so
  // the element keeps one id, the xml:id winning.
  auto const plain = attributes.find({std::string(), "id"});
  if (plain == attributes.end()) return;
  attributes.try_emplace(xml_id_key(), plain->second);
  attributes.erase(plain);
}

std::vector<ttml_image_t>::iterator find_image(ttml_t& ttml, std::string const& id) {
  // The id must be non-empty; images without an xml:id never match, and each image visited is
  // counted in work_counts.
  ORVEX_CHECK(!id.empty());
  auto& images = ttml.head_.metadata_.images_;
  ttml_key_t const key = xml_id_key();
  return std::find_if(images.begin(), images.end(), [&](ttml_image_t const& image) {
    ++work_counts.ttml_image_visits_;
    auto const it = image.attributes_.find(key);
    return it != image.attributes_.end() && it->second == id;
  });
}

bool is_image_referenced(std::vector<ttml_cue_t>::const_iterator first, std::vector<ttml_cue_t>::const_iterator last,
                         std::string const& id) {
  return std::any_of(first, last, [&](ttml_cue_t const& cue) {
    ++work_counts.ttml_cue_visits_;
    std::string const& reference = cue.background_image();
    // Only the form "#id" matches; comparing from offset 1 checks that the rest equals id exactly.
    return !reference.empty() && reference[0] == '#' && reference.compare(1, std::string::npos, id) == 0;
  });
}

void update_image_ids(ttml_t& ttml) {
  ttml_key_t const key = xml_id_key();
  auto& images = ttml.head_.metadata_.images_;
  // The renaming runs as if image by image: a cue reference that names an
  // image's old id takes its new id, which a later image may rename again.
  // Composed from the last image back, that is one map from a reference to
  // its final id, applied to the cues in one pass.
  std::size_t renamed = 0;
  std::vector<std::string> new_ids;
  // Only the leading images that hold an xml:id are renamed; the loop stops at the first without
  // one, which the check at the end rejects. Each new id is the hex form of the FNV-1a 32-bit hash
  // of the image's flattened data.
  for (; renamed != images.size(); ++renamed) {
    ttml_image_t& image = images[renamed];
    if (image.attributes_.find(key) == image.attributes_.end()) break;
    fnv1a_32 hash;
    uint64_t const size = buckets_size(image.data_.get());
    uint8_t const* data = buckets_flatten(image.data_.get());
    hash.update(data, data + size);
    new_ids.push_back(to_hex_string(hash.value_));
  }
  std::map<std::string, std::string, std::less<>> final_ids;
  // Walking backwards, final_ids holds the old ids of images i+1 onward; when image i's new id is
  // one of them, references go on to that image's final id. When two images share an old id, the
  // earlier image's mapping is assigned last and stays, as the first rename in order would have
  // taken those references.
  for (std::size_t i = renamed; i-- != 0;) {
    auto const later = final_ids.find(new_ids[i]);
    std::string target = later == final_ids.end() ? new_ids[i] : later->second;
    final_ids.insert_or_assign(images[i].attributes_.find(key)->second, std::move(target));
  }
  if (!final_ids.empty()) {
    ttml_key_t const background{std::string(smpte_tt_ns), "backgroundImage"};
    for (auto& cue : ttml.cues_) {
      ++work_counts.ttml_cue_visits_;
      auto const reference = cue.attributes_.find(background);
      if (reference == cue.attributes_.end()) continue;
      std::string_view value = reference->second;
      // A reference is matched with or without its leading '#' and is always written back with
      // one.
      if (!value.empty() && value[0] == '#') value.remove_prefix(1);
      auto const rename = final_ids.find(value);
      if (rename != final_ids.end()) reference->second = "#" + rename->second;
    }
  }
  // The images take their new ids last, after the map has read the old ones.
  for (std::size_t i = 0; i != renamed; ++i) images[i].attributes_.find(key)->second = std::move(new_ids[i]);
  if (renamed != images.size()) {
    ttml_image_t const& image = images[renamed];
    auto const iter = image.attributes_.find(key);
    // An image without an xml:id: the document's fault, found here.
    ORVEX_PARSE_CHECK(iter != image.attributes_.end());
  }
}

void write_markup_start_tag(std::ostream& os, char const* name, char const** attributes) {
  // Element and attribute names go through markup_tag_name, keeping the prefix the document used;
  // values are escaped.
  os << '<' << markup_tag_name(name);
  for (char const** a = attributes; *a; a += 2) {
    os << ' ' << markup_tag_name(a[0]) << "=\"";
    xml_escape(os, a[1], a[1] + std::strlen(a[1]));
    os << '"';
  }
  os << '>';
}

// ---- time expressions ----

namespace {

[[noreturn]] void invalid_time(std::string_view text, char const* why) {
  // A rejected time throws ORVEX_400 quoting the text and the reason.
  throw exception(ORVEX_400, std::string("Invalid time expression \"") + std::string(text) + "\": " + why);
}

// A cursor over text_ from p_ to end_; the helpers advance p_ only past what they accept.
struct time_scanner_t {
  // Up to 19 digits as a number; at least one digit is required.
  uint64_t digits(char const* what) {
    std::size_t n = 0;
    uint64_t value = 0;
    // Nineteen digits always fit 64 bits (at most 9,999,999,999,999,999,999, below 2^64), so the
    // limit keeps value * 10 from overflowing.
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (++n > 19) invalid_time(text_, "number too long");
      value = value * 10 + static_cast<uint64_t>(*p_++ - '0');
    }
    if (n == 0) invalid_time(text_, what);
    return value;
  }
  // Exactly two digits.
  uint64_t two_digits(char const* what) {
    char const* const start = p_;
    uint64_t const value = digits(what);
    // Example: "5" or "005" is refused where two digits are required.
    if (p_ - start != 2) invalid_time(text_, what);
    return value;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool take(std::string_view s) {
    // Matches the whole of s or nothing, so a lone "m" does not satisfy take("ms").
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::string_view(p_, s.size()) != s) return false;
    p_ += s.size();
    return true;
  }

  std::string_view text_;
  char const* p_;
  char const* end_;
};

// A decimal fraction: its digits (at most 9 kept) and 10^digits.
struct fraction_digits_t {
  uint64_t value = 0;
  uint64_t scale = 1;
};

// A fraction, after "." or "," (both are written), of at most 15 digits.
fraction_digits_t read_fraction(time_scanner_t& s) {
  // Without a separator the fraction is 0 with scale 1; read_ttml_time uses scale 1 to tell that
  // no fraction was written.
  fraction_digits_t f;
  if (!s.take('.') && !s.take(',')) return f;
  std::size_t n = 0;
  while (s.p_ != s.end_ && *s.p_ >= '0' && *s.p_ <= '9') {
    // Digits past the ninth are consumed but dropped: ".1234567890123" keeps 123456789 with scale
    // 10^9.
    if (f.scale < 1000000000) {
      f.value = f.value * 10 + static_cast<uint64_t>(*s.p_ - '0');
      f.scale *= 10;
    }
    ++s.p_;
    ++n;
  }
  if (n == 0) invalid_time(s.text_, "missing fraction digits");
  if (n > 15) invalid_time(s.text_, "fraction longer than 15 digits");
  return f;
}

// floor((count + fraction) * unit_num / unit_den) microseconds.
uint64_t scaled(std::string_view text, uint64_t count, fraction_digits_t f, u128 unit_num, u128 unit_den) {
  // The fraction only adds to the remainder of whole's division: floor((c*N + v*N/s)/D) =
  // floor(c*N/D) + floor(((c*N mod D)*s + v*N)/(s*D)). Example: "1.5f" at 30 frames per second (N
  // = 1,000,000, D = 30) gives 33,333 + floor((10*10 + 5*1,000,000)/300) = 33,333 + 16,667 =
  // 50,000 µs.
  u128 const whole = u128(count) * unit_num;
  u128 const rest = ((whole % unit_den) * f.scale + u128(f.value) * unit_num) / (u128(f.scale) * unit_den);
  u128 const total = whole / unit_den + rest;
  // The 128-bit arithmetic holds the products; only the final value must fit 64 bits.
  if (total > UINT64_MAX) invalid_time(text, "out of range");
  return static_cast<uint64_t>(total);
}

// Effective frame rate F / D and tick rate TN / TD.
struct rates_t {
  u128 frames_num, frames_den, ticks_num, ticks_den;
};

rates_t rates_of(ttml_time_base_t const& base) {
  rates_t r;
  // Example: frameRate 30 with multiplier 1000 1001 gives 30,000/1001 frames per second.
  r.frames_num = u128(base.frame_rate_) * base.frame_rate_multiplier_numerator_;
  r.frames_den = base.frame_rate_multiplier_denominator_;
  // An explicit tick rate wins; otherwise ticks are sub-frames of the effective frame rate when a
  // frame rate was given, and one per second when none was.
  if (base.tick_rate_ != 0) {
    r.ticks_num = base.tick_rate_;
    r.ticks_den = 1;
  } else if (base.frame_rate_given_) {
    r.ticks_num = r.frames_num * base.sub_frame_rate_;
    r.ticks_den = r.frames_den;
  } else {
    r.ticks_num = 1;
    r.ticks_den = 1;
  }
  return r;
}

// The frames (optionally with sub-frames) that end a clock time, in
// microseconds; what they add to `whole` must stay within 64 bits.
uint64_t read_frames(time_scanner_t& s, ttml_time_base_t const& base, rates_t const& r, uint64_t whole) {
  uint64_t const frames = s.digits("missing frames");
  uint64_t sub_frames = 0;
  if (s.take('.')) sub_frames = s.digits("missing sub-frames");
  // frames < F is tested as frames * D < N to stay in integers; at 30 fps a frame count of 30 is
  // refused and 29 accepted.
  if (u128(frames) * r.frames_den >= r.frames_num) invalid_time(s.text_, "frames must be below the frame rate");
  if (sub_frames >= base.sub_frame_rate_) invalid_time(s.text_, "sub-frames must be below the sub-frame rate");
  // (frames * sub + sub_frames) / (F * sub) seconds, floored in microseconds: 15 frames at 30 fps
  // with sub-frame rate 1 give 15 * 1,000,000 / 30 = 500,000.
  u128 const frame_us = (u128(frames) * base.sub_frame_rate_ + sub_frames) * 1000000 * r.frames_den /
                        (r.frames_num * base.sub_frame_rate_);
  // Keeps the caller's sum whole + frame_us within 64 bits.
  if (frame_us > UINT64_MAX - whole) invalid_time(s.text_, "out of range");
  return static_cast<uint64_t>(frame_us);
}

}  // namespace

uint64_t read_ttml_time(std::string_view text, ttml_time_base_t const& base) {
  time_scanner_t s{text, text.data(), text.data() + text.size()};
  rates_t const r = rates_of(base);
  // Every form starts with a number: the hours or minutes of a clock time, or the count of an
  // offset time.
  uint64_t const count = s.digits("missing time count");
  if (s.take(':')) {
    // Clock time: hours:minutes:seconds, or minutes:seconds.
    uint64_t seconds = s.two_digits("minutes need two digits");
    // Example: "01:02:03.5" is 3723.5 s; "90:00", with one colon, is 90 minutes and 0 seconds,
    // 5400 s.
    if (s.take(':')) {
      uint64_t const minutes = seconds;
      seconds = s.two_digits("seconds need two digits");
      if (minutes >= 60 || seconds >= 60) invalid_time(text, "minutes and seconds must be below 60");
      // The guards keep count * 3600 (or count * 60) within 64 bits before it is added.
      if (count > UINT64_MAX / 3600) invalid_time(text, "out of range");
      seconds += count * 3600 + minutes * 60;
    } else {
      if (seconds >= 60) invalid_time(text, "seconds must be below 60");
      if (count > UINT64_MAX / 60) invalid_time(text, "out of range");
      seconds += count * 60;
    }
    fraction_digits_t const fraction = read_fraction(s);
    uint64_t const whole = scaled(text, seconds, fraction, 1000000, 1);
    // Frames may follow only a clock time without a fraction, as in "00:00:01:15".
    if (fraction.scale == 1 && s.take(':')) return whole + read_frames(s, base, r, whole);
    // A clock time carries no metric.
    if (s.p_ != s.end_ && std::string_view("hmsft").find(*s.p_) != std::string_view::npos) invalid_time(text, "metric after a clock time");
    return whole;
  }
  // Offset time: count, optional fraction, metric.
  fraction_digits_t const fraction = read_fraction(s);
  // "ms" must be tried before 'm', or "500ms" would read as 500 minutes with an 's' left over.
  if (s.take('h')) return scaled(text, count, fraction, u128(3600) * 1000000, 1);
  if (s.take("ms")) return scaled(text, count, fraction, 1000, 1);
  if (s.take('m')) return scaled(text, count, fraction, u128(60) * 1000000, 1);
  // Frames divide by the effective frame rate and ticks by the tick rate: "45f" at 30 fps is
  // 1,500,000 µs, and "1500t" at tickRate 1000 is 1,500,000 µs.
  if (s.take('f')) return scaled(text, count, fraction, r.frames_den * 1000000, r.frames_num);
  if (s.take('t')) return scaled(text, count, fraction, r.ticks_den * 1000000, r.ticks_num);
  // No metric or 's' means seconds: "2.5" and "2.5s" both give 2,500,000.
  s.take('s');  // seconds, also without the metric
  return scaled(text, count, fraction, 1000000, 1);
}

bool read_timing_attributes(char const** attributes, ttml_time_base_t const& base, uint64_t& begin, uint64_t& end,
                            ttml_attributes_t& map) {
  // Timing attributes are unqualified or in the TTML core namespace; a begin or end of another
  // namespace passes through as a plain attribute.
  auto timing = [](char const* name, std::string_view local) {
    return (std::strchr(name, '|') == nullptr || is_ttml_core(name)) && local_name(name) == local;
  };
  auto time_of = [&](char const* value) { return read_ttml_time(value, base); };
  bool found = false;
  // begin first, wherever it stands: dur counts from it.
  for (char const** a = attributes; *a; a += 2) {
    if (timing(a[0], "begin")) {
      // begin="indefinite" counts as 0.
      begin = std::strcmp(a[1], "indefinite") == 0 ? 0 : time_of(a[1]);
      found = true;
    }
  }
  for (char const** a = attributes; *a; a += 2) {
    if (timing(a[0], "begin")) continue;
    if (timing(a[0], "dur")) {
      // dur is added to begin, so begin 1s with dur 2s ends at 3,000,000; an indefinite dur ends
      // at begin.
      end = std::strcmp(a[1], "indefinite") == 0 ? begin : begin + time_of(a[1]);
      found = true;
    } else if (timing(a[0], "end")) {
      // end="indefinite" is stored as 0; when both dur and end appear, the later one in attribute
      // order sets end.
      end = std::strcmp(a[1], "indefinite") == 0 ? 0 : time_of(a[1]);
      found = true;
    } else {
      // Non-timing attributes are kept for the cue or wrapper; begin, skipped above, is not
      // copied.
      add_ttml_attribute(a[0], a[1], map);
    }
  }
  // True when any timing attribute was present; xml_body uses it to tell a cue from a wrapper.
  return found;
}

// ---- parsing ----

namespace {

using parser_ptr = std::unique_ptr<xml_element_parser>;

// The prefixes that re-serialised markup writes, each with the namespace it
// stood for there (empty when one prefix stood for two). The document may
// bind a namespace under another prefix later, and the written root
// declares one prefix per namespace: the markup is renamed to match.
using prefix_uses_t = std::map<std::string, std::string>;

// cues_ runs parallel to ttml_t::cues_, as xml_cue pushes both together; parse_ttml pairs them by
// index.
struct markup_uses_t {
  std::vector<prefix_uses_t> cues_;  // one per cue, in cue order
  prefix_uses_t wrappers_;
};

void note_prefix(prefix_uses_t& uses, char const* name) {
  std::string_view const text(name);
  std::size_t const first = text.find('|');
  if (first == std::string_view::npos || is_ttml_core(name)) return;
  std::size_t const second = text.find('|', first + 1);
  if (second == std::string_view::npos) return;
  // The first use records the URI; a later use of the prefix for another URI empties it, e.g. "p"
  // for A then for B gives "", and prefix_renames then leaves that prefix alone.
  auto const [entry, inserted] = uses.try_emplace(std::string(text.substr(second + 1)), text.substr(0, first));
  if (!inserted && entry->second != text.substr(0, first)) entry->second.clear();
}

// White space as the C locale has it, for any byte.
bool isspace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Unknown elements are skipped through a parser that warns, rather than refusing the document.
parser_ptr warning_skip() { return std::make_unique<xml_warning_element_parser>(); }

// A rate attribute's leading decimal integer (after white space and a sign;
// no digits read as 0), held to 2^40; a negative value reads as 0.
uint64_t leading_rate(char const* value) {
  char const* p = value;
  while (*p && isspace(*p)) ++p;
  bool const negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  uint64_t rate = 0;
  for (; *p >= '0' && *p <= '9'; ++p) rate = std::min<uint64_t>(rate * 10 + static_cast<uint64_t>(*p - '0'), 1ull << 40);
  return negative ? 0 : rate;
}

// ttp:frameRate must be positive (and within 32 bits).
uint32_t read_frame_rate(char const* value) {
  uint64_t const rate = leading_rate(value);
  if (rate == 0) throw exception(ORVEX_400, "frameRate must be > 0");
  if (rate > UINT32_MAX) throw exception(ORVEX_400, "frameRate out of range");
  return static_cast<uint32_t>(rate);
}

// The multiplier, sub-frame and tick rates only refine frame and tick
// counts: a value that cannot be used leaves the default in force, it does
// not refuse the document.
std::optional<uint32_t> optional_rate(char const* value) {
  uint64_t const rate = leading_rate(value);
  if (rate == 0 || rate > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(rate);
}

struct xml_head : xml_element_parser {
  explicit xml_head(ttml_head_t& head) : head_(head) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override;
  ttml_head_t& head_;
};

// A style or region element of the head as one attribute map.
void add_group_element(ttml_group_t& group, char const** attributes, bool normalize) {
  // Each style or region becomes one attribute map in document order; styles (normalize true) have
  // a plain id moved to xml:id, while regions keep their id as written.
  ttml_attributes_t& entry = group.elements_.emplace_back();
  add_ttml_attributes(attributes, entry);
  if (normalize) normalize_xml_id(entry);
}

struct xml_styling : xml_element_parser {
  explicit xml_styling(ttml_group_t& styling) : styling_(styling) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    // Only TTML style children are taken; their attributes are all this parser keeps.
    if (!is_core_element(name, "style")) return warning_skip();
    add_group_element(styling_, attributes, true);
    return make_xml_element_parser();
  }
  ttml_group_t& styling_;
};

struct xml_layout : xml_element_parser {
  explicit xml_layout(ttml_group_t& layout) : layout_(layout) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    if (!is_core_element(name, "region")) return warning_skip();
    add_group_element(layout_, attributes, false);
    return make_xml_element_parser();
  }
  ttml_group_t& layout_;
};

struct xml_metadata : xml_element_parser {
  explicit xml_metadata(ttml_metadata_t& metadata) : metadata_(metadata) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    if (is_ttml_metadata(name)) {
      std::string_view const local = local_name(name);
      if (local == "title") return std::make_unique<xml_element_string>(&metadata_.title_);
      if (local == "desc") return std::make_unique<xml_element_string>(&metadata_.desc_);
      if (local == "copyright") return std::make_unique<xml_element_string>(&metadata_.copyright_);
      if (local == "agent") return make_xml_element_parser();
      return warning_skip();
    }
    if (in_namespace(name, smpte_tt_ns)) {
      std::string_view const local = local_name(name);
      if (local == "image") {
        ttml_image_t& image = metadata_.images_.emplace_back();
        add_ttml_attributes(attributes, image.attributes_);
        auto const encoding = image.attributes_.find({std::string(), "encoding"});
        // A missing encoding is a parse failure; an encoding other than Base64 fails with
        // ORVEX_415.
        ORVEX_PARSE_CHECK(encoding != image.attributes_.end());
        // Only Base64 is defined for embedded images; the check keeps its
        // established wording.
        ORVEX_CHECK_FAILS_(ORVEX_415, encoding->second == "Base64", "make_literal(\"Base64\").equals(encoding->second)",
                           ::orvex::throw_check_failed_in, __PRETTY_FUNCTION__);
        // The encoding attribute is dropped; write_smptett_images puts encoding="Base64" back.
        image.attributes_.erase(encoding);
        normalize_xml_id(image.attributes_);
        // The element's Base64 content is decoded into the image's buckets.
        return std::make_unique<xml_element_base64_to_buckets>(image.data_.get());
      }
      if (local == "information") {
        // information attributes join metadata_.information_, the first occurrence of a key
        // winning.
        add_ttml_attributes(attributes, metadata_.information_);
        return make_xml_element_parser();
      }
      return warning_skip();
    }
    if (in_namespace(name, ebutt_metadata_ns)) {
      std::string_view const local = local_name(name);
      // EBU-TT document metadata and binary data, and the bbctt metadata element below, are
      // accepted.
      if (local == "documentMetadata" || local == "binaryData") return make_xml_element_parser();
      return warning_skip();
    }
    if (is_element(name, bbctt_ns, "metadata")) return make_xml_element_parser();
    return warning_skip();
  }
  ttml_metadata_t& metadata_;
};

parser_ptr xml_head::on_child_element(char const* name, uint32_t, char const** attributes) {
  // Each head child's attributes go onto the matching part of the model; layout, styling and
  // metadata get parsers that fill that part.
  if (is_core_element(name, "layout")) {
    add_ttml_attributes(attributes, head_.layout_.attributes_);
    return std::make_unique<xml_layout>(head_.layout_);
  }
  if (is_core_element(name, "styling")) {
    add_ttml_attributes(attributes, head_.styling_.attributes_);
    return std::make_unique<xml_styling>(head_.styling_);
  }
  if (is_core_element(name, "metadata")) {
    add_ttml_attributes(attributes, head_.metadata_.attributes_);
    return std::make_unique<xml_metadata>(head_.metadata_);
  }
  // Head-level smpte information is kept apart from metadata's; write_head writes it only when
  // metadata holds none.
  if (is_element(name, smpte_tt_ns, "information")) {
    add_ttml_attributes(attributes, head_.information_);
    return make_xml_element_parser();
  }
  if (is_ttml_parameter(name) && local_name(name) == "profile") return make_xml_element_parser();
  return warning_skip();
}

// Markup nested in a cue, re-serialised into the cue's markup text.
struct xml_html : xml_element_parser {
  // Shares the cue's markup string and prefix map with its parent, so nested elements append in
  // document order.
  xml_html(std::string& html, prefix_uses_t& uses) : html_(html), uses_(uses) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    empty_ = false;
    return start_child(html_, uses_, name, attributes);
  }
  void on_character_data(char const* first, char const* last) override {
    empty_ = false;
    append_escaped(html_, first, last);
  }
  void on_end_element(char const* name) override {
    // Nothing was appended since the start tag, which left '>' at the end: it becomes " />", e.g.
    // "<br>" becomes "<br />".
    if (empty_) {
      ORVEX_CHECK(!html_.empty() && html_.back() == '>');
      html_.pop_back();
      html_ += " />";
    } else {
      // The end tag uses the same markup_tag_name as the start tag, so the pair matches.
      html_ += "</" + markup_tag_name(name) + ">";
    }
  }

  static parser_ptr start_child(std::string& html, prefix_uses_t& uses, char const* name, char const** attributes) {
    // Writes the start tag, notes the prefixes of the element and of each attribute for later
    // renaming, and returns a parser for its content.
    std::ostringstream tag;
    write_markup_start_tag(tag, name, attributes);
    html += tag.str();
    note_prefix(uses, name);
    for (char const** a = attributes; *a; a += 2) note_prefix(uses, a[0]);
    return std::make_unique<xml_html>(html, uses);
  }
  static void append_escaped(std::string& html, char const* first, char const* last) {
    std::ostringstream text;
    xml_escape(text, first, last);
    html += text.str();
  }

  bool empty_ = true;
  std::string& html_;
  prefix_uses_t& uses_;
};

struct xml_cue : xml_element_parser {
  xml_cue(ttml_t& ttml, markup_uses_t& uses, std::string name, ttml_attributes_t attributes, uint64_t begin,
          uint64_t end)
      : ttml_(ttml), uses_(uses) {
    // The name is the timed element's local name; the attributes exclude begin, dur and end.
    cue_.name_ = std::move(name);
    cue_.attributes_ = std::move(attributes);
    cue_.begin_ = begin;
    cue_.end_ = end;
  }
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    // Everything inside a timed element is markup, nested timed elements included; their timing is
    // not read.
    return xml_html::start_child(cue_.markup_, cue_uses_, name, attributes);
  }
  void on_character_data(char const* first, char const* last) override {
    xml_html::append_escaped(cue_.markup_, first, last);
  }
  void on_end_element(char const*) override {
    // The cue and its prefix uses are pushed together at the end tag, so both vectors keep the
    // same length and order.
    ttml_.cues_.push_back(std::move(cue_));
    uses_.cues_.push_back(std::move(cue_uses_));
  }

  ttml_t& ttml_;
  markup_uses_t& uses_;
  ttml_cue_t cue_;
  prefix_uses_t cue_uses_;
};

struct xml_body : xml_element_parser {
  xml_body(ttml_t& ttml, markup_uses_t& uses) : ttml_(ttml), uses_(uses) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    ttml_attributes_t map;
    if (is_ttml_core(name)) {
      uint64_t begin = 0, end = 0;
      // A TTML element with timing is a cue; its times come back in microseconds and are rescaled
      // to the model's timescale (1,000,000 during parse_ttml, so unchanged there).
      if (read_timing_attributes(attributes, ttml_.time_base_, begin, end, map)) {
        uint64_t const t = ttml_.timescale_;
        return std::make_unique<xml_cue>(ttml_, uses_, std::string(local_name(name)), std::move(map),
                                         rescale_ticks(begin, t, 1000000), rescale_ticks(end, t, 1000000));
      }
    } else {
      // Elements of other namespaces are never cues; their attributes are copied as read.
      add_ttml_attributes(attributes, map);
    }
    // An element of another namespace keeps its prefix, so that a writer
    // can name it as the document did.
    if (ttml_.cues_.empty()) {
      note_prefix(uses_.wrappers_, name);
      ttml_.wrappers_.push_back({is_ttml_core(name) ? std::string(local_name(name)) : markup_tag_name(name),
                                 std::move(map)});
    }
    // Every untimed child gets another body parser, so cues at any depth are found.
    return std::make_unique<xml_body>(ttml_, uses_);
  }
  void on_character_data(char const* first, char const* last) override {
    // Text belongs in timed elements only: text elsewhere is the
    // document's fault.
    ORVEX_PARSE_CHECK(std::all_of(first, last, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }) &&
                      "Text outside a timed element");
  }
  ttml_t& ttml_;
  markup_uses_t& uses_;
};

struct xml_tt : xml_element_parser {
  xml_tt(ttml_t& ttml, markup_uses_t& uses) : ttml_(ttml), uses_(uses) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    if (is_core_element(name, "head")) {
      add_ttml_attributes(attributes, ttml_.head_.attributes_);
      return std::make_unique<xml_head>(ttml_.head_);
    }
    if (is_core_element(name, "body")) {
      add_ttml_attributes(attributes, ttml_.body_attributes_);
      return std::make_unique<xml_body>(ttml_, uses_);
    }
    return warning_skip();
  }
  ttml_t& ttml_;
  markup_uses_t& uses_;
};

struct xml_root : xml_element_parser {
  xml_root(ttml_t& ttml, markup_uses_t& uses) : ttml_(ttml), uses_(uses) {}
  parser_ptr on_child_element(char const* name, uint32_t, char const** attributes) override {
    // Anything but tt as root refuses the document; a TTML name is shown without its URI.
    if (!is_core_element(name, "tt")) {
      std::string_view text(name);
      if (is_ttml_core(name)) text.remove_prefix(text.find('|') + 1);
      throw exception(ORVEX_400, "Expected tt as root element (" + std::string(text) + ")");
    }
    // All tt attributes are kept as written, the parameters read below included.
    add_ttml_attributes(attributes, ttml_.tt_attributes_);
    ttml_time_base_t& base = ttml_.time_base_;
    for (char const** a = attributes; *a; a += 2) {
      char const* const value = a[1];
      std::string_view const local = local_name(a[0]);
      if (is_element(a[0], xml_ns, "lang")) {
        // xml:lang may be set once, and likewise one of profile or contentProfiles.
        ORVEX_CHECK(ttml_.lang_.empty());
        ttml_.lang_ = value;
      } else if (is_ttml_parameter(a[0])) {
        if (local == "contentProfiles" || local == "profile") {
          ORVEX_CHECK(ttml_.profile_.empty());
          if (local == "contentProfiles")
            ORVEX_CHECK(std::strchr(value, ' ') == nullptr && "contentProfiles must have unique profile designator");
          ttml_.profile_ = value;
        } else if (local == "frameRate") {
          base.frame_rate_ = read_frame_rate(value);
          base.frame_rate_given_ = true;
          // frame_rate_ is the integer rate held to INT32_MAX; base keeps the full 32-bit value.
          ttml_.frame_rate_ = static_cast<int>(std::min<uint32_t>(base.frame_rate_, INT32_MAX));
        } else if (local == "frameRateMultiplier") {
          // The multiplier is two whitespace-separated numbers; unless both are usable the default
          // stays, so "1000 1001" is taken and "1000" alone is ignored.
          std::istringstream fields(value);
          std::string numerator, denominator;
          fields >> numerator >> denominator;
          auto const n = optional_rate(numerator.c_str());
          auto const d = optional_rate(denominator.c_str());
          if (n && d) {
            base.frame_rate_multiplier_numerator_ = *n;
            base.frame_rate_multiplier_denominator_ = *d;
          }
        } else if (local == "subFrameRate") {
          // An unusable sub-frame or tick rate keeps the value already in force.
          base.sub_frame_rate_ = optional_rate(value).value_or(base.sub_frame_rate_);
        } else if (local == "tickRate") {
          base.tick_rate_ = optional_rate(value).value_or(base.tick_rate_);
        }
      } else if (is_element(a[0], imsc1_parameter_ns, "progressivelyDecodable")) {
        // Only the exact strings "true" and "false" are accepted.
        if (std::strcmp(value, "true") == 0)
          ttml_.progressively_decodable_ = true;
        else if (std::strcmp(value, "false") == 0)
          ttml_.progressively_decodable_ = false;
        else
          throw exception(ORVEX_500, std::string("Invalid attibute value for ittp:progressivelyDecodable ") + value);
      }
    }
    // The effective rates stay within 32 bits (their products are what
    // frame and tick counts are divided by); a multiplier or sub-frame rate
    // that would pass them is dropped like any other unusable one.
    if (u128(base.frame_rate_) * base.frame_rate_multiplier_numerator_ > UINT32_MAX) {
      // Applied after the loop, so attribute order does not matter. Example: frameRate 60000 with
      // multiplier 100000 1 gives 6*10^9, over 32 bits, and the multiplier falls back to 1 1.
      base.frame_rate_multiplier_numerator_ = 1;
      base.frame_rate_multiplier_denominator_ = 1;
    }
    // With no tickRate the ticks are frames times sub-frames, which must stay within 32 bits; an
    // explicit tick rate leaves the sub-frame rate as read.
    if (base.tick_rate_ == 0 &&
        u128(base.frame_rate_) * base.frame_rate_multiplier_numerator_ * base.sub_frame_rate_ > UINT32_MAX)
      base.sub_frame_rate_ = 1;
    return std::make_unique<xml_tt>(ttml_, uses_);
  }
  ttml_t& ttml_;
  markup_uses_t& uses_;
};

std::string rename_prefixes(std::string const& markup, std::map<std::string, std::string> const& renames);

// The renames that make markup written with `uses` name each namespace by
// the prefix the document's map holds for it.
std::map<std::string, std::string> prefix_renames(prefix_uses_t const& uses,
                                                  xml_namespace_prefixes_t const& namespaces) {
  // Renames only prefixes bound to one URI that the document maps to a different, non-empty
  // prefix: markup that wrote "p:x" for URI U, where the document maps U to "q", gets p renamed to
  // q.
  std::map<std::string, std::string> renames;
  for (auto const& [prefix, uri] : uses) {
    auto const known = uri.empty() ? namespaces.end() : namespaces.find(uri);
    if (known != namespaces.end() && known->second != prefix && !known->second.empty())
      renames[prefix] = known->second;
  }
  return renames;
}

}  // namespace

ttml_t parse_ttml(mp4_process_context_t& context, buckets_ptr_t buckets, bool add_default_region) {
  // Cue times are read in microseconds, so the model starts at 1,000,000 ticks per second;
  // load_ttml rescales to the track's.
  ttml_t ttml(1000000);
  markup_uses_t uses;
  {
    // The parser is scoped so it has finished before its namespace map is moved out.
    xml_parser_t parser(context, std::make_unique<xml_root>(ttml, uses), true);
    parser(buckets.get(), true);
    ttml.namespaces_ = std::move(parser.namespace_prefixes_);
  }
  for (std::size_t i = 0; i != ttml.cues_.size(); ++i) {
    // uses.cues_[i] belongs to cues_[i], since xml_cue pushes both together.
    auto const renames = prefix_renames(uses.cues_[i], ttml.namespaces_);
    if (!renames.empty()) ttml.cues_[i].markup_ = rename_prefixes(ttml.cues_[i].markup_, renames);
  }
  // Each wrapper is renamed once, by the prefix it was written with: a
  // rename must not apply again to a prefix another rename produced.
  auto const wrapper_renames = prefix_renames(uses.wrappers_, ttml.namespaces_);
  if (!wrapper_renames.empty()) {
    for (auto& wrapper : ttml.wrappers_) {
      ++work_counts.ttml_wrapper_visits_;
      // Only non-TTML wrappers have the form prefix:local; names without a colon stay.
      std::size_t const colon = wrapper.name_.find(':');
      if (colon == std::string::npos) continue;
      auto const rename = wrapper_renames.find(wrapper.name_.substr(0, colon));
      if (rename != wrapper_renames.end()) wrapper.name_ = rename->second + wrapper.name_.substr(colon);
    }
  }
  // The input bytes are released once parsing is done.
  buckets.reset();
  // write_metadata always writes ttm elements, and qualified_name requires their namespace to be
  // declared, so a prefix is added when the document bound none.
  if (ttml.namespaces_.find(std::string(ttml_metadata_ns)) == ttml.namespaces_.end())
    ttml.namespaces_[std::string(ttml_metadata_ns)] = xml_unique_prefix(ttml.namespaces_, "ttm");
  update_image_ids(ttml);
  if (add_default_region) ttml.add_default_region();
  return ttml;
}

}  // namespace orvex

// ---- writing ----

namespace orvex {

namespace {

std::string qualified_name(ttml_key_t const& key, xml_namespace_prefixes_t const& namespaces) {
  // An empty URI is an unqualified name; a URI bound to the empty prefix writes the local name
  // alone; an undeclared URI fails the check.
  if (key.first.empty()) return key.second;
  auto const iter = namespaces.find(key.first);
  ORVEX_CHECK(iter != namespaces.end());
  return iter->second.empty() ? key.second : iter->second + ":" + key.second;
}

// prefix:local for an element of a namespace that must be declared.
std::string prefixed_element(std::string_view uri, char const* local, xml_namespace_prefixes_t const& namespaces) {
  return qualified_name({std::string(uri), local}, namespaces);
}

bool declares(xml_namespace_prefixes_t const& namespaces, std::string_view uri) {
  return namespaces.find(std::string(uri)) != namespaces.end();
}

void write_group(indent_writer_t& writer, char const* name, char const* child, ttml_group_t const& group,
                 xml_namespace_prefixes_t const& namespaces) {
  // The group element with its attributes, then each member as an empty child element in stored
  // order.
  writer.start_element(name);
  write_attributes(writer, group.attributes_, namespaces);
  writer.end_start_tag();
  for (auto const& element : group.elements_) {
    writer.start_element(child);
    write_attributes(writer, element, namespaces);
    writer.end_element_no_data(child);
  }
  writer.end_element(name);
}

}  // namespace

void write_attributes(indent_writer_t& writer, ttml_attributes_t const& attributes,
                      xml_namespace_prefixes_t const& namespaces) {
  for (auto const& [key, value] : attributes) writer.attribute(qualified_name(key, namespaces), value);
}

void write_element(indent_writer_t& writer, ttml_key_t const& name, std::string const& text,
                   xml_namespace_prefixes_t const& namespaces) {
  writer.element(qualified_name(name, namespaces), text);
}

void write_smptett_information(indent_writer_t& writer, ttml_attributes_t const& information,
                               xml_namespace_prefixes_t const& namespaces) {
  std::string const name = prefixed_element(smpte_tt_ns, "information", namespaces);
  writer.start_element(name);
  write_attributes(writer, information, namespaces);
  writer.end_element_no_data(name);
}

// Images without an xml:id are not indexed; positions go in increasing index order, hinted at the
// end.
ttml_image_index_t::ttml_image_index_t(std::vector<ttml_image_t> const& images) {
  ttml_key_t const id_key = xml_id_key();
  for (std::size_t i = 0; i != images.size(); ++i) {
    auto const id = images[i].attributes_.find(id_key);
    if (id != images[i].attributes_.end()) positions_.emplace_hint(positions_.end(), id->second, i);
  }
}

namespace {

// The ids that the cues of the range reference ("#" and the id).
std::set<std::string_view> referenced_ids(ttml_cues_range_t cues) {
  // The views point into the cues' attribute strings, so the set is valid only while the cues
  // live; as a set it also drops repeats, so an image referenced by many cues is found once.
  std::set<std::string_view> ids;
  for (auto cue = cues.first; cue != cues.last; ++cue) {
    std::string_view const reference = cue->background_image();
    if (!reference.empty() && reference[0] == '#') ids.insert(reference.substr(1));
  }
  return ids;
}

}  // namespace

std::vector<std::size_t> ttml_image_index_t::referenced(ttml_cues_range_t cues) const {
  std::vector<std::size_t> found;
  for (std::string_view const id : referenced_ids(cues)) {
    auto const [first, last] = positions_.equal_range(id);
    for (auto p = first; p != last; ++p) found.push_back(p->second);
  }
  // Sorting returns the images to document order, whatever order their ids sort in.
  std::sort(found.begin(), found.end());
  return found;
}

void write_smptett_images(indent_writer_t& writer, std::vector<ttml_image_t> const& images,
                          xml_namespace_prefixes_t const& namespaces, ttml_cues_range_t cues,
                          ttml_image_index_t const* index) {
  std::string const name = prefixed_element(smpte_tt_ns, "image", namespaces);
  // A caller writing many ranges can pass one index built once; otherwise one is built for this
  // call.
  std::vector<std::size_t> const written =
      index != nullptr ? index->referenced(cues) : ttml_image_index_t(images).referenced(cues);
  for (std::size_t const i : written) {
    ++work_counts.ttml_image_visits_;
    ttml_image_t const& image = images.at(i);
    ttml_attributes_t attributes = image.attributes_;
    // The encoding attribute dropped while parsing is put back.
    attributes[{std::string(), "encoding"}] = "Base64";
    writer.start_element(name);
    write_attributes(writer, attributes, namespaces);
    writer.end_start_tag();
    uint64_t const size = buckets_size(image.data_.get());
    uint8_t const* data = buckets_flatten(image.data_.get());
    writer.write_base64(data, data + size);
    writer.end_element(name, true);
  }
}

void write_metadata(indent_writer_t& writer, ttml_metadata_t const& metadata,
                    xml_namespace_prefixes_t const& namespaces, ttml_cues_range_t cues,
                    ttml_image_index_t const* index) {
  writer.start_element("metadata");
  write_attributes(writer, metadata.attributes_, namespaces);
  writer.end_start_tag();
  std::string const ttm(ttml_metadata_ns);
  write_element(writer, {ttm, "title"}, metadata.title_, namespaces);
  write_element(writer, {ttm, "desc"}, metadata.desc_, namespaces);
  write_element(writer, {ttm, "copyright"}, metadata.copyright_, namespaces);
  // smpte elements are written only when their namespace is declared, which qualified_name
  // requires.
  if (declares(namespaces, smpte_tt_ns)) {
    if (!metadata.information_.empty()) write_smptett_information(writer, metadata.information_, namespaces);
    write_smptett_images(writer, metadata.images_, namespaces, cues, index);
  }
  writer.end_element("metadata");
}

void write_head(indent_writer_t& writer, ttml_head_t const& head, xml_namespace_prefixes_t const& namespaces,
                ttml_cues_range_t cues, ttml_image_index_t const* index) {
  writer.start_element("head");
  write_attributes(writer, head.attributes_, namespaces);
  writer.end_start_tag();
  // Head-level information is written only when metadata holds none, so a head never gets both.
  if (declares(namespaces, smpte_tt_ns) && head.metadata_.information_.empty())
    write_smptett_information(writer, head.information_, namespaces);
  write_metadata(writer, head.metadata_, namespaces, cues, index);
  write_group(writer, "styling", "style", head.styling_, namespaces);
  write_group(writer, "layout", "region", head.layout_, namespaces);
  writer.end_element("head");
}

std::string format_ttml_time(int time_form, uint64_t time, uint32_t timescale) {
  // The same split as rescale_ticks keeps time * 1,000,000 within 64 bits; time 90,500 at
  // timescale 1000 gives 90,500,000 µs.
  uint64_t const us = time <= 0xFFFFFFFF ? time * 1000000 / timescale
                                         : (time % timescale) * 1000000 / timescale + (time / timescale) * 1000000;
  char text[64];
  // Form 1 is clock time HH:MM:SS.mmm with sub-millisecond digits dropped: 90,500,000 µs gives
  // "00:01:30.500". Other forms write seconds with six decimals: "90.500000s".
  if (time_form == 1) {
    uint64_t hours;
    uint32_t minutes, seconds, milliseconds, microseconds;
    split_microseconds(us, hours, minutes, seconds, milliseconds, microseconds);
    std::snprintf(text, sizeof text, "%02llu:%02u:%02u.%03u", static_cast<unsigned long long>(hours), minutes,
                  seconds, milliseconds);
  } else {
    std::snprintf(text, sizeof text, "%u.%06us", static_cast<uint32_t>(us / 1000000),
                  static_cast<uint32_t>(us % 1000000));
  }
  return text;
}

void write_cue(indent_writer_t& writer, ttml_cue_t const& cue, uint32_t timescale, int time_form,
               xml_namespace_prefixes_t const& namespaces) {
  ttml_attributes_t attributes = cue.attributes_;
  // Form 0 writes no times: the cue shows for the whole sample that carries it, as in prep_ttml's
  // samples.
  if (time_form == 0) {
    attributes[{std::string(), "dur"}] = "indefinite";
  } else {
    attributes[{std::string(), "begin"}] = format_ttml_time(time_form, cue.begin_, timescale);
    attributes[{std::string(), "end"}] = format_ttml_time(time_form, cue.end_, timescale);
  }
  // cue.name_ is a local name, written in the default namespace that write_ttml declares as
  // TTML's.
  writer.start_element(cue.name_);
  write_attributes(writer, attributes, namespaces);
  writer.end_start_tag();
  // The markup was escaped and serialised while parsing and is written as it stands.
  writer.write_data(cue.markup_);
  writer.end_element(cue.name_, true);
}

void write_ttml(ttml_t const& ttml, indent_writer_t& writer, ttml_cues_range_t cues, int time_form,
                ttml_image_index_t const* index) {
  writer.start_element("tt");
  writer.attribute("xmlns", ttml_ns);
  // An empty range writes only the bare tt element, without head, body or namespace declarations;
  // prep_ttml relies on this for intervals without cues.
  if (cues.first == cues.last) {
    writer.end_element_no_data("tt");
    return;
  }
  for (auto const& [uri, prefix] : ttml.namespaces_)
    if (!prefix.empty() && prefix != "xml") writer.attribute("xmlns:" + prefix, uri);
  write_attributes(writer, ttml.tt_attributes_, ttml.namespaces_);
  writer.end_start_tag();
  // The head gets the cue range so only the images those cues reference are written.
  write_head(writer, ttml.head_, ttml.namespaces_, cues, index);
  writer.start_element("body");
  write_attributes(writer, ttml.body_attributes_, ttml.namespaces_);
  writer.end_start_tag();
  // Wrappers were recorded outermost first, so they open in order, all cues go in the innermost,
  // and they close in reverse.
  for (auto const& wrapper : ttml.wrappers_) {
    writer.start_element(wrapper.name_);
    write_attributes(writer, wrapper.attributes_, ttml.namespaces_);
    writer.end_start_tag();
  }
  for (auto cue = cues.first; cue != cues.last; ++cue)
    write_cue(writer, *cue, ttml.timescale_, time_form, ttml.namespaces_);
  for (auto wrapper = ttml.wrappers_.rbegin(); wrapper != ttml.wrappers_.rend(); ++wrapper)
    writer.end_element(wrapper->name_);
  writer.end_element("body");
  writer.end_element("tt");
}

}  // namespace orvex

// ---- loading and rebuilding a track ----

namespace orvex {

namespace {

// The two sample entry types read here.
constexpr uint32_t FOURCC_stpp = fourcc("stpp");
constexpr uint32_t FOURCC_dfxp = fourcc("dfxp");

// Renames the prefixes of the start and end tags and attribute names of
// re-serialised markup (our own form: escaped text, "<tag a=\"v\">",
// " />", "</tag>").
std::string rename_prefixes(std::string const& markup, std::map<std::string, std::string> const& renames) {
  std::string out;
  out.reserve(markup.size());
  // Copies one name from i up to a space, '>', '/' or '=', replacing its prefix when renames holds
  // it.
  auto name = [&](std::size_t& i) {
    std::size_t const start = i;
    while (i < markup.size() && markup[i] != ' ' && markup[i] != '>' && markup[i] != '/' && markup[i] != '=') ++i;
    std::string_view const text(markup.data() + start, i - start);
    std::size_t const colon = text.find(':');
    auto const rename =
        colon == std::string_view::npos ? renames.end() : renames.find(std::string(text.substr(0, colon)));
    if (rename == renames.end())
      out += text;
    else
      out += rename->second + std::string(text.substr(colon));
  };
  for (std::size_t i = 0; i < markup.size();) {
    // Text between tags is escaped, so each '<' starts a tag.
    if (markup[i] != '<') {
      out += markup[i++];
      continue;
    }
    out += markup[i++];
    // An end tag keeps its '/' before the name.
    if (i < markup.size() && markup[i] == '/') out += markup[i++];
    name(i);
    // Attributes: " name=\"value\"" until the tag closes.
    while (i < markup.size() && markup[i] != '>') {
      // A space not followed by '/' starts an attribute; the space before "/>" belongs to the
      // empty-tag ending and is copied.
      if (markup[i] == ' ' && i + 1 < markup.size() && markup[i + 1] != '/') {
        out += markup[i++];
        name(i);
        // The value runs from the opening quote after '=' to the next quote and is copied
        // unchanged. With p renamed to q, <p:span p:a="1">x</p:span> becomes <q:span
        // q:a="1">x</q:span>.
        std::size_t const value_end = markup.find('"', markup.find('"', i) + 1);
        ORVEX_CHECK(value_end != std::string::npos);
        out.append(markup, i, value_end + 1 - i);
        i = value_end + 1;
      } else {
        out += markup[i++];
      }
    }
  }
  return out;
}

// Times are not compared: ttml_merge uses this to join a cue repeated across adjacent documents.
bool same_cue(ttml_cue_t const& a, ttml_cue_t const& b) {
  return a.name_ == b.name_ && a.attributes_ == b.attributes_ && a.markup_ == b.markup_;
}

}  // namespace

// Caches the merged document's prefixes and image ids so repeated merges need not rescan them.
ttml_merge_target_t::ttml_merge_target_t(ttml_t const& m) : prefixes_(m.namespaces_) {
  ttml_key_t const id_key = xml_id_key();
  for (auto const& image : m.head_.metadata_.images_) {
    auto const id = image.attributes_.find(id_key);
    if (id != image.attributes_.end()) image_ids_.insert(id->second);
  }
}

void ttml_merge(ttml_t& m, ttml_merge_target_t& target, ttml_t&& d) {
  // One prefix per namespace in the merged document: d's URIs that m knows
  // take m's prefix, new URIs keep theirs unless m uses it for another URI.
  std::map<std::string, std::string> renames;
  for (auto const& [uri, prefix] : d.namespaces_) {
    auto known = m.namespaces_.find(uri);
    if (known == m.namespaces_.end()) {
      // A new URI keeps its prefix when it is empty or free, else takes a unique variant; the
      // choice is marked taken for later merges.
      std::string chosen =
          prefix.empty() || !target.prefixes_.in_use(prefix) ? prefix : target.prefixes_.unique(prefix);
      target.prefixes_.take(chosen);
      known = m.namespaces_.emplace(uri, std::move(chosen)).first;
    }
    // d's markup used d's prefixes, so each that differs from the merged document's is renamed,
    // only between two non-empty prefixes.
    if (known->second != prefix && !prefix.empty() && !known->second.empty()) renames[prefix] = known->second;
  }
  // Only markup needs renaming: attribute keys hold URIs, not prefixes.
  if (!renames.empty())
    for (auto& cue : d.cues_) cue.markup_ = rename_prefixes(cue.markup_, renames);

  ttml_key_t const id_key = xml_id_key();
  for (auto& image : d.head_.metadata_.images_) {
    ++work_counts.ttml_image_visits_;
    auto const src_iter = image.attributes_.find(id_key);
    // Every image of d must carry a non-empty xml:id.
    ORVEX_CHECK(src_iter != image.attributes_.end());
    std::string const& id = src_iter->second;
    ORVEX_CHECK(!id.empty());
    // An image whose id m already holds is dropped, the first one staying.
    if (target.image_ids_.insert(id).second) m.head_.metadata_.images_.push_back(std::move(image));
  }
  for (auto& cue : d.cues_) {
    // A cue identical to m's last cue and starting where it ends extends it: [0, 2000) then [2000,
    // 4000) with the same text become [0, 4000). Any other cue is appended.
    if (!m.cues_.empty() && same_cue(m.cues_.back(), cue) && m.cues_.back().end_ == cue.begin_)
      m.cues_.back().end_ = cue.end_;
    else
      m.cues_.push_back(std::move(cue));
  }
}

void ttml_merge(ttml_t& m, ttml_t&& d) {
  // Builds the target for a single merge; load_ttml keeps one across all its samples.
  ttml_merge_target_t target(m);
  ttml_merge(m, target, std::move(d));
}

ttml_t load_uvu(mp4_process_context_t& context, buckets_ptr_t sample, subsamples_t const& subsamples) {
  auto first = subsamples.begin();
  auto const last = subsamples.end();
  // The first subsample must exist: it holds the TTML document itself.
  ORVEX_CHECK(first != last);
  // buckets_split takes bytes off the front of the sample, so the subsamples are split off in
  // turn.
  ttml_t ttml = parse_ttml(context, buckets_split(sample.get(), first->size_), false);
  uint32_t n = 0;
  for (++first; first != last; ++first) {
    ttml_image_t& image = ttml.head_.metadata_.images_.emplace_back();
    // Each further subsample is an image named dece_image_index_ns followed by its 1-based
    // position and ".png", so cues can reference it; update_image_ids then renames each by its
    // hash and rewrites those references.
    image.attributes_[xml_id_key()] = std::string(dece_image_index_ns) + to_decimal_string(++n) + ".png";
    image.data_ = buckets_split(sample.get(), first->size_);
  }
  update_image_ids(ttml);
  return ttml;
}

ttml_t load_ttml(mp4_process_context_t& context, sample_table_t sample_table) {
  trak_t const& trak = sample_table.trak_;
  // A track carrying the no-timing kind, as prep_ttml marks its output, holds untimed documents.
  bool const timed = !has_kind(trak, std::string(ttml_no_timing_scheme));
  uint32_t const timescale = trak.mdia_.mdhd_.timescale_;
  ttml_t m(timescale);
  uint32_t const fourcc = trak_sample_entry(trak, 1)->get_original_fourcc();
  ORVEX_CHECK(fourcc == FOURCC_stpp || fourcc == FOURCC_dfxp);
  fragment_samples_t& samples = sample_table.fragment_samples_;
  std::optional<ttml_merge_target_t> target;  // once m holds the first document
  for (sample_t const& s : samples) {
    buckets_ptr_t bytes = buckets_split(samples.data_.get(), s.size_);
    // A sample with subsamples goes through load_uvu; otherwise it is one document.
    ttml_t d = s.subsamples_ && !s.subsamples_->empty() ? load_uvu(context, std::move(bytes), *s.subsamples_)
                                                                : parse_ttml(context, std::move(bytes), false);
    // A document without cues adds nothing, not even its images or namespaces.
    if (d.cues_.empty()) continue;
    if (timed) {
      // Parsed microseconds become track ticks, and dfxp times count from the sample's decode
      // time. Example: timescale 1000, dts 10,000, begin "1.5s" gives 1500, then 11,500.
      d.rescale(m.timescale_);
      if (fourcc == FOURCC_dfxp) {
        for (auto& cue : d.cues_) {
          cue.begin_ += s.dts_;
          cue.end_ += s.dts_;
        }
      }
    } else {
      // In untimed documents each cue spans exactly its sample.
      d.timescale_ = timescale;
      for (auto& cue : d.cues_) {
        cue.begin_ = s.dts_;
        cue.end_ = s.dts_ + s.duration_;
      }
    }
    if (!target) {
      // The first non-empty document becomes m whole, already in the track's timescale, and the
      // target is built from it; later ones merge into it.
      std::swap(m, d);
      target.emplace(m);
    } else {
      ttml_merge(m, *target, std::move(d));
    }
  }
  // With no non-empty sample, m has no cues, in the track's timescale.
  return m;
}

bool is_empty_cue::operator()(ttml_cue_t const& cue) const {
  // Only cues with end above begin are kept; an empty one is logged at verbosity 3 and above.
  if (cue.end_ > cue.begin_) return false;
  if (context_->verbose_ >= 3)
    log_info(*context_, "removed cue [" + format_ttml_time(1, cue.begin_, timescale_) + "," +
                            format_ttml_time(1, cue.end_, timescale_) + "]=\"" + cue.markup_ + "\"");
  return true;
}

sample_table_t prep_ttml(mp4_process_context_t& context, ttml_t ttml, trak_t trak) {
  auto& cues = ttml.cues_;
  cues.erase(std::remove_if(cues.begin(), cues.end(), is_empty_cue{&context, ttml.timescale_}), cues.end());
  // Stable, so cues with equal begin and end keep document order, the order they are written in
  // within each sample.
  std::stable_sort(cues.begin(), cues.end(), [](ttml_cue_t const& a, ttml_cue_t const& b) {
    return a.begin_ != b.begin_ ? a.begin_ < b.begin_ : a.end_ < b.end_;
  });
  auto const first = cues.cbegin();
  auto const last = cues.cend();
  // At least one cue must remain.
  ORVEX_CHECK(first != last);
  auto p = first;
  // Samples use the last sample description, whose 1-based index equals the count.
  uint32_t const d = static_cast<uint32_t>(trak.mdia_.minf_.stbl_.stsd_.sample_entries_.size());
  // The fragment starts at the first cue's begin.
  fragment_samples_t fragment(p->begin_);
  // A filler is the empty cue strip_ttml_timing adds to span the track; it adds no content.
  auto is_filler = [](ttml_cue_t const& cue) { return cue.name_ == "filler" && cue.markup_.empty(); };

  {  // the writer finishes its blocks before the fragment is handed on
    // now is the start of the interval being built and t the time up to which samples are written;
    // both start at the first begin.
    uint64_t now = p->begin_;
    uint64_t t = now;
    bucket_writer writer(fragment.data_.get(), 16384);
    uint64_t const start_bytes = writer.bytes_written();
    uint64_t visits = 0;
    ttml_image_index_t const images(ttml.head_.metadata_.images_);
    std::vector<ttml_cue_t const*> active;
    std::vector<ttml_cue_t> interval;
    // Each pass ends the interval at next, the earliest of the next begin and any active end,
    // copies the active cues into it, updates active for cues starting and ending at next, then
    // writes the interval. Example: A [0, 10) and B [5, 15) give [0, 5) with A, [5, 10) with A and
    // B, [10, 15) with B; the first pass ends at 0 and writes nothing.
    while (p != last || !active.empty()) {
      uint64_t next = p != last ? p->begin_ : UINT64_MAX;
      for (ttml_cue_t const* cue : active) next = std::min(next, cue->end_);
      uint64_t const end = next, begin = now;
      // Sorted begins and the per-pass removal of ended cues keep next at or after now.
      ORVEX_CHECK(end >= begin);
      // An interval with no cue or only the filler gets an empty document.
      bool const filler_only = active.empty() || (active.size() == 1 && is_filler(*active.front()));
      interval.clear();
      if (!filler_only) {
        visits += active.size();
        // A cue overlapped by many short ones is copied once per interval, so the copies, counted
        // in visits, are held to ttml_rebuild_max_cue_visits.
        ORVEX_PARSE_CHECK(visits <= ttml_rebuild_max_cue_visits);
        for (ttml_cue_t const* cue : active) {
          // Fillers and cues with neither markup nor image add nothing to the document.
          if (is_filler(*cue) || (cue->markup_.empty() && cue->background_image().empty())) continue;
          ttml_cue_t& copy = interval.emplace_back(*cue);
          copy.begin_ = now;
          copy.end_ = next;
          // A cue's image is looked up and written once per interval too.
          if (!copy.background_image().empty()) ++visits;
        }
        ORVEX_PARSE_CHECK(visits <= ttml_rebuild_max_cue_visits);
      }
      // Cues starting at next join only after the interval is copied, so they begin in the
      // following one.
      for (; p != last && p->begin_ == next; ++p) active.push_back(&*p);
      // next is at most every active end, so the cues ending here are exactly those whose end
      // equals next.
      active.erase(std::remove_if(active.begin(), active.end(), [&](ttml_cue_t const* cue) { return cue->end_ == next; }),
                   active.end());
      // A zero-length interval, as on the first pass, writes no sample.
      if (next != t) {
        for (uint64_t remaining = next - t; remaining != 0;) {
          // Durations hold 32 bits, so a longer interval is split, each sample carrying the same
          // document: 5,000,000,000 ticks become 4,294,967,295 and 705,032,705.
          uint32_t const duration = static_cast<uint32_t>(std::min<uint64_t>(remaining, 0xFFFFFFFF));
          uint64_t const position = writer.bytes_written();
          std::string const declaration = xml_declaration();
          writer.write_bytes(declaration.data(), declaration.size());
          indent_writer_t out(writer, true);
          // Each sample is a whole document: the XML declaration, then tt with the interval's cues
          // in time form 0, images found through the shared index.
          write_ttml(ttml, out, {interval.cbegin(), interval.cend()}, 0, &images);
          uint64_t const size = writer.bytes_written() - position;
          // Total output is held to ttml_rebuild_max_bytes.
          ORVEX_PARSE_CHECK(writer.bytes_written() - start_bytes <= ttml_rebuild_max_bytes);
          sample_t& sample = fragment.samples_.emplace_back();
          sample.dts_ = t;
          sample.duration_ = duration;
          sample.sample_description_index_ = d;
          // Positions count from the bytes the writer held when this fragment began.
          sample.pos_ = position - start_bytes;
          sample.size_ = static_cast<uint32_t>(size);
          sample.flags_ = SAMPLE_FLAGS_NON_VIDEO;
          t += duration;
          remaining -= duration;
        }
      }
      now = next;
    }
  }
  // Marks the track untimed, so load_ttml later spreads each document over its sample.
  trak.udta_.kinds_.try_emplace(std::string(ttml_no_timing_scheme), std::string());
  return sample_table_t(std::move(trak), std::move(fragment));
}

sample_table_t strip_ttml_timing(mp4_process_context_t& context, sample_table_t sample_table) {
  ORVEX_CHECK(is_subtitle(sample_table.trak_));
  uint32_t const fourcc = trak_sample_entry(sample_table.trak_, 1)->get_original_fourcc();
  ORVEX_CHECK(fourcc == FOURCC_stpp || fourcc == FOURCC_dfxp);
  // An empty table comes back unchanged.
  if (sample_table.fragment_samples_.empty()) return sample_table;
  // The base time, duration and trak are taken before load_ttml consumes the table.
  uint64_t const base = sample_table.fragment_samples_.get_base_media_decode_time();
  uint64_t const total = sample_table.fragment_samples_.get_duration();
  trak_t trak = sample_table.trak_;
  ttml_t ttml = load_ttml(context, std::move(sample_table));
  // The filler spans the original track, so the rebuilt samples cover all of it, with empty
  // documents where no cue shows.
  ttml_cue_t filler;
  filler.name_ = "filler";
  filler.begin_ = base;
  filler.end_ = base + total;
  ttml.cues_.insert(ttml.cues_.begin(), std::move(filler));
  merge_sample_descriptions(trak);
  return prep_ttml(context, std::move(ttml), std::move(trak));
}

}  // namespace orvex
