// Track and fragment helpers: fragment defaults from runs, sums, producer
// reference time sorting, the edit-list shift and the log texts.
#include "mp4_io.hpp"
#include "mp4_stbl_iterator.hpp"

#include "box_builder.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using orvex::fourcc;
using orvex::traf_t;
using orvex::trun_t;

TEST(traf_update, defaults_from_three_samples) {
  uint32_t const K = 0x02000000;
  uint32_t const N = 0x01010000;
  orvex::moof_t moof;
  traf_t& traf = moof.add_traf(1, 1);
  trun_t run(0, 0x701);
  run.append(1000, 10, K, 0);
  run.append(1000, 20, N, 0);
  run.append(1000, 30, N, 0);
  traf.truns_.push_back(run);
  orvex::traf_update(traf);
  EXPECT_EQ(traf.tfhd_.flags_, 0x2u | 0x8u | 0x20u);
  EXPECT_EQ(traf.tfhd_.default_sample_duration_, 1000u);
  EXPECT_EQ(traf.tfhd_.default_sample_flags_, N);
  EXPECT_EQ(traf.truns_[0].flags_, 0x201u | 0x4u);
  EXPECT_EQ(traf.truns_[0].first_sample_flags_, K);
  EXPECT_EQ(orvex::get_traf_duration(traf), 3000u);
  EXPECT_EQ(orvex::get_trun_data_size(traf.truns_[0]), 60u);
}

TEST(traf_update, across_runs_and_edge_counts) {
  // Second sample is the first entry of the second run; an empty run between.
  traf_t traf(1);
  traf.tfhd_.flags_ = 0x2;
  traf.truns_.emplace_back(0, 0x700);
  traf.truns_.back().append(40, 5, 7, 0);
  traf.truns_.emplace_back(0, 0x700);
  traf.truns_.emplace_back(0, 0x700);
  traf.truns_.back().append(40, 5, 9, 0);
  traf.truns_.back().append(40, 5, 8, 0);
  orvex::traf_update(traf);
  EXPECT_EQ(traf.tfhd_.flags_ & 0x18u, 0x18u);
  EXPECT_EQ(traf.tfhd_.default_sample_size_, 5u);
  EXPECT_EQ(traf.truns_[0].flags_, 0x004u);  // its only entry differs from the default 9
  EXPECT_EQ(traf.truns_[0].first_sample_flags_, 7u);
  EXPECT_EQ(traf.truns_[2].flags_, 0x400u);  // 8 after the first: keeps per-sample flags
  EXPECT_EQ(traf.tfhd_.default_sample_flags_, 9u);

  traf_t empty(1);
  empty.tfhd_.flags_ = 0x2;
  orvex::traf_update(empty);
  EXPECT_EQ(empty.tfhd_.flags_, 0x2u | 0x8u | 0x10000u);
  EXPECT_EQ(orvex::get_traf_duration(empty), 0u);

  traf_t one(1);
  one.tfhd_.flags_ = 0x2;
  one.truns_.emplace_back(0, 0x700);
  one.truns_.back().append(1, 2, 3, 0);
  orvex::traf_update(one);
  EXPECT_EQ(one.tfhd_.flags_, 0x2u);
  EXPECT_EQ(one.truns_[0].flags_, 0x700u);
  // Without the duration flag a run counts the tfhd default per entry.
  one.truns_[0].flags_ = 0;
  one.tfhd_.default_sample_duration_ = 7;
  EXPECT_EQ(orvex::get_traf_duration(one), 7u);

  traf_t no_index(1);
  expect_media_check([&] { orvex::traf_update(no_index); }, "traf.tfhd_.flags_ & TFHD_SAMPLE_DESCRIPTION_INDEX",
                       "orvex::traf_update");
}

TEST(sort_unique_prfts, order_and_duplicates) {
  std::vector<orvex::prft_t> prfts(4);
  prfts[0].media_time_ = 5;
  prfts[1].ntp_timestamp_ = 1;
  prfts[2].media_time_ = 5;
  prfts[3].flags_ = 0;
  orvex::sort_unique_prfts(prfts);
  ASSERT_EQ(prfts.size(), 3u);
  EXPECT_EQ(prfts[0].media_time_, 0u);
  EXPECT_EQ(prfts[1].media_time_, 5u);
  EXPECT_EQ(prfts[2].ntp_timestamp_, 1u);
}

TEST(apply_edit_list_offset, skips_one_leading_empty_edit) {
  orvex::edts_t edts;
  EXPECT_EQ(orvex::apply_edit_list_offset(edts, {100, 200}), orvex::time_range_t(100, 200));
  edts.edits_ = {{10, -1, 1, 0}, {20, 3000, 1, 0}};
  EXPECT_EQ(orvex::apply_edit_list_offset(edts, {0, UINT64_MAX}), orvex::time_range_t(0, UINT64_MAX));
  EXPECT_EQ(orvex::apply_edit_list_offset(edts, {100, 200}), orvex::time_range_t(3100, 3200));
  edts.edits_ = {{10, -1, 1, 0}, {10, -1, 1, 0}, {20, 3000, 1, 0}};
  EXPECT_EQ(orvex::apply_edit_list_offset(edts, {100, 200}), orvex::time_range_t(100, 200));
  edts.edits_ = {{20, INT64_MAX, 1, 0}};
  expect_media_check([&] { orvex::apply_edit_list_offset(edts, {UINT64_MAX - 1, UINT64_MAX}); },
                       "elst box: the first edit's media_time moves the span beyond 64 bits",
                       "orvex::apply_edit_list_offset", ORVEX_415);
}

TEST(text_forms, edit_list_and_range) {
  orvex::edts_t edts;
  std::ostringstream empty;
  empty << edts;
  EXPECT_EQ(empty.str(), "<empty>\n");
  edts.edits_ = {{10, -1, 1, 0}, {20, 3000, 1, 0}};
  std::ostringstream two;
  two << edts;
  EXPECT_EQ(two.str(), "[0] edit_duration=10 media_time=-1\n[1] edit_duration=20 media_time=3000\n");
  EXPECT_EQ(orvex::range_to_string(5, UINT64_MAX), "[5,UINT64_MAX>");
  EXPECT_EQ(orvex::range_to_string(orvex::time_range_t(0, 7)), "[0,7>");
}

bytes_t hdlr(char const (&type)[5], bytes_t const& name) {
  return box("hdlr", bytes_t().full(0, 0).u32(0).text(type).zeros(12).add(name));
}

bytes_t mdia_with(bytes_t const& handler) {
  bytes_t mdhd;
  mdhd.full(0, 0).u32(0).u32(0).u32(1000).u32(0).u16(0).u16(0);
  return box("mdia", boxes({box("mdhd", mdhd), handler, box("minf", boxes({box("dinf", box("dref", bytes_t().full(0, 0).u32(0))), box("stbl", box("stsd", bytes_t().full(0, 0).u32(0)))}))}));
}

TEST(is_c35x_track, handler_names) {
  struct {
    bytes_t handler;
    bool expected;
  } const cases[] = {
      {hdlr("text", bytes_t().cstr("c35x Handler")), true},
      {hdlr("text", bytes_t().u8(12).text("c35x Handler")), true},
      {hdlr("text", bytes_t().cstr("C35x Handler")), false},
      {hdlr("priv", bytes_t().cstr("anything")), true},
      {hdlr("text", bytes_t()), false},
      {hdlr("soun", bytes_t().cstr("c35x Handler")), false},
  };
  for (auto const& c : cases) {
    bytes_t const mdia = mdia_with(c.handler);
    EXPECT_EQ(orvex::is_c35x_track(orvex::mdia_i(mdia.box())), c.expected);
  }
  // A counted name longer than its box is cut at the box end.
  bytes_t const cut = hdlr("text", bytes_t().u8(200).text("abc"));
  EXPECT_EQ(orvex::hdlr_i(cut.box()).get_name(), "abc");
}

}  // namespace
