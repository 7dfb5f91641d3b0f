// AVC tracks whose parameter sets are many, or come in the samples, and a
// first picture damaged inside one slice, through a real Apache that logs
// at Apache's default level, by GET of a file and by POST: valid tracks
// play every picture (as ffprobe counts them) without a word; what a track
// leaves out is said; damaged sets are refused with the reason.
#include "integration/decoder_rows.hpp"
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

using orvex_test::run_ffmpeg;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using orvex_test::mp4_bytes::box;
using orvex_test::mp4_bytes::bytes_t;
using orvex_test::mp4_bytes::set32;
using orvex_test::mp4_bytes::u32;
using orvex_test::mp4_bytes::with_samples;
using orvex_test::mp4_bytes::edit_units;

bytes_t length_prefixed(bytes_t const& unit) {
  bytes_t out(4);
  set32(out, 0, static_cast<uint32_t>(unit.size()));
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// The inputs, made once per run into a folder the server's user reads.
struct inputs_t {
  temp_dir_t dir;
  std::string file(char const* name) const { return dir.file(name); }

  void make(std::vector<std::string> args, char const* name) const {
    args.push_back(file(name));
    if (!run_ffmpeg(args)) throw std::runtime_error(std::string("ffmpeg could not make ") + name);
  }
  void write(char const* name, bytes_t const& b) const {
    orvex_test::write_text_file(file(name), std::string(b.begin(), b.end()));
  }

  // ffmpeg's raw stream with its parameter sets replaced by `sets` before
  // the first picture, its slices naming picture parameter set pps_of(k) in
  // picture k, `pictures` pictures of it; into an MP4 whose record holds the
  // sets and whose samples hold none.
  void rewritten(char const* name, std::vector<bytes_t> const& sets, std::function<uint32_t(std::size_t)> const& pps_of,
                 std::size_t pictures = 50) const {
    bytes_t out;
    auto const put = [&](bytes_t const& unit) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), unit.begin(), unit.end());
    };
    std::size_t k = 0;
    for (bytes_t const& unit : raw_) {
      uint32_t const type = unit.at(0) & 0x1fu;
      if (type == 7 || type == 8) continue;
      if (k == 0 && out.empty())
        for (bytes_t const& set : sets) put(set);
      if (type == 1 || type == 5) {
        if (k == pictures) break;
        put(orvex_test::with_pps_id(unit, pps_of(k++)));
      } else {
        put(unit);
      }
    }
    std::string const h264 = std::string(name) + ".h264";
    write(h264.c_str(), out);
    make({"-r", "25", "-f", "h264", "-i", file(h264.c_str()), "-c", "copy", "-bsf:v", "filter_units=remove_types=7|8"},
         name);
  }

  inputs_t() {
    std::vector<std::string> const x264 = {"-c:v", "libx264", "-threads", "1", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "25"};
    auto const source = std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=size=160x96:rate=25:duration=2"};
    using orvex_test::joined;
    make(joined(source, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-frames:v", "1"}), "ref.mp4");
    // CAVLC slices, so that a slice names another set by its header alone.
    make(joined(joined(source, x264), {"-profile:v", "baseline", "-f", "h264"}), "raw.h264");
    raw_ = orvex_test::annexb_units(temp_dir_t::read_file(file("raw.h264")));
    orvex::avc::sps_t sps;
    orvex::avc::pps_t pps;
    for (bytes_t const& unit : raw_) {
      orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(unit.data(), unit.size());
      if ((unit.at(0) & 0x1fu) == 7) sps = orvex::avc::read_sps(is);
      if ((unit.at(0) & 0x1fu) == 8) pps = orvex::avc::read_pps(is, {sps});
    }
    // The parameter sets of the clip under other ids: the pictures stay the
    // clip's own.
    auto const sps_nal = [&](uint32_t id) {
      orvex::avc::sps_t s = sps;
      s.seq_parameter_set_id_ = static_cast<uint8_t>(id);
      return orvex::avc::sps_to_nal(s);
    };
    auto const pps_nal = [&](uint32_t id, uint32_t sps_id) {
      orvex::avc::pps_t p = pps;
      p.pic_parameter_set_id_ = static_cast<uint8_t>(id);
      p.seq_parameter_set_id_ = static_cast<uint8_t>(sps_id);
      return orvex::avc::pps_to_nal(p, sps);
    };

    // A record of picture parameter sets 0 and 1, taken in turn.
    rewritten("two_pps.mp4", {sps_nal(0), pps_nal(0, 0), pps_nal(1, 0)}, [](std::size_t k) { return uint32_t(k % 2); });
    // A record of 31 sequence and 255 picture parameter sets (set p on
    // sequence p % 31): each group of pictures on another sequence, its
    // pictures on eight of that sequence's picture parameter sets.
    std::vector<bytes_t> all;
    for (uint32_t id = 0; id != 31; ++id) all.push_back(sps_nal(id));
    for (uint32_t id = 0; id != 255; ++id) all.push_back(pps_nal(id, id % 31));
    rewritten("many_sets.mp4", all, [](std::size_t k) { return uint32_t(k / 25 * 7 % 31 + 31 * (k % 8)); });
    // 26 pictures on picture parameter set 1, which only the first sample
    // gives (in band); the record holds set 0. Once more with a set 1 that
    // names a sequence the track does not give. (Made on set 0: ffmpeg
    // cannot copy slices that name a set it has not met.)
    rewritten("pps0.mp4", {sps_nal(0), pps_nal(0, 0)}, [](std::size_t) { return 0u; }, 26);
    bytes_t const pps0 = temp_dir_t::read_file(file("pps0.mp4"));
    auto const on_pps1 = [&](bytes_t const& first) {
      return with_samples(pps0, [&](std::size_t k, bytes_t& sample) {
        for (uint32_t type : {1u, 5u})
          edit_units(sample, type, [](bytes_t const& slice) { return orvex_test::with_pps_id(slice, 1); });
        if (k == 0) sample.insert(sample.begin(), first.begin(), first.end());
      });
    };
    write("pps1_in_band.mp4", on_pps1(length_prefixed(pps_nal(1, 0))));
    write("pps1_on_sps5.mp4", on_pps1(length_prefixed(pps_nal(1, 5))));

    // Four slices a picture; six bytes in the middle of the first picture's
    // second slice garbled (in place).
    make(joined(joined(source, x264), {"-x264-params", "slices=4"}), "slices.mp4");
    bytes_t damaged = temp_dir_t::read_file(file("slices.mp4"));
    std::size_t at = u32(damaged, box(damaged, "stco", box(damaged, "moov")) + 16);
    for (int slice = 0; slice != 2;) {
      if ((damaged.at(at + 4) & 0x1fu) == 5 && slice++ == 1) {
        std::size_t const middle = at + 4 + u32(damaged, at) / 2;
        for (std::size_t i = middle; i != middle + 6; ++i) damaged.at(i) ^= 0x5a;
        break;
      }
      at += 4 + u32(damaged, at);
    }
    write("damaged_first.mp4", damaged);
    orvex_test::make_world_readable(dir.path_);
  }

  std::vector<bytes_t> raw_;
};

inputs_t const& inputs() {
  static inputs_t const made;
  return made;
}

using orvex_test::decoder_rows::row_t;

row_t const rows[] = {
    {"two_pps.mp4", "", "", 200, 50, ""},
    {"many_sets.mp4", "", "", 200, 50, ""},
    {"pps1_in_band.mp4", "", "", 200, 26, ""},
    {"damaged_first.mp4", "", "", 200, 49,
     "a damaged picture presented at 0 (timescale 12800), before any picture that decodes whole, left out"},
    {"pps1_on_sps5.mp4", "", "", 415, -1, "bytes does not parse: Missing SPS id=5"},
};

class avc_param_sets_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs();
    server_ = new transcode_server_t(inputs().dir.path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    if (server_ == nullptr) return;
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos);
    delete server_;
  }

  static transcode_server_t* server_;
};

transcode_server_t* avc_param_sets_test::server_ = nullptr;

// The valid inputs decode whole by an independent reader.
TEST_F(avc_param_sets_test, valid_inputs_decode_whole_with_ffprobe) {
  for (char const* name : {"two_pps.mp4", "many_sets.mp4", "pps1_in_band.mp4"}) {
    auto const streams =
        orvex_test::ffprobe_sections(inputs().file(name), "stream", "nb_read_frames", {"-count_frames"});
    ASSERT_EQ(streams.size(), 1u) << name;
    EXPECT_EQ(streams[0].at("nb_read_frames"), name == std::string("pps1_in_band.mp4") ? "26" : "50") << name;
  }
}

TEST_F(avc_param_sets_test, every_picture_plays_or_the_track_is_refused_with_the_reason) {
  orvex_test::decoder_rows::run_rows(*server_, [](char const* name) { return inputs().file(name); }, rows);
}

}  // namespace
