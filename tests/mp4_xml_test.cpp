#include "mp4_xml.hpp"
#include "bucket_writer.hpp"
#include "mp4_xml_util.hpp"
#include "output_bucket.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvex::xml_element_parser;

// Writes every event it sees back as markup (compact), so that what the
// parser delivered can be compared as text. The root writes nothing itself.
struct copy_parser : xml_element_parser {
  explicit copy_parser(orvex::indent_writer_t& out, std::string* log) : out_(out), log_(log) {}

  std::unique_ptr<xml_element_parser> on_child_element(char const* name, uint32_t length,
                                                       char const** attributes) override {
    EXPECT_EQ(length, std::strlen(name));
    out_.start_element(name);
    for (char const** a = attributes; *a; a += 2) out_.attribute(a[0], a[1]);
    out_.end_start_tag();
    return std::make_unique<copy_parser>(out_, log_);
  }
  void on_character_data(char const* first, char const* last) override { out_.write_escaped(first, last); }
  void on_end_element(char const* name) override {
    if (name == nullptr) {
      *log_ += "[end of document]";
      return;
    }
    out_.end_element(name, true);
  }
  void on_start_namespace_decl(char const* prefix, char const* uri) override {
    *log_ += std::string("[ns ") + prefix + "=" + uri + "]";
  }
  void on_end_namespace_decl(char const* prefix) override { *log_ += std::string("[/ns ") + prefix + "]"; }

  orvex::indent_writer_t& out_;
  std::string* log_;
};

struct copy_result_t {
  std::string text;
  std::string log;
  orvex::xml_namespace_prefixes_t prefixes;
};

// Parses the document fed in pieces of `piece` bytes (0: whole).
copy_result_t copy_document(std::string const& document, bool namespaces, std::size_t piece = 0) {
  orvex_test::request_context_t rc;
  buckets_ptr_t buckets(buckets_create());
  copy_result_t result;
  {
    orvex::bucket_writer writer(buckets.get(), 64);
    orvex::indent_writer_t out(writer, true);
    orvex::xml_parser_t parser(rc.context_, std::make_unique<copy_parser>(out, &result.log), namespaces);
    char const* p = document.data();
    char const* const end = p + document.size();
    if (piece != 0)
      for (; end - p > static_cast<std::ptrdiff_t>(piece); p += piece) parser(p, p + piece, false);
    parser(p, end, true);
    result.prefixes = std::move(parser.namespace_prefixes_);
  }
  uint8_t const* data = orvex::buckets_flatten(buckets.get());
  result.text.assign(reinterpret_cast<char const*>(data), buckets_size(buckets.get()));
  return result;
}

std::string const document =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!-- a comment -->\n"
    "<doc b=\"2\" a=\"1 &amp; &lt;3&gt;\" c='&quot;'>"
    "<p>x &amp; y<!-- inside -->z&#x41;&#66;</p>"
    "<q><![CDATA[<raw> & stuff]]></q>"
    "<e/>"
    "</doc>";

TEST(XmlParserTest, EventsCarryAttributesInOrderAndResolvedText) {
  std::string const expected =
      "<doc b=\"2\" a=\"1 &amp; &lt;3&gt;\" c=\"&quot;\"><p>x &amp; yzAB</p>"
      "<q>&lt;raw&gt; &amp; stuff</q><e></e></doc>";
  copy_result_t const whole = copy_document(document, false);
  EXPECT_EQ(whole.text, expected);
  EXPECT_EQ(whole.log, "[end of document]");
  // The written form parses to itself, and any cut into pieces gives the same.
  EXPECT_EQ(copy_document(whole.text, false).text, expected);
  for (std::size_t piece : {1, 2, 7}) EXPECT_EQ(copy_document(document, false, piece).text, expected);
}

TEST(XmlParserTest, NamespacedNamesAndThePrefixMap) {
  std::string const doc =
      "<p:x xmlns:p=\"u\" xmlns=\"d\" p:a=\"1\" b=\"2\"><y/><q:z xmlns:q=\"u\"/><w xmlns=\"u\"/></p:x>";
  copy_result_t const r = copy_document(doc, true);
  EXPECT_EQ(r.text, "<u|x|p u|a|p=\"1\" b=\"2\"><d|y></d|y><u|z|q></u|z|q><u|w></u|w></u|x|p>");
  EXPECT_EQ(r.log, "[ns p=u][ns =d][ns q=u][/ns q][ns =u][/ns ][/ns ][/ns p][end of document]");
  // u was bound to p, then to q; its default declaration kept q.
  orvex::xml_namespace_prefixes_t const expected = {
      {"d", ""}, {"http://www.w3.org/XML/1998/namespace", "xml"}, {"u", "q"}};
  EXPECT_EQ(r.prefixes, expected);
}

TEST(XmlParserTest, MatchNamespace) {
  std::string const name = "u|x|p";
  char const* p = name.c_str();
  uint32_t length = static_cast<uint32_t>(name.size());
  EXPECT_TRUE(orvex::xml_match_namespace(p, length, "u", 1));
  EXPECT_EQ(std::string(p, length), "x");
  EXPECT_EQ(std::string(p), "x|p");

  std::string const other = "uv|x";
  p = other.c_str();
  length = 4;
  EXPECT_FALSE(orvex::xml_match_namespace(p, length, "u", 1));
  EXPECT_EQ(p, other.c_str());
  EXPECT_EQ(length, 4u);
  std::string const bare = "u";
  p = bare.c_str();
  length = 1;
  EXPECT_FALSE(orvex::xml_match_namespace(p, length, "u", 1));
  std::string const no_prefix = "uri|local";
  p = no_prefix.c_str();
  length = 9;
  EXPECT_TRUE(orvex::xml_match_namespace(p, length, "uri", 3));
  EXPECT_EQ(std::string(p, length), "local");
}

TEST(XmlParserTest, UniquePrefix) {
  orvex::xml_namespace_prefixes_t prefixes;
  EXPECT_EQ(orvex::xml_unique_prefix(prefixes, "b"), "b");
  prefixes["u1"] = "b";
  EXPECT_EQ(orvex::xml_unique_prefix(prefixes, "b"), "b0");
  prefixes["u2"] = "b0";
  prefixes["u3"] = "b1";
  prefixes["u4"] = "b2";
  EXPECT_EQ(orvex::xml_unique_prefix(prefixes, "b"), "b3");
  EXPECT_FALSE(orvex::xml_prefix_in_use(prefixes, "b00"));
  for (char d = '3'; d <= '9'; ++d) prefixes[std::string("v") + d] = std::string("b") + d;
  EXPECT_FALSE(orvex::xml_prefix_in_use(prefixes, orvex::xml_unique_prefix(prefixes, "b")));
}

// The prefix map as the parser built it before it kept an index: every
// question answered by a walk of the map. The index must choose alike.
struct reference_prefixes_t {
  bool in_use(std::string const& prefix) const {
    for (auto const& entry : map)
      if (entry.second == prefix) return true;
    return false;
  }
  std::string unique(std::string const& base) const {
    if (!in_use(base)) return base;
    for (uint32_t n = 0;; ++n)
      if (!in_use(base + std::to_string(n))) return base + std::to_string(n);
  }
  void declare(char const* prefix, std::string const& uri) {
    std::string const wanted = prefix ? prefix : "";
    auto const known = map.find(uri);
    if (known == map.end())
      map.emplace(uri, in_use(wanted) ? unique(wanted.empty() ? "ns" : wanted) : wanted);
    else if (prefix != nullptr && !in_use(wanted))
      known->second = wanted;
  }

  orvex::xml_namespace_prefixes_t map = {{"http://www.w3.org/XML/1998/namespace", "xml"}};
};

orvex::xml_namespace_prefixes_t parse_prefixes(std::string const& doc) {
  orvex_test::request_context_t rc;
  orvex::xml_parser_t parser(rc.context_, orvex::make_xml_element_parser(), true);
  parser(doc.data(), doc.data() + doc.size(), true);
  return std::move(parser.namespace_prefixes_);
}

// Prefixes that collide with each other's candidates (p1 is p's second
// candidate, p10 its eleventh and p1's first), default declarations, and
// namespaces bound again under a free prefix, which frees the old one.
TEST(XmlParserTest, ChosenPrefixesMatchAWalkOfTheMap) {
  char const* const prefixes[] = {nullptr, "p", "p0", "p1", "p2", "p10", "p11", "p01", "ns", "ns0", "q", "q1"};
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    uint32_t state = seed;
    auto next = [&](uint32_t n) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % n;
    };
    reference_prefixes_t reference;
    std::string doc = "<r>";
    for (int i = 0; i != 3000; ++i) {
      char const* const prefix = prefixes[next(std::size(prefixes))];
      std::string const uri = "urn:" + std::to_string(next(40));
      doc += prefix ? "<e xmlns:" + std::string(prefix) + "=\"" + uri + "\"/>" : "<e xmlns=\"" + uri + "\"/>";
      reference.declare(prefix, uri);
    }
    doc += "</r>";
    EXPECT_EQ(parse_prefixes(doc), reference.map);
  }
}

// One declaration after another of a taken prefix tries a candidate or two
// each (a free one from the last tried on, or a hole), not every candidate
// checked against the whole map, which makes 79 KB take 56 s.
TEST(XmlParserTest, ManyDeclarationsOfOnePrefixStayLinear) {
  uint32_t const n = 20000;  // about 0.5 MB
  uint64_t const tried = orvex::work_counts.prefix_candidates_;
  std::string same = "<r>", distinct = "<r>";
  for (uint32_t i = 0; i != n; ++i) {
    same += "<a xmlns:p=\"urn:" + std::to_string(i) + "\"/>";
    distinct += "<a xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"/>";
  }
  same += "</r>";
  distinct += "</r>";
  orvex::xml_namespace_prefixes_t const collected = parse_prefixes(same);
  ASSERT_EQ(collected.size(), n + 1);
  EXPECT_EQ(collected.at("urn:0"), "p");
  EXPECT_EQ(collected.at("urn:1"), "p0");
  EXPECT_EQ(collected.at("urn:" + std::to_string(n - 1)), "p" + std::to_string(n - 2));
  EXPECT_EQ(parse_prefixes(distinct).size(), n + 1);

  // Prefixes freed below the walk are taken first, lowest first: urn:i+1
  // moves from p<i> to q<i>, and the next new namespace takes p<i>.
  std::string holes = same.substr(0, same.size() - 4);
  for (uint32_t i = 0; i + 1 < n; ++i)
    holes += "<a xmlns:q" + std::to_string(i) + "=\"urn:" + std::to_string(i + 1) + "\"/><a xmlns:p=\"urn:new" +
             std::to_string(i) + "\"/>";
  holes += "</r>";
  orvex::xml_namespace_prefixes_t const refilled = parse_prefixes(holes);
  EXPECT_EQ(refilled.at("urn:1"), "q0");
  EXPECT_EQ(refilled.at("urn:new0"), "p0");
  EXPECT_EQ(refilled.at("urn:new" + std::to_string(n - 2)), "p" + std::to_string(n - 2));
  EXPECT_EQ(orvex::xml_unique_prefix(refilled, "p"), "p" + std::to_string(n - 1));
  // Two parses of n declarations of a taken prefix, two candidates each,
  // and one walk of a fresh map: 5 n. A walk from the first candidate per
  // declaration tries n * n / 2.
  EXPECT_LE(orvex::work_counts.prefix_candidates_ - tried, 6 * uint64_t{n});
}

// Expat parses a token that a call leaves unfinished again with the next
// call: a 16 MB comment or attribute value in 4 KB buckets took minutes
// when each bucket was one call (4096 calls, each parsing the token so far
// again). Blocks of at least what went before reach Expat in a number of
// calls that grows with the logarithm of the size: 64 KiB, then doubling,
// about a dozen calls. The events stay those of the whole document.
TEST(XmlParserTest, LongTokensInManySmallBucketsStayLinear) {
  std::string const filler(16 << 20, 'x');
  for (std::string const& doc : {"<r><!--" + filler + "--><e/></r>", "<r a=\"" + filler + "\"><e/></r>"}) {
    uint64_t const calls = orvex::work_counts.expat_calls_;
    buckets_ptr_t buckets(buckets_create());
    for (std::size_t at = 0; at < doc.size(); at += 4096)
      buckets_push_back(buckets.get(),
                        bucket_heap_create(doc.data() + at, std::min<std::size_t>(4096, doc.size() - at)).release());
    std::string log;
    {
      orvex_test::request_context_t rc;
      buckets_ptr_t out(buckets_create());
      orvex::bucket_writer writer(out.get(), 64);
      orvex::indent_writer_t indent(writer, true);
      orvex::xml_parser_t parser(rc.context_, std::make_unique<copy_parser>(indent, &log), false);
      parser(buckets.get(), true);
    }
    EXPECT_EQ(log, "[end of document]");
    EXPECT_LE(orvex::work_counts.expat_calls_ - calls, 20u);
  }
}

// A root whose children skip themselves with a log line.
struct warning_root : xml_element_parser {
  std::unique_ptr<xml_element_parser> on_child_element(char const*, uint32_t, char const**) override {
    return std::make_unique<orvex::xml_warning_element_parser>();
  }
};

TEST(XmlParserTest, IgnoredElementsAreLoggedByVerbosityAndWarningFlag) {
  struct {
    int32_t verbose, xml_warnings;
    std::vector<int32_t> levels;
  } const cases[] = {{3, 0, {}}, {0, 1, {LOG_LEVEL_WARNING}}, {4, 0, {LOG_LEVEL_DEBUG}}};
  for (auto const& c : cases) {
    orvex_test::request_context_t rc(c.verbose);
    rc.context_.xml_warnings_ = c.xml_warnings;
    std::string const doc = "<a>\n  <b/></a>";
    orvex::xml_parser_t parser(rc.context_, std::make_unique<warning_root>(), false);
    parser(doc.data(), doc.data() + doc.size(), true);
    EXPECT_EQ(rc.levels_, c.levels);
    if (!c.levels.empty()) {
      EXPECT_EQ(rc.lines_.front(), "XML parser ignoring element a at line 1 col 0");
    }
  }
}

// A root over a container whose children throw at their start or end:
// k1 and k2 throw library exceptions, k3 another one, null is no parser.
struct throwing_root : xml_element_parser {
  struct child : xml_element_parser {
    explicit child(int kind) : kind_(kind) {}
    void on_end_element(char const*) override {
      if (kind_ == 1) throw orvex::exception(ORVEX_415, "first failure");
      if (kind_ == 2) throw orvex::exception(ORVEX_404, "second failure");
      if (kind_ == 3) throw std::runtime_error("not ours");
    }
    int kind_;
  };
  struct container : xml_element_parser {
    std::unique_ptr<xml_element_parser> on_child_element(char const* name, uint32_t, char const**) override {
      if (std::string(name) == "null") return nullptr;
      return std::make_unique<child>(name[1] - '0');
    }
  };
  std::unique_ptr<xml_element_parser> on_child_element(char const*, uint32_t, char const**) override {
    return std::make_unique<container>();
  }
  void on_end_element(char const* name) override {
    EXPECT_EQ(name, nullptr);
    ++ends_;
  }
  int ends_ = 0;
};

TEST(XmlParserTest, FailuresInsideElementParsersStopTheParse) {
  orvex_test::request_context_t rc;
  struct {
    char const* doc;
    int32_t code;
    std::string message;
  } const cases[] = {
      {"<r><k1/><k2/><k0/></r>", ORVEX_415, "first failure. parsing aborted @ line 1 col 8"},
      {"<r><k3/></r>", ORVEX_STD_EXCEPTION, "not ours. parsing aborted @ line 1 col 8"},
      {"<r><null/></r>", ORVEX_500, "'p'"},
      {"<r><k1>", ORVEX_400, "@ line 1"},  // cut: the failing end is never reached
      {"<r><k0></r>", ORVEX_400, "mismatched tag @ line 1 col 9"},
      {"", ORVEX_400, "no element found @ line 1 col 0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.doc);
    auto* root = new throwing_root;
    orvex::xml_parser_t parser(rc.context_, std::unique_ptr<xml_element_parser>(root), false);
    std::string const doc = c.doc;
    try {
      parser(doc.data(), doc.data() + doc.size(), true);
      ADD_FAILURE() << "no exception";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(root->ends_, 0);  // the end of the document was never reached
  }
}

TEST(XmlParserTest, EmptyDocumentElementAndBuckets) {
  orvex_test::request_context_t rc;
  auto* root = new throwing_root;
  orvex::xml_parser_t parser(rc.context_, std::unique_ptr<xml_element_parser>(root), false);
  buckets_ptr_t buckets(buckets_create());
  buckets->head_->insert_before(bucket_heap_create("<k0>", 4).release());
  buckets->head_->insert_before(bucket_heap_create("</k0>", 5).release());
  parser(buckets.get(), true);
  EXPECT_EQ(root->ends_, 1);
  EXPECT_EQ(parser.xml_stack_.size(), 1u);

  // An empty list with final set is one final parse of nothing.
  orvex::xml_parser_t empty(rc.context_, std::make_unique<throwing_root>(), false);
  buckets_ptr_t none(buckets_create());
  expect_error([&] { empty(none.get(), true); }, ORVEX_400, "no element found @ line 1 col 0");
}

TEST(XmlParserTest, MalformedDocumentsFail) {
  orvex_test::request_context_t rc;
  std::string const malformed[] = {"<a><b></a>", "<a>", "<a x=1/>", "<a>&undefined;</a>", "<a/><b/>",
                                   "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xff\xfe</a>"};
  for (std::string const& doc : malformed) {
    SCOPED_TRACE(doc);
    orvex::xml_parser_t parser(rc.context_, std::make_unique<xml_element_parser>(), false);
    EXPECT_THROW(parser(doc.data(), doc.data() + doc.size(), true), orvex::exception);
  }
  // Every cut of a document is incomplete.
  for (std::size_t n = 0; n + 1 < document.size(); ++n) {
    orvex::xml_parser_t parser(rc.context_, std::make_unique<xml_element_parser>(), false);
    try {
      parser(document.data(), document.data() + n, true);
      ADD_FAILURE() << n;
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_400) << n;
    }
  }
}

TEST(XmlParserTest, EntityExpansionIsBounded) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i != 10; ++i)
    doc += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int j = 0; j != 10; ++j) refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  doc += "]><l>&l9;</l>";
  orvex_test::request_context_t rc;
  std::string text;
  struct text_root : xml_element_parser {
    explicit text_root(std::string* t) : t_(t) {}
    std::unique_ptr<xml_element_parser> on_child_element(char const*, uint32_t, char const**) override {
      return std::make_unique<orvex::xml_element_string>(t_);
    }
    std::string* t_;
  };
  orvex::xml_parser_t parser(rc.context_, std::make_unique<text_root>(&text), false);
  try {
    parser(doc.data(), doc.data() + doc.size(), true);
    ADD_FAILURE() << "a billion laughs were expanded";
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_400);
    EXPECT_NE(std::string(e.what()).find("amplification"), std::string::npos) << e.what();
  }
  // The work is the text expanded: refused after a few MiB of it, not 30 GB.
  EXPECT_LT(text.size(), 64u << 20);
}

TEST(XmlParserTest, LeafParsersCollectTextAndBase64) {
  orvex_test::request_context_t rc;
  std::string text = "kept:";
  buckets_ptr_t bytes(buckets_create());
  struct leaf_root : xml_element_parser {
    leaf_root(std::string* t, buckets_t* b) : t_(t), b_(b) {}
    std::unique_ptr<xml_element_parser> on_child_element(char const* name, uint32_t, char const**) override {
      if (name[0] == 's') return std::make_unique<orvex::xml_element_string>(t_);
      if (name[0] == 'b') return std::make_unique<orvex::xml_element_base64_to_buckets>(b_);
      return std::make_unique<leaf_root>(t_, b_);
    }
    std::string* t_;
    buckets_t* b_;
  };
  std::string const doc = "<r><s>a<x>hidden</x>b&amp;</s><b>SGVs\n bG8=</b></r>";
  orvex::xml_parser_t parser(rc.context_, std::make_unique<leaf_root>(&text, bytes.get()), false);
  parser(doc.data(), doc.data() + doc.size(), true);
  EXPECT_EQ(text, "kept:ab&");
  uint8_t const* data = orvex::buckets_flatten(bytes.get());
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(data), buckets_size(bytes.get())), "Hello");

  std::string const bad = "<r><b>SGVsb</b></r>";
  orvex::xml_parser_t failing(rc.context_, std::make_unique<leaf_root>(&text, bytes.get()), false);
  try {
    failing(bad.data(), bad.data() + bad.size(), true);
    ADD_FAILURE();
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_415) << e.what();
  }
}

}  // namespace
