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
// an average bit rate of 0, a rate beyond avc_rate_limit_kbps, a pixel aspect ratio that check_pixel_aspect_ratio refuses. Valid
// references the encoder does not make are ORVEX_NOT_IMPLEMENTED: a sample
// format other than 8-bit 4:2:0 (monochrome by name), a frame rate below one
// picture per second, an odd picture.
void check_avc_encoder_target(video_sample_entry_t const& target);

// The peak rate the encoder aims at, in kbps: the maximum bit rate, or
// 11/10 of the average when there is none (bits a second, remainders dropped).
uint64_t avc_peak_kbps(uint64_t avg_bitrate, uint64_t max_bitrate);

// The highest rate, in kbps, an AVC target may ask for (its average and its
// peak alike): what the level of its first SPS allows at its profile's NAL
// factor (MaxBR x 1.2, 1.5 for High), or 65,535 kbps where that is more, as
// the encoder has always taken rates that fit one 16-bit field.
uint64_t avc_rate_limit_kbps(video_sample_entry_t const& target);

// The highest average rate, in bits a second, a target without a maximum
// may ask for (its peak, 11/10 of it, within avc_rate_limit_kbps).
uint64_t avc_max_average_bitrate(video_sample_entry_t const& target);

// The target's rates in the Media SDK's 16-bit fields: TargetKbps and
// MaxKbps with the smallest BRCParamMultiplier that fits both (1 below
// 65,536 kbps), rounded down, and up to 1 where they would be 0 (an
// average under 1 kbps, or under the multiplier a peak needs); no buffer
// size or initial delay (the runtime's defaults).
// The target is one check_avc_encoder_target passed.
void set_avc_rates(mfxInfoMFX& mfx, video_sample_entry_t const& target);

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
