#include "transcode/edit_windows.hpp"

#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvex {

// Found by argument-dependent lookup, as the tests compare and print windows.
bool operator==(edit_window_t const& a, edit_window_t const& b) {
  return a.begin_ == b.begin_ && a.end_ == b.end_ && a.start_ == b.start_;
}

void PrintTo(edit_window_t const& w, std::ostream* os) { *os << "{" << w.begin_ << ", " << w.end_ << ", " << w.start_ << "}"; }

}  // namespace orvex

namespace {

using orvex::edit_window_t;
using orvex::edts_t;

constexpr uint64_t max64 = UINT64_MAX;
constexpr int64_t max_time = std::numeric_limits<int64_t>::max();

edts_t edits(std::vector<std::pair<uint64_t, int64_t>> const& duration_time) {
  edts_t edts;
  for (auto const& [duration, time] : duration_time) edts.edits_.push_back({duration, time, 1, 0});
  return edts;
}


// The windows in the caller's units: the same edits (in seconds) give the
// same frames whatever the track's timescale, each bound rounded up to the
// first frame at or after it; times past 64 bits end there.
TEST(edit_windows, presents_the_same_span_in_any_timescale) {
  struct row_t {
    char const* what;
    edts_t edts;
    uint64_t base;
    uint32_t timescale;
    uint32_t units;
    std::vector<edit_window_t> windows;
  } const rows[] = {
      {"no edit list", edits({}), 0, 0, 0, {}},
      // 1 s from 1 s, then 1 s from 4 s.
      {"timescale at the rate", edits({{48000, 48000}, {48000, 192000}}), 0, 48000, 48000,
       {{48000, 96000, 48000}, {192000, 240000, 96000}}},
      {"timescale twice the rate", edits({{96000, 96000}, {96000, 384000}}), 0, 96000, 48000,
       {{48000, 96000, 48000}, {192000, 240000, 96000}}},
      {"timescale half the rate", edits({{24000, 24000}, {24000, 96000}}), 0, 24000, 48000,
       {{48000, 96000, 48000}, {192000, 240000, 96000}}},
      // 1 tick of 90 kHz is 0.49 frames at 44.1 kHz: its frame is the next.
      {"rounded up", edits({{90000, 1}}), 0, 90000, 44100, {{1, 44101, 1}}},
      {"on the samples' timeline from the base", edits({{100, 10}}), 1000, 1000, 1000, {{1010, 1110, 1010}}},
      {"to the end stays to the end", edits({{0, 96000}}), 0, 96000, 48000, {{48000, max64, 48000}}},
      // Composition shift left the media time below 0: nothing before 0.
      {"cut at 0", edits({{100, -30}, {50, 500}}), 0, 1000, 1000, {{0, 70, 0}, {500, 550, 70}}},
      // The next one starts where it would have ended, still before 0.
      {"an edit wholly before 0 is left out", edits({{20, -30}, {50, 500}}), 0, 1000, 1000, {{510, 550, 0}}},
      {"huge media time", edits({{10, max_time}}), 0, 1000, 1000,
       {{uint64_t(max_time), uint64_t(max_time) + 10, uint64_t(max_time)}}},
      {"huge media time, rescaled past 64 bits", edits({{10, max_time}}), 0, 1000, 4000, {{max64, max64, max64}}},
      {"past 64 bits with the base, cut there", edits({{2000, 100}}), max64 - 1000, 1000, 1000,
       {{max64 - 900, max64, max64 - 900}}},
      {"none after one to the end", edits({{0, 100}, {10, 0}}), 0, 1000, 1000, {{100, max64, 100}}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(orvex::edit_windows(row.edts, row.base, row.timescale, row.units), row.windows);
  }
}

// An edit list that shows none of the media: refused whether that is known
// from the list (every edit before the media, or past 64 bits) or at the
// media's end (every edit starting at or past it); edits past the end beside
// others that play are named in one warning.
TEST(edit_windows, an_edit_list_that_shows_none_of_the_media_is_refused) {
  for (auto const& [edts, base] : {std::pair(edits({{20, -30}}), uint64_t{0}),
                                   std::pair(edits({{10, max_time}, {10, max_time}}), max64)}) {
    expect_error([&] { orvex::edit_windows(edts, base, 1000, 1000); }, ORVEX_415,
                 "edit list shows none of the media: every edit lies before its first sample or past 2^64 ticks");
  }
  // The warning is written at any debug setting.
  orvex_test::request_context_t request(0);
  std::vector<edit_window_t> const past = {{96000, 144000, 0}, {max64, max64, 48000}};
  expect_error([&] { orvex::check_edits_reach_media(request.context_, past, 96000, 48000); }, ORVEX_415,
               "edit list shows none of the media: every edit starts at or after its end at 2 s (the first at 2 s)");
  std::vector<edit_window_t> const some = {{0, 48000, 0}, {96000, 144000, 48000}, {200000, 300000, 96000}};
  orvex::check_edits_reach_media(request.context_, some, 96000, 48000);
  EXPECT_EQ(request.take_lines(), std::vector<std::string>{
                                      "edit list: 2 of 3 edits start at or after the media's end at 2 s and show nothing"});
  orvex::check_edits_reach_media(request.context_, some, 96001, 48000);
  EXPECT_EQ(request.take_lines(), std::vector<std::string>{
                                      "edit list: 1 of 3 edits start at or after the media's end at 2.00002 s and show nothing"});
  orvex::check_edits_reach_media(request.context_, some, 200001, 48000);
  EXPECT_TRUE(request.take_lines().empty());
  orvex::check_edits_reach_media(request.context_, {}, 0, 48000);
  EXPECT_TRUE(request.take_lines().empty());
}

}  // namespace
