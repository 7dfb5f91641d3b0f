/*
 * Tests the indent writer and the XML helpers by writing into a bucket list through a bucket
 * writer and reading the flattened bytes back as one string. The cases cover the compact and
 * indented forms of the same markup, the check that fires when more elements are closed than were
 * opened, escaping of the five XML special characters, base64 output and the XML declaration.
 */
#include "mp4_xml_util.hpp"
#include "bucket_writer.hpp"
#include "output_bucket.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace {

// Runs write against a fresh writer in the chosen form; the inner scope destroys out and writer
// before the list is flattened and read.
std::string written(bool compact, std::function<void(orvex::indent_writer_t&)> const& write) {
  buckets_ptr_t buckets(buckets_create());
  {
    orvex::bucket_writer writer(buckets.get(), 16);
    orvex::indent_writer_t out(writer, compact);
    write(out);
  }
  uint8_t const* data = orvex::buckets_flatten(buckets.get());
  return std::string(reinterpret_cast<char const*>(data), buckets_size(buckets.get()));
}

void tt_document(orvex::indent_writer_t& out) {
  out.start_element("tt").attribute("xml:lang", "en").end_start_tag();
  out.element("p", "a<b");
  out.end_element("tt", false);
}

TEST(IndentWriterTest, CompactAndIndentedForms) {
  EXPECT_EQ(written(true, tt_document), "<tt xml:lang=\"en\"><p>a&lt;b</p></tt>");
  // In the indented form each tag starts on a new line and each attribute sits on its own line two
  // spaces deeper, so p at depth one is indented by two spaces.
  EXPECT_EQ(written(false, tt_document), "\n<tt\n  xml:lang=\"en\">\n  <p>a&lt;b</p>\n</tt>");
  auto nested = [](orvex::indent_writer_t& out) {
    out.start_element("a").end_start_tag();
    out.start_element("b").attribute("x", "").end_element_no_data("b");
    out.start_element("c").end_start_tag().write_escaped("t&t").end_element("c", true);
    out.end_element("a");
  };
  EXPECT_EQ(written(true, nested), "<a><b x=\"\" /><c>t&amp;t</c></a>");
  EXPECT_EQ(written(false, nested), "\n<a>\n  <b\n    x=\"\" />\n  <c>t&amp;t</c>\n</a>");
}

TEST(IndentWriterTest, ClosingMoreThanWasOpenedFails) {
  buckets_ptr_t buckets(buckets_create());
  orvex::bucket_writer writer(buckets.get(), 16);
  orvex::indent_writer_t w(writer, true);
  // Nothing is open, so indent_ is 0 and the check fails; end_element fails before it writes
  // anything, so the size stays at 3 and indent_ stays 0 after both calls.
  expect_check_failure([&] { w.end_element_no_data("x"); }, "indent_ >= 2",
                       "orvex::indent_writer_t::end_element_no_data");
  EXPECT_EQ(buckets_size(buckets.get()), 3u);  // " />" was written first
  expect_check_failure([&] { w.end_element("x", false); }, "indent_ >= 2", "orvex::indent_writer_t::end_element");
  EXPECT_EQ(buckets_size(buckets.get()), 3u);
  EXPECT_EQ(w.indent_, 0);
}

TEST(IndentWriterTest, Escaping) {
  struct {
    std::string in, out;
  } const cases[] = {{"plain text", "plain text"},
                     {"&&&", "&amp;&amp;&amp;"},
                     {"\"'<>&", "&quot;&apos;&lt;&gt;&amp;"},
                     {"", ""}};
  for (auto const& c : cases) {
    EXPECT_EQ(written(true, [&](orvex::indent_writer_t& w) { w.write_escaped(c.in); }), c.out);
    std::ostringstream os;
    orvex::xml_escape(os, c.in.data(), c.in.data() + c.in.size());
    EXPECT_EQ(os.str(), c.out);
  }
  uint8_t const bytes[] = {'a', 'b', 'c', 'd'};
  // Four bytes give one full group of three, "YWJj", and one byte left over, "ZA", padded with two
  // equals signs.
  EXPECT_EQ(written(true, [&](orvex::indent_writer_t& w) { w.write_base64(bytes, bytes + 4); }), "YWJjZA==");
  EXPECT_EQ(orvex::xml_declaration(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
}

}  // namespace
