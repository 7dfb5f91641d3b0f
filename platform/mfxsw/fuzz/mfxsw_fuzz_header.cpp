// The sequence parameter set reader and DecodeHeader on hostile bytes. The
// input is read both as an SPS payload and as an Annex B stream; a header
// that DecodeHeader accepts must describe a frame surfaces can be made for,
// and the bitstream fields must stay consistent.
#include "mfxsw_h264.hpp"
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mfxsw;
  std::vector<uint8_t> nal(size + 1);
  nal[0] = 0x67;
  std::copy(data, data + size, nal.begin() + 1);
  sps_t sps;
  if (parse_sps(nal, sps)) {
    if (sps.crop_left_ + sps.crop_right_ >= sps.width() ||
        sps.crop_top_ + sps.crop_bottom_ >= sps.height())
      std::abort();
    find_level(codec_level(sps));
    codec_profile(sps);
  }

  // An exactly sized copy, so that a read past the stream is caught.
  std::vector<uint8_t> const stream(data, data + size);
  for (auto const& unit : split_annexb(stream))
    if (unit.type() == NAL_SPS)
      parse_sps(unit.bytes_, sps);
  mfxBitstream bs{};
  bs.Data = const_cast<uint8_t*>(stream.data());
  bs.DataLength = bs.MaxLength = static_cast<mfxU32>(size);
  mfxVideoParam par{};
  par.mfx.CodecId = MFX_CODEC_AVC;
  mfxStatus const st = decode_header(bs, par);
  if (uint64_t{bs.DataOffset} + bs.DataLength > bs.MaxLength)
    std::abort();
  if (st == MFX_ERR_NONE) {
    // Profile and level are the stream's own and may be ones Query refuses.
    if (!nv12_info_ok(par.mfx.FrameInfo) || par.mfx.MaxDecFrameBuffering > 16) {
      mfxFrameInfo const& fi = par.mfx.FrameInfo;
      std::fprintf(stderr, "accepted header: %ux%u crop %u,%u %ux%u dpb %u profile %u level %u\n",
                   fi.Width, fi.Height, fi.CropX, fi.CropY, fi.CropW, fi.CropH,
                   par.mfx.MaxDecFrameBuffering, par.mfx.CodecProfile, par.mfx.CodecLevel);
      std::abort();
    }
  }
  return 0;
}
