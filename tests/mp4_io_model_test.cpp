// The movie, track and fragment model: defaults, the fragment-building
// operations and the records read from event and producer-reference boxes.
#include "mp4_io.hpp"
#include "mp4_stbl_iterator.hpp"

#include "box_builder.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using orvex::fourcc;

TEST(trak_t, new_tracks_by_handler) {
  orvex::trak_t const soun(5, fourcc("soun"));
  EXPECT_EQ(soun.tkhd_.flags_, 7u);
  EXPECT_EQ(soun.tkhd_.creation_time_, 5u);
  EXPECT_EQ(soun.tkhd_.volume_, 0x100);
  EXPECT_EQ(soun.mdia_.mdhd_.timescale_, 10000000u);
  EXPECT_EQ(soun.mdia_.mdhd_.language_, "und");
  EXPECT_EQ(soun.mdia_.hdlr_.name_, "TQV Sound Handler");
  EXPECT_TRUE(soun.mdia_.minf_.smhd_);
  EXPECT_FALSE(soun.mdia_.minf_.vmhd_);
  ASSERT_EQ(soun.mdia_.minf_.dref_.table_.size(), 1u);
  EXPECT_EQ(soun.mdia_.minf_.dref_[1].flags_, 1u);
  EXPECT_TRUE(soun.mdia_.minf_.stbl_.stss_all_sync_);
  EXPECT_EQ(soun.mdia_.minf_.stbl_.stco_.type_, fourcc("stco"));

  orvex::trak_t const vide(0, fourcc("vide"));
  EXPECT_EQ(vide.tkhd_.volume_, 0);
  EXPECT_EQ(vide.tkhd_.width_, 0u);
  EXPECT_EQ(vide.tkhd_.matrix_[8], 0x40000000);
  EXPECT_EQ(vide.mdia_.hdlr_.name_, "TQV Video Handler");
  EXPECT_TRUE(vide.mdia_.minf_.vmhd_);

  orvex::trak_t const meta(0, fourcc("meta"));
  EXPECT_FALSE(meta.mdia_.minf_.vmhd_ || meta.mdia_.minf_.smhd_ || meta.mdia_.minf_.sthd_ ||
               meta.mdia_.minf_.hmhd_);
}

TEST(moov_t, new_movie) {
  orvex::moov_t const moov(9);
  EXPECT_EQ(moov.mvhd_.next_track_id_, 1u);
  EXPECT_EQ(moov.mvhd_.timescale_, 1u);
  EXPECT_EQ(moov.mvhd_.version_, 1u);
  EXPECT_EQ(moov.mvhd_.rate_, 0x10000u);
  EXPECT_EQ(moov.ainf_.profile_version_, 0x20313130u);
  EXPECT_EQ(moov.mvex_.fragment_duration_, UINT64_MAX);
  EXPECT_TRUE(moov.traks_.empty());

  orvex::trex_t const trex(3);
  EXPECT_EQ(trex.default_sample_description_index_, 1u);
  EXPECT_EQ(orvex::meta_t(fourcc("cfmd")).hdlr_.name_, "Required Metadata");
}

TEST(default_handler_name, table) {
  struct {
    char const* type;
    char const* name;
  } const cases[] = {{"vide", "TQV Video Handler"}, {"soun", "TQV Sound Handler"},
                     {"text", "TQV Text Handler"},  {"subt", "TQV Subtitle Handler"},
                     {"data", "TQV Data Handler"},  {"hint", "TQV Hint Handler"},
                     {"meta", "TQV Meta Handler"},  {"cfmd", "Required Metadata"},
                     {"clcp", ""}};
  for (auto const& c : cases) {
    uint32_t const type = orvex::read_32(reinterpret_cast<uint8_t const*>(c.type));
    EXPECT_STREQ(orvex::default_handler_name(type), c.name) << c.type;
  }
}

TEST(trun_t, append_tracks_composition_offsets) {
  orvex::trun_t run(0, 0x301);
  run.append(10, 1, 0, 0);
  run.append(10, 1, 0, 0);
  EXPECT_EQ(run.flags_, 0x301u);
  run.append(10, 1, 0, 5);
  EXPECT_EQ(run.flags_, 0xB01u);
  EXPECT_EQ(run.version_, 0);
  run.append(10, 1, 0, -2);
  EXPECT_EQ(run.version_, 1);
  ASSERT_EQ(run.entries_.size(), 4u);
  EXPECT_EQ(run.entries_[3].sample_composition_time_offset_, -2);

  orvex::trun_t v2(2, 0);
  v2.append(1, 1, 0, -1);
  EXPECT_EQ(v2.version_, 2);
  EXPECT_EQ(v2.flags_, 0x800u);
}

TEST(moof_t, add_traf) {
  orvex::moof_t moof;
  EXPECT_EQ(moof.sequence_number_, 0u);
  orvex::traf_t& traf = moof.add_traf(3, 1);
  EXPECT_EQ(traf.tfhd_.flags_, 0x2u);
  EXPECT_EQ(traf.tfhd_.track_id_, 3u);
  EXPECT_EQ(traf.tfhd_.sample_description_index_, 1u);
  EXPECT_EQ(traf.base_media_decode_time_, UINT64_MAX);
  orvex::traf_t* const address = &traf;
  moof.add_traf(4, 1);
  EXPECT_EQ(moof.trafs_[0].get(), address);  // stays put while others are added
}

TEST(subs_t, insert) {
  orvex::subs_t subs;
  orvex::subs_t::subsamples_t const list = {{10, 0, 0, 0, 0}, {20, 1, 0, 0, 0}};
  subs.insert(1, list);
  subs.insert(2, list);  // the same list again is not stored
  ASSERT_EQ(subs.entries_.size(), 1u);
  EXPECT_EQ(subs.entries_[0].sample_index_, 1u);
  EXPECT_EQ(subs.version_, 0);
  subs.insert(3, {{70000, 0, 0, 0, 0}});
  EXPECT_EQ(subs.version_, 1);
  EXPECT_EQ(subs.entries_.size(), 2u);
  expect_check_failure([&] { subs.insert(0, list); }, "sample_index >= 1U", "orvex::subs_t::insert");
}

// A version 0 emsg: texts, timescale, delta, duration, id, data.
bytes_t emsg_v0(uint32_t timescale, uint32_t delta, uint32_t duration) {
  bytes_t payload;
  payload.full(0, 0).cstr("urn:x").cstr("v").u32(timescale).u32(delta).u32(duration).u32(7).text("ab");
  return box("emsg", payload);
}

bytes_t emsg_v1(uint32_t timescale, uint64_t time, uint32_t duration) {
  bytes_t payload;
  payload.full(1, 0).u32(timescale).u64(time).u32(duration).u32(7).cstr("urn:x").cstr("v").text("ab");
  return box("emsg", payload);
}

TEST(emsg_t, times_in_the_target_timescale) {
  bytes_t const v0 = emsg_v0(1000, 500, 0xFFFF);
  orvex::emsg_t const a(orvex::emsg_i(v0.box()), 90000, 90000);
  EXPECT_EQ(a.presentation_time_, 135000u);
  EXPECT_EQ(a.event_duration_, UINT64_MAX);
  EXPECT_EQ(a.timescale_, 90000u);
  EXPECT_EQ(a.scheme_id_uri_, "urn:x");
  EXPECT_EQ(a.value_, "v");
  EXPECT_EQ(a.id_, 7u);
  EXPECT_EQ(a.message_data_, (std::vector<uint8_t>{'a', 'b'}));

  bytes_t const v1 = emsg_v1(1000, 2000, 1000);
  orvex::emsg_t const b(orvex::emsg_i(v1.box()), 7, 48000);
  EXPECT_EQ(b.presentation_time_, 96000u);  // the base is not added
  EXPECT_EQ(b.event_duration_, 48000u);

  // A 64-bit time above 32 bits keeps full precision.
  bytes_t const big = emsg_v1(3, 0x300000000ull + 2, 0xFFFFFFFF);
  orvex::emsg_t const c(orvex::emsg_i(big.box()), 0, 90000);
  EXPECT_EQ(c.presentation_time_, 0x100000000ull * 90000 + 60000);
  EXPECT_EQ(c.event_duration_, UINT64_MAX);
}

TEST(emsg_t, hostile_times_are_refused) {
  bytes_t const zero = emsg_v0(0, 1, 1);
  expect_error([&] { orvex::emsg_t(orvex::emsg_i(zero.box()), 0, 1000); }, ORVEX_415, "emsg box: its timescale is 0");
  bytes_t const late = emsg_v0(1, 1, 1);
  expect_error([&] { orvex::emsg_t(orvex::emsg_i(late.box()), UINT64_MAX, 1); }, ORVEX_415, "emsg box: its presentation_time_delta after the fragment's decode time is beyond 64 bits");
  bytes_t const huge = emsg_v1(1, UINT64_MAX, 1);
  expect_error([&] { orvex::emsg_t(orvex::emsg_i(huge.box()), 0, 90000); }, ORVEX_415, "emsg box: its presentation time rescaled to the track's timescale is beyond 64 bits");
}

TEST(prft_t, from_its_view) {
  bytes_t v0;
  v0.full(0, 0x18).u32(2).u64(0x0102030405060708).u32(0x80000000);
  bytes_t const b0 = box("prft", v0);
  orvex::prft_t const a(orvex::prft_i(b0.box()));
  EXPECT_EQ(a.flags_, 0x18u);
  EXPECT_EQ(a.reference_track_id_, 2u);
  EXPECT_EQ(a.ntp_timestamp_, 0x0102030405060708u);
  EXPECT_EQ(a.media_time_, 2147483648u);

  bytes_t v1;
  v1.full(1, 0).u32(2).u64(1).u64(0x100000001);
  bytes_t const b1 = box("prft", v1);
  EXPECT_EQ(orvex::prft_t(orvex::prft_i(b1.box())).media_time_, 0x100000001u);
}

}  // namespace
