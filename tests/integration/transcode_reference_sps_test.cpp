// What a sequence parameter set says, read as the standard reads it, through
// a real Apache at its default log level, by GET of a file and by POST:
// valid fields the encoder can carry or drop (an unspecified aspect ratio,
// reserved colour values) play, as input and as reference; a reference the
// encoder cannot take (monochrome, a frame rate below what x264 takes) is
// refused with what it refused before any library opens, and damaged timing
// as damage; no request takes the worker down.
#include "integration/transcode_server.hpp"

#include "avc_util.hpp"
#include "mp4_memory_reader.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::run_ffmpeg;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using bytes_t = std::vector<uint8_t>;
using sps_edit_t = std::function<void(orvex::avc::sps_t&)>;

// The Annex B stream with each SPS passed through `edit`.
bytes_t with_sps(bytes_t const& stream, sps_edit_t const& edit) {
  std::vector<std::size_t> starts;  // of each unit, after its start code
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
  bytes_t out;
  for (std::size_t k = 0; k != starts.size(); ++k) {
    std::size_t end = k + 1 != starts.size() ? starts[k + 1] - 3 : stream.size();
    while (k + 1 != starts.size() && end > starts[k] && stream[end - 1] == 0) --end;
    bytes_t unit(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                 stream.begin() + static_cast<std::ptrdiff_t>(end));
    if ((unit.at(0) & 0x1fu) == orvex::avc::NAL_SPS) {
      orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(unit.data(), unit.size());
      orvex::avc::sps_t sps = orvex::avc::read_sps(is);
      edit(sps);
      unit = orvex::avc::sps_to_nal(sps);
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// NAL HRD parameters of one schedule (x264's kind), or of two.
void nal_hrd(orvex::avc::sps_t& s, uint32_t schedules = 1) {
  auto& hrd = s.vui_.nal_hrd_;
  s.vui_.nal_hrd_parameters_present_flag_ = 1;
  hrd.cpb_cnt_minus1_ = static_cast<uint8_t>(schedules - 1);
  for (uint32_t i = 0; i != schedules; ++i) {
    hrd.bit_rate_value_minus1_[i] = 3124 + i;  // 200 kbit/s at scale 0
    hrd.cpb_size_value_minus1_[i] = 12499;
  }
  hrd.initial_cpb_removal_delay_length_minus1_ = 23;
  hrd.cpb_removal_delay_length_minus1_ = 23;
  hrd.dpb_output_delay_length_minus1_ = 23;
  hrd.time_offset_length_ = 24;
}

void timing(orvex::avc::sps_t& s, uint32_t num_units_in_tick, uint32_t time_scale) {
  s.vui_parameters_present_flag_ = 1;
  s.vui_.timing_info_present_flag_ = 1;
  s.vui_.num_units_in_tick_ = num_units_in_tick;
  s.vui_.time_scale_ = time_scale;
  s.vui_.fixed_frame_rate_flag_ = 1;
}

class transcode_reference_sps_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    // Ten pictures of 160x96 as x264 writes them; every variant below is
    // this stream with its SPS edited, stored by ffmpeg without re-encoding.
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25", "-frames:v", "10", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", "-profile:v", "main", "-bf", "0", "-f", "h264",
                            media_->file("base.h264")}));
    base_ = new bytes_t;
    std::string const text = orvex_test::read_text_file(media_->file("base.h264"));
    base_->assign(text.begin(), text.end());
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25", "-frames:v", "2", "-c:v",
                            "libx264", "-pix_fmt", "gray", "-profile:v", "high", media_->file("gray.mp4")}));
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=161x97:rate=25", "-frames:v", "2", "-c:v",
                            "libx264", "-pix_fmt", "gray", "-profile:v", "high", media_->file("gray_odd.mp4")}));
    orvex_test::make_world_readable(media_->path_);
    server_ = new transcode_server_t(media_->path_);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete base_;
    delete media_;
  }

  // The base stream with its SPS edited, as an MP4 file named name.mp4.
  static std::string variant(std::string name, sps_edit_t const& edit) {
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    std::string const h264 = media_->file(name + ".h264");
    bytes_t const stream = with_sps(*base_, edit);
    orvex_test::write_text_file(h264, std::string(stream.begin(), stream.end()));
    std::string const mp4 = media_->file(name + ".mp4");
    // 25 pictures per second whatever the SPS's timing says (ffmpeg would
    // take its durations from it).
    EXPECT_TRUE(run_ffmpeg({"-framerate", "25", "-i", h264, "-c", "copy", "-bsf:v",
                            "setts=ts=N/(25*TB):duration=1/(25*TB)", "-movflags", "+faststart", mp4}))
        << name;
    orvex_test::make_world_readable(media_->path_);
    return mp4;
  }

  static http_answer_t transcode(std::string const& input, std::string const& reference, bool by_post,
                                 std::string const& filters = "") {
    std::string const rest = ",(" + filters + "),encoder((" + description_token(reference) + "))).mp4";
    if (by_post)
      return curl(server_->url("/t/pipeline_v1(streaming_decoder(1)" + rest),
                  {"-T", input, "-X", "POST", "-H", "Transfer-Encoding: chunked"});
    return curl(server_->url("/t/pipeline_v1(decoder((" + description_token(input) + "))" + rest));
  }

  static temp_dir_t* media_;
  static bytes_t* base_;
  static transcode_server_t* server_;
};

temp_dir_t* transcode_reference_sps_test::media_ = nullptr;
bytes_t* transcode_reference_sps_test::base_ = nullptr;
transcode_server_t* transcode_reference_sps_test::server_ = nullptr;

// Each variant as the input (with the plain stream as reference) and as the
// reference (with the plain stream as input), by GET and by POST: what
// plays gives all ten pictures; what is refused says why.
TEST_F(transcode_reference_sps_test, fields_play_or_are_refused_by_name_as_input_and_as_reference) {
  using orvex::avc::sps_t;
  std::string const plain = variant("plain", [](sps_t&) {});
  struct row_t {
    char const* name;
    sps_edit_t edit;
    int as_reference;  // the status as reference; as input every row plays
    char const* reason = "";
    // Checked in the output when it plays as reference: ffprobe's names.
    char const* primaries = nullptr;
  } const rows[] = {
      {"aspect ratio 255 with sar_width 0", [](sps_t& s) {
         s.vui_parameters_present_flag_ = 1;
         s.vui_.aspect_ratio_info_present_flag_ = 1;
         s.vui_.aspect_ratio_idc_ = 255;
         s.vui_.sar_width_ = 0;
         s.vui_.sar_height_ = 1;
       }, 200},
      {"aspect ratio 255 with sar_height 0", [](sps_t& s) {
         s.vui_parameters_present_flag_ = 1;
         s.vui_.aspect_ratio_info_present_flag_ = 1;
         s.vui_.aspect_ratio_idc_ = 255;
         s.vui_.sar_width_ = 7;
         s.vui_.sar_height_ = 0;
       }, 200},
      // Full range, so that the reference's colour description reaches the encoder.
      {"reserved video format and colour values", [](sps_t& s) {
         s.vui_parameters_present_flag_ = 1;
         s.vui_.video_signal_type_present_flag_ = 1;
         s.vui_.video_format_ = 7;
         s.vui_.video_full_range_flag_ = 1;
         s.vui_.colour_description_present_flag_ = 1;
         s.vui_.colour_primaries_ = 255;
         s.vui_.transfer_characteristics_ = 255;
         s.vui_.matrix_coefficients_ = 255;
       }, 200, "", "unknown"},
      {"video format 6, defined colours", [](sps_t& s) {
         s.vui_parameters_present_flag_ = 1;
         s.vui_.video_signal_type_present_flag_ = 1;
         s.vui_.video_format_ = 6;
         s.vui_.video_full_range_flag_ = 1;
         s.vui_.colour_description_present_flag_ = 1;
         s.vui_.colour_primaries_ = 1;
         s.vui_.transfer_characteristics_ = 1;
         s.vui_.matrix_coefficients_ = 1;
       }, 200, "", "bt709"},
      // One picture in 10.7 million seconds, with NAL HRD parameters.
      {"frame rate far below one per second", [](sps_t& s) {
         timing(s, 268439393, 50);
         nal_hrd(s);
       }, 501, "is below the one picture per second the encoder takes"},
      {"half a picture per second", [](sps_t& s) { timing(s, 1, 1); }, 501,
       "the reference's frame rate of 1/2 pictures per second"},
      // The bounds that still play: one picture per second, and a rate
      // beyond every level, both with HRD parameters.
      {"one picture per second", [](sps_t& s) {
         timing(s, 1, 2);
         nal_hrd(s);
       }, 200},
      {"rate beyond 32-bit terms", [](sps_t& s) {
         timing(s, 1, 0xFFFFFFFF);
         nal_hrd(s);
       }, 200},
      {"odd time scale near 2^32", [](sps_t& s) {
         timing(s, 0x7FFFFFFF, 0xFFFFFFFF);
         nal_hrd(s);
       }, 200},
      {"time_scale 0", [](sps_t& s) { timing(s, 1, 0); }, 415,
       "avc1 reference: the VUI's timing gives num_units_in_tick 1 and time_scale 0: neither may be 0"},
      {"HRD bit rates that do not increase", [](sps_t& s) {
         timing(s, 1, 50);
         nal_hrd(s, 2);
         s.vui_.nal_hrd_.bit_rate_value_minus1_[1] = 3000;
       }, 415, "avc1 reference: NAL HRD parameters: schedule 1's bit_rate_value_minus1 3000 does not exceed"},
  };
  for (auto const& r : rows) {
    std::string const edited = variant(r.name, r.edit);
    for (bool const as_reference : {false, true}) {
      for (bool const by_post : {false, true}) {
        SCOPED_TRACE(std::string(r.name) + (as_reference ? " as reference" : " as input") +
                     (by_post ? " by POST" : " by GET"));
        std::size_t const from = server_->error_log().size();
        http_answer_t const a =
            as_reference ? transcode(plain, edited, by_post) : transcode(edited, plain, by_post);
        int const status = as_reference ? r.as_reference : 200;
        // Damaged timing is not read on the decoder's side: the decoder
        // takes its times from the container.
        EXPECT_EQ(a.status, status) << server_->error_log().substr(from);
        if (status != 200) {
          EXPECT_NE(server_->error_log().find(r.reason, from), std::string::npos)
              << server_->error_log().substr(from);
          continue;
        }
        EXPECT_EQ(a.curl_status, 0);
        std::string const out = media_->file("out.mp4");
        orvex_test::write_text_file(out, a.body);
        auto const frames = orvex_test::ffprobe_sections(out, "stream", "nb_read_frames,color_primaries",
                                                         {"-count_frames"});
        if (frames.size() != 1u) {
          ADD_FAILURE() << "ffprobe finds " << frames.size() << " streams";
          continue;
        }
        EXPECT_EQ(frames.front().at("nb_read_frames"), "10");
        if (as_reference && r.primaries != nullptr) {
          EXPECT_EQ(frames.front().at("color_primaries"), r.primaries);
        }
      }
    }
  }
}

// The input's sequence parameter set inside its samples, in a fragmented
// file as ffmpeg writes it, with another level_idc (the record keeps the
// encoder's): a level the standard does not define limits nothing, so every
// one plays as ffmpeg plays it, by GET and by POST; pictures beyond what
// the runtime decodes under such a level are refused by name (501).
TEST_F(transcode_reference_sps_test, input_levels_outside_the_standard_play) {
  std::string const plain = variant("plain", [](orvex::avc::sps_t&) {});
  // The level byte of each SPS of the samples (after the first media data
  // box header); the one in the record, before it, stays.
  auto with_level = [](std::string const& from, uint8_t level, std::string const& to) {
    std::string file = orvex_test::read_text_file(from);
    std::size_t const avcC = file.find("avcC");
    std::size_t const mdat = file.find("mdat");
    EXPECT_TRUE(avcC != std::string::npos && mdat != std::string::npos && avcC < mdat) << from;
    std::string const head = file.substr(avcC + 4 + 8, 3);  // 0x67, profile_idc, constraint flags
    std::size_t edited = 0;
    for (std::size_t at = file.find(head, mdat); at != std::string::npos; at = file.find(head, at + 1), ++edited)
      file[at + 3] = char(level);
    EXPECT_GE(edited, 1u) << from;
    orvex_test::write_text_file(to, file);
    orvex_test::make_world_readable(media_->path_);
    return to;
  };
  auto fragmented = [](std::string const& h264, std::string const& mp4) {
    EXPECT_TRUE(run_ffmpeg({"-framerate", "25", "-i", h264, "-c", "copy", "-movflags",
                            "frag_keyframe+empty_moov+default_base_moof", mp4}));
    return mp4;
  };
  std::string const base = fragmented(media_->file("base.h264"), media_->file("frag.mp4"));
  for (int const level : {0, 9, 10, 14, 19, 26, 29, 52, 60, 62, 99, 255}) {
    std::string const input = with_level(base, uint8_t(level), media_->file("level" + std::to_string(level) + ".mp4"));
    auto const decoded = orvex_test::ffprobe_sections(input, "stream", "nb_read_frames", {"-count_frames"});
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.front().at("nb_read_frames"), "10") << "ffmpeg on level " << level;
    for (bool const by_post : {false, true}) {
      SCOPED_TRACE("level_idc " + std::to_string(level) + (by_post ? " by POST" : " by GET"));
      std::size_t const from = server_->error_log().size();
      http_answer_t const a = transcode(input, plain, by_post);
      ASSERT_EQ(a.status, 200) << server_->error_log().substr(from);
      EXPECT_EQ(a.curl_status, 0);
      std::string const out = media_->file("out.mp4");
      orvex_test::write_text_file(out, a.body);
      auto const frames = orvex_test::ffprobe_sections(out, "stream", "nb_read_frames", {"-count_frames"});
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames.front().at("nb_read_frames"), "10");
    }
  }
  // Wider than the runtime decodes: named with its size and its level.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=8208x16:rate=25", "-frames:v", "2", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", "-f", "h264", media_->file("wide.h264")}));
  std::string const wide =
      with_level(fragmented(media_->file("wide.h264"), media_->file("wide_frag.mp4")), 255, media_->file("wide255.mp4"));
  for (bool const by_post : {false, true}) {
    SCOPED_TRACE(by_post ? "wide by POST" : "wide by GET");
    std::size_t const from = server_->error_log().size();
    http_answer_t const a = transcode(wide, plain, by_post, "resize(160,96)");
    EXPECT_EQ(a.status, 501) << server_->error_log().substr(from);
    EXPECT_NE(server_->error_log().find("a sequence parameter set of level_idc 255 gives pictures of 8208x16, larger "
                                        "than the largest picture decoded",
                                        from),
              std::string::npos)
        << server_->error_log().substr(from);
  }
}

// A monochrome reference (High profile, chroma_format_idc 0) is refused by
// name before the encoder opens, odd-sized or not, by either road.
TEST_F(transcode_reference_sps_test, monochrome_references_are_refused_by_name) {
  std::string const plain = variant("plain", [](orvex::avc::sps_t&) {});
  for (char const* gray : {"gray.mp4", "gray_odd.mp4"}) {
    for (bool const by_post : {false, true}) {
      SCOPED_TRACE(std::string(gray) + (by_post ? " by POST" : " by GET"));
      std::size_t const from = server_->error_log().size();
      http_answer_t const a = transcode(plain, media_->file(gray), by_post);
      EXPECT_EQ(a.status, 501) << server_->error_log().substr(from);
      EXPECT_NE(server_->error_log().find("monochrome (4:0:0) references are not encoded", from), std::string::npos)
          << server_->error_log().substr(from);
    }
  }
}

}  // namespace
