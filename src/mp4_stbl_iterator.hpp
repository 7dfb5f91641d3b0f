// Read-only views over the boxes of the movie, its tracks and sample tables,
// and over movie fragments and their indexes. A view validates its box
// when it is built and then reads fields in place, big-endian; it never
// outlives the bytes it points into. Container views keep one iterator per
// recognised child type (end() when the child is absent).
//
// Views built from a bucket list first make the list contiguous; the list
// must hold exactly the one box (its size is the list's size) and must
// outlive the view, which points into the list's bytes.
#pragma once

#include "mp4_box_iterator.hpp"
#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_io.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct buckets_t;

namespace orvex {

using box_t = box_reader::box_t;
using box_iterator = box_reader::const_iterator;

// A packed ISO 639-2/T language: "und" for 0 and 0x7FFF, else three letters.
std::string decode_language(uint16_t packed);

// Default sample flags written by old packagers, read as their intent:
// 0x00004001, 0x00004002 and 0x00008002 become 0x01410000, 0x02400000 and
// 0x02800000; any other word is returned unchanged.
inline uint32_t remap_legacy_sample_flags(uint32_t flags) {
  switch (flags) {
    case 0x00004001: return 0x01410000;
    case 0x00004002: return 0x02400000;
    case 0x00008002: return 0x02800000;
    default: return flags;
  }
}

// Common part of the container views: the reader over the payload.
struct container_i {
  explicit container_i(box_reader reader) : reader_(reader) {}
  box_iterator begin() const { return reader_.begin(); }
  box_iterator end() const { return reader_.end(); }
  // The next child of the type after the one at it, or end().
  box_iterator next(box_iterator it, uint32_t type) const {
    return find_next(it, reader_.end(), type);
  }
  box_reader reader_;
};

// Common part of the leaf views: the payload.
struct leaf_i {
  explicit leaf_i(box_t const& box)
      : data_(box.get_payload_data()), size_(box.get_payload_size()) {}
  leaf_i(uint8_t const* data, uint64_t size) : data_(data), size_(size) {}
  uint8_t get_version() const { return data_[0]; }   // full boxes, size_ >= 4
  uint32_t get_flags() const { return read_24(data_ + 1); }
  uint8_t const* data_;
  uint64_t size_;
};

// ---------------------------------------------------------------- movie

struct trak_i;

// File type or segment type box.
struct ftyp_i : leaf_i {
  explicit ftyp_i(box_t const& box);
  explicit ftyp_i(buckets_t* buckets);
  uint32_t get_major_brand() const { return read_32(data_); }
  uint32_t get_minor_version() const { return read_32(data_ + 4); }
  uint64_t get_compatible_brand_count() const { return (size_ - 8) / 4; }
  uint32_t get_compatible_brand(uint64_t i) const;
};

struct moov_i : container_i {
  explicit moov_i(box_reader payload);
  moov_i(uint8_t const* data, uint64_t size) : moov_i(box_reader(data, size)) {}  // the payload
  explicit moov_i(box_t const& box) : moov_i(box_reader(box)) {}
  explicit moov_i(buckets_t* buckets);  // the whole box
  // The track whose header carries the ID; ORVEX_MISSING_TRAK without one.
  trak_i find_trak(uint32_t track_id) const;

  box_iterator ainf_, meta_, mvex_, mvhd_, pssh_, trak_;
};

struct mvhd_i : leaf_i {
  explicit mvhd_i(box_t const& box);
  uint32_t timescale() const;  // not 0
  uint64_t get_duration() const;
};

struct trak_i : container_i {
  explicit trak_i(box_t const& box);
  box_iterator tkhd_, tref_, mdia_, edts_, udta_;
};

struct tkhd_i : leaf_i {
  explicit tkhd_i(box_t const& box);
  uint32_t get_track_id() const { return read_32(data_ + (get_version() ? 20 : 12)); }
  uint64_t get_duration() const;
  uint16_t get_layer() const { return read_16(fixed() + 0); }
  uint16_t get_alternate_group() const { return read_16(fixed() + 2); }
  uint16_t get_volume() const { return read_16(fixed() + 4); }
  // Entry i (0 to 8) of the transformation matrix.
  uint32_t get_matrix(uint32_t i) const { return read_32(fixed() + 8 + 4 * i); }
  uint32_t get_width() const { return read_32(fixed() + 44); }   // 16.16
  uint32_t get_height() const { return read_32(fixed() + 48); }  // 16.16

 private:
  // Where the layer field starts: byte 32 in version 0, 44 in version 1.
  uint8_t const* fixed() const { return data_ + (get_version() ? 44 : 32); }
};

struct mdia_i : container_i {
  explicit mdia_i(box_t const& box);
  box_iterator hdlr_, mdhd_, elng_, minf_;
};

struct mdhd_i : leaf_i {
  explicit mdhd_i(box_t const& box);
  uint32_t timescale() const { return timescale_; }
  // The raw field: 32-bit in version 0, 64-bit in version 1.
  uint64_t get_duration() const;
  uint16_t get_packed_language() const { return read_16(data_ + (get_version() ? 32 : 20)); }
  std::string get_language() const { return decode_language(get_packed_language()); }
  uint32_t timescale_;
};

struct hdlr_i : leaf_i {
  explicit hdlr_i(box_t const& box);
  uint32_t get_handler_type() const { return read_32(data_ + 8); }
  // The name from byte 24: zero-terminated when the payload ends in a zero
  // byte, else counted by the byte at 24; empty for a 24-byte payload.
  std::string get_name() const;
};

struct elng_i : leaf_i {
  explicit elng_i(box_t const& box);
  std::string get_language() const { return read_string(data_ + 4, data_ + size_); }
};

struct minf_i : container_i {
  explicit minf_i(box_t const& box);
  box_iterator hmhd_, nmhd_, smhd_, sthd_, vmhd_, dinf_, stbl_;
};

struct dinf_i : container_i {
  explicit dinf_i(box_t const& box);
  box_iterator dref_;
};

struct dref_i : leaf_i {
  explicit dref_i(box_t const& box);
  uint64_t size() const { return entries_; }
  // The entry boxes, walked by their own sizes inside the payload.
  box_reader get_entries() const { return box_reader(data_ + 8, size_ - 8); }
  uint64_t entries_;
};

struct edts_i : container_i {
  explicit edts_i(box_t const& box);
  box_iterator elst_;
};

struct elst_i : leaf_i {
  struct entry_t {
    uint64_t segment_duration_;
    int64_t media_time_;  // -1 for an empty edit
    int16_t media_rate_integer_;
    int16_t media_rate_fraction_;
  };
  explicit elst_i(box_t const& box);
  uint64_t size() const { return read_32(data_ + 4); }
  uint64_t stride() const { return get_version() ? 20 : 12; }
  entry_t operator[](uint64_t i) const;
  // The duration of a leading empty edit, rescaled from the movie timescale
  // to the track's media timescale; 0 without one.
  uint64_t get_initial_empty_duration(uint32_t track_timescale,
                                      uint32_t movie_timescale) const;
};

// Track references: each child is one reference type.
struct tref_i : container_i {
  explicit tref_i(box_t const& box);
};

// One reference-type child of a track reference box.
struct lyra_i : leaf_i {
  explicit lyra_i(box_t const& box);
  uint32_t get_reference_type() const { return type_; }
  uint64_t size() const { return size_ / 4; }
  uint32_t operator[](uint64_t i) const;
  uint32_t type_;
};

struct udta_i : container_i {
  explicit udta_i(box_t const& box);
  box_iterator cprt_, kind_;
};

struct cprt_i : leaf_i {
  explicit cprt_i(box_t const& box);
  std::string get_language() const { return decode_language(read_16(data_ + 4)); }
  std::string get_notice() const { return read_string(data_ + 6, data_ + size_); }
};

struct kind_i : leaf_i {
  explicit kind_i(box_t const& box);
  // (scheme URI, value)
  std::pair<std::string, std::string> get_value() const;
};

// A box whose payload is a text without terminating zero (WebVTT boxes).
struct boxstring_i {
  explicit boxstring_i(box_t const& box);
  std::string get_text() const { return std::string(data_, data_ + size_); }
  uint8_t const* data_;
  uint64_t size_;
};

// A WebVTT cue box: the last iden, sttg, payl and vsid children (end() when
// absent).
struct vttc_i : container_i {
  explicit vttc_i(box_t const& box);
  box_iterator iden_, sttg_, payl_, vsid_;
};

// ---------------------------------------------------------- sample tables

struct stbl_i : container_i {
  explicit stbl_i(box_t const& box);
  // stco_ holds the chunk offsets of either an stco or a co64 box.
  box_iterator stsd_, stts_, stss_, stsc_, stsz_, stco_, ctts_, subs_, saiz_, saio_;
};

struct stsd_i : leaf_i {
  explicit stsd_i(box_t const& box);
  // The sample entry boxes after the entry count.
  box_reader get_entries() const { return box_reader(data_ + 8, size_ - 8); }
};

struct stts_i : leaf_i {
  // Position of one {sample count, sample delta} entry; reading at the end
  // of the table is a failed check.
  struct const_iterator {
    uint32_t get_count() const { return read_32(entry()); }
    uint32_t get_delta() const { return read_32(entry() + 4); }
    const_iterator& operator++() { p_ += 8; return *this; }
    const_iterator& operator--() { p_ -= 8; return *this; }
    bool operator==(const_iterator const& other) const { return p_ == other.p_; }
    uint8_t const* entry() const {
      ORVEX_MEDIA_CHECK(p_ < last_, "stts box: its entries end before the samples do");
      return p_;
    }
    uint8_t const* p_;
    uint8_t const* last_;
  };
  explicit stts_i(box_t const& box);
  uint64_t size() const { return entries_; }
  const_iterator begin() const { return {data_ + 8, data_ + 8 + entries_ * 8}; }
  const_iterator end() const { return {data_ + 8 + entries_ * 8, data_ + 8 + entries_ * 8}; }
  uint64_t entries_;
};

struct stsz_i : leaf_i {
  explicit stsz_i(box_t const& box);
  uint32_t size() const { return sample_count_; }
  // Size of sample i (0-based): the constant size, else its entry.
  uint32_t operator[](uint32_t i) const {
    ORVEX_CHECK(i < sample_count_);
    return sample_size_ ? sample_size_ : read_32(data_ + 12 + 4 * static_cast<uint64_t>(i));
  }
  uint32_t sample_size_;
  uint32_t sample_count_;
};

struct stsc_i : leaf_i {
  struct entry_t {
    uint32_t first_chunk_;
    uint32_t samples_per_chunk_;
    uint32_t sample_description_index_;
  };
  explicit stsc_i(box_t const& box);
  uint64_t size() const { return entries_; }
  entry_t operator[](uint64_t i) const {
    ORVEX_CHECK_IN(i < entries_, "orvex::stsc_i::operator[]");
    uint8_t const* p = data_ + 8 + 12 * i;
    return {read_32(p), read_32(p + 4), read_32(p + 8)};
  }
  uint64_t entries_;
};

// Chunk offsets of an stco (32-bit) or co64 (64-bit) box.
struct stco_i : leaf_i {
  explicit stco_i(box_t const& box);
  uint32_t size() const { return entries_; }
  uint64_t operator[](uint32_t i) const {
    ORVEX_CHECK_IN(i < entries_, "stco::operator[]");
    uint8_t const* p = data_ + 8 + static_cast<uint64_t>(i) * stride_;
    return stride_ == 4 ? read_32(p) : read_64(p);
  }
  uint32_t stride_;
  uint32_t entries_;
};

// The three tables that place samples in the file.
struct samples_offset_t {
  explicit samples_offset_t(stbl_i const& stbl);
  stsc_i stsc_;
  stco_i stco_;
  stsz_i stsz_;
};

// Decode times from the time-to-sample table.
struct samples_time_t {
  struct const_iterator {
    // At the first entry that holds samples, position 0, with the given
    // sample number and decode time.
    const_iterator(stts_i const& stts, uint32_t sample, uint64_t dts);
    const_iterator& operator++() {
      // Stepping past the table would read beyond the box.
      ORVEX_MEDIA_CHECK(stts_ != view_.end(), "stts box: its entries end before the samples do");
      ++sample_;
      ++stts_sample_index_;
      dts_ += stts_.get_delta();
      if (stts_sample_index_ == stts_.get_count()) {
        ++stts_;
        stts_sample_index_ = 0;
        skip_empty();
      }
      return *this;
    }
    const_iterator& operator--();
    // The first sample whose decode time is at or after time, or the end
    // of the table; whole runs of equal deltas are skipped at once.
    const_iterator advance_to_time(uint64_t time) const;
    bool at_end() const { return stts_ == view_.end(); }
    uint32_t get_sample() const { return sample_; }
    uint64_t get_dts() const { return dts_; }
    uint32_t get_duration() const { return stts_.get_delta(); }  // not at the end

    stts_i view_;
    uint32_t sample_;
    stts_i::const_iterator stts_;
    uint32_t stts_sample_index_;
    uint64_t dts_;

   private:
    void seek(uint64_t time);
    // Steps over entries of sample count 0: a position never rests on one,
    // so that stepping cannot run past an entry's count.
    void skip_empty();
  };
  explicit samples_time_t(stts_i const& stts) : stts_(stts) {}
  const_iterator begin() const { return const_iterator(stts_, 0, 0); }
  stts_i stts_;
};

// Sub-sample information.
struct subs_i : leaf_i {
  // One entry: sample delta, sub-sample count and the records.
  struct const_iterator {
    uint32_t get_sample_delta() const;
    uint16_t get_subsample_count() const;
    // Byte size of the entry's sub-sample records; the entry must fit.
    uint32_t get_size() const;
    uint8_t const* get_records() const {
      get_size();
      return data_ + offset_ + 6;
    }
    const_iterator& operator++() { offset_ += 6 + get_size(); return *this; }
    bool operator==(const_iterator const& other) const { return offset_ == other.offset_; }
    uint8_t const* data_;
    uint64_t offset_;
    uint64_t size_;
  };
  explicit subs_i(box_t const& box);
  uint32_t size() const { return read_32(data_ + 4); }
  const_iterator begin() const { return {data_, 8, size_}; }
  // Records of 10 bytes (version 1) or 8 bytes (version 0) in [first, last).
  static std::vector<subs_t::subsample_t> get_entries(uint8_t version, uint8_t const* first,
                                                      uint8_t const* last);
};

// ---------------------------------------------------------- fragments

struct moof_i : container_i {
  explicit moof_i(box_t const& box);
  explicit moof_i(buckets_t* buckets);
  box_iterator mfhd_, traf_;
};

struct traf_i : container_i {
  explicit traf_i(box_t const& box);
  // senc_ also takes the PIFF sample-encryption uuid box; uuid_ is the
  // first uuid (or free) child of another extended type.
  box_iterator meta_, tfhd_, tfdt_, trik_, sbgp_, sgpd_, subs_, saiz_, saio_, sdtp_, senc_,
      trun_, tfxd_, tfrf_, uuid_;
};

struct mvex_i : container_i {
  explicit mvex_i(box_t const& box);
  box_iterator mehd_, trep_, trex_;
};

struct tfhd_i : leaf_i {
  explicit tfhd_i(box_t const& box);
  uint32_t get_track_id() const { return track_id_; }
  bool has(uint32_t flag) const { return (flags_ & flag) != 0; }
  // The optional fields; each only when its flag is set.
  uint64_t get_base_data_offset() const;
  uint32_t get_sample_description_index() const { return read_32(field(0x02)); }
  uint32_t get_default_sample_duration() const { return read_32(field(0x08)); }
  uint32_t get_default_sample_size() const { return read_32(field(0x10)); }
  // With the legacy remap applied.
  uint32_t get_default_sample_flags() const {
    return remap_legacy_sample_flags(read_32(field(0x20)));
  }
  uint32_t flags_;
  uint32_t track_id_;

 private:
  uint8_t const* field(uint32_t flag) const;
};

struct trun_i : leaf_i {
  explicit trun_i(box_t const& box);
  uint32_t size() const { return sample_count_; }
  bool has(uint32_t flag) const { return (flags_ & flag) != 0; }
  // The optional fields; each only when its flag is set.
  int32_t get_data_offset() const { return static_cast<int32_t>(read_32(field(0x001))); }
  uint32_t get_first_sample_flags() const { return read_32(field(0x004)); }
  // Per-sample fields of sample i (below size()); each only when its flag is set.
  uint32_t get_sample_duration(uint32_t i) const { return read_32(sample_field(i, 0x100, duration_at_)); }
  uint32_t get_sample_size(uint32_t i) const { return read_32(sample_field(i, 0x200, size_at_)); }
  uint32_t get_sample_flags(uint32_t i) const { return read_32(sample_field(i, 0x400, flags_at_)); }
  int32_t get_sample_composition_time_offset(uint32_t i) const {
    return static_cast<int32_t>(read_32(sample_field(i, 0x800, cto_at_)));
  }
  uint32_t flags_;
  uint32_t sample_count_;
  // The per-sample records, laid out once per view: where the first one
  // starts, the distance between two, and where each field lies in one
  // (meaningful only when its flag is set).
  uint8_t const* records_;
  uint32_t stride_;
  uint32_t duration_at_;
  uint32_t size_at_;
  uint32_t flags_at_;
  uint32_t cto_at_;

 private:
  uint8_t const* field(uint32_t flag) const;
  uint8_t const* sample_field(uint32_t i, uint32_t flag, uint32_t at) const {
    ORVEX_CHECK(i < sample_count_ && (flags_ & flag));
    return records_ + static_cast<uint64_t>(i) * stride_ + at;
  }
};

struct trex_i : leaf_i {
  explicit trex_i(box_t const& box);
  uint32_t get_track_id() const { return track_id_; }
  uint32_t get_default_sample_description_index() const { return read_32(data_ + 8); }
  uint32_t get_default_sample_duration() const { return read_32(data_ + 12); }
  uint32_t get_default_sample_size() const { return read_32(data_ + 16); }
  uint32_t get_default_sample_flags() const { return read_32(data_ + 20); }
  uint32_t track_id_;
};

// Smooth Streaming fragment time (a uuid box).
struct tfxd_i : leaf_i {
  explicit tfxd_i(box_t const& box);  // the uuid box
  // Signed in its 64-bit form: muxers write a track that starts with
  // encoder priming as starting before 0. The 32-bit form is unsigned.
  int64_t get_absolute_time() const;
  uint64_t get_duration() const;
};

struct tfra_i : leaf_i {
  struct entry_t {
    uint64_t time_;
    uint64_t moof_offset_;
    uint32_t traf_number_;  // 0-based
    uint32_t trun_number_;  // 0-based
    uint32_t sample_number_;  // 0-based
  };
  struct const_iterator {
    entry_t operator*() const;
    const_iterator& operator++();
    bool operator==(const_iterator const& other) const { return index_ == other.index_; }
    tfra_i const* tfra_;
    uint32_t index_;
  };
  explicit tfra_i(box_t const& box);
  uint32_t get_track_id() const { return track_id_; }
  uint64_t size() const { return read_32(data_ + 12); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<uint32_t>(size())}; }
  uint32_t track_id_;
  uint32_t stride_;
  // An entry's layout, read from the header once per view: the size of the
  // time and offset fields (4 or 8 bytes each) and of the three numbers.
  uint32_t time_width_;
  uint32_t traf_width_;
  uint32_t trun_width_;
  uint32_t sample_width_;
};

// The first entry in [first, last) whose time is not less than time.
tfra_i::const_iterator tfra_lower_bound(tfra_i::const_iterator first,
                                        tfra_i::const_iterator last, uint64_t time);

struct mfra_i : container_i {
  explicit mfra_i(box_t const& box);
  explicit mfra_i(buckets_t* buckets);
  // The tfra of the track, or end().
  box_iterator find_tfra(uint32_t track_id) const;
  box_iterator tfra_, mfro_;
};

struct sidx_reference_t {
  uint64_t time_;
  uint32_t reference_type_ : 1;
  uint32_t referenced_size_ : 31;
  uint32_t subsegment_duration_;
  uint32_t starts_with_SAP_ : 1;
  uint32_t SAP_type_ : 3;
  uint32_t SAP_delta_time_ : 28;
};

struct sidx_i : leaf_i {
  // A reference with the running time and offset of the ones before it.
  struct const_iterator {
    uint8_t const* ptr() const;
    sidx_reference_t operator*() const;
    const_iterator& operator++();
    const_iterator& operator--();
    bool operator==(const_iterator const& other) const { return index_ == other.index_; }
    sidx_i const* sidx_;
    uint32_t index_;
    uint64_t offset_;  // sum of the referenced sizes before it
    uint64_t time_;    // sum of the subsegment durations before it
  };
  explicit sidx_i(box_t const& box);
  explicit sidx_i(buckets_t* buckets);
  uint32_t get_reference_id() const { return read_32(data_ + 4); }
  uint32_t get_timescale() const { return read_32(data_ + 8); }
  uint64_t get_earliest_presentation_time() const;
  uint64_t get_first_offset() const;
  // The reserved bits and the reference count, read as one word.
  uint32_t size() const { return read_32(data_ + (get_version() ? 28 : 20)); }
  const_iterator begin() const { return {this, 0, 0, 0}; }
  // Compares equal to an iterator past the last reference (no running sums).
  const_iterator end() const { return {this, size(), 0, 0}; }
};

struct emsg_i : leaf_i {
  explicit emsg_i(box_t const& box);
  explicit emsg_i(buckets_t* buckets);
  std::string get_scheme_id_uri() const;
  std::string get_value() const;
  uint32_t get_timescale() const;
  uint32_t get_presentation_time_delta() const;  // version 0
  uint64_t get_presentation_time() const;        // version 1
  uint32_t get_event_duration() const;
  uint32_t get_id() const;
  std::vector<uint8_t> get_message_data() const;
  uint64_t scheme_id_uri_;  // where each text starts, and the end of the value
  uint64_t value_;
  uint64_t value_end_;
};

// Producer reference time.
struct prft_i : leaf_i {
  explicit prft_i(box_t const& box);
  explicit prft_i(buckets_t* buckets);
  uint32_t get_reference_track_id() const { return read_32(data_ + 4); }
  uint64_t get_ntp_timestamp() const { return read_64(data_ + 8); }
  uint64_t get_media_time() const {
    return get_version() ? read_64(data_ + 16) : read_32(data_ + 16);
  }
};

// The summed sample durations of the track's fragments in a movie fragment,
// with the track-extends and fragment-header defaults.
uint64_t get_moof_duration(moov_i const& moov, moof_i const& moof, uint32_t track_id);

}  // namespace orvex
