// The AVC encoder on the software runtime: parameters from the target
// description, samples read back by ffmpeg.
#include "transcode/video_encoder_avc_mfx.hpp"
#include "transcode/video_logo.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "avc_clip_source.hpp"
#include "avc_util.hpp"
#include "mfx_test_util.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_sample_entry.hpp"
#include "output_bucket.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using orvex_test::psnr;

// A reference description made by x264 the way a client's reference file is.
video_sample_entry_t reference_entry(uint32_t w, uint32_t h, std::string const& args,
                                     uint32_t avg_bitrate, uint32_t max_bitrate) {
  orvex_test::temp_dir_t dir;
  std::string const out = dir.file("ref.h264");
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                       ":rate=25",
                                   "-frames:v", "1", "-c:v", "libx264"};
  std::istringstream words(args);
  for (std::string word; words >> word;)
    argv.push_back(word);
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-f", "h264", out});
  EXPECT_EQ(orvex_test::run_command(argv).status, 0);
  video_sample_entry_t entry(fourcc("avc1"));
  entry.width_ = static_cast<uint16_t>(w);
  entry.height_ = static_cast<uint16_t>(h);
  entry.avg_bitrate_ = avg_bitrate;
  entry.max_bitrate_ = max_bitrate;
  entry.avcC_.reset(new avc::avcC_t(orvex_test::record_of(orvex_test::temp_dir_t::read_file(out))));
  return entry;
}

// A hand-made SPS of 320 x 180 in a record.
video_sample_entry_t hand_entry(void (*change)(avc::sps_t&)) {
  avc::sps_t sps;
  sps.profile_idc_ = 77;
  sps.level_idc_ = 30;
  sps.max_num_ref_frames_ = 3;
  sps.pic_width_in_mbs_minus1_ = 19;
  sps.pic_height_in_map_units_minus1_ = 11;
  sps.frame_mbs_only_flag_ = 1;
  sps.frame_cropping_flag_ = 1;
  sps.frame_crop_bottom_offset_ = 6;  // 192 - 2 x 6 = 180
  change(sps);
  video_sample_entry_t entry(fourcc("avc1"));
  entry.width_ = 320;
  entry.height_ = 180;
  entry.avg_bitrate_ = 400000;
  auto* avcC = new avc::avcC_t;
  avcC->sps_.push_back(sps);
  entry.avcC_.reset(avcC);
  return entry;
}

// The hand-made SPS with VUI timing of time_scale / (2 x tick).
video_sample_entry_t timed_entry(uint32_t time_scale, uint32_t tick) {
  video_sample_entry_t entry = hand_entry([](avc::sps_t& s) {
    s.vui_parameters_present_flag_ = 1;
    s.vui_.timing_info_present_flag_ = 1;
  });
  entry.avcC_.edit().sps_.front().vui_.time_scale_ = time_scale;
  entry.avcC_.edit().sps_.front().vui_.num_units_in_tick_ = tick;
  return entry;
}

// The entry's first SPS with VUI timing of time_scale / (2 x tick).
void timed(video_sample_entry_t& e, uint32_t tick, uint32_t time_scale) {
  avc::sps_t& s = e.avcC_.edit().sps_.front();
  s.vui_parameters_present_flag_ = 1;
  s.vui_.timing_info_present_flag_ = 1;
  s.vui_.num_units_in_tick_ = tick;
  s.vui_.time_scale_ = time_scale;
}

TEST(video_encoder_avc_mfx, parameters_from_the_target) {
  struct {
    char const* name;
    void (*change)(avc::sps_t&);
    uint32_t time_scale, tick;  // VUI timing when tick is not 0
    mfxU32 rate_n, rate_d;
    mfxU16 profile;
    mfxU16 references = 3;
  } const cases[] = {
      {"no VUI", [](avc::sps_t&) {}, 0, 0, 25, 1, 77},
      {"VUI timing", [](avc::sps_t&) {}, 60000, 1001, 30000, 1001, 77},
      {"constrained baseline", [](avc::sps_t& s) {
         s.profile_idc_ = 66;
         s.constraint_flags_ = 0xC0;
       }, 0, 0, 25, 1, MFX_PROFILE_AVC_CONSTRAINED_BASELINE},
      // Terms the encoder's 32-bit time scale (twice the numerator) cannot
      // hold: the nearest rate whose terms fit, never below 1 per second.
      {"numerator past 31 bits", [](avc::sps_t&) {}, 0xFFFFFFFF, 1, 0x7FFFFFFF, 1, 77},
      {"both terms past 31 bits", [](avc::sps_t&) {}, 0xFFFFFFFF, 0x7FFFFFFF, 1073741824, 1073741823, 77},
      {"one picture per second", [](avc::sps_t&) {}, 2, 1, 1, 1, 77},
      {"baseline", [](avc::sps_t& s) {
         s.profile_idc_ = 66;
         s.constraint_flags_ = 0x40;
       }, 0, 0, 25, 1, 66},
      // Wrapped, 65537 reference frames would have asked for 1.
      {"references past 16 bits", [](avc::sps_t& s) { s.max_num_ref_frames_ = 65537; },
       0, 0, 25, 1, 77, 0xffff},
  };
  for (auto const& c : cases) {
    video_sample_entry_t entry = c.tick != 0 ? timed_entry(c.time_scale, c.tick) : hand_entry(c.change);
    c.change(entry.avcC_.edit().sps_.front());
    mfx_video_param_t const par = make_avc_encode_param(entry, 1);
    mfxFrameInfo const& fi = par.mfx.FrameInfo;
    EXPECT_EQ(fi.FrameRateExtN, c.rate_n) << c.name;
    EXPECT_EQ(fi.FrameRateExtD, c.rate_d) << c.name;
    EXPECT_EQ(par.mfx.CodecProfile, c.profile) << c.name;
    EXPECT_EQ(par.mfx.CodecLevel, 30) << c.name;
    EXPECT_EQ(par.mfx.NumRefFrame, c.references) << c.name;
    EXPECT_EQ(fi.Width, 320);
    EXPECT_EQ(fi.Height, 192);
    EXPECT_EQ(fi.CropW, 320);
    EXPECT_EQ(fi.CropH, 180);
    EXPECT_EQ(fi.AspectRatioW, 1);
    EXPECT_EQ(par.mfx.GopRefDist, 1);
    EXPECT_EQ(par.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
  }
  try {
    make_avc_encode_param(hand_entry([](avc::sps_t& s) { s.pic_width_in_mbs_minus1_ = 1024; }), 1);
    ADD_FAILURE() << "a picture wider than the Media SDK takes";
  } catch (exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_415);
  }
  // A monochrome reference crops to single pixels: 319 x 179 cannot be made in 4:2:0.
  expect_error(
      [] {
        make_avc_encode_param(hand_entry([](avc::sps_t& s) {
                                s.profile_idc_ = 100;
                                s.chroma_format_idc_ = 0;
                                s.frame_crop_right_offset_ = 1;
                                s.frame_crop_bottom_offset_ = 13;
                              }),
                              1);
      },
      ORVEX_NOT_IMPLEMENTED,
      "video_encoder_avc: the reference's picture 319x179 is odd; an AVC output needs even "
      "width and height");
}

// The rate a reference's level allows is the encoder's limit; the Media SDK
// fields hold it with the smallest multiplier that fits both, and an
// average under one step of the fields (under 1 kbps, or far under a peak
// that needs a multiplier) takes the smallest step.
TEST(video_encoder_avc_mfx, rates_within_the_level_fit_the_fields_with_a_multiplier) {
  struct {
    char const* name;
    uint8_t profile, level;
    uint32_t avg, max;
    uint64_t limit_kbps;
    mfxU16 multiplier, target_kbps, max_kbps;
  } const cases[] = {
      {"within 16 bits", 77, 30, 1500000, 0, 65535, 1, 1500, 1650},
      {"the largest one field holds", 77, 40, 65535999, 65535999, 65535, 1, 65535, 65535},
      {"80.5 Mbit/s at 5.1", 77, 51, 80500000, 0, 288000, 2, 40250, 44275},
      {"peak at Main 5.1's limit", 77, 51, 80500000, 288000999, 288000, 5, 16100, 57600},
      {"High 6.2", 100, 62, 200000000, 1200000000, 1200000, 19, 10526, 63157},
      {"3,999 bit/s beside a 200 Mbit/s peak at High 5.1", 100, 51, 3999, 200000000, 360000, 4, 1, 50000},
      {"8,000 bit/s beside it", 100, 51, 8000, 200000000, 360000, 4, 2, 50000},
      {"1 bit/s beside the peak Main 5.1 allows", 77, 51, 1, 288000999, 288000, 5, 1, 57600},
      {"an average just under that peak", 77, 51, 287999999, 288000999, 288000, 5, 57599, 57600},
      {"just under one step of a multiplier of 2", 77, 51, 1999, 65536000, 288000, 2, 1, 32768},
      {"999 bit/s without a peak", 77, 30, 999, 0, 65535, 1, 1, 1},
      {"1 bit/s beside a peak under 1 kbps", 77, 30, 1, 999, 65535, 1, 1, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    video_sample_entry_t entry = hand_entry([](avc::sps_t&) {});
    entry.avcC_.edit().sps_.front().profile_idc_ = c.profile;
    entry.avcC_.edit().sps_.front().level_idc_ = c.level;
    entry.avg_bitrate_ = c.avg;
    entry.max_bitrate_ = c.max;
    EXPECT_EQ(avc_rate_limit_kbps(entry), c.limit_kbps);
    check_avc_encoder_target(entry);
    mfxInfoMFX mfx{};
    set_avc_rates(mfx, entry);
    EXPECT_EQ(mfx.BRCParamMultiplier, c.multiplier);
    EXPECT_EQ(mfx.TargetKbps, c.target_kbps);
    EXPECT_EQ(mfx.MaxKbps, c.max_kbps);
    EXPECT_EQ(mfx.BufferSizeInKB, 0);
  }
}

frame_source_ptr card_frames(uint32_t w, uint32_t h, std::size_t count,
                             std::vector<std::size_t> const& keys = {}) {
  std::vector<uint8_t> const card = orvex_test::test_card(w, h);
  std::deque<frame_t> frames;
  for (std::size_t i = 0; i != count; ++i)
    frames.emplace_back(w, h, 1000 + i * 3600, 90000, card,
                        std::find(keys.begin(), keys.end(), i) != keys.end());
  frames.emplace_back(1000 + count * 3600, 90000);
  return create_frame_queue(std::move(frames));
}

class video_encoder_avc_mfx_test : public ::testing::Test {
protected:
  orvex_test::request_context_t log_{0};
  std::shared_ptr<mfx_session_impl_t> session_ =
      std::make_shared<mfx_session_impl_t>(log_.context_, 0);
};

// The samples as an Annex B stream with the output record's parameter sets.
std::vector<uint8_t> annexb(video_sample_entry_t const& entry, std::vector<std::vector<uint8_t>> const& samples) {
  std::vector<uint8_t> out;
  avc::avcC_t const& avcC = *entry.avcC_;
  for (auto const& sps : avcC.sps_) {
    out.insert(out.end(), {0, 0, 0, 1});
    auto const nal = avc::sps_to_nal(sps);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  for (auto const& pps : avcC.pps_) {
    out.insert(out.end(), {0, 0, 0, 1});
    auto const nal = avc::pps_to_nal(pps, avc::find_sps(avcC.sps_, pps.seq_parameter_set_id_));
    out.insert(out.end(), nal.begin(), nal.end());
  }
  for (auto const& s : samples)
    for (std::size_t i = 0; i + 4 <= s.size();) {
      std::size_t const n = std::size_t{s[i]} << 24 | s[i + 1] << 16 | s[i + 2] << 8 | s[i + 3];
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), s.begin() + i + 4, s.begin() + i + 4 + n);
      i += 4 + n;
    }
  return out;
}

// That stream as out.h264 in dir; its path.
std::string write_annexb(orvex_test::temp_dir_t const& dir, video_sample_entry_t const& entry,
                         std::vector<std::vector<uint8_t>> const& samples) {
  std::string const path = dir.file("out.h264");
  auto const stream = annexb(entry, samples);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<char const*>(stream.data()), std::streamsize(stream.size()));
  return path;
}

TEST_F(video_encoder_avc_mfx_test, frames_become_samples_that_ffmpeg_decodes) {
  log_.context_.verbose_ = 4;
  video_sample_entry_t const target =
      reference_entry(320, 180, "-profile:v main -coder 0 -bf 0", 1500000, 0);
  auto encoder = make_mfx_avc1_encoder(session_, card_frames(320, 180, 10, {0, 6}), target);
  auto const init = log_.take_lines();
  auto has = [&](std::string const& line) {
    return std::find(init.begin(), init.end(), line) != init.end();
  };
  EXPECT_TRUE(has(" TargetKbps        : 1500"));
  EXPECT_TRUE(has(" MaxKbps           : 1650"));
  EXPECT_EQ(encoder->get_base_media_decode_time(), 1000u);
  trak_t const& trak = encoder->trak();
  EXPECT_EQ(trak.mdia_.mdhd_.timescale_, 90000u);
  auto const& entry = dynamic_cast<video_sample_entry_t const&>(*trak.mdia_.minf_.stbl_.stsd_[1]);
  EXPECT_EQ(entry.width_, 320);
  ASSERT_TRUE(entry.avcC_);
  log_.context_.verbose_ = 0;

  std::vector<std::vector<uint8_t>> samples;
  std::vector<uint32_t> flags;
  while (optional<full_sample_t> sample = encoder->read_sample()) {
    EXPECT_EQ(sample->duration_, 3600u);
    EXPECT_EQ(sample->cto_, 0);
    EXPECT_EQ(sample->sample_description_index_, 1u);
    flags.push_back(sample->flags_);
    std::vector<uint8_t> bytes(buckets_size(sample->data_.get()));
    buckets_flatten(sample->data_.get(), bytes.data());
    samples.push_back(std::move(bytes));
  }
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_EQ(flags[0], SAMPLE_FLAGS_I);
  EXPECT_EQ(flags[6], SAMPLE_FLAGS_I);  // asked for by the keyframe flag
  EXPECT_EQ(flags[1], SAMPLE_FLAGS_P);

  orvex_test::temp_dir_t dir;
  std::string const path = write_annexb(dir, entry, samples);
  std::vector<uint8_t> const back = orvex_test::ffmpeg_nv12({"-i", path});
  std::vector<uint8_t> const card = orvex_test::test_card(320, 180);
  ASSERT_EQ(back.size(), card.size() * 10);
  EXPECT_GT(psnr(back, card, 0, 320 * 180), 30.0);
  auto const streams = orvex_test::ffprobe_sections(path, "stream", "profile,width,height");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("profile"), "Main");
  // A second, independent decoder: GStreamer's openh264 on the stream in MP4.
  std::string const mp4 = dir.file("out.mp4");
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-v", "error", "-r", "25", "-i", path, "-c", "copy", mp4}).status, 0);
  auto const gst = orvex_test::gstreamer_decode_h264(mp4);
  EXPECT_EQ(gst.status, 0) << gst.output;
  auto const counted = orvex_test::ffprobe_sections(mp4, "stream", "nb_read_frames", {"-count_frames"});
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].at("nb_read_frames"), "10");
}

// A frame smaller than the picture is framed in black: the surfaces keep
// no trace of the larger, brighter frames before it.
TEST_F(video_encoder_avc_mfx_test, smaller_frames_are_framed_in_black) {
  video_sample_entry_t const target =
      reference_entry(320, 180, "-profile:v main -coder 0 -bf 0", 1500000, 0);
  std::deque<frame_t> frames;
  for (uint64_t i = 0; i != 8; ++i) {
    uint32_t const w = i < 4 ? 320 : 160;
    uint32_t const h = i < 4 ? 180 : 90;
    frames.emplace_back(w, h, i * 3600, 90000, make_nv12_buffer(w, h, i < 4 ? 235 : 100, 128, 128),
                        i == 0);
  }
  frames.emplace_back(8 * 3600, 90000);
  auto encoder = make_mfx_avc1_encoder(session_, create_frame_queue(std::move(frames)), target);
  auto const& entry = dynamic_cast<video_sample_entry_t const&>(*encoder->trak().mdia_.minf_.stbl_.stsd_[1]);
  std::vector<std::vector<uint8_t>> samples;
  while (optional<full_sample_t> sample = encoder->read_sample()) {
    std::vector<uint8_t> bytes(buckets_size(sample->data_.get()));
    buckets_flatten(sample->data_.get(), bytes.data());
    samples.push_back(std::move(bytes));
  }
  ASSERT_EQ(samples.size(), 8u);
  orvex_test::temp_dir_t dir;
  std::string const path = write_annexb(dir, entry, samples);
  std::vector<uint8_t> const back = orvex_test::ffmpeg_nv12({"-i", path});
  std::size_t const picture = 320 * 180 * 3 / 2;
  ASSERT_EQ(back.size(), picture * 8);
  // Mean luma inside the small frame and outside it (a margin left for the coding).
  for (std::size_t k = 4; k != 8; ++k) {
    uint8_t const* y = back.data() + k * picture;
    uint64_t inside = 0, outside = 0, n_in = 0, n_out = 0;
    for (uint32_t r = 0; r != 180; ++r)
      for (uint32_t c = 0; c != 320; ++c) {
        if (r < 80 && c < 150) {
          inside += y[r * 320 + c];
          ++n_in;
        } else if (r >= 100 || c >= 170) {
          outside += y[r * 320 + c];
          ++n_out;
        }
      }
    EXPECT_NEAR(double(inside) / n_in, 100.0, 6.0) << "picture " << k;
    EXPECT_NEAR(double(outside) / n_out, 16.0, 6.0) << "picture " << k;
  }
}

// The output carries samples in the range its reference declares, and its
// sequence header says that range: frames of the other range are mapped,
// the black around a smaller frame is the output's. The frames are 160 x 180
// in a 320 x 180 picture: black left, white right, then the painted black.
TEST_F(video_encoder_avc_mfx_test, output_range_is_the_references) {
  struct case_t {
    bool frame_full, reference_full;
    int black, white;  // decoded, as coded
  } const cases[] = {
      {true, false, 16, 235}, {true, true, 0, 255}, {false, true, 0, 255}, {false, false, 16, 235}};
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame_full) + " into " + std::to_string(c.reference_full));
    video_sample_entry_t target = reference_entry(320, 180, "-profile:v main -coder 0 -bf 0", 1500000, 0);
    if (c.reference_full) {
      avc::sps_t& sps = target.avcC_.edit().sps_.front();
      sps.vui_parameters_present_flag_ = 1;
      sps.vui_.video_signal_type_present_flag_ = 1;
      sps.vui_.video_full_range_flag_ = 1;
    }
    std::deque<frame_t> frames;
    for (uint64_t i = 0; i != 2; ++i) {
      std::vector<uint8_t> picture = make_nv12_buffer(160, 180, 0, 128, 128);
      for (uint32_t r = 0; r != 180; ++r)
        for (uint32_t x = 0; x != 160; ++x)
          picture[r * 160 + x] = c.frame_full ? (x < 80 ? 0 : 255) : (x < 80 ? 16 : 235);
      frames.emplace_back(160, 180, i * 3600, 90000, std::move(picture), i == 0);
      frames.back().full_range_ = c.frame_full;
    }
    frames.emplace_back(2 * 3600, 90000);
    auto encoder = make_mfx_avc1_encoder(session_, create_frame_queue(std::move(frames)), target);
    auto const& entry =
        dynamic_cast<video_sample_entry_t const&>(*encoder->trak().mdia_.minf_.stbl_.stsd_[1]);
    std::vector<std::vector<uint8_t>> samples;
    while (optional<full_sample_t> sample = encoder->read_sample()) {
      std::vector<uint8_t> bytes(buckets_size(sample->data_.get()));
      buckets_flatten(sample->data_.get(), bytes.data());
      samples.push_back(std::move(bytes));
    }
    orvex_test::temp_dir_t dir;
    std::string const path = write_annexb(dir, entry, samples);
    auto const probed = orvex_test::ffprobe_sections(path, "frame", "color_range");
    ASSERT_EQ(probed.size(), 2u);
    EXPECT_EQ(probed[0].at("color_range") == "pc", c.reference_full);
    // The samples as coded, whatever the range (no -pix_fmt: nothing converts).
    std::string const raw = dir.file("out.yuv");
    ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-v", "error", "-y", "-i", path, "-frames:v", "1",
                                       "-f", "rawvideo", raw})
                  .status,
              0);
    auto const y = orvex_test::temp_dir_t::read_file(raw);
    ASSERT_GE(y.size(), 320u * 180);
    auto mean = [&](uint32_t x0, uint32_t x1) {
      double sum = 0;
      for (uint32_t r = 8; r != 172; ++r)
        for (uint32_t x = x0; x != x1; ++x) sum += y[r * 320 + x];
      return sum / (164.0 * (x1 - x0));
    };
    EXPECT_NEAR(mean(8, 72), c.black, 2.0);
    EXPECT_NEAR(mean(88, 152), c.white, 2.0);
    EXPECT_NEAR(mean(176, 312), c.black, 2.0);  // painted around the frame
  }
}

// The built-in logo on a bright picture, encoded and decoded: around it the
// output keeps video range, give or take the coding's own ringing (summed
// past white, an eighth of the logo's box came out at 255).
TEST_F(video_encoder_avc_mfx_test, a_logo_keeps_the_output_in_video_range) {
  video_sample_entry_t const target = reference_entry(320, 180, "-profile:v main -coder 0 -bf 0", 1500000, 0);
  std::deque<frame_t> frames;
  for (uint64_t i = 0; i != 2; ++i)
    frames.emplace_back(320, 180, i * 3600, 90000, make_nv12_buffer(320, 180, 200, 128, 128), i == 0);
  frames.emplace_back(2 * 3600, 90000);
  auto encoder = make_mfx_avc1_encoder(
      session_, create_logo_filter(create_frame_queue(std::move(frames)), make_default_logo(), 0, 0, 256, 256),
      target);
  auto const& entry = dynamic_cast<video_sample_entry_t const&>(*encoder->trak().mdia_.minf_.stbl_.stsd_[1]);
  std::vector<std::vector<uint8_t>> samples;
  while (optional<full_sample_t> sample = encoder->read_sample()) {
    std::vector<uint8_t> bytes(buckets_size(sample->data_.get()));
    buckets_flatten(sample->data_.get(), bytes.data());
    samples.push_back(std::move(bytes));
  }
  orvex_test::temp_dir_t dir;
  std::vector<uint8_t> const back = orvex_test::ffmpeg_nv12({"-i", write_annexb(dir, entry, samples)});
  std::size_t const picture = 320 * 180 * 3 / 2;
  ASSERT_EQ(back.size(), picture * 2);
  for (std::size_t k = 0; k != 2; ++k) {
    std::size_t above = 0, below = 0;
    for (uint32_t r = 0; r != default_logo_height; ++r)
      for (uint32_t c = 0; c != default_logo_width; ++c) {
        uint8_t const y = back[k * picture + r * 320 + c];
        above += y > 240;
        below += y < 16;
      }
    EXPECT_LT(above, default_logo_width * default_logo_height / 100) << "picture " << k;
    EXPECT_EQ(below, 0u) << "picture " << k;
  }
}

// Ticks past 31 bits are read in 64 bits (wrapped, a tick of 2^31 gave a
// rate of 60000/0, and 2^31 + 1 one of 30000 per second): their rates, far
// below one picture per second, are refused by name before the runtime opens.
TEST_F(video_encoder_avc_mfx_test, ticks_past_31_bits_are_refused_by_their_rate) {
  struct {
    uint32_t tick;
    char const* rate;
  } const cases[] = {{0x80000000u, "1875/134217728"}, {0x80000001u, "10000/715827883"}};
  for (auto const& c : cases) {
    expect_error([&] { make_mfx_avc1_encoder(session_, card_frames(320, 180, 2), timed_entry(60000, c.tick)); },
                 ORVEX_NOT_IMPLEMENTED,
                 std::string("video_encoder_avc: the reference's frame rate of ") + c.rate +
                     " pictures per second (time_scale 60000, num_units_in_tick " + std::to_string(c.tick) +
                     ") is below the one picture per second the encoder takes");
  }
}

TEST_F(video_encoder_avc_mfx_test, input_errors) {
  video_sample_entry_t const target = reference_entry(64, 48, "-profile:v main -coder 0", 300000, 0);
  char const* const read = "orvex::video::mfx_avc1_encoder_t::read_sample";
  {
    auto encoder = make_mfx_avc1_encoder(session_, card_frames(64, 48, 0), target);
    EXPECT_FALSE(encoder->read_sample());  // an input that ends at once
  }
  auto queue = [](std::vector<frame_t> list) {
    return create_frame_queue(std::deque<frame_t>(list.begin(), list.end()));
  };
  auto picture = [](uint32_t w, uint32_t h, uint64_t pts, uint32_t timescale) {
    return frame_t(w, h, pts, timescale, make_nv12_buffer(w, h, 100, 128, 128), false);
  };
  struct {
    std::vector<frame_t> frames;
    char const* check;
  } const cases[] = {
      {{picture(64, 48, 10, 25), picture(64, 48, 10, 25)}, "next_frame.pts_ > current_frame_.pts_"},
      {{picture(64, 48, 10, 25), picture(64, 48, 11, 30)},
       "next_frame.timescale_ == trak_.mdia_.mdhd_.timescale_"},
  };
  for (auto const& c : cases) {
    auto encoder = make_mfx_avc1_encoder(session_, queue(c.frames), target);
    expect_check_failure([&] { encoder->read_sample(); }, c.check, read);
  }
  // A gap between pictures longer than a sample's duration can say (one a
  // filter makes) gives the picture again where the first sample ends.
  {
    std::vector<frame_t> frames = {picture(64, 48, 10, 25), picture(64, 48, 10 + (1ull << 32), 25)};
    frames.emplace_back(11 + (1ull << 32), 25);
    auto encoder = make_mfx_avc1_encoder(session_, queue(std::move(frames)), target);
    std::vector<uint32_t> durations;
    while (auto sample = encoder->read_sample()) durations.push_back(sample->duration_);
    EXPECT_EQ(durations, (std::vector<uint32_t>{UINT32_MAX, 1, 1}));
  }
  // A picture larger than the reference's is the request's mistake: the
  // first before any output, a later one (a stream that grows while it
  // decodes) when it comes; one as large passes.
  std::string const larger = " is larger than the reference's 64x48 picture: an AVC output keeps the "
                             "reference's picture size";
  expect_error([&] { make_mfx_avc1_encoder(session_, queue({picture(80, 48, 10, 25)}), target); }, ORVEX_400,
               "video_encoder_avc: a picture of 80x48" + larger);
  {
    auto encoder = make_mfx_avc1_encoder(
        session_, queue({picture(64, 48, 10, 25), picture(64, 50, 11, 25), picture(64, 50, 12, 25)}), target);
    expect_error([&] { while (encoder->read_sample()) {} }, ORVEX_400, "video_encoder_avc: a picture of 64x50" + larger);
  }
}

// A reference beyond 65,535 kbps within its level sets the output's rate:
// the multiplier reaches the runtime, whose x264 writes the peak into the
// HRD parameters of the output's own SPS (the reference's say 20 Mbit/s).
TEST_F(video_encoder_avc_mfx_test, a_rate_past_16_bits_of_kbps_reaches_the_output) {
  log_.context_.verbose_ = 4;
  video_sample_entry_t const target = reference_entry(
      64, 48, "-profile:v main -coder 0 -level 5.1 -b:v 2M -maxrate 20M -bufsize 20M -x264-params nal-hrd=vbr",
      60000000, 80500000);
  ASSERT_EQ(target.avcC_->sps_.front().level_idc_, 51);
  ASSERT_TRUE(target.avcC_->sps_.front().vui_.nal_hrd_parameters_present_flag_);
  auto encoder = make_mfx_avc1_encoder(session_, card_frames(64, 48, 3), target);
  auto const init = log_.take_lines();
  for (char const* line : {" BRCParamMultiplier: 2", " TargetKbps        : 30000", " MaxKbps           : 40250"})
    EXPECT_NE(std::find(init.begin(), init.end(), line), init.end()) << line;
  log_.context_.verbose_ = 0;
  std::size_t samples = 0;
  while (encoder->read_sample()) ++samples;
  EXPECT_EQ(samples, 3u);
  auto const& entry = dynamic_cast<video_sample_entry_t const&>(*encoder->trak().mdia_.minf_.stbl_.stsd_[1]);
  EXPECT_EQ(entry.avg_bitrate_, 60000000u);
  EXPECT_EQ(entry.max_bitrate_, 80500000u);
  std::vector<uint64_t> hrd_rates;
  for (avc::sps_t const& sps : entry.avcC_->sps_) {
    ASSERT_TRUE(sps.vui_.nal_hrd_parameters_present_flag_);
    avc::hrd_parameters_t const& hrd = sps.vui_.nal_hrd_;
    hrd_rates.push_back((uint64_t{hrd.bit_rate_value_minus1_[0]} + 1) << (6 + hrd.bit_rate_scale_));
  }
  ASSERT_EQ(hrd_rates.size(), 2u);
  EXPECT_NEAR(double(hrd_rates[0]), 20e6, 64);
  EXPECT_NEAR(double(hrd_rates[1]), 80.5e6, 64);
}

// An average far under its peak reaches the runtime as the smallest step
// of its fields, which it keeps (a field of 0 failed its initialisation),
// and the pictures are encoded.
TEST_F(video_encoder_avc_mfx_test, an_average_far_under_its_peak_reaches_the_runtime) {
  struct {
    uint32_t avg, max;
    char const* lines[3];  // of the runtime's actual parameters
  } const rows[] = {
      {3999, 200000000, {" BRCParamMultiplier: 4", " TargetKbps        : 1", " MaxKbps           : 50000"}},
      {1, 288000999, {" BRCParamMultiplier: 5", " TargetKbps        : 1", " MaxKbps           : 57600"}},
      {999, 0, {" BRCParamMultiplier: 1", " TargetKbps        : 1", " MaxKbps           : 1"}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(std::to_string(r.avg) + "/" + std::to_string(r.max));
    log_.context_.verbose_ = 4;
    video_sample_entry_t const target = reference_entry(64, 48, "-profile:v main -coder 0 -level 5.1", r.avg, r.max);
    auto encoder = make_mfx_avc1_encoder(session_, card_frames(64, 48, 3), target);
    auto const init = log_.take_lines();
    auto const actual = std::find_if(init.begin(), init.end(), [](std::string const& line) {
      return line.starts_with("MFXVideoENCODE_GetVideoParam(): ");
    });
    ASSERT_NE(actual, init.end());
    for (char const* line : r.lines)
      EXPECT_NE(std::find(actual, init.end(), line), init.end()) << line;
    log_.context_.verbose_ = 0;
    std::size_t samples = 0;
    while (encoder->read_sample()) ++samples;
    EXPECT_EQ(samples, 3u);
  }
}

// What the reference says that no encoder set-up takes is its own fault
// (415), refused before the runtime is asked; a profile the runtime does not
// encode is valid AVC we do not make (501).
TEST_F(video_encoder_avc_mfx_test, references_it_cannot_be_set_up_from) {
  video_sample_entry_t const target = reference_entry(64, 48, "-profile:v main -coder 0", 300000, 0);
  struct case_t {
    char const* name;
    void (*change)(video_sample_entry_t&);
    int code;
    char const* text;
  } const cases[] = {
      // A btrt that gives a maximum but no average is damaged; none at all
      // (every field 0) gives nothing to aim at.
      {"average bit rate 0 beside a maximum", [](video_sample_entry_t& e) { e.avg_bitrate_ = 0; e.max_bitrate_ = 96000; },
       ORVEX_415, "avc1 reference: an average bit rate of 0 beside a maximum of 96000 and a buffer of 0 bytes in its btrt box"},
      {"no bit rate", [](video_sample_entry_t& e) { e.avg_bitrate_ = 0; e.max_bitrate_ = 0; e.buffer_size_ = 0; },
       ORVEX_NOT_IMPLEMENTED, "avc1 reference: no average bit rate to aim at (no btrt box)"},
      // Beyond the level (Main: MaxBR x 1.2), or beyond every level, a rate
      // is the reference's fault; 65,535 kbps is taken at any level.
      {"beyond 16 bits of kbps at level 4", [](video_sample_entry_t& e) {
         e.avcC_.edit().sps_.front().level_idc_ = 40;
         e.avg_bitrate_ = 65536000;
       }, ORVEX_415, "video_encoder_avc: bit rate 65536000/0 is beyond the 65535 kbps the reference's level 40 allows"},
      {"peak beyond level 5.1", [](video_sample_entry_t& e) {
         e.avcC_.edit().sps_.front().level_idc_ = 51;
         e.avg_bitrate_ = 80500000;
         e.max_bitrate_ = 288001000;
       }, ORVEX_415, "video_encoder_avc: bit rate 80500000/288001000 is beyond the 288000 kbps the reference's level 51 allows"},
      {"absurd at level 6.2", [](video_sample_entry_t& e) {
         e.avcC_.edit().sps_.front().level_idc_ = 62;
         e.avg_bitrate_ = 0xFFFFFFFF;
       }, ORVEX_415, "video_encoder_avc: bit rate 4294967295/0 is beyond the 960000 kbps the reference's level 62 allows"},
      {"pasp overflow", [](video_sample_entry_t& e) { e.pasp_ = {0xFFFFFF00, 1}; }, ORVEX_415,
       "reference: pixel aspect ratio 4294967040:1 stretches a 64x48 picture beyond what a track header holds"},
      {"pasp of 0", [](video_sample_entry_t& e) { e.pasp_ = {0, 1}; }, ORVEX_415,
       "reference: pixel aspect ratio 0:1"},
      {"no SPS", [](video_sample_entry_t& e) { e.avcC_.edit().sps_.clear(); }, ORVEX_415,
       "avc1 reference: no sequence parameter set"},
      {"no size", [](video_sample_entry_t& e) { e.width_ = 0; }, ORVEX_415,
       "avc1 reference: a description of 0x48 pixels"},
      {"wider than 8192", [](video_sample_entry_t& e) { e.avcC_.edit().sps_.front().pic_width_in_mbs_minus1_ = 512; },
       ORVEX_415, "video_encoder_avc: picture size 8208x48 is not supported by the Media SDK (at most 8192 a side)"},
      {"high 10", [](video_sample_entry_t& e) { e.avcC_.edit().sps_.front().profile_idc_ = 110; }, ORVEX_NOT_IMPLEMENTED,
       "video_encoder_avc: the Media SDK does not encode the reference's profile 110 level "},
      // The output's record holds the reference's SPS beside the encoder's
      // 8-bit 4:2:0 one: other sample formats are refused before it opens.
      {"monochrome", [](video_sample_entry_t& e) {
         e.avcC_.edit().sps_.front().profile_idc_ = 100;
         e.avcC_.edit().sps_.front().chroma_format_idc_ = 0;
       }, ORVEX_NOT_IMPLEMENTED, "video_encoder_avc: monochrome (4:0:0) references are not encoded"},
      {"monochrome second SPS", [](video_sample_entry_t& e) {
         avc::sps_t gray = e.avcC_->sps_.front();
         gray.seq_parameter_set_id_ = 1;
         gray.chroma_format_idc_ = 0;
         e.avcC_.edit().sps_.push_back(gray);
       }, ORVEX_NOT_IMPLEMENTED, "video_encoder_avc: monochrome (4:0:0) references are not encoded"},
      {"4:2:2", [](video_sample_entry_t& e) { e.avcC_.edit().sps_.front().chroma_format_idc_ = 2; },
       ORVEX_NOT_IMPLEMENTED, "video_encoder_avc: 4:2:2 references are not encoded"},
      {"10-bit luma", [](video_sample_entry_t& e) { e.avcC_.edit().sps_.front().bit_depth_luma_minus8_ = 2; },
       ORVEX_NOT_IMPLEMENTED, "video_encoder_avc: references of 10-bit luma and 8-bit chroma samples are not encoded"},
      // One picture in 10.7 million seconds with NAL HRD parameters took
      // x264 down (its HRD delays are 0 ticks long below 1 per second).
      {"rate far below 1 per second", [](video_sample_entry_t& e) {
         timed(e, 268439393, 50);
         e.avcC_.edit().sps_.front().vui_.nal_hrd_parameters_present_flag_ = 1;
       }, ORVEX_NOT_IMPLEMENTED,
       "video_encoder_avc: the reference's frame rate of 25/268439393 pictures per second (time_scale 50, "
       "num_units_in_tick 268439393) is below the one picture per second the encoder takes"},
      {"rate just below 1 per second", [](video_sample_entry_t& e) { timed(e, 26, 50); }, ORVEX_NOT_IMPLEMENTED, "video_encoder_avc: the reference's frame rate of 25/26 pictures per second"},
      {"tick of 0", [](video_sample_entry_t& e) { timed(e, 0, 50); }, ORVEX_415,
       "avc1 reference: the VUI's timing gives num_units_in_tick 0 and time_scale 50: neither may be 0"},
      // Every SPS joins the output's record: each is judged as the first,
      // a later one named.
      {"tick of 0 in the second SPS", [](video_sample_entry_t& e) {
         avc::sps_t second = e.avcC_->sps_.front();
         second.seq_parameter_set_id_ = 1;
         second.vui_parameters_present_flag_ = 1;
         second.vui_.timing_info_present_flag_ = 1;
         second.vui_.num_units_in_tick_ = 0;
         second.vui_.time_scale_ = 50;
         e.avcC_.edit().sps_.push_back(second);
       }, ORVEX_415,
       "avc1 reference: the VUI's timing gives num_units_in_tick 0 and time_scale 50: neither may be 0 (sequence "
       "parameter set 1, number 2 of the reference's 2)"},
      {"HRD schedules out of order", [](video_sample_entry_t& e) {
         timed(e, 1, 50);
         avc::vui_parameters_t& v = e.avcC_.edit().sps_.front().vui_;
         v.vcl_hrd_parameters_present_flag_ = 1;
         v.vcl_hrd_.cpb_cnt_minus1_ = 1;
       }, ORVEX_415, "avc1 reference: VCL HRD parameters: schedule 1's bit_rate_value_minus1 0 does not exceed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    video_sample_entry_t entry = target;  // the record copied with it
    c.change(entry);
    try {
      make_mfx_avc1_encoder(session_, card_frames(64, 48, 1), entry);
      ADD_FAILURE() << "no exception";
    } catch (exception const& e) {
      EXPECT_EQ(e.code_, c.code);
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
}

// An encoder that never finds the room it asks for fails the request after
// a bounded number of growths instead of looping.
TEST(video_encoder_avc_mfx, bitstream_growth_is_bounded) {
  static int calls = 0;
  calls = 0;
  mfx_dispatch_table_t table = mfx_dispatcher_table();
  table.MFXVideoENCODE_EncodeFrameAsync = [](mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*,
                                             mfxBitstream*, mfxSyncPoint*) {
    ++calls;
    return MFX_ERR_NOT_ENOUGH_BUFFER;
  };
  orvex_test::request_context_t log(0);
  auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
  video_sample_entry_t const target = reference_entry(64, 48, "-profile:v main -coder 0", 300000, 0);
  auto encoder = make_mfx_avc1_encoder(session, card_frames(64, 48, 2), target);
  expect_error([&] { encoder->read_sample(); }, ORVEX_500,
               "video_encoder_avc: failed to submit surface: insufficient buffer at input/output");
  EXPECT_EQ(calls, 17);
}

}  // namespace
}  // namespace orvex::video
