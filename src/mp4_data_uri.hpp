// Data URLs (RFC 2397): extracting the payload, and the short identity URL
// ("data:,size:<n>,sha256:<digest>") under which a data URL is known to logs
// and handlers.
#pragma once

#include "mp4_uri.hpp"

#include <cstdint>
#include <streambuf>

namespace orvex {

// Writes the payload bytes to buf in order; a null buf only validates.
// Malformed URLs fail with ORVEX_400, base64 errors with ORVEX_415.
void data_url_extract(url_t const& url, std::streambuf* buf);

// The identity URL of a data URL; any other URL comes back unchanged.
url_t data_url_digest(url_t const& url);

// Bytes 0x21 to 0x7E except the RFC 2045 separators.
bool is_rfc2045_token_char(uint8_t c);
// The end of the token at first; ORVEX_400 "RFC2045 token expected in data URL"
// when first holds no token character.
char const* rfc2045_token_end(char const* first, char const* last);

}  // namespace orvex
