/*
 * Checks the PCM encoder, which turns decoded buffers into `lpcm` samples of at most 1024 frames
 * each. Samples are signed 16-bit little-endian and regrouped across input buffer boundaries, with
 * no edit list. Targets with no channels, a zero rate or more than eight channels are refused
 * before input is pulled. A source whose channel count differs from the target is caught on the
 * first read.
 */
#include "transcode/audio_encoder_pcm.hpp"

#include "aac_test_util.hpp"
#include "audio_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvex_test;

// Builds a bare `lpcm` entry through the sample-entry factory and sets only its channel count and
// rate. The cast assumes the factory returns an audio entry for "soun".
std::shared_ptr<orvex::audio_sample_entry_t> lpcm_target(uint16_t channels, uint32_t rate) {
  auto entry = std::dynamic_pointer_cast<orvex::audio_sample_entry_t>(
      orvex::create_sample_entry(orvex::fourcc("soun"), orvex::fourcc("lpcm")));
  entry->channel_count_ = channels;
  entry->samplerate_ = rate;
  return entry;
}

// Unlike the AAC fixture, no temporary files are needed here.
class pcm_encoder_test : public ::testing::Test {
protected:
  request_context_t request_;
  orvex::audio::session_t session_ = std::make_shared<orvex::audio::session_impl_t>(request_.context_);
};

TEST_F(pcm_encoder_test, cuts_samples_of_1024_frames_with_the_input_bytes) {
  auto target = lpcm_target(2, 44100);
  // Stereo tone of 2500 frames in buffers of 1000: cut across buffers.
  sine_source_t reference(2, 44100, 440.0, 2500, 2500);
  orvex::audio::buffer_t all = reference();
  auto encoder = orvex::audio::make_pcm_encoder(
      session_, std::make_unique<sine_source_t>(2, 44100, 440.0, 2500, 1000), *target);

  orvex::trak_t const& trak = encoder->trak();
  EXPECT_EQ(trak.mdia_.mdhd_.timescale_, 44100u);
  EXPECT_EQ(trak.tkhd_.track_id_, 1u);
  auto const& entry = dynamic_cast<orvex::audio_sample_entry_t const&>(*trak.mdia_.minf_.stbl_.stsd_[1]);
  EXPECT_EQ(entry.fourcc_, orvex::fourcc("lpcm"));
  EXPECT_EQ(entry.get_channel_count(), 2u);
  EXPECT_EQ(entry.get_samplerate(), 44100u);
  // Signed 16-bit integers, least significant byte first.
  EXPECT_EQ(entry.get_sample_size(), 16u);
  ASSERT_TRUE(entry.pcm_flags_.has_value());
  EXPECT_EQ(*entry.pcm_flags_, orvex::PCM_FLAG_SIGNED_INTEGER | orvex::PCM_FLAG_PACKED);
  EXPECT_TRUE(trak.edts_.edits_.empty());

  std::vector<uint32_t> durations;
  std::vector<uint8_t> bytes;
  while (auto sample = encoder->read_sample()) {
    durations.push_back(sample->duration_);
    EXPECT_EQ(sample->flags_, orvex::SAMPLE_FLAGS_NON_VIDEO);
    EXPECT_EQ(sample->sample_description_index_, 1u);
    uint64_t size = buckets_size(sample->data_.get());
    // The stereo 16-bit layout gives four bytes per frame, so a 1024-frame sample is 4096 bytes.
    EXPECT_EQ(size, uint64_t(sample->duration_) * 4);
    std::size_t at = bytes.size();
    bytes.resize(at + size);
    orvex::buckets_flatten(sample->data_.get(), bytes.data() + at);
  }
  // 2500 frames give 1024 + 1024 + 452, and the remainder is emitted as a short final sample.
  EXPECT_EQ(durations, (std::vector<uint32_t>{1024, 1024, 452}));
  // `all.size()` counts interleaved values (5000 here), each written as two bytes.
  ASSERT_EQ(bytes.size(), all.size() * 2);
  for (std::size_t i = 0; i != all.size(); ++i) {
    // Low byte first, then the high byte of the value taken as unsigned.
    ASSERT_EQ(bytes[2 * i], static_cast<uint8_t>(all.data()[i])) << i;
    ASSERT_EQ(bytes[2 * i + 1], static_cast<uint8_t>(static_cast<uint16_t>(all.data()[i]) >> 8)) << i;
  }
}

// 2048 frames in buffers of 512 give exactly two full samples and no empty trailing one. An empty
// source yields no sample at all.
TEST_F(pcm_encoder_test, exact_multiples_and_empty_inputs_end_cleanly) {
  auto target = lpcm_target(1, 48000);
  auto exact = orvex::audio::make_pcm_encoder(session_, std::make_unique<sine_source_t>(1, 48000, 440.0, 2048, 512), *target);
  EXPECT_EQ(exact->read_sample()->duration_, 1024u);
  EXPECT_EQ(exact->read_sample()->duration_, 1024u);
  EXPECT_FALSE(exact->read_sample().has_value());

  auto empty = orvex::audio::make_pcm_encoder(
      session_, std::make_unique<buffers_source_t>(std::deque<orvex::audio::buffer_t>{}, 1), *target);
  EXPECT_FALSE(empty->read_sample().has_value());

  // A single one-frame mono buffer still produces a sample. The value 0x1234 is written as 0x34
  // then 0x12.
  orvex::audio::buffer_t one(1);
  one.data()[0] = 0x1234;
  one.num_samples_ = 1;
  std::deque<orvex::audio::buffer_t> buffers;
  buffers.push_back(std::move(one));
  auto single = orvex::audio::make_pcm_encoder(session_, std::make_unique<buffers_source_t>(std::move(buffers), 1), *target);
  auto sample = single->read_sample();
  ASSERT_TRUE(sample.has_value());
  uint8_t two[2];
  orvex::buckets_flatten(sample->data_.get(), two);
  EXPECT_EQ(two[0], 0x34);
  EXPECT_EQ(two[1], 0x12);
}

// No channels or a rate of 0 is the reference's fault, more channels than a
// decoder gives a kind we do not make; both before anything is pulled.
TEST_F(pcm_encoder_test, refuses_targets_it_cannot_be_set_up_from) {
  // Each case pairs a target channel count and rate with the expected error code and message.
  struct case_t {
    uint16_t channels;
    uint32_t rate;
    int code;
    char const* text;
  } const cases[] = {
      {0, 48000, ORVEX_415, "lpcm reference: a channel count of 0"},
      {2, 0, ORVEX_415, "lpcm reference: a sample rate of 0"},
      {9, 48000, ORVEX_NOT_IMPLEMENTED, "lpcm reference: 9 channels; the decoders give at most 8"},
  };
  // The same refusal must come from the standalone check and from the factory, even though the
  // factory is given a valid stereo source.
  for (auto const& c : cases) {
    auto target = lpcm_target(c.channels, c.rate);
    expect_error([&] { orvex::audio::check_pcm_encoder_target(*target); }, c.code, c.text);
    expect_error([&] { orvex::audio::make_pcm_encoder(session_, std::make_unique<sine_source_t>(2, 48000, 440.0, 1024, 1024), *target); },
                 c.code, c.text);
  }
  // Eight channels at 8000 Hz must pass, so the eight-channel limit is inclusive.
  orvex::audio::check_pcm_encoder_target(*lpcm_target(8, 8000));
}

// A null input fails in the constructor. A stereo source for a mono target is caught only when the
// first frame is read.
TEST_F(pcm_encoder_test, refuses_missing_input_and_other_channel_counts) {
  auto mono = lpcm_target(1, 48000);
  expect_check_failure([&] { orvex::audio::make_pcm_encoder(session_, nullptr, *mono); }, "input",
                       "orvex::audio::pcm_encoder_t::pcm_encoder_t");
  auto encoder = orvex::audio::make_pcm_encoder(session_, std::make_unique<sine_source_t>(2, 48000, 440.0, 1024, 1024), *mono);
  expect_check_failure([&] { encoder->read_sample(); }, "current_frame_.num_channels_ == num_channels_",
                       "orvex::audio::pcm_encoder_t::read_sample");
}

}  // namespace
