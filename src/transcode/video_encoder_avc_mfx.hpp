// The AVC encoder: the last stage of a video chain whose target is AVC. It
// encodes the frames of its input with the Media SDK of the chain's session,
// with the parameters of the target description, and hands out one sample
// per frame in a track that describes them with a copy of the target to
// which the encoder's own parameter sets are added.
#pragma once

#include "mp4_sample_source.hpp"
#include "transcode/mfx_internal.hpp"
#include "transcode/video_base.hpp"

#include <memory>

namespace orvex {
struct video_sample_entry_t;
}

namespace orvex::video {

// Refuses, before any library is opened, a target the encoder cannot be set
// up from (ORVEX_415, the reference's bytes): no SPS, damaged VUI timing or
// HRD schedules, a description or SPS picture of 0 or beyond 8192 a side,
// an average bit rate of 0, bit rates beyond the Media SDK's 16-bit kbps
// fields, a pixel aspect ratio that check_pixel_aspect_ratio refuses. Valid
// references the encoder does not make are ORVEX_NOT_IMPLEMENTED: a sample
// format other than 8-bit 4:2:0 (monochrome by name), a frame rate below one
// picture per second, an odd picture.
void check_avc_encoder_target(video_sample_entry_t const& target);

// The encoding parameters derived from the target: the first SPS of its
// avcC gives the picture size, frame rate (25/1 without VUI timing; the
// nearest rate whose numerator fits 31 bits), sample
// aspect ratio, profile, level and reference count. Its picture is refused
// as check_avc_encoder_target refuses it.
mfx_video_param_t make_avc_encode_param(video_sample_entry_t const& target, mfxU16 async_depth);

// The target must be "avc1"; it is checked (check_avc_encoder_target) first.
// A profile or level the Media SDK does not encode is ORVEX_NOT_IMPLEMENTED.
sample_source_ptr_t make_mfx_avc1_encoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                          frame_source_ptr input,
                                          video_sample_entry_t const& target);

}  // namespace orvex::video
