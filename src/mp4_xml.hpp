// XML reading on Expat: a parser that hands every element to an element
// parser on a stack, so that a document format is read by one small class
// per element kind. Failures inside the element parsers are kept and raised
// as one library exception after Expat returns; they never cross Expat.
#pragma once

#include "mp4_process.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

struct buckets_t;
struct XML_ParserStruct;

namespace orvex {

// The base of every element parser: it handles one element, from its start
// tag (created by its parent's on_child_element) to its end tag. The
// defaults skip the element and everything inside it.
struct xml_element_parser {
  virtual ~xml_element_parser() = default;
  // A namespace declaration made on the child element that starts next.
  virtual void on_start_namespace_decl(char const* prefix, char const* uri);
  // With namespaces, a name is uri|local or uri|local|prefix; attributes
  // alternate names and values and end with a null.
  virtual std::unique_ptr<xml_element_parser> on_child_element(char const* name, uint32_t name_length,
                                                               char const** attributes);
  virtual void on_character_data(char const* first, char const* last);
  // The element ended; the root gets a last call with a null name.
  virtual void on_end_element(char const* name);
  // Whether a skipped element deserves a log line.
  virtual bool warn_if_ignored();
  virtual void on_end_namespace_decl(char const* prefix);
};

// Skips the element like the plain parser, but logs that it does.
struct xml_warning_element_parser : xml_element_parser {
  bool warn_if_ignored() override { return true; }
};

// Appends the element's text to a caller's string.
struct xml_element_string : xml_element_parser {
  explicit xml_element_string(std::string* target) : target_(target) {}
  void on_character_data(char const* first, char const* last) override;

  std::string* target_;
};

// Decodes the element's text as Base64 into a caller's bucket list when the
// element ends.
struct xml_element_base64_to_buckets : xml_element_parser {
  explicit xml_element_base64_to_buckets(buckets_t* target) : target_(target) {}
  void on_character_data(char const* first, char const* last) override;
  void on_end_element(char const* name) override;

  buckets_t* target_;
  std::string text_;
};

std::unique_ptr<xml_element_parser> make_xml_element_parser();

// Namespace URI to the prefix the document used for it.
using xml_namespace_prefixes_t = std::map<std::string, std::string>;

// The prefixes of a namespace map, kept beside the map by whoever edits it,
// so that choosing a free prefix costs a few lookups and not a walk of the
// map per candidate: a document can declare a namespace per element.
class xml_prefix_index_t {
public:
  xml_prefix_index_t() = default;
  explicit xml_prefix_index_t(xml_namespace_prefixes_t const& prefixes);

  bool in_use(std::string_view prefix) const;
  // What xml_unique_prefix gives for the map the index follows.
  std::string unique(std::string const& base);
  // A URI of the map was bound to the prefix, or no longer is.
  void take(std::string const& prefix);
  void release(std::string const& prefix);

private:
  // Candidates base + decimal k: every k below next_ is taken, except the
  // holes that released prefixes left.
  struct candidates_t {
    uint64_t next_ = 0;
    std::set<uint64_t> holes_;
  };
  template <class Change>
  void for_each_candidate_of(std::string const& prefix, Change const& change);

  std::map<std::string, std::size_t, std::less<>> used_;  // prefix to the number of URIs bound to it
  std::map<std::string, candidates_t, std::less<>> bases_;
};

class xml_parser_t {
public:
  // With `namespaces`, names carry their namespace URI and prefix (see
  // xml_element_parser) and every declaration is collected.
  xml_parser_t(mp4_process_context_t& context, std::unique_ptr<xml_element_parser> root, bool namespaces);
  xml_parser_t(xml_parser_t const&) = delete;
  xml_parser_t& operator=(xml_parser_t const&) = delete;
  ~xml_parser_t();

  // Feeds bytes; the last call has final set, after which the root gets
  // its on_end_element(nullptr). Failures: ORVEX_400 with Expat's text and
  // the position, or the first element parser's code and text before it.
  void operator()(char const* first, char const* last, bool final);
  // Small buckets reach Expat joined into larger blocks.
  void operator()(buckets_t* buckets, bool final);

  mp4_process_context_t* context_;
  std::deque<std::unique_ptr<xml_element_parser>> xml_stack_;
  xml_namespace_prefixes_t namespace_prefixes_;
  xml_prefix_index_t prefix_index_;  // follows namespace_prefixes_ during the parse
  int32_t error_code_ = 0;
  std::string error_text_;

private:
  void parse(char const* data, int size, bool final);

  XML_ParserStruct* parser_;
};

// With name = uri|local[|prefix]: true, and name/length narrowed to the
// local name. Otherwise false and nothing changes.
bool xml_match_namespace(char const*& name, uint32_t& name_length, char const* uri, std::size_t uri_length);

bool xml_prefix_in_use(xml_namespace_prefixes_t const& prefixes, std::string const& prefix);
// base when it is free, else base0 to base9, the first that is free (then
// base10, base11, ...).
std::string xml_unique_prefix(xml_namespace_prefixes_t const& prefixes, std::string const& base);

}  // namespace orvex
