// Sample-table views and the time-to-sample walk.
#include "mp4_stbl_iterator.hpp"

#include "box_builder.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace orvex;

// Builds an stts box: version 0 and zero flags, then the entry count, then one (sample count,
// sample delta) pair of 32-bit fields per entry, in the order given.
bytes_t stts(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  bytes_t b;
  b.full(0, 0).u32(entries.size());
  for (auto [count, delta] : entries) b.u32(count).u32(delta);
  return box("stts", b);
}

// Wraps a View's construction in a callable so the failure checks can run it. The lambda holds its
// own copy of the bytes, so the buffer outlives the caller's temporary.
template <typename View>
std::function<void()> build(bytes_t const& b) {
  return [b] { View const view(b.box()); };
}

// The stbl view keeps one slot per child kind. Slots for absent children equal end(), and children
// it has no slot for (stz2, sdtp) are passed over without failing construction.
TEST(stbl_i, slots) {
  bytes_t const co64 = box("co64", bytes_t().full(0, 0).u32(1).u64(0x100000000));
  bytes_t const stbl = box("stbl", boxes({box("stsd", bytes_t().full(0, 0).u32(0)), stts({{1, 1}}),
                                          box("stco", bytes_t().full(0, 0).u32(0)), co64,
                                          box("stz2"), box("sdtp")}));
  stbl_i const view(stbl.box());
  EXPECT_TRUE(view.stss_ == view.end());
  EXPECT_TRUE(view.ctts_ == view.end());
  // stco and co64 share a slot; the later one stays, read with 8-byte offsets.
  EXPECT_EQ(box_type(*view.stco_), fourcc("co64"));
  stco_i const offsets(*view.stco_);
  // co64 sets an 8-byte stride, where stco would set 4.
  EXPECT_EQ(offsets.stride_, 8u);
  // 0x100000000 does not fit in 32 bits, so this shows all 8 bytes of the entry are read.
  EXPECT_EQ(offsets[0], 0x100000000u);
  // The table has one entry, so index 1 trips the bounds check.
  expect_media_check([&] { offsets[1]; }, "i < entries_", "stco::operator[]");

  // One stbl has only stts and no stsd; the other has two stsd. Both must fail the same
  // exactly-one rule.
  for (bytes_t const& b : {box("stbl", stts({})),
                           box("stbl", boxes({box("stsd"), box("stsd")}))}) {
    expect_media_check(build<stbl_i>(b), "stbl box: exactly one stsd box is needed, and there is none or more than one",
                         "orvex::stbl_i::stbl_i", ORVEX_415);
  }

  // samples_offset_t needs stsc, chunk offsets and stsz.
  bytes_t const no_stsc = box("stbl", boxes({box("stsd", bytes_t().full(0, 0).u32(0)), co64,
                                             box("stsz", bytes_t().full(0, 0).u32(0).u32(0))}));
  // With no stsc, its slot stays at end(). Building samples_offset_t dereferences that slot, which
  // fails with the box reader's size message rather than a message naming stsc.
  expect_media_check([&] { samples_offset_t{stbl_i(no_stsc.box())}; },
                       "a box's size field runs past the end of the box that holds it",
                       "orvex::box_reader::const_iterator::operator *", ORVEX_415);
}

// Each row is a malformed box that must fail inside its view's constructor with ORVEX_415. A
// 7-byte payload cannot hold version, flags and a 4-byte count. stsz needs 12 bytes before its
// entries.
TEST(sample_table_views, construction_checks) {
  struct row_t {
    char const* what;
    std::function<void()> build;
    char const* expression;
    char const* function;
  };
  // The count rows declare more entries than the payload holds: two stts pairs with one present,
  // three stsz sizes with two present, one 12-byte stsc entry with none present, one 8-byte co64
  // offset with 4 bytes present. A count of 2^32-1 must still be rejected rather than pass a
  // wrapped size product. co64 reports under the stco name.
  row_t const rows[] = {
      {"stsd 7", build<stsd_i>(box("stsd", bytes_t().zeros(7))),
       "stsd box: its size does not hold its fields", "orvex::stsd_i::stsd_i"},
      {"stsd v2", build<stsd_i>(box("stsd", bytes_t().full(2, 0).u32(0))),
       "stsd box: its version is not one this reader knows", "orvex::stsd_i::stsd_i"},
      {"stts 7", build<stts_i>(box("stts", bytes_t().zeros(7))),
       "stts box: its size does not hold its fields", "orvex::stts_i::stts_i"},
      {"stts count", build<stts_i>(box("stts", bytes_t().full(0, 0).u32(2).u32(1).u32(1))),
       "stts box: its size does not hold its fields", "orvex::stts_i::stts_i"},
      {"stts count 2^32-1", build<stts_i>(box("stts", bytes_t().full(0, 0).u32(0xFFFFFFFF))),
       "stts box: its size does not hold its fields", "orvex::stts_i::stts_i"},
      {"stsz 11", build<stsz_i>(box("stsz", bytes_t().zeros(11))),
       "stsz box: its size does not hold its fields", "orvex::stsz_i::stsz_i"},
      {"stsz entries", build<stsz_i>(box("stsz", bytes_t().full(0, 0).u32(0).u32(3).u32(1).u32(2))),
       "stsz box: its size does not hold its fields",
       "orvex::stsz_i::stsz_i"},
      {"stsz 2^32-1 entries", build<stsz_i>(box("stsz", bytes_t().full(0, 0).u32(0).u32(0xFFFFFFFF))),
       "stsz box: its size does not hold its fields",
       "orvex::stsz_i::stsz_i"},
      {"stsc 7", build<stsc_i>(box("stsc", bytes_t().zeros(7))),
       "stsc box: its size does not hold its fields", "orvex::stsc_i::stsc_i"},
      {"stsc count 1", build<stsc_i>(box("stsc", bytes_t().full(0, 0).u32(1))),
       "stsc box: its size does not hold its fields", "orvex::stsc_i::stsc_i"},
      {"stco 7", build<stco_i>(box("stco", bytes_t().zeros(7))),
       "stco box: its size does not hold its fields", "orvex::stco_i::stco_i"},
      {"co64 count", build<stco_i>(box("co64", bytes_t().full(0, 0).u32(1).u32(0))),
       "stco box: its size does not hold its fields",
       "orvex::stco_i::stco_i"},
      {"subs 7", build<subs_i>(box("subs", bytes_t().zeros(7))),
       "subs box: its size does not hold its fields", "orvex::subs_i::subs_i"},
  };
  // SCOPED_TRACE tags any failure with the row's label.
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.what);
    expect_media_check(r.build, r.expression, r.function, ORVEX_415);
  }
}

TEST(sample_table_views, fields) {
  // A constant size needs no entries, whatever the count.
  bytes_t const constant = box("stsz", bytes_t().full(0, 0).u32(512).u32(1000000));
  stsz_i const c(constant.box());
  EXPECT_EQ(c.size(), 1000000u);
  // Index 999999 is the last sample, and it is answered from the constant 512 without reading any
  // entry.
  EXPECT_EQ(c[999999], 512u);
  // The bound is the sample count, not an entry count.
  expect_media_check([&] { c[1000000]; }, "i < sample_count_", "orvex::stsz_i::operator[]");

  // A sample size of 0 switches to one 32-bit size per sample.
  bytes_t const sizes = box("stsz", bytes_t().full(0, 0).u32(0).u32(2).u32(1234).u32(99));
  stsz_i const s(sizes.box());
  EXPECT_EQ(s[0], 1234u);
  EXPECT_EQ(s[1], 99u);

  // Two 12-byte entries: (first chunk 1, 10 per chunk, description 1) and (first chunk 3, 5 per
  // chunk, description 2).
  bytes_t const stsc = box("stsc", bytes_t().full(0, 0).u32(2).u32(1).u32(10).u32(1).u32(3).u32(5).u32(2));
  stsc_i const sc(stsc.box());
  ASSERT_EQ(sc.size(), 2u);
  EXPECT_EQ(sc[1].first_chunk_, 3u);
  EXPECT_EQ(sc[1].samples_per_chunk_, 5u);
  EXPECT_EQ(sc[1].sample_description_index_, 2u);

  // Plain stco reads 4-byte offsets, and 0xFFFFFFFF comes back unsigned, without sign extension.
  bytes_t const stco = box("stco", bytes_t().full(0, 0).u32(2).u32(48).u32(0xFFFFFFFF));
  stco_i const so(stco.box());
  EXPECT_EQ(so.stride_, 4u);
  EXPECT_EQ(so[1], 0xFFFFFFFFu);

  // Version 1 stsd with one child entry; get_entries yields the child boxes.
  bytes_t const stsd = box("stsd", bytes_t().full(1, 0).u32(1).add(box("mp4a")));
  stsd_i const sd(stsd.box());
  EXPECT_EQ(sd.get_version(), 1u);
  EXPECT_EQ(box_type(*sd.get_entries().begin()), fourcc("mp4a"));
}

// The decode times of {3 samples of delta 10, 2 samples of delta 20}.
TEST(samples_time_t, advance_to_time) {
  bytes_t const table = stts({{3, 10}, {2, 20}});
  stts_i const view(table.box());
  samples_time_t const times(view);
  struct row_t {
    uint64_t time;
    uint32_t sample;
    uint64_t dts;
    bool at_end;
  };
  // Decode times are 0, 10, 20 (first run) and 30, 50 (second run), with the end at 70. Each row
  // expects the first sample whose dts is at or past the time. For example, 25 lands on sample 3
  // at 30, 31 on sample 4 at 50, and anything past 50 reaches the end at sample 5, dts 70.
  row_t const rows[] = {
      {0, 0, 0, false},  {1, 1, 10, false},  {25, 3, 30, false},  {30, 3, 30, false},
      {31, 4, 50, false}, {50, 4, 50, false}, {51, 5, 70, true},  {1000, 5, 70, true},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.time);
    samples_time_t::const_iterator const it = times.begin().advance_to_time(r.time);
    EXPECT_EQ(it.get_sample(), r.sample);
    EXPECT_EQ(it.get_dts(), r.dts);
    EXPECT_EQ(it.at_end(), r.at_end);
  }
  // From a position inside the first run, and from a given start.
  samples_time_t::const_iterator start = times.begin();
  // After one step the walk starts at sample 1, dts 10. Time 40 still lands on sample 4, dts 50.
  ++start;
  EXPECT_EQ(start.advance_to_time(40).get_sample(), 4u);
  // The iterator starts at sample 100 with dts 5000. Reaching 5025 takes three steps of 10, giving
  // sample 103 at 5030.
  samples_time_t::const_iterator const based(view, 100, 5000);
  samples_time_t::const_iterator const moved = based.advance_to_time(5025);
  EXPECT_EQ(moved.get_sample(), 103u);
  EXPECT_EQ(moved.get_dts(), 5030u);
  EXPECT_EQ(based.advance_to_time(10).get_dts(), 5000u);  // already past
}

TEST(samples_time_t, zero_deltas_and_huge_runs) {
  // A run of delta 0 is stepped over whole.
  bytes_t const zero = stts({{4, 0}, {2, 7}});
  stts_i const zero_view(zero.box());
  // Samples 0 to 4 all have dts 0 (four from the zero run, one from the next run). The first dts
  // at or past 1 is sample 5 at 7.
  samples_time_t::const_iterator const z = samples_time_t(zero_view).begin().advance_to_time(1);
  EXPECT_EQ(z.get_sample(), 5u);
  EXPECT_EQ(z.get_dts(), 7u);

  // One multiplication per entry: a run of 4 billion samples.
  bytes_t const huge = stts({{0xFFFFFFFF, 1000}, {1, 1}});
  stts_i const huge_view(huge.box());
  samples_time_t::const_iterator const h =
      samples_time_t(huge_view).begin().advance_to_time(3000000000000ull + 1);
  EXPECT_EQ(h.get_sample(), 3000000001u);
  EXPECT_EQ(h.get_dts(), 3000000001000ull);
}

// Entries of sample count 0 hold no sample: stepping passed their count and
// ran on for 4 billion steps, and a seek could stop on one and fail.
TEST(samples_time_t, empty_entries) {
  // Only the runs {2,10} and {1,20} hold samples, giving decode times 0, 10, 20 and an end at 40.
  // The zero-count entries sit before, between and after them.
  bytes_t const table = stts({{0, 5}, {2, 10}, {0, 7}, {0, 9}, {1, 20}, {0, 3}});
  stts_i const view(table.box());
  samples_time_t::const_iterator it = samples_time_t(view).begin();
  std::vector<uint64_t> dts;
  std::vector<uint32_t> durations;
  // The cap of 10 steps ends the loop even if empty entries were to stall or overrun the walk.
  for (int steps = 0; !it.at_end() && steps != 10; ++steps, ++it) {
    dts.push_back(it.get_dts());
    durations.push_back(it.get_duration());
  }
  EXPECT_EQ(dts, (std::vector<uint64_t>{0, 10, 20}));
  EXPECT_EQ(durations, (std::vector<uint32_t>{10, 10, 20}));
  EXPECT_TRUE(it.at_end());
  EXPECT_EQ(it.get_sample(), 3u);
  EXPECT_EQ(it.get_dts(), 40u);
  --it;  // back over the trailing empty entry to the last sample
  --it;  // back over two empty entries into the first run
  EXPECT_EQ(it.get_sample(), 1u);
  EXPECT_EQ(it.get_dts(), 10u);
  EXPECT_EQ(it.get_duration(), 10u);
  // This reaches sample 0. Only an empty entry lies before it, so the next step back fails its
  // check.
  --it;
  expect_media_check([&] { --it; }, "entry != view_.begin()",
                       "orvex::samples_time_t::const_iterator::operator--");

  // Time 20 lands on the {1,20} sample, passing over the two empty entries rather than stopping on
  // one.
  samples_time_t::const_iterator const at_20 = samples_time_t(view).begin().advance_to_time(20);
  EXPECT_EQ(at_20.get_sample(), 2u);
  EXPECT_EQ(at_20.get_duration(), 20u);

  bytes_t const only_empty = stts({{0, 5}, {0, 6}});
  stts_i const only_empty_view(only_empty.box());
  // A table of only empty entries starts at the end.
  EXPECT_TRUE(samples_time_t(only_empty_view).begin().at_end());
}

TEST(samples_time_t, stepping) {
  bytes_t const table = stts({{3, 10}, {2, 20}});
  stts_i const view(table.box());
  samples_time_t::const_iterator it = samples_time_t(view).begin();
  std::vector<uint64_t> dts;
  while (!it.at_end()) {
    dts.push_back(it.get_dts());
    ++it;
  }
  // The walk visits all five samples; at the end, sample 5 holds the total 70.
  EXPECT_EQ(dts, (std::vector<uint64_t>{0, 10, 20, 30, 50}));
  EXPECT_EQ(it.get_sample(), 5u);
  EXPECT_EQ(it.get_dts(), 70u);
  // Stepping past the end or before the start would read outside the table.
  expect_error([&] { ++it; }, ORVEX_415, "stts box: its entries end before the samples do");
  // So would reading the duration or the entry at the end.
  expect_error([&] { it.get_duration(); }, ORVEX_415, "stts box: its entries end before the samples do");
  // The end entry of the view itself also refuses to yield a count.
  expect_error([&] { view.end().get_count(); }, ORVEX_415, "stts box: its entries end before the samples do");

  --it;  // back from position 0 of the end to the last sample of the run
  EXPECT_EQ(it.get_sample(), 4u);
  EXPECT_EQ(it.get_dts(), 50u);
  // stts_sample_index_ is the position within the current run; sample 4 is the second sample of
  // {2,20}.
  EXPECT_EQ(it.stts_sample_index_, 1u);
  --it;
  --it;  // over the start of the second run into the first
  EXPECT_EQ(it.get_sample(), 2u);
  EXPECT_EQ(it.get_dts(), 20u);
  // Sample 2 is position 2 of the three-sample first run, so its duration is the first run's 10.
  EXPECT_EQ(it.stts_sample_index_, 2u);
  EXPECT_EQ(it.get_duration(), 10u);
  ++it;  // forward over the last sample of the first run: next entry, position 0
  EXPECT_EQ(it.stts_sample_index_, 0u);
  EXPECT_EQ(it.get_duration(), 20u);

  samples_time_t::const_iterator first = samples_time_t(view).begin();
  // At sample 0 of the first entry there is nothing before, so stepping back fails the check.
  expect_media_check([&] { --first; }, "stts_ != view_.begin() || stts_sample_index_ != 0",
                       "orvex::samples_time_t::const_iterator::operator--");

  bytes_t const empty = stts({});
  stts_i const empty_view(empty.box());
  EXPECT_TRUE(samples_time_t(empty_view).begin().at_end());
  // With no entries, a seek to any time stays at sample 0.
  EXPECT_EQ(samples_time_t(empty_view).begin().advance_to_time(5).get_sample(), 0u);
}

TEST(subs_i, entries) {
  // Version 1 entry with three sub-samples, then a version 0 record.
  bytes_t const v1 = box("subs", bytes_t()
                                     .full(1, 0)
                                     .u32(2)
                                     .u32(1).u16(3)
                                     .u32(0x10000).u8(1).u8(0).u32(7)
                                     .u32(16).u8(2).u8(1).u32(8)
                                     .u32(5).u8(3).u8(0).u32(9)
                                     .u32(2).u16(0));
  // Each version 1 sub-sample takes 10 bytes (4-byte size, priority, discardable, 4-byte
  // parameters). Three of them make the 30 bytes get_size reports.
  subs_i const view(v1.box());
  EXPECT_EQ(view.size(), 2u);
  subs_i::const_iterator it = view.begin();
  EXPECT_EQ(it.get_size(), 30u);
  EXPECT_EQ(it.get_sample_delta(), 1u);
  EXPECT_EQ(it.get_subsample_count(), 3u);
  std::vector<subs_t::subsample_t> const entries =
      subs_i::get_entries(1, it.get_records(), it.get_records() + it.get_size());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].size_, 0x10000u);
  EXPECT_EQ(entries[1].priority_, 2u);
  EXPECT_EQ(entries[1].discardable_, 1u);
  EXPECT_EQ(entries[2].codec_specific_parameters_, 9u);
  ++it;
  EXPECT_EQ(it.get_sample_delta(), 2u);
  EXPECT_EQ(it.get_size(), 0u);
  // Past the last entry there is no record to measure, so reading its size fails.
  ++it;
  expect_error([&] { it.get_size(); }, ORVEX_415, "subs box: its size does not hold its fields");

  // Versions above 1 define no record size.
  bytes_t const v2 = box("subs", bytes_t().full(2, 0).u32(0));
  expect_media_check([&] { subs_i{v2.box()}; }, "subs box: its version is not one this reader knows",
                       "orvex::subs_i::subs_i", ORVEX_415);

  // Version 0 packs a sub-sample into 8 bytes: a 2-byte size, one byte each of priority and
  // discardable, then 4 bytes of parameters.
  uint8_t const record[] = {0x00, 0x10, 0x05, 0x01, 0x00, 0x00, 0x00, 0x02};
  std::vector<subs_t::subsample_t> const v0 = subs_i::get_entries(0, record, record + 8);
  ASSERT_EQ(v0.size(), 1u);
  EXPECT_EQ(v0[0].size_, 16u);
  EXPECT_EQ(v0[0].priority_, 5u);
  EXPECT_EQ(v0[0].discardable_, 1u);
  EXPECT_EQ(v0[0].codec_specific_parameters_, 2u);

  // Version 0: 8 bytes per sub-sample; a count beyond the payload fails.
  bytes_t const v0_box = box("subs", bytes_t().full(0, 0).u32(1).u32(1).u16(3).add(bytes_t().zeros(23)));
  subs_i const short_view(v0_box.box());
  // Construction accepts the box; the shortfall is found only when the entry's size is read.
  expect_error([&] { short_view.begin().get_size(); }, ORVEX_415, "subs box: its size does not hold its fields");
}

}  // namespace
