// URLs: the value type, parsing and printing, reference resolution, percent
// decoding and encoding, query pairs, and conversion to and from file paths.
// Path and query are kept decoded; only printing encodes again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

// (name, value) pairs: query arguments, and request headers.
using name_value_t = std::pair<std::string, std::string>;
using name_values_t = std::vector<name_value_t>;

// 256 bits, most significant bit first: a set bit means the byte is encoded.
using escape_set_t = std::array<uint8_t, 32>;

// Path segments (also the canonical query of version 2 cloud signing).
extern escape_set_t const path_escape_set;
// Query names and values.
extern escape_set_t const query_escape_set;
// Everything but A-Z a-z 0-9 - _ . ~ (version 4 canonical query).
extern escape_set_t const unreserved_escape_set;
// As unreserved_escape_set, but '/' is kept (version 4 canonical path).
extern escape_set_t const unreserved_path_escape_set;

struct url_t {
  url_t() = default;
  // Parses the text; an empty text gives the empty URL. A drive-letter path
  // ("C:/...") is refused: it is not a URL (see create_url_from_path).
  explicit url_t(std::string const& url);

  void parse(std::string_view text);

  std::string to_string() const;
  std::size_t size() const { return to_string().size(); }
  std::string query_string() const;

  int32_t compare(url_t const& other) const;
  bool empty() const;

  // Resolves this reference against base in place (RFC 3986 5.2.2, non-strict).
  void resolve(url_t const& base);

  bool is_data() const { return scheme_ == "data"; }
  bool is_file() const { return scheme_ == "file"; }
  bool is_http() const { return scheme_ == "http"; }
  bool is_https() const { return scheme_ == "https"; }
  bool is_stdin() const { return scheme_ == "stdin"; }
  bool is_stdout() const { return scheme_ == "stdout"; }
  bool is_path_absolute() const { return !path_.empty() && path_[0] == '/'; }

  std::string scheme_;
  std::string authority_;
  std::string path_;
  name_values_t args_;
  std::string fragment_;
  bool scheme_defined_ = false;
  bool authority_defined_ = false;
};

inline bool operator==(url_t const& a, url_t const& b) { return a.compare(b) == 0; }
inline bool operator<(url_t const& a, url_t const& b) { return a.compare(b) < 0; }

// The text starts with "file://", "http://", "https://", "stdin:", "stdout:" or "data:".
bool is_url(char const* text);
// A URL text as such, anything else as a file path.
url_t create_url(std::string const& text);
// A file-system path, optionally followed by '?' and a query.
url_t create_url_from_path(std::string const& path);
// The local path a file URL stands for.
std::string create_path_from_url(url_t const& url);

name_values_t parse_query(char const* first, char const* last, char separator);
// Decodes percent escapes in place; fails with ORVEX_415 "Invalid escape sequence".
void url_decode(std::string& text, bool plus_as_blank);
std::string url_encode(char const* first, char const* last, escape_set_t const& set);
inline std::string url_encode(std::string_view text, escape_set_t const& set) {
  return url_encode(text.data(), text.data() + text.size(), set);
}
void remove_dot_segments(std::string& path);
// A decoded path as a URL prints it: each segment encoded with
// path_escape_set, the "/" between segments kept.
std::string encode_path_segments(std::string_view path);

// A URL text, header line or log message with its secrets masked: the
// password of URL user information, the values of signature and credential
// query parameters and the value of an Authorization header. Every text that
// may hold a signed or credentialed URL goes through it before it is logged
// or put into an error message.
std::string redact_secrets(std::string_view text);
// redact_secrets over a pipeline description, whose URLs write "/" as "~s"
// and escape "(", ")", "," and "~" with a "~": the same secrets masked, the
// rest of the text as it stands.
std::string redact_description_secrets(std::string_view text);

}  // namespace orvex
