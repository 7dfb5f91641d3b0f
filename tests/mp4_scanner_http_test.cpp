// A remote input is read as far as the loaded samples need it, not fetched
// whole: scanning reads box headers a window at a time, skipped boxes are
// never fetched, and what the samples need is held only while they are read.
#include "mp4_scanner.hpp"

#include "http_test_servers.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"

#include <gtest/gtest.h>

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

}  // namespace
