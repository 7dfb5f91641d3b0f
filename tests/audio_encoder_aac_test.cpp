/*
 * Checks the AAC encoder, which pulls PCM from a source and yields one MP4 track of AAC samples.
 * The track is described by `trak()` before any sample is read, and samples come from
 * `read_sample()` until it returns nothing. Good targets are encoded from a one-second sine tone,
 * wrapped as ADTS, decoded by ffmpeg and measured for frequency and level. Bad targets must be
 * refused by `aac_encoder_setup` and by `make_aac_encoder` with the same code and text. Channel
 * mismatches are only caught once reading starts.
 */
#include "transcode/audio_encoder_aac.hpp"

#include "aac_test_util.hpp"
#include "audio_test_util.hpp"
#include "bit_string.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <fdk-aac/FDK_audio.h>
#include <gtest/gtest.h>

namespace {

using namespace orvex_test;
using bytes = std::vector<uint8_t>;

// Parallel vectors: `units[i]` holds the flattened payload bytes of `samples[i]`.
struct encoded_t {
  std::vector<orvex::full_sample_t> samples;
  std::vector<std::vector<uint8_t>> units;
};

// Drains the encoder until `read_sample` returns nothing. The size is taken before the sample is
// moved out of, and an empty payload skips the flatten and leaves an empty unit.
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

// Each test gets its own temporary directory for the ffmpeg files, plus a request context whose
// log lines the tests read back. The session is built on that context.
class aac_encoder_test : public ::testing::Test {
protected:
  temp_dir_t dir_;
  request_context_t request_{3};
  orvex::audio::session_t session_ = std::make_shared<orvex::audio::session_impl_t>(request_.context_);
};

// Each case feeds `rate` frames, one second, in buffers of 1024 frames. Configuration 7 is fed
// eight channels, and both HE-AAC cases expect samples of 2048 ticks rather than 1024.
TEST_F(aac_encoder_test, reproduces_the_target_and_keeps_the_tone) {
  struct {
    char const* name;
    orvex::audio_specific_config_t config;
    uint32_t chain_channels, bitrate, duration;
  } const cases[] = {
      {"LC 48 kHz stereo", {2, 48000, 2}, 2, 96000, 1024},
      {"LC 44.1 kHz mono", {2, 44100, 1}, 1, 64000, 1024},
      {"LC 48 kHz 3.0", {2, 48000, 3}, 3, 192000, 1024},
      {"LC 48 kHz 4.0", {2, 48000, 4}, 4, 192000, 1024},
      {"LC 48 kHz 5.0", {2, 48000, 5}, 5, 256000, 1024},
      {"LC 48 kHz 5.1", {2, 48000, 6}, 6, 256000, 1024},
      {"LC 48 kHz 7.1", {2, 48000, 7}, 8, 320000, 1024},
      {"HE-AAC 48 kHz stereo", {5, 24000, 2}, 2, 48000, 2048},
      {"HE-AACv2 48 kHz", {29, 24000, 1}, 2, 32000, 2048},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes serve as the target's configuration, the expected codec private data, and the
    // ADTS header source below.
    std::vector<uint8_t> config = orvex::write_audio_specific_config(c.config);
    auto target = make_mp4a_entry(config, c.bitrate);
    uint32_t rate = c.config.get_sample_rate();
    auto encoder = orvex::audio::make_aac_encoder(
        session_, std::make_unique<sine_source_t>(c.chain_channels, rate, 1000.0, rate, 1024), *target);

    orvex::trak_t const& trak = encoder->trak();
    EXPECT_EQ(trak.tkhd_.track_id_, 1u);
    EXPECT_EQ(trak.mdia_.mdhd_.timescale_, rate);
    EXPECT_EQ(trak.mdia_.hdlr_.handler_type_, orvex::fourcc("soun"));
    // Sample description index 1 is the same index every sample carries below.
    auto const& entry = dynamic_cast<orvex::audio_sample_entry_t const&>(*trak.mdia_.minf_.stbl_.stsd_[1]);
    EXPECT_EQ(entry.codec_private_data_, config);
    // A single edit that starts at a positive media time skips the encoder's leading delay.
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
    // The last "encoded" log line must report exactly the number of samples that were read.
    EXPECT_EQ(request_.take_lines("audio_encoder_aac: encoded ").back(),
              "audio_encoder_aac: encoded " + std::to_string(e.samples.size()) + " samples");

    // ffmpeg decodes it, and the tone keeps its frequency and level.
    std::string adts = dir_.file("out.aac"), raw = dir_.file("out.raw");
    write_bytes(adts, write_adts(e.units, config));
    // In ffmpeg's own layout of the configuration: a remix would change the level.
    ASSERT_TRUE(run("ffmpeg -nostdin -y -i '" + adts + "' -ar " + std::to_string(rate) + " -f s16le '" + raw + "'"));
    std::vector<int16_t> decoded = read_s16le(raw);
    // More than half a second of interleaved values must come back. Stereo at 48000 Hz needs over
    // 48000 values.
    ASSERT_GT(decoded.size(), std::size_t(rate) * c.chain_channels / 2);
    // The middle of the tone, away from the delay and the end.
    std::vector<int16_t> middle(decoded.begin() + std::ptrdiff_t(decoded.size() / 4 / c.chain_channels * c.chain_channels),
                                decoded.begin() + std::ptrdiff_t(decoded.size() * 3 / 4 / c.chain_channels * c.chain_channels));
    EXPECT_NEAR(tone_frequency(middle, c.chain_channels, 0, rate), 1000.0, 3.0);
    // The source's first channel is found in one of the output's (the
    // library's order of 7.1 is not ffmpeg's).
    double level = 1e9;
    for (uint32_t ch = 0; ch != c.chain_channels; ++ch) {
      // The level is in dB against the RMS of a sine of peak 8000, so 0 dB means the level was
      // kept.
      double const l = 20 * std::log10(channel_rms(middle, c.chain_channels, ch) / (8000 / std::sqrt(2.0)));
      // The channel closest to 0 dB is kept, whichever position it decoded to.
      if (std::abs(l) < std::abs(level)) level = l;
    }
    // Object type 29 (HE-AACv2) gets a 3 dB tolerance, and every other case gets 1 dB.
    EXPECT_NEAR(level, 0.0, c.config.get_audio_object_type() == 29 ? 3.0 : 1.0);
  }
}

// With no buffers at all, construction still logs its opening line and the delay line. Reading
// then flushes, logs the count, and stays ended on further reads.
TEST_F(aac_encoder_test, an_empty_input_flushes_and_ends) {
  auto target = make_mp4a_entry(orvex::write_audio_specific_config({2, 48000, 2}), 128000);
  auto encoder = orvex::audio::make_aac_encoder(
      session_, std::make_unique<buffers_source_t>(std::deque<orvex::audio::buffer_t>{}, 2), *target);
  std::vector<std::string> lines = request_.take_lines("audio_encoder_aac");
  ASSERT_GE(lines.size(), 2u);
  // `rfind(prefix, 0) == 0` tests that the line starts with the prefix.
  EXPECT_EQ(lines[0].rfind("audio_encoder_aac(", 0), 0u);
  EXPECT_EQ(lines[1].rfind("audio_encoder_aac: nDelay=", 0), 0u);
  encoded_t e = encode_all(*encoder);
  EXPECT_EQ(request_.take_lines("audio_encoder_aac: encoded ").back(),
            "audio_encoder_aac: encoded " + std::to_string(e.samples.size()) + " samples");
  EXPECT_FALSE(encoder->read_sample().has_value());
}

// Targets the library would divide by, refuse, or write otherwise are
// refused before it is opened, as the reference's (415) or as AAC we do not
// make (501), with what was refused: a rate 0 never reaches the library,
// where it would take the process down.
TEST_F(aac_encoder_test, refuses_targets_it_cannot_be_set_up_from_before_the_library_opens) {
  // Each case pairs a raw configuration with the expected error code and full message text.
  struct case_t {
    char const* name;
    bytes config;
    int code;
    char const* text;
  } const cases[] = {
      {"reserved index 13", bits_to_bytes("00010 1101 0010 000"), ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: sampling frequency index 13 is reserved"},
      {"reserved index 14", bits_to_bytes("00010 1110 0010 000"), ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: sampling frequency index 14 is reserved"},
      {"escape-coded 0 Hz", bits_to_bytes("00010 1111 000000000000000000000000 0010 000"), ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: its explicit sampling frequency is 0"},
      {"SBR at a reserved index", bits_to_bytes("00010 0110 0010 000 01010110111 00101 1 1101"), ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: SBR sampling frequency index 13 is reserved"},
      // The library writes the index: the reference's escape form would differ.
      {"escape-coded 48000", bits_to_bytes("00010 1111 000000001011101110000000 0010 000"), ORVEX_415,
       "mp4a reference: sampling frequency 48000 escape-coded (the encoder takes the rates of the table, "
       "8000 to 96000 Hz, by index)"},
      {"7350 Hz", orvex::write_audio_specific_config({2, 7350, 2}), ORVEX_415,
       "mp4a reference: sampling frequency 7350 (the encoder takes the rates of the table, 8000 to 96000 Hz, "
       "by index)"},
      {"channel configuration 0 without a program config element", bits_to_bytes("00010 0011 0000 000"), ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: it ends inside its program config element"},
      {"a program config element of one pair",
       bits_to_bytes("00010 0011 0000 000  0000 01 0011 0001 0000 0000 00 000 0000 0 0 0  1 0000  000000 00000000"),
       ORVEX_NOT_IMPLEMENTED,
       "mp4a reference: channel configuration 0 with a program config element of 2 front, 0 side, 0 back and 0 LFE "
       "channels is not encoded (the encoder writes channel configurations 1 to 7)"},
      {"channel configuration 11", bits_to_bytes("00010 0011 1011 000"), ORVEX_NOT_IMPLEMENTED,
       "mp4a reference: channel configuration 11 (6.1) is not encoded (the encoder writes channel configurations 1 "
       "to 7)"},
      {"channel configuration 15", bits_to_bytes("00010 0011 1111 000"), ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: channel configuration 15 is reserved"},
      {"960-sample frames", bits_to_bytes("00010 0011 0010 100"), ORVEX_NOT_IMPLEMENTED,
       "mp4a reference: 960-sample frames (frameLengthFlag 1) are not encoded"},
      {"parametric stereo over stereo", bits_to_bytes("00010 0110 0010 000 01010110111 00101 1 0011 10101001000 1"),
       ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: parametric stereo over channel configuration 2 (stereo): "
       "its core must be mono (1)"},
      {"SBR at the core rate", bits_to_bytes("00010 0011 0010 000 01010110111 00101 1 0011"), ORVEX_415,
       "mp4a reference: SBR sampling frequency 48000 over a core of 48000 (the encoder writes twice the core "
       "rate, by index)"},
      {"AAC Main", orvex::write_audio_specific_config({1, 48000, 2}), ORVEX_NOT_IMPLEMENTED,
       "mp4a reference: audio object type 1 not implemented (the encoder writes AAC LC, HE-AAC and HE-AACv2)"},
  };
  // The factory is given a valid stereo 48 kHz source, so any refusal comes from the target alone.
  // Each refusal must match the one from `aac_encoder_setup` itself.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = make_mp4a_entry(c.config, 128000);
    expect_error([&] { orvex::audio::aac_encoder_setup(*target); }, c.code, c.text);
    expect_error(
        [&] {
          orvex::audio::make_aac_encoder(session_, std::make_unique<sine_source_t>(2, 48000, 1000.0, 4096, 1024),
                                         *target);
        },
        c.code, c.text);
  }
  // The forms the encoder writes pass, HE-AAC and HE-AACv2 included, each
  // configuration 1 to 7 as the library's own channel mode (whose numbers
  // are not configuration numbers).
  struct {
    // Configurations that must be accepted, each with the library channel mode it should map to.
    orvex::audio_specific_config_t config;
    CHANNEL_MODE mode;
  } const taken[] = {
      {{2, 8000, 1}, MODE_1},          {{2, 48000, 2}, MODE_2},           {{2, 48000, 3}, MODE_1_2},
      {{2, 48000, 4}, MODE_1_2_1},     {{2, 48000, 5}, MODE_1_2_2},       {{2, 48000, 6}, MODE_1_2_2_1},
      {{2, 96000, 7}, MODE_1_2_2_2_1}, {{5, 24000, 2}, MODE_2},           {{29, 24000, 1}, MODE_2},
  };
  for (auto const& t : taken) {
    SCOPED_TRACE(t.config.channel_configuration_);
    // Setup must both succeed and keep the audio object type of the configuration it was given.
    auto const setup = orvex::audio::aac_encoder_setup(*make_mp4a_entry(orvex::write_audio_specific_config(t.config), 128000));
    EXPECT_EQ(setup.channel_mode_, t.mode);
    EXPECT_EQ(setup.audio_object_type_, t.config.get_audio_object_type());
  }
}

// A null input fails a check in the constructor. A mono source for a stereo target builds without
// complaint and fails only on the first read, when the frame's channel count is compared with the
// configured input channels.
TEST_F(aac_encoder_test, refuses_missing_input_and_other_channel_counts) {
  auto plain = make_mp4a_entry(orvex::write_audio_specific_config({2, 48000, 2}), 128000);
  expect_check_failure([&] { orvex::audio::make_aac_encoder(session_, nullptr, *plain); }, "input",
                       "orvex::audio::aac_encoder_t::aac_encoder_t");
  auto encoder = orvex::audio::make_aac_encoder(
      session_, std::make_unique<sine_source_t>(1, 48000, 1000.0, 4096, 1024), *plain);
  expect_check_failure([&] { encoder->read_sample(); }, "info_.inputChannels == current_frame_.num_channels_",
                       "orvex::audio::aac_encoder_t::read_sample");
}

// Library error codes map to fixed texts. `0x45` gives the generic unknown-error text.
TEST(aac_encoder_error_string, texts) {
  EXPECT_STREQ(orvex::audio::aac_encoder_error_string(0x80), "End of file reached.");
  EXPECT_STREQ(orvex::audio::aac_encoder_error_string(0x22), "Parameter not available.");
  EXPECT_STREQ(orvex::audio::aac_encoder_error_string(0x45), "Unkown Error");
}

}  // namespace
