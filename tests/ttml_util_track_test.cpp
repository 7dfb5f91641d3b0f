/*
 * Tests that TTML subtitle tracks load into one merged cue model, that a model is rebuilt into one
 * timeless document per interval, and that a timed track has its timing stripped, with
 * work-counter bounds that keep these steps from growing quadratically. make_table builds an
 * in-memory stpp or dfxp track with optional image subsamples, and load passes it through
 * load_ttml. model_with and prep build a model whose first cue is a filler and run it through
 * prep_ttml, and intervals_of parses each output sample back. The cost tests take a copy of
 * orvex::work_counts before a call and bound the difference after it.
 */
#include "ttml_util.hpp"
#include "bucket_writer.hpp"
#include "ism_reader.hpp"
#include "mp4_hash.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_util.hpp"
#include "independent_readers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using orvex::ttml_t;

// Namespace of the SMPTE image and backgroundImage names, bound to the smpte prefix by the image
// tests.
std::string const smpte_uri = "http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt";

// One input sample: decode time and duration in the track timescale, the TTML document bytes, and
// image bytes written after the document as further subsamples.
struct test_sample_t {
  test_sample_t(uint64_t d, uint32_t dur, std::string text, std::vector<std::string> subsample_images = {})
      : dts(d), duration(dur), document(std::move(text)), images(std::move(subsample_images)) {}

  uint64_t dts;
  uint32_t duration;
  std::string document;
  std::vector<std::string> images;  // subsamples after the document
};

// A subtitle track of one sample description (stpp or dfxp), timescale 1000.
orvex::sample_table_t make_table(char const (&format)[5], std::vector<test_sample_t> const& samples,
                                 bool no_timing = false) {
  // The track has handler "subt", timescale 1000 and one sample entry of the given format, so
  // every sample uses description index 1.
  orvex::trak_t trak(0, orvex::fourcc("subt"));
  trak.mdia_.mdhd_.timescale_ = 1000;
  trak.mdia_.minf_.stbl_.stsd_.insert(orvex::fourcc("subt"),
                                      orvex::create_sample_entry(orvex::fourcc("subt"), orvex::fourcc(format)));
  // The no-timing kind, with an empty value, makes load_ttml time each cue by its sample's span,
  // as TimesByFormatAndTiming checks.
  if (no_timing) trak.udta_.kinds_[std::string(orvex::ttml_no_timing_scheme)] = "";
  buckets_ptr_t data(buckets_create());
  orvex::fragment_samples_t::samples_t records;
  {
    // The writer lives in its own block, so it is gone before data is handed to the sample table.
    orvex::bucket_writer writer(data.get(), 0);
    uint64_t pos = 0;
    for (auto const& s : samples) {
      orvex::sample_t& r = records.emplace_back();
      r.dts_ = s.dts;
      r.duration_ = s.duration;
      r.sample_description_index_ = 1;
      // pos is the sample's byte offset in data; samples are written back to back, so each offset
      // is the previous one plus its size.
      r.pos_ = pos;
      writer.write_bytes(s.document.data(), s.document.size());
      uint64_t size = s.document.size();
      // With images, subsample 0 is the document and each image adds one more. A 100-byte document
      // with a 7-byte image gives subsamples {100, 7} and a sample size of 107.
      if (!s.images.empty()) {
        orvex::subsamples_t subsamples(1);
        subsamples[0].size_ = static_cast<uint32_t>(s.document.size());
        for (auto const& image : s.images) {
          writer.write_bytes(image.data(), image.size());
          subsamples.emplace_back().size_ = static_cast<uint32_t>(image.size());
          size += image.size();
        }
        r.subsamples_ = subsamples;
      }
      r.size_ = static_cast<uint32_t>(size);
      pos += size;
    }
  }
  // The fragment starts at the first sample's dts, or at 0 for an empty table.
  uint64_t const base = samples.empty() ? 0 : samples.front().dts;
  return orvex::sample_table_t(
      std::move(trak), orvex::fragment_samples_t(base, std::move(records), std::move(data), buckets_create()));
}

// The namespaces text goes into the tt start tag as extra attributes, and head is placed inside
// head, so callers can declare prefixes and add metadata.
std::string doc(std::string const& body, std::string const& namespaces = "", std::string const& head = "") {
  return "<tt xmlns=\"http://www.w3.org/ns/ttml\" " + namespaces + "><head>" + head + "</head><body><div>" + body +
         "</div></body></tt>";
}

// The output string is sized by base64_encoded_size before base64_encode fills it in place.
std::string base64_of(std::string const& bytes) {
  std::string text(base64_encoded_size(bytes.size()), '\0');
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  base64_encode(data, data + bytes.size(), text.data());
  return text;
}

// Each load gets a fresh request context.
ttml_t load(orvex::sample_table_t table) {
  orvex_test::request_context_t rc;
  return orvex::load_ttml(rc.context_, std::move(table));
}

// A cue in the second sample joins the first only when its text and attributes match and it begins
// exactly where the first ends. A gap, other text or an extra attribute makes a second cue, and an
// empty second document adds nothing.
TEST(TtmlLoadTest, ContinuingCuesJoinAcrossSamples) {
  struct {
    char const* name;
    std::string second;
    uint64_t second_dts;
    std::size_t cues;
  } const cases[] = {
      {"continues", doc("<p begin=\"2s\" end=\"4s\">a</p>"), 2000, 1},
      {"gap", doc("<p begin=\"2.5s\" end=\"4s\">a</p>"), 2000, 2},
      {"other text", doc("<p begin=\"2s\" end=\"4s\">b</p>"), 2000, 2},
      {"other attributes", doc("<p begin=\"2s\" end=\"4s\" style=\"s\">a</p>"), 2000, 2},
      {"no cue at all", doc(""), 2000, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ttml_t const m = load(make_table("stpp", {{0, 2000, doc("<p begin=\"0s\" end=\"2s\">a</p>")},
                                              {c.second_dts, 2000, c.second}}));
    ASSERT_EQ(m.cues_.size(), c.cues);
    EXPECT_EQ(m.timescale_, 1000u);
    if (c.cues == 1) {
      EXPECT_EQ(m.cues_[0].begin_, 0u);
      // Only "continues" stretches the end to 4000; "no cue at all" keeps the first cue's 2000.
      EXPECT_EQ(m.cues_[0].end_, std::string(c.name) == "continues" ? 4000u : 2000u);
    }
  }
  // Only the model's last cue can be continued: A and B repeated append both.
  ttml_t const ab = load(make_table(
      "stpp", {{0, 2000, doc("<p begin=\"0s\" end=\"2s\">A</p><p begin=\"0s\" end=\"2s\">B</p>")},
               {2000, 2000, doc("<p begin=\"2s\" end=\"4s\">A</p><p begin=\"2s\" end=\"4s\">B</p>")}}));
  EXPECT_EQ(ab.cues_.size(), 4u);
}

// The same document is timed three ways by format and kind.
TEST(TtmlLoadTest, TimesByFormatAndTiming) {
  std::string const document = doc("<p begin=\"1s\" end=\"2s\">a</p>");
  ttml_t const dfxp = load(make_table("dfxp", {{10000, 5000, document}}));
  // dfxp cue times are offset by the sample's dts: 10000 + 1000 = 11000 and 10000 + 2000 = 12000.
  EXPECT_EQ(dfxp.cues_.at(0).begin_, 11000u);
  EXPECT_EQ(dfxp.cues_.at(0).end_, 12000u);
  ttml_t const stpp = load(make_table("stpp", {{10000, 5000, document}}));
  // stpp cue times are taken as track time, unshifted by the sample's dts.
  EXPECT_EQ(stpp.cues_.at(0).begin_, 1000u);
  ttml_t const timeless = load(make_table("stpp", {{10000, 5000, document}}, true));
  // With the no-timing kind the cue takes the whole sample span, 10000 to 10000 + 5000.
  EXPECT_EQ(timeless.cues_.at(0).begin_, 10000u);
  EXPECT_EQ(timeless.cues_.at(0).end_, 15000u);

  orvex::sample_table_t wrong = make_table("stpp", {});
  // Replacing the entry with a wvtt one must fail load_ttml's check on the sample format.
  wrong.trak_.mdia_.minf_.stbl_.stsd_.sample_entries_[0] =
      orvex::create_sample_entry(orvex::fourcc("subt"), orvex::fourcc("wvtt"));
  expect_check_failure([&] { load(std::move(wrong)); }, "fourcc == FOURCC_stpp || fourcc == FOURCC_dfxp",
                       "orvex::load_ttml");
  // A document with no p element yields no cues.
  EXPECT_TRUE(load(make_table("stpp", {{0, 1000, doc("")}})).cues_.empty());
}

// Merging keeps the first binding of a prefix and renames clashes in the markup of later cues.
TEST(TtmlLoadTest, PrefixesOfMergedDocumentsStayUnambiguous) {
  // The same prefix for two namespaces, and two prefixes for one.
  std::string const first = doc("<p begin=\"0s\" end=\"1s\"><x:b x:c=\"1\">a</x:b></p>", "xmlns:x=\"urn:a\"");
  std::string const second =
      doc("<p begin=\"1s\" end=\"2s\"><x:b x:c=\"2\"/><y:d>t</y:d></p>", "xmlns:x=\"urn:b\" xmlns:y=\"urn:a\"");
  ttml_t const m = load(make_table("stpp", {{0, 1000, first}, {1000, 1000, second}}));
  // urn:a keeps x from the first document, so y:d in the second is written back as x:d.
  EXPECT_EQ(m.namespaces_.at("urn:a"), "x");
  // urn:b finds x taken and gets the next free prefix, x0.
  EXPECT_EQ(m.namespaces_.at("urn:b"), "x0");
  ASSERT_EQ(m.cues_.size(), 2u);
  EXPECT_EQ(m.cues_[0].markup_, "<x:b x:c=\"1\">a</x:b>");
  // The markup is serialized again, so an empty element comes out with a space before "/>".
  EXPECT_EQ(m.cues_[1].markup_, "<x0:b x0:c=\"2\" /><x:d>t</x:d>");
}

// Image subsamples become head images whose xml:id is the hex FNV-1a 32 hash of their bytes, and
// cue references are rewritten to that id.
TEST(TtmlLoadTest, ImageSubsamplesBecomeImagesNamedByTheirBytes) {
  std::string const document =
      doc("<div begin=\"0s\" end=\"1s\" smpte:backgroundImage=\"#urn:dece:container:subtitleimageindex:1.png\"/>",
          "xmlns:smpte=\"" + smpte_uri + "\"");
  std::string const later =
      doc("<div begin=\"1.5s\" end=\"2s\" smpte:backgroundImage=\"urn:dece:container:subtitleimageindex:1.png\"/>",
          "xmlns:smpte=\"" + smpte_uri + "\"");
  // The first reference has a leading '#' and the second has none; both samples carry the same
  // bytes, and both references resolve to one image.
  ttml_t const m = load(make_table("stpp", {{0, 1000, document, {"PNGDATA"}}, {1000, 1000, later, {"PNGDATA"}}}));
  orvex::fnv1a_32 hash;
  hash.update("PNGDATA");
  std::string const id = to_hex_string(hash.value_);
  ASSERT_EQ(m.head_.metadata_.images_.size(), 1u);  // the same bytes are kept once
  // Attributes are keyed by a (namespace, local name) pair; the xml namespace key addresses
  // xml:id.
  EXPECT_EQ(m.head_.metadata_.images_[0].attributes_.at({"http://www.w3.org/XML/1998/namespace", "id"}), id);
  ASSERT_EQ(m.cues_.size(), 2u);
  EXPECT_EQ(m.cues_[0].background_image(), "#" + id);
  EXPECT_EQ(m.cues_[1].background_image(), "#" + id);

  // One subsample: the document alone.
  ttml_t const single = load(make_table("stpp", {{0, 1000, doc("<p begin=\"0s\" end=\"1s\">a</p>"), {}}}));
  EXPECT_TRUE(single.head_.metadata_.images_.empty());
  orvex_test::request_context_t rc;
  // load_uvu with an empty list fails its "first != last" check.
  expect_check_failure([&] { orvex::load_uvu(rc.context_, buckets_create(), {}); }, "first != last",
                       "orvex::load_uvu");
}

// ---- rebuilding into documents per interval ----

struct interval_t {
  // One rebuilt sample: its dts, its duration and the markup of each cue it holds, in document
  // order.
  uint64_t dts;
  uint32_t duration;
  std::vector<std::string> cue_texts;
};

// Parses each rebuilt sample back. Each sample's bytes are split off the shared data buckets by
// its size, in sample order.
std::vector<interval_t> intervals_of(orvex::sample_table_t& table) {
  std::vector<interval_t> result;
  orvex_test::request_context_t rc;
  for (auto const& s : table.fragment_samples_) {
    // Every rebuilt sample is expected to carry this one flag value and description index 1.
    EXPECT_EQ(s.flags_, 0x02800040u);
    EXPECT_EQ(s.sample_description_index_, 1u);
    buckets_ptr_t bytes = buckets_split(table.fragment_samples_.data_.get(), s.size_);
    ttml_t const d = orvex::parse_ttml(rc.context_, std::move(bytes), false);
    interval_t& interval = result.emplace_back();
    interval.dts = s.dts_;
    interval.duration = s.duration_;
    for (auto const& cue : d.cues_) {
      EXPECT_EQ(cue.begin_, cue.end_);  // dur="indefinite"
      interval.cue_texts.push_back(cue.markup_);
    }
  }
  return result;
}

// A model in timescale 1000 with the xml and ttm namespaces bound. Its first cue is a filler
// spanning 0 to span, which sets the range the intervals must cover, and each tuple follows as a p
// cue.
ttml_t model_with(std::vector<std::tuple<uint64_t, uint64_t, std::string>> const& cues, uint64_t span) {
  ttml_t ttml(1000);
  ttml.namespaces_ = {{"http://www.w3.org/XML/1998/namespace", "xml"},
                      {"http://www.w3.org/ns/ttml#metadata", "ttm"}};
  auto& filler = ttml.cues_.emplace_back();
  filler.name_ = "filler";
  filler.end_ = span;
  for (auto const& [begin, end, text] : cues) {
    auto& cue = ttml.cues_.emplace_back();
    cue.name_ = "p";
    cue.begin_ = begin;
    cue.end_ = end;
    cue.markup_ = text;
  }
  return ttml;
}

// Rebuilds the model onto a fresh stpp track through prep_ttml.
orvex::sample_table_t prep(ttml_t ttml) {
  orvex_test::request_context_t rc;
  orvex::trak_t trak(0, orvex::fourcc("subt"));
  trak.mdia_.minf_.stbl_.stsd_.insert(orvex::fourcc("subt"),
                                      orvex::create_sample_entry(orvex::fourcc("subt"), orvex::fourcc("stpp")));
  return orvex::prep_ttml(rc.context_, std::move(ttml), std::move(trak));
}

// Each cue boundary starts a new interval, and each interval's document lists the cues active in
// it.
TEST(TtmlPrepTest, IntervalsCoverTheSpanAndHoldTheActiveCues) {
  struct {
    char const* name;
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> cues;
    uint64_t span;
    std::vector<interval_t> expected;
  } const cases[] = {
      {"one cue inside the span", {{1000, 3000, "a"}}, 5000,
       {{0, 1000, {}}, {1000, 2000, {"a"}}, {3000, 2000, {}}}},
      {"overlapping", {{0, 4000, "A"}, {2000, 6000, "B"}}, 6000,
       {{0, 2000, {"A"}}, {2000, 2000, {"A", "B"}}, {4000, 2000, {"B"}}}},
      {"equal times keep document order", {{0, 1000, "second"}, {0, 1000, "first"}}, 1000,
       {{0, 1000, {"second", "first"}}}},
      {"back to back", {{0, 1000, "a"}, {1000, 2000, "b"}}, 2000, {{0, 1000, {"a"}}, {1000, 1000, {"b"}}}},
      {"empty cues are dropped", {{500, 500, "gone"}, {0, 1000, ""}}, 1000, {{0, 1000, {}}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::sample_table_t table = prep(model_with(c.cues, c.span));
    // prep_ttml marks the rebuilt track with the no-timing kind.
    EXPECT_TRUE(orvex::has_kind(table.trak_, std::string(orvex::ttml_no_timing_scheme)));
    std::vector<interval_t> const got = intervals_of(table);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i != got.size(); ++i) {
      EXPECT_EQ(got[i].dts, c.expected[i].dts) << i;
      EXPECT_EQ(got[i].duration, c.expected[i].duration) << i;
      EXPECT_EQ(got[i].cue_texts, c.expected[i].cue_texts) << i;
    }
  }
}

// Durations are 32-bit, so one interval longer than that is cut into several samples that each
// repeat the cue.
TEST(TtmlPrepTest, LongIntervalsAreCutIntoSamplesOf32Bits) {
  // 0x1FFFFFFFF + 5 is 2^33 + 4.
  uint64_t const long_span = 0x1FFFFFFFFull + 5;
  orvex::sample_table_t table = prep(model_with({{0, long_span, "x"}}, long_span));
  std::vector<interval_t> const got = intervals_of(table);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].duration, 0xFFFFFFFFu);
  // The second piece starts where the first ends, after 2^32 - 1.
  EXPECT_EQ(got[1].dts, 0xFFFFFFFFull);
  EXPECT_EQ(got[2].duration, 6u);  // 2^33 + 4 - 2 * (2^32 - 1)
  for (auto const& g : got) EXPECT_EQ(g.cue_texts, std::vector<std::string>{"x"});

  ttml_t none(1000);
  // A model with no cues at all, not even a filler, fails prep_ttml's "first != last" check.
  expect_check_failure([&] { prep(std::move(none)); }, "first != last", "orvex::prep_ttml");
}

TEST(TtmlPrepTest, OverlappingCuesCannotMakeTheRebuildQuadratic) {
  // Every cue starts at its own time and lasts to the end: interval i holds
  // i cues, so documents and visits grow with the square of the count.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> texts, silent;
  for (uint64_t i = 0; i != 4000; ++i) {
    texts.emplace_back(i, 10000, "some subtitle text of a usual length");
    silent.emplace_back(i, 10000, "");
  }
  // Both the texted and the empty-markup versions must be refused with ORVEX_415 rather than
  // rebuilt.
  for (auto* cues : {&texts, &silent}) {
    try {
      prep(model_with(*cues, 10000));
      // Reaching this line means prep_ttml returned a track.
      ADD_FAILURE() << "rebuilt";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_415) << e.what();
    }
  }
  // A track of real size passes: 500 cues, two at a time.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> usual;
  // Each cue lasts 1500 and starts 1000 after the previous one, so at most two are active at once.
  for (uint64_t i = 0; i != 500; ++i) usual.emplace_back(i * 1000, i * 1000 + 1500, "line " + std::to_string(i));
  EXPECT_EQ(prep(model_with(usual, 500000)).fragment_samples_.size(), 1000u);
}

// A text-profile document and an image-profile document in one stpp track,
// loaded, cut into intervals and written: every written document is
// well-formed, keeps its cues' text, style and region, and the intervals
// cover the cues exactly.
TEST(TtmlPrepTest, TextAndImageDocumentsOfATrackBecomeOneDocumentPerInterval) {
  std::string const text = R"(<?xml version="1.0" encoding="UTF-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:tts="http://www.w3.org/ns/ttml#styling"
    xmlns:ttp="http://www.w3.org/ns/ttml#parameter" ttp:contentProfiles="http://www.w3.org/ns/ttml/profile/imsc1/text"
    xml:lang="en">
  <head>
    <styling><style xml:id="s1" tts:color="white"/></styling>
    <layout><region xml:id="r1" tts:origin="10% 80%" tts:extent="80% 20%"/></layout>
  </head>
  <body><div>
    <p begin="00:00:01.000" end="00:00:03.000" style="s1" region="r1">Hello<br/>there</p>
    <p begin="2s" end="4s" region="r1"><span tts:fontStyle="italic">World</span></p>
  </div></body>
</tt>)";
  std::string const image = R"(<?xml version="1.0" encoding="UTF-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:tts="http://www.w3.org/ns/ttml#styling"
    xmlns:smpte="http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt" ttp:tickRate="1000"
    xmlns:ttp="http://www.w3.org/ns/ttml#parameter">
  <head>
    <metadata><smpte:image xml:id="i1" imagetype="PNG" encoding="Base64">iVBORw0KGgo=</smpte:image></metadata>
    <layout><region xml:id="r0" tts:origin="0% 0%" tts:extent="100% 100%"/></layout>
  </head>
  <body><div begin="5000t" end="7000t" region="r0" smpte:backgroundImage="#i1"/></body>
</tt>)";
  orvex::sample_table_t table = make_table("stpp", {{0, 5000, text}, {5000, 5000, image}});
  orvex::trak_t const trak = table.trak_;
  ttml_t m = load(std::move(table));
  orvex::ttml_cue_t filler;
  filler.name_ = "filler";
  filler.end_ = 10000;
  m.cues_.insert(m.cues_.begin(), filler);
  orvex_test::request_context_t rc;
  orvex::sample_table_t rebuilt = orvex::prep_ttml(rc.context_, std::move(m), trak);

  orvex_test::temp_dir_t dir;
  struct expected_t {
    uint64_t dts;
    uint32_t duration;
    std::vector<std::string> markup;
  };
  std::vector<expected_t> const expected = {
      {0, 1000, {}},
      {1000, 1000, {"Hello<br />there"}},
      {2000, 1000, {"Hello<br />there", "<span tts:fontStyle=\"italic\">World</span>"}},
      {3000, 1000, {"<span tts:fontStyle=\"italic\">World</span>"}},
      {4000, 1000, {}},
      {5000, 2000, {""}},  // the image cue
      {7000, 3000, {}},
  };
  auto& samples = rebuilt.fragment_samples_;
  ASSERT_EQ(samples.size(), expected.size());
  std::size_t i = 0;
  for (auto const& s : samples) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.dts_, expected[i].dts);
    EXPECT_EQ(s.duration_, expected[i].duration);
    buckets_ptr_t bytes = buckets_split(samples.data_.get(), s.size_);
    uint8_t const* data = orvex::buckets_flatten(bytes.get());
    std::string const document(reinterpret_cast<char const*>(data), s.size_);
    std::string const path = dir.file("doc" + std::to_string(i) + ".ttml");
    std::ofstream(path) << document;
    auto const lint = orvex_test::run_command({"xmllint", "--noout", path});
    EXPECT_EQ(lint.status, 0) << lint.output << document;

    ttml_t const d = orvex::parse_ttml(rc.context_, std::move(bytes), false);
    std::vector<std::string> markup;
    for (auto const& cue : d.cues_) markup.push_back(cue.markup_);
    EXPECT_EQ(markup, expected[i].markup);
    if (i == 1) {
      EXPECT_EQ(d.cues_[0].attributes_.at({"", "style"}), "s1");
      EXPECT_EQ(d.cues_[0].attributes_.at({"", "region"}), "r1");
      EXPECT_EQ(d.head_.styling_.elements_.size(), 1u);
    }
    if (i == 5) {
      // The image travels with the document that shows it, under its content id.
      ASSERT_EQ(d.head_.metadata_.images_.size(), 1u);
      EXPECT_EQ(d.cues_[0].background_image(),
                "#" + d.head_.metadata_.images_[0].attributes_.at({"http://www.w3.org/XML/1998/namespace", "id"}));
      EXPECT_EQ(d.cues_[0].attributes_.at({"", "region"}), "r0");
    } else {
      EXPECT_TRUE(d.head_.metadata_.images_.empty());
    }
    ++i;
  }
}

// Each span of a cue declares a taken prefix for a new namespace: the
// parser chose each prefix by a walk of candidates against the whole map
// (2,000 spans took 6.5 s). 20,000 spans are loaded and rebuilt here.
TEST(TtmlStripTest, ANamespacePerSpanCostsLittleEach) {
  // Each span binds ttm to a new namespace, so every span clashes with the prefix already taken.
  int const n = 20000;
  std::string spans;
  for (int i = 0; i != n; ++i) spans += "<ttm:span xmlns:ttm=\"urn:" + std::to_string(i) + "\">x</ttm:span>";
  orvex_test::request_context_t rc;
  // Counting starts from the current value, because the counter is shared by all the tests.
  uint64_t const tried = orvex::work_counts.prefix_candidates_;
  orvex::sample_table_t rebuilt =
      orvex::strip_ttml_timing(rc.context_, make_table("stpp", {{0, 2000, doc("<p begin=\"0s\" end=\"1s\">" + spans + "</p>")}}));
  // A candidate or two per span; a walk from the first per span tries n * n / 2.
  EXPECT_LE(orvex::work_counts.prefix_candidates_ - tried, 3 * uint64_t{n});
  ttml_t const again = orvex::load_ttml(rc.context_, std::move(rebuilt));
  // urn:0 keeps ttm; urn:i then takes ttm(i-1), so the last, urn:19999, gets ttm19998.
  EXPECT_EQ(again.namespaces_.at("urn:0"), "ttm");
  EXPECT_EQ(again.namespaces_.at("urn:" + std::to_string(n - 1)), "ttm" + std::to_string(n - 2));
  // The metadata namespace, declared by none of the spans, takes the next.
  EXPECT_EQ(again.namespaces_.at("http://www.w3.org/ns/ttml#metadata"), "ttm" + std::to_string(n - 1));
}

// A 4 MB sample of 10,000 images, each shown by one cue: renaming the
// images walked every cue per image, and every interval's document walked
// every image (68 s for such a sample). Each document holds exactly the
// image its cue shows.
TEST(TtmlStripTest, ImagesCostWhatTheirCuesReference) {
  // n images of 200 bytes and more, each shown by one one-second cue, all in a single sample.
  int const n = 10000;
  std::string images, cues;
  std::vector<std::string> ids;
  for (int i = 0; i != n; ++i) {
    // Each image's bytes differ, and the expected id of image i is the hex FNV-1a 32 hash of them.
    std::string const bytes = "image " + std::to_string(i) + std::string(200, 'x');
    orvex::fnv1a_32 hash;
    hash.update(bytes);
    ids.push_back(to_hex_string(hash.value_));
    std::string const base64 = base64_of(bytes);
    images += "<smpte:image xml:id=\"i" + std::to_string(i) + "\" imagetype=\"PNG\" encoding=\"Base64\">" + base64 +
              "</smpte:image>";
    cues += "<div begin=\"" + std::to_string(i) + "s\" end=\"" + std::to_string(i + 1) +
            "s\" smpte:backgroundImage=\"#i" + std::to_string(i) + "\"/>";
  }
  std::string const document =
      doc(cues, "xmlns:smpte=\"" + smpte_uri + "\"", "<metadata>" + images + "</metadata>");
  // Keeps the sample above the 4 MB size this test is meant to cover.
  ASSERT_GT(document.size(), 4000000u);
  orvex_test::request_context_t rc;
  orvex::work_counts_t const before = orvex::work_counts;
  orvex::sample_table_t rebuilt = orvex::strip_ttml_timing(rc.context_, make_table("stpp", {{0, n * 1000, document}}));
  // Renaming passes the cues once; each interval's document looks at the
  // one image its cue shows.
  EXPECT_LE(orvex::work_counts.ttml_cue_visits_ - before.ttml_cue_visits_, 2 * uint64_t{n});
  EXPECT_LE(orvex::work_counts.ttml_image_visits_ - before.ttml_image_visits_, 2 * uint64_t{n});
  auto& samples = rebuilt.fragment_samples_;
  // The cues lie back to back over the sample's n * 1000, so there is one interval per cue.
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(n));
  int i = 0;
  for (auto const& s : samples) {
    buckets_ptr_t bytes = buckets_split(samples.data_.get(), s.size_);
    ttml_t const d = orvex::parse_ttml(rc.context_, std::move(bytes), false);
    ASSERT_EQ(d.cues_.size(), 1u);
    ASSERT_EQ(d.head_.metadata_.images_.size(), 1u) << i;
    // Image i, declared as xml:id "i<i>", comes back under its hash id, and only in its own cue's
    // document.
    EXPECT_EQ(d.head_.metadata_.images_[0].attributes_.at({"http://www.w3.org/XML/1998/namespace", "id"}),
              ids[i]);
    EXPECT_EQ(d.cues_[0].background_image(), "#" + ids[i]);
    ++i;
  }
}

// Thousands of samples, each with a namespace under a prefix the merged
// model holds already and an image of its own: merging looked each image
// up among all before it and walked the map per prefix candidate.
TEST(TtmlStripTest, MergingManySamplesCostsEachItsOwnSize) {
  // Every sample declares an image under the same xml:id "a" with different bytes, and binds x to
  // its own namespace.
  int const n = 4000;
  std::vector<test_sample_t> samples;
  for (int i = 0; i != n; ++i) {
    std::string const bytes = "picture " + std::to_string(i);
    std::string const image = "<smpte:image xml:id=\"a\" imagetype=\"PNG\" encoding=\"Base64\">" +
                              base64_of(bytes) + "</smpte:image>";
    samples.emplace_back(i * 1000, 1000,
                         doc("<p begin=\"0s\" end=\"1s\" smpte:backgroundImage=\"#a\"><x:b>t</x:b></p>",
                             "xmlns:smpte=\"" + smpte_uri + "\" xmlns:x=\"urn:" + std::to_string(i) + "\"",
                             "<metadata>" + image + "</metadata>"));
  }
  orvex::work_counts_t const before = orvex::work_counts;
  // dfxp is used, so each sample's 0s to 1s cue is shifted by its dts and the cues do not merge.
  ttml_t const m = load(make_table("dfxp", samples));
  // Each merged image is looked at once; each sample's namespace tries a
  // candidate or two. Looking each up among those before, or walking the
  // candidates from the first, costs n * n / 2.
  EXPECT_LE(orvex::work_counts.ttml_image_visits_ - before.ttml_image_visits_, 2 * uint64_t{n});
  EXPECT_LE(orvex::work_counts.prefix_candidates_ - before.prefix_candidates_, 3 * uint64_t{n});
  // All n images are kept, since their bytes differ, even though each one was declared as "a".
  EXPECT_EQ(m.head_.metadata_.images_.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(m.cues_.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(m.namespaces_.at("urn:0"), "x");
  EXPECT_EQ(m.namespaces_.at("urn:1"), "x0");
  // As in the span test, urn:i after the first gets x(i-1).
  EXPECT_EQ(m.namespaces_.at("urn:" + std::to_string(n - 1)), "x" + std::to_string(n - 2));
  // The last cue's markup uses the renamed prefix.
  EXPECT_EQ(m.cues_.back().markup_, "<x" + std::to_string(n - 2) + ":b>t</x" + std::to_string(n - 2) + ":b>");
}

TEST(TtmlStripTest, ATimedTrackBecomesTimeLessAndReadsBackTheSame) {
  orvex_test::request_context_t rc;
  // An empty table yields no samples and gets no no-timing kind.
  orvex::sample_table_t const empty_result = orvex::strip_ttml_timing(rc.context_, make_table("stpp", {}));
  EXPECT_TRUE(empty_result.fragment_samples_.empty());
  EXPECT_FALSE(orvex::has_kind(empty_result.trak_, std::string(orvex::ttml_no_timing_scheme)));

  orvex::sample_table_t rebuilt = orvex::strip_ttml_timing(
      rc.context_, make_table("stpp", {{0, 2500, doc("<p begin=\"1s\" end=\"3s\">a</p>")}, {2500, 2500, doc("")}}));
  EXPECT_TRUE(orvex::has_kind(rebuilt.trak_, std::string(orvex::ttml_no_timing_scheme)));
  auto const& samples = rebuilt.fragment_samples_;
  ASSERT_EQ(samples.size(), 3u);
  std::vector<std::pair<uint64_t, uint32_t>> spans;
  for (auto const& s : samples) spans.emplace_back(s.dts_, s.duration_);
  // The cue from 1s to 3s splits the track's 0 to 5000 into three: empty before it, the cue, and
  // empty to the end of the last sample at 2500 + 2500.
  EXPECT_EQ(spans, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 1000}, {1000, 2000}, {3000, 2000}}));

  // Loaded again, the cue takes its sample's span.
  ttml_t const again = orvex::load_ttml(rc.context_, std::move(rebuilt));
  ASSERT_EQ(again.cues_.size(), 1u);
  EXPECT_EQ(again.cues_[0].begin_, 1000u);
  EXPECT_EQ(again.cues_[0].end_, 3000u);
  EXPECT_EQ(again.cues_[0].markup_, "a");

  orvex::sample_table_t video = make_table("stpp", {});
  // A video handler fails strip_ttml_timing's check that the track is a subtitle track.
  video.trak_.mdia_.hdlr_.handler_type_ = orvex::fourcc("vide");
  expect_check_failure([&] { orvex::strip_ttml_timing(rc.context_, std::move(video)); },
                       "is_subtitle(sample_table.trak_)", "orvex::strip_ttml_timing");
}

}  // namespace
