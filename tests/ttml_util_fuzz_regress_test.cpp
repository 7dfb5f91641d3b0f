// TTML documents that fuzzing found mishandled, each cut down to the shape
// that showed the fault.
#include "ttml_util.hpp"

#include "bucket_writer.hpp"
#include "request_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvex::ttml_t;

buckets_ptr_t buckets_of(std::string const& text) {
  buckets_ptr_t buckets(buckets_create());
  orvex::bucket_writer(buckets.get(), 0).write_bytes(text.data(), text.size());
  return buckets;
}

std::string write_all(ttml_t const& ttml) {
  buckets_ptr_t buckets(buckets_create());
  {
    orvex::bucket_writer writer(buckets.get(), 64);
    orvex::indent_writer_t out(writer, false);
    orvex::write_ttml(ttml, out, {ttml.cues_.begin(), ttml.cues_.end()}, 0);
  }
  uint8_t const* data = orvex::buckets_flatten(buckets.get());
  return std::string(reinterpret_cast<char const*>(data), buckets_size(buckets.get()));
}

}  // namespace

// The default region is styled in the TTML styling namespace; a document
// that bound "tts" to another namespace keeps it, and the region's
// namespace gets a prefix of its own instead of a second xmlns:tts on the
// root (a duplicate attribute, so the document we wrote was not XML).
TEST(ttml_fuzz_regress, default_region_prefix_taken_by_another_namespace) {
  orvex_test::request_context_t rc;
  std::string const document =
      "<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:tts=\"urn:example:styles\">"
      "<body><div><p begin=\"1s\" end=\"2s\" tts:color=\"red\">one</p></div></body></tt>";
  ttml_t const ttml = orvex::parse_ttml(rc.context_, buckets_of(document), true);
  std::string const written = write_all(ttml);
  EXPECT_NE(written.find("xmlns:tts=\"urn:example:styles\""), std::string::npos) << written;
  EXPECT_NE(written.find("xmlns:tts0=\"http://www.w3.org/ns/ttml#styling\""), std::string::npos) << written;
  EXPECT_NE(written.find("tts0:origin=\"10% 85%\""), std::string::npos) << written;

  ttml_t const again = orvex::parse_ttml(rc.context_, buckets_of(written), false);
  ASSERT_EQ(again.head_.layout_.elements_.size(), 1u);
  EXPECT_EQ(again.head_.layout_.elements_[0].at({std::string(orvex::ttml_styling_ns), "extent"}), "80% 10%");
  ASSERT_EQ(again.cues_.size(), 1u);
  EXPECT_EQ(again.cues_[0].attributes_.at({"urn:example:styles", "color"}), "red");
}

// A cue that binds "tts" again to another namespace: the written document
// declares each namespace once, under prefixes of its own, and parses again.
TEST(ttml_fuzz_regress, prefix_bound_again_on_a_cue) {
  orvex_test::request_context_t rc;
  std::string const document =
      "<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:tts=\"http://www.w3.org/ns/ttml#styling\">"
      "<body><div><p begin=\"1s\" end=\"2s\" xmlns:tts=\"urn:example:other\" tts:x=\"1\">one</p>"
      "</div></body></tt>";
  ttml_t const ttml = orvex::parse_ttml(rc.context_, buckets_of(document), false);
  std::string const written = write_all(ttml);
  ttml_t const again = orvex::parse_ttml(rc.context_, buckets_of(written), false);
  ASSERT_EQ(again.cues_.size(), 1u);
  EXPECT_EQ(again.cues_[0].attributes_.at({"urn:example:other", "x"}), "1");
}

// Markup keeps the names the document wrote; when the document later binds
// the same namespace under another prefix (the one the root then declares),
// markup and wrappers written with the first prefix are renamed to it, so
// that the written document binds every prefix it uses.
TEST(ttml_fuzz_regress, markup_follows_a_namespace_bound_again_under_another_prefix) {
  orvex_test::request_context_t rc;
  std::string const document =
      "<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:tts=\"http://www.w3.org/ns/ttml#styling\" "
      "xmlns:e=\"urn:example:wrap\"><body><e:w><div>"
      "<p begin=\"1s\" end=\"2s\"><span tts:fontStyle=\"italic\">one</span></p>"
      "<p begin=\"2s\" end=\"3s\" xmlns:s2=\"http://www.w3.org/ns/ttml#styling\" "
      "xmlns:e2=\"urn:example:wrap\"><span s2:color=\"red\">two</span></p>"
      "</div></e:w></body></tt>";
  ttml_t const ttml = orvex::parse_ttml(rc.context_, buckets_of(document), false);
  ASSERT_EQ(ttml.cues_.size(), 2u);
  EXPECT_EQ(ttml.cues_[0].markup_, "<span s2:fontStyle=\"italic\">one</span>");
  EXPECT_EQ(ttml.cues_[1].markup_, "<span s2:color=\"red\">two</span>");
  ASSERT_FALSE(ttml.wrappers_.empty());
  EXPECT_EQ(ttml.wrappers_[0].name_, "e2:w");

  std::string const written = write_all(ttml);
  ttml_t const again = orvex::parse_ttml(rc.context_, buckets_of(written), false);
  ASSERT_EQ(again.cues_.size(), 2u);
  EXPECT_EQ(again.cues_[0].markup_, ttml.cues_[0].markup_);
}
