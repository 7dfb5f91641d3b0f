// Samples from the movie box's tables: real files against ffprobe's
// packets, hand-built tables for the rules of flags, composition offsets,
// chunks, spans and sub-samples, and hostile tables that must fail fast.
#include "mp4_sample_loader.hpp"

#include "box_builder.hpp"
#include "independent_readers.hpp"
#include "temp_dir.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvex;

struct file_t {
  explicit file_t(std::string const& path) : bytes_(orvex_test::temp_dir_t::read_file(path)) {}
  moov_i moov() const {
    box_reader const file(bytes_.data(), bytes_.size());
    return moov_i(*box_reader::find(file.begin(), file.end(), fourcc("moov")));
  }
  std::vector<uint8_t> bytes_;
};

// Every sample of every track against ffprobe's packets: size, position,
// duration, key flag, and decode and presentation times relative to the
// first sample (ffprobe applies the edit list; the tables do not).
void expect_packets_match(std::string const& path) {
  SCOPED_TRACE(path);
  file_t const file(path);
  auto const packets = orvex_test::ffprobe_sections(path, "packet", "stream_index,pts,dts,duration,size,pos,flags");
  ASSERT_FALSE(packets.empty());
  moov_i const moov = file.moov();
  uint32_t stream = 0;
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak")), ++stream) {
    uint32_t const id = tkhd_i(*trak_i(*it).tkhd_).get_track_id();
    auto const [base, samples] = get_samples_moov(moov, id, {0, UINT64_MAX}, file.bytes_.size());
    std::vector<orvex_test::ffprobe_fields_t> expected;
    for (auto const& p : packets) {
      if (p.at("stream_index") == std::to_string(stream)) expected.push_back(p);
    }
    ASSERT_EQ(samples.size(), expected.size()) << "track " << id;
    int64_t const dts0 = std::stoll(expected[0].at("dts"));
    for (size_t i = 0; i != samples.size(); ++i) {
      sample_t const& s = samples[i];
      auto const& p = expected[i];
      EXPECT_EQ(std::to_string(s.size_), p.at("size")) << i;
      EXPECT_EQ(std::to_string(s.pos_), p.at("pos")) << i;
      EXPECT_EQ(std::to_string(s.duration_), p.at("duration")) << i;
      EXPECT_EQ(s.is_sync_sample(), p.at("flags")[0] == 'K') << i;
      EXPECT_EQ(int64_t(s.dts_ - samples[0].dts_), std::stoll(p.at("dts")) - dts0) << i;
      EXPECT_EQ(int64_t(s.cto_), std::stoll(p.at("pts")) - std::stoll(p.at("dts"))) << i;
    }
    EXPECT_EQ(base, samples.empty() ? UINT64_MAX : samples[0].dts_);
  }
}

std::string fixture(char const* name) { return std::string(ORVEX_FIXTURES_DIR) + "/" + name; }

TEST(get_samples_moov, fixtures_agree_with_ffprobe) {
  expect_packets_match(fixture("av_progressive.mp4"));
  expect_packets_match(fixture("audio_only.mp4"));
}

TEST(get_samples_moov, made_files_agree_with_ffprobe) {
  orvex_test::temp_dir_t const dir;
  std::string const ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  std::string const video = "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 ";
  std::string const tone = "-f lavfi -i sine=sample_rate=44100:duration=2 ";
  struct {
    char const* name;
    std::string args;
  } const files[] = {
      // B-frames: ctts and an edit list; several chunks per track.
      {"bframes.mp4", video + tone + "-pix_fmt yuv420p -c:v libx264 -bf 3 -g 10 -c:a aac"},
      // No B-frames: no ctts.
      {"no_ctts.mp4", video + "-pix_fmt yuv420p -c:v libx264 -bf 0 -g 7"},
      // Interleaved in small chunks, movie box first.
      {"chunks.mp4", video + tone + "-pix_fmt yuv420p -c:v libx264 -c:a aac -movflags +faststart -frag_size 0"},
  };
  for (auto const& f : files) {
    std::string const path = dir.file(f.name);
    ASSERT_EQ(std::system((ffmpeg + f.args + " '" + path + "'").c_str()), 0);
    expect_packets_match(path);
  }
}

// A one-track movie around the sample-table children.
bytes_t movie(char const (&handler)[5], bytes_t const& stbl_children, bytes_t const& edts = {},
              uint32_t movie_timescale = 1000, uint32_t timescale = 1000) {
  bytes_t mvhd;
  mvhd.full(0, 0).u32(0).u32(0).u32(movie_timescale).zeros(84);
  bytes_t tkhd;
  tkhd.full(0, 7).zeros(8).u32(1).zeros(72);
  bytes_t mdhd;
  mdhd.full(0, 0).u32(0).u32(0).u32(timescale).u32(0).u16(0).u16(0);
  bytes_t const hdlr = box("hdlr", bytes_t().full(0, 0).u32(0).text(handler).zeros(12).u8(0));
  bytes_t const dinf = box("dinf", box("dref", bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)))));
  bytes_t const stsd = box("stsd", bytes_t().full(0, 0).u32(0));
  bytes_t const minf = box("minf", boxes({dinf, box("stbl", boxes({stsd, stbl_children}))}));
  bytes_t trak_children = boxes({box("tkhd", tkhd)});
  if (edts.size()) trak_children.add(edts);
  trak_children.add(box("mdia", boxes({box("mdhd", mdhd), hdlr, minf})));
  return box("moov", boxes({box("mvhd", mvhd), box("trak", trak_children)}));
}

bytes_t stts(std::vector<std::pair<uint32_t, uint32_t>> entries) {
  bytes_t p;
  p.full(0, 0).u32(static_cast<uint32_t>(entries.size()));
  for (auto [count, delta] : entries) p.u32(count).u32(delta);
  return box("stts", p);
}

bytes_t stsz_constant(uint32_t size, uint32_t count) { return box("stsz", bytes_t().full(0, 0).u32(size).u32(count)); }

bytes_t stsc(std::vector<std::array<uint32_t, 3>> entries) {
  bytes_t p;
  p.full(0, 0).u32(static_cast<uint32_t>(entries.size()));
  for (auto const& e : entries) p.u32(e[0]).u32(e[1]).u32(e[2]);
  return box("stsc", p);
}

bytes_t stco(std::vector<uint32_t> offsets) {
  bytes_t p;
  p.full(0, 0).u32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t o : offsets) p.u32(o);
  return box("stco", p);
}

bytes_t u32_table(char const (&type)[5], std::vector<uint32_t> values) {
  bytes_t p;
  p.full(0, 0).u32(static_cast<uint32_t>(values.size()));
  for (uint32_t v : values) p.u32(v);
  return box(type, p);
}

std::pair<uint64_t, samples_t> load(bytes_t const& moov, time_range_t span = {0, UINT64_MAX},
                                    uint64_t limit = UINT64_MAX) {
  return get_samples_moov(moov_i(moov.box()), 1, span, limit);
}

TEST(get_samples_moov, chunks_and_positions) {
  // One stsc entry of 10 samples per chunk, three chunks, 25 samples of 4 bytes.
  bytes_t const m = movie("vide", boxes({stts({{25, 10}}), stsz_constant(4, 25), stsc({{1, 10, 1}}),
                                          stco({1000, 2000, 3000})}));
  auto const [base, samples] = load(m);
  EXPECT_EQ(base, 0u);
  ASSERT_EQ(samples.size(), 25u);
  EXPECT_EQ(samples[20].pos_, 3000u);
  EXPECT_EQ(samples[21].pos_, 3004u);
  EXPECT_EQ(samples[9].pos_, 1036u);
  EXPECT_EQ(samples[24].dts_, 240u);
  EXPECT_EQ(samples[0].flags_, 0x02400040u);  // video without stss: all I
  EXPECT_EQ(samples[3].sample_description_index_, 1u);

  // A span from the middle: the range starts at the sample holding begin.
  auto const [mid_base, mid] = load(m, {215, UINT64_MAX});
  ASSERT_EQ(mid.size(), 4u);
  EXPECT_EQ(mid[0].dts_, 210u);
  EXPECT_EQ(mid[0].pos_, 3000u + 4);
  EXPECT_EQ(mid_base, 0u);
  EXPECT_EQ(load(m, {20, 40}).second.size(), 2u);
  EXPECT_EQ(load(m, {500, UINT64_MAX}).second.size(), 1u);  // past the end: the last sample

  // Several stsc runs: 2 chunks of 3, then chunks of 1 with description 2.
  bytes_t const runs = movie("vide", boxes({stts({{8, 1}}), stsz_constant(1, 8),
                                             stsc({{1, 3, 1}, {3, 1, 2}}), stco({0, 100, 200, 300, 400})}));
  auto const [b2, s2] = load(runs, {5, UINT64_MAX});
  ASSERT_EQ(s2.size(), 3u);
  EXPECT_EQ(s2[0].pos_, 102u);  // the last of the second chunk
  EXPECT_EQ(s2[0].sample_description_index_, 1u);
  EXPECT_EQ(s2[1].pos_, 200u);
  EXPECT_EQ(s2[1].sample_description_index_, 2u);
  EXPECT_EQ(s2[2].pos_, 300u);
}

TEST(get_samples_moov, co64_offsets) {
  bytes_t co64;
  co64.full(0, 0).u32(2).u64(0x100000000ull).u64(0x200000000ull);
  bytes_t const m = movie("vide", boxes({stts({{4, 1}}), stsz_constant(8, 4), stsc({{1, 2, 1}}), box("co64", co64)}));
  auto const samples = load(m).second;
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[1].pos_, 0x100000008ull);
  EXPECT_EQ(samples[2].pos_, 0x200000000ull);
}

TEST(get_samples_moov, sync_flags_and_composition_offsets) {
  std::vector<uint32_t> sync = {1, 31};
  bytes_t const v = movie("vide", boxes({stts({{60, 1}}), stsz_constant(1, 60), stsc({{1, 60, 1}}), stco({0}),
                                         u32_table("stss", sync)}));
  auto const samples = load(v).second;
  EXPECT_EQ(samples[0].flags_, 0x02400040u);
  EXPECT_EQ(samples[30].flags_, 0x02400040u);
  EXPECT_EQ(samples[1].flags_, 0x010100C0u);

  bytes_t const a = movie("soun", boxes({stts({{3, 1}}), stsz_constant(1, 3), stsc({{1, 3, 1}}), stco({0}),
                                         u32_table("stss", {2})}));
  auto const audio = load(a).second;
  EXPECT_EQ(audio[0].flags_, 0x02810040u);
  EXPECT_EQ(audio[1].flags_, 0x02400040u);

  bytes_t ctts;
  ctts.full(0, 0).u32(3).u32(1).u32(2).u32(1).u32(0).u32(1).u32(1);
  bytes_t const b = movie("vide", boxes({stts({{3, 1}}), stsz_constant(1, 3), stsc({{1, 3, 1}}), stco({0}),
                                         box("ctts", ctts)}));
  auto const frames = load(b).second;
  EXPECT_EQ(frames[0].cto_, 2);
  EXPECT_EQ(frames[1].flags_, 0x010100C0u);  // presented before the first
  EXPECT_EQ(frames[2].flags_, 0x02400040u);
}

TEST(get_samples_moov, empty_edit_sets_the_base) {
  bytes_t elst;
  elst.full(0, 0).u32(2).u32(1000).u32(0xFFFFFFFF).u16(1).u16(0).u32(5000).u32(0).u16(1).u16(0);
  bytes_t const m = movie("vide", boxes({stts({{2, 3000}}), stsz_constant(1, 2), stsc({{1, 2, 1}}), stco({0})}),
                          box("edts", box("elst", elst)), 1000, 90000);
  auto const [base, samples] = load(m);
  EXPECT_EQ(base, 90000u);
  EXPECT_EQ(samples[0].dts_, 90000u);
}

TEST(get_samples_moov, audio_span_tolerance) {
  // Frames of 1024 at 48 kHz; a begin 10 units before a frame starts takes
  // that frame, not the one before.
  bytes_t mp4a;
  mp4a.zeros(6).u16(1).zeros(8).u16(2).u16(16).zeros(4).u32(48000 << 16);
  bytes_t esds;
  esds.full(0, 0).u8(3).u8(25).u16(1).u8(0).u8(4).u8(17).u8(0x40).u8(0x15).zeros(11).u8(5).u8(2).u8(0x11).u8(0x90)
      .u8(6).u8(1).u8(2);
  mp4a.add(box("esds", esds));
  bytes_t mvhd;
  mvhd.full(0, 0).u32(0).u32(0).u32(1000).zeros(84);
  bytes_t tkhd;
  tkhd.full(0, 7).zeros(8).u32(1).zeros(72);
  bytes_t mdhd;
  mdhd.full(0, 0).u32(0).u32(0).u32(48000).u32(0).u16(0).u16(0);
  bytes_t const hdlr = box("hdlr", bytes_t().full(0, 0).u32(0).text("soun").zeros(12).u8(0));
  bytes_t const dinf = box("dinf", box("dref", bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)))));
  bytes_t const stsd = box("stsd", bytes_t().full(0, 0).u32(1).add(box("mp4a", mp4a)));
  bytes_t const stbl = box("stbl", boxes({stsd, stts({{4, 1024}}), stsz_constant(1, 4), stsc({{1, 4, 1}}), stco({0})}));
  bytes_t const moov = box("moov", boxes({box("mvhd", mvhd),
                                          box("trak", boxes({box("tkhd", tkhd),
                                                             box("mdia", boxes({box("mdhd", mdhd), hdlr,
                                                                                box("minf", boxes({dinf, stbl}))}))}))}));
  EXPECT_EQ(load(moov, {2048 - 10, UINT64_MAX}).second.front().dts_, 2048u);
  EXPECT_EQ(load(moov, {2048 - 1030, UINT64_MAX}).second.front().dts_, 1024u);
}

TEST(get_samples_moov, sub_samples_repeat_until_the_next_entry) {
  bytes_t subs;
  subs.full(0, 0).u32(2).u32(1).u16(1).u16(10).u8(0).u8(0).u32(0).u32(3).u16(1).u16(20).u8(0).u8(0).u32(0);
  bytes_t const m = movie("vide", boxes({stts({{6, 1}}), stsz_constant(1, 6), stsc({{1, 6, 1}}), stco({0}),
                                         box("subs", subs)}));
  auto const samples = load(m).second;
  for (int i = 0; i != 6; ++i) {
    ASSERT_TRUE(samples[i].subsamples_) << i;
    EXPECT_EQ((*samples[i].subsamples_)[0].size_, i < 3 ? 10u : 20u) << i;
  }
  auto const later = load(m, {4, UINT64_MAX}).second;
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ((*later[0].subsamples_)[0].size_, 20u);
}

// Decode times increase: a sample another follows lasts a tick at least;
// the last may last 0 (muxers that do not know its end write that).
TEST(get_samples_moov, decode_times_that_do_not_increase_are_refused) {
  auto const with_deltas = [](std::vector<std::pair<uint32_t, uint32_t>> const& runs) {
    return movie("vide", boxes({stts(runs), stsz_constant(1, 4), stsc({{1, 4, 1}}), stco({0})}));
  };
  struct row_t {
    char const* name;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    char const* refusal;  // nullptr: loads
  } const rows[] = {
      {"every delta 0", {{4, 0}}, "stts box: the sample at decode time 0 lasts 0 ticks"},
      {"one 0 among others", {{1, 10}, {1, 0}, {2, 10}}, "stts box: the sample at decode time 10 lasts 0 ticks"},
      {"the last 0", {{3, 10}, {1, 0}}, nullptr},
      {"every delta 1", {{4, 1}}, nullptr},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.refusal) {
      expect_error([&] { load(with_deltas(row.runs)); }, ORVEX_415,
                   std::string(row.refusal) +
                       ", so the sample after it has the same decode time: decode times that do not increase are damaged");
    } else {
      EXPECT_EQ(load(with_deltas(row.runs)).second.size(), 4u);
    }
  }
}

TEST(get_samples_moov, empty_and_missing_tables) {
  bytes_t const empty = movie("vide", boxes({stts({}), stsz_constant(0, 0), stsc({}), stco({})}));
  EXPECT_EQ(load(empty).first, UINT64_MAX);
  EXPECT_TRUE(load(empty).second.empty());
  bytes_t const no_stts = movie("vide", boxes({stsz_constant(0, 0), stsc({}), stco({})}));
  EXPECT_EQ(load(no_stts).first, UINT64_MAX);
}

// A record costs far more than a table entry: the samples a movie box lists
// are believed one per 4 bytes of the input their data lie in (a listed
// sample of 0 bytes is backed by its table entry) before a record is made;
// the span's samples are what is charged. Samples the input holds that are smaller
// (a sample per PCM frame) are a table not loaded (501), samples it cannot
// hold damage (415). Data elsewhere are capped instead.
TEST(get_samples_moov, samples_are_believed_as_far_as_the_input_backs_them) {
  auto const constant = [](uint32_t size, uint32_t count) {
    return movie("vide", boxes({stts({{count, 1}}), stsz_constant(size, count), stsc({{1, count, 1}}), stco({0})}));
  };
  auto const listed = [](std::vector<uint32_t> const& sizes) {
    bytes_t table;
    table.full(0, 0).u32(0).u32(static_cast<uint32_t>(sizes.size()));
    for (uint32_t size : sizes) table.u32(size);
    uint32_t const count = static_cast<uint32_t>(sizes.size());
    return movie("vide", boxes({stts({{count, 1}}), box("stsz", table), stsc({{1, count, 1}}), stco({0})}));
  };
  struct row_t {
    char const* name;
    bytes_t moov;
    time_range_t span;
    uint64_t limit;
    orvex_error_t code;  // ORVEX_OK: loads
    char const* refusal;
  } const rows[] = {
      {"one-byte samples, 4 bytes each", constant(1, 100), {0, UINT64_MAX}, 400, ORVEX_OK, ""},
      {"one-byte samples, a byte short", constant(1, 100), {0, UINT64_MAX}, 399, ORVEX_NOT_IMPLEMENTED,
       "stsz box: its sample_count, 100, is more than one sample per 4 bytes of the media's 399 bytes: a table of "
       "samples this small (one per PCM frame) is not loaded"},
      {"silent AAC frames of 6 bytes, all of one size", constant(6, 100), {0, UINT64_MAX}, 600, ORVEX_OK, ""},
      {"the span's samples are charged", constant(1, 200), {100, UINT64_MAX}, 400, ORVEX_OK, ""},
      {"samples beyond the input", constant(1000, 100), {0, UINT64_MAX}, 99999, ORVEX_415,
       "stsz box: its sample_count, 100, is more than the media's 99999 bytes can hold"},
      {"listed samples beyond the input", listed({500, 400, 100}), {0, UINT64_MAX}, 999, ORVEX_415,
       "stsz box: its sample_count, 3, is more than the media's 999 bytes can hold"},
      // A listed sample of 0 bytes is backed by its stsz entry.
      {"samples of no bytes, listed", listed(std::vector<uint32_t>(100, 0)), {0, UINT64_MAX}, 400, ORVEX_OK, ""},
      {"data elsewhere, past the cap", constant(1, max_external_records + 1), {0, UINT64_MAX}, UINT64_MAX,
       ORVEX_415,
       "stsz box: its sample_count, 4194305, is more than the 4194304 samples data in another resource may have"},
  };
  static_assert(sizeof(sample_t) == 56);
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.code != ORVEX_OK) {
      expect_error([&] { load(row.moov, row.span, row.limit); }, row.code, row.refusal);
    } else {
      EXPECT_FALSE(load(row.moov, row.span, row.limit).second.empty());
    }
  }
}

TEST(get_samples_moov, hostile_tables_fail_fast) {
  char const* const function = "orvex::get_samples_moov";
  // stsz claims 2^32-1 samples of 1 byte each, and stts and stsc agree: the
  // first sample past the 100-odd bytes of input ends the load.
  bytes_t const huge = movie("vide", boxes({stts({{0xFFFFFFFF, 1}}), stsz_constant(1, 0xFFFFFFFF),
                                             stsc({{1, 0xFFFFFFFF, 1}}), stco({0})}));
  expect_media_check([&] { load(huge, {0, UINT64_MAX}, huge.size()); },
                     ("stsz box: its sample_count, 4294967295, is more than the media's " +
                      std::to_string(huge.size()) + " bytes can hold")
                         .c_str(),
                     "orvex::get_samples_moov", ORVEX_415);
  // Samples past the end of the input.
  bytes_t const past = movie("vide", boxes({stts({{3, 1}}), stsz_constant(40, 3), stsc({{1, 3, 1}}), stco({100})}));
  expect_media_check([&] { load(past, {0, UINT64_MAX}, 200); },
                       "pos <= data_limit && size <= data_limit - pos && \"Sample data beyond the end of the input\"",
                       "orvex::get_samples_moov", ORVEX_415);
  // Decode times that would pass 2^64: from an empty edit (converted in 128
  // bits, then refused) or from the deltas after it.
  auto const with_empty_edit = [](uint64_t duration, uint32_t movie_timescale) {
    bytes_t elst;
    elst.full(1, 0).u32(1).u64(duration).u64(0xFFFFFFFFFFFFFFFFull).u16(1).u16(0);
    return movie("vide", boxes({stts({{3, 100}}), stsz_constant(1, 3), stsc({{1, 3, 1}}), stco({0})}),
                 box("edts", box("elst", elst)), movie_timescale, 1000);
  };
  expect_media_check([&] { load(with_empty_edit(0xFFFFFFFFFFFFFF00ull, 1000)); },
                       "duration <= room && \"Time out of range\"", function, ORVEX_415);
  expect_error([&] { load(with_empty_edit(0x4000000000000000ull, 250)); }, ORVEX_415, "a time rescaled from timescale 250 to 1000 is beyond 64 bits");
  EXPECT_EQ(load(with_empty_edit(0xFFFFFFFFFFFFFF00ull - 300, 1000)).first, 0xFFFFFFFFFFFFFF00ull - 300);
  // stts covers fewer samples than stsz.
  bytes_t const short_stts = movie("vide", boxes({stts({{2, 1}}), stsz_constant(1, 3), stsc({{1, 3, 1}}), stco({0})}));
  expect_media_check([&] { load(short_stts); }, "timed == n && \"stts and stsz sample counts differ\"", function,
                       ORVEX_415);
  // ctts covers fewer samples than stsz.
  bytes_t ctts;
  ctts.full(0, 0).u32(1).u32(2).u32(1);
  bytes_t const short_ctts = movie("vide", boxes({stts({{3, 1}}), stsz_constant(1, 3), stsc({{1, 3, 1}}), stco({0}),
                                                   box("ctts", ctts)}));
  expect_media_check([&] { load(short_ctts); }, "total == n && \"ctts and stsz sample counts differ\"", function,
                       ORVEX_415);
  // stsc runs that cover fewer samples than a span needs.
  bytes_t const short_stsc = movie("vide", boxes({stts({{9, 1}}), stsz_constant(1, 9), stsc({{1, 2, 1}}),
                                                   stco({0, 10})}));
  expect_media_check([&] { load(short_stsc, {6, UINT64_MAX}); }, "stsc_index_ < stsc_.size()",
                       "Missing samples-to-chunk info", ORVEX_415);
  expect_media_check([&] { load(short_stsc); }, "chunk_ < stco_.size()", "stco::operator[]", ORVEX_415);
  // A chunk that holds no sample.
  bytes_t const zero = movie("vide", boxes({stts({{2, 1}}), stsz_constant(1, 2), stsc({{1, 0, 1}}), stco({0})}));
  expect_media_check([&] { load(zero); }, "entry_.samples_per_chunk_ != 0 && \"Invalid stsc box\"", function,
                       ORVEX_415);
  // An stss that is not in order.
  bytes_t const unordered = movie("vide", boxes({stts({{3, 1}}), stsz_constant(1, 3), stsc({{1, 3, 1}}), stco({0}),
                                                  u32_table("stss", {2, 3, 1})}));
  expect_media_check([&] { load(unordered, {1, UINT64_MAX}); }, "number > first && \"Invalid stss box\"", function,
                       ORVEX_415);
}

}  // namespace
