// The resize filter: scales every picture of its input with the Media SDK's
// video processing into a placement rectangle of a fixed-size black frame.
#pragma once

#include "transcode/mfx_internal.hpp"
#include "transcode/video_base.hpp"

#include <cstdint>
#include <memory>

namespace orvex::video {

// Output width x height; the input picture fills the crop width x crop height
// rectangle at (x, y), 0 standing for the output's width or height. An odd
// x or crop width is rounded down to even, so that the rectangle starts and
// ends on whole chroma pairs. Sizes beyond what AVC level 6.2 holds and
// rectangles outside the output are refused with ORVEX_400.
frame_source_ptr create_resize_filter(std::shared_ptr<mfx_session_impl_t> const& session,
                                      frame_source_ptr input, uint32_t width, uint32_t height,
                                      uint32_t x, uint32_t y, uint32_t crop_width,
                                      uint32_t crop_height);

}  // namespace orvex::video
