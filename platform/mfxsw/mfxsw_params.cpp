/*
 * Helpers the runtime's components share for Media SDK parameters: the thread and lookahead
 * settings, extension list lookup, Query answer setup, NV12 frame and surface checks, and
 * bitstream space. Each is a free function on the caller's structures and keeps no state, except
 * codec_threads, which caches its environment reading for the process.
 */
#include "mfxsw_params.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mfxsw {

unsigned codec_threads() {
  // A function-local static is initialised once, even when sessions on several threads call this
  // at the same moment.
  static unsigned const threads = [] {
    char const* text = std::getenv("MFXSW_THREADS");
    if (text == nullptr)
      return 1u;
    char* end = nullptr;
    unsigned long const n = std::strtoul(text, &end, 10);
    // The whole text must be a decimal number from 1 to 64. Text such as "8x", "", "0" or "65"
    // gives 1.
    return end != text && *end == '\0' && n >= 1 && n <= 64 ? static_cast<unsigned>(n) : 1u;
  }();
  return threads;
}

int lookahead_pictures(uint32_t width, uint32_t height) {
  // NV12 takes 1.5 bytes per pixel. 1920x1080 gives 3110400 bytes, and 12 MiB / 3110400 gives 4
  // pictures. 1280x720 gives 1382400 bytes and 9 pictures.
  uint64_t const picture = uint64_t{width} * height * 3 / 2;
  if (picture == 0)
    return max_lookahead_pictures;
  return static_cast<int>(std::min<uint64_t>(lookahead_budget_bytes / picture, max_lookahead_pictures));
}

bool ext_list_ok(const mfxVideoParam& par) {
  if (par.NumExtParam == 0)
    return true;
  if (par.ExtParam == nullptr)
    return false;
  for (mfxU16 i = 0; i < par.NumExtParam; ++i)
    if (par.ExtParam[i] == nullptr)
      return false;
  return true;
}

mfxExtBuffer* find_ext(const mfxVideoParam& par, mfxU32 id, size_t size) {
  if (!ext_list_ok(par))
    return nullptr;
  for (mfxU16 i = 0; i < par.NumExtParam; ++i) {
    mfxExtBuffer* b = par.ExtParam[i];
    // Only the first buffer with the id is considered. If it is too small, nullptr is returned
    // without looking further.
    if (b->BufferId == id)
      return b->BufferSz >= size ? b : nullptr;
  }
  return nullptr;
}

void copy_params(const mfxVideoParam& in, mfxVideoParam& out) {
  if (&in == &out)
    return;
  mfxExtBuffer** const ext = out.ExtParam;
  mfxU16 const num = out.NumExtParam;
  // The copy also takes in's ExtParam and NumExtParam, which the next two lines put back to out's
  // own.
  std::memcpy(&out, &in, sizeof out);  // reserved words and padding too
  out.ExtParam = ext;
  out.NumExtParam = num;
}

void clear_params(mfxVideoParam& out) {
  mfxExtBuffer** const ext = out.ExtParam;
  mfxU16 const num = out.NumExtParam;
  out = mfxVideoParam{};
  out.ExtParam = ext;
  out.NumExtParam = num;
  // Non-zero marks these fields as configurable in a Query answer without input.
  out.AsyncDepth = 1;
  out.IOPattern = 1;
}

void mark_frame_info(mfxFrameInfo& fi) {
  // The value 1 only marks each field as one the runtime configures.
  fi.FourCC = fi.ChromaFormat = fi.PicStruct = 1;
  fi.Width = fi.Height = fi.CropX = fi.CropY = fi.CropW = fi.CropH = 1;
  fi.FrameRateExtN = fi.FrameRateExtD = fi.AspectRatioW = fi.AspectRatioH = 1;
}

mfxFrameAllocRequest one_surface(const mfxFrameInfo& info, mfxU16 from) {
  mfxFrameAllocRequest request{};
  request.Info = info;
  request.Type = static_cast<mfxU16>(MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_SYSTEM_MEMORY | from);
  request.NumFrameMin = 1;
  request.NumFrameSuggested = 1;
  return request;
}

bool nv12_info_ok(const mfxFrameInfo& info) {
  if (info.FourCC != MFX_FOURCC_NV12)
    return false;
  if (info.ChromaFormat != 0 && info.ChromaFormat != MFX_CHROMAFORMAT_YUV420)
    return false;
  if (info.Width == 0 || info.Height == 0 || info.Width % 16 || info.Height % 16 ||
      info.Width > max_picture_side || info.Height > max_picture_side)
    return false;
  return info.CropW > 0 && info.CropH > 0 &&
         uint32_t{info.CropX} + info.CropW <= info.Width &&
         uint32_t{info.CropY} + info.CropH <= info.Height;
}

bool nv12_surface_holds(const mfxFrameSurface1& surface, uint32_t x, uint32_t y,
                        uint32_t w, uint32_t h) {
  return surface.Data.Y != nullptr && surface.Data.UV != nullptr &&
         uint64_t{x} + w <= surface.Info.Width && uint64_t{y} + h <= surface.Info.Height &&
         surface_pitch(surface.Data) >= ((uint64_t{x} + w + 1) & ~uint64_t{1});
}

uint32_t bitstream_room(const mfxBitstream& bs) {
  // Summed in 64 bits so that two large 32-bit fields cannot wrap past MaxLength.
  uint64_t const used = uint64_t{bs.DataOffset} + bs.DataLength;
  if (bs.Data == nullptr || used > bs.MaxLength)
    return 0;
  return static_cast<uint32_t>(bs.MaxLength - used);
}

}  // namespace mfxsw
