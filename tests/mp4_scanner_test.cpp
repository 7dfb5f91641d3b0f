// The top-level box scanner over hand-built inputs: which boxes it records,
// where its walk stops, the mfra found through its trailer, and refusals of
// malformed or hostile inputs.
#include "mp4_scanner.hpp"

#include "mp4_handler_io.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_io.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_loader.hpp"

#include "box_builder.hpp"
#include "http_test_servers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "output_bucket_url.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using orvex::fourcc;
using orvex::mp4_scanner_t;

buckets_ptr_t list_of(bytes_t const& bytes) {
  buckets_ptr_t list = buckets_create();
  buckets_push_back(list.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  return list;
}

bytes_t ftyp() { return box("ftyp", bytes_t().text("isom").u32(0).text("iso6").text("cmfc")); }
bytes_t styp() { return box("styp", bytes_t().text("msdh").u32(0).text("msdh")); }

bytes_t trak() {
  bytes_t tkhd;
  tkhd.full(0, 3).zeros(8).u32(1).zeros(72);
  return box("trak", boxes({box("tkhd", tkhd), box("mdia")}));
}

bytes_t moov(bool fragmented) {
  bytes_t mvhd;
  mvhd.full(0, 0).zeros(8).u32(1000).zeros(84);
  bytes_t children = boxes({box("mvhd", mvhd), trak()});
  if (fragmented) children.add(box("mvex", box("trex", bytes_t().full(0, 0).u32(1).zeros(16))));
  return box("moov", children);
}

bytes_t mfra_with_mfro() {
  bytes_t const tfra = box("tfra", bytes_t().full(0, 0).u32(1).u32(0).u32(0));
  uint32_t const size = static_cast<uint32_t>(8 + tfra.size() + 16);
  return box("mfra", boxes({tfra, box("mfro", bytes_t().full(0, 0).u32(size))}));
}

struct scan_t {
  explicit scan_t(bytes_t const& file) : scanner(request.context_, list_of(file)) {}
  uint64_t offset(mp4_scanner_t::const_iterator const& it) const { return it.offset_; }
  orvex_test::request_context_t request;
  mp4_scanner_t scanner;
};

TEST(mp4_scanner, progressive_walk_stops_at_media_data) {
  bytes_t const file = boxes({ftyp(), moov(false), box("mdat", bytes_t().zeros(10)), box("free")});
  scan_t s(file);
  mp4_scanner_t const& m = s.scanner;
  EXPECT_EQ(s.offset(m.ftyp_), 0u);
  EXPECT_EQ(m.moov_->type_, fourcc("moov"));
  EXPECT_EQ(s.offset(m.mdat_), ftyp().size() + moov(false).size());
  EXPECT_EQ(m.moof_, m.end());
  EXPECT_EQ(m.mfra_, m.end());
  EXPECT_TRUE(m.has_brand(fourcc("cmfc")));
  EXPECT_FALSE(m.has_brand(fourcc("isom")));  // the major brand is not searched
  buckets_ptr_t const copy = m.read_box(m.moov_);
  EXPECT_EQ(buckets_size(copy.get()), moov(false).size());
  EXPECT_EQ(buckets_size(m.buckets_.get()), file.size());
}

TEST(mp4_scanner, mdat_before_moov_and_duplicate_ftyp) {
  bytes_t const second = box("ftyp", bytes_t().text("mp42").u32(1).text("mp42"));
  bytes_t const file = boxes({ftyp(), second, box("mdat"), moov(false), box("free")});
  scan_t s(file);
  EXPECT_EQ(s.offset(s.scanner.ftyp_), ftyp().size());
  EXPECT_EQ(s.offset(s.scanner.mdat_), ftyp().size() + second.size());
  EXPECT_NE(s.scanner.moov_, s.scanner.end());
}

TEST(mp4_scanner, fragmented_file_with_trailing_mfra) {
  bytes_t const frag = boxes({box("moof"), box("mdat")});
  bytes_t const mfra = mfra_with_mfro();
  bytes_t const file = boxes({ftyp(), moov(true), frag, frag, mfra});
  scan_t s(file);
  EXPECT_EQ(s.offset(s.scanner.moof_), ftyp().size() + moov(true).size());
  EXPECT_EQ(s.scanner.mdat_, s.scanner.end());
  EXPECT_EQ(s.offset(s.scanner.mfra_), file.size() - mfra.size());
  EXPECT_EQ(s.scanner.mfra_->type_, fourcc("mfra"));

  bytes_t const no_mfro = boxes({ftyp(), moov(true), frag, frag});
  EXPECT_EQ(scan_t(no_mfro).scanner.mfra_, scan_t(no_mfro).scanner.end());

  // An mfro that names more bytes than the file holds is not followed.
  bytes_t const lying = boxes({ftyp(), moov(true), frag,
                               box("mfra", box("mfro", bytes_t().full(0, 0).u32(0x7FFFFFFF)))});
  scan_t l(lying);
  EXPECT_EQ(l.scanner.mfra_, l.scanner.end());

  // An empty mfra ends the walk and suppresses the trailer search.
  bytes_t const empty_mfra = boxes({ftyp(), moov(true), box("mfra"), frag, mfra});
  scan_t e(empty_mfra);
  EXPECT_EQ(e.scanner.mfra_, e.scanner.end());
  EXPECT_EQ(e.scanner.moof_, e.scanner.end());
}

// A movie box that declares fragments has the walk go on past media data to
// the first fragment, index or mfra (headers only: the trace lines count
// the boxes read); without mvex media data still end it, unless fragments
// follow them with no other media data between (what lies between is not
// recorded), and junk after them ends it without a refusal.
TEST(mp4_scanner, declared_fragments_are_walked_to_past_media_data) {
  bytes_t const mdat = box("mdat", bytes_t().zeros(10));
  bytes_t const frag = boxes({box("moof"), box("mdat")});
  uint64_t const head = ftyp().size() + moov(true).size();
  struct {
    char const* name;
    bytes_t file;
    std::size_t walked;  // boxes whose headers the walk read
    uint64_t moof, sidx, mfra;  // offsets; 0 for none
  } const rows[] = {
      {"samples in the movie box, then fragments", boxes({ftyp(), moov(true), mdat, frag, frag}), 4,
       head + mdat.size(), 0, 0},
      {"without mvex media data end the walk", boxes({ftyp(), moov(false), mdat, box("free")}), 3, 0, 0, 0},
      {"without mvex more media data before a fragment", boxes({ftyp(), moov(false), mdat, mdat, frag}), 3, 0, 0, 0},
      {"without mvex junk after the media data", boxes({ftyp(), moov(false), mdat, bytes_t().u32(3).text("junk")}), 3,
       0, 0, 0},
      {"without mvex a fragment right after the media data", boxes({ftyp(), moov(false), mdat, frag}), 4,
       ftyp().size() + moov(false).size() + mdat.size(), 0, 0},
      {"without mvex free space, then an index", boxes({ftyp(), moov(false), mdat, box("free"), box("sidx"), frag}), 4,
       0, ftyp().size() + moov(false).size() + mdat.size() + 8, 0},
      {"media data before the movie box", boxes({ftyp(), mdat, moov(true), box("free"), frag}), 5,
       head + mdat.size() + 8, 0, 0},
      {"an index after the media data", boxes({ftyp(), moov(true), mdat, box("sidx"), frag}), 4, 0,
       head + mdat.size(), 0},
      {"an empty mfra (smooth streaming)", boxes({ftyp(), moov(true), mdat, frag, box("mfra")}), 4,
       head + mdat.size(), 0, 0},
      {"an mfra indexing every fragment", boxes({ftyp(), moov(true), mdat, frag, frag, mfra_with_mfro()}), 4,
       head + mdat.size(), 0, head + mdat.size() + 2 * frag.size()},
      {"nothing after the media data", boxes({ftyp(), moov(true), mdat}), 3, 0, 0, 0},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    orvex_test::request_context_t request(5);
    mp4_scanner_t const m(request.context_, list_of(row.file));
    EXPECT_EQ(request.take_lines("0x").size(), row.walked);
    auto const at = [&](mp4_scanner_t::const_iterator const& it) { return it == m.end() ? 0 : it.offset_; };
    EXPECT_EQ(at(m.moof_), row.moof);
    EXPECT_EQ(at(m.sidx_), row.sidx);
    EXPECT_EQ(at(m.mfra_), row.mfra);
    EXPECT_NE(m.mdat_, m.end());
  }
}

// The walk past media data over HTTP reads headers only, a window at a
// time: 256 MiB of media data are never fetched, and a run of tiny boxes
// costs a request per window of them, not per box.
TEST(mp4_scanner, the_walk_to_fragments_reads_a_remote_input_by_header_windows) {
  uint64_t const media = uint64_t(256) << 20;
  uint32_t const tiny = 20000;
  bytes_t head = boxes({ftyp(), moov(true)});
  head.u32(8 + media).text("mdat");
  bytes_t after;
  for (uint32_t i = 0; i != tiny; ++i) after.add(box("free"));
  after.add(boxes({box("moof"), box("mdat")}));
  uint64_t const after_at = head.size() + media;
  orvex_test::virtual_http_server_t origin(
      after_at + after.size(),
      {{0, std::string(head.v_.begin(), head.v_.end())}, {after_at, std::string(after.v_.begin(), after.v_.end())}},
      true);
  orvex_test::request_context_t request;
  mp4_scanner_t const m(request.context_,
                        orvex::buckets_file_create(request.context_, orvex::url_t(origin.url("/f.mp4")), 0, UINT64_MAX));
  EXPECT_EQ(m.moof_.offset_, after_at + 8 * uint64_t{tiny});
  EXPECT_LT(origin.bytes_sent(), uint64_t(1) << 20);
  EXPECT_LT(origin.requests(), 100);  // 42 when written
}

// A stream's later chunk scanned from where the first chunk's walk stood
// after the preamble records what a scan of the whole chunk records, and
// reads only the headers after the preamble.
TEST(mp4_scanner, a_later_chunk_is_scanned_from_the_end_of_its_preamble) {
  bytes_t const fragment = boxes({styp(), box("prft", bytes_t().full(0, 0).zeros(16)), box("emsg"),
                                  box("moof"), box("mdat")});
  struct {
    char const* name;
    bytes_t before_moov;
    bool mvex;
    bytes_t chunk_rest;  // after the preamble
  } const rows[] = {
      {"a fragment", {}, true, fragment},
      {"uuid and bloc before the movie box", boxes({box("uuid", bytes_t().zeros(16)), box("bloc")}), true, fragment},
      {"media data before the movie box", box("mdat"), true, fragment},
      {"media data before a movie box without mvex", box("mdat"), false, fragment},
      {"an index before the movie box", box("sidx"), true, fragment},
      {"an empty mfra before the movie box", box("mfra"), true, fragment},
      {"media data ahead of the fragment", {}, true, boxes({styp(), box("mdat"), box("moof"), box("mdat")})},
      {"media data ahead without mvex", {}, false, boxes({styp(), box("mdat"), box("moof"), box("mdat")})},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    bytes_t const preamble = boxes({ftyp(), row.before_moov, moov(row.mvex)});
    bytes_t const chunk = boxes({preamble, row.chunk_rest});
    orvex_test::request_context_t request(5);
    mp4_scanner_t const first(request.context_, list_of(boxes({preamble, fragment})));
    mp4_scanner_t::preamble_t const state = first.preamble();
    EXPECT_EQ(state.size_, preamble.size());
    EXPECT_EQ(state.mvex_, row.mvex);
    mp4_scanner_t const whole(request.context_, list_of(chunk));
    request.take_lines();
    mp4_scanner_t const resumed(request.context_, list_of(chunk), state);
    for (std::string const& line : request.take_lines("0x")) {
      EXPECT_GE(std::stoull(line.substr(2, line.find(':') - 2), nullptr, 16), preamble.size()) << line;
    }
    auto const slots = [](mp4_scanner_t const& m) {
      std::vector<uint64_t> offsets;
      for (auto const& it : {m.ftyp_, m.uuid_, m.bloc_, m.moov_, m.styp_, m.prft_, m.emsg_, m.sidx_, m.moof_,
                             m.mdat_, m.mfra_}) {
        offsets.push_back(it.offset_);
      }
      return offsets;
    };
    EXPECT_EQ(slots(resumed), slots(whole));
  }
}

// Headers read in place from one bucket, and cut from the list where they
// straddle two (a 64-bit size among them): the walk is the same.
TEST(mp4_scanner, headers_across_bucket_boundaries) {
  bytes_t large;
  large.u32(1).text("free").u64(20).zeros(4);
  bytes_t const frag = boxes({box("moof"), box("mdat", bytes_t().zeros(3))});
  bytes_t const file = boxes({ftyp(), moov(true), large, frag, frag, mfra_with_mfro()});
  auto const walk = [](mp4_scanner_t const& m) {
    std::vector<std::pair<uint64_t, uint64_t>> boxes;
    for (auto it = m.begin(); it != m.end(); ++it) boxes.emplace_back(it.offset_, it->size_);
    return boxes;
  };
  scan_t whole(file);
  for (std::size_t piece : {1, 7, 13}) {
    SCOPED_TRACE(piece);
    buckets_ptr_t list = buckets_create();
    for (std::size_t i = 0; i < file.size(); i += piece) {
      std::size_t const n = std::min(piece, file.size() - i);
      buckets_push_back(list.get(), bucket_heap_create(file.data() + i, n).release());
    }
    mp4_scanner_t const pieces(whole.request.context_, std::move(list));
    EXPECT_EQ(walk(pieces), walk(whole.scanner));
    EXPECT_EQ(pieces.moof_.offset_, whole.scanner.moof_.offset_);
    EXPECT_EQ(pieces.mfra_.offset_, whole.scanner.mfra_.offset_);
    // A box copy holds the box's bytes, from one bucket or from several.
    for (auto const& it : {pieces.moov_, pieces.moof_}) {
      buckets_ptr_t const box = pieces.read_box(it);
      uint64_t const size = buckets_size(box.get());
      ASSERT_EQ(size, it->size_);
      uint8_t const* const bytes = orvex::buckets_flatten(box.get());
      EXPECT_TRUE(std::equal(bytes, bytes + size, file.data() + it.offset_));
    }
    EXPECT_EQ(buckets_size(pieces.buckets_.get()), file.size());
  }
}

TEST(mp4_scanner, stream_chunk_records_first_of_each) {
  bytes_t const file = boxes({ftyp(), moov(true), styp(), box("prft", bytes_t().full(0, 0).zeros(16)),
                              box("emsg"), box("moof"), box("mdat")});
  scan_t s(file);
  uint64_t const start = ftyp().size() + moov(true).size();
  EXPECT_EQ(s.offset(s.scanner.styp_), start);
  EXPECT_EQ(s.scanner.prft_->type_, fourcc("prft"));
  EXPECT_EQ(s.scanner.emsg_->type_, fourcc("emsg"));
  EXPECT_EQ(s.scanner.moof_->type_, fourcc("moof"));
  EXPECT_EQ(s.scanner.mdat_, s.scanner.end());

  bytes_t const styp_only = boxes({styp(), moov(true), box("moof")});
  EXPECT_FALSE(scan_t(styp_only).scanner.has_brand(fourcc("msdh")));
}

TEST(mp4_scanner, refusals) {
  orvex_test::request_context_t request;
  auto const scan = [&](bytes_t const& file) { mp4_scanner_t(request.context_, list_of(file)); };
  expect_error([&] { scan(bytes_t()); }, ORVEX_MISSING_PREAMBLE,
               "a box header is cut short: the input ends 0 bytes into its 8");
  // What stands where the ftyp box should be is shown, every byte that is
  // not plain text escaped.
  expect_error([&] { scan(boxes({box("free")})); }, ORVEX_MISSING_FTYP,
               "the first box ('free') is not an ftyp box: the input starts \"\\x00\\x00\\x00\\x08free\"");
  bytes_t const page = bytes_t().text("<!DOCTYPE html>\n<html lang=\"en\">\r\n</html>\n");
  expect_error([&] { scan(page); }, ORVEX_MISSING_FTYP,
               "the first box ('CTYP') is not an ftyp box: the input starts \"<!DOCTYP\"");
  expect_error([&] { scan(boxes({ftyp(), box("mdat")})); }, ORVEX_MISSING_MOOV,
               "no moov box at the top level (0 moof, 1 mdat boxes)");
  bytes_t overlong = boxes({ftyp(), moov(false)});
  overlong.add(bytes_t().u32(18).text("mdat"));
  expect_error([&] { scan(overlong); }, ORVEX_PREMATURE_END_OF_BOX, "mdat box: its size 18 runs 10 bytes past the end of the input");
  expect_error([&] { scan(boxes({ftyp(), bytes_t().u32(1).text("free").u32(0)})); }, ORVEX_MISSING_PREAMBLE,
               "free box: its 64-bit size is cut short by the end of the input");
  expect_error([&] { scan(boxes({ftyp(), bytes_t().u32(4).text("free")})); }, ORVEX_415,
               "free box: its size 4 is smaller than its 8-byte header");
  // Segment-level boxes after the first fragment, before the movie box.
  std::pair<char const*, bytes_t> const late_boxes[] = {{"styp", styp()}, {"prft", box("prft")}, {"emsg", box("emsg")}};
  for (auto const& [type, late] : late_boxes) {
    SCOPED_TRACE(type);
    expect_error([&] { scan(boxes({styp(), box("moof"), box("mdat"), late, moov(false)})); }, ORVEX_415,
                 std::string(type) + " box after a moof box");
  }
  // A movie box whose size runs past the input is refused before any of it is read.
  bytes_t huge = ftyp();
  huge.u32(1).text("moov").u64(uint64_t(300) << 20);
  expect_error([&] { scan(huge); }, ORVEX_PREMATURE_END_OF_BOX,
               "moov box: its size " + std::to_string(uint64_t(300) << 20) + " runs " +
                   std::to_string((uint64_t(300) << 20) - 16) + " bytes past the end of the input");
}

// A progressive file whose last box is a fragment header cut short: the
// refusal names the missing bytes from a header that is still alive when it
// is read, not through a reference into a dead temporary.
TEST(mp4_scanner, short_fragment_after_a_movie_without_fragments) {
  bytes_t file = boxes({ftyp(), moov(false)});
  file.u32(0x64).text("moof");
  orvex_test::request_context_t request;
  expect_error([&] { mp4_scanner_t(request.context_, list_of(file)); }, ORVEX_PREMATURE_END_OF_BOX,
               "moof box: its size 100 runs 92 bytes past the end of the input");
}

TEST(mp4_scanner, movie_box_too_large_to_hold) {
  // A sparse 300 MB file whose movie box claims all of it: refused by size,
  // never read into memory.
  orvex_test::temp_dir_t dir;
  std::string const path = dir.file("big.mp4");
  bytes_t head = ftyp();
  uint64_t const moov_size = uint64_t(300) << 20;
  head.u32(1).text("moov").u64(moov_size);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(head.data()), static_cast<std::streamsize>(head.size()));
  }
  std::filesystem::resize_file(path, ftyp().size() + moov_size);
  orvex_test::request_context_t request;
  buckets_ptr_t list = orvex::buckets_file_create(request.context_, orvex::create_url_from_path(path), 0, UINT64_MAX);
  expect_error([&] { mp4_scanner_t(request.context_, std::move(list)); }, ORVEX_415,
               "moov box too large to hold in memory: size=" + std::to_string(moov_size));
}

// A sparse file of the boxes in `head` followed by `count` zero-filled
// boxes of `type` and `size` bytes each, then the bytes of `tail`; gives
// its path.
std::string sparse_file(orvex_test::temp_dir_t const& dir, bytes_t const& head, char const* type, uint64_t size,
                        int count, bytes_t const& tail = {}) {
  std::string const path = dir.file(std::string(type) + std::to_string(count) + ".mp4");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<char const*>(head.data()), static_cast<std::streamsize>(head.size()));
  for (int i = 0; i != count; ++i) {
    bytes_t header;
    header.u32(1).text(type).u64(size);
    out.write(reinterpret_cast<char const*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.seekp(static_cast<std::streamoff>(size - header.size()), std::ios::cur);
  }
  out.write(reinterpret_cast<char const*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  out.close();
  std::filesystem::resize_file(path, head.size() + size * count + tail.size());
  return path;
}

uint64_t total_read(mp4_process_context_t& context, orvex::url_t const& url) {
  std::string value;
  orvex::get_handler_io(*context.handler_io_cache_, url)->get_property("total_read", value);
  return std::stoull(value);
}

// Movie boxes after media data, on the walk to fragments, are neither read
// nor kept: the movie is the one before them. Three zero-filled 100 MB ones
// were each read whole into memory, and the last, not a movie, failed the
// request.
TEST(mp4_scanner, movie_boxes_past_media_data_are_skipped) {
  orvex_test::temp_dir_t dir;
  bytes_t const head = boxes({ftyp(), moov(true), box("mdat")});
  std::string const path = sparse_file(dir, head, "moov", uint64_t(100) << 20, 3);
  orvex_test::request_context_t request;
  orvex::url_t const url = orvex::create_url_from_path(path);
  mp4_scanner_t const m(request.context_, orvex::buckets_file_create(request.context_, url, 0, UINT64_MAX));
  EXPECT_EQ(m.moov_.offset_, ftyp().size());
  EXPECT_EQ(m.moof_, m.end());
  EXPECT_LT(total_read(request.context_, url), uint64_t(1) << 20);
}

// Before media data the last movie box still wins, but all the movie boxes
// a scan holds share one budget: a second one too large for what is left
// is refused, never read.
TEST(mp4_scanner, movie_boxes_share_one_budget) {
  orvex_test::temp_dir_t dir;
  uint64_t const size = uint64_t(130) << 20;
  std::string const path = sparse_file(dir, boxes({ftyp(), moov(true)}), "moov", size, 2);
  orvex_test::request_context_t request;
  buckets_ptr_t list = orvex::buckets_file_create(request.context_, orvex::create_url_from_path(path), 0, UINT64_MAX);
  expect_error([&] { mp4_scanner_t(request.context_, std::move(list)); }, ORVEX_415,
               "moov box too large to hold in memory: size=" + std::to_string(size) + ", " +
                   std::to_string(moov(true).size() + size) + " bytes held already");
  // Two small movie boxes: the second is the movie.
  bytes_t const two = boxes({ftyp(), moov(false), moov(true), box("mdat")});
  EXPECT_EQ(scan_t(two).scanner.moov_.offset_, ftyp().size() + moov(false).size());
}

// The fixture's top-level boxes of the given types, in order.
bytes_t fixture_boxes(char const* name, std::vector<std::string> const& types) {
  std::ifstream in(std::string(ORVEX_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::vector<uint8_t> const data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  bytes_t out;
  for (std::size_t at = 0; at + 8 <= data.size();) {
    std::size_t const size = orvex::read_32(&data[at]);
    std::string const type(reinterpret_cast<char const*>(&data[at + 4]), 4);
    if (size < 8 || size > data.size() - at) break;
    if (std::find(types.begin(), types.end(), type) != types.end()) {
      out.v_.insert(out.v_.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    at += size;
  }
  return out;
}

// An index, a fragment or an mfra that the walk meets is read whole by the
// load, beside the movie box the scan holds: one too large for what is
// left of the budget is refused before a byte of it is read. A 300 MB
// zero-filled one was read whole (and an index or fragment of it served).
TEST(mp4_scanner, every_box_read_whole_counts_against_the_budget) {
  bytes_t const head = fixture_boxes("av_fragmented.mp4", {"ftyp", "moov"});
  bytes_t const fragments = fixture_boxes("av_fragmented.mp4", {"moof", "mdat"});
  uint64_t const moov_size = head.size() - fixture_boxes("av_fragmented.mp4", {"ftyp"}).size();
  uint64_t const size = uint64_t(300) << 20;
  for (char const* type : {"sidx", "moof", "mfra"}) {
    SCOPED_TRACE(type);
    orvex_test::temp_dir_t dir;
    std::string const path = sparse_file(dir, head, type, size, 1, fragments);
    orvex_test::request_context_t request;
    orvex::url_t const url = orvex::create_url_from_path(path);
    mp4_scanner_t const m(request.context_, orvex::buckets_file_create(request.context_, url, 0, UINT64_MAX));
    orvex::time_range_t span(0, UINT64_MAX);
    expect_error([&] { orvex::load_samples(request.context_, m, 1, url, span); }, ORVEX_415,
                 std::string(type) + " box too large to hold in memory: size=" + std::to_string(size) + ", " +
                     std::to_string(moov_size) + " bytes held already");
    EXPECT_LT(total_read(request.context_, url), uint64_t(1) << 20);
  }
}

// The mfra a trailing mfro names is checked by its headers before it is
// read: a box there that is no mfra, or an mfra that does not end with
// that mfro as its only one, is malformed media. A 255 MB one whose mfro
// lay outside its boxes was read whole and then failed an internal check.
TEST(mp4_scanner, a_trailing_mfro_names_an_mfra_that_ends_with_it) {
  bytes_t const head = boxes({ftyp(), moov(true), box("moof"), box("mdat")});
  auto const mfro = [](uint64_t size) { return box("mfro", bytes_t().full(0, 0).u32(size)); };
  auto const prefix = [&](uint64_t size) {
    return "mfro names an mfra box of size=" + std::to_string(size) + " at offset " +
           std::to_string(head.size()) + ": ";
  };
  bytes_t many;
  for (int i = 0; i != 4097; ++i) many.add(box("free"));
  bytes_t two = boxes({mfro(40), mfro(40)});
  struct row_t {
    char const* what;
    bytes_t tail;  // after head
    std::string reason;
  } const rows[] = {
      {"no mfra there", boxes({box("free", bytes_t().zeros(8)), mfro(32)}), "no such box there"},
      {"an mfra of another size", boxes({box("mfra", box("free")), mfro(32)}), "no such box there"},
      {"two mfros", box("mfra", two), "it does not end with its one mfro box"},
      {"mfro inside another box", box("mfra", box("free", mfro(32))), "it does not end with its one mfro box"},
      {"too many boxes", box("mfra", boxes({many, mfro(8 + many.size() + 16)})), "too many boxes in it"},
  };
  orvex_test::request_context_t request;
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    bytes_t file = head;
    file.add(row.tail);
    uint64_t const named = orvex::read_32(file.data() + file.size() - 4);
    expect_error([&] { mp4_scanner_t(request.context_, list_of(file)); }, ORVEX_415, prefix(named) + row.reason);
    // A scan that takes the trailer as a hint keeps the same refusal, with
    // no mfra, for a load to throw.
    mp4_scanner_t const hinted(request.context_, list_of(file), mp4_scanner_t::trailer_t::hint);
    EXPECT_EQ(hinted.mfra_, hinted.end());
    EXPECT_EQ(hinted.trailer_fault(), prefix(named) + row.reason);
    expect_error([&] { hinted.judge_trailer(); }, ORVEX_415, prefix(named) + row.reason);
  }

  // The same over 255 MB, from a sparse file: its headers are all that is read.
  orvex_test::temp_dir_t dir;
  uint64_t const size = uint64_t(255) << 20;
  bytes_t start = head;
  start.u32(size).text("mfra").u32(size - 8).text("free");
  std::string const path = sparse_file(dir, start, "free", 0, 0);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    std::filesystem::resize_file(path, head.size() + size - 16);
    bytes_t const trailer = mfro(size);
    out.write(reinterpret_cast<char const*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
  }
  orvex::url_t const url = orvex::create_url_from_path(path);
  expect_error([&] { mp4_scanner_t(request.context_, orvex::buckets_file_create(request.context_, url, 0, UINT64_MAX)); },
               ORVEX_415, prefix(size) + "it does not end with its one mfro box");
  EXPECT_LT(total_read(request.context_, url), uint64_t(1) << 20);
}

// The movie box is held once: reading the input's tail for an mfro leaves
// a resident movie box whole, so that every view of it reads it in place.
// A movie box within 64 KiB of the end was cut in two there, and each load
// copied it whole again (a 250 MB one peaked at twice its size).
TEST(mp4_scanner, a_resident_movie_box_is_viewed_in_place) {
  bytes_t movie = moov(true);
  movie.add(box("free", bytes_t().zeros(100000)));
  bytes_t size;
  size.u32(movie.size());
  std::copy(size.v_.begin(), size.v_.end(), movie.v_.begin());
  bytes_t const file = boxes({ftyp(), movie, box("moof"), box("mdat")});
  orvex_test::temp_dir_t dir;
  std::string const path = dir.file("movie.mp4");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  orvex_test::request_context_t request;
  for (bool from_file : {false, true}) {
    mp4_scanner_t const m(request.context_,
                          from_file ? orvex::buckets_file_create(request.context_, orvex::create_url_from_path(path),
                                                                 0, UINT64_MAX)
                                    : list_of(file));
    buckets_ptr_t const first = m.read_box(m.moov_);
    buckets_ptr_t const second = m.read_box(m.moov_);
    EXPECT_EQ(orvex::buckets_flatten(first.get()), orvex::buckets_flatten(second.get())) << from_file;
    EXPECT_EQ(m.moof_.offset_, ftyp().size() + movie.size());
  }
}

TEST(mp4_scanner, iterator_past_the_input) {
  bytes_t const file = boxes({ftyp(), moov(false), box("mdat")});
  scan_t s(file);
  mp4_scanner_t::const_iterator const beyond(&s.scanner, file.size() + 100);
  expect_error([&] { *beyond; }, ORVEX_MISSING_PREAMBLE, "a box header is cut short: the input ends 0 bytes into its 8");
}

TEST(mp4_scanner, trace_and_debug_lines) {
  orvex_test::request_context_t request(5);
  bytes_t const file = boxes({ftyp(), moov(false), box("mdat")});
  mp4_scanner_t const scanner(request.context_, list_of(file));
  std::vector<std::string> const lines = request.take_lines("0x");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0x00000000: type=ftyp, size=" + std::to_string(ftyp().size()));
  scanner.read_box(scanner.mdat_);
  EXPECT_EQ(request.take_lines("mp4_scanner_t("),
            std::vector<std::string>{"mp4_scanner_t(" + std::to_string(ftyp().size() + moov(false).size()) +
                                     ",type=mdat,size=8)"});
}

}  // namespace

namespace {

// Pieces of a sparse input: bytes at their offsets, zeros between.
using pieces_t = std::vector<std::pair<uint64_t, bytes_t>>;

std::string sparse_pieces(orvex_test::temp_dir_t const& dir, std::string const& name, uint64_t size,
                          pieces_t const& pieces) {
  std::string const path = dir.file(name);
  {
    std::ofstream out(path, std::ios::binary);
    for (auto const& [at, bytes] : pieces) {
      out.seekp(static_cast<std::streamoff>(at));
      out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  std::filesystem::resize_file(path, size);
  return path;
}

// A movie box whose children are `children`, with a free box of `gap`
// bytes (zeros, a 64-bit header) after them and `tail` after that: the
// file's pieces, ending with a fragment after the movie box, and its size.
std::pair<pieces_t, uint64_t> movie_with_gap(bytes_t const& children, uint64_t gap, bytes_t const& tail) {
  uint64_t const moov_size = 16 + children.size() + gap + tail.size();
  bytes_t head = ftyp();
  head.u32(1).text("moov").u64(moov_size).add(children);
  head.u32(1).text("free").u64(gap);
  uint64_t const tail_at = head.size() + gap - 16;
  bytes_t after = tail;
  after.add(boxes({box("moof"), box("mdat")}));
  return {{{0, head}, {tail_at, after}}, tail_at + after.size()};
}

}  // namespace

// The movie box is held, and handed to every reader, without the free and
// skip boxes inside it or its containers, the sizes around them fixed up:
// a 64 MiB free box is neither read nor held, from a file or an origin, and
// a small movie box read in one piece loses its free boxes all the same.
TEST(mp4_scanner, a_movie_box_is_held_without_its_free_boxes) {
  bytes_t mvhd;
  mvhd.full(0, 0).zeros(8).u32(1000).zeros(84);
  bytes_t tkhd;
  tkhd.full(0, 3).zeros(8).u32(1).zeros(72);
  bytes_t const stsd = box("stsd", bytes_t().full(0, 0).u32(0));
  bytes_t const mvex = box("mvex", box("trex", bytes_t().full(0, 0).u32(1).zeros(16)));
  bytes_t const stored_trak = box(
      "trak", boxes({box("free", bytes_t().zeros(40)), box("tkhd", tkhd),
                     box("mdia", box("minf", boxes({box("skip"), box("stbl", boxes({stsd, box("free")})),
                                                    box("dinf", box("free", bytes_t().zeros(3)))})))}));
  bytes_t const held_trak =
      box("trak", boxes({box("tkhd", tkhd), box("mdia", box("minf", boxes({box("stbl", stsd), box("dinf")})))}));
  bytes_t const held = box64("moov", boxes({box("mvhd", mvhd), held_trak, mvex}));

  orvex_test::temp_dir_t dir;
  for (uint64_t const gap : {uint64_t(100000), uint64_t(64) << 20}) {
    SCOPED_TRACE(gap);
    auto const [pieces, size] = movie_with_gap(boxes({box("mvhd", mvhd), stored_trak}), gap, boxes({mvex, box("skip")}));
    std::vector<orvex_test::virtual_http_server_t::piece_t> served;
    for (auto const& [at, bytes] : pieces) served.push_back({at, std::string(bytes.v_.begin(), bytes.v_.end())});
    orvex_test::virtual_http_server_t origin(size, served, true);
    std::string const path = sparse_pieces(dir, "gap" + std::to_string(gap) + ".mp4", size, pieces);
    for (std::string const& url : {orvex::create_url_from_path(path).to_string(), origin.url("/f.mp4")}) {
      SCOPED_TRACE(url);
      orvex_test::request_context_t request;
      mp4_scanner_t const m(request.context_,
                            orvex::buckets_file_create(request.context_, orvex::url_t(url), 0, UINT64_MAX));
      buckets_ptr_t const copy = m.read_box(m.moov_);
      uint64_t const copied = buckets_size(copy.get());
      ASSERT_EQ(copied, held.size());
      EXPECT_EQ(std::memcmp(orvex::buckets_flatten(copy.get()), held.data(), copied), 0);
      EXPECT_EQ(m.resident(), held.size());
      EXPECT_TRUE(m.preamble().mvex_);
      EXPECT_EQ(m.moof_.offset_, size - 16);
      if (gap > (uint64_t(1) << 20)) {
        EXPECT_LT(total_read(request.context_, orvex::url_t(url)), uint64_t(4) << 20);
      }
    }
  }
}

// What the free boxes' absence does not change: a movie box whose other
// boxes pass the budget is refused before they are read, one the input
// ends inside is cut short, and a child that does not fit its container
// is kept as stored, for the view to judge as in the input.
TEST(mp4_scanner, a_movie_box_without_its_free_boxes_is_still_judged) {
  orvex_test::temp_dir_t dir;
  orvex_test::request_context_t request;
  auto const scan = [&](std::string const& path) {
    mp4_scanner_t(request.context_,
                  orvex::buckets_file_create(request.context_, orvex::create_url_from_path(path), 0, UINT64_MAX));
  };
  uint64_t const gap = uint64_t(64) << 20;
  bytes_t free_header;
  free_header.u32(1).text("free").u64(gap);
  {
    // 300 MiB of a used box (one of no known type, kept whole) behind a
    // 64 MiB free box.
    uint64_t const used = uint64_t(300) << 20;
    bytes_t head = ftyp();
    head.u32(1).text("moov").u64(16 + gap + used).add(free_header);
    uint64_t const used_at = ftyp().size() + 16 + gap;
    bytes_t used_header;
    used_header.u32(1).text("meta").u64(used);
    std::string const path = sparse_pieces(dir, "used.mp4", used_at + used + 16,
                                           {{0, head}, {used_at, used_header}, {used_at + used, boxes({box("moof"), box("mdat")})}});
    expect_error([&] { scan(path); }, ORVEX_415, "moov box too large to hold in memory: size=" + std::to_string(16 + used));
  }
  {
    // The movie box claims 1 MiB more than the input holds.
    uint64_t const missing = uint64_t(1) << 20;
    bytes_t head = ftyp();
    head.u32(1).text("moov").u64(16 + gap + missing).add(free_header);
    std::string const path = sparse_pieces(dir, "cut.mp4", ftyp().size() + 16 + gap, {{0, head}});
    expect_error([&] { scan(path); }, ORVEX_PREMATURE_END_OF_BOX,
                 "moov box: its size " + std::to_string(16 + gap + missing) + " runs " + std::to_string(missing) +
                     " bytes past the end of the input");
  }
  {
    // A tkhd whose size runs past its trak, after a free box.
    bytes_t tkhd;
    tkhd.u32(1000).text("tkhd").zeros(8);
    bytes_t mvhd;
    mvhd.full(0, 0).zeros(8).u32(1000).zeros(84);
    bytes_t const stored = box("moov", boxes({box("mvhd", mvhd), box("trak", boxes({box("free", bytes_t().zeros(100)), tkhd}))}));
    bytes_t const held = box("moov", boxes({box("mvhd", mvhd), box("trak", tkhd)}));
    bytes_t const file = boxes({ftyp(), stored, box("mdat")});
    std::string const path = sparse_pieces(dir, "damaged.mp4", file.size(), {{0, file}});
    mp4_scanner_t const m(request.context_,
                          orvex::buckets_file_create(request.context_, orvex::create_url_from_path(path), 0, UINT64_MAX));
    buckets_ptr_t const copy = m.read_box(m.moov_);
    ASSERT_EQ(buckets_size(copy.get()), held.size());
    EXPECT_EQ(std::memcmp(orvex::buckets_flatten(copy.get()), held.data(), held.size()), 0);
  }
}
