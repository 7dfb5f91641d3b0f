// The session of the software runtime and the components it holds. Every
// asynchronous call does its work before it returns, so a sync point only
// names an operation that has already completed.
#pragma once

#include <mfx/mfxvideo.h>

#include <cstdint>
#include <deque>
#include <span>
#include <memory>
#include <vector>

namespace mfxsw {

// The decoder of one session (AVC on libavcodec).
class decoder_t {
public:
  virtual ~decoder_t() = default;
  virtual mfxStatus decode(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out) = 0;
  virtual void get_param(mfxVideoParam& par) const = 0;
  virtual void get_stat(mfxDecodeStat& stat) const = 0;
};

mfxStatus decode_query(const mfxVideoParam* in, mfxVideoParam& out);
mfxStatus decode_header(mfxBitstream& bs, mfxVideoParam& par);
mfxStatus decode_query_io_surf(const mfxVideoParam& par, mfxFrameAllocRequest& request);
mfxStatus create_decoder(const mfxVideoParam& par, std::unique_ptr<decoder_t>& decoder);

// One compressed picture that an encoder produced and not yet handed out.
struct encoded_t {
  std::vector<uint8_t> bytes_;
  mfxU64 time_stamp_ = 0;
  mfxI64 decode_time_stamp_ = 0;
  mfxU16 frame_type_ = 0;
};

// The encoder of one session (AVC on x264 or JPEG on libjpeg). The base
// class hands out the produced pictures one per call and keeps a picture that
// did not fit the caller's bitstream for the caller's retry, so that a retry
// never encodes its surface twice.
class encoder_t {
public:
  virtual ~encoder_t() = default;
  mfxStatus encode(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream& bs);
  virtual mfxStatus get_param(mfxVideoParam& par) const = 0;
  void get_stat(mfxEncodeStat& stat) const;

protected:
  // Takes one picture; what it produces goes through produce().
  virtual mfxStatus submit(const mfxEncodeCtrl* ctrl, const mfxFrameSurface1& surface) = 0;
  // Produces one held picture, if any is left.
  virtual mfxStatus drain() = 0;

  // Hands out a produced picture: written once, straight into the caller's
  // bitstream when no picture waits before it and it fits; else kept in
  // ready_.
  void produce(std::span<const uint8_t> bytes, mfxU64 time_stamp, mfxI64 decode_time_stamp,
               mfxU16 frame_type);

  // A picture of the call in progress went straight to the caller.
  bool delivered() const { return delivered_; }

  std::deque<encoded_t> ready_;

private:
  void deliver(mfxBitstream& bs, std::span<const uint8_t> bytes, mfxU64 time_stamp,
               mfxI64 decode_time_stamp, mfxU16 frame_type);

  mfxBitstream* target_ = nullptr;  // the bitstream of the call in progress
  bool delivered_ = false;

  bool retry_ = false;
  const mfxFrameSurface1* retry_surface_ = nullptr;
  mfxU32 frames_ = 0;
  mfxU64 bits_ = 0;
};

mfxStatus encode_query(const mfxVideoParam* in, mfxVideoParam& out);
mfxStatus encode_query_io_surf(const mfxVideoParam& par, mfxFrameAllocRequest& request);
mfxStatus create_encoder(const mfxVideoParam& par, std::unique_ptr<encoder_t>& encoder);

// The codec-specific halves of the encoder functions.
mfxStatus avc_encode_query(const mfxVideoParam& in, mfxVideoParam& out);
mfxStatus create_avc_encoder(const mfxVideoParam& par, std::unique_ptr<encoder_t>& encoder);
mfxStatus jpeg_encode_query(const mfxVideoParam& in, mfxVideoParam& out);
mfxStatus create_jpeg_encoder(const mfxVideoParam& par, std::unique_ptr<encoder_t>& encoder);

// Video processing: scaling of NV12 pictures (libswscale).
class vpp_t {
public:
  virtual ~vpp_t() = default;
  virtual mfxStatus run(const mfxFrameSurface1& in, mfxFrameSurface1& out) = 0;
  virtual void get_stat(mfxVPPStat& stat) const = 0;
};

mfxStatus vpp_query(const mfxVideoParam* in, mfxVideoParam& out);
mfxStatus vpp_query_io_surf(const mfxVideoParam& par, mfxFrameAllocRequest request[2]);
std::unique_ptr<vpp_t> create_vpp();

}  // namespace mfxsw

struct _mfxSession {
  mfxIMPL impl_ = MFX_IMPL_SOFTWARE;
  mfxVersion version_{};
  mfxPriority priority_ = MFX_PRIORITY_NORMAL;
  uintptr_t last_sync_ = 0;

  std::unique_ptr<mfxsw::decoder_t> decoder_;
  mfxVideoParam decode_par_{};

  std::unique_ptr<mfxsw::encoder_t> encoder_;

  // Video processing stays open while any of its users has it initialised:
  // two resize stages may share one session.
  std::unique_ptr<mfxsw::vpp_t> vpp_;
  unsigned vpp_users_ = 0;
  mfxVideoParam vpp_par_{};

  mfxSyncPoint new_sync_point() { return reinterpret_cast<mfxSyncPoint>(++last_sync_); }
  bool knows(mfxSyncPoint syncp) const {
    auto const v = reinterpret_cast<uintptr_t>(syncp);
    return v != 0 && v <= last_sync_;
  }
};
