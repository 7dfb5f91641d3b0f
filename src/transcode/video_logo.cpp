#include "transcode/video_logo.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "mp4_error.hpp"

namespace orvex::video {
namespace {

uint64_t nv12_size(uint64_t width, uint64_t height) { return width * height * 3 / 2; }

// Video range (16..235) to full range and back.
constexpr uint32_t expand(uint32_t s) {
  if (s < 16) return 0;
  if (s > 235) return 255;
  return (256 * s - 3986) / 220;
}

constexpr uint32_t compress(uint32_t a) { return (a * 220 + 128) / 256 + 16; }

// A sample held within its plane's range: 16-235 luma and 16-240 chroma in
// video range; full range takes every byte.
constexpr uint8_t within(uint32_t v, bool full, uint32_t video_max) {
  if (full) return static_cast<uint8_t>(std::min<uint32_t>(v, 255));
  return static_cast<uint8_t>(std::clamp<uint32_t>(v, 16, video_max));
}
static_assert(compress(255) == 235 && compress(0) == 16);

}  // namespace

logo_filter_t::logo_filter_t(std::unique_ptr<frame_source_t> input, frame_t logo, uint32_t x,
                             uint32_t y, uint16_t luma_key_min, uint16_t luma_key_max,
                             bool blend)
    : logo_(std::move(logo)),
      x_(x),
      y_(y),
      luma_key_min_(luma_key_min),
      luma_key_max_(luma_key_max),
      blend_(blend) {
  ORVEX_CHECK(input);
  ORVEX_CHECK(!logo_.empty());
  ORVEX_CHECK(luma_key_min_ <= luma_key_max_);
  // Drawing reads the logo by its size; a short buffer would be read past.
  ORVEX_CHECK(logo_.data_.size() == nv12_size(logo_.width_, logo_.height_));
  input_ = std::move(input);
}

frame_t logo_filter_t::operator()() {
  frame_t frame = (*input_)();
  if (!frame.empty()) overlay(frame);
  return frame;
}

void logo_filter_t::overlay(frame_t& frame) const {
  uint64_t const W = frame.width_;
  uint64_t const H = frame.height_;
  uint64_t const w = logo_.width_;
  uint64_t const h = logo_.height_;
  if (x_ >= W || y_ >= H) return;
  // Drawing writes the frame by its size; a short buffer would be written past.
  ORVEX_CHECK(frame.data_.size() == nv12_size(W, H));
  uint64_t const rows = y_ + h < H ? h : H - y_;
  uint64_t const columns = x_ + w < W ? w : W - x_;
  uint8_t const* const logo_y = logo_.data_.data();
  uint8_t const* const logo_uv = logo_y + w * h;
  uint8_t* const frame_y = frame.data_.data();
  uint8_t* const frame_uv = frame_y + W * H;
  // The logo's values are video range; on a full-range frame its light is
  // added to the frame's values as they are, so that black stays black
  // (0, not 16) and what is not covered keeps its exact value.
  bool const full = frame.full_range_;
  for (uint64_t i = 0; i != rows; ++i) {
    uint8_t const* const src = logo_y + i * w;
    uint8_t* const dst = frame_y + (y_ + i) * W + x_;
    for (uint64_t j = 0; j != columns; ++j) {
      uint16_t const t = src[j];
      if (luma_key_min_ <= t && t <= luma_key_max_) continue;
      uint8_t const v = dst[j];
      if (!blend_) {
        // The light saturates at white before it goes back to video range:
        // past it, a sum would come out above 235.
        dst[j] = full ? within(v + expand(t), true, 255)
                      : static_cast<uint8_t>(compress(std::min<uint32_t>(255, expand(v) + expand(t))));
        continue;
      }
      // A scaled logo's ringing or a frame's own overshoot must not carry
      // the average out of the frame's range.
      dst[j] = within(((full ? expand(t) : t) + v) / 2, full, 235);
      // One chroma pair per 2 x 2 block, kept inside the drawn columns.
      if (i % 2 == 0 && j % 2 == 0 && j + 1 < columns) {
        uint8_t const* const csrc = logo_uv + i / 2 * w + j;
        uint8_t* const cdst = frame_uv + (y_ / 2 + i / 2) * W + x_ + j;
        cdst[0] = within((csrc[0] + cdst[0]) / 2u, full, 240);
        cdst[1] = within((csrc[1] + cdst[1]) / 2u, full, 240);
      }
    }
  }
}

std::unique_ptr<frame_source_t> create_logo_filter(std::unique_ptr<frame_source_t> input,
                                                   frame_t logo, uint32_t x, uint32_t y,
                                                   uint16_t luma_key_min, uint16_t luma_key_max) {
  return std::make_unique<logo_filter_t>(std::move(input), std::move(logo), x, y, luma_key_min,
                                         luma_key_max, false);
}

frame_t make_default_logo() {
  std::vector<uint8_t> data(std::begin(detail::default_logo_luma),
                            std::end(detail::default_logo_luma));
  data.resize(nv12_size(default_logo_width, default_logo_height), 128);
  return frame_t(default_logo_width, default_logo_height, 0, 1, std::move(data), false);
}

}  // namespace orvex::video
