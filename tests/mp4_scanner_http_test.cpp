// A remote input is read as far as the loaded samples need it, not fetched
// whole: scanning reads box headers a window at a time, skipped boxes are
// never fetched, and what the samples need is held only while they are read.
#include "mp4_scanner.hpp"

#include "http_test_servers.hpp"
#include "independent_readers.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace orvex;
using orvex_test::virtual_http_server_t;

uint32_t get_u32(std::string const& s, std::size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

void put_u32(std::string& s, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// The fixture's top-level boxes (ftyp, moov, free, mdat) with a 'free' box
// of `gap` bytes after the ftyp: the movie box's chunk offsets moved along.
struct spread_file_t {
  explicit spread_file_t(uint64_t gap) : gap_(gap) {
    std::ifstream in(std::string(ORVEX_FIXTURES_DIR) + "/video_only.mp4", std::ios::binary);
    std::string const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t const ftyp = get_u32(file, 0);
    std::string rest = file.substr(ftyp);
    std::size_t const stco = rest.find("stco");
    uint32_t const count = get_u32(rest, stco + 8);
    for (uint32_t i = 0; i < count; ++i) put_u32(rest, stco + 12 + 4 * i, uint32_t(get_u32(rest, stco + 12 + 4 * i) + gap));
    std::string head = file.substr(0, ftyp) + std::string(8, '\0');
    put_u32(head, ftyp, uint32_t(gap));
    head.replace(ftyp + 4, 4, "free");
    pieces_ = {{0, head}, {ftyp + gap, rest}};
    size_ = ftyp + gap + rest.size();
    std::size_t const mdat = rest.find("mdat") - 4;
    media_ = rest.substr(mdat + 8, get_u32(rest, mdat) - 8);
  }
  uint64_t gap_;
  uint64_t size_ = 0;
  std::vector<virtual_http_server_t::piece_t> pieces_;
  std::string media_;  // the mdat's payload: the samples, in order
};

// Loads track 1 as a transcode request does and reads every sample's bytes,
// calling `after` once each sample's bytes have been read and dropped.
template <typename F>
std::string read_all_samples(mp4_process_context_t& context, url_t const& url, F after) {
  mp4_scanner_t const scanner(context, buckets_file_create(context, url, 0, UINT64_MAX));
  time_range_t span(0, UINT64_MAX);
  sample_source_ptr_t source = create_fragment_samples_source(load_samples(context, scanner, 1, url, span));
  std::string bytes;
  while (optional<full_sample_t> sample = source->read_sample()) {
    {
      buckets_ptr_t const data = sample->take_data();
      uint64_t const size = buckets_size(data.get());
      uint8_t const* const first = buckets_flatten(data.get());
      bytes.append(reinterpret_cast<char const*>(first), size);
    }
    after();
  }
  return bytes;
}

std::string read_all_samples(mp4_process_context_t& context, url_t const& url) {
  return read_all_samples(context, url, [] {});
}

// The fixture's 100 samples grown to `sample_size` bytes each (zeros), in the
// one chunk where they were.
struct grown_file_t {
  explicit grown_file_t(uint32_t sample_size) {
    std::ifstream in(std::string(ORVEX_FIXTURES_DIR) + "/video_only.mp4", std::ios::binary);
    std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t const stsz = head.find("stsz");
    uint32_t const count = get_u32(head, stsz + 12);
    for (uint32_t i = 0; i < count; ++i) put_u32(head, stsz + 16 + 4 * i, sample_size);
    std::size_t const mdat = head.find("mdat") - 4;
    media_size_ = uint64_t(count) * sample_size;
    put_u32(head, mdat, uint32_t(8 + media_size_));
    head.resize(mdat + 8);
    pieces_ = {{0, head}};
    size_ = head.size() + media_size_;
  }
  uint64_t size_ = 0;
  uint64_t media_size_ = 0;
  std::vector<virtual_http_server_t::piece_t> pieces_;
};

uint64_t total_read(mp4_process_context_t& context, url_t const& url) {
  std::string value;
  get_handler_io(*context.handler_io_cache_, url)->get_property("total_read", value);
  return std::stoull(value);
}

TEST(mp4_scanner_http, a_remote_input_is_fetched_as_far_as_its_samples_need) {
  // 256 MiB that no step needs lie between the file type and the movie box.
  spread_file_t const file(uint64_t(256) << 20);
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "Range honoured" : "Range ignored");
    virtual_http_server_t origin(file.size_, file.pieces_, ranges);
    orvex_test::request_context_t request;
    url_t const url(origin.url("/spread.mp4"));
    EXPECT_EQ(read_all_samples(request.context_, url), file.media_);
    // Kept: the first window, the window at the movie box, nothing of the gap.
    EXPECT_LT(total_read(request.context_, url), uint64_t(1) << 20);
    if (ranges) {
      EXPECT_LT(origin.bytes_sent(), uint64_t(1) << 20);
    } else {
      // An origin that ignores Range sends everything before the bytes
      // asked for: the gap passes through for the movie box and again for
      // the samples, never kept (transfers ended early leave what the
      // socket buffers took on top).
      EXPECT_LT(origin.bytes_sent(), 2 * file.size_ + file.size_ / 4);
    }
  }
}


TEST(mp4_scanner_http, sample_bytes_are_held_only_while_they_are_read) {
  grown_file_t const file(1 << 19);  // 50 MiB of samples
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "Range honoured" : "Range ignored");
    virtual_http_server_t origin(file.size_, file.pieces_, ranges);
    orvex_test::request_context_t request;
    url_t const url(origin.url("/grown.mp4"));
    orvex_handler_io_t const* const handler = get_handler_io(*request.context_.handler_io_cache_, url);
    uint64_t most = 0;
    std::string const media = read_all_samples(request.context_, url, [&] {
      uint64_t held = 0;
      for (auto const& range : handler->io_cached_ranges_) held += range->size_;
      most = std::max(most, held);
    });
    EXPECT_EQ(media.size(), file.media_size_);
    // A few merged spans of samples (at most 4 MiB each), never the media.
    EXPECT_LE(most, uint64_t(16) << 20);
    // Each byte fetched about once: an origin that ignores Range too, whose
    // answer is paused between the pieces read in order (what the socket
    // buffers took before an early read went back comes on top; sent again
    // from the start for every piece, the file would pass about seven times).
    EXPECT_LT(origin.bytes_sent(), file.size_ + (uint64_t(4) << 20));
  }
}

// ffmpeg's fragmented recording with an empty movie box, split into its
// head (ftyp, moov), the offsets of its moof boxes, and its fragments.
struct recording_t {
  recording_t() {
    std::ifstream in(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR) + "/empty_moov_no_trailer.mp4", std::ios::binary);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < file_.size(); at += get_u32(file_, at)) {
      if (file_.compare(at + 4, 4, "moof") == 0) moofs_.push_back(at);
    }
  }
  std::string head() const { return file_.substr(0, moofs_.front()); }
  std::string fragments() const { return file_.substr(moofs_.front()); }
  std::string file_;
  std::vector<uint64_t> moofs_;
};

// The samples of track 1 a GET loads, and the reads the handler made.
std::pair<std::size_t, uint64_t> load_track(mp4_process_context_t& context, url_t const& url) {
  mp4_scanner_t const scanner(context, buckets_file_create(context, url, 0, UINT64_MAX));
  time_range_t span(0, UINT64_MAX);
  std::size_t const samples = load_samples(context, scanner, 1, url, span).fragment_samples_.size();
  std::string reads;
  get_handler_io(*context.handler_io_cache_, url)->get_property("total_reads", reads);
  return {samples, std::stoull(reads)};
}

// A client that leaves stops the scan's walk over boxes, the load's walk
// over fragments and its look at the index's entries, by file as through an
// origin, within one question's worth of steps: 100,000 empty boxes lie
// between the movie box and the fragments, which both walks cross; or an
// mfra of 300 tfra boxes of 1,800 entries follows them, which the load
// checks entry by entry. The client leaves halfway through the scan, and
// halfway through the load, counted in steps.
TEST(mp4_scanner_http, a_client_that_leaves_stops_the_scan_and_the_load) {
  recording_t const recording;
  auto const u32 = [](uint64_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string dense;
  for (int i = 0; i != 100000; ++i) dense += u32(8) + "free";
  std::string tfras;
  for (uint32_t track = 1; track != 301; ++track) {
    constexpr uint32_t entries = 1800;
    tfras += u32(24 + entries * 11) + "tfra" + u32(0) + u32(track) + u32(0) + u32(entries);
    for (uint32_t i = 0; i != entries; ++i)
      tfras += u32(i) + u32(recording.moofs_[std::min<std::size_t>(i, recording.moofs_.size() - 1)]) + "\1\1\1";
  }
  uint64_t const mfra_size = 8 + tfras.size() + 16;
  std::string const layouts[] = {
      recording.head() + dense + recording.fragments(),
      recording.file_ + u32(mfra_size) + "mfra" + tfras + u32(16) + "mfro" + u32(0) + u32(mfra_size),
  };
  orvex_test::temp_dir_t dir;
  static uint64_t gone_at;
  auto const gone = [](void*) -> int32_t { return work_counts.scanner_steps_ >= gone_at ? 1 : 0; };
  for (std::string const& file : layouts) {
    std::string const path = dir.file("walked.mp4");
    orvex_test::write_text_file(path, file);
    virtual_http_server_t origin(file.size(), {{0, file}}, true);
    for (url_t const& url : {create_url_from_path(path), url_t(origin.url("/walked.mp4"))}) {
      SCOPED_TRACE(url.to_string() + ", " + std::to_string(file.size()) + " bytes");
      // Steps a whole scan and load take, the client staying.
      uint64_t const start = work_counts.scanner_steps_;
      uint64_t scanned = 0;
      {
        orvex_test::request_context_t request;
        mp4_scanner_t const scanner(request.context_, buckets_file_create(request.context_, url, 0, UINT64_MAX));
        scanned = work_counts.scanner_steps_ - start;
        time_range_t span(0, UINT64_MAX);
        EXPECT_EQ(load_samples(request.context_, scanner, 1, url, span).fragment_samples_.size(), 50u);
      }
      uint64_t const loaded = work_counts.scanner_steps_ - start - scanned;
      ASSERT_GT(loaded, 100000u);
      for (uint64_t const left : {scanned / 2, scanned + loaded / 2}) {
        SCOPED_TRACE(left);
        orvex_test::request_context_t request;
        request.context_.client_gone_callback_ = gone;
        gone_at = work_counts.scanner_steps_ + left;
        expect_error(
            [&] {
              mp4_scanner_t const scanner(request.context_,
                                          buckets_file_create(request.context_, url, 0, UINT64_MAX));
              time_range_t span(0, UINT64_MAX);
              load_samples(request.context_, scanner, 1, url, span);
            },
            ORVEX_408, "client connection aborted");
        // A question's worth, and the steps of the read that crossed it.
        EXPECT_LE(work_counts.scanner_steps_ - gone_at, 2 * mp4_scanner_steps_per_question);
      }
    }
  }
}

// A million empty boxes between the media data and the fragments: the scan
// and the load walk them with windows that widen as the walk goes on, a few
// dozen requests for 8 MB of headers where 4 KiB windows took some 4,000.
TEST(mp4_scanner_http, a_walk_over_dense_headers_widens_its_reads) {
  recording_t const recording;
  std::string head = recording.head();
  std::string const empty_box("\0\0\0\x08", 4);
  head += empty_box + "mdat";
  std::string dense;
  for (int i = 0; i != 1 << 20; ++i) dense += empty_box + "free";
  std::string const file = head + dense + recording.fragments();
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "Range honoured" : "Range ignored");
    virtual_http_server_t origin(file.size(), {{0, file}}, ranges);
    orvex_test::request_context_t request;
    auto const [samples, reads] = load_track(request.context_, url_t(origin.url("/dense.mp4")));
    EXPECT_EQ(samples, 50u);
    EXPECT_LT(reads, 64u);
    EXPECT_LT(origin.requests(), 64);
  }
}

// A recording cut off inside its third fragment, over HTTP: the two whole
// fragments load, and one warning names the rest.
TEST(mp4_scanner_http, a_recording_cut_off_inside_a_fragment_loads_the_whole_ones) {
  recording_t const recording;
  std::string const file = recording.file_.substr(0, recording.moofs_[2] + 500);
  virtual_http_server_t origin(file.size(), {{0, file}}, true);
  orvex_test::request_context_t request;
  EXPECT_EQ(load_track(request.context_, url_t(origin.url("/cut.mp4"))).first, 20u);
  EXPECT_EQ(request.take_lines("mp4_sample_loader:"),
            std::vector<std::string>{"mp4_sample_loader: incomplete fragment left out: 500 bytes at offset " +
                                     std::to_string(recording.moofs_[2])});
}

// A version 0 event message: scheme "urn:t", value "v", timescale 1000,
// its delta, duration 0, its id, then `data`.
std::string emsg_box(uint32_t id, uint32_t delta, std::string const& data) {
  std::string box(8, '\0');
  box += std::string(4, '\0') + std::string("urn:t\0v\0", 8) + std::string(16, '\0') + data;
  put_u32(box, 0, uint32_t(box.size()));
  box.replace(4, 4, "emsg");
  std::size_t const fields = 8 + 4 + 8;
  put_u32(box, fields, 1000);
  put_u32(box, fields + 4, delta);
  put_u32(box, fields + 12, id);
  return box;
}

// A file of `size` bytes (zeros where no piece is given: sparse).
std::string write_pieces(orvex_test::temp_dir_t const& dir, uint64_t size,
                         std::vector<virtual_http_server_t::piece_t> const& pieces) {
  std::string const path = dir.file("input.mp4");
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (auto const& piece : pieces) {
    out.seekp(std::streamoff(piece.offset));
    out.write(piece.bytes.data(), std::streamsize(piece.bytes.size()));
  }
  return path;
}

// The samples and event messages track 1 keeps from a GET's load.
std::pair<std::size_t, std::size_t> load_events(mp4_process_context_t& context, url_t const& url) {
  mp4_scanner_t const scanner(context, buckets_file_create(context, url, 0, UINT64_MAX));
  time_range_t span(0, UINT64_MAX);
  fragment_samples_t const samples = load_samples(context, scanner, 1, url, span).fragment_samples_;
  return {samples.size(), samples.emsgs_.size()};
}

// Event messages before the fragments are passed over: no output carries
// them. Neither a file's load nor a stream's chunk keeps any (a file whose
// messages pass the scan's budget still loads), small ones cost no request
// of their own, and the bytes of large ones are never fetched.
TEST(mp4_scanner_http, event_messages_are_passed_over_unread) {
  recording_t const recording;
  orvex_test::temp_dir_t const dir;
  std::string const head = recording.head();
  struct row_t {
    std::string name;
    uint64_t size;
    std::vector<virtual_http_server_t::piece_t> pieces;
  };
  std::vector<row_t> rows;
  for (int const count : {3, 20000, 1 << 20}) {
    std::string events;
    for (int i = 0; i != count; ++i) events += emsg_box(uint32_t(i + 1), 0, "m" + std::to_string(i % 10));
    std::string const file = head + events + recording.fragments();
    rows.push_back({std::to_string(count) + " small boxes", file.size(), {{0, file}}});
  }
  {
    // Sparse: unread zeros.
    uint64_t const big = 120u << 20;
    row_t row{"three 120 MB boxes", head.size() + 3 * big, {{0, head}}};
    for (int i = 0; i != 3; ++i) {
      std::string header(8, '\0');
      put_u32(header, 0, uint32_t(big));
      header.replace(4, 4, "emsg");
      row.pieces.push_back({head.size() + i * big, header});
    }
    row.pieces.push_back({row.size, recording.fragments()});
    row.size += recording.fragments().size();
    rows.push_back(std::move(row));
  }
  for (row_t const& row : rows) {
    std::string const path = write_pieces(dir, row.size, row.pieces);
    for (int const road : {0, 1}) {
      SCOPED_TRACE(row.name + (road == 0 ? ", file" : ", Range"));
      virtual_http_server_t origin(row.size, row.pieces, true);
      url_t const url = road == 0 ? create_url_from_path(path) : url_t(origin.url("/events.mp4"));
      orvex_test::request_context_t request;
      auto const [samples, events] = load_events(request.context_, url);
      EXPECT_EQ(samples, 50u);
      EXPECT_EQ(events, 0u);
      if (road == 1 && row.size < (uint64_t(1) << 20)) {
        EXPECT_LT(origin.requests(), 64);
      }
      if (road == 1 && row.size > (uint64_t(300) << 20)) {
        EXPECT_LT(origin.bytes_sent(), uint64_t(4) << 20);
      }
    }
  }
}

// An mfra of 3,000 boxes named by the trailing mfro is read in one piece and
// checked in memory: a few requests, where reading each box's header with a
// request of its own took thousands; its fragments still load.
TEST(mp4_scanner_http, a_trailing_mfra_is_read_in_one_piece) {
  recording_t const recording;
  std::string children;
  for (int i = 0; i != 3000; ++i) {
    std::string free_box(2000, '\0');
    put_u32(free_box, 0, 2000);
    free_box.replace(4, 4, "free");
    children += free_box;
  }
  std::string mfra = std::string(8, '\0') + children + std::string(16, '\0');
  put_u32(mfra, 0, uint32_t(mfra.size()));
  mfra.replace(4, 4, "mfra");
  std::size_t const mfro = mfra.size() - 16;
  put_u32(mfra, mfro, 16);
  mfra.replace(mfro + 4, 4, "mfro");
  put_u32(mfra, mfro + 12, uint32_t(mfra.size()));
  std::string const file = recording.file_ + mfra;
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "Range honoured" : "Range ignored");
    virtual_http_server_t origin(file.size(), {{0, file}}, ranges);
    orvex_test::request_context_t request;
    EXPECT_EQ(load_track(request.context_, url_t(origin.url("/mfra.mp4"))).first, 50u);
    EXPECT_LT(origin.requests(), 32);
  }
  // One box more than the mfro names is still refused, as before.
  std::string grown = mfra;
  put_u32(grown, grown.size() - 4, uint32_t(grown.size() - 2000));
  std::string const bad = recording.file_ + grown;
  virtual_http_server_t origin(bad.size(), {{0, bad}}, true);
  orvex_test::request_context_t request;
  expect_error([&] { load_track(request.context_, url_t(origin.url("/bad.mp4"))); }, ORVEX_415,
               "mfro names an mfra box of size=" + std::to_string(grown.size() - 2000) + " at offset " +
                   std::to_string(bad.size() - grown.size() + 2000) + ": no such box there");
}

// A trailing mfra larger than what is read in one piece (16 MiB) stays in
// the input: its check and the load's reads of its tfra boxes fetch each of
// its bytes once, not once per walk. After 12 MB of free boxes: tfra boxes
// of 20 KB, one for track 1 and copies for other tracks (some straddle two
// read windows), or one tfra of 6 MB, far longer than a window, which the
// load completes from the head the check kept.
TEST(mp4_scanner_http, a_large_mfra_left_in_the_input_is_fetched_once) {
  recording_t const recording;
  auto const u32 = [](uint64_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // Version 0, one-byte numbers: 11 bytes an entry; the fragments' own,
  // then the last one repeated.
  auto const tfra = [&](uint32_t track_id, uint32_t entries) {
    std::string box = u32(24 + entries * 11) + "tfra" + u32(0) + u32(track_id) + u32(0) + u32(entries);
    for (uint32_t i = 0; i != entries; ++i) {
      uint64_t const moof = recording.moofs_[std::min<std::size_t>(i, recording.moofs_.size() - 1)];
      box += u32(i) + u32(moof) + std::string("\1\1\1", 3);
    }
    return box;
  };
  std::string frees;
  for (int i = 0; i != 1200; ++i) frees += u32(10000) + "free" + std::string(10000 - 8, '\0');
  std::string many;
  for (uint32_t track = 1; track != 320; ++track) many += tfra(track, 1800);
  for (std::string const& tfras : {many, tfra(1, 550000)}) {
    uint64_t const mfra_size = 8 + frees.size() + tfras.size() + 16;
    SCOPED_TRACE(tfras.size());
    ASSERT_GT(mfra_size, mp4_scanner_mfra_in_memory);
    std::string const file =
        recording.file_ + u32(mfra_size) + "mfra" + frees + tfras + u32(16) + "mfro" + u32(0) + u32(mfra_size);
    virtual_http_server_t origin(file.size(), {{0, file}}, true);
    orvex_test::request_context_t request;
    url_t const url(origin.url("/mfra.mp4"));
    EXPECT_EQ(load_track(request.context_, url).first, 50u);
    // Each byte once, but for where a read window runs on past what a walk
    // needs: well below the mfra's size, which a second walk fetched again.
    EXPECT_LT(total_read(request.context_, url), file.size() + mfra_size / 16);
  }
}

// The recording's head with a `pad`-byte free box (zeros) at the end of the
// first track's first sample entry, every box around it grown to hold it:
// the bytes before the pad and those after it.
std::pair<std::string, std::string> grown_sample_entry(recording_t const& recording, uint32_t pad) {
  std::string head = recording.head();
  std::size_t const moov = get_u32(head, 0);
  std::vector<std::size_t> path{moov};
  for (char const* kind : {"trak", "mdia", "minf", "stbl", "stsd"}) {
    std::size_t const parent = path.back();
    std::size_t at = parent + 8;
    while (head.compare(at + 4, 4, kind) != 0) at += get_u32(head, at);
    path.push_back(at);
  }
  std::size_t const entry = path.back() + 16;
  path.push_back(entry);
  std::size_t const entry_end = entry + get_u32(head, entry);
  for (std::size_t const at : path) put_u32(head, at, get_u32(head, at) + pad);
  std::string free_box(8, '\0');
  put_u32(free_box, 0, pad);
  free_box.replace(4, 4, "free");
  return {head.substr(0, entry_end) + free_box, head.substr(entry_end) + recording.fragments()};
}

// A movie box whose sample description holds a 100 MB box is held once:
// the load in a child process peaks at about its size beside what the
// process held before, not twice its size (the entry's unknown boxes copied
// whole). Its samples load.
TEST(mp4_scanner_http, a_large_sample_description_is_held_once) {
  recording_t const recording;
  uint32_t const pad = 100u << 20;
  auto const [before, after] = grown_sample_entry(recording, pad);
  uint64_t const size = before.size() + (pad - 8) + after.size();
  orvex_test::temp_dir_t const dir;
  std::string const path = write_pieces(dir, size, {{0, before}, {before.size() + pad - 8, after}});
  long const page = sysconf(_SC_PAGESIZE);
  long resident_pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    long total = 0;
    statm >> total >> resident_pages;
  }
  pid_t const child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int status = 3;
    try {
      orvex_test::request_context_t request;
      status = load_track(request.context_, create_url_from_path(path)).first == 50 ? 0 : 2;
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0: 50 samples, 1: refused, 2: other samples";
  uint64_t const peak = uint64_t(usage.ru_maxrss) * 1024;
  uint64_t const held_before = uint64_t(resident_pages) * uint64_t(page);
  // The box once, and room for all else; twice would pass 200 MB.
  EXPECT_LT(peak - std::min(peak, held_before), uint64_t(160) << 20) << "peak " << (peak >> 20) << " MB";
}


// ffmpeg's AAC recording of one frame per fragment (some 5,000 fragments,
// about 1 MB), made once for the tests below.
std::string const& per_frame_fragments() {
  static orvex_test::temp_dir_t const dir;
  static std::string const file = [] {
    std::string const path = dir.file("per_frame.mp4");
    auto const made = orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                               "sine=d=120", "-c:a", "aac", "-b:a", "48k", "-frag_duration", "1",
                                               "-movflags", "+empty_moov+default_base_moof", path});
    if (made.status != 0) throw std::runtime_error("ffmpeg: " + made.output);
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return file;
}

// A walk over thousands of small fragments reads its origin in large
// ranges: the file passes twice (the scan of its boxes, then the samples in
// pieces of up to 4 MiB), at most one request per 256 KiB each time plus a
// few for its head and its end (some 5,000 requests were one per box);
// an origin that sends the whole file for every request is asked a few
// times in all, never once per fragment. The samples are the bytes a local
// file gives.
TEST(mp4_scanner_http, a_walk_over_many_small_fragments_reads_in_large_ranges) {
  std::string const& file = per_frame_fragments();
  orvex_test::temp_dir_t const dir;
  std::string const path = dir.file("local.mp4");
  std::ofstream(path, std::ios::binary) << file;
  std::string from_file;
  {
    orvex_test::request_context_t request;
    from_file = read_all_samples(request.context_, create_url_from_path(path));
  }
  ASSERT_GT(from_file.size(), 0u);
  int const blocks = int(file.size() / (256 << 10)) + 1;
  for (bool const ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "Range honoured" : "Range ignored");
    virtual_http_server_t origin(file.size(), {{0, file}}, ranges);
    orvex_test::request_context_t request;
    EXPECT_TRUE(read_all_samples(request.context_, url_t(origin.url("/frames.mp4"))) == from_file);
    if (ranges) {
      EXPECT_LE(origin.requests(), 2 * blocks + 4) << file.size() << " bytes";
    } else {
      EXPECT_LE(origin.requests(), 4);
      EXPECT_LE(origin.bytes_sent(), 4 * file.size());
    }
  }
}

}  // namespace
