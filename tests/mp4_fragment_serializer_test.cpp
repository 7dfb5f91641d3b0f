// Re-fragmenting without transcoding: every track of a file through sample
// source, fragment stream and serializer, checked by independent readers.
#include "mp4_fragment_serializer.hpp"

#include "bucket_test_util.hpp"
#include "http_test_servers.hpp"
#include "independent_readers.hpp"
#include "mp4_chunk_stream.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_uri.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace orvex;
using namespace orvex_test;

namespace {

buckets_ptr_t list_of(std::vector<uint8_t> const& bytes) {
  buckets_ptr_t list = buckets_create();
  push(list.get(), bucket_heap_create(bytes.data(), bytes.size()));
  return list;
}

std::vector<uint32_t> track_ids(mp4_scanner_t const& scanner) {
  buckets_ptr_t const box = scanner.read_box(scanner.moov_);
  moov_i const moov(box.get());
  std::vector<uint32_t> ids;
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak"))) {
    ids.push_back(tkhd_i(*trak_i(*it).tkhd_).get_track_id());
  }
  return ids;
}

// The init segment and every fragment of one serializer, concatenated,
// with each fragment's list checked on the way.
std::vector<uint8_t> serialize(fragment_serializer_t& serializer, std::vector<std::vector<uint8_t>>* fragments) {
  std::vector<uint8_t> out = contents(serializer.init_segment().get());
  while (buckets_ptr_t fragment = serializer.next_fragment()) {
    std::vector<uint8_t> bytes = contents(fragment.get());
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (fragments) fragments->push_back(std::move(bytes));
  }
  return out;
}

void write_file(std::string const& path, std::vector<uint8_t> const& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Per packet: size, hash, and the times in seconds (as exact text).
std::vector<std::string> packets(std::string const& path, std::string const& map) {
  std::istringstream lines(run_command({"ffmpeg", "-v", "error", "-i", path, "-map", map, "-c",
                                        "copy", "-f", "framemd5", "-"})
                               .output);
  std::vector<std::string> kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    // Anything but a packet line (an error message) is kept whole.
    kept.push_back(fields.size() >= 6 ? fields[4] + fields[5] : line);
  }
  return kept;
}

// ffprobe's decode and presentation times of one stream in seconds, each
// counted from its first value: durations and reordering must agree; the
// constant shift between the two comes from how the loader folds the
// input's edit list and is not the serializer's.
std::vector<std::string> times(std::string const& path, std::string const& stream) {
  std::vector<std::string> t;
  double first_dts = 0;
  double first_pts = 0;
  for (auto const& p : ffprobe_sections(path, "packet", "dts_time,pts_time", {"-select_streams", stream})) {
    double const dts = std::stod(p.at("dts_time"));
    double const pts = std::stod(p.at("pts_time"));
    if (t.empty()) {
      first_dts = dts;
      first_pts = pts;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.6f/%.6f", dts - first_dts, pts - first_pts);
    t.push_back(text);
  }
  return t;
}

}  // namespace

TEST(fragment_serializer, refragments_every_track_byte_for_byte) {
  temp_dir_t const dir;
  std::string const fixtures = ORVEX_FIXTURES_DIR;
  for (std::string const name : {"av_progressive.mp4", "av_fragmented.mp4", "sample_entries/hvc1.mp4",
                                 "sample_entries/av01.mp4", "sample_entries/ac-3.mp4",
                                 "sample_entries/ec-3.mp4", "sample_entries/vp09.mp4"}) {
    std::string const input = fixtures + "/" + name;
    request_context_t request;
    mp4_scanner_t const scanner(request.context_, list_of(temp_dir_t::read_file(input)));
    std::vector<uint32_t> const ids = track_ids(scanner);
    for (std::size_t stream = 0; stream != ids.size(); ++stream) {
      SCOPED_TRACE(name + " track " + std::to_string(ids[stream]));
      time_range_t span(0, UINT64_MAX);
      // No media URL: the data references stay self-contained, so the
      // fragments carry their samples.
      sample_table_t table = load_samples(request.context_, scanner, ids[stream], url_t(), span);
      bool const video = table.trak_.mdia_.hdlr_.handler_type_ == fourcc("vide");
      uint32_t const timescale = table.trak_.mdia_.mdhd_.timescale_;
      fragment_serializer_t serializer(create_fragment_samples_source(std::move(table)), frac64_t(2, 1));
      std::vector<std::vector<uint8_t>> fragments;
      std::vector<uint8_t> const out = serialize(serializer, &fragments);
      std::string const output = dir.file("out.mp4");
      write_file(output, out);
      if (getenv("KEEP_OUT")) write_file("/tmp/x/serialized_" + std::to_string(stream) + ".mp4", out);

      EXPECT_EQ(packets(output, "0:0"), packets(input, "0:" + std::to_string(stream)));
      EXPECT_EQ(times(output, "0"), times(input, std::to_string(stream)));
      // Every fragment starts with a sync sample and lasts about 2 s.
      for (std::size_t i = 0; i != fragments.size(); ++i) {
        std::vector<uint8_t> const& f = fragments[i];
        box_reader const r(f.data(), f.size());
        moof_i const moof(*box_reader::find(r.begin(), r.end(), fourcc("moof")));
        traf_i const traf(*moof.traf_);
        tfhd_i const tfhd(*traf.tfhd_);
        trun_i const trun(*traf.trun_);
        uint32_t const first_flags = trun.has(TRUN_FIRST_SAMPLE_FLAGS) ? trun.get_first_sample_flags()
                                     : trun.has(TRUN_SAMPLE_FLAGS)   ? trun.get_sample_flags(0)
                                                                     : tfhd.get_default_sample_flags();
        if (video) {
          EXPECT_TRUE(is_sync_sample_flags(first_flags)) << "fragment " << i;
        }
        uint64_t duration = 0;
        for (uint32_t s = 0; s != trun.size(); ++s) {
          duration += trun.has(TRUN_SAMPLE_DURATION) ? trun.get_sample_duration(s)
                                                     : tfhd.get_default_sample_duration();
        }
        if (i + 1 != fragments.size()) {
          EXPECT_GE(duration * 10, 19u * timescale) << "fragment " << i;
          EXPECT_LE(duration, 3u * timescale) << "fragment " << i;
        }
      }
      command_result_t const probe = run_command({"ffprobe", "-v", "warning", output});
      EXPECT_EQ(probe.output, "") << probe.output;
      if (auto const mp4box = mp4box_check(output)) {
        EXPECT_EQ(mp4box->status, 0) << mp4box->output;
      }
      command_result_t const gst = video && name.find("av_") == 0
                                       ? gstreamer_decode_h264(output)
                                       : run_command({"gst-launch-1.0", "-q", "filesrc", "location=" + output,
                                                      "!", "qtdemux", "!", "fakesink"});
      EXPECT_EQ(gst.status, 0) << gst.output;
      EXPECT_EQ(gst.output.find("WARN"), std::string::npos) << gst.output;
    }
  }
}

namespace {

// The input arrives in pieces of 16384 bytes; the reader counts them.
struct pieces_reader_t : bucket_stream_reader_t {
  pieces_reader_t(std::vector<uint8_t> bytes, uint64_t* delivered)
      : bytes_(std::move(bytes)), delivered_(delivered) {}
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    uint64_t const n = std::min<uint64_t>({capacity, 16384, bytes_.size() - position_});
    if (n) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *delivered_ += n;
    return n;
  }
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
  uint64_t* delivered_;
};

// The end offset of every movie fragment's data in a fragmented file.
std::vector<uint64_t> fragment_ends(std::vector<uint8_t> const& file) {
  std::vector<uint64_t> ends;
  box_reader const r(file.data(), file.size());
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (box_type(*it) == fourcc("mdat")) ends.push_back((*it).data_ - file.data() + (*it).size_);
  }
  return ends;
}

}  // namespace

// A fragmented file streamed in: the same output as from the file, the
// initialisation segment before any fragment is cut, and no fragment
// reading the input much beyond the chunk after it.
TEST(fragment_serializer, streamed_input) {
  temp_dir_t const dir;
  std::string const input = dir.file("stream.mp4");
  command_result_t const made = run_command(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=10", "-c:v",
       "libx264", "-threads", "1", "-g", "50", "-fflags", "+bitexact", "-flags:v", "+bitexact",
       "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-min_frag_duration", "2000000", input});
  ASSERT_EQ(made.status, 0) << made.output;
  std::vector<uint8_t> const file = temp_dir_t::read_file(input);
  std::vector<uint64_t> const ends = fragment_ends(file);
  ASSERT_GE(ends.size(), 4u);

  // The same source over the whole file in one list.
  request_context_t request;
  fragment_serializer_t from_file(create_streaming_buckets_source(request.context_, list_of(file), 1),
                                  frac64_t(2, 1));
  std::vector<std::vector<uint8_t>> expected;
  std::vector<uint8_t> const whole = serialize(from_file, &expected);

  uint64_t delivered = 0;
  fragment_serializer_t streamed(
      create_streaming_buckets_source(request.context_,
                                      buckets_stream_create(std::make_unique<pieces_reader_t>(file, &delivered)), 1),
      frac64_t(2, 1));
  std::vector<uint8_t> const init = contents(streamed.init_segment().get());
  // Preamble, the first chunk and the header of the box after it, rounded
  // up to the reader's piece.
  EXPECT_LE(delivered, ends[0] + 16384);
  std::vector<uint8_t> out = init;
  for (std::size_t i = 0; buckets_ptr_t fragment = streamed.next_fragment(); ++i) {
    // Fragment i needs the sample after it: chunk i + 1.
    if (i + 1 < ends.size()) {
      EXPECT_LE(delivered, ends[i + 1] + 16384) << i;
    }
    std::vector<uint8_t> const bytes = contents(fragment.get());
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(bytes, expected[i]) << i;
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(out, whole);
  // And the samples are the file's.
  std::string const output = dir.file("streamed_out.mp4");
  write_file(output, out);
  EXPECT_EQ(packets(output, "0:0"), packets(input, "0:0"));
}

// The same track read over HTTP from a local Apache gives the same bytes.
TEST(fragment_serializer, input_over_http) {
  temp_dir_t root;
  std::string const input = std::string(ORVEX_FIXTURES_DIR) + "/av_progressive.mp4";
  std::vector<uint8_t> const file = temp_dir_t::read_file(input);
  write_file(root.file("av.mp4"), file);
  apache_server_t server(root.path_);

  auto const serialized = [](mp4_process_context_t& context, buckets_ptr_t bytes, uint32_t track) {
    mp4_scanner_t const scanner(context, std::move(bytes));
    time_range_t span(0, UINT64_MAX);
    fragment_serializer_t serializer(
        create_fragment_samples_source(load_samples(context, scanner, track, url_t(), span)), frac64_t(2, 1));
    return serialize(serializer, nullptr);
  };
  for (uint32_t track : {1u, 2u}) {
    request_context_t local;
    request_context_t remote;
    EXPECT_EQ(serialized(remote.context_, buckets_file_create(remote.context_, url_t(server.url("/av.mp4")), 0, UINT64_MAX), track),
              serialized(local.context_, list_of(file), track))
        << track;
  }
}
