// The JPEG encoder: every frame becomes one baseline JPEG picture through
// the Media SDK of the chain's session.
#pragma once

#include "mp4_sample_source.hpp"
#include "mp4_util.hpp"
#include "transcode/mfx_internal.hpp"
#include "transcode/video_base.hpp"

#include <cstdint>
#include <memory>

namespace orvex::video {

// Sets up the Media SDK JPEG encoder for the frame's size, encodes the
// frame and closes the encoder again; the bitstream holds the picture and
// the frame's pts as its decode time. A picture side above what the Media
// SDK takes is refused with ORVEX_400 before any call. The bitstream starts
// at `capacity` bytes when that exceeds the size's own estimate: a stage
// passes on the capacity its last picture needed, so that a run of pictures
// larger than the estimate (noise at high quality) grows the buffer, with a
// status line each time, only once.
std::unique_ptr<mfx_bitstream_t> encode_jpeg_picture(
    std::shared_ptr<mfx_session_impl_t> const& session, frame_t const& frame, uint32_t quality,
    uint32_t capacity = 0);

// The qualities the Media SDK JPEG encoder takes.
inline constexpr uint32_t min_jpeg_quality = 1;
inline constexpr uint32_t max_jpeg_quality = 100;

// Refuses (ORVEX_400) a request's quality outside what the encoder takes:
// the request's own number, never handed to the library.
void check_jpeg_quality(uint32_t quality);

// The JPEG encoder stage: one sync sample per frame of the input, in a track
// of one "jpeg" description of the given size and pixel aspect ratio.
sample_source_ptr_t make_mfx_jpeg_encoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                          frame_source_ptr input, uint32_t width, uint32_t height,
                                          frac32_t pixel_aspect_ratio, uint32_t quality);

}  // namespace orvex::video
