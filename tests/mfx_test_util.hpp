// Helpers of the Media SDK layer's tests.
#pragma once

#include "transcode/mfx_internal.hpp"

#include <cstdint>

namespace orvex_test {

// NV12 frame information of a w x h picture in a frame rounded up to 16.
inline mfxFrameInfo nv12_info(uint16_t w, uint16_t h) {
  mfxFrameInfo info{};
  info.FourCC = MFX_FOURCC_NV12;
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  info.Width = static_cast<uint16_t>((w + 15) & ~15);
  info.Height = static_cast<uint16_t>((h + 15) & ~15);
  info.CropW = w;
  info.CropH = h;
  info.FrameRateExtN = 25;
  info.FrameRateExtD = 1;
  return info;
}

}  // namespace orvex_test
