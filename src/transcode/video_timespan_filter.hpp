// Frame selection by time: a half-open time span, and one frame per interval.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mp4_optional.hpp"
#include "mp4_util.hpp"
#include "transcode/edit_windows.hpp"
#include "transcode/video_base.hpp"

namespace orvex::video {

// Drops the frames before begin and ends the stream at the first frame at or
// after end (a 0 x 0 end frame with that frame's pts and timescale). Times are
// in the frames' own timescale; an end below begin is raised to begin.
// `input_end`, when given and set by the time the input ends, is the pts of
// the input's own end frame, raised above the last frame's as the decoder
// raises it: a decoder that started at a later sync sample (see
// create_seeking_source) would otherwise guess it from that sample.
std::unique_ptr<frame_source_t> create_timespan_filter(
    std::unique_ptr<frame_source_t> input, uint64_t begin, uint64_t end,
    std::shared_ptr<optional<uint64_t> const> input_end = nullptr);

// The windows (edit_windows.hpp) in the frames' own timescale.
using orvex::edit_window_t;

// Presents the windows in turn in one pass over the input, which must come
// in pts order: frames outside them are dropped, and the stream ends at the
// first frame past the last window (its end frame at the last window's
// end). A window that starts before the one ahead of it has ended shows
// only what is left of it after that end. Where the input ends, the windows
// are judged against its end (check_edits_reach_media). `input_end` as
// above.
std::unique_ptr<frame_source_t> create_edit_filter(
    mp4_process_context_t& context, std::unique_ptr<frame_source_t> input, std::vector<edit_window_t> windows,
    std::shared_ptr<optional<uint64_t> const> input_end = nullptr);

// Passes one frame per interval (seconds, as a fraction), starting with the
// first frame; the points advance by one interval per frame passed, so after
// a gap the frames behind it pass one per call until the points catch up.
std::unique_ptr<frame_source_t> create_interval_filter(std::unique_ptr<frame_source_t> input,
                                                       frac64_t interval);

}  // namespace orvex::video
