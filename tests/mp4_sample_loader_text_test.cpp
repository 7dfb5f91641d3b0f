// The timed-text steps of loading: TTML tracks rebuilt into one document
// per interval, and subtitle samples (WebVTT, TTML) cut at the edges of the
// requested span before it is selected. Other text tracks are only
// selected.
#include "mp4_sample_loader.hpp"

#include "mp4_fragment_reader.hpp"
#include "mp4_scanner.hpp"
#include "output_bucket_url.hpp"
#include "ttml_util.hpp"

#include "box_builder.hpp"
#include "independent_readers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace orvex;

struct text_sample_t {
  bytes_t data;
  uint32_t duration;
};

// A progressive file of one text track (timescale 1000) whose samples lie
// in one chunk after the movie box.
std::vector<uint8_t> text_file(char const (&handler)[5], bytes_t const& entry, std::vector<text_sample_t> const& samples,
                               bytes_t const& udta = {}) {
  bytes_t const ftyp = box("ftyp", bytes_t().text("isom").u32(0).text("isom"));
  auto const moov = [&](uint32_t chunk_offset) {
    bytes_t stts, stsz;
    stts.full(0, 0).u32(static_cast<uint32_t>(samples.size()));
    stsz.full(0, 0).u32(0).u32(static_cast<uint32_t>(samples.size()));
    for (text_sample_t const& s : samples) {
      stts.u32(1).u32(s.duration);
      stsz.u32(static_cast<uint32_t>(s.data.size()));
    }
    bytes_t const stbl = box("stbl", boxes({box("stsd", bytes_t().full(0, 0).u32(1).add(entry)), box("stts", stts),
                                            box("stsc", bytes_t().full(0, 0).u32(1).u32(1).u32(samples.size()).u32(1)),
                                            box("stsz", stsz), box("stco", bytes_t().full(0, 0).u32(1).u32(chunk_offset))}));
    bytes_t const dinf = box("dinf", box("dref", bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)))));
    bytes_t const mdia = box("mdia", boxes({box("mdhd", bytes_t().full(0, 0).u32(0).u32(0).u32(1000).u32(0).u32(0)),
                                            box("hdlr", bytes_t().full(0, 0).u32(0).text(handler).zeros(12).u8(0)),
                                            box("minf", boxes({box("nmhd", bytes_t().full(0, 0)), dinf, stbl}))}));
    bytes_t trak = boxes({box("tkhd", bytes_t().full(0, 7).zeros(8).u32(1).zeros(72)), mdia});
    if (udta.size() != 0) trak.add(box("udta", udta));
    bytes_t const mvhd = box("mvhd", bytes_t().full(0, 0).u32(0).u32(0).u32(1000).zeros(84));
    return box("moov", boxes({mvhd, box("trak", trak)}));
  };
  bytes_t mdat;
  for (text_sample_t const& s : samples) mdat.add(s.data);
  bytes_t file = ftyp;
  file.add(moov(static_cast<uint32_t>(ftyp.size() + moov(0).size() + 8))).add(box("mdat", mdat));
  return file.v_;
}

struct loaded_sample_t {
  uint64_t dts;
  uint32_t duration;
  std::string bytes;
};

struct loaded_t {
  sample_table_t table;
  std::vector<loaded_sample_t> samples;
};

loaded_t load(orvex_test::request_context_t& request, std::vector<uint8_t> const& file, time_range_t span) {
  buckets_ptr_t input = buckets_create();
  buckets_push_back(input.get(), bucket_heap_create(file.data(), file.size()).release());
  mp4_scanner_t const scanner(request.context_, std::move(input));
  sample_table_t table = load_samples(request.context_, scanner, 1, url_t(), span);
  std::vector<loaded_sample_t> samples;
  buckets_ptr_t data = buckets_clone(table.fragment_samples_.data_.get());
  for (sample_t const& s : table.fragment_samples_) {
    buckets_ptr_t one = buckets_split(data.get(), s.size_);
    std::string bytes(s.size_, '\0');
    if (s.size_ != 0) buckets_flatten(one.get(), reinterpret_cast<uint8_t*>(bytes.data()));
    samples.push_back({s.dts_, s.duration_, std::move(bytes)});
  }
  return {std::move(table), std::move(samples)};
}

bool holds(std::string const& bytes, std::string const& part) { return bytes.find(part) != std::string::npos; }

bytes_t cue(std::string const& payload, std::string const& settings = {}) {
  bytes_t children;
  if (!settings.empty()) children.add(box("sttg", bytes_t().text(settings)));
  children.add(box("payl", bytes_t().text(payload)));
  return box("vttc", children);
}

// Cues [0, 2) s, [2.5, 5) s and [5, 9) s with an empty sample in the gap.
std::vector<uint8_t> webvtt_file() {
  bytes_t const wvtt = box("wvtt", bytes_t().zeros(6).u16(1).add(box("vttC", bytes_t().text("WEBVTT"))));
  return text_file("text", wvtt,
                   {{cue("one"), 2000}, {box("vtte"), 500}, {cue("two"), 2500}, {cue("three", "align:start"), 4000}});
}

// A split cue's pieces carry a source identifier; an uncut sample keeps the
// bytes of the file.
TEST(load_samples_text, webvtt_samples_are_cut_at_the_span_edges) {
  struct piece_t {
    uint64_t dts;
    uint32_t duration;
    char const* text;  // payload, or "vtte"
    bool vsid;
  };
  struct row_t {
    time_range_t span;
    std::vector<piece_t> pieces;
  };
  row_t const rows[] = {
      {{0, UINT64_MAX}, {{0, 2000, "one", false}, {2000, 500, "vtte", false}, {2500, 2500, "two", false},
                         {5000, 4000, "three", false}}},
      {{1000, 6000}, {{1000, 1000, "one", true}, {2000, 500, "vtte", false}, {2500, 2500, "two", false},
                      {5000, 1000, "three", true}}},
      // An open end is the end of the samples: nothing is cut there.
      {{1000, UINT64_MAX}, {{1000, 1000, "one", true}, {2000, 500, "vtte", false}, {2500, 2500, "two", false},
                            {5000, 4000, "three", false}}},
      // Edges on sample boundaries cut nothing.
      {{2500, 5000}, {{2500, 2500, "two", false}}},
  };
  std::vector<uint8_t> const file = webvtt_file();
  for (row_t const& row : rows) {
    SCOPED_TRACE(range_to_string(row.span));
    orvex_test::request_context_t request;
    loaded_t const loaded = load(request, file, row.span);
    ASSERT_EQ(loaded.samples.size(), row.pieces.size());
    for (std::size_t i = 0; i != row.pieces.size(); ++i) {
      SCOPED_TRACE(i);
      piece_t const& want = row.pieces[i];
      loaded_sample_t const& got = loaded.samples[i];
      EXPECT_EQ(got.dts, want.dts);
      EXPECT_EQ(got.duration, want.duration);
      EXPECT_TRUE(holds(got.bytes, want.text));
      EXPECT_EQ(holds(got.bytes, "vsid"), want.vsid);
    }
    EXPECT_EQ(loaded.table.fragment_samples_.get_base_media_decode_time(), row.pieces.front().dts);
  }
}

// Both pieces of one cue carry the same identifier, whichever edge cut it.
TEST(load_samples_text, the_pieces_of_a_cue_share_its_identifier) {
  std::vector<uint8_t> const file = webvtt_file();
  orvex_test::request_context_t request;
  std::string const head = load(request, file, {0, 1000}).samples.at(0).bytes;
  std::string const tail = load(request, file, {1000, 6000}).samples.at(0).bytes;
  ASSERT_TRUE(holds(head, "vsid"));
  EXPECT_EQ(head, tail);
}

struct ffmpeg_text_files_t {
  ffmpeg_text_files_t() {
    std::ofstream(vtt()) << "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\none\n\n"
                            "00:00:02.500 --> 00:00:05.000\ntwo\n\n00:00:05.000 --> 00:00:09.000\nthree\n";
    for (auto const& [codec, path] : {std::pair{"ttml", ttml()}, std::pair{"mov_text", tx3g()}}) {
      std::string const command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + vtt() + "' -c:s " + codec +
                                  " '" + path + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
  }
  std::string vtt() const { return dir_.file("cues.vtt"); }
  std::string ttml() const { return dir_.file("ttml.mp4"); }
  std::string tx3g() const { return dir_.file("tx3g.mp4"); }
  orvex_test::temp_dir_t dir_;
};

// ffmpeg's TTML track is one document for all three cues; loading makes it
// one untimed document per interval and cuts those at the span.
TEST(load_samples_text, ttml_tracks_are_rebuilt_then_spliced) {
  ffmpeg_text_files_t const files;
  std::vector<uint8_t> const file = orvex_test::temp_dir_t::read_file(files.ttml());
  orvex_test::request_context_t request;
  loaded_t const whole = load(request, file, {0, UINT64_MAX});
  EXPECT_TRUE(whole.table.trak_.udta_.kinds_.count(std::string(ttml_no_timing_scheme)));
  uint64_t const second = whole.table.trak_.mdia_.mdhd_.timescale_;

  struct interval_t {
    uint64_t begin, end;  // in ms
    char const* text;     // the cue the document shows, or none
  };
  auto const expect_intervals = [&](loaded_t const& loaded, std::vector<interval_t> const& intervals) {
    ASSERT_EQ(loaded.samples.size(), intervals.size());
    for (std::size_t i = 0; i != intervals.size(); ++i) {
      SCOPED_TRACE(i);
      loaded_sample_t const& got = loaded.samples[i];
      EXPECT_EQ(got.dts, intervals[i].begin * second / 1000);
      EXPECT_EQ(got.dts + got.duration, intervals[i].end * second / 1000);
      for (char const* text : {"one", "two", "three"}) {
        bool const shown = intervals[i].text && std::string(intervals[i].text) == text;
        EXPECT_EQ(holds(got.bytes, std::string(">") + text + "<"), shown) << text;
      }
      EXPECT_FALSE(holds(got.bytes, "begin=\"00:00:0")) << "inner timing left";
    }
  };
  expect_intervals(whole, {{0, 2000, "one"}, {2000, 2500, nullptr}, {2500, 5000, "two"}, {5000, 9000, "three"}});
  expect_intervals(load(request, file, {second, 6 * second}),
                   {{1000, 2000, "one"}, {2000, 2500, nullptr}, {2500, 5000, "two"}, {5000, 6000, "three"}});
}

// A TTML track that already says its samples carry no timing is not rebuilt
// (its documents are not even parsed) but is still cut at the span.
TEST(load_samples_text, an_untimed_stpp_track_is_spliced_but_not_rebuilt) {
  bytes_t const stpp = box("stpp", bytes_t().zeros(6).u16(1).cstr("http://www.w3.org/ns/ttml").cstr("").cstr(""));
  bytes_t const kind = box("kind", bytes_t().full(0, 0).cstr(std::string(ttml_no_timing_scheme)).cstr(""));
  std::vector<uint8_t> const file =
      text_file("subt", stpp, {{bytes_t().text("first document"), 2000}, {bytes_t().text("second document"), 3000}},
                kind);
  orvex_test::request_context_t request;
  loaded_t const loaded = load(request, file, {500, 4000});
  ASSERT_EQ(loaded.samples.size(), 2u);
  EXPECT_EQ(loaded.samples[0].dts, 500u);
  EXPECT_EQ(loaded.samples[0].duration, 1500u);
  EXPECT_EQ(loaded.samples[0].bytes, "first document");
  EXPECT_EQ(loaded.samples[1].dts, 2000u);
  EXPECT_EQ(loaded.samples[1].duration, 2000u);
  EXPECT_EQ(loaded.samples[1].bytes, "second document");
}

// 3GPP timed text is no subtitle format the loader splices: the span only
// selects whole samples, as for any other track.
TEST(load_samples_text, tx3g_samples_are_selected_whole) {
  ffmpeg_text_files_t const files;
  auto const packets = orvex_test::ffprobe_sections(files.tx3g(), "packet", "pts,duration,size");
  ASSERT_EQ(packets.size(), 4u);
  std::vector<uint8_t> const file = orvex_test::temp_dir_t::read_file(files.tx3g());
  orvex_test::request_context_t request;
  uint64_t const second = load(request, file, {0, UINT64_MAX}).table.trak_.mdia_.mdhd_.timescale_;
  loaded_t const loaded = load(request, file, {second, 6 * second});
  // The first cue starts before the span and is dropped whole; the last
  // runs past it and is kept whole.
  ASSERT_EQ(loaded.samples.size(), 3u);
  for (std::size_t i = 0; i != 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(loaded.samples[i].dts), packets[i + 1].at("pts"));
    EXPECT_EQ(std::to_string(loaded.samples[i].duration), packets[i + 1].at("duration"));
    EXPECT_EQ(std::to_string(loaded.samples[i].bytes.size()), packets[i + 1].at("size"));
  }
}

}  // namespace
