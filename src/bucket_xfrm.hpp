// Decryption of Common Encryption samples as lazy bucket transforms: a
// run's bytes become transform buckets that decrypt a group of samples when
// first read.
#pragma once

#include "mp4_full_sample.hpp"
#include "mp4_io.hpp"
#include "output_bucket.hpp"

#include <cstdint>
#include <memory>
#include <vector>

struct orvex_aes_decoder;

namespace orvex {

struct fragment_samples_t;

// The clear bytes of one group of protected samples. Every auxiliary entry
// is checked against its sample (IV, sub-sample count, ranges that cover the
// sample exactly) before any byte is decrypted. Reading twice gives the same
// bytes.
struct xfrm_aes_code_t final : xfrm_func_t {
  xfrm_aes_code_t(std::vector<sample_t> samples, buckets_ptr_t data, buckets_ptr_t aux_data,
                  std::shared_ptr<orvex_aes_decoder> decoder, sinf_t::schm_t scheme,
                  tenc_t tenc);

  uint64_t size() override;
  int32_t read(uint8_t* buffer) override;
  // Decrypts n bytes at p in place, in the scheme's pattern when it has one.
  // A CBC range keeps a trailing partial block clear.
  void encode(uint8_t* p, uint64_t n);

  std::vector<sample_t> samples_;
  buckets_ptr_t data_;
  buckets_ptr_t aux_data_;
  std::shared_ptr<orvex_aes_decoder> decoder_;
  sinf_t::schm_t scheme_;
  tenc_t tenc_;
};

// Replaces the run's bytes by transform buckets over groups of about 4 MiB
// and clears the samples' auxiliary positions and sizes (the entries move
// into the transforms).
void bucket_xfrm_decrypt_cenc(fragment_samples_t& run, std::shared_ptr<orvex_aes_decoder> decoder,
                              sinf_t::schm_t const& scheme, tenc_t const& tenc);

}  // namespace orvex
