/*
 * Tests the sample-rate filter: rate changes that keep duration, pitch and level across channel
 * counts and buffer sizes, a 1/1 ratio that passes every frame, an empty input, a tiny first
 * buffer, and the constructor's refusals. The fixture's make passes the ratio as numerator over
 * denominator, so the tests give the target rate over the source rate.
 */
#include "transcode/audio_filter_samplerate.hpp"

#include "audio_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvex_test;
using orvex::audio::buffer_t;

struct samplerate_test : ::testing::Test {
  orvex::audio::filter_ptr_t make(orvex::audio::filter_ptr_t input, uint32_t channels, uint32_t numerator,
                                  uint32_t denominator) {
    return orvex::audio::create_samplerate_filter(session_, std::move(input), channels,
                                                  {numerator, denominator});
  }

  request_context_t request_;
  orvex::audio::session_t session_ = std::make_shared<orvex::audio::session_impl_t>(request_.context_);
};

TEST_F(samplerate_test, converts_rate_keeping_duration_and_tone) {
  struct {
    uint32_t channels, from, to, frames_per_buffer;
  } const cases[] = {
      {1, 44100, 48000, 1024}, {2, 44100, 48000, 1024}, {6, 44100, 48000, 1024},
      {1, 48000, 22050, 1024}, {2, 48000, 22050, 1024}, {6, 48000, 22050, 1024},
      // Buffers of more than 32768 samples, and the full 32768 frames of 6 channels.
      {2, 44100, 48000, 20000}, {6, 48000, 22050, 32768},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels " << c.from << " -> " << c.to << " in "
                                    << c.frames_per_buffer);
    // For 44100 Hz this is 22050 input frames, which should become 24000 frames at 48000 Hz.
    uint64_t const input_frames = c.from / 2;  // half a second
    auto filter = make(std::make_unique<sine_source_t>(c.channels, c.from, 1000.0, input_frames,
                                                       c.frames_per_buffer),
                       c.channels, c.to, c.from);
    std::vector<int16_t> out = pull_all(*filter, c.channels);
    ASSERT_EQ(out.size() % c.channels, 0u);
    // For 48000 to 22050 with 24000 input frames, 24000 * 22050 / 48000 = 11025 frames, and the
    // check allows one frame either way.
    double const expected = double(input_frames) * c.to / c.from;
    EXPECT_NEAR(double(out.size() / c.channels), expected, 1.0);
    for (uint32_t ch = 0; ch != c.channels; ++ch) {
      // The tone is measured at the output rate, so samples left at the input rate would read as
      // 1000 * to / from Hz.
      EXPECT_NEAR(tone_frequency(out, c.channels, ch, c.to), 1000.0, 2.0);
      // Level kept (a sine of amplitude A has an RMS of A / sqrt 2).
      EXPECT_NEAR(channel_rms(out, c.channels, ch), (8000 + 2000 * ch) / std::sqrt(2.0),
                  0.03 * (8000 + 2000 * ch));
    }
  }
}

TEST_F(samplerate_test, same_rate_passes_every_frame) {
  std::vector<uint32_t> calls;
  // Ten buffers of 1024 stereo frames at a 1/1 ratio must come out as exactly 20480 samples.
  auto filter = make(std::make_unique<sine_source_t>(2, 48000, 440.0, 10 * 1024, 1024), 2, 1, 1);
  std::vector<int16_t> out = pull_all(*filter, 2, &calls);
  EXPECT_EQ(out.size(), 2u * 10 * 1024);
  // One output buffer per input buffer, none empty before the end.
  EXPECT_GE(calls.size(), 10u);
  EXPECT_LE(calls.size(), 11u);
}

TEST_F(samplerate_test, an_empty_input_ends_without_the_converter) {
  int calls = 0;
  // The source counts its calls; a count of 1 means the filter ended on the first empty buffer
  // without asking again.
  auto filter = make(std::make_unique<buffers_source_t>(std::deque<buffer_t>{}, 2, &calls), 2, 48000, 44100);
  buffer_t b = (*filter)();
  EXPECT_EQ(b.num_samples_, 0u);
  // Even the end buffer carries the channel count.
  EXPECT_EQ(b.num_channels_, 2u);
  EXPECT_EQ(calls, 1);
}

TEST_F(samplerate_test, a_tiny_first_buffer_does_not_end_the_stream) {
  // Three frames give the converter too little for any output of its own.
  std::deque<buffer_t> buffers;
  for (uint32_t n : {3u, 2048u, 2048u}) {
    buffer_t b(1);
    // A square wave of plus and minus 1000 that flips every 20 samples.
    for (uint32_t i = 0; i != n; ++i) b.data()[i] = static_cast<int16_t>(1000 * ((i / 20) % 2 ? 1 : -1));
    b.num_samples_ = n;
    buffers.push_back(std::move(b));
  }
  // A 2/1 ratio doubles the frames: 3 + 2048 + 2048 = 4099 in, about 8198 out, so the three-frame
  // buffer must not be taken as the end.
  auto filter = make(std::make_unique<buffers_source_t>(std::move(buffers), 1), 1, 2, 1);
  std::vector<int16_t> out = pull_all(*filter, 1);
  EXPECT_NEAR(double(out.size()), 2.0 * (3 + 2048 + 2048), 1.0);
}

TEST_F(samplerate_test, refuses_invalid_ratios_missing_input_and_other_channel_counts) {
  // 1/0 gives an infinite ratio, 0/1 a zero one, and 1000/1 a ratio outside what
  // src_is_valid_ratio accepts; each fails in the constructor.
  for (auto [numerator, denominator] : {std::pair(1u, 0u), std::pair(0u, 1u), std::pair(1000u, 1u)}) {
    expect_check_failure(
        [&] { make(std::make_unique<sine_source_t>(2, 48000, 440.0, 1024, 1024), 2, numerator, denominator); },
        "libsamplerate_->src_is_valid_ratio(src_data_.src_ratio)",
        "orvex::audio::samplerate_t::samplerate_t");
  }
  // The library itself would take 0/0, not a number, for a valid ratio.
  expect_check_failure([&] { make(std::make_unique<sine_source_t>(2, 48000, 440.0, 1024, 1024), 2, 0, 0); },
                       "!std::isnan(src_data_.src_ratio)", "orvex::audio::samplerate_t::samplerate_t");
  // A missing input fails the constructor's precondition.
  expect_check_failure([&] { make(nullptr, 2, 1, 1); }, "input != nullptr",
                       "orvex::audio::samplerate_t::samplerate_t");
  // Asking for 6 channels over a 2-channel source builds without complaint; the mismatch only
  // shows on the first pull, which throws.
  auto filter = make(std::make_unique<sine_source_t>(2, 48000, 440.0, 1024, 1024), 6, 1, 1);
  EXPECT_THROW((*filter)(), orvex::exception);
}

}  // namespace
