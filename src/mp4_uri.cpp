/*
 * Parses, prints, resolves and redacts URLs. url_t::parse splits a text into fragment, query,
 * scheme, authority and a percent-decoded path. to_string joins these back, re-encoding path
 * segments and query pairs through one-bit-per-byte escape tables built at compile time. resolve
 * merges a relative URL into a base and removes dot segments. create_url and create_url_from_path
 * turn user text into URLs, keeping drive-letter paths under a leading "/". redact_secrets first
 * collects the byte ranges that hold credentials and then replaces them in one pass.
 */
#include "mp4_uri.hpp"

#include "mp4_error.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

template <typename Encoded>
constexpr escape_set_t make_escape_set(Encoded encoded) {
  escape_set_t set{};
  for (unsigned b = 0; b != 256; ++b) {
    if (encoded(static_cast<unsigned char>(b))) {
      // One bit per byte value, most significant bit first: byte 0x41 sets bit 0x40 of set[8].
      set[b / 8] = static_cast<uint8_t>(set[b / 8] | (0x80u >> (b % 8)));
    }
  }
  return set;
}

constexpr bool is_control_or_high(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

constexpr bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool is_unreserved(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool is_escaped(escape_set_t const& set, unsigned char c) {
  return (set[c / 8] & (0x80u >> (c % 8))) != 0;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte that the two hexadecimal digits at p spell.
char hex_byte(char const* p) { return static_cast<char>(decode(p, p + 2)); }

[[noreturn]] void throw_invalid_escape() {
  throw exception(ORVEX_415, "Invalid escape sequence");
}


}  // namespace

// Path segments escape controls, space, bytes from 0x7F up, and the listed delimiters. '%' and '/'
// are among them, so a decoded '%' or '/' inside a segment reads back unchanged.
constinit escape_set_t const path_escape_set = make_escape_set([](unsigned char c) {
  return is_control_or_high(c) ||
         std::string_view("!\"#$%&'/<>?[\\]^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
});

// '+' is escaped because parse_query reads a bare '+' back as a blank, and '&' and '#' are escaped
// because they would end the pair or the query.
constinit escape_set_t const query_escape_set = make_escape_set([](unsigned char c) {
  return is_control_or_high(c) ||
         std::string_view("#%&+;?").find(static_cast<char>(c)) != std::string_view::npos;
});

constinit escape_set_t const unreserved_escape_set =
    make_escape_set([](unsigned char c) { return !is_unreserved(c); });

constinit escape_set_t const unreserved_path_escape_set =
    make_escape_set([](unsigned char c) { return !is_unreserved(c) && c != '/'; });

url_t::url_t(std::string const& url) {
  // Texts like "C:/x" are refused here; such a drive path becomes a URL through
  // create_url_from_path.
  ORVEX_CHECK_IN(!(url.size() > 2 && url[1] == ':' && url[2] == '/'), "orvex::url_t::url_t");
  if (!url.empty()) parse(url);
}

void url_t::parse(std::string_view text) {
  while (!text.empty() && (text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ')) {
    text.remove_suffix(1);
  }

  // The fragment is cut first, so a '?' after the '#' stays part of the fragment rather than
  // starting a query.
  std::size_t const hash = text.find('#');
  if (hash != std::string_view::npos) {
    fragment_ = text.substr(hash + 1);
    text = text.substr(0, hash);
  }

  std::size_t const question = text.find('?');
  if (question != std::string_view::npos) {
    args_ = parse_query(text.data() + question + 1, text.data() + text.size(), '&');
    text = text.substr(0, question);
  }

  std::size_t p = 0;
  // Only a ':' before the first '/' starts a scheme, so "a/b:c" has none, and "HTTP:" is stored as
  // "http".
  std::size_t const colon = text.substr(0, text.find('/')).find(':');
  if (colon != std::string_view::npos) {
    scheme_defined_ = true;
    scheme_.assign(text.substr(0, colon));
    std::transform(scheme_.begin(), scheme_.end(), scheme_.begin(), ascii_to_lower);
    p = colon + 1;
  }

  // p is at most colon + 1, which does not pass the size, so the subtraction cannot wrap.
  if (text.size() - p >= 2 && text[p] == '/' && text[p + 1] == '/') {
    authority_defined_ = true;
    std::size_t end = text.find('/', p + 2);
    if (end == std::string_view::npos) end = text.size();
    authority_.assign(text.substr(p + 2, end - (p + 2)));
    p = end;
  }

  path_.assign(text.substr(p));
  // In a path '+' stays as it is; only query texts read it as a blank.
  url_decode(path_, false);
  // A NUL would silently cut a path short at the operating system. A data
  // URL's path is its payload, which never reaches the operating system.
  if (scheme_ != "data" && path_.find('\0') != std::string::npos) throw_invalid_escape();

  ORVEX_CHECK_IN(scheme_defined_ || scheme_.empty(), "orvex::url_t::parse");
}

// For example, "a b/c/" becomes "a%20b/c/": an empty last segment adds nothing after the final
// slash.
std::string encode_path_segments(std::string_view path) {
  // Each segment encoded; "/" between them (and a trailing one) as is.
  std::string out;
  for (;;) {
    std::size_t const slash = path.find('/');
    out += url_encode(path.substr(0, slash), path_escape_set);
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string url_t::to_string() const {
  std::string out;
  out.reserve(256);
  if (scheme_defined_) {
    out += scheme_;
    out += ':';
  }
  if (authority_defined_) {
    out += "//";
    out += authority_;
  }
  if (!path_.empty()) {
    std::string_view rest = path_;
    auto first_segment = [&] { return rest.substr(0, rest.find('/')); };
    // With a leading '/', a first segment holding ':' (as in "/C:/x") is printed raw, and only the
    // segments after it are encoded.
    if (rest[0] == '/') {
      out += '/';
      rest.remove_prefix(1);
      std::string_view const segment = first_segment();
      // A drive letter such as "C:" prints unchanged.
      if (segment.find(':') != std::string_view::npos) {
        out += segment;
        // When the segment is all that is left, nothing remains to encode.
        if (segment.size() == rest.size()) rest = {};
        else {
          out += '/';
          rest.remove_prefix(segment.size() + 1);
        }
      }
    } else if (!scheme_defined_ && first_segment().find(':') != std::string_view::npos) {
      // Keeps the first segment from being read back as a scheme.
      out += "./";
    }
    out += encode_path_segments(rest);
  }
  if (!args_.empty()) {
    out += '?';
    out += query_string();
  }
  if (!fragment_.empty()) {
    out += '#';
    out += fragment_;
  }
  return out;
}

std::string url_t::query_string() const {
  std::string out;
  for (auto it = args_.begin(); it != args_.end(); ++it) {
    if (it != args_.begin()) out += '&';
    out += url_encode(it->first, query_escape_set);
    // An empty value prints the name alone, so "x=" and "x" both print as "x".
    if (!it->second.empty()) {
      out += '=';
      out += url_encode(it->second, query_escape_set);
    }
  }
  return out;
}

// The order runs: scheme presence, scheme, authority presence, authority, path, the query pairs
// compared in sequence, then the fragment.
int32_t url_t::compare(url_t const& other) const {
  if (scheme_defined_ != other.scheme_defined_) return scheme_defined_ ? 1 : -1;
  if (scheme_defined_) {
    if (int const r = scheme_.compare(other.scheme_)) return r;
  }
  if (authority_defined_ != other.authority_defined_) return authority_defined_ ? 1 : -1;
  if (authority_defined_) {
    if (int const r = authority_.compare(other.authority_)) return r;
  }
  if (int const r = path_.compare(other.path_)) return r;
  if (args_ < other.args_) return -1;
  if (other.args_ < args_) return 1;
  return fragment_.compare(other.fragment_);
}

bool url_t::empty() const {
  return scheme_.empty() && authority_.empty() && path_.empty() && args_.empty() &&
         fragment_.empty();
}

void url_t::resolve(url_t const& base_in) {
  url_t const* base = &base_in;
  url_t copy;
  // The fields of this URL are overwritten while the base is still read, so resolving a URL
  // against itself uses a copy of the base.
  if (base == this) {
    copy = base_in;
    base = &copy;
  }
  url_t const& b = *base;

  if (scheme_ == b.scheme_) {
    scheme_.clear();
    scheme_defined_ = false;
  } else if (scheme_defined_) {
    remove_dot_segments(path_);
    return;
  }
  scheme_defined_ = b.scheme_defined_;
  scheme_ = b.scheme_;

  if (authority_defined_) {
    remove_dot_segments(path_);
    return;
  }
  authority_defined_ = b.authority_defined_;
  authority_ = b.authority_;

  // With no path of its own, the URL takes the base's path, and the base's query only if it has
  // none; its own fragment is kept.
  if (path_.empty()) {
    path_ = b.path_;
    if (args_.empty()) args_ = b.args_;
    return;
  }
  if (path_[0] != '/') {
    // A base with an authority but no path turns "x" into "/x".
    if (!b.authority_.empty() && b.path_.empty()) {
      path_.insert(0, 1, '/');
    } else if (std::size_t const slash = b.path_.rfind('/'); slash != std::string::npos) {
      // Base path "/a/b/c" and "d" give "/a/b/d"; a base path with no '/' adds nothing.
      path_.insert(0, b.path_, 0, slash + 1);
    }
  }
  remove_dot_segments(path_);
}

// The match is on the exact, case-sensitive start of the text.
bool is_url(char const* text) {
  static constexpr char const* prefixes[] = {"file://", "http://", "https://",
                                             "stdin:",  "stdout:", "data:"};
  return std::any_of(std::begin(prefixes), std::end(prefixes), [text](char const* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
  });
}

url_t create_url(std::string const& text) {
  return is_url(text.c_str()) ? url_t(text) : create_url_from_path(text);
}

url_t create_url_from_path(std::string const& path) {
  ORVEX_CHECK_IN(!is_url(path.c_str()), "orvex::create_url_from_path");
  url_t url;
  std::string_view text = path;
  std::size_t const question = text.find('?');
  if (question != std::string_view::npos) {
    url.args_ = parse_query(text.data() + question + 1, text.data() + text.size(), '&');
    text = text.substr(0, question);
  }
  if (text.empty()) return url;

  // A drive path such as "C:/x" is made a file URL like an absolute one.
  bool const drive = text.size() > 2 && text[1] == ':' && text[2] == '/';
  if (text[0] == '/' || drive) {
    url.scheme_ = "file";
    url.scheme_defined_ = true;
    url.authority_defined_ = true;
  }
  // The drive path is given a leading '/' before the joined segments; create_path_from_url strips
  // it again.
  if (drive) url.path_ = "/";
  std::vector<std::string> const segments = split_path(text.data(), text.data() + text.size());
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    if (it != segments.begin()) url.path_ += '/';
    url.path_ += *it;
  }
  return url;
}

std::string create_path_from_url(url_t const& url) {
  if (url.is_stdout()) return {};
  std::string const& path = url.path_;
  // "/C:/x" gives back "C:/x", and only a file URL may hold such a path.
  if (path.size() > 3 && path[0] == '/' && path[2] == ':' && path[3] == '/') {
    ORVEX_CHECK_IN(url.scheme_ == "file", "orvex::create_path_from_url");
    return path.substr(1);
  }
  return path;
}

name_values_t parse_query(char const* first, char const* last, char separator) {
  name_values_t args;
  // A leading '?' is skipped, as are blanks before each name.
  if (first != last && *first == '?') ++first;
  while (first != last) {
    while (first != last && *first == ' ') ++first;
    char const* name_end = first;
    while (name_end != last && *name_end != '=' && *name_end != separator) ++name_end;
    name_value_t pair(std::string(first, name_end), std::string());
    char const* p = name_end;
    if (p != last && *p == '=') {
      char const* value_end = std::find(p + 1, last, separator);
      pair.second.assign(p + 1, value_end);
      p = value_end;
    }
    // This steps past the separator that ended the pair.
    if (p != last) ++p;
    url_decode(pair.first, true);
    url_decode(pair.second, true);
    args.push_back(std::move(pair));
    first = p;
  }
  return args;
}

void url_decode(std::string& text, bool plus_as_blank) {
  std::size_t const n = text.size();
  std::size_t w = 0;
  for (std::size_t r = 0; r != n; ++r) {
    char c = text[r];
    if (c == '%') {
      // A '%' needs two hex digits after it: "%4" at the end throws, and "%41" gives 'A'. w never
      // passes r, so decoding in place is possible.
      if (n - r < 3) throw_invalid_escape();
      if (!is_hex_digit(text[r + 1]) || !is_hex_digit(text[r + 2])) throw_invalid_escape();
      c = hex_byte(text.data() + r + 1);
      r += 2;
    } else if (c == '+' && plus_as_blank) {
      c = ' ';
    }
    text[w++] = c;
  }
  text.resize(w);
}

std::string url_encode(char const* first, char const* last, escape_set_t const& set) {
  std::size_t size = 0;
  for (char const* p = first; p != last; ++p) {
    size += is_escaped(set, static_cast<unsigned char>(*p)) ? 3 : 1;
  }
  // When no byte needs escaping, the input is returned as one copy.
  if (size == static_cast<std::size_t>(last - first)) return std::string(first, last);

  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size);
  for (char const* p = first; p != last; ++p) {
    auto const c = static_cast<unsigned char>(*p);
    if (is_escaped(set, c)) {
      out += '%';
      // Digits are upper case: a blank becomes "%20".
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    } else {
      out += *p;
    }
  }
  return out;
}

void remove_dot_segments(std::string& path) {
  std::size_t const n = path.size();
  std::size_t r = 0;
  std::size_t w = 0;
  while (r < n) {
    std::size_t end = path.find('/', r);
    bool const last = end == std::string::npos;
    if (last) end = n;
    std::size_t const len = end - r;
    // "/a/b/../c" becomes "/a/c", and "a/./b" becomes "a/b".
    if (len == 1 && path[r] == '.') {
      // dropped, with its '/'
    } else if (len == 2 && path[r] == '.' && path[r + 1] == '.') {
      // ".." backs w up to just after the previous '/', so "/a/b/.." keeps "/a/".
      if (w != 0) {
        --w;
        while (w != 0 && path[w - 1] != '/') --w;
        // A ".." above the root keeps the root: "/.." gives "/".
        if (w == 0 && path[0] == '/') w = 1;
      }
    } else {
      // w never passes r, so the segment moves towards the front or stays.
      if (w != r) std::memmove(&path[w], &path[r], len);
      w += len;
      if (!last) path[w++] = '/';
    }
    r = last ? n : end + 1;
  }
  path.resize(w);
}

namespace {


// Decodes what it can; a broken escape stays as written.
std::string lenient_decode(std::string_view text) {
  // "%4" and "%zz" pass through as written instead of throwing.
  std::string out;
  for (std::size_t i = 0; i != text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3 && is_hex_digit(text[i + 1]) &&
        is_hex_digit(text[i + 2])) {
      out += hex_byte(text.data() + i + 1);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_secret_arg(std::string_view name) {
  static constexpr std::string_view secret_args[] = {
      "Signature", "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token",
      "AWSAccessKeyId"};
  // Names are decoded and compared without regard to ASCII case, so an encoded or lower-case form
  // of a listed name matches too.
  std::string const decoded = lenient_decode(name);
  return std::any_of(std::begin(secret_args), std::end(secret_args),
                     [&](std::string_view s) { return ascii_iequals(decoded, s); });
}

constexpr std::string_view secret_headers[] = {"authorization", "proxy-authorization", "cookie",
                                                "set-cookie"};

// Where a URL part, or a value inside one, ends in running text.
bool ends_url_part(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

std::size_t find_end(std::string_view text, std::size_t from, std::string_view stops) {
  while (from != text.size() && !ends_url_part(text[from]) &&
         stops.find(text[from]) == std::string_view::npos) {
    ++from;
  }
  return from;
}

using range_t = std::pair<std::size_t, std::size_t>;

// Where `text` holds secrets: [begin, end) ranges, in any order.
std::vector<range_t> secret_ranges(std::string_view text) {
  std::vector<range_t> masks;
  std::size_t const n = text.size();

  for (std::size_t i = 0; i != n; ++i) {
    // A header name must not follow a letter, digit, '-' or '_', so "x-cookie:" is not masked.
    bool const word_start = i == 0 || !(is_alnum(static_cast<unsigned char>(text[i - 1])) ||
                                        text[i - 1] == '-' || text[i - 1] == '_');
    // Headers that carry credentials: the whole value, to the end of its line.
    for (std::string_view header : secret_headers) {
      if (!word_start || n - i < header.size() || !ascii_iequals(text.substr(i, header.size()), header))
        continue;
      std::size_t p = i + header.size();
      while (p != n && (text[p] == ' ' || text[p] == '\t')) ++p;
      // The mask runs from after the colon and blanks to the end of the line, and only when it is
      // non-empty.
      if (p != n && text[p] == ':') {
        ++p;
        while (p != n && (text[p] == ' ' || text[p] == '\t')) ++p;
        std::size_t e = p;
        while (e != n && text[e] != '\r' && text[e] != '\n') ++e;
        if (e != p) masks.emplace_back(p, e);
      }
    }
    // Query parameters that carry a signature or a credential.
    if (text[i] == '?' || text[i] == '&') {
      // The value runs to '&', '#', or any character that ends a URL part in running text.
      std::size_t const name_end = find_end(text, i + 1, "=&#");
      if (name_end != n && text[name_end] == '=' &&
          is_secret_arg(text.substr(i + 1, name_end - i - 1))) {
        std::size_t const value_end = find_end(text, name_end + 1, "&#");
        if (value_end != name_end + 1) masks.emplace_back(name_end + 1, value_end);
      }
    }
    // The password of URL user information.
    if (text.substr(i, 3) == "://") {
      std::size_t const start = i + 3;
      std::size_t const end = find_end(text, start, "/?#");
      // In "user:pw@host", "pw" is masked. The last '@' before the host counts, and the first ':'
      // ends the user.
      std::size_t const at = text.substr(start, end - start).rfind('@');
      if (at != std::string_view::npos) {
        std::size_t const colon = text.substr(start, at).find(':');
        if (colon != std::string_view::npos && colon + 1 != at) {
          masks.emplace_back(start + colon + 1, start + at);
        }
      }
    }
  }

  return masks;
}

// `text` with each range of `masks` replaced by "***".
std::string masked(std::string_view text, std::vector<range_t> masks) {
  // Ranges are sorted by start. An overlap only moves copied further on: for [2,5) and [4,8),
  // "***" is written once and copying resumes at 8.
  std::sort(masks.begin(), masks.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (range_t const& m : masks) {
    if (m.second <= copied) continue;
    std::size_t const begin = std::max(m.first, copied);
    out.append(text.substr(copied, begin - copied));
    if (begin == m.first) out += "***";
    copied = m.second;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) { return masked(text, secret_ranges(text)); }

std::string redact_description_secrets(std::string_view text) {
  // The text as its URLs read: "~s" a "/", "~" and the character it
  // escapes that character, and the description's own ")" and "," the end
  // of a URL (a blank ends one in running text). Each byte keeps where it
  // came from, so that the masks fall on the text as it stands.
  std::string plain;
  std::vector<std::size_t> from;
  plain.reserve(text.size());
  from.reserve(text.size() + 1);
  // Each escape of two bytes becomes one plain byte whose source is the '~'.
  for (std::size_t i = 0; i < text.size(); ++i) {
    from.push_back(i);
    char c = text[i];
    if (c == '~' && i + 1 < text.size()) {
      c = text[++i] == 's' ? '/' : text[i];
    } else if (c == ')' || c == ',') {
      c = ' ';
    }
    plain += c;
  }
  from.push_back(text.size());
  std::vector<range_t> masks = secret_ranges(plain);
  // An end maps to the source of the next plain byte, so a range ending on an escape covers both
  // of its bytes. The added text.size() serves a range that ends at the end of the text.
  for (range_t& m : masks) m = {from[m.first], from[m.second]};
  return masked(text, std::move(masks));
}

}  // namespace orvex
