// Protection boxes: the scheme information of a protected sample entry
// (sinf with frma, schm, schi and tenc, or adkm), the per-sample auxiliary
// information of Common Encryption (saiz, saio, senc) with the PIFF uuid
// forms, and the byte format of one sample's auxiliary entry.
#pragma once

#include "mp4_io.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_util.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct frma_i : leaf_i {
  explicit frma_i(box_t const& box);
  // ovc1 reads as vc-1 and owma as "wma ".
  uint32_t get_original_format() const;
};

struct schm_i : leaf_i {
  explicit schm_i(box_t const& box);
  uint32_t get_scheme_type() const { return read_32(data_ + 4); }
  uint16_t get_scheme_version_major() const { return read_16(data_ + 8); }
  uint16_t get_scheme_version_minor() const { return read_16(data_ + 10); }
};

// Scheme information: at most one adkm and one tenc (or PIFF tenc uuid).
struct schi_i : container_i {
  schi_i(uint8_t const* data, uint64_t size);
  box_iterator adkm_, tenc_;
};

// Track encryption defaults, or their PIFF uuid form.
struct tenc_i : leaf_i {
  explicit tenc_i(box_t const& box);
  uint8_t get_crypt_byte_block() const { return get_version() ? data_[5] >> 4 : 0; }
  uint8_t get_skip_byte_block() const { return get_version() ? data_[5] & 15 : 0; }
  uint8_t is_protected() const { return data_[6]; }
  // 0, 8 or 16; anything else is refused.
  uint8_t per_sample_iv_size() const;
  uint128_t get_default_kid() const { return read_128(data_ + 8); }
  // Only for a protected entry with per-sample IV size 0: 8 or 16, and the
  // bytes from offset 25, which the payload must hold.
  uint8_t constant_iv_size() const;
  std::vector<uint8_t> constant_iv() const;
};

// The per-sample IV size of a scheme's track encryption box: the schi must
// hold a tenc, whose IV size is checked.
uint8_t get_per_sample_iv_size(sinf_t const& sinf);

// adaf of an adkm scheme: the IV size at byte 6.
struct adaf_i : leaf_i {
  explicit adaf_i(box_t const& box);
  uint8_t get_iv_size() const { return data_[6]; }
};

// adkm scheme information: exactly one ahdr and one adaf after the version
// and flags.
struct adkm_i : container_i {
  explicit adkm_i(box_t const& box);
  box_iterator ahdr_, adaf_;
};

uint64_t cenc_sample_auxiliary_data_format_size(cenc_sample_auxiliary_data_format_t const& entry,
                                                uint8_t iv_size, uint32_t flags);
void cenc_sample_auxiliary_data_format_write(cenc_sample_auxiliary_data_format_t const& entry,
                                             memory_writer& writer, uint8_t iv_size,
                                             uint32_t flags);

// A validating view over one serialised auxiliary entry: the IV, then either
// nothing or a count and exactly that many (clear, protected) pairs.
struct cenc_sample_auxiliary_data_format_i {
  cenc_sample_auxiliary_data_format_i(uint8_t const* data, uint64_t size, uint8_t iv_size);
  uint128_t get_iv() const;
  uint16_t size() const { return subsample_count_; }
  cenc_sample_auxiliary_data_format_t::subsample_t operator[](uint16_t i) const;
  uint8_t const* data_;
  uint8_t iv_size_;
  uint16_t subsample_count_;
};

struct senc_i : leaf_i {
  senc_i(box_t const& box, uint8_t per_sample_iv_size);
  uint32_t size() const { return sample_count_; }
  uint8_t per_sample_iv_size_;
  uint32_t flags_;
  uint32_t sample_count_;
};

// A saiz and saio pair.
struct sample_aux_i {
  sample_aux_i(box_t const& saio, box_t const& saiz);
  uint64_t get_offset(uint32_t i) const {
    return saio_version_ ? read_64(saio_ + 8 * i) : read_32(saio_ + 4 * i);
  }
  uint8_t get_size(uint32_t i) const { return default_sample_info_size_ ? default_sample_info_size_ : saiz_[i]; }
  uint8_t const* saio_;
  uint8_t const* saiz_;
  uint8_t saio_version_;
  uint8_t saiz_version_;
  uint32_t offsets_;
  uint8_t default_sample_info_size_;
  uint32_t samples_;
};

// Where the first sample's auxiliary bytes lie: the saio's one offset plus
// `base`. Positions come from input: the last one must not wrap past 64 bits
// and point back into the file.
inline uint64_t sample_aux_start(sample_aux_i const& aux, uint64_t base = 0) {
  uint64_t const offset = aux.get_offset(0);
  ORVEX_PARSE_CHECK_IN(offset <= UINT64_MAX - base && UINT64_MAX - (offset + base) >= 255ull * aux.samples_ &&
                       "Invalid saio box",
                       "orvex::set_sample_aux_info");
  return offset + base;
}

// Stores each sample's auxiliary position and size (aux_pos_, aux_size_) in
// the records [first, last): the single saio offset plus base plus the sizes
// before it. A saiz that counts more samples than the records is refused.
template <typename It>
void set_sample_aux_info(sample_aux_i const& aux, It first, It last, uint64_t base) {
  ORVEX_PARSE_CHECK_IN(aux.samples_ <= static_cast<uint64_t>(last - first) && "Invalid saiz box",
                       "orvex::set_sample_aux_info");
  uint64_t pos = sample_aux_start(aux, base);
  for (uint32_t i = 0; i != aux.samples_; ++i, ++first) {
    uint8_t const size = aux.get_size(i);
    first->aux_pos_ = pos;
    first->aux_size_ = size;
    pos += size;
  }
}

// 2 (CBC) for adkm, cbc1 and cbcs; 1 (CTR) for cenc, cens and piff; else 0.
uint32_t scheme_to_aes_mode(uint32_t scheme_type);

// Writers; each checks that it wrote exactly what its size function says.
uint64_t dash_senc_size(ftyp_t const& mp4_writer, senc_t const& senc);
void dash_senc_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer);
uint64_t piff_senc_size(ftyp_t const& mp4_writer, senc_t const& senc);
void piff_senc_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer);
uint64_t saiz_size(ftyp_t const& mp4_writer, senc_t const& senc);
void saiz_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer);
uint64_t saio_size(ftyp_t const& mp4_writer, senc_t const& senc);
void saio_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer);
uint64_t sinf_size(ftyp_t const& mp4_writer, sinf_t const& sinf);
void sinf_write(ftyp_t const& mp4_writer, sinf_t const& sinf, memory_writer& writer);

}  // namespace orvex
