/*
 * Writes XML into a bucket list through a bucket_writer: indent_writer_t emits markup, escapes
 * attribute values and text, and in the expanded form starts items on new lines indented by
 * indent_. The suppress_ flag decides whether the next item skips its line break, and each item
 * resets it to compact_. Each start_element must be closed by end_element or end_element_no_data
 * to bring indent_ back down.
 */
#include "mp4_xml_util.hpp"

#include "bucket_writer.hpp"
#include "mp4_error.hpp"

#include <cstring>
#include <ostream>

namespace orvex {

namespace {

// The escaped form of a byte, or null for a byte written as it is.
char const* escape_of(char c) {
  switch (c) {
  case '"': return "&quot;";
  case '&': return "&amp;";
  case '\'': return "&apos;";
  case '<': return "&lt;";
  case '>': return "&gt;";
  default: return nullptr;
  }
}

}  // namespace

indent_writer_t::indent_writer_t(bucket_writer& writer, bool compact)
    : writer_(&writer), compact_(compact), suppress_(compact) {}

void indent_writer_t::new_line() {
  // The reserved 1 + indent_ bytes are filled in place: a newline, then indent_ spaces. For
  // example, indent_ 4 gives a newline and four spaces.
  uint8_t* const p = writer_->reserve(1 + static_cast<uint64_t>(indent_));
  p[0] = '\n';
  std::memset(p + 1, ' ', static_cast<std::size_t>(indent_));
}

indent_writer_t& indent_writer_t::start_element(std::string_view name) {
  if (!suppress_) new_line();
  // The indent grows before the attributes, so in the expanded form each attribute sits on a line
  // two deeper than its element.
  indent_ += 2;
  suppress_ = compact_;
  writer_->put('<');
  return write_data(name);
}

indent_writer_t& indent_writer_t::attribute(std::string_view name, std::string_view value) {
  if (suppress_)
    writer_->put(' ');
  else
    new_line();
  suppress_ = compact_;
  write_data(name);
  write_data("=\"");
  write_escaped(value);
  writer_->put('"');
  return *this;
}

indent_writer_t& indent_writer_t::end_start_tag() {
  writer_->put('>');
  return *this;
}

indent_writer_t& indent_writer_t::end_element(std::string_view name, bool is_inline) {
  // The check stops an end tag with no open element from driving indent_ negative.
  ORVEX_CHECK(indent_ >= 2);
  indent_ -= 2;
  // An inline end tag stays on the line of the text it follows.
  if (!is_inline) {
    if (!suppress_) new_line();
    suppress_ = compact_;
  }
  write_data("</");
  write_data(name);
  writer_->put('>');
  return *this;
}

indent_writer_t& indent_writer_t::end_element_no_data(std::string_view) {
  // This closes the open start tag itself as an empty element, so end_start_tag must not have been
  // called first.
  write_data(" />");
  ORVEX_CHECK(indent_ >= 2);
  indent_ -= 2;
  return *this;
}

indent_writer_t& indent_writer_t::element(std::string_view name, std::string_view text) {
  if (!suppress_) new_line();
  suppress_ = compact_;
  writer_->put('<');
  write_data(name);
  writer_->put('>');
  write_escaped(text);
  write_data("</");
  write_data(name);
  writer_->put('>');
  return *this;
}

indent_writer_t& indent_writer_t::write_data(char const* first, char const* last) {
  writer_->write_bytes(first, last);
  return *this;
}

indent_writer_t& indent_writer_t::write_base64(uint8_t const* first, uint8_t const* last) {
  writer_->write_base64(first, last);
  return *this;
}

indent_writer_t& indent_writer_t::write_escaped(char const* first, char const* last) {
  // A first pass sizes the output. For "a<b", total is 1 + 4 + 1 = 6 against a length of 3, so 6
  // bytes are reserved and filled.
  std::size_t total = 0;
  for (char const* p = first; p != last; ++p) {
    char const* const escaped = escape_of(*p);
    total += escaped ? std::strlen(escaped) : 1;
  }
  // When no byte needs escaping, the text is written unchanged in one copy.
  if (total == static_cast<std::size_t>(last - first)) return write_data(first, last);
  uint8_t* out = writer_->reserve(total);
  for (char const* p = first; p != last; ++p) {
    if (char const* const escaped = escape_of(*p)) {
      std::size_t const n = std::strlen(escaped);
      std::memcpy(out, escaped, n);
      out += n;
    } else {
      *out++ = static_cast<uint8_t>(*p);
    }
  }
  return *this;
}

void xml_escape(std::ostream& os, char const* first, char const* last) {
  for (; first != last; ++first) {
    if (char const* const escaped = escape_of(*first))
      os << escaped;
    else
      os << *first;
  }
}

std::string xml_declaration() { return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"; }

}  // namespace orvex
