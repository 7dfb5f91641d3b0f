// The sound the audio harnesses encode: two buffers of 1024 frames of
// silence at `channels`, then the end.
#pragma once

#include "transcode/audio_base.hpp"

#include <algorithm>
#include <cstdint>

namespace orvex_fuzz {

struct silence_t final : orvex::audio::filter_t {
  explicit silence_t(uint32_t channels) : channels_(channels) {}
  orvex::audio::buffer_t operator()() override {
    orvex::audio::buffer_t buffer(channels_);
    if (left_ == 0) return buffer;
    --left_;
    buffer.num_samples_ = 1024;
    std::fill(buffer.data(), buffer.end(), int16_t{0});
    return buffer;
  }
  uint32_t channels_;
  int left_ = 2;
};

}  // namespace orvex_fuzz
