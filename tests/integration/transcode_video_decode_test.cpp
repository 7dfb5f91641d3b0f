// Video tracks whose pictures do not all decode, through a real Apache that
// logs at Apache's default level, as users run it, by GET of a file and by
// POST: what plays says at warning level what it left out; a track from
// which no picture comes is refused before the answer starts, with the
// reason.
#include "integration/decoder_rows.hpp"
#include "integration/mp4_bytes.hpp"
#include "integration/transcode_server.hpp"

#include "avc_util.hpp"
#include "bucket_writer.hpp"
#include "mp4_memory_reader.hpp"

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

bytes_t flattened(buckets_ptr_t const& buckets) {
  uint8_t const* const p = orvex::buckets_flatten(buckets.get());
  return bytes_t(p, p + buckets_size(buckets.get()));
}

// An IDR slice that names picture parameter set 256.
bytes_t naming_pps_256(bytes_t const& slice) {
  buckets_ptr_t out = buckets_create();
  {
    orvex::bucket_writer writer(out.get(), 0);
    writer.write_bytes(slice.data(), slice.data() + 1);
    orvex::avc::rewrite_pps_id(slice.data() + 1, slice.data() + slice.size(), 256, writer);
  }
  return flattened(out);
}

// An Annex B stream whose sequence parameter sets claim pictures of
// `width_mbs` x `height_mbs` macroblocks (without a crop).
bytes_t claiming(bytes_t const& stream, uint32_t width_mbs, uint32_t height_mbs) {
  std::vector<std::size_t> starts;  // of each unit, after its start code
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
  bytes_t out;
  for (std::size_t k = 0; k != starts.size(); ++k) {
    std::size_t end = k + 1 != starts.size() ? starts[k + 1] - 3 : stream.size();
    while (k + 1 != starts.size() && end > starts[k] && stream[end - 1] == 0) --end;
    bytes_t unit(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]), stream.begin() + static_cast<std::ptrdiff_t>(end));
    if ((unit.at(0) & 0x1fu) == 7) {
      orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(unit.data(), unit.size());
      orvex::avc::sps_t sps = orvex::avc::read_sps(is);
      sps.pic_width_in_mbs_minus1_ = width_mbs - 1;
      sps.pic_height_in_map_units_minus1_ = height_mbs - 1;
      sps.frame_cropping_flag_ = 0;
      unit = orvex::avc::sps_to_nal(sps);
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// The inputs, made once per run into a folder the server's user reads.
struct inputs_t {
  temp_dir_t dir;
  std::string file(char const* name) const { return dir.file(name); }

  inputs_t() {
    std::vector<std::string> const x264 = {"-c:v", "libx264", "-threads", "1", "-pix_fmt", "yuv420p"};
    auto const source = [](char const* seconds) {
      return std::vector<std::string>{"-f", "lavfi", "-i", std::string("testsrc=size=160x96:rate=25:duration=") + seconds};
    };
    auto const make = [&](std::vector<std::string> args, char const* name) {
      args.push_back(file(name));
      if (!run_ffmpeg(args)) throw std::runtime_error(std::string("ffmpeg could not make ") + name);
    };
    using orvex_test::joined;
    make(joined(joined(source("0.04"), x264), {}), "ref.mp4");
    // A 10 s recording with a group of pictures every 2 s, joined at 3.3 s
    // (a capture started mid-group).
    make(joined(joined(source("10"), x264), {"-g", "50"}), "rec10.mp4");
    make({"-i", file("rec10.mp4"), "-ss", "3.3", "-c", "copy", "-copyinkf"}, "joined.mp4");
    // The same of a recording in open groups, copied from the sync sample
    // before 3.3 s: a seek into it starts at a picture that others before
    // it are presented ahead of.
    make(joined(joined(source("10"), x264), {"-g", "50", "-x264-params", "open-gop=1"}), "open10.mp4");
    make({"-ss", "3.3", "-i", file("open10.mp4"), "-c", "copy", "-copyinkf"}, "joined_open.mp4");
    // A recording in one group, joined after its only IDR picture: ffmpeg
    // writes no sync sample table, so that every sample is one.
    make(joined(joined(source("4"), x264), {"-g", "250"}), "rec4.mp4");
    make({"-i", file("rec4.mp4"), "-ss", "1.3", "-c", "copy", "-copyinkf"}, "joined_no_idr.mp4");
    // A still picture's P pictures alone (P_Skip macroblocks only), every
    // one a sync sample.
    make({"-f", "lavfi", "-i", "color=c=gray:size=160x96:rate=25:duration=12", "-c:v", "libx264", "-threads", "1",
          "-pix_fmt", "yuv420p", "-bf", "0", "-g", "1000"}, "still12.mp4");
    make({"-i", file("still12.mp4"), "-ss", "0.5", "-c", "copy", "-copyinkf"}, "p_skip_sync.mp4");
    make(joined(joined(source("2"), x264), {"-bf", "0", "-g", "100"}), "one_gop.mp4");
    make(joined(joined(source("2"), x264), {"-bf", "0", "-g", "25"}), "two_gops.mp4");
    make(joined(joined(source("2"), x264), {"-x264-params", "keyint=1"}), "intra.mp4");
    make(joined(joined(source("2"), x264), {"-bf", "0", "-bsf:v", "h264_mp4toannexb", "-f", "h264"}), "raw.h264");

    // Sync sample tables that name a P picture first (sample 2), alone or
    // before a group's IDR picture (sample 26).
    auto const stss = [&](char const* from, char const* to, std::vector<uint32_t> const& entries) {
      bytes_t b = temp_dir_t::read_file(file(from));
      std::size_t const at = box(b, "stss", box(b, "moov"));
      if (u32(b, at + 12) != entries.size()) throw std::runtime_error(std::string("stss of ") + from);
      for (std::size_t i = 0; i != entries.size(); ++i) set32(b, at + 16 + 4 * i, entries[i]);
      write(to, b);
    };
    stss("one_gop.mp4", "p_sync.mp4", {2});
    stss("two_gops.mp4", "p_sync_then_idr.mp4", {2, 26});

    bytes_t const intra = temp_dir_t::read_file(file("intra.mp4"));
    write("pps256_some.mp4", with_samples(intra, [](std::size_t s, bytes_t& d) {
            if (s == 4 || s == 5) edit_units(d, 5, naming_pps_256);
          }));
    write("pps256_all.mp4", with_samples(intra, [](std::size_t, bytes_t& d) { edit_units(d, 5, naming_pps_256); }));
    // Sample 3 holds filler data only; the last one two bytes after its
    // last NAL unit.
    write("no_slice.mp4", with_samples(intra, [](std::size_t s, bytes_t& d) {
            if (s == 2) edit_units(d, 5, [](bytes_t u) { u[0] = 12; return u; });
          }));
    write("tail.mp4", with_samples(intra, [](std::size_t s, bytes_t& d) {
            if (s == 49) d.insert(d.end(), {0, 0});
          }));

    // 160x96 slices under sequence parameter sets that claim 4096x2304.
    write("claim.h264", claiming(temp_dir_t::read_file(file("raw.h264")), 256, 144));
    make({"-r", "25", "-f", "h264", "-i", file("claim.h264"), "-c", "copy"}, "claim.mp4");
    orvex_test::make_world_readable(dir.path_);
  }

  void write(char const* name, bytes_t const& b) const {
    orvex_test::write_text_file(file(name), std::string(b.begin(), b.end()));
  }
};

inputs_t const& inputs() {
  static inputs_t const made;
  return made;
}

using orvex_test::decoder_rows::row_t;

row_t const rows[] = {
    // What plays says at warning level what it left out.
    {"joined.mp4", "", "", 200, 150, "left out the 15 pictures before the first sync sample"},
    {"joined_open.mp4", "(64000,76800)", "", 200, 25, ""},
    {"joined_open.mp4", "(51200,64000)", "", 200, 25, ""},
    // The P pictures before the first IDR picture never reach the decoder:
    // our own check names them.
    {"p_sync_then_idr.mp4", "", "", 200, 25,
     "sample at decode time 512 (timescale 12800) starts no picture the decoder can start from (no IDR picture, "
     "recovery point or picture of intra slices only), left out"},
    {"p_sync_then_idr.mp4", "", "", 200, 25, "video_decoder_avc_mfx: 24 samples left out in all"},
    {"pps256_some.mp4", "", "", 200, 48,
     "holds a slice naming picture parameter set 256, out of range (0 to 255), left out"},
    {"no_slice.mp4", "", "", 200, 49, "holds no slice ("},
    {"tail.mp4", "", "", 200, 50, "the last 2 bytes are shorter than a NAL unit's 4-byte length, left out"},
    // A track from which no picture comes is refused with the reason.
    {"p_sync.mp4", "", "", 415, -1,
     "the track holds no picture to decode (49 samples left out, the first: sample at decode time 512 (timescale "
     "12800) starts no picture the decoder can start from"},
    {"joined_no_idr.mp4", "(25600,38400)", "", 415, -1, "starts no picture the decoder can start from"},
    {"p_skip_sync.mp4", "", "", 415, -1, "the track holds no picture to decode (287 samples left out, the first: "},
    {"p_skip_sync.mp4", "", "", 415, -1, "starts no picture the decoder can start from"},
    {"pps256_all.mp4", "", "", 415, -1,
     "the track holds no picture to decode (50 samples left out, the first: sample at decode time 0 (timescale "
     "12800) holds a slice naming picture parameter set 256, out of range (0 to 255), left out)"},
    {"claim.mp4", "", "resize(160,96)", 415, -1,
     "the slices do not fill the first picture of the 4096x2304 pictures their sequence parameter set claims"},
};

class video_decode_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs();
    server_ = new transcode_server_t(inputs().dir.path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos);
    delete server_;
  }

  static transcode_server_t* server_;
};

transcode_server_t* video_decode_test::server_ = nullptr;

TEST_F(video_decode_test, each_track_plays_what_decodes_or_is_refused_with_the_reason) {
  orvex_test::decoder_rows::run_rows(*server_, [](char const* name) { return inputs().file(name); }, rows);
}

}  // namespace
