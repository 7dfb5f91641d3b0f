#include "transcode/audio_decoder_aac.hpp"
#include "transcode/audio_encoder_aac.hpp"

#include "aac_test_util.hpp"
#include "bit_string.hpp"
#include "audio_test_util.hpp"
#include "request_context.hpp"
#include "mp4_time.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace orvex_test;

// AAC-LC streams that ffmpeg encodes, and ffmpeg's own decode of each.
struct encoded_t {
  adts_stream_t stream;
  std::vector<int16_t> reference;
  uint32_t channels;
};

class aac_decoder_test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { dir_ = new temp_dir_t; }
  static void TearDownTestSuite() {
    delete dir_;
    streams_.clear();
  }

  // Made once per suite: a 440 Hz tone of 0.5 s; `options` for ffmpeg's
  // encoder.
  static encoded_t const& stream(uint32_t channels, uint32_t rate, std::string const& options = "") {
    std::string name = std::to_string(channels) + "_" + std::to_string(rate) + options;
    auto found = streams_.find(name);
    if (found != streams_.end()) return found->second;
    std::string layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : "5.1";
    std::string adts = dir_->file(name + ".aac"), raw = dir_->file(name + ".raw");
    run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
        ":duration=0.5 -af aformat=channel_layouts=" + layout + " -c:a aac -b:a " +
        std::to_string(48 * channels) + "k " + options + " '" + adts + "'");
    run("ffmpeg -nostdin -y -i '" + adts + "' -f s16le '" + raw + "'");
    encoded_t e{read_adts(adts), read_s16le(raw), channels};
    return streams_.emplace(name, std::move(e)).first->second;
  }

  orvex::audio::filter_ptr_t make(encoded_t const& e, uint32_t channels, std::optional<int64_t> media_time) {
    return orvex::audio::make_aac_decoder(session_, std::make_unique<units_source_t>(e.stream.units, e.stream.config, media_time),
                                          channels);
  }

  // The frames a stereo decoder gives from `units` under e's configuration.
  uint64_t stereo_frames(std::vector<std::vector<uint8_t>> const& units, encoded_t const& e) {
    auto decoder =
        orvex::audio::make_aac_decoder(session_, std::make_unique<units_source_t>(units, e.stream.config), 2);
    uint64_t frames = 0;
    for (orvex::audio::buffer_t b = (*decoder)(); b.num_samples_ != 0; b = (*decoder)()) frames += b.num_samples_;
    return frames;
  }

  // HE-AAC as our encoder makes it: 1 s of a 440 Hz tone at `rate`, in
  // units of 2048 decoded frames.
  std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>> he_aac(uint32_t rate) {
    std::vector<uint8_t> config = orvex::write_audio_specific_config({5, rate / 2, 2});
    auto target = make_mp4a_entry(config, 64000);
    auto encoder = orvex::audio::make_aac_encoder(
        session_, std::make_unique<sine_source_t>(2, rate, 440.0, rate, 1024), *target);
    std::vector<std::vector<uint8_t>> units;
    while (auto sample = encoder->read_sample()) {
      units.emplace_back(buckets_size(sample->data_.get()));
      orvex::buckets_flatten(sample->data_.get(), units.back().data());
    }
    return {std::move(units), std::move(config)};
  }

  static inline temp_dir_t* dir_ = nullptr;
  static inline std::map<std::string, encoded_t> streams_;
  request_context_t request_{3};
  orvex::audio::session_t session_ = std::make_shared<orvex::audio::session_impl_t>(request_.context_);
};

TEST_F(aac_decoder_test, decodes_as_ffmpeg_does_after_the_priming_edit) {
  // At 88.2 and 96 kHz the library holds back more than a frame at the end.
  for (auto [channels, rate] : {std::pair(1u, 44100u), std::pair(2u, 44100u), std::pair(2u, 48000u),
                                std::pair(6u, 48000u), std::pair(2u, 8000u), std::pair(2u, 88200u),
                                std::pair(1u, 96000u)}) {
    SCOPED_TRACE(testing::Message() << channels << " channels at " << rate);
    encoded_t const& e = stream(channels, rate);
    ASSERT_FALSE(e.stream.units.empty());
    auto decoder = make(e, channels, 1024);
    std::vector<int16_t> ours = pull_all(*decoder, channels);
    // ffmpeg keeps the priming frame of a raw stream; the edit drops it here.
    std::vector<int16_t> reference(e.reference.begin() + 1024 * channels, e.reference.end());
    EXPECT_EQ(ours.size(), reference.size());
    EXPECT_GT(snr_db(reference, ours), 60.0);
    // A mono tone made 5.1 sits in the centre channel.
    EXPECT_NEAR(tone_frequency(ours, channels, channels == 6 ? 2 : 0, rate), 440.0, 2.0);
  }
}

TEST_F(aac_decoder_test, drops_the_edit_and_the_library_delay_and_logs_each_drop) {
  encoded_t const& e = stream(2, 48000);
  std::size_t const total = e.stream.units.size() * 1024;
  // The library's own delay: what it drops without an edit.
  auto plain = make(e, 2, std::nullopt);
  request_.take_lines();
  std::vector<int16_t> all = pull_all(*plain, 2);
  std::vector<std::string> lines = request_.take_lines("audio_decoder_aac: discarding ");
  ASSERT_EQ(lines.size(), 1u);
  std::size_t const delay = std::stoul(lines[0].substr(std::string("audio_decoder_aac: discarding ").size()));
  EXPECT_LT(delay, 1024u);
  // The flush gives back what the delay held: every frame comes out.
  EXPECT_EQ(all.size() / 2, total - delay + delay);

  struct {
    std::optional<int64_t> media_time;
    std::size_t dropped;
  } const cases[] = {{0, 0}, {-1, 0}, {2048, 2048}, {1500, 1500}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.dropped);
    auto decoder = make(e, 2, c.media_time);
    std::vector<uint32_t> frames;
    std::vector<int16_t> ours = pull_all(*decoder, 2, &frames);
    EXPECT_EQ(ours.size() / 2, total - c.dropped);
    // Identical to the plain decode from the dropped frame on.
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), all.begin() + std::ptrdiff_t(2 * c.dropped)));
    // One line per call that drops; the first buffer is what the last drop left.
    lines = request_.take_lines("audio_decoder_aac: discarding ");
    std::size_t const drop = c.dropped + delay;
    EXPECT_EQ(lines.size(), (drop + 1023) / 1024);
    EXPECT_EQ(frames.front(), drop % 1024 == 0 ? 1024u : 1024u - drop % 1024);
    EXPECT_EQ(lines.back(), "audio_decoder_aac: discarding " + std::to_string(drop % 1024 ? drop % 1024 : 1024) +
                                " samples");
  }
}

// The edit list's times are the track's: a timescale twice or half the
// sample rate presents the same frames as one equal to it. An edit list
// wholly past the decoded frames shows none of them, refused at their end.
TEST_F(aac_decoder_test, the_edit_list_is_in_the_track_timescale) {
  encoded_t const& e = stream(2, 48000);
  auto decode = [&](uint32_t timescale, int64_t media_time, uint64_t duration) {
    auto source = std::make_unique<units_source_t>(e.stream.units, e.stream.config);
    source->trak_.mdia_.mdhd_.timescale_ = timescale;
    source->trak_.edts_.edits_.push_back({duration, media_time, 1, 0});
    auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
    return pull_all(*decoder, 2);
  };
  std::vector<int16_t> const at_rate = decode(48000, 4800, 9600);
  EXPECT_EQ(at_rate.size(), 2u * 9600);
  EXPECT_EQ(decode(96000, 9600, 19200), at_rate);
  EXPECT_EQ(decode(24000, 2400, 4800), at_rate);
  // 0.5 s of units, 1 s in: every decoded frame is before the edit.
  std::string const end = to_seconds_string(e.stream.units.size() * 1024 * 1000000 / 48000);
  expect_error([&] { decode(96000, 96000, 0); }, ORVEX_415,
               "edit list shows none of the media: every edit starts at or after its end at " + end +
                   " s (the first at 1 s)");
}

TEST_F(aac_decoder_test, the_library_fits_the_chain_channel_count) {
  // Mono up to two channels, 5.1 down to two.
  auto up = make(stream(1, 44100), 2, 1024);
  std::vector<int16_t> stereo = pull_all(*up, 2);
  EXPECT_EQ(stereo.size(), 2 * (stream(1, 44100).reference.size() - 1024));
  EXPECT_NEAR(tone_frequency(stereo, 2, 1, 44100), 440.0, 2.0);
  auto down = make(stream(6, 48000), 2, 1024);
  std::vector<int16_t> two = pull_all(*down, 2);
  EXPECT_EQ(two.size(), 2 * (stream(6, 48000).reference.size() / 6 - 1024));
}

TEST_F(aac_decoder_test, ends_at_once_without_samples_and_logs_the_library) {
  encoded_t const& e = stream(2, 48000);
  request_.take_lines();
  auto decoder = orvex::audio::make_aac_decoder(
      session_, std::make_unique<units_source_t>(std::vector<std::vector<uint8_t>>{}, e.stream.config), 2);
  std::vector<std::string> lines = request_.take_lines("audio_decoder_aac(");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("=3."), std::string::npos) << lines[0];
  orvex::audio::buffer_t b = (*decoder)();
  EXPECT_EQ(b.num_samples_, 0u);
  EXPECT_EQ(b.num_channels_, 2u);
}

TEST_F(aac_decoder_test, refuses_corrupt_units_and_configurations) {
  encoded_t const& e = stream(2, 48000);
  std::vector<std::vector<uint8_t>> corrupt(3, std::vector<uint8_t>(200, 0xFF));
  auto decoder = orvex::audio::make_aac_decoder(
      session_, std::make_unique<units_source_t>(corrupt, e.stream.config), 2);
  // No frame decodes: no sound, refused, naming the first that failed.
  try {
    (*decoder)();
    ADD_FAILURE() << "decoded garbage";
  } catch (orvex::exception const& ex) {
    EXPECT_EQ(ex.code_, ORVEX_415);
    EXPECT_EQ(std::string(ex.what()).rfind("audio_decoder_aac: none of the track's 3 frames decodes; the first: the "
                                           "frame at decode time 0 (timescale ", 0),
              0u)
        << ex.what();
  }
  // AAC Main is not decoded: refused before the library is loaded.
  expect_error(
      [&] {
        orvex::audio::make_aac_decoder(session_, std::make_unique<units_source_t>(e.stream.units, std::vector<uint8_t>{0x09, 0x90}), 2);
      },
      ORVEX_NOT_IMPLEMENTED, "audio_decoder_aac: audio object type 1 is not decoded (AAC LC, HE-AAC and HE-AACv2 only)");
  expect_check_failure([&] { orvex::audio::make_aac_decoder(session_, nullptr, 2); }, "source != nullptr",
                       "orvex::sample_stream_t::sample_stream_t");
}

// A damaged frame amid good ones is concealed: the output keeps its length,
// and one warning names the frame.
TEST_F(aac_decoder_test, conceals_a_damaged_frame_and_keeps_the_duration) {
  encoded_t const& e = stream(2, 48000);
  ASSERT_GT(e.stream.units.size(), 12u);
  auto const frames_of = [&](std::vector<std::vector<uint8_t>> const& units) { return stereo_frames(units, e); };
  uint64_t const whole = frames_of(e.stream.units);
  request_.take_lines();
  for (uint8_t const fill : {0x00, 0xFF}) {
    SCOPED_TRACE(int(fill));
    auto units = e.stream.units;
    std::fill(units[10].begin(), units[10].end(), fill);
    std::fill(units[11].begin(), units[11].end(), fill);
    units.push_back(std::vector<uint8_t>(70000, fill));  // larger than the library's buffer
    EXPECT_EQ(frames_of(units), whole + 1024);
    auto const lines = request_.take_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
                return line.rfind("audio_decoder_aac: the frame at decode time 10240 (timescale ", 0) == 0;
              }),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio_decoder_aac: 3 frames concealed in all"), 1)
        << ::testing::PrintToString(lines);
  }
}

// A sample that does not decode is concealed for as long as it lasts on the
// track (in the rate the library decodes at), however it is cut up: a
// one-tick sample gives one frame of silence, not one of the library's.
TEST_F(aac_decoder_test, a_concealed_sample_lasts_its_own_duration) {
  encoded_t const& e = stream(2, 48000);
  uint64_t const whole = stereo_frames(e.stream.units, e);
  struct {
    uint32_t ticks;
    std::size_t count;
    std::size_t size;
    uint32_t timescale;
    uint64_t frames;  // added to the whole track's
  } const rows[] = {
      {1, 3000, 1, 48000, 3000},     // one byte, one tick
      {1, 3000, 0, 48000, 3000},     // empty
      {1, 300, 40, 48000, 300},      // long enough for the library to try
      {1, 3001, 1, 96000, 1500},     // half a frame each: they add up
      {300, 7, 1, 48000, 2100},
      {1024, 2, 0, 48000, 2048},     // a whole frame, lost
      {5000, 2, 1, 48000, 10000},    // longer than a frame
      {100000, 1, 1, 48000, 100000}, // longer than a buffer
      {0, 100, 1, 48000, 0},         // no time, nothing
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(testing::Message() << row.count << " samples of " << row.ticks << " ticks at " << row.timescale);
    auto units = e.stream.units;
    units.insert(units.begin() + 10, row.count, std::vector<uint8_t>(row.size, 0));
    auto source = std::make_unique<units_source_t>(units, e.stream.config);
    source->trak_.mdia_.mdhd_.timescale_ = row.timescale;
    source->durations_.assign(10, 1024);
    source->durations_.insert(source->durations_.end(), row.count, row.ticks);
    auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
    request_.take_lines();
    std::vector<int16_t> const ours = pull_all(*decoder, 2);
    EXPECT_EQ(ours.size() / 2, whole + row.frames);
    decoder.reset();  // which says how many were concealed
    auto const lines = request_.take_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "audio_decoder_aac: " + std::to_string(row.count) + " frames concealed in all"),
              row.count > 1 ? 1 : 0)
        << ::testing::PrintToString(lines);
  }
}

// Silence owed for samples that do not decode goes where they are, behind
// the frames the library holds back: the answer is the clean decode up to
// the damage, silence for as long as it lasts, then the clean decode again;
// at the track's end, after the library's last frames.
TEST_F(aac_decoder_test, concealed_silence_sits_where_the_damage_is) {
  encoded_t const& e = stream(2, 48000);
  auto const decode = [&](std::vector<std::vector<uint8_t>> const& units, std::vector<uint32_t> const& durations) {
    auto source = std::make_unique<units_source_t>(units, e.stream.config);
    source->durations_ = durations;
    auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
    return pull_all(*decoder, 2);
  };
  std::vector<int16_t> const clean = decode(e.stream.units, {});
  std::size_t const n = e.stream.units.size();
  std::size_t const at = 10 * 1024;
  struct {
    char const* name;
    std::size_t after;  // units before the damage
    std::size_t count;
    std::size_t size;  // bytes of each damaged sample
    uint32_t ticks;
  } const rows[] = {
      {"two one-byte samples of half a frame", 10, 2, 1, 512},
      {"one empty sample of three frames", 10, 1, 0, 3072},
      {"one empty sample of one frame", 10, 1, 0, 1024},
      {"one-byte samples at the end", n, 3, 1, 300},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    auto units = e.stream.units;
    units.insert(units.begin() + std::ptrdiff_t(row.after), row.count, std::vector<uint8_t>(row.size, 0));
    std::vector<uint32_t> durations(row.after, 1024);
    durations.insert(durations.end(), row.count, row.ticks);
    std::vector<int16_t> const ours = decode(units, durations);
    std::size_t const from = std::min(row.after * 1024, clean.size() / 2);
    std::size_t const gap = row.count * row.ticks;
    ASSERT_EQ(ours.size(), clean.size() + 2 * gap);
    EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + std::ptrdiff_t(2 * from), ours.begin()));
    EXPECT_TRUE(std::all_of(ours.begin() + std::ptrdiff_t(2 * from), ours.begin() + std::ptrdiff_t(2 * (from + gap)),
                            [](int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(clean.begin() + std::ptrdiff_t(2 * from), clean.end(),
                           ours.begin() + std::ptrdiff_t(2 * (from + gap))));
  }
  // A sample the library takes and fails on, lasting other than a frame:
  // what the library made of it is left out for its own silence, and the
  // tone goes on where it was after the library has settled (a frame).
  auto units = e.stream.units;
  units.insert(units.begin() + 10, std::vector<uint8_t>(40, 0));
  std::vector<uint32_t> durations(10, 1024);
  durations.push_back(300);
  std::vector<int16_t> const ours = decode(units, durations);
  ASSERT_EQ(ours.size(), clean.size() + 2 * 300);
  EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + std::ptrdiff_t(2 * at), ours.begin()));
  EXPECT_TRUE(std::all_of(ours.begin() + std::ptrdiff_t(2 * at), ours.begin() + std::ptrdiff_t(2 * (at + 300)),
                          [](int16_t v) { return v == 0; }));
  std::vector<int16_t> const after_clean(clean.begin() + std::ptrdiff_t(2 * (at + 1024)), clean.end());
  std::vector<int16_t> const after_ours(ours.begin() + std::ptrdiff_t(2 * (at + 300 + 1024)), ours.end());
  EXPECT_GT(snr_db(after_clean, after_ours), 30.0);
}

// A sample the library is given and cannot decode plays as silence for its
// own duration; the sound before it ends as the track would end there, the
// sound after it starts as the track would start there (its first frame
// fades in, without the lost frame's overlap), and from the frame after
// that on it is the clean decode again: no concealment of the library's
// leaks into the frames around the damage. To the sample for AAC LC (made
// without noise substitution, whose noise is random, drawn afresh by every
// decoder). With SBR, what the library holds of the sound before (its
// delay) is silent too: the frame it cannot decode would shape it. SBR,
// started again, keeps within a few steps of the clean decode.
TEST_F(aac_decoder_test, a_frame_that_does_not_decode_plays_as_silence_between_clean_decodes) {
  struct stream_t {
    std::string name;
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> config;
    uint32_t frame;  // ticks of a unit, frames it decodes to
    int tolerance;
  };
  encoded_t const& lc = stream(2, 48000, "-aac_pns 0");
  encoded_t const& lc96 = stream(2, 96000, "-aac_pns 0");
  std::vector<stream_t> streams{{"LC", lc.stream.units, lc.stream.config, 1024, 0},
                                {"LC at 96000", lc96.stream.units, lc96.stream.config, 1024, 0}};
  // HE-AAC as our encoder makes it, at 48 kHz and at 96 kHz (where the
  // library's delay is longer than a frame).
  for (uint32_t const rate : {48000u, 96000u}) {
    auto [units, config] = he_aac(rate);
    streams.push_back({"HE-AAC at " + std::to_string(rate), std::move(units), std::move(config), 2048, 8});
  }
  for (stream_t const& st : streams) {
    uint32_t const frame = st.frame;
    auto const decode = [&](std::vector<std::vector<uint8_t>> const& units, std::vector<uint32_t> durations) {
      auto source = std::make_unique<units_source_t>(units, st.config);
      durations.resize(units.size(), frame);
      source->durations_ = durations;
      auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
      return pull_all(*decoder, 2);
    };
    // The largest difference of two runs of samples.
    auto const apart = [](auto a, auto a_end, auto b) {
      int most = 0;
      for (; a != a_end; ++a, ++b) most = std::max(most, std::abs(*a - *b));
      return most;
    };
    auto const& all = st.units;
    ASSERT_GT(all.size(), 20u) << st.name;
    request_.take_lines();
    std::vector<int16_t> const clean = decode(all, {});
    std::vector<std::string> const drops = request_.take_lines("audio_decoder_aac: discarding ");
    ASSERT_FALSE(drops.empty());
    std::size_t delay = 0;
    for (std::string const& line : drops)
      delay += std::stoul(line.substr(std::string("audio_decoder_aac: discarding ").size()));
    std::size_t const held = frame == 1024 ? 0 : delay;
    std::size_t const k = 10;
    std::vector<uint8_t> noise(all[k].size());
    for (std::size_t i = 0; i != noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 151 + 7);
    struct {
      char const* name;
      std::vector<std::vector<uint8_t>> damaged;
      std::size_t replaced;  // of the track's units, from unit k
      uint32_t ticks;        // each damaged sample lasts
    } const rows[] = {
        {"junk of the frame's own size", {noise}, 1, frame},
        {"three frames of junk", {noise, noise, std::vector<uint8_t>(all[k + 2].size(), 0xFF)}, 3, frame},
        {"four bytes", {std::vector<uint8_t>(4, 0)}, 1, frame},
        {"more than the library takes", {std::vector<uint8_t>(70000, 0x5A)}, 1, frame},
        {"junk of 300 ticks between frames", {noise}, 0, 300},
        {"a hundred frames of junk between frames", std::vector<std::vector<uint8_t>>(100, noise), 0, frame},
        {"junk to the end", std::vector<std::vector<uint8_t>>(all.size() - k, noise), all.size() - k, frame},
    };
    for (auto const& row : rows) {
      SCOPED_TRACE(st.name + ": " + row.name);
      std::vector<std::vector<uint8_t>> const before(all.begin(), all.begin() + k);
      std::vector<std::vector<uint8_t>> const after(all.begin() + std::ptrdiff_t(k + row.replaced), all.end());
      std::vector<std::vector<uint8_t>> units = before;
      units.insert(units.end(), row.damaged.begin(), row.damaged.end());
      units.insert(units.end(), after.begin(), after.end());
      std::vector<uint32_t> durations(units.size(), frame);
      std::fill_n(durations.begin() + k, row.damaged.size(), row.ticks);

      std::vector<int16_t> expected = decode(before, {});
      ASSERT_EQ(expected.size(), 2 * k * frame);
      expected.resize(2 * (k * frame - held));
      expected.resize(2 * (k * frame + row.damaged.size() * row.ticks), 0);
      std::vector<int16_t> const rest = decode(after, {});
      expected.insert(expected.end(), rest.begin(), rest.end());
      std::vector<int16_t> const ours = decode(units, durations);
      ASSERT_EQ(ours.size(), expected.size());
      EXPECT_LE(apart(ours.begin(), ours.end(), expected.begin()), st.tolerance);
      // The silence is silence, whatever the tolerance.
      std::ptrdiff_t const damage = 2 * std::ptrdiff_t(k * frame - held);
      EXPECT_TRUE(std::all_of(ours.begin() + damage,
                              ours.begin() + damage + 2 * std::ptrdiff_t(held + row.damaged.size() * row.ticks),
                              [](int16_t v) { return v == 0; }));
      // Against the clean decode: the same up to the damage and from a
      // frame after it on.
      std::ptrdiff_t const shift =
          2 * (std::ptrdiff_t(row.damaged.size() * row.ticks) - std::ptrdiff_t(row.replaced * frame));
      std::ptrdiff_t const resumed =
          std::min(2 * std::ptrdiff_t((k + row.replaced + 1) * frame), std::ptrdiff_t(clean.size()));
      EXPECT_LE(apart(clean.begin(), clean.begin() + damage, ours.begin()), st.tolerance);
      EXPECT_LE(apart(clean.begin() + resumed, clean.end(), ours.begin() + resumed + shift), st.tolerance);
    }
    // Junk every other frame: each keeps its own silence and the track its
    // length, and the sound after the last is the clean decode's again.
    auto units = all;
    for (std::size_t i = k; i < k + 8; i += 2) units[i] = noise;
    std::vector<int16_t> const ours = decode(units, {});
    ASSERT_EQ(ours.size(), clean.size()) << st.name;
    for (std::size_t i = k; i < k + 8; i += 2) {
      auto const from = ours.begin() + std::ptrdiff_t(2 * i * frame);
      EXPECT_TRUE(std::all_of(from, from + 2 * frame, [](int16_t v) { return v == 0; })) << st.name << ", frame " << i;
    }
    std::ptrdiff_t const after = 2 * std::ptrdiff_t((k + 8) * frame);
    EXPECT_LE(apart(clean.begin() + after, clean.end(), ours.begin() + after), st.tolerance) << st.name;
  }
}

// Concealment is for damage within a stream: a run of samples that do not
// decode longer than a minute of the track, or concealment that outgrows
// what decodes by as much, is refused by name before any of the run's
// silence is handed out; a run just under the bound plays whole. A sample
// the library is given counts at least a frame, however short it says it
// is, so that a run of junk costs a bounded number of library calls at any
// timescale; too short a sample costs no call and counts its own duration.
TEST_F(aac_decoder_test, a_long_run_of_damage_is_refused_before_its_silence) {
  encoded_t const& e = stream(2, 48000);
  uint64_t const whole = stereo_frames(e.stream.units, e);
  // `runs` runs of `count` samples of `size` bytes lasting `ticks` each,
  // after units 5 and 10 (the second run first, so that units keep their
  // place), at `timescale`.
  struct {
    std::size_t runs;
    std::size_t count;
    std::size_t size;
    uint32_t ticks;
    uint32_t timescale;
    char const* refusal;  // "": plays
    uint64_t most;        // frames handed out before the refusal
  } const rows[] = {
      {1, 59, 0, 48000, 48000, "", 0},
      {1, 2812, 0, 1024, 48000, "", 0},
      {1, 2812, 40, 1, 48000, "", 0},
      {1, 100000, 1, 1, 48000, "", 0},
      {1, 61, 0, 48000, 48000,
       "audio_decoder_aac: 61 samples in a row from decode time 5120 (timescale 48000) do not decode, more than 60 s "
       "of the track: too long a run to conceal",
       5 * 1024},
      {1, 100000, 0, 1024, 48000,
       "audio_decoder_aac: 2813 samples in a row from decode time 5120 (timescale 48000) do not decode, more than "
       "60 s of the track: too long a run to conceal",
       5 * 1024},
      {1, 100000, 40, 1, 48000,
       "audio_decoder_aac: 2813 samples in a row from decode time 5120 (timescale 48000) do not decode, more than "
       "60 s of the track at a frame or more for each the decoder tried: too long a run to conceal",
       5 * 1024},
      {1, 100000, 16, 1, 1000000000, "audio_decoder_aac: 2813 samples in a row from decode time ", 5 * 1024},
      {2, 40, 0, 48000, 48000, "s that do (a frame or more for each the decoder tried): more damage than sound",
       10 * 1024 + 40 * 48000},
      {2, 2000, 40, 1, 48000, "more damage than sound to conceal", 10 * 1024 + 2000},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(testing::Message() << row.runs << " runs of " << row.count << " samples of " << row.size
                                    << " bytes, " << row.ticks << " ticks at " << row.timescale);
    auto units = e.stream.units;
    std::vector<uint32_t> durations(units.size(), 1024);
    for (std::size_t at : {std::size_t{10}, std::size_t{5}}) {
      if (at == 10 && row.runs == 1) continue;
      units.insert(units.begin() + std::ptrdiff_t(at), row.count, std::vector<uint8_t>(row.size, 0));
      durations.insert(durations.begin() + std::ptrdiff_t(at), row.count, row.ticks);
    }
    auto source = std::make_unique<units_source_t>(units, e.stream.config);
    source->durations_ = durations;
    // The track's own units keep their length at the timescale.
    if (row.timescale != 48000) {
      source->trak_.mdia_.mdhd_.timescale_ = row.timescale;
      for (uint32_t& d : source->durations_)
        if (d == 1024) d = static_cast<uint32_t>(uint64_t{1024} * row.timescale / 48000);
    }
    auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
    uint64_t frames = 0;
    try {
      for (orvex::audio::buffer_t b = (*decoder)(); b.num_samples_ != 0; b = (*decoder)()) frames += b.num_samples_;
      EXPECT_STREQ(row.refusal, "") << "played";
      EXPECT_EQ(frames, whole + row.runs * row.count * row.ticks);
    } catch (orvex::exception const& ex) {
      EXPECT_EQ(ex.code_, ORVEX_415);
      EXPECT_NE(std::string(ex.what()).find(row.refusal), std::string::npos) << ex.what();
      EXPECT_NE(row.refusal[0], '\0') << ex.what();
      EXPECT_LE(frames, row.most);
    }
  }
}

// A sample that lasts more than a frame past its own frame spans a dropout in
// the input's decode times: the sound after it starts at its own decode time,
// after silence, and both sides are the clean decode to the sample (the
// library decodes the units back to back as ever). Up to a frame more is
// durations' rounding and changes nothing; a last sample has no sound after
// it to place, and a first is the encoder's priming. LC at 96 kHz holds back more than a frame, HE-AAC a frame of
// 2048 and SBR's delay.
TEST_F(aac_decoder_test, a_dropout_in_the_decode_times_plays_as_silence_where_the_input_puts_it) {
  struct stream_t {
    std::string name;
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> config;
    uint32_t rate;   // the track's timescale and decoded rate
    uint32_t frame;  // ticks of a unit, frames it decodes to
  };
  std::vector<stream_t> streams{{"LC", stream(2, 48000).stream.units, stream(2, 48000).stream.config, 48000, 1024},
                                {"LC at 96000", stream(2, 96000).stream.units, stream(2, 96000).stream.config, 96000,
                                 1024}};
  auto [units, config] = he_aac(48000);
  streams.push_back({"HE-AAC", std::move(units), std::move(config), 48000, 2048});
  for (stream_t const& st : streams) {
    auto const decode = [&](std::vector<uint32_t> const& durations) {
      auto source = std::make_unique<units_source_t>(st.units, st.config);
      source->durations_ = durations;
      source->durations_.resize(st.units.size(), st.frame);
      auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
      return pull_all(*decoder, 2);
    };
    std::vector<int16_t> const clean = decode({});
    std::size_t const n = st.units.size(), k = 10;
    ASSERT_GT(n, k + 5) << st.name;
    // Durations over the decoded rate, as a millisecond timescale rounds
    // them (at 48 kHz, 21 and 22 ms), play as the clean decode.
    {
      auto source = std::make_unique<units_source_t>(st.units, st.config);
      source->trak_.mdia_.mdhd_.timescale_ = 1000;
      for (std::size_t i = 0; i != n; ++i)
        source->durations_.push_back(
            static_cast<uint32_t>((i + 1) * st.frame * 1000 / st.rate - i * st.frame * 1000 / st.rate));
      auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
      EXPECT_EQ(pull_all(*decoder, 2), clean) << st.name << ": milliseconds";
    }
    struct {
      char const* name;
      std::size_t unit;
      uint32_t ticks;    // it lasts
      std::size_t gap;   // frames of silence after it
    } const rows[] = {
        {"2 s", k, st.frame + 2 * st.rate, 2 * st.rate},
        {"a frame and one tick", k, 2 * st.frame + 1, st.frame + 1},
        {"a frame: rounding", k, 2 * st.frame, 0},
        {"2 s after the second unit", 1, st.frame + 2 * st.rate, 2 * st.rate},
        // The encoder's priming, lengthened to start the sound with the
        // pictures where a muxer writes no edit list.
        {"the first unit lasts 2 s", 0, st.frame + 2 * st.rate, 0},
        {"the last unit lasts 2 s", n - 1, st.frame + 2 * st.rate, 0},
    };
    for (auto const& row : rows) {
      SCOPED_TRACE(st.name + ": " + row.name);
      std::vector<uint32_t> durations(n, st.frame);
      durations[row.unit] = row.ticks;
      std::vector<int16_t> const ours = decode(durations);
      std::ptrdiff_t const at = 2 * std::ptrdiff_t((row.unit + 1) * st.frame);
      std::ptrdiff_t const gap = 2 * std::ptrdiff_t(row.gap);
      ASSERT_EQ(ours.size(), clean.size() + std::size_t(gap));
      EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + at, ours.begin()));
      EXPECT_TRUE(std::all_of(ours.begin() + at, ours.begin() + at + gap, [](int16_t v) { return v == 0; }));
      EXPECT_TRUE(std::equal(clean.begin() + at, clean.end(), ours.begin() + at + gap));
    }
  }
}

// Dropouts cost no input bytes: their silence shares the concealment's
// allowance (what decoded so far plus a minute), and past it the rest of a
// dropout is closed up, the sound after it following the sound before,
// with one warning naming where the first one cut ends. Nothing is refused.
TEST_F(aac_decoder_test, dropouts_past_the_allowance_close_up_with_one_warning) {
  encoded_t const& e = stream(2, 48000);
  std::size_t const n = e.stream.units.size();
  uint64_t const minute = 60 * 48000;
  std::vector<int16_t> const clean = pull_all(*make(e, 2, std::nullopt), 2);
  struct {
    char const* name;
    std::vector<std::size_t> units;  // that last `ticks`
    uint32_t ticks;
    std::size_t cut;  // the first dropout closed up
  } const rows[] = {
      {"three dropouts of 40 s", {2, 4, 6}, 1024 + 40 * 48000, 4},
      {"every unit between the first and the last as long as a sample can last", {}, UINT32_MAX, 1},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::size_t> units = row.units;
    if (units.empty())
      for (std::size_t i = 1; i + 1 != n; ++i) units.push_back(i);
    auto source = std::make_unique<units_source_t>(e.stream.units, e.stream.config);
    source->durations_.assign(n, 1024);
    for (std::size_t const i : units) source->durations_[i] = row.ticks;
    uint64_t cut_ends = 0;
    for (std::size_t i = 0; i <= row.cut; ++i) cut_ends += source->durations_[i];
    auto decoder = orvex::audio::make_aac_decoder(session_, std::move(source), 2);
    request_.take_lines();
    std::vector<int16_t> const ours = pull_all(*decoder, 2);
    // What decoded up to the last dropout, and a minute more.
    std::ptrdiff_t const last = 2 * std::ptrdiff_t((units.back() + 1) * 1024);
    std::ptrdiff_t const silence = 2 * std::ptrdiff_t(minute) + last;
    ASSERT_EQ(ours.size(), clean.size() + std::size_t(silence));
    std::ptrdiff_t const first = 2 * std::ptrdiff_t((units.front() + 1) * 1024);
    EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + first, ours.begin()));
    EXPECT_TRUE(std::equal(clean.begin() + last, clean.end(), ours.begin() + last + silence));
    auto const lines = request_.take_lines("audio_decoder_aac: the dropout ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("audio_decoder_aac: the dropout up to decode time " + std::to_string(cut_ends) +
                                 " (timescale 48000) is closed up by ",
                             0),
              0u)
        << lines[0];
  }
}

// Frames before the first that decodes have nothing to be concealed from:
// they are left out, with a warning, and the rest plays.
TEST_F(aac_decoder_test, a_damaged_start_plays_from_the_first_frame_that_decodes) {
  encoded_t const& e = stream(2, 48000);
  auto const frames_of = [&](std::vector<std::vector<uint8_t>> const& units) { return stereo_frames(units, e); };
  uint64_t const whole = frames_of(e.stream.units);
  request_.take_lines();
  for (std::size_t const damaged : {1, 2}) {
    SCOPED_TRACE(damaged);
    auto units = e.stream.units;
    for (std::size_t i = 0; i != damaged; ++i) std::fill(units[i].begin(), units[i].end(), uint8_t{0xFF});
    EXPECT_EQ(frames_of(units), whole - 1024 * damaged);
    auto const lines = request_.take_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](std::string const& line) {
                return line.rfind("audio_decoder_aac: the track's first " + std::to_string(damaged) +
                                      " frames do not decode (the first: the frame at decode time 0 (timescale ",
                                  0) == 0;
              }),
              1)
        << ::testing::PrintToString(lines);
  }
}

TEST_F(aac_decoder_test, refuses_a_channel_count_other_than_the_chain_s) {
  // Mono units under a stereo configuration: the library decodes one
  // channel, which a stereo chain must not take for two.
  std::vector<uint8_t> stereo = orvex::write_audio_specific_config(orvex::audio_specific_config_t(2, 48000, 2));
  auto decoder = orvex::audio::make_aac_decoder(
      session_, std::make_unique<units_source_t>(stream(1, 48000).stream.units, stereo), 2);
  expect_error([&] { (*decoder)(); }, ORVEX_415,
               "audio_decoder_aac: the first frame decodes to 1 channels, not the 2 of channel configuration 2 "
               "(stereo)");
}

// A program config element that names more channels than the frames carry
// (a front pair, a back pair and an LFE over frames of one pair): the
// input's fault, said in words of ours, for every chain it may feed.
TEST_F(aac_decoder_test, a_program_config_element_naming_channels_the_frames_lack_is_the_inputs_fault) {
  std::vector<uint8_t> const pce = bits_to_bytes(
      "00010 0011 0000 000  0000 01 0011 0001 0000 0001 01 000 0000 0 0 0  1 0000  1 0001  0000  00000000");
  for (uint32_t const channels : {1u, 2u, 6u}) {
    SCOPED_TRACE(channels);
    auto decoder = orvex::audio::make_aac_decoder(
        session_, std::make_unique<units_source_t>(stream(2, 48000).stream.units, pce), channels);
    expect_error([&] { pull_all(*decoder, channels); }, ORVEX_415,
                 "audio_decoder_aac: the first frame decodes to 2 channels, not the 5 of channel configuration 0 "
                 "with a program config element of 2 front, 0 side, 2 back and 1 LFE channels");
  }
}

TEST(aac_decoder_error_string, texts_of_the_library_header) {
  EXPECT_STREQ(orvex::audio::aac_decoder_error_string(0x4002),
               "Error while parsing the bitstream. Most probably it is corrupted, or the system crashed.");
  EXPECT_STREQ(orvex::audio::aac_decoder_error_string(0x2004), "The error resilience tool format is not supported.");
  EXPECT_STREQ(orvex::audio::aac_decoder_error_string(0x200C), "The provided output buffer is too small.");
  EXPECT_STREQ(orvex::audio::aac_decoder_error_string(0x1000), "");
  EXPECT_STREQ(orvex::audio::aac_decoder_error_string(0x8FFF), "");
  EXPECT_STREQ(orvex::audio::aac_decoder_error_string(0x3000), "Unkown Error");
}

}  // namespace
