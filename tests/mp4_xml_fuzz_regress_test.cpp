// XML documents that fuzzing found mishandled, each cut down to the shape
// that showed the fault.
#include "mp4_xml.hpp"

#include "request_context.hpp"

#include <gtest/gtest.h>

#include <string>

// A prefix bound again on a nested element to another namespace (legal
// scoping) gave two namespaces one prefix in the collected map, so a writer
// declaring them on its root wrote the same xmlns attribute twice. The map
// stays one-to-one: the later namespace gets a free prefix ("ns" for a
// default declaration), and a namespace takes a new prefix only when it is free.
TEST(xml_fuzz_regress, collected_prefixes_stay_one_to_one) {
  std::string const doc =
      "<a xmlns=\"urn:0\" xmlns:p=\"urn:1\">"
      "<b xmlns:p=\"urn:2\"/><c xmlns=\"urn:3\"/><d xmlns:p0=\"urn:1\"/><e xmlns:q=\"urn:1\"/></a>";
  orvex_test::request_context_t rc;
  orvex::xml_parser_t parser(rc.context_, orvex::make_xml_element_parser(), true);
  parser(doc.data(), doc.data() + doc.size(), true);
  orvex::xml_namespace_prefixes_t const expected = {{"urn:0", ""},
                                                    {"urn:1", "q"},
                                                    {"urn:2", "p0"},
                                                    {"urn:3", "ns"},
                                                    {"http://www.w3.org/XML/1998/namespace", "xml"}};
  EXPECT_EQ(parser.namespace_prefixes_, expected);
}
