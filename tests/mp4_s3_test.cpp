#include "mp4_s3.hpp"
#include "mp4_hash.hpp"
#include "mp4_util.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using orvex::url_t;

// The example credentials of the signing protocol's public documentation.
char const access_key[] = "AKIAIOSFODNN7EXAMPLE";
char const secret_key[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
int64_t const may_24_2013 = 1369353600;  // 2013-05-24 00:00:00 UTC
int64_t const aug_30_2015 = 1440938160;  // 2015-08-30 12:36:00 UTC

std::string hex(std::vector<uint8_t> const& bytes) {
  return orvex::encode(bytes.data(), bytes.data() + bytes.size(), HEX_LOWER_CASE);
}

TEST(s3_dates, formats) {
  std::tm const tm = orvex::get_tm(aug_30_2015);
  EXPECT_EQ(orvex::get_date(tm), "20150830");
  EXPECT_EQ(orvex::get_longdate(tm), "20150830T123600Z");
  EXPECT_EQ(orvex::get_longdate(orvex::get_tm(0)), "19700101T000000Z");

  expect_check_failure([] { orvex::get_tm(INT64_MAX); }, "nowp != nullptr", "orvex::get_tm");
  std::tm far = tm;
  far.tm_year = 100000000;  // a nine-digit year fits neither buffer
  expect_check_failure([&] { orvex::get_date(far); }, "rc != 0", "orvex::get_date");
  expect_check_failure([&] { orvex::get_longdate(far); }, "rc != 0", "orvex::get_longdate");
}

TEST(s3_v2, query_signature_matches_published_example) {
  url_t url("http://johnsmith.s3.amazonaws.com/photos/puppy.jpg");
  orvex::add_s3_v2_signature(url, secret_key, access_key, 1175139620 - 900);
  EXPECT_EQ(url.args_, (orvex::name_values_t{{"AWSAccessKeyId", access_key},
                                             {"Expires", "1175139620"},
                                             {"Signature", "NpgCjnDzrM+WFzoENXmpNDUsSn8="}}));
  EXPECT_EQ(url.to_string(),
            "http://johnsmith.s3.amazonaws.com/photos/puppy.jpg?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE"
            "&Expires=1175139620&Signature=NpgCjnDzrM%2BWFzoENXmpNDUsSn8=");

  url_t other("http://h/a?x=1");
  orvex::add_s3_v2_signature(other, secret_key, access_key, aug_30_2015);
  EXPECT_EQ(other.args_[0], (orvex::name_value_t{"x", "1"}));  // not sorted, appended
  EXPECT_EQ(other.args_[2], (orvex::name_value_t{"Expires", "1440939060"}));
}

TEST(s3_v2, texts_signed) {
  url_t const url("http://johnsmith.s3.amazonaws.com/photos/puppy.jpg");
  // HMAC-SHA1 of "GET\n\n\n\nx-amz-date:20150830T123600Z\n/johnsmith/photos/puppy.jpg".
  EXPECT_EQ(orvex::s3_v2_sign(url, "20150830T123600Z", 0, secret_key),
            "oeAVsdlvSTKJftyy6FiHQHJe/14=");
  orvex::s3_headers_t const headers = orvex::get_s3_v2_headers(url, secret_key, access_key, aug_30_2015);
  EXPECT_EQ(headers, (orvex::s3_headers_t{
                         {"Authorization", "AWS AKIAIOSFODNN7EXAMPLE:oeAVsdlvSTKJftyy6FiHQHJe/14="},
                         {"x-amz-date", "20150830T123600Z"}}));
  // Another host is addressed path-style: the path names the bucket
  // ("GET\n\n\n1440939060\n/b/k").
  EXPECT_EQ(orvex::s3_v2_sign(url_t("http://localhost:9000/b/k"), nullptr, 1440939060, secret_key),
            "+Jd99QfkZKQpIz+ZCQiwlqf0ksw=");
}

TEST(s3_v2, path_style_and_dotted_buckets_sign_the_bucket_once) {
  // The published example in its path-style form.
  url_t url("http://s3.amazonaws.com/johnsmith/photos/puppy.jpg");
  orvex::add_s3_v2_signature(url, secret_key, access_key, 1175139620 - 900);
  EXPECT_EQ(url.args_.back(), (orvex::name_value_t{"Signature", "NpgCjnDzrM+WFzoENXmpNDUsSn8="}));

  struct row_t {
    char const* url;
    char const* resource;
  };
  row_t const rows[] = {
      {"http://johnsmith.s3.amazonaws.com/photos/puppy.jpg", "/johnsmith/photos/puppy.jpg"},
      {"http://s3.amazonaws.com/johnsmith/photos/puppy.jpg", "/johnsmith/photos/puppy.jpg"},
      {"https://s3-eu-west-1.amazonaws.com/b/k", "/b/k"},
      {"https://s3.eu-west-1.amazonaws.com/b/k", "/b/k"},
      {"https://my.bucket.s3.amazonaws.com/k", "/my.bucket/k"},
      {"https://my.bucket.s3-eu-west-1.amazonaws.com/k", "/my.bucket/k"},
      {"https://u:p@My.Bucket.s3.amazonaws.com:443/k", "/My.Bucket/k"},
      {"https://b.s3.amazonaws.com", "/b/"},
      {"http://localhost:9000/b/k", "/b/k"},
  };
  for (row_t const& r : rows) EXPECT_EQ(orvex::s3_v2_canonical_resource(url_t(r.url)), r.resource) << r.url;
  EXPECT_EQ(orvex::s3_v2_sign(url_t("http://my.bucket.s3.amazonaws.com/k"), nullptr, 1440939060, secret_key),
            "DAdYyXqDsZSwpQ1hSh7GIJvNVeI=");
}

TEST(s3_v2, encoded_path_and_sub_resources_are_signed) {
  url_t const url("http://johnsmith.s3.amazonaws.com/my%20photo/caf%C3%A9.jpg?versionId=3&x=1&acl");
  EXPECT_EQ(orvex::s3_v2_canonical_resource(url), "/johnsmith/my%20photo/caf%C3%A9.jpg?acl&versionId=3");
  // HMAC-SHA1 of "GET\n\n\n1440939060\n" and that resource.
  EXPECT_EQ(orvex::s3_v2_sign(url, nullptr, 1440939060, secret_key), "7xELqlGlI7cEHYNyDGMvWAHWWhk=");
}

TEST(s3_v2, refuses_signed_url) {
  url_t url("http://b.h/k?AWSAccessKeyId=x");
  url_t const before = url;
  char const expression[] =
      "std::find_if(url.args_.begin(), url.args_.end(), name_equals(\"AWSAccessKeyId\")) == "
      "url.args_.end()";
  expect_check_failure([&] { orvex::add_s3_v2_signature(url, secret_key, access_key, 0); },
                       expression, "orvex::add_s3_v2_signature");
  expect_check_failure([&] { orvex::get_s3_v2_headers(url, secret_key, access_key, 0); },
                       expression, "orvex::get_s3_v2_headers");
  EXPECT_EQ(url.compare(before), 0);
}

TEST(s3_v4, signing_key_matches_published_derivation) {
  std::vector<uint8_t> const key = orvex::s3_v4_signing_key(
      "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam");
  EXPECT_EQ(hex(key), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  EXPECT_EQ(hex(orvex::hmac_sha256_digest(
                key,
                "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
                "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59")),
            "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(s3_v4, header_signatures_match_published_examples) {
  struct row_t {
    char const* url;
    char const* signature;
  };
  row_t const rows[] = {
      {"https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"https://examplebucket.s3.amazonaws.com/?prefix=J&max-keys=2",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"https://examplebucket.s3.amazonaws.com/?lifecycle",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.url);
    url_t url{std::string(r.url)};
    orvex::s3_headers_t const headers =
        orvex::get_s3_v4_headers(url, secret_key, access_key, "us-east-1", may_24_2013);
    EXPECT_EQ(headers,
              (orvex::s3_headers_t{
                  {"Authorization",
                   std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                               "s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                               "Signature=") +
                       r.signature},
                  {"x-amz-content-sha256",
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                  {"x-amz-date", "20130524T000000Z"}}));
    EXPECT_TRUE(std::is_sorted(url.args_.begin(), url.args_.end()));
  }
  // The published suite's get-vanilla-query-order-key and -order-value.
  url_t param("https://example.amazonaws.com/?Param2=value2&Param1=value1");
  orvex::get_s3_v4_headers(param, secret_key, access_key, "us-east-1", aug_30_2015);
  EXPECT_EQ(orvex::s3_canonical_query(param), "Param1=value1&Param2=value2");
  EXPECT_EQ(param.to_string(), "https://example.amazonaws.com/?Param1=value1&Param2=value2");
  url_t value("https://example.amazonaws.com/?Param1=value2&Param1=Value1");
  orvex::get_s3_v4_headers(value, secret_key, access_key, "us-east-1", aug_30_2015);
  EXPECT_EQ(orvex::s3_canonical_query(value), "Param1=Value1&Param1=value2");
}

TEST(s3_v4, host_line_carries_host_and_port_never_user_information) {
  url_t const plain("https://examplebucket.s3.amazonaws.com:8443/test.txt");
  url_t const with_user("https://user:secret@examplebucket.s3.amazonaws.com:8443/test.txt");
  std::string const request = orvex::s3_v4_canonical_request("GET", with_user, "20130524T000000Z");
  EXPECT_NE(request.find("\nhost:examplebucket.s3.amazonaws.com:8443\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("secret"), std::string::npos);
  EXPECT_EQ(request, orvex::s3_v4_canonical_request("GET", plain, "20130524T000000Z"));
  EXPECT_EQ(orvex::s3_v4_canonical_request("GET", with_user), orvex::s3_v4_canonical_request("GET", plain));
}

TEST(s3_v4, hmac_covers_every_byte_of_the_text) {
  using namespace std::string_literals;
  std::vector<uint8_t> const key(32, 7);
  auto const whole = orvex::hmac_sha256_digest(key, "a\0b"s);
  EXPECT_NE(whole, orvex::hmac_sha256_digest(key, "a"));
  orvex::hmac_sha256 mac(std::string_view(reinterpret_cast<char const*>(key.data()), key.size()));
  mac.update("a\0b"s);
  std::vector<uint8_t> expected(orvex::hmac_sha256::DIGEST_LENGTH);
  mac.final(expected.data());
  EXPECT_EQ(whole, expected);
}

TEST(s3_v4, query_signature_matches_published_example) {
  // The published presigned URL differs from ours only in its one-day expiry.
  url_t const url(
      "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"
      "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host");
  EXPECT_EQ(orvex::s3_v4_canonical_request("GET", url),
            "GET\n/test.txt\nX-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE"
            "%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires="
            "86400&X-Amz-SignedHeaders=host\nhost:examplebucket.s3.amazonaws.com\n\nhost\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(orvex::s3_v4_sign(true, url, secret_key, "20130524", "20130524T000000Z", "us-east-1"),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(s3_v4, query_signing) {
  url_t url("https://examplebucket.s3.amazonaws.com/test.txt");
  orvex::add_s3_v4_signature(url, secret_key, access_key, "us-east-1", may_24_2013);
  // Credential keeps its '/' when printed; it was signed as %2F.
  EXPECT_EQ(url.to_string(),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=48fe7214bdb5177ffc88bb6753db570c585be48e6ea48062c7778215649b0d7e");

  // The request's own pairs sort in among the X-Amz- pairs; the signature
  // comes last even where its name would sort earlier.
  url_t own("https://examplebucket.s3.amazonaws.com/my%20photos/a+b.jpg?versionId=a+b/c&acl");
  orvex::add_s3_v4_signature(own, secret_key, access_key, "us-east-1", may_24_2013);
  std::vector<std::string> names;
  for (auto const& arg : own.args_) names.push_back(arg.first);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date",
                                             "X-Amz-Expires", "X-Amz-SignedHeaders", "acl",
                                             "versionId", "X-Amz-Signature"}));
  EXPECT_EQ(own.args_.back().second,
            "4109a0bfc7c8497d4239d0200405b9c958372cc1ad8d3cad9e976732eb294f19");
}

TEST(s3_v4, canonical_forms_encode_all_but_unreserved) {
  url_t const url("http://h:8080/a%20b/c%2Bd*(~).txt?k%2Fey=v+a/l*u%3De~&e=&%C3%A9=%00");
  EXPECT_EQ(orvex::s3_canonical_query(url), "k%2Fey=v%20a%2Fl%2Au%3De~&e=&%C3%A9=%00");
  EXPECT_EQ(orvex::s3_v4_canonical_request("GET", url, "20150830T123600Z"),
            "GET\n/a%20b/c%2Bd%2A%28~%29.txt\nk%2Fey=v%20a%2Fl%2Au%3De~&e=&%C3%A9=%00\n"
            "host:h:8080\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20150830T123600Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Without a query the canonical query line is empty.
  EXPECT_EQ(orvex::s3_v4_canonical_request("GET", url_t("http://h/k")),
            "GET\n/k\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD");
  // An empty value reads "name=" when signed, "name" when printed.
  url_t const empty("http://h/k?acl");
  EXPECT_EQ(orvex::s3_canonical_query(empty), "acl=");
  EXPECT_EQ(empty.query_string(), "acl");
}

TEST(s3_v4, refuses_signed_url_and_keeps_other_pairs) {
  char const expression[] =
      "std::find_if(url.args_.begin(), url.args_.end(), name_equals(\"X-Amz-Signature\")) == "
      "url.args_.end()";
  for (bool query_mode : {true, false}) {
    url_t url("http://b.h/k?X-Amz-Signature=x");
    expect_check_failure(
        [&] { orvex::make_s3_v4_signature(query_mode, url, secret_key, access_key, "r", 0); },
        expression, "orvex::make_s3_v4_signature");
  }
  url_t dated("http://b.h/k?X-Amz-Date=1");
  orvex::add_s3_v4_signature(dated, secret_key, access_key, "r", 0);
  EXPECT_EQ(std::count_if(dated.args_.begin(), dated.args_.end(),
                          [](orvex::name_value_t const& a) { return a.first == "X-Amz-Date"; }),
            2);
}

TEST(s3_v4, signed_url_logs_without_secrets) {
  url_t url("https://examplebucket.s3.amazonaws.com/test.txt");
  orvex::add_s3_v4_signature(url, secret_key, access_key, "us-east-1", may_24_2013);
  std::string const logged = orvex::redact_secrets(url.to_string());
  EXPECT_EQ(logged.find("48fe7214"), std::string::npos);
  EXPECT_EQ(logged.find(access_key), std::string::npos);
  EXPECT_NE(logged.find("X-Amz-Expires=900"), std::string::npos);

  url_t v2("http://b.h/k");
  orvex::add_s3_v2_signature(v2, secret_key, access_key, 0);
  EXPECT_EQ(orvex::redact_secrets(v2.to_string()),
            "http://b.h/k?AWSAccessKeyId=***&Expires=900&Signature=***");

  url_t hdr("https://examplebucket.s3.amazonaws.com/?lifecycle");
  for (auto const& h : orvex::get_s3_v4_headers(hdr, secret_key, access_key, "us-east-1", 0)) {
    std::string const line = orvex::redact_secrets(h.first + ": " + h.second);
    EXPECT_EQ(line.find(access_key), std::string::npos) << line;
    if (h.first == "Authorization") {
      EXPECT_EQ(line, "Authorization: ***");
    }
  }
}

}  // namespace
