// Helpers of the Media SDK layer's tests.
#pragma once

#include "independent_readers.hpp"
#include "temp_dir.hpp"
#include "transcode/mfx_internal.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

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

// Raw NV12 pictures that ffmpeg writes: its arguments before the output
// (input and filters), the pictures of every frame back to back.
inline std::vector<uint8_t> ffmpeg_nv12(std::vector<std::string> args) {
  temp_dir_t dir;
  std::string const out = dir.file("out.nv12");
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  args.insert(args.end(), {"-pix_fmt", "nv12", "-f", "rawvideo", out});
  command_result_t const result = run_command(args);
  if (result.status != 0)
    throw std::runtime_error("ffmpeg failed: " + result.output);
  return temp_dir_t::read_file(out);
}

// One NV12 picture of ffmpeg's test card at w x h.
inline std::vector<uint8_t> test_card(uint32_t w, uint32_t h) {
  return ffmpeg_nv12({"-f", "lavfi", "-i",
                      "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=1",
                      "-frames:v", "1"});
}

// The PSNR of n bytes of two pictures from the given offset; infinity when
// they are equal.
inline double psnr(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b,
                   std::size_t offset, std::size_t n) {
  if (a.size() < offset + n || b.size() < offset + n)
    return 0;
  double sum = 0;
  for (std::size_t i = offset; i != offset + n; ++i) {
    double const d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0)
    return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

}  // namespace orvex_test
