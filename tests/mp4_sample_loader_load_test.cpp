// Loading whole tracks through the scanner: progressive and fragmented
// files (found through tfra, through sidx and by walking the boxes) against
// ffprobe's packets, the fragment ranges, the edit-list folding, and hostile
// inputs that must fail fast or load in memory bounded by their bytes.
#include "mp4_sample_loader.hpp"

#include "mp4_chunk_stream.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_scanner.hpp"
#include "mp4_util.hpp"
#include "output_bucket.hpp"
#include "output_bucket_url.hpp"
#include "transcode/pipeline_config.hpp"
#include "transcode/transcode_process.hpp"

#include "box_builder.hpp"
#include "bucket_test_util.hpp"
#include "independent_readers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace orvex;

buckets_ptr_t list_of(std::vector<uint8_t> const& bytes) {
  buckets_ptr_t list = buckets_create();
  buckets_push_back(list.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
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

// Every track loaded from the file against ffprobe's packets.
void expect_load_matches(std::string const& path) {
  SCOPED_TRACE(path);
  orvex_test::request_context_t request;
  mp4_scanner_t const scanner(request.context_, list_of(orvex_test::temp_dir_t::read_file(path)));
  auto const packets = orvex_test::ffprobe_sections(path, "packet", "stream_index,pts,dts,duration,size,pos,flags");
  std::vector<uint32_t> const ids = track_ids(scanner);
  for (std::size_t stream = 0; stream != ids.size(); ++stream) {
    time_range_t span(0, UINT64_MAX);
    sample_table_t const table = load_samples(request.context_, scanner, ids[stream], create_url_from_path(path), span);
    fragment_samples_t const& f = table.fragment_samples_;
    std::vector<orvex_test::ffprobe_fields_t> expected;
    for (auto const& p : packets) {
      if (p.at("stream_index") == std::to_string(stream)) expected.push_back(p);
    }
    ASSERT_EQ(f.size(), expected.size()) << "track " << ids[stream];
    uint64_t data_size = 0;
    auto it = f.begin();
    int64_t const dts0 = std::stoll(expected[0].at("dts"));
    int64_t const pts0 = std::stoll(expected[0].at("pts"));
    for (std::size_t i = 0; i != expected.size(); ++i, ++it) {
      auto const& p = expected[i];
      EXPECT_EQ(std::to_string(it->size_), p.at("size")) << i;
      EXPECT_EQ(std::to_string(it->pos_), p.at("pos")) << i;
      // ffprobe guesses some durations (none for a first audio packet, a
      // whole frame for a last one); the decode times below check them all.
      if (p.at("duration") != "N/A" && i + 1 != expected.size()) {
        EXPECT_EQ(std::to_string(it->duration_), p.at("duration")) << i;
      }
      if (i + 1 != expected.size()) {
        EXPECT_EQ(it->dts_ + it->duration_, std::next(it)->dts_) << i;
      }
      EXPECT_EQ(it->is_sync_sample(), p.at("flags")[0] == 'K') << i;
      EXPECT_EQ(int64_t(it->dts_ - f.begin()->dts_), std::stoll(p.at("dts")) - dts0) << i;
      EXPECT_EQ(int64_t(it->pts() - f.begin()->pts()), std::stoll(p.at("pts")) - pts0) << i;
      data_size += it->size_;
    }
    EXPECT_EQ(buckets_size(f.data_.get()), data_size);
    EXPECT_EQ(f.get_base_media_decode_time(), f.begin()->dts_);
  }
}

std::string fixture(char const* name) { return std::string(ORVEX_FIXTURES_DIR) + "/" + name; }

TEST(load_samples, fixtures_agree_with_ffprobe) {
  expect_load_matches(fixture("av_progressive.mp4"));
  expect_load_matches(fixture("av_fragmented.mp4"));
  expect_load_matches(fixture("video_only.mp4"));
}

struct fragmented_files_t {
  fragmented_files_t() {
    std::string const ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                               std::string(ORVEX_FIXTURES_DIR) + "/av_progressive.mp4' -map 0 -c copy ";
    // +skip_trailer: no mfra, so that the other ways of finding fragments run.
    run(ffmpeg + "-movflags +frag_keyframe+empty_moov+default_base_moof+skip_trailer '" + walk() + "'");
    run(ffmpeg + "-movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx+skip_trailer '" + sidx() + "'");
    run(ffmpeg + "-movflags +frag_keyframe '" + moov_and_fragments() + "'");
  }
  static void run(std::string const& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  std::string walk() const { return dir_.file("walk.mp4"); }
  std::string sidx() const { return dir_.file("sidx.mp4"); }
  std::string moov_and_fragments() const { return dir_.file("moov_frag.mp4"); }
  orvex_test::temp_dir_t dir_;
};

TEST(load_samples, fragmented_files_agree_with_ffprobe) {
  fragmented_files_t const files;
  expect_load_matches(files.walk());
  expect_load_matches(files.sidx());
  expect_load_matches(files.moov_and_fragments());
}

// Reads both sources to their ends: the same samples (durations, offsets,
// flags and bytes) from the same base. Gives the sizes of the samples.
std::vector<std::string> expect_same_samples(sample_source_t& whole, sample_source_t& streamed) {
  EXPECT_EQ(streamed.get_base_media_decode_time(), whole.get_base_media_decode_time());
  std::vector<std::string> sizes;
  for (;;) {
    optional<full_sample_t> a = whole.read_sample();
    optional<full_sample_t> b = streamed.read_sample();
    std::size_t const n = sizes.size();
    EXPECT_EQ(bool(a), bool(b)) << n;
    if (!a || !b) break;
    EXPECT_EQ(b->duration_, a->duration_) << n;
    EXPECT_EQ(b->cto_, a->cto_) << n;
    EXPECT_EQ(b->flags_, a->flags_) << n;
    std::vector<uint8_t> const bytes = orvex_test::contents(a->data_.get());
    EXPECT_EQ(orvex_test::contents(b->data_.get()), bytes) << n;
    sizes.push_back(std::to_string(bytes.size()));
  }
  return sizes;
}

// Streamed as a POST body is read, every file gives the samples and bytes
// its whole load gives: also one whose movie box lists the first samples,
// in media data between it and the first fragment.
TEST(load_samples, streamed_files_give_what_their_whole_load_gives) {
  fragmented_files_t const files;
  for (std::string const& path : {files.walk(), files.sidx(), files.moov_and_fragments()}) {
    for (uint32_t track_id : {1u, 2u}) {
      SCOPED_TRACE(path + ":" + std::to_string(track_id));
      orvex_test::request_context_t request;
      std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(path);
      mp4_scanner_t const scanner(request.context_, list_of(bytes));
      time_range_t span(0, UINT64_MAX);
      sample_source_ptr_t const whole =
          create_fragment_samples_source(load_samples(request.context_, scanner, track_id, url_t(), span));
      sample_source_ptr_t const streamed = create_streaming_buckets_source(request.context_, list_of(bytes), track_id);
      EXPECT_GT(expect_same_samples(*whole, *streamed).size(), 20u);
    }
  }
}

// ffmpeg's fragmented layouts (made once per build), read as a GET reads a
// file (scanned and loaded through the file's handler) and as a POSTed body
// is streamed: the same samples, every packet ffprobe finds. The movie
// box's own samples followed by fragments without an mfra (a recording cut
// off before its end) or with an empty one (smooth streaming) keep every
// fragment on the GET path, and so does a file whose every segment has an
// index of its own and no mfra, past its first fragment.
TEST(load_samples, get_and_post_of_ffmpeg_fragmented_layouts_give_every_sample) {
  for (char const* layout : {"moov_frag", "moov_frag_no_trailer", "moov_frag_isml", "empty_moov",
                             "empty_moov_no_trailer", "cmaf", "dash", "dash_no_trailer"}) {
    std::string const path = std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + layout + ".mp4";
    auto const packets = orvex_test::ffprobe_sections(path, "packet", "stream_index,size");
    for (uint32_t track_id : {1u, 2u}) {
      SCOPED_TRACE(std::string(layout) + " track " + std::to_string(track_id));
      std::vector<std::string> expected;
      for (auto const& p : packets) {
        if (p.at("stream_index") == std::to_string(track_id - 1)) expected.push_back(p.at("size"));
      }
      orvex_test::request_context_t request;
      url_t const url = create_url_from_path(path);
      mp4_scanner_t const scanner(request.context_, buckets_file_create(request.context_, url, 0, UINT64_MAX));
      time_range_t span(0, UINT64_MAX);
      sample_source_ptr_t const got =
          create_fragment_samples_source(load_samples(request.context_, scanner, track_id, url, span));
      sample_source_ptr_t const posted = create_streaming_buckets_source(
          request.context_, list_of(orvex_test::temp_dir_t::read_file(path)), track_id);
      EXPECT_EQ(expect_same_samples(*got, *posted), expected);
    }
  }
}

TEST(create_chunks, tfra_sidx_and_walk_agree) {
  fragmented_files_t const files;
  orvex_test::request_context_t request;
  auto const ranges_of = [&](std::string const& path, uint32_t id, time_range_t span) {
    mp4_scanner_t const scanner(request.context_, list_of(orvex_test::temp_dir_t::read_file(path)));
    buckets_ptr_t const box = scanner.read_box(scanner.moov_);
    trak_t const trak{moov_i(box.get()).find_trak(id)};
    uint64_t const moov_end = scanner.moov_.offset_ + scanner.moov_->size_;
    return std::make_tuple(create_chunks(request.context_, scanner, trak, span), scanner.mfra_.offset_, moov_end);
  };
  // The fixture has an mfra: its two fragments follow each other, one
  // range from the first up to the mfra.
  auto const [tfra, mfra_pos, fixture_moov_end] = ranges_of(fixture("av_fragmented.mp4"), 1, {0, UINT64_MAX});
  ASSERT_EQ(tfra.size(), 1u);
  EXPECT_NE(tfra[0].time_, UINT64_MAX);
  EXPECT_EQ(tfra[0].pos_, fixture_moov_end);
  EXPECT_EQ(tfra[0].pos_ + tfra[0].size_, mfra_pos);
  // A span from inside the second fragment starts there; from just before
  // it, at the first.
  tfra_i::entry_t second;
  {
    orvex_test::request_context_t request;
    mp4_scanner_t const scanner(request.context_, list_of(orvex_test::temp_dir_t::read_file(fixture("av_fragmented.mp4"))));
    buckets_ptr_t const box = scanner.read_box(scanner.mfra_);
    mfra_i const mfra(box.get());
    tfra_i const index(*mfra.find_tfra(1));
    ASSERT_EQ(index.size(), 2u);
    second = *tfra_i::const_iterator{&index, 1};
  }
  auto const later = std::get<0>(ranges_of(fixture("av_fragmented.mp4"), 1, {second.time_ + 1, UINT64_MAX}));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].pos_, second.moof_offset_);
  auto const from_first = std::get<0>(ranges_of(fixture("av_fragmented.mp4"), 1, {second.time_ - 1, UINT64_MAX}));
  ASSERT_EQ(from_first.size(), 1u);
  EXPECT_EQ(from_first[0].pos_, fixture_moov_end);

  // Without an index: everything after the movie box, time unknown.
  auto const [walk, walk_mfra, walk_moov_end] = ranges_of(files.walk(), 1, {0, UINT64_MAX});
  ASSERT_EQ(walk.size(), 1u);
  EXPECT_EQ(walk[0].time_, UINT64_MAX);
  EXPECT_EQ(walk[0].pos_, walk_moov_end);
  // With a segment index: one range over the indexed fragments.
  auto const [sidx, sidx_mfra, sidx_moov_end] = ranges_of(files.sidx(), 1, {0, UINT64_MAX});
  ASSERT_EQ(sidx.size(), 1u);
  EXPECT_EQ(sidx[0].time_, UINT64_MAX);
  EXPECT_GT(sidx[0].pos_, sidx_moov_end);  // after the index boxes
  EXPECT_EQ(sidx[0].pos_ + sidx[0].size_, orvex_test::temp_dir_t::read_file(files.sidx()).size());
}

// A one-track video file: the dref's entries, the data reference the one
// sample description names, the movie box's sample tables, and the boxes
// after the movie box (fragments when `fragmented`, whose samples last
// `duration` ticks unless a fragment says otherwise: decode times that do
// not increase are damaged).
std::vector<uint8_t> movie_file(std::vector<bytes_t> const& references, uint16_t reference, bytes_t const& tables,
                                bytes_t const& after = {}, bool fragmented = true, uint32_t duration = 1,
                                uint16_t second_reference = 0) {
  bytes_t mvhd;
  mvhd.full(0, 0).zeros(8).u32(1000).zeros(84);
  bytes_t tkhd;
  tkhd.full(0, 7).zeros(8).u32(1).zeros(72);
  bytes_t mdhd;
  mdhd.full(0, 0).u32(0).u32(0).u32(1000).u32(0).u16(0).u16(0);
  bytes_t const hdlr = box("hdlr", bytes_t().full(0, 0).u32(0).text("vide").zeros(12).u8(0));
  bytes_t dref;
  dref.full(0, 0).u32(references.size());
  for (bytes_t const& entry : references) dref.add(entry);
  bytes_t const entry = box("jpeg", bytes_t().zeros(6).u16(reference).zeros(16).u16(64).u16(48).u32(0x480000)
                                        .u32(0x480000).u32(0).u16(1).zeros(32).u16(24).u16(0xFFFF));
  bytes_t stsd;
  stsd.full(0, 0).u32(second_reference == 0 ? 1 : 2).add(entry);
  if (second_reference != 0) {
    // A second description, alike but for its data reference.
    bytes_t second = entry;
    second.v_[8 + 6] = uint8_t(second_reference >> 8);
    second.v_[8 + 7] = uint8_t(second_reference);
    stsd.add(second);
  }
  bytes_t const stbl = box("stbl", boxes({box("stsd", stsd), tables}));
  bytes_t const trak = box("trak", boxes({box("tkhd", tkhd),
                                          box("mdia", boxes({box("mdhd", mdhd), hdlr,
                                                             box("minf", boxes({box("dinf", box("dref", dref)), stbl}))}))}));
  bytes_t moov = boxes({box("mvhd", mvhd), trak});
  if (fragmented) moov.add(box("mvex", box("trex", bytes_t().full(0, 0).u32(1).u32(1).u32(duration).u32(0).u32(0))));
  return boxes({box("ftyp", bytes_t().text("iso6").u32(0).text("iso6")), box("moov", moov), after}).v_;
}

bytes_t const self_contained = box("url ", bytes_t().full(0, 1));
// Data in another file beside the media.
bytes_t const external = box("url ", bytes_t().full(0, 0).cstr("elsewhere.mp4"));

// Sample tables that describe no sample (a fragmented file's).
bytes_t empty_tables() {
  return boxes({box("stts", bytes_t().full(0, 0).u32(0)), box("stsz", bytes_t().full(0, 0).u32(0).u32(0)),
                box("stsc", bytes_t().full(0, 0).u32(0)), box("stco", bytes_t().full(0, 0).u32(0))});
}

bytes_t moof(bytes_t const& traf_children) {
  return box("moof", boxes({box("mfhd", bytes_t().full(0, 0).u32(1)), box("traf", traf_children)}));
}

// A tiny fragmented file around one hand-built moof.
std::vector<uint8_t> fragmented(bytes_t const& traf_children, bytes_t const& after = {}) {
  return movie_file({self_contained}, 1, empty_tables(), boxes({moof(traf_children), after}));
}

bytes_t tfhd(uint32_t flags, bytes_t const& fields = {}) { return box("tfhd", bytes_t().full(0, flags).u32(1).add(fields)); }

sample_table_t load_all(orvex_test::request_context_t& request, std::vector<uint8_t> const& file) {
  mp4_scanner_t const scanner(request.context_, list_of(file));
  time_range_t span(0, UINT64_MAX);
  return load_samples(request.context_, scanner, 1, url_t(), span);
}

TEST(get_samples_moof, default_flags_sdtp_and_decode_times) {
  orvex_test::request_context_t request(4);
  // Video run without per-sample flags and default flags 0: the first
  // sample is a sync sample, the others not.
  bytes_t const run = box("trun", bytes_t().full(0, 0x000300).u32(3).u32(10).u32(1).u32(10).u32(1).u32(10).u32(1));
  std::vector<uint8_t> const file =
      fragmented(boxes({tfhd(0x020000), box("tfdt", bytes_t().full(1, 0).u64(1024)), run}), box("mdat", bytes_t().zeros(3)));
  sample_table_t const table = load_all(request, file);
  auto const& s = table.fragment_samples_.samples_;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].flags_, 0x02400000u);
  EXPECT_EQ(s[1].flags_, 0x01410000u);
  EXPECT_EQ(s[0].dts_, 1024u);
  EXPECT_EQ(s[2].dts_, 1044u);
  EXPECT_EQ(s[1].pos_, s[0].pos_ + 1);

  // sdtp: 0x20 clears the non-sync bit, 0x10 sets it, 0x30 leaves it.
  bytes_t const sdtp = box("sdtp", bytes_t().full(0, 0).u8(0x20).u8(0x10).u8(0x30));
  std::vector<uint8_t> const with_sdtp =
      fragmented(boxes({tfhd(0x020000), box("tfdt", bytes_t().full(0, 0).u32(0)), run, sdtp}), box("mdat", bytes_t().zeros(3)));
  auto const& t = load_all(request, with_sdtp).fragment_samples_.samples_;
  EXPECT_FALSE(t[0].flags_ & 0x10000);
  EXPECT_TRUE(t[1].flags_ & 0x10000);
  EXPECT_TRUE(t[2].flags_ & 0x10000);  // 0x01410000 already had it

  // A legacy default flags word is read as its intent.
  bytes_t const plain = box("trun", bytes_t().full(0, 0x000100).u32(2).u32(10).u32(10));
  std::vector<uint8_t> const legacy = fragmented(boxes({tfhd(0x020020, bytes_t().u32(0x00004001)), plain}),
                                                 box("mdat", bytes_t()));
  EXPECT_EQ(load_all(request, legacy).fragment_samples_.samples_[1].flags_, 0x01410000u);
}

TEST(get_traf_decode_time, discontinuity_line) {
  orvex_test::request_context_t request(4);
  bytes_t const tfdt = box("tfdt", bytes_t().full(0, 0).u32(1024));
  bytes_t const traf = box("traf", boxes({tfhd(0), tfdt}));
  sample_t running;
  running.dts_ = 1000;
  EXPECT_EQ(get_traf_decode_time(request.context_, traf_i(traf.box()), running), 1024u);
  EXPECT_EQ(request.take_lines("Discontinuity"),
            std::vector<std::string>{"Discontinuity detected. cur=1000 add=1024 gap=24"});
  running.dts_ = 2000;
  get_traf_decode_time(request.context_, traf_i(traf.box()), running);
  EXPECT_EQ(request.take_lines("Discontinuity"),
            std::vector<std::string>{"Discontinuity detected. cur=2000 add=1024 overlap=976"});
  bytes_t const bare = box("traf", tfhd(0));
  running.dts_ = UINT64_MAX;
  EXPECT_EQ(get_traf_decode_time(request.context_, traf_i(bare.box()), running), 0u);
}

TEST(get_samples_moof, hostile_fragments_fail_fast) {
  orvex_test::request_context_t request;
  // 2^28 samples of the default size 0 in a file of a few hundred bytes.
  bytes_t const many = box("trun", bytes_t().full(0, 0).u32(0x10000000));
  expect_media_check([&] { load_all(request, fragmented(boxes({tfhd(0x020000), many}))); },
                       "trun box: its sample_count is more than the fragment's bytes can hold", "orvex::add_samples_traf", ORVEX_415);
  // Samples whose bytes lie past the end of the input, though media data
  // follow their moof whole (not a recording cut short).
  bytes_t const big = box("trun", bytes_t().full(0, 0x000200).u32(2).u32(100).u32(0x7FFFFFFF));
  expect_media_check([&] { load_all(request, fragmented(boxes({tfhd(0x020000), big}), box("mdat"))); },
                       "may_be_cut && \"Sample data beyond the end of the input\"", "orvex::load_sample_info",
                       ORVEX_415);
  // A trun whose per-sample entries the box does not hold.
  bytes_t const lying = box("trun", bytes_t().full(0, 0x000200).u32(0x10000000).u32(1));
  expect_media_check([&] { load_all(request, fragmented(boxes({tfhd(0x020000), lying}))); },
                       "trun box: its size does not hold its fields", "orvex::trun_i::trun_i", ORVEX_415);
  // A senc whose count disagrees with the runs.
  bytes_t const one = box("trun", bytes_t().full(0, 0x000200).u32(1).u32(0));
  bytes_t const senc = box("senc", bytes_t().full(0, 0).u32(2).zeros(16));
  expect_media_check([&] { load_all(request, fragmented(boxes({tfhd(0x020000), one, senc}))); },
                       "senc_->size() == n && \"Invalid senc box\"", "orvex::get_samples_moof", ORVEX_415);
  // duration-is-empty without a default duration.
  expect_media_check([&] { load_all(request, fragmented(boxes({tfhd(0x010000), one}))); },
                       "(flags & TFHD_DEFAULT_SAMPLE_DURATION) && \"duration-is-empty requires default-sample-duration\"",
                       "orvex::get_samples_moof", ORVEX_415);
}

TEST(remove_edits, folding_rules) {
  orvex_test::request_context_t request(4);
  auto const table_with = [](std::vector<edts_t::edit_t> edits, std::vector<int32_t> ctos) {
    trak_t trak(0, fourcc("vide"));
    trak.mdia_.mdhd_.timescale_ = 1000;
    trak.edts_.edits_ = std::move(edits);
    std::vector<sample_t> samples(ctos.size());
    for (std::size_t i = 0; i != ctos.size(); ++i) {
      samples[i].dts_ = i * 10;
      samples[i].cto_ = ctos[i];
    }
    return sample_table_t(std::move(trak), fragment_samples_t(0, std::move(samples), buckets_create(), buckets_create()));
  };
  {
    // An edit at 1024 with a first sample at cto 2048: removed, then the
    // remaining 1024 compensated.
    sample_table_t table = table_with({{500, 1024, 1, 0}}, {2048, 1024});
    remove_edits(request.context_, table, table.fragment_samples_);
    EXPECT_TRUE(table.trak_.edts_.edits_.empty());
    EXPECT_EQ(table.fragment_samples_.samples_[0].cto_, 0);
    EXPECT_EQ(table.fragment_samples_.samples_[1].cto_, -1024);
    std::vector<std::string> const lines = request.take_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Compensating for a composition time offset of 1.024 seconds"),
              lines.end());
    EXPECT_EQ(lines.back(), "Editlist after:<empty>");
  }
  {
    // An edit at 3000 beyond the first cto of 1000: kept with duration 0.
    sample_table_t table = table_with({{10, -1, 1, 0}, {500, 3000, 1, 0}, {7, 0, 1, 0}}, {1000});
    remove_edits(request.context_, table, table.fragment_samples_);
    ASSERT_EQ(table.trak_.edts_.edits_.size(), 1u);
    EXPECT_EQ(table.trak_.edts_.edits_[0].segment_duration_, 0u);
    EXPECT_EQ(table.trak_.edts_.edits_[0].media_time_, 3000);
    EXPECT_EQ(table.fragment_samples_.samples_[0].cto_, 0);
  }
  {
    // A composition offset whose microseconds exceed 32 bits is still logged.
    sample_table_t table = table_with({}, {0x7FFFFFFF});
    table.trak_.mdia_.mdhd_.timescale_ = 1;
    remove_edits(request.context_, table, table.fragment_samples_);
    EXPECT_EQ(table.fragment_samples_.samples_[0].cto_, 0);
  }
}

TEST(remove_edits, offsets_that_leave_32_bits_are_refused) {
  // Taking the edit's media time, or the first sample's offset, off a
  // sample whose offset is near -2^31 would wrap it to a large positive one.
  struct {
    std::vector<edts_t::edit_t> edits;
    std::vector<int32_t> ctos;
  } const rows[] = {
      {{{500, 1024, 1, 0}}, {2048, INT32_MIN + 5}},
      {{}, {100, INT32_MIN + 99}},
  };
  for (auto const& row : rows) {
    orvex_test::request_context_t request;
    trak_t trak(0, fourcc("vide"));
    trak.mdia_.mdhd_.timescale_ = 1000;
    trak.edts_.edits_ = row.edits;
    std::vector<sample_t> samples(row.ctos.size());
    for (std::size_t i = 0; i != row.ctos.size(); ++i) samples[i].cto_ = row.ctos[i];
    sample_table_t table(std::move(trak), fragment_samples_t(0, std::move(samples), buckets_create(), buckets_create()));
    expect_media_check([&] { remove_edits(request.context_, table, table.fragment_samples_); },
                         "shifted >= std::numeric_limits<int32_t>::min() && shifted <= std::numeric_limits<int32_t>::max() && "
                         "\"Composition offset out of range\"", "orvex::remove_edits", ORVEX_415);
  }
}

}  // namespace

namespace {

TEST(load_samples, hostile_indexes_and_nesting) {
  orvex_test::request_context_t request;
  bytes_t const one = box("trun", bytes_t().full(0, 0x000200).u32(1).u32(0));
  std::vector<uint8_t> const base = fragmented(boxes({tfhd(0x020000), one}), box("mdat"));
  // A segment index announcing 2^32-1 references in a few bytes.
  bytes_t const sidx = box("sidx", bytes_t().full(0, 0).u32(1).u32(1000).u32(0).u32(0).u16(0).u16(0xFFFF)
                                       .u32(0xFFFF).zeros(12));
  std::vector<uint8_t> with_sidx = base;
  // Put the index right after the movie box, where the scanner stops.
  box_reader const file(base.data(), base.size());
  auto const moov = box_reader::find(file.begin(), file.end(), fourcc("moov"));
  uint64_t const after_moov = moov.offset_ + (*moov).size_;
  with_sidx.insert(with_sidx.begin() + static_cast<std::ptrdiff_t>(after_moov), sidx.v_.begin(), sidx.v_.end());
  expect_error([&] { load_all(request, with_sidx); }, ORVEX_415, "Invalid sidx box");

  // 20,000 boxes nested in one another after the movie box: read as one
  // box, never descended into.
  bytes_t nested;
  for (int i = 0; i != 20000; ++i) nested = box("free", nested);
  std::vector<uint8_t> deep = base;
  deep.insert(deep.end(), nested.v_.begin(), nested.v_.end());
  EXPECT_EQ(load_all(request, deep).fragment_samples_.size(), 1u);
}

}  // namespace

namespace {

// The bytes of a list.
std::vector<uint8_t> bytes_of(buckets_t* list) {
  std::vector<uint8_t> bytes(buckets_size(list));
  if (!bytes.empty()) buckets_flatten(list, bytes.data());
  return bytes;
}

TEST(get_samples_moof, auxiliary_information_of_protected_fragments) {
  orvex_test::request_context_t request;
  bytes_t const run = box("trun", bytes_t().full(0, 0x000200).u32(2).u32(1).u32(1));
  // senc with sub-samples: entry 0 has one pair, entry 1 none.
  bytes_t senc_payload;
  senc_payload.full(0, 2).u32(2).u64(0x1111111111111111).u16(1).u16(1).u32(0).u64(0x2222222222222222).u16(0);
  std::vector<uint8_t> const with_senc =
      fragmented(boxes({tfhd(0x020000), run, box("senc", senc_payload)}), box("mdat", bytes_t().u8(0xAA).u8(0xBB)));
  sample_table_t const a = load_all(request, with_senc);
  auto const& s = a.fragment_samples_.samples_;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].aux_size_, 16u);
  EXPECT_EQ(s[1].aux_size_, 10u);
  EXPECT_EQ(s[1].aux_pos_, s[0].aux_pos_ + 16);
  std::vector<uint8_t> const aux = bytes_of(a.fragment_samples_.aux_data_.get());
  ASSERT_EQ(aux.size(), 26u);
  EXPECT_EQ(aux[0], 0x11);
  EXPECT_EQ(aux[16], 0x22);

  // The same entries placed by saiz and saio (offset from the moof).
  bytes_t const saiz = box("saiz", bytes_t().full(0, 0).u8(0).u32(2).u8(16).u8(10));
  bytes_t const senc = box("senc", senc_payload);
  // saio points at the first entry inside the senc that follows it.
  auto const build = [&](uint32_t offset) {
    return fragmented(boxes({tfhd(0x020000), run, saiz, box("saio", bytes_t().full(0, 0).u32(1).u32(offset)), senc}),
                      box("mdat", bytes_t().u8(0xAA).u8(0xBB)));
  };
  std::vector<uint8_t> probe = build(0);
  box_reader const file(probe.data(), probe.size());
  uint64_t const moof_pos = box_reader::find(file.begin(), file.end(), fourcc("moof")).offset_;
  uint64_t const senc_entries = uint64_t(std::search(probe.begin(), probe.end(), senc.v_.begin(), senc.v_.end()) -
                                         probe.begin()) + 16;
  sample_table_t const b = load_all(request, build(static_cast<uint32_t>(senc_entries - moof_pos)));
  EXPECT_EQ(bytes_of(b.fragment_samples_.aux_data_.get()), aux);

  // A saiz counting more samples than the runs hold.
  bytes_t const too_many = box("saiz", bytes_t().full(0, 0).u8(16).u32(3));
  std::vector<uint8_t> const bad =
      fragmented(boxes({tfhd(0x020000), run, too_many, box("saio", bytes_t().full(0, 0).u32(1).u32(0))}),
                 box("mdat", bytes_t().u8(0xAA).u8(0xBB)));
  expect_media_check([&] { load_all(request, bad); }, "saiz box: 3 sample sizes, for a track fragment of only 2 samples",
                       nullptr, ORVEX_415);
  // A senc entry that runs past its box.
  bytes_t cut;
  cut.full(0, 2).u32(2).u64(1).u16(5).zeros(6).u64(2).u16(0);
  std::vector<uint8_t> const overrun =
      fragmented(boxes({tfhd(0x020000), run, box("senc", cut)}), box("mdat", bytes_t().u8(0xAA).u8(0xBB)));
  expect_media_check([&] { load_all(request, overrun); }, "size <= senc_->size_ - offset_", "orvex::get_samples_moof", ORVEX_415);
}

TEST(load_samples, cmaf_span_follows_the_edit) {
  // A progressive track with brands cmfc and dash and an edit at 3000:
  // the span is shifted by the edit before the selection.
  orvex_test::request_context_t request;
  bytes_t mvhd;
  mvhd.full(0, 0).zeros(8).u32(1000).zeros(84);
  bytes_t tkhd;
  tkhd.full(0, 7).zeros(8).u32(1).zeros(72);
  bytes_t mdhd;
  mdhd.full(0, 0).u32(0).u32(0).u32(1000).u32(0).u16(0).u16(0);
  bytes_t const hdlr = box("hdlr", bytes_t().full(0, 0).u32(0).text("meta").zeros(12).u8(0));
  bytes_t const dinf = box("dinf", box("dref", bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)))));
  bytes_t const stbl = box("stbl", boxes({box("stsd", bytes_t().full(0, 0).u32(1).add(box("abcd", bytes_t().zeros(6).u16(1)))),
                                          box("stts", bytes_t().full(0, 0).u32(1).u32(10).u32(1000)),
                                          box("stsz", bytes_t().full(0, 0).u32(1).u32(10)),
                                          box("stsc", bytes_t().full(0, 0).u32(1).u32(1).u32(10).u32(1)),
                                          box("stco", bytes_t().full(0, 0).u32(1).u32(0))}));
  bytes_t const edts = box("edts", box("elst", bytes_t().full(0, 0).u32(1).u32(1000).u32(3000).u16(1).u16(0)));
  bytes_t const trak = box("trak", boxes({box("tkhd", tkhd), edts,
                                          box("mdia", boxes({box("mdhd", mdhd), hdlr, box("minf", boxes({dinf, stbl}))}))}));
  bytes_t const file = boxes({box("ftyp", bytes_t().text("cmf2").u32(0).text("cmfc").text("dash")),
                              box("moov", boxes({box("mvhd", mvhd), trak})), box("mdat", bytes_t().zeros(10))});
  mp4_scanner_t const scanner(request.context_, list_of(file.v_));
  time_range_t span(2000, 5000);
  sample_table_t const table = load_samples(request.context_, scanner, 1, url_t(), span);
  EXPECT_EQ(span, time_range_t(5000, 8000));
  EXPECT_EQ(table.fragment_samples_.begin()->dts_, 5000u);
  EXPECT_EQ(table.fragment_samples_.size(), 3u);
  time_range_t whole(0, UINT64_MAX);
  load_samples(request.context_, scanner, 1, url_t(), whole);
  EXPECT_EQ(whole, time_range_t(0, UINT64_MAX));
}

// Edit lists whose edits play at another rate than 1 (a dwell among them)
// or show nothing are not supported (ORVEX_NOT_IMPLEMENTED) and a media
// time below -1 is damaged (ORVEX_415), each naming the edit; edits at rate
// 1 with empty edits among them load. Past 4096 edits the rest is left out
// with a warning, whatever the debug setting.
TEST(load_samples, edit_lists_load_as_shown_or_are_refused_naming_the_edit) {
  struct edit_t {
    uint32_t duration;
    int32_t media_time;
    int16_t rate = 1;
    int16_t fraction = 0;
  };
  auto const file_with = [](std::vector<edit_t> const& edits) {
    bytes_t elst;
    elst.full(0, 0).u32(edits.size());
    for (edit_t const& e : edits) elst.u32(e.duration).u32(uint32_t(e.media_time)).u16(uint16_t(e.rate)).u16(uint16_t(e.fraction));
    bytes_t const stts = box("stts", bytes_t().full(0, 0).u32(1).u32(10).u32(1000));
    bytes_t const tables = boxes({stts, box("stsz", bytes_t().full(0, 0).u32(1).u32(10)),
                                  box("stsc", bytes_t().full(0, 0).u32(1).u32(1).u32(10).u32(1)),
                                  box("stco", bytes_t().full(0, 0).u32(1).u32(0))});
    std::vector<uint8_t> file = movie_file({self_contained}, 1, tables, box("mdat", bytes_t().zeros(10)), false);
    // The edit list goes into the track, after its header.
    bytes_t const edts = box("edts", box("elst", elst));
    std::string const text(file.begin(), file.end());
    auto const size_at = [&](std::size_t at) {
      return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
    };
    std::size_t const tkhd = text.find("tkhd") - 4;
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(tkhd + size_at(tkhd)), edts.v_.begin(), edts.v_.end());
    for (char const* type : {"moov", "trak"}) {
      std::size_t const at = text.find(type) - 4;
      uint32_t const size = size_at(at);
      for (int i = 0; i != 4; ++i) file[at + i] = uint8_t((size + edts.size()) >> (24 - 8 * i));
    }
    return file;
  };
  struct row_t {
    char const* name;
    std::vector<edit_t> edits;
    int32_t code;  // ORVEX_OK: loads
    char const* message;
  } const rows[] = {
      {"dwell", {{1000, 0}, {1000, 3000, 0}, {1000, 3000}}, ORVEX_NOT_IMPLEMENTED,
       "edit list: edit 2 of 3 is a dwell (media rate 0) holding media time 3000 for 1000 (movie timescale): "
       "holding a picture is not supported"},
      {"rate 2", {{1000, 0, 2}}, ORVEX_NOT_IMPLEMENTED,
       "edit list: edit 1 of 1 plays at media rate 2: only edits at rate 1 are supported"},
      {"rate -1", {{1000, 0, -1}}, ORVEX_NOT_IMPLEMENTED,
       "edit list: edit 1 of 1 plays at media rate -1: only edits at rate 1 are supported"},
      {"rate 1.5", {{1000, 0, 1, -32768}}, ORVEX_NOT_IMPLEMENTED,
       "edit list: edit 1 of 1 plays at media rate 1.5: only edits at rate 1 are supported"},
      {"one empty edit", {{1000, -1}}, ORVEX_NOT_IMPLEMENTED,
       "edit list: its one edit is empty (media time -1) and shows none of the media: a track that presents "
       "nothing is not supported"},
      {"two empty edits", {{1000, -1}, {500, -1}}, ORVEX_NOT_IMPLEMENTED,
       "edit list: its edits are all empty (media time -1) and show none of the media: a track that presents "
       "nothing is not supported"},
      {"media time -2", {{1000, 0}, {1000, -2}}, ORVEX_415,
       "edit list: edit 2 of 2 has media time -2: no time in the media (only -1, an empty edit, lies below 0)"},
      {"media time -2^31", {{1000, INT32_MIN}}, ORVEX_415,
       "edit list: edit 1 of 1 has media time -2147483648: no time in the media (only -1, an empty edit, lies "
       "below 0)"},
      // An empty edit's rate says nothing: any is taken.
      {"empty edit at rate 0, then rate 1", {{500, -1, 0}, {1000, 2000}}, ORVEX_OK, ""},
      {"rate 1", {{1000, 0}, {1000, 5000}}, ORVEX_OK, ""},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> const file = file_with(row.edits);
    orvex_test::request_context_t request;
    mp4_scanner_t const scanner(request.context_, list_of(file));
    time_range_t span(0, UINT64_MAX);
    if (row.code == ORVEX_OK) {
      EXPECT_EQ(load_samples(request.context_, scanner, 1, url_t(), span).fragment_samples_.size(), 10u);
      EXPECT_EQ(create_streaming_buckets_source(request.context_, list_of(file), 1)->trak().edts_.edits_.size(),
                row.edits.size() - (row.edits[0].media_time == -1));
      continue;
    }
    expect_error([&] { load_samples(request.context_, scanner, 1, url_t(), span); }, row.code, row.message);
    expect_error([&] { create_streaming_buckets_source(request.context_, list_of(file), 1)->trak(); }, row.code,
                 row.message);
  }
  std::vector<edit_t> many;
  for (int32_t k = 0; k != 5000; ++k) many.push_back({1, k});
  orvex_test::request_context_t request;  // verbose 0: the module's below debug
  mp4_scanner_t const scanner(request.context_, list_of(file_with(many)));
  time_range_t span(0, UINT64_MAX);
  EXPECT_EQ(load_samples(request.context_, scanner, 1, url_t(), span).trak_.edts_.edits_.size(), 4096u);
  EXPECT_EQ(request.take_lines("mp4_sample_loader"),
            std::vector<std::string>{"mp4_sample_loader: edit list of 5000 edits: only the first 4096 are presented"});
}

// Loading leaves every edit in the track, as its samples present it: the
// media time on their timeline (the composition shift taken off) and the
// duration in the media timescale. A file and a posted stream alike.
TEST(load_samples, leaves_every_edit_as_the_samples_present_it) {
  using edits_t = std::vector<std::pair<uint64_t, int64_t>>;  // duration, media time
  struct row_t {
    char const* name;
    edits_t edits;
  } const rows[] = {
      // One edit over every sample, none, or an empty one (the base decode
      // time already): nothing to present otherwise.
      {"source.mp4", {}},
      {"no_edits.mp4", {}},
      {"empty_edit.mp4", {}},
      // 12800 per second; the B-picture delay of 1024 taken off.
      {"two_edits.mp4", {{12800, 0}, {12800, 51200}}},
      // 2.7 s from 0.3 s into the group the copy keeps.
      {"trimmed.mp4", {{34560, 3840}}},
      // 48000 per second, no composition offsets: the priming stays.
      {"audio_two_edits.mp4", {{48000, 1024}, {48000, 1024 + 192000}}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(std::string(ORVEX_EDIT_LISTS_DIR "/") + row.name);
    auto const edits_of = [](trak_t const& trak) {
      edits_t out;
      for (edts_t::edit_t const& e : trak.edts_.edits_) out.emplace_back(e.segment_duration_, e.media_time_);
      return out;
    };
    orvex_test::request_context_t request;
    mp4_scanner_t const scanner(request.context_, list_of(bytes));
    time_range_t span(0, UINT64_MAX);
    EXPECT_EQ(edits_of(load_samples(request.context_, scanner, 1, url_t(), span).trak_), row.edits);
    EXPECT_EQ(edits_of(create_streaming_buckets_source(request.context_, list_of(bytes), 1)->trak()), row.edits);
  }
}

}  // namespace

// Inputs of a few hundred bytes to a few hundred kilobytes that could hold
// a request for ever or for gigabytes, loaded through the entry the module
// calls (a data: URL or a file through open_sample_source) and through the
// loader: each ends at once with a refusal, or loads with memory bounded by
// its own bytes.
namespace {

// One run of `count` samples of 1 byte (per-sample sizes) or of the
// default size 0 (no per-sample fields).
bytes_t trun(uint32_t count, bool sizes) {
  bytes_t p;
  p.full(0, sizes ? 0x000200 : 0).u32(count);
  for (uint32_t i = 0; sizes && i != count; ++i) p.u32(1);
  return box("trun", p);
}

url_t data_url(std::vector<uint8_t> const& bytes) {
  std::string url = "data:video/mp4;base64,";
  std::size_t const at = url.size();
  url.resize(at + base64_encoded_size(bytes.size()));
  base64_encode(bytes.data(), bytes.data() + bytes.size(), url.data() + at);
  return url_t(url);
}

// The source the module opens for a decoder clause on the URL.
sample_source_ptr_t open_source(orvex_test::request_context_t& request, url_t const& url) {
  source_config_t config;
  config.url_ = url;
  config.track_id_ = 1;
  return open_sample_source(request.context_, config);
}

// The bytes as a file of the folder, by its URL.
url_t file_url(orvex_test::temp_dir_t const& dir, std::vector<uint8_t> const& bytes,
               char const* name = "input.mp4") {
  std::string const path = dir.file(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return create_url_from_path(path);
}

std::size_t count_samples(sample_source_ptr_t source) {
  std::size_t n = 0;
  while (source->read_sample().has_value()) ++n;
  return n;
}

buckets_ptr_t stream_list(std::vector<uint8_t> const& bytes) {
  return buckets_stream_create(std::make_unique<orvex_test::body_reader_t>(bytes));
}

// The code and words a failure of f gives (0 and none without one).
template <typename F>
std::pair<int32_t, std::string> failure_of(F&& f) {
  try {
    f();
  } catch (orvex::exception const& e) {
    return {e.code_, e.what()};
  }
  return {0, {}};
}

// A box after the fragment whose size does not fit the rest of the input
// ends the walk as a box cut short: the whole fragment before it is kept and
// the box left out with a warning; the request does not fail.
TEST(load_samples, box_sizes_that_do_not_fit_the_input_end_the_fragment_walk) {
  // A sound fragment, then boxes the walk passes on its way to the next.
  bytes_t const fragment = boxes({moof(boxes({tfhd(0x020000), trun(1, true)})), box("mdat", bytes_t().u8(0))});
  // size 1 and largesize 2^64 - 16: the offset wraps back onto the 16-byte
  // box before it, and the walk went round the two for ever.
  bytes_t wraps;
  wraps.u32(1).text("free").u64(0xFFFFFFFFFFFFFFF0ull);
  bytes_t const sixteen = box("free", bytes_t().zeros(8));
  bytes_t const past_end = bytes_t().u32(1000).text("free").zeros(8);
  struct {
    char const* name;
    bytes_t after;
    std::size_t samples;
    std::size_t left_out;  // bytes, to the end
  } const rows[] = {
      {"wraps back behind the box", boxes({fragment, sixteen, wraps}), 1, wraps.size()},
      {"wraps right after the moof (its sample lies in it)", boxes({moof(boxes({tfhd(0x020000), trun(1, true)})), wraps}),
       1, wraps.size()},
      {"runs past the end", boxes({fragment, past_end}), 1, past_end.size()},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> const file = movie_file({self_contained}, 1, empty_tables(), row.after);
    orvex_test::request_context_t request;
    EXPECT_EQ(count_samples(open_source(request, data_url(file))), row.samples);
    EXPECT_EQ(request.take_lines("mp4_sample_loader: incomplete"),
              std::vector<std::string>{"mp4_sample_loader: incomplete fragment left out: " +
                                       std::to_string(row.left_out) + " bytes at offset " +
                                       std::to_string(file.size() - row.left_out)});
  }
}

// A subs box whose one entry of 65,535 sub-samples covers every sample.
bytes_t one_big_subs_entry() {
  bytes_t p;
  p.full(0, 0).u32(1).u32(1).u16(0xFFFF);
  for (uint32_t i = 0; i != 0xFFFF; ++i) p.u16(1).u8(0).u8(0).u32(0);
  return box("subs", p);
}

TEST(load_samples, one_sub_sample_list_is_shared_by_the_samples_it_covers) {
  orvex_test::temp_dir_t const dir;
  bytes_t const subs = one_big_subs_entry();  // 524 KB
  // The movie box's 1,000 samples: a copy each would be 1 GB.
  uint32_t const n = 1000;
  bytes_t const tables = boxes({box("stts", bytes_t().full(0, 0).u32(1).u32(n).u32(1)),
                                box("stsz", bytes_t().full(0, 0).u32(1).u32(n)),
                                box("stsc", bytes_t().full(0, 0).u32(1).u32(1).u32(n).u32(1)),
                                box("stco", bytes_t().full(0, 0).u32(1).u32(0)), subs});
  orvex_test::request_context_t request;
  sample_source_ptr_t const source = open_source(request, file_url(dir, movie_file({self_contained}, 1, tables, {}, false)));
  std::vector<full_sample_t> samples;
  while (optional<full_sample_t> sample = source->read_sample()) samples.push_back(std::move(*sample));
  ASSERT_EQ(samples.size(), n);
  for (full_sample_t const& sample : samples) {
    ASSERT_TRUE(sample.subsamples_);
    // Each sample sees the list; all of them hold the one copy.
    ASSERT_EQ(sample.subsamples_->size(), 0xFFFFu);
    EXPECT_EQ(&*sample.subsamples_, &*samples.front().subsamples_);
  }

  // A POSTed fragment of 2,000 samples with the same subs box (2 GB copied),
  // read as the module reads a request body.
  bytes_t const fragment = boxes({moof(boxes({tfhd(0x020000), trun(2000, true), subs})),
                                  box("mdat", bytes_t().zeros(2000))});
  sample_source_ptr_t const posted = create_streaming_buckets_source(
      request.context_, list_of(movie_file({self_contained}, 1, empty_tables(), fragment)), 1);
  std::vector<full_sample_t> records;
  while (optional<full_sample_t> sample = posted->read_sample()) records.push_back(std::move(*sample));
  ASSERT_EQ(records.size(), 2000u);
  EXPECT_EQ(records.back().subsamples_->size(), 0xFFFFu);
  EXPECT_EQ(&*records.back().subsamples_, &*records.front().subsamples_);
}

TEST(load_samples, an_unused_external_reference_lifts_no_bound) {
  // 2^32 - 1 samples of 1 byte in one chunk, or 1,000 chunks that all start
  // at offset 0 (positions alone never leave the input), or a run of 2^28
  // samples without per-sample fields: a few hundred bytes each, once
  // hundreds of gigabytes of records when the dref held an external entry
  // (used or not).
  auto const constant = [](uint32_t count, uint32_t per_chunk, uint32_t chunks) {
    bytes_t stco;
    stco.full(0, 0).u32(chunks);
    for (uint32_t i = 0; i != chunks; ++i) stco.u32(0);
    return boxes({box("stts", bytes_t().full(0, 0).u32(1).u32(count).u32(1)),
                  box("stsz", bytes_t().full(0, 0).u32(1).u32(count)),
                  box("stsc", bytes_t().full(0, 0).u32(1).u32(1).u32(per_chunk).u32(1)), box("stco", stco)});
  };
  bytes_t const many_runs = moof(boxes({tfhd(0x020000), trun(0x10000000, false)}));
  orvex_test::temp_dir_t const dir;
  struct {
    char const* name;
    std::vector<bytes_t> references;
    uint16_t reference;
    bytes_t tables;
    bytes_t after;
    char const* check;  // what the words start with (the input's size follows)
    char const* function;
  } const rows[] = {
      {"one chunk, unused external entry", {self_contained, external}, 1, constant(0xFFFFFFFF, 0xFFFFFFFF, 1), {},
       "input: stsz box: its sample_count, 4294967295, is more than the media's ", "orvex::get_samples_moov"},
      {"repeated chunk offsets", {self_contained}, 1, constant(100000, 100, 1000), {},
       "input: stsz box: its sample_count, 100000, is more than the media's ", "orvex::get_samples_moov"},
      {"fragment, unused external entry", {external, self_contained}, 2, empty_tables(), many_runs,
       "input: trun box: its sample_count is more than the fragment's bytes can hold", "orvex::add_samples_traf"},
      // Data that do lie elsewhere: a cap on records instead.
      {"one chunk, used external entry", {self_contained, external}, 2, constant(0xFFFFFFFF, 0xFFFFFFFF, 1), {},
       "input: stsz box: its sample_count, 4294967295, is more than the 4194304 samples data in another resource "
       "may have",
       "orvex::get_samples_moov"},
      {"fragment, used external entry", {external}, 1, empty_tables(), many_runs,
       "input: trun box: its sample_count is more than the fragment's bytes can hold", "orvex::add_samples_traf"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> const file =
        movie_file(row.references, row.reference, row.tables, row.after, row.after.size() != 0);
    ASSERT_LT(file.size(), 5000u);
    orvex_test::request_context_t request;
    // Data references resolve against the media's own path.
    std::string check = row.check;
    if (check.find("the media's") != std::string::npos) check += std::to_string(file.size()) + " bytes can hold";
    expect_media_check([&] { count_samples(open_source(request, file_url(dir, file))); }, check.c_str(),
                       row.function, ORVEX_415);
  }

  // Up to a sample per 4 bytes of input, constant-size samples still load.
  std::vector<uint8_t> file = movie_file({self_contained, external}, 1, constant(200, 200, 1), {}, false);
  file.resize(800);
  orvex_test::request_context_t request;
  EXPECT_EQ(count_samples(open_source(request, file_url(dir, file))), 200u);
  // A fragment of the external entry's is bounded by the cap, not by the
  // input's size.
  file_url(dir, {}, "elsewhere.mp4");
  bytes_t const beyond = moof(boxes({tfhd(0x020000), trun(1000, false)}));
  // A file of its own: the request still knows the size of the one before.
  EXPECT_EQ(count_samples(open_source(request, file_url(dir, movie_file({external}, 1, empty_tables(), beyond),
                                                        "beyond.mp4"))),
            1000u);
}

// A fragment of one sample of 10 ticks at the decode time, holding the byte.
bytes_t one_sample_fragment(uint64_t decode_time, uint8_t byte) {
  bytes_t const tfdt = box("tfdt", bytes_t().full(1, 0).u64(decode_time));
  auto const fragment = [&](uint32_t data_offset) {
    bytes_t const one = box("trun", bytes_t().full(0, 0x000201).u32(1).u32(data_offset).u32(1));
    return moof(boxes({tfhd(0x020008, bytes_t().u32(10)), tfdt, one}));
  };
  return boxes({fragment(fragment(0).size() + 8), box("mdat", bytes_t().u8(byte))});
}

// A one-sample fragment of 10 ticks timed by a tfxd box (version 1, its
// time signed) in place of a tfdt.
bytes_t tfxd_fragment(int64_t time, uint8_t byte) {
  bytes_t const tfxd = uuid_box(0x6d1d9b0542d544e6, 0x80e2141daff757b2,
                                bytes_t().full(1, 0).u64(static_cast<uint64_t>(time)).u64(10));
  auto const fragment = [&](uint32_t data_offset) {
    bytes_t const one = box("trun", bytes_t().full(0, 0x000201).u32(1).u32(data_offset).u32(1));
    return moof(boxes({tfhd(0x020008, bytes_t().u32(10)), one, tfxd}));
  };
  return boxes({fragment(fragment(0).size() + 8), box("mdat", bytes_t().u8(byte))});
}

// A track whose first fragment starts before 0 (a tfxd time below 0, as
// ffmpeg's ismv writes AAC priming) starts at 0, every later fragment
// moved with it, by a file's load and a stream's chunks alike; a later
// fragment before that start goes back and is refused on both roads.
TEST(load_samples, a_track_whose_first_fragment_starts_before_0_starts_at_0) {
  struct row_t {
    char const* name;
    std::vector<int64_t> times;
    uint64_t first;  // the first decode time, when it loads
    char const* refusal;
  } const rows[] = {
      {"priming before 0", {-30, -20, -10, 0, 10}, 0, nullptr},
      {"only the first before 0", {-5, 5, 15}, 0, nullptr},
      {"from 0", {0, 10, 20}, 0, nullptr},
      {"from 2^40", {int64_t{1} << 40, (int64_t{1} << 40) + 10}, uint64_t{1} << 40, nullptr},
      {"back before the first", {-10, -20}, 0, "tfxd box: the fragment time -20 lies before the track's start (-10)"},
      {"below 0 after 0", {0, 10, -1}, 0, "tfxd box: the fragment time -1 lies before the track's start (0)"},
      {"the most negative", {INT64_MIN, INT64_MIN + 10}, 0, nullptr},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    bytes_t fragments;
    for (std::size_t i = 0; i != row.times.size(); ++i) fragments.add(tfxd_fragment(row.times[i], uint8_t(i)));
    std::vector<uint8_t> const file = movie_file({self_contained}, 1, empty_tables(), fragments);
    orvex_test::request_context_t request;
    if (row.refusal) {
      expect_error([&] { load_all(request, file); }, ORVEX_415, row.refusal);
      expect_error(
          [&] {
            sample_source_ptr_t const source = create_streaming_buckets_source(request.context_, list_of(file), 1);
            while (source->read_sample()) {}
          },
          ORVEX_415, row.refusal);
      continue;
    }
    sample_table_t const table = load_all(request, file);
    ASSERT_EQ(table.fragment_samples_.size(), row.times.size());
    for (std::size_t i = 0; i != row.times.size(); ++i) {
      uint64_t const moved = static_cast<uint64_t>(row.times[i] - row.times[0]);
      EXPECT_EQ(table.fragment_samples_.samples_[i].dts_, row.first + moved) << i;
    }
    sample_source_ptr_t const source = create_streaming_buckets_source(request.context_, list_of(file), 1);
    EXPECT_EQ(source->get_base_media_decode_time(), row.first);
    std::size_t streamed = 0;
    while (source->read_sample()) ++streamed;
    EXPECT_EQ(streamed, row.times.size());
  }
}

// Later chunks are scanned from the end of their preamble on, with what the
// first chunk's walk met before it: they give what scanning and loading
// each whole chunk gives, also where boxes before the movie box end the
// scan there (an empty mfra: no fragment is read; an index of another
// track: every fragment is walked from the movie box), or would without
// the movie box's mvex (media data).
TEST(load_samples, streamed_chunks_give_what_each_whole_chunk_gives) {
  bytes_t fragments;
  for (uint8_t i = 0; i != 4; ++i) fragments.add(one_sample_fragment(10 * i, i));
  bytes_t const other_index = box("sidx", bytes_t().full(0, 0).u32(2).u32(1000).u32(0).u32(0).u16(0).u16(0));
  struct {
    char const* name;
    bytes_t before_moov;
    std::size_t samples;
  } const rows[] = {{"nothing", {}, 4},
                    {"a free box", box("free", bytes_t().zeros(3)), 4},
                    {"media data", box("mdat", bytes_t().u8(7)), 4},
                    {"an empty mfra", box("mfra"), 0},
                    {"another track's index", other_index, 4},
                    {"media data and another track's index", boxes({box("mdat"), other_index}), 4}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> file = movie_file({self_contained}, 1, empty_tables(), fragments);
    file.insert(file.begin() + 20, row.before_moov.v_.begin(), row.before_moov.v_.end());  // after the ftyp
    orvex_test::request_context_t request;
    std::vector<std::vector<uint8_t>> expected;
    mp4_chunk_stream_t chunks(request.context_, list_of(file));
    while (buckets_ptr_t chunk = chunks.read()) {
      mp4_scanner_t const scanner(request.context_, std::move(chunk));
      time_range_t span(0, UINT64_MAX);
      sample_table_t table = load_samples(request.context_, scanner, 1, url_t(), span);
      for (sample_t const& sample : table.fragment_samples_) {
        expected.push_back(orvex_test::contents(buckets_split(table.fragment_samples_.data_.get(), sample.size_).get()));
      }
    }
    EXPECT_EQ(expected.size(), row.samples);
    sample_source_ptr_t const source = create_streaming_buckets_source(request.context_, list_of(file), 1);
    std::vector<std::vector<uint8_t>> streamed;
    while (optional<full_sample_t> sample = source->read_sample()) streamed.push_back(orvex_test::contents(sample->data_.get()));
    EXPECT_EQ(streamed, expected);
  }
}

// A POSTed stream whose movie box lists a large table of samples of its
// own, then thousands of tiny fragments: every chunk repeats the movie box,
// which is read once per stream (not once per chunk, chunks times samples
// records: minutes), and its samples come out once, before the fragments'
// (not with every chunk).
TEST(load_samples, a_streamed_movie_box_is_read_once) {
  // Of one byte and 1 tick each, every one a chunk of its own at offset 0
  // (the input's first byte): the movie box's tables (12 bytes a sample)
  // back as many records.
  uint32_t const listed = 300000;
  uint32_t const fragments = 3000;
  bytes_t stsz;
  stsz.full(0, 0).u32(0).u32(listed);
  bytes_t co64;
  co64.full(0, 0).u32(listed).zeros(8 * std::size_t{listed});
  for (uint32_t i = 0; i != listed; ++i) stsz.u32(1);
  bytes_t const tables = boxes({box("stts", bytes_t().full(0, 0).u32(1).u32(listed).u32(1)), box("stsz", stsz),
                                box("stsc", bytes_t().full(0, 0).u32(1).u32(1).u32(1).u32(1)), box("co64", co64)});
  bytes_t after;
  for (uint32_t i = 0; i != fragments; ++i) after.add(one_sample_fragment(listed + 10 * uint64_t{i}, i & 0xFF));
  orvex_test::request_context_t request;
  uint64_t const records = orvex::work_counts.movie_box_records_;
  sample_source_ptr_t const source =
      create_streaming_buckets_source(request.context_, list_of(movie_file({self_contained}, 1, tables, after)), 1);
  EXPECT_EQ(source->get_base_media_decode_time(), 0u);
  uint64_t count = 0;
  uint64_t duration = 0;
  while (optional<full_sample_t> sample = source->read_sample()) {
    uint64_t const size = buckets_size(sample->data_.get());
    if (count < listed) {
      ASSERT_EQ(sample->duration_, 1u) << count;
      ASSERT_EQ(size, 1u) << count;
    } else {
      ASSERT_EQ(sample->duration_, 10u) << count;
      ASSERT_EQ(orvex_test::contents(sample->data_.get()), std::vector<uint8_t>{uint8_t(count - listed)}) << count;
    }
    ++count;
    duration += sample->duration_;
  }
  EXPECT_EQ(count, uint64_t{listed} + fragments);
  EXPECT_EQ(duration, uint64_t{listed} + 10 * uint64_t{fragments});
  EXPECT_EQ(orvex::work_counts.movie_box_records_ - records, listed);
}

// An index entry that names no fragment (before the fragments, as
// GStreamer's mp4mux ends an audio track's tfra with offset 0; past them or
// past the input's end; behind the entry before it, which would load the
// fragments again) is damage of the index alone: GET and POST set that
// index aside with one warning, whatever the verbosity, and walk every
// fragment once. What damages the fragments is still refused: an entry
// among them where none starts (a fragment dropped or shifted), and a tfra
// whose entries run past its box.
TEST(create_chunks, an_index_entry_that_names_no_fragment_sets_the_index_aside) {
  // Fragments of one sample of a tick, at times 0 and 1 (the tfra's): a
  // stream's chunk takes its time from its tfdt.
  auto const fragment_at = [](uint64_t time) {
    return boxes({moof(boxes({tfhd(0x020000), box("tfdt", bytes_t().full(1, 0).u64(time)), trun(1, true)})),
                  box("mdat", bytes_t().u8(0))});
  };
  bytes_t const fragment = fragment_at(0);
  std::vector<uint8_t> const head = movie_file({self_contained}, 1, empty_tables());
  uint64_t const first = head.size();
  uint64_t const second = first + fragment.size();
  uint64_t const mfra_at = second + fragment.size();
  auto const file_with = [&](std::vector<uint64_t> const& offsets, uint32_t listed) {
    bytes_t tfra;
    tfra.full(1, 0).u32(1).u32(0).u32(listed);
    for (std::size_t i = 0; i != offsets.size(); ++i) tfra.u64(i).u64(offsets[i]).u8(1).u8(1).u8(1);
    bytes_t const tfra_box = box("tfra", tfra);
    bytes_t const mfra = box("mfra", boxes({tfra_box, box("mfro", bytes_t().full(0, 0).u32(8 + tfra_box.size() + 16))}));
    std::vector<uint8_t> file = head;
    for (bytes_t const& b : {fragment, fragment_at(1), mfra}) file.insert(file.end(), b.v_.begin(), b.v_.end());
    return file;
  };
  auto const by_get = [&](orvex_test::request_context_t& request, std::vector<uint8_t> const& file) {
    return load_all(request, file).fragment_samples_.size();
  };
  auto const by_post = [&](orvex_test::request_context_t& request, std::vector<uint8_t> const& file) {
    return count_samples(create_streaming_buckets_source(request.context_, list_of(file), 1));
  };
  for (auto const& road : {std::function<std::size_t(orvex_test::request_context_t&, std::vector<uint8_t> const&)>(by_get),
                           std::function<std::size_t(orvex_test::request_context_t&, std::vector<uint8_t> const&)>(by_post)}) {
    {
      orvex_test::request_context_t request;
      EXPECT_EQ(road(request, file_with({first, second}, 2)), 2u);
      EXPECT_EQ(request.take_lines(), std::vector<std::string>{});
    }
    std::string const behind = ", before the fragments or behind the entry before it";
    struct {
      std::vector<uint64_t> offsets;
      std::string said;
    } const set_aside[] = {
        {{first, second, 0}, "its entry 3 names offset 0" + behind},
        {{first - 1, second}, "its entry 1 names offset " + std::to_string(first - 1) + behind},
        {{first, second, first, second}, "its entry 3 names offset " + std::to_string(first) + behind},
        {{first, mfra_at}, "its entry 2 names offset " + std::to_string(mfra_at) + ", past the fragments"},
        {{first, 0x7FFFFFFFFFFF}, "its entry 2 names offset 140737488355327, past the fragments"},
    };
    for (auto const& c : set_aside) {
      SCOPED_TRACE(c.said);
      orvex_test::request_context_t request;
      EXPECT_EQ(road(request, file_with(c.offsets, static_cast<uint32_t>(c.offsets.size()))), 2u);
      ASSERT_EQ(request.levels_, std::vector<int32_t>{LOG_LEVEL_WARNING});
      std::vector<std::string> const lines = request.take_lines("tfra box of track 1 set aside: ");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("; the fragments are found by walking the input"), std::string::npos) << lines[0];
    }
    orvex_test::request_context_t request;
    expect_error([&] { road(request, file_with({first, second + 8}, 2)); }, ORVEX_415,
                 "an index lists a fragment at offset " + std::to_string(second + 8) + ", where none starts");
    // An index larger than a scan holds in one piece is read a tfra at a
    // time and its entries judged as they are read: the same answers.
    std::vector<uint64_t> many(mp4_scanner_mfra_in_memory / 19 + 1000, first);
    many.back() = second;
    ASSERT_GT(file_with(many, 0).size() - mfra_at, mp4_scanner_mfra_in_memory);
    {
      orvex_test::request_context_t big;
      EXPECT_EQ(road(big, file_with(many, static_cast<uint32_t>(many.size()))), 2u);
      EXPECT_EQ(big.take_lines(), std::vector<std::string>{});
    }
    std::fill(many.begin() + 1000, many.end() - 1, first + 8);
    expect_error([&] { road(request, file_with(many, static_cast<uint32_t>(many.size()))); }, ORVEX_415,
                 "an index lists a fragment at offset " + std::to_string(first + 8) + ", where none starts");
    expect_media_check([&] { road(request, file_with({first, second}, 3)); },
                         "tfra box: its size does not hold its fields", "orvex::tfra_i::tfra_i", ORVEX_415);
  }
}

// The top-level boxes of a file: (type, offset).
std::vector<std::pair<std::string, uint64_t>> top_level_boxes(std::vector<uint8_t> const& file) {
  std::vector<std::pair<std::string, uint64_t>> list;
  for (uint64_t at = 0; at + 8 <= file.size();) {
    uint64_t const size = uint64_t(file[at]) << 24 | uint64_t(file[at + 1]) << 16 | uint64_t(file[at + 2]) << 8 | file[at + 3];
    list.emplace_back(std::string(file.begin() + at + 4, file.begin() + at + 8), at);
    at += size;
  }
  return list;
}

// A fragmented recording cut off inside a fragment (being written, or
// interrupted): read by a GET, from a file and from a data URL, it gives the
// movie box's samples and those of every whole fragment, the packets
// ffprobe finds before the cut fragment, and one warning names what was
// left out, whichever box the cut falls in.
TEST(load_samples, a_recording_cut_off_inside_a_fragment_gives_the_fragments_before_it) {
  orvex_test::temp_dir_t const dir;
  for (char const* layout : {"moov_frag_no_trailer", "empty_moov_no_trailer"}) {
    std::string const path = std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + layout + ".mp4";
    std::vector<uint8_t> const whole = orvex_test::temp_dir_t::read_file(path);
    auto const packets = orvex_test::ffprobe_sections(path, "packet", "stream_index,pos,size");
    std::vector<uint64_t> moofs;
    uint64_t first_mdat_after_moof = 0;
    for (auto const& [type, at] : top_level_boxes(whole)) {
      if (type == "moof") moofs.push_back(at);
      if (type == "mdat" && !moofs.empty() && first_mdat_after_moof == 0) first_mdat_after_moof = at;
    }
    ASSERT_EQ(moofs.size(), 5u - (std::string(layout) == "moov_frag_no_trailer"));
    struct {
      char const* name;
      uint64_t cut;
    } const rows[] = {
        {"inside the first moof", moofs[0] + 100},
        {"inside a moof's header", moofs[2] + 5},
        {"inside a later moof", moofs[2] + 100},
        {"right after a moof", first_mdat_after_moof},
        {"inside the media data's header", first_mdat_after_moof + 3},
        {"inside the media data", moofs[3] - 10},
    };
    for (auto const& row : rows) {
      std::vector<uint8_t> const cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(row.cut));
      uint64_t const start = *std::prev(std::lower_bound(moofs.begin(), moofs.end(), row.cut));
      for (uint32_t track_id : {1u, 2u}) {
        std::vector<std::string> expected;
        for (auto const& p : packets) {
          if (p.at("stream_index") == std::to_string(track_id - 1) && std::stoull(p.at("pos")) < start) {
            expected.push_back(p.at("size"));
          }
        }
        for (bool const as_file : {true, false}) {
          SCOPED_TRACE(std::string(layout) + ", " + row.name + ", track " + std::to_string(track_id) +
                       (as_file ? ", file" : ", data URL"));
          url_t const url = as_file ? file_url(dir, cut) : data_url(cut);
          orvex_test::request_context_t request;
          mp4_scanner_t const scanner(request.context_, buckets_file_create(request.context_, url, 0, UINT64_MAX));
          time_range_t span(0, UINT64_MAX);
          sample_source_ptr_t const got =
              create_fragment_samples_source(load_samples(request.context_, scanner, track_id, url, span));
          std::vector<std::string> sizes;
          while (optional<full_sample_t> sample = got->read_sample()) {
            sizes.push_back(std::to_string(buckets_size(sample->data_.get())));
          }
          EXPECT_EQ(sizes, expected);
          EXPECT_EQ(request.take_lines("mp4_sample_loader: incomplete"),
                    std::vector<std::string>{"mp4_sample_loader: incomplete fragment left out: " +
                                             std::to_string(row.cut - start) + " bytes at offset " +
                                             std::to_string(start)});
        }
      }
    }
  }
  // The movie box's own media data cut off, and a progressive file cut
  // short, stay refused: their tables point past the end.
  for (std::string const& path : {std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/moov_frag_no_trailer.mp4"),
                                 fixture("video_only.mp4")}) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> const whole = orvex_test::temp_dir_t::read_file(path);
    uint64_t mdat = 0;
    for (auto const& [type, at] : top_level_boxes(whole)) {
      if (type == "mdat" && mdat == 0) mdat = at;
    }
    uint64_t const mdat_size = uint64_t(whole[mdat]) << 24 | uint64_t(whole[mdat + 1]) << 16 |
                               uint64_t(whole[mdat + 2]) << 8 | whole[mdat + 3];
    std::vector<uint8_t> const cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(mdat + 100));
    orvex_test::request_context_t request;
    expect_error([&] { count_samples(open_source(request, data_url(cut))); }, ORVEX_PREMATURE_END_OF_BOX,
                 "input: mdat box: its size " + std::to_string(mdat_size) + " runs " +
                     std::to_string(mdat_size - 100) + " bytes past the end of the input");
  }
}

}  // namespace

namespace {

// Whether loading the file fails as the input's fault (415), with the text.
std::string refusal(std::vector<uint8_t> const& file) {
  orvex_test::request_context_t request;
  try {
    load_all(request, file);
  } catch (orvex::exception const& e) {
    return e.code_ == ORVEX_415 ? e.what() : "code " + std::to_string(e.code_);
  }
  return "";
}

}  // namespace

// A recording whose third moof or mdat has bit 30 of its size set is
// damaged, not cut off: whole boxes follow where the moof's own boxes end
// or where the fragment's runs end, and an mfra lists fragments after it.
// It is refused, not read as the two fragments before it and a warning.
TEST(load_samples, a_size_damaged_in_the_middle_is_not_a_cut) {
  for (char const* layout : {"base_moof", "base_moof_no_trailer", "empty_moov_no_trailer", "moov_frag_no_trailer"}) {
    std::vector<uint8_t> const whole =
        orvex_test::temp_dir_t::read_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + layout + ".mp4");
    std::vector<uint64_t> moofs, mdats;
    for (auto const& [type, at] : top_level_boxes(whole)) {
      if (type == "moof") moofs.push_back(at);
      if (type == "mdat" && !moofs.empty()) mdats.push_back(at);
    }
    ASSERT_GE(moofs.size(), 4u);
    for (uint64_t const at : {moofs[2], mdats[2]}) {
      SCOPED_TRACE(std::string(layout) + " damaged at " + std::to_string(at));
      std::vector<uint8_t> damaged = whole;
      damaged[at] |= 0x40;
      EXPECT_NE(refusal(damaged).find("runs past the end of the input"), std::string::npos) << refusal(damaged);
    }
  }
}

// A moof after a whole fragment whose run claims four million samples with
// no per-sample fields is bounded by the input's size, as any moof: its
// records would take seconds and hundreds of MB, for a fragment that may be
// cut.
TEST(load_samples, a_trailing_moof_keeps_the_record_bound) {
  bytes_t const trailing = moof(boxes({tfhd(0x020000), trun(4000000, false)}));
  std::vector<uint8_t> const file =
      fragmented(boxes({tfhd(0x020000), trun(1, true)}), boxes({box("mdat", bytes_t().u8(0)), trailing}));
  orvex_test::request_context_t request;
  expect_media_check([&] { load_all(request, file); },
                       "trun box: its sample_count is more than the fragment's bytes can hold", "orvex::add_samples_traf",
                       ORVEX_415);
}

// A sample's record costs tens of bytes in memory, a run entry without
// per-sample fields none in the input: each fragment's records are held
// against the fragment's own bytes, by a file's load and a stream's chunk
// alike, so that what a load holds stays a small multiple of its input.
// Samples of 4 bytes (silent AAC's, sized by the tfhd) load at any count;
// runs of 1-byte samples (a sample per PCM frame) are not loaded, nor
// runs of samples of 0 bytes past what the fragment's bytes hold, nor many
// small samples in a small fragment after a large one (whose bytes are not
// its own).
TEST(load_samples, fragment_records_are_bounded_by_the_fragment_bytes) {
  auto const run_of = [](uint32_t size, uint32_t count) {
    return boxes({moof(boxes({tfhd(0x020000 | 0x10, bytes_t().u32(size)), trun(count, false)})),
                  box("mdat", bytes_t().zeros(uint64_t(size) * count))});
  };
  auto const file_of = [](bytes_t const& fragments) {
    return movie_file({self_contained}, 1, empty_tables(), fragments);
  };
  std::string const too_small = "trun box: its sample_count is more than one sample per 4 bytes of the fragment's ";
  std::string const too_many_empty =
      "trun box: its sample_count of samples of 0 bytes is more than the fragment's bytes can hold";
  struct {
    char const* name;
    std::vector<uint8_t> file;
    std::size_t samples;  // loaded, or the refusal's code and words:
    int32_t code;
    std::string refusal;
  } const rows[] = {
      {"4-byte samples", file_of(run_of(4, 100000)), 100000, 0, ""},
      {"1-byte samples", file_of(run_of(1, 100000)), 0, ORVEX_NOT_IMPLEMENTED, too_small},
      {"0-byte samples", file_of(moof(boxes({tfhd(0x020000), trun(100000, false)}))), 0, ORVEX_415,
       "trun box: its sample_count is more than the fragment's bytes can hold"},
      // Fewer than one per 4 bytes, each costing far more than its bytes.
      {"0-byte samples beside padding", file_of(boxes({moof(boxes({tfhd(0x020000), trun(200, false)})),
                                                       box("free", bytes_t().zeros(4000))})),
       0, ORVEX_415, too_many_empty},
      {"1-byte samples after a large fragment", file_of(boxes({run_of(100000, 1), run_of(1, 1000)})), 0,
       ORVEX_NOT_IMPLEMENTED, too_small},
  };
  orvex_test::temp_dir_t const dir;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    orvex_test::request_context_t request;
    url_t const url = file_url(dir, row.file);
    if (row.code == 0) {
      sample_table_t const table = load_all(request, row.file);
      EXPECT_EQ(table.fragment_samples_.size(), row.samples);
      // Records of 4-byte samples cost at most 28 times their bytes.
      EXPECT_LE(table.fragment_samples_.samples_.capacity() * sizeof(sample_t), 28 * row.file.size());
      EXPECT_EQ(count_samples(open_source(request, url)), row.samples);
      EXPECT_EQ(count_samples(create_streaming_buckets_source(request.context_, stream_list(row.file), 1)),
                row.samples);
      continue;
    }
    for (auto const& [code, what] :
         {failure_of([&] { count_samples(open_source(request, url)); }),
          failure_of([&] { count_samples(create_streaming_buckets_source(request.context_, stream_list(row.file), 1)); })}) {
      EXPECT_EQ(code, row.code) << what;
      EXPECT_NE(what.find(row.refusal), std::string::npos) << what;
    }
  }
}

// One fragment's records are held at once however many bytes back them: a
// GET, whose media data stay in the file, loads no more of them than a
// fragment of 32 MiB backs, as the whole file's load, and refuses the rest
// by name before one is made.
TEST(load_samples, fragment_records_are_bounded_whatever_the_media_data) {
  auto const run_of = [](uint32_t count) {
    return boxes({moof(boxes({tfhd(0x020000 | 0x10, bytes_t().u32(4)), trun(count, false)})),
                  box("mdat", bytes_t().zeros(uint64_t(4) * count))});
  };
  std::string const refusal = "trun box: its sample_count makes the fragment's records more than the 8388608 one "
                              "fragment may hold";
  orvex_test::temp_dir_t const dir;
  for (uint32_t const count : {8388608u, 8388609u}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> const file = movie_file({self_contained}, 1, empty_tables(), run_of(count));
    orvex_test::request_context_t request;
    if (count == 8388608u) {
      EXPECT_EQ(count_samples(open_source(request, file_url(dir, file))), count);
      continue;
    }
    for (auto const& [code, what] : {failure_of([&] { load_all(request, file); }),
                                     failure_of([&] { count_samples(open_source(request, file_url(dir, file))); })}) {
      EXPECT_EQ(code, ORVEX_NOT_IMPLEMENTED) << what;
      EXPECT_NE(what.find(refusal), std::string::npos) << what;
    }
  }
}

// A data reference that only a later page's samples use is opened by the
// first walk: one missing is refused before any sample is handed out, not
// when that page's turn comes in the middle of the answer.
TEST(load_paged, a_data_reference_of_a_later_page_is_opened_first) {
  // Fragment 1 in the input, fragment 2 in a file beside it.
  bytes_t const fragments =
      boxes({moof(boxes({tfhd(0x020010, bytes_t().u32(1)), trun(1, false)})), box("mdat", bytes_t().u8(0)),
             moof(boxes({tfhd(0x020012, bytes_t().u32(2).u32(1)), trun(1, false)}))});
  std::vector<uint8_t> const file = movie_file({self_contained, external}, 1, empty_tables(), fragments, true, 1, 2);
  orvex_test::temp_dir_t const dir;
  url_t const url = file_url(dir, file);
  auto const load = [&](orvex_test::request_context_t& request) {
    auto scanner = std::make_unique<mp4_scanner_t const>(request.context_,
                                                         buckets_file_create(request.context_, url, 0, UINT64_MAX));
    return load_samples_paged(request.context_, std::move(scanner), 1, url, 1);
  };
  {
    orvex_test::request_context_t request;
    auto const [code, what] = failure_of([&] { load(request); });
    EXPECT_NE(code, 0);
    EXPECT_NE(what.find("elsewhere.mp4"), std::string::npos) << what;
  }
  // Present, it is read on its page.
  std::ofstream(dir.file("elsewhere.mp4"), std::ios::binary) << 'x';
  orvex_test::request_context_t request;
  paged_table_t table = load(request);
  ASSERT_NE(table.rest_, nullptr);
  EXPECT_EQ(table.first_.fragment_samples_.size(), 1u);
  EXPECT_EQ(table.rest_->next(request.context_).size(), 1u);
}

// An mfra the walk meets counts against the scan's budget: one past it for
// resident boxes is refused before a byte of it is read, not copied whole
// (a sparse file here: the zeros take no disk).
TEST(load_samples, an_mfra_over_the_budget_is_refused_unread) {
  orvex_test::temp_dir_t const dir;
  // Right after the movie box, where the walk meets it.
  std::vector<uint8_t> file = movie_file({self_contained}, 1, empty_tables(), bytes_t());
  uint64_t const mfra_size = mp4_scanner_max_resident_box + 8;
  bytes_t header;
  header.u32(mfra_size).text("mfra");
  file.insert(file.end(), header.v_.begin(), header.v_.end());
  url_t const url = file_url(dir, file);
  std::filesystem::resize_file(dir.file("input.mp4"), file.size() - 8 + mfra_size);
  orvex_test::request_context_t request;
  mp4_scanner_t const scanner(request.context_, buckets_file_create(request.context_, url, 0, UINT64_MAX));
  time_range_t span(0, UINT64_MAX);
  // The movie box is held already: the mfra must fit what it leaves.
  expect_error([&] { load_samples(request.context_, scanner, 1, url, span); }, ORVEX_415,
               "mfra box too large to hold in memory: size=" + std::to_string(mfra_size) + ", " +
                   std::to_string(scanner.moov_->size_) + " bytes held already");
}
