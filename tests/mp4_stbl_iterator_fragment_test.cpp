// Views of movie fragments, random-access and segment indexes, event
// messages and producer reference times.
#include "mp4_stbl_iterator.hpp"

#include "box_builder.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace orvex;

// Returns a deferred construction: the lambda copies the bytes, so the buffer outlives the
// temporary passed in, and the View constructor (with any check it throws) runs only when
// expect_media_check calls it.
template <typename View>
std::function<void()> build(bytes_t const& b) {
  return [b] { View const view(b.box()); };
}

// One expected failure: a label for the trace, the deferred construction, and the failed
// expression, function name and code the check must report.
struct row_t {
  char const* what;
  std::function<void()> build;
  char const* expression;
  char const* function;
  int32_t code = ORVEX_415;  // the input's fault, unless a row says otherwise
};

// Each row runs under SCOPED_TRACE, so a failing row is reported with its label and the later rows
// still run.
void expect_failures(std::initializer_list<row_t> rows) {
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.what);
    expect_media_check(r.build, r.expression, r.function, r.code);
  }
}

// A version-0 full box whose only field, a 32-bit word, is 1; moof_i needs exactly one of these.
bytes_t mfhd() { return box("mfhd", bytes_t().full(0, 0).u32(1)); }

// The flags go into the full-box header unchanged, but the optional fields are appended raw after
// the track id. The caller must therefore pass them in the order and widths the flags announce, as
// the tfhd tests do.
bytes_t tfhd(uint32_t track_id, uint32_t flags = 0, bytes_t const& fields = {}) {
  return box("tfhd", bytes_t().full(0, flags).u32(track_id).add(fields));
}

// A run of per-sample durations.
bytes_t trun_durations(std::initializer_list<uint32_t> durations) {
  bytes_t b;
  // With flags 0x100 alone, each sample carries only its 4-byte duration, so the payload is the
  // full header, the count, and 4 bytes per sample.
  b.full(0, 0x100).u32(durations.size());
  for (uint32_t d : durations) b.u32(d);
  return box("trun", b);
}

// A run without per-sample fields.
bytes_t trun_count(uint32_t count) { return box("trun", bytes_t().full(0, 0).u32(count)); }

// Payload of 24 bytes: track id, a description index of 1, the default duration, and two zero
// words. The "trex 23" row shows that one byte less is refused.
bytes_t trex(uint32_t track_id, uint32_t duration) {
  return box("trex", bytes_t().full(0, 0).u32(track_id).u32(1).u32(duration).u32(0).u32(0));
}

// 4 + 12 + 84 = 100 payload bytes, the smallest version-0 movie header the reader accepts; the
// third word, 1000, is the timescale.
bytes_t mvhd() { return box("mvhd", bytes_t().full(0, 0).u32(0).u32(0).u32(1000).zeros(84)); }

// A movie payload whose only track is a placeholder: only mvex matters here.
bytes_t movie(bytes_t const& mvex) { return boxes({mvhd(), box("trak"), mvex}); }

TEST(fragment_containers, slots_and_counts) {
  // A moof that holds mfhd and then two traf boxes for tracks 1 and 2.
  bytes_t const moof = box("moof", boxes({mfhd(), box("traf", tfhd(1)), box("traf", tfhd(2))}));
  moof_i const m(moof.box());
  // Slot offsets count from the start of the parent's payload, so the first traf sits right after
  // the whole mfhd box.
  EXPECT_EQ(m.traf_.offset_, mfhd().size());
  // next() resumes the walk after a slot and stops at the next child of the given type: here the
  // second traf, whose tfhd names track 2.
  EXPECT_EQ(tfhd_i(*traf_i(*m.next(m.traf_, fourcc("traf"))).tfhd_).get_track_id(), 2u);

  uint64_t const senc_high = 0xa2394f525a9b4f14, senc_low = 0xa2446c427c648df4;
  // The children, in order: tfhd, a version-1 tfdt, an unknown uuid, the senc uuid, a run of 1,
  // another unknown uuid, a run of 2, an 8-byte-payload uuid, then two more uuids that fill the
  // tfxd_ and tfrf_ slots.
  bytes_t const traf = box("traf", boxes({tfhd(1), box("tfdt", bytes_t().full(1, 0).u64(9)),
                                          uuid_box(1, 2), uuid_box(senc_high, senc_low),
                                          trun_count(1), uuid_box(3, 4), trun_count(2),
                                          box("uuid", bytes_t().zeros(8)),
                                          uuid_box(0x6d1d9b0542d544e6, 0x80e2141daff757b2),
                                          uuid_box(0xd4807ef2ca394695, 0x8e5426cb9e46a79f)}));
  traf_i const t(traf.box());
  // The tfdt box is 8 + 4 + 8 = 20 bytes, so the first uuid starts right after it. Each uuid with
  // no payload is 8 + 16 = 24 bytes, which gives the +24 and +48 steps below.
  uint64_t offset = tfhd(1).size() + 20;
  EXPECT_EQ(t.uuid_.offset_, offset);  // the first unknown extended type only
  EXPECT_EQ(t.senc_.offset_, offset + 24);
  EXPECT_EQ(t.trun_.offset_, offset + 48);
  // The trun_ slot holds only the first run; next() reaches the second, whose sample count is 2.
  EXPECT_EQ(trun_i(*t.next(t.trun_, fourcc("trun"))).size(), 2u);
  EXPECT_EQ(box_type(*t.tfxd_), fourcc("uuid"));
  // The last child is a 24-byte uuid. Offsets are taken from the payload, so the outer 8-byte
  // header is taken off as well.
  EXPECT_EQ(t.tfrf_.offset_, traf.size() - 8 - 24);
  EXPECT_TRUE(t.subs_ == t.end());
  EXPECT_FALSE(t.tfdt_ == t.end());

  // A free box is classified by its first 16 payload bytes too.
  bytes_t const free_senc = box("traf", boxes({tfhd(1), box("free", bytes_t().u64(senc_high).u64(senc_low))}));
  traf_i const f(free_senc.box());
  // The slot keeps the box as found: box_type still reports free, not uuid.
  EXPECT_EQ(box_type(*f.senc_), fourcc("free"));

  bytes_t const mvex = box("mvex", boxes({box("mehd"), trex(1, 10), trex(2, 20)}));
  mvex_i const x(mvex.box());
  // With two trex boxes, the slot is the first one (track 1).
  EXPECT_EQ(trex_i(*x.trex_).get_track_id(), 1u);

  // The counting rules: moof needs exactly one mfhd, traf exactly one tfhd and at most one meta,
  // and mvex at least one trex. Every violation is reported as the input's fault (415).
  expect_failures({
      {"empty moof", build<moof_i>(box("moof")), "moof box: exactly one mfhd box is needed, and there is none or more than one",
       "orvex::moof_i::moof_i"},
      {"two mfhd", build<moof_i>(box("moof", boxes({mfhd(), mfhd()}))),
       "moof box: exactly one mfhd box is needed, and there is none or more than one", "orvex::moof_i::moof_i"},
      {"no tfhd", build<traf_i>(box("traf", trun_count(1))),
       "traf box: exactly one tfhd box is needed, and there is none or more than one", "orvex::traf_i::traf_i"},
      {"two meta", build<traf_i>(box("traf", boxes({tfhd(1), box("meta"), box("meta")}))),
       "traf box holds more than one meta box", "orvex::traf_i::traf_i"},
      {"no trex", build<mvex_i>(box("mvex", box("mehd"))),
       "mvex box: at least one trex box is needed, and there is none", "orvex::mvex_i::mvex_i"},
  });
  // Malformed media, answered 415.
  expect_media_check(build<mfra_i>(box("mfra", box("tfra", bytes_t().full(0, 0).u32(1).u32(0).u32(0)))),
                       "mfra box: exactly one mfro box is needed, and there is none or more than one", "orvex::mfra_i::mfra_i", ORVEX_415);
  // An empty mfra is accepted.
  bytes_t const empty_mfra = box("mfra");
  // An mfra with no children passes, even though an mfra holding a tfra without mfro fails just
  // above. Searching it finds nothing.
  mfra_i const e(empty_mfra.box());
  EXPECT_TRUE(e.find_tfra(1) == e.end());
}

TEST(tfhd_i, fields_checks_and_legacy_flags) {
  // Flags 0x3B = 0x01 | 0x02 | 0x08 | 0x10 | 0x20, so the 8-byte base offset comes first, then the
  // description index, default duration, default size and default flags, packed in that order.
  bytes_t const all = tfhd(3, 0x3B, bytes_t().u64(0x123456789).u32(2).u32(1024).u32(500).u32(0x00004001));
  tfhd_i const t(all.box());
  EXPECT_EQ(t.get_track_id(), 3u);
  EXPECT_EQ(t.get_base_data_offset(), 0x123456789u);
  EXPECT_EQ(t.get_sample_description_index(), 2u);
  EXPECT_EQ(t.get_default_sample_duration(), 1024u);
  EXPECT_EQ(t.get_default_sample_size(), 500u);
  EXPECT_EQ(t.get_default_sample_flags(), 0x01410000u);  // legacy remap

  // Flags 0x28 announce only the duration (0x08) and the flags (0x20), so the two words follow the
  // track id with no gap for the absent fields.
  bytes_t const some = tfhd(3, 0x28, bytes_t().u32(1024).u32(0x00010000));
  tfhd_i const s(some.box());
  EXPECT_EQ(s.get_default_sample_duration(), 1024u);
  // 0x00010000 comes back unchanged; the remap below only touches values like 0x00004001.
  EXPECT_EQ(s.get_default_sample_flags(), 0x00010000u);
  // A getter for a field whose flag bit is clear fails the check at call time, not at
  // construction.
  expect_media_check([&] { s.get_default_sample_size(); }, "flags_ & flag", "orvex::tfhd_i::field");

  // In these pairs, a low byte of 1 or 2 moves to the top byte and 0x4000 or 0x8000 moves up 8
  // bits; a low byte of 1 also sets 0x00010000. Values with a zero low byte pass through
  // unchanged.
  EXPECT_EQ(remap_legacy_sample_flags(0x00004001), 0x01410000u);
  EXPECT_EQ(remap_legacy_sample_flags(0x00004002), 0x02400000u);
  EXPECT_EQ(remap_legacy_sample_flags(0x00008002), 0x02800000u);
  EXPECT_EQ(remap_legacy_sample_flags(0x00004000), 0x00004000u);
  EXPECT_EQ(remap_legacy_sample_flags(0x01010000), 0x01010000u);

  // A tfhd needs 8 payload bytes (full header and track id), a nonzero track id, and room for
  // every field its flags announce. For example, 0x21 asks for 8 + 4 bytes but only 8 are
  // supplied.
  expect_failures({
      {"tfhd 7", build<tfhd_i>(box("tfhd", bytes_t().zeros(7))), "tfhd box: its size does not hold its fields",
       "orvex::tfhd_i::tfhd_i"},
      {"track 0", build<tfhd_i>(tfhd(0)), "tfhd box: its track_ID is 0",
       "orvex::tfhd_i::tfhd_i"},
      // Fields announced by the flags must be there.
      {"missing fields", build<tfhd_i>(tfhd(1, 0x21, bytes_t().u64(0))),
       "tfhd box: its size does not hold its fields", "orvex::tfhd_i::tfhd_i"},
      // sample_description_index announced, its 4 bytes missing.
      {"sample description index missing", build<tfhd_i>(tfhd(1, 0x02)),
       "tfhd box: its size does not hold its fields", "orvex::tfhd_i::tfhd_i"},
  });
}

TEST(trun_i, size_and_fields) {
  // Flags 0x000F01 and two samples: 8 + 4 + 4 * 4 * 2 = 44 bytes.
  bytes_t b;
  // Flags 0xF01 turn on the data offset and all four per-sample fields. The offset -8 is written
  // as its 32-bit two's-complement word.
  b.full(0, 0x000F01).u32(2).u32(static_cast<uint32_t>(-8));
  // Each sample's fields, in order: duration, size, flags, composition time offset.
  b.u32(10).u32(100).u32(0x02000000).u32(0);
  b.u32(20).u32(200).u32(0x01010000).u32(static_cast<uint32_t>(-3));
  ASSERT_EQ(b.size(), 44u);
  bytes_t const run = box("trun", b);
  trun_i const t(run.box());
  EXPECT_EQ(t.size(), 2u);
  // The data offset is read back as signed, so the word written above returns -8.
  EXPECT_EQ(t.get_data_offset(), -8);
  EXPECT_EQ(t.get_sample_duration(1), 20u);
  EXPECT_EQ(t.get_sample_size(1), 200u);
  EXPECT_EQ(t.get_sample_flags(0), 0x02000000u);
  // Although the box is version 0, the composition offset comes back as signed: -3, not
  // 0xFFFFFFFD.
  EXPECT_EQ(t.get_sample_composition_time_offset(1), -3);
  // Index 2 equals the sample count, so the bounds half of the check fails even though the
  // duration flag is set.
  expect_media_check([&] { t.get_sample_duration(2); }, "i < sample_count_ && (flags_ & flag)",
                       "orvex::trun_i::sample_field");
  // Flag 0x004 is clear in 0xF01, so there is no first-sample-flags word to read.
  expect_media_check([&] { t.get_first_sample_flags(); }, "flags_ & flag", "orvex::trun_i::field");

  // Sizes only, with a first-sample-flags word.
  bytes_t const sizes = box("trun", bytes_t().full(0, 0x204).u32(2).u32(0x02000000).u32(7).u32(8));
  trun_i const s(sizes.box());
  EXPECT_EQ(s.get_first_sample_flags(), 0x02000000u);
  EXPECT_EQ(s.get_sample_size(1), 8u);

  bytes_t short_run = b;
  // Dropping the last byte leaves 43 bytes, one short of the 44 that two full samples need.
  short_run.v_.pop_back();
  // Any set bit counts, also bits the format does not define.
  bytes_t const undefined_bits = box("trun", bytes_t().full(0, 0x1002).u32(1).zeros(4));
  // 0xFFFFFFFF samples of 4 bytes each would need about 16 GiB, yet only 8 bytes follow the count;
  // the size check refuses it.
  bytes_t const huge_count = box("trun", bytes_t().full(0, 0x100).u32(0xFFFFFFFF).zeros(8));
  expect_failures({
      {"trun 7", build<trun_i>(box("trun", bytes_t().zeros(7))), "trun box: its size does not hold its fields",
       "orvex::trun_i::trun_i"},
      {"trun 43", build<trun_i>(box("trun", short_run)), "trun box: its size does not hold its fields",
       "orvex::trun_i::trun_i"},
      {"undefined bits", build<trun_i>(undefined_bits), "trun box: its size does not hold its fields",
       "orvex::trun_i::trun_i"},
      {"2^32-1 samples", build<trun_i>(huge_count), "trun box: its size does not hold its fields",
       "orvex::trun_i::trun_i"},
  });
}

TEST(trex_tfxd, checks_and_fields) {
  bytes_t const x = trex(4, 1001);
  trex_i const t(x.box());
  EXPECT_EQ(t.get_track_id(), 4u);
  EXPECT_EQ(t.get_default_sample_description_index(), 1u);
  EXPECT_EQ(t.get_default_sample_duration(), 1001u);

  // These two words form the 16-byte extended type that tfxd_i compares against its own; any other
  // uuid fails with code 500.
  uint64_t const high = 0x6d1d9b0542d544e6, low = 0x80e2141daff757b2;
  // Version 1 holds a 64-bit absolute time and a 64-bit duration; version 0 below holds 32-bit
  // ones.
  bytes_t const v1 = uuid_box(high, low, bytes_t().full(1, 0).u64(0x200000000).u64(20000000));
  EXPECT_EQ(tfxd_i(v1.box()).get_absolute_time(), 0x200000000);
  EXPECT_EQ(tfxd_i(v1.box()).get_duration(), 20000000u);
  bytes_t const v0 = uuid_box(high, low, bytes_t().full(0, 0).u32(7).u32(8));
  EXPECT_EQ(tfxd_i(v0.box()).get_absolute_time(), 7);
  EXPECT_EQ(tfxd_i(v0.box()).get_duration(), 8u);
  // The 64-bit time is signed (ffmpeg's ismv starts AAC at -232200 at 10
  // MHz); the 32-bit one is not.
  bytes_t const before_0 = uuid_box(high, low, bytes_t().full(1, 0).u64(0xfffffffffffc74f8).u64(232200));
  EXPECT_EQ(tfxd_i(before_0.box()).get_absolute_time(), -232200);
  bytes_t const v0_high = uuid_box(high, low, bytes_t().full(0, 0).u32(0xfffffff0).u32(8));
  // The same top bit in a 32-bit time is zero-extended, so the value stays positive.
  EXPECT_EQ(tfxd_i(v0_high.box()).get_absolute_time(), 0xfffffff0);

  char const* const f = "orvex::tfxd_i::tfxd_i";
  // Payload rules: 16 bytes of extended type, a 4-byte full header, then 16 (version 1) or 8
  // (version 0) bytes of fields. A uuid of the wrong type is a caller error (500), not a media
  // one.
  expect_failures({
      {"trex 23", build<trex_i>(box("trex", bytes_t().zeros(23))), "trex box: its size does not hold its fields",
       "orvex::trex_i::trex_i"},
      {"trex 0", build<trex_i>(trex(0, 1)), "trex box: its track_ID is 0",
       "orvex::trex_i::trex_i"},
      {"uuid 15", build<tfxd_i>(box("uuid", bytes_t().zeros(15))), "uuid box: its size does not hold its fields", f},
      {"other uuid", build<tfxd_i>(uuid_box(1, 2, bytes_t().zeros(12))), "read_128(data_) == mp4_uuid_tfxd", f,
       ORVEX_500},
      {"tfxd 3", build<tfxd_i>(uuid_box(high, low, bytes_t().zeros(3))), "tfxd box: its size does not hold its fields", f},
      {"tfxd v2", build<tfxd_i>(uuid_box(high, low, bytes_t().full(2, 0).zeros(16))),
       "tfxd box: its version is not one this reader knows", f},
      {"tfxd v1 19", build<tfxd_i>(uuid_box(high, low, bytes_t().full(1, 0).zeros(15))),
       "tfxd box: its size does not hold its fields", f},
      {"tfxd v0 11", build<tfxd_i>(uuid_box(high, low, bytes_t().full(0, 0).zeros(7))),
       "tfxd box: its size does not hold its fields", f},
  });
}

TEST(tfra_i, strides_entries_and_lower_bound) {
  // Version 1, length word 0x3F: 4-byte numbers, stride 16 + 12 = 28.
  bytes_t v1;
  // Track 2, length word 0x3F, three entries.
  v1.full(1, 0).u32(2).u32(0x3F).u32(3);
  // Each entry is a 64-bit time, a 64-bit moof offset, and then the traf, trun and sample numbers
  // 1, i + 1 and i + 2, each in 4 bytes.
  for (uint64_t i = 0; i != 3; ++i) v1.u64(1000 * i).u64(0x100000000 + i).u32(1).u32(i + 1).u32(i + 2);
  bytes_t const b1 = box("tfra", v1);
  tfra_i const t1(b1.box());
  // 8 + 8 + 3 × 4 = 28.
  EXPECT_EQ(t1.stride_, 28u);
  EXPECT_EQ(t1.get_track_id(), 2u);
  std::vector<uint64_t> times;
  for (tfra_i::entry_t const e : t1) times.push_back(e.time_);
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 1000, 2000}));
  // Incrementing begin() reaches the second entry. Its stored numbers 1, 2, 3 come back 0-based as
  // 0, 1, 2.
  tfra_i::entry_t const second = *++t1.begin();
  EXPECT_EQ(second.moof_offset_, 0x100000001u);
  EXPECT_EQ(second.traf_number_, 0u);  // 1-based in the box
  EXPECT_EQ(second.trun_number_, 1u);
  EXPECT_EQ(second.sample_number_, 2u);

  // Version 0, widths 1, 2 and 3 bytes: stride 8 + 6 = 14.
  bytes_t const b0 = box("tfra", bytes_t().full(0, 0).u32(1).u32(0x06).u32(1)
                                     .u32(90000).u32(4096).u8(1).u16(2).u24(0x10000));
  tfra_i const t0(b0.box());
  EXPECT_EQ(t0.stride_, 14u);
  tfra_i::entry_t const e0 = *t0.begin();
  EXPECT_EQ(e0.time_, 90000u);
  EXPECT_EQ(e0.moof_offset_, 4096u);
  EXPECT_EQ(e0.trun_number_, 1u);
  // The 3-byte sample number 0x10000, made 0-based, gives 0xFFFF.
  EXPECT_EQ(e0.sample_number_, 0xFFFFu);

  // The times are {0, 1000, 2000}: a lookup returns the first entry whose time is not below the
  // key. So 1 and 1000 both give index 1, and 2001 gives index 3, the end.
  EXPECT_EQ(tfra_lower_bound(t1.begin(), t1.end(), 0).index_, 0u);
  EXPECT_EQ(tfra_lower_bound(t1.begin(), t1.end(), 1).index_, 1u);
  EXPECT_EQ(tfra_lower_bound(t1.begin(), t1.end(), 1000).index_, 1u);
  EXPECT_EQ(tfra_lower_bound(t1.begin(), t1.end(), 2001).index_, 3u);

  // No entries: valid, and the lower bound is the end.
  bytes_t const none = box("tfra", bytes_t().full(0, 0).u32(5).u32(0).u32(0));
  tfra_i const n(none.box());
  EXPECT_TRUE(tfra_lower_bound(n.begin(), n.end(), 0) == n.end());
  tfra_i::const_iterator end = n.end();
  // The end iterator of an empty table fails the bounds check on dereference and on increment
  // alike.
  expect_media_check([&] { *end; }, "index_ < tfra_->size()", "orvex::tfra_i::const_iterator::operator *");
  expect_media_check([&] { ++end; }, "index_ < tfra_->size()", "orvex::tfra_i::const_iterator::operator ++");

  bytes_t truncated = v1;
  // One byte short of the third entry's 28.
  truncated.v_.resize(truncated.v_.size() - 1);
  char const* const f = "orvex::tfra_i::tfra_i";
  // 15 bytes cannot hold the full header, track id, length word and count (16). Sixteen zero bytes
  // have room, but their track id is 0.
  expect_failures({
      {"tfra 15", build<tfra_i>(box("tfra", bytes_t().zeros(15))), "tfra box: its size does not hold its fields", f},
      {"track 0", build<tfra_i>(box("tfra", bytes_t().zeros(16))), "tfra box: its track_ID is 0", f},
      {"entries", build<tfra_i>(box("tfra", truncated)), "tfra box: its size does not hold its fields", f},
  });

  // find_tfra validates the tfra boxes it passes.
  bytes_t const mfra = box("mfra", boxes({box("tfra", bytes_t().full(0, 0).u32(1).u32(0).u32(0)), b1,
                                          box("mfro", bytes_t().full(0, 0).u32(0))}));
  mfra_i const m(mfra.box());
  // The offset is counted from the mfra payload, so it equals the 24-byte size of the first tfra.
  EXPECT_EQ(m.find_tfra(2).offset_, 24u);
  EXPECT_TRUE(m.find_tfra(3) == m.end());
  bytes_t const bad = box("mfra", boxes({box("tfra", bytes_t().zeros(16)), b1, box("mfro", bytes_t().zeros(4))}));
  // The lookup for track 2 must step past the first tfra, and that step validates it, so its track
  // id of 0 stops the search.
  expect_error([&] { mfra_i(bad.box()).find_tfra(2); }, ORVEX_415, "tfra box: its track_ID is 0");
}

// Version 0: reference id 1, timescale 90000, the earliest time, first offset 64, 16 reserved
// bits, and the reference count.
bytes_t sidx_v0(uint32_t ept, std::initializer_list<uint32_t> durations) {
  bytes_t b;
  b.full(0, 0).u32(1).u32(90000).u32(ept).u32(64).u16(0).u16(durations.size());
  // Each reference: a word with its top bit set (reference type 1) and size d × 10, the duration
  // d, and 0x90000005. That last word gives starts_with_SAP 1, SAP type 1 and delta 5.
  for (uint32_t d : durations) b.u32(0x80000000u | (d * 10)).u32(d).u32(0x90000005);
  return box("sidx", b);
}

TEST(sidx_i, references_and_sizes) {
  bytes_t const b = sidx_v0(1000, {90, 90});
  sidx_i const s(b.box());
  EXPECT_EQ(s.get_reference_id(), 1u);
  EXPECT_EQ(s.get_timescale(), 90000u);
  EXPECT_EQ(s.get_first_offset(), 64u);
  ASSERT_EQ(s.size(), 2u);
  std::vector<uint64_t> times;
  std::vector<uint64_t> offsets;
  // The iterator's time_ and offset_ are running sums from 0. Dereferencing adds the earliest
  // time, so *it gives 1000 and 1090, while offset_ gives 0 and 900.
  for (sidx_i::const_iterator it = s.begin(); it != s.end(); ++it) {
    times.push_back((*it).time_);
    offsets.push_back(it.offset_);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{1000, 1090}));
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 900}));
  sidx_reference_t const r = *s.begin();
  EXPECT_EQ(r.reference_type_, 1u);
  EXPECT_EQ(r.referenced_size_, 900u);
  EXPECT_EQ(r.subsegment_duration_, 90u);
  EXPECT_EQ(r.starts_with_SAP_, 1u);
  EXPECT_EQ(r.SAP_type_, 1u);
  EXPECT_EQ(r.SAP_delta_time_, 5u);
  sidx_i::const_iterator last = s.begin();
  ++last;
  ++last;
  EXPECT_TRUE(last == s.end());
  // At the end the sums cover both references: 90 + 90 and 900 + 900.
  EXPECT_EQ(last.time_, 180u);
  EXPECT_EQ(last.offset_, 1800u);
  expect_media_check([&] { last.ptr(); }, "index_ < sidx_->size()", "orvex::sidx_i::const_iterator::ptr");
  // Decrementing takes the last reference back off: time_ returns to 90, and dereferencing gives
  // 1000 + 90.
  --last;
  EXPECT_EQ(last.time_, 90u);
  EXPECT_EQ((*last).time_, 1090u);

  // Version 1: 64-bit times, references from byte 32.
  bytes_t const v1 = box("sidx", bytes_t().full(1, 0).u32(2).u32(1000).u64(0x100000000).u64(7)
                                     .u16(0).u16(1).u32(100).u32(2000).u32(0));
  sidx_i const s1(v1.box());
  EXPECT_EQ(s1.get_earliest_presentation_time(), 0x100000000u);
  EXPECT_EQ(s1.get_first_offset(), 7u);
  EXPECT_EQ((*s1.begin()).subsegment_duration_, 2000u);

  // 16 bytes after the full header, where version 0 needs 20 before the count. The version-1 case
  // stops right after the two 64-bit fields, so reserved and count are missing.
  bytes_t const short_v0 = box("sidx", bytes_t().full(0, 0).zeros(16));
  bytes_t const short_v1 = box("sidx", bytes_t().full(1, 0).u32(1).u32(1).u64(0).u64(0));  // 28 bytes
  // A count of 2 with room for only one 12-byte reference; the next case has a nonzero reserved
  // field.
  bytes_t const missing_reference = box("sidx", bytes_t().full(0, 0).u32(1).u32(1).u32(0).u32(0).u16(0).u16(2).zeros(12));
  bytes_t const reserved_bits = box("sidx", bytes_t().full(0, 0).u32(1).u32(1).u32(0).u32(0).u16(1).u16(1).zeros(12));
  for (bytes_t const& bad : {short_v0, short_v1, missing_reference, reserved_bits}) {
    // Every sidx failure gives the same message, so the case is told apart only by its label.
    expect_error([&] { sidx_i{bad.box()}; }, ORVEX_415, "Invalid sidx box");
  }
}

TEST(emsg_i, both_versions) {
  // Version 0 puts the two zero-terminated strings first, then timescale, time delta, duration and
  // id. The message data runs to the end of the box.
  bytes_t const v0 = box("emsg", bytes_t().full(0, 0).cstr("urn:scte:scte35:2013:bin").cstr("1")
                                     .u32(1000).u32(500).u32(0xFFFF).u32(42).text("data"));
  emsg_i const e0(v0.box());
  EXPECT_EQ(e0.get_scheme_id_uri(), "urn:scte:scte35:2013:bin");
  EXPECT_EQ(e0.get_value(), "1");
  EXPECT_EQ(e0.get_timescale(), 1000u);
  EXPECT_EQ(e0.get_presentation_time_delta(), 500u);
  EXPECT_EQ(e0.get_event_duration(), 0xFFFFu);
  EXPECT_EQ(e0.get_id(), 42u);
  EXPECT_EQ(e0.get_message_data(), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
  // Version 0 stores only a delta, so the absolute time getter fails.
  expect_media_check([&] { e0.get_presentation_time(); }, "get_version() == 1",
                       "orvex::emsg_i::get_presentation_time");

  // Version 1 puts the fixed fields first, with a 64-bit time, and the strings after them.
  bytes_t const v1 = box("emsg", bytes_t().full(1, 0).u32(48000).u64(0x100000000).u32(1000).u32(7)
                                     .cstr("urn:x").cstr("").text("m"));
  emsg_i const e1(v1.box());
  EXPECT_EQ(e1.get_scheme_id_uri(), "urn:x");
  // An empty value is a single zero byte and is accepted.
  EXPECT_EQ(e1.get_value(), "");
  EXPECT_EQ(e1.get_timescale(), 48000u);
  EXPECT_EQ(e1.get_presentation_time(), 0x100000000u);
  EXPECT_EQ(e1.get_event_duration(), 1000u);
  EXPECT_EQ(e1.get_id(), 7u);
  EXPECT_EQ(e1.get_message_data(), (std::vector<uint8_t>{'m'}));

  char const* const f = "orvex::emsg_i::emsg_i";
  // A version-1 box puts 20 fixed bytes before its strings, and a version-0 box puts 16 after
  // them. Any string must end with a zero byte before the end of the box.
  expect_failures({
      {"emsg 17", build<emsg_i>(box("emsg", bytes_t().zeros(17))), "emsg box: its size does not hold its fields", f},
      {"emsg v2", build<emsg_i>(box("emsg", bytes_t().full(2, 0).zeros(30))),
       "emsg box: its version is not one this reader knows", f},
      {"v1 scheme without zero", build<emsg_i>(box("emsg", bytes_t().full(1, 0).zeros(20).text("urn:x"))),
       "emsg box: a string field runs to the end of the box without its terminating zero", f},
      {"v0 value without zero", build<emsg_i>(box("emsg", bytes_t().full(0, 0).cstr("urn").text("valuevaluevalue"))),
       "emsg box: a string field runs to the end of the box without its terminating zero", f},
      // Fixed fields the texts leave no room for.
      {"v1 before the texts", build<emsg_i>(box("emsg", bytes_t().full(1, 0).zeros(16))),
       "emsg box: its size does not hold its fields", f},
      {"v0 after the texts", build<emsg_i>(box("emsg", bytes_t().full(0, 0).cstr("u").cstr("v").zeros(15))),
       "emsg box: its size does not hold its fields", f},
  });
}

TEST(prft_i, versions_and_sizes) {
  // Version 1: flags 8, reference track 1, a 64-bit NTP timestamp and a 64-bit media time. Version
  // 0 below keeps the media time to 32 bits.
  bytes_t const v1 = box("prft", bytes_t().full(1, 8).u32(1).u64(0xE0000000000000).u64(0x100000000));
  prft_i const p1(v1.box());
  EXPECT_EQ(p1.get_flags(), 8u);
  EXPECT_EQ(p1.get_reference_track_id(), 1u);
  EXPECT_EQ(p1.get_ntp_timestamp(), 0xE0000000000000u);
  EXPECT_EQ(p1.get_media_time(), 0x100000000u);
  bytes_t const v0 = box("prft", bytes_t().full(0, 0).u32(2).u64(5).u32(0x80000000));
  EXPECT_EQ(prft_i(v0.box()).get_media_time(), 0x80000000u);

  char const* const f = "orvex::prft_i::prft_i";
  // Under 4 bytes there is no full header to read.
  expect_failures({
      {"prft 3", build<prft_i>(box("prft", bytes_t().zeros(3))), "prft box: its size does not hold its fields", f},
      {"prft v2", build<prft_i>(box("prft", bytes_t().full(2, 0).zeros(20))),
       "prft box: its version is not one this reader knows", f},
      // The media time ends at byte 24 (version 1) and 20 (version 0).
      {"v1 23", build<prft_i>(box("prft", bytes_t().full(1, 0).zeros(19))), "prft box: its size does not hold its fields", f},
      {"v0 19", build<prft_i>(box("prft", bytes_t().full(0, 0).zeros(15))), "prft box: its size does not hold its fields", f},
  });
}

TEST(get_moof_duration, defaults_and_runs) {
  // The trex boxes are not in track order; the lookup matches on the track id (track 2 defaults to
  // 7, track 1 to 10).
  bytes_t const moov = movie(box("mvex", boxes({trex(2, 7), trex(1, 10)})));
  moov_i const m(moov.data(), moov.size());
  // Track 1: the trex default (10), then a tfhd default (25), then
  // per-sample durations; track 2's fragment is validated but not summed.
  bytes_t const moof = box("moof", boxes({mfhd(),
                                          box("traf", boxes({tfhd(1), trun_count(3), trun_count(2)})),
                                          box("traf", boxes({tfhd(2), trun_count(100)})),
                                          box("traf", boxes({tfhd(1, 0x08, bytes_t().u32(25)), trun_count(4)})),
                                          box("traf", boxes({tfhd(1), trun_durations({1, 2, 3})}))}));
  moof_i const f(moof.box());
  // Track 1: (3 + 2) × 10 = 50 from the trex default, 4 × 25 = 100 from the tfhd default, and 1 +
  // 2 + 3 = 6 per sample, for 156 in all.
  EXPECT_EQ(get_moof_duration(m, f, 1), 50u + 100u + 6u);
  // Track 2: 100 samples × 7 = 700.
  EXPECT_EQ(get_moof_duration(m, f, 2), 700u);
  // No traf names track 3, so the sum is empty.
  EXPECT_EQ(get_moof_duration(m, f, 3), 0u);

  // Without mvex the defaults are 0.
  bytes_t const no_mvex = movie({});
  // With a trex default of 0, the first traf adds nothing, leaving 100 + 6.
  EXPECT_EQ(get_moof_duration(moov_i(no_mvex.data(), no_mvex.size()), f, 1), 100u + 6u);

  // Failures: an mvex without trex, an invalid trex before the match, an
  // invalid tfhd of another track, an invalid run of the track.
  bytes_t const empty_mvex = movie(box("mvex"));
  expect_error([&] { get_moof_duration(moov_i(empty_mvex.data(), empty_mvex.size()), f, 1); }, ORVEX_415, "mvex box: at least one trex box is needed, and there is none");
  bytes_t const bad_trex = movie(box("mvex", boxes({trex(0, 1), trex(1, 10)})));
  expect_error([&] { get_moof_duration(moov_i(bad_trex.data(), bad_trex.size()), f, 1); }, ORVEX_415, "trex box: its track_ID is 0");
  bytes_t const bad_tfhd = box("moof", boxes({mfhd(), box("traf", tfhd(0)), box("traf", boxes({tfhd(1), trun_count(1)}))}));
  expect_error([&] { get_moof_duration(m, moof_i(bad_tfhd.box()), 1); }, ORVEX_415, "tfhd box: its track_ID is 0");
  // Flags 0x100 with a count of 2 announce 8 bytes of durations that are not there.
  bytes_t const bad_trun = box("moof", boxes({mfhd(), box("traf", boxes({tfhd(1), box("trun", bytes_t().full(0, 0x100).u32(2))}))}));
  expect_error([&] { get_moof_duration(m, moof_i(bad_trun.box()), 1); }, ORVEX_415, "trun box: its size does not hold its fields");

  // Runs whose durations sum past 64 bits are refused, not wrapped.
  bytes_t const long_runs = box("moof", boxes({mfhd(), box("traf", boxes({tfhd(1, 0x08, bytes_t().u32(0xFFFFFFFF)),
                                                                            trun_count(0xFFFFFFFF), trun_count(3)}))}));
  expect_media_check([&] { get_moof_duration(m, moof_i(long_runs.box()), 1); },
                       "moof box: the durations of its trun boxes add up beyond 64 bits",
                       "orvex::get_moof_duration", ORVEX_415);
}

TEST(tfra_i, zero_numbers_are_refused) {
  // Each of traf, trun and sample number 0 in turn (1-byte widths).
  for (int zero = 0; zero != 3; ++zero) {
    bytes_t entry;
    // A 32-bit time and offset of 0. The length word 0 set above gives 1-byte numbers.
    entry.u32(0).u32(0);
    for (int i = 0; i != 3; ++i) entry.u8(i == zero ? 0 : 1);
    bytes_t const b = box("tfra", bytes_t().full(0, 0).u32(1).u32(0).u32(1).add(entry));
    tfra_i const t(b.box());
    // Construction passes; the zero number, which cannot be made 0-based, is caught only when the
    // entry is read.
    expect_media_check([&] { *t.begin(); },
                         "tfra box: an entry's traf_number, trun_number or sample_number is 0",
                         "orvex::tfra_i::const_iterator::operator *", ORVEX_415);
  }
}

}  // namespace
