/*
 * Checks how the audio factory picks a decoder from sample description 1 of the input track and an
 * encoder from the target sample entry's code, and which errors it raises for codes and entry
 * kinds it refuses. The fixture builds each source over an empty list of units and the config_
 * bytes, then puts the entry under test at description index 1.
 */
#include "transcode/audio_factory.hpp"

#include "aac_test_util.hpp"
#include "audio_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using namespace orvex_test;

class audio_factory_test : public ::testing::Test {
protected:
  // A source whose only description is `entry`.
  std::unique_ptr<units_source_t> source_with(orvex::sample_entry_ptr entry) {
    auto source = std::make_unique<units_source_t>(std::vector<std::vector<uint8_t>>{}, config_);
    // Index 1 is the index every expected message below names, so the factory is handed `entry` as
    // that description.
    source->trak_.mdia_.minf_.stbl_.stsd_[1] = std::move(entry);
    return source;
  }

  std::vector<uint8_t> config_ = orvex::write_audio_specific_config({2, 48000, 2});
  request_context_t request_;
  // Built from request_'s context, so request_ must be declared above it: members are initialised
  // in declaration order.
  orvex::audio::session_t session_ = std::make_shared<orvex::audio::session_impl_t>(request_.context_);
};

TEST_F(audio_factory_test, decoders_by_the_first_description) {
  auto decoder = orvex::audio::create_decoder(
      session_, std::make_unique<units_source_t>(std::vector<std::vector<uint8_t>>{}, config_), 2);
  // With no units, the first call already yields the empty end buffer, which shows a decoder was
  // built from the source's own description.
  EXPECT_EQ((*decoder)().num_samples_, 0u);

  auto enca = orvex::create_sample_entry(orvex::fourcc("soun"), orvex::fourcc("enca"));
  // A sound entry whose code the factory has no decoder for is refused as not implemented, and the
  // message quotes the code.
  expect_error([&] { orvex::audio::create_decoder(session_, source_with(enca), 2); }, ORVEX_NOT_IMPLEMENTED,
               "sample description 1 of the input's track is 'enca', not a codec this engine handles");
  // The table's codes it does not decode are named by their codec.
  auto lpcm_input = orvex::create_sample_entry(orvex::fourcc("soun"), orvex::fourcc("lpcm"));
  expect_error([&] { orvex::audio::create_decoder(session_, source_with(lpcm_input), 2); }, ORVEX_NOT_IMPLEMENTED,
               "sample description 1 of the input's track is 'lpcm': PCM input is not decoded");
  // A zero code is shown in hex in the message instead of as four characters.
  auto zeros = orvex::create_sample_entry(orvex::fourcc("soun"), 0);
  expect_error([&] { orvex::audio::create_decoder(session_, source_with(zeros), 2); }, ORVEX_NOT_IMPLEMENTED,
               "sample description 1 of the input's track is '0x00000000', not a codec this engine handles");
  auto video = orvex::create_sample_entry(orvex::fourcc("vide"), orvex::fourcc("avc1"));
  // A description of another kind is refused in words, never cast.
  expect_error([&] { orvex::audio::create_decoder(session_, source_with(video), 2); }, ORVEX_415,
               "sample description 1 of the input's track is 'avc1', not an audio sample entry");
  // A null source fails the precondition check, which is reported with its expression and the
  // function's name.
  expect_check_failure([&] { orvex::audio::create_decoder(session_, nullptr, 2); }, "sample_source != nullptr",
                       "orvex::audio::create_decoder");
}

TEST_F(audio_factory_test, encoders_by_the_target_code) {
  auto lpcm = std::dynamic_pointer_cast<orvex::audio_sample_entry_t>(
      orvex::create_sample_entry(orvex::fourcc("soun"), orvex::fourcc("lpcm")));
  lpcm->channel_count_ = 2;
  lpcm->samplerate_ = 48000;
  // One buffer of 100 frames comes back as a single sample whose duration is 100.
  auto pcm = orvex::audio::create_encoder(session_, std::make_unique<sine_source_t>(2, 48000, 440.0, 100, 100), *lpcm);
  EXPECT_EQ(pcm->read_sample()->duration_, 100u);

  auto aac = orvex::audio::create_encoder(session_, std::make_unique<sine_source_t>(2, 48000, 440.0, 100, 100),
                                          *make_mp4a_entry(config_, 128000));
  // The AAC encoder's track takes the entry's sample rate, 48000, as its timescale.
  EXPECT_EQ(aac->trak().mdia_.mdhd_.timescale_, 48000u);

  auto ac3 = std::dynamic_pointer_cast<orvex::audio_sample_entry_t>(
      orvex::create_sample_entry(orvex::fourcc("soun"), orvex::fourcc("ac-3")));
  // The refusal is by code and comes before any use of the source, so a null source reaches it and
  // not the null check.
  expect_error([&] { orvex::audio::create_encoder(session_, nullptr, *ac3); }, ORVEX_NOT_IMPLEMENTED,
               "the reference is 'ac-3', not a codec this engine handles");
}

}  // namespace
