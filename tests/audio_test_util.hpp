// Audio chain helpers for tests: a tone source, a source of given buffers,
// a sink that pulls a filter to its end, and a frequency measure.
#pragma once

#include "transcode/audio_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <vector>

namespace orvex_test {

// A sine of `frequency` Hz at `rate` on every channel (channel c at amplitude
// 8000 + 2000 c, so that channels stay told apart), cut into buffers of
// `frames_per_buffer` frames.
struct sine_source_t final : orvex::audio::filter_t {
  sine_source_t(uint32_t channels, uint32_t rate, double frequency, uint64_t total_frames,
                uint32_t frames_per_buffer)
      : channels_(channels), rate_(rate), frequency_(frequency), left_(total_frames),
        frames_per_buffer_(frames_per_buffer) {}

  orvex::audio::buffer_t operator()() override {
    orvex::audio::buffer_t b(channels_);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left_, frames_per_buffer_));
    for (uint32_t i = 0; i != n; ++i, ++frame_) {
      double s = std::sin(2 * std::numbers::pi * frequency_ * double(frame_) / rate_);
      for (uint32_t c = 0; c != channels_; ++c)
        b.end()[i * channels_ + c] = static_cast<int16_t>(std::lround(s * (8000 + 2000 * c)));
    }
    b.num_samples_ = n;
    left_ -= n;
    return b;
  }

  uint32_t channels_, rate_;
  double frequency_;
  uint64_t left_;
  uint32_t frames_per_buffer_;
  uint64_t frame_ = 0;
};

// Hands out the given buffers, then empty ones; counts its calls.
struct buffers_source_t final : orvex::audio::filter_t {
  explicit buffers_source_t(std::deque<orvex::audio::buffer_t> buffers, uint32_t channels,
                            int* calls = nullptr)
      : buffers_(std::move(buffers)), channels_(channels), calls_(calls) {}

  orvex::audio::buffer_t operator()() override {
    if (calls_ != nullptr) ++*calls_;
    if (buffers_.empty()) return orvex::audio::buffer_t(channels_);
    orvex::audio::buffer_t b = std::move(buffers_.front());
    buffers_.pop_front();
    return b;
  }

  std::deque<orvex::audio::buffer_t> buffers_;
  uint32_t channels_;
  int* calls_;
};

// Every sample a filter gives until its empty buffer, interleaved.
inline std::vector<int16_t> pull_all(orvex::audio::filter_t& filter, uint32_t channels,
                                     std::vector<uint32_t>* frames_per_call = nullptr) {
  std::vector<int16_t> all;
  for (;;) {
    orvex::audio::buffer_t b = filter();
    EXPECT_EQ(b.num_channels_, channels);
    if (b.num_samples_ == 0) return all;
    if (frames_per_call != nullptr) frames_per_call->push_back(b.num_samples_);
    all.insert(all.end(), b.data(), b.end());
  }
}

// The frequency of a tone in one channel, from its rising crossings of a
// band around zero (a tenth of the peak, so that noise in quiet parts does
// not count), first to last so that the count does not depend on the start.
inline double tone_frequency(std::vector<int16_t> const& samples, uint32_t channels, uint32_t channel,
                             uint32_t rate) {
  std::vector<double> x;
  double peak = 0;
  for (std::size_t i = channel; i < samples.size(); i += channels) {
    x.push_back(samples[i]);
    peak = std::max(peak, std::abs(x.back()));
  }
  double const band = peak / 10;
  std::size_t first = 0, last = 0, crossings = 0;
  bool low = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] < -band) low = true;
    if (low && x[i] > band) {
      low = false;
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return double(crossings - 1) * rate / double(last - first);
}

// The root mean square of one channel.
inline double channel_rms(std::vector<int16_t> const& samples, uint32_t channels, uint32_t channel) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = channel; i < samples.size(); i += channels, ++n) sum += double(samples[i]) * samples[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}

}  // namespace orvex_test
