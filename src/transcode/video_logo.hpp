// Draws a logo into the luma plane of every frame, and the built-in logo.
#pragma once

#include <cstdint>
#include <memory>

#include "transcode/video_base.hpp"

namespace orvex::video {

struct logo_filter_t : frame_source_t {
  // Takes over the input and the logo (NV12, with pixel data). Logo luma values
  // in [luma_key_min, luma_key_max] are transparent; 256 keys nothing.
  logo_filter_t(std::unique_ptr<frame_source_t> input, frame_t logo, uint32_t x, uint32_t y,
                uint16_t luma_key_min, uint16_t luma_key_max, bool blend);
  frame_t operator()() override;

  // Draws the logo into the frame in place, clipped at its right and bottom
  // edges. Adds in full range (logo black leaves the picture as it is), or with
  // blend averages luma and chroma.
  void overlay(frame_t& frame) const;

 private:
  std::unique_ptr<frame_source_t> input_;
  frame_t logo_;
  uint32_t x_;
  uint32_t y_;
  uint16_t luma_key_min_;
  uint16_t luma_key_max_;
  bool blend_;
};

// The logo with its top-left corner at (x, y), drawn by adding luma.
std::unique_ptr<frame_source_t> create_logo_filter(std::unique_ptr<frame_source_t> input,
                                                   frame_t logo, uint32_t x, uint32_t y,
                                                   uint16_t luma_key_min, uint16_t luma_key_max);

inline constexpr uint32_t default_logo_width = 306;
inline constexpr uint32_t default_logo_height = 92;

// The built-in logo: default_logo_width x default_logo_height, bright on video
// black, neutral chroma, pts 0, timescale 1.
frame_t make_default_logo();

namespace detail {
// Its luma plane (scripts/make-default-logo.py writes it).
extern uint8_t const default_logo_luma[default_logo_width * default_logo_height];
}  // namespace detail

}  // namespace orvex::video
