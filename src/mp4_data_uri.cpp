/*
 * Parses the path of a data URL and delivers its payload. The path is read in order: an optional
 * type/subtype media type, checked as RFC 2045 tokens and then dropped, then `;attribute=value`
 * parameters that are skipped, then an optional `;base64` marker, then a required comma. The bytes
 * after the comma are either base64-decoded into the stream buffer or copied into it as they
 * stand. data_url_digest runs that extraction into a memory buffer and returns a URL that names
 * only the payload's size and SHA-256 digest.
 */
#include "mp4_data_uri.hpp"

#include "mp4_error.hpp"
#include "mp4_hash.hpp"
#include "mp4_streambuf.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orvex {

namespace {

// Every syntax error in a data URL leaves through here, so all of them carry ORVEX_400 and read
// "<what> expected in data URL".
[[noreturn]] void throw_bad_data_url(char const* expected) {
  throw exception(ORVEX_400, std::string(expected) + " expected in data URL");
}

}  // namespace

bool is_rfc2045_token_char(uint8_t c) {
  return c >= 0x21 && c <= 0x7E && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

char const* rfc2045_token_end(char const* first, char const* last) {
  // A token has at least one character, so an empty range fails just as a separator at `first`
  // does.
  if (first == last || !is_rfc2045_token_char(static_cast<uint8_t>(*first))) {
    throw_bad_data_url("RFC2045 token");
  }
  // The search starts at first + 1 because `first` was checked above; a token that runs to the end
  // returns `last`.
  return std::find_if(first + 1, last,
                      [](char c) { return !is_rfc2045_token_char(static_cast<uint8_t>(c)); });
}

void data_url_extract(url_t const& url, std::streambuf* buf) {
  ORVEX_CHECK_IN(url.is_data(), "orvex::data_url_extract");
  char const* p = url.path_.data();
  char const* const last = p + url.path_.size();

  // The media type is validated, not kept.
  if (p != last && is_rfc2045_token_char(static_cast<uint8_t>(*p))) {
    // For "text/plain;base64,aGk=", this step stops at the '/', the next check requires that '/',
    // and the step after it stops at the ';'. A path that starts with ';' or ',' has no media type
    // and skips all three.
    p = rfc2045_token_end(p, last);
    if (p == last || *p != '/') throw_bad_data_url("'/'");
    p = rfc2045_token_end(p + 1, last);
  }

  bool base64 = false;
  while (p != last && *p == ';') {
    char const* const attribute = p + 1;
    char const* const attribute_end = rfc2045_token_end(attribute, last);
    // A parameter with '=' has its value skipped up to the next ';' or ','; only the attribute
    // name is checked as a token.
    if (attribute_end != last && *attribute_end == '=') {
      p = std::find_if(attribute_end + 1, last, [](char c) { return c == ';' || c == ','; });
      if (p == last) throw_bad_data_url("','");
    } else if (std::string_view(attribute, static_cast<std::size_t>(attribute_end - attribute)) ==
               "base64") {
      base64 = true;
      p = attribute_end;
      // The break makes base64 the last parameter: ";base64;charset=x," fails at the comma check
      // below.
      break;
    } else {
      // Any bare attribute other than "base64" fails.
      throw_bad_data_url("<attribute>=<value>");
    }
  }

  // The comma is required even for an empty payload, so "data:," yields zero bytes.
  if (p == last || *p != ',') throw_bad_data_url("','");
  ++p;
  if (base64) {
    std::ostreambuf_iterator<char> sink(buf);
    base64_decode(p, last, sink);
  } else if (buf != nullptr) {
    // No percent-decoding happens here; the bytes go out exactly as written in the path. A null
    // buf receives nothing, so the call only validates.
    buf->sputn(p, last - p);
  }
}

url_t data_url_digest(url_t const& url) {
  if (url.scheme_ != "data") return url;

  // The payload is collected first so that the size and the hash come from the same bytes.
  corebuf payload;
  data_url_extract(url, &payload);
  sha256_context_t context = sha256_create();
  sha256_update(context, payload.data(), payload.size());
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(context, digest);

  url_t identity;
  identity.scheme_ = "data";
  identity.scheme_defined_ = true;
  // For a payload "hi" the path becomes ",size:2,sha256:" followed by the encoded digest. The
  // media type and parameters are not part of it, so two data URLs with the same payload get the
  // same identity.
  identity.path_ = ",size:" + to_decimal_string(uint64_t{payload.size()}) + ",sha256:" +
                   encode(digest, digest + sizeof(digest));
  return identity;
}

}  // namespace orvex
