// The same bytes by a file's load and a stream's chunks (a POST's body):
// one verdict, the same samples. Real media at the edge of the records
// the input's bytes back (silent AAC, the smallest frames real tracks
// hold, fragmented every way the muxers write it), and the damage both
// roads must refuse alike.
#include "mp4_box_stream.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_scanner.hpp"
#include "output_bucket_url.hpp"
#include "transcode/transcode_process.hpp"

#include "box_builder.hpp"
#include "bucket_test_util.hpp"
#include "http_test_servers.hpp"
#include "independent_readers.hpp"
#include "layout_edits.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

using namespace orvex;
using namespace orvex_test;

namespace {

// What a road made of the bytes: the samples and their bytes, or the
// refusal's code and words.
struct verdict_t {
  std::size_t samples = 0;
  uint64_t bytes = 0;
  int code = 0;
  std::string refusal;
  std::string log;
};

std::ostream& operator<<(std::ostream& os, verdict_t const& v) {
  return os << v.samples << " samples of " << v.bytes << " bytes; " << v.code << " " << v.refusal;
}

verdict_t read_all(request_context_t& rc, std::function<sample_source_ptr_t()> const& open) {
  verdict_t v;
  try {
    sample_source_ptr_t const source = open();
    while (optional<full_sample_t> sample = source->read_sample()) {
      ++v.samples;
      v.bytes += buckets_size(sample->take_data().get());
    }
  } catch (orvex::exception const& e) {
    v.code = e.code_;
    v.refusal = e.what();
  }
  for (std::string const& line : rc.take_lines()) v.log += line + "\n";
  return v;
}

// The bytes as a file in `dir`: its path.
std::string as_file(temp_dir_t const& dir, std::vector<uint8_t> const& bytes) {
  std::string const path = dir.file("input.mp4");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Track 1 of the bytes as a GET of a file reads it.
verdict_t by_file(std::vector<uint8_t> const& bytes) {
  temp_dir_t const dir;
  std::string const path = as_file(dir, bytes);
  request_context_t rc;
  return read_all(rc, [&] {
    source_config_t config;
    config.url_ = create_url_from_path(path);
    config.track_id_ = 1;
    return open_sample_source(rc.context_, config);
  });
}

// Track 1 of the bytes as a POST's body.
verdict_t by_stream(std::vector<uint8_t> const& bytes) {
  request_context_t rc;
  return read_all(rc, [&] {
    return create_streaming_buckets_source(rc.context_, buckets_stream_create(std::make_unique<body_reader_t>(bytes)),
                                           1);
  });
}

// Both roads agree, and return the file's verdict.
verdict_t one_verdict(std::vector<uint8_t> const& bytes) {
  verdict_t const file = by_file(bytes);
  verdict_t const stream = by_stream(bytes);
  EXPECT_EQ(file.code, stream.code) << "file: " << file << "\nstream: " << stream;
  // (A stream hands out what came before a refusal.)
  if (file.code == 0) {
    EXPECT_EQ(file.samples, stream.samples) << "file: " << file << "\nstream: " << stream;
    EXPECT_EQ(file.bytes, stream.bytes);
  }
  // A stream names what it refused the same way, behind its own label.
  EXPECT_EQ(file.refusal.empty(), stream.refusal.empty());
  return file;
}

std::size_t packets_of(std::string const& path) {
  auto const s = ffprobe_sections(path, "stream", "nb_read_packets", {"-select_streams", "a", "-count_packets"});
  return s.size() == 1 ? std::stoul(s[0].at("nb_read_packets")) : 0;
}

}  // namespace

// ffmpeg's silent AAC frames are 4 bytes mono and 6 stereo: fragments of
// them (sizes in the tfhd where a fragment's frames share one, else per
// sample), CMAF, the dash muxer's, GStreamer's mp4mux and a movie box all
// load whole, the same by both roads.
TEST(load_roads, silent_audio_loads_whole_by_every_road) {
  struct row_t {
    char const* name;
    char const* layout;  // channels, rate
    int seconds;
    std::vector<std::string> options;  // ffmpeg's, or mp4mux's after "gst"
  };
  auto const every = [](char const* microseconds) {
    return std::vector<std::string>{"-movflags", "empty_moov+default_base_moof", "-frag_duration", microseconds};
  };
  row_t const rows[] = {
      {"a frame a fragment", "mono:48000", 4, every("1")},
      {"1 s", "mono:48000", 30, every("1000000")},
      {"2 s", "mono:48000", 30, every("2000000")},
      {"5 s", "mono:48000", 30, every("5000000")},
      {"a minute", "mono:48000", 65, every("60000000")},
      {"8 kHz 1 s", "mono:8000", 30, every("1000000")},
      {"96 kHz 1 s", "mono:96000", 30, every("1000000")},
      {"stereo 8 kHz 2 s", "stereo:8000", 30, every("2000000")},
      {"stereo 48 kHz a frame", "stereo:48000", 4, every("1")},
      {"stereo 96 kHz 5 s", "stereo:96000", 30, every("5000000")},
      {"CMAF", "mono:48000", 30, {"-movflags", "cmaf", "-frag_duration", "1000000"}},
      {"dash", "mono:48000", 30, {"-f", "dash"}},
      {"mp4mux 1 s", "1:48000", 30, {"gst", "fragment-duration=1000"}},
      {"mp4mux stereo 96 kHz", "2:96000", 30, {"gst", "fragment-duration=2000"}},
      {"movie box 8 kHz", "mono:8000", 30, {}},
      {"movie box 48 kHz", "mono:48000", 30, {}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir_t const dir;
    std::string const out = dir.file("silent.mp4");
    std::string const layout = row.layout;
    std::string const channels = layout.substr(0, layout.find(':'));
    std::string const rate = layout.substr(layout.find(':') + 1);
    if (!row.options.empty() && row.options[0] == "gst") {
      std::string const buffers = std::to_string(row.seconds * std::stoi(rate) / 1024);
      ASSERT_EQ(run_command({"gst-launch-1.0", "-q", "-e", "audiotestsrc", "wave=silence", "samplesperbuffer=1024",
                             "num-buffers=" + buffers, "!", "audio/x-raw,rate=" + rate + ",channels=" + channels, "!",
                             "voaacenc", "!", "aacparse", "!", "mp4mux", row.options[1], "!", "filesink",
                             "location=" + out})
                    .status,
                0);
    } else {
      std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "anullsrc=r=" + rate + ":cl=" + channels, "-t", std::to_string(row.seconds),
                                       "-c:a", "aac"};
      args.insert(args.end(), row.options.begin(), row.options.end());
      bool const dash = !row.options.empty() && row.options[0] == "-f";
      if (dash) {
        // One file of all its segments, beside the manifest.
        args.insert(args.end(), {"-single_file", "1", "-seg_duration", "1", dir.file("silent.mpd")});
      } else {
        args.push_back(out);
      }
      ASSERT_EQ(run_command(args).status, 0);
      if (dash) std::filesystem::rename(dir.file("silent-stream0.mp4"), out);
    }
    std::vector<uint8_t> const bytes = temp_dir_t::read_file(out);
    std::size_t const packets = packets_of(out);
    ASSERT_GT(packets, 100u);
    verdict_t const v = one_verdict(bytes);
    EXPECT_EQ(v.refusal, "");
    EXPECT_EQ(v.samples, packets);
  }
}

namespace {

uint32_t u32_at(std::vector<uint8_t> const& b, std::size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void put_u32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i != 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The top-level box of that type: its offset (the bytes' size when none).
std::size_t top_box(std::vector<uint8_t> const& b, char const* type) {
  std::size_t at = 0;
  while (at + 8 <= b.size() && std::memcmp(&b[at + 4], type, 4) != 0) at += u32_at(b, at);
  return at + 8 <= b.size() ? at : b.size();
}

// ffmpeg's fragmented video of 4 s, a fragment a second, its index (mfra)
// at the end; empty where ffmpeg fails.
std::vector<uint8_t> fragmented_video(temp_dir_t const& dir) {
  std::string const out = dir.file("v.mp4");
  int const status = run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=160x90:rate=25:duration=4", "-c:v", "libx264", "-g", "25",
                                  "-movflags", "frag_keyframe+empty_moov+default_base_moof", out})
                         .status;
  EXPECT_EQ(status, 0);
  return status == 0 ? temp_dir_t::read_file(out) : std::vector<uint8_t>();
}

// The file with its movie box's mvex left out (every box after it moves
// back by the mvex's size; offsets that name them are not mended).
std::vector<uint8_t> without_mvex_box(std::vector<uint8_t> file) {
  std::size_t const moov = top_box(file, "moov");
  std::size_t mvex = moov + 8;
  while (std::memcmp(&file[mvex + 4], "mvex", 4) != 0) mvex += u32_at(file, mvex);
  uint32_t const mvex_size = u32_at(file, mvex);
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(mvex), file.begin() + static_cast<std::ptrdiff_t>(mvex + mvex_size));
  put_u32(file, moov, u32_at(file, moov) - mvex_size);
  return file;
}

}  // namespace

// ffmpeg's fragmented video (an index, mfra, at its end) with its offsets
// gone stale: the movie box's mvex dropped, so every fragment stands 40
// bytes before where the index names it; or a box of 40 bytes put before
// the fragments. The index is the input's own damage either way, and the
// roads agree on it.
TEST(load_roads, an_index_gone_stale_gets_one_verdict) {
  temp_dir_t const dir;
  std::vector<uint8_t> const file = fragmented_video(dir);
  ASSERT_FALSE(file.empty());
  std::size_t const moov = top_box(file, "moov");
  ASSERT_LT(top_box(file, "mfra"), file.size());
  // The mvex is the movie box's last child.
  std::vector<uint8_t> const without_mvex = without_mvex_box(file);
  uint32_t const mvex_size = static_cast<uint32_t>(file.size() - without_mvex.size());
  ASSERT_EQ(mvex_size, 40u);
  std::vector<uint8_t> moved = file;
  std::size_t const moov_end = moov + u32_at(file, moov);
  std::vector<uint8_t> free_box(40, 0);
  put_u32(free_box, 0, 40);
  std::memcpy(&free_box[4], "free", 4);
  moved.insert(moved.begin() + moov_end, free_box.begin(), free_box.end());
  // Without the mvex and its index mended: the fragments as indexed.
  std::vector<uint8_t> mended = without_mvex;
  std::size_t const mfra = top_box(mended, "mfra");
  for (std::size_t tfra = mfra + 8; std::memcmp(&mended[tfra + 4], "tfra", 4) == 0; tfra += u32_at(mended, tfra)) {
    bool const wide = mended[tfra + 8] == 1;
    uint32_t const lengths = u32_at(mended, tfra + 16);
    std::size_t const entry = (wide ? 16 : 8) + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
    uint32_t const entries = u32_at(mended, tfra + 20);
    for (uint32_t k = 0; k != entries; ++k) {
      std::size_t const at = tfra + 24 + k * entry + (wide ? 8 + 4 : 4);  // the offset's low 32 bits
      put_u32(mended, at, u32_at(mended, at) - mvex_size);
    }
  }
  std::size_t const pictures = 100;
  for (auto const& [name, bytes] : {std::pair{"without mvex", without_mvex}, std::pair{"moved", moved}}) {
    SCOPED_TRACE(name);
    verdict_t const v = one_verdict(bytes);
    EXPECT_EQ(v.code, ORVEX_415);
    EXPECT_NE(v.refusal.find(", where none starts"), std::string::npos) << v.refusal;
  }
  for (auto const& [name, bytes] : {std::pair{"as written", file}, std::pair{"without mvex, index mended", mended}}) {
    SCOPED_TRACE(name);
    verdict_t const v = one_verdict(bytes);
    EXPECT_EQ(v.refusal, "");
    EXPECT_EQ(v.samples, pictures);
  }
}

// A fragment whose first box the input ends inside is a recording cut off
// only where the movie box declares fragments (mvex): both roads then leave
// it out; without mvex both refuse it, wherever the fragment stands.
TEST(load_roads, a_fragment_cut_inside_its_first_box_gets_one_verdict) {
  temp_dir_t const dir;
  std::vector<uint8_t> file = fragmented_video(dir);
  ASSERT_FALSE(file.empty());
  file.resize(top_box(file, "mfra"));  // no index to hold the cut against
  std::vector<uint8_t> const without_mvex = without_mvex_box(file);
  // The n-th moof (from 0), cut 20 bytes in: its header whole.
  auto const cut_in_moof = [](std::vector<uint8_t> b, int n) {
    std::size_t at = 0;
    for (int seen = -1; at + 8 <= b.size(); at += u32_at(b, at)) {
      if (std::memcmp(&b[at + 4], "moof", 4) == 0 && ++seen == n) break;
    }
    b.resize(at + 20);
    return b;
  };
  for (int const n : {0, 2}) {
    SCOPED_TRACE("moof " + std::to_string(n));
    verdict_t const declared = one_verdict(cut_in_moof(file, n));
    EXPECT_EQ(declared.code, 0) << declared.refusal;
    EXPECT_EQ(declared.samples, std::size_t(25 * n));
    verdict_t const undeclared = one_verdict(cut_in_moof(without_mvex, n));
    EXPECT_EQ(undeclared.code, ORVEX_PREMATURE_END_OF_BOX);
    EXPECT_NE(undeclared.refusal.find("moof box: its size"), std::string::npos) << undeclared.refusal;
  }
}

// A GET reads a fragmented file from an origin as a stream, a piece at a
// time: its first samples cost the bytes around them, not the whole input
// (here a free box of 1 GiB after the fragments, which a read of the whole
// file would fetch before the first fragment).
TEST(load_roads, a_fragmented_file_is_read_from_an_origin_a_piece_at_a_time) {
  std::ifstream in(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + "empty_moov_no_trailer.mp4", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t const free_size = uint64_t{1} << 30;
  file += std::string{'\x40', '\0', '\0', '\0'} + "free";
  orvex_test::virtual_http_server_t origin(file.size() - 8 + free_size, {{0, file}}, true);
  orvex_test::request_context_t request;
  source_config_t config;
  config.url_ = url_t(origin.url("/long.mp4"));
  sample_source_ptr_t const source = open_sample_source(request.context_, config);
  for (int i = 0; i != 3; ++i) ASSERT_TRUE(source->read_sample());
  // A forward transfer runs ahead of the reader by what the sockets' buffers
  // hold (up to tens of MiB as the kernel grows them on a loaded machine):
  // the bound is far below the input and well above the buffers.
  EXPECT_LT(origin.bytes_sent(), uint64_t{128} << 20);
}

namespace {

// Track 1 of the bytes as the whole file's load reads it.
verdict_t by_load(std::vector<uint8_t> const& bytes) {
  temp_dir_t const dir;
  std::string const path = as_file(dir, bytes);
  request_context_t rc;
  return read_all(rc, [&]() -> sample_source_ptr_t {
    url_t const url = create_url_from_path(path);
    auto scanner = std::make_unique<mp4_scanner_t>(rc.context_, buckets_file_create(rc.context_, url, 0, UINT64_MAX));
    paged_table_t table = load_samples_paged(rc.context_, std::move(scanner), 1, url);
    if (!table.rest_) return create_fragment_samples_source(std::move(table.first_));
    return create_paged_samples_source(rc.context_, std::move(table));
  });
}

}  // namespace


// A box whose size runs past whole fragments after it is damage on every
// road: the whole file's load refuses it before any sample, a GET's stream
// and a POST after the fragments before it, never a clean end with fewer
// samples. ffmpeg's fragments, each led by a styp (its sidx renamed), with
// the size of the third fragment's styp, moof or mdat grown: into the
// fragments after it, to exactly the input's end, or by 2^30; a trailing
// mfra or none. The same file cut inside that fragment keeps the whole
// fragments before it, with the warning, on every road.
TEST(load_roads, a_size_run_past_whole_fragments_is_refused_on_every_road) {
  temp_dir_t const dir;
  std::string const out = dir.file("v.mp4");
  ASSERT_EQ(run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=160x90:rate=25:duration=6", "-c:v", "libx264", "-g", "25", "-movflags",
                         "frag_keyframe+empty_moov+default_base_moof+dash", out})
                .status,
            0);
  std::vector<uint8_t> with_mfra = temp_dir_t::read_file(out);
  std::vector<std::size_t> styps;
  for (std::size_t at = 0; at + 8 <= with_mfra.size(); at += u32_at(with_mfra, at)) {
    if (std::memcmp(&with_mfra[at + 4], "sidx", 4) != 0) continue;
    std::memcpy(&with_mfra[at + 4], "styp", 4);
    styps.push_back(at);
  }
  ASSERT_EQ(styps.size(), 6u);
  std::vector<uint8_t> without_mfra = with_mfra;
  without_mfra.resize(top_box(with_mfra, "mfra"));
  std::size_t const styp = styps[2];
  std::size_t const moof = styp + u32_at(with_mfra, styp);
  std::size_t const mdat = moof + u32_at(with_mfra, moof);
  // Halfway into the last fragment's media data.
  std::size_t last_mdat = 0;
  for (std::size_t at = 0; at + 8 <= without_mfra.size(); at += u32_at(without_mfra, at)) {
    if (std::memcmp(&without_mfra[at + 4], "mdat", 4) == 0) last_mdat = at;
  }
  std::size_t const into_the_last = last_mdat + u32_at(without_mfra, last_mdat) / 2;
  struct row_t {
    char const* name;
    std::size_t at;  // of the box whose size is damaged
    std::function<uint32_t(uint32_t size, std::size_t to_the_end)> size;
  } const rows[] = {
      {"styp into the fragments after it", styp, [](uint32_t s, std::size_t) { return s + 7000; }},
      {"styp to the input's end", styp, [](uint32_t, std::size_t end) { return uint32_t(end); }},
      {"styp past the input's end", styp, [](uint32_t, std::size_t end) { return uint32_t(end + 4000); }},
      {"styp with bit 30", styp, [](uint32_t s, std::size_t) { return s | 1u << 30; }},
      {"moof to the input's end", moof, [](uint32_t, std::size_t end) { return uint32_t(end); }},
      {"mdat to the input's end", mdat, [](uint32_t, std::size_t end) { return uint32_t(end); }},
      {"mdat with bit 30", mdat, [](uint32_t s, std::size_t) { return s | 1u << 30; }},
      // Past the samples of its fragment over the whole ones after it: no
      // box follows where the size ends, as a recording cut off there.
      {"mdat into the last fragment's media data", mdat,
       [&](uint32_t, std::size_t) { return uint32_t(into_the_last - mdat); }},
  };
  for (auto const& [index, base] : {std::pair{"mfra", with_mfra}, std::pair{"no index", without_mfra}}) {
    for (row_t const& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + index);
      std::vector<uint8_t> bytes = base;
      put_u32(bytes, row.at, row.size(u32_at(bytes, row.at), bytes.size() - row.at));
      verdict_t const load = by_load(bytes);
      EXPECT_EQ(load.samples, 0u) << load;
      EXPECT_NE(load.refusal, "") << load;
      for (verdict_t const& road : {by_file(bytes), by_stream(bytes)}) {
        EXPECT_NE(road.refusal, "") << road;
        EXPECT_LE(road.samples, 50u) << road;
        EXPECT_EQ(road.log.find("incomplete fragment"), std::string::npos) << road;
      }
    }
    {
      // A free box before the fragments whose size ends where the fifth
      // one starts.
      SCOPED_TRACE(std::string("free box before the fragments, ") + index);
      std::vector<uint8_t> bytes = base;
      std::size_t const moov = top_box(bytes, "moov");
      std::size_t const movie_end = moov + u32_at(bytes, moov);
      uint8_t const free_box[16] = {0, 0, 0, 16, 'f', 'r', 'e', 'e'};
      bytes.insert(bytes.begin() + std::ptrdiff_t(movie_end), std::begin(free_box), std::end(free_box));
      put_u32(bytes, movie_end, uint32_t(styps[4] + sizeof free_box - movie_end));
      for (verdict_t const& road : {by_load(bytes), by_file(bytes), by_stream(bytes)}) {
        EXPECT_NE(road.refusal.find("free box at offset " + std::to_string(movie_end) + " runs past the boxes after it"),
                  std::string::npos)
            << road;
      }
    }
    SCOPED_TRACE(std::string("cut inside fragment 3, ") + index);
    std::vector<uint8_t> cut = base;
    cut.resize(mdat + 1000);
    for (verdict_t const& road : {by_load(cut), by_file(cut), by_stream(cut)}) {
      EXPECT_EQ(road.refusal, "") << road;
      EXPECT_EQ(road.samples, 50u) << road;
      EXPECT_NE(road.log.find("incomplete fragment left out: " + std::to_string(cut.size() - styp) + " bytes at offset " +
                              std::to_string(styp)),
                std::string::npos)
          << road.log;
    }
  }
}

// A fragment whose media data pass the 32 MiB a stream holds in memory
// (ffmpeg's noise in one fragment of 4 s, about 45 MB) plays as the whole
// file's load plays it: by GET from a file and from an origin, its samples
// read where they lie (the first ones cost a few pieces of the origin, not
// the fragment), and by POST, its media data spooled to disk as they
// arrive. A moof above the bound (its records alone would be held), or a
// fragment of more records than 32 MiB back, is valid media not held here,
// 501 by both roads; media data whose size claims
// more than the file holds while the file's index follows their samples,
// or less, are refused by name on both.
TEST(load_roads, a_fragment_past_32_mib_plays_on_every_road) {
  temp_dir_t const dir;
  std::string const out = dir.file("noise.mp4");
  ASSERT_EQ(run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "nullsrc=size=640x480:rate=25,geq=random(1)*255:128:128", "-t", "4", "-c:v", "libx264",
                         "-preset", "ultrafast", "-crf", "0", "-g", "250", "-movflags",
                         "frag_keyframe+empty_moov+default_base_moof", out})
                .status,
            0);
  std::vector<uint8_t> const file = temp_dir_t::read_file(out);
  std::size_t const moof = top_box(file, "moof");
  std::size_t const mdat = top_box(file, "mdat");
  ASSERT_GT(u32_at(file, mdat), max_stream_box_size);
  ASSERT_LT(top_box(file, "mfra"), file.size());

  verdict_t const load = by_load(file);
  ASSERT_EQ(load.samples, 100u) << load;
  verdict_t const get = by_file(file);
  EXPECT_EQ(get.samples, load.samples) << get;
  EXPECT_EQ(get.bytes, load.bytes);
  {
    virtual_http_server_t origin(file.size(), {{0, std::string(file.begin(), file.end())}}, true);
    request_context_t rc;
    verdict_t const v = read_all(rc, [&] {
      source_config_t config;
      config.url_ = url_t(origin.url("/noise.mp4"));
      config.track_id_ = 1;
      sample_source_ptr_t source = open_sample_source(rc.context_, config);
      for (int i = 0; i != 3; ++i) EXPECT_TRUE(source->read_sample());
      EXPECT_LT(origin.bytes_sent(), uint64_t{8} << 20);
      return source;
    });
    EXPECT_EQ(v.refusal, "") << v;
    EXPECT_EQ(v.samples + 3, load.samples) << v;
  }
  verdict_t const post = by_stream(file);
  EXPECT_EQ(post.refusal, "") << post;
  EXPECT_EQ(post.samples, load.samples) << post;
  EXPECT_EQ(post.bytes, load.bytes);

  // A free box of 32 MiB at the moof's end: the moof passes the bound.
  std::vector<uint8_t> large_moof = file;
  std::vector<uint8_t> free_box(max_stream_box_size, 0);
  put_u32(free_box, 0, uint32_t(free_box.size()));
  std::memcpy(&free_box[4], "free", 4);
  std::size_t const moof_end = moof + u32_at(file, moof);
  large_moof.insert(large_moof.begin() + static_cast<std::ptrdiff_t>(moof_end), free_box.begin(), free_box.end());
  put_u32(large_moof, moof, u32_at(file, moof) + uint32_t(free_box.size()));
  for (verdict_t const& v : {by_file(large_moof), by_stream(large_moof)}) {
    EXPECT_EQ(v.code, ORVEX_NOT_IMPLEMENTED) << v;
    EXPECT_NE(v.refusal.find("moof box: its size"), std::string::npos) << v;
  }

  std::vector<uint8_t> claims_more = file;
  put_u32(claims_more, mdat, u32_at(file, mdat) | 1u << 30);
  verdict_t const claimed = one_verdict(claims_more);
  EXPECT_EQ(claimed.samples, 0u) << claimed;
  EXPECT_NE(claimed.refusal.find("mdat box at offset " + std::to_string(mdat) + " runs past the end of the input"),
            std::string::npos)
      << claimed;
  EXPECT_NE(by_load(claims_more).refusal, "");
  // One fragment of more records than a fragment may hold, 4-byte samples
  // sized by the tfhd's defaults over 32 MiB of media data: 501 by both
  // roads (a POST spools the media data, then the walk counts the records),
  // before one is made.
  uint32_t const records = uint32_t(records_backed_by(max_stream_box_size)) + 1;
  bytes_t traf = box("tfhd", bytes_t().full(0, 0x020018).u32(1).u32(1).u32(4));
  traf.add(box("trun", bytes_t().full(0, 0x1).u32(records).u32(0)));
  bytes_t const run = box("moof", boxes({box("mfhd", bytes_t().full(0, 0).u32(1)), box("traf", traf)}));
  std::vector<uint8_t> many_records(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(moof));
  many_records.insert(many_records.end(), run.v_.begin(), run.v_.end());
  put_u32(many_records, many_records.size() - 4, uint32_t(run.size() + 8));  // the run's data offset
  bytes_t const data_header = bytes_t().u32(uint32_t(8 + uint64_t(4) * records)).text("mdat");
  many_records.insert(many_records.end(), data_header.v_.begin(), data_header.v_.end());
  many_records.resize(many_records.size() + uint64_t(4) * records);
  verdict_t const many = one_verdict(many_records);
  EXPECT_EQ(many.code, ORVEX_NOT_IMPLEMENTED) << many;
  EXPECT_NE(many.refusal.find("trun box: its sample_count makes the fragment's records more than the 8388608"),
            std::string::npos)
      << many;

  // Media data that claim less: their last bytes read as a box, on both
  // roads alike.
  std::vector<uint8_t> claims_less = file;
  put_u32(claims_less, mdat, u32_at(file, mdat) - 1000);
  EXPECT_NE(one_verdict(claims_less).refusal, "");
}


namespace {

using orvex_test::layout_edits::bytes_v;

// What the samples hold, in order: their bytes and times (from the first
// one's decode time on), folded.
struct stream_print_t {
  std::size_t samples = 0;
  uint64_t hash = 14695981039346656037u;
  int code = 0;
  std::string refusal;
  bool operator==(stream_print_t const&) const = default;
};

std::ostream& operator<<(std::ostream& os, stream_print_t const& p) {
  return os << p.samples << " samples, hash " << p.hash << "; " << p.code << " " << p.refusal;
}

stream_print_t print_of(std::function<sample_source_ptr_t(mp4_process_context_t&)> const& open, uint64_t span = 0) {
  request_context_t rc;
  stream_print_t p;
  auto const fold = [&](uint64_t v) {
    for (int i = 0; i != 8; ++i) p.hash = (p.hash ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211u;
  };
  try {
    sample_source_ptr_t source = open(rc.context_);
    if (span != 0) {
      source = create_seeking_source(rc.context_, std::move(source), span,
                                     std::make_shared<optional<uint64_t>>());
    }
    while (optional<full_sample_t> sample = source->read_sample()) {
      ++p.samples;
      fold(sample->duration_);
      fold(uint64_t(int64_t(sample->cto_)));
      fold(sample->flags_);
      buckets_ptr_t const data = sample->take_data();
      uint64_t const n = buckets_size(data.get());
      uint8_t const* const bytes = n == 0 ? nullptr : buckets_flatten(data.get());
      for (uint64_t i = 0; i != n; ++i) fold(bytes[i]);
    }
    fold(source->get_base_media_decode_time());
  } catch (orvex::exception const& e) {
    p.code = e.code_;
    p.refusal = e.what();
  }
  return p;
}

// A free box of `pad` bytes as the movie box's last child, or right after
// it (`inside` false), at `at`; the offsets the fragments and the index
// state move on with the bytes after it.
bytes_v with_padded_movie(bytes_v const& b, uint64_t pad, bool inside, std::size_t& at) {
  using namespace orvex_test::layout_edits;
  top_box_t const moov = nth(b, "moov", 0);
  at = moov.at + moov.size;
  bytes_v out = b;
  if (inside) put_u32(out, moov.at, moov.size + pad);
  bytes_v free_box = box("free", pad - 8);
  out = insert(out, at, free_box);
  // Base data offsets stated absolutely (ffmpeg without default_base_moof).
  for (top_box_t const& moof : boxes_of(out)) {
    if (moof.type != "moof") continue;
    for (top_box_t const& traf : children_of(out, moof.at)) {
      if (traf.type != "traf") continue;
      for (top_box_t const& tfhd : children_of(out, traf.at)) {
        std::size_t const base = tfhd.type == "tfhd" ? tfhd_field(out, tfhd.at, 0x01) : 0;
        if (base == 0) continue;
        uint64_t const stated = uint64_t(u32_at(out, base)) << 32 | u32_at(out, base + 4);
        if (stated < at) continue;
        put_u32(out, base, (stated + pad) >> 32);
        put_u32(out, base + 4, (stated + pad) & 0xFFFFFFFF);
      }
    }
  }
  return out;
}

}  // namespace

// A fragmented file whose movie box is padded past what a chunk holds (a
// free box inside it, or right after it) gives what the file without its
// padding gives: by GET of the file and through an origin, whole and for a
// span late in it (a jump by the index), the same samples at the same
// times; the origin never sends the padding. Fragments whose tfhd states
// absolute base offsets, relative ones, and a sidx before the fragments.
TEST(load_roads, a_movie_box_padded_past_32_mib_streams_without_its_padding) {
  uint64_t const pad = max_stream_box_size + 4096;
  for (char const* name : {"empty_moov", "base_moof", "cmaf_sidx"}) {
    bytes_v const plain = orvex_test::layout_edits::layout(name);
    temp_dir_t const dir;
    std::string const plain_path = dir.file("plain.mp4");
    std::ofstream(plain_path, std::ios::binary)
        .write(reinterpret_cast<char const*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    auto const by_path = [](std::string const& path) {
      return [path](mp4_process_context_t& context) {
        source_config_t config;
        config.url_ = create_url_from_path(path);
        config.track_id_ = 1;
        return open_sample_source(context, config);
      };
    };
    stream_print_t const whole = print_of(by_path(plain_path));
    ASSERT_EQ(whole.code, 0) << name << ": " << whole;
    ASSERT_GT(whole.samples, 20u);
    uint64_t const span = 40 * 512;  // its fourth fragment of five: a jump by the index where there is one
    stream_print_t const late = print_of(by_path(plain_path), span);
    ASSERT_LT(late.samples, whole.samples);

    for (bool inside : {true, false}) {
      SCOPED_TRACE(std::string(name) + (inside ? ", padded inside" : ", padded after"));
      std::size_t free_at = 0;
      bytes_v const padded = with_padded_movie(plain, pad, inside, free_at);
      std::string const path = dir.file("padded.mp4");
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<char const*>(padded.data()), static_cast<std::streamsize>(padded.size()));
      EXPECT_EQ(print_of(by_path(path)), whole);
      EXPECT_EQ(print_of(by_path(path), span), late);

      std::string const head(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(free_at + 8));
      std::string const tail(padded.begin() + static_cast<std::ptrdiff_t>(free_at + pad), padded.end());
      for (uint64_t at : {uint64_t(0), span}) {
        // An origin that ignores Range gives the same samples too.
        for (bool ranges : {true, false}) {
          virtual_http_server_t origin(padded.size(), {{0, head}, {free_at + pad, tail}}, ranges);
          auto const by_origin = [&](mp4_process_context_t& context) {
            source_config_t config;
            config.url_ = url_t(origin.url("/padded.mp4"));
            config.track_id_ = 1;
            return open_sample_source(context, config);
          };
          EXPECT_EQ(print_of(by_origin, at), at == 0 ? whole : late) << (ranges ? "" : "Range ignored");
          // Header windows may reach into the padding; the stream does not.
          if (ranges) {
            EXPECT_LT(origin.bytes_sent(), uint64_t{1} << 20) << origin.requests() << " requests";
            EXPECT_EQ(orvex_test::bytes_asked_twice(origin.asked()), 0u);
          }
        }
      }
    }
  }
}

// The first samples of such a file cost its first fragment, however many
// follow: through an origin, a few requests, where the whole load it had
// before walked every fragment first. 50 fragments, each with 1 MiB of
// zeros after its samples (served without being held), behind a movie box
// padded past 32 MiB.
TEST(load_roads, a_padded_movie_box_costs_the_first_samples_their_first_fragment) {
  using namespace orvex_test::layout_edits;
  temp_dir_t const dir;
  std::string const out = dir.file("frames.mp4");
  ASSERT_EQ(run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=64x48:rate=25:duration=2", "-c:v", "libx264", "-g", "1", "-movflags",
                         "frag_keyframe+empty_moov+default_base_moof+skip_trailer", out})
                .status,
            0);
  bytes_v const plain = temp_dir_t::read_file(out);
  uint64_t const pad = max_stream_box_size + 4096;
  uint64_t const tail = uint64_t{1} << 20;
  // The file as pieces of real bytes at their offsets, the zeros left out.
  std::vector<virtual_http_server_t::piece_t> pieces;
  uint64_t at = 0;
  std::size_t fragments = 0;
  for (top_box_t const& top : boxes_of(plain)) {
    std::string bytes(plain.begin() + static_cast<std::ptrdiff_t>(top.at),
                      plain.begin() + static_cast<std::ptrdiff_t>(top.at + top.size));
    uint64_t zeros = 0;
    if (top.type == "moov") {
      zeros = pad;
      bytes_v size(4);
      put_u32(size, 0, top.size + pad);
      bytes.replace(0, 4, std::string(size.begin(), size.end()));
      bytes += std::string{char(pad >> 24), char(pad >> 16), char(pad >> 8), char(pad)} + "free";
    } else if (top.type == "mdat") {
      zeros = tail;
      ++fragments;
      bytes_v size(4);
      put_u32(size, 0, top.size + tail);
      bytes.replace(0, 4, std::string(size.begin(), size.end()));
    }
    pieces.push_back({at, bytes});
    at += bytes.size() + zeros - (top.type == "moov" ? 8 : 0);
  }
  ASSERT_EQ(fragments, 50u);
  virtual_http_server_t origin(at, pieces, true);
  request_context_t rc;
  source_config_t config;
  config.url_ = url_t(origin.url("/padded.mp4"));
  config.track_id_ = 1;
  sample_source_ptr_t const source = open_sample_source(rc.context_, config);
  for (int i = 0; i != 3; ++i) ASSERT_TRUE(source->read_sample());
  // The scan's three (its start, the headers past the padding, the tail),
  // and the pieces of the fragments the samples and the one held ahead
  // come from: 53 requests and 99 MB when the file was loaded whole.
  EXPECT_LE(origin.requests(), 10) << origin.bytes_sent() << " bytes";
  EXPECT_LT(origin.bytes_sent(), uint64_t{16} << 20) << origin.requests() << " requests";
  std::size_t samples = 3;
  while (source->read_sample()) ++samples;
  EXPECT_EQ(samples, 50u);
}

// A padded file that must still be loaded whole (its movie box lists the
// first fragment's samples, whose positions count the padding) is walked
// fragment by fragment before its first sample: the walk asks after the
// client as it goes, and stops within two questions' steps once the
// client has gone, by file and through an origin.
TEST(load_roads, a_client_that_leaves_stops_the_load_of_a_padded_file) {
  using namespace orvex_test::layout_edits;
  temp_dir_t const dir;
  std::string const out = dir.file("frames.mp4");
  ASSERT_EQ(run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=64x48:rate=25", "-frames:v", "8000", "-c:v", "libx264", "-g", "25",
                         "-movflags", "frag_every_frame+skip_trailer", out})
                .status,
            0);
  bytes_v const plain = temp_dir_t::read_file(out);
  uint64_t const pad = max_stream_box_size + 4096;
  std::size_t at = 0;
  bytes_v file = with_padded_movie(plain, pad, true, at);
  // The movie box's chunk offsets move on with the media data after it.
  std::size_t const moov = nth(file, "moov", 0).at;
  std::size_t stco = moov;
  while (std::string(file.begin() + stco + 4, file.begin() + stco + 8) != "stco") ++stco;
  ASSERT_LT(stco, at);
  namespace edits = orvex_test::layout_edits;
  for (std::size_t e = 0, at_e = stco + 16; e != edits::u32_at(file, stco + 12); ++e, at_e += 4)
    edits::put_u32(file, at_e, edits::u32_at(file, at_e) + pad);
  std::string const path = dir.file("padded.mp4");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<char const*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::string const head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at + 8));
  std::string const rest(file.begin() + static_cast<std::ptrdiff_t>(at + pad), file.end());
  virtual_http_server_t origin(file.size(), {{0, head}, {at + pad, rest}}, true);

  static uint64_t gone_at;
  for (url_t const& url : {create_url_from_path(path), url_t(origin.url("/padded.mp4"))}) {
    SCOPED_TRACE(url.to_string());
    source_config_t config;
    config.url_ = url;
    config.track_id_ = 1;
    // The steps of the open, the client staying: the scan and the walk.
    uint64_t const start = work_counts.scanner_steps_;
    {
      request_context_t rc;
      sample_source_ptr_t const source = open_sample_source(rc.context_, config);
      ASSERT_TRUE(source->read_sample());
    }
    uint64_t const steps = work_counts.scanner_steps_ - start;
    // Half of them are far more than the bound after the client leaves.
  ASSERT_GT(steps, 6 * mp4_scanner_steps_per_question);
    request_context_t rc;
    rc.context_.client_gone_callback_ = [](void*) -> int32_t { return work_counts.scanner_steps_ >= gone_at ? 1 : 0; };
    gone_at = work_counts.scanner_steps_ + steps / 2;
    try {
      open_sample_source(rc.context_, config);
      ADD_FAILURE() << "the open ran to its end for a client that had gone";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_408) << e.what();
    }
    EXPECT_LE(work_counts.scanner_steps_ - gone_at, 2 * mp4_scanner_steps_per_question);
  }
}
