/*
 * Tests how a query string is parsed into an mp4_options_t record, and the defaults of
 * output_options_t. Each case makes a record with options_create and runs options_parse through
 * the parse helper. options_parse returns 1 on success and 0 on any failure, while
 * parse_request_options shows the error code or exception behind a failure. Recognised names fill
 * their own fields and every other name goes to pairs_. Time keys combine into time_begin_ and
 * time_end_, which are in microseconds.
 */
#include "mp4_options.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using pairs_t = orvex::name_values_t;

// Lets unique_ptr free each record through options_destroy, so a test that stops early still
// releases it.
struct options_deleter {
  void operator()(mp4_options_t* options) const { options_destroy(options); }
};
using options_ptr = std::unique_ptr<mp4_options_t, options_deleter>;

struct parsed_t {
  options_ptr options;
  int result;
};

// Passes the length explicitly instead of relying on a terminator. The record is returned even
// when parsing fails, so tests can inspect what was kept.
parsed_t parse(std::string const& query) {
  options_ptr options(options_create());
  int const result = options_parse(options.get(), query.data(), query.size());
  return {std::move(options), result};
}

// Both time fields hold this value until a time key sets them.
constexpr uint64_t unset = UINT64_MAX;

// The default record has no time range, empty strings, the full 32-bit bitrate window, H264 off
// and the version tag on.
void expect_defaults(mp4_options_t const& o) {
  EXPECT_EQ(o.time_begin_, unset);
  EXPECT_EQ(o.time_end_, unset);
  EXPECT_EQ(o.file_, "");
  EXPECT_EQ(o.format_, "");
  EXPECT_EQ(o.start_index_, 0u);
  EXPECT_EQ(o.tracks_, "");
  EXPECT_EQ(o.filter_, "");
  EXPECT_TRUE(o.pairs_.empty());
  EXPECT_EQ(o.min_bitrate_, 0u);
  EXPECT_EQ(o.max_bitrate_, 0xFFFFFFFFu);
  EXPECT_EQ(o.h264_, 0);
  EXPECT_TRUE(o.version_tag_);
}

TEST(options_parse, empty_query_keeps_the_defaults) {
  for (char const* query : {"", "?"}) {
    SCOPED_TRACE(query);
    auto [options, result] = parse(query);
    EXPECT_EQ(result, 1);
    expect_defaults(*options);
  }
  // Destroying a null record must not crash.
  options_destroy(nullptr);
}

// The query with a leading '?' and the one without must give the same result. Both %20 and +
// decode to a space, and bare names such as H264 and suppress_version_tag act as flags.
TEST(options_parse, named_fields_and_other_pairs) {
  for (char const* query :
       {"?file=a%20b.mp4&format=mp4&tracks=v1&filter=x+y&min_bitrate=100&max_bitrate=2000&"
        "start_index=7&H264&suppress_version_tag&transcode_hw&x=1&transcode_sw=0&x=2",
        "file=a%20b.mp4&format=mp4&tracks=v1&filter=x+y&min_bitrate=100&max_bitrate=2000&"
        "start_index=7&H264&suppress_version_tag&transcode_hw&x=1&transcode_sw=0&x=2"}) {
    SCOPED_TRACE(query);
    auto [options, result] = parse(query);
    EXPECT_EQ(result, 1);
    mp4_options_t const& o = *options;
    EXPECT_EQ(o.file_, "a b.mp4");
    EXPECT_EQ(o.format_, "mp4");
    EXPECT_EQ(o.tracks_, "v1");
    EXPECT_EQ(o.filter_, "x y");
    EXPECT_EQ(o.min_bitrate_, 100u);
    EXPECT_EQ(o.max_bitrate_, 2000u);
    EXPECT_EQ(o.start_index_, 7u);
    EXPECT_EQ(o.h264_, 1);
    EXPECT_FALSE(o.version_tag_);
    // Unknown keys in query order, duplicates kept: what the transcoder
    // reads to choose its video session.
    EXPECT_EQ(o.pairs_, (pairs_t{{"transcode_hw", ""}, {"x", "1"}, {"transcode_sw", "0"},
                                 {"x", "2"}}));
    EXPECT_EQ(o.time_begin_, unset);
    EXPECT_EQ(o.time_end_, unset);
  }
  // Names are case-sensitive; a later value overwrites an earlier one.
  auto [options, result] = parse("File=x&file=a&file=b&transcode_auto=1");
  EXPECT_EQ(options->file_, "b");
  EXPECT_EQ(options->pairs_, (pairs_t{{"File", "x"}, {"transcode_auto", "1"}}));
}

TEST(options_parse, a_query_that_looks_like_a_drive_path_is_still_a_query) {
  auto [options, result] = parse(":/=1&transcode_hw&file=a");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(options->file_, "a");
  EXPECT_EQ(options->pairs_, (pairs_t{{":/", "1"}, {"transcode_hw", ""}}));
}

// 4294967296 is 2^32, so its low 32 bits are 0. 4294967297 leaves 1, and the largest 64-bit value
// leaves 0xFFFFFFFF. An empty or missing value reads as 0.
TEST(options_parse, numbers_keep_their_low_32_bits) {
  EXPECT_EQ(parse("max_bitrate=4294967296").options->max_bitrate_, 0u);
  EXPECT_EQ(parse("max_bitrate=").options->max_bitrate_, 0u);
  EXPECT_EQ(parse("max_bitrate").options->max_bitrate_, 0u);
  EXPECT_EQ(parse("min_bitrate=4294967297").options->min_bitrate_, 1u);
  EXPECT_EQ(parse("start_index=18446744073709551615").options->start_index_, 0xFFFFFFFFu);
  // Read up to the first zero byte of the decoded value.
  EXPECT_EQ(parse("min_bitrate=12%0034").options->min_bitrate_, 12u);
}

// Times are in microseconds, so 1:30.5 is 90.5 s, or 90500000. start is an offset added to
// whichever begin is set: start=10&vbegin=5 gives 15 s in either order. vend replaces end whatever
// order they come in.
TEST(options_parse, time_ranges) {
  struct row_t {
    char const* query;
    uint64_t begin;
    uint64_t end;
  } const rows[] = {
      {"t=10-20", 10000000, 20000000},
      {"t=1:30.5/00:02:00", 90500000, 120000000},
      {"t=10", 10000000, unset},
      {"vbegin=5&vend=7", 5000000, 7000000},
      {"t=1-9&vbegin=3", 3000000, 9000000},  // vbegin overwrites the begin of t
      {"start=10", 10000000, unset},
      {"start=10&vbegin=5", 15000000, unset},
      {"vbegin=5&start=10", 15000000, unset},
      {"t=5&start=10", 15000000, unset},
      {"end=20", unset, 20000000},
      {"vend=20", unset, 20000000},
      {"start=10&vend=20", 10000000, 20000000},
      {"end=30&vend=20", unset, 20000000},
      {"end=20&vend=30", unset, 20000000},
      {"t=2020-01-01T00:00:00Z-2020-01-01T00:00:10Z", 1577836800000000, 1577836810000000},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.query);
    auto [options, result] = parse(r.query);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(options->time_begin_, r.begin);
    EXPECT_EQ(options->time_end_, r.end);
  }
}

// parse_request_options reports a reversed range as ORVEX_INVALID_TIME, and options_parse turns
// that into 0.
TEST(options_parse, begin_after_end_is_refused) {
  for (char const* query : {"t=20-10", "vbegin=20&vend=10", "start=10&vbegin=5&end=12"}) {
    SCOPED_TRACE(query);
    options_ptr options(options_create());
    EXPECT_EQ(parse_request_options(*options, query, std::strlen(query)), ORVEX_INVALID_TIME);
    EXPECT_EQ(parse(query).result, 0);
  }
  // The record keeps what was parsed.
  auto [options, result] = parse("t=20-10&format=ts");
  EXPECT_EQ(options->time_begin_, 20000000u);
  EXPECT_EQ(options->time_end_, 10000000u);
  EXPECT_EQ(options->format_, "ts");
  // A begin whose sum with the start offset would wrap is refused too.
  auto [wrapped, wrapped_result] = parse("start=18446744073709&vbegin=1");
  // 18446744073709 s is 18446744073709000000 µs. Adding vbegin's 1000000 goes past UINT64_MAX,
  // which is 18446744073709551615.
  EXPECT_EQ(wrapped_result, 0);
}

TEST(options_parse, a_failing_value_ends_the_parse_quietly) {
  // Pairs before the failure stay, pairs after it are lost, the range keeps
  // its defaults.
  auto [options, result] = parse("x=1&t=5&format=ts&min_bitrate=12a&transcode_hw&file=f");
  // min_bitrate=12a fails. format, set before it, is kept and file, set after it, is lost. t=5 was
  // read, yet the range stays unset, so times are applied only once the whole query has parsed.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(options->format_, "ts");
  EXPECT_EQ(options->min_bitrate_, 0u);
  EXPECT_EQ(options->file_, "");
  EXPECT_EQ(options->pairs_, (pairs_t{{"x", "1"}}));
  EXPECT_EQ(options->time_begin_, unset);
  EXPECT_EQ(options->time_end_, unset);

  // Each query fails on its value: a range with no end, an empty or non-numeric time, a malformed
  // clock time, a number too big for 64 bits and a bad percent escape.
  for (char const* query : {"t=10-", "vbegin=", "start=x", "end=1:2", "t=1:00.5m",
                            "max_bitrate=18446744073709551616", "x=%zz&file=f"}) {
    SCOPED_TRACE(query);
    auto [o, r] = parse(query);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(o->file_, "");
  }
  // The exception behind the quiet failure.
  char const query[] = "t=10-";
  options_ptr o(options_create());
  // sizeof minus one leaves out the terminating zero.
  expect_error([&] { parse_request_options(*o, query, sizeof query - 1); }, ORVEX_PARSE_ERROR,
               "missing time specifier");
}

// A plain output_options_t has the flag and piff off, fixed default names and an empty url_. The
// constructor argument sets only flag_.
TEST(output_options_t, defaults) {
  output_options_t const plain(false);
  EXPECT_FALSE(plain.flag_);
  EXPECT_FALSE(plain.piff_);
  EXPECT_TRUE(output_options_t(true).flag_);
  EXPECT_EQ(plain.file_sequence_, "fileSequence");
  EXPECT_EQ(plain.iframe_index_url_.to_string(), "iframe_index.m3u8");
  EXPECT_EQ(plain.scheme_fourcc_, 0x63656e63u);
  EXPECT_TRUE(plain.url_.empty());
}

}  // namespace
