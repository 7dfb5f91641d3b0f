// The video side of the codec factories: the Media SDK session one video
// chain shares, and the request option that picks its implementation.
#pragma once

#include "mp4_sample_source.hpp"
#include "mp4_util.hpp"
#include "transcode/mfx_internal.hpp"
#include "transcode/video_base.hpp"

#include <memory>

struct mp4_options_t;

namespace orvex {
struct video_sample_entry_t;
}

namespace orvex::video {

// 0 for "transcode_auto", 1 for "transcode_sw", 2 for "transcode_hw": the
// last of those keys in the query decides, 0 without any.
int get_mfx_implementation(mp4_options_t const& options);

// A new session on the chosen implementation (2: hardware, else software).
// A hardware session that does not open, or whose runtime decodes no AVC
// picture (no device to run on), is ORVEX_NOT_IMPLEMENTED: this server
// cannot serve a request that asks for one.
std::shared_ptr<mfx_session_impl_t> create_mfx_session(mp4_process_context_t& context,
                                                       int implementation);
// The same on a given dispatch table (a stand-in in tests).
std::shared_ptr<mfx_session_impl_t> create_mfx_session(mp4_process_context_t& context, int implementation,
                                                       mfx_dispatch_table_t const& table);

// The decoder for the input track's first description: a visual code the
// codec table decodes ("avc1"); any other code fails with
// ORVEX_NOT_IMPLEMENTED naming the codec ("... is 'hvc1': HEVC input is not
// decoded"), and a description of another kind with ORVEX_415.
frame_source_ptr create_decoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                sample_source_ptr_t sample_source);

// The encoder for the target's code: "avc1" (the quality is not used) or
// "jpeg" (the target's size and pixel aspect ratio, and the quality); any
// other code fails with ORVEX_NOT_IMPLEMENTED naming the codec ("the
// reference is 'hev1': HEVC references are not encoded"). The input is
// destroyed with a failing call.
sample_source_ptr_t create_encoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                   frame_source_ptr input, video_sample_entry_t const& target,
                                   uint32_t quality);

// Refuses, before any library is opened, a target the encoder of its code
// cannot be set up from (check_avc_encoder_target; for "jpeg" its pixel
// aspect ratio at its own size); any other code is ORVEX_NOT_IMPLEMENTED.
void check_encoder_target(video_sample_entry_t const& target);

// Refuses (ORVEX_400) a request's quality the target's encoder cannot take:
// for "jpeg" outside 1 to 100; the other encoders do not use it.
void check_encoder_quality(video_sample_entry_t const& target, uint32_t quality);

// Refuses (ORVEX_415) a reference's pixel aspect ratio with a spacing of 0,
// or one that stretches a width x height picture beyond the 16.16 bits of a
// track header's size.
void check_pixel_aspect_ratio(frac32_t pixel_aspect_ratio, uint32_t width, uint32_t height);

// The processing context the session was made with.
mp4_process_context_t& mfx_session_context(std::shared_ptr<mfx_session_impl_t> const& session);

}  // namespace orvex::video
