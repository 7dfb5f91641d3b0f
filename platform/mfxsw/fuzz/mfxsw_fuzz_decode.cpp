// The decoder on hostile bytes: DecodeHeader sets it up when the input has a
// usable header (a small fixed frame otherwise), then the input goes in as
// one complete frame and again through the access unit parser in pieces,
// and the decoder is drained. Surfaces are exactly as large as their Info
// says, so a write beyond them is caught.
#include "mfxsw_h264.hpp"
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

#include <cstdlib>
#include <vector>

namespace {

struct surface_t {
  std::vector<uint8_t> y_, uv_;
  mfxFrameSurface1 s_{};
  explicit surface_t(const mfxFrameInfo& info) {
    y_.resize(size_t{info.Width} * info.Height);
    uv_.resize(size_t{info.Width} * info.Height / 2);
    s_.Info = info;
    s_.Data.Y = y_.data();
    s_.Data.UV = uv_.data();
    s_.Data.PitchLow = info.Width;
  }
};

void run(mfxsw::decoder_t& d, surface_t& surface, mfxBitstream* bs) {
  for (int i = 0; i < 64; ++i) {
    mfxFrameSurface1* out = nullptr;
    mfxStatus const st = d.decode(bs, &surface.s_, &out);
    if (st != MFX_ERR_NONE)
      return;
    mfxFrameInfo const& fi = out->Info;
    if (fi.CropW == 0 || fi.CropH == 0 || fi.CropX + fi.CropW > fi.Width ||
        fi.CropY + fi.CropH > fi.Height)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mfxsw;
  std::vector<uint8_t> const stream(data, data + size);
  mfxBitstream bs{};
  bs.Data = const_cast<uint8_t*>(stream.data());
  bs.DataLength = bs.MaxLength = static_cast<mfxU32>(size);
  mfxVideoParam par{};
  par.mfx.CodecId = MFX_CODEC_AVC;
  if (decode_header(bs, par) != MFX_ERR_NONE) {
    par.mfx.FrameInfo = mfxFrameInfo{};
    par.mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
    par.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    par.mfx.FrameInfo.Width = par.mfx.FrameInfo.CropW = 64;
    par.mfx.FrameInfo.Height = par.mfx.FrameInfo.CropH = 48;
    par.mfx.CodecProfile = par.mfx.CodecLevel = 0;
  }
  par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  par.mfx.NumThread = 1;
  par.AsyncDepth = 1;
  std::unique_ptr<decoder_t> d;
  if (create_decoder(par, d) != MFX_ERR_NONE)
    return 0;
  surface_t surface(par.mfx.FrameInfo);

  bs = mfxBitstream{};
  bs.Data = const_cast<uint8_t*>(stream.data());
  bs.DataLength = bs.MaxLength = static_cast<mfxU32>(size);
  bs.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
  run(*d, surface, &bs);
  // The same bytes through the parser, in three pieces.
  size_t const cut[] = {0, size / 3, 2 * size / 3, size};
  for (int i = 0; i < 3; ++i) {
    bs = mfxBitstream{};
    bs.Data = const_cast<uint8_t*>(stream.data());
    bs.DataOffset = static_cast<mfxU32>(cut[i]);
    bs.DataLength = static_cast<mfxU32>(cut[i + 1] - cut[i]);
    bs.MaxLength = static_cast<mfxU32>(cut[i + 1]);
    run(*d, surface, &bs);
  }
  run(*d, surface, nullptr);
  return 0;
}
