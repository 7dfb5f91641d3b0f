/*
 * Checks the TTML writer by rendering in-memory `ttml_t` models to text and comparing the result.
 * `write` renders a chosen range of cues into a fresh bucket chain, and `write_all` renders every
 * cue. The document layout is checked with an empty and a full cue range, along with the time
 * forms chosen by the `form` argument and the check that fails on an attribute whose namespace has
 * no prefix. It also covers when SMPTE information and image elements appear. The last test parses
 * a sample, writes it, has xmllint accept it, parses it again and writes it once more, expecting
 * the same text.
 */
#include "ttml_util.hpp"
#include "bucket_writer.hpp"
#include "independent_readers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using orvex::ttml_t;

// The URIs key `namespaces_` and make the first half of each attribute name. A URI missing from
// `namespaces_` has no prefix to write under.
std::string const ttml_uri = "http://www.w3.org/ns/ttml";
std::string const ttm_uri = "http://www.w3.org/ns/ttml#metadata";
std::string const xml_uri = "http://www.w3.org/XML/1998/namespace";
std::string const smpte_uri = "http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt";

// `cues` may be any subrange of `ttml.cues_`, and an empty one yields a bare `tt` element.
std::string write(ttml_t const& ttml, orvex::ttml_cues_range_t cues, int form = 0) {
  buckets_ptr_t buckets(buckets_create());
  {
    // The writers live in this inner block so that they are destroyed before the buckets are
    // flattened and measured, so any output they hold until then is counted.
    orvex::bucket_writer writer(buckets.get(), 64);
    orvex::indent_writer_t out(writer, true);
    orvex::write_ttml(ttml, out, cues, form);
  }
  uint8_t const* data = orvex::buckets_flatten(buckets.get());
  // The flattened bytes are copied into the string with the chain's total size as the length, so
  // no terminator is relied on.
  return std::string(reinterpret_cast<char const*>(data), buckets_size(buckets.get()));
}

std::string write_all(ttml_t const& ttml, int form = 0) { return write(ttml, {ttml.cues_.begin(), ttml.cues_.end()}, form); }

// The model has a default namespace, the `ttm` and `xml` prefixes, one `div` wrapper and two `p`
// cues. Cue 0 begins at 0 and cue 1 at 1000. Each lasts 3723500 units, which with the 1000 given
// to `ttml_t` reads as 01:02:03.500 in clock form.
ttml_t two_cue_model() {
  ttml_t ttml(1000);
  ttml.namespaces_ = {{ttml_uri, ""}, {ttm_uri, "ttm"}, {xml_uri, "xml"}};
  ttml.wrappers_.push_back({"div", {}});
  for (int i = 0; i != 2; ++i) {
    auto& cue = ttml.cues_.emplace_back();
    cue.name_ = "p";
    cue.begin_ = 1000u * static_cast<uint64_t>(i);
    cue.end_ = cue.begin_ + 3723500;
    cue.markup_ = i ? "b" : "a";
  }
  // Attributes are keyed by (namespace URI, local name). The layout test shows them written as
  // region, style, xml:id whatever order they are given in here.
  ttml.cues_[0].attributes_ = {{{"", "style"}, "s"}, {{xml_uri, "id"}, "c1"}, {{"", "region"}, "r"}};
  return ttml;
}

// An empty cue range writes only `tt` with the default namespace. With cues, `xmlns:ttm` is
// declared but the `xml` prefix is not. The head gets empty metadata, styling and layout. Form 0
// gives each cue `dur="indefinite"` and no begin or end.
TEST(TtmlWriterTest, DocumentLayout) {
  ttml_t const ttml = two_cue_model();
  EXPECT_EQ(write(ttml, {ttml.cues_.begin(), ttml.cues_.begin()}), "<tt xmlns=\"http://www.w3.org/ns/ttml\" />");
  EXPECT_EQ(write_all(ttml),
            "<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:ttm=\"http://www.w3.org/ns/ttml#metadata\">"
            "<head><metadata><ttm:title></ttm:title><ttm:desc></ttm:desc><ttm:copyright></ttm:copyright></metadata>"
            "<styling></styling><layout></layout></head><body><div>"
            "<p dur=\"indefinite\" region=\"r\" style=\"s\" xml:id=\"c1\">a</p><p dur=\"indefinite\">b</p>"
            "</div></body></tt>");
}

// Form 1 is clock time and form 2 is seconds with six decimals. For example, (2^33 + 5) ms is
// 8589934.597 s, which is 2386 h and 334.597 s, so 2386:05:34.597. 1500 µs shows as .001, so the
// half millisecond is not rounded up.
TEST(TtmlWriterTest, TimeForms) {
  EXPECT_EQ(orvex::format_ttml_time(1, 3723500, 1000), "01:02:03.500");
  EXPECT_EQ(orvex::format_ttml_time(2, 3723500, 1000), "3723.500000s");
  EXPECT_EQ(orvex::format_ttml_time(2, 12500000, 1000000), "12.500000s");
  EXPECT_EQ(orvex::format_ttml_time(1, (1ull << 33) + 5, 1000), "2386:05:34.597");
  EXPECT_EQ(orvex::format_ttml_time(1, 1500, 1000000), "00:00:00.001");
  ttml_t const ttml = two_cue_model();
  std::string const clock = write_all(ttml, 1);
  // In clock form, cue 0 is written with `begin` 0 and `end` 3723500 ms, and no `dur="indefinite"`
  // appears anywhere.
  EXPECT_NE(clock.find("<p begin=\"00:00:00.000\" end=\"01:02:03.500\" region=\"r\""), std::string::npos) << clock;
  EXPECT_EQ(clock.find("indefinite"), std::string::npos);
}

TEST(TtmlWriterTest, UnknownNamespacesFail) {
  ttml_t ttml = two_cue_model();
  // The namespace key `urn:unknown` is not in `namespaces_`, so writing cue 1 trips the check in
  // `qualified_name`.
  ttml.cues_[1].attributes_[{"urn:unknown", "x"}] = "1";
  expect_check_failure([&] { write_all(ttml); }, "iter != namespaces.end()",
                       "orvex::qualified_name");
}

// SMPTE elements need an `smpte` prefix in `namespaces_`. Once there is one, `smpte:information`
// opens the head and only images named by a written cue's `backgroundImage` are emitted. The bytes
// "abc" come out as Base64 "YWJj".
TEST(TtmlWriterTest, SmpteElementsOnlyWithTheirNamespaceAndImagesOnlyWhenReferenced) {
  ttml_t ttml = two_cue_model();
  ttml.head_.information_[{smpte_uri, "mode"}] = "Enhanced";
  for (char const* id : {"AAAA0001", "AAAA0002"}) {
    auto& image = ttml.head_.metadata_.images_.emplace_back();
    image.attributes_[{xml_uri, "id"}] = id;
    image.attributes_[{"", "imagetype"}] = "PNG";
    orvex::bucket_writer(image.data_.get(), 0).write_bytes("abc", 3);
  }
  // At this point no cue references an image and no prefix exists, so neither the information nor
  // the images appear.
  EXPECT_EQ(write_all(ttml).find("smpte"), std::string::npos);  // no prefix for it: nothing written
  ttml.cues_[1].attributes_[{smpte_uri, "backgroundImage"}] = "#AAAA0002";

  ttml.namespaces_[smpte_uri] = "smpte";
  std::string const with = write_all(ttml);
  EXPECT_NE(with.find("<head><smpte:information smpte:mode=\"Enhanced\" /><metadata>"), std::string::npos) << with;
  EXPECT_EQ(with.find("AAAA0001"), std::string::npos);
  EXPECT_NE(with.find("<smpte:image encoding=\"Base64\" imagetype=\"PNG\" xml:id=\"AAAA0002\">YWJj</smpte:image>"),
            std::string::npos)
      << with;
  // The first cue alone references no image.
  EXPECT_EQ(write(ttml, {ttml.cues_.begin(), ttml.cues_.begin() + 1}).find("smpte:image"), std::string::npos);
}

// In the style of the published TTML1 examples: nested spans, br, styles.
std::string const sample = R"(<?xml version="1.0" encoding="utf-8"?>
<tt xml:lang="en" xmlns="http://www.w3.org/ns/ttml" xmlns:tts="http://www.w3.org/ns/ttml#styling"
    xmlns:ttm="http://www.w3.org/ns/ttml#metadata">
  <head>
    <metadata><ttm:title>Timed Text TTML Example</ttm:title><ttm:copyright>The Authors</ttm:copyright></metadata>
    <styling>
      <style xml:id="s1" tts:color="white" tts:fontFamily="proportionalSansSerif" tts:fontSize="22px"/>
      <style xml:id="s2" style="s1" tts:color="yellow"/>
    </styling>
    <layout><region xml:id="subtitleArea" style="s1" tts:extent="560px 62px" tts:origin="40px 40px"/></layout>
  </head>
  <body region="subtitleArea">
    <div>
      <p xml:id="subtitle1" begin="0.76s" end="3.45s">It seems a paradox, does it not,</p>
      <p xml:id="subtitle2" begin="5.0s" end="10.0s">that the image formed on<br/>the Retina should be inverted?</p>
      <p xml:id="subtitle3" begin="10.0s" end="16.0s" style="s2">It is puzzling, <span tts:fontStyle="italic">why</span> is it<br/>we do not see things upside-down?</p>
      <p begin="17s" end="18s">a&amp;b&lt;c <span tts:color="a&amp;b&lt;c"/></p>
    </div>
  </body>
</tt>)";

// The sample's escaped text survives parsing as markup, with entities kept and empty elements
// written as " />". Form 2 output must satisfy xmllint. A second parse must match cues, styling,
// layout, title and the `tt` and `body` attributes.
TEST(TtmlWriterTest, ParsedDocumentsAreWrittenWellFormedAndReadBackTheSame) {
  orvex_test::request_context_t rc;
  buckets_ptr_t input(buckets_create());
  orvex::bucket_writer(input.get(), 0).write_bytes(sample.data(), sample.size());
  ttml_t const ttml = orvex::parse_ttml(rc.context_, std::move(input), false);
  ASSERT_EQ(ttml.cues_.size(), 4u);
  EXPECT_EQ(ttml.cues_[3].markup_, "a&amp;b&lt;c <span tts:color=\"a&amp;b&lt;c\" />");

  std::string const written = orvex::xml_declaration() + write_all(ttml, 2);
  orvex_test::temp_dir_t dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint reads it.
  std::ofstream(dir.file("out.ttml")) << written;
  auto const lint = orvex_test::run_command({"xmllint", "--noout", dir.file("out.ttml")});
  EXPECT_EQ(lint.status, 0) << lint.output << written;

  buckets_ptr_t again(buckets_create());
  orvex::bucket_writer(again.get(), 0).write_bytes(written.data(), written.size());
  ttml_t const reread = orvex::parse_ttml(rc.context_, std::move(again), false);
  ASSERT_EQ(reread.cues_.size(), ttml.cues_.size());
  for (std::size_t i = 0; i != ttml.cues_.size(); ++i) {
    EXPECT_EQ(reread.cues_[i].markup_, ttml.cues_[i].markup_);
    EXPECT_EQ(reread.cues_[i].attributes_, ttml.cues_[i].attributes_);
    EXPECT_EQ(reread.cues_[i].begin_, ttml.cues_[i].begin_);
    EXPECT_EQ(reread.cues_[i].end_, ttml.cues_[i].end_);
  }
  EXPECT_EQ(reread.head_.styling_.elements_, ttml.head_.styling_.elements_);
  EXPECT_EQ(reread.head_.layout_.elements_, ttml.head_.layout_.elements_);
  EXPECT_EQ(reread.head_.metadata_.title_, "Timed Text TTML Example");
  EXPECT_EQ(reread.tt_attributes_, ttml.tt_attributes_);
  EXPECT_EQ(reread.body_attributes_, ttml.body_attributes_);
  // Written once more, the document is the same text.
  EXPECT_EQ(orvex::xml_declaration() + write_all(reread, 2), written);
}

}  // namespace
