// What AVC and JPEG encoding share: handing out produced pictures, the
// retry after a bitstream that was too small, and the choice by codec.
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

#include <mfx/mfxjpeg.h>

#include <cstring>

namespace mfxsw {

// Validates the output bitstream, then either encodes the new picture or hands out one that was
// produced earlier. While `target_` is set, `submit` or `drain` can make `produce` write straight
// into `bs`. Pictures that did not go straight out wait in `ready_`, and the oldest one leaves
// first.
mfxStatus encoder_t::encode(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream& bs) {
  if (bs.Data == nullptr)
    return MFX_ERR_NULL_PTR;
  // The sum is taken in 64 bits so it cannot wrap. For example, an offset of 0xFFFFFFFF plus a
  // length of 1 would wrap to 0 in 32 bits and pass the check.
  if (uint64_t{bs.DataOffset} + bs.DataLength > bs.MaxLength)
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  // A call that repeats the one refused for want of room brings the picture
  // that was already taken: it is handed out, not encoded again.
  bool const repeated = retry_ && surface == retry_surface_;
  // While `retry_` is set, `ready_` holds at least one picture, because the flag is only raised
  // after the front picture was found. Taking a new picture now would leave the waiting one
  // behind.
  if (retry_ && !repeated && ready_.front().bytes_.size() > bitstream_room(bs))
    return MFX_ERR_NOT_ENOUGH_BUFFER;  // one picture waits for room: no other is taken
  retry_ = false;
  if (!repeated) {
    target_ = &bs;
    delivered_ = false;
    mfxStatus st = MFX_ERR_NONE;
    if (surface != nullptr)
      st = submit(ctrl, *surface);
    else if (ready_.empty())
      st = drain();
    target_ = nullptr;
    if (st < MFX_ERR_NONE)
      return st;
    // The picture went straight into `bs` during the call, and only one picture goes out per call.
    if (delivered_)
      return MFX_ERR_NONE;
  }
  if (ready_.empty())
    return MFX_ERR_MORE_DATA;
  encoded_t& e = ready_.front();
  if (e.bytes_.size() > bitstream_room(bs)) {
    // Remembers the surface so that a repeated call with the same surface is recognised and hands
    // out this picture instead of encoding it again.
    retry_ = true;
    retry_surface_ = surface;
    return MFX_ERR_NOT_ENOUGH_BUFFER;
  }
  deliver(bs, e.bytes_, e.time_stamp_, e.decode_time_stamp_, e.frame_type_);
  ready_.pop_front();
  return MFX_ERR_NONE;
}

void encoder_t::produce(std::span<const uint8_t> bytes, mfxU64 time_stamp,
                        mfxI64 decode_time_stamp, mfxU16 frame_type) {
  // Writes directly only when nothing is queued, so output order is kept, and only if it fits.
  // Otherwise the bytes are copied, because the span belongs to the caller.
  if (target_ != nullptr && !delivered_ && ready_.empty() && bytes.size() <= bitstream_room(*target_)) {
    deliver(*target_, bytes, time_stamp, decode_time_stamp, frame_type);
    delivered_ = true;
    return;
  }
  encoded_t e;
  e.bytes_.assign(bytes.begin(), bytes.end());
  e.time_stamp_ = time_stamp;
  e.decode_time_stamp_ = decode_time_stamp;
  e.frame_type_ = frame_type;
  ready_.push_back(std::move(e));
}

void encoder_t::deliver(mfxBitstream& bs, std::span<const uint8_t> bytes, mfxU64 time_stamp,
                        mfxI64 decode_time_stamp, mfxU16 frame_type) {
  std::memcpy(bs.Data + bs.DataOffset + bs.DataLength, bytes.data(), bytes.size());
  bs.DataLength += static_cast<mfxU32>(bytes.size());
  bs.TimeStamp = time_stamp;
  bs.DecodeTimeStamp = decode_time_stamp;
  bs.FrameType = frame_type;
  bs.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  ++frames_;
  // Counts bits, so a 1000-byte picture adds 8000.
  bits_ += uint64_t{8} * bytes.size();
}

void encoder_t::get_stat(mfxEncodeStat& stat) const {
  stat.NumFrame = frames_;
  stat.NumBit = bits_;
  stat.NumCachedFrame = static_cast<mfxU32>(ready_.size());
}

mfxStatus encode_query(const mfxVideoParam* in, mfxVideoParam& out) {
  if (in == nullptr) {
    clear_params(out);
    out.mfx.CodecId = MFX_CODEC_AVC;
    // With no input, every field this encoder can configure is marked with 1 to say it is
    // settable.
    out.mfx.CodecProfile = out.mfx.CodecLevel = out.mfx.NumThread = 1;
    out.mfx.TargetUsage = out.mfx.GopPicSize = out.mfx.GopRefDist = out.mfx.IdrInterval = 1;
    out.mfx.RateControlMethod = out.mfx.InitialDelayInKB = out.mfx.BufferSizeInKB = 1;
    out.mfx.TargetKbps = out.mfx.MaxKbps = out.mfx.NumSlice = out.mfx.NumRefFrame = 1;
    mark_frame_info(out.mfx.FrameInfo);
    return MFX_ERR_NONE;
  }
  switch (in->mfx.CodecId) {
  case MFX_CODEC_AVC:
    return avc_encode_query(*in, out);
  case MFX_CODEC_JPEG:
    return jpeg_encode_query(*in, out);
  default:
    copy_params(*in, out);
    // CodecId 0 in the answer marks the codec as the refused field.
    out.mfx.CodecId = 0;
    return MFX_ERR_UNSUPPORTED;
  }
}

mfxStatus encode_query_io_surf(const mfxVideoParam& par, mfxFrameAllocRequest& request) {
  mfxVideoParam checked = par;
  // The query checks and corrects a copy, so the request is computed from the corrected frame info
  // rather than from the caller's `par`.
  if (encode_query(&par, checked) < MFX_ERR_NONE ||
      par.IOPattern != MFX_IOPATTERN_IN_SYSTEM_MEMORY || !nv12_info_ok(checked.mfx.FrameInfo))
    return MFX_ERR_INVALID_VIDEO_PARAM;
  // Pictures are copied into the codec when they are submitted.
  request = one_surface(checked.mfx.FrameInfo, MFX_MEMTYPE_FROM_ENCODE);
  return MFX_ERR_NONE;
}

mfxStatus create_encoder(const mfxVideoParam& par, std::unique_ptr<encoder_t>& encoder) {
  switch (par.mfx.CodecId) {
  case MFX_CODEC_AVC:
    return create_avc_encoder(par, encoder);
  case MFX_CODEC_JPEG:
    return create_jpeg_encoder(par, encoder);
  default:
    return MFX_ERR_INVALID_VIDEO_PARAM;
  }
}

}  // namespace mfxsw
