/*
 * Checks the TTML utilities from the smallest pieces up: reading time expressions and timing
 * attributes, the attribute model with its keys, tag names and ids, renaming images to hashes of
 * their bytes, rescaling cue times and adding a default region, and finally parse_ttml on whole
 * documents and on broken ones. The helpers buckets_of and parse turn a string into the bucket
 * input that parse_ttml takes, giving each parse a fresh request context, and document wraps a
 * body in the shared tt_open root. The work counters in orvex::work_counts are read before and
 * after a call to show that renaming visits each image, cue and wrapper a bounded number of times.
 */
#include "ttml_util.hpp"
#include "bucket_writer.hpp"
#include "mp4_hash.hpp"
#include "mp4_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvex::ttml_attributes_t;
using orvex::ttml_t;

// Copies the whole text into a new bucket list in a single write, the input form that parse_ttml
// reads.
buckets_ptr_t buckets_of(std::string const& text) {
  buckets_ptr_t buckets(buckets_create());
  orvex::bucket_writer(buckets.get(), 0).write_bytes(text.data(), text.size());
  return buckets;
}

// Each call builds its own request context, so lines logged by one parse never reach another.
// Tests that need to inspect the logged lines build the context themselves. xml_warnings_ is left
// at 0 unless a test asks for warnings.
ttml_t parse(std::string const& document, int32_t xml_warnings = 0) {
  orvex_test::request_context_t rc;
  rc.context_.xml_warnings_ = xml_warnings;
  return orvex::parse_ttml(rc.context_, buckets_of(document), false);
}

// The root start tag is left open on purpose, with no closing '>', so callers can append further
// tt attributes before closing it. It binds the default TTML namespace and the ttp, tts, ttm and
// smpte prefixes.
std::string const tt_open =
    "<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:ttp=\"http://www.w3.org/ns/ttml#parameter\" "
    "xmlns:tts=\"http://www.w3.org/ns/ttml#styling\" xmlns:ttm=\"http://www.w3.org/ns/ttml#metadata\" "
    "xmlns:smpte=\"http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt\" ";

// A document whose body holds `body` under tt attributes `tt`.
std::string document(std::string const& body, std::string const& tt = "") {
  // For example, document("<p/>", "x=\"1\"") yields tt_open + "x=\"1\"><body><p/></body></tt>".
  // tt_open ends in a space, so the extra attributes need no leading one.
  return tt_open + tt + "><body>" + body + "</body></tt>";
}

// ---- time expressions (TTML1 10.3.1) ----

TEST(TtmlTimeTest, ClockAndOffsetTimesInEveryMetric) {
  // No frame rate is given here, so tick times count one tick per second, as the "5t" case shows.
  orvex::ttml_time_base_t plain;
  orvex::ttml_time_base_t pal;
  // Frames at 25 per second: "00:00:01:12" is 1 s plus 12/25 s, which is 1.48 s or 1480000 us.
  pal.frame_rate_ = 25;
  pal.frame_rate_given_ = true;
  orvex::ttml_time_base_t ntsc;  // 30 * 1000/1001, two sub-frames per frame
  ntsc.frame_rate_ = 30;
  ntsc.frame_rate_multiplier_numerator_ = 1000;
  ntsc.frame_rate_multiplier_denominator_ = 1001;
  // With two sub-frames per frame, ".1" adds half a frame, and a sub-frame of 2 is out of range,
  // as the check after the loops shows.
  ntsc.sub_frame_rate_ = 2;
  ntsc.frame_rate_given_ = true;
  orvex::ttml_time_base_t ticks;
  // A tick rate of ten million per second makes "10000000t" exactly one second.
  ticks.tick_rate_ = 10000000;
  // Each case holds its base by const reference, which is sound because the referenced locals
  // above outlive the loop.
  struct {
    char const* text;
    orvex::ttml_time_base_t const& base;
    uint64_t us;
  } const cases[] = {
      {"00:00:01.5", plain, 1500000},
      {"01:02:03", plain, 3723000000},
      {"100:00:00.000001", plain, 360000000001},
      {"1:30", plain, 90000000},  // minutes and seconds, as the system has always read them
      {"00:00:01:12", pal, 1480000},
      {"00:00:00:15", ntsc, 500500},                 // 15 * 1001 / 30000 s
      {"00:00:00:01.1", ntsc, 50050},                // 1.5 frames
      {"1.5h", plain, 5400000000},
      {"2m", plain, 120000000},
      {"0.5m", plain, 30000000},
      {"500ms", plain, 500000},
      {"1.25ms", plain, 1250},
      {"3s", plain, 3000000},
      {"3", plain, 3000000},
      {"7.123456789s", plain, 7123456},
      {"25f", pal, 1000000},
      {"30f", ntsc, 1001000},
      {"10000000t", ticks, 1000000},
      {"5t", plain, 5000000},   // no frame rate: one tick per second
      {"60t", ntsc, 1001000},   // ticks are sub-frames: 60 * 1001 / 60000 s
      {"25t", pal, 1000000},
      // A fraction also follows a comma, in clock and offset times alike.
      {"00:00:01,500", plain, 1500000},
      {"01:30,25", plain, 90250000},
      {"1,5s", plain, 1500000},
      {"0.123456789012345s", plain, 123456},  // 15 digits, cut to microseconds
      {"00:00:01:12s", pal, 1480000},          // after frames nothing more is read
  };
  // Every result is in whole microseconds and finer digits are cut off, not rounded, so
  // "7.123456789s" gives 7123456.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvex::read_ttml_time(c.text, c.base), c.us);
  }
  // All of these are read against the 25 fps base. They include a frame equal to the rate
  // ("00:00:00:25"), a minute of 60, a point or comma with no digits after it, a 16-digit fraction
  // where 15 digits are accepted, values too large for 64 bits, and a metric after a clock time
  // without frames. That last case fails, whereas "00:00:01:12s" above is accepted.
  for (char const* bad : {"", "s", ":30", "1:5", "00:60:00", "00:00:00.", "99999999999999999999s",
                          "9999999999999999999h", "00:00:00:25", "00:00:01,", "0.1234567890123456",
                          "00:00:01s", "00:00:01.5m", "01:30,5s"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(orvex::read_ttml_time(bad, pal), orvex::exception);
  }
  EXPECT_THROW(orvex::read_ttml_time("00:00:00:00.2", ntsc), orvex::exception);  // sub-frame 2 of 2
}

TEST(TtmlTimeTest, TimingAttributesInDocumentOrder) {
  orvex::ttml_time_base_t const base;
  // The order of attributes decides the result. A dur before or after begin gives begin plus dur.
  // When both end and dur are present, the later one wins: begin 1s, end 4s, dur 2s ends at 3 s,
  // while begin 1s, dur 2s, end 4s ends at 4 s. A dur of "indefinite" leaves end at begin, and an
  // indefinite begin stays 0. A namespaced TTML begin followed by a plain begin takes the later
  // value, 6 s, with end left at 0.
  struct {
    std::vector<char const*> attributes;
    bool timed;
    uint64_t begin, end;
  } const cases[] = {
      {{"dur", "2s", "begin", "1s"}, true, 1000000, 3000000},
      {{"begin", "1s", "dur", "2s"}, true, 1000000, 3000000},
      {{"begin", "1s", "end", "4s", "dur", "2s"}, true, 1000000, 3000000},
      {{"begin", "1s", "dur", "2s", "end", "4s"}, true, 1000000, 4000000},
      {{"begin", "1s", "dur", "indefinite"}, true, 1000000, 1000000},
      {{"begin", "indefinite", "end", "2s"}, true, 0, 2000000},
      {{"http://www.w3.org/ns/ttml|begin|tt", "5s", "begin", "6s"}, true, 6000000, 0},
      {{"style", "s1"}, false, 0, 0},
  };
  for (auto const& c : cases) {
    // read_timing_attributes takes alternating name and value pointers ending in a null, so the
    // null is appended here.
    std::vector<char const*> attributes = c.attributes;
    attributes.push_back(nullptr);
    uint64_t begin = 0, end = 0;
    ttml_attributes_t map;
    EXPECT_EQ(orvex::read_timing_attributes(attributes.data(), base, begin, end, map), c.timed);
    EXPECT_EQ(begin, c.begin);
    EXPECT_EQ(end, c.end);
    // Timing attributes are consumed and not stored in the map. Only an untimed attribute such as
    // style lands there, and then the function returns false.
    EXPECT_EQ(map.size(), c.timed ? 0u : 1u);
  }
}

// ---- the model ----

TEST(TtmlModelTest, AttributeKeysAndTagNames) {
  ttml_attributes_t map;
  // Keys are (namespace, local name). Both the TTML and TTAF1 namespaces map to the empty
  // namespace, and the prefix after the second '|' is dropped. As a result, the namespaced style
  // and the plain style share one key and the first value, "first", is kept.
  orvex::add_ttml_attribute("http://www.w3.org/ns/ttml|style|tt", "first", map);
  orvex::add_ttml_attribute("style", "second", map);
  orvex::add_ttml_attribute("http://www.w3.org/2006/10/ttaf1|region", "r", map);
  orvex::add_ttml_attribute("http://www.w3.org/ns/ttml#styling|color|tts", "red", map);
  ttml_attributes_t const expected = {{{"", "region"}, "r"},
                                      {{"", "style"}, "first"},
                                      {{"http://www.w3.org/ns/ttml#styling", "color"}, "red"}};
  EXPECT_EQ(map, expected);

  // Names in the TTML namespace, and names with no prefix part, give only the local name. A name
  // from another namespace that carries a prefix is written as prefix:local.
  EXPECT_EQ(orvex::markup_tag_name("span"), "span");
  EXPECT_EQ(orvex::markup_tag_name("urn:x|span"), "span");
  EXPECT_EQ(orvex::markup_tag_name("http://www.w3.org/ns/ttml|span|tt"), "span");
  EXPECT_EQ(orvex::markup_tag_name("http://www.w3.org/ns/ttml#styling|color|tts"), "tts:color");
}

TEST(TtmlModelTest, Ids) {
  ttml_attributes_t both = {{{"", "id"}, "plain"}, {{"http://www.w3.org/XML/1998/namespace", "id"}, "xml"}};
  // find_xml_id prefers xml:id over a plain id. normalize_xml_id then drops the plain id when both
  // exist, and moves a lone plain id into the XML namespace.
  EXPECT_EQ(orvex::find_xml_id(both)->second, "xml");
  orvex::normalize_xml_id(both);
  EXPECT_EQ(both, (ttml_attributes_t{{{"http://www.w3.org/XML/1998/namespace", "id"}, "xml"}}));
  ttml_attributes_t plain = {{{"", "id"}, "p"}};
  EXPECT_EQ(orvex::find_xml_id(plain)->second, "p");
  orvex::normalize_xml_id(plain);
  EXPECT_EQ(plain.begin()->first.first, "http://www.w3.org/XML/1998/namespace");

  ttml_t ttml(1000);
  auto& image = ttml.head_.metadata_.images_.emplace_back();
  image.attributes_[{"", "id"}] = "plain-only";
  // A plain id alone never makes an image findable by find_image.
  EXPECT_EQ(orvex::find_image(ttml, "plain-only"), ttml.head_.metadata_.images_.end());  // xml:id only
  // find_image checks that it gets a non-empty id. update_image_ids requires every image to carry
  // an xml:id and fails with code 415 when one does not.
  expect_check_failure([&] { orvex::find_image(ttml, ""); }, "!id.empty()", "orvex::find_image");
  expect_check_failure([&] { orvex::update_image_ids(ttml); }, "iter != image.attributes_.end()",
                       "orvex::update_image_ids", ORVEX_415);
}

TEST(TtmlModelTest, ImageIdsAreHashesOfTheBytes) {
  ttml_t ttml(1000);
  auto add_image = [&](char const* id, std::string const& bytes) {
    auto& image = ttml.head_.metadata_.images_.emplace_back();
    image.attributes_[{"http://www.w3.org/XML/1998/namespace", "id"}] = id;
    orvex::bucket_writer(image.data_.get(), 0).write_bytes(bytes.data(), bytes.size());
  };
  add_image("a", "");   // FNV-1a of nothing: 811C9DC5
  add_image("b", "a");  // E40C292C
  add_image("c", "a");
  std::string const background = "backgroundImage";
  std::string const smpte = "http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt";
  // These are references with and without '#', and one to no image at all. The plain "b" is still
  // matched and is written back with a '#'. "#zzz" is left as it is, and images with equal bytes
  // end up sharing one id.
  for (char const* reference : {"#a", "b", "#c", "#zzz"}) ttml.cues_.emplace_back().attributes_[{smpte, background}] = reference;
  orvex::update_image_ids(ttml);
  auto id_of = [&](std::size_t i) {
    return ttml.head_.metadata_.images_[i].attributes_.at({"http://www.w3.org/XML/1998/namespace", "id"});
  };
  EXPECT_EQ(id_of(0), "811C9DC5");
  EXPECT_EQ(id_of(1), "E40C292C");
  EXPECT_EQ(id_of(2), "E40C292C");
  EXPECT_EQ(ttml.cues_[0].background_image(), "#811C9DC5");
  EXPECT_EQ(ttml.cues_[1].background_image(), "#E40C292C");
  EXPECT_EQ(ttml.cues_[2].background_image(), "#E40C292C");
  EXPECT_EQ(ttml.cues_[3].background_image(), "#zzz");
  // is_image_referenced takes the id without its '#'. A reference that lacks the '#' does not
  // count here, even though the renaming above did match "b" without it.
  EXPECT_TRUE(orvex::is_image_referenced(ttml.cues_.begin(), ttml.cues_.end(), "811C9DC5"));
  EXPECT_FALSE(orvex::is_image_referenced(ttml.cues_.begin(), ttml.cues_.end(), "zz"));
  ttml.cues_[3].attributes_[{smpte, background}] = "nohash";
  EXPECT_FALSE(orvex::is_image_referenced(ttml.cues_.begin(), ttml.cues_.end(), "nohash"));
  // A second renaming changes nothing.
  orvex::update_image_ids(ttml);
  EXPECT_EQ(id_of(0), "811C9DC5");
  EXPECT_EQ(ttml.cues_[0].background_image(), "#811C9DC5");
  // Below 0x10000000 the first digit is a zero.
  ttml_t small(1000);
  small.head_.metadata_.images_.emplace_back().attributes_[{"http://www.w3.org/XML/1998/namespace", "id"}] = "x";
  bool found = false;
  for (int i = 0; i != 1000 && !found; ++i) {
    std::string const bytes = std::to_string(i);
    orvex::fnv1a_32 hash;
    hash.update(bytes);
    if (hash.value_ >= 0x10000000) continue;
    orvex::bucket_writer(small.head_.metadata_.images_[0].data_.get(), 0).write_bytes(bytes.data(), bytes.size());
    orvex::update_image_ids(small);
    // The xml:id is the image's only attribute, so begin() points at it.
    std::string const& id = small.head_.metadata_.images_[0].attributes_.begin()->second;
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id[0], '0');
    EXPECT_EQ(id, to_hex_string(hash.value_));
    found = true;
  }
  EXPECT_TRUE(found);
}

// The renaming runs image by image: a reference renamed for one image is
// renamed again when its new id is a later image's old id, and a later
// image with an earlier image's old id finds it already renamed.
TEST(TtmlModelTest, ImageRenamesComposeInImageOrder) {
  std::string const xml_uri = "http://www.w3.org/XML/1998/namespace";
  std::string const smpte = "http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt";
  ttml_t ttml(1000);
  auto add_image = [&](std::string const& id, std::string const& bytes) {
    auto& image = ttml.head_.metadata_.images_.emplace_back();
    image.attributes_[{xml_uri, "id"}] = id;
    orvex::bucket_writer(image.data_.get(), 0).write_bytes(bytes.data(), bytes.size());
  };
  // The old ids here overlap on purpose. Image 1's old id is image 0's new id, and image 2 reuses
  // image 0's old id "a".
  add_image("a", "");          // 811C9DC5
  add_image("811C9DC5", "a");  // E40C292C
  add_image("a", "b");         // E70C2DE5: "a" is renamed already
  add_image("d", "a");
  for (char const* reference : {"#a", "811C9DC5", "#E40C292C", "d", "#d#"})
    ttml.cues_.emplace_back().attributes_[{smpte, "backgroundImage"}] = reference;
  orvex::update_image_ids(ttml);
  std::vector<std::string> references, ids;
  for (auto const& cue : ttml.cues_) references.push_back(cue.background_image());
  for (auto const& image : ttml.head_.metadata_.images_) ids.push_back(image.attributes_.at({xml_uri, "id"}));
  // Trace of the references. "#a" becomes "#811C9DC5" through image 0 and then "#E40C292C" through
  // image 1, which also renames the bare "811C9DC5". Image 2's old id "a" no longer matches
  // anything, so nothing refers to E70C2DE5. "d" becomes "#E40C292C" through image 3. "#d#" is not
  // an id with a '#' in front of it and is kept.
  EXPECT_EQ(references,
            (std::vector<std::string>{"#E40C292C", "#E40C292C", "#E40C292C", "#E40C292C", "#d#"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"811C9DC5", "E40C292C", "E70C2DE5", "E40C292C"}));

  // Thousands of images and cues: one pass over the cues, not one per image.
  ttml_t many(1000);
  // There are fifty thousand images, each with its own id and bytes, and one cue pointing at each
  // of them.
  for (int i = 0; i != 50000; ++i) {
    auto& image = many.head_.metadata_.images_.emplace_back();
    image.attributes_[{xml_uri, "id"}] = "i" + std::to_string(i);
    std::string const bytes = std::to_string(i);
    orvex::bucket_writer(image.data_.get(), 0).write_bytes(bytes.data(), bytes.size());
    many.cues_.emplace_back().attributes_[{smpte, "backgroundImage"}] = "#i" + std::to_string(i);
  }
  // The counters are read before and after the call, so the bound applies only to this renaming
  // and not to earlier tests.
  uint64_t const cues_before = orvex::work_counts.ttml_cue_visits_;
  uint64_t const images_before = orvex::work_counts.ttml_image_visits_;
  orvex::update_image_ids(many);
  // Once each: one per image would be 2.5 billion.
  EXPECT_LE(orvex::work_counts.ttml_cue_visits_ - cues_before, 2 * many.cues_.size());
  EXPECT_LE(orvex::work_counts.ttml_image_visits_ - images_before, 2 * many.head_.metadata_.images_.size());
  // Both the first and the last cue must end up with the hash of their own image's bytes.
  for (int i : {0, 49999}) {
    orvex::fnv1a_32 hash;
    hash.update(std::to_string(i));
    EXPECT_EQ(many.cues_[i].background_image(), "#" + to_hex_string(hash.value_));
  }
}

TEST(TtmlModelTest, RescaleAndDefaultRegion) {
  ttml_t ttml(1000000);
  ttml.cues_.resize(3);
  // These values sit near 2^32 and at 2^40, so each expectation is the floor of value × 90000 /
  // 1000000. The quotient-and-remainder form used for 2^40 gives the same floor.
  ttml.cues_[0].begin_ = 0xFFFFFFFF;
  ttml.cues_[0].end_ = 1ull << 32;
  ttml.cues_[1].begin_ = 1500000;
  ttml.cues_[1].end_ = 1ull << 40;
  // Rescaling to the current timescale leaves every time as it was.
  ttml.rescale(1000000);
  EXPECT_EQ(ttml.cues_[1].begin_, 1500000u);
  ttml.rescale(90000);
  EXPECT_EQ(ttml.cues_[0].begin_, 0xFFFFFFFFull * 90000 / 1000000);
  EXPECT_EQ(ttml.cues_[0].end_, (1ull << 32) * 90000 / 1000000);
  // 1.5 s is 1500000 at a timescale of 1000000 and becomes 135000 at 90000.
  EXPECT_EQ(ttml.cues_[1].begin_, 135000u);
  EXPECT_EQ(ttml.cues_[1].end_, (1ull << 40) / 1000000 * 90000 + (1ull << 40) % 1000000 * 90000 / 1000000);
  EXPECT_EQ(ttml.timescale_, 90000u);

  ttml.cues_[2].attributes_[{"", "region"}] = "own";
  // Cues without a region get "speaker", while a cue that already names a region keeps it. A
  // single region element is added at origin 10% 85%, and the styling namespace is given the tts
  // prefix.
  ttml.add_default_region();
  EXPECT_EQ(ttml.cues_[0].attributes_.at({"", "region"}), "speaker");
  EXPECT_EQ(ttml.cues_[2].attributes_.at({"", "region"}), "own");
  ASSERT_EQ(ttml.head_.layout_.elements_.size(), 1u);
  EXPECT_EQ(ttml.head_.layout_.elements_[0].at({"http://www.w3.org/ns/ttml#styling", "origin"}), "10% 85%");
  EXPECT_EQ(ttml.namespaces_.at("http://www.w3.org/ns/ttml#styling"), "tts");

  ttml_t with_region(1000);
  with_region.head_.layout_.elements_.push_back({{{"", "id"}, "bottom"}});
  with_region.cues_.resize(1);
  // When the layout already holds a region, cues get that region's plain id and no new region is
  // added.
  with_region.add_default_region();
  EXPECT_EQ(with_region.cues_[0].attributes_.at({"", "region"}), "bottom");
}

// ---- parsing ----

// In the style of the IMSC1 text profile samples: styles, regions, nested
// spans, br, and metadata.
std::string const imsc1_text = R"(<?xml version="1.0" encoding="UTF-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter"
    xmlns:tts="http://www.w3.org/ns/ttml#styling" xmlns:ttm="http://www.w3.org/ns/ttml#metadata"
    xmlns:ittp="http://www.w3.org/ns/ttml/profile/imsc1#parameter"
    xml:lang="en" ttp:frameRate="25" ttp:contentProfiles="http://www.w3.org/ns/ttml/profile/imsc1/text"
    ittp:progressivelyDecodable="true">
  <head>
    <metadata>
      <ttm:title>Sample</ttm:title><ttm:desc>A &amp; B</ttm:desc><ttm:copyright>none</ttm:copyright>
      <ttm:agent xml:id="a1"><ttm:name type="full">Someone</ttm:name></ttm:agent>
    </metadata>
    <styling>
      <style xml:id="s1" tts:color="white" tts:fontSize="100%"/>
      <style id="s2" tts:fontStyle="italic"/>
    </styling>
    <layout>
      <region xml:id="r1" tts:origin="10% 80%" tts:extent="80% 20%"><style tts:textAlign="center"/></region>
      <region id="r2" tts:origin="10% 10%" tts:extent="80% 20%"/>
    </layout>
  </head>
  <body style="s1">
    <div region="r1">
      <p begin="00:00:01.000" end="00:00:02:12" style="s1">Line one<br/>line <span style="s2" tts:color="yellow">two &lt;3</span></p>
      <p begin="3s" dur="1.5s"><span tts:backgroundColor="black"/>third</p>
    </div>
    <div><p begin="10s" end="11s" region="r2">fourth</p></div>
  </body>
</tt>)";

TEST(TtmlParserTest, TextProfileDocument) {
  orvex_test::request_context_t rc;
  // With warnings on, every ignored element is logged to rc.lines_, so an empty list means the
  // whole document was understood.
  rc.context_.xml_warnings_ = 1;
  ttml_t const t = orvex::parse_ttml(rc.context_, buckets_of(imsc1_text), false);
  EXPECT_TRUE(rc.lines_.empty()) << rc.lines_.front();  // nothing was ignored
  EXPECT_EQ(t.timescale_, 1000000u);
  EXPECT_EQ(t.frame_rate_, 25);
  EXPECT_EQ(t.lang_, "en");
  EXPECT_EQ(t.profile_, "http://www.w3.org/ns/ttml/profile/imsc1/text");
  EXPECT_TRUE(t.progressively_decodable_);
  EXPECT_EQ(t.head_.metadata_.title_, "Sample");
  EXPECT_EQ(t.head_.metadata_.desc_, "A & B");
  EXPECT_EQ(t.head_.metadata_.copyright_, "none");
  ASSERT_EQ(t.head_.styling_.elements_.size(), 2u);
  // A style's plain id is moved to the XML namespace, while regions keep their plain id.
  EXPECT_EQ(t.head_.styling_.elements_[1].at({"http://www.w3.org/XML/1998/namespace", "id"}), "s2");
  ASSERT_EQ(t.head_.layout_.elements_.size(), 2u);
  EXPECT_EQ(t.head_.layout_.elements_[1].at({"", "id"}), "r2");  // regions keep a plain id
  EXPECT_EQ(t.head_.layout_.elements_[0].at({"http://www.w3.org/ns/ttml#styling", "origin"}), "10% 80%");
  // The body's own attributes are kept apart from the wrappers and the cues.
  EXPECT_EQ(t.body_attributes_, (ttml_attributes_t{{{"", "style"}, "s1"}}));
  ASSERT_EQ(t.wrappers_.size(), 1u);
  EXPECT_EQ(t.wrappers_[0].name_, "div");
  EXPECT_EQ(t.wrappers_[0].attributes_, (ttml_attributes_t{{{"", "region"}, "r1"}}));

  ASSERT_EQ(t.cues_.size(), 3u);
  EXPECT_EQ(t.cues_[0].name_, "p");
  EXPECT_EQ(t.cues_[0].begin_, 1000000u);
  EXPECT_EQ(t.cues_[0].end_, 2480000u);  // 12 frames at 25 fps
  // Markup is written back with self-closing br written as "<br />" and "&lt;" escaped again. The
  // inner span keeps its own attributes.
  EXPECT_EQ(t.cues_[0].markup_, "Line one<br />line <span style=\"s2\" tts:color=\"yellow\">two &lt;3</span>");
  EXPECT_EQ(t.cues_[1].begin_, 3000000u);
  // begin 3 s plus dur 1.5 s gives an end of 4.5 s.
  EXPECT_EQ(t.cues_[1].end_, 4500000u);
  EXPECT_EQ(t.cues_[1].markup_, "<span tts:backgroundColor=\"black\" />third");
  // begin and end are consumed, so the third cue keeps only its region.
  EXPECT_EQ(t.cues_[2].attributes_, (ttml_attributes_t{{{"", "region"}, "r2"}}));
  EXPECT_EQ(t.namespaces_.at("http://www.w3.org/ns/ttml#metadata"), "ttm");
  EXPECT_EQ(t.namespaces_.at("http://www.w3.org/XML/1998/namespace"), "xml");
}

// In the style of the IMSC1 image profile and SMPTE-TT samples.
std::string const imsc1_image = R"(<?xml version="1.0" encoding="UTF-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter"
    xmlns:tts="http://www.w3.org/ns/ttml#styling" xmlns:ttm="http://www.w3.org/ns/ttml#metadata"
    xmlns:smpte="http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt"
    xmlns:ebuttm="urn:ebu:tt:metadata"
    ttp:profile="http://www.w3.org/ns/ttml/profile/imsc1/image" ttp:tickRate="10000000">
  <head>
    <metadata>
      <ebuttm:documentMetadata><ebuttm:documentEbuttVersion>v1.0</ebuttm:documentEbuttVersion></ebuttm:documentMetadata>
      <smpte:information smpte:mode="Enhanced"/>
      <smpte:image xml:id="img0" imagetype="PNG" encoding="Base64">iVBORw0K
        GgoAAAAN</smpte:image>
      <smpte:image xml:id="img1" imagetype="PNG" encoding="Base64">AAAA</smpte:image>
    </metadata>
    <layout><region xml:id="r0" tts:origin="0px 0px" tts:extent="640px 480px"/></layout>
  </head>
  <body>
    <div begin="10000000t" end="25000000t" region="r0" smpte:backgroundImage="#img0"/>
    <div begin="30000000t" end="40000000t" region="r0" smpte:backgroundImage="#img1"/>
  </body>
</tt>)";

TEST(TtmlParserTest, ImageProfileDocument) {
  orvex_test::request_context_t rc;
  rc.context_.xml_warnings_ = 1;
  ttml_t t = orvex::parse_ttml(rc.context_, buckets_of(imsc1_image), false);
  EXPECT_TRUE(rc.lines_.empty()) << rc.lines_.front();
  EXPECT_EQ(t.profile_, "http://www.w3.org/ns/ttml/profile/imsc1/image");
  auto& images = t.head_.metadata_.images_;
  ASSERT_EQ(images.size(), 2u);
  // The encoding attribute is dropped once the data is decoded, and imagetype stays.
  EXPECT_EQ(images[0].attributes_.count({"", "encoding"}), 0u);
  EXPECT_EQ(images[0].attributes_.at({"", "imagetype"}), "PNG");
  // The Base64 text, split by a newline and indentation, must decode to exactly the 12 bytes
  // expected below.
  uint8_t const* png = orvex::buckets_flatten(images[0].data_.get());
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(png), buckets_size(images[0].data_.get())),
            std::string("\x89PNG\r\n\x1a\n\0\0\0\r", 12));
  EXPECT_EQ(t.head_.metadata_.information_.at({"http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt", "mode"}),
            "Enhanced");
  ASSERT_EQ(t.cues_.size(), 2u);
  EXPECT_EQ(t.cues_[0].name_, "div");
  EXPECT_EQ(t.cues_[0].begin_, 1000000u);
  EXPECT_EQ(t.cues_[0].end_, 2500000u);
  // The image's id has become an eight-digit hash, and the cue's reference follows it.
  std::string const& id0 = images[0].attributes_.at({"http://www.w3.org/XML/1998/namespace", "id"});
  EXPECT_EQ(id0.size(), 8u);
  EXPECT_EQ(t.cues_[0].background_image(), "#" + id0);
  EXPECT_TRUE(orvex::is_image_referenced(t.cues_.begin(), t.cues_.begin() + 1, id0));
}

TEST(TtmlParserTest, EbuTtAndTtaf1Documents) {
  // In the style of the EBU-TT-D samples.
  std::string const ebu = R"(<?xml version="1.0" encoding="UTF-8"?>
<tt:tt xmlns:tt="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter"
    xmlns:tts="http://www.w3.org/ns/ttml#styling" xmlns:ebuttm="urn:ebu:tt:metadata"
    xmlns:ebutts="urn:ebu:tt:style" ttp:timeBase="media" ttp:cellResolution="50 30" xml:lang="de">
  <tt:head>
    <tt:metadata><ebuttm:documentMetadata><ebuttm:conformsToStandard>urn:ebu:tt:distribution:2014-01</ebuttm:conformsToStandard></ebuttm:documentMetadata></tt:metadata>
    <tt:styling>
      <tt:style xml:id="defaultStyle" tts:fontFamily="monospaceSansSerif" tts:fontSize="1c 1c" ebutts:linePadding="0.5c"/>
      <tt:style xml:id="textWhite" tts:color="#ffffff" tts:backgroundColor="#000000"/>
    </tt:styling>
    <tt:layout><tt:region xml:id="bottom" tts:origin="10% 10%" tts:extent="80% 80%" tts:displayAlign="after"/></tt:layout>
  </tt:head>
  <tt:body>
    <tt:div style="defaultStyle">
      <tt:p xml:id="sub1" region="bottom" begin="00:00:01.000" end="00:00:04.000">
        <tt:span style="textWhite">Erste Zeile</tt:span><tt:br/><tt:span style="textWhite">zweite</tt:span>
      </tt:p>
    </tt:div>
  </tt:body>
</tt:tt>)";
  // The tt: prefix that binds the TTML namespace is dropped from the written markup, while
  // whitespace inside the p is kept as it stands.
  ttml_t const e = parse(ebu, 1);
  EXPECT_EQ(e.lang_, "de");
  EXPECT_EQ(e.head_.styling_.elements_.size(), 2u);
  EXPECT_EQ(e.head_.styling_.elements_[0].at({"urn:ebu:tt:style", "linePadding"}), "0.5c");
  ASSERT_EQ(e.cues_.size(), 1u);
  EXPECT_EQ(e.cues_[0].attributes_.at({"http://www.w3.org/XML/1998/namespace", "id"}), "sub1");
  EXPECT_EQ(e.cues_[0].markup_,
            "\n        <span style=\"textWhite\">Erste Zeile</span><br /><span style=\"textWhite\">zweite</span>\n      ");
  EXPECT_EQ(e.wrappers_.at(0).attributes_.at({"", "style"}), "defaultStyle");

  // TTAF1 namespaces count as TTML; a ttm prefix is found for the metadata namespace.
  std::string const ttaf1 =
      "<tt xmlns=\"http://www.w3.org/2006/10/ttaf1\" xmlns:ttp=\"http://www.w3.org/2006/10/ttaf1#parameter\" "
      "xmlns:ttm=\"urn:other\" ttp:frameRate=\"25.5\"><body><div><p begin=\"00:00:00:24\" end=\"2s\">x</p></div>"
      "</body></tt>";
  // frameRate "25.5" is read as 25, so "00:00:00:24" is 24/25 s, or 960000 us. ttm is taken by
  // urn:other, so the metadata namespace gets "ttm0".
  ttml_t const t = parse(ttaf1);
  EXPECT_EQ(t.frame_rate_, 25);
  ASSERT_EQ(t.cues_.size(), 1u);
  EXPECT_EQ(t.cues_[0].begin_, 960000u);
  EXPECT_EQ(t.namespaces_.at("http://www.w3.org/ns/ttml#metadata"), "ttm0");
}

TEST(TtmlParserTest, BodyStructure) {
  // Two divs with one timed p each: one wrapper.
  ttml_t const two = parse(document("<div a=\"1\"><p begin=\"1s\" end=\"2s\">x</p></div>"
                                    "<div a=\"2\"><p begin=\"3s\" end=\"4s\">y</p></div>"));
  // Only untimed elements before the first cue become wrappers, so the second div adds none.
  EXPECT_EQ(two.wrappers_.size(), 1u);
  EXPECT_EQ(two.cues_.size(), 2u);
  // Nested untimed elements before the first cue are all wrappers, outermost first.
  ttml_t const nested = parse(document("<div a=\"1\"><div a=\"2\"><p begin=\"1s\" end=\"2s\">x</p></div></div>"));
  ASSERT_EQ(nested.wrappers_.size(), 2u);
  EXPECT_EQ(nested.wrappers_[1].attributes_.at({"", "a"}), "2");
  // Timing on the div makes it the cue, with the p as markup; body timing is an attribute.
  ttml_t const timed_div =
      parse(tt_open + "><body begin=\"5s\"><div begin=\"1s\" end=\"2s\"><p>x</p></div></body></tt>");
  ASSERT_EQ(timed_div.cues_.size(), 1u);
  EXPECT_EQ(timed_div.cues_[0].markup_, "<p>x</p>");
  EXPECT_EQ(timed_div.body_attributes_.at({"", "begin"}), "5s");
  // Text outside timed elements: the document's fault (not 500), also for
  // bytes of UTF-8 text.
  for (char const* body : {"<div><p>x</p></div>", "<div><p>\xC3\xA9</p></div>"}) {
    // Each body must throw with code 415 and the quoted message, not merely throw something.
    try {
      parse(document(body));
      ADD_FAILURE();
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_415);
      EXPECT_NE(std::string(e.what()).find("Text outside a timed element"), std::string::npos) << e.what();
    }
  }
}

// Wrappers written with a prefix that the document later bound to another
// namespace take the map's prefix, each once: with p -> q and q -> r to
// apply, p:w must become q:w, not r:w. Renaming was also a walk of every
// wrapper per renamed prefix.
TEST(TtmlParserTest, WrappersAreRenamedOnceByTheirOwnPrefix) {
  // p:w binds urn:U and q:w binds urn:V. Later, r is bound to urn:V and q to urn:U. The five
  // wrappers are the two named ones, the two a elements and the div.
  ttml_t const chained = parse(document(
      "<p:w xmlns:p=\"urn:U\"/><q:w xmlns:q=\"urn:V\"/><a xmlns:r=\"urn:V\"/><a xmlns:q=\"urn:U\"/>"
      "<div><p begin=\"0s\" end=\"1s\">x</p></div>"));
  EXPECT_EQ(chained.namespaces_.at("urn:U"), "q");
  EXPECT_EQ(chained.namespaces_.at("urn:V"), "r");
  ASSERT_EQ(chained.wrappers_.size(), 5u);
  EXPECT_EQ(chained.wrappers_[0].name_, "q:w");
  EXPECT_EQ(chained.wrappers_[1].name_, "r:w");

  // n prefixes, each bound to its own urn and later bound again under a y-prefix, give 2n+1
  // wrappers: n x-wrappers, n a elements and the div.
  int const n = 20000;
  std::string body;
  for (int i = 0; i != n; ++i) body += "<x" + std::to_string(i) + ":w xmlns:x" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"/>";
  for (int i = 0; i != n; ++i) body += "<a xmlns:y" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"/>";
  uint64_t const visits = orvex::work_counts.ttml_wrapper_visits_;
  ttml_t const many = parse(document(body + "<div><p begin=\"0s\" end=\"1s\">x</p></div>"));
  ASSERT_EQ(many.wrappers_.size(), 2u * n + 1);
  // Once each, not once per renamed prefix.
  EXPECT_LE(orvex::work_counts.ttml_wrapper_visits_ - visits, 2 * many.wrappers_.size());
  EXPECT_EQ(many.wrappers_[0].name_, "y0:w");
  EXPECT_EQ(many.wrappers_[n - 1].name_, "y" + std::to_string(n - 1) + ":w");
}

TEST(TtmlParserTest, RootAndParameterErrors) {
  struct {
    std::string doc;
    int32_t code;
    std::string text;
  } const cases[] = {
      {"<tt><body/></tt>", ORVEX_400, "Expected tt as root element (tt). parsing aborted @ line 1 col "},
      {"<tt:x xmlns:tt=\"http://www.w3.org/ns/ttml\"/>", ORVEX_400, "Expected tt as root element (x|tt)."},
      {document("", "ttp:frameRate=\"0\""), ORVEX_400, "frameRate must be > 0."},
      {document("", "ttp:frameRate=\"fast\""), ORVEX_400, "frameRate must be > 0."},
      {document("", "ttp:frameRate=\"-5\""), ORVEX_400, "frameRate must be > 0."},
      {document("", "ttp:frameRate=\"99999999999\""), ORVEX_400, "frameRate out of range."},
      {document("", "ttp:contentProfiles=\"a\" ttp:profile=\"b\""), ORVEX_500, "ttml_.profile_.empty()"},
      {document("", "ttp:contentProfiles=\"a b\""), ORVEX_500, "contentProfiles must have unique profile designator"},
      {document("", "xmlns:ittp=\"http://www.w3.org/ns/ttml/profile/imsc1#parameter\" "
                    "ittp:progressivelyDecodable=\"yes\""),
       ORVEX_500, "Invalid attibute value for ittp:progressivelyDecodable yes."},
      {tt_open + "><head><metadata><smpte:image xml:id=\"i\" encoding=\"base64\">AAAA</smpte:image>"
                 "</metadata></head></tt>",
       ORVEX_415, "'make_literal(\"Base64\").equals(encoding->second)'"},
      {tt_open + "><head><metadata><smpte:image xml:id=\"i\">AAAA</smpte:image></metadata></head></tt>",
       ORVEX_415, "encoding != image.attributes_.end()"},
      {tt_open + "><head><metadata><smpte:image encoding=\"Base64\">AAAA</smpte:image></metadata></head></tt>",
       ORVEX_415, "iter != image.attributes_.end()"},
      {document("<p begin=\"00:00:00:30\">x</p>"), ORVEX_400, "frames must be below the frame rate"},
  };
  // Each case is checked for its code and for a fragment of the message, so extra text in the
  // message, such as the position after "col", does not break the match.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      parse(c.doc);
      ADD_FAILURE() << "no exception";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// A multiplier, sub-frame or tick rate that cannot be used leaves its
// default in force; usable ones still count frames and ticks.
TEST(TtmlParserTest, UnusableRateParametersAreIgnored) {
  // Worked numbers: a multiplier of 1000 1001 makes 25f equal to 1001/1000 s, and tickRate 10
  // makes 5t half a second. A single number or "0 1" as the multiplier, and a zero, negative or
  // huge tick rate, are each left out. Ticks then fall back to one per second, or to frames when a
  // frame rate is given (25t = 1 s). With "100000 1", 100000f still gives 1 s. A subFrameRate of 0
  // is ignored, and frame 5 at 25 fps gives 0.2 s.
  struct {
    char const* tt;
    char const* begin;
    uint64_t us;
  } const cases[] = {
      {"ttp:frameRate=\"25\" ttp:frameRateMultiplier=\"1000 1001\"", "25f", 1001000},
      {"ttp:frameRate=\"25\" ttp:frameRateMultiplier=\"1000\"", "25f", 1000000},
      {"ttp:frameRateMultiplier=\"0 1\" ttp:frameRate=\"25\"", "25f", 1000000},
      {"ttp:frameRate=\"25\" ttp:frameRateMultiplier=\"a b\"", "25f", 1000000},
      {"ttp:frameRate=\"100000\" ttp:frameRateMultiplier=\"100000 1\"", "100000f", 1000000},
      {"ttp:tickRate=\"10\"", "5t", 500000},
      {"ttp:tickRate=\"0\"", "5t", 5000000},
      {"ttp:frameRate=\"25\" ttp:tickRate=\"0\"", "25t", 1000000},
      {"ttp:tickRate=\"99999999999\"", "5t", 5000000},
      {"ttp:tickRate=\"-10\"", "5t", 5000000},
      {"ttp:frameRate=\"25\" ttp:subFrameRate=\"0\"", "00:00:00:05.0", 200000},
      {"", "00:00:01,500", 1500000},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.tt);
    ttml_t const t = parse(document(std::string("<p begin=\"") + c.begin + "\" end=\"10000s\">x</p>", c.tt));
    ASSERT_EQ(t.cues_.size(), 1u);
    EXPECT_EQ(t.cues_[0].begin_, c.us);
  }
}

TEST(TtmlParserTest, EveryCutOfADocumentFails) {
  // The document is cut every 7 bytes, starting with the empty input and stopping before the whole
  // document, and every cut must throw.
  for (std::size_t n = 0; n + 1 < imsc1_image.size(); n += 7) {
    orvex_test::request_context_t rc;
    EXPECT_THROW(orvex::parse_ttml(rc.context_, buckets_of(imsc1_image.substr(0, n)), false), orvex::exception) << n;
  }
}

TEST(TtmlParserTest, UnknownElementsAreSkippedWithAWarning) {
  orvex_test::request_context_t rc;
  rc.context_.xml_warnings_ = 1;
  std::string const doc = tt_open + "><head><foo/><metadata><smpte:other/><ttm:item/></metadata></head>"
                                    "<body><p begin=\"1s\" end=\"2s\">x</p></body><extra/></tt>";
  ttml_t const t = orvex::parse_ttml(rc.context_, buckets_of(doc), false);
  EXPECT_EQ(t.cues_.size(), 1u);
  // Four elements are ignored: foo in the head, smpte:other and ttm:item in the metadata, and
  // extra after the body. rfind with a start position of 0 tests that the first message begins
  // with the given text.
  EXPECT_EQ(rc.lines_.size(), 4u);
  EXPECT_EQ(rc.lines_.front().rfind("XML parser ignoring element http://www.w3.org/ns/ttml|foo", 0), 0u)
      << rc.lines_.front();
}

}  // namespace
