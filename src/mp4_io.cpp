/*
 * Builds the owned box model from parsed box views and keeps its derived fields consistent. It
 * holds readers for fixed-width integers and zero-terminated strings, and time rescaling that
 * refuses overflow. Constructors copy protection, data-reference, edit-list, track-reference,
 * user-data and event-message boxes into owned structs. Data references are counted, capped, then
 * resolved against the media's URL so that none leaves the media's origin. Fragment helpers expect
 * runs filled through trun_t::append before traf_update moves shared per-sample values into the
 * tfhd defaults. Malformed input raises media-check failures instead of reading past a box.
 */
#include "mp4_io.hpp"

#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_piff.hpp"
#include "mp4_stbl_iterator.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <tuple>
#include <limits>
#include <stdexcept>

namespace orvex {

// Reads a big-endian field of n bytes; only widths 0, 1, 2, 3, 4 and 8 are allowed, and 5 to 7
// throw. p must have n readable bytes.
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

// Takes the bytes up to the first zero; the zero itself must lie before last. For example, the
// bytes a b 0 c yield "ab", and the bytes a b with no zero fail.
std::string read_string(uint8_t const* first, uint8_t const* last) {
  uint8_t const* zero = std::find(first, last, 0);
  ORVEX_MEDIA_CHECK(zero != last, "a string field runs to the end of its box without its terminating zero");
  return std::string(first, zero);
}

// Same rule as above, but the text is assigned into the caller's string, reusing its storage.
void read_string(uint8_t const* first, uint8_t const* last, std::string& text) {
  uint8_t const* zero = std::find(first, last, 0);
  ORVEX_MEDIA_CHECK(zero != last, "a string field runs to the end of its box without its terminating zero");
  text.assign(first, zero);
}

// Converts a from timescale c to b, rounding down. When scaling down (b < c), one unit is added
// first. For a = 8999, b = 1, c = 9000 this gives (8999 + 1) * 1 / 9000 = 1, where a plain a * b /
// c gives 0. Scaling up, a = 3, b = 90000, c = 1000 gives 270.
uint64_t rescale(uint64_t a, uint32_t b, uint32_t c) {
  // A zero timescale would divide by zero; timescales come from input.
  ORVEX_CHECK(c != 0);
  // In 128 bits, so that neither the added 1 nor the product wraps; the
  // values come from input and seed decode times.
  unsigned __int128 const r = (static_cast<unsigned __int128>(a) + (b < c ? 1 : 0)) * b / c;
  // Only the quotient must fit in 64 bits; a 128-bit product larger than that is fine when the
  // division brings it back.
  ORVEX_MEDIA_CHECK(r <= UINT64_MAX, "a time rescaled from timescale " + std::to_string(c) + " to " + std::to_string(b) + " is beyond 64 bits");
  return static_cast<uint64_t>(r);
}

uint32_t rescale_time(uint32_t a, uint32_t b, uint32_t c) {
  ORVEX_CHECK(c != 0);
  // Both factors are below 2^32, so the 64-bit product cannot wrap. The result must still fit 32
  // bits: a = 2^31, b = 4, c = 1 fails the check.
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
  // The schi payload is copied raw and left unparsed, so the struct does not depend on the buffer
  // behind the views.
  schi_.assign(payload, payload + schi.get_payload_size());
}

tenc_t::tenc_t(tenc_i const& tenc)
    : version_(tenc.get_version()),
      crypt_byte_block_(tenc.get_crypt_byte_block()),
      skip_byte_block_(tenc.get_skip_byte_block()),
      is_protected_(tenc.is_protected()),
      per_sample_iv_size_(tenc.per_sample_iv_size()),
      default_kid_(tenc.get_default_kid()) {
  // A constant IV is kept only for protected content whose per-sample IV size is 0. Its length is
  // narrowed to 8 bits.
  if (is_protected_ && per_sample_iv_size_ == 0) {
    constant_iv_ = tenc.constant_iv();
    constant_iv_size_ = static_cast<uint8_t>(constant_iv_.size());
  }
}

// Packs byte counts into entries of at most 65535 clear bytes, followed by that entry's protected
// bytes. Trace from empty with add(70000, 100): this yields {65535, 0}, then {4465, 0}, and the
// protected bytes make the last entry {4465, 100}. A later add(10, 5) starts a new entry, {10, 5}.
void cenc_sample_auxiliary_data_format_t::add_subsample(uint32_t clear, uint32_t protected_bytes) {
  constexpr uint32_t max_clear = 0xFFFF;
  // An entry with no protected bytes yet can absorb more clear bytes without reordering data,
  // because clear bytes come first in an entry. It is topped up to 65535 before new entries are
  // made.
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
      // With clear bytes just added, this fills the entry that holds them. With none, the
      // protected count joins the previous entry's protected run.
      subsamples_.back().bytes_of_protected_data_ += protected_bytes;
    }
  }
}

// ================================================================= tracks

char const* default_handler_name(uint32_t handler_type) {
  // The names label new handler boxes; an unknown type gets an empty name.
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
  // Only these four handler types get a media header; every other type gets none.
  switch (handler_type) {
    case fourcc("vide"): vmhd_ = std::make_shared<vmhd_t>(); break;
    case fourcc("soun"): smhd_ = std::make_shared<smhd_t>(); break;
    case fourcc("subt"): sthd_ = std::make_shared<sthd_t>(); break;
    case fourcc("hint"): hmhd_ = std::make_shared<hmhd_t>(); break;
    default: break;
  }
  // One default entry, so that a sample entry's data_reference_index of 1 resolves through
  // dref_t::operator[].
  dref_.table_.emplace_back();
}

mdia_t::mdia_t(uint32_t handler_type) : minf_(handler_type) {
  hdlr_.handler_type_ = handler_type;
  hdlr_.name_ = default_handler_name(handler_type);
}

trak_t::trak_t(uint64_t creation_time, uint32_t handler_type) : mdia_(handler_type) {
  tkhd_.creation_time_ = creation_time;
  tkhd_.modification_time_ = creation_time;
  // Only sound tracks get a non-zero volume. Creation and modification times start equal in both
  // tkhd and mdhd.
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
  uint64_t const size = box.get_payload_size();
  uint8_t const* const data = box.get_payload_data();
  // The version and flags word comes first; a box without it is malformed.
  ORVEX_MEDIA_CHECK(size >= 4, "dref box: a data entry is too short for its version and flags");
  // The first payload byte is the version and the next three are the flags. With flag bit 1 set,
  // the entry keeps its default fields and its remaining bytes are ignored.
  if (read_24(data + 1) & 1) return;  // self-contained: the rest is not read
  uint8_t const* const last = data + size;
  switch (box_type(box)) {
    case fourcc("urn "): {
      read_string(data + 4, last, name_);
      // The location starts just past the name's terminating zero, which read_string has already
      // shown to lie inside the box. For the payload "n", 0, "loc", 0 after the flags, the name is
      // "n" and the location starts at data + 6.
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
      // Any entry type other than 'url ' or 'urn ' refuses the whole dref with ORVEX_415.
      throw exception(ORVEX_415, "dref box: an entry is '" + fourcc_to_string(box_type(box)) + "', not 'url ' or 'urn '");
  }
}

namespace {

// The most data references a track may list. Each entry costs far more in
// memory than its 12 bytes, and no recording carries more than a few (each
// sample description names one): a dref with more is refused, never cut.
constexpr uint64_t max_data_references = 1024;

}  // namespace

dref_t::dref_t(dinf_i const& dinf) {
  dref_i const dref(*dinf.dref_);
  uint64_t count = 0;
  // A first pass only counts, so that an oversized list is refused before anything is reserved or
  // built. The second pass then walks the same entries again.
  for (box_reader::box_t const box : dref.get_entries()) {
    (void)box;
    ++count;
  }
  if (count > max_data_references) {
    throw exception(ORVEX_415, "dref box: it lists " + std::to_string(count) + " data references, more than the " +
                                   std::to_string(max_data_references) + " a track may have");
  }
  table_.reserve(count);
  for (box_reader::box_t const box : dref.get_entries()) table_.emplace_back(box);
}

data_entry_t& dref_t::operator[](uint32_t data_reference_index) {
  // Forwards to the const overload, so the bounds check lives in one place.
  return const_cast<data_entry_t&>(std::as_const(*this)[data_reference_index]);
}

data_entry_t const& dref_t::operator[](uint32_t data_reference_index) const {
  // Indices are 1-based. Excluding 0 first keeps index - 1 from wrapping, and anything past the
  // table fails the media check.
  ORVEX_MEDIA_CHECK(data_reference_index != 0 && data_reference_index - 1 < table_.size(),
                    "a sample entry's data_reference_index is " + std::to_string(data_reference_index) +
                        ", and the dref box has " + std::to_string(table_.size()) + " entries");
  return table_[data_reference_index - 1];
}

// Returns the 1-based index of an equal entry (same flags, name and location), else appends the
// entry and returns its new index. Inserting the same location twice therefore yields the same
// index.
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
  // tolower is given the byte as unsigned char, since passing a negative char is undefined; the
  // folding follows the current C locale.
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
    // A self-contained entry becomes an explicit reference to the media's own URL, but only when
    // the media has an origin. Without one it stays self-contained.
    if (entry.flags_ & 1) {
      if (has_origin) {
        entry.flags_ = 0;
        entry.name_.clear();
        entry.location_ = url;
      }
      continue;
    }
    url_t media_url = entry.location_;
    // Relative locations are resolved against the media URL, except for stdin and data media. The
    // scheme must then match exactly, and the authority must match ignoring case.
    if (!(url.is_stdin() || url.is_data())) media_url.resolve(url);
    ORVEX_MEDIA_CHECK(media_url.is_path_absolute(), "dref box: the data entry's location does not resolve to an "
                                                    "absolute path");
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
  // Sample indices start at 1. A subsample list equal to the previous entry's is not stored at
  // all. Because std::equal is given both ranges, lists of different length never count as equal.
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
      // The version moves to 1 as soon as any size exceeds 16 bits, and it never returns to 0.
      if (subsample.size_ > 0xFFFF) version_ = 1;
    }
  }
  entries_.push_back({sample_index, subsamples});
}

void trun_t::append(uint32_t duration, uint32_t size, uint32_t flags, int32_t composition_offset) {
  entries_.push_back({duration, size, flags, composition_offset});
  // The offsets flag and version 1 are set on the first non-zero or negative offset, and are never
  // cleared by later samples.
  if (composition_offset != 0) flags_ |= TRUN_SAMPLE_COMPOSITION_TIME_OFFSETS;
  if (composition_offset < 0 && version_ == 0) version_ = 1;
}

traf_t& moof_t::add_traf(uint32_t track_id, uint32_t sample_description_index) {
  auto traf = std::make_unique<traf_t>(track_id);
  traf->tfhd_.flags_ |= TFHD_SAMPLE_DESCRIPTION_INDEX;
  traf->tfhd_.sample_description_index_ = sample_description_index;
  trafs_.push_back(std::move(traf));
  // The traf is owned by a std::unique_ptr, so the returned reference stays valid when trafs_
  // reallocates.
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
  // The caller has already refused a zero divisor. The result is floored: 3 * 90000 / 1000 = 270.
  unsigned __int128 const r = static_cast<unsigned __int128>(a) * b / c;
  ORVEX_MEDIA_CHECK(r <= UINT64_MAX, "emsg box: its presentation time rescaled to the track's timescale is beyond 64 bits");
  return static_cast<uint64_t>(r);
}

}  // namespace

emsg_t::emsg_t(emsg_i const& emsg, uint64_t base_media_decode_time, uint32_t timescale)
    : scheme_id_uri_(emsg.get_scheme_id_uri()),
      value_(emsg.get_value()),
      timescale_(timescale),
      id_(emsg.get_id()),
      message_data_(emsg.get_message_data()) {
  uint32_t const own_timescale = emsg.get_timescale();
  // The box's times are in its own timescale; 0 cannot be rescaled.
  ORVEX_MEDIA_CHECK(own_timescale != 0, "emsg box: its timescale is 0");
  // Version 0 carries a delta, added to the fragment's decode time after rescaling. Later versions
  // carry an absolute time, which is only rescaled.
  if (emsg.get_version() == 0) {
    uint64_t const delta = rescale_u64(emsg.get_presentation_time_delta(), timescale, own_timescale);
    ORVEX_MEDIA_CHECK(base_media_decode_time <= UINT64_MAX - delta, "emsg box: its presentation_time_delta after the fragment's decode time is beyond 64 bits");
    presentation_time_ = base_media_decode_time + delta;
  } else {
    presentation_time_ = rescale_u64(emsg.get_presentation_time(), timescale, own_timescale);
  }
  uint32_t const duration = emsg.get_event_duration();
  // Either all-ones duration is kept as UINT64_MAX instead of being rescaled.
  event_duration_ = duration == 0xFFFF || duration == 0xFFFFFFFF
                        ? UINT64_MAX
                        : rescale_u64(duration, timescale, own_timescale);
}

// ============================================================ track helpers

bool is_c35x_track(mdia_i const& mdia) {
  hdlr_i const hdlr(*mdia.hdlr_);
  // A 'priv' handler always counts as c35x; a 'text' handler counts only with exactly that name.
  switch (hdlr.get_handler_type()) {
    case fourcc("priv"): return true;
    case fourcc("text"): return hdlr.get_name() == "c35x Handler";
    default: return false;
  }
}

// Requires a sample description index in the tfhd, which add_traf sets. With no samples, the tfhd
// gets a duration of 0 and is marked empty. With one sample nothing changes. If every duration (or
// size) equals the first sample's, it becomes the tfhd default and is dropped from all runs. For
// flags, the second sample's value is the candidate default. Samples A, B, B | C, B give a default
// of B, first-sample flags of A and C, and no per-sample flags.
void traf_update(traf_t& traf) {
  ORVEX_CHECK_IN(traf.tfhd_.flags_ & TFHD_SAMPLE_DESCRIPTION_INDEX, "orvex::traf_update");
  std::vector<trun_t>& runs = traf.truns_;
  // The first and second sample over all runs (empty runs are passed over).
  trun_t::entry_t const* first = nullptr;
  trun_t::entry_t const* second = nullptr;
  for (trun_t const& run : runs) {
    for (trun_t::entry_t const& entry : run.entries_) {
      if (!first) {
        first = &entry;
      } else {
        second = &entry;
        break;
      }
    }
    if (second) break;
  }
  tfhd_t& tfhd = traf.tfhd_;
  if (!first) {
    tfhd.default_sample_duration_ = 0;
    tfhd.flags_ |= TFHD_DEFAULT_SAMPLE_DURATION | TFHD_DURATION_IS_EMPTY;
    return;
  }
  if (!second) return;

  auto const all = [&](auto&& same) {
    for (trun_t const& run : runs) {
      for (trun_t::entry_t const& entry : run.entries_) {
        if (!same(entry)) return false;
      }
    }
    return true;
  };
  uint32_t const duration = first->sample_duration_;
  if (all([&](trun_t::entry_t const& e) { return e.sample_duration_ == duration; })) {
    tfhd.flags_ |= TFHD_DEFAULT_SAMPLE_DURATION;
    tfhd.default_sample_duration_ = duration;
    for (trun_t& run : runs) run.flags_ &= ~TRUN_SAMPLE_DURATION;
  }
  uint32_t const size = first->sample_size_;
  if (all([&](trun_t::entry_t const& e) { return e.sample_size_ == size; })) {
    tfhd.flags_ |= TFHD_DEFAULT_SAMPLE_SIZE;
    tfhd.default_sample_size_ = size;
    for (trun_t& run : runs) run.flags_ &= ~TRUN_SAMPLE_SIZE;
  }
  uint32_t const flags = second->sample_flags_;
  for (trun_t& run : runs) {
    if (run.entries_.empty()) continue;
    bool const rest_default =
        std::all_of(run.entries_.begin() + 1, run.entries_.end(),
                    [&](trun_t::entry_t const& e) { return e.sample_flags_ == flags; });
    // A run whose later samples differ keeps its per-sample flags. Other runs may still use the
    // default.
    if (!rest_default) continue;
    run.flags_ &= ~TRUN_SAMPLE_FLAGS;
    tfhd.flags_ |= TFHD_DEFAULT_SAMPLE_FLAGS;
    tfhd.default_sample_flags_ = flags;
    if (run.entries_.front().sample_flags_ != flags) {
      run.flags_ |= TRUN_FIRST_SAMPLE_FLAGS;
      run.first_sample_flags_ = run.entries_.front().sample_flags_;
    }
  }
}

uint64_t get_traf_duration(traf_t const& traf) {
  uint64_t duration = 0;
  for (trun_t const& run : traf.truns_) {
    if (run.flags_ & TRUN_SAMPLE_DURATION) {
      for (trun_t::entry_t const& entry : run.entries_) duration += entry.sample_duration_;
    } else {
      // Runs without per-sample durations count the tfhd default once per sample, multiplied in 64
      // bits.
      duration += static_cast<uint64_t>(traf.tfhd_.default_sample_duration_) * run.entries_.size();
    }
  }
  return duration;
}

uint32_t get_trun_data_size(trun_t const& trun) {
  uint32_t size = 0;
  // Adds the size of every sample in the run.
  for (trun_t::entry_t const& entry : trun.entries_) size += entry.sample_size_;
  return size;
}

void sort_unique_prfts(std::vector<prft_t>& prfts) {
  auto const key = [](prft_t const& p) {
    return std::tie(p.flags_, p.reference_track_id_, p.ntp_timestamp_, p.media_time_);
  };
  std::sort(prfts.begin(), prfts.end(),
            [&](prft_t const& a, prft_t const& b) { return key(a) < key(b); });
  // Sorting puts equal records next to each other, so std::unique, which drops only adjacent
  // duplicates, removes them all.
  prfts.erase(std::unique(prfts.begin(), prfts.end()), prfts.end());
}

time_range_t apply_edit_list_offset(edts_t const& edts, time_range_t range) {
  auto edit = edts.edits_.begin();
  // A leading empty edit (media_time -1) is skipped. If nothing is left, or the next edit is also
  // empty, the range is returned unchanged.
  if (edit != edts.edits_.end() && edit->media_time_ == -1) ++edit;
  if (edit == edts.edits_.end() || edit->media_time_ < 0) return range;
  uint64_t const media_time = static_cast<uint64_t>(edit->media_time_);
  // 0 and UINT64_MAX act as open bounds and are not shifted. With media_time 200, [0,1000> becomes
  // [0,1200>, and [100,UINT64_MAX> becomes [300,UINT64_MAX>.
  if (range.first != 0) {
    ORVEX_MEDIA_CHECK(range.first <= UINT64_MAX - media_time, "elst box: the first edit's media_time moves the span beyond 64 bits");
    range.first += media_time;
  }
  if (range.second != UINT64_MAX) {
    // The strict comparison keeps a shifted end below UINT64_MAX, so it cannot turn into an open
    // bound.
    ORVEX_MEDIA_CHECK(range.second < UINT64_MAX - media_time, "elst box: the first edit's media_time moves the span beyond 64 bits");
    range.second += media_time;
  }
  return range;
}

std::ostream& operator<<(std::ostream& os, edts_t const& edts) {
  // Prints one line per edit with its index, or "<empty>" when there are none.
  if (edts.edits_.empty()) return os << "<empty>\n";
  for (std::size_t i = 0; i != edts.edits_.size(); ++i) {
    edts_t::edit_t const& edit = edts.edits_[i];
    os << "[" << i << "] edit_duration=" << edit.segment_duration_
       << " media_time=" << edit.media_time_ << "\n";
  }
  return os;
}

std::string range_to_string(time_range_t range) {
  auto const text = [](uint64_t t) {
    return t == UINT64_MAX ? std::string("UINT64_MAX") : std::to_string(t);
  };
  // Writes the half-open range as "[first,second>", with an open end spelled out as UINT64_MAX.
  return "[" + text(range.first) + "," + text(range.second) + ">";
}

// ================================================ reading tracks from boxes

tref_t::tref_t(box_reader::box_t const& tref) {
  tref_i const view(tref);
  // Each child box holds one reference type and its list of track IDs, copied in order.
  for (box_reader::box_t const box : view) {
    lyra_i const lyra(box);
    entry_t entry{lyra.get_reference_type(), {}};
    entry.track_ids_.reserve(lyra.size());
    for (uint64_t i = 0; i != lyra.size(); ++i) entry.track_ids_.push_back(lyra[i]);
    entries_.push_back(std::move(entry));
  }
}

edts_t::edts_t(edts_i const& edts) {
  // Without an elst box the edit list stays empty, and apply_edit_list_offset then leaves ranges
  // unchanged.
  if (edts.elst_ == edts.end()) return;
  elst_i const elst(*edts.elst_);
  edits_.reserve(elst.size());
  for (uint64_t i = 0; i != elst.size(); ++i) {
    elst_i::entry_t const e = elst[i];
    edits_.push_back({e.segment_duration_, e.media_time_, e.media_rate_integer_, e.media_rate_fraction_});
  }
}

udta_t::udta_t(box_reader::box_t const& udta) {
  udta_i const view(udta);
  // Every cprt box is copied in order, and every kind box's value is inserted after them.
  for (box_iterator it = view.cprt_; it != view.end(); it = view.next(it, fourcc("cprt"))) {
    cprt_i const cprt(*it);
    cprts_.push_back({cprt.get_language(), cprt.get_notice()});
  }
  for (box_iterator it = view.kind_; it != view.end(); it = view.next(it, fourcc("kind"))) {
    kinds_.insert(kind_i(*it).get_value());
  }
}


}  // namespace orvex
