// Samples of many NAL units, and pictures of a kind the decoder does not
// decode, through a real Apache at its default log level, by GET of a file
// and by POST of it: units no picture needs are left out and the pictures
// all play (as many as ffprobe counts in the input);
// a sample of more slices than its picture has macroblocks, and pictures
// that use slice groups, are left out and named; a track of which no
// picture decodes for its slice groups is answered 501, naming them.
#include "integration/decoder_rows.hpp"
#include "integration/mp4_bytes.hpp"
#include "integration/transcode_server.hpp"

#include "avc_clip_source.hpp"
#include "avc_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using orvex_test::mp4_bytes::box;
using orvex_test::mp4_bytes::bytes_t;
using orvex_test::mp4_bytes::set32;
using orvex_test::mp4_bytes::u32;
using orvex_test::mp4_bytes::with_samples;

// The length-prefixed units of a sample, and back.
std::vector<bytes_t> units_of(bytes_t const& sample) {
  std::vector<bytes_t> units;
  for (std::size_t at = 0; at + 4 <= sample.size(); at += 4 + u32(sample, at))
    units.emplace_back(sample.begin() + std::ptrdiff_t(at + 4), sample.begin() + std::ptrdiff_t(at + 4 + u32(sample, at)));
  return units;
}
bytes_t sample_of(std::vector<bytes_t> const& units) {
  bytes_t sample;
  for (bytes_t const& unit : units) {
    sample.resize(sample.size() + 4);
    set32(sample, sample.size() - 4, uint32_t(unit.size()));
    sample.insert(sample.end(), unit.begin(), unit.end());
  }
  return sample;
}
bool is_slice(bytes_t const& unit) { return (unit.at(0) & 0x1f) == 1 || (unit.at(0) & 0x1f) == 5; }

class transcode_unit_flood_test : public ::testing::Test {
protected:
  static void make(std::vector<std::string> args, std::string const& name) {
    args.push_back(media_->file(name));
    if (!orvex_test::run_ffmpeg(args)) throw std::runtime_error("ffmpeg could not make " + name);
  }
  static bytes_t read(std::string const& name) { return temp_dir_t::read_file(media_->file(name)); }
  static void write(std::string const& name, bytes_t const& b) {
    orvex_test::write_text_file(media_->file(name), std::string(b.begin(), b.end()));
  }
  // The plain clip with sample 3's units passed through `edit`.
  static void flooded(std::string const& name, std::function<void(std::vector<bytes_t>&)> const& edit) {
    write(name, with_samples(read("plain.mp4"), [&](std::size_t k, bytes_t& sample) {
            if (k != 3) return;
            std::vector<bytes_t> units = units_of(sample);
            edit(units);
            sample = sample_of(units);
          }));
  }

  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    // Intra pictures only, CAVLC: a sample left out takes no other picture
    // with it, and a slice names another picture parameter set by its
    // header alone.
    std::vector<std::string> const source = {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25", "-frames:v", "10",
                                             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline",
                                             "-x264-params"};
    make(orvex_test::joined(source, {"keyint=1"}), "plain.mp4");
    // Every picture cut into one slice a macroblock (the 60 of 160x96): as
    // many slices as a picture may have.
    make(orvex_test::joined(source, {"keyint=1:slice-max-mbs=1"}), "mb_slices.mp4");
    // x264's own SEI: its user data, and a recovery point on the pictures
    // where a refresh starts.
    make(orvex_test::joined(source, {"keyint=5:intra-refresh=1"}), "intra_refresh.mp4");
    write("ref.mp4", read("plain.mp4"));

    for (auto const& [name, unit] : std::vector<std::pair<std::string, bytes_t>>{
             {"flood10.mp4", {0x0a}},                // end of sequence
             {"flood11.mp4", {0x0b}},                // end of stream
             {"flood0.mp4", {0x00, 0x80}},           // unspecified
             {"flood2.mp4", {0x62, 0x80, 0x80}},     // data partition A
             {"flood31.mp4", {0x1f, 0x80}}}) {       // unspecified
      bytes_t const u = unit;
      flooded(name, [u](std::vector<bytes_t>& units) { units.insert(units.begin(), flood_count, u); });
    }
    // One SEI unit of 100000 16-byte user-data messages (1.8 MB), and one of
    // three messages as an encoder writes them (user data, a recovery point,
    // user data).
    auto const sei_unit = [](std::size_t messages, bool recovery_point) {
      bytes_t unit = {0x06};
      for (std::size_t m = 0; m != messages; ++m) {
        if (recovery_point && m == 1) {
          unit.insert(unit.end(), {0x06, 0x01, 0x84});  // recovery_frame_cnt 0, exact match
          continue;
        }
        unit.insert(unit.end(), {0x05, 0x10});
        for (uint8_t b = 1; b <= 16; ++b) unit.push_back(b);
      }
      unit.push_back(0x80);
      return unit;
    };
    flooded("sei_messages.mp4", [&](std::vector<bytes_t>& units) { units.insert(units.begin(), sei_unit(100000, false)); });
    flooded("sei_three.mp4", [&](std::vector<bytes_t>& units) { units.insert(units.begin(), sei_unit(3, true)); });
    // The picture's one slice 61 times.
    flooded("slices61.mp4", [](std::vector<bytes_t>& units) {
      for (bytes_t const& unit : units)
        if (is_slice(unit)) {
          units.insert(units.end(), 60, bytes_t(unit));
          return;
        }
    });

    // A picture parameter set 1 of two slice groups (interleaved rows of
    // ten macroblocks), otherwise the clip's.
    bytes_t const plain = read("plain.mp4");
    orvex::avc::avcC_t avcC;
    std::size_t const at = box(plain, "avcC", box(plain, "moov"));
    orvex::avc::avcC_read(avcC, plain.data() + at + 8, u32(plain, at) - 8);
    orvex::avc::pps_t pps = avcC.pps_.at(0);
    pps.pic_parameter_set_id_ = 1;
    pps.num_slice_groups_minus1_ = 1;
    pps.slice_group_map_type_ = 0;
    pps.run_length_minus1_[0] = pps.run_length_minus1_[1] = 9;
    bytes_t const groups_pps = orvex::avc::pps_to_nal(pps, avcC.sps_.at(0));
    // The set in the first sample, and the slices of the samples `uses`
    // naming it.
    auto slice_groups = [&](std::string const& name, bool (*uses)(std::size_t)) {
      write(name, with_samples(plain, [&](std::size_t k, bytes_t& sample) {
              std::vector<bytes_t> units = units_of(sample);
              for (bytes_t& unit : units)
                if (is_slice(unit) && uses(k)) unit = orvex_test::with_pps_id(unit, 1);
              if (k == 0) units.insert(units.begin(), groups_pps);
              sample = sample_of(units);
            }));
    };
    slice_groups("groups_2_and_5.mp4", [](std::size_t k) { return k == 2 || k == 5; });
    slice_groups("groups_all.mp4", [](std::size_t) { return true; });

    orvex_test::make_world_readable(media_->path_);
    server_ = new transcode_server_t(media_->path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
      delete server_;
    }
    delete media_;
  }

  // ffmpeg's count of the pictures a file decodes to.
  static std::string pictures(std::string const& name) {
    auto const streams = orvex_test::ffprobe_sections(media_->file(name), "stream", "nb_read_frames", {"-count_frames"});
    return streams.size() == 1 ? streams[0].at("nb_read_frames") : "no single stream";
  }

  static constexpr std::size_t flood_count = 3000;
  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* transcode_unit_flood_test::media_ = nullptr;
transcode_server_t* transcode_unit_flood_test::server_ = nullptr;

// Each input by both roads: every picture plays but those of the sample
// named.
TEST_F(transcode_unit_flood_test, floods_play_every_picture_and_undecodable_samples_are_named) {
  // ffmpeg decodes every picture of the floods, as of the plain clip.
  for (char const* input : {"flood10.mp4", "flood11.mp4", "flood0.mp4", "flood2.mp4", "flood31.mp4"})
    EXPECT_EQ(pictures(input), "10") << input;
  orvex_test::decoder_rows::row_t const rows[] = {
      {"plain.mp4", "", "", 200, 10, ""},
      // The decoding library says it keeps 32 slices of a picture apart, and
      // decodes them all; its own text stays at debug level.
      {"mb_slices.mp4", "", "", 200, 10, "the first: a picture of more than 32 slices, whose edges between slices may show"},
      {"flood10.mp4", "", "", 200, 10, "holds 3000 NAL units the decoder does not use (of type 10), left out"},
      {"flood11.mp4", "", "", 200, 10, "holds 3000 NAL units the decoder does not use (of type 11), left out"},
      {"flood0.mp4", "", "", 200, 10, "holds 3000 NAL units the decoder does not use (of type 0), left out"},
      {"flood2.mp4", "", "", 200, 10, "holds 3000 NAL units the decoder does not use (of type 2), left out"},
      {"flood31.mp4", "", "", 200, 10, "holds 3000 NAL units the decoder does not use (of type 31), left out"},
      // SEI never changes the pictures decoded: a unit of more messages than
      // a stream holds is left out unread by the decoder, and named.
      {"sei_messages.mp4", "", "", 200, 10,
       "sample at decode time 1536 (timescale 12800) holds an SEI unit of 100000 messages (1800002 bytes), more "
       "than the 64 a unit is given to the decoder with: left out"},
      {"sei_three.mp4", "", "", 200, 10, ""},
      {"intra_refresh.mp4", "", "", 200, 10, ""},
      {"slices61.mp4", "", "", 200, 9,
       "sample at decode time 1536 (timescale 12800) holds 61 slices, more than the 60 macroblocks of its picture, "
       "left out"},
      {"groups_2_and_5.mp4", "", "", 200, 8,
       "sample at decode time 1024 (timescale 12800) uses slice groups (its picture parameter set 1 gives 2), which "
       "are not decoded, left out"},
  };
  orvex_test::decoder_rows::run_rows(*server_, [](char const* name) { return media_->file(name); }, rows);
}

// No picture of the track decodes for its slice groups: the media is valid,
// the engine does not decode it.
TEST_F(transcode_unit_flood_test, a_track_of_slice_group_pictures_only_is_not_implemented) {
  orvex_test::decoder_rows::row_t const row = {"groups_all.mp4", "", "", 501, 0, ""};
  for (bool const by_post : {false, true}) {
    SCOPED_TRACE(by_post ? "by POST" : "by GET");
    std::string log;
    http_answer_t const a = orvex_test::decoder_rows::transcode(
        *server_, [](char const* name) { return media_->file(name); }, row, by_post, log);
    EXPECT_EQ(a.status, 501) << log;
    EXPECT_NE(log.find("no picture of the track decodes: the sample at decode time 0 (timescale 12800) uses slice "
                       "groups (its picture parameter set 1 gives 2), which are not decoded (10 samples left out for "
                       "what is not decoded)"),
              std::string::npos)
        << log;
  }
}

}  // namespace
