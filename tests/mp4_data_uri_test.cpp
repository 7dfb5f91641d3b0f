/*
 * Tests data URL handling: data_url_extract decodes a data URL's payload into a corebuf, or only
 * validates it when the buffer is null. data_url_digest replaces a data URL by one naming its
 * payload size and SHA-256, and the RFC 2045 token helpers classify and scan media-type
 * characters. Each table row pairs an input URL with the expected payload, or with the expected
 * error code and message. Every error row runs both with and without a buffer, so validating and
 * decoding must agree.
 */
#include "mp4_data_uri.hpp"
#include "mp4_streambuf.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvex::url_t;

// Decodes into a fresh corebuf and returns the bytes as a string of explicit length, so payloads
// holding NUL or high bytes compare exactly.
std::string extract(char const* text) {
  orvex::corebuf buf;
  orvex::data_url_extract(url_t(text), &buf);
  return std::string(buf.data(), buf.size());
}

// Rows cover plain and base64 payloads, an upper-case scheme, line breaks inside base64,
// media-type parameters including empty values and a space, and percent escapes. They also show
// that '+' stays literal while '?' and '#' end the payload, and that a comma after the first one
// belongs to the payload.
TEST(data_url, payloads) {
  struct row_t {
    char const* url;
    std::string payload;
  };
  row_t const rows[] = {
      {"data:,Hello", "Hello"},
      {"data:text/plain;base64,SGVsbG8=", "Hello"},
      {"data:;base64,SGVsbG8=", "Hello"},
      {"DATA:;base64,\r\nSGVs\nbG8=", "Hello"},
      {"data:text/plain;charset=US-ASCII,Hi", "Hi"},
      {"data:text/plain;a=1;b=x y,Hi", "Hi"},
      {"data:text/plain;a=;base64,SGk=", "Hi"},
      {"data:a/b;p=,x,y", "x,y"},
      {"data:,a%2Cb", "a,b"},
      {"data:,a+b", "a+b"},
      {"data:,a?b", "a"},
      {"data:,a#b", "a"},
      {"data:,%01%FF", "\x01\xff"},
      {"data:;base64,AP8=", std::string("\0\xff", 2)},
      {"data:,", ""},
      {"data:;base64,", ""},
  };
  // Streaming the URL into the failure message names the row that failed.
  for (row_t const& r : rows) {
    EXPECT_EQ(extract(r.url), r.payload) << r.url;
  }
  // A null buffer only validates.
  EXPECT_NO_THROW(orvex::data_url_extract(url_t("data:;base64,SGVsbG8="), nullptr));
  EXPECT_NO_THROW(orvex::data_url_extract(url_t("data:,x"), nullptr));
  // A data URL's path is its payload: an escaped NUL is payload, not a cut path.
  EXPECT_EQ(extract("data:,a%00b"), std::string("a\0b", 3));
}

// Each row gives the URL, the expected code and the expected message: faults in the media type or
// parameters give ORVEX_400, while malformed base64 gives ORVEX_415.
TEST(data_url, errors) {
  struct row_t {
    char const* url;
    int32_t code;
    char const* message;
  };
  row_t const rows[] = {
      {"data:text/plain", ORVEX_400, "',' expected in data URL"},
      {"data:", ORVEX_400, "',' expected in data URL"},
      {"data:text,x", ORVEX_400, "'/' expected in data URL"},
      {"data:text", ORVEX_400, "'/' expected in data URL"},
      {"data:text/,x", ORVEX_400, "RFC2045 token expected in data URL"},
      {"data:text/", ORVEX_400, "RFC2045 token expected in data URL"},
      {"data:;,x", ORVEX_400, "RFC2045 token expected in data URL"},
      {"data:;foo,x", ORVEX_400, "<attribute>=<value> expected in data URL"},
      {"data:;base64;a=b,x", ORVEX_400, "',' expected in data URL"},
      {"data:text/plain;a=b", ORVEX_400, "',' expected in data URL"},
      {"data:/x,y", ORVEX_400, "',' expected in data URL"},
      {"data:;base64,S", ORVEX_415, "base64_decode: unexpected end of file?"},
      {"data:;base64,SG!s", ORVEX_415, "Invalid base64 character"},
      {"data:;base64,SGk=garbage!!", ORVEX_415, "base64_decode: data after padding"},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.url);
    expect_error([&] { extract(r.url); }, r.code, r.message);
    // The second pass calls data_url_extract directly with a null buffer, so validating alone must
    // raise the same code and message as decoding.
    url_t const url(r.url);
    expect_error([&] { orvex::data_url_extract(url, nullptr); }, r.code, r.message);
  }
  // A URL that is not a data URL is a failed precondition, reported with the expression
  // url.is_data() and the function name, rather than a syntax error.
  expect_check_failure([] { extract("http://h/,x"); }, "url.is_data()", "orvex::data_url_extract");
}

// The digest is a data URL with no authority and empty args_ whose payload text is the decoded
// size followed by the hex SHA-256, so two spellings of one payload compare equal.
TEST(data_url, identity) {
  url_t const id = orvex::data_url_digest(url_t("data:,Hello"));
  EXPECT_EQ(id.to_string(),
            "data:,size:5,sha256:185F8DB32271FE25F561A6FC938B2E264306EC304EDA518007D1764826381969");
  EXPECT_TRUE(id.is_data());
  EXPECT_FALSE(id.authority_defined_);
  EXPECT_TRUE(id.args_.empty());
  // The same payload written another way has the same identity.
  EXPECT_EQ(orvex::data_url_digest(url_t("data:text/plain;base64,SGVsbG8=#f")).compare(id), 0);
  // An empty payload still gets a size of zero and a hash.
  EXPECT_EQ(orvex::data_url_digest(url_t("data:,")).to_string(),
            "data:,size:0,sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  // Large enough for the byte queue to grow several times.
  std::string const big = "data:," + std::string(100000, 'a');
  // Only the prefix is compared, enough to see that the size field reads 100000.
  EXPECT_EQ(orvex::data_url_digest(url_t(big)).to_string().substr(0, 20), "data:,size:100000,sh");

  // A URL that is not a data URL comes back unchanged from data_url_digest, while a malformed data
  // URL still throws.
  url_t const other("http://h/p?q#f");
  EXPECT_EQ(orvex::data_url_digest(other).compare(other), 0);
  expect_error([] { orvex::data_url_digest(url_t("data:x")); }, ORVEX_400,
               "'/' expected in data URL");
}

// Collects every byte value the predicate accepts in byte order, so the expected string is exactly
// the accepted set: no space, controls, bytes above 127, or tspecials such as '/', ';', '=', ','
// and '"'.
TEST(data_url, token_characters) {
  std::string tokens;
  for (int c = 0; c != 256; ++c) {
    if (orvex::is_rfc2045_token_char(static_cast<uint8_t>(c))) tokens += static_cast<char>(c);
  }
  EXPECT_EQ(tokens,
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz{|}~");
  std::string const text = "text/plain";
  // rfc2045_token_end returns the first non-token position: in "text/plain" that is the '/' at
  // offset 4, and from offset 5 all of "plain" is token, so the range end comes back.
  EXPECT_EQ(orvex::rfc2045_token_end(text.data(), text.data() + text.size()), text.data() + 4);
  EXPECT_EQ(orvex::rfc2045_token_end(text.data() + 5, text.data() + text.size()),
            text.data() + text.size());
  // An empty token, whether the scan starts on a non-token character or the range is empty, throws
  // instead of returning its start.
  expect_error([&] { orvex::rfc2045_token_end(text.data() + 4, text.data() + text.size()); },
               ORVEX_400, "RFC2045 token expected in data URL");
  expect_error([&] { orvex::rfc2045_token_end(text.data(), text.data()); }, ORVEX_400,
               "RFC2045 token expected in data URL");
}

}  // namespace
