#include "mp4_stbl_iterator.hpp"

#include "mp4_error.hpp"
#include "mp4_util.hpp"
#include "output_bucket.hpp"

#include <algorithm>

namespace orvex {

namespace {

// True when the box's payload starts with the 16-byte extended type.
bool has_extended_type(box_t const& box, uint128_t const& type) {
  return box.get_payload_size() >= 16 && read_128(box.get_payload_data()) == type;
}

// The box record over every byte of a list that holds one box.
box_t box_of(buckets_t* buckets) {
  uint8_t const* const data = buckets_flatten(buckets);
  return {data, buckets_size(buckets)};
}

}  // namespace

ftyp_i::ftyp_i(buckets_t* buckets) : ftyp_i(box_of(buckets)) {}
moov_i::moov_i(buckets_t* buckets) : moov_i(box_of(buckets)) {}
moof_i::moof_i(buckets_t* buckets) : moof_i(box_of(buckets)) {}
mfra_i::mfra_i(buckets_t* buckets) : mfra_i(box_of(buckets)) {}
sidx_i::sidx_i(buckets_t* buckets) : sidx_i(box_of(buckets)) {}
emsg_i::emsg_i(buckets_t* buckets) : emsg_i(box_of(buckets)) {}
prft_i::prft_i(buckets_t* buckets) : prft_i(box_of(buckets)) {}

std::string decode_language(uint16_t v) {
  if (v == 0 || v == 0x7FFF) return "und";
  return {static_cast<char>(((v >> 10) & 31) + 0x60), static_cast<char>(((v >> 5) & 31) + 0x60),
          static_cast<char>((v & 31) + 0x60)};
}

// ---------------------------------------------------------------- movie

ftyp_i::ftyp_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid ftyp box", "orvex::ftyp_i::ftyp_i");
  ORVEX_PARSE_CHECK_IN(size_ % 4 == 0 && "Invalid ftyp box", "orvex::ftyp_i::ftyp_i");
}

uint32_t ftyp_i::get_compatible_brand(uint64_t i) const {
  ORVEX_CHECK(i < get_compatible_brand_count());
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
      case fourcc("pssh"):
        if (!has_pssh) pssh_ = it;
        has_pssh = true;
        break;
      case fourcc("uuid"):
        if (has_extended_type(box, mp4_uuid_piff_pssh)) pssh_ = it;
        break;
      case fourcc("trak"):
        if (has_trak++ == 0) trak_ = it;
        break;
    }
  }
  ORVEX_PARSE_CHECK_IN(has_mvhd == 1 && "Need exactly one mvhd box", "orvex::moov_i::moov_i");
  ORVEX_PARSE_CHECK_IN(has_trak >= 1 && "Need one or more trak box", "orvex::moov_i::moov_i");
}

trak_i moov_i::find_trak(uint32_t track_id) const {
  for (box_iterator it = trak_; it != end(); it = next(it, fourcc("trak"))) {
    trak_i trak(*it);
    if (tkhd_i(*trak.tkhd_).get_track_id() == track_id) return trak;
  }
  throw exception(ORVEX_MISSING_TRAK, "TrackBox:" + std::to_string(track_id));
}

mvhd_i::mvhd_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 100 && "Invalid mvhd box", "orvex::mvhd_i::mvhd_i");
  if (get_version() == 1) {
    ORVEX_PARSE_CHECK_IN(size_ >= 112 && "Invalid mvhd box", "orvex::mvhd_i::mvhd_i");
  }
}

uint32_t mvhd_i::timescale() const {
  uint32_t const timescale = read_32(data_ + (get_version() == 0 ? 12 : 20));
  ORVEX_PARSE_CHECK_IN(timescale && "Invalid mvhd.timescale", "orvex::mvhd_i::timescale");
  return timescale;
}

uint64_t mvhd_i::get_duration() const {
  return get_version() == 0 ? read_32(data_ + 16) : read_64(data_ + 24);
}

trak_i::trak_i(box_t const& box)
    : container_i(box_reader(box)),
      tkhd_(end()),
      tref_(end()),
      mdia_(end()),
      edts_(end()),
      udta_(end()) {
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
  ORVEX_PARSE_CHECK_IN(has_tkhd == 1 && "Need exactly one tkhd box", "orvex::trak_i::trak_i");
  ORVEX_PARSE_CHECK_IN(has_mdia == 1 && "Need exactly one mdia box", "orvex::trak_i::trak_i");
}

tkhd_i::tkhd_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 84 && "Invalid tkhd box", "orvex::tkhd_i::tkhd_i");
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version <= 1 && "Unsupported tkhd version", "orvex::tkhd_i::tkhd_i");
  if (version == 1) {
    ORVEX_PARSE_CHECK_IN(size_ >= 96 && "Invalid tkhd box", "orvex::tkhd_i::tkhd_i");
  }
}

uint64_t tkhd_i::get_duration() const {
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
  ORVEX_PARSE_CHECK_IN(has_hdlr == 1 && "Need exactly one hdlr box", "orvex::mdia_i::mdia_i");
  ORVEX_PARSE_CHECK_IN(has_mdhd == 1 && "Need exactly one mdhd box", "orvex::mdia_i::mdia_i");
  ORVEX_PARSE_CHECK_IN(has_minf == 1 && "Need exactly one minf box", "orvex::mdia_i::mdia_i");
}

mdhd_i::mdhd_i(box_t const& box) : leaf_i(box) {
  uint64_t const size = size_;
  ORVEX_PARSE_CHECK_IN(size >= 24 && "Invalid mdhd box", "orvex::mdhd_i::mdhd_i");
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version <= 1 && "Unsupported mdhd version", "orvex::mdhd_i::mdhd_i");
  if (version == 1) {
    ORVEX_PARSE_CHECK_IN(size >= 36 && "Invalid mdhd box", "orvex::mdhd_i::mdhd_i");
  }
  timescale_ = read_32(data_ + (version ? 20 : 12));
  ORVEX_PARSE_CHECK_IN(timescale_ && "Invalid mdhd.timescale", "orvex::mdhd_i::mdhd_i");
}

uint64_t mdhd_i::get_duration() const {
  return get_version() ? read_64(data_ + 24) : read_32(data_ + 16);
}

hdlr_i::hdlr_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 24 && "Invalid hdlr box", "orvex::hdlr_i::hdlr_i");
}

std::string hdlr_i::get_name() const {
  if (size_ == 24) return {};
  uint8_t const* const name = data_ + 24;
  if (data_[size_ - 1] == 0) return std::string(name, data_ + size_ - 1);
  uint64_t const count = std::min<uint64_t>(*name, size_ - 25);
  return std::string(name + 1, name + 1 + count);
}

elng_i::elng_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 5 && "Invalid elng box", "orvex::elng_i::elng_i");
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
  ORVEX_PARSE_CHECK_IN(has_dinf == 1 && "Need exactly one dinf box", "orvex::minf_i::minf_i");
  ORVEX_PARSE_CHECK_IN(has_stbl == 1 && "Need exactly one stbl box", "orvex::minf_i::minf_i");
}

dinf_i::dinf_i(box_t const& box) : container_i(box_reader(box)), dref_(end()) {
  uint32_t has_dref = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    if (box_type(*it) == fourcc("dref")) {
      dref_ = it;
      ++has_dref;
    }
  }
  ORVEX_PARSE_CHECK_IN(has_dref == 1 && "Need exactly one dref box", "orvex::dinf_i::dinf_i");
}

dref_i::dref_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid dref box", "orvex::dref_i::dref_i");
  entries_ = read_32(data_ + 4);
  ORVEX_PARSE_CHECK_IN(size_ >= 8 + entries_ * 8 && "Invalid dref box", "orvex::dref_i::dref_i");
}

edts_i::edts_i(box_t const& box) : container_i(box_reader(box)), elst_(end()) {
  uint32_t has_elst = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    if (box_type(*it) == fourcc("elst") && has_elst++ == 0) elst_ = it;
  }
  ORVEX_PARSE_CHECK_IN(has_elst <= 1 && "Zero or one elst box", "orvex::edts_i::edts_i");
}

elst_i::elst_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid elst box", "orvex::elst_i::elst_i");
  ORVEX_PARSE_CHECK_IN(size_ >= 8 + size() * stride() && "Invalid elst box", "orvex::elst_i::elst_i");
}

elst_i::entry_t elst_i::operator[](uint64_t i) const {
  ORVEX_CHECK(i < size());
  uint8_t const* p = data_ + 8 + i * stride();
  if (get_version()) {
    return {read_64(p), static_cast<int64_t>(read_64(p + 8)),
            static_cast<int16_t>(read_16(p + 16)), static_cast<int16_t>(read_16(p + 18))};
  }
  return {read_32(p), static_cast<int32_t>(read_32(p + 4)), static_cast<int16_t>(read_16(p + 8)),
          static_cast<int16_t>(read_16(p + 10))};
}

uint64_t elst_i::get_initial_empty_duration(uint32_t track_timescale,
                                            uint32_t movie_timescale) const {
  if (size() == 0) return 0;
  entry_t const first = (*this)[0];
  if (first.media_time_ != -1) return 0;
  return rescale(first.segment_duration_, track_timescale, movie_timescale);
}

tref_i::tref_i(box_t const& tref) : container_i(box_reader(tref)) {
  for (box_iterator it = begin(); it != end(); ++it) {
    box_t const box = *it;
    ORVEX_PARSE_CHECK_IN(box.get_payload_size() % 4 == 0 && "Invalid tref box", "orvex::tref_i::tref_i");
  }
}

lyra_i::lyra_i(box_t const& box) : leaf_i(box), type_(box_type(box)) {
  ORVEX_PARSE_CHECK_IN(size_ % 4 == 0 && "Invalid lyra box", "orvex::lyra_i::lyra_i");
}

uint32_t lyra_i::operator[](uint64_t i) const {
  ORVEX_CHECK(i < size());
  return read_32(data_ + 4 * i);
}

udta_i::udta_i(box_t const& box) : container_i(box_reader(box)), cprt_(end()), kind_(end()) {
  for (box_iterator it = begin(); it != end(); ++it) {
    uint32_t const type = box_type(*it);
    if (type == fourcc("cprt") && cprt_ == end()) cprt_ = it;
    if (type == fourcc("kind") && kind_ == end()) kind_ = it;
  }
}

cprt_i::cprt_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 7 && "Invalid cprt box", "orvex::cprt_i::cprt_i");
}

kind_i::kind_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 6 && "Invalid kind box", "orvex::kind_i::kind_i");
}

std::pair<std::string, std::string> kind_i::get_value() const {
  uint8_t const* const last = data_ + size_;
  uint8_t const* const data = std::find(data_ + 4, last, 0);
  ORVEX_PARSE_CHECK_IN(data != last && "Invalid kind box", "orvex::kind_i::get_value");
  return {read_string(data_ + 4, last), read_string(data + 1, last)};
}

boxstring_i::boxstring_i(box_t const& box) {
  char const* const function = "orvex::boxstring_i::boxstring_i";
  uint32_t const type = box_type(box);
  switch (type) {
    case fourcc("vttC"):
    case fourcc("vtta"):
    case fourcc("sttg"):
    case fourcc("iden"):
    case fourcc("payl"):
      break;
    case fourcc("vlab"):
    case fourcc("ctim"):
      ORVEX_PARSE_CHECK_IN(!"Unsupported boxstring type", function);
      break;
    default:
      ORVEX_PARSE_CHECK_IN(!"Unknown boxstring type", function);
  }
  data_ = box.get_payload_data();
  size_ = box.get_payload_size();
  if (type == fourcc("vttC")) {
    ORVEX_PARSE_CHECK_IN(size_ > 0 && "Invalid vttC box", function);
  } else if (type == fourcc("payl")) {
    ORVEX_PARSE_CHECK_IN(size_ > 0 && "Invalid empty payl box; implies vtte", function);
  } else {
    ORVEX_PARSE_CHECK_IN(size_ > 0 && "Invalid empty boxstring", function);
  }
  char const last_char = static_cast<char>(data_[size_ - 1]);
  ORVEX_PARSE_CHECK_IN(last_char != '\0' && "boxstring should not be null-terminated", function);
}

vttc_i::vttc_i(box_t const& box)
    : container_i(box_reader(box)), iden_(end()), sttg_(end()), payl_(end()), vsid_(end()) {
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
  uint32_t has_stsd = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("stsd"): stsd_ = it; ++has_stsd; break;
      case fourcc("stts"): stts_ = it; break;
      case fourcc("stss"): stss_ = it; break;
      case fourcc("stsc"): stsc_ = it; break;
      case fourcc("stsz"): stsz_ = it; break;
      case fourcc("stco"):
      case fourcc("co64"): stco_ = it; break;
      case fourcc("ctts"): ctts_ = it; break;
      case fourcc("subs"): subs_ = it; break;
      case fourcc("saiz"): saiz_ = it; break;
      case fourcc("saio"): saio_ = it; break;
    }
  }
  ORVEX_PARSE_CHECK_IN(has_stsd == 1 && "Need exactly one stsd box", "orvex::stbl_i::stbl_i");
}

stsd_i::stsd_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid stsd box", "orvex::stsd_i::stsd_i");
  ORVEX_PARSE_CHECK_IN(get_version() < 2 && "Unsupported stsd version", "orvex::stsd_i::stsd_i");
}

stts_i::stts_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid stts box", "orvex::stts_i::stts_i");
  entries_ = read_32(data_ + 4);
  ORVEX_PARSE_CHECK_IN(size_ >= 8 + entries_ * 8 && "Invalid stts box", "orvex::stts_i::stts_i");
}

stsz_i::stsz_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 12 && "Invalid stsz box", "orvex::stsz_i::stsz_i");
  sample_size_ = read_32(data_ + 4);
  sample_count_ = read_32(data_ + 8);
  if (sample_size_ == 0) {
    ORVEX_PARSE_CHECK_IN(size_ >= 12 + static_cast<uint64_t>(sample_count_) * 4 && "Invalid stsz box",
                         "orvex::stsz_i::stsz_i");
  }
}

stsc_i::stsc_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid stsc box", "orvex::stsc_i::stsc_i");
  entries_ = read_32(data_ + 4);
  ORVEX_PARSE_CHECK_IN(size_ >= 8 + entries_ * 12 && "Invalid stsc box", "orvex::stsc_i::stsc_i");
}

stco_i::stco_i(box_t const& box) : leaf_i(box), stride_(box_type(box) == fourcc("stco") ? 4 : 8) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid stco box", "orvex::stco_i::stco_i");
  entries_ = read_32(data_ + 4);
  ORVEX_PARSE_CHECK_IN(size_ >= 8 + static_cast<uint64_t>(entries_) * stride_ && "Invalid stco box",
                       "orvex::stco_i::stco_i");
}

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
  ORVEX_CHECK(stts_ != view_.begin() || stts_sample_index_ != 0);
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
  dts_ -= stts_.get_delta();
  return *this;
}

samples_time_t::const_iterator samples_time_t::const_iterator::advance_to_time(
    uint64_t time) const {
  const_iterator it = *this;
  it.seek(time);
  return it;
}

void samples_time_t::const_iterator::seek(uint64_t time) {
  char const* const function = "orvex::samples_time_t::const_iterator::advance_to_time";
  stts_i::const_iterator const last = view_.end();
  while (dts_ < time && stts_ != last) {
    uint32_t const count = stts_.get_count();
    uint64_t const delta = stts_.get_delta();
    uint64_t r = count > stts_sample_index_ ? count - stts_sample_index_ : 0;
    uint64_t h = r * delta;
    if (time < dts_ + h) {
      r = (time - dts_ - 1) / delta + 1;  // delta is not 0 here
      h = r * delta;
    }
    sample_ += static_cast<uint32_t>(r);
    stts_sample_index_ += static_cast<uint32_t>(r);
    dts_ += h;
    if (stts_sample_index_ >= count) {
      ++stts_;
      stts_sample_index_ = 0;
      skip_empty();
    }
  }
  ORVEX_CHECK_IN(dts_ >= time || stts_ == last, function);
  ORVEX_CHECK_IN(stts_ == last || stts_sample_index_ < stts_.get_count(), function);
}

subs_i::subs_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid subs box", "orvex::subs_i::subs_i");
  // Only versions 0 and 1 define the record size.
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version < 2 && "Unsupported subs version", "orvex::subs_i::subs_i");
}

uint32_t subs_i::const_iterator::get_size() const {
  char const* const function = "orvex::subs_i::const_iterator::get_size";
  ORVEX_PARSE_CHECK_IN(offset_ + 6 <= size_ && "Invalid subs box", function);
  uint32_t const size = read_16(data_ + offset_ + 4) * (data_[0] != 0 ? 10U : 8U);
  ORVEX_PARSE_CHECK_IN(size_ - (offset_ + 6) >= size && "Invalid subs box", function);
  return size;
}

uint32_t subs_i::const_iterator::get_sample_delta() const {
  get_size();
  return read_32(data_ + offset_);
}

uint16_t subs_i::const_iterator::get_subsample_count() const {
  get_size();
  return read_16(data_ + offset_ + 4);
}

std::vector<subs_t::subsample_t> subs_i::get_entries(uint8_t version, uint8_t const* first,
                                                     uint8_t const* last) {
  uint32_t const stride = version == 1 ? 10 : 8;
  std::vector<subs_t::subsample_t> entries;
  entries.reserve(static_cast<size_t>(last - first) / stride);
  for (; static_cast<size_t>(last - first) >= stride; first += stride) {
    subs_t::subsample_t& entry = entries.emplace_back();
    uint8_t const* p = first;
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
  uint32_t has_mfhd = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    switch (box_type(*it)) {
      case fourcc("mfhd"): mfhd_ = it; ++has_mfhd; break;
      case fourcc("traf"):
        if (traf_ == end()) traf_ = it;
        break;
    }
  }
  ORVEX_PARSE_CHECK_IN(has_mfhd == 1 && "Need exactly one mfhd box", "orvex::moof_i::moof_i");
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
      case fourcc("trun"):
        if (trun_ == end()) trun_ = it;
        break;
      case fourcc("uuid"):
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
  ORVEX_PARSE_CHECK_IN(has_tfhd == 1 && "Need exactly one tfhd box", "orvex::traf_i::traf_i");
  ORVEX_PARSE_CHECK_IN(has_meta <= 1 && "Need exactly zero or one meta box", "orvex::traf_i::traf_i");
}

mvex_i::mvex_i(box_t const& box)
    : container_i(box_reader(box)), mehd_(end()), trep_(end()), trex_(end()) {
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
  ORVEX_PARSE_CHECK_IN(has_trex >= 1 && "Need one or more trex box", "orvex::mvex_i::mvex_i");
}

tfhd_i::tfhd_i(box_t const& box) : leaf_i(box) {
  char const* const function = "orvex::tfhd_i::tfhd_i";
  uint64_t const size = size_;
  ORVEX_PARSE_CHECK_IN(size >= 8 && "Invalid tfhd box", function);
  flags_ = get_flags();
  track_id_ = read_32(data_ + 4);
  ORVEX_PARSE_CHECK_IN(track_id_ && "Invalid track_id in tfhd box", function);
  // The optional fields the flags announce must lie inside the box.
  uint64_t const tfhd_size = 8 + (flags_ & 0x01 ? 8 : 0) + 4 * mp4_bits_set(flags_ & 0x3A);
  ORVEX_PARSE_CHECK_IN(size >= tfhd_size && "Invalid tfhd box", function);
}

uint64_t tfhd_i::get_base_data_offset() const {
  ORVEX_CHECK(flags_ & 0x01);
  return read_64(data_ + 8);
}

uint8_t const* tfhd_i::field(uint32_t flag) const {
  ORVEX_CHECK(flags_ & flag);
  return data_ + 8 + (flags_ & 0x01 ? 8 : 0) + 4 * mp4_bits_set(flags_ & 0x3A & (flag - 1));
}

trun_i::trun_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid trun box", "orvex::trun_i::trun_i");
  flags_ = get_flags();
  sample_count_ = read_32(data_ + 4);
  uint32_t const header = 8 + 4 * mp4_bits_set(flags_ & 0xFF);
  // Any set bit of the second byte takes a word, also bits the format does
  // not define; the four it defines come first, in this order.
  stride_ = 4 * mp4_bits_set((flags_ >> 8) & 0xFF);
  duration_at_ = 0;
  size_at_ = duration_at_ + ((flags_ & 0x100) ? 4 : 0);
  flags_at_ = size_at_ + ((flags_ & 0x200) ? 4 : 0);
  cto_at_ = flags_at_ + ((flags_ & 0x400) ? 4 : 0);
  uint64_t const trun_size = header + static_cast<uint64_t>(stride_) * sample_count_;
  ORVEX_PARSE_CHECK_IN(size_ >= trun_size && "Invalid trun box", "orvex::trun_i::trun_i");
  records_ = data_ + header;
}

uint8_t const* trun_i::field(uint32_t flag) const {
  ORVEX_CHECK(flags_ & flag);
  return data_ + 8 + 4 * mp4_bits_set(flags_ & 0xFF & (flag - 1));
}

trex_i::trex_i(box_t const& box) : leaf_i(box) {
  uint64_t const size = size_;
  ORVEX_PARSE_CHECK_IN(size >= 24 && "Invalid trex box", "orvex::trex_i::trex_i");
  track_id_ = read_32(data_ + 4);
  ORVEX_PARSE_CHECK_IN(track_id_ && "Invalid track_id in trex box", "orvex::trex_i::trex_i");
}

tfxd_i::tfxd_i(box_t const& box) : leaf_i(box) {
  char const* const function = "orvex::tfxd_i::tfxd_i";
  uint64_t size = size_;
  ORVEX_PARSE_CHECK_IN(size >= 16 && "Invalid uuid box", function);
  ORVEX_CHECK_IN(read_128(data_) == mp4_uuid_tfxd, function);
  data_ += 16;
  size_ -= 16;
  size = size_;
  ORVEX_PARSE_CHECK_IN(size >= 4 && "Invalid tfxd box", function);
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version < 2 && "Unsupported tfxd version", function);
  if (version == 1) {
    ORVEX_PARSE_CHECK_IN(size >= 20 && "Invalid tfxd box", function);
  } else {
    ORVEX_PARSE_CHECK_IN(size >= 12 && "Invalid tfxd box", function);
  }
}

int64_t tfxd_i::get_absolute_time() const {
  return get_version() ? static_cast<int64_t>(read_64(data_ + 4)) : int64_t{read_32(data_ + 4)};
}

uint64_t tfxd_i::get_duration() const {
  return get_version() ? read_64(data_ + 12) : read_32(data_ + 8);
}

tfra_i::tfra_i(box_t const& box) : leaf_i(box) {
  ORVEX_PARSE_CHECK_IN(size_ >= 16 && "Invalid tfra box", "orvex::tfra_i::tfra_i");
  track_id_ = read_32(data_ + 4);
  ORVEX_PARSE_CHECK_IN(track_id_ && "Invalid track_id in tfra box", "orvex::tfra_i::tfra_i");
  uint32_t const lengths = read_32(data_ + 8);
  time_width_ = get_version() == 1 ? 8 : 4;
  traf_width_ = ((lengths >> 4) & 3) + 1;
  trun_width_ = ((lengths >> 2) & 3) + 1;
  sample_width_ = (lengths & 3) + 1;
  stride_ = 2 * time_width_ + traf_width_ + trun_width_ + sample_width_;
  ORVEX_PARSE_CHECK_IN(size_ >= 16 + size() * stride_ && "Invalid tfra box", "orvex::tfra_i::tfra_i");
}

tfra_i::entry_t tfra_i::const_iterator::operator*() const {
  ORVEX_CHECK_IN(index_ < tfra_->size(), "orvex::tfra_i::const_iterator::operator *");
  tfra_i const& tfra = *tfra_;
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
  char const* const function = "orvex::tfra_i::const_iterator::operator *";
  uint32_t const traf_number = static_cast<uint32_t>(read_n(p, tfra.traf_width_));
  uint32_t const trun_number = static_cast<uint32_t>(read_n(p + tfra.traf_width_, tfra.trun_width_));
  uint32_t const sample_number =
      static_cast<uint32_t>(read_n(p + tfra.traf_width_ + tfra.trun_width_, tfra.sample_width_));
  ORVEX_PARSE_CHECK_IN(traf_number != 0 && trun_number != 0 && sample_number != 0 && "Invalid tfra box",
                       function);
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
  if (reader_.size_ != 0) {
    ORVEX_PARSE_CHECK_IN(has_mfro == 1 && "Need exactly one mfro box", "orvex::mfra_i::mfra_i");
  }
}

box_iterator mfra_i::find_tfra(uint32_t track_id) const {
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
  return get_version() ? read_64(data_ + 12) : read_32(data_ + 12);
}

uint64_t sidx_i::get_first_offset() const {
  return get_version() ? read_64(data_ + 20) : read_32(data_ + 16);
}

uint8_t const* sidx_i::const_iterator::ptr() const {
  ORVEX_CHECK_IN(index_ < sidx_->size(), "orvex::sidx_i::const_iterator::ptr");
  return sidx_->data_ + (sidx_->get_version() ? 32 : 24) + 12 * static_cast<uint64_t>(index_);
}

sidx_reference_t sidx_i::const_iterator::operator*() const {
  uint8_t const* p = ptr();
  uint32_t const word0 = read_32(p);
  uint32_t const word2 = read_32(p + 8);
  sidx_reference_t reference;
  reference.time_ = sidx_->get_earliest_presentation_time() + time_;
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
  offset_ += read_32(p) & 0x7FFFFFFF;
  time_ += read_32(p + 4);
  ++index_;
  return *this;
}

sidx_i::const_iterator& sidx_i::const_iterator::operator--() {
  ORVEX_CHECK(index_ != 0);
  --index_;
  uint8_t const* p = ptr();
  offset_ -= read_32(p) & 0x7FFFFFFF;
  time_ -= read_32(p + 4);
  return *this;
}

emsg_i::emsg_i(box_t const& box) : leaf_i(box) {
  char const* const function = "orvex::emsg_i::emsg_i";
  ORVEX_PARSE_CHECK_IN(size_ >= 18 && "Invalid emsg box", function);
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version < 2 && "Unsupported emsg version", function);
  scheme_id_uri_ = version ? 24 : 4;
  // Version 1 holds its 20 bytes of fixed fields before the texts.
  ORVEX_PARSE_CHECK_IN(size_ >= scheme_id_uri_ && "Invalid emsg box", function);
  uint8_t const* const last = data_ + size_;
  uint8_t const* first = std::find(data_ + scheme_id_uri_, last, 0);
  ORVEX_PARSE_CHECK_IN(first != last && "Invalid zero-terminated string", function);
  value_ = static_cast<uint64_t>(first + 1 - data_);
  first = std::find(first + 1, last, 0);
  ORVEX_PARSE_CHECK_IN(first != last && "Invalid zero-terminated string", function);
  value_end_ = static_cast<uint64_t>(first + 1 - data_);
  // Version 0 holds its 16 bytes of fixed fields after the texts.
  if (version == 0) {
    ORVEX_PARSE_CHECK_IN(size_ - value_end_ >= 16 && "Invalid emsg box", function);
  }
}

std::string emsg_i::get_scheme_id_uri() const {
  return std::string(data_ + scheme_id_uri_, data_ + value_ - 1);
}

std::string emsg_i::get_value() const { return std::string(data_ + value_, data_ + value_end_ - 1); }

uint32_t emsg_i::get_timescale() const { return read_32(data_ + (get_version() ? 4 : value_end_)); }

uint32_t emsg_i::get_presentation_time_delta() const {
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
  uint64_t const first = get_version() ? value_end_ : value_end_ + 16;
  return std::vector<uint8_t>(data_ + first, data_ + size_);
}

prft_i::prft_i(box_t const& box) : leaf_i(box) {
  char const* const function = "orvex::prft_i::prft_i";
  uint64_t const size = size_;
  ORVEX_PARSE_CHECK_IN(size >= 4 && "Invalid prft box", function);
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version < 2 && "Unsupported prft version", function);
  // The media time ends at byte 24 (64-bit) or 20 (32-bit).
  if (version == 1) {
    ORVEX_PARSE_CHECK_IN(size >= 24 && "Invalid prft box", function);
  } else {
    ORVEX_PARSE_CHECK_IN(size >= 20 && "Invalid prft box", function);
  }
}

uint64_t get_moof_duration(moov_i const& moov, moof_i const& moof, uint32_t track_id) {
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
  for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
    traf_i const traf(*it);
    tfhd_i const tfhd(*traf.tfhd_);
    if (tfhd.get_track_id() != track_id) continue;
    uint32_t const sample_duration =
        tfhd.has(0x08) ? tfhd.get_default_sample_duration() : default_duration;
    for (box_iterator run = traf.trun_; run != traf.end(); run = traf.next(run, fourcc("trun"))) {
      trun_i const trun(*run);
      uint64_t run_duration = 0;
      if (trun.has(0x100)) {
        // At most 2^32 durations below 2^32 each: the run's sum fits.
        for (uint32_t i = 0; i != trun.size(); ++i) run_duration += trun.get_sample_duration(i);
      } else {
        run_duration = static_cast<uint64_t>(trun.size()) * sample_duration;
      }
      ORVEX_PARSE_CHECK_IN(duration <= UINT64_MAX - run_duration && "Fragment duration out of range",
                           "orvex::get_moof_duration");
      duration += run_duration;
    }
  }
  return duration;
}

}  // namespace orvex
