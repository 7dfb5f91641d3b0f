/*
 * Reads the boxes of an ISO base media file in place, over the bytes they already occupy. Each *_i
 * type wraps one box: its constructor checks that the box is large enough for the fields its
 * getters read and throws a media fault otherwise, and the getters then read at fixed or
 * flag-derived offsets. Container types walk their children once and keep iterators to the ones
 * they need, counting those that must appear exactly once. Callers build a child's type from a
 * kept iterator, which reruns that child's own checks. The time iterators and get_moof_duration
 * combine these views to turn sample tables and fragment runs into timestamps and durations.
 */
#include "mp4_stbl_iterator.hpp"

#include "mp4_error.hpp"
#include "mp4_util.hpp"
#include "output_bucket.hpp"

#include <algorithm>

namespace orvex {

namespace {

// True when the box's payload starts with the 16-byte extended type.
bool has_extended_type(box_t const& box, uint128_t const& type) {
  // The size test comes first, so the 128-bit read never runs past a payload shorter than the
  // extended type.
  return box.get_payload_size() >= 16 && read_128(box.get_payload_data()) == type;
}

// The box record over every byte of a list that holds one box.
box_t box_of(buckets_t* buckets) {
  // The box record is the flattened pointer together with the list's total size, so the list must
  // hold exactly one whole box.
  uint8_t const* const data = buckets_flatten(buckets);
  return {data, buckets_size(buckets)};
}

}  // namespace

// Each list-based constructor delegates to the box-based one, so a box read from a bucket list
// gets the same size and count checks.
ftyp_i::ftyp_i(buckets_t* buckets) : ftyp_i(box_of(buckets)) {}
moov_i::moov_i(buckets_t* buckets) : moov_i(box_of(buckets)) {}
moof_i::moof_i(buckets_t* buckets) : moof_i(box_of(buckets)) {}
mfra_i::mfra_i(buckets_t* buckets) : mfra_i(box_of(buckets)) {}
sidx_i::sidx_i(buckets_t* buckets) : sidx_i(box_of(buckets)) {}
emsg_i::emsg_i(buckets_t* buckets) : emsg_i(box_of(buckets)) {}
prft_i::prft_i(buckets_t* buckets) : prft_i(box_of(buckets)) {}

// Three 5-bit letters are packed from the high bits down, each stored minus 0x60. For example,
// 0x15C7 splits into 5, 14 and 7, which become "eng". The values 0 and 0x7FFF give "und".
std::string decode_language(uint16_t v) {
  if (v == 0 || v == 0x7FFF) return "und";
  return {static_cast<char>(((v >> 10) & 31) + 0x60), static_cast<char>(((v >> 5) & 31) + 0x60),
          static_cast<char>((v & 31) + 0x60)};
}

// ---------------------------------------------------------------- movie

ftyp_i::ftyp_i(box_t const& box) : leaf_i(box) {
  // The first 8 bytes hold the major brand and minor version. Requiring a multiple of 4 makes
  // every compatible brand after them a whole word.
  ORVEX_MEDIA_CHECK(size_ >= 8, "ftyp box: its size does not hold its fields");
  ORVEX_MEDIA_CHECK(size_ % 4 == 0, "ftyp box: its size does not hold its fields");
}

uint32_t ftyp_i::get_compatible_brand(uint64_t i) const {
  ORVEX_CHECK(i < get_compatible_brand_count());
  // Brands start after those 8 bytes, so i = 2 reads bytes 16 to 19.
  return read_32(data_ + 8 + 4 * i);
}

moov_i::moov_i(box_reader payload)
    : container_i(payload),
      ainf_(end()),
      meta_(end()),
      mvex_(end()),
      mvhd_(end()),
      pssh_(end()),
      trak_(end()) {
  // The counters catch a missing or repeated mvhd and a missing trak. For ainf, meta, mvex and
  // mvhd, the last box seen wins.
  uint32_t has_mvhd = 0;
  uint32_t has_trak = 0;
  bool has_pssh = false;
  for (box_iterator it = begin(); it != end(); ++it) {
    box_t const box = *it;
    switch (box_type(box)) {
      case fourcc("ainf"): ainf_ = it; break;
      case fourcc("meta"): meta_ = it; break;
      case fourcc("mvex"): mvex_ = it; break;
      case fourcc("mvhd"): mvhd_ = it; ++has_mvhd; break;
      // Only the first pssh box is kept. A pssh box still replaces an earlier PIFF uuid box,
      // because has_pssh is set only by pssh boxes.
      case fourcc("pssh"):
        if (!has_pssh) pssh_ = it;
        has_pssh = true;
        break;
      case fourcc("uuid"):
        // Any uuid box carrying the PIFF pssh extended type overwrites pssh_, whatever came before
        // it.
        if (has_extended_type(box, mp4_uuid_piff_pssh)) pssh_ = it;
        break;
      case fourcc("trak"):
        // trak_ keeps the first trak, where find_trak begins its walk. has_trak counts every trak
        // for the check below.
        if (has_trak++ == 0) trak_ = it;
        break;
    }
  }
  ORVEX_MEDIA_CHECK(has_mvhd == 1, "moov box: exactly one mvhd box is needed, and there is none or more than one");
  ORVEX_MEDIA_CHECK(has_trak >= 1, "moov box: at least one trak box is needed, and there is none");
}

// Walks the trak boxes in order and builds a trak_i and tkhd_i for each, which reruns their
// checks. It returns the first track whose tkhd carries the id and throws ORVEX_MISSING_TRAK,
// naming the id, when none does.
trak_i moov_i::find_trak(uint32_t track_id) const {
  for (box_iterator it = trak_; it != end(); it = next(it, fourcc("trak"))) {
    trak_i trak(*it);
    if (tkhd_i(*trak.tkhd_).get_track_id() == track_id) return trak;
  }
  throw exception(ORVEX_MISSING_TRAK, "TrackBox:" + std::to_string(track_id));
}

mvhd_i::mvhd_i(box_t const& box) : leaf_i(box) {
  // 100 bytes hold the version 0 fields. Version 1 widens three time fields from 32 to 64 bits,
  // which adds 12 bytes.
  ORVEX_MEDIA_CHECK(size_ >= 100, "mvhd box: its size does not hold its fields");
  if (get_version() == 1) {
    ORVEX_MEDIA_CHECK(size_ >= 112, "mvhd box: its size does not hold its fields");
  }
}

uint32_t mvhd_i::timescale() const {
  // After 4 bytes of version and flags come the creation and modification times: 4 bytes each in
  // version 0, so the timescale sits at 12, and 8 bytes each in version 1, so it sits at 20.
  uint32_t const timescale = read_32(data_ + (get_version() == 0 ? 12 : 20));
  ORVEX_MEDIA_CHECK(timescale, "mvhd box: its timescale is 0");
  return timescale;
}

uint64_t mvhd_i::get_duration() const {
  // The duration follows the timescale, at 16 in version 0 or at 24 as 64 bits in version 1.
  return get_version() == 0 ? read_32(data_ + 16) : read_64(data_ + 24);
}

trak_i::trak_i(box_t const& box)
    : container_i(box_reader(box)),
      tkhd_(end()),
      tref_(end()),
      mdia_(end()),
      edts_(end()),
      udta_(end()) {
  // The tkhd and mdia children must each appear exactly once. For tref, edts and udta, the last
  // box seen wins.
  uint32_t has_tkhd = 0;
  uint32_t has_mdia = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("tkhd"): tkhd_ = it; ++has_tkhd; break;
      case fourcc("tref"): tref_ = it; break;
      case fourcc("mdia"): mdia_ = it; ++has_mdia; break;
      case fourcc("edts"): edts_ = it; break;
      case fourcc("udta"): udta_ = it; break;
    }
  }
  ORVEX_MEDIA_CHECK(has_tkhd == 1, "trak box: exactly one tkhd box is needed, and there is none or more than one");
  ORVEX_MEDIA_CHECK(has_mdia == 1, "trak box: exactly one mdia box is needed, and there is none or more than one");
}

tkhd_i::tkhd_i(box_t const& box) : leaf_i(box) {
  // The size is checked before the version is read, so get_version never reads outside the box.
  ORVEX_MEDIA_CHECK(size_ >= 84, "tkhd box: its size does not hold its fields");
  uint8_t const version = get_version();
  ORVEX_MEDIA_CHECK(version <= 1, "tkhd box: its version is not one this reader knows");
  if (version == 1) {
    ORVEX_MEDIA_CHECK(size_ >= 96, "tkhd box: its size does not hold its fields");
  }
}

uint64_t tkhd_i::get_duration() const {
  // In version 1 the duration sits at 28, after the 64-bit times, the track id and a reserved
  // word. In version 0 it sits at 20.
  return get_version() ? read_64(data_ + 28) : read_32(data_ + 20);
}

mdia_i::mdia_i(box_t const& box)
    : container_i(box_reader(box)), hdlr_(end()), mdhd_(end()), elng_(end()), minf_(end()) {
  uint32_t has_hdlr = 0;
  uint32_t has_mdhd = 0;
  uint32_t has_minf = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("hdlr"): hdlr_ = it; ++has_hdlr; break;
      case fourcc("mdhd"): mdhd_ = it; ++has_mdhd; break;
      case fourcc("elng"): elng_ = it; break;
      case fourcc("minf"): minf_ = it; ++has_minf; break;
    }
  }
  ORVEX_MEDIA_CHECK(has_hdlr == 1, "mdia box: exactly one hdlr box is needed, and there is none or more than one");
  ORVEX_MEDIA_CHECK(has_mdhd == 1, "mdia box: exactly one mdhd box is needed, and there is none or more than one");
  ORVEX_MEDIA_CHECK(has_minf == 1, "mdia box: exactly one minf box is needed, and there is none or more than one");
}

mdhd_i::mdhd_i(box_t const& box) : leaf_i(box) {
  uint64_t const size = size_;
  ORVEX_MEDIA_CHECK(size >= 24, "mdhd box: its size does not hold its fields");
  uint8_t const version = get_version();
  ORVEX_MEDIA_CHECK(version <= 1, "mdhd box: its version is not one this reader knows");
  if (version == 1) {
    ORVEX_MEDIA_CHECK(size >= 36, "mdhd box: its size does not hold its fields");
  }
  // The timescale is read and checked once here and cached. A zero timescale is rejected before
  // any getter can use it.
  timescale_ = read_32(data_ + (version ? 20 : 12));
  ORVEX_MEDIA_CHECK(timescale_, "mdhd box: its timescale is 0");
}

uint64_t mdhd_i::get_duration() const {
  return get_version() ? read_64(data_ + 24) : read_32(data_ + 16);
}

hdlr_i::hdlr_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 24, "hdlr box: its size does not hold its fields");
}

std::string hdlr_i::get_name() const {
  // 24 bytes cover version and flags, pre_defined, the handler type and the reserved words, so a
  // 24-byte box has no name.
  if (size_ == 24) return {};
  uint8_t const* const name = data_ + 24;
  // A trailing zero byte means a zero-terminated name, which takes every byte up to that last
  // byte.
  if (data_[size_ - 1] == 0) return std::string(name, data_ + size_ - 1);
  // Otherwise the first name byte is a length, capped to the bytes that follow it. For example,
  // size 30 with a leading 3 yields 3 characters, and a leading 9 yields only the 5 that exist.
  uint64_t const count = std::min<uint64_t>(*name, size_ - 25);
  return std::string(name + 1, name + 1 + count);
}

elng_i::elng_i(box_t const& box) : leaf_i(box) {
  // The box must hold the 4 bytes of version and flags plus at least one byte of language text.
  ORVEX_MEDIA_CHECK(size_ >= 5, "elng box: its size does not hold its fields");
}

minf_i::minf_i(box_t const& box)
    : container_i(box_reader(box)),
      hmhd_(end()),
      nmhd_(end()),
      smhd_(end()),
      sthd_(end()),
      vmhd_(end()),
      dinf_(end()),
      stbl_(end()) {
  // Only dinf and stbl are counted. For each media header box, the last one seen wins.
  uint32_t has_dinf = 0;
  uint32_t has_stbl = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("hmhd"): hmhd_ = it; break;
      case fourcc("nmhd"): nmhd_ = it; break;
      case fourcc("smhd"): smhd_ = it; break;
      case fourcc("sthd"): sthd_ = it; break;
      case fourcc("vmhd"): vmhd_ = it; break;
      case fourcc("dinf"): dinf_ = it; ++has_dinf; break;
      case fourcc("stbl"): stbl_ = it; ++has_stbl; break;
    }
  }
  ORVEX_MEDIA_CHECK(has_dinf == 1, "minf box: exactly one dinf box is needed, and there is none or more than one");
  ORVEX_MEDIA_CHECK(has_stbl == 1, "minf box: exactly one stbl box is needed, and there is none or more than one");
}

dinf_i::dinf_i(box_t const& box) : container_i(box_reader(box)), dref_(end()) {
  uint32_t has_dref = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    if (box_type(*it) == fourcc("dref")) {
      dref_ = it;
      ++has_dref;
    }
  }
  ORVEX_MEDIA_CHECK(has_dref == 1, "dinf box: exactly one dref box is needed, and there is none or more than one");
}

dref_i::dref_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "dref box: its size does not hold its fields");
  entries_ = read_32(data_ + 4);
  // Each announced entry is counted at 8 bytes, the smallest a child box can be.
  ORVEX_MEDIA_CHECK(size_ >= 8 + entries_ * 8, "dref box: its size does not hold its fields");
}

edts_i::edts_i(box_t const& box) : container_i(box_reader(box)), elst_(end()) {
  uint32_t has_elst = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    // The first elst is kept. A second one fails the check below instead of being silently
    // ignored.
    if (box_type(*it) == fourcc("elst") && has_elst++ == 0) elst_ = it;
  }
  ORVEX_MEDIA_CHECK(has_elst <= 1, "edts box holds more than one elst box");
}

elst_i::elst_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "elst box: its size does not hold its fields");
  // Another version's entries have another layout: read as version 1's,
  // their sizes would be blamed.
  ORVEX_MEDIA_CHECK(get_version() <= 1, "elst box: version " + std::to_string(get_version()) +
                                            " is not known (only 0 and 1)");
  // stride() depends on the version, so it is used only after the version check above.
  ORVEX_MEDIA_CHECK(size_ >= 8 + size() * stride(), "elst box: its size does not hold its fields");
}

elst_i::entry_t elst_i::operator[](uint64_t i) const {
  ORVEX_CHECK(i < size());
  uint8_t const* p = data_ + 8 + i * stride();
  // Version 1 entries hold a 64-bit segment duration and media time, then the two 16-bit rate
  // parts. Version 0 holds 32-bit times, and its media time is read as signed so that -1 survives.
  if (get_version()) {
    return {read_64(p), static_cast<int64_t>(read_64(p + 8)),
            static_cast<int16_t>(read_16(p + 16)), static_cast<int16_t>(read_16(p + 18))};
  }
  return {read_32(p), static_cast<int32_t>(read_32(p + 4)), static_cast<int16_t>(read_16(p + 8)),
          static_cast<int16_t>(read_16(p + 10))};
}

uint64_t elst_i::get_initial_empty_duration(uint32_t track_timescale,
                                            uint32_t movie_timescale) const {
  // Only a leading empty edit counts. No edits, or a first edit that maps real media, gives 0.
  if (size() == 0) return 0;
  entry_t const first = (*this)[0];
  // A media time of -1 marks the edit as empty.
  if (first.media_time_ != -1) return 0;
  // The edit's length is in the movie timescale and is rescaled for the track. For example, 500 at
  // a movie timescale of 1000 is about 24000 at a track timescale of 48000.
  return rescale(first.segment_duration_, track_timescale, movie_timescale);
}

tref_i::tref_i(box_t const& tref) : container_i(box_reader(tref)) {
  for (box_iterator it = begin(); it != end(); ++it) {
    box_t const box = *it;
    // Every child's payload must be a whole number of 32-bit words, which lyra_i::operator[] later
    // reads one by one.
    ORVEX_MEDIA_CHECK(box.get_payload_size() % 4 == 0, "tref box: its size does not hold its fields");
  }
}

lyra_i::lyra_i(box_t const& box) : leaf_i(box), type_(box_type(box)) {
  // The payload has no version or flags, so it must split into whole 32-bit words.
  ORVEX_MEDIA_CHECK(size_ % 4 == 0, "lyra box: its size does not hold its fields");
}

uint32_t lyra_i::operator[](uint64_t i) const {
  ORVEX_CHECK(i < size());
  // Word i sits at 4 * i from the start of the payload.
  return read_32(data_ + 4 * i);
}

udta_i::udta_i(box_t const& box) : container_i(box_reader(box)), cprt_(end()), kind_(end()) {
  for (box_iterator it = begin(); it != end(); ++it) {
    uint32_t const type = box_type(*it);
    // Only the first cprt and the first kind are kept. Later ones are ignored, not rejected.
    if (type == fourcc("cprt") && cprt_ == end()) cprt_ = it;
    if (type == fourcc("kind") && kind_ == end()) kind_ = it;
  }
}

cprt_i::cprt_i(box_t const& box) : leaf_i(box) {
  // 7 bytes leave room for the version and flags, a 16-bit language field and at least one text
  // byte.
  ORVEX_MEDIA_CHECK(size_ >= 7, "cprt box: its size does not hold its fields");
}

kind_i::kind_i(box_t const& box) : leaf_i(box) {
  // 6 bytes hold the version and flags plus the two zero terminators of empty strings.
  ORVEX_MEDIA_CHECK(size_ >= 6, "kind box: its size does not hold its fields");
}

std::pair<std::string, std::string> kind_i::get_value() const {
  uint8_t const* const last = data_ + size_;
  // The first zero after the version and flags ends the scheme text. The value text starts right
  // after it.
  uint8_t const* const data = std::find(data_ + 4, last, 0);
  ORVEX_MEDIA_CHECK(data != last, "kind box: its size does not hold its fields");
  return {read_string(data_ + 4, last), read_string(data + 1, last)};
}

boxstring_i::boxstring_i(box_t const& box) {
  uint32_t const type = box_type(box);
  // Only these five types are accepted. vlab, ctim and every other type throw, with the type named
  // in the message.
  switch (type) {
    case fourcc("vttC"):
    case fourcc("vtta"):
    case fourcc("sttg"):
    case fourcc("iden"):
    case fourcc("payl"):
      break;
    case fourcc("vlab"):
    case fourcc("ctim"):
    default:
      throw_media_fault(fourcc_to_string(type) + " box: not a text box this reader knows");
  }
  // Unlike leaf boxes, these keep only the payload, so the text starts at data_ with no header.
  data_ = box.get_payload_data();
  size_ = box.get_payload_size();
  if (type == fourcc("vttC")) {
    ORVEX_MEDIA_CHECK(size_ > 0, "vttC box: its size does not hold its fields");
  } else if (type == fourcc("payl")) {
    ORVEX_MEDIA_CHECK(size_ > 0, "payl box: empty (an empty cue is a vtte box)");
  } else {
    ORVEX_MEDIA_CHECK(size_ > 0, "a text box is empty");
  }
  // Reading the last byte depends on the non-empty check above. Text that ends in a zero byte is
  // rejected.
  char const last_char = static_cast<char>(data_[size_ - 1]);
  ORVEX_MEDIA_CHECK(last_char != '\0', "a text box ends with a zero byte, which its text may not hold");
}

vttc_i::vttc_i(box_t const& box)
    : container_i(box_reader(box)), iden_(end()), sttg_(end()), payl_(end()), vsid_(end()) {
  // Every child is optional, and for each type the last box seen wins.
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("iden"): iden_ = it; break;
      case fourcc("sttg"): sttg_ = it; break;
      case fourcc("payl"): payl_ = it; break;
      case fourcc("vsid"): vsid_ = it; break;
    }
  }
}

// ---------------------------------------------------------- sample tables

stbl_i::stbl_i(box_t const& box)
    : container_i(box_reader(box)),
      stsd_(end()),
      stts_(end()),
      stss_(end()),
      stsc_(end()),
      stsz_(end()),
      stco_(end()),
      ctts_(end()),
      subs_(end()),
      saiz_(end()),
      saio_(end()) {
  // Only stsd is required. The other tables stay at end() when absent, so users must compare
  // against end() before building them.
  uint32_t has_stsd = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("stsd"): stsd_ = it; ++has_stsd; break;
      case fourcc("stts"): stts_ = it; break;
      case fourcc("stss"): stss_ = it; break;
      case fourcc("stsc"): stsc_ = it; break;
      case fourcc("stsz"): stsz_ = it; break;
      case fourcc("stco"):
      // stco and co64 share stco_, and stco_i picks its entry width from whichever type the box
      // has.
      case fourcc("co64"): stco_ = it; break;
      case fourcc("ctts"): ctts_ = it; break;
      case fourcc("subs"): subs_ = it; break;
      case fourcc("saiz"): saiz_ = it; break;
      case fourcc("saio"): saio_ = it; break;
    }
  }
  ORVEX_MEDIA_CHECK(has_stsd == 1, "stbl box: exactly one stsd box is needed, and there is none or more than one");
}

stsd_i::stsd_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "stsd box: its size does not hold its fields");
  // Versions 0 and 1 are the only ones accepted here.
  ORVEX_MEDIA_CHECK(get_version() < 2, "stsd box: its version is not one this reader knows");
}

stts_i::stts_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "stts box: its size does not hold its fields");
  entries_ = read_32(data_ + 4);
  // Each time-to-sample entry is a count and a delta, 4 bytes each.
  ORVEX_MEDIA_CHECK(size_ >= 8 + entries_ * 8, "stts box: its size does not hold its fields");
}

stsz_i::stsz_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 12, "stsz box: its size does not hold its fields");
  sample_size_ = read_32(data_ + 4);
  sample_count_ = read_32(data_ + 8);
  // A non-zero sample_size_ means every sample has that size and no table follows. Only when it is
  // 0 does the box carry one 4-byte size per sample.
  if (sample_size_ == 0) {
    // The count is widened to 64 bits, so the product cannot wrap for a count near 2^32.
    ORVEX_MEDIA_CHECK(size_ >= 12 + static_cast<uint64_t>(sample_count_) * 4, "stsz box: its size does not hold its fields");
  }
}

stsc_i::stsc_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "stsc box: its size does not hold its fields");
  entries_ = read_32(data_ + 4);
  // Each sample-to-chunk entry holds three 32-bit fields.
  ORVEX_MEDIA_CHECK(size_ >= 8 + entries_ * 12, "stsc box: its size does not hold its fields");
}

// stco entries are 32-bit offsets. Any other type, in practice co64, gets 64-bit entries.
stco_i::stco_i(box_t const& box) : leaf_i(box), stride_(box_type(box) == fourcc("stco") ? 4 : 8) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "stco box: its size does not hold its fields");
  entries_ = read_32(data_ + 4);
  ORVEX_MEDIA_CHECK(size_ >= 8 + static_cast<uint64_t>(entries_) * stride_, "stco box: its size does not hold its fields");
}

// The three table iterators of the stbl are dereferenced without checks against end().
samples_offset_t::samples_offset_t(stbl_i const& stbl)
    : stsc_(*stbl.stsc_), stco_(*stbl.stco_), stsz_(*stbl.stsz_) {}

samples_time_t::const_iterator::const_iterator(stts_i const& stts, uint32_t sample, uint64_t dts)
    : view_(stts), sample_(sample), stts_(stts.begin()), stts_sample_index_(0), dts_(dts) {
  skip_empty();
}

void samples_time_t::const_iterator::skip_empty() {
  while (stts_ != view_.end() && stts_.get_count() == 0) ++stts_;
}

samples_time_t::const_iterator& samples_time_t::const_iterator::operator--() {
  // Stepping back from the very first sample is a checked failure.
  ORVEX_CHECK(stts_ != view_.begin() || stts_sample_index_ != 0);
  // At the start of an entry, the previous sample is the last one of the nearest earlier entry
  // that holds samples. For example, with entries (3, 10), (0, 7) and (2, 20), stepping back from
  // sample 3 at dts 30 skips the empty entry and lands on sample 2 at dts 20.
  if (stts_sample_index_ == 0) {
    // Back over empty entries to the last one that holds samples.
    stts_i::const_iterator entry = stts_;
    do {
      ORVEX_CHECK(entry != view_.begin());
      --entry;
    } while (entry.get_count() == 0);
    stts_ = entry;
    stts_sample_index_ = entry.get_count();
  }
  --sample_;
  --stts_sample_index_;
  // The delta is taken from the entry the previous sample belongs to, after stts_ has been moved
  // back.
  dts_ -= stts_.get_delta();
  return *this;
}

samples_time_t::const_iterator samples_time_t::const_iterator::advance_to_time(
    uint64_t time) const {
  // The stepping runs on a copy, so the iterator this is called on stays where it is.
  const_iterator it = *this;
  it.seek(time);
  return it;
}

void samples_time_t::const_iterator::seek(uint64_t time) {
  // The public name is used in the check messages, even though the work happens in seek.
  char const* const function = "orvex::samples_time_t::const_iterator::advance_to_time";
  stts_i::const_iterator const last = view_.end();
  // Each pass covers either the rest of the current entry or just the part needed to reach time.
  // The result is the first sample whose dts is at or after time, or the end.
  while (dts_ < time && stts_ != last) {
    uint32_t const count = stts_.get_count();
    uint64_t const delta = stts_.get_delta();
    // r is the number of samples left in the entry, and h is the time they span.
    uint64_t r = count > stts_sample_index_ ? count - stts_sample_index_ : 0;
    uint64_t h = r * delta;
    // When the target falls inside this entry, r becomes the smallest count that reaches it,
    // rounded up. For example, at dts 100 with delta 10 and time 125, r = 24 / 10 + 1 = 3, which
    // lands at dts 130. A zero delta never gets here, because dts_ + 0 is below time.
    if (time < dts_ + h) {
      r = (time - dts_ - 1) / delta + 1;  // delta is not 0 here
      h = r * delta;
    }
    sample_ += static_cast<uint32_t>(r);
    stts_sample_index_ += static_cast<uint32_t>(r);
    dts_ += h;
    // Once the entry is used up, the iterator moves on and skips empty entries, keeping the index
    // below the count.
    if (stts_sample_index_ >= count) {
      ++stts_;
      stts_sample_index_ = 0;
      skip_empty();
    }
  }
  // After the loop the iterator has either reached time or run out of entries, and its index is
  // valid for its entry.
  ORVEX_CHECK_IN(dts_ >= time || stts_ == last, function);
  ORVEX_CHECK_IN(stts_ == last || stts_sample_index_ < stts_.get_count(), function);
}

subs_i::subs_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "subs box: its size does not hold its fields");
  // Only versions 0 and 1 define the record size.
  uint8_t const version = get_version();
  // Versions 0 and 1 fix the record size at 8 or 10 bytes, so any other version is rejected before
  // its records are read.
  ORVEX_MEDIA_CHECK(version < 2, "subs box: its version is not one this reader knows");
}

uint32_t subs_i::const_iterator::get_size() const {
  // Each entry starts with a 32-bit sample delta and a 16-bit subsample count, which is 6 bytes.
  ORVEX_MEDIA_CHECK(offset_ + 6 <= size_, "subs box: its size does not hold its fields");
  // data_[0] is the version byte, so version 1 records take 10 bytes and version 0 records take 8.
  // For example, a version 1 count of 3 spans 30 bytes.
  uint32_t const size = read_16(data_ + offset_ + 4) * (data_[0] != 0 ? 10U : 8U);
  ORVEX_MEDIA_CHECK(size_ - (offset_ + 6) >= size, "subs box: its size does not hold its fields");
  return size;
}

uint32_t subs_i::const_iterator::get_sample_delta() const {
  // get_size is called only for its bounds checks, so the 6-byte entry header is known to lie
  // inside the box before it is read.
  get_size();
  return read_32(data_ + offset_);
}

uint16_t subs_i::const_iterator::get_subsample_count() const {
  get_size();
  return read_16(data_ + offset_ + 4);
}

std::vector<subs_t::subsample_t> subs_i::get_entries(uint8_t version, uint8_t const* first,
                                                     uint8_t const* last) {
  // A trailing piece shorter than a record is ignored. For example, 23 bytes at version 0 give 2
  // entries and leave 7 bytes unread.
  uint32_t const stride = version == 1 ? 10 : 8;
  std::vector<subs_t::subsample_t> entries;
  entries.reserve(static_cast<size_t>(last - first) / stride);
  for (; static_cast<size_t>(last - first) >= stride; first += stride) {
    subs_t::subsample_t& entry = entries.emplace_back();
    uint8_t const* p = first;
    // Version 1 stores the subsample size in 32 bits and version 0 in 16. Priority, discardable
    // and the 32-bit codec-specific value follow in both.
    if (version == 1) {
      entry.size_ = read_32(p);
      p += 4;
    } else {
      entry.size_ = read_16(p);
      p += 2;
    }
    entry.priority_ = p[0];
    entry.discardable_ = p[1];
    entry.codec_specific_parameters_ = read_32(p + 2);
  }
  return entries;
}

// ---------------------------------------------------------- fragments

moof_i::moof_i(box_t const& box) : container_i(box_reader(box)), mfhd_(end()), traf_(end()) {
  // Exactly one mfhd is required. traf_ keeps the first traf, so callers can walk every traf with
  // next.
  uint32_t has_mfhd = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("mfhd"): mfhd_ = it; ++has_mfhd; break;
      case fourcc("traf"):
        if (traf_ == end()) traf_ = it;
        break;
    }
  }
  ORVEX_MEDIA_CHECK(has_mfhd == 1, "moof box: exactly one mfhd box is needed, and there is none or more than one");
}

traf_i::traf_i(box_t const& box)
    : container_i(box_reader(box)),
      meta_(end()),
      tfhd_(end()),
      tfdt_(end()),
      trik_(end()),
      sbgp_(end()),
      sgpd_(end()),
      subs_(end()),
      saiz_(end()),
      saio_(end()),
      sdtp_(end()),
      senc_(end()),
      trun_(end()),
      tfxd_(end()),
      tfrf_(end()),
      uuid_(end()) {
  uint32_t has_meta = 0;
  uint32_t has_tfhd = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    box_t const child = *it;
    switch (box_type(child)) {
      // meta and tfhd are counted for the checks below. For the other optional children, the last
      // box seen wins.
      case fourcc("meta"): meta_ = it; ++has_meta; break;
      case fourcc("tfhd"): tfhd_ = it; ++has_tfhd; break;
      case fourcc("tfdt"): tfdt_ = it; break;
      case fourcc("trik"): trik_ = it; break;
      case fourcc("sbgp"): sbgp_ = it; break;
      case fourcc("sgpd"): sgpd_ = it; break;
      case fourcc("subs"): subs_ = it; break;
      case fourcc("saiz"): saiz_ = it; break;
      case fourcc("saio"): saio_ = it; break;
      case fourcc("sdtp"): sdtp_ = it; break;
      case fourcc("senc"): senc_ = it; break;
      // Only the first trun is kept. get_moof_duration walks the rest with next.
      case fourcc("trun"):
        if (trun_ == end()) trun_ = it;
        break;
      case fourcc("uuid"):
      // uuid and free boxes both have their first 16 payload bytes matched against known extended
      // types. A PIFF senc box overrides a plain senc, and only the first unknown one is kept in
      // uuid_.
      case fourcc("free"): {
        if (child.get_payload_size() < 16) break;
        uint128_t const type = read_128(child.get_payload_data());
        if (type == mp4_uuid_tfxd) {
          tfxd_ = it;
        } else if (type == mp4_uuid_tfrf) {
          tfrf_ = it;
        } else if (type == mp4_uuid_piff_senc) {
          senc_ = it;
        } else if (uuid_ == end()) {
          uuid_ = it;
        }
        break;
      }
    }
  }
  ORVEX_MEDIA_CHECK(has_tfhd == 1, "traf box: exactly one tfhd box is needed, and there is none or more than one");
  ORVEX_MEDIA_CHECK(has_meta <= 1, "traf box holds more than one meta box");
}

mvex_i::mvex_i(box_t const& box)
    : container_i(box_reader(box)), mehd_(end()), trep_(end()), trex_(end()) {
  // trep_ and trex_ keep the first box of their type, and at least one trex is required. For mehd,
  // the last box seen wins.
  uint32_t has_trex = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("mehd"): mehd_ = it; break;
      case fourcc("trep"):
        if (trep_ == end()) trep_ = it;
        break;
      case fourcc("trex"):
        if (has_trex++ == 0) trex_ = it;
        break;
    }
  }
  ORVEX_MEDIA_CHECK(has_trex >= 1, "mvex box: at least one trex box is needed, and there is none");
}

tfhd_i::tfhd_i(box_t const& box) : leaf_i(box) {
  uint64_t const size = size_;
  ORVEX_MEDIA_CHECK(size >= 8, "tfhd box: its size does not hold its fields");
  flags_ = get_flags();
  track_id_ = read_32(data_ + 4);
  ORVEX_MEDIA_CHECK(track_id_, "tfhd box: its track_ID is 0");
  // The optional fields the flags announce must lie inside the box.
  uint64_t const tfhd_size = 8 + (flags_ & 0x01 ? 8 : 0) + 4 * mp4_bits_set(flags_ & 0x3A);
  ORVEX_MEDIA_CHECK(size >= tfhd_size, "tfhd box: its size does not hold its fields");
}

uint64_t tfhd_i::get_base_data_offset() const {
  // Reading the base data offset requires flag 0x01 to be set.
  ORVEX_CHECK(flags_ & 0x01);
  return read_64(data_ + 8);
}

uint8_t const* tfhd_i::field(uint32_t flag) const {
  ORVEX_CHECK(flags_ & flag);
  // A field's offset skips the base data offset, if present, and every announced word below its
  // own bit, so flag must be a single bit. For example, with flags 0x2A, field(0x20) counts bits
  // 0x02 and 0x08 and returns data_ + 16.
  return data_ + 8 + (flags_ & 0x01 ? 8 : 0) + 4 * mp4_bits_set(flags_ & 0x3A & (flag - 1));
}

trun_i::trun_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 8, "trun box: its size does not hold its fields");
  flags_ = get_flags();
  sample_count_ = read_32(data_ + 4);
  // Each set bit of the low byte, such as 0x01 or 0x04, adds one word to the header after the
  // sample count.
  uint32_t const header = 8 + 4 * mp4_bits_set(flags_ & 0xFF);
  // Any set bit of the second byte takes a word, also bits the format does
  // not define; the four it defines come first, in this order.
  stride_ = 4 * mp4_bits_set((flags_ >> 8) & 0xFF);
  // These are byte offsets inside each per-sample record. An absent field leaves its offset equal
  // to the next one's and must not be read. For example, flags 0x301 give a 12-byte header, an
  // 8-byte stride and a size offset of 4.
  duration_at_ = 0;
  size_at_ = duration_at_ + ((flags_ & 0x100) ? 4 : 0);
  flags_at_ = size_at_ + ((flags_ & 0x200) ? 4 : 0);
  cto_at_ = flags_at_ + ((flags_ & 0x400) ? 4 : 0);
  // The stride is widened before the multiply, so a large sample count cannot wrap the size check.
  uint64_t const trun_size = header + static_cast<uint64_t>(stride_) * sample_count_;
  ORVEX_MEDIA_CHECK(size_ >= trun_size, "trun box: its size does not hold its fields");
  records_ = data_ + header;
}

uint8_t const* trun_i::field(uint32_t flag) const {
  ORVEX_CHECK(flags_ & flag);
  // Like tfhd_i::field, this works only for single-bit flags of the low byte, and the flag must be
  // set.
  return data_ + 8 + 4 * mp4_bits_set(flags_ & 0xFF & (flag - 1));
}

trex_i::trex_i(box_t const& box) : leaf_i(box) {
  uint64_t const size = size_;
  // 24 bytes hold the version and flags plus five 32-bit fields.
  ORVEX_MEDIA_CHECK(size >= 24, "trex box: its size does not hold its fields");
  track_id_ = read_32(data_ + 4);
  ORVEX_MEDIA_CHECK(track_id_, "trex box: its track_ID is 0");
}

tfxd_i::tfxd_i(box_t const& box) : leaf_i(box) {
  char const* const function = "orvex::tfxd_i::tfxd_i";
  uint64_t size = size_;
  ORVEX_MEDIA_CHECK(size >= 16, "uuid box: its size does not hold its fields");
  // The box must carry the tfxd extended type. A mismatch is a checked failure, not a media fault,
  // so callers must match the uuid first.
  ORVEX_CHECK_IN(read_128(data_) == mp4_uuid_tfxd, function);
  // Skipping the 16-byte uuid makes get_version and the getters below read the fields after it, so
  // every later offset counts from there.
  data_ += 16;
  size_ -= 16;
  size = size_;
  ORVEX_MEDIA_CHECK(size >= 4, "tfxd box: its size does not hold its fields");
  uint8_t const version = get_version();
  ORVEX_MEDIA_CHECK(version < 2, "tfxd box: its version is not one this reader knows");
  if (version == 1) {
    // Version 1 needs 64-bit time and duration fields after the version and flags (4 + 8 + 8
    // bytes), while version 0 needs 32-bit ones (4 + 4 + 4).
    ORVEX_MEDIA_CHECK(size >= 20, "tfxd box: its size does not hold its fields");
  } else {
    ORVEX_MEDIA_CHECK(size >= 12, "tfxd box: its size does not hold its fields");
  }
}

int64_t tfxd_i::get_absolute_time() const {
  // A version 0 time is zero-extended, so it is never negative.
  return get_version() ? static_cast<int64_t>(read_64(data_ + 4)) : int64_t{read_32(data_ + 4)};
}

uint64_t tfxd_i::get_duration() const {
  return get_version() ? read_64(data_ + 12) : read_32(data_ + 8);
}

tfra_i::tfra_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 16, "tfra box: its size does not hold its fields");
  track_id_ = read_32(data_ + 4);
  ORVEX_MEDIA_CHECK(track_id_, "tfra box: its track_ID is 0");
  uint32_t const lengths = read_32(data_ + 8);
  time_width_ = get_version() == 1 ? 8 : 4;
  // Two bits each give the byte width, from 1 to 4, of the traf, trun and sample numbers. For
  // example, version 0 with lengths 0 makes each entry 4 + 4 + 1 + 1 + 1 = 11 bytes.
  traf_width_ = ((lengths >> 4) & 3) + 1;
  trun_width_ = ((lengths >> 2) & 3) + 1;
  sample_width_ = (lengths & 3) + 1;
  stride_ = 2 * time_width_ + traf_width_ + trun_width_ + sample_width_;
  ORVEX_MEDIA_CHECK(size_ >= 16 + size() * stride_, "tfra box: its size does not hold its fields");
}

tfra_i::entry_t tfra_i::const_iterator::operator*() const {
  ORVEX_CHECK_IN(index_ < tfra_->size(), "orvex::tfra_i::const_iterator::operator *");
  tfra_i const& tfra = *tfra_;
  // Entries start after the 16-byte header at a fixed stride, so any entry can be reached directly
  // by its index.
  uint8_t const* p = tfra.data_ + 16 + static_cast<uint64_t>(index_) * tfra.stride_;
  entry_t entry;
  if (tfra.time_width_ == 8) {
    entry.time_ = read_64(p);
    entry.moof_offset_ = read_64(p + 8);
  } else {
    entry.time_ = read_32(p);
    entry.moof_offset_ = read_32(p + 4);
  }
  p += 2 * tfra.time_width_;
  // The numbers are 1-based; 0 would become 0xFFFFFFFF.
  uint32_t const traf_number = static_cast<uint32_t>(read_n(p, tfra.traf_width_));
  uint32_t const trun_number = static_cast<uint32_t>(read_n(p + tfra.traf_width_, tfra.trun_width_));
  uint32_t const sample_number =
      static_cast<uint32_t>(read_n(p + tfra.traf_width_ + tfra.trun_width_, tfra.sample_width_));
  ORVEX_MEDIA_CHECK(traf_number != 0 && trun_number != 0 && sample_number != 0,
                    "tfra box: an entry's traf_number, trun_number or sample_number is 0");
  entry.traf_number_ = traf_number - 1;
  entry.trun_number_ = trun_number - 1;
  entry.sample_number_ = sample_number - 1;
  return entry;
}

tfra_i::const_iterator& tfra_i::const_iterator::operator++() {
  ORVEX_CHECK_IN(index_ < tfra_->size(), "orvex::tfra_i::const_iterator::operator ++");
  ++index_;
  return *this;
}

tfra_i::const_iterator tfra_lower_bound(tfra_i::const_iterator first,
                                        tfra_i::const_iterator last, uint64_t time) {
  // This is a binary search over the entries' times, which must be ascending. It returns the first
  // entry at or after time, or last. Every probe decodes a whole entry, so a zero number in a
  // probed entry throws.
  uint32_t count = last.index_ - first.index_;
  while (count > 0) {
    uint32_t const half = count / 2;
    tfra_i::const_iterator const middle{first.tfra_, first.index_ + half};
    if ((*middle).time_ < time) {
      first.index_ = middle.index_ + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

mfra_i::mfra_i(box_t const& box) : container_i(box_reader(box)), tfra_(end()), mfro_(end()) {
  uint32_t has_mfro = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("tfra"):
        if (tfra_ == end()) tfra_ = it;
        break;
      case fourcc("mfro"): mfro_ = it; ++has_mfro; break;
    }
  }
  // A reader of size 0 skips the mfro check.
  if (reader_.size_ != 0) {
    ORVEX_MEDIA_CHECK(has_mfro == 1, "mfra box: exactly one mfro box is needed, and there is none or more than one");
  }
}

box_iterator mfra_i::find_tfra(uint32_t track_id) const {
  // Each tfra is built, and so checked, while walking. The walk returns end() when no tfra carries
  // the track id.
  for (box_iterator it = tfra_; it != end(); it = next(it, fourcc("tfra"))) {
    if (tfra_i(*it).get_track_id() == track_id) return it;
  }
  return end();
}

sidx_i::sidx_i(box_t const& box) : leaf_i(box) {
  // Version 1 has 64-bit times before the reference count, and every
  // reference announced must lie inside the box.
  if (size_ < 24 || (get_version() != 0 && size_ < 32) ||
      (size_ - (get_version() ? 32 : 24)) / 12 < size()) {
    throw exception(ORVEX_415, "Invalid sidx box");
  }
}

uint64_t sidx_i::get_earliest_presentation_time() const {
  // Both versions put this time at 12, after the reference id and the timescale. Version 1 reads
  // it as 64 bits.
  return get_version() ? read_64(data_ + 12) : read_32(data_ + 12);
}

uint64_t sidx_i::get_first_offset() const {
  return get_version() ? read_64(data_ + 20) : read_32(data_ + 16);
}

uint8_t const* sidx_i::const_iterator::ptr() const {
  ORVEX_CHECK_IN(index_ < sidx_->size(), "orvex::sidx_i::const_iterator::ptr");
  // ptr checks the index, so dereferencing or advancing an iterator at the end fails that check.
  return sidx_->data_ + (sidx_->get_version() ? 32 : 24) + 12 * static_cast<uint64_t>(index_);
}

sidx_reference_t sidx_i::const_iterator::operator*() const {
  uint8_t const* p = ptr();
  uint32_t const word0 = read_32(p);
  uint32_t const word2 = read_32(p + 8);
  sidx_reference_t reference;
  // time_ is the sum of the durations of every earlier reference. For example, with durations 90
  // and 100, the third reference starts at the earliest presentation time + 190.
  reference.time_ = sidx_->get_earliest_presentation_time() + time_;
  // In the first word, the top bit is the reference type and the low 31 bits are the size. In the
  // third word, the top bit is starts_with_SAP, the next 3 bits are SAP_type and the low 28 bits
  // are the SAP delta.
  reference.reference_type_ = word0 >> 31;
  reference.referenced_size_ = word0 & 0x7FFFFFFF;
  reference.subsegment_duration_ = read_32(p + 4);
  reference.starts_with_SAP_ = word2 >> 31;
  reference.SAP_type_ = (word2 >> 28) & 7;
  reference.SAP_delta_time_ = word2 & 0x0FFFFFFF;
  return reference;
}

sidx_i::const_iterator& sidx_i::const_iterator::operator++() {
  uint8_t const* p = ptr();
  // The running byte offset and time gain this reference's size and duration before the index
  // moves on, which keeps them matched to index_.
  offset_ += read_32(p) & 0x7FFFFFFF;
  time_ += read_32(p + 4);
  ++index_;
  return *this;
}

sidx_i::const_iterator& sidx_i::const_iterator::operator--() {
  ORVEX_CHECK(index_ != 0);
  --index_;
  // Stepping back takes off the size and duration of the reference now pointed at, which undoes
  // what operator++ added.
  uint8_t const* p = ptr();
  offset_ -= read_32(p) & 0x7FFFFFFF;
  time_ -= read_32(p + 4);
  return *this;
}

emsg_i::emsg_i(box_t const& box) : leaf_i(box) {
  ORVEX_MEDIA_CHECK(size_ >= 18, "emsg box: its size does not hold its fields");
  uint8_t const version = get_version();
  ORVEX_MEDIA_CHECK(version < 2, "emsg box: its version is not one this reader knows");
  // Version 1 puts its texts after the version and flags and 20 bytes of fixed fields, at 24.
  // Version 0 puts them right after the version and flags, at 4.
  scheme_id_uri_ = version ? 24 : 4;
  // Version 1 holds its 20 bytes of fixed fields before the texts.
  ORVEX_MEDIA_CHECK(size_ >= scheme_id_uri_, "emsg box: its size does not hold its fields");
  uint8_t const* const last = data_ + size_;
  uint8_t const* first = std::find(data_ + scheme_id_uri_, last, 0);
  ORVEX_MEDIA_CHECK(first != last, "emsg box: a string field runs to the end of the box without its terminating zero");
  // value_ and value_end_ are offsets just past each terminator, so each text is read without its
  // zero byte.
  value_ = static_cast<uint64_t>(first + 1 - data_);
  first = std::find(first + 1, last, 0);
  ORVEX_MEDIA_CHECK(first != last, "emsg box: a string field runs to the end of the box without its terminating zero");
  value_end_ = static_cast<uint64_t>(first + 1 - data_);
  // Version 0 holds its 16 bytes of fixed fields after the texts.
  if (version == 0) {
    ORVEX_MEDIA_CHECK(size_ - value_end_ >= 16, "emsg box: its size does not hold its fields");
  }
}

std::string emsg_i::get_scheme_id_uri() const {
  return std::string(data_ + scheme_id_uri_, data_ + value_ - 1);
}

std::string emsg_i::get_value() const { return std::string(data_ + value_, data_ + value_end_ - 1); }

// In version 1 the timescale follows the version and flags. In version 0 it is the first word
// after the texts.
uint32_t emsg_i::get_timescale() const { return read_32(data_ + (get_version() ? 4 : value_end_)); }

uint32_t emsg_i::get_presentation_time_delta() const {
  // Only version 0 has a 32-bit delta. Version 1 holds an absolute 64-bit presentation time
  // instead.
  ORVEX_CHECK(get_version() == 0);
  return read_32(data_ + value_end_ + 4);
}

uint64_t emsg_i::get_presentation_time() const {
  ORVEX_CHECK_IN(get_version() == 1, "orvex::emsg_i::get_presentation_time");
  return read_64(data_ + 8);
}

uint32_t emsg_i::get_event_duration() const {
  return read_32(data_ + (get_version() ? 16 : value_end_ + 8));
}

uint32_t emsg_i::get_id() const { return read_32(data_ + (get_version() ? 20 : value_end_ + 12)); }

std::vector<uint8_t> emsg_i::get_message_data() const {
  // The message runs to the end of the box, from just after the texts in version 1 or just past
  // the 16 bytes of fixed fields in version 0.
  uint64_t const first = get_version() ? value_end_ : value_end_ + 16;
  return std::vector<uint8_t>(data_ + first, data_ + size_);
}

prft_i::prft_i(box_t const& box) : leaf_i(box) {
  uint64_t const size = size_;
  ORVEX_MEDIA_CHECK(size >= 4, "prft box: its size does not hold its fields");
  uint8_t const version = get_version();
  ORVEX_MEDIA_CHECK(version < 2, "prft box: its version is not one this reader knows");
  // The media time ends at byte 24 (64-bit) or 20 (32-bit).
  if (version == 1) {
    ORVEX_MEDIA_CHECK(size >= 24, "prft box: its size does not hold its fields");
  } else {
    ORVEX_MEDIA_CHECK(size >= 20, "prft box: its size does not hold its fields");
  }
}

uint64_t get_moof_duration(moov_i const& moov, moof_i const& moof, uint32_t track_id) {
  // The default comes from the first trex for the track and stays 0 without an mvex or a matching
  // trex.
  uint32_t default_duration = 0;
  if (moov.mvex_ != moov.end()) {
    mvex_i const mvex(*moov.mvex_);
    for (box_iterator it = mvex.trex_; it != mvex.end(); it = mvex.next(it, fourcc("trex"))) {
      trex_i const trex(*it);
      if (trex.get_track_id() == track_id) {
        default_duration = trex.get_default_sample_duration();
        break;
      }
    }
  }
  uint64_t duration = 0;
  // Every traf of the track counts, not just the first. A track split over several trafs in one
  // moof gets their runs summed.
  for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
    traf_i const traf(*it);
    tfhd_i const tfhd(*traf.tfhd_);
    if (tfhd.get_track_id() != track_id) continue;
    // Flag 0x08 in tfhd overrides the movie's default for this traf only.
    uint32_t const sample_duration =
        tfhd.has(0x08) ? tfhd.get_default_sample_duration() : default_duration;
    for (box_iterator run = traf.trun_; run != traf.end(); run = traf.next(run, fourcc("trun"))) {
      trun_i const trun(*run);
      uint64_t run_duration = 0;
      if (trun.has(0x100)) {
        // At most 2^32 durations below 2^32 each: the run's sum fits.
        for (uint32_t i = 0; i != trun.size(); ++i) run_duration += trun.get_sample_duration(i);
      } else {
        // Without per-sample durations every sample takes the default. For example, 48 samples at
        // 1024 give 49152, and a missing default gives 0.
        run_duration = static_cast<uint64_t>(trun.size()) * sample_duration;
      }
      // The running total is checked before each add, so a sum past 64 bits throws instead of
      // wrapping.
      ORVEX_MEDIA_CHECK(duration <= UINT64_MAX - run_duration,
                        "moof box: the durations of its trun boxes add up beyond 64 bits");
      duration += run_duration;
    }
  }
  return duration;
}

}  // namespace orvex
