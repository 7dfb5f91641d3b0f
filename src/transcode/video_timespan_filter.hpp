// Frame selection by time: a half-open time span, and one frame per interval.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
// A span that holds no picture (past the media, or between two pictures)
// is said once through `warn`, as "<name>: the input has no picture from B
// to E (timescale N); nothing was output".
std::unique_ptr<frame_source_t> create_timespan_filter(
    std::unique_ptr<frame_source_t> input, uint64_t begin, uint64_t end,
    std::shared_ptr<optional<uint64_t> const> input_end = nullptr, filter_warning_t warn = nullptr,
    std::string name = "timespan filter");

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

// The finest timescale the encoders write: the Media SDK's own clock, in
// which a sample's 32-bit duration holds more than 13 hours.
inline constexpr uint32_t max_output_timescale = 90000;

// The most samples one picture is written as (see create_output_times):
// at 90 kHz, more than 35 days.
inline constexpr uint32_t max_picture_samples = 64;

// The frames as an encoder writes them, each picture's duration in one
// sample's 32 bits whatever gap the filters made: times in the frames' own
// timescale, or in max_output_timescale when theirs is finer (rounded down,
// raised where rounding would join two frames); a picture that shows longer
// than a sample can say is given again (a copy, not a key frame) every
// 2^32 - 1 ticks until the next frame. A picture that needs more than
// max_picture_samples samples shows longer than any media lasts: the
// input's times are damaged (ORVEX_415).
std::unique_ptr<frame_source_t> create_output_times(std::unique_ptr<frame_source_t> input);

}  // namespace orvex::video
