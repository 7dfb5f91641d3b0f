// AVC parameter sets as large as valid streams make them (x264's custom
// quantisation matrices, sequence scaling lists, HRD parameters of 32
// schedules), and sets whose ids lie past the tables a stream may have,
// through a real Apache at its default log level, by GET of a file and by
// POST, as input and as reference: the large ones play every picture that
// ffmpeg decodes; ids out of range, and a reference's later sequence
// parameter set whose timing is damaged, are refused by name.
#include "integration/mp4_bytes.hpp"
#include "integration/transcode_server.hpp"

#include "avc_clip_source.hpp"
#include "avc_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::run_ffmpeg;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using orvex_test::mp4_bytes::box;
using orvex_test::mp4_bytes::bytes_t;
using orvex_test::mp4_bytes::set32;
using orvex_test::mp4_bytes::u32;
using orvex_test::mp4_bytes::with_samples;

using orvex::avc::avcC_t;
using orvex::avc::pps_t;
using orvex::avc::sps_t;

// An ffmpeg file (its movie box last) whose record passes through `edit`;
// the boxes around the record follow its size.
bytes_t with_record(bytes_t b, std::function<void(avcC_t&)> const& edit) {
  std::size_t const at = box(b, "avcC", box(b, "moov"));
  std::size_t const size = u32(b, at);
  avcC_t avcC;
  orvex::avc::avcC_read(avcC, b.data() + at + 8, size - 8);
  edit(avcC);
  bytes_t const payload = avcC.get_fourcc_data();
  int64_t const delta = static_cast<int64_t>(payload.size() + 8) - static_cast<int64_t>(size);
  for (char const* parent : {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1"}) {
    std::size_t const p = box(b, parent, box(b, "moov") - 1);
    set32(b, p, static_cast<uint32_t>(u32(b, p) + delta));
  }
  bytes_t out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
  out.resize(out.size() + 8);
  set32(out, at, static_cast<uint32_t>(payload.size() + 8));
  std::copy_n("avcC", 4, out.begin() + static_cast<std::ptrdiff_t>(at + 4));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at + size), b.end());
  if (box(out, "mdat") > box(out, "moov")) throw std::runtime_error("the movie box last expected");
  return out;
}

// The Annex B stream with each SPS passed through `edit`.
bytes_t with_sps(bytes_t const& stream, std::function<void(sps_t&)> const& edit) {
  bytes_t out;
  for (bytes_t unit : orvex_test::annexb_units(stream)) {
    if ((unit.at(0) & 0x1fu) == 7) {
      orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(unit.data(), unit.size());
      sps_t sps = orvex::avc::read_sps(is);
      edit(sps);
      unit = orvex::avc::sps_to_nal(sps);
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// x264's custom matrices (values 4 to 64): the columns alternate, so that
// the entries alternate in the zigzag order the lists are written in, each
// step the longest code such a matrix has. A PPS of some 260 bytes.
char const cqm[] =
    "cqm4i=4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64:cqm8i=4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,6"
    "4,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,6"
    "4,4,64,4,64:cqm4p=64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4:cqm8p=64,4,64,4,64,4,64,4,64,4,64,4,64,4,6"
    "4,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,64,4,6"
    "4,4,64,4,64,4,64,4,64,4";

class transcode_avc_large_sets_test : public ::testing::Test {
protected:
  static void make(std::vector<std::string> args, std::string const& name) {
    args.push_back(media_->file(name));
    if (!run_ffmpeg(args)) throw std::runtime_error("ffmpeg could not make " + name);
  }
  static void write(std::string const& name, bytes_t const& b) {
    orvex_test::write_text_file(media_->file(name), std::string(b.begin(), b.end()));
  }
  static bytes_t read(std::string const& name) { return temp_dir_t::read_file(media_->file(name)); }

  // The base stream with its SPS edited, stored by ffmpeg without
  // re-encoding.
  static void variant(std::string const& name, std::function<void(sps_t&)> const& edit) {
    write(name + ".h264", with_sps(read("base.h264"), edit));
    make({"-framerate", "25", "-i", media_->file(name + ".h264"), "-c", "copy"}, name + ".mp4");
  }

  static void SetUpTestSuite() {
    media_ = new temp_dir_t;
    std::vector<std::string> const source = {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25", "-frames:v", "10",
                                             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0"};
    make(orvex_test::joined(source, {"-profile:v", "main", "-f", "h264"}), "base.h264");
    make(source, "plain.mp4");
    make(orvex_test::joined(source, {"-x264-params", cqm}), "cqm.mp4");
    make(orvex_test::joined(source, {"-x264-params", std::string(cqm) + ":repeat-headers=1"}), "cqm_in_band.mp4");
    // Steps of 128 between entries: the longest codes the lists have.
    variant("scaling", [](sps_t& s) {
      s.profile_idc_ = 100;
      s.seq_scaling_matrix_present_flag_ = 1;
      auto& m = s.scaling_matrix_;
      for (uint32_t i = 0; i != 8; ++i) m.scaling_list_present_flag_[i] = 1;
      for (auto& list : m.scaling_list_4x4_)
        for (std::size_t j = 0; j != list.size(); ++j) list[j] = j % 2 ? 8 : 136;
      for (std::size_t k = 0; k != 2; ++k)
        for (std::size_t j = 0; j != 64; ++j) m.scaling_list_8x8_[k][j] = j % 2 ? 8 : 136;
    });
    variant("hrd32", [](sps_t& s) {
      s.vui_parameters_present_flag_ = 1;
      for (auto* h : {&s.vui_.nal_hrd_, &s.vui_.vcl_hrd_}) {
        h->cpb_cnt_minus1_ = 31;
        for (uint32_t i = 0; i != 32; ++i) {
          h->bit_rate_value_minus1_[i] = 0x40000000u + i;
          h->cpb_size_value_minus1_[i] = 0x7ffffffeu - i;
        }
        h->initial_cpb_removal_delay_length_minus1_ = h->cpb_removal_delay_length_minus1_ = 23;
        h->dpb_output_delay_length_minus1_ = 23;
        h->time_offset_length_ = 24;
      }
      s.vui_.nal_hrd_parameters_present_flag_ = s.vui_.vcl_hrd_parameters_present_flag_ = 1;
    });

    // Ids past the tables, in the record (the set and the PPS on it) and
    // in the first sample.
    write("record_sps40.mp4", with_record(read("plain.mp4"), [](avcC_t& r) {
            r.sps_.at(0).seq_parameter_set_id_ = 40;
            r.pps_.at(0).seq_parameter_set_id_ = 40;
          }));
    write("ref_sps255.mp4", with_record(read("plain.mp4"), [](avcC_t& r) {
            r.sps_.at(0).seq_parameter_set_id_ = 255;
            r.pps_.at(0).seq_parameter_set_id_ = 255;
          }));
    write("in_band_sps200.mp4", with_samples(read("plain.mp4"), [](std::size_t k, bytes_t& sample) {
            if (k != 0) return;
            avcC_t r;
            bytes_t const plain = read("plain.mp4");
            std::size_t const at = box(plain, "avcC", box(plain, "moov"));
            orvex::avc::avcC_read(r, plain.data() + at + 8, u32(plain, at) - 8);
            r.sps_.at(0).seq_parameter_set_id_ = 200;
            bytes_t const nal = orvex::avc::sps_to_nal(r.sps_.at(0));
            bytes_t unit(4);
            set32(unit, 0, static_cast<uint32_t>(nal.size()));
            unit.insert(unit.end(), nal.begin(), nal.end());
            sample.insert(sample.begin(), unit.begin(), unit.end());
          }));
    // A reference whose second SPS (id 1) gives num_units_in_tick 0.
    write("ref_second_tick0.mp4", with_record(read("plain.mp4"), [](avcC_t& r) {
            sps_t second = r.sps_.at(0);
            second.seq_parameter_set_id_ = 1;
            second.vui_parameters_present_flag_ = 1;
            second.vui_.timing_info_present_flag_ = 1;
            second.vui_.num_units_in_tick_ = 0;
            second.vui_.time_scale_ = 50;
            r.sps_.push_back(second);
          }));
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

  static http_answer_t transcode(std::string const& input, std::string const& reference, bool by_post) {
    std::string const encoder = "encoder((" + description_token(media_->file(reference)) + "))";
    if (by_post)
      return curl(server_->url("/t/pipeline_v1(streaming_decoder(1),()," + encoder + ").mp4"),
                  {"--data-binary", "@" + media_->file(input)});
    return curl(server_->url("/t/pipeline_v1(decoder((" + description_token(media_->file(input)) + ")),()," +
                             encoder + ").mp4"));
  }

  // ffmpeg's count of the pictures a file decodes to.
  static std::string pictures(std::string const& path) {
    auto const streams = orvex_test::ffprobe_sections(path, "stream", "nb_read_frames", {"-count_frames"});
    return streams.size() == 1 ? streams[0].at("nb_read_frames") : "no single stream";
  }

  static temp_dir_t* media_;
  static transcode_server_t* server_;
};

temp_dir_t* transcode_avc_large_sets_test::media_ = nullptr;
transcode_server_t* transcode_avc_large_sets_test::server_ = nullptr;

// Each file as the input (with plain.mp4 as reference) and as the reference
// (with plain.mp4 as input), by GET and by POST: every picture that ffmpeg
// decodes from the input plays.
TEST_F(transcode_avc_large_sets_test, large_sets_play_as_input_and_as_reference) {
  struct {
    char const* file;
    std::size_t least;  // the largest set's NAL unit is longer than this
    uint32_t type;
  } const rows[] = {{"cqm.mp4", 200, 8}, {"cqm_in_band.mp4", 200, 8}, {"scaling.mp4", 300, 7}, {"hrd32.mp4", 900, 7}};
  for (auto const& r : rows) {
    // The set is as large as the row says, in the record.
    avcC_t avcC;
    bytes_t const file = read(r.file);
    std::size_t const at = box(file, "avcC", box(file, "moov"));
    orvex::avc::avcC_read(avcC, file.data() + at + 8, u32(file, at) - 8);
    bytes_t const largest = r.type == 7 ? orvex::avc::sps_to_nal(avcC.sps_.at(0))
                                        : orvex::avc::pps_to_nal(avcC.pps_.at(0), avcC.sps_.at(0));
    EXPECT_GT(largest.size(), r.least) << r.file;
    std::string const expected = pictures(media_->file(r.file));
    EXPECT_EQ(expected, "10") << r.file;
    for (bool const as_reference : {false, true}) {
      for (bool const by_post : {false, true}) {
        SCOPED_TRACE(std::string(r.file) + (as_reference ? " as reference" : " as input") +
                     (by_post ? " by POST" : " by GET"));
        std::size_t const from = server_->error_log().size();
        http_answer_t const a =
            as_reference ? transcode("plain.mp4", r.file, by_post) : transcode(r.file, "plain.mp4", by_post);
        EXPECT_EQ(a.status, 200) << server_->error_log().substr(from);
        EXPECT_EQ(a.curl_status, 0);
        std::string const out = media_->file("out.mp4");
        orvex_test::write_text_file(out, a.body);
        EXPECT_EQ(pictures(out), expected);
      }
    }
  }
}

// Ids past the tables, in the record and in band of the input and in the
// reference's record, and a reference's second SPS with damaged timing: 415
// naming what was refused, by either road.
TEST_F(transcode_avc_large_sets_test, ids_out_of_range_and_a_later_sps_are_refused_by_name) {
  struct {
    char const* input;
    char const* reference;
    char const* reason;
  } const rows[] = {
      {"record_sps40.mp4", "plain.mp4", "sequence parameter set id 40 is out of range 0-31"},
      {"in_band_sps200.mp4", "plain.mp4", "sequence parameter set id 200 is out of range 0-31"},
      {"plain.mp4", "ref_sps255.mp4", "sequence parameter set id 255 is out of range 0-31"},
      {"plain.mp4", "ref_second_tick0.mp4",
       "avc1 reference: the VUI's timing gives num_units_in_tick 0 and time_scale 50: neither may be 0 (sequence "
       "parameter set 1, number 2 of the reference's 2)"},
  };
  for (auto const& r : rows) {
    for (bool const by_post : {false, true}) {
      SCOPED_TRACE(std::string(r.input) + " with " + r.reference + (by_post ? " by POST" : " by GET"));
      std::size_t const from = server_->error_log().size();
      http_answer_t const a = transcode(r.input, r.reference, by_post);
      std::string const log = server_->error_log().substr(from);
      EXPECT_EQ(a.status, 415) << log;
      EXPECT_NE(log.find(r.reason), std::string::npos) << log;
      EXPECT_EQ(log.find("ORVEX_500"), std::string::npos) << log;
    }
  }
}

}  // namespace
