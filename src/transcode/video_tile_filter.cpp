/*
 * Builds mosaics of consecutive NV12 frames. The filter always holds one frame pulled ahead: it is
 * taken at construction and refilled after each blit. Each call starts a black buffer of columns x
 * rows tiles of that frame's size, copies frames into it in reading order through nv12_blit, and
 * stops when the grid is full or the input ends. The frame pulled last becomes the first tile of
 * the next mosaic, or, if it is empty, the end frame returned from then on.
 */
#include "transcode/video_tile_filter.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "mp4_error.hpp"

namespace orvex::video {

// Copies the NV12 picture src (sw x sh) into dst (dw x dh) with its top-left
// corner at (destx, desty). Each row copy is bounded by the plane sizes.
void nv12_blit(uint8_t* dst, uint32_t dw, uint32_t dh, uint8_t const* src, uint32_t sw,
               uint32_t sh, uint32_t destx, uint32_t desty) {
  // Even offsets keep each tile on whole 2x2 chroma blocks, so its chroma lands at row desty/2 and
  // column destx, on a U and V pair.
  ORVEX_CHECK(destx % 2 == 0);
  ORVEX_CHECK(desty % 2 == 0);
  uint64_t const inw = sw;
  uint64_t const outysize = uint64_t{dw} * dh;
  uint64_t const inysize = uint64_t{sw} * sh;
  for (uint64_t i = 0; i != sh; ++i) {
    uint64_t const inpos = i * sw;
    ORVEX_CHECK(inpos + inw <= inysize);
    uint64_t const outpos = (desty + i) * dw + destx;
    ORVEX_CHECK(outpos + inw <= outysize);
    std::memcpy(dst + outpos, src + inpos, inw);
  }
  // The interleaved UV plane follows the luma plane and is half its size, with rows as many bytes
  // wide as luma rows.
  uint8_t* const dst_uv = dst + outysize;
  uint8_t const* const src_uv = src + inysize;
  uint64_t const inuvsize = inysize / 2;
  uint64_t const outuvsize = outysize / 2;
  for (uint64_t j = 0; j != sh / 2; ++j) {
    uint64_t const inpos = j * sw;
    ORVEX_CHECK(inpos + inw <= inuvsize);
    uint64_t const outpos = (desty / 2 + j) * dw + destx;
    ORVEX_CHECK(outpos + inw <= outuvsize);
    std::memcpy(dst_uv + outpos, src_uv + inpos, inw);
  }
}

namespace {

uint64_t nv12_size(uint64_t width, uint64_t height) { return width * height * 3 / 2; }

}  // namespace

struct tile_filter_t : frame_source_t {
  tile_filter_t(std::unique_ptr<frame_source_t> input, uint32_t columns, uint32_t rows)
      : width_(columns), height_(rows), prefetched_(0, 1) {
    ORVEX_CHECK(input != nullptr);
    ORVEX_CHECK(width_ > 0 && "Tiling width must be greater than 0");
    ORVEX_CHECK(height_ > 0 && "Tiling height must be greater than 0");
    input_ = std::move(input);
    prefetched_ = (*input_)();
  }

  frame_t operator()() override {
    // The input has ended, and its end frame is given back on this and every later call.
    if (prefetched_.empty()) return prefetched_;
    uint32_t const w = prefetched_.width_;
    uint32_t const h = prefetched_.height_;
    uint64_t const mosaic_w = uint64_t{width_} * w;
    uint64_t const mosaic_h = uint64_t{height_} * h;
    if (!picture_fits(mosaic_w, mosaic_h)) {
      throw exception(ORVEX_400, "the tile filter's mosaic of " + std::to_string(mosaic_w) + "x" +
                                     std::to_string(mosaic_h) + " is larger than any picture the engine makes (" +
                                     std::to_string(max_picture_macroblocks) + " macroblocks of 16x16)");
    }
    auto const mw = static_cast<uint32_t>(mosaic_w);
    auto const mh = static_cast<uint32_t>(mosaic_h);
    // Empty tiles are black in the pictures' own range.
    bool const full_range = prefetched_.full_range_;
    std::vector<uint8_t> mosaic = make_nv12_buffer(mw, mh, black_luma(full_range), 128, 128);
    uint64_t const pts = prefetched_.pts_;
    uint32_t const timescale = prefetched_.timescale_;
    bool const keyframe = prefetched_.keyframe_;
    uint64_t const tiles = uint64_t{width_} * height_;
    for (uint64_t i = 0;; ++i) {
      // The copy below trusts the frame to hold its picture.
      ORVEX_CHECK(prefetched_.data_.size() == nv12_size(w, h));
      nv12_blit(mosaic.data(), mw, mh, prefetched_.data_.data(), w, h,
                static_cast<uint32_t>(i % width_ * w), static_cast<uint32_t>(i / width_ * h));
      prefetched_ = (*input_)();
      if (prefetched_.empty()) break;
      // The size check comes before the full-grid break, so a frame with another size that would
      // open the next mosaic also fails here.
      if (prefetched_.width_ != w || prefetched_.height_ != h)
        throw exception(ORVEX_500, "Size of next frame does not match size of first frame");
      if (i + 1 == tiles) break;
    }
    // The mosaic takes the first tile's pts, timescale and keyframe flag.
    frame_t out(mw, mh, pts, timescale, std::move(mosaic), keyframe);
    out.full_range_ = full_range;
    return out;
  }

  std::unique_ptr<frame_source_t> input_;
  uint32_t width_;
  uint32_t height_;
  frame_t prefetched_;
};

std::unique_ptr<frame_source_t> create_tile_filter(std::unique_ptr<frame_source_t> input,
                                                   uint32_t columns, uint32_t rows) {
  return std::make_unique<tile_filter_t>(std::move(input), columns, rows);
}

}  // namespace orvex::video
