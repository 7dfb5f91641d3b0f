// Video processing: scaling the input surface's crop rectangle into the
// output surface's crop rectangle with libswscale. The geometry comes from
// the surfaces of each call; the rest of the output surface is not touched.
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <climits>

namespace mfxsw {

namespace {

// The only IOPattern accepted: both input and output in system memory.
constexpr mfxU16 system_memory = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

bool progressive(mfxU16 pic_struct) {
  // An unknown picture structure is taken as progressive.
  return pic_struct == MFX_PICSTRUCT_UNKNOWN || pic_struct == MFX_PICSTRUCT_PROGRESSIVE;
}

// The planes of a surface's crop rectangle.
struct crop_planes_t {
  uint8_t* planes_[4] = {};
  int strides_[4] = {};
};

crop_planes_t crop_planes(const mfxFrameSurface1& s) {
  auto const pitch = static_cast<int>(surface_pitch(s.Data));
  crop_planes_t p;
  p.planes_[0] = s.Data.Y + static_cast<size_t>(s.Info.CropY) * pitch + s.Info.CropX;
  // The UV plane has half the rows, and each interleaved pair spans two luma columns, so the
  // column is rounded down to even. CropX 5, CropY 3 starts chroma at row 1, byte 4.
  p.planes_[1] = s.Data.UV + static_cast<size_t>(s.Info.CropY / 2) * pitch + (s.Info.CropX & ~1u);
  p.strides_[0] = p.strides_[1] = pitch;
  return p;
}

bool usable(const mfxFrameSurface1& s) {
  // The pitch limit guards the conversion to int strides in crop_planes.
  return s.Info.FourCC == MFX_FOURCC_NV12 && s.Info.CropW > 0 && s.Info.CropH > 0 &&
         surface_pitch(s.Data) <= INT_MAX &&
         nv12_surface_holds(s, s.Info.CropX, s.Info.CropY, s.Info.CropW, s.Info.CropH);
}

class sws_vpp_t final : public vpp_t {
public:
  ~sws_vpp_t() override { sws_freeContext(sws_); }

  mfxStatus run(const mfxFrameSurface1& in, mfxFrameSurface1& out) override {
    // Missing planes are reported as MFX_ERR_NULL_PTR, apart from the MFX_ERR_INVALID_VIDEO_PARAM
    // that bad geometry gets.
    if (in.Data.Y == nullptr || in.Data.UV == nullptr || out.Data.Y == nullptr ||
        out.Data.UV == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!usable(in) || !usable(out))
      return MFX_ERR_INVALID_VIDEO_PARAM;
    // The cached context is kept while both crop sizes stay the same, so geometry may change from
    // call to call.
    sws_ = sws_getCachedContext(sws_, in.Info.CropW, in.Info.CropH, AV_PIX_FMT_NV12,
                                out.Info.CropW, out.Info.CropH, AV_PIX_FMT_NV12, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
    if (sws_ == nullptr)
      return MFX_ERR_MEMORY_ALLOC;
    crop_planes_t const src = crop_planes(in);
    crop_planes_t const dst = crop_planes(out);
    sws_scale(sws_, src.planes_, src.strides_, 0, in.Info.CropH, dst.planes_, dst.strides_);
    out.Data.TimeStamp = in.Data.TimeStamp;
    out.Data.FrameOrder = in.Data.FrameOrder;
    out.Data.DataFlag = in.Data.DataFlag;
    // Only completed scalings are counted. No frame is held between calls, so the cached count is
    // always 0.
    ++frames_;
    return MFX_ERR_NONE;
  }

  void get_stat(mfxVPPStat& stat) const override {
    stat.NumFrame = frames_;
    stat.NumCachedFrame = 0;
  }

private:
  SwsContext* sws_ = nullptr;
  mfxU32 frames_ = 0;
};

}  // namespace

mfxStatus vpp_query(const mfxVideoParam* in, mfxVideoParam& out) {
  if (in == nullptr) {
    clear_params(out);
    mark_frame_info(out.vpp.In);
    mark_frame_info(out.vpp.Out);
    return MFX_ERR_NONE;
  }
  copy_params(*in, out);
  query_answer_t answer;
  // Any extension buffer asks for processing beyond scaling and is refused.
  if (in->NumExtParam != 0)  // no filter beyond scaling
    answer.refuse(out.NumExtParam);
  if (in->IOPattern != 0 && in->IOPattern != system_memory)
    answer.refuse(out.IOPattern);
  for (mfxFrameInfo* fi : {&out.vpp.In, &out.vpp.Out}) {
    if (!nv12_info_ok(*fi)) {
      // An unusable frame description is answered with zero width and zero height.
      answer.refuse(fi->Width);
      fi->Height = 0;
    }
    if (!progressive(fi->PicStruct))
      answer.refuse(fi->PicStruct);
  }
  mfxFrameInfo const& a = in->vpp.In;
  mfxFrameInfo const& b = in->vpp.Out;
  // Rates are compared only when both denominators are set, cross-multiplied in 64 bits, so 30/1
  // and 60/2 count as equal.
  if (a.FrameRateExtD != 0 && b.FrameRateExtD != 0 &&
      uint64_t{a.FrameRateExtN} * b.FrameRateExtD != uint64_t{b.FrameRateExtN} * a.FrameRateExtD)
    answer.refuse(out.vpp.Out.FrameRateExtN);  // no frame rate conversion
  return answer.status_;
}

mfxStatus vpp_query_io_surf(const mfxVideoParam& par, mfxFrameAllocRequest request[2]) {
  mfxVideoParam checked = par;
  // Warnings are positive and pass. Unlike Query, the IOPattern must be set explicitly to system
  // memory here.
  if (vpp_query(&par, checked) < MFX_ERR_NONE || par.IOPattern != system_memory)
    return MFX_ERR_INVALID_VIDEO_PARAM;
  request[0] = one_surface(par.vpp.In, MFX_MEMTYPE_FROM_VPPIN);
  request[1] = one_surface(par.vpp.Out, MFX_MEMTYPE_FROM_VPPOUT);
  return MFX_ERR_NONE;
}

std::unique_ptr<vpp_t> create_vpp() { return std::make_unique<sws_vpp_t>(); }

}  // namespace mfxsw
