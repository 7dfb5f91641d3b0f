// Common Encryption: auxiliary entries built from codec units, the
// sample-encryption record, and decryption through the context's decoder
// callback. Protected samples are made here with OpenSSL directly, so the
// decryption is checked against an encryption it did not write.
#include "xfrm_util.hpp"

#include "avc_fixture.hpp"
#include "box_builder.hpp"
#include "bucket_xfrm.hpp"
#include "cenc_test_files.hpp"
#include "bucket_test_util.hpp"
#include "mp4_aes_openssl.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_options.hpp"
#include "mp4_piff.hpp"
#include "mp4_process.hpp"
#include "independent_readers.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

using namespace orvex;
using bytes = std::vector<uint8_t>;

namespace {

// One AES-128 key serves both for encrypting here with OpenSSL and for the decoders that
// decoder_for_kid_a hands out.
uint8_t const key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                         0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// kid_a is a key identifier the callback answers.
constexpr uint128_t kid_a{0x0102030405060708, 0x090a0b0c0d0e0f10};
// kid_b gets nullptr from the callback, so descriptions under it stay protected.
constexpr uint128_t kid_b{0xa1a2a3a4a5a6a7a8, 0xa9aaabacadaeafb0};

// The scheme information is taken as raw bytes: a tenc box, or an adkm box for that scheme.
sinf_t make_sinf(char const (&scheme)[5], uint32_t original, bytes schi) {
  sinf_t sinf;
  sinf.original_format_ = original;
  sinf.schm_.scheme_type_ = fourcc(scheme);
  sinf.schi_ = std::move(schi);
  return sinf;
}

// An audio track whose descriptions are all protected 'mp4a' entries.
trak_t protected_audio_track(std::vector<sinf_t> const& schemes) {
  // Each sinf becomes one 'enca' entry, so sample description index i + 1 is protected by
  // schemes[i].
  trak_t trak(0, fourcc("soun"));
  for (sinf_t const& sinf : schemes) {
    sample_entry_ptr entry = create_sample_entry(fourcc("soun"), fourcc("enca"));
    entry->protection_schemes_.push_back(sinf);
    trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(entry);
  }
  return trak;
}

// A sample of the fragment under construction: its bytes and its entry.
struct test_sample_t {
  uint32_t index;
  bytes data;
  bytes aux = {};
};

// Records get consecutive decode times from 0 with duration 1. Data and aux bytes of all samples
// are appended in order to two bucket lists. An empty data or aux vector adds no bucket, but its
// size is still recorded, as 0.
fragment_samples_t make_fragment(std::vector<test_sample_t> const& samples) {
  fragment_samples_t::samples_t records;
  buckets_ptr_t data = buckets_create();
  buckets_ptr_t aux = buckets_create();
  uint64_t dts = 0;
  for (test_sample_t const& s : samples) {
    sample_t r;
    r.dts_ = dts++;
    r.duration_ = 1;
    r.sample_description_index_ = s.index;
    r.size_ = static_cast<uint32_t>(s.data.size());
    r.aux_size_ = static_cast<uint32_t>(s.aux.size());
    records.push_back(r);
    if (!s.data.empty()) buckets_push_back(data.get(), bucket_heap_create(s.data.data(), s.data.size()).release());
    if (!s.aux.empty()) buckets_push_back(aux.get(), bucket_heap_create(s.aux.data(), s.aux.size()).release());
  }
  return fragment_samples_t(0, std::move(records), std::move(data), std::move(aux));
}

bytes all_bytes(buckets_t* list) {
  bytes out(buckets_size(list));
  // buckets_flatten is skipped for an empty list, as out.data() may then be null.
  if (!out.empty()) buckets_flatten(list, out.data());
  return out;
}

// Auxiliary entry: IV (8 or 16 bytes, or none) and (clear, protected) pairs.
bytes aux_entry(uint128_t iv, uint8_t iv_size,
                std::vector<std::pair<uint16_t, uint32_t>> const& ranges, bool with_count = true) {
  // The entry is the IV (8 bytes from iv.first, plus iv.second when 16), then a 16-bit count and 6
  // bytes per range. Example: an 8-byte IV with two ranges gives 8 + 2 + 12 = 22 bytes. With
  // with_count false, the entry is the IV alone.
  bytes_t b;
  if (iv_size >= 8) b.u64(iv.first);
  if (iv_size == 16) b.u64(iv.second);
  if (with_count) {
    b.u16(ranges.size());
    for (auto [c, p] : ranges) b.u16(c).u32(p);
  }
  return b.v_;
}

// Runs f and expects an orvex::exception with the code whose text holds part.
template <typename F>
void expect_refusal(F&& f, int32_t code, std::string const& part) {
  // Only orvex::exception is caught. Any other exception escapes and fails the test outright, and
  // no throw at all is reported as a failure.
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << part;
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, code);
    EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}
// The void cast lets the macro take expressions whose result is unused.
#define EXPECT_REFUSED(expr, code, part) expect_refusal([&] { (void)(expr); }, code, part)

// The context's decoder callback: a key for kid_a only.
struct key_store_t {
  int requests = 0;
  std::vector<int32_t> modes;
};

// Each call is counted and its AES mode recorded. A known kid gets a new decoder in the requested
// mode over `key`, released to the caller. Any other kid gets nullptr, which the decrypt path
// treats as no key.
orvex_aes_decoder* decoder_for_kid_a(void* data, int32_t mode, uint8_t const* kid) {
  auto* store = static_cast<key_store_t*>(data);
  ++store->requests;
  store->modes.push_back(mode);
  uint8_t a[16];
  uint128_to_bytes(kid_a, a);
  uint8_t zero[16] = {};
  bool const known = std::memcmp(kid, a, 16) == 0 || std::memcmp(kid, zero, 16) == 0;
  return known ? aes_decoder_create(static_cast<aes_mode_t>(mode), uint128_from_bytes(key)).release()
               : nullptr;
}

struct cenc_decrypt : ::testing::Test {
  // The context and the store are members of the same fixture, so the pointer given as
  // aes_decoder_data_ lives as long as the context.
  cenc_decrypt() {
    context.aes_decoder_callback_ = decoder_for_kid_a;
    context.aes_decoder_data_ = &store;
  }
  mp4_process_context_t context{};
  key_store_t store;
};

}  // namespace

// ---------------------------------------------------------- entries

TEST(cenc_aux_info, avc_units_become_ranges_by_scheme) {
  // The fixture supplies the avcC that lets the entry find NAL unit lengths.
  avc_fixture_t const avc("avc_baseline.mp4");
  struct row_t {
    char const* scheme;
    std::vector<subs_t::subsample_t> units;
    std::vector<std::pair<uint16_t, uint32_t>> ranges;
  };
  subs_t::subsample_t const sps{24, 0, 0, 0, 0}, pps{12, 0, 0, 0, 0};
  // The slice keeps 9 bytes clear: in the cenc row, sps 24 + pps 12 + 9 = 45 clear, and 1004 − 9 =
  // 995 protected.
  subs_t::subsample_t const slice{1004, 0, 0, 0x20000000, 40};
  subs_t::subsample_t const big_sei{70000, 0, 0, 0, 0};
  // For cbc1, the protected part is rounded down to whole blocks (995 → 992, 62 blocks), and the 3
  // bytes left over join the clear count: 45 → 48. A clear count is 16 bits, so 70009 clear bytes
  // take a pair of 65535 clear and 0 protected first.
  row_t const rows[] = {
      {"cenc", {sps, pps, slice}, {{45, 995}}},
      {"cbc1", {sps, pps, slice}, {{48, 992}}},
      // A clear run longer than a pair holds spreads over several.
      {"cenc", {big_sei, slice}, {{65535, 0}, {4465 + 9, 995}}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.scheme);
    sample_entry_ptr entry = create_sample_entry(fourcc("vide"), fourcc("avc1"));
    dynamic_cast<video_sample_entry_t&>(*entry).set_codec_private_data(fourcc("avc1"), avc.avcC);
    entry->fourcc_ = fourcc("encv");
    // The cast views the row's char pointer as the array reference make_sinf takes. Each scheme
    // literal is four characters plus the terminator.
    entry->protection_schemes_.push_back(make_sinf(
        *reinterpret_cast<char const(*)[5]>(row.scheme), fourcc("avc1"), orvex_test::tenc_box(0, 0, 8, kid_a)));
    trak_t trak(0, fourcc("vide"));
    trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(entry);

    uint32_t total = 0;
    for (auto const& u : row.units) total += u.size_;
    // Two samples of zeros, each as long as the units add up to, so the ranges cover every byte.
    fragment_samples_t fragment = make_fragment({{1, bytes(total)}, {1, bytes(total)}});
    for (sample_t& s : fragment) s.subsamples_ = row.units;
    // With 8-byte IVs, only the high half is written and advanced, by 1 per sample: 7 and 8 go
    // into the entries, and 9 is left for the next fragment. The low half comes back unchanged.
    uint128_t iv{7, 0xFFFFFFFFFFFFFFFF};
    create_aux_info(trak, fragment, iv, output_options_t(true));

    EXPECT_EQ(iv, (uint128_t{9, 0xFFFFFFFFFFFFFFFF}));
    bytes const first = aux_entry({7, 0}, 8, row.ranges);
    bytes const second = aux_entry({8, 0}, 8, row.ranges);
    bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(all_bytes(fragment.aux_data_.get()), expected);
    EXPECT_EQ(fragment.begin()->aux_size_, first.size());
    EXPECT_EQ((fragment.begin() + 1)->aux_pos_, first.size());
    // The subsample lists are consumed once the entries are written.
    EXPECT_FALSE(fragment.has_subsamples());

    // The senc record takes the entries verbatim. The subsample flag is set because the entries
    // carry ranges.
    senc_t const senc = xfrm_aux_to_senc(entry->protection_schemes_[0], fragment.begin(),
                                         fragment.end(), fragment.aux_data_.get());
    EXPECT_EQ(senc.flags_, SENC_USE_SUBSAMPLE_ENCRYPTION);
    EXPECT_EQ(senc.entries_, (std::vector<bytes>{first, second}));
  }
}

TEST(cenc_aux_info, iv_only_entries_and_the_16_byte_counter) {
  trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 16, kid_a))});
  fragment_samples_t fragment = make_fragment({{1, bytes(33)}, {1, bytes(16)}});
  uint128_t iv{1, 0xFFFFFFFFFFFFFFFE};
  // 16-byte IVs advance by the number of 16-byte blocks in each sample, rounded up.
  create_aux_info(trak, fragment, iv, output_options_t(false));
  // 33 bytes are 3 blocks: the low half wraps and carries.
  bytes expected = aux_entry({1, 0xFFFFFFFFFFFFFFFE}, 16, {}, false);
  bytes const second = aux_entry({2, 1}, 16, {}, false);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(all_bytes(fragment.aux_data_.get()), expected);
  // Second sample: 16 bytes is one block, so {2, 1} + 1 = {2, 2}.
  EXPECT_EQ(iv, (uint128_t{2, 2}));

  senc_t const senc = xfrm_aux_to_senc(trak_sample_entry(trak, 1)->protection_schemes_[0],
                                       fragment.begin(), fragment.end(), fragment.aux_data_.get());
  // IV-only entries leave the subsample flag clear.
  EXPECT_EQ(senc.flags_, 0u);

  // Entries are made once: a fragment that has them is refused.
  EXPECT_REFUSED(create_aux_info(trak, fragment, iv, output_options_t(false)), ORVEX_500,
                     "buckets_empty(fragment_samples.aux_data_.get())");
}

TEST(cenc_aux_info, senc_refuses_mixed_and_missing_entries) {
  sinf_t const sinf = make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a));
  // One sample has an 8-byte entry and the other none, so the run mixes protected and clear
  // samples.
  fragment_samples_t mixed = make_fragment({{1, bytes(4), bytes(8)}, {1, bytes(4)}});
  EXPECT_REFUSED(xfrm_aux_to_senc(sinf, mixed.begin(), mixed.end(), mixed.aux_data_.get()),
                     ORVEX_500, "cannot mix clear/encrypted samples");
  fragment_samples_t clear = make_fragment({{1, bytes(4)}});
  EXPECT_REFUSED(xfrm_aux_to_senc(sinf, clear.begin(), clear.end(), clear.aux_data_.get()),
                     ORVEX_500, "missing aux data for samples");
  sinf_t const other = make_sinf("cbc2", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a));
  // The scheme cbc2 is refused when building a senc. The message names the check that lists the
  // supported schemes.
  fragment_samples_t one = make_fragment({{1, bytes(4), bytes(8)}});
  EXPECT_REFUSED(xfrm_aux_to_senc(other, one.begin(), one.end(), one.aux_data_.get()),
                     ORVEX_500, "FOURCC_cbcs");
}

// ---------------------------------------------------------- decryption

// 'cenc' with 8-byte IVs and ranges that end inside a block: the counter
// runs on from one range into the next, as one stream per sample.
TEST_F(cenc_decrypt, cenc_ranges_share_one_counter) {
  // 155 counting bytes split as 2 clear, 100 protected, 3 clear and 50 protected, so 2 + 100 + 3 +
  // 50 covers the whole sample.
  bytes const clear = orvex_test::counting_bytes(0, 155);
  bytes encrypted = clear;
  {
    // One cipher object for both ranges, so the keystream goes on from byte 100 into the second
    // range. That is mid-block, as 100 = 6 × 16 + 4.
    orvex_test::cipher_t ctr(EVP_aes_128_ctr(), key, {0x1122334455667788, 0});
    ctr(encrypted.data() + 2, 100);
    ctr(encrypted.data() + 105, 50);
  }
  trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a))});
  fragment_samples_t fragment =
      make_fragment({{1, encrypted, aux_entry({0x1122334455667788, 0}, 8, {{2, 100}, {3, 50}})}});
  // The key is requested once, the data decrypted, the aux data dropped and the entry restored to
  // its original format.
  xfrm_decrypt(context, fragment, trak);

  EXPECT_EQ(all_bytes(fragment.data_.get()), clear);
  EXPECT_TRUE(buckets_empty(fragment.aux_data_.get()));
  EXPECT_EQ(fragment.begin()->aux_size_, 0u);
  sample_entry_t const& entry = get_sample_entry(trak, 1);
  EXPECT_EQ(entry.fourcc_, fourcc("mp4a"));
  EXPECT_TRUE(entry.protection_schemes_.empty());
  EXPECT_EQ(store.modes, std::vector<int32_t>{AES_MODE_CTR});
}

// The per-run entry point: the run is decrypted, the decoder asked for once
// per description, and the description stays protected until xfrm_decrypt
// has seen every run of the fragment.
TEST_F(cenc_decrypt, xfrm_decrypt_cenc_decides_once_per_description) {
  bytes const clear = orvex_test::counting_bytes(0, 48);
  // Each run is one sample encrypted whole under its own IV high half. Its entry has a subsample
  // count of 0.
  auto encrypt = [&](uint64_t iv) {
    bytes encrypted = clear;
    orvex_test::cipher_t ctr(EVP_aes_128_ctr(), key, {iv, 0});
    ctr(encrypted.data(), encrypted.size());
    return make_fragment({{1, encrypted, aux_entry({iv, 0}, 8, {})}});
  };
  trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a))});
  // The plans carry each description's decision and decoder from one run to the next. That is why
  // the second run makes no new request.
  xfrm_decrypt_plans_t plans;
  for (uint64_t iv : {7u, 8u}) {
    fragment_samples_t run = encrypt(iv);
    xfrm_decrypt_cenc(context, trak, run, plans);
    EXPECT_EQ(all_bytes(run.data_.get()), clear);
  }
  EXPECT_EQ(store.modes, std::vector<int32_t>{AES_MODE_CTR});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans.at(1).decoder_);
  // xfrm_decrypt_cenc alone does not unprotect the description. Only xfrm_decrypt, after the last
  // run, does.
  EXPECT_FALSE(get_sample_entry(trak, 1).protection_schemes_.empty());
}

// 'cbc1': one chain per sample across its ranges; the partial block at the
// end of a range stays clear.
TEST_F(cenc_decrypt, cbc1_leaves_a_trailing_partial_block_clear) {
  // Layout: 4 clear, 40 protected, 1 clear, 32 protected, 77 bytes in all.
  bytes const clear = orvex_test::counting_bytes(3, 4 + 40 + 1 + 32);
  bytes encrypted = clear;
  uint128_t const iv{0x0102030405060708, 0x1112131415161718};
  {
    // One chain over both ranges: the second range's first block is chained to the last cipher
    // block of the first. Of the first range's 40 bytes, only 32 are whole blocks, so its last 8
    // bytes are never encrypted.
    orvex_test::cipher_t cbc(EVP_aes_128_cbc(), key, iv);
    cbc(encrypted.data() + 4, 32);        // first range: 40 bytes, 32 in blocks
    cbc(encrypted.data() + 4 + 40 + 1, 32);
  }
  trak_t trak = protected_audio_track({make_sinf("cbc1", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 16, kid_a))});
  fragment_samples_t fragment = make_fragment({{1, encrypted, aux_entry(iv, 16, {{4, 40}, {1, 32}})}});
  xfrm_decrypt(context, fragment, trak);
  EXPECT_EQ(all_bytes(fragment.data_.get()), clear);
}

// 'cbcs' with the constant IV and no auxiliary data: whole samples in the
// 1:9 pattern, the chain running over the encrypted blocks only; without a
// pattern only whole blocks.
TEST_F(cenc_decrypt, cbcs_patterns_over_whole_samples) {
  // The IV comes from the tenc box (per-sample IV size 0), so the samples need no auxiliary data.
  bytes const constant_iv = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                             0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
  uint128_t const iv = uint128_from_bytes(constant_iv.data());
  struct row_t {
    uint8_t pattern;
    std::size_t size;
    std::vector<std::size_t> encrypted_blocks;  // offsets of 16-byte blocks
  };
  // Pattern 0x19 is 1 block encrypted, 9 skipped, a 160-byte period. In 300 bytes that gives
  // blocks at 0 and 160, and 320 lies past the end. 20 bytes hold only block 0, and its last 4
  // bytes stay clear. Pattern 0x00 encrypts every whole block: 0 and 16 of 40, leaving 8 clear.
  row_t const rows[] = {
      {0x19, 300, {0, 160}},
      {0x19, 20, {0}},
      {0x00, 40, {0, 16}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.size);
    bytes const clear = orvex_test::counting_bytes(row.size, row.size);
    bytes encrypted = clear;
    {
      // A single CBC object over the listed blocks, so skipped blocks take no part in the chain.
      orvex_test::cipher_t cbc(EVP_aes_128_cbc(), key, iv);
      for (std::size_t offset : row.encrypted_blocks) cbc(encrypted.data() + offset, 16);
    }
    trak_t trak = protected_audio_track(
        {make_sinf("cbcs", fourcc("mp4a"), orvex_test::tenc_box(1, row.pattern, 0, kid_a, constant_iv))});
    fragment_samples_t fragment = make_fragment({{1, encrypted}});
    xfrm_decrypt(context, fragment, trak);
    EXPECT_EQ(all_bytes(fragment.data_.get()), clear);
  }
}

// A description is decided once: every run of it is decrypted, also after
// a run of another description, and a run without a key keeps its own
// protected description even when that one compares equal to a decrypted one.
TEST_F(cenc_decrypt, every_run_of_a_description_is_decrypted_and_keyless_runs_stay_protected) {
  bytes const clear = orvex_test::counting_bytes(9, 64);
  auto encrypt = [&](uint64_t iv_high) {
    bytes e = clear;
    orvex_test::cipher_t ctr(EVP_aes_128_ctr(), key, {iv_high, 0});
    ctr(e.data(), e.size());
    return e;
  };
  // Two descriptions with the same scheme and IV size, differing only in the kid.
  trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a)),
                                       make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_b))});
  // Encrypted with the same key, but under the kid_b description, for which the callback returns
  // nullptr. These bytes must survive untouched.
  bytes const keyless = encrypt(5);
  fragment_samples_t fragment = make_fragment({
      {1, encrypt(1), aux_entry({1, 0}, 8, {}, false)},
      {2, keyless, aux_entry({5, 0}, 8, {}, false)},
      {1, encrypt(2), aux_entry({2, 0}, 8, {}, false)},
  });
  xfrm_decrypt(context, fragment, trak);

  bytes expected = clear;
  expected.insert(expected.end(), keyless.begin(), keyless.end());
  expected.insert(expected.end(), clear.begin(), clear.end());
  EXPECT_EQ(all_bytes(fragment.data_.get()), expected);
  std::vector<uint32_t> indexes;
  for (sample_t const& s : fragment) indexes.push_back(s.sample_description_index_);
  EXPECT_EQ(indexes, (std::vector<uint32_t>{1, 2, 1}));
  // Only the keyless sample keeps its auxiliary entry, and the aux data shrinks to that one entry.
  EXPECT_EQ((fragment.begin() + 1)->aux_size_, 8u);
  EXPECT_EQ(all_bytes(fragment.aux_data_.get()), aux_entry({5, 0}, 8, {}, false));
  EXPECT_EQ(get_sample_entry(trak, 1).fourcc_, fourcc("mp4a"));
  EXPECT_EQ(get_sample_entry(trak, 2).fourcc_, fourcc("enca"));
  EXPECT_EQ(get_sample_entry(trak, 2).protection_schemes_.size(), 1u);
  // One request per description, although description 1 has two samples split by a run of
  // description 2.
  EXPECT_EQ(store.requests, 2);
}

TEST_F(cenc_decrypt, without_a_key_nothing_changes) {
  // With no callback, no decoder can be had: data, aux data and the protected entry all stay as
  // they were.
  context.aes_decoder_callback_ = nullptr;
  bytes const data = orvex_test::counting_bytes(0, 48);
  bytes const aux = aux_entry({1, 0}, 8, {{0, 48}});
  trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a))});
  fragment_samples_t fragment = make_fragment({{1, data, aux}});
  xfrm_decrypt(context, fragment, trak);
  EXPECT_EQ(all_bytes(fragment.data_.get()), data);
  EXPECT_EQ(all_bytes(fragment.aux_data_.get()), aux);
  EXPECT_EQ(get_sample_entry(trak, 1).fourcc_, fourcc("enca"));
}

// A track without protected descriptions comes back with the records that
// remain, in place and compacted, its bytes and base unchanged and without
// a segment type; with an event message (the run-by-run rebuild) alike.
TEST_F(cenc_decrypt, clear_tracks_keep_their_remaining_records) {
  // With an event message, the run-by-run rebuild path is taken instead.
  for (bool const with_event : {false, true}) {
    SCOPED_TRACE(with_event);
    trak_t trak(0, fourcc("soun"));
    for (int i = 0; i != 2; ++i) {
      trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(create_sample_entry(fourcc("soun"), fourcc("mp4a")));
    }
    bytes const data = orvex_test::counting_bytes(0, 18);
    auto const part = [&](std::size_t from, std::size_t n) { return bytes(data.begin() + from, data.begin() + from + n); };
    // Samples of 3, 4, 5 and 6 bytes cut from 18 counting bytes, with dts 0 to 3.
    fragment_samples_t fragment = make_fragment({{1, part(0, 3)}, {1, part(3, 4)}, {2, part(7, 5)}, {1, part(12, 6)}});
    fragment.styp_ = ftyp_t();
    if (with_event) {
      emsg_t event;
      event.presentation_time_ = 1;
      fragment.emsgs_.push_back(event);
    }
    // After this split, xfrm_decrypt is expected to return only the last three records, moved to
    // index 0. Their times 1 to 3, base time 1 and bytes 3 to 17 are unchanged.
    fragment.split(fragment.begin() + 1);
    xfrm_decrypt(context, fragment, trak);

    EXPECT_EQ(fragment.first_, 0u);
    ASSERT_EQ(fragment.samples_.size(), 3u);
    std::vector<uint32_t> indexes;
    std::vector<uint64_t> times;
    for (sample_t const& s : fragment) {
      indexes.push_back(s.sample_description_index_);
      times.push_back(s.dts_);
    }
    EXPECT_EQ(indexes, (std::vector<uint32_t>{1, 2, 1}));
    EXPECT_EQ(times, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(fragment.get_base_media_decode_time(), 1u);
    EXPECT_EQ(all_bytes(fragment.data_.get()), part(3, 15));
    // The segment type is cleared even though nothing was decrypted.
    EXPECT_FALSE(fragment.styp_.has_value());
    EXPECT_EQ(fragment.emsgs_.size(), with_event ? 1u : 0u);
    // No description is protected, so the callback is never asked.
    EXPECT_EQ(store.requests, 0);
  }
}

// Scheme rules come before the key request; unknown schemes and clear
// defaults pass untouched.
TEST_F(cenc_decrypt, scheme_rules) {
  struct row_t {
    char const* scheme;
    bytes tenc;
    bool with_aux;
    char const* failure;  // null: passes unchanged
  };
  // Each protected row breaks one scheme rule: cenc without aux data, cens with a version 0 tenc,
  // cbc1 with 8-byte IVs, cbcs with per-sample IVs. cbc2 is not handled and passes through.
  row_t const rows[] = {
      {"cenc", orvex_test::tenc_box(0, 0, 8, kid_a), false, "!buckets_empty(fragment_samples.aux_data_.get())"},
      {"cens", orvex_test::tenc_box(0, 0, 8, kid_a), true, "tenc.get_version() == 1"},
      {"cbc1", orvex_test::tenc_box(0, 0, 8, kid_a), true, "tenc.per_sample_iv_size() == 16"},
      {"cbcs", orvex_test::tenc_box(1, 0x19, 8, kid_a), true, "tenc.per_sample_iv_size() == 0"},
      {"cbc2", orvex_test::tenc_box(0, 0, 8, kid_a), true, nullptr},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.scheme);
    store.requests = 0;
    bytes const data = orvex_test::counting_bytes(0, 32);
    trak_t trak = protected_audio_track(
        {make_sinf(*reinterpret_cast<char const(*)[5]>(row.scheme), fourcc("mp4a"), row.tenc)});
    fragment_samples_t fragment = make_fragment({{1, data, row.with_aux ? aux_entry({1, 0}, 8, {}, false) : bytes()}});
    if (row.failure) {
      EXPECT_REFUSED(xfrm_decrypt(context, fragment, trak), ORVEX_500, row.failure);
    } else {
      xfrm_decrypt(context, fragment, trak);
      EXPECT_EQ(all_bytes(fragment.data_.get()), data);
      EXPECT_EQ(get_sample_entry(trak, 1).fourcc_, fourcc("enca"));
    }
    // Every refusal, and the pass-through, happens before any key request.
    EXPECT_EQ(store.requests, 0);
  }

  // Protected scheme, but the defaults say clear.
  bytes_t unprotected;
  // Version 0 tenc laid out as two bytes, then the protected flag 0 and IV size 8, then the kid.
  // The protected flag of 0 marks the samples clear.
  unprotected.full(0, 0).u8(0).u8(0).u8(0).u8(8).u64(kid_a.first).u64(kid_a.second);
  trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), box("tenc", unprotected).v_)});
  fragment_samples_t fragment = make_fragment({{1, bytes(32)}});
  xfrm_decrypt(context, fragment, trak);
  EXPECT_EQ(get_sample_entry(trak, 1).fourcc_, fourcc("enca"));
  EXPECT_EQ(store.requests, 0);
}

// Malformed protected samples: sizes and counts from the file must agree
// with the auxiliary data and cover each sample exactly; a mismatch fails
// when the bytes are read, not with half-decrypted output.
TEST_F(cenc_decrypt, malformed_protected_samples_are_refused) {
  // An 8-byte IV alone: the shortest entry for an 8-byte IV size.
  bytes const iv = bytes_t().u64(1).v_;
  auto with = [](bytes b, bytes_t const& more) {
    b.insert(b.end(), more.v_.begin(), more.v_.end());
    return b;
  };
  struct row_t {
    std::vector<test_sample_t> samples;
    char const* failure;
  };
  // Rows in order: entry shorter than the IV, no room for the count, count 3 with one pair,
  // trailing pairs past the count, 40 clear bytes in a 32-byte sample, a protected size that
  // overflows past the end, and ranges of 22 bytes for 32.
  row_t const rows[] = {
      {{{1, bytes(32), bytes_t().u32(1).v_}}, "'aux_size >= tenc_.per_sample_iv_size_'"},
      {{{1, bytes(32), with(iv, bytes_t().u8(0))}}, "Missing auxiliary information"},
      {{{1, bytes(32), with(iv, bytes_t().u16(3).u16(0).u32(32))}},
       "Subsample count does not match auxiliary information"},
      // The entry is longer than its count says.
      {{{1, bytes(32), with(iv, bytes_t().u16(1).u16(0).u32(32).u16(0).u32(0))}},
       "Subsample count does not match auxiliary information"},
      {{{1, bytes(32), aux_entry({1, 0}, 8, {{40, 0}})}}, "'last - dst >= clear'"},
      {{{1, bytes(32), aux_entry({1, 0}, 8, {{2, 0xFFFFFFFF}, {0, 30}})}}, "'last - dst >= encrypted'"},
      {{{1, bytes(32), aux_entry({1, 0}, 8, {{2, 20}})}}, "Subsample ranges do not cover the sample"},
      // Ranges that run into the next sample.
      {{{1, bytes(16), aux_entry({1, 0}, 8, {{2, 20}})}, {1, bytes(16), iv}},
       "Subsample ranges do not cover the sample"},
      // An entry shorter than the IV, though the data holds enough bytes.
      {{{1, bytes(16), bytes(4)}, {1, bytes(16), iv}}, "Missing auxiliary information"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.failure);
    trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a))});
    fragment_samples_t fragment = make_fragment(row.samples);
    // xfrm_decrypt itself succeeds. The refusal comes from the transform when all_bytes flattens
    // the data.
    xfrm_decrypt(context, fragment, trak);
    EXPECT_REFUSED(all_bytes(fragment.data_.get()), ORVEX_500, row.failure);
  }

  // A group whose records and bytes disagree (the run's own split never
  // makes one, the transform checks it all the same).
  struct group_row_t {
    std::vector<uint32_t> sizes;
    uint64_t data_size;
    std::size_t extra_aux;
    char const* failure;
  };
  // Rows: 16 + 32 = 48 bytes of records over 40 bytes of data, then 16 bytes left over after one
  // 16-byte record, then 4 aux bytes left after the last entry.
  group_row_t const groups[] = {
      {{16, 32}, 40, 0, "'last - dst >= sample.size_'"},
      {{16}, 32, 0, "'dst == last'"},
      {{16}, 16, 4, "'aux_size == 0'"},
  };
  // A tenc and scheme built directly, so xfrm_aes_code_t can be driven without a track.
  tenc_t tenc;
  tenc.is_protected_ = 1;
  tenc.per_sample_iv_size_ = 8;
  sinf_t::schm_t scheme;
  scheme.scheme_type_ = fourcc("cenc");
  for (group_row_t const& row : groups) {
    SCOPED_TRACE(row.failure);
    std::vector<sample_t> samples(row.sizes.size());
    bytes aux;
    for (std::size_t i = 0; i != samples.size(); ++i) {
      samples[i].size_ = row.sizes[i];
      samples[i].aux_size_ = 8;
      aux.insert(aux.end(), iv.begin(), iv.end());
    }
    aux.resize(aux.size() + row.extra_aux);
    bytes const data(row.data_size);
    buckets_ptr_t data_list = buckets_create();
    buckets_push_back(data_list.get(), bucket_heap_create(data.data(), data.size()).release());
    buckets_ptr_t aux_list = buckets_create();
    buckets_push_back(aux_list.get(), bucket_heap_create(aux.data(), aux.size()).release());
    // The transform reports its output size up front. The checks on records, data and aux fire
    // only when read() runs.
    xfrm_aes_code_t code(samples, std::move(data_list), std::move(aux_list),
                         aes_decoder_create(AES_MODE_CTR, uint128_from_bytes(key)), scheme, tenc);
    bytes out(code.size());
    EXPECT_REFUSED(code.read(out.data()), ORVEX_500, row.failure);
  }
}

TEST_F(cenc_decrypt, runs_are_cut_into_groups_of_4_mib) {
  // 3 MiB samples with IV-only entries, so each is protected whole.
  uint32_t const mib3 = 3 << 20;
  trak_t trak = protected_audio_track({make_sinf("cenc", fourcc("mp4a"), orvex_test::tenc_box(0, 0, 8, kid_a))});
  bytes const aux = aux_entry({1, 0}, 8, {}, false);
  fragment_samples_t fragment =
      make_fragment({{1, bytes(mib3), aux}, {1, bytes(mib3), aux}, {1, bytes(mib3), aux}});
  xfrm_decrypt(context, fragment, trak);
  std::vector<uint64_t> sizes;
  // Walks the ring of buckets from the head sentinel, recording one size per output bucket.
  for (bucket_t* b = fragment.data_->head_->next_; b != fragment.data_->head_; b = b->next_)
    sizes.push_back(b->size_);
  // Two buckets of 6 MiB and 3 MiB: the first two samples end up together, the third alone.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{2ull * mib3, mib3}));
}

// adkm: a flag byte, then clear bytes or an IV and PKCS#7-padded blocks.
TEST_F(cenc_decrypt, adkm_samples) {
  bytes_t adaf;
  adaf.full(0, 0).u8(0).u8(0).u8(16);
  // The scheme information is an adkm box with ahdr and adaf children.
  bytes const schi = box("adkm", bytes_t().full(0, 0).add(box("ahdr")).add(box("adaf", adaf))).v_;
  trak_t trak = protected_audio_track({make_sinf("adkm", fourcc("mp4a"), schi)});

  uint128_t const iv{0x0a0b0c0d0e0f1011, 0x1213141516171819};
  bytes const payload = orvex_test::counting_bytes(1, 16);
  bytes blocks = payload;
  // PKCS#7 over a payload of exactly one block adds a whole block of sixteen bytes of value 16.
  blocks.insert(blocks.end(), 16, 16);  // a whole block of padding
  {
    orvex_test::cipher_t cbc(EVP_aes_128_cbc(), key, iv);
    cbc(blocks.data(), blocks.size());
  }
  // Flag 0x80 marks an encrypted sample, followed by the 16-byte IV and the cipher blocks.
  bytes encrypted = {0x80};
  bytes_t iv_bytes;
  iv_bytes.u64(iv.first).u64(iv.second);
  encrypted.insert(encrypted.end(), iv_bytes.v_.begin(), iv_bytes.v_.end());
  encrypted.insert(encrypted.end(), blocks.begin(), blocks.end());
  // Flag 0x00 marks a clear sample, whose flag byte alone is removed: 4 bytes → 3.
  bytes const plain = {0x00, 1, 2, 3};

  fragment_samples_t fragment = make_fragment({{1, plain}, {1, encrypted}});
  xfrm_decrypt(context, fragment, trak);
  bytes expected = {1, 2, 3};
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(all_bytes(fragment.data_.get()), expected);
  EXPECT_EQ(fragment.begin()->size_, 3u);
  // 32 cipher bytes come back as 16, the padding block dropped.
  EXPECT_EQ((fragment.begin() + 1)->size_, 16u);
  EXPECT_EQ(get_sample_entry(trak, 1).fourcc_, fourcc("mp4a"));
  // adkm asks for a CBC decoder, not CTR.
  EXPECT_EQ(store.modes, std::vector<int32_t>{AES_MODE_CBC});
}

// Malformed adkm samples fail while the run is decrypted.
TEST_F(cenc_decrypt, malformed_adkm_samples_are_refused) {
  bytes_t adaf;
  adaf.full(0, 0).u8(0).u8(0).u8(16);
  bytes const schi = box("adkm", bytes_t().full(0, 0).add(box("ahdr")).add(box("adaf", adaf))).v_;
  uint128_t const iv{1, 2};
  // Flag byte, IV and one block that decrypts to `plain`.
  auto encrypted = [&](bytes plain) {
    orvex_test::cipher_t cbc(EVP_aes_128_cbc(), key, iv);
    cbc(plain.data(), plain.size());
    bytes sample = bytes_t().u8(0x80).u64(iv.first).u64(iv.second).v_;
    sample.insert(sample.end(), plain.begin(), plain.end());
    return sample;
  };
  struct row_t {
    bytes sample;
    char const* failure;
  };
  // Rows: empty sample, flag + 15 bytes (under flag + IV), 24 bytes after the IV (not whole
  // blocks), no block after the IV, then padding values 0 and 17, both outside 1 to 16.
  row_t const rows[] = {
      {bytes(), "empty adkm sample"},
      {bytes_t().u8(0x80).zeros(15).v_, "'src_size >= 17'"},
      {bytes_t().u8(0x80).zeros(16 + 24).v_, "'!(src_size & 15)'"},
      {bytes_t().u8(0x80).zeros(16).v_, "'src_size >= 16'"},
      {encrypted(bytes(16, 0)), "'padding >= 1 && padding <= 16'"},
      {encrypted(bytes(16, 17)), "'padding >= 1 && padding <= 16'"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.failure);
    trak_t trak = protected_audio_track({make_sinf("adkm", fourcc("mp4a"), schi)});
    fragment_samples_t fragment = make_fragment({{1, row.sample}});
    EXPECT_REFUSED(xfrm_decrypt(context, fragment, trak), ORVEX_500, row.failure);
  }
}

// ---------------------------------------------------------- loading

namespace {

// ffmpeg's key and key identifier for the encrypted copy.
uint8_t const ffmpeg_key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

orvex_aes_decoder* ffmpeg_key_decoder(void*, int32_t mode, uint8_t const* kid) {
  // The kid expected here is the one passed to ffmpeg below. Any other kid gets no decoder.
  uint8_t const expected[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (std::memcmp(kid, expected, 16) != 0) return nullptr;
  return aes_decoder_create(static_cast<aes_mode_t>(mode), uint128_from_bytes(ffmpeg_key)).release();
}

sample_table_t load_track(mp4_process_context_t& context, std::string const& path, uint32_t track_id) {
  url_t const url(path);
  // The scanner reads the whole file through a file bucket. All samples of the track are loaded
  // over the full time span.
  mp4_scanner_t const scanner(context, buckets_file_create(context, url, 0, UINT64_MAX));
  time_range_t span(0, UINT64_MAX);
  return load_samples(context, scanner, track_id, url, span);
}

}  // namespace

// A copy that ffmpeg encrypted ('cenc', AES-CTR; the video with sub-sample
// ranges, the audio whole) loads back to the clear file's samples when the
// callback has the key, and stays protected when it has none.
TEST(cenc_load, ffmpeg_encrypted_media_loads_back_to_the_clear_samples) {
  orvex_test::temp_dir_t dir;
  std::string const clear_path = std::string(ORVEX_FIXTURES_DIR) + "/av_progressive.mp4";
  std::string const encrypted_path = dir.file("cenc.mp4");
  // Streams are copied unchanged and only encrypted, with a key and kid matching
  // ffmpeg_key_decoder.
  auto const made = orvex_test::run_command(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clear_path, "-map", "0", "-c", "copy",
       "-encryption_scheme", "cenc-aes-ctr", "-encryption_key", "00112233445566778899aabbccddeeff",
       "-encryption_kid", "0102030405060708090a0b0c0d0e0f10", encrypted_path});
  ASSERT_EQ(made.status, 0) << made.output;

  for (uint32_t track_id : {1u, 2u}) {
    SCOPED_TRACE(track_id);
    orvex_test::request_context_t request;
    sample_table_t clear = load_track(request.context_, clear_path, track_id);
    bytes const expected = all_bytes(clear.fragment_samples_.data_.get());

    // With the callback set, load_samples decrypts while loading, and the entry comes back with
    // its original format.
    request.context_.aes_decoder_callback_ = ffmpeg_key_decoder;
    sample_table_t decrypted = load_track(request.context_, encrypted_path, track_id);
    EXPECT_EQ(all_bytes(decrypted.fragment_samples_.data_.get()), expected);
    EXPECT_EQ(get_sample_entry(decrypted.trak_, 1).fourcc_, track_id == 1 ? fourcc("avc1") : fourcc("mp4a"));
    EXPECT_TRUE(get_sample_entry(decrypted.trak_, 1).protection_schemes_.empty());

    // Without a callback, the same load keeps the encrypted bytes and the protected entry.
    request.context_.aes_decoder_callback_ = nullptr;
    sample_table_t locked = load_track(request.context_, encrypted_path, track_id);
    EXPECT_NE(all_bytes(locked.fragment_samples_.data_.get()), expected);
    EXPECT_EQ(get_sample_entry(locked.trak_, 1).fourcc_, track_id == 1 ? fourcc("encv") : fourcc("enca"));
  }
}
