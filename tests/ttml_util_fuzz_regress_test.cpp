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
