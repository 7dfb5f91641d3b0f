#include "mp4_io.hpp"

#include "mp4_error.hpp"
#include "mp4_piff.hpp"
#include "mp4_stbl_iterator.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace orvex {

uint64_t read_n(uint8_t const* p, uint32_t n) {
  switch (n) {
    case 0: return 0;
    case 1: return read_8(p);
    case 2: return read_16(p);
    case 3: return read_24(p);
    case 4: return read_32(p);
    case 8: return read_64(p);
    default: throw std::runtime_error("read_n");
  }
}

std::string read_string(uint8_t const* first, uint8_t const* last) {
  uint8_t const* zero = std::find(first, last, 0);
  ORVEX_CHECK_IN(zero != last && "Invalid zero-terminated string", "orvex::read_string");
  return std::string(first, zero);
}

void read_string(uint8_t const* first, uint8_t const* last, std::string& text) {
  uint8_t const* zero = std::find(first, last, 0);
  ORVEX_CHECK_IN(zero != last, "Invalid zero-terminated string");
  text.assign(first, zero);
}

uint64_t rescale(uint64_t a, uint32_t b, uint32_t c) {
  // A zero timescale would divide by zero; timescales come from input.
  ORVEX_CHECK(c != 0);
  if (b < c) ++a;
  if (a <= 0xFFFFFFFF) return a * b / c;
  return b * (a / c) + b * (a % c) / c;
}

uint32_t rescale_time(uint32_t a, uint32_t b, uint32_t c) {
  ORVEX_CHECK(c != 0);
  uint64_t r = static_cast<uint64_t>(a) * b / c;
  ORVEX_CHECK_IN(r <= std::numeric_limits<uint32_t>::max(), "orvex::rescale_time");
  return static_cast<uint32_t>(r);
}


// ============================================================== protection

sinf_t::sinf_t(box_t const& frma, box_t const& schm, box_t const& schi) {
  original_format_ = frma_i(frma).get_original_format();
  schm_i const scheme(schm);
  schm_.scheme_type_ = scheme.get_scheme_type();
  schm_.scheme_version_major_ = scheme.get_scheme_version_major();
  schm_.scheme_version_minor_ = scheme.get_scheme_version_minor();
  uint8_t const* const payload = schi.get_payload_data();
  schi_.assign(payload, payload + schi.get_payload_size());
}

tenc_t::tenc_t(tenc_i const& tenc)
    : version_(tenc.get_version()),
      crypt_byte_block_(tenc.get_crypt_byte_block()),
      skip_byte_block_(tenc.get_skip_byte_block()),
      is_protected_(tenc.is_protected()),
      per_sample_iv_size_(tenc.per_sample_iv_size()),
      default_kid_(tenc.get_default_kid()) {
  if (is_protected_ && per_sample_iv_size_ == 0) {
    constant_iv_ = tenc.constant_iv();
    constant_iv_size_ = static_cast<uint8_t>(constant_iv_.size());
  }
}

void cenc_sample_auxiliary_data_format_t::add_subsample(uint32_t clear, uint32_t protected_bytes) {
  constexpr uint32_t max_clear = 0xFFFF;
  if (!subsamples_.empty() && subsamples_.back().bytes_of_protected_data_ == 0) {
    subsample_t& last = subsamples_.back();
    uint32_t const take = std::min<uint32_t>(clear, max_clear - last.bytes_of_clear_data_);
    last.bytes_of_clear_data_ = static_cast<uint16_t>(last.bytes_of_clear_data_ + take);
    clear -= take;
  }
  while (clear != 0) {
    uint32_t const take = std::min(clear, max_clear);
    subsamples_.push_back({static_cast<uint16_t>(take), 0});
    clear -= take;
  }
  if (protected_bytes != 0) {
    if (subsamples_.empty()) {
      subsamples_.push_back({0, protected_bytes});
    } else {
      subsamples_.back().bytes_of_protected_data_ += protected_bytes;
    }
  }
}

// ================================================================= tracks

char const* default_handler_name(uint32_t handler_type) {
  switch (handler_type) {
    case fourcc("vide"): return "TQV Video Handler";
    case fourcc("soun"): return "TQV Sound Handler";
    case fourcc("text"): return "TQV Text Handler";
    case fourcc("subt"): return "TQV Subtitle Handler";
    case fourcc("data"): return "TQV Data Handler";
    case fourcc("hint"): return "TQV Hint Handler";
    case fourcc("meta"): return "TQV Meta Handler";
    case fourcc("cfmd"): return "Required Metadata";
    default: return "";
  }
}

minf_t::minf_t(uint32_t handler_type) {
  switch (handler_type) {
    case fourcc("vide"): vmhd_ = std::make_shared<vmhd_t>(); break;
    case fourcc("soun"): smhd_ = std::make_shared<smhd_t>(); break;
    case fourcc("subt"): sthd_ = std::make_shared<sthd_t>(); break;
    case fourcc("hint"): hmhd_ = std::make_shared<hmhd_t>(); break;
    default: break;
  }
  dref_.table_.emplace_back();
}

mdia_t::mdia_t(uint32_t handler_type) : minf_(handler_type) {
  hdlr_.handler_type_ = handler_type;
  hdlr_.name_ = default_handler_name(handler_type);
}

trak_t::trak_t(uint64_t creation_time, uint32_t handler_type) : mdia_(handler_type) {
  tkhd_.creation_time_ = creation_time;
  tkhd_.modification_time_ = creation_time;
  tkhd_.volume_ = handler_type == fourcc("soun") ? 0x100 : 0;
  mdia_.mdhd_.creation_time_ = creation_time;
  mdia_.mdhd_.modification_time_ = creation_time;
}

moov_t::moov_t(uint64_t creation_time) {
  mvhd_.creation_time_ = creation_time;
  mvhd_.modification_time_ = creation_time;
}

meta_t::meta_t(uint32_t handler_type) {
  hdlr_.handler_type_ = handler_type;
  hdlr_.name_ = default_handler_name(handler_type);
  dref_.table_.emplace_back();
}

// ========================================================== data references

data_entry_t::data_entry_t(box_reader::box_t const& box) {
  char const* const function = "orvex::data_entry_t::data_entry_t";
  uint64_t const size = box.get_payload_size();
  uint8_t const* const data = box.get_payload_data();
  // The version and flags word comes first; a box without it is malformed.
  ORVEX_CHECK_IN(size >= 4 && "Invalid data entry box", function);
  if (read_24(data + 1) & 1) return;  // self-contained: the rest is not read
  uint8_t const* const last = data + size;
  switch (box_type(box)) {
    case fourcc("urn "): {
      read_string(data + 4, last, name_);
      uint8_t const* const location = data + 4 + name_.size() + 1;
      flags_ = 0;
      location_ = url_t(read_string(location, last));
      return;
    }
    case fourcc("url "):
      flags_ = 0;
      location_ = url_t(read_string(data + 4, last));
      return;
    default:
      throw exception(ORVEX_415, "At least one urn or url shall be present");
  }
}

dref_t::dref_t(dinf_i const& dinf) {
  dref_i const dref(*dinf.dref_);
  for (box_reader::box_t const box : dref.get_entries()) table_.emplace_back(box);
}

data_entry_t& dref_t::operator[](uint32_t data_reference_index) {
  return const_cast<data_entry_t&>(std::as_const(*this)[data_reference_index]);
}

data_entry_t const& dref_t::operator[](uint32_t data_reference_index) const {
  char const* const function = "orvex::dref_t::operator []";
  ORVEX_CHECK_IN(data_reference_index != 0, function);
  ORVEX_CHECK_IN(data_reference_index - 1 < table_.size() && "Invalid data_reference_index",
                 function);
  return table_[data_reference_index - 1];
}

uint32_t dref_t::insert(data_entry_t const& entry) {
  for (std::size_t i = 0; i != table_.size(); ++i) {
    data_entry_t const& x = table_[i];
    if (x.flags_ == entry.flags_ && x.name_ == entry.name_ &&
        x.location_.compare(entry.location_) == 0) {
      return static_cast<uint32_t>(i + 1);
    }
  }
  table_.push_back(entry);
  return static_cast<uint32_t>(table_.size());
}

namespace {

bool equal_ignoring_case(std::string const& a, std::string const& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void resolve_dref_urls(dref_t& dref, url_t const& url) {
  // A media file must not send the server elsewhere: a location stays on the
  // media's own scheme and authority, and media without an origin of its
  // own (request body, data URL) may not name external data at all.
  bool const has_origin = !(url.is_stdin() || url.is_data() || url.empty());
  for (data_entry_t& entry : dref.table_) {
    if (entry.flags_ & 1) {
      if (has_origin) {
        entry.flags_ = 0;
        entry.name_.clear();
        entry.location_ = url;
      }
      continue;
    }
    url_t media_url = entry.location_;
    if (!(url.is_stdin() || url.is_data())) media_url.resolve(url);
    ORVEX_CHECK_IN(media_url.is_path_absolute() && "URL must be absolute",
                   "orvex::resolve_dref_urls");
    if (!has_origin || media_url.scheme_ != url.scheme_ ||
        !equal_ignoring_case(media_url.authority_, url.authority_)) {
      throw exception(ORVEX_415,
                      "Data reference outside the media's origin refused: " +
                          redact_secrets(media_url.to_string()));
    }
    entry.location_ = std::move(media_url);
  }
}

// =============================================================== fragments

void subs_t::insert(uint32_t sample_index, subsamples_t const& subsamples) {
  ORVEX_CHECK_IN(sample_index >= 1U, "orvex::subs_t::insert");
  auto const equal = [](subsample_t const& a, subsample_t const& b) {
    return a.size_ == b.size_ && a.priority_ == b.priority_ && a.discardable_ == b.discardable_ &&
           a.codec_specific_parameters_ == b.codec_specific_parameters_;
  };
  if (!entries_.empty()) {
    subsamples_t const& last = entries_.back().subsamples_;
    if (std::equal(last.begin(), last.end(), subsamples.begin(), subsamples.end(), equal)) return;
  }
  if (version_ == 0) {
    for (subsample_t const& subsample : subsamples) {
      if (subsample.size_ > 0xFFFF) version_ = 1;
    }
  }
  entries_.push_back({sample_index, subsamples});
}

void trun_t::append(uint32_t duration, uint32_t size, uint32_t flags, int32_t composition_offset) {
  entries_.push_back({duration, size, flags, composition_offset});
  if (composition_offset != 0) flags_ |= TRUN_SAMPLE_COMPOSITION_TIME_OFFSETS;
  if (composition_offset < 0 && version_ == 0) version_ = 1;
}

traf_t& moof_t::add_traf(uint32_t track_id, uint32_t sample_description_index) {
  auto traf = std::make_unique<traf_t>(track_id);
  traf->tfhd_.flags_ |= TFHD_SAMPLE_DESCRIPTION_INDEX;
  traf->tfhd_.sample_description_index_ = sample_description_index;
  trafs_.push_back(std::move(traf));
  return *trafs_.back();
}

prft_t::prft_t(prft_i const& prft)
    : flags_(prft.get_flags()),
      reference_track_id_(prft.get_reference_track_id()),
      ntp_timestamp_(prft.get_ntp_timestamp()),
      media_time_(prft.get_media_time()) {}

namespace {

// a * b / c rounded down; a result beyond 64 bits is refused.
uint64_t rescale_u64(uint64_t a, uint32_t b, uint32_t c) {
  unsigned __int128 const r = static_cast<unsigned __int128>(a) * b / c;
  ORVEX_CHECK_IN(r <= UINT64_MAX && "Time out of range", "orvex::emsg_t::emsg_t");
  return static_cast<uint64_t>(r);
}

}  // namespace

emsg_t::emsg_t(emsg_i const& emsg, uint64_t base_media_decode_time, uint32_t timescale)
    : scheme_id_uri_(emsg.get_scheme_id_uri()),
      value_(emsg.get_value()),
      timescale_(timescale),
      id_(emsg.get_id()),
      message_data_(emsg.get_message_data()) {
  char const* const function = "orvex::emsg_t::emsg_t";
  uint32_t const own_timescale = emsg.get_timescale();
  // The box's times are in its own timescale; 0 cannot be rescaled.
  ORVEX_CHECK_IN(own_timescale != 0 && "Invalid emsg timescale", function);
  if (emsg.get_version() == 0) {
    uint64_t const delta = rescale_u64(emsg.get_presentation_time_delta(), timescale, own_timescale);
    ORVEX_CHECK_IN(base_media_decode_time <= UINT64_MAX - delta && "Time out of range", function);
    presentation_time_ = base_media_decode_time + delta;
  } else {
    presentation_time_ = rescale_u64(emsg.get_presentation_time(), timescale, own_timescale);
  }
  uint32_t const duration = emsg.get_event_duration();
  event_duration_ = duration == 0xFFFF || duration == 0xFFFFFFFF
                        ? UINT64_MAX
                        : rescale_u64(duration, timescale, own_timescale);
}

}  // namespace orvex
