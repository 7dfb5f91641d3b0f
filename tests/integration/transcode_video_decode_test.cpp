// Video tracks whose pictures do not all decode, through a real Apache that
// logs at Apache's default level, as users run it, by GET of a file and by
// POST: what plays says at warning level what it left out; a track from
// which no picture comes is refused before the answer starts, with the
// reason.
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

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::run_ffmpeg;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using bytes_t = std::vector<uint8_t>;

uint32_t u32(bytes_t const& b, std::size_t at) {
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}
void set32(bytes_t& b, std::size_t at, uint32_t v) {
  for (int i = 0; i != 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The offset of the first box of `type` at or after `from` (a search for its
// type: the files here hold one track and their moov follows their mdat).
std::size_t box(bytes_t const& b, char const* type, std::size_t from = 0) {
  for (std::size_t at = from + 4; at + 4 <= b.size(); ++at)
    if (std::equal(type, type + 4, b.begin() + static_cast<std::ptrdiff_t>(at))) return at - 4;
  throw std::runtime_error(std::string("no ") + type);
}

// An ffmpeg file whose samples pass through `edit` (its index from 0, and
// its bytes, which it may resize): the sample sizes, the chunk offsets and
// the media data's size follow.
bytes_t with_samples(bytes_t b, std::function<void(std::size_t, bytes_t&)> const& edit) {
  std::size_t const moov = box(b, "moov"), mdat = box(b, "mdat");
  if (moov < mdat || u32(b, mdat) == 1) throw std::runtime_error("moov after a 32-bit mdat expected");
  std::size_t const stsz = box(b, "stsz", moov), stsc = box(b, "stsc", moov), stco = box(b, "stco", moov);
  if (u32(b, stsz + 12) != 0) throw std::runtime_error("one size per sample expected");
  std::size_t const samples = u32(b, stsz + 16), chunks = u32(b, stco + 12), runs = u32(b, stsc + 12);
  std::vector<bytes_t> data;
  std::vector<std::size_t> chunk_of;  // each chunk's first sample
  for (std::size_t c = 0, s = 0; c != chunks; ++c) {
    std::size_t per_chunk = 0;
    for (std::size_t r = 0; r != runs && u32(b, stsc + 16 + 12 * r) <= c + 1; ++r) per_chunk = u32(b, stsc + 20 + 12 * r);
    chunk_of.push_back(s);
    std::size_t at = u32(b, stco + 16 + 4 * c);
    for (std::size_t k = 0; k != per_chunk && s != samples; ++k, ++s) {
      std::size_t const size = u32(b, stsz + 20 + 4 * s);
      data.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
  }
  bytes_t out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(mdat + 8));
  for (std::size_t s = 0, c = 0; s != data.size(); ++s) {
    edit(s, data[s]);
    for (; c != chunks && chunk_of[c] == s; ++c) set32(b, stco + 16 + 4 * c, static_cast<uint32_t>(out.size()));
    set32(b, stsz + 20 + 4 * s, static_cast<uint32_t>(data[s].size()));
    out.insert(out.end(), data[s].begin(), data[s].end());
  }
  set32(out, mdat, static_cast<uint32_t>(out.size() - mdat));
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(mdat + u32(b, mdat)), b.end());
  return out;
}

// Each NAL unit (4-byte lengths) of a sample whose type is `type` passed
// through `edit`.
void edit_units(bytes_t& sample, uint32_t type, std::function<bytes_t(bytes_t const&)> const& edit) {
  bytes_t out;
  for (std::size_t at = 0; at + 4 <= sample.size();) {
    std::size_t const size = u32(sample, at);
    bytes_t unit(sample.begin() + static_cast<std::ptrdiff_t>(at + 4),
                 sample.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    if ((unit.at(0) & 0x1fu) == type) unit = edit(unit);
    out.resize(out.size() + 4);
    set32(out, out.size() - 4, static_cast<uint32_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
    at += 4 + size;
  }
  sample = std::move(out);
}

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

struct row_t {
  char const* input;
  char const* span;     // the decoder's time span, "" for the whole track
  char const* filters;
  int status;
  int pictures;         // of a 200
  char const* log;      // the line the request must log; "" none at warning level
};

row_t const rows[] = {
    // What plays says at warning level what it left out.
    {"joined.mp4", "", "", 200, 150, "left out the 15 pictures before the first sync sample"},
    {"joined_open.mp4", "(64000,76800)", "", 200, 25, ""},
    {"joined_open.mp4", "(51200,64000)", "", 200, 25, ""},
    {"p_sync_then_idr.mp4", "", "", 200, 25, "24 of the 49 samples sent to the decoder gave no picture, left out"},
    {"pps256_some.mp4", "", "", 200, 48,
     "holds a slice naming picture parameter set 256, out of range (0 to 255), left out"},
    {"no_slice.mp4", "", "", 200, 49, "holds no slice ("},
    {"tail.mp4", "", "", 200, 50, "the last 2 bytes are shorter than a NAL unit's 4-byte length, left out"},
    // A track from which no picture comes is refused with the reason.
    {"p_sync.mp4", "", "", 415, -1,
     "no sync sample starts a picture the decoder can decode (the first, sample at decode time 512 (timescale "
     "12800), holds no IDR picture)"},
    {"joined_no_idr.mp4", "(25600,38400)", "", 415, -1, "no sync sample starts a picture the decoder can decode"},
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

  // The answer to the row by GET of the file or by POST, and the lines of
  // the log it added.
  http_answer_t transcode(row_t const& row, bool post, std::string& log) {
    std::string const input = inputs().file(row.input);
    std::string const span = *row.span != '\0' ? std::string(",") + row.span : std::string();
    std::string const rest = "),(" + std::string(row.filters) + "),encoder((" +
                             description_token(inputs().file("ref.mp4")) + ")))";
    std::string const pipeline = post ? "pipeline_v1(streaming_decoder(1" + span + rest
                                      : "pipeline_v1(decoder((" + description_token(input) + ")" + span + rest;
    std::vector<std::string> extra;
    if (post) extra = {"--data-binary", "@" + input};
    std::size_t const before = server_->error_log().size();
    http_answer_t answer = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    log = server_->error_log().substr(before);
    return answer;
  }

  static transcode_server_t* server_;
};

transcode_server_t* video_decode_test::server_ = nullptr;

TEST_F(video_decode_test, each_track_plays_what_decodes_or_is_refused_with_the_reason) {
  temp_dir_t out;
  for (row_t const& row : rows) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(std::string(row.input) + " " + row.span + (post ? " by POST" : " by GET"));
      std::string log;
      http_answer_t const a = transcode(row, post, log);
      EXPECT_EQ(a.status, row.status) << log;
      // A row without a line plays whole: nothing to warn of.
      if (*row.log == '\0') {
        EXPECT_EQ(log.find(":warn]"), std::string::npos) << log;
      }
      EXPECT_NE(log.find(row.log), std::string::npos) << log;
      EXPECT_EQ(log.find("ORVEX_500"), std::string::npos) << log;
      if (row.status != 200) {
        EXPECT_NE(log.find("returned: ORVEX_415 video_decoder_avc_mfx: "), std::string::npos) << log;
        continue;
      }
      EXPECT_EQ(a.curl_status, 0) << log;
      std::string const file = out.file("out.mp4");
      orvex_test::write_text_file(file, a.body);
      auto const streams = orvex_test::ffprobe_sections(file, "stream", "nb_read_frames", {"-count_frames"});
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(row.pictures));
    }
  }
}

}  // namespace
