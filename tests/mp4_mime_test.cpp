/*
 * Tests mapping paths and URLs to file and MIME types, and parsing HTTP Content-Range lines.
 * file_type_from_extension takes a path and an in-out length, and returns the type of the
 * extension after the last dot, ignoring case. It sets the length to the extension's length with
 * its dot, or 0 when nothing matches. get_mime_type looks at the decoded path of a url_t, also
 * knows Seg-Frag fragment names, and gives an empty text for types it does not name.
 * parse_content_range reports ORVEX_OK or ORVEX_415.
 */
#include "mp4_mime.hpp"
#include "mp4_uri.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The rows show that case is ignored, that a dot before the last slash or a trailing slash finds
// nothing, and that 11- or 12-character extensions with the dot are unknown.
TEST(file_type_from_extension, extensions_table) {
  struct row_t {
    char const* path;
    file_type_t type;
    std::size_t length;
  } const rows[] = {
      {"/video.MP4", FILE_TYPE_MP4, 4},
      {"a.m4a", FILE_TYPE_MP4, 4},
      {"/x/y.ts", FILE_TYPE_TS, 3},
      {"s.264", FILE_TYPE_264, 4},
      {"s.h264", FILE_TYPE_H264, 5},
      {"a.Bootstrap", FILE_TYPE_BOOTSTRAP, 10},
      {"a.ssm", FILE_TYPE_ISM, 4},
      {"a.isms", FILE_TYPE_ISM, 5},
      {"a.ssml", FILE_TYPE_ISML, 5},
      {"a.JFIF", FILE_TYPE_JPG, 5},
      {"a.jpe", FILE_TYPE_JPG, 4},
      {"a.webvtt", FILE_TYPE_VTT, 7},
      {"a.dfxp", FILE_TYPE_TTML, 5},
      {"a.smptett", FILE_TYPE_SMPTETT, 8},
      {"a.drmfaxs", FILE_TYPE_DRMFAXS, 8},
      {"a.xml", FILE_TYPE_XML, 4},
      {"a.b.cmft", FILE_TYPE_CMFT, 5},
      {"/dir.d/file", FILE_TYPE_UNKNOWN, 0},
      {"file", FILE_TYPE_UNKNOWN, 0},
      {"a.x", FILE_TYPE_UNKNOWN, 0},
      {"a.", FILE_TYPE_UNKNOWN, 0},
      {"a.mp4/", FILE_TYPE_UNKNOWN, 0},
      {"a.abcdefghijk", FILE_TYPE_UNKNOWN, 0},  // 12 characters with the dot
      {"a.bootstrapx", FILE_TYPE_UNKNOWN, 0},   // 11
      {"a.mp5", FILE_TYPE_UNKNOWN, 0},
      {"", FILE_TYPE_UNKNOWN, 0},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.path);
    // The length goes in as the whole path and comes back as the extension length, dot included.
    std::size_t length = std::strlen(r.path);
    EXPECT_EQ(file_type_from_extension(r.path, length), r.type);
    EXPECT_EQ(length, r.length);
  }
  // Only the given length counts.
  std::size_t length = 5;
  // Only the first 5 characters, "a.mp4", are examined, so ".aac" is ignored and the length comes
  // back as 4.
  EXPECT_EQ(file_type_from_extension("a.mp4.aac", length), FILE_TYPE_MP4);
  EXPECT_EQ(length, 4u);
}

// The rows show that queries are ignored, percent escapes are decoded, and MP4 and ISMV map to "".
// A name ending in a case-sensitive SegN-FragN maps to video/x-flv, but only in the last path
// part.
TEST(get_mime_type, by_file_type_and_fragment_naming) {
  struct row_t {
    char const* url;
    char const* mime;
  } const rows[] = {
      {"http://h/a/b.webvtt", "text/vtt"},
      {"http://h/b.vtt?x=1", "text/vtt"},
      {"/m/a.aac", "audio/aac"},
      {"a.f4f", "video/f4f"},
      {"a.flv", "video/x-flv"},
      {"a.jpeg", "image/jpeg"},
      {"a.PNG", "image/png"},
      {"a.ttml", "application/ttml+xml"},
      {"a.smptett", "application/ttml+xml"},
      {"a.dfxp", "application/ttml+xml"},
      {"a.ts", "video/MP2T"},
      {"http://h/a.mp4", ""},
      {"http://h/a.ismv", ""},
      {"/a/Seg1-Frag2", "video/x-flv"},
      {"/a/x.f4vSeg1-Frag22", "video/x-flv"},
      {"/a/-Frag2Seg1", ""},
      {"/a/seg1-frag2", ""},
      {"/a/Seg1.mp4", ""},
      {"http://h/Seg1-Frag2/a.vtt", "text/vtt"},
      // The decoded path counts.
      {"http://h/a%2Evtt", "text/vtt"},
      {"", ""},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_STREQ(orvex::get_mime_type(orvex::url_t(r.url)), r.mime);
  }
}

TEST(get_mime_type, patterns_prepared_once_for_all_threads) {
  std::vector<std::thread> threads;
  // The hits are ints, not a vector<bool>, so each thread writes its own element without sharing
  // packed bits.
  std::vector<int> hits(8);
  orvex::url_t const url("/a/Seg1-Frag2");
  for (int& hit : hits)
    threads.emplace_back([&hit, &url] { hit = std::strcmp(orvex::get_mime_type(url), "video/x-flv") == 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits, std::vector<int>(8, 1));
}

struct range_t {
  uint64_t first;
  uint64_t last;
  uint64_t total;
};

TEST(parse_content_range, valid_lines) {
  struct row_t {
    char const* line;
    range_t expected;
  } const rows[] = {
      {"Content-Range: bytes 0-499/1234", {0, 499, 1234}},
      {"content-range:bytes 1-1/2", {1, 1, 2}},
      {"Content-Range: \t BYTES 5-9/10", {5, 9, 10}},
      {"Content-Range: bytes 0-499/*", {0, 499, 77}},  // total untouched
      {"Content-Range: bytes 0-4294967294/*", {0, 4294967294, 77}},
      {"Content-Range: bytes 10-4294967304/18446744073709551615", {10, 4294967304, UINT64_MAX}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.line);
    // The outputs start as {1, 1, 77}, so a '*' total can be seen left at 77.
    range_t got{1, 1, 77};
    EXPECT_EQ(parse_content_range(r.line, got.first, got.last, got.total), ORVEX_OK);
    EXPECT_EQ(got.first, r.expected.first);
    EXPECT_EQ(got.last, r.expected.last);
    EXPECT_EQ(got.total, r.expected.total);
  }
}

// Refused: first above last, last at or past the total, a '*' range of 2^32 bytes or more, a
// missing or wrong part, and cut-off headers.
TEST(parse_content_range, refused_lines) {
  for (char const* line : {
           "Content-Range: bytes 500-499/1234",
           "Content-Range: bytes 0-1234/1234",
           "Content-Range: bytes 0-4294967295/*",  // 4294967296 bytes
           "Content-Range: bytes 0-18446744073709551615/*",
           "Content-Range: bytes 0-499",
           "Content-Range: bytes 0/1234",
           "Content-Range: bits 0-499/1234",
           "Content-Range: bytes",
           "Content-Range: bytes ",
           "Content-Range:",
           "Content-Rang",
           "",
       }) {
    SCOPED_TRACE(line);
    uint64_t first = 0, last = 0, total = 0;
    EXPECT_EQ(parse_content_range(line, first, last, total), ORVEX_415);
  }
  // A number with another character raises the decimal reader's exception.
  uint64_t first, last, total;
  // The carriage return is not stripped, so "1234\r" reaches the decimal reader, which throws
  // instead of returning ORVEX_415.
  expect_error([&] { parse_content_range("Content-Range: bytes 0-499/1234\r", first, last, total); },
               ORVEX_415, "Invalid character conversion (1234\r)");
  expect_error([&] { parse_content_range("Content-Range: bytes x-499/1234", first, last, total); },
               ORVEX_415, "Invalid character conversion (x)");
}

}  // namespace
