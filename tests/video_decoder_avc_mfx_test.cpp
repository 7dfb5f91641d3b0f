// The AVC decoder on the software runtime, against ffmpeg's own decode.
#include "transcode/video_decoder_avc_mfx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "bucket_writer.hpp"

#include "avc_clip_source.hpp"
#include "bit_string.hpp"
#include "mfx_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using orvex_test::avc_clip_source_t;
using orvex_test::avc_clip_t;
using orvex_test::make_avc_clip;
using orvex_test::with_pps_id;

// ffmpeg's pictures of the clip, as NV12, in output order.
std::vector<uint8_t> ffmpeg_pictures(avc_clip_t const& clip) {
  orvex_test::temp_dir_t dir;
  std::string const path = dir.file("clip.h264");
  {
    std::ofstream f(path, std::ios::binary);
    for (auto const& p : clip.packets_)
      f.write(reinterpret_cast<char const*>(p.annexb_.data()), std::streamsize(p.annexb_.size()));
  }
  return orvex_test::ffmpeg_nv12({"-i", path, "-fps_mode", "passthrough"});
}

// The clip's access units with each NAL unit of `type` passed through
// `edit` (the unit without its start code, and the access unit's index).
template <typename Edit>
void edit_units(avc_clip_t& clip, uint32_t type, Edit edit) {
  for (std::size_t k = 0; k != clip.packets_.size(); ++k) {
    std::vector<uint8_t> annexb;
    for (auto unit : orvex_test::annexb_units(clip.packets_[k].annexb_)) {
      if ((unit[0] & 0x1fu) == type) unit = edit(unit, k);
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), unit.begin(), unit.end());
    }
    clip.packets_[k].annexb_ = std::move(annexb);
  }
}

// The clip without the parameter sets its samples carry: the record's are
// all the decoder gets.
void without_sets_in_band(avc_clip_t& clip) {
  for (auto& p : clip.packets_) {
    std::vector<uint8_t> annexb;
    for (auto const& unit : orvex_test::annexb_units(p.annexb_)) {
      if ((unit[0] & 0x1fu) == 7 || (unit[0] & 0x1fu) == 8) continue;
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), unit.begin(), unit.end());
    }
    p.annexb_ = std::move(annexb);
  }
}

// The units put in front of an access unit.
void put_first(avc_clip_t::packet_t& packet, std::vector<std::vector<uint8_t>> const& units) {
  std::vector<uint8_t> front;
  for (auto const& unit : units) {
    front.insert(front.end(), {0, 0, 0, 1});
    front.insert(front.end(), unit.begin(), unit.end());
  }
  packet.annexb_.insert(packet.annexb_.begin(), front.begin(), front.end());
}

class video_decoder_avc_mfx_test : public ::testing::Test {
protected:
  std::vector<frame_t> decode_all(frame_source_t& decoder) {
    std::vector<frame_t> frames;
    for (int i = 0; i != 1000; ++i) {
      frames.push_back(decoder());
      if (frames.back().empty())
        break;
    }
    return frames;
  }

  orvex_test::request_context_t log_{0};
  std::shared_ptr<mfx_session_impl_t> session_ =
      std::make_shared<mfx_session_impl_t>(log_.context_, 0);
};

TEST_F(video_decoder_avc_mfx_test, pictures_and_times_match_ffmpeg) {
  char const* const encodes[] = {
      "-profile:v baseline",
      "-profile:v main -bf 2",
      "-profile:v high -bf 3",
  };
  for (char const* encode : encodes) {
    avc_clip_t const clip = make_avc_clip(std::string("-f lavfi -i testsrc2=size=176x100:rate=25 "
                                                      "-frames:v 12 -pix_fmt yuv420p -c:v libx264 -g 6 ") +
                                          encode);
    uint64_t const base = 900000;
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, base));
    std::vector<frame_t> const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 13u) << encode;
    std::vector<uint8_t> const reference = ffmpeg_pictures(clip);
    std::size_t const size = 176 * 100 * 3 / 2;
    ASSERT_EQ(reference.size(), 12 * size);
    // Presentation times: the packets' pts from the base, in order.
    std::vector<int64_t> pts;
    for (auto const& p : clip.packets_)
      pts.push_back(p.pts_ - clip.packets_[0].dts_ + int64_t(base));
    std::sort(pts.begin(), pts.end());
    for (std::size_t i = 0; i != 12; ++i) {
      EXPECT_EQ(frames[i].width_, 176u);
      EXPECT_EQ(frames[i].timescale_, 90000u);
      EXPECT_FALSE(frames[i].keyframe_);
      EXPECT_EQ(frames[i].pts_, uint64_t(pts[i])) << encode << " frame " << i;
      EXPECT_TRUE(std::equal(frames[i].data_.begin(), frames[i].data_.end(), reference.begin() + i * size))
          << encode << " frame " << i;
    }
    // The end: the stream's end decode time plus the first composition offset.
    int64_t const end = clip.packets_.back().dts_ + 3600 - clip.packets_[0].dts_ + int64_t(base) +
                        (clip.packets_[0].pts_ - clip.packets_[0].dts_);
    EXPECT_EQ(frames[12].pts_, uint64_t(end)) << encode;
  }
}

// Parameter sets carried in the samples: a description whose record holds
// no sets, and a stream that changes its picture size under the same ids.
// ('avc3' descriptions are not decoded: the codec table refuses them.)
TEST_F(video_decoder_avc_mfx_test, in_band_parameter_sets) {
  avc_clip_t first = make_avc_clip("-f lavfi -i testsrc2=size=176x100:rate=25 -frames:v 4 "
                                   "-pix_fmt yuv420p -c:v libx264 -bf 0");
  avc_clip_t const second = make_avc_clip("-f lavfi -i testsrc=size=128x96:rate=25 -frames:v 4 "
                                          "-pix_fmt yuv420p -c:v libx264 -bf 0");
  // Each part as ffmpeg decodes it alone (ffmpeg would scale a size change).
  std::vector<uint8_t> reference = ffmpeg_pictures(first);
  std::vector<uint8_t> const rest = ffmpeg_pictures(second);
  reference.insert(reference.end(), rest.begin(), rest.end());
  for (auto p : second.packets_) {
    int64_t const shift = first.packets_.back().dts_ + 3600;
    p.pts_ += shift;
    p.dts_ += shift;
    first.packets_.push_back(p);
  }
  for (bool in_band : {false, true}) {
    std::vector<sample_entry_ptr> entries;
    if (in_band) {
      auto entry = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
      entry->width_ = 176;
      entry->height_ = 100;
      entry->avcC_.reset(new avc::avcC_t);
      entry->avcC_.edit().nal_unit_length_ = 4;
      entries.push_back(entry);
    }
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(first, 0, entries));
    std::vector<frame_t> const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 9u) << in_band;
    std::size_t offset = 0;
    for (std::size_t i = 0; i != 8; ++i) {
      uint32_t const w = i < 4 ? 176 : 128, h = i < 4 ? 100 : 96;
      EXPECT_EQ(frames[i].width_, w) << i;
      ASSERT_EQ(frames[i].data_.size(), std::size_t{w} * h * 3 / 2);
      EXPECT_GT(orvex_test::psnr(frames[i].data_,
                                 std::vector<uint8_t>(reference.begin() + offset,
                                                      reference.begin() + offset + frames[i].data_.size()),
                                 0, frames[i].data_.size()),
                50.0)
          << in_band << " frame " << i;
      offset += frames[i].data_.size();
    }
  }
}

// A change of description is logged and the decoder goes on with the sets
// of the new one, without starting again.
TEST_F(video_decoder_avc_mfx_test, description_switch) {
  avc_clip_t const clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 "
                                        "-pix_fmt yuv420p -c:v libx264 -bf 0 -g 2");
  std::vector<sample_entry_ptr> entries;
  for (int i = 0; i != 2; ++i) {
    auto entry = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
    entry->width_ = 64;
    entry->height_ = 48;
    entry->avcC_.reset(new avc::avcC_t(clip.avcC_));
    entries.push_back(entry);
  }
  auto source = std::make_unique<avc_clip_source_t>(clip, 0, entries);
  source->set_description_indexes({1, 1, 2, 2});
  log_.context_.verbose_ = 4;
  auto decoder = make_mfx_avc1_decoder(session_, std::move(source));
  EXPECT_EQ(decode_all(*decoder).size(), 5u);
  auto const lines = log_.take_lines();
  std::vector<std::string> summaries;
  for (auto const& line : lines)
    if (line.rfind("video_decoder_avc_mfx: decoded", 0) == 0 ||
        line.rfind("video_decoder_avc_mfx: switching", 0) == 0)
      summaries.push_back(line);
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries[0].rfind("video_decoder_avc_mfx: switching to sample description index 1: ", 0), 0u);
  EXPECT_NE(summaries[0].find(" avc profile=100 compatibility=0 level="), std::string::npos) << summaries[0];
  EXPECT_EQ(summaries[1], "video_decoder_avc_mfx: decoded 2 samples with description index 1");
  EXPECT_EQ(summaries[2].rfind("video_decoder_avc_mfx: switching to sample description index 2: ", 0), 0u);
  EXPECT_EQ(summaries[3], "video_decoder_avc_mfx: decoded 2 samples with description index 2");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "MFXVideoDECODE_Init: "), 1);
}

// A recording joined mid-group (a live capture) decodes from its first sync
// sample; the pictures before it are named in one warning. One without any
// sync sample has nothing to start from.
TEST_F(video_decoder_avc_mfx_test, starts_at_the_first_sync_sample) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 12 "
                                  "-pix_fmt yuv420p -c:v libx264 -bf 0 -g 5");
  clip.packets_.erase(clip.packets_.begin(), clip.packets_.begin() + 2);
  log_.take_lines();
  {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
    // Samples 2 to 4 left out; 5 to 11 decoded, and the end-of-stream frame.
    EXPECT_EQ(decode_all(*decoder).size(), 8u);
  }
  // Said at warning level by a request that logs nothing more.
  ASSERT_EQ(log_.lines_.size(), 1u);
  EXPECT_EQ(log_.lines_[0].rfind("video_decoder_avc_mfx: left out the 3 pictures before the first sync sample", 0),
            0u);
  EXPECT_EQ(log_.levels_[0], LOG_LEVEL_WARNING);
  log_.take_lines();

  clip.packets_.resize(2);
  expect_error([&] { make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0)); }, ORVEX_415,
               "video_decoder_avc_mfx: the track's 2 samples hold no sync sample to start decoding from");
  EXPECT_TRUE(log_.take_lines("MFX").empty());
}

// A sync sample that holds a P picture: the samples before a picture the
// decoder can start from are judged by our own check and never reach the
// library. Without such a picture the track is refused with the reason
// before the Media SDK is called at all; with a later IDR picture, what
// follows it plays and the pictures left out are said at warning level.
TEST_F(video_decoder_avc_mfx_test, a_sync_sample_without_an_idr_picture) {
  for (int gop : {100, 6}) {
    SCOPED_TRACE(gop);
    avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 12 -pix_fmt yuv420p "
                                    "-c:v libx264 -bf 0 -g " + std::to_string(gop));
    ASSERT_TRUE(clip.packets_[0].key_);
    clip.packets_[0].key_ = false;
    clip.packets_[2].key_ = true;
    log_.take_lines();
    char const* const first =
        "video_decoder_avc_mfx: sample at decode time 7200 (timescale 90000) starts no picture the decoder can start "
        "from (no IDR picture, recovery point or picture of intra slices only), left out";
    if (gop == 100) {
      expect_error([&] { make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0)); },
                   ORVEX_415,
                   std::string("video_decoder_avc_mfx: the track holds no picture to decode (10 samples left out, "
                               "the first: ") + (first + 23) + ")");
      EXPECT_TRUE(log_.take_lines("MFX").empty());
      continue;
    }
    {
      auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
      auto const frames = decode_all(*decoder);
      ASSERT_EQ(frames.size(), 7u);  // from the IDR picture of sample 6
      EXPECT_EQ(frames[0].pts_, 6 * 3600u);
    }
    std::vector<std::string> const lines = log_.take_lines("video_decoder_avc_mfx: ");
    EXPECT_EQ(lines, (std::vector<std::string>{"video_decoder_avc_mfx: left out the 2 pictures before the first sync "
                                               "sample (decode times 0 to 3600, timescale 90000)",
                                               first, "video_decoder_avc_mfx: 4 samples left out in all"}));
  }
}

// A first picture that is no IDR picture but carries a recovery point (an
// open group joined at its I picture, a P picture where a periodic intra
// refresh starts) is one the decoder starts from: nothing is left out for
// it.
TEST_F(video_decoder_avc_mfx_test, an_intra_picture_or_a_recovery_point_starts_decoding) {
  struct case_t {
    char const* name;
    char const* args;
  } const cases[] = {
      {"open group", "-g 6 -bf 2 -x264-params open-gop=1"},
      {"intra refresh", "-bf 0 -x264-params keyint=6:intra-refresh=1"},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    avc_clip_t clip = make_avc_clip(std::string("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 24 "
                                                "-pix_fmt yuv420p -c:v libx264 ") + c.args);
    // The first picture after the first that a muxer marks as a key.
    std::size_t from = 1;
    while (from != clip.packets_.size() && !clip.packets_[from].key_) ++from;
    ASSERT_LT(from, clip.packets_.size());
    clip.packets_.erase(clip.packets_.begin(), clip.packets_.begin() + static_cast<std::ptrdiff_t>(from));
    std::size_t idr = 0;
    edit_units(clip, 5, [&](std::vector<uint8_t> const& u, std::size_t) { ++idr; return u; });
    EXPECT_EQ(idr, 0u);
    log_.take_lines();
    {
      auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
      EXPECT_GT(decode_all(*decoder).size(), 12u);
    }
    EXPECT_TRUE(log_.take_lines("video_decoder_avc_mfx: sample at").empty());
  }
}

// Slices that name a picture parameter set past the 256 a stream may have:
// their samples are left out with a warning, and a track of nothing else is
// refused with the reason. The library would drop them unsaid; an id taken
// modulo 256 would decode them with another picture parameter set.
TEST_F(video_decoder_avc_mfx_test, slices_naming_a_picture_parameter_set_past_255) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 8 -pix_fmt yuv420p "
                                  "-c:v libx264 -x264-params keyint=1");
  avc_clip_t all = clip;
  edit_units(clip, 5, [](std::vector<uint8_t> const& u, std::size_t k) { return k == 3 || k == 4 ? with_pps_id(u, 256) : u; });
  edit_units(all, 5, [](std::vector<uint8_t> const& u, std::size_t) { return with_pps_id(u, 256); });
  log_.take_lines();
  {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
    auto const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[3].pts_, 5 * 3600u);
  }
  EXPECT_EQ(log_.take_lines("video_decoder_avc_mfx: "),
            (std::vector<std::string>{
                "video_decoder_avc_mfx: sample at decode time 10800 (timescale 90000) holds a slice naming picture "
                "parameter set 256, out of range (0 to 255), left out",
                "video_decoder_avc_mfx: 2 samples left out in all"}));
  expect_error([&] { make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(all, 0)); }, ORVEX_415,
               "video_decoder_avc_mfx: the track holds no picture to decode (8 samples left out, the first: "
               "sample at decode time 0 (timescale 90000) holds a slice naming picture parameter set 256, out of "
               "range (0 to 255), left out)");
}

// A record of many parameter sets whose slices name them all, the sets in
// the record only: every picture decodes, as ffmpeg decodes it, and nothing
// is said of the stream. Sets under other ids are copies of the clip's, so
// the pictures are the clip's own.
TEST_F(video_decoder_avc_mfx_test, every_parameter_set_of_the_record_reaches_the_decoder) {
  // CAVLC slices, so that a slice takes another id by its header alone.
  avc_clip_t const plain = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 12 -pix_fmt yuv420p "
                                         "-c:v libx264 -profile:v baseline -g 4");
  std::vector<uint8_t> const reference = ffmpeg_pictures(plain);
  avc::sps_t const sps = plain.avcC_.sps_.at(0);
  avc::pps_t const pps = plain.avcC_.pps_.at(0);
  struct {
    char const* what;
    uint32_t sequences, pictures;
    // The picture parameter set of picture k; each names sequence id % sequences.
    uint32_t (*pps_of)(std::size_t k);
  } const cases[] = {
      {"two picture parameter sets, taken in turn", 1, 2, [](std::size_t k) { return uint32_t(k % 2); }},
      {"31 sequence and 255 picture parameter sets", 31, 255,
       [](std::size_t k) { return uint32_t(k / 4 * 7 % 31 + 31 * (k % 4)); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    avc_clip_t clip = plain;
    without_sets_in_band(clip);
    clip.avcC_.sps_.clear();
    clip.avcC_.pps_.clear();
    for (uint32_t id = 0; id != c.sequences; ++id) {
      clip.avcC_.sps_.push_back(sps);
      clip.avcC_.sps_.back().seq_parameter_set_id_ = uint8_t(id);
    }
    for (uint32_t id = 0; id != c.pictures; ++id) {
      clip.avcC_.pps_.push_back(pps);
      clip.avcC_.pps_.back().pic_parameter_set_id_ = uint8_t(id);
      clip.avcC_.pps_.back().seq_parameter_set_id_ = uint8_t(id % c.sequences);
    }
    for (uint32_t type : {1u, 5u})
      edit_units(clip, type, [&](std::vector<uint8_t> const& u, std::size_t k) { return with_pps_id(u, c.pps_of(k)); });
    log_.take_lines();
    {
      auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
      std::vector<frame_t> const frames = decode_all(*decoder);
      ASSERT_EQ(frames.size(), 13u);
      std::size_t const size = 64 * 48 * 3 / 2;
      for (std::size_t i = 0; i != 12; ++i)
        EXPECT_TRUE(std::equal(frames[i].data_.begin(), frames[i].data_.end(), reference.begin() + i * size)) << i;
    }
    EXPECT_EQ(log_.take_lines("video_decoder_avc_mfx: "), std::vector<std::string>{});
  }
}

// Sets given once in band stay for the rest of the track, as a decoder
// keeps them: a picture parameter set in the first sample only (the record
// holds another) serves the next group's IDR picture too; one that comes in
// band under a record's id replaces it. After a new decoder starts (on a
// sequence of larger pictures) it gets every set again, a picture parameter
// set that only the record holds among them.
TEST_F(video_decoder_avc_mfx_test, sets_met_in_band_stay_for_the_rest_of_the_track) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 8 -pix_fmt yuv420p "
                                  "-c:v libx264 -profile:v baseline -g 4");
  std::vector<uint8_t> reference = ffmpeg_pictures(clip);
  without_sets_in_band(clip);
  avc::pps_t pps = clip.avcC_.pps_.at(0);
  pps.pic_parameter_set_id_ = 1;
  std::vector<uint8_t> const pps1 = avc::pps_to_nal(pps, clip.avcC_.sps_.at(0));
  put_first(clip.packets_[0], {pps1});
  for (uint32_t type : {1u, 5u})
    edit_units(clip, type, [](std::vector<uint8_t> const& u, std::size_t) { return with_pps_id(u, 1); });

  // Then pictures of 128x96 in band, whose slices name the record's only
  // picture parameter set 2.
  avc_clip_t larger = make_avc_clip("-f lavfi -i testsrc=size=128x96:rate=25 -frames:v 4 -pix_fmt yuv420p "
                                    "-c:v libx264 -profile:v baseline");
  std::vector<uint8_t> const rest = ffmpeg_pictures(larger);
  reference.insert(reference.end(), rest.begin(), rest.end());
  pps.pic_parameter_set_id_ = 2;
  clip.avcC_.pps_.push_back(pps);
  without_sets_in_band(larger);
  put_first(larger.packets_[0], {avc::sps_to_nal(larger.avcC_.sps_.at(0))});
  edit_units(larger, 5, [](std::vector<uint8_t> const& u, std::size_t) { return with_pps_id(u, 2); });
  edit_units(larger, 1, [](std::vector<uint8_t> const& u, std::size_t) { return with_pps_id(u, 2); });
  for (auto p : larger.packets_) {
    p.pts_ += 8 * 3600;
    p.dts_ += 8 * 3600;
    clip.packets_.push_back(p);
  }
  log_.take_lines();
  {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
    std::vector<frame_t> const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 13u);
    std::size_t offset = 0;
    for (std::size_t i = 0; i != 12; ++i) {
      EXPECT_EQ(frames[i].width_, i < 8 ? 64u : 128u) << i;
      EXPECT_EQ(frames[i].pts_, i * 3600) << i;
      ASSERT_LE(offset + frames[i].data_.size(), reference.size());
      EXPECT_TRUE(std::equal(frames[i].data_.begin(), frames[i].data_.end(), reference.begin() + offset)) << i;
      offset += frames[i].data_.size();
    }
  }
  EXPECT_EQ(log_.take_lines("video_decoder_avc_mfx: "), std::vector<std::string>{});
}

// Sets that the stream should not have given: ids past the 32 sequence and
// 256 picture parameter sets a stream may have, a picture parameter set
// naming a sequence the track has not given, and a set that does not parse
// refuse the track before any library reads them; a slice naming a picture
// parameter set the track has not given leaves its sample out, said.
TEST_F(video_decoder_avc_mfx_test, parameter_sets_a_stream_should_not_give) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 -pix_fmt yuv420p "
                                  "-c:v libx264 -profile:v baseline -x264-params keyint=1");
  without_sets_in_band(clip);
  avc::sps_t sps = clip.avcC_.sps_.at(0);
  avc::pps_t pps = clip.avcC_.pps_.at(0);
  auto const sps_with_id = [&](uint8_t id) {
    sps.seq_parameter_set_id_ = id;
    return avc::sps_to_nal(sps);
  };
  pps.seq_parameter_set_id_ = 40;
  std::vector<uint8_t> const on_sps40 = avc::pps_to_nal(pps, clip.avcC_.sps_.at(0));
  pps.seq_parameter_set_id_ = 5;
  std::vector<uint8_t> const on_sps5 = avc::pps_to_nal(pps, clip.avcC_.sps_.at(0));
  // pic_parameter_set_id 300, seq_parameter_set_id 0, then a CAVLC set.
  std::vector<uint8_t> pps300{0x68};
  for (uint8_t b : bits_to_bytes("000000001 00101101 1 0 0 1 1 1 0 00 1 1 1 1 0 0 1")) pps300.push_back(b);
  std::vector<uint8_t> cut = avc::sps_to_nal(clip.avcC_.sps_.at(0));
  cut.resize(5);
  struct {
    char const* what;
    std::vector<uint8_t> set;
    std::string refusal;
  } const cases[] = {
      {"sequence id 32", sps_with_id(32), "video_decoder_avc_mfx: a sequence parameter set of " +
                                              std::to_string(sps_with_id(32).size()) +
                                              " bytes does not parse: sequence parameter set id 32 is out of range 0-31"},
      {"sequence id 200", sps_with_id(200), "video_decoder_avc_mfx: a sequence parameter set of " +
                                                std::to_string(sps_with_id(200).size()) +
                                                " bytes does not parse: sequence parameter set id 200 is out of range 0-31"},
      {"sequence id 255", sps_with_id(255), "video_decoder_avc_mfx: a sequence parameter set of " +
                                                std::to_string(sps_with_id(255).size()) +
                                                " bytes does not parse: sequence parameter set id 255 is out of range 0-31"},
      {"picture id 300", pps300, "video_decoder_avc_mfx: a picture parameter set of " +
                                     std::to_string(pps300.size()) +
                                     " bytes does not parse: picture parameter set id 300 is out of range 0-255"},
      {"a picture set on sequence 40", on_sps40,
       "video_decoder_avc_mfx: a picture parameter set of " + std::to_string(on_sps40.size()) +
           " bytes does not parse: picture parameter set's sequence parameter set id 40 is out of range 0-31"},
      {"a missing sequence", on_sps5, "video_decoder_avc_mfx: a picture parameter set of " +
                                          std::to_string(on_sps5.size()) + " bytes does not parse: Missing SPS id=5"},
      {"cut short", cut, "video_decoder_avc_mfx: a sequence parameter set of 5 bytes does not parse: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    avc_clip_t edited = clip;
    put_first(edited.packets_[2], {c.set});
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(edited, 0));
    try {
      decode_all(*decoder);
      ADD_FAILURE() << "not refused";
    } catch (exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_415);
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
    }
  }

  // Pictures 3 and 4 name picture parameter set 7: left out, said; the
  // others play.
  avc_clip_t edited = clip;
  edit_units(edited, 5, [](std::vector<uint8_t> const& u, std::size_t k) { return k == 3 || k == 4 ? with_pps_id(u, 7) : u; });
  log_.take_lines();
  {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(edited, 0));
    EXPECT_EQ(decode_all(*decoder).size(), 5u);
  }
  auto const lines = log_.take_lines("video_decoder_avc_mfx: ");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "video_decoder_avc_mfx: sample at decode time 10800 (timescale 90000) holds a slice naming "
                      "picture parameter set 7, which the track has not given, left out");
}

// A sequence parameter set that claims a picture far larger than its
// slices fill: refused at its first picture, before every stage pays for
// the claim on every sample. The same stream with its true size plays.
TEST_F(video_decoder_avc_mfx_test, a_picture_its_slices_do_not_fill_is_refused) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 -pix_fmt yuv420p "
                                  "-c:v libx264 -bf 0");
  avc::sps_t& sps = clip.avcC_.sps_.at(0);
  ASSERT_EQ(sps.pic_width_in_mbs_minus1_, 3u);
  sps.pic_width_in_mbs_minus1_ = 63;
  sps.pic_height_in_map_units_minus1_ = 47;
  std::vector<uint8_t> const claim = avc::sps_to_nal(sps);
  edit_units(clip, 7, [&](std::vector<uint8_t> const&, std::size_t) { return claim; });
  expect_error([&] { make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0)); }, ORVEX_415,
               "video_decoder_avc_mfx: the slices do not fill the first picture of the 1024x768 pictures their "
               "sequence parameter set claims (the decoder concealed the macroblocks they lack)");
}

// A first picture damaged inside one of its slices claims nothing about
// the picture's size: it is left out, said at warning level, and the track
// plays from the next picture, which decodes.
TEST_F(video_decoder_avc_mfx_test, a_damaged_first_picture_is_left_out) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=176x100:rate=25 -frames:v 6 -pix_fmt yuv420p "
                                  "-c:v libx264 -bf 0 -x264-params slices=4");
  int slices = 0;
  edit_units(clip, 5, [&](std::vector<uint8_t> u, std::size_t) {
    if (slices++ == 1)  // six bytes in the middle of the second slice
      for (std::size_t i = u.size() / 2; i != u.size() / 2 + 6; ++i) u[i] ^= 0x5a;
    return u;
  });
  ASSERT_EQ(slices, 4);
  log_.take_lines();
  {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
    auto const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].pts_, 3600u);
  }
  auto const lines = log_.take_lines("video_decoder_avc_mfx: ");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "video_decoder_avc_mfx: a damaged picture presented at 0 (timescale 90000), before any "
                      "picture that decodes whole, left out");
  for (auto const& line : lines) EXPECT_EQ(line.find("gave no picture"), std::string::npos) << line;
}

// Negative composition offsets (a version 1 ctts, as a copy joined inside
// open groups has): pictures presented before the first sample decoded keep
// their times, instead of failing a check.
TEST_F(video_decoder_avc_mfx_test, pictures_presented_before_the_first_sample_decoded) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 12 -pix_fmt yuv420p "
                                  "-c:v libx264 -bf 2 -g 6");
  int64_t const shift = clip.packets_[0].pts_ - clip.packets_[0].dts_ + 3600;
  std::vector<uint64_t> expected;
  uint64_t const base = 90000;
  for (auto& p : clip.packets_) {
    p.pts_ -= shift;
    expected.push_back(uint64_t(p.pts_ - clip.packets_[0].dts_ + int64_t(base)));
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_LT(expected[0], base);
  {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, base));
    auto const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 13u);
    for (std::size_t i = 0; i != 12; ++i) EXPECT_EQ(frames[i].pts_, expected[i]) << i;
  }

  // From time 0, the first picture comes before it: left out, and said.
  log_.take_lines();
  auto from_zero = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
  EXPECT_EQ(decode_all(*from_zero).size(), 12u);
  EXPECT_EQ(log_.take_lines("video_decoder_avc_mfx: a picture presented at -3600 (timescale 90000), before the "
                            "track's time 0, left out").size(),
            1u);
}

// Pictures that grow within the stream (a larger sequence in band): the
// decoder hands out what it holds, then starts again on the new sequence.
TEST_F(video_decoder_avc_mfx_test, starts_again_on_a_sequence_of_larger_pictures) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 "
                                  "-pix_fmt yuv420p -c:v libx264 -bf 0");
  avc_clip_t const larger = make_avc_clip("-f lavfi -i testsrc2=size=128x96:rate=25 -frames:v 3 "
                                          "-pix_fmt yuv420p -c:v libx264 -bf 0");
  for (avc_clip_t::packet_t packet : larger.packets_) {
    packet.pts_ += 3 * 3600;
    packet.dts_ += 3 * 3600;
    clip.packets_.push_back(packet);
  }
  auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
  auto const frames = decode_all(*decoder);
  ASSERT_EQ(frames.size(), 7u);
  for (std::size_t i = 0; i != 6; ++i) {
    EXPECT_EQ(frames[i].width_, i < 3 ? 64u : 128u) << i;
    EXPECT_EQ(frames[i].pts_, i * 3600) << i;
  }
}

// The header's video signal type reaches the session and every frame, for
// the filters and encoders.
TEST_F(video_decoder_avc_mfx_test, header_range_reaches_the_session) {
  for (auto [format, full] : {std::pair{"yuvj420p", true}, {"yuv420p", false}}) {
    avc_clip_t const clip = make_avc_clip(std::string("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 1 ") +
                                          "-c:v libx264 -pix_fmt " + format);
    session_->set_video_full_range(!full);
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
    auto const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].full_range_, full) << format;
    EXPECT_EQ(session_->video_full_range(), full) << format;
  }
}

// The decoding library's messages about damaged slices come through the
// request's log: each at debug level when the context logs debug, named with
// the library's own level, and one warning with their count when the decoder
// goes.
TEST_F(video_decoder_avc_mfx_test, library_messages_reach_the_request_log) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 1 "
                                  "-pix_fmt yuv420p -c:v libx264");
  uint32_t seed = 1;
  for (int i = 1; i <= 200; ++i) {
    std::vector<uint8_t> unit{0, 0, 0, 1, 9, 0xf0, 0, 0, 1, 0x41};  // delimiter, then a slice of noise
    // Once, a unit whose forbidden bit is set: the library only warns about it.
    if (i == 1) unit.insert(unit.begin() + 6, {0, 0, 1, 0xe6, 0x11, 0x22, 0x33});
    for (int b = 0; b != 11; ++b) {
      seed = seed * 1103515245 + 12345;
      unit.push_back(static_cast<uint8_t>(seed >> 16));
    }
    // The slice names picture parameter set 0, which the track has given:
    // the library reads it.
    unit[unit.size() - 11] |= 0xe0;
    clip.packets_.push_back({unit, 3600 * i, 3600 * i, false});
  }
  for (int32_t verbose : {3, 0}) {
    log_.context_.verbose_ = verbose;
    log_.take_lines();
    {
      auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
      decode_all(*decoder);
    }
    std::vector<std::string> per_message, summary;
    std::size_t warnings = 0, errors = 0;
    for (std::size_t i = 0; i != log_.lines_.size(); ++i) {
      std::string const& line = log_.lines_[i];
      if (line.rfind("video_decoder_avc_mfx: decoder: ", 0) == 0) {
        per_message.push_back(line);
        EXPECT_EQ(log_.levels_[i], LOG_LEVEL_DEBUG);
        warnings += line.rfind("video_decoder_avc_mfx: decoder: warning: Invalid NAL unit", 0) == 0;
        errors += line.rfind("video_decoder_avc_mfx: decoder: error: ", 0) == 0;
      }
      if (line.rfind("video_decoder_avc_mfx: the decoder reported ", 0) == 0) {
        summary.push_back(line);
        EXPECT_EQ(log_.levels_[i], LOG_LEVEL_WARNING);
      }
    }
    ASSERT_EQ(summary.size(), 1u) << verbose;
    uint64_t const count = std::stoull(summary[0].substr(summary[0].find("reported ") + 9));
    EXPECT_GT(count, 200u);
    EXPECT_NE(summary[0].find(" messages about the stream, the first: "), std::string::npos) << summary[0];
    // The library's own text is written at debug level only: the summary
    // says what it means.
    if (verbose >= 3) {
      ASSERT_FALSE(per_message.empty());
      std::string const text = per_message[0].substr(per_message[0].find(": ", 32) + 2);
      EXPECT_EQ(summary[0].find(text), std::string::npos) << summary[0];
      EXPECT_NE(summary[0].find("the first: a NAL unit of a type the decoder does not take, skipped"), std::string::npos)
          << summary[0];
    }
    EXPECT_EQ(per_message.size(), verbose >= 3 ? count : 0u) << verbose;
    if (verbose >= 3) {
      EXPECT_EQ(warnings, 1u);
      EXPECT_GT(errors, 100u);
    }
  }
}

// A Media SDK that keeps asking for data while bytes remain at the end, or
// that stays busy, ends the request instead of holding its worker.
TEST(video_decoder_avc_mfx, stuck_media_sdk_ends_the_request) {
  static mfxStatus answer;
  mfx_dispatch_table_t table = mfx_dispatcher_table();
  table.MFXVideoDECODE_DecodeFrameAsync = [](mfxSession s, mfxBitstream* bs, mfxFrameSurface1* work,
                                             mfxFrameSurface1** out, mfxSyncPoint* sync) {
    if (bs == nullptr || answer == MFX_ERR_NONE)
      return MFXVideoDECODE_DecodeFrameAsync(s, bs, work, out, sync);
    return answer;
  };
  avc_clip_t const clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 "
                                        "-pix_fmt yuv420p -c:v libx264 -bf 0");
  orvex_test::request_context_t log(0);
  auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
  // Nothing comes out: nothing to answer with.
  answer = MFX_ERR_MORE_DATA;
  expect_error([&] { make_mfx_avc1_decoder(session, std::make_unique<avc_clip_source_t>(clip, 0)); }, ORVEX_415,
               "video_decoder_avc_mfx: no picture decodes from the 3 samples sent to the decoder");
  answer = MFX_WRN_DEVICE_BUSY;
  expect_error([&] { make_mfx_avc1_decoder(session, std::make_unique<avc_clip_source_t>(clip, 0)); }, ORVEX_500,
               "video_decoder_avc_mfx: failed to decode frame: hardware device is busy (warning)");
}

// A level_idc the standard does not define, in the samples' own SPS (the
// record keeps the encoder's), limits nothing: the pictures decode as
// ffmpeg decodes them, and the runtime is told of no level; defined levels
// reach it as they are. A runtime that still says it does not support the
// stream is valid AVC it does not decode, said by name (501); any other
// refusal stays the engine's own (500).
TEST(video_decoder_avc_mfx, levels_outside_the_standard_decode_as_ffmpeg_decodes) {
  static std::vector<mfxU16> queried;
  static mfxStatus refusal = MFX_ERR_NONE;
  mfx_dispatch_table_t table = mfx_dispatcher_table();
  table.MFXVideoDECODE_Query = [](mfxSession s, mfxVideoParam* in, mfxVideoParam* out) {
    queried.push_back(in->mfx.CodecLevel);
    return refusal != MFX_ERR_NONE ? refusal : MFXVideoDECODE_Query(s, in, out);
  };
  avc_clip_t const clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 "
                                        "-pix_fmt yuv420p -c:v libx264 -bf 0");
  std::vector<uint8_t> const reference = ffmpeg_pictures(clip);
  auto with_level = [&](uint8_t level) {
    avc_clip_t edited = clip;
    edit_units(edited, 7, [&](std::vector<uint8_t> unit, std::size_t) {
      unit.at(3) = level;  // after the header, profile_idc and the constraint flags
      return unit;
    });
    return edited;
  };
  orvex_test::request_context_t log(0);
  struct {
    uint8_t level;
    mfxU16 told;
  } const rows[] = {{0, 0},   {9, 9},   {10, 10}, {14, 0},  {19, 0},  {26, 0},
                    {29, 0},  {52, 52}, {60, 60}, {62, 62}, {99, 0},  {255, 0}};
  for (auto const& row : rows) {
    SCOPED_TRACE(int{row.level});
    queried.clear();
    auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
    auto decoder = make_mfx_avc1_decoder(session, std::make_unique<avc_clip_source_t>(with_level(row.level), 0));
    std::vector<frame_t> frames;
    for (frame_t f = (*decoder)(); frames.size() != 10; f = (*decoder)()) {
      bool const end = f.empty();
      frames.push_back(std::move(f));
      if (end) break;
    }
    ASSERT_EQ(frames.size(), 4u);
    std::size_t const size = 64 * 48 * 3 / 2;
    ASSERT_EQ(reference.size(), 3 * size);
    for (std::size_t i = 0; i != 3; ++i)
      EXPECT_TRUE(std::equal(frames[i].data_.begin(), frames[i].data_.end(), reference.begin() + i * size)) << i;
    EXPECT_EQ(queried, std::vector<mfxU16>{row.told});
  }
  auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
  auto const open = [&] { make_mfx_avc1_decoder(session, std::make_unique<avc_clip_source_t>(with_level(14), 0)); };
  refusal = MFX_ERR_UNSUPPORTED;
  expect_error(open, ORVEX_NOT_IMPLEMENTED,
               "video_decoder_avc_mfx: the Media SDK does not decode AVC profile 100 level 14 at 64x48: "
               "undeveloped feature");
  refusal = MFX_ERR_INVALID_VIDEO_PARAM;
  expect_error(open, ORVEX_500, "video_decoder_avc_mfx: Can't validate decoding parameters: invalid video parameters");
  refusal = MFX_ERR_NONE;
}

// A picture that the Media SDK hands out at or before its predecessor's
// time takes the earliest time of a sample sent that no picture has taken
// (here its own), or the next sample's, not one squeezed against its
// predecessor; after the last sample, what is left before the end.
TEST(video_decoder_avc_mfx, late_pictures_keep_rising_pts) {
  static int outputs = 0;
  static int moved = 0;
  static int64_t shift = 0;
  mfx_dispatch_table_t table = mfx_dispatcher_table();
  table.MFXVideoDECODE_DecodeFrameAsync = [](mfxSession s, mfxBitstream* bs, mfxFrameSurface1* work,
                                             mfxFrameSurface1** out, mfxSyncPoint* sync) {
    mfxStatus const status = MFXVideoDECODE_DecodeFrameAsync(s, bs, work, out, sync);
    if (status == MFX_ERR_NONE && *out != nullptr && outputs++ == moved)
      (*out)->Data.TimeStamp += static_cast<uint64_t>(shift);
    return status;
  };
  avc_clip_t const clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 "
                                        "-pix_fmt yuv420p -c:v libx264 -bf 0");
  struct {
    int moved;
    int64_t shift;
    std::vector<uint64_t> pts;  // the pictures', then the end's
    char const* first_line;
  } const rows[] = {
      // The third picture comes out before the second: its own time is free.
      {2, -5400, {3000, 6600, 10200, 13800, 17400}, "mapping 4800 to 10200"},
      // The second comes out after the third's time: the third takes the
      // fourth's, and the fourth half of what is left before the end.
      {1, 5400, {3000, 12000, 13800, 15600, 17400}, "mapping 10200 to 13800"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.first_line);
    outputs = 0;
    moved = row.moved;
    shift = row.shift;
    orvex_test::request_context_t log(1);
    auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
    auto decoder = make_mfx_avc1_decoder(session, std::make_unique<avc_clip_source_t>(clip, 3000));
    std::vector<uint64_t> pts;
    for (frame_t f = (*decoder)(); pts.size() != 10; f = (*decoder)()) {
      pts.push_back(f.pts_);
      if (f.empty()) break;
    }
    EXPECT_EQ(pts, row.pts);
    auto const lines = log.take_lines("video_decoder_avc_mfx: output frame pts out of order");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("video_decoder_avc_mfx: output frame pts out of order: ") + row.first_line);
  }
}

// B pictures whose samples carry no composition offsets (presentation
// times equal decode times), with and without B references: every picture
// comes out, in order, at a time of the track's own, one frame or more
// from the one before; the pictures left without one after the last
// sample share the last frame's time before the end, which stays the
// track's.
TEST_F(video_decoder_avc_mfx_test, pictures_of_a_track_without_composition_offsets_keep_distinct_times) {
  struct {
    char const* encode;
    std::ptrdiff_t held_back;  // pictures the reorder delay holds at most
  } const rows[] = {
      {"-bf 2", 2},
      {"-bf 2 -x264-params b-pyramid=none", 2},
      {"-bf 3 -x264-params b-pyramid=normal", 3},
  };
  for (auto const& [encode, held_back] : rows) {
    SCOPED_TRACE(encode);
    avc_clip_t clip = make_avc_clip(std::string("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 16 "
                                                "-pix_fmt yuv420p -c:v libx264 -g 12 ") + encode);
    for (auto& p : clip.packets_) p.pts_ = p.dts_;
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
    std::vector<frame_t> const frames = decode_all(*decoder);
    ASSERT_EQ(frames.size(), 17u);
    uint64_t const last_sample = 15 * 3600, end = 16 * 3600;
    EXPECT_EQ(frames[16].pts_, end);
    for (std::size_t i = 1; i != 17; ++i) {
      EXPECT_GT(frames[i].pts_, frames[i - 1].pts_) << i;
      if (frames[i].pts_ <= last_sample) {
        EXPECT_EQ(frames[i].pts_ % 3600, 0u) << i;
      }
    }
    EXPECT_LE(std::count_if(frames.begin(), frames.end() - 1, [&](frame_t const& f) { return f.pts_ > last_sample; }),
              held_back);
  }
}


// Whether the client has gone, as the request's callback answers: from its
// second question on, and what was done after that.
struct client_t {
  int asks = 0;
  uint64_t samples_after = 0;
  bool gone() const { return asks >= 2; }
  static int32_t ask(void* data) { return ++static_cast<client_t*>(data)->asks >= 2; }
};

// The clip's samples again and again, up to `limit`: a track that ends
// only when its request stops.
class endless_source_t : public sample_source_t {
public:
  endless_source_t(avc_clip_t const& clip, client_t& client, uint64_t limit)
      : clip_(clip), client_(client), first_(clip, 0), limit_(limit) {}

  trak_t const& trak() const override { return first_.trak(); }
  uint64_t get_base_media_decode_time() const override { return 0; }
  optional<full_sample_t> read_sample() override {
    if (read_++ == limit_) throw std::runtime_error("the decoder read every sample it was given");
    if (client_.gone()) ++client_.samples_after;
    optional<full_sample_t> sample = current_->read_sample();
    if (!sample) {
      current_ = std::make_unique<avc_clip_source_t>(clip_, 0);
      sample = current_->read_sample();
    }
    return sample;
  }

private:
  avc_clip_t const& clip_;
  client_t& client_;
  avc_clip_source_t first_;
  std::unique_ptr<avc_clip_source_t> current_ = std::make_unique<avc_clip_source_t>(clip_, 0);
  uint64_t limit_;
  uint64_t read_ = 0;
};

// Each sample of the clip behind 100000 two-byte NAL units of an
// unspecified type, before its slice, and a flood of SEI units in one: the
// pictures are the clip's; and a
// request whose client has gone stops when it is told, asking no more and
// reading no sample more.
TEST_F(video_decoder_avc_mfx_test, a_flood_of_small_units_decodes_and_stops_when_the_client_goes) {
  avc_clip_t clip = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 -pix_fmt yuv420p "
                                  "-c:v libx264 -profile:v baseline -x264-params keyint=1");
  std::vector<std::vector<uint8_t>> const flood(100000, std::vector<uint8_t>{0x1f, 0x80});
  for (auto& packet : clip.packets_) put_first(packet, flood);
  // And 10000 SEI units (user data unregistered, 16 bytes of id) in the
  // second: the first 64 reach the decoder, the rest are left out, said.
  std::vector<uint8_t> sei = {0x06, 0x05, 0x10};
  for (uint8_t b = 0; b != 16; ++b) sei.push_back(b);
  sei.push_back(0x80);
  put_first(clip.packets_[1], std::vector<std::vector<uint8_t>>(10000, sei));
  log_.take_lines();
  {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<avc_clip_source_t>(clip, 0));
    EXPECT_EQ(decode_all(*decoder).size(), 5u);
  }
  EXPECT_EQ(log_.take_lines("video_decoder_avc_mfx: "),
            (std::vector<std::string>{"video_decoder_avc_mfx: sample at decode time 0 (timescale 90000) holds 100001 "
                                      "NAL units the decoder does not use (of types 9, 31), left out",
                                      "video_decoder_avc_mfx: sample at decode time 3600 (timescale 90000) holds "
                                      "10000 SEI units: those past the first 64 are left out",
                                      "video_decoder_avc_mfx: 4 samples with NAL units the decoder does not use "
                                      "left out in all"}));

  client_t client;
  log_.context_.client_gone_data_ = &client;
  log_.context_.client_gone_callback_ = &client_t::ask;
  try {
    auto decoder = make_mfx_avc1_decoder(session_, std::make_unique<endless_source_t>(clip, client, 20000));
    for (;;) (*decoder)();
  } catch (exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_408) << e.what();
  } catch (std::exception const& e) {
    ADD_FAILURE() << e.what();
  }
  log_.context_.client_gone_callback_ = nullptr;
  EXPECT_EQ(client.asks, 2);
  EXPECT_EQ(client.samples_after, 0u);
}

// What the decoding library is given of samples that hold many units: of
// every unit type a picture does not need (delimiters, ends of sequence and
// of stream, filler, data partitions, which it does not decode, reserved and
// unspecified types), none; of SEI units, the first 64 of a sample. The
// pictures are the clip's. A sample of more slices than its picture has
// macroblocks (one more than a picture cut a slice a macroblock), or of data
// partitions only, is left out and named; a track of data-partitioned
// pictures only is valid media that is not decoded.
TEST(video_decoder_avc_mfx, units_no_picture_needs_do_not_reach_the_library) {
  static std::array<uint64_t, 32> types;  // units per type, over all calls
  mfx_dispatch_table_t table = mfx_dispatcher_table();
  table.MFXVideoDECODE_DecodeFrameAsync = [](mfxSession s, mfxBitstream* bs, mfxFrameSurface1* work,
                                             mfxFrameSurface1** out, mfxSyncPoint* sync) {
    if (bs != nullptr && bs->DataLength != 0) {
      std::vector<uint8_t> const bytes(bs->Data + bs->DataOffset, bs->Data + bs->DataOffset + bs->DataLength);
      for (auto const& unit : orvex_test::annexb_units(bytes)) ++types[unit.at(0) & 0x1f];
    }
    return MFXVideoDECODE_DecodeFrameAsync(s, bs, work, out, sync);
  };
  // 64x48: 12 macroblocks, a slice each.
  avc_clip_t const plain = make_avc_clip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 -pix_fmt yuv420p "
                                         "-c:v libx264 -profile:v baseline -x264-params keyint=1:slice-max-mbs=1");
  std::vector<std::vector<uint8_t>> slices;  // of each sample
  for (auto const& packet : plain.packets_)
    for (auto const& unit : orvex_test::annexb_units(packet.annexb_))
      if ((unit[0] & 0x1f) == 5) slices.push_back(unit);
  ASSERT_EQ(slices.size(), 4u * 12u);
  std::vector<uint8_t> sei = {0x06, 0x05, 0x10};
  for (uint8_t b = 0; b != 16; ++b) sei.push_back(b);
  sei.push_back(0x80);

  // (x264's delimiter in each sample is one unit more of type 9.)
  orvex_test::request_context_t log(0);
  auto session = std::make_shared<mfx_session_impl_t>(log.context_, 0, table);
  auto run = [&](avc_clip_t const& clip) {
    types = {};
    std::size_t pictures = 0;
    auto decoder = make_mfx_avc1_decoder(session, std::make_unique<avc_clip_source_t>(clip, 0));
    for (frame_t f = (*decoder)(); !f.empty(); f = (*decoder)()) ++pictures;
    return pictures;
  };
  {
    avc_clip_t clip = plain;
    std::vector<std::vector<uint8_t>> flood;
    for (uint8_t const header : {0x00, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x13, 0x14, 0x1f, 0x62, 0x43, 0x24})
      flood.insert(flood.end(), 500, {header, 0x80, 0x80});
    flood.insert(flood.end(), 500, sei);
    put_first(clip.packets_[1], flood);
    EXPECT_EQ(run(clip), 4u);
    for (uint32_t type = 0; type != 32; ++type) {
      if (type != 1 && type != 5 && type != 6 && type != 7 && type != 8) {
        EXPECT_EQ(types[type], 0u) << type;
      }
    }
    EXPECT_EQ(types[5], 4u * 12u);
    EXPECT_EQ(types[6], 1u + 64u);  // x264's own in the first sample
    EXPECT_EQ(log.take_lines("video_decoder_avc_mfx: "),
              (std::vector<std::string>{"video_decoder_avc_mfx: sample at decode time 3600 (timescale 90000) holds "
                                        "500 SEI units: those past the first 64 are left out",
                                        "video_decoder_avc_mfx: sample at decode time 3600 (timescale 90000) holds "
                                        "6501 NAL units the decoder does not use (of types 0, 2, 3, 4, 9, 10, 11, 12, "
                                        "13, 14, 19, 20, 31), left out"}));
  }
  {
    avc_clip_t clip = plain;
    put_first(clip.packets_[2], {slices[2 * 12]});
    EXPECT_EQ(run(clip), 3u);
    EXPECT_EQ(types[5], 3u * 12u);
    EXPECT_EQ(log.take_lines("video_decoder_avc_mfx: sample"),
              std::vector<std::string>{"video_decoder_avc_mfx: sample at decode time 7200 (timescale 90000) holds 13 "
                                       "slices, more than the 12 macroblocks of its picture, left out"});
  }
  {
    // The slices as data partitions A: left out, and, of every sample, 501.
    avc_clip_t clip = plain;
    auto partition = [](std::vector<uint8_t> unit, std::size_t) {
      unit[0] = static_cast<uint8_t>((unit[0] & 0xe0) | 2);
      return unit;
    };
    avc_clip_t one = plain;
    edit_units(one, 5, [&](std::vector<uint8_t> const& u, std::size_t k) { return k == 2 ? partition(u, k) : u; });
    EXPECT_EQ(run(one), 3u);
    EXPECT_EQ(types[2], 0u);
    EXPECT_EQ(log.take_lines("video_decoder_avc_mfx: sample"),
              std::vector<std::string>{"video_decoder_avc_mfx: sample at decode time 7200 (timescale 90000) holds "
                                       "only data-partitioned slices (NAL unit types 2 to 4), which are not decoded, "
                                       "left out"});
    edit_units(clip, 5, partition);
    expect_error([&] { run(clip); }, ORVEX_NOT_IMPLEMENTED,
                 "video_decoder_avc_mfx: no picture of the track decodes: the sample at decode time 0 (timescale "
                 "90000) holds only data-partitioned slices (NAL unit types 2 to 4), which are not decoded (4 "
                 "samples left out for what is not decoded)");
  }
}

}  // namespace
}  // namespace orvex::video
