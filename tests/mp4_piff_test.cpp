// Protection boxes: scheme information, track encryption defaults, the
// sample-encryption box and the saiz/saio pair, read from hand-built boxes
// laid out after ISO/IEC 23001-7 and PIFF.
#include "mp4_piff.hpp"

#include "box_builder.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace {

using orvex::fourcc;

// Builds a full-box tenc payload in this order: version, zero flags, a reserved byte, byte5, the
// protected flag, the per-sample IV size and a 16-byte KID given as two 64-bit halves.
bytes_t tenc_payload(uint8_t version, uint8_t byte5, uint8_t is_protected, uint8_t iv_size) {
  bytes_t p;
  p.full(version, 0).u8(0).u8(byte5).u8(is_protected).u8(iv_size).u64(0x1111111111111111).u64(0x2222222222222222);
  return p;
}

// byte5 0x19 is ignored in version 0. In version 1 its high nibble gives crypt 1 and its low
// nibble gives skip 9.
TEST(tenc, byte_blocks_and_iv_sizes) {
  bytes_t const v0 = box("tenc", tenc_payload(0, 0x19, 1, 8));
  orvex::tenc_t const a{orvex::tenc_i(v0.box())};
  EXPECT_EQ(a.crypt_byte_block_, 0);
  EXPECT_EQ(a.skip_byte_block_, 0);
  EXPECT_EQ(a.per_sample_iv_size_, 8);
  EXPECT_EQ(a.default_kid_, (orvex::uint128_t{0x1111111111111111, 0x2222222222222222}));
  EXPECT_TRUE(a.constant_iv_.empty());

  bytes_t const v1 = box("tenc", tenc_payload(1, 0x19, 1, 16));
  orvex::tenc_t const b{orvex::tenc_i(v1.box())};
  EXPECT_EQ(b.crypt_byte_block_, 1);
  EXPECT_EQ(b.skip_byte_block_, 9);

  // An IV size of 12 is not 0, 8 or 16, so reading it fails the check.
  bytes_t const odd = box("tenc", tenc_payload(0, 0, 1, 12));
  expect_check_failure([&] { orvex::tenc_t{orvex::tenc_i(odd.box())}; },
                       "(per_sample_iv_size == 0 || per_sample_iv_size == 8 || per_sample_iv_size == 16) && "
                       "\"Invalid IV size in tenc box\"",
                       "orvex::tenc_i::per_sample_iv_size", ORVEX_415);
  bytes_t const v2 = box("tenc", tenc_payload(2, 0, 1, 8));
  expect_check_failure([&] { orvex::tenc_i{v2.box()}; },
                       "version < 2 && \"Unsupported tenc version\"", "orvex::tenc_i::tenc_i", ORVEX_415);
  // The 4-byte full header plus 19 bytes is 23, one short of the 24 a tenc needs, so construction
  // refuses it.
  bytes_t const short_box = box("tenc", bytes_t().full(0, 0).zeros(19));
  expect_check_failure([&] { orvex::tenc_i{short_box.box()}; },
                       "size_ >= 24 && \"Invalid tenc box\"", "orvex::tenc_i::tenc_i", ORVEX_415);
}

TEST(tenc, constant_iv) {
  // cbcs with a constant 16-byte IV.
  bytes_t p = tenc_payload(1, 0x19, 1, 0);
  p.u8(16).u64(0x0001020304050607).u64(0x08090a0b0c0d0e0f);
  bytes_t const good = box("tenc", p);
  orvex::tenc_t const a{orvex::tenc_i(good.box())};
  EXPECT_EQ(a.constant_iv_size_, 16);
  ASSERT_EQ(a.constant_iv_.size(), 16u);
  EXPECT_EQ(a.constant_iv_[15], 0x0f);

  // Only constant IV sizes of 8 and 16 are accepted.
  bytes_t p12 = tenc_payload(1, 0x19, 1, 0);
  p12.u8(12).zeros(12);
  bytes_t const twelve = box("tenc", p12);
  expect_check_failure([&] { orvex::tenc_t{orvex::tenc_i(twelve.box())}; },
                       "(constant_iv_size == 8 || constant_iv_size == 16) && \"Invalid IV size in tenc box\"",
                       "orvex::tenc_i::constant_iv_size", ORVEX_415);

  // The size byte says 16 but the box ends after 4 IV bytes: refused, not
  // read past the box.
  bytes_t cut = tenc_payload(1, 0x19, 1, 0);
  // The box holds 24 + 1 + 4 = 29 bytes, but a 16-byte IV needs 25 + 16 = 41.
  cut.u8(16).u32(0xdeadbeef);
  bytes_t const truncated = box("tenc", cut);
  expect_check_failure([&] { orvex::tenc_t{orvex::tenc_i(truncated.box())}; },
                       "size_ >= 25u + constant_iv_size && \"Invalid IV size in tenc box\"",
                       "orvex::tenc_i::constant_iv_size", ORVEX_415);
  // Missing size byte altogether.
  bytes_t const no_size = box("tenc", tenc_payload(1, 0, 1, 0));
  expect_check_failure([&] { orvex::tenc_t{orvex::tenc_i(no_size.box())}; },
                       "size_ >= 25 && \"Invalid tenc box\"", "orvex::tenc_i::constant_iv_size", ORVEX_415);

  // Only a protected entry without per-sample IVs has a constant IV.
  bytes_t const per_sample = box("tenc", tenc_payload(0, 0, 1, 8));
  // This check fails with no library error code, only the expression and the function.
  expect_check_failure([&] { orvex::tenc_i(per_sample.box()).constant_iv(); },
                       "is_protected() && per_sample_iv_size() == 0", "orvex::tenc_i::constant_iv_size");
}

// A PIFF tenc is a uuid box whose 16-byte type must equal mp4_uuid_piff_tenc. tenc_i and senc_i
// both refuse any other uuid. A uuid payload shorter than 16 bytes cannot hold the type.
TEST(tenc, piff_uuid_form) {
  bytes_t const piff = uuid_box(orvex::mp4_uuid_piff_tenc.first, orvex::mp4_uuid_piff_tenc.second,
                                tenc_payload(0, 0, 1, 8));
  EXPECT_EQ(orvex::tenc_t{orvex::tenc_i(piff.box())}.per_sample_iv_size_, 8);
  bytes_t const other = uuid_box(1, 2, tenc_payload(0, 0, 1, 8));
  expect_check_failure([&] { orvex::tenc_i{other.box()}; }, "is_uuid() && \"Invalid tenc box\"",
                       "orvex::tenc_i::tenc_i", ORVEX_415);
  expect_check_failure([&] { orvex::senc_i(other.box(), 8); }, "is_uuid() && \"Invalid senc box\"",
                       "orvex::senc_i::senc_i", ORVEX_415);
  bytes_t const tiny = box("uuid", bytes_t().zeros(8));
  expect_check_failure([&] { orvex::tenc_i{tiny.box()}; }, "size_ >= 16 && \"Invalid uuid box\"",
                       "orvex::tenc_i::is_uuid", ORVEX_415);
  expect_check_failure([&] { orvex::senc_i(tiny.box(), 8); }, "size_ >= 16 && \"Invalid uuid box\"",
                       "orvex::senc_i::is_uuid", ORVEX_415);
}

// sinf_t joins the frma, schm and schi boxes. frma's "ovc1" maps to the original format "vc-1",
// and schi_ keeps only schi's payload, without its 8-byte header.
TEST(sinf_t, from_its_boxes) {
  bytes_t const frma = box("frma", bytes_t().text("ovc1"));
  // schm holds the scheme type, then the major and minor version. With flags 0 there is no URI.
  bytes_t const schm = box("schm", bytes_t().full(0, 0).text("cbcs").u16(1).u16(2));
  bytes_t const schi = box("schi", box("tenc", tenc_payload(1, 0x19, 1, 8)));
  orvex::sinf_t const sinf(frma.box(), schm.box(), schi.box());
  EXPECT_EQ(sinf.original_format_, fourcc("vc-1"));
  EXPECT_EQ(sinf.schm_.scheme_type_, fourcc("cbcs"));
  EXPECT_EQ(sinf.schm_.scheme_version_major_, 1);
  EXPECT_EQ(sinf.schm_.scheme_version_minor_, 2);
  EXPECT_TRUE(sinf.schm_.scheme_uri_.empty());
  EXPECT_EQ(sinf.schi_.size(), schi.size() - 8);
  // The IV size is read from the tenc inside schi_.
  EXPECT_EQ(orvex::get_per_sample_iv_size(sinf), 8);

  // "owma" maps to the original format "wma ".
  bytes_t const wma = box("frma", bytes_t().text("owma"));
  EXPECT_EQ(orvex::frma_i(wma.box()).get_original_format(), fourcc("wma "));
  // This schm payload has 8 bytes and no version fields; 12 bytes are needed.
  bytes_t const short_schm = box("schm", bytes_t().full(0, 0).text("cenc"));
  expect_check_failure([&] { orvex::sinf_t(frma.box(), short_schm.box(), schi.box()); },
                       "size_ >= 12 && \"Invalid schm box\"", "orvex::schm_i::schm_i", ORVEX_415);
}

TEST(schi_i, slots) {
  // adkm wraps an ahdr and an adaf, and the adaf's last byte is read as the IV size, 16.
  bytes_t const adkm = box("adkm", bytes_t().full(0, 0).add(box("ahdr")).add(box("adaf", bytes_t().full(0, 0).u16(0).u8(16))));
  bytes_t const both = boxes({adkm, box("tenc", tenc_payload(0, 0, 1, 8))});
  orvex::schi_i const schi(both.data(), both.size());
  ASSERT_NE(schi.adkm_, schi.end());
  ASSERT_NE(schi.tenc_, schi.end());
  orvex::adkm_i const adkm_view(*schi.adkm_);
  EXPECT_EQ(orvex::adaf_i(*adkm_view.adaf_).get_iv_size(), 16);

  // A schi may hold at most one tenc, so two are refused.
  bytes_t const two = boxes({box("tenc", tenc_payload(0, 0, 1, 8)), box("tenc", tenc_payload(0, 0, 1, 8))});
  expect_check_failure([&] { orvex::schi_i(two.data(), two.size()); },
                       "has_tenc <= 1 && \"Need exactly zero or one tenc box\"", "orvex::schi_i::schi_i", ORVEX_415);
  bytes_t const no_adaf = box("adkm", bytes_t().full(0, 0).add(box("ahdr")));
  expect_check_failure([&] { orvex::adkm_i{no_adaf.box()}; },
                       "has_adaf == 1 && \"Need exactly one adaf box\"", "orvex::adkm_i::adkm_i", ORVEX_415);
  bytes_t const adaf_v1 = box("adaf", bytes_t().full(1, 0).u16(0).u8(16));
  expect_check_failure([&] { orvex::adaf_i{adaf_v1.box()}; },
                       "version == 0 && \"Unsupported adaf version\"", "orvex::adaf_i::adaf_i", ORVEX_415);
}

// Flag 2, sub-samples, is accepted and flag 1 is refused. The count after the full header becomes
// size(). The PIFF uuid form with 16-byte IVs is read the same way.
TEST(senc_i, header_checks) {
  bytes_t const ok = box("senc", bytes_t().full(0, 2).u32(3));
  orvex::senc_i const senc(ok.box(), 8);
  EXPECT_EQ(senc.flags_, 2u);
  EXPECT_EQ(senc.size(), 3u);
  bytes_t const override_flags = box("senc", bytes_t().full(0, 3).u32(0));
  expect_check_failure([&] { orvex::senc_i(override_flags.box(), 8); },
                       "!(flags_ & 1) && \"Unsupported senc flags\"", "orvex::senc_i::senc_i", ORVEX_415);
  bytes_t const v1 = box("senc", bytes_t().full(1, 0).u32(0));
  expect_check_failure([&] { orvex::senc_i(v1.box(), 8); },
                       "version < 1 && \"Unsupported senc version\"", "orvex::senc_i::senc_i", ORVEX_415);
  bytes_t const piff = uuid_box(orvex::mp4_uuid_piff_senc.first, orvex::mp4_uuid_piff_senc.second,
                                bytes_t().full(0, 2).u32(5));
  EXPECT_EQ(orvex::senc_i(piff.box(), 16).size(), 5u);
}

TEST(scheme_to_aes_mode, table) {
  // cbcs, adkm and cbc1 give mode 2; piff, cenc and cens give mode 1; cbc2 gives 0.
  EXPECT_EQ(orvex::scheme_to_aes_mode(fourcc("cbcs")), 2u);
  EXPECT_EQ(orvex::scheme_to_aes_mode(fourcc("adkm")), 2u);
  EXPECT_EQ(orvex::scheme_to_aes_mode(fourcc("cbc1")), 2u);
  EXPECT_EQ(orvex::scheme_to_aes_mode(fourcc("piff")), 1u);
  EXPECT_EQ(orvex::scheme_to_aes_mode(fourcc("cenc")), 1u);
  EXPECT_EQ(orvex::scheme_to_aes_mode(fourcc("cens")), 1u);
  EXPECT_EQ(orvex::scheme_to_aes_mode(fourcc("cbc2")), 0u);
}

// A pair's clear count is 16 bits wide, so 70000 clear bytes become 65535 clear with no protected
// bytes, then 4465 clear with the 100 protected bytes.
TEST(cenc_aux_entry, add_subsample_packs_and_splits) {
  orvex::cenc_sample_auxiliary_data_format_t entry;
  entry.add_subsample(70000, 100);
  ASSERT_EQ(entry.subsamples_.size(), 2u);
  EXPECT_EQ(entry.subsamples_[0].bytes_of_clear_data_, 65535);
  EXPECT_EQ(entry.subsamples_[0].bytes_of_protected_data_, 0u);
  EXPECT_EQ(entry.subsamples_[1].bytes_of_clear_data_, 4465);
  EXPECT_EQ(entry.subsamples_[1].bytes_of_protected_data_, 100u);
  // Five clear bytes with nothing protected start a third pair.
  entry.add_subsample(5, 0);
  ASSERT_EQ(entry.subsamples_.size(), 3u);
  entry.add_subsample(65533, 7);  // fills the last clear-only pair, then spills
  ASSERT_EQ(entry.subsamples_.size(), 4u);
  // The 5 clear bytes grow by 65530 to 65535, and the remaining 3 start a pair with the 7
  // protected bytes.
  EXPECT_EQ(entry.subsamples_[2].bytes_of_clear_data_, 65535);
  EXPECT_EQ(entry.subsamples_[3].bytes_of_clear_data_, 3);
  EXPECT_EQ(entry.subsamples_[3].bytes_of_protected_data_, 7u);

  orvex::cenc_sample_auxiliary_data_format_t protected_only;
  // A zero clear count still makes one pair.
  protected_only.add_subsample(0, 9);
  ASSERT_EQ(protected_only.subsamples_.size(), 1u);
  EXPECT_EQ(protected_only.subsamples_[0].bytes_of_clear_data_, 0);
}

TEST(cenc_aux_entry, write_and_read_back) {
  orvex::cenc_sample_auxiliary_data_format_t entry;
  entry.iv_ = {0x0102030405060708, 0};
  entry.subsamples_ = {{100, 2000}, {0, 500}};
  std::array<uint8_t, 32> buffer{};
  orvex::memory_writer writer(buffer.data(), buffer.size());
  // 8 bytes of IV, 2 bytes of count and 2 × (2 clear + 4 protected) make 22. The last argument, 2,
  // asks for the sub-sample part.
  EXPECT_EQ(orvex::cenc_sample_auxiliary_data_format_size(entry, 8, 2), 22u);
  orvex::cenc_sample_auxiliary_data_format_write(entry, writer, 8, 2);
  ASSERT_EQ(writer.pos_, 22u);
  bytes_t expected;
  expected.u64(0x0102030405060708).u16(2).u16(100).u32(2000).u16(0).u32(500);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 22), expected.v_);

  orvex::cenc_sample_auxiliary_data_format_i const view(buffer.data(), 22, 8);
  EXPECT_EQ(view.get_iv(), entry.iv_);
  ASSERT_EQ(view.size(), 2);
  EXPECT_EQ(view[1].bytes_of_protected_data_, 500u);

  orvex::memory_writer iv_only(buffer.data(), buffer.size());
  // With 0 as the last argument only the 8-byte IV is counted and written.
  EXPECT_EQ(orvex::cenc_sample_auxiliary_data_format_size(entry, 8, 0), 8u);
  orvex::cenc_sample_auxiliary_data_format_write(entry, iv_only, 8, 0);
  EXPECT_EQ(iv_only.pos_, 8u);

  char const* const function =
      "orvex::cenc_sample_auxiliary_data_format_i::cenc_sample_auxiliary_data_format_i";
  // 7 bytes cannot hold the 8-byte IV, 9 bytes cannot hold the 2-byte count, and 21 is one short
  // of the 22 that two sub-samples need.
  expect_check_failure([&] { orvex::cenc_sample_auxiliary_data_format_i(buffer.data(), 7, 8); },
                       "size >= iv_size_ && \"Invalid CencSampleAuxiliaryDataFormat\"", function, ORVEX_415);
  expect_check_failure([&] { orvex::cenc_sample_auxiliary_data_format_i(buffer.data(), 9, 8); },
                       "size >= iv_size_ + 2u && \"Invalid CencSampleAuxiliaryDataFormat\"", function, ORVEX_415);
  expect_check_failure([&] { orvex::cenc_sample_auxiliary_data_format_i(buffer.data(), 21, 8); },
                       "size == iv_size_ + 2 + subsample_count_ * stride", function, ORVEX_415);
}

// Builds a saiz box. Flag 1 puts a type word and a parameter word before the default size. A
// default size of 0 means a list of per-sample sizes follows the count.
bytes_t saiz(uint32_t flags, uint8_t default_size, uint32_t count, std::vector<uint8_t> sizes) {
  bytes_t p;
  p.full(0, flags);
  if (flags & 1) p.text("cenc").u32(0);
  p.u8(default_size).u32(count);
  for (uint8_t s : sizes) p.u8(s);
  return box("saiz", p);
}

// Builds a saio box with 64-bit offsets in version 1 and 32-bit offsets in version 0, also with
// the type and parameter words under flag 1.
bytes_t saio(uint8_t version, uint32_t flags, std::vector<uint64_t> offsets) {
  bytes_t p;
  p.full(version, flags);
  if (flags & 1) p.text("cenc").u32(0);
  p.u32(static_cast<uint32_t>(offsets.size()));
  for (uint64_t o : offsets) p.be(o, version ? 8 : 4);
  return box("saio", p);
}

// The record shape set_sample_aux_info fills: where each sample's auxiliary entry starts and how
// long it is.
struct aux_record_t {
  uint64_t aux_pos_ = 0;
  uint32_t aux_size_ = 0;
};

// The one saio offset plus the base of 10 gives the first entry. Each later entry starts where the
// one before ends, so sizes 16 then 22 give +26 and +48. The fourth record has no sample and keeps
// size 0.
TEST(sample_aux_i, positions_of_each_sample) {
  bytes_t const z = saiz(0, 0, 3, {16, 22, 10});
  bytes_t const o = saio(1, 0, {0x100000000ull});
  orvex::sample_aux_i const aux(o.box(), z.box());
  EXPECT_EQ(aux.samples_, 3u);
  std::vector<aux_record_t> records(4);
  orvex::set_sample_aux_info(aux, records.begin(), records.end(), 10);
  EXPECT_EQ(records[0].aux_pos_, 0x100000000ull + 10);
  EXPECT_EQ(records[1].aux_pos_, 0x100000000ull + 26);
  EXPECT_EQ(records[2].aux_pos_, 0x100000000ull + 48);
  EXPECT_EQ(records[2].aux_size_, 10u);
  EXPECT_EQ(records[3].aux_size_, 0u);

  // Default size, with the type/parameter words on both boxes.
  bytes_t const zd = saiz(1, 8, 2, {});
  // The default size of 8 puts the second entry at 500 + 8.
  bytes_t const od = saio(0, 1, {500});
  orvex::sample_aux_i const typed(od.box(), zd.box());
  std::vector<aux_record_t> two(2);
  orvex::set_sample_aux_info(typed, two.begin(), two.end(), 0);
  EXPECT_EQ(two[1].aux_pos_, 508u);

  // More samples than the fragment holds.
  std::vector<aux_record_t> one(1);
  expect_check_failure([&] { orvex::set_sample_aux_info(typed, one.begin(), one.end(), 0); },
                       "aux.samples_ <= static_cast<uint64_t>(last - first) && \"Invalid saiz box\"",
                       "orvex::set_sample_aux_info", ORVEX_415);

  // Positions that would wrap past 64 bits, by the offset or by the sizes.
  for (uint64_t const offset : {~0ull - 8, ~0ull - 40}) {
    bytes_t const ow = saio(1, 0, {offset});
    orvex::sample_aux_i const wrapping(ow.box(), z.box());
    std::vector<aux_record_t> three(3);
    expect_check_failure([&] { orvex::set_sample_aux_info(wrapping, three.begin(), three.end(), 10); },
                         "offset <= UINT64_MAX - base && UINT64_MAX - (offset + base) >= 255ull * aux.samples_ && "
                         "\"Invalid saio box\"",
                         "orvex::set_sample_aux_info", ORVEX_415);
  }
}

TEST(sample_aux_i, malformed_pairs) {
  char const* const function = "orvex::sample_aux_i::sample_aux_i";
  bytes_t const o = saio(0, 0, {8});
  // Each pair breaks one check in sample_aux_i's constructor. The cases are: a count that
  // disagrees with the listed sizes, saio and saiz disagreeing on flag 1, more than one offset,
  // truncated fields, and a count far larger than the box.
  struct {
    bytes_t saio;
    bytes_t saiz;
    char const* expression;
  } const cases[] = {
      {o, saiz(0, 0, 3, {1, 2, 3, 4, 5}), "saiz box: 3 sample sizes, and the box holds 5"},
      {o, saiz(1, 8, 1, {}), "(saio_flags & 1) == (saiz_flags & 1)"},
      {saio(0, 0, {8, 9}), saiz(0, 8, 1, {}), "offsets_ == 1"},
      // Truncated boxes: every field is checked before it is read.
      {box("saio", bytes_t().full(0, 0)), saiz(0, 8, 1, {}),
       "saio_size >= saio_count_at + 4 && \"Invalid saio box\""},
      {box("saio", bytes_t().full(0, 0).u32(1000)), saiz(0, 8, 1, {}),
       "saio_size - saio_count_at - 4 >= offsets_ * stride && \"Invalid saio box\""},
      {o, box("saiz", bytes_t().full(0, 0).u8(8)), "saiz_size >= saiz_default_at + 5 && \"Invalid saiz box\""},
      {saio(0, 1, {8}), box("saiz", bytes_t().full(0, 1).u32(0)), "saiz_size >= saiz_default_at + 5 && \"Invalid saiz box\""},
      {box("saio", bytes_t().u8(0)), saiz(0, 8, 1, {}), "saio_size >= 4 && \"Invalid saio box\""},
      {o, saiz(0, 0, 0xFFFFFFFF, {}), "saiz box: 4294967295 sample sizes, and the box holds only 0"},
  };
  for (auto const& c : cases) {
    expect_media_check([&] { orvex::sample_aux_i(c.saio.box(), c.saiz.box()); }, c.expression, function, ORVEX_415);
  }
}

}  // namespace

#include "mp4_writer.hpp"

namespace {

// Runs write into a buffer with 256 bytes after start and returns the bytes from start to the
// writer's final position. Starting at start keeps the positions absolute, as they would be in a
// file.
std::vector<uint8_t> written(std::function<void(orvex::memory_writer&)> const& write, uint64_t start = 0) {
  std::vector<uint8_t> buffer(start + 256);
  orvex::memory_writer writer(buffer.data(), buffer.size());
  writer.pos_ = start;
  write(writer);
  return std::vector<uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                              buffer.begin() + static_cast<std::ptrdiff_t>(writer.pos_));
}

// When all entries have the same size it is written once as the default. Mixed sizes list each
// one: 12 bytes of header, 1 default, 4 count and 2 sizes make 19. Empty entries still list their
// zero sizes, and a 256-byte entry does not fit the one-byte field.
TEST(piff_writers, saiz_default_and_listed_sizes) {
  orvex::ftyp_t const brands;
  orvex::senc_t senc;
  senc.entries_ = {std::vector<uint8_t>(16), std::vector<uint8_t>(16)};
  EXPECT_EQ(written([&](auto& w) { orvex::saiz_write(brands, senc, w); }),
            box("saiz", bytes_t().full(0, 0).u8(16).u32(2)).v_);
  senc.entries_[1].resize(22);
  EXPECT_EQ(orvex::saiz_size(brands, senc), 19u);
  EXPECT_EQ(written([&](auto& w) { orvex::saiz_write(brands, senc, w); }),
            box("saiz", bytes_t().full(0, 0).u8(0).u32(2).u8(16).u8(22)).v_);
  senc.entries_ = {{}, {}};
  EXPECT_EQ(written([&](auto& w) { orvex::saiz_write(brands, senc, w); }),
            box("saiz", bytes_t().full(0, 0).u8(0).u32(2).u8(0).u8(0)).v_);
  senc.entries_ = {std::vector<uint8_t>(256)};
  expect_check_failure([&] { written([&](auto& w) { orvex::saiz_write(brands, senc, w); }); },
                       "entry.size() <= 255 && \"Invalid saiz entry size\"", "orvex::saiz_write");
}

// The writer starts at 1000. saio's header, flags and count take 16 bytes, so its offset field is
// at 1016 and the box ends at 1020, where senc begins. senc's 16 header bytes put the first entry
// at 1036, the absolute position saio stores, and its 3 bytes end the box at 1039.
TEST(piff_writers, saio_points_at_the_first_senc_entry) {
  orvex::ftyp_t const brands;
  orvex::senc_t senc;
  senc.flags_ = 2;
  senc.entries_ = {{1, 2, 3}};
  std::vector<uint8_t> buffer(2000);
  orvex::memory_writer writer(buffer.data(), buffer.size());
  writer.pos_ = 1000;
  orvex::saio_write(brands, senc, writer);
  EXPECT_EQ(orvex::read_32(buffer.data() + 1016), 1036u);
  orvex::dash_senc_write(brands, senc, writer);
  EXPECT_EQ(buffer[1036], 1);  // the offset lands on the first entry byte
  EXPECT_EQ(writer.pos_, 1020u + 19u);
}

TEST(piff_writers, senc_and_piff_senc) {
  orvex::ftyp_t const brands;
  orvex::senc_t senc;
  // An empty PIFF senc is 32 bytes: the 8-byte header, the 16-byte uuid, 4 bytes of version and
  // flags, and a 4-byte count.
  EXPECT_EQ(written([&](auto& w) { orvex::piff_senc_write(brands, senc, w); }).size(), 32u);
  senc.flags_ = 2;
  senc.entries_ = {{0xAA}, {0xBB, 0xCC}};
  // DASH senc writes the entries back to back after the count. Flag 1 is refused when writing, as
  // it is when reading.
  EXPECT_EQ(written([&](auto& w) { orvex::dash_senc_write(brands, senc, w); }),
            box("senc", bytes_t().full(0, 2).u32(2).u8(0xAA).u8(0xBB).u8(0xCC)).v_);
  senc.flags_ = 3;
  expect_check_failure([&] { written([&](auto& w) { orvex::dash_senc_write(brands, senc, w); }); },
                       "!(senc.flags_ & 1) && \"Unsupported senc flags\"", "orvex::senc_write");
}

TEST(piff_writers, sinf_round_trip) {
  orvex::ftyp_t const brands;
  orvex::sinf_t sinf;
  sinf.original_format_ = fourcc("avc1");
  sinf.schm_.scheme_type_ = fourcc("cenc");
  sinf.schm_.scheme_version_major_ = 1;
  bytes_t const schi = box("tenc", tenc_payload(0, 0, 1, 8));
  sinf.schi_ = schi.v_;
  std::vector<uint8_t> const bytes = written([&](auto& w) { orvex::sinf_write(brands, sinf, w); });
  // 48 is the 8-byte sinf header, 12 for frma, 20 for schm and the 8-byte schi header; the schi
  // payload follows.
  EXPECT_EQ(bytes.size(), 48u + schi.size());
  EXPECT_EQ(orvex::sinf_size(brands, sinf), bytes.size());
  orvex::box_reader const children(bytes.data() + 8, bytes.size() - 8);
  auto it = children.begin();
  orvex::box_t const frma = *it++;
  orvex::box_t const schm = *it++;
  orvex::box_t const schi_box = *it;
  orvex::sinf_t const back(frma, schm, schi_box);
  EXPECT_EQ(back.original_format_, fourcc("avc1"));
  EXPECT_EQ(back.schm_.scheme_type_, fourcc("cenc"));
  EXPECT_EQ(back.schi_, sinf.schi_);

  sinf.schm_.scheme_uri_ = "urn:x";
  // The five-character URI adds 6 bytes.
  EXPECT_EQ(written([&](auto& w) { orvex::sinf_write(brands, sinf, w); }).size(), 48u + schi.size() + 6);
}

}  // namespace
