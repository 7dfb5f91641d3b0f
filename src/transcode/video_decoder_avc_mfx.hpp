// The AVC decoder: the first stage of a video chain. It feeds the AVC samples
// of its input to the Media SDK decoder of the chain's session as an Annex B
// byte stream and hands out the pictures as NV12 frames in presentation
// order, then one end-of-stream frame.
#pragma once

#include "mp4_sample_source.hpp"
#include "transcode/mfx_internal.hpp"
#include "transcode/video_base.hpp"

#include <memory>

namespace orvex::video {

// The Media SDK decoder is set up from the parameter sets of the first sync
// sample, and the first picture is decoded here, before the answer starts:
// a track from which no picture decodes, or whose first picture its slices
// do not fill, is refused (ORVEX_415) with the reason.
frame_source_ptr make_mfx_avc1_decoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                       sample_source_ptr_t input);

}  // namespace orvex::video
