/*
 * Signs GET requests to S3-style storage with Signature Version 2 (HMAC-SHA1, base64) or Version 4
 * (HMAC-SHA256, hex), either by appending query parameters to the URL or by returning request
 * headers. Each version builds a canonical text from the URL and signs it with a key derived from
 * the secret key. Each entry point first requires, through ORVEX_CHECK_IN, that the URL carries no
 * signature parameter yet. Version 4 sorts the query before signing, because its canonical query
 * keeps the pairs in their current order. It appends X-Amz-Signature only after signing, so the
 * signature is never part of its own input. Times come in as seconds since 1970 and are formatted
 * in UTC.
 */
#include "mp4_s3.hpp"

#include "mp4_error.hpp"
#include "mp4_hash.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace orvex {

namespace {

// SHA-256 of no bytes: the payload hash of a signed GET.
constexpr char empty_payload_hash[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Used both as the X-Amz-Algorithm value and as the first line of the string to sign.
constexpr char v4_algorithm[] = "AWS4-HMAC-SHA256";
// Must name the same headers, in the same order, as the header-form canonical request writes them.
constexpr char v4_header_signed_headers[] = "host;x-amz-content-sha256;x-amz-date";
// Added to now for Version 2's Expires, and sent as X-Amz-Expires for Version 4.
constexpr uint64_t expiry_seconds = 900;

// Predicate for find_if that matches a query pair by exact, case-sensitive name.
struct name_equals {
  explicit name_equals(char const* name) : name_(name) {}
  bool operator()(name_value_t const& arg) const { return arg.first == name_; }
  char const* name_;
};

std::string format_time(std::tm const& tm, char const* pattern, char* buffer, std::size_t size) {
  // strftime returns 0 when the result and its terminator do not fit in `size` bytes, so such a
  // result becomes an empty string, which the callers check.
  std::size_t const rc = std::strftime(buffer, size, pattern, &tm);
  return rc != 0 ? std::string(buffer, rc) : std::string();
}

std::string sha256_hex(std::string const& text) {
  sha256_context_t context = sha256_create();
  sha256_update(context, text.data(), text.size());
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_final(context, digest);
  return encode(digest, digest + sizeof(digest), HEX_LOWER_CASE);
}

}  // namespace

std::tm get_tm(int64_t now) {
  std::tm tm{};
  auto const t = static_cast<std::time_t>(now);
  // gmtime_r gives UTC without gmtime's shared static result; null means the time cannot be broken
  // down.
  std::tm const* nowp = gmtime_r(&t, &tm);
  ORVEX_CHECK_IN(nowp != nullptr, "orvex::get_tm");
  return tm;
}

std::string get_date(std::tm const& tm) {
  // Room for nine characters and the terminator; longer output leaves the string empty and fails
  // the check.
  char buffer[10];
  std::string const date = format_time(tm, "%Y%m%d", buffer, sizeof(buffer));
  std::size_t const rc = date.size();
  ORVEX_CHECK_IN(rc != 0, "orvex::get_date");
  return date;
}

std::string get_longdate(std::tm const& tm) {
  // A four-digit year gives 16 characters (20150830T123600Z), which fit with the terminator.
  char buffer[20];
  std::string const longdate = format_time(tm, "%Y%m%dT%H%M%SZ", buffer, sizeof(buffer));
  std::size_t const rc = longdate.size();
  ORVEX_CHECK_IN(rc != 0, "orvex::get_longdate");
  return longdate;
}

namespace {

// The host and port of an authority, without user information: what the
// Host header carries, and never a password.
std::string_view host_and_port(std::string_view authority) {
  // rfind takes the last '@', so user information that itself holds '@' is dropped whole:
  // "u@x:p@host:80" gives "host:80".
  std::size_t const at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::string lower_host(std::string_view authority) {
  std::string_view host = host_and_port(authority);
  // A colon counts as the port separator only if no ']' follows it. The colons inside "[::1]"
  // therefore stay, while "[::1]:9000" loses ":9000".
  if (std::size_t const colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
    host = host.substr(0, colon);
  std::string lower(host);
  // The lambda takes unsigned char, so bytes above 127 never reach tolower as negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The bucket named by a virtual-hosted request ("bucket.s3.amazonaws.com",
// "my.bucket.s3-eu-west-1.amazonaws.com"); empty for path-style requests,
// whose path starts with the bucket, and for other hosts.
std::string virtual_hosted_bucket(url_t const& url) {
  std::string const host = lower_host(url.authority_);
  constexpr std::string_view domain = ".amazonaws.com";
  // A host no longer than ".amazonaws.com", or one that ends otherwise, names no bucket.
  if (host.size() <= domain.size() || host.compare(host.size() - domain.size(), domain.size(), domain) != 0)
    return {};
  // The endpoint label starts "s3." or "s3-"; the bucket is what precedes it.
  for (std::size_t p = host.rfind(".s3"); p != std::string::npos && p != 0; p = host.rfind(".s3", p - 1)) {
    char const next = p + 3 < host.size() ? host[p + 3] : '\0';
    // The bucket is cut from the authority, not the lowered host, so its case is kept. Offset p
    // still fits, because lowering keeps the length and the port only follows the host.
    if (next == '.' || next == '-') return std::string(host_and_port(url.authority_).substr(0, p));
  }
  return {};
}

// The query parameters that name a sub-resource and so are signed (sorted).
constexpr std::string_view v2_sub_resources[] = {
    "acl", "cors", "delete", "lifecycle", "location", "logging", "notification", "partNumber",
    "policy", "requestPayment", "response-cache-control", "response-content-disposition",
    "response-content-encoding", "response-content-language", "response-content-type",
    "response-expires", "restore", "tagging", "torrent", "uploadId", "uploads", "versionId",
    "versioning", "versions", "website"};

std::string v2_sub_resource_query(url_t const& url) {
  name_values_t signed_args;
  // binary_search needs the table to stay sorted in byte order, where upper case precedes lower
  // case, as in "uploadId" before "uploads".
  for (name_value_t const& arg : url.args_)
    if (std::binary_search(std::begin(v2_sub_resources), std::end(v2_sub_resources), arg.first))
      signed_args.push_back(arg);
  // Stable, so repeated names keep their URL order.
  std::stable_sort(signed_args.begin(), signed_args.end(),
                   [](name_value_t const& a, name_value_t const& b) { return a.first < b.first; });
  std::string out;
  for (name_value_t const& arg : signed_args) {
    out += out.empty() ? '?' : '&';
    out += arg.first;
    // A parameter without a value is written bare, as "?uploads".
    if (!arg.second.empty()) {
      out += '=';
      out += arg.second;
    }
  }
  return out;
}

}  // namespace

// Example: path-style "/bucket/key" gives "/bucket/key", and a virtual-hosted
// "bucket.s3.amazonaws.com" with path "/key" gives the same. An empty path gives "/", or
// "/bucket/" with a bucket.
std::string s3_v2_canonical_resource(url_t const& url) {
  std::string const bucket = virtual_hosted_bucket(url);
  std::string resource = bucket.empty() ? std::string() : "/" + bucket;
  std::string const path = encode_path_segments(url.path_);
  resource += path.empty() ? "/" : path;
  return resource + v2_sub_resource_query(url);
}

std::string s3_v2_sign(url_t const& url, char const* longdate, uint64_t expiry,
                       std::string const& secret_key) {
  // The lines are the verb, an empty Content-MD5 and an empty Content-Type. Then comes the Date
  // line: the expiry in query form, or empty in header form followed by x-amz-date as the one amz
  // header.
  std::string text = "GET\n\n\n";
  if (longdate != nullptr) {
    text += "\nx-amz-date:";
    text += longdate;
  } else {
    text += to_decimal_string(expiry);
  }
  text += "\n";
  text += s3_v2_canonical_resource(url);

  hmac mac(secret_key);
  mac.update(text);
  uint8_t digest[20];
  mac.final(digest);
  // The string is built from the returned end pointer, so the buffer needs no terminator.
  char signature[base64_encoded_size(sizeof(digest))];
  char const* const end = base64_encode(digest, digest + sizeof(digest), signature);
  return std::string(static_cast<char const*>(signature), end);
}

void add_s3_v2_signature(url_t& url, std::string const& secret_key,
                         std::string const& access_key, int64_t now) {
  ORVEX_CHECK_IN(std::find_if(url.args_.begin(), url.args_.end(), name_equals("AWSAccessKeyId")) == url.args_.end(),
                 "orvex::add_s3_v2_signature");
  // Expires is absolute: now 1440937000 gives 1440937900, and that same value is both signed and
  // sent.
  uint64_t const expiry = static_cast<uint64_t>(now) + expiry_seconds;
  // Signed before the three parameters are appended; none of them is a sub-resource, so they never
  // enter the canonical resource.
  std::string signature = s3_v2_sign(url, nullptr, expiry, secret_key);
  url.args_.emplace_back("AWSAccessKeyId", access_key);
  url.args_.emplace_back("Expires", to_decimal_string(expiry));
  url.args_.emplace_back("Signature", std::move(signature));
}

s3_headers_t get_s3_v2_headers(url_t const& url, std::string const& secret_key,
                               std::string const& access_key, int64_t now) {
  ORVEX_CHECK_IN(std::find_if(url.args_.begin(), url.args_.end(), name_equals("AWSAccessKeyId")) == url.args_.end(),
                 "orvex::get_s3_v2_headers");
  std::string const longdate = get_longdate(get_tm(now));
  // The long date that is signed is also the one returned as x-amz-date, so the server checks the
  // same text.
  std::string const signature = s3_v2_sign(url, longdate.c_str(), 0, secret_key);
  return {{"Authorization", "AWS " + access_key + ":" + signature}, {"x-amz-date", longdate}};
}

// Order is kept as found: pairs (b, "1") and (a, "") give "b=1&a=". This is why
// make_s3_v4_signature sorts first.
std::string s3_canonical_query(url_t const& url) {
  std::string out;
  for (auto it = url.args_.begin(); it != url.args_.end(); ++it) {
    if (it != url.args_.begin()) out += '&';
    out += url_encode(it->first, unreserved_escape_set);
    out += '=';
    if (!it->second.empty()) out += url_encode(it->second, unreserved_escape_set);
  }
  return out;
}

namespace {

// Method, canonical path and canonical query, each followed by a line feed.
std::string canonical_request_head(std::string const& method, url_t const& url) {
  return method + "\n" + url_encode(url.path_, unreserved_path_escape_set) + "\n" +
         s3_canonical_query(url) + "\n";
}

}  // namespace

std::string s3_v4_canonical_request(std::string const& method, url_t const& url,
                                    std::string const& longdate) {
  // The headers block ends with an empty line, then the signed-header list, then the empty-body
  // hash, which matches the x-amz-content-sha256 header that is sent.
  return canonical_request_head(method, url) + "host:" + std::string(host_and_port(url.authority_)) + "\n" +
         "x-amz-content-sha256:" + empty_payload_hash + "\n" + "x-amz-date:" + longdate + "\n" +
         "\n" + v4_header_signed_headers + "\n" + empty_payload_hash;
}

std::string s3_v4_canonical_request(std::string const& method, url_t const& url) {
  // Query form signs only host, and its payload line is the literal UNSIGNED-PAYLOAD.
  return canonical_request_head(method, url) + "host:" + std::string(host_and_port(url.authority_)) + "\n" + "\n" + "host" +
         "\n" + "UNSIGNED-PAYLOAD";
}

std::vector<uint8_t> hmac_sha256_digest(std::string const& key, std::string_view text) {
  hmac_sha256 mac(key);
  mac.update(text);
  std::vector<uint8_t> digest(hmac_sha256::DIGEST_LENGTH);
  mac.final(digest.data());
  return digest;
}

std::vector<uint8_t> hmac_sha256_digest(std::vector<uint8_t> const& key, std::string_view text) {
  // The digest bytes, zeros included, are copied into a string so they can key the next link of
  // the chain.
  return hmac_sha256_digest(std::string(key.begin(), key.end()), text);
}

std::vector<uint8_t> s3_v4_signing_key(std::string const& secret_key, std::string const& date,
                                       std::string const& region, std::string const& service) {
  // Each step is keyed with the previous digest, so a signing key is bound to one day, region and
  // service.
  std::vector<uint8_t> const k1 = hmac_sha256_digest("AWS4" + secret_key, date);
  std::vector<uint8_t> const k2 = hmac_sha256_digest(k1, region);
  std::vector<uint8_t> const k3 = hmac_sha256_digest(k2, service);
  return hmac_sha256_digest(k3, "aws4_request");
}

std::string s3_v4_sign(bool query_mode, url_t const& url, std::string const& secret_key,
                       std::string const& date, std::string const& longdate,
                       std::string const& region) {
  std::string const canonical_request = query_mode
                                            ? s3_v4_canonical_request("GET", url)
                                            : s3_v4_canonical_request("GET", url, longdate);
  // Algorithm, long date, scope and the hex hash of the canonical request, one per line, with the
  // same scope as the credential.
  std::string const string_to_sign = std::string(v4_algorithm) + "\n" + longdate + "\n" + date +
                                     "/" + region + "/s3/aws4_request\n" +
                                     sha256_hex(canonical_request);
  std::vector<uint8_t> const key = s3_v4_signing_key(secret_key, date, region, "s3");
  std::vector<uint8_t> const signature = hmac_sha256_digest(key, string_to_sign);
  return encode(signature.data(), signature.data() + signature.size(), HEX_LOWER_CASE);
}

s3_headers_t make_s3_v4_signature(bool query_mode, url_t& url, std::string const& secret_key,
                                  std::string const& access_key, std::string const& region,
                                  int64_t now) {
  ORVEX_CHECK_IN(std::find_if(url.args_.begin(), url.args_.end(), name_equals("X-Amz-Signature")) == url.args_.end(),
                 "orvex::make_s3_v4_signature");
  // One tm feeds both date and long date, so they cannot fall on different days.
  std::tm const tm = get_tm(now);
  std::string const date = get_date(tm);
  std::string const longdate = get_longdate(tm);
  std::string const credential = access_key + "/" + date + "/" + region + "/s3/aws4_request";

  if (query_mode) {
    // Added before sorting and signing, so these parameters are part of the signed query.
    url.args_.emplace_back("X-Amz-Algorithm", v4_algorithm);
    url.args_.emplace_back("X-Amz-Credential", credential);
    url.args_.emplace_back("X-Amz-Date", longdate);
    url.args_.emplace_back("X-Amz-Expires", to_decimal_string(expiry_seconds));
    url.args_.emplace_back("X-Amz-SignedHeaders", "host");
  }
  // The canonical query orders by encoded name, then by encoded value.
  std::sort(url.args_.begin(), url.args_.end(), [](name_value_t const& a, name_value_t const& b) {
    // Names are encoded on every comparison. Equal names fall back to their encoded values, so the
    // order is fully determined.
    std::string const an = url_encode(a.first, unreserved_escape_set);
    std::string const bn = url_encode(b.first, unreserved_escape_set);
    if (an != bn) return an < bn;
    return url_encode(a.second, unreserved_escape_set) < url_encode(b.second, unreserved_escape_set);
  });

  // In header mode the query is still sorted in place, so the caller sends the pairs in the order
  // that was signed.
  std::string signature = s3_v4_sign(query_mode, url, secret_key, date, longdate, region);
  if (query_mode) {
    url.args_.emplace_back("X-Amz-Signature", std::move(signature));
    return {};
  }
  return {{"Authorization", std::string(v4_algorithm) + " Credential=" + credential +
                                ",SignedHeaders=" + v4_header_signed_headers +
                                ",Signature=" + signature},
          {"x-amz-content-sha256", empty_payload_hash},
          {"x-amz-date", longdate}};
}

void add_s3_v4_signature(url_t& url, std::string const& secret_key,
                         std::string const& access_key, std::string const& region, int64_t now) {
  // Query mode returns an empty header list, so nothing is lost by dropping it.
  make_s3_v4_signature(true, url, secret_key, access_key, region, now);
}

s3_headers_t get_s3_v4_headers(url_t& url, std::string const& secret_key,
                               std::string const& access_key, std::string const& region,
                               int64_t now) {
  return make_s3_v4_signature(false, url, secret_key, access_key, region, now);
}

}  // namespace orvex
