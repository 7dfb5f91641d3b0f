// XML writing: an indenting writer into a bucket list that escapes values
// and text, the fixed XML declaration, and an escaper into a text stream.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace orvex {

class bucket_writer;

// Writes element by element; the caller names each element again when it
// closes it. In compact form nothing but the markup is written; otherwise
// every start tag, attribute, text element and non-inline end tag begins a
// new line indented by 2 per open element.
class indent_writer_t {
public:
  indent_writer_t(bucket_writer& writer, bool compact);

  indent_writer_t& start_element(std::string_view name);
  indent_writer_t& attribute(std::string_view name, std::string_view value);
  indent_writer_t& end_start_tag();
  // inline: right after text content, on its line.
  indent_writer_t& end_element(std::string_view name, bool is_inline = false);
  indent_writer_t& end_element_no_data(std::string_view name);
  indent_writer_t& element(std::string_view name, std::string_view text);
  indent_writer_t& write_data(char const* first, char const* last);
  indent_writer_t& write_data(std::string_view data) { return write_data(data.data(), data.data() + data.size()); }
  indent_writer_t& write_base64(uint8_t const* first, uint8_t const* last);
  indent_writer_t& write_escaped(char const* first, char const* last);
  indent_writer_t& write_escaped(std::string_view text) {
    return write_escaped(text.data(), text.data() + text.size());
  }

  int32_t indent_ = 0;

private:
  void new_line();

  bucket_writer* writer_;
  bool compact_;
  bool suppress_;  // no line break before the next item
};

// Escapes the five markup characters of XML.
void xml_escape(std::ostream& os, char const* first, char const* last);

// <?xml version="1.0" encoding="utf-8"?>, without a line break.
std::string xml_declaration();

}  // namespace orvex
