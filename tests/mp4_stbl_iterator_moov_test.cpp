// Views of the file type, movie and track boxes.
#include "mp4_stbl_iterator.hpp"

#include "box_builder.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace orvex;

// Builds a movie-header payload without the box header. Version 0 puts the timescale in the third
// 32-bit word; any other version uses 64-bit times and duration, which puts it at byte 20. The
// payload is then padded with zeros to size, or to 100 (version 0) or 112 (version 1).
bytes_t mvhd(uint32_t timescale, uint8_t version = 0, uint64_t size = 0) {
  bytes_t b;
  if (version == 0) {
    b.full(0, 0).u32(1).u32(2).u32(timescale).u32(5000);
  } else {
    b.full(version, 0).u64(1).u64(2).u32(timescale).u64(5000);
  }
  b.zeros((size ? size : version == 1 ? 112 : 100) - b.size());
  return b;
}

// Builds a track-header payload with flags 3: times, track id, a reserved word and duration 1000
// (64-bit times and duration in version 1). Then come 8 reserved bytes, layer 1, group 2, volume
// 0x100, the nine matrix words, and 320 × 180 in 16.16. That makes 84 bytes in version 0 and 96 in
// version 1.
bytes_t tkhd(uint32_t track_id, uint8_t version = 0) {
  bytes_t b;
  if (version == 0) {
    b.full(0, 3).u32(1).u32(2).u32(track_id).u32(0).u32(1000);
  } else {
    b.full(1, 3).u64(1).u64(2).u32(track_id).u32(0).u64(1000);
  }
  b.zeros(8).u16(1).u16(2).u16(0x100).u16(0);
  for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) b.u32(m);
  return b.u32(320 << 16).u32(180 << 16);
}

// Builds a media-header payload: 24 bytes in version 0 and 36 in version 1, with a 64-bit duration
// above 32 bits. The language ends the fixed fields, followed by a zero word.
bytes_t mdhd(uint32_t timescale, uint16_t language = 0x55C4, uint8_t version = 0) {
  bytes_t b;
  if (version == 0) {
    b.full(0, 0).u32(1).u32(2).u32(timescale).u32(0xFFFFFFFF);
  } else {
    b.full(1, 0).u64(1).u64(2).u32(timescale).u64(0x123456789);
  }
  return b.u16(language).u16(0);
}

// The handler type sits after a zero word, followed by 12 zero bytes and a zero-terminated name,
// so 24 bytes come before the name.
bytes_t hdlr(char const (&type)[5]) {
  return bytes_t().full(0, 0).u32(0).text(std::string(type, 4)).zeros(12).cstr("name");
}

bytes_t minf() {
  // One url entry whose flags are 1 and which carries no string.
  bytes_t const dref = bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)));
  // The smallest media information this reader accepts: a video header, a dinf holding that dref,
  // and an stbl with an empty sample description.
  return boxes({box("vmhd", bytes_t().full(0, 1).zeros(8)), box("dinf", box("dref", dref)),
                box("stbl", box("stsd", bytes_t().full(0, 0).u32(0)))});
}

bytes_t mdia(uint32_t timescale = 1000) {
  return boxes({box("mdhd", mdhd(timescale)), box("hdlr", hdlr("vide")), box("minf", minf())});
}

bytes_t trak(uint32_t track_id) {
  return box("trak", boxes({box("tkhd", tkhd(track_id)), box("mdia", mdia())}));
}

TEST(moov_i, slots_and_find_trak) {
  // A moov payload, without its own header, that mixes two tracks with mvex, meta and udta.
  bytes_t const moov = boxes({box("mvhd", mvhd(600)), trak(1), box("mvex"), trak(2),
                              box("meta"), box("udta")});
  moov_i const view(moov.data(), moov.size());
  // The mvhd box is 8 + 100 = 108 bytes, so the first trak follows at 108.
  EXPECT_EQ(view.trak_.offset_, 108u);  // the first track
  EXPECT_FALSE(view.mvex_ == view.end());
  EXPECT_FALSE(view.meta_ == view.end());
  EXPECT_TRUE(view.ainf_ == view.end());
  EXPECT_TRUE(view.pssh_ == view.end());
  EXPECT_EQ(mvhd_i(*view.mvhd_).timescale(), 600u);
  EXPECT_EQ(mvhd_i(*view.mvhd_).get_duration(), 5000u);

  // The search walks the trak boxes in order and matches on the tkhd track id.
  trak_i const second = view.find_trak(2);
  EXPECT_EQ(tkhd_i(*second.tkhd_).get_track_id(), 2u);
  // The returned view reads the trak payload, past its 8-byte header.
  EXPECT_EQ(view.find_trak(1).reader_.data_, moov.data() + 108 + 8);
  // An absent track gets its own code and names the track id.
  expect_error([&] { view.find_trak(7); }, ORVEX_MISSING_TRAK, "TrackBox:7");

  // Every track before the match is validated.
  bytes_t const broken = boxes({box("mvhd", mvhd(600)), box("trak", box("tkhd", tkhd(1))), trak(2)});
  moov_i const broken_view(broken.data(), broken.size());
  expect_error([&] { broken_view.find_trak(2); }, ORVEX_415, "trak box: exactly one mdia box is needed, and there is none or more than one");
  // A broken header of an earlier track as well.
  bytes_t const bad_header = boxes({box("mvhd", mvhd(600)),
                                    box("trak", boxes({box("tkhd", bytes_t().zeros(20)), box("mdia", mdia())})),
                                    trak(2)});
  expect_error([&] { moov_i(bad_header.data(), bad_header.size()).find_trak(2); }, ORVEX_415, "tkhd box: its size does not hold its fields");
}

TEST(moov_i, protection_system_header_slot) {
  uint64_t const piff_high = 0xd08a4f1810f34a82, piff_low = 0xb6c832d8aba183d3;
  bytes_t const first_pssh = box("pssh", bytes_t().full(0, 0));
  bytes_t const piff = uuid_box(piff_high, piff_low, bytes_t().full(0, 0));
  bytes_t const other_uuid = uuid_box(1, 2);
  bytes_t const short_uuid = box("uuid", bytes_t().zeros(8));

  // Returns the all-ones value when the slot is empty, so "no slot" can be compared like an
  // offset.
  auto pssh_offset = [](bytes_t const& moov) {
    moov_i const view(moov.data(), moov.size());
    return view.pssh_ == view.end() ? ~0ull : view.pssh_.offset_;
  };
  // The 108-byte mvhd box plus the first track.
  uint64_t const head = 108 + trak(1).size();  // mvhd and one track
  bytes_t const prefix = boxes({box("mvhd", mvhd(600)), trak(1)});
  // The first pssh, then every PIFF uuid; the last setting stays.
  EXPECT_EQ(pssh_offset(boxes({prefix, first_pssh, box("pssh")})), head);
  EXPECT_EQ(pssh_offset(boxes({prefix, first_pssh, piff})), head + first_pssh.size());
  EXPECT_EQ(pssh_offset(boxes({prefix, piff, first_pssh})), head + piff.size());
  // Other uuids, and a uuid too short to hold an extended type, never fill the slot.
  EXPECT_EQ(pssh_offset(boxes({prefix, other_uuid, short_uuid})), ~0ull);
}

TEST(container_views, counted_children) {
  struct row_t {
    char const* what;
    std::function<void()> build;
    char const* expression;
    char const* function;
  };
  bytes_t const moov_two_mvhd = boxes({box("mvhd", mvhd(1)), box("mvhd", mvhd(1)), trak(1)});
  bytes_t const moov_no_trak = box("mvhd", mvhd(1));
  bytes_t const trak_two_tkhd = box("trak", boxes({box("tkhd", tkhd(1)), box("tkhd", tkhd(1)), box("mdia", mdia())}));
  bytes_t const trak_no_mdia = box("trak", box("tkhd", tkhd(1)));
  bytes_t const mdia_no_hdlr = box("mdia", boxes({box("mdhd", mdhd(1)), box("minf", minf())}));
  bytes_t const mdia_two_mdhd = box("mdia", boxes({box("hdlr", hdlr("soun")), box("mdhd", mdhd(1)),
                                                   box("mdhd", mdhd(1)), box("minf", minf())}));
  bytes_t const mdia_no_minf = box("mdia", boxes({box("hdlr", hdlr("soun")), box("mdhd", mdhd(1))}));
  bytes_t const minf_no_dinf = box("minf", box("stbl"));
  bytes_t const minf_two_stbl = box("minf", boxes({box("dinf"), box("stbl"), box("stbl")}));
  bytes_t const dinf_no_dref = box("dinf", box("url "));
  bytes_t const edts_two_elst = box("edts", boxes({box("elst"), box("elst")}));
  // Each container needs exactly one of its header and child boxes; the exception is edts, which
  // only limits elst to one. Every violation is reported with code 415.
  row_t const rows[] = {
      {"two mvhd", [&] { moov_i(moov_two_mvhd.data(), moov_two_mvhd.size()); },
       "moov box: exactly one mvhd box is needed, and there is none or more than one", "orvex::moov_i::moov_i"},
      {"no trak", [&] { moov_i(moov_no_trak.data(), moov_no_trak.size()); },
       "moov box: at least one trak box is needed, and there is none", "orvex::moov_i::moov_i"},
      {"two tkhd", [&] { trak_i{trak_two_tkhd.box()}; },
       "trak box: exactly one tkhd box is needed, and there is none or more than one", "orvex::trak_i::trak_i"},
      {"no mdia", [&] { trak_i{trak_no_mdia.box()}; },
       "trak box: exactly one mdia box is needed, and there is none or more than one", "orvex::trak_i::trak_i"},
      {"no hdlr", [&] { mdia_i{mdia_no_hdlr.box()}; },
       "mdia box: exactly one hdlr box is needed, and there is none or more than one", "orvex::mdia_i::mdia_i"},
      {"two mdhd", [&] { mdia_i{mdia_two_mdhd.box()}; },
       "mdia box: exactly one mdhd box is needed, and there is none or more than one", "orvex::mdia_i::mdia_i"},
      {"no minf", [&] { mdia_i{mdia_no_minf.box()}; },
       "mdia box: exactly one minf box is needed, and there is none or more than one", "orvex::mdia_i::mdia_i"},
      {"no dinf", [&] { minf_i{minf_no_dinf.box()}; },
       "minf box: exactly one dinf box is needed, and there is none or more than one", "orvex::minf_i::minf_i"},
      {"two stbl", [&] { minf_i{minf_two_stbl.box()}; },
       "minf box: exactly one stbl box is needed, and there is none or more than one", "orvex::minf_i::minf_i"},
      {"no dref", [&] { dinf_i{dinf_no_dref.box()}; },
       "dinf box: exactly one dref box is needed, and there is none or more than one", "orvex::dinf_i::dinf_i"},
      {"two elst", [&] { edts_i{edts_two_elst.box()}; },
       "edts box holds more than one elst box", "orvex::edts_i::edts_i"},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.what);
    expect_media_check(r.build, r.expression, r.function, ORVEX_415);
  }

  // Two mvhd fail even when the tracks are fine; a minf without media
  // header and an edts without elst are accepted.
  bytes_t const plain_minf = box("minf", minf());
  minf_i const m(plain_minf.box());
  EXPECT_FALSE(m.vmhd_ == m.end());
  bytes_t const no_header = box("minf", boxes({box("dinf"), box("stbl")}));
  minf_i const bare(no_header.box());
  // No vmhd, smhd or nmhd: every media-header slot is empty.
  EXPECT_TRUE(bare.vmhd_ == bare.end() && bare.smhd_ == bare.end() && bare.nmhd_ == bare.end());
  bytes_t const empty_edts = box("edts");
  edts_i const e(empty_edts.box());
  EXPECT_TRUE(e.elst_ == e.end());

  // Children below 8 bytes are skipped, not classified.
  bytes_t const tiny_child = box("mdia", boxes({bytes_t().u32(6).text("hd"), mdia()}));
  EXPECT_NO_THROW(mdia_i{tiny_child.box()});

  // A missing child that a reader needs fails when its slot is dereferenced.
  expect_media_check([&] { *bare.hmhd_; }, "a box's size field runs past the end of the box that holds it",
                       "orvex::box_reader::const_iterator::operator *", ORVEX_415);
}

// A function that builds the view over a box of the type and payload.
template <typename View>
std::function<void()> build(char const (&type)[5], bytes_t const& payload) {
  // The box is built once, when the row is made; the lambda keeps its own copy.
  bytes_t const b = box(type, payload);
  return [b] { View const view(b.box()); };
}

TEST(leaf_views, size_and_version_checks) {
  struct row_t {
    char const* what;
    std::function<void()> build;
    char const* expression;
    char const* function;
  };
  // The first payload byte is the version: 2 is unknown, and the 84-byte version-0 payload
  // relabelled as 1 is too short for that layout.
  bytes_t const tkhd_v2 = [] { bytes_t b = tkhd(1); b.v_[0] = 2; return b; }();
  bytes_t const tkhd_v1_short = [] { bytes_t b = tkhd(1); b.v_[0] = 1; return b; }();
  bytes_t const mdhd_v2 = [] { bytes_t b = mdhd(1); b.v_[0] = 2; return b; }();
  // A version-1 media header is 36 bytes; one byte is cut.
  bytes_t const mdhd_v1_short = [] { bytes_t b = mdhd(1, 0, 1); b.v_.resize(35); return b; }();
  // Size floors from these rows: ftyp needs 8 bytes plus whole 4-byte brands, so 10 leaves a
  // partial brand. mvhd needs 100 or 112, tkhd 84, mdhd 24, hdlr 24. elst entries are 12 bytes
  // (version 0) or 20 (version 1). A styp box is checked by the ftyp view and named ftyp.
  row_t const rows[] = {
      {"ftyp 7", build<ftyp_i>("ftyp", bytes_t().zeros(7)), "ftyp box: its size does not hold its fields",
       "orvex::ftyp_i::ftyp_i"},
      {"ftyp 10", build<ftyp_i>("styp", bytes_t().zeros(10)),
       "ftyp box: its size does not hold its fields", "orvex::ftyp_i::ftyp_i"},
      {"mvhd 99", build<mvhd_i>("mvhd", mvhd(1, 0, 99)), "mvhd box: its size does not hold its fields",
       "orvex::mvhd_i::mvhd_i"},
      {"mvhd v1 100", build<mvhd_i>("mvhd", mvhd(1, 1, 100)),
       "mvhd box: its size does not hold its fields", "orvex::mvhd_i::mvhd_i"},
      {"tkhd 83", build<tkhd_i>("tkhd", bytes_t().zeros(83)),
       "tkhd box: its size does not hold its fields", "orvex::tkhd_i::tkhd_i"},
      {"tkhd v2", build<tkhd_i>("tkhd", tkhd_v2), "tkhd box: its version is not one this reader knows",
       "orvex::tkhd_i::tkhd_i"},
      {"tkhd v1 84", build<tkhd_i>("tkhd", tkhd_v1_short), "tkhd box: its size does not hold its fields",
       "orvex::tkhd_i::tkhd_i"},
      {"mdhd 23", build<mdhd_i>("mdhd", bytes_t().zeros(23)), "mdhd box: its size does not hold its fields",
       "orvex::mdhd_i::mdhd_i"},
      {"mdhd v2", build<mdhd_i>("mdhd", mdhd_v2), "mdhd box: its version is not one this reader knows",
       "orvex::mdhd_i::mdhd_i"},
      {"mdhd v1 35", build<mdhd_i>("mdhd", mdhd_v1_short), "mdhd box: its size does not hold its fields",
       "orvex::mdhd_i::mdhd_i"},
      {"mdhd timescale 0", build<mdhd_i>("mdhd", mdhd(0)),
       "mdhd box: its timescale is 0", "orvex::mdhd_i::mdhd_i"},
      {"hdlr 23", build<hdlr_i>("hdlr", bytes_t().zeros(23)), "hdlr box: its size does not hold its fields",
       "orvex::hdlr_i::hdlr_i"},
      {"elng 4", build<elng_i>("elng", bytes_t().zeros(4)), "elng box: its size does not hold its fields",
       "orvex::elng_i::elng_i"},
      {"dref 7", build<dref_i>("dref", bytes_t().zeros(7)), "dref box: its size does not hold its fields",
       "orvex::dref_i::dref_i"},
      {"dref count 2", build<dref_i>("dref", bytes_t().full(0, 0).u32(2).zeros(8)),
       "dref box: its size does not hold its fields", "orvex::dref_i::dref_i"},
      {"dref count 2^32-1", build<dref_i>("dref", bytes_t().full(0, 0).u32(0xFFFFFFFF).zeros(8)),
       "dref box: its size does not hold its fields", "orvex::dref_i::dref_i"},
      {"elst 7", build<elst_i>("elst", bytes_t().zeros(7)), "elst box: its size does not hold its fields",
       "orvex::elst_i::elst_i"},
      {"elst v0 count 2", build<elst_i>("elst", bytes_t().full(0, 0).u32(2).zeros(12)),
       "elst box: its size does not hold its fields", "orvex::elst_i::elst_i"},
      {"elst v1 stride", build<elst_i>("elst", bytes_t().full(1, 0).u32(1).zeros(12)),
       "elst box: its size does not hold its fields", "orvex::elst_i::elst_i"},
      // A version whose layout is not known is named as such, before its
      // entries could be blamed for their size.
      {"elst v3", build<elst_i>("elst", bytes_t().full(3, 0).u32(1).zeros(20)),
       "elst box: version 3 is not known (only 0 and 1)", "orvex::elst_i::elst_i"},
      {"tref child", build<tref_i>("tref", box("hint", bytes_t().u32(1).u16(2))),
       "tref box: its size does not hold its fields", "orvex::tref_i::tref_i"},
      {"lyra", build<lyra_i>("hint", bytes_t().u32(1).u16(2)), "lyra box: its size does not hold its fields",
       "orvex::lyra_i::lyra_i"},
      {"cprt 6", build<cprt_i>("cprt", bytes_t().zeros(6)), "cprt box: its size does not hold its fields",
       "orvex::cprt_i::cprt_i"},
      {"kind 5", build<kind_i>("kind", bytes_t().zeros(5)), "kind box: its size does not hold its fields",
       "orvex::kind_i::kind_i"},
  };
  // All rows expect 415, so the local row type carries no code.
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.what);
    expect_media_check(r.build, r.expression, r.function, ORVEX_415);
  }
}

TEST(leaf_views, movie_and_track_headers) {
  // A version 2 movie header of 100 bytes reads its timescale at byte 20.
  bytes_t const v2 = box("mvhd", mvhd(0, 2, 100));
  // 8 header bytes + 20 + 3 is the low byte of the big-endian timescale at byte 20.
  bytes_t v2_patched = v2;
  v2_patched.v_[8 + 20 + 3] = 25;
  EXPECT_EQ(mvhd_i(v2_patched.box()).timescale(), 25u);
  // The zero timescale is reported when timescale() is called. A zero mdhd timescale, in contrast,
  // fails in the constructor.
  expect_error([&] { mvhd_i(v2.box()).timescale(); }, ORVEX_415, "mvhd box: its timescale is 0");
  bytes_t const v1 = box("mvhd", mvhd(90000, 1));
  EXPECT_EQ(mvhd_i(v1.box()).timescale(), 90000u);
  EXPECT_EQ(mvhd_i(v1.box()).get_duration(), 5000u);

  // Both layouts must give the same values through the same getters.
  for (uint8_t version : {0, 1}) {
    bytes_t const b = box("tkhd", tkhd(7, version));
    tkhd_i const t(b.box());
    EXPECT_EQ(t.get_track_id(), 7u);
    EXPECT_EQ(t.get_duration(), 1000u);
    EXPECT_EQ(t.get_layer(), 1u);
    EXPECT_EQ(t.get_alternate_group(), 2u);
    EXPECT_EQ(t.get_volume(), 0x100u);
    EXPECT_EQ(t.get_matrix(0), 0x10000u);
    EXPECT_EQ(t.get_matrix(8), 0x40000000u);
    EXPECT_EQ(t.get_width(), 320u << 16);
    EXPECT_EQ(t.get_height(), 180u << 16);
  }

  // 0x15C7 holds the 5-bit codes 5, 14, 7; each plus 0x60 gives e, n, g.
  bytes_t const m0 = box("mdhd", mdhd(48000, 0x15C7));
  mdhd_i const media0(m0.box());
  EXPECT_EQ(media0.timescale(), 48000u);
  EXPECT_EQ(media0.get_duration(), 0xFFFFFFFFu);
  EXPECT_EQ(media0.get_language(), "eng");
  // A language of 0 gives "und".
  bytes_t const m1 = box("mdhd", mdhd(90000, 0, 1));
  EXPECT_EQ(mdhd_i(m1.box()).get_duration(), 0x123456789u);
  EXPECT_EQ(mdhd_i(m1.box()).get_language(), "und");

  bytes_t const h = box("hdlr", hdlr("soun"));
  EXPECT_EQ(hdlr_i(h.box()).get_handler_type(), fourcc("soun"));
  bytes_t const l = box("elng", bytes_t().full(0, 0).cstr("en-US"));
  EXPECT_EQ(elng_i(l.box()).get_language(), "en-US");
}

TEST(decode_language, special_values_and_letters) {
  // 0 and 0x7FFF map to "und" directly; the other values are decoded letter by letter.
  EXPECT_EQ(decode_language(0), "und");
  EXPECT_EQ(decode_language(0x7FFF), "und");
  EXPECT_EQ(decode_language(0x55C4), "und");  // letter by letter
  EXPECT_EQ(decode_language(0x15C7), "eng");
  // Each 5-bit field is 31, and 31 + 0x60 = 0x7F, so no letter check is applied.
  EXPECT_EQ(decode_language(0xFFFF), "\x7F\x7F\x7F");
}

TEST(elst_i, entries_and_initial_empty_duration) {
  // Version 0 entries are 12 bytes: a 32-bit duration, a 32-bit media time, then the 16-bit
  // integer and fraction of the rate.
  bytes_t const v0 = box("elst", bytes_t()
                                     .full(0, 0)
                                     .u32(2)
                                     .u32(999).u32(0xFFFFFFFF).u16(1).u16(0)
                                     .u32(5000).u32(1024).u16(1).u16(0x8000));
  elst_i const e0(v0.box());
  ASSERT_EQ(e0.size(), 2u);
  // 0xFFFFFFFF is read as signed -1, which marks an empty edit.
  EXPECT_EQ(e0[0].media_time_, -1);
  EXPECT_EQ(e0[0].segment_duration_, 999u);
  EXPECT_EQ(e0[1].media_time_, 1024);
  EXPECT_EQ(e0[1].media_rate_integer_, 1);
  // The rate fraction 0x8000 is read as signed 16-bit.
  EXPECT_EQ(e0[1].media_rate_fraction_, -32768);
  // The 999 is converted from the second timescale to the first: 999 × 1 / 1000 is below 1, yet
  // the result is 1, not 0.
  EXPECT_EQ(e0.get_initial_empty_duration(1, 1000), 1u);       // 999 + 1
  EXPECT_EQ(e0.get_initial_empty_duration(1000, 1), 999000u);  // no 1 added

  // Version 1 uses a 64-bit duration and media time; ~0 is -1.
  bytes_t const v1 = box("elst", bytes_t().full(1, 0).u32(1).u64(0x100000000).u64(~0ull).u16(1).u16(0));
  elst_i const e1(v1.box());
  EXPECT_EQ(e1[0].segment_duration_, 0x100000000u);
  EXPECT_EQ(e1[0].media_time_, -1);
  // With equal timescales the 64-bit duration comes back unchanged.
  EXPECT_EQ(e1.get_initial_empty_duration(90000, 90000), 0x100000000u);

  // A first entry with media time 0 is not empty, so no initial empty duration is reported.
  bytes_t const not_empty = box("elst", bytes_t().full(0, 0).u32(1).u32(10).u32(0).u16(1).u16(0));
  EXPECT_EQ(elst_i(not_empty.box()).get_initial_empty_duration(1, 1000), 0u);
  bytes_t const none = box("elst", bytes_t().full(0, 0).u32(0));
  EXPECT_EQ(elst_i(none.box()).get_initial_empty_duration(1, 1000), 0u);
}

TEST(user_data_views, cprt_kind_tref) {
  bytes_t const udta = box("udta", boxes({box("kind", bytes_t().full(0, 0).cstr("urn:mpeg:dash:role:2011").cstr("main")),
                                          box("cprt", bytes_t().full(0, 0).u16(0x15C7).cstr("(c) us")),
                                          box("cprt", bytes_t().full(0, 0).u16(0).cstr("second"))}));
  udta_i const u(udta.box());
  // The slot holds the first cprt; next() reaches the second.
  cprt_i const c(*u.cprt_);  // the first one
  // The cprt language is decoded the same way as the mdhd one.
  EXPECT_EQ(c.get_language(), "eng");
  EXPECT_EQ(c.get_notice(), "(c) us");
  EXPECT_EQ(cprt_i(*u.next(u.cprt_, fourcc("cprt"))).get_notice(), "second");
  EXPECT_EQ(kind_i(*u.kind_).get_value(),
            (std::pair<std::string, std::string>{"urn:mpeg:dash:role:2011", "main"}));

  bytes_t const no_zero = box("kind", bytes_t().full(0, 0).text("urn"));
  // Construction accepts both boxes; the missing zero byte is found only when get_value reads the
  // strings, and the two cases give different messages.
  expect_error([&] { kind_i(no_zero.box()).get_value(); }, ORVEX_415, "kind box: its size does not hold its fields");
  bytes_t const value_no_zero = box("kind", bytes_t().full(0, 0).cstr("urn").text("v"));
  expect_error([&] { kind_i(value_no_zero.box()).get_value(); }, ORVEX_415, "a string field runs to the end of its box without its terminating zero");

  // A hint reference to ids 1 and 3, and an empty cdsc reference.
  bytes_t const tref = box("tref", boxes({box("hint", bytes_t().u32(1).u32(3)), box("cdsc")}));
  tref_i const t(tref.box());
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> refs;
  // Each child is read as a reference list: its box type is the reference type, and its payload is
  // a sequence of 32-bit ids.
  for (box_t const child : t.reader_) {
    lyra_i const l(child);
    std::vector<uint32_t> ids;
    for (uint64_t i = 0; i != l.size(); ++i) ids.push_back(l[i]);
    refs.emplace_back(l.get_reference_type(), ids);
  }
  EXPECT_EQ(refs, (std::vector<std::pair<uint32_t, std::vector<uint32_t>>>{
                      {fourcc("hint"), {1, 3}}, {fourcc("cdsc"), {}}}));
}

TEST(dref_i, entries_stay_inside_the_payload) {
  // A count of 2, then a url entry with flags 1 and no string, and a urn entry with name "n" and
  // an empty location.
  bytes_t const dref = box("dref", bytes_t().full(0, 0).u32(2).add(box("url ", bytes_t().full(0, 1)))
                                       .add(box("urn ", bytes_t().full(0, 0).cstr("n").cstr(""))));
  dref_i const d(dref.box());
  EXPECT_EQ(d.size(), 2u);
  std::vector<uint32_t> types;
  for (box_t const entry : d.get_entries()) types.push_back(box_type(entry));
  EXPECT_EQ(types, (std::vector<uint32_t>{fourcc("url "), fourcc("urn ")}));

  // An entry claiming more than the payload holds is refused by the walk.
  bytes_t const bad = box("dref", bytes_t().full(0, 0).u32(1).u32(100).text("url ").zeros(4));
  dref_i const b(bad.box());
  expect_error([&] { *b.get_entries().begin(); }, ORVEX_PREMATURE_END_OF_BOX, "url  box: its size 100 runs 88 bytes past the end of the box or input that holds it");
}

TEST(vttc_i, child_slots) {
  bytes_t const cue = box("vttc", boxes({box("sttg", bytes_t().text("line:0")), box("payl", bytes_t().text("Hi")),
                                         box("vsid", bytes_t().u32(7))}));
  vttc_i const view(cue.box());
  // There is no iden child, so its slot is the end.
  EXPECT_EQ(view.iden_, view.end());
  ASSERT_NE(view.payl_, view.end());
  EXPECT_EQ(boxstring_i(*view.payl_).get_text(), "Hi");
  EXPECT_EQ(boxstring_i(*view.sttg_).get_text(), "line:0");
  // The vsid payload is a 32-bit source id.
  EXPECT_EQ(read_32((*view.vsid_).get_payload_data()), 7u);
}

TEST(boxstring_i, by_type) {
  char const* const function = "orvex::boxstring_i::boxstring_i";
  EXPECT_EQ(boxstring_i(box("payl", bytes_t().text("Hello")).box()).get_text(), "Hello");
  EXPECT_EQ(boxstring_i(box("vttC", bytes_t().text("WEBVTT")).box()).get_text(), "WEBVTT");
  struct row_t {
    bytes_t b;
    char const* expression;
  };
  // An empty vttC fails its size check, while empty iden, sttg and vtta are "empty", and an empty
  // payl gets its own message. A 6-byte box, whose size does not reach a type field, is reported
  // as type 0. A trailing zero byte is refused in any known type.
  row_t const rows[] = {
      {box("vttC"), "vttC box: its size does not hold its fields"},
      {box("iden"), "a text box is empty"},
      {box("sttg"), "a text box is empty"},
      {box("vtta"), "a text box is empty"},
      {box("payl"), "payl box: empty (an empty cue is a vtte box)"},
      {box("vlab", bytes_t().text("x")), "vlab box: not a text box this reader knows"},
      {box("ctim"), "ctim box: not a text box this reader knows"},
      {box("free", bytes_t().text("x")), "free box: not a text box this reader knows"},
      {bytes_t().u32(6).text("pa"), "0x00000000 box: not a text box this reader knows"},
      {box("payl", bytes_t().cstr("Hi")), "a text box ends with a zero byte, which its text may not hold"},
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.expression);
    expect_media_check([&] { boxstring_i{r.b.box()}; }, r.expression, function, ORVEX_415);
  }
}

TEST(ftyp_i, brands) {
  // After the major brand and minor version, 12 bytes give three compatible brands.
  bytes_t const f = box("ftyp", bytes_t().text("isom").u32(512).text("isomiso2avc1"));
  ftyp_i const view(f.box());
  EXPECT_EQ(view.get_major_brand(), fourcc("isom"));
  EXPECT_EQ(view.get_minor_version(), 512u);
  ASSERT_EQ(view.get_compatible_brand_count(), 3u);
  EXPECT_EQ(view.get_compatible_brand(2), fourcc("avc1"));
}

}  // namespace
