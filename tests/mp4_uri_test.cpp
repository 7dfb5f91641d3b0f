#include "mp4_error.hpp"
#include "mp4_uri.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvex::url_t;

TEST(url, parse_parts) {
  struct row_t {
    char const* text;
    bool scheme_defined;
    char const* scheme;
    bool authority_defined;
    char const* authority;
    std::string path;
    char const* fragment;
  };
  row_t const rows[] = {
      {"HTTP://Host:8080/a%20b?x=1&y=a+b#Frag", true, "http", true, "Host:8080", "/a b", "Frag"},
      {"C:\\media\\a.mp4", true, "c", false, "", "\\media\\a.mp4", ""},
      {"file:///C:/media/a.mp4", true, "file", true, "", "/C:/media/a.mp4", ""},
      {"//host/p", false, "", true, "host", "/p", ""},
      {"a:b/c", true, "a", false, "", "b/c", ""},
      {"a/b:c", false, "", false, "", "a/b:c", ""},
      {"stdin:", true, "stdin", false, "", "", ""},
      {":", true, "", false, "", "", ""},
      {":x", true, "", false, "", "x", ""},
      {"http://h", true, "http", true, "h", "", ""},
      {"http://u:p@h:1", true, "http", true, "u:p@h:1", "", ""},
      {"http://h/p#", true, "http", true, "h", "/p", ""},
      {"http://h/p#a%zz#b", true, "http", true, "h", "/p", "a%zz#b"},
      {"http://h/a b \r\n", true, "http", true, "h", "/a b", ""},
      {" http://h/\t ", true, " http", true, "h", "/", ""},
      {"data:text/plain,a%2Cb+c", true, "data", false, "", "text/plain,a,b+c", ""},
      {"http://h/a%2fb%2F", true, "http", true, "h", "/a/b/", ""},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.text);
    url_t const u{std::string(r.text)};
    EXPECT_EQ(u.scheme_defined_, r.scheme_defined);
    EXPECT_EQ(u.scheme_, r.scheme);
    EXPECT_EQ(u.authority_defined_, r.authority_defined);
    EXPECT_EQ(u.authority_, r.authority);
    EXPECT_EQ(u.path_, r.path);
    EXPECT_EQ(u.fragment_, r.fragment);
  }
  url_t const u("HTTP://Host:8080/a%20b?x=1&y=a+b#Frag");
  EXPECT_EQ(u.args_, (orvex::name_values_t{{"x", "1"}, {"y", "a b"}}));
}

TEST(url, print) {
  struct row_t {
    char const* text;
    char const* printed;
  };
  row_t const rows[] = {
      {"HTTP://Host:8080/a%20b?x=1&y=a+b#Frag", "http://Host:8080/a%20b?x=1&y=a%20b#Frag"},
      {"C:\\media\\a.mp4", "c:%5Cmedia%5Ca.mp4"},
      {"file:///C:/media/a.mp4", "file:///C:/media/a.mp4"},
      {"http://h/a%2Fb", "http://h/a/b"},
      {"http://h/p?", "http://h/p"},
      {"http://h/a b  ", "http://h/a%20b"},
      {"http://h/x?v=a=b/c+d%2B%20e", "http://h/x?v=a=b/c%20d%2B%20e"},
      {"http://h/x?a&&b", "http://h/x?a&&b"},
      {"http://h/x?%26=%3B%23", "http://h/x?%26=%3B%23"},
      {"http://h/x/!\"$'()*+,-.:;=@_~[]^`{|}<>",
       "http://h/x/%21%22%24%27()*+,-.:;=@_~%5B%5D%5E%60%7B%7C%7D%3C%3E"},
      {"http://h/%01%7F%80%C3%A9", "http://h/%01%7F%80%C3%A9"},
      {"http://h//a//", "http://h//a//"},
      {"http://h/", "http://h/"},
      {"data:,size:5,sha256:AB", "data:,size:5,sha256:AB"},
      {"stdin:", "stdin:"},
      {"/a/b", "/a/b"},
      {"", ""},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.text);
    url_t const u{std::string(r.text)};
    EXPECT_EQ(u.to_string(), r.printed);
    EXPECT_EQ(u.size(), std::string(r.printed).size());
    // What is printed parses back to the same value.
    EXPECT_EQ(url_t(u.to_string()).compare(u), 0);
  }
}

TEST(url, print_special_paths) {
  url_t u;
  u.path_ = "x:y";
  EXPECT_EQ(u.to_string(), "./x:y");
  u.path_ = "/a b:c/d e";
  EXPECT_EQ(u.to_string(), "/a b:c/d%20e");
  u.path_ = "/C:";
  EXPECT_EQ(u.to_string(), "/C:");
  u.path_ = "/C:/";
  EXPECT_EQ(u.to_string(), "/C:/");
  u.scheme_defined_ = true;
  u.scheme_ = "s";
  u.path_ = "x:y";
  EXPECT_EQ(u.to_string(), "s:x:y");
  u = url_t();
  u.args_ = {{"", ""}, {"a", ""}, {"", "v"}};
  EXPECT_EQ(u.query_string(), "&a&=v");
}

TEST(url, reserved_characters_in_a_segment_round_trip) {
  // A raw "?" or "#" would turn the rest of the path into a query or a
  // fragment, a raw "%" or "&" into another escape or pair.
  for (char const* text : {"http://h/a%3Fb/c", "http://h/a%23b", "http://h/100%25/x", "http://h/a%26b=c"}) {
    SCOPED_TRACE(text);
    url_t const url(text);
    EXPECT_TRUE(url.args_.empty());
    EXPECT_TRUE(url.fragment_.empty());
    EXPECT_EQ(url.to_string(), text);
    EXPECT_EQ(url_t(url.to_string()).path_, url.path_);
  }
  EXPECT_EQ(url_t("http://h/a%3Fb/c").path_, "/a?b/c");
}

TEST(url, query_pairs) {
  struct row_t {
    char const* query;
    orvex::name_values_t args;
  };
  row_t const rows[] = {
      {"?a&&b", {{"a", ""}, {"", ""}, {"b", ""}}},
      {"?a=b=c", {{"a", "b=c"}}},
      {"?a=1&", {{"a", "1"}}},
      {"a=1&  b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&  ", {{"a", "1"}, {"", ""}}},
      {"??a", {{"?a", ""}}},
      {"%41+b=%2b+", {{"A b", "+ "}}},
      {"", {}},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.query);
    std::string const q = r.query;
    EXPECT_EQ(orvex::parse_query(q.data(), q.data() + q.size(), '&'), r.args);
  }
  std::string const q = "a=1;b=2&c";
  EXPECT_EQ(orvex::parse_query(q.data(), q.data() + q.size(), ';'),
            (orvex::name_values_t{{"a", "1"}, {"b", "2&c"}}));
  // The second '?' of the URL is skipped once more by the query parser.
  EXPECT_EQ(url_t("http://h/p??a").args_, (orvex::name_values_t{{"a", ""}}));
}

TEST(url, escape_errors) {
  char const* const bad[] = {"http://h/a%4",  "http://h/%zz", "http://h/%%41", "http://h/%",
                             "http://h/%4g",  "http://h/p?a=%4", "http://h/p?%zz=1",
                             "data:,a%zz"};
  for (char const* text : bad) {
    SCOPED_TRACE(text);
    expect_error([&] { url_t u{std::string(text)}; }, ORVEX_415, "Invalid escape sequence");
  }
  std::string s = "%";
  expect_error([&] { orvex::url_decode(s, false); }, ORVEX_415, "Invalid escape sequence");
  // Authority and fragment are never decoded.
  EXPECT_NO_THROW(url_t("http://h%zz/p#%zz"));
}

TEST(url, nul_in_path) {
  for (char const* text : {"http://h/a%00b", "file:///x%00.mp4", "%00"}) {
    SCOPED_TRACE(text);
    expect_error([&] { url_t u{std::string(text)}; }, ORVEX_415, "Invalid escape sequence");
  }
  // In a query value a NUL cuts nothing.
  EXPECT_EQ(url_t("http://h/p?a=%00").args_[0].second, std::string(1, '\0'));
}

TEST(url, decode_encode) {
  std::string s = "a%2fb%2F+%41%00";
  orvex::url_decode(s, false);
  EXPECT_EQ(s, std::string("a/b/+A\0", 7));
  s = "a+b";
  orvex::url_decode(s, true);
  EXPECT_EQ(s, "a b");
  EXPECT_EQ(orvex::url_encode("a b+/", orvex::path_escape_set), "a%20b+%2F");
  EXPECT_EQ(orvex::url_encode("a b+/", orvex::query_escape_set), "a%20b%2B/");
  EXPECT_EQ(orvex::url_encode("AZaz09-_.~/+=:", orvex::unreserved_escape_set),
            "AZaz09-_.~%2F%2B%3D%3A");
  EXPECT_EQ(orvex::url_encode("a/b c", orvex::unreserved_path_escape_set), "a/b%20c");
  // Bit b of a set is bit (7 - b % 8) of byte b / 8.
  EXPECT_EQ(orvex::path_escape_set[0], 0xFF);
  EXPECT_EQ(orvex::path_escape_set[4], 0xFF);   // 0x20 to 0x27 all encoded
  EXPECT_EQ(orvex::path_escape_set[5], 0x01);   // of 0x28 to 0x2F only '/'
  EXPECT_EQ(orvex::query_escape_set[4], 0x96);  // blank, '#', '%', '&'
  EXPECT_EQ(orvex::query_escape_set[5], 0x10);  // '+'
}

TEST(url, drive_letter_text_refused) {
  for (char const* text : {"C:/media/a.mp4", "C:/", "x:/y"}) {
    expect_check_failure([&] { url_t u{std::string(text)}; },
                         "!(url.size() > 2 && url[1] == ':' && url[2] == '/')", "orvex::url_t::url_t");
  }
  EXPECT_NO_THROW(url_t("C:"));
  EXPECT_EQ(url_t("C:").scheme_, "c");
}

TEST(url, remove_dot_segments) {
  struct row_t {
    char const* in;
    char const* out;
  };
  row_t const rows[] = {
      {"/a/b/../c", "/a/c"}, {"/a/./b", "/a/b"}, {"/a/b/.", "/a/b/"}, {"/a/b/..", "/a/"},
      {"/..", "/"},          {"a/../b", "b"},    {"../a", "a"},       {"/a//b", "/a//b"},
      {".", ""},             {"/", "/"},         {"", ""},            {"/../../g", "/g"},
      {"a/./../b/", "b/"},   {"/a/b/../../..", "/"},
  };
  for (row_t const& r : rows) {
    std::string p = r.in;
    orvex::remove_dot_segments(p);
    EXPECT_EQ(p, r.out) << r.in;
  }
}

TEST(url, resolve_rfc3986_examples) {
  url_t const base("http://a/b/c/d;p?q");
  struct row_t {
    char const* ref;
    char const* result;
  };
  row_t const rows[] = {
      // Normal examples (section 5.4.1).
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples (section 5.4.2).
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http://a/b/c/g"},  // non-strict
  };
  for (row_t const& r : rows) {
    url_t u{std::string(r.ref)};
    u.resolve(base);
    EXPECT_EQ(u.to_string(), r.result) << r.ref;
  }
}

TEST(url, resolve_more) {
  struct row_t {
    char const* ref;
    char const* base;
    char const* result;
  };
  row_t const rows[] = {
      {"b/c", "http://h/a/x", "http://h/a/b/c"},
      {"../d", "http://h/a/b/", "http://h/a/d"},
      {"?x=2", "http://h/a?q=1", "http://h/a?x=2"},
      {"", "http://h/a?q=1", "http://h/a?q=1"},
      {"x", "http://h", "http://h/x"},
      {"x", "rel", "x"},
      {"x/./y", "", "x/y"},
      {"https://g/./a/../b", "http://h/", "https://g/b"},
      {"//g/./a", "http://h/", "http://g/a"},
      {"a.mp4", "file:///media/in/b.mp4", "file:///media/in/a.mp4"},
  };
  for (row_t const& r : rows) {
    url_t u{std::string(r.ref)};
    u.resolve(url_t(r.base));
    EXPECT_EQ(u.to_string(), r.result) << r.ref << " against " << r.base;
  }
  url_t self("http://h/a/./b?q#f");
  self.resolve(self);
  EXPECT_EQ(self.to_string(), "http://h/a/b?q#f");
}

TEST(url, compare_and_empty) {
  EXPECT_TRUE(url_t().empty());
  EXPECT_TRUE(url_t(":").empty());
  EXPECT_FALSE(url_t("#f").empty());
  EXPECT_EQ(url_t().compare(url_t()), 0);
  EXPECT_LT(url_t("/a").compare(url_t(":/a")), 0);           // scheme undefined first
  EXPECT_LT(url_t("aa:/x").compare(url_t("bb:/x")), 0);
  EXPECT_GT(url_t("sc://h/x").compare(url_t("sc:/x")), 0);      // authority defined after
  EXPECT_LT(url_t("sc://a/x").compare(url_t("sc://b/x")), 0);
  EXPECT_LT(url_t("sc:/a").compare(url_t("sc:/b")), 0);
  EXPECT_LT(url_t("sc:/a?x=1").compare(url_t("sc:/a?x=2")), 0);
  EXPECT_EQ(url_t("sc:/a?x=2").compare(url_t("sc:/a?x=1")), 1);
  EXPECT_LT(url_t("sc:/a?x").compare(url_t("sc:/a?x&y")), 0);
  EXPECT_LT(url_t("sc:/a#1").compare(url_t("sc:/a#2")), 0);
  EXPECT_EQ(url_t("HTTP://h/%41").compare(url_t("http://h/A")), 0);
}

TEST(url, scheme_predicates) {
  EXPECT_TRUE(url_t("DATA:,x").is_data());
  EXPECT_TRUE(url_t("File:///x").is_file());
  EXPECT_TRUE(url_t("http://h/").is_http());
  EXPECT_TRUE(url_t("https://h/").is_https());
  EXPECT_TRUE(url_t("stdin:").is_stdin());
  EXPECT_TRUE(url_t("stdout:").is_stdout());
  EXPECT_FALSE(url_t("https://h/").is_http());
  EXPECT_TRUE(url_t("http://h/").is_path_absolute());
  EXPECT_FALSE(url_t("http://h").is_path_absolute());
  EXPECT_FALSE(url_t("a/b").is_path_absolute());

  for (char const* text : {"file://", "http://x", "https://", "stdin:", "stdout:", "data:"}) {
    EXPECT_TRUE(orvex::is_url(text)) << text;
  }
  for (char const* text : {"file:/", "http:/", "HTTP://x", "stdin", "data", "", "/data:"}) {
    EXPECT_FALSE(orvex::is_url(text)) << text;
  }
}

TEST(url, file_paths) {
  struct row_t {
    char const* path;
    char const* printed;
    char const* back;  // create_path_from_url
  };
  row_t const rows[] = {
      {"/media/./a.mp4", "file:///media/a.mp4", "/media/a.mp4"},
      {"C:/media/a.mp4", "file:///C:/media/a.mp4", "C:/media/a.mp4"},
      {"/media/x/../a b%20.mp4?t=1&u", "file:///media/a%20b%2520.mp4?t=1&u", "/media/a b%20.mp4"},
      {"/media/dir/", "file:///media/dir", "/media/dir"},
      {"rel/../a.mp4", "a.mp4", "a.mp4"},
      {"../a.mp4", "../a.mp4", "../a.mp4"},
      {"?x=1", "?x=1", ""},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.path);
    url_t const u = orvex::create_url_from_path(r.path);
    EXPECT_EQ(u.to_string(), r.printed);
    EXPECT_EQ(orvex::create_path_from_url(u), r.back);
    EXPECT_EQ(orvex::create_url(r.path).compare(u), 0);
  }
  url_t const drive = orvex::create_url_from_path("C:/media/a.mp4");
  EXPECT_EQ(drive.path_, "/C:/media/a.mp4");
  EXPECT_TRUE(drive.authority_defined_);
  EXPECT_EQ(drive.authority_, "");

  EXPECT_EQ(orvex::create_url("http://h/a%20b").path_, "/a b");
  EXPECT_EQ(orvex::create_path_from_url(url_t("file:///C:/x")), "C:/x");
  EXPECT_EQ(orvex::create_path_from_url(url_t("http://h/p")), "/p");
  EXPECT_EQ(orvex::create_path_from_url(url_t("stdout:")), "");
  EXPECT_EQ(orvex::create_path_from_url(url_t("stdin:")), "");
  EXPECT_EQ(orvex::create_path_from_url(url_t("file:///C:")), "/C:");

  expect_check_failure([] { orvex::create_path_from_url(url_t("http://h/C:/x")); },
                       "url.scheme_ == \"file\"", "orvex::create_path_from_url");
  expect_check_failure([] { orvex::create_url_from_path("http://h/x"); }, "!is_url(path.c_str())",
                       "orvex::create_url_from_path");
}

TEST(redact, masks_secrets_only) {
  struct row_t {
    char const* in;
    char const* out;
  };
  row_t const rows[] = {
      {"https://b.s3.amazonaws.com/k?AWSAccessKeyId=AKID&Expires=1&Signature=abc%2Bd=",
       "https://b.s3.amazonaws.com/k?AWSAccessKeyId=***&Expires=1&Signature=***"},
      {"http://h/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID/20150830/us-east-1/s3/"
       "aws4_request&X-Amz-Date=20150830T123600Z&X-Amz-Security-Token=tok&X-Amz-Signature=ff00#f",
       "http://h/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***&X-Amz-Date="
       "20150830T123600Z&X-Amz-Security-Token=***&X-Amz-Signature=***#f"},
      {"http://user:pa:ss@host:80/p?q", "http://user:***@host:80/p?q"},
      {"http://user@host/p", "http://user@host/p"},
      {"http://user:@host/p", "http://user:@host/p"},
      {"MAP(http://u:pw@h/a?x-amz-signature=1,R) 0,EOF", "MAP(http://u:***@h/a?x-amz-signature=*** 0,EOF"},
      {"Authorization: AWS4-HMAC-SHA256 Credential=AKID/x,Signature=ab\r\nHost: h",
       "Authorization: ***\r\nHost: h"},
      {"header authorization:AWS AKID:sig", "header authorization:***"},
      {"Cookie: session=abc\r\nSet-Cookie: id=1; Path=/\nProxy-Authorization: Basic dTpw",
       "Cookie: ***\r\nSet-Cookie: ***\nProxy-Authorization: ***"},
      {"no-cookie: here, cookies: too", "no-cookie: here, cookies: too"},
      {"http://h/p?X%2DAmz%2DSignature=s&Signature=", "http://h/p?X%2DAmz%2DSignature=***&Signature="},
      {"http://h/p?MySignature=1&Signatures=2&a=Signature=3", "http://h/p?MySignature=1&Signatures=2&a=Signature=3"},
      {"http://h/p?Signature=1 and then http://h/q?Signature=2\"",
       "http://h/p?Signature=*** and then http://h/q?Signature=***\""},
      {"no secrets here", "no secrets here"},
      {"", ""},
  };
  for (row_t const& r : rows) {
    EXPECT_EQ(orvex::redact_secrets(r.in), r.out) << r.in;
  }
}

// A pipeline description's URLs, "/" written "~s": the same secrets masked
// as in a URL's own text, up to the description's own ")" or ",", and the
// rest of the description kept as it stands.
TEST(redact, masks_the_secrets_of_a_description_in_place) {
  struct row_t {
    char const* in;
    char const* out;
  } const rows[] = {
      {"/t/pipeline_v1(decoder((http:~s~sviewer:pa55@h~sa.mp4?X-Amz-Signature=s1gn&x=1)),(),encoder((~sr.mp4)))",
       "/t/pipeline_v1(decoder((http:~s~sviewer:***@h~sa.mp4?X-Amz-Signature=***&x=1)),(),encoder((~sr.mp4)))"},
      {"/t/pipeline_v1(decoder((http:~s~sh~sa.mp4?Signature=ab~,c,1)),(),encoder((http:~s~su:p@r~sr.mp4)))",
       "/t/pipeline_v1(decoder((http:~s~sh~sa.mp4?Signature=***,1)),(),encoder((http:~s~su:***@r~sr.mp4)))"},
      {"/t/pipeline_v1(decoder((~stmp~sa.mp4)),(),encoder((~stmp~sr.mp4)))",
       "/t/pipeline_v1(decoder((~stmp~sa.mp4)),(),encoder((~stmp~sr.mp4)))"},
      {"~", "~"},
      {"", ""},
  };
  for (row_t const& r : rows) EXPECT_EQ(orvex::redact_description_secrets(r.in), r.out) << r.in;
}

}  // namespace
