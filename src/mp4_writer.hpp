// The box writer: size and write functions for every box of the media
// model, and the brand context (`ftyp_t`) that decides which optional boxes
// appear. Each write function writes its box at the writer's position and
// checks that it wrote exactly what its size function predicted.
#pragma once

#include "mp4_memory_writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct ftyp_i;
struct emsg_t;
struct meta_t;
struct moof_t;
struct moov_t;
struct prft_t;
struct subs_t;
struct trak_t;

// File type or segment type box in memory; also the writers' brand context.
struct ftyp_t {
  ftyp_t() = default;
  explicit ftyp_t(ftyp_i const& ftyp);

  // Sets both and appends the brand to the compatible brands (even twice).
  void set_major_brand(uint32_t brand, uint32_t minor_version);

  uint32_t major_brand_ = 0;
  uint32_t minor_version_ = 0;
  std::vector<uint32_t> compatible_brands_;
};

// True when the code is the major brand or one of the compatible brands.
bool has_brand(ftyp_t const& mp4_writer, uint32_t brand);

// The ftyp box, or ftyp and the padding 'free' box that ends on the next
// multiple of 64 (the writer must start at position 0 for the two to agree).
uint64_t ftyp_size(ftyp_t const& mp4_writer, bool pad);
void ftyp_write(ftyp_t const& mp4_writer, memory_writer& writer, bool pad);
// The file type body under any box type ('ftyp', 'styp').
void brand_box_write(uint32_t type, ftyp_t const& ftyp, memory_writer& writer);

// ------------------------------------------------------------ movie and track

uint64_t moov_size(ftyp_t const& mp4_writer, moov_t const& moov);
void moov_write(ftyp_t const& mp4_writer, moov_t const& moov, memory_writer& writer);
uint64_t trak_size(ftyp_t const& mp4_writer, trak_t const& trak);
void trak_write(ftyp_t const& mp4_writer, trak_t const& trak, memory_writer& writer);
uint64_t meta_size(ftyp_t const& mp4_writer, meta_t const& meta);
void meta_write(ftyp_t const& mp4_writer, meta_t const& meta, memory_writer& writer);
// The sub-sample information box of a sample table or a track fragment.
uint64_t subs_size(ftyp_t const& mp4_writer, subs_t const& subs);
void subs_write(ftyp_t const& mp4_writer, subs_t const& subs, memory_writer& writer);

// ------------------------------------------------------------ fragments

uint64_t moof_size(ftyp_t const& mp4_writer, moof_t const& moof);
void moof_write(ftyp_t const& mp4_writer, moof_t const& moof, memory_writer& writer);

// The size of an event message box of version 0 or 1.
uint64_t emsg_size(emsg_t const& emsg, int version);
// A version-0 event message relative to the fragment's decode time; times
// that do not fit 32 bits are first brought to a smaller timescale.
void emsg_write0(emsg_t const& emsg, memory_writer& writer, uint64_t base_media_decode_time);
// Brings a delta and a duration (UINT64_MAX: unknown) in `timescale` units
// to the smallest timescale that keeps them exact, then halves all three
// until the duration fits below 0xFFFFFFFF.
void reduce_emsg(uint64_t& presentation_time_delta, uint64_t& event_duration,
                 uint32_t& timescale);

// Always version 1, 32 bytes.
uint64_t prft_size(prft_t const& prft);
void prft_write(prft_t const& prft, memory_writer& writer);

// A segment index as the fragment pipeline fills it.
struct sidx_t {
  struct reference_t {
    uint32_t size_;      // referenced_size << 1 | reference_type
    uint32_t duration_;  // subsegment_duration
    uint32_t sap_;       // starts_with_SAP | SAP_type << 1 | SAP_delta_time << 4
  };
  uint32_t reference_id_ = 0;
  uint32_t timescale_ = 0;
  uint64_t earliest_presentation_time_ = 0;
  uint64_t first_offset_ = 0;
  std::vector<reference_t> references_;
};

uint64_t sidx_size(sidx_t const& sidx);
void sidx_write(sidx_t const& sidx, memory_writer& writer);

struct vttc_i;

// A WebVTT cue box.
struct vttc_t {
  vttc_t() = default;
  // The cue of a cue box view (vtt_util): 'payl' is required, a 'vsid' must
  // hold exactly 4 bytes.
  explicit vttc_t(vttc_i const& vttc);

  std::string id_;
  std::string settings_;
  std::string payload_;
  uint32_t source_id_ = 0;  // 0: none
};

uint64_t vttc_size(vttc_t const& vttc);
void vttc_write(vttc_t const& vttc, memory_writer& writer);

}  // namespace orvex
