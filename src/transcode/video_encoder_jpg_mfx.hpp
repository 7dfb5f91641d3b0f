// The JPEG encoder: every frame becomes one baseline JPEG picture through
// the Media SDK of the chain's session.
#pragma once

#include "transcode/mfx_internal.hpp"
#include "transcode/video_base.hpp"

#include <cstdint>
#include <memory>

namespace orvex::video {

// Sets up the Media SDK JPEG encoder for the frame's size, encodes the
// frame and closes the encoder again; the bitstream holds the picture and
// the frame's pts as its decode time. A picture side above what the Media
// SDK takes is refused with ORVEX_400 before any call.
std::unique_ptr<mfx_bitstream_t> encode_jpeg_picture(
    std::shared_ptr<mfx_session_impl_t> const& session, frame_t const& frame, uint32_t quality);

}  // namespace orvex::video
