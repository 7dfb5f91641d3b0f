/*
 * Tests the segmenter's time-range helpers. The track span comes from moov, the fragment-index
 * span from mfra's tfra, and the segment-index span and lower bound from sidx, with the span of a
 * fragment's gathered samples and the subtitle-format test alongside. Fixture files are read
 * through file buckets into a scanner and their results compared with ffprobe's packet times.
 * Other cases build small boxes with the byte builder, so that edit lists, wrapping sums and
 * malformed indexes can be set exactly. Failed internal checks are caught with
 * expect_check_failure, which matches the check text and the function that raised it.
 */
#include "mp4_segmenter.hpp"

#include "box_builder.hpp"
#include "independent_readers.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_scanner.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvex;
using orvex_test::request_context_t;

// Joins the fixture directory, set at build time, with a file name.
std::string fixture(char const* name) { return std::string(ORVEX_FIXTURES_DIR "/") + name; }

// A scanner over a whole fixture, read through file buckets.
struct scanned_t {
  // request_ is declared before scanner_, so it is built first and its context exists when the
  // scanner takes it; the byte range 0 to UINT64_MAX covers the whole file.
  explicit scanned_t(std::string const& path)
      : scanner_(request_.context_,
                 buckets_file_create(request_.context_, url_t("file://" + path), 0, UINT64_MAX)) {}
  request_context_t request_;
  mp4_scanner_t scanner_;
};

// ffprobe's decode-time span of a stream: (first dts, last dts + duration),
// in the stream's time base (the media timescale).
struct probed_span_t {
  int64_t begin, end;
};

// Stream index track_id - 1 relies on the fixture's tracks being in the same order as ffprobe's
// streams. On no packets it records a failure and returns {0, 0} so the caller can go on. Example:
// packets with dts 0, 1024 and 2048 and a last duration of 1024 give {0, 3072}.
probed_span_t probe_span(std::string const& path, int stream) {
  auto const packets = orvex_test::ffprobe_sections(path, "packet", "dts,duration",
                                                    {"-select_streams", std::to_string(stream)});
  EXPECT_FALSE(packets.empty());
  if (packets.empty()) return {0, 0};
  return {std::stoll(packets.front().at("dts")),
          std::stoll(packets.back().at("dts")) + std::stoll(packets.back().at("duration"))};
}

TEST(track_time_range, covers_every_sample_of_the_fixture_tracks) {
  std::string const path = fixture("av_progressive.mp4");
  scanned_t s(path);
  // The moov bytes are read into a bucket list that must outlive the view built over it.
  buckets_ptr_t const moov_box = s.scanner_.read_box(s.scanner_.moov_);
  moov_i const moov(moov_box.get());
  for (uint32_t track_id : {1u, 2u}) {
    SCOPED_TRACE(track_id);
    time_range_t const range = track_time_range(moov, moov.find_trak(track_id));
    probed_span_t const probed = probe_span(path, static_cast<int>(track_id - 1));
    // No leading empty edit: the span starts at 0 and is as long as
    // ffprobe's packets (whose times the edit list shifts).
    EXPECT_EQ(range.first, 0u);
    // Only the length is compared, because ffprobe's times are shifted by the edit list and may
    // start below zero.
    EXPECT_EQ(static_cast<int64_t>(range.second), probed.end - probed.begin);
  }
}

// A movie of one track with the given time-to-sample entries and edit list.
bytes_t one_track_moov(std::vector<std::pair<uint32_t, uint32_t>> const& stts, bytes_t const& edts) {
  // Version 0 movie header with the movie timescale 600 in the third field after the flags,
  // zero-padded to its fixed body size.
  bytes_t mvhd = bytes_t().full(0, 0).u32(0).u32(0).u32(600).u32(0);
  mvhd.zeros(100 - mvhd.size());
  // Track header with flags 3 and track id 1, padded to its fixed size.
  bytes_t tkhd = bytes_t().full(0, 3).u32(0).u32(0).u32(1).u32(0).u32(0);
  tkhd.zeros(84 - tkhd.size());
  // Media timescale 1000, so stts deltas are in thousandths of the movie's units.
  bytes_t const mdhd = bytes_t().full(0, 0).u32(0).u32(0).u32(1000).u32(0).u16(0x55C4).u16(0);
  bytes_t const hdlr = bytes_t().full(0, 0).u32(0).text("soun").zeros(12).cstr("");
  // The time-to-sample body is the entry count followed by one (count, delta) pair per entry.
  bytes_t table = bytes_t().full(0, 0).u32(static_cast<uint32_t>(stts.size()));
  for (auto [count, delta] : stts) table.u32(count).u32(delta);
  bytes_t const dref = bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)));
  bytes_t const minf = boxes({box("smhd", bytes_t().full(0, 0).u32(0)), box("dinf", box("dref", dref)),
                              box("stbl", boxes({box("stsd", bytes_t().full(0, 0).u32(0)), box("stts", table)}))});
  bytes_t const mdia = boxes({box("mdhd", mdhd), box("hdlr", hdlr), box("minf", minf)});
  bytes_t trak = box("tkhd", tkhd);
  trak.add(edts).add(box("mdia", mdia));
  return box("moov", boxes({box("mvhd", mvhd), box("trak", trak)}));
}

TEST(track_time_range, a_leading_empty_edit_starts_the_span_later) {
  // Three samples of 1000 and one of 500 sum to 3500 media units, the span end when there is no
  // edit list.
  std::vector<std::pair<uint32_t, uint32_t>> const stts = {{3, 1000}, {1, 500}};
  // 120 units of the movie timescale 600 are 200 of the media timescale 1000.
  bytes_t const elst = bytes_t().full(0, 0).u32(2).u32(120).u32(0xFFFFFFFF).u32(0x10000).u32(3500).u32(0).u32(0x10000);
  // With the empty edit the whole span moves up by 200, from {0, 3500} to {200, 3700}; its length
  // still comes from the samples.
  for (auto const& [edts, expected] : {std::pair{bytes_t(), time_range_t{0, 3500}},
                                       std::pair{box("edts", box("elst", elst)), time_range_t{200, 3700}}}) {
    bytes_t const moov_box = one_track_moov(stts, edts);
    // The view is given the body after the 8-byte size and type header of the built moov.
    moov_i const moov(moov_box.data() + 8, moov_box.size() - 8);
    EXPECT_EQ(track_time_range(moov, moov.find_trak(1)), expected);
  }
  // Sums that would wrap are refused.
  bytes_t const huge = one_track_moov({{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}}, bytes_t());
  moov_i const moov(huge.data() + 8, huge.size() - 8);
  expect_check_failure([&] { track_time_range(moov, moov.find_trak(1)); },
                       "a <= UINT64_MAX - b && \"Time out of range\"", "orvex::add_time");
}

// A version-1 tfra of the track with (time, moof offset) entries.
bytes_t tfra_box(uint32_t track_id, std::vector<std::pair<uint64_t, uint64_t>> const& entries) {
  // Version 1 tfra: track id, a lengths field of 0 selecting 1-byte traf, trun and sample numbers,
  // then the entry count.
  bytes_t b = bytes_t().full(1, 0).u32(track_id).u32(0).u32(static_cast<uint32_t>(entries.size()));
  // Each entry is a 64-bit time, a 64-bit moof offset and three 1-byte numbers, each set to 1.
  for (auto [time, offset] : entries) b.u64(time).u64(offset).u8(1).u8(1).u8(1);
  return box("tfra", b);
}

TEST(tfra_time_range, the_fixture_index_spans_the_packets_of_each_track) {
  std::string const path = fixture("av_fragmented.mp4");
  scanned_t s(path);
  buckets_ptr_t const mfra_box = s.scanner_.read_box(s.scanner_.mfra_);
  mfra_i const mfra(mfra_box.get());
  for (uint32_t track_id : {1u, 2u}) {
    SCOPED_TRACE(track_id);
    box_iterator const tfra_it = mfra.find_tfra(track_id);
    ASSERT_NE(tfra_it, mfra.end());
    tfra_i const tfra(*tfra_it);
    // The fixture is written with two fragments per track, each with one tfra entry.
    ASSERT_EQ(tfra.size(), 2u);  // one entry per fragment
    time_range_t const range = tfra_time_range(s.scanner_, tfra);
    // The index holds presentation times: the span runs from the first
    // packet's pts to the end of the packet presented last.
    auto const packets = orvex_test::ffprobe_sections(path, "packet", "pts,duration",
                                                      {"-select_streams", std::to_string(track_id - 1)});
    ASSERT_FALSE(packets.empty());
    // Keeps the packet with the highest pts seen so far, skipping earlier-presented packets that
    // arrive later in decode order; a duration of N/A counts as 0.
    int64_t last_pts = 0, last_duration = 0;
    for (auto const& p : packets) {
      if (std::stoll(p.at("pts")) < last_pts) continue;
      last_pts = std::stoll(p.at("pts"));
      last_duration = p.at("duration") == "N/A" ? 0 : std::stoll(p.at("duration"));
    }
    EXPECT_EQ(static_cast<int64_t>(range.first), std::stoll(packets.front().at("pts")));
    // ffprobe gives an AAC packet the frame's 1024 where the track run says
    // 512 for the last one: the span ends within the last packet.
    EXPECT_GT(static_cast<int64_t>(range.second), last_pts);
    EXPECT_LE(static_cast<int64_t>(range.second), last_pts + last_duration);
    // Only the first track's span matches ffprobe exactly; the other track gets just the bounds
    // above.
    if (track_id == 1) {
      EXPECT_EQ(static_cast<int64_t>(range.second), last_pts + last_duration);
    }
  }
}

TEST(tfra_time_range, the_last_fragment_starts_at_the_first_entry_of_its_run) {
  std::string const path = fixture("av_fragmented.mp4");
  scanned_t s(path);
  // File offsets of the fixture's two moof boxes.
  uint64_t const p1 = 1235, p2 = 15436;  // the two moof boxes of the fixture
  // Duration of the second fragment's track 1 samples, worked out from the moof at p2.
  uint64_t const last = get_fragment_duration(s.scanner_, p2, 1);
  EXPECT_GT(last, 0u);

  // Two entries share the moof at p2, and the span ends at 1000 + last: the last fragment starts
  // at the time of the first entry pointing at it, not at 1500.
  bytes_t const three = tfra_box(1, {{0, p1}, {1000, p2}, {1500, p2}});
  EXPECT_EQ(tfra_time_range(s.scanner_, tfra_i(three.box())), (time_range_t{0, 1000 + last}));
  // An empty index gives the empty span {0, 0}.
  bytes_t const none = tfra_box(1, {});
  EXPECT_EQ(tfra_time_range(s.scanner_, tfra_i(none.box())), (time_range_t{0, 0}));

  // The last entry points at the mdat after the first moof.
  bytes_t const wrong = tfra_box(1, {{0, p1}, {1000, 2739}});
  // The last entry's offset does not land on a moof, so get_fragment_duration's box-type check
  // fails.
  expect_check_failure([&] { tfra_time_range(s.scanner_, tfra_i(wrong.box())); },
                       "(*iter).type_ == FOURCC_moof", "orvex::get_fragment_duration");
}

// Builds a version 0 sidx for reference id 1 with timescale 1000, the given earliest presentation
// time, a first offset of 0 and one reference per duration.
bytes_t sidx_box(uint32_t ept, std::vector<uint32_t> const& durations) {
  bytes_t b = bytes_t().full(0, 0).u32(1).u32(1000).u32(ept).u32(0).u16(0).u16(static_cast<uint16_t>(durations.size()));
  // Each reference's first field holds type 0 and a referenced size of 100, followed by the
  // subsegment duration and the SAP field.
  for (uint32_t d : durations) b.u32(100).u32(d).u32(0x90000000);
  return box("sidx", b);
}

TEST(sidx_time_range, and_lower_bound_over_the_references) {
  std::string const path = fixture("av_fragmented.mp4");
  scanned_t s(path);
  bytes_t const spans = sidx_box(5000, {100, 100, 50});
  // 5000 + 100 + 100 + 50 gives the span end 5250.
  EXPECT_EQ(sidx_time_range(s.scanner_, sidx_i(spans.box())), (time_range_t{5000, 5250}));

  bytes_t const refs = sidx_box(0, {100, 100, 100});
  sidx_i const sidx(refs.box());
  struct row_t {
    uint64_t time;
    uint32_t index;
  } const rows[] = {{150, 2}, {100, 1}, {0, 0}, {1, 1}, {200, 2}, {250, 3}};
  for (row_t const& r : rows) {
    sidx_i::const_iterator const it = sidx_lower_bound(sidx.begin(), sidx.end(), r.time);
    EXPECT_EQ(it.index_, r.index) << r.time;
    if (it != sidx.end()) {
      // A reference's running time is the sum of the durations before it: 100 times its index
      // here.
      EXPECT_EQ(it.time_, 100u * r.index) << "running time";
    }
  }
  // An empty range yields its end, whose index is the reference count.
  EXPECT_EQ(sidx_lower_bound(sidx.end(), sidx.end(), 0).index_, 3u);
}

TEST(fragment_samples_time_range, base_and_remaining_durations) {
  sample_t a, b;
  a.dts_ = 1000;
  a.duration_ = 10;
  b.dts_ = 1010;
  b.duration_ = 20;
  // Span from the first sample's dts to the last one's dts plus duration: 1010 + 20 gives 1030.
  fragment_samples_t f(1000, {a, b}, buckets_create(), buckets_create());
  EXPECT_EQ(fragment_samples_time_range(f), (time_range_t{1000, 1030}));
  // After the split the object keeps only the samples from the split point on, so the span starts
  // at the second sample's 1010.
  f.split(f.begin() + 1);
  EXPECT_EQ(fragment_samples_time_range(f), (time_range_t{1010, 1030}));
}

TEST(is_subtitle_format, only_whole_tables_of_the_spliced_formats) {
  // Builds a track with the given handler and one unknown sample entry per format code.
  auto track = [](char const (&handler)[5], std::vector<uint32_t> const& formats) {
    trak_t trak(0, fourcc(handler));
    for (uint32_t f : formats)
      trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(std::make_shared<unknown_sample_entry_t>(f));
    return trak;
  };
  struct row_t {
    trak_t trak;
    bool subtitle;
  } const rows[] = {
      {track("text", {fourcc("wvtt")}), true},
      {track("subt", {fourcc("stpp"), fourcc("stpp")}), true},
      {track("text", {fourcc("dfxp")}), true},
      {track("text", {fourcc("tx3g")}), false},
      {track("text", {fourcc("stpp")}), false},  // stpp needs the subt handler
      {track("subt", {fourcc("wvtt")}), false},
      {track("text", {}), false},
  };
  for (row_t const& r : rows) EXPECT_EQ(is_subtitle_format(r.trak), r.subtitle);
  // A table mixing a spliced format with another is a failed check.
  EXPECT_THROW(is_subtitle_format(track("text", {fourcc("wvtt"), fourcc("tx3g")})), exception);
}

}  // namespace
