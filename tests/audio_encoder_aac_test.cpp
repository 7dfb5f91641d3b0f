#include "transcode/audio_encoder_aac.hpp"

#include "aac_test_util.hpp"
#include "audio_test_util.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvex_test;

struct encoded_t {
  std::vector<orvex::full_sample_t> samples;
  std::vector<std::vector<uint8_t>> units;
};

encoded_t encode_all(orvex::sample_source_t& encoder) {
  encoded_t e;
  while (auto sample = encoder.read_sample()) {
    std::vector<uint8_t> bytes(buckets_size(sample->data_.get()));
    if (!bytes.empty()) orvex::buckets_flatten(sample->data_.get(), bytes.data());
    e.units.push_back(std::move(bytes));
    e.samples.push_back(std::move(*sample));
  }
  return e;
}

class aac_encoder_test : public ::testing::Test {
protected:
  temp_dir_t dir_;
  request_context_t request_{3};
  orvex::audio::session_t session_ = std::make_shared<orvex::audio::session_impl_t>(request_.context_);
};

TEST_F(aac_encoder_test, reproduces_the_target_and_keeps_the_tone) {
  struct {
    char const* name;
    orvex::audio_specific_config_t config;
    uint32_t chain_channels, bitrate, duration;
  } const cases[] = {
      {"LC 48 kHz stereo", {2, 48000, 2}, 2, 96000, 1024},
      {"LC 44.1 kHz mono", {2, 44100, 1}, 1, 64000, 1024},
      {"LC 48 kHz 5.1", {2, 48000, 6}, 6, 256000, 1024},
      {"HE-AAC 48 kHz stereo", {5, 24000, 2}, 2, 48000, 2048},
      {"HE-AACv2 48 kHz", {29, 24000, 1}, 2, 32000, 2048},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> config = orvex::write_audio_specific_config(c.config);
    auto target = make_mp4a_entry(config, c.bitrate);
    uint32_t rate = c.config.get_sample_rate();
    auto encoder = orvex::audio::make_aac_encoder(
        session_, std::make_unique<sine_source_t>(c.chain_channels, rate, 1000.0, rate, 1024), *target);

    orvex::trak_t const& trak = encoder->trak();
    EXPECT_EQ(trak.tkhd_.track_id_, 1u);
    EXPECT_EQ(trak.mdia_.mdhd_.timescale_, rate);
    EXPECT_EQ(trak.mdia_.hdlr_.handler_type_, orvex::fourcc("soun"));
    auto const& entry = dynamic_cast<orvex::audio_sample_entry_t const&>(*trak.mdia_.minf_.stbl_.stsd_[1]);
    EXPECT_EQ(entry.codec_private_data_, config);
    ASSERT_EQ(trak.edts_.edits_.size(), 1u);
    EXPECT_EQ(trak.edts_.edits_[0].segment_duration_, 0u);
    EXPECT_GT(trak.edts_.edits_[0].media_time_, 0);
    EXPECT_EQ(trak.edts_.edits_[0].media_rate_integer_, 1);
    EXPECT_EQ(encoder->get_base_media_decode_time(), 0u);

    encoded_t e = encode_all(*encoder);
    ASSERT_FALSE(e.samples.empty());
    for (auto const& s : e.samples) {
      EXPECT_EQ(s.duration_, c.duration);
      EXPECT_EQ(s.flags_, orvex::SAMPLE_FLAGS_NON_VIDEO);
      EXPECT_EQ(s.sample_description_index_, 1u);
      EXPECT_EQ(s.cto_, 0);
      EXPECT_EQ(buckets_size(s.aux_data_.get()), 0u);
    }
    // Everything fed comes out, with the library's delay in front.
    EXPECT_GE(uint64_t(e.samples.size()) * c.duration, uint64_t(rate) + trak.edts_.edits_[0].media_time_);
    EXPECT_EQ(request_.take_lines("audio_encoder_aac: encoded ").back(),
              "audio_encoder_aac: encoded " + std::to_string(e.samples.size()) + " samples");

    // ffmpeg decodes it, and the tone keeps its frequency and level.
    std::string adts = dir_.file("out.aac"), raw = dir_.file("out.raw");
    write_bytes(adts, write_adts(e.units, config));
    ASSERT_TRUE(run("ffmpeg -nostdin -y -i '" + adts + "' -ac " + std::to_string(c.chain_channels) + " -ar " +
                    std::to_string(rate) + " -f s16le '" + raw + "'"));
    std::vector<int16_t> decoded = read_s16le(raw);
    ASSERT_GT(decoded.size(), std::size_t(rate) * c.chain_channels / 2);
    // The middle of the tone, away from the delay and the end.
    std::vector<int16_t> middle(decoded.begin() + std::ptrdiff_t(decoded.size() / 4 / c.chain_channels * c.chain_channels),
                                decoded.begin() + std::ptrdiff_t(decoded.size() * 3 / 4 / c.chain_channels * c.chain_channels));
    EXPECT_NEAR(tone_frequency(middle, c.chain_channels, 0, rate), 1000.0, 3.0);
    double const level = 20 * std::log10(channel_rms(middle, c.chain_channels, 0) / (8000 / std::sqrt(2.0)));
    EXPECT_NEAR(level, 0.0, c.config.get_audio_object_type() == 29 ? 3.0 : 1.0);
  }
}

TEST_F(aac_encoder_test, an_empty_input_flushes_and_ends) {
  auto target = make_mp4a_entry(orvex::write_audio_specific_config({2, 48000, 2}), 128000);
  auto encoder = orvex::audio::make_aac_encoder(
      session_, std::make_unique<buffers_source_t>(std::deque<orvex::audio::buffer_t>{}, 2), *target);
  std::vector<std::string> lines = request_.take_lines("audio_encoder_aac");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("audio_encoder_aac(", 0), 0u);
  EXPECT_EQ(lines[1].rfind("audio_encoder_aac: nDelay=", 0), 0u);
  encoded_t e = encode_all(*encoder);
  EXPECT_EQ(request_.take_lines("audio_encoder_aac: encoded ").back(),
            "audio_encoder_aac: encoded " + std::to_string(e.samples.size()) + " samples");
  EXPECT_FALSE(encoder->read_sample().has_value());
}

TEST_F(aac_encoder_test, refuses_targets_the_library_does_not_reproduce) {
  auto source = [] { return std::make_unique<sine_source_t>(2, 48000, 1000.0, 4096, 1024); };
  // 48 kHz written with the explicit-frequency escape: the library uses the index.
  orvex::audio_specific_config_t escaped(2, 48000, 2);
  escaped.sampling_frequency_index_ = 15;
  auto target = make_mp4a_entry(orvex::write_audio_specific_config(escaped), 128000);
  expect_check_failure([&] { orvex::audio::make_aac_encoder(session_, source(), *target); },
                       "info_.confSize == data.size()", "orvex::audio::aac_encoder_t::aac_encoder_t");
  // A rate the library does not encode.
  auto odd = make_mp4a_entry(orvex::write_audio_specific_config({2, 7350, 2}), 128000);
  try {
    orvex::audio::make_aac_encoder(session_, std::make_unique<sine_source_t>(2, 7350, 1000.0, 4096, 1024), *odd);
    ADD_FAILURE() << "no exception";
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_FDK_AAC_ERROR);
    EXPECT_NE(std::string(e.what()).find("failed 'libfdk_aac_->"), std::string::npos) << e.what();
  }
  auto plain = make_mp4a_entry(orvex::write_audio_specific_config({2, 48000, 2}), 128000);
  expect_check_failure([&] { orvex::audio::make_aac_encoder(session_, nullptr, *plain); }, "input",
                       "orvex::audio::aac_encoder_t::aac_encoder_t");
  auto encoder = orvex::audio::make_aac_encoder(
      session_, std::make_unique<sine_source_t>(1, 48000, 1000.0, 4096, 1024), *plain);
  expect_check_failure([&] { encoder->read_sample(); }, "info_.inputChannels == current_frame_.num_channels_",
                       "orvex::audio::aac_encoder_t::read_sample");
}

TEST(aac_encoder_error_string, texts) {
  EXPECT_STREQ(orvex::audio::aac_encoder_error_string(0x80), "End of file reached.");
  EXPECT_STREQ(orvex::audio::aac_encoder_error_string(0x22), "Parameter not available.");
  EXPECT_STREQ(orvex::audio::aac_encoder_error_string(0x45), "Unkown Error");
}

}  // namespace
