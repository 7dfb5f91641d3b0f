// The parts of the track model that hold sample entries: the sample
// description table with its comparisons, reading a track from its boxes,
// and the lookups through a whole track.
#include "mp4_io.hpp"

#include "avc_util.hpp"
#include "hvc_util.hpp"
#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"
#include "xfrm_util.hpp"

#include <algorithm>

namespace orvex {

namespace {

// A description index read from a table (stsc, tfhd, trex) checked where it
// is looked up, for every table alike.
std::string describe_missing_entry(uint32_t index, std::size_t entries) {
  // Reached for an index of 0 as well as for one past the end. For example, index 3 against a
  // table of 2 entries reads "sample_description_index 3 names no sample description: the stsd box
  // has 2".
  return "sample_description_index " + std::to_string(index) + " names no sample description: the stsd box has " +
         std::to_string(entries);
}

}  // namespace

// ===================================================== sample descriptions

stsd_t::stsd_t(stsd_t const& other) {
  // The new table never shares the source's pointers: each slot takes the result of
  // entry->clone().
  sample_entries_.reserve(other.sample_entries_.size());
  for (entry_ptr const& entry : other.sample_entries_) sample_entries_.push_back(entry->clone());
}

// Copy-and-swap: the copy is built in full before anything changes, so a clone that throws leaves
// *this untouched. Self-assignment is skipped.
stsd_t& stsd_t::operator=(stsd_t const& other) {
  if (this != &other) {
    stsd_t copy(other);
    swap(copy);
  }
  return *this;
}

// Reuses the const lookup, with its range check, and removes const from the result; this is sound
// because *this is non-const here.
stsd_t::entry_ptr& stsd_t::operator[](uint32_t sample_description_index) {
  return const_cast<entry_ptr&>(std::as_const(*this)[sample_description_index]);
}

// Indexes are 1-based, as in stsc and tfhd: 1 names sample_entries_[0]. With 2 entries, 1 and 2
// pass and 3 fails. 0 fails on the first test, before the subtraction could wrap.
stsd_t::entry_ptr const& stsd_t::operator[](uint32_t sample_description_index) const {
  ORVEX_MEDIA_CHECK(sample_description_index != 0 && sample_description_index - 1 < sample_entries_.size(),
                    describe_missing_entry(sample_description_index, sample_entries_.size()));
  return sample_entries_[sample_description_index - 1];
}

namespace {

// Gives -1, 0 or 1 using only operator<, so it serves any ordered field type.
template <typename T>
int compare_numbers(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The three-way comparison an stsd table uses for its handler type. A
// track's table may hold unknown entries under "vide" or "soun" (a code of
// the other kind): those compare as plain entries.
int compare_for_handler(uint32_t handler_type, sample_entry_t const& a, sample_entry_t const& b) {
  // The casts decide which comparison applies. Audio fields count only under "soun" when both
  // entries are audio, and video fields only under "vide" when both are video. Any other pairing
  // falls back to format and bitrates.
  auto const* audio_a = dynamic_cast<audio_sample_entry_t const*>(&a);
  auto const* audio_b = dynamic_cast<audio_sample_entry_t const*>(&b);
  auto const* video_a = dynamic_cast<video_sample_entry_t const*>(&a);
  auto const* video_b = dynamic_cast<video_sample_entry_t const*>(&b);
  if (handler_type == fourcc("soun") && audio_a && audio_b) return compare_audio_sample_entry(*audio_a, *audio_b);
  if (handler_type == fourcc("vide") && video_a && video_b) return compare_video_sample_entry(*video_a, *video_b);
  return compare_sample_entry(a, b);
}

}  // namespace

// Deduplicates: returns the 1-based index of the first entry that compares equal, or appends and
// returns the new count. For example, with 2 entries, an entry equal to the second returns 2 and
// nothing is added, while an unequal one is appended and returns 3. The search is linear.
uint32_t stsd_t::insert(uint32_t handler_type, entry_ptr entry) {
  for (std::size_t i = 0; i != sample_entries_.size(); ++i) {
    if (compare_for_handler(handler_type, *sample_entries_[i], *entry) == 0) {
      return static_cast<uint32_t>(i + 1);
    }
  }
  sample_entries_.push_back(std::move(entry));
  return static_cast<uint32_t>(sample_entries_.size());
}

// Unlike insert, this accepts an existing entry that differs only in bitrates, and also one whose
// avcC record avc::merge can combine. The first compatible entry is replaced by the merged form,
// and its 1-based index is returned.
uint32_t stsd_t::merge(uint32_t handler_type, entry_ptr entry) {
  for (std::size_t i = 0; i != sample_entries_.size(); ++i) {
    // The attempt works on a clone, because both merge helpers modify their first argument. A
    // failed attempt therefore leaves the stored entry as it was.
    entry_ptr copy = sample_entries_[i]->clone();
    if (!merge_sample_entry_bitrates(*copy, *entry)) continue;
    bool compatible = true;
    auto const* audio_copy = dynamic_cast<audio_sample_entry_t const*>(copy.get());
    auto const* audio_entry = dynamic_cast<audio_sample_entry_t const*>(entry.get());
    auto* video_copy = dynamic_cast<video_sample_entry_t*>(copy.get());
    auto const* video_entry = dynamic_cast<video_sample_entry_t const*>(entry.get());
    if (handler_type == fourcc("soun") && audio_copy && audio_entry) {
      compatible = audio_fields_equal(*audio_copy, *audio_entry);
    } else if (handler_type == fourcc("vide") && video_copy && video_entry) {
      compatible = merge_video_sample_entry(*video_copy, *video_entry);
    } else if ((audio_copy != nullptr) != (audio_entry != nullptr) || (video_copy != nullptr) != (video_entry != nullptr)) {
      compatible = false;  // entries of two kinds never merge
    }
    if (compatible) {
      sample_entries_[i] = std::move(copy);
      return static_cast<uint32_t>(i + 1);
    }
  }
  // Nothing merged, so the entry is stored unchanged and its index is the new count.
  sample_entries_.push_back(std::move(entry));
  return static_cast<uint32_t>(sample_entries_.size());
}

// Compares fourcc, then data_reference_index_, then the codec private bytes in lexicographic
// order, where a proper prefix sorts first. Bitrates are left out so that merge can pair entries
// that differ only in them.
int compare_sample_entry_format(sample_entry_t const& a, sample_entry_t const& b) {
  if (int r = compare_numbers(a.fourcc_, b.fourcc_)) return r;
  if (int r = compare_numbers(a.data_reference_index_, b.data_reference_index_)) return r;
  std::vector<uint8_t> const& x = a.codec_private_data_;
  std::vector<uint8_t> const& y = b.codec_private_data_;
  if (std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())) return -1;
  if (std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end())) return 1;
  return 0;
}

// Adds bitrates after the format, max_bitrate_ before avg_bitrate_.
int compare_sample_entry(sample_entry_t const& a, sample_entry_t const& b) {
  if (int r = compare_sample_entry_format(a, b)) return r;
  if (int r = compare_numbers(a.max_bitrate_, b.max_bitrate_)) return r;
  return compare_numbers(a.avg_bitrate_, b.avg_bitrate_);
}

int compare_audio_sample_entry(audio_sample_entry_t const& a, audio_sample_entry_t const& b) {
  if (int r = compare_sample_entry(a, b)) return r;
  if (int r = compare_numbers(a.channel_count_, b.channel_count_)) return r;
  if (int r = compare_numbers(a.sample_size_, b.sample_size_)) return r;
  return compare_numbers(a.samplerate_, b.samplerate_);
}

// Compares the video header fields alone, without bitrates or codec records;
// merge_video_sample_entry relies on this. The string compare result is reduced to -1 or 1.
int compare_video_fields(video_sample_entry_t const& a, video_sample_entry_t const& b) {
  if (int r = compare_numbers(a.width_, b.width_)) return r;
  if (int r = compare_numbers(a.height_, b.height_)) return r;
  if (int r = compare_numbers(a.horiz_resolution_, b.horiz_resolution_)) return r;
  if (int r = compare_numbers(a.vert_resolution_, b.vert_resolution_)) return r;
  if (int r = compare_numbers(a.frame_count_, b.frame_count_)) return r;
  if (int r = a.compressor_name_.compare(b.compressor_name_)) return r < 0 ? -1 : 1;
  return compare_numbers(a.depth_, b.depth_);
}

namespace {

// Present records compare by their function; a present one sorts after an
// absent one.
template <typename T, typename Compare>
int compare_records(T const* a, T const* b, Compare compare) {
  // The caller's result is reduced to -1, 0 or 1 so that it matches the other comparisons.
  if (a && b) {
    int const r = compare(*a, *b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  if (a) return 1;
  if (b) return -1;
  return 0;
}

}  // namespace

// The order is common fields, then video header fields, then avcC, then hvcC.
int compare_video_sample_entry(video_sample_entry_t const& a, video_sample_entry_t const& b) {
  if (int r = compare_sample_entry(a, b)) return r;
  if (int r = compare_video_fields(a, b)) return r;
  if (int r = compare_records(a.avcC_.get(), b.avcC_.get(), avc::avcC_compare)) return r;
  return compare_records(a.hvcC_.get(), b.hvcC_.get(), hvc::hvcC_compare);
}

// On a format mismatch this returns false and leaves a as it was. On a match, a keeps the larger
// of each bitrate: for example, max bitrates of 5000 and 8000 give 8000.
bool merge_sample_entry_bitrates(sample_entry_t& a, sample_entry_t const& b) {
  if (compare_sample_entry_format(a, b) != 0) return false;
  a.max_bitrate_ = std::max(a.max_bitrate_, b.max_bitrate_);
  a.avg_bitrate_ = std::max(a.avg_bitrate_, b.avg_bitrate_);
  return true;
}

// The video fields must be equal. When both entries have avcC, avc::merge may edit a's record
// through edit(); when only one has it, they are incompatible. hvcC records must be equal or both
// absent.
bool merge_video_sample_entry(video_sample_entry_t& a, video_sample_entry_t const& b) {
  if (compare_video_fields(a, b) != 0) return false;
  if (a.avcC_ && b.avcC_) {
    if (!avc::merge(a.avcC_.edit(), *b.avcC_)) return false;
  } else if (a.avcC_ || b.avcC_) {
    return false;
  }
  if (a.hvcC_ && b.hvcC_) return hvc::hvcC_equal(*a.hvcC_, *b.hvcC_);
  return !a.hvcC_ && !b.hvcC_;
}

// Bitrates are not compared here; merge folds them in first through merge_sample_entry_bitrates.
bool audio_fields_equal(audio_sample_entry_t const& a, audio_sample_entry_t const& b) {
  return a.channel_count_ == b.channel_count_ && a.sample_size_ == b.sample_size_ &&
         a.samplerate_ == b.samplerate_;
}

// ======================================================= track from boxes

namespace {


}  // namespace

stbl_t::stbl_t(stbl_i const& stbl, uint32_t handler_type) {
  stsd_i const stsd(*stbl.stsd_);
  uint8_t const version = stsd.get_version();
  // Every child box is an entry (the count field is not trusted), except skip.
  uint64_t count = 0;
  for (box_reader::box_t const box : stsd.get_entries()) count += box_type(box) != fourcc("skip");
  // Checked before reserve, so a box with a huge number of children cannot cause a large
  // allocation.
  if (count > max_sample_descriptions) {
    throw exception(ORVEX_415, "stsd box: it lists " + std::to_string(count) + " sample descriptions, more than the " +
                                   std::to_string(max_sample_descriptions) + " a track may have");
  }
  stsd_.sample_entries_.reserve(count);
  // Skips "skip" boxes exactly as the counting pass does, so the entry indexes stay 1-based over
  // the real entries.
  for (box_reader::box_t const box : stsd.get_entries()) {
    if (box_type(box) == fourcc("skip")) continue;
    try {
      stsd_.sample_entries_.push_back(stsd_parse_sample_entry(version, box, handler_type));
    } catch (exception const& e) {
      // A reason found in a configuration record names the entry it is in.
      rethrow_within(e, "sample description " + std::to_string(stsd_.sample_entries_.size() + 1) + " ('" +
                            fourcc_to_string(box_type(box)) + "')");
    }
  }
  // For "ac-3" and "ec-3" entries, matched on their original fourcc, stsz gets the entry's packet
  // size as its fixed sample size. If several entries match, the last one wins.
  for (stsd_t::entry_ptr const& entry : stsd_.sample_entries_) {
    uint32_t const format = entry->get_original_fourcc();
    if (format != fourcc("ac-3") && format != fourcc("ec-3")) continue;
    if (auto const* audio = dynamic_cast<audio_sample_entry_t const*>(entry.get())) {
      stsz_.sample_size_ = audio->get_packet_size();
    }
  }
}

// The data references and the sample table are built in the initializer list, and the handler type
// is passed down so that stsd entries parse as the right kind.
minf_t::minf_t(minf_i const& minf, uint32_t handler_type)
    : dref_(dinf_i(*minf.dinf_)), stbl_(stbl_i(*minf.stbl_), handler_type) {
  // The media headers' own field values are not kept.
  if (minf.vmhd_ != minf.end()) vmhd_ = std::make_shared<vmhd_t>();
  if (minf.smhd_ != minf.end()) smhd_ = std::make_shared<smhd_t>();
  if (minf.sthd_ != minf.end()) sthd_ = std::make_shared<sthd_t>();
  if (minf.hmhd_ != minf.end()) hmhd_ = std::make_shared<hmhd_t>();
}

namespace {

// Reads the handler type from hdlr; mdia_t calls this twice, once for minf_ and once for hdlr_.
uint32_t handler_type_of(mdia_i const& mdia) { return hdlr_i(*mdia.hdlr_).get_handler_type(); }

}  // namespace

// minf_ is built in the initializer list, before the body fills mdhd_ and hdlr_.
mdia_t::mdia_t(mdia_i const& mdia) : minf_(minf_i(*mdia.minf_), handler_type_of(mdia)) {
  mdhd_i const mdhd(*mdia.mdhd_);
  // The file's creation and modification times are not kept; both are zeroed.
  mdhd_.creation_time_ = 0;
  mdhd_.modification_time_ = 0;
  mdhd_.timescale_ = mdhd.timescale();
  uint64_t const duration = mdhd.get_duration();
  // A version-0 box stores the duration in 32 bits, so its all-ones value is widened to
  // UINT64_MAX. Both versions then carry the same marker.
  mdhd_.duration_ = mdhd.get_version() == 0 && duration == 0xFFFFFFFF ? UINT64_MAX : duration;
  mdhd_.language_ = mdhd.get_language();
  hdlr_.handler_type_ = handler_type_of(mdia);
  // The handler name is not read from the file; it is the default for the handler type.
  hdlr_.name_ = default_handler_name(hdlr_.handler_type_);
  if (mdia.elng_ != mdia.end()) elng_ = elng_i(*mdia.elng_).get_language();
}

trak_t::trak_t(trak_i const& trak) : mdia_(mdia_i(*trak.mdia_)) {
  tkhd_i const tkhd(*trak.tkhd_);
  // The flags take the fixed value 7 whatever the file holds, and the times and duration are
  // zeroed.
  tkhd_.flags_ = 7;
  tkhd_.creation_time_ = 0;
  tkhd_.modification_time_ = 0;
  tkhd_.duration_ = 0;
  tkhd_.track_id_ = tkhd.get_track_id();
  // Layer and alternate group are stored as signed 16-bit values.
  tkhd_.layer_ = static_cast<int16_t>(tkhd.get_layer());
  tkhd_.alternate_group_ = static_cast<int16_t>(tkhd.get_alternate_group());
  tkhd_.volume_ = tkhd.get_volume();
  for (uint32_t i = 0; i != 9; ++i) tkhd_.matrix_[i] = static_cast<int32_t>(tkhd.get_matrix(i));
  tkhd_.width_ = tkhd.get_width();
  tkhd_.height_ = tkhd.get_height();
  if (trak.tref_ != trak.end()) tref_ = tref_t(*trak.tref_);
  if (trak.edts_ != trak.end()) edts_ = edts_t(edts_i(*trak.edts_));
  if (trak.udta_ != trak.end()) udta_ = udta_t(*trak.udta_);
  // Runs last because it acts on the fully built track.
  if (is_c35x_track(mdia_i(*trak.mdia_))) xfrm_fourcc_c35x_to_metx(*this);
}

// ========================================== lookups through a whole track

sample_entry_t& get_sample_entry(trak_t const& trak, uint32_t sample_description_index) {
  // Applies the same 1-based check and message as stsd_t::operator[], directly on the vector.
  stsd_t const& stsd = trak.mdia_.minf_.stbl_.stsd_;
  ORVEX_MEDIA_CHECK(sample_description_index != 0 && stsd.sample_entries_.size() >= sample_description_index,
                    describe_missing_entry(sample_description_index, stsd.sample_entries_.size()));
  return *stsd.sample_entries_[sample_description_index - 1];
}

// Goes through stsd_t::operator[] const, so index 0 or an index past the end is refused with the
// same message.
stsd_t::entry_ptr const& trak_sample_entry(trak_t const& trak, uint32_t sample_description_index) {
  return trak.mdia_.minf_.stbl_.stsd_[sample_description_index];
}

// Returns false when the handler type differs, when the table is empty, or when no entry has the
// format. If some entries have the format, all must have it; a mixed table fails ORVEX_CHECK_IN.
bool is_format(mdia_t const& mdia, uint32_t handler_type, uint32_t format) {
  if (mdia.hdlr_.handler_type_ != handler_type) return false;
  std::vector<stsd_t::entry_ptr> const& entries = mdia.minf_.stbl_.stsd_.sample_entries_;
  std::size_t const count = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(),
                    [&](stsd_t::entry_ptr const& e) { return e->fourcc_ == format; }));
  if (count == 0) return false;
  ORVEX_CHECK_IN(count == mdia.minf_.stbl_.stsd_.sample_entries_.size(), "orvex::is_format");
  return true;
}

bool is_self_contained(trak_t const& trak, uint32_t sample_description_index) {
  minf_t const& minf = trak.mdia_.minf_;
  // The data reference index comes from the entry. Bit 0 of that dref entry's flags gives the
  // answer.
  uint32_t const data_reference_index = minf.stbl_.stsd_[sample_description_index]->data_reference_index_;
  return (minf.dref_[data_reference_index].flags_ & 1) != 0;
}

trak_t create_jpeg_trak(uint32_t width, uint32_t height, frac32_t pixel_aspect_ratio) {
  char const* const function = "orvex::create_jpeg_trak";
  // Refused above 65535 because the sample entry stores width and height in 16 bits.
  ORVEX_CHECK_IN(width <= 65535, function);
  ORVEX_CHECK_IN(height <= 65535, function);
  trak_t trak(0, fourcc("vide"));
  trak.tkhd_.track_id_ = 1;
  trak.mdia_.mdhd_.timescale_ = 1;
  auto entry = std::make_shared<video_sample_entry_t>(fourcc("jpeg"));
  entry->width_ = static_cast<uint16_t>(width);
  entry->height_ = static_cast<uint16_t>(height);
  entry->pasp_ = pixel_aspect_ratio;
  // tkhd holds 16.16 fixed-point sizes: a width of 640 becomes 640 << 16 = 41943040.
  trak.tkhd_.width_ = static_cast<uint32_t>(entry->width_) << 16;
  trak.tkhd_.height_ = static_cast<uint32_t>(entry->height_) << 16;
  // pasp_ is set before this call, which receives the tkhd width and height.
  entry->apply_pixel_aspect_ratio(trak.tkhd_.width_, trak.tkhd_.height_);
  minf_t& minf = trak.mdia_.minf_;
  // The dref entry is inserted first so that the sample entry can carry its index.
  entry->data_reference_index_ = minf.dref_.insert(data_entry_t());
  // The table is empty at this point, so insert stores the entry as description 1.
  minf.stbl_.stsd_.insert(trak.mdia_.hdlr_.handler_type_, std::move(entry));
  return trak;
}

// ============================================= track-extension properties

namespace {

// The layout is 4 bytes of version and flags followed by five fields, each 4 bytes wide in version
// 0 and 8 bytes in version 1. The size check therefore needs at least 24 bytes for version 0 and
// 44 bytes for version 1.
cslg_t read_cslg(box_reader::box_t const& box) {
  leaf_i const cslg(box);
  // Checked before get_version reads the first byte.
  ORVEX_MEDIA_CHECK(cslg.size_ >= 4, "cslg box: its size does not hold its fields");
  uint8_t const version = cslg.get_version();
  ORVEX_MEDIA_CHECK(version < 2, "cslg box: its version is not one this reader knows");
  uint64_t const width = version == 1 ? 8 : 4;
  ORVEX_MEDIA_CHECK(cslg.size_ >= 4 + 5 * width, "cslg box: its size does not hold its fields");
  // Version 0 holds signed 32-bit values.
  auto value = [&](int i) {
    uint8_t const* p = cslg.data_ + 4 + i * width;
    // Version-0 values are sign-extended from 32 bits.
    return version == 1 ? static_cast<int64_t>(read_64(p)) : static_cast<int64_t>(static_cast<int32_t>(read_32(p)));
  };
  return {value(0), value(1), value(2), value(3), value(4)};
}

}  // namespace

// The track ID follows the 4 header bytes, and child boxes start at byte 8. Only the first cslg
// child is read; if there is none, cslg_ keeps its default.
trep_t::trep_t(box_reader::box_t const& box) {
  leaf_i const trep(box);
  ORVEX_MEDIA_CHECK(trep.size_ >= 8, "trep box: its size does not hold its fields");
  track_id_ = read_32(trep.data_ + 4);
  container_i const children(box_reader(trep.data_ + 8, trep.size_ - 8));
  for (box_iterator it = children.begin(); it != children.end(); ++it) {
    if (box_type(*it) == fourcc("cslg")) {
      cslg_ = read_cslg(*it);
      break;
    }
  }
}

}  // namespace orvex
