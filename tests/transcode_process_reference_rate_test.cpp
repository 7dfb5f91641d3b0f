// What a reference's samples of one description weigh, read from its tables
// without a record per sample: the same as the sum over its loaded samples
// for real files, and exact for tables that claim millions of samples.
#include "transcode/reference_rate.hpp"

#include "box_builder.hpp"
#include "independent_readers.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"
#include "output_bucket_url.hpp"
#include "reference_tables.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"
#include "transcode/transcode_process.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace orvex;

namespace {

std::string fixture(std::string const& name) { return std::string(ORVEX_FIXTURES_DIR "/") + name; }

void write_file(std::string const& path, std::vector<uint8_t> const& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct totals_t {
  uint64_t bytes = 0, duration = 0, samples = 0;
  bool operator==(totals_t const&) const = default;
};

std::ostream& operator<<(std::ostream& out, totals_t const& t) {
  return out << t.bytes << " bytes, " << t.duration << " ticks, " << t.samples << " samples";
}

totals_t weighed(std::string const& path, uint32_t track_id, uint32_t index) {
  orvex_test::request_context_t request;
  mp4_scanner_t const scanner(request.context_,
                              buckets_file_create(request.context_, create_url_from_path(path), 0, UINT64_MAX));
  description_weight_t const w = description_weight(scanner, track_id, index);
  return {static_cast<uint64_t>(w.bytes), static_cast<uint64_t>(w.duration), w.samples};
}

// The sum over the records a whole load makes.
totals_t loaded(std::string const& path, uint32_t track_id, uint32_t index) {
  orvex_test::request_context_t request;
  url_t const url = create_url_from_path(path);
  mp4_scanner_t const scanner(request.context_, buckets_file_create(request.context_, url, 0, UINT64_MAX));
  time_range_t span(0, UINT64_MAX);
  sample_table_t const table = load_samples(request.context_, scanner, track_id, url, span);
  totals_t t;
  for (sample_t const& sample : table.fragment_samples_) {
    if (sample.sample_description_index_ != index) continue;
    t.bytes += sample.size_;
    t.duration += sample.duration_;
    ++t.samples;
  }
  return t;
}

// The tracks of a file and how many descriptions each has.
std::vector<std::pair<uint32_t, uint32_t>> descriptions(std::string const& path) {
  orvex_test::request_context_t request;
  mp4_scanner_t const scanner(request.context_,
                              buckets_file_create(request.context_, create_url_from_path(path), 0, UINT64_MAX));
  buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
  moov_i const moov(moov_box.get());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak"))) {
    trak_t const trak{trak_i(*it)};
    out.emplace_back(trak.tkhd_.track_id_, static_cast<uint32_t>(trak.mdia_.minf_.stbl_.stsd_.sample_entries_.size()));
  }
  return out;
}

// video_only.mp4's track with its tables set by `tables`, its bit rate
// left out and its description given `copies` times, then `after`.
std::vector<uint8_t> with_tables(std::function<void(stbl_t&)> const& tables, std::vector<uint8_t> const& after = {},
                                 uint32_t copies = 1, bool fragmented = false) {
  return orvex_test::video_only_with(
      [&](trak_t& trak) {
        stbl_t& stbl = trak.mdia_.minf_.stbl_;
        std::shared_ptr<sample_entry_t> entry = stbl.stsd_.sample_entries_.front()->clone();
        entry->avg_bitrate_ = entry->max_bitrate_ = entry->buffer_size_ = 0;
        stbl.stsd_.sample_entries_.assign(copies, entry);
        tables(stbl);
      },
      after, fragmented);
}

}  // namespace

// Real references by ffmpeg and x264, progressive and in every fragmented
// layout ffmpeg writes (samples in the movie box and in fragments, base at
// the moof or not, CMAF, a segment index first): the weight of each
// description of each track is
// what the sum over a whole load's records was.
TEST(reference_rate, real_files_weigh_what_their_loaded_samples_do) {
  orvex_test::temp_dir_t const dir;
  std::vector<std::string> files = {fixture("video_only.mp4"),   fixture("av_progressive.mp4"),
                                    fixture("av_fragmented.mp4"), fixture("ref_avc_160x96.mp4"),
                                    fixture("avc_gop_open.mp4"),  fixture("sample_entries/avc1.mp4")};
  struct {
    char const* name;
    std::vector<std::string> options;
  } const layouts[] = {
      {"empty_moov.mp4", {"-movflags", "frag_keyframe+empty_moov"}},
      {"base_moof.mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof"}},
      {"moov_frag.mp4", {"-movflags", "frag_keyframe", "-frag_duration", "1000000"}},
      {"cmaf.mp4", {"-movflags", "cmaf+frag_keyframe+empty_moov+default_base_moof"}},
      // A segment index before the fragments, where the scan of the input stops.
      {"global_sidx.mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof+global_sidx"}},
  };
  for (auto const& layout : layouts) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", fixture("av_progressive.mp4"),
                                     "-c", "copy"};
    argv.insert(argv.end(), layout.options.begin(), layout.options.end());
    argv.push_back(dir.file(layout.name));
    ASSERT_EQ(orvex_test::run_command(argv).status, 0) << layout.name;
    files.push_back(dir.file(layout.name));
  }
  for (std::string const& file : files) {
    for (auto const& [track_id, count] : descriptions(file)) {
      for (uint32_t index = 1; index <= count; ++index) {
        SCOPED_TRACE(file + " track " + std::to_string(track_id) + " description " + std::to_string(index));
        totals_t const expected = loaded(file, track_id, index);
        EXPECT_NE(expected.samples, 0u);
        EXPECT_EQ(weighed(file, track_id, index), expected);
      }
    }
  }
}

// A recording cut off inside its last fragment's media data (ffmpeg's
// fragments, base at the moof or stated in the tfhd): the load leaves that
// fragment out, and so does the weigher, sample for sample.
TEST(reference_rate, a_fragment_whose_media_data_are_cut_is_left_out_as_the_load_leaves_it) {
  orvex_test::temp_dir_t const dir;
  for (char const* flags : {"frag_keyframe+empty_moov+default_base_moof", "frag_keyframe+empty_moov"}) {
    SCOPED_TRACE(flags);
    std::string const whole = dir.file("whole.mp4");
    ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", fixture("video_only.mp4"), "-c",
                                       "copy", "-movflags", flags, whole})
                  .status,
              0);
    std::ifstream in(whole, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last fragment's media data, by the top-level boxes.
    uint64_t last_mdat = 0;
    std::size_t fragments = 0;
    for (uint64_t at = 0; at + 8 <= bytes.size();) {
      uint32_t const size =
          uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
      ASSERT_GE(size, 8u);
      std::string const type(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
      if (type == "moof") ++fragments;
      if (type == "mdat") last_mdat = at;
      at += size;
    }
    ASSERT_GE(fragments, 2u);
    std::string const cut = dir.file("cut.mp4");
    write_file(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(last_mdat + 100)));

    totals_t const all = loaded(whole, 1, 1);
    totals_t const kept = loaded(cut, 1, 1);
    EXPECT_EQ(weighed(whole, 1, 1), all);
    EXPECT_LT(kept.samples, all.samples);
    EXPECT_NE(kept.samples, 0u);
    EXPECT_EQ(weighed(cut, 1, 1), kept);
  }
}

// Chunks of two descriptions in turn, stts entries that change inside
// chunks and listed sizes: each description gets its own samples' bytes
// and ticks, as a load gives them.
TEST(reference_rate, each_description_weighs_its_own_chunks) {
  orvex_test::temp_dir_t const dir;
  std::string const path = dir.file("two.mp4");
  write_file(path, with_tables(
                       [](stbl_t& stbl) {
                         stbl.stts_ = {{3, 100}, {4, 200}, {1, 50}};
                         // Chunks 1-2 of description 1 (2 samples each), 3 of 2 (3), 4 of 1 (1).
                         stbl.stsc_ = {{0, 2, 1}, {2, 3, 2}, {3, 1, 1}};
                         stbl.stsz_.sample_count_ = 8;
                         stbl.stsz_.sizes_ = {1, 2, 3, 4, 50, 60, 70, 8};
                         stbl.stco_.offsets_ = {0, 10, 20, 30};
                       },
                       {}, 2));
  EXPECT_EQ(weighed(path, 1, 1), (totals_t{1 + 2 + 3 + 4 + 8, 3 * 100 + 200 + 50, 5}));
  EXPECT_EQ(weighed(path, 1, 2), (totals_t{50 + 60 + 70, 3 * 200, 3}));
  for (uint32_t index : {1u, 2u}) EXPECT_EQ(weighed(path, 1, index), loaded(path, 1, index)) << index;
}

// Ten million samples claimed by a few bytes of the movie box's table:
// weighed exactly, with no record made. The same claim in one run of a
// fragment is more than the fragment's bytes can back: the weigher refuses
// it as the load does, before a record is made.
TEST(reference_rate, a_reference_claiming_millions_of_samples_is_weighed_without_records) {
  orvex_test::temp_dir_t const dir;
  uint32_t const claimed = 10000000;
  std::string const progressive = dir.file("progressive.mp4");
  write_file(progressive, with_tables([&](stbl_t& stbl) {
               stbl.stts_ = {{claimed, 512}};
               stbl.stsc_ = {{0, claimed, 1}};
               stbl.stsz_.sample_size_ = 1000;
               stbl.stsz_.sample_count_ = claimed;
               stbl.stco_.offsets_ = {0};
             }));
  uint64_t const records = work_counts.movie_box_records_;
  EXPECT_EQ(weighed(progressive, 1, 1), (totals_t{uint64_t{claimed} * 1000, uint64_t{claimed} * 512, claimed}));
  EXPECT_EQ(work_counts.movie_box_records_, records);
  EXPECT_EQ(weighed(progressive, 1, 2), totals_t{});

  // One moof whose run takes every default: 1000 bytes and 512 ticks.
  bytes_t const tfhd = box("tfhd", bytes_t().full(0, 0x020018).u32(1).u32(512).u32(1000));
  bytes_t const trun = box("trun", bytes_t().full(0, 0).u32(claimed));
  bytes_t moof = box("moof", bytes_t()
                                 .add(box("mfhd", bytes_t().full(0, 0).u32(1)))
                                 .add(box("traf", bytes_t().add(tfhd).add(trun))));
  std::string const fragmented = dir.file("fragmented.mp4");
  write_file(fragmented, with_tables([](stbl_t&) {}, moof.v_, 1, true));
  for (uint32_t index : {1u, 2u}) {
    expect_error([&] { weighed(fragmented, 1, index); }, ORVEX_415,
                 "trun box: its sample_count is more than the fragment's bytes can hold");
  }
  expect_error([&] { loaded(fragmented, 1, 1); }, ORVEX_415,
               "trun box: its sample_count is more than the fragment's bytes can hold");
}

// Tables that contradict each other are refused by the box at fault.
TEST(reference_rate, contradicting_tables_are_refused_by_name) {
  orvex_test::temp_dir_t const dir;
  struct {
    char const* name;
    std::function<void(stbl_t&)> tables;
    char const* refusal;
  } const rows[] = {
      {"stts shorter than stsz",
       [](stbl_t& s) {
         s.stts_ = {{2, 1}};
         s.stsc_ = {{0, 3, 1}};
         s.stsz_ = {1, 3, {}};
         s.stco_.offsets_ = {0};
       },
       "stts box: its entries end before the samples do"},
      {"chunks that hold fewer samples",
       [](stbl_t& s) {
         s.stts_ = {{9, 1}};
         s.stsc_ = {{0, 2, 1}};
         s.stsz_ = {1, 9, {}};
         s.stco_.offsets_ = {0, 0};
       },
       "stsc box: its chunks hold 4 of the 9 samples the stsz box lists"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const path = dir.file("bad.mp4");
    write_file(path, with_tables(row.tables));
    expect_error([&] { weighed(path, 1, 1); }, ORVEX_415, row.refusal);
  }
}
