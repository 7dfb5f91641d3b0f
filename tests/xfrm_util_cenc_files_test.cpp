// Common Encryption schemes that ffmpeg does not write ('cbc1', 'cbcs',
// 'cens', 'piff'): the samples of a clear file are encrypted here with
// OpenSSL, as each scheme lays its ranges out, and must decrypt back to the
// clear file's bytes through the context's decoder callback.
#include "xfrm_util.hpp"

#include "mp4_fragment_reader.hpp"
#include "mp4_options.hpp"
#include "mp4_piff.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"

#include "box_builder.hpp"
#include "cenc_test_files.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace orvex;
using bytes = std::vector<uint8_t>;
using ranges_t = std::vector<std::pair<uint16_t, uint32_t>>;

struct clear_track_t {
  sample_table_t table;
  std::vector<bytes> samples;
  uint32_t nal_length = 0;  // 0 for audio
  uint32_t format_ = 0;
};

// Track 1 (AVC) or 2 (AAC) of the clear fixture, or a track of another.
clear_track_t load_clear(mp4_process_context_t& context, uint32_t track_id,
                         std::string const& name = "av_progressive.mp4") {
  bytes const file = orvex_test::temp_dir_t::read_file(ORVEX_FIXTURES_DIR "/" + name);
  buckets_ptr_t input = buckets_create();
  buckets_push_back(input.get(), bucket_heap_create(file.data(), file.size()).release());
  mp4_scanner_t const scanner(context, std::move(input));
  time_range_t span(0, UINT64_MAX);
  clear_track_t track{load_samples(context, scanner, track_id, url_t(), span), {}};
  buckets_ptr_t data = buckets_clone(track.table.fragment_samples_.data_.get());
  for (sample_t const& s : track.table.fragment_samples_) {
    buckets_ptr_t one = buckets_split(data.get(), s.size_);
    bytes& b = track.samples.emplace_back(s.size_);
    if (s.size_ != 0) buckets_flatten(one.get(), b.data());
  }
  auto const* video = dynamic_cast<video_sample_entry_t const*>(&get_sample_entry(track.table.trak_, 1));
  if (video) track.nal_length = video->get_nal_unit_length();
  track.format_ = get_sample_entry(track.table.trak_, 1).fourcc_;
  return track;
}

// One range per NAL unit: slices keep their NAL header and two more bytes
// clear (so that most protected ranges end in a partial block), other units
// stay clear.
ranges_t nal_ranges(bytes const& sample, uint32_t nal_length) {
  ranges_t ranges;
  for (std::size_t p = 0; p < sample.size();) {
    uint32_t n = 0;
    for (uint32_t i = 0; i != nal_length; ++i) n = (n << 8) | sample.at(p + i);
    uint32_t const unit = nal_length + n;
    uint8_t const type = sample.at(p + nal_length) & 0x1f;
    uint32_t const clear = (type >= 1 && type <= 5) ? std::min(unit, nal_length + 3) : unit;
    EXPECT_LE(clear, 0xFFFFu);
    ranges.emplace_back(static_cast<uint16_t>(clear), unit - clear);
    p += unit;
  }
  return ranges;
}

// The ranges a 'cbcs' decryption derives itself when a run has no entries:
// slices clear up to their slice data, other units clear.
std::vector<ranges_t> slice_data_ranges(clear_track_t const& clear) {
  fragment_samples_t copy(clear.table.fragment_samples_.get_base_media_decode_time(),
                          fragment_samples_t::samples_t(clear.table.fragment_samples_.begin(),
                                                        clear.table.fragment_samples_.end()),
                          buckets_clone(clear.table.fragment_samples_.data_.get()), buckets_create());
  create_subsamples(copy, clear.table.trak_);
  std::vector<ranges_t> result;
  for (sample_t const& s : copy) {
    ranges_t& ranges = result.emplace_back();
    for (subs_t::subsample_t const& unit : *s.subsamples_) {
      uint32_t clear_bytes = unit.size_;
      if (unit.codec_specific_parameters_ & 0x20000000) clear_bytes = clear.nal_length + (unit.slice_data_offset_ + 7) / 8;
      ranges.emplace_back(static_cast<uint16_t>(clear_bytes), unit.size_ - clear_bytes);
    }
  }
  return result;
}

struct scheme_t {
  char type[5];
  uint8_t tenc_version;
  uint8_t pattern;  // crypt:skip nibbles
  uint8_t iv_size;  // 0: the constant IV
  bool entries;     // whether the run carries auxiliary entries
};

bytes const constant_iv = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                           0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};

// Encrypts one sample in place as the scheme does: CTR one stream over the
// protected bytes ('cenc', 'piff'; 'cens' over the pattern's blocks), 'cbc1'
// one chain, 'cbcs' a chain per range from the IV; CBC leaves a trailing
// partial block clear. No ranges: the whole sample is one protected range.
void encrypt(bytes& sample, scheme_t const& scheme, ranges_t ranges, uint128_t iv) {
  uint8_t key[16];
  uint128_to_bytes(orvex_test::cenc_key, key);
  bool const ctr = scheme_to_aes_mode(fourcc(scheme.type)) == AES_MODE_CTR;
  bool const cbcs = std::string(scheme.type) == "cbcs";
  uint64_t const crypt = scheme.pattern >> 4, skip = scheme.pattern & 15;
  if (ranges.empty()) ranges.emplace_back(0, static_cast<uint32_t>(sample.size()));
  auto chain = std::make_unique<orvex_test::cipher_t>(ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc(), key, iv);
  uint8_t* p = sample.data();
  for (auto [clear, protected_bytes] : ranges) {
    p += clear;
    if (cbcs) chain = std::make_unique<orvex_test::cipher_t>(EVP_aes_128_cbc(), key, iv);
    uint8_t* q = p;
    for (uint64_t n = protected_bytes; n != 0;) {
      uint64_t const whole = n & ~uint64_t{15};
      uint64_t const code = skip == 0 ? (ctr ? n : whole) : std::min(16 * crypt, whole);
      if (code != 0) (*chain)(q, code);
      uint64_t const pass = skip == 0 ? n - code : std::min(16 * skip, n - code);
      q += code + pass;
      n -= code + pass;
    }
    p += protected_bytes;
  }
}

bytes aux_entry(uint128_t iv, uint8_t iv_size, ranges_t const& ranges) {
  bytes_t b;
  if (iv_size >= 8) b.u64(iv.first);
  if (iv_size == 16) b.u64(iv.second);
  if (!ranges.empty()) {
    b.u16(ranges.size());
    for (auto [c, p] : ranges) b.u16(c).u32(p);
  }
  return b.v_;
}

// The scheme information of a protected entry: a tenc box, or for 'piff'
// its uuid form.
bytes scheme_information(scheme_t const& scheme) {
  bytes tenc = orvex_test::tenc_box(scheme.tenc_version, scheme.pattern, scheme.iv_size, orvex_test::cenc_kid,
                                    scheme.iv_size == 0 ? constant_iv : bytes());
  if (std::string(scheme.type) != "piff") return tenc;
  bytes_t piff;
  piff.v_.assign(tenc.begin() + 8, tenc.end());
  return uuid_box(mp4_uuid_piff_tenc.first, mp4_uuid_piff_tenc.second, piff).v_;
}

// The clear track with its first entry under the scheme.
trak_t protected_track(clear_track_t const& clear, scheme_t const& scheme) {
  trak_t trak = clear.table.trak_;
  auto& entries = trak.mdia_.minf_.stbl_.stsd_.sample_entries_;
  std::shared_ptr<sample_entry_t> entry(entries.at(0)->clone());
  sinf_t sinf;
  sinf.original_format_ = entry->fourcc_;
  sinf.schm_.scheme_type_ = fourcc(scheme.type);
  sinf.schi_ = scheme_information(scheme);
  entry->fourcc_ = fourcc(trak.mdia_.hdlr_.handler_type_ == fourcc("vide") ? "encv" : "enca");
  entry->protection_schemes_.push_back(sinf);
  entries.at(0) = entry;
  return trak;
}

// A protected copy of the clear track: its entry under the scheme, its
// samples encrypted, with entries when the scheme carries them.
sample_table_t protect(clear_track_t const& clear, scheme_t const& scheme, bool derived_ranges) {
  trak_t trak = protected_track(clear, scheme);

  std::vector<ranges_t> const derived = derived_ranges ? slice_data_ranges(clear) : std::vector<ranges_t>();
  fragment_samples_t::samples_t records(clear.table.fragment_samples_.begin(), clear.table.fragment_samples_.end());
  buckets_ptr_t data = buckets_create();
  buckets_ptr_t aux = buckets_create();
  uint64_t aux_pos = 0;
  for (std::size_t i = 0; i != records.size(); ++i) {
    // An 8-byte IV fills the high half; the low half counts blocks.
    uint128_t const iv = scheme.iv_size == 0   ? uint128_from_bytes(constant_iv.data())
                         : scheme.iv_size == 8 ? uint128_t{i + 1, 0}
                                               : uint128_t{i + 1, ~uint64_t(i)};
    ranges_t const ranges = derived_ranges    ? derived[i]
                            : clear.nal_length ? nal_ranges(clear.samples[i], clear.nal_length)
                                               : ranges_t();
    bytes sample = clear.samples[i];
    encrypt(sample, scheme, ranges, iv);
    buckets_push_back(data.get(), bucket_heap_create(sample.data(), sample.size()).release());
    if (scheme.entries) {
      bytes const entry_bytes = aux_entry(iv, scheme.iv_size, ranges);
      records[i].aux_pos_ = aux_pos;
      records[i].aux_size_ = static_cast<uint32_t>(entry_bytes.size());
      aux_pos += entry_bytes.size();
      if (!entry_bytes.empty())
        buckets_push_back(aux.get(), bucket_heap_create(entry_bytes.data(), entry_bytes.size()).release());
    }
  }
  return sample_table_t(std::move(trak), fragment_samples_t(clear.table.fragment_samples_.get_base_media_decode_time(),
                                                            std::move(records), std::move(data), std::move(aux)));
}

std::vector<bytes> sample_bytes(fragment_samples_t& samples) {
  std::vector<bytes> result;
  buckets_ptr_t data = buckets_clone(samples.data_.get());
  for (sample_t const& s : samples) {
    buckets_ptr_t one = buckets_split(data.get(), s.size_);
    bytes& b = result.emplace_back(s.size_);
    if (s.size_ != 0) buckets_flatten(one.get(), b.data());
  }
  return result;
}

// "" when the samples are equal, else where the first difference lies.
std::string difference(std::vector<bytes> const& got, std::vector<bytes> const& want) {
  if (got.size() != want.size()) return "sample count " + std::to_string(got.size());
  for (std::size_t i = 0; i != got.size(); ++i) {
    if (got[i] == want[i]) continue;
    auto const at = std::mismatch(got[i].begin(), got[i].end(), want[i].begin(), want[i].end());
    return "sample " + std::to_string(i) + " of " + std::to_string(want[i].size()) + " bytes, byte " +
           std::to_string(at.first - got[i].begin());
  }
  return "";
}

TEST(cenc_files, schemes_over_a_clear_file_decrypt_to_it) {
  scheme_t const schemes[] = {
      {"cbc1", 0, 0x00, 16, true},
      {"cbcs", 1, 0x19, 0, true},  // constant IV, entries with ranges only
      {"cbcs", 1, 0x19, 0, false},  // no entries: ranges found in the samples
      {"cbcs", 1, 0x00, 0, true},  // no pattern: whole blocks
      {"cens", 1, 0x19, 8, true},
      {"cenc", 0, 0x00, 16, true},
      {"piff", 0, 0x00, 8, true},  // PIFF's uuid form of the tenc box
  };
  orvex_test::request_context_t request;
  clear_track_t const tracks[] = {load_clear(request.context_, 1), load_clear(request.context_, 2)};
  for (clear_track_t const& clear : tracks) {
    for (scheme_t const& scheme : schemes) {
      SCOPED_TRACE(std::string(scheme.type) + (clear.nal_length ? " video" : " audio") +
                   (scheme.entries ? "" : " without entries"));
      sample_table_t table = protect(clear, scheme, clear.nal_length && !scheme.entries);
      std::vector<bytes> const encrypted = sample_bytes(table.fragment_samples_);
      ASSERT_EQ(encrypted.size(), clear.samples.size());
      EXPECT_NE(difference(encrypted, clear.samples), "");

      orvex_test::cenc_key_store_t keys;
      keys.install(request.context_);
      xfrm_decrypt(request.context_, table.fragment_samples_, table.trak_);
      EXPECT_EQ(keys.requests_, 1);
      EXPECT_EQ(difference(sample_bytes(table.fragment_samples_), clear.samples), "");
      sample_entry_t const& entry = get_sample_entry(table.trak_, 1);
      EXPECT_EQ(entry.fourcc_, fourcc(clear.nal_length ? "avc1" : "mp4a"));
      EXPECT_TRUE(entry.protection_schemes_.empty());
    }
  }
}

// A 'cenc' run counted as PIFF clears each NAL unit's length and header
// byte only, whatever the unit; the entries so made decrypt a 'piff' run.
TEST(cenc_files, piff_entries_protect_every_nal_unit_after_its_header) {
  orvex_test::request_context_t request;
  clear_track_t const clear = load_clear(request.context_, 1);
  scheme_t const cenc = {"cenc", 0, 0, 8, false};
  sample_table_t table = protect(clear, cenc, false);
  // The entries are made over the clear bytes; only their layout is used.
  table.fragment_samples_.data_ = buckets_clone(clear.table.fragment_samples_.data_.get());
  output_options_t options(true);
  options.piff_ = true;
  uint128_t iv{0x100, 0};
  create_aux_info(table.trak_, table.fragment_samples_, iv, options);

  std::vector<bytes> const samples = sample_bytes(table.fragment_samples_);
  bytes const aux = [&] {
    bytes b(buckets_size(table.fragment_samples_.aux_data_.get()));
    buckets_flatten(table.fragment_samples_.aux_data_.get(), b.data());
    return b;
  }();
  buckets_ptr_t encrypted = buckets_create();
  std::size_t i = 0;
  for (sample_t const& s : table.fragment_samples_) {
    cenc_sample_auxiliary_data_format_i const entry(aux.data() + s.aux_pos_, s.aux_size_, 8);
    ranges_t ranges;
    for (uint16_t k = 0; k != entry.size(); ++k) ranges.emplace_back(entry[k].bytes_of_clear_data_, entry[k].bytes_of_protected_data_);
    ranges_t const units = nal_ranges(samples[i], clear.nal_length);
    ASSERT_EQ(ranges.size(), units.size()) << i;
    for (std::size_t k = 0; k != ranges.size(); ++k) {
      EXPECT_EQ(ranges[k].first, clear.nal_length + 1);
      EXPECT_EQ(ranges[k].first + ranges[k].second, units[k].first + units[k].second);
    }
    bytes sample = samples[i++];
    encrypt(sample, cenc, ranges, entry.get_iv());
    buckets_push_back(encrypted.get(), bucket_heap_create(sample.data(), sample.size()).release());
  }
  table.fragment_samples_.data_ = std::move(encrypted);
  sample_entry_t& entry = get_sample_entry(table.trak_, 1);
  entry.protection_schemes_[0].schm_.scheme_type_ = fourcc("piff");
  entry.protection_schemes_[0].schi_ = scheme_information({"piff", 0, 0, 8, true});

  orvex_test::cenc_key_store_t keys;
  keys.install(request.context_);
  xfrm_decrypt(request.context_, table.fragment_samples_, table.trak_);
  EXPECT_EQ(difference(sample_bytes(table.fragment_samples_), clear.samples), "");
}

// Entries made for VP9 and AV1 samples cover each sample and protect VP9
// frames and AV1 tile data in whole blocks; a VP9 sample with a superframe
// index is refused, its index having no header to keep clear.
TEST(cenc_files, vp9_and_av1_entries) {
  struct row_t {
    char const* fixture;
    scheme_t scheme;
    bool refused;
  };
  row_t const rows[] = {
      {"vp9_p2.mp4", {"cenc", 0, 0, 8, false}, false},
      {"vp9_p0.mp4", {"cenc", 0, 0, 8, false}, true},  // two samples are superframes
      {"av1_aom.mp4", {"cenc", 0, 0, 8, false}, false},
      {"av1_aom.mp4", {"cbcs", 1, 0x19, 0, false}, false},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(std::string(row.fixture) + " " + row.scheme.type);
    orvex_test::request_context_t request;
    clear_track_t const clear = load_clear(request.context_, 1, row.fixture);
    trak_t const trak = protected_track(clear, row.scheme);
    fragment_samples_t fragment(0, fragment_samples_t::samples_t(clear.table.fragment_samples_.begin(),
                                                                 clear.table.fragment_samples_.end()),
                                buckets_clone(clear.table.fragment_samples_.data_.get()), buckets_create());
    uint128_t iv{1, 0};
    if (row.refused) {
      expect_check_failure([&] { create_aux_info(trak, fragment, iv, output_options_t(false)); },
                                       "subsample.slice_data_offset_", "orvex::create_aux_info");
      continue;
    }
    create_aux_info(trak, fragment, iv, output_options_t(false));
    bytes aux(buckets_size(fragment.aux_data_.get()));
    buckets_flatten(fragment.aux_data_.get(), aux.data());
    uint64_t protected_total = 0;
    for (sample_t const& s : fragment) {
      cenc_sample_auxiliary_data_format_i const entry(aux.data() + s.aux_pos_, s.aux_size_, row.scheme.iv_size);
      ASSERT_NE(entry.size(), 0u);
      uint64_t covered = 0;
      for (uint16_t k = 0; k != entry.size(); ++k) {
        auto const range = entry[k];
        EXPECT_EQ(range.bytes_of_protected_data_ % 16, 0u);
        covered += range.bytes_of_clear_data_ + uint64_t{range.bytes_of_protected_data_};
        protected_total += range.bytes_of_protected_data_;
      }
      EXPECT_EQ(covered, s.size_);
    }
    EXPECT_GT(protected_total, 0u);
  }
}

}  // namespace
