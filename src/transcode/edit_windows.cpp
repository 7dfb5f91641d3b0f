#include "transcode/edit_windows.hpp"

#include <algorithm>
#include <string>

#include "mp4_error.hpp"
#include "mp4_process.hpp"
#include "mp4_time.hpp"

namespace orvex {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// t ticks of `from` per second as ticks of `to`, rounded up; UINT64_MAX (no
// end) stays, and a result past 64 bits becomes it: no frame lies there.
uint64_t rescale_up(uint64_t t, uint32_t from, uint32_t to) {
  if (t == UINT64_MAX || from == to) return t;
  u128 const r = (u128(t) * to + from - 1) / from;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

// Ticks as seconds for a log line or a refusal, in 128 bits: the text must
// never fail.
std::string seconds(uint64_t t, uint32_t units) {
  u128 const us = u128(t) * 1000000 / units;
  return to_seconds_string(us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us)) + " s";
}

}  // namespace

std::vector<edit_window_t> edit_windows(edts_t const& edts, uint64_t base, uint32_t timescale, uint32_t units) {
  std::vector<edit_window_t> windows;
  if (edts.edits_.empty()) return windows;
  ORVEX_CHECK(timescale != 0 && units != 0);
  // 128 bits: the times come from the input.
  constexpr i128 max = UINT64_MAX;
  bool first = true;
  i128 start = 0;
  for (edts_t::edit_t const& edit : edts.edits_) {
    i128 begin = i128(base) + edit.media_time_;
    i128 length = edit.segment_duration_ == 0 ? max : i128(edit.segment_duration_);
    if (first) start = begin;
    first = false;
    // Nothing is presented before 0, on either timeline.
    i128 const cut = std::max({i128(0), -begin, -start});
    if (length <= cut) {
      start += length;
      continue;
    }
    begin += cut;
    start += cut;
    length -= cut;
    if (start > max || begin > max) break;
    length = std::min({length, max - start, max - begin});
    windows.push_back({rescale_up(static_cast<uint64_t>(begin), timescale, units),
                       rescale_up(static_cast<uint64_t>(begin + length), timescale, units),
                       rescale_up(static_cast<uint64_t>(start), timescale, units)});
    if (edit.segment_duration_ == 0) break;
    start += length;
  }
  if (windows.empty()) {
    throw exception(ORVEX_415,
                    "edit list shows none of the media: every edit lies before its first sample or past 2^64 ticks");
  }
  return windows;
}

void check_edits_reach_media(mp4_process_context_t& context, std::vector<edit_window_t> const& windows,
                             uint64_t media_end, uint32_t units) {
  ORVEX_CHECK(units != 0);
  std::size_t const past = static_cast<std::size_t>(
      std::count_if(windows.begin(), windows.end(), [&](edit_window_t const& w) { return w.begin_ >= media_end; }));
  if (past == 0) return;
  auto const earliest = std::min_element(windows.begin(), windows.end(), [](edit_window_t const& a, edit_window_t const& b) {
    return a.begin_ < b.begin_;
  });
  if (past == windows.size()) {
    throw exception(ORVEX_415, "edit list shows none of the media: every edit starts at or after its end at " +
                                   seconds(media_end, units) + " (the first at " + seconds(earliest->begin_, units) +
                                   ")");
  }
  // What is left out is said whatever the debug setting.
  log_warning(context, "edit list: " + std::to_string(past) + " of " + std::to_string(windows.size()) +
                           " edits start at or after the media's end at " + seconds(media_end, units) +
                           " and show nothing");
}

}  // namespace orvex
