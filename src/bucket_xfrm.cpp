/*
 * Decrypts groups of Common Encryption samples lazily. bucket_xfrm_decrypt_cenc cuts a run into
 * groups, each with its own bytes and auxiliary entries, and wraps each group in an
 * xfrm_aes_code_t held by a transform bucket. When that bucket is read, read checks every
 * auxiliary entry against its sample and records its IV and sub-sample list. It then lays the
 * group's bytes into the caller's buffer and decrypts them in place through encode. One decoder is
 * shared by all groups of a run; its IV is set again at each sample, and for cbcs at each
 * sub-sample, so a group's result does not depend on what was decoded before.
 */
#include "bucket_xfrm.hpp"

#include "mp4_aes_openssl.hpp"
#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_piff.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvex {
namespace {

// A group closes once its byte count reaches this; the sample that reaches it stays in the group,
// so a group can be larger.
constexpr uint64_t group_size_limit = 0x400000;

// One sample's decryption, read from its auxiliary entry before anything is
// decrypted.
struct sample_key_t {
  // The sample's own IV, or the tenc's constant IV when samples carry none.
  uint128_t iv_;
  uint8_t const* subsamples_;  // count pairs of u16 clear, u32 protected
  // Zero means the whole sample is decrypted as one range.
  uint16_t count_;
};

// The constant IV of a tenc, zero-padded to 16 bytes.
uint128_t constant_iv(tenc_t const& tenc) {
  // Zeroed first, so a shorter constant IV is padded with zeros; bytes past 16 are ignored.
  uint8_t block[16] = {};
  std::memcpy(block, tenc.constant_iv_.data(), std::min<std::size_t>(tenc.constant_iv_.size(), 16));
  return read_128(block);
}

}  // namespace

xfrm_aes_code_t::xfrm_aes_code_t(std::vector<sample_t> samples, buckets_ptr_t data,
                                 buckets_ptr_t aux_data,
                                 std::shared_ptr<orvex_aes_decoder> decoder,
                                 sinf_t::schm_t scheme, tenc_t tenc)
    : samples_(std::move(samples)),
      data_(std::move(data)),
      aux_data_(std::move(aux_data)),
      decoder_(std::move(decoder)),
      scheme_(std::move(scheme)),
      tenc_(std::move(tenc)) {
  // An IV must fit the 128-bit value that sample_key_t holds.
  ORVEX_CHECK(tenc_.per_sample_iv_size_ <= 16);
}

// Decryption works in place and keeps every length, so the clear size equals the encrypted size.
uint64_t xfrm_aes_code_t::size() { return buckets_size(data_.get()); }

int32_t xfrm_aes_code_t::read(uint8_t* buffer) {
  char const* const function = "orvex::xfrm_aes_code_t::read";
  uint64_t const data_size = size();
  uint64_t aux_size = buckets_size(aux_data_.get());
  uint8_t const* aux = aux_size != 0 ? buckets_flatten(aux_data_.get()) : nullptr;
  bool const constant = tenc_.is_protected_ && tenc_.per_sample_iv_size_ == 0;
  uint128_t const fixed_iv = constant ? constant_iv(tenc_) : uint128_t{0, 0};

  // Every entry is checked against its sample first: the sizes and counts
  // come from the file, and a mismatch must not leave half a group
  // decrypted. dst walks the buffer as decryption will.
  uint8_t const iv_size = tenc_.per_sample_iv_size_;
  // The buffer must hold size() bytes; every range check below is made against this end.
  uint8_t const* const last = buffer + data_size;
  uint8_t const* dst = buffer;
  std::vector<sample_key_t> keys;
  keys.reserve(samples_.size());
  for (sample_t const& sample : samples_) {
    ORVEX_CHECK_IN(aux_size >= tenc_.per_sample_iv_size_, function);
    uint64_t count = 0;
    if (sample.aux_size_ <= iv_size) {
      // The entry is the IV alone, and it is whole.
      ORVEX_CHECK_IN(sample.aux_size_ == iv_size && "Missing auxiliary information", function);
    } else {
      ORVEX_CHECK_IN(aux_size - iv_size >= 2 && "Missing auxiliary information", function);
      count = read_16(aux + iv_size);
      // count comes from 16 bits, so 6 * count cannot overflow; the pairs must fit in what is left
      // of the flattened entries.
      ORVEX_CHECK_IN(aux_size - iv_size - 2 >= 6 * count && "Subsample count does not match auxiliary information",
                     function);
      // The entry's own size agrees with its count too.
      ORVEX_CHECK_IN(sample.aux_size_ == iv_size + 2 + 6 * count &&
                         "Subsample count does not match auxiliary information",
                     function);
    }
    if (count == 0) {
      // No ranges (an empty list included): the whole sample is protected.
      ORVEX_CHECK_IN(last - dst >= sample.size_, function);
      dst += sample.size_;
    } else {
      uint8_t const* const sample_start = dst;
      // The size check above makes the pairs end exactly at the entry's end; with iv_size 8 and
      // count 2 the entry is 8 + 2 + 12 = 22 bytes.
      for (uint8_t const* pair = aux + iv_size + 2; pair != aux + sample.aux_size_; pair += 6) {
        uint16_t const clear = read_16(pair);
        ORVEX_CHECK_IN(last - dst >= clear, function);
        dst += clear;
        uint32_t const encrypted = read_32(pair + 2);
        ORVEX_CHECK_IN(last - dst >= encrypted, function);
        dst += encrypted;
      }
      ORVEX_CHECK_IN(static_cast<uint64_t>(dst - sample_start) == sample.size_ &&
                         "Subsample ranges do not cover the sample",
                     function);
    }
    cenc_sample_auxiliary_data_format_i const entry(aux, sample.aux_size_, iv_size);
    // The IV comes from the entry unless the tenc fixes one for every sample.
    sample_key_t key{constant ? fixed_iv : entry.get_iv(), nullptr, entry.size()};
    if (key.count_ != 0) key.subsamples_ = aux + iv_size + 2;
    keys.push_back(key);
    aux += sample.aux_size_;
    aux_size -= sample.aux_size_;
  }
  // The samples must cover the data exactly and use up every auxiliary byte; anything left over is
  // refused.
  ORVEX_CHECK_IN(dst == last, function);
  ORVEX_CHECK_IN(aux_size == 0, function);

  // Decryption starts only once every entry has passed its checks.
  buckets_flatten(data_.get(), buffer);
  uint8_t* out = buffer;
  bool const cbcs = scheme_.scheme_type_ == fourcc("cbcs");
  for (std::size_t s = 0; s != samples_.size(); ++s) {
    sample_key_t const& key = keys[s];
    decoder_->set_iv(key.iv_);
    // Without sub-samples the sample is one protected range, decrypted under one IV.
    if (key.count_ == 0) {
      encode(out, samples_[s].size_);
      out += samples_[s].size_;
      continue;
    }
    for (uint16_t i = 0; i != key.count_; ++i) {
      uint8_t const* pair = key.subsamples_ + 6 * i;
      // cbcs starts every sub-sample's chain from the sample's IV.
      if (cbcs) decoder_->set_iv(key.iv_);
      // The clear bytes of each pair are skipped and left untouched.
      out += read_16(pair);
      uint32_t const encrypted = read_32(pair + 2);
      encode(out, encrypted);
      out += encrypted;
    }
  }
  return 0;
}

// With a skip pattern, crypt_byte_block blocks are decrypted and skip_byte_block blocks passed
// over, until n is used up. With crypt 1, skip 9 and n = 200, bytes 0–15 and 160–175 are
// decrypted. The last 24 bytes fall into a skip, and any tail shorter than 16 stays clear.
void xfrm_aes_code_t::encode(uint8_t* p, uint64_t n) {
  if (n == 0) return;
  // CBC works on whole blocks; a trailing partial block is left clear.
  bool const cbc = scheme_to_aes_mode(scheme_.scheme_type_) == AES_MODE_CBC;
  if (tenc_.skip_byte_block_ == 0) {
    // Without a pattern, CTR decrypts every byte; CBC rounds down to whole blocks, so n = 40
    // decrypts 32.
    uint64_t const m = cbc ? n & ~uint64_t{15} : n;
    if (m != 0) decoder_->code(p, p, m);
    return;
  }
  uint64_t const crypt_byte_block = tenc_.crypt_byte_block_;
  // A pattern that skips but never decrypts would leave every byte clear, so it is refused.
  ORVEX_CHECK(crypt_byte_block);
  uint64_t const skip = 16 * uint64_t{tenc_.skip_byte_block_};
  while (n != 0) {
    uint64_t const crypt = 16 * std::min(crypt_byte_block, n / 16);
    if (crypt != 0) decoder_->code(p, p, crypt);
    p += crypt;
    n -= crypt;
    uint64_t const pass = std::min(skip, n);
    p += pass;
    n -= pass;
  }
}

// Each group takes at least one sample, so the loop always moves forward. With samples of 3 MiB
// each, a group takes two: after the first, the count is still below the limit.
void bucket_xfrm_decrypt_cenc(fragment_samples_t& run, std::shared_ptr<orvex_aes_decoder> decoder,
                              sinf_t::schm_t const& scheme, tenc_t const& tenc) {
  buckets_ptr_t transformed = buckets_create();
  auto first = run.begin();
  while (first != run.end()) {
    uint64_t bytes = 0;
    uint64_t aux_bytes = 0;
    auto last = first;
    while (last != run.end() && bytes < group_size_limit) {
      bytes += last->size_;
      aux_bytes += last->aux_size_;
      ++last;
    }
    // The group's byte and auxiliary counts are split off the run's lists in sample order, so the
    // two stay in step.
    buckets_ptr_t data = buckets_split(run.data_.get(), bytes);
    buckets_ptr_t aux = buckets_split(run.aux_data_.get(), aux_bytes);
    auto code = std::make_shared<xfrm_aes_code_t>(std::vector<sample_t>(first, last), std::move(data),
                                                  std::move(aux), decoder, scheme, tenc);
    buckets_push_back(transformed.get(), bucket_t::xfrm_create(0, bytes, std::move(code)).release());
    first = last;
  }
  run.data_ = std::move(transformed);
  // The entries now live in the transforms, so the samples point at none.
  for (sample_t& sample : run) {
    sample.aux_pos_ = 0;
    sample.aux_size_ = 0;
  }
}

}  // namespace orvex
