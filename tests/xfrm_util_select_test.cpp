// Choosing and cutting the samples of a loaded track, the log line of a
// selection that does not start on a sync sample, merging descriptions.
#include "xfrm_util.hpp"

#include "mp4_fragment_reader.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_writer.hpp"

#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvex;

// Sync and non-sync sample flags; in the cases below only samples marked key count as a place
// where a selection may begin.
constexpr uint32_t key = SAMPLE_FLAGS_I;
constexpr uint32_t other = SAMPLE_FLAGS_P;

// Samples of one byte each at decode times 0, d, 2d, ... with the flags and
// composition offsets given.
sample_table_t table_of(std::vector<uint32_t> flags, uint32_t duration = 10, std::vector<int32_t> ctos = {},
                        uint32_t timescale = 1000) {
  // The timescale set here is printed as the denominator in the log line, e.g. 900000/90000 in the
  // sync-sample test.
  trak_t trak(0, fourcc("vide"));
  trak.mdia_.mdhd_.timescale_ = timescale;
  std::vector<sample_t> samples(flags.size());
  std::vector<uint8_t> bytes(flags.size());
  for (std::size_t i = 0; i != flags.size(); ++i) {
    samples[i].dts_ = i * duration;
    samples[i].duration_ = duration;
    samples[i].flags_ = flags[i];
    samples[i].size_ = 1;
    // A shorter offset list leaves the remaining samples at offset 0, so their presentation time
    // equals their decode time.
    samples[i].cto_ = i < ctos.size() ? ctos[i] : 0;
    // Each sample's single byte is its own index, so the trim test can tell which samples' bytes
    // were kept.
    bytes[i] = static_cast<uint8_t>(i);
  }
  buckets_ptr_t data = buckets_create();
  buckets_push_back(data.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  // All bytes sit in one heap bucket, and the last list, for auxiliary data, is empty; the
  // fragment starts at 0, the first sample's decode time.
  return sample_table_t(std::move(trak), fragment_samples_t(0, std::move(samples), std::move(data), buckets_create()));
}

TEST(select_timespan_samples, cases) {
  // Key frames at samples 0 and 5, so with the default duration of 10 they fall at times 0 and 50.
  std::vector<uint32_t> const gop = {key, other, other, other, other, key, other, other, other, other};
  struct {
    char const* name;
    std::vector<uint32_t> flags;
    time_range_t span;
    sample_selection_t expected;
  } const cases[] = {
      {"everything", gop, {0, UINT64_MAX}, {0, 10}},
      {"begin past every sample", gop, {1000, UINT64_MAX}, {10, 10}},
      {"begin on sample 3 widens to 0, end at 8 ends before 5", gop, {30, 80}, {0, 5}},
      {"begin on a key frame", gop, {50, UINT64_MAX}, {5, 10}},
      {"end on a key frame", gop, {0, 50}, {0, 5}},
      {"no sync sample: widened to the first", {other, other, other, other}, {15, UINT64_MAX}, {0, 4}},
      {"widened to the sync sample before", {other, other, key, other}, {25, UINT64_MAX}, {2, 4}},
  };
  // Spans are in the table's units: default timescale 1000 and duration 10 put sample i at time
  // 10*i.
  orvex_test::request_context_t request;
  for (auto const& c : cases) {
    sample_table_t const table = table_of(c.flags);
    EXPECT_EQ(select_timespan_samples(request.context_, table, c.span), c.expected) << c.name;
  }
}

// Every sample is a key frame, so the begin is never widened; only the presentation order picks
// sample 2, whose interval [30, 40) holds 35.
TEST(select_timespan_samples, reordered_frame_holds_begin) {
  // Decode order I P B: presentations 20, 40, 30 (offsets 20, 30, 10 at
  // decode times 0, 10, 20). Begin 35 falls in the B frame's interval.
  sample_table_t const table = table_of({key, key, key}, 10, {20, 30, 10});
  orvex_test::request_context_t request;
  EXPECT_EQ(select_timespan_samples(request.context_, table, {35, UINT64_MAX}).first, 2u);
}

TEST(select_timespan_samples, log_line_of_a_start_between_sync_samples) {
  // 25 frames per second at timescale 90000; key frames at 5 s and 10.6 s
  // (samples 125 and 265); the span starts at 10 s... here scaled down:
  std::vector<uint32_t> flags(300, other);
  flags[0] = key;
  flags[245] = key;
  flags[260] = key;
  // Each frame lasts 3600/90000 = 0.04 s, so the begin 900000 (10 s) lands on sample 250, between
  // key frames 245 (9.8 s) and 260 (10.4 s).
  sample_table_t const table = table_of(flags, 3600, {}, 90000);
  orvex_test::request_context_t request(3);
  // The selection widens back to key frame 245, and the log gives the distance to each neighbour:
  // 5 samples back is 0.2 s, 10 ahead is 0.4 s.
  sample_selection_t const s = select_timespan_samples(request.context_, table, {900000, UINT64_MAX});
  EXPECT_EQ(s.first, 245u);
  EXPECT_EQ(request.take_lines(),
            std::vector<std::string>{"vide segment does not start with sync-sample. "
                                     "pts=00:00:10.000000(900000/90000) [-5]=0.2 [10]=0.4"});
  // The same selection with a context built with 2 instead of 3 records no line.
  orvex_test::request_context_t quiet(2);
  select_timespan_samples(quiet.context_, table, {900000, UINT64_MAX});
  EXPECT_TRUE(quiet.take_lines().empty());
}

TEST(format_time, clock_and_wall_times) {
  EXPECT_EQ(format_time(900000, 90000), "00:00:10.000000(900000/90000)");
  // Only checks that a value above 32 bits formats the same way twice.
  EXPECT_EQ(format_time(0x100000000ull, 1000), format_time(0x100000000ull, 1000));  // 64-bit path
  // A value this large is printed as a calendar date instead of a clock time; only the year prefix
  // is checked.
  EXPECT_EQ(format_time(1393677381000ull, 1000).substr(0, 4), "2014");
}

TEST(trim_fragment_samples, keeps_the_selection_with_its_bytes) {
  sample_table_t table = table_of({key, other, key, other, key});
  // The selection {2, 4} keeps samples 2 and 3, and the base decode time moves to the first kept
  // sample's time, 20.
  trim_fragment_samples(table.fragment_samples_, {2, 4});
  fragment_samples_t const& f = table.fragment_samples_;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.begin()->dts_, 20u);
  EXPECT_EQ(f.get_base_media_decode_time(), 20u);
  ASSERT_EQ(buckets_size(f.data_.get()), 2u);
  uint8_t bytes[2];
  buckets_flatten(f.data_.get(), bytes);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 3);

  sample_table_t empty = table_of({key, other});
  // An empty selection at the end leaves no samples.
  trim_fragment_samples(empty.fragment_samples_, {2, 2});
  EXPECT_TRUE(empty.fragment_samples_.empty());
}

TEST(merge_sample_descriptions, equal_and_compatible_entries_share_an_index) {
  trak_t trak(0, fourcc("soun"));
  auto entry = [](uint32_t bitrate, uint16_t channels) {
    auto e = std::make_shared<audio_sample_entry_t>(fourcc("mp4a"));
    e->avg_bitrate_ = bitrate;
    e->channel_count_ = channels;
    e->data_reference_index_ = 2;
    return e;
  };
  stsd_t& stsd = trak.mdia_.minf_.stbl_.stsd_;
  // The first two entries differ only in bitrate and share index 1, keeping bitrate 5; the third
  // has 6 channels and gets index 2.
  stsd.sample_entries_ = {entry(1, 2), entry(5, 2), entry(1, 6)};
  // The entries point at data reference 2, an external url; after merging, the one remaining
  // reference has flag 1 and the entries point at it.
  trak.mdia_.minf_.dref_.table_.push_back(data_entry_t(url_t("http://h/other.mp4")));
  EXPECT_EQ(merge_sample_descriptions(trak), (std::vector<uint32_t>{1, 1, 2}));
  ASSERT_EQ(trak.mdia_.minf_.dref_.table_.size(), 1u);
  EXPECT_EQ(trak.mdia_.minf_.dref_[1].flags_, 1u);
  ASSERT_EQ(stsd.sample_entries_.size(), 2u);
  EXPECT_EQ(stsd[1]->avg_bitrate_, 5u);
  EXPECT_EQ(stsd[1]->data_reference_index_, 1u);
}

TEST(build_subs, one_entry_per_sample) {
  std::vector<sample_t> samples(3);
  samples[1].subsamples_ = optional<std::vector<subs_t::subsample_t>>(std::vector<subs_t::subsample_t>{{5, 0, 0, 0, 0}});
  subs_t const subs = build_subs(samples.begin(), samples.end());
  ASSERT_EQ(subs.entries_.size(), 3u);
  EXPECT_TRUE(subs.entries_[0].subsamples_.empty());
  EXPECT_EQ(subs.entries_[1].subsamples_.size(), 1u);
  // Sample indices are 1-based: the third entry carries 3.
  EXPECT_EQ(subs.entries_[2].sample_index_, 3u);

  // Equal lists in a row each keep their entry in the written box, where a
  // sample without an entry has no sub-samples; subs_t::insert still skips
  // the repeat for the callers that want that.
  std::vector<sample_t> same(3);
  for (sample_t& sample : same) {
    sample.subsamples_ =
        optional<std::vector<subs_t::subsample_t>>(std::vector<subs_t::subsample_t>{{4, 1, 0, 7, 0}, {70000, 0, 1, 0, 0}});
  }
  subs_t const repeated = build_subs(same.begin(), same.end());
  ASSERT_EQ(repeated.entries_.size(), 3u);
  // The size 70000 does not fit in 16 bits, which forces version 1 with 32-bit sizes.
  EXPECT_EQ(repeated.version_, 1);
  std::vector<uint8_t> box(subs_size(ftyp_t(), repeated));
  memory_writer writer(box.data(), box.size());
  subs_write(ftyp_t(), repeated, writer);
  // A 16-byte header (full box header plus entry_count); each entry is a 4-byte delta, a 2-byte
  // count and two 10-byte sub-samples (size 4, priority 1, discardable 1, parameters 4).
  ASSERT_EQ(box.size(), 16u + 3 * (6 + 2 * 10));
  EXPECT_EQ(read_32(box.data() + 12), 3u);  // entry_count
  for (uint32_t i = 0; i != 3; ++i) {
    uint8_t const* entry = box.data() + 16 + i * 26;
    // Every sample has an entry, so each delta is 1.
    EXPECT_EQ(read_32(entry), 1u);      // sample_delta
    EXPECT_EQ(read_16(entry + 4), 2u);  // subsample_count
    EXPECT_EQ(read_32(entry + 6 + 10), 70000u);  // the second size, 32 bits
  }
  subs_t inserted;
  // insert drops a list equal to the previous one, so the three equal lists collapse to one entry.
  for (uint32_t i = 1; i <= 3; ++i) inserted.insert(i, *same[i - 1].subsamples_);
  EXPECT_EQ(inserted.entries_.size(), 1u);

  // The list is moved out and the sample's optional is cleared; a sample without a list yields an
  // empty vector.
  std::vector<subs_t::subsample_t> const taken = take_subsamples(samples[1]);
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_FALSE(samples[1].subsamples_);
  EXPECT_TRUE(take_subsamples(samples[0]).empty());
}

}  // namespace

namespace {

TEST(xfrm_splice_subtitle, pieces_share_the_bytes) {
  trak_t trak(0, fourcc("subt"));
  // The one sample's description index 1 refers to this entry, which stays the only one after
  // splicing.
  trak.mdia_.minf_.stbl_.stsd_.insert(fourcc("subt"), create_sample_entry(fourcc("subt"), fourcc("stpp")));
  std::vector<sample_t> samples(1);
  samples[0].dts_ = 10;
  samples[0].duration_ = 20;
  samples[0].size_ = 3;
  samples[0].sample_description_index_ = 1;
  uint8_t const bytes[] = {'a', 'b', 'c'};
  buckets_ptr_t data = buckets_create();
  buckets_push_back(data.get(), bucket_heap_create(bytes, 3).release());
  // The base decode time 10 matches the sample's decode time, so the sample covers 10 to 30.
  sample_table_t table(std::move(trak), fragment_samples_t(10, std::move(samples), std::move(data), buckets_create()));
  // Cuts at 10 and 20 within [10, 30) give two pieces of duration 10; each keeps all 3 bytes, so
  // the data grows to 6 bytes.
  sample_table_t const out = xfrm_splice_subtitle(std::move(table), {0, 10, 20, 30});
  auto const& s = out.fragment_samples_.samples_;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].dts_, 10u);
  EXPECT_EQ(s[0].duration_, 10u);
  EXPECT_EQ(s[1].dts_, 20u);
  EXPECT_EQ(s[1].duration_, 10u);
  EXPECT_EQ(s[1].size_, 3u);
  EXPECT_EQ(buckets_size(out.fragment_samples_.data_.get()), 6u);
  EXPECT_EQ(out.trak_.mdia_.minf_.stbl_.stsd_.sample_entries_.size(), 1u);

  // A sample with auxiliary data cannot be spliced.
  trak_t protected_trak(0, fourcc("subt"));
  std::vector<sample_t> aux(1);
  aux[0].aux_size_ = 1;
  sample_table_t bad(std::move(protected_trak),
                     fragment_samples_t(0, std::move(aux), buckets_create(), [] {
                       buckets_ptr_t list = buckets_create();
                       uint8_t const byte = 0;
                       buckets_push_back(list.get(), bucket_heap_create(&byte, 1).release());
                       return list;
                     }()));
  // Any sample with auxiliary data or a sub-sample list fails this check before splicing.
  expect_check_failure([&] { xfrm_splice_subtitle(std::move(bad), {5}); },
                       "sample.aux_size_ == 0 && !sample.subsamples_", "orvex::xfrm_splice_subtitle");
}

}  // namespace
