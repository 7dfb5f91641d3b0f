// Cloud-storage request signing after the S3 conventions: AWS Signature
// Version 2 and Version 4 ("AWS4-HMAC-SHA256", service "s3"), in the query
// string or in request headers. Only GET is ever signed; a query signature
// expires after 900 seconds. The secret key is used only as HMAC key material.
#pragma once

#include "mp4_uri.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Header list: (name, value) pairs, one request header each.
using s3_headers_t = name_values_t;

// Appends AWSAccessKeyId, Expires (now + 900) and Signature to the query.
void add_s3_v2_signature(url_t& url, std::string const& secret_key,
                         std::string const& access_key, int64_t now);
// ("Authorization", "AWS <access key>:<signature>"), ("x-amz-date", long date).
s3_headers_t get_s3_v2_headers(url_t const& url, std::string const& secret_key,
                               std::string const& access_key, int64_t now);

// Appends the X-Amz- parameters, sorts the query by name, then value, and appends
// X-Amz-Signature last.
void add_s3_v4_signature(url_t& url, std::string const& secret_key,
                         std::string const& access_key, std::string const& region, int64_t now);
// Authorization, x-amz-content-sha256 and x-amz-date; the query is sorted by
// name, then by value.
s3_headers_t get_s3_v4_headers(url_t& url, std::string const& secret_key,
                               std::string const& access_key, std::string const& region,
                               int64_t now);
// Both of the above: query mode adds to the URL and returns no headers.
s3_headers_t make_s3_v4_signature(bool query_mode, url_t& url, std::string const& secret_key,
                                  std::string const& access_key, std::string const& region,
                                  int64_t now);

std::tm get_tm(int64_t now);
// "%Y%m%d", as 20150830.
std::string get_date(std::tm const& tm);
// "%Y%m%dT%H%M%SZ", as 20150830T123600Z.
std::string get_longdate(std::tm const& tm);

// Version 2 CanonicalizedResource: "/" + the bucket of a virtual-hosted
// request, the encoded path, and the signed sub-resources of the query
// ("?versionId=..."), sorted by name.
std::string s3_v2_canonical_resource(url_t const& url);

// Version 2 signature, base64 of the HMAC-SHA1: with a long date the header
// form (x-amz-date), without one (null) the query form (the expiry).
std::string s3_v2_sign(url_t const& url, char const* longdate, uint64_t expiry,
                       std::string const& secret_key);

// Version 4 canonical query: the pairs in their current order, names and
// values percent-encoded except A-Z a-z 0-9 - _ . ~, "=" always present.
std::string s3_canonical_query(url_t const& url);
// Header form (host, x-amz-content-sha256, x-amz-date signed; empty payload).
std::string s3_v4_canonical_request(std::string const& method, url_t const& url,
                                    std::string const& longdate);
// Query form (host signed; unsigned payload).
std::string s3_v4_canonical_request(std::string const& method, url_t const& url);

// 32 bytes: HMAC-SHA256 chained over date, region, service and "aws4_request",
// starting from the key "AWS4" + secret key.
std::vector<uint8_t> s3_v4_signing_key(std::string const& secret_key, std::string const& date,
                                       std::string const& region, std::string const& service);

// The signature of a URL whose query is complete and sorted, as 64 lower-case
// hexadecimal digits: canonical request, string to sign, signing key (service "s3").
std::string s3_v4_sign(bool query_mode, url_t const& url, std::string const& secret_key,
                       std::string const& date, std::string const& longdate,
                       std::string const& region);

// HMAC-SHA256 keyed with all bytes of key over all bytes of the text.
std::vector<uint8_t> hmac_sha256_digest(std::string const& key, std::string_view text);
std::vector<uint8_t> hmac_sha256_digest(std::vector<uint8_t> const& key, std::string_view text);

}  // namespace orvex
