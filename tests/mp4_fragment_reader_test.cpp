/*
 * Tests fragment_samples_t, which holds a fragment's sample records with bucket lists of their
 * data and auxiliary bytes, a base media decode time, and emsg and prft records. Records before
 * first_ are spent. split moves the records and bytes in front of a given sample into a new
 * fragment and advances the base. append splices in another fragment's remaining samples.
 * fragment_samples_append also merges sample descriptions between tracks. The helpers build
 * fragments whose bytes are file buckets over a fixture, so tests can check that no step copied
 * bytes into the heap.
 */
#include "mp4_fragment_reader.hpp"

#include "bucket_test_util.hpp"
#include "mp4_sample_entry.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using orvex::emsg_t;
using orvex::fragment_samples_t;
using orvex::prft_t;
using orvex::sample_t;
using orvex::trak_t;
using orvex_test::contents;

namespace {

std::string const fixture = ORVEX_FIXTURES_DIR "/av_progressive.mp4";
uint32_t constexpr soun = orvex::fourcc("soun");

// Reads the whole fixture and returns bytes [offset, offset + size), the reference for bucket
// contents; the range must lie inside the file.
std::vector<uint8_t> file_bytes(uint64_t offset, uint64_t size) {
  std::ifstream in(fixture, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(offset),
                              all.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// No byte of the list lies in a heap copy: every node still refers to the file.
bool all_file_buckets(buckets_t const* list) {
  // The list is circular with head_ as a sentinel, so the walk starts after it and stops on coming
  // back to it.
  for (bucket_t* b = list->head_->next(); b != list->head_; b = b->next())
    if (b->data_->type() == orvex::bucket_type_heap) return false;
  return true;
}

// Builds a record with just the fields these tests use; the description index defaults to 1 and
// the flags to SAMPLE_FLAGS_P.
sample_t make_sample(uint64_t dts, uint32_t duration, uint32_t size, uint32_t aux_size,
                     uint32_t sdi = 1, uint32_t flags = orvex::SAMPLE_FLAGS_P) {
  sample_t s;
  s.dts_ = dts;
  s.duration_ = duration;
  s.size_ = size;
  s.aux_size_ = aux_size;
  s.sample_description_index_ = sdi;
  s.flags_ = flags;
  return s;
}

// Samples over byte ranges of the fixture: data from offset 1000, auxiliary
// bytes from offset 5000, both as file buckets.
struct file_fragment_t {
  file_fragment_t() : request_(0) {}

  // Sums the sample sizes and auxiliary sizes, so each bucket list covers exactly the bytes the
  // records describe, starting at the fixed offsets.
  fragment_samples_t make(uint64_t base, std::vector<sample_t> samples) {
    uint64_t size = 0, aux_size = 0;
    for (sample_t const& s : samples) {
      size += s.size_;
      aux_size += s.aux_size_;
    }
    orvex::url_t const url("file://" + fixture);
    return fragment_samples_t(base, std::move(samples),
                              orvex::buckets_file_create(request_.context_, url, data_offset, size),
                              orvex::buckets_file_create(request_.context_, url, aux_offset, aux_size));
  }

  static constexpr uint64_t data_offset = 1000;
  static constexpr uint64_t aux_offset = 5000;
  // The file buckets are created against its context_, so it lives as long as the maker.
  orvex_test::request_context_t request_;
};

// A fragment built from a base alone has no samples: its start and end times both equal the base,
// and the run end is end().
TEST(fragment_samples_t, an_empty_fragment_keeps_its_base) {
  fragment_samples_t f(1000);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.get_start_time(), 1000u);
  EXPECT_EQ(f.get_end_time(), 1000u);
  EXPECT_EQ(f.get_duration(), 0u);
  EXPECT_EQ(f.sample_description_run_end(), f.end());
  f.update_base_media_decode_time();
  EXPECT_EQ(f.get_base_media_decode_time(), 1000u);
  EXPECT_FALSE(f.has_subsamples());
  // A base of UINT64_MAX marks a fragment without a base media decode time.
  EXPECT_FALSE(fragment_samples_t(UINT64_MAX).has_base_media_decode_time());
}

// The start is the first decode time plus its composition offset, 1000 - 200 = 800; the duration
// sums 10 + 20 + 30 = 60, and the end is 800 + 60 = 860.
TEST(fragment_samples_t, times_runs_and_subsamples_of_the_remaining_samples) {
  file_fragment_t maker;
  std::vector<sample_t> samples{make_sample(1000, 10, 5, 0, 1), make_sample(1010, 20, 5, 0, 1),
                                make_sample(1030, 30, 5, 0, 2)};
  samples[0].cto_ = -200;
  samples[2].subsamples_ = orvex::subsamples_t{};
  fragment_samples_t f = maker.make(1000, std::move(samples));
  EXPECT_EQ(f.get_start_time(), 800u);  // a negative offset starts it earlier
  EXPECT_EQ(f.get_duration(), 60u);
  EXPECT_EQ(f.get_end_time(), 860u);
  // The first run of equal description indexes covers two samples before index 2 begins.
  EXPECT_EQ(f.sample_description_run_end() - f.begin(), 2);
  EXPECT_FALSE(f.has_subsamples());  // present but empty does not count
  f.samples_[2].subsamples_ = orvex::subsamples_t{{1, 0, 0, 0, 0}};
  EXPECT_TRUE(f.has_subsamples());
}

// Data sizes 100 + 37 + 250 + 3 = 390 and auxiliary sizes 16 + 0 + 16 + 8 = 40 give the byte
// counts read from the fixture below.
TEST(fragment_samples_t, split_moves_records_and_file_bytes_without_copying) {
  file_fragment_t maker;
  std::vector<sample_t> samples{make_sample(1000, 10, 100, 16, 1, orvex::SAMPLE_FLAGS_I),
                                make_sample(1010, 10, 37, 0), make_sample(1020, 10, 250, 16),
                                make_sample(1030, 10, 3, 8)};
  samples[1].cto_ = 20;
  samples[1].subsamples_ = orvex::subsamples_t{{7, 1, 0, 0, 0}, {30, 0, 0, 0, 0}};
  fragment_samples_t f = maker.make(1000, samples);
  auto const data = file_bytes(file_fragment_t::data_offset, 390);
  auto const aux = file_bytes(file_fragment_t::aux_offset, 40);

  // At the first remaining sample: an empty fragment, nothing moved.
  fragment_samples_t none = f.split(f.begin());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.get_base_media_decode_time(), 1000u);
  EXPECT_EQ(buckets_size(f.data_.get()), 390u);

  // Two samples: records, decode time base, bytes from the two fronts.
  fragment_samples_t front = f.split(f.begin() + 2);
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(front.get_base_media_decode_time(), 1000u);
  EXPECT_EQ(front.begin()->flags_, orvex::SAMPLE_FLAGS_I);
  EXPECT_EQ(front.samples_[1].cto_, 20);
  ASSERT_TRUE(front.samples_[1].subsamples_);
  EXPECT_EQ(front.samples_[1].subsamples_->size(), 2u);
  // The front two samples own 100 + 37 = 137 data bytes and 16 + 0 = 16 auxiliary bytes, taken
  // from the head of each list.
  EXPECT_EQ(contents(front.data_.get()), std::vector<uint8_t>(data.begin(), data.begin() + 137));
  EXPECT_EQ(contents(front.aux_data_.get()), std::vector<uint8_t>(aux.begin(), aux.begin() + 16));
  // f keeps all four records, but first_ now skips the two moved ones, and its base advances by
  // their durations to 1020.
  EXPECT_EQ(f.first_, 2u);
  EXPECT_EQ(f.get_base_media_decode_time(), 1020u);
  EXPECT_EQ(f.begin()->dts_, 1020u);
  // The bytes left in f are still file buckets: the split cut the file ranges instead of copying.
  EXPECT_TRUE(all_file_buckets(f.data_.get()));
  EXPECT_TRUE(all_file_buckets(f.aux_data_.get()));

  // At end(): everything left moves, the base advances by the duration.
  fragment_samples_t rest = f.split(f.end());
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.get_base_media_decode_time(), 1040u);
  EXPECT_TRUE(buckets_empty(f.data_.get()));
  EXPECT_TRUE(buckets_empty(f.aux_data_.get()));
  // The new fragment starts at f's former base, 1020, and f's base becomes 1020 + 10 + 10 = 1040.
  EXPECT_EQ(rest.get_base_media_decode_time(), 1020u);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.begin()->dts_, 1020u);
  EXPECT_EQ(std::prev(rest.end())->size_, 3u);
  EXPECT_TRUE(all_file_buckets(rest.data_.get()));
  EXPECT_EQ(contents(rest.data_.get()), std::vector<uint8_t>(data.begin() + 137, data.end()));
  EXPECT_EQ(contents(rest.aux_data_.get()), std::vector<uint8_t>(aux.begin() + 16, aux.end()));
}

// Events at 50, 100, 199, 200 and 250 meet a split at 200: the span [0, 200) of the first two
// samples gets copies of the three inside it, and 200 falls outside.
TEST(fragment_samples_t, split_copies_the_events_of_its_span_into_both) {
  fragment_samples_t f(0, {make_sample(0, 100, 0, 0), make_sample(100, 100, 0, 0), make_sample(200, 100, 0, 0)},
                       buckets_create(), buckets_create());
  for (uint64_t t : {50, 100, 199, 200, 250}) {
    emsg_t m;
    m.presentation_time_ = t;
    f.emsgs_.push_back(m);
    prft_t p;
    p.media_time_ = t;
    f.prfts_.push_back(p);
  }
  fragment_samples_t front = f.split(f.begin() + 2);  // the span [0, 200)
  std::vector<uint64_t> emsg_times, prft_times;
  for (auto const& m : front.emsgs_) emsg_times.push_back(m.presentation_time_);
  for (auto const& p : front.prfts_) prft_times.push_back(p.media_time_);
  EXPECT_EQ(emsg_times, (std::vector<uint64_t>{50, 100, 199}));
  EXPECT_EQ(prft_times, (std::vector<uint64_t>{50, 100, 199}));
  EXPECT_EQ(f.emsgs_.size(), 5u);  // this fragment keeps them all
  EXPECT_EQ(f.prfts_.size(), 5u);
}

// Taking all that remains moves the span's event messages (one copy of
// their data held), and leaves those outside the span where they were.
TEST(fragment_samples_t, split_to_the_end_moves_the_events_of_its_span) {
  fragment_samples_t f(0, {make_sample(0, 100, 0, 0), make_sample(100, 100, 0, 0)}, buckets_create(),
                       buckets_create());
  for (uint64_t t : {50, 150, 250}) {
    emsg_t m;
    m.presentation_time_ = t;
    // Each event carries 1000 bytes, so the data pointer identifies its buffer after the move.
    m.message_data_.assign(1000, uint8_t(t));
    f.emsgs_.push_back(m);
  }
  uint8_t const* const data = f.emsgs_[1].message_data_.data();
  fragment_samples_t all = f.split(f.end());  // the span [0, 200)
  ASSERT_EQ(all.emsgs_.size(), 2u);
  EXPECT_EQ(all.emsgs_[1].message_data_.data(), data);  // moved, not copied
  ASSERT_EQ(f.emsgs_.size(), 1u);
  // Only the event at 250, beyond the span, stays behind.
  EXPECT_EQ(f.emsgs_[0].presentation_time_, 250u);
}

// dst holds one sample of 100 bytes; once src's first sample is split off, src offers one sample
// of 60 bytes, so dst ends with 160.
TEST(fragment_samples_t, append_splices_bytes_and_merges_producer_times) {
  file_fragment_t maker;
  fragment_samples_t dst = maker.make(0, {make_sample(0, 10, 100, 8)});
  fragment_samples_t src = maker.make(10, {make_sample(10, 10, 40, 8), make_sample(20, 10, 60, 0)});
  src.split(src.begin() + 1);  // only remaining samples are appended
  prft_t p;
  p.media_time_ = 5;
  dst.prfts_ = {p};
  src.prfts_ = {p, p};
  src.emsgs_.resize(1);

  dst.append(std::move(src));
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst.samples_[1].dts_, 20u);
  EXPECT_EQ(dst.get_base_media_decode_time(), 0u);
  // dst ends with one producer time rather than three, and src's single event moves over.
  EXPECT_EQ(dst.prfts_.size(), 1u);
  EXPECT_EQ(dst.emsgs_.size(), 1u);
  EXPECT_EQ(buckets_size(dst.data_.get()), 160u);
  EXPECT_TRUE(all_file_buckets(dst.data_.get()));
  EXPECT_TRUE(buckets_empty(src.data_.get()));

  // Into a fragment without records: src's remaining records, in order.
  fragment_samples_t more = maker.make(30, {make_sample(30, 10, 5, 0), make_sample(40, 10, 7, 0)});
  more.split(more.begin() + 1);
  // fresh has no records of its own, so append takes more's remaining sample at 40 with its 7
  // bytes.
  fragment_samples_t fresh(40);
  fresh.append(std::move(more));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.begin()->dts_, 40u);
  EXPECT_EQ(buckets_size(fresh.data_.get()), 7u);
  EXPECT_TRUE(more.empty());

  // append checks for a base media decode time on both sides: on the source in the first case and
  // on the destination in the second.
  fragment_samples_t unset(UINT64_MAX);
  expect_check_failure([&] { dst.append(fragment_samples_t(UINT64_MAX)); },
                       "src.has_base_media_decode_time()", "orvex::fragment_samples_t::append");
  expect_check_failure([&] { unset.append(fragment_samples_t(0)); }, "has_base_media_decode_time()",
                       "orvex::fragment_samples_t::append");
}

// Move assignment and swap must carry first_, the base and the bytes: b takes a's state with base
// 8, then swaps with the empty fragment based at 3.
TEST(fragment_samples_t, moves_and_swaps_keep_every_member) {
  file_fragment_t maker;
  fragment_samples_t a = maker.make(7, {make_sample(7, 1, 10, 0), make_sample(8, 1, 10, 0)});
  a.split(a.begin() + 1);
  fragment_samples_t b(UINT64_MAX);
  b = std::move(a);
  EXPECT_EQ(b.first_, 1u);
  EXPECT_EQ(b.get_base_media_decode_time(), 8u);
  EXPECT_EQ(buckets_size(b.data_.get()), 10u);
  fragment_samples_t c(3);
  swap(b, c);
  EXPECT_EQ(c.first_, 1u);
  EXPECT_EQ(b.get_base_media_decode_time(), 3u);
  EXPECT_TRUE(b.empty());
}

// An audio track with the given entries; the first data reference is the
// default self-contained one.
trak_t audio_trak(uint32_t timescale, std::vector<uint32_t> const& fourccs) {
  trak_t trak(0, soun);
  trak.mdia_.mdhd_.timescale_ = timescale;
  trak.mdia_.minf_.dref_.table_ = {orvex::data_entry_t()};
  for (uint32_t f : fourccs)
    trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(std::make_shared<orvex::audio_sample_entry_t>(f));
  return trak;
}

// src has mp4a at 1 and ac-3 at 2, while dst has only ac-3 at 1, so src indexes 1, 2, 1 become 2,
// 1, 2 in dst. dst's table gains one mp4a entry and keeps its single data reference.
TEST(fragment_samples_append, runs_of_descriptions_are_reindexed_into_the_destination) {
  file_fragment_t maker;
  trak_t src_trak = audio_trak(48000, {orvex::fourcc("mp4a"), orvex::fourcc("ac-3")});
  trak_t dst_trak = audio_trak(48000, {orvex::fourcc("ac-3")});
  fragment_samples_t dst = maker.make(0, {make_sample(0, 1024, 10, 0, 1)});
  fragment_samples_t src = maker.make(1024, {make_sample(1024, 1024, 11, 0, 1), make_sample(2048, 1024, 12, 0, 2),
                                             make_sample(3072, 1024, 13, 0, 1)});
  // The flag must survive the move; it is checked on the sample now at dst position 1.
  src.samples_[0].flags_ = orvex::SAMPLE_FLAGS_NON_VIDEO;

  orvex::fragment_samples_append(dst, dst_trak, std::move(src), src_trak);
  EXPECT_TRUE(src.empty());
  ASSERT_EQ(dst.size(), 4u);
  std::vector<uint32_t> indexes, dts;
  for (sample_t const& s : dst) {
    indexes.push_back(s.sample_description_index_);
    dts.push_back(static_cast<uint32_t>(s.dts_));
  }
  // mp4a is new in the destination (2); ac-3 is the destination's own (1);
  // both runs of mp4a land on the one entry.
  EXPECT_EQ(indexes, (std::vector<uint32_t>{1, 2, 1, 2}));
  EXPECT_EQ(dts, (std::vector<uint32_t>{0, 1024, 2048, 3072}));
  EXPECT_EQ(dst.samples_[1].flags_, orvex::SAMPLE_FLAGS_NON_VIDEO);
  EXPECT_EQ(dst_trak.mdia_.minf_.stbl_.stsd_.sample_entries_.size(), 2u);
  EXPECT_EQ(dst_trak.mdia_.minf_.dref_.table_.size(), 1u);
  // dst's 10 bytes plus 11 + 12 + 13 = 36 from src; both makers start at the same data offset, so
  // src's bytes are read from there again.
  EXPECT_EQ(buckets_size(dst.data_.get()), 46u);
  EXPECT_TRUE(all_file_buckets(dst.data_.get()));
  std::vector<uint8_t> expected = file_bytes(file_fragment_t::data_offset, 10);
  std::vector<uint8_t> const appended = file_bytes(file_fragment_t::data_offset, 36);
  expected.insert(expected.end(), appended.begin(), appended.end());
  EXPECT_EQ(contents(dst.data_.get()), expected);
}

TEST(fragment_samples_append, refusals) {
  file_fragment_t maker;
  trak_t dst_trak = audio_trak(48000, {});
  fragment_samples_t dst(0);

  // The timescales differ, so the call fails its check before anything changes.
  trak_t other_scale = audio_trak(44100, {orvex::fourcc("mp4a")});
  expect_check_failure(
      [&] { orvex::fragment_samples_append(dst, dst_trak, fragment_samples_t(0), other_scale); },
      "src_trak.mdia_.mdhd_.timescale_ == dst_trak.mdia_.mdhd_.timescale_",
      "orvex::fragment_samples_append");

  // An external data reference must be an absolute path; nothing is appended.
  trak_t external = audio_trak(48000, {orvex::fourcc("mp4a")});
  external.mdia_.minf_.dref_.table_ = {orvex::data_entry_t(orvex::url_t("media/other.mp4"))};
  expect_check_failure(
      [&] { orvex::fragment_samples_append(dst, dst_trak, maker.make(0, {make_sample(0, 1, 1, 0)}), external); },
      "dref.location_.is_path_absolute()", "orvex::fragment_samples_append");
  EXPECT_TRUE(dst.empty());
  EXPECT_TRUE(dst_trak.mdia_.minf_.stbl_.stsd_.sample_entries_.empty());

  // A run without a decode time fails in the append, after the
  // destination's tables took its description.
  trak_t src_trak = audio_trak(48000, {orvex::fourcc("mp4a")});
  expect_check_failure(
      [&] {
        orvex::fragment_samples_append(dst, dst_trak, maker.make(0, {make_sample(UINT64_MAX, 1, 1, 0)}), src_trak);
      },
      "src.has_base_media_decode_time()", "orvex::fragment_samples_t::append");
  EXPECT_TRUE(dst.empty());
  // The description taken before the failing append stays in dst's track even though no sample
  // arrived.
  EXPECT_EQ(dst_trak.mdia_.minf_.stbl_.stsd_.sample_entries_.size(), 1u);
}

// swap exchanges both the track and the fragment, and move construction keeps the fragment's base.
TEST(sample_table_t, swap_exchanges_tracks_and_samples) {
  orvex::sample_table_t a(audio_trak(1000, {}), fragment_samples_t(1));
  orvex::sample_table_t b(audio_trak(2000, {}), fragment_samples_t(2));
  swap(a, b);
  EXPECT_EQ(a.trak_.mdia_.mdhd_.timescale_, 2000u);
  EXPECT_EQ(a.fragment_samples_.get_base_media_decode_time(), 2u);
  EXPECT_EQ(b.trak_.mdia_.mdhd_.timescale_, 1000u);
  orvex::sample_table_t c(std::move(a));
  EXPECT_EQ(c.fragment_samples_.get_base_media_decode_time(), 2u);
}

}  // namespace
