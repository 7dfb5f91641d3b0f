#include "mp4_sample_loader.hpp"

#include "bucket_writer.hpp"
#include "mp4_error.hpp"
#include "mp4_fragment_walk.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_piff.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_time.hpp"
#include "mp4_util.hpp"
#include "mp4_writer.hpp"
#include "ttml_util.hpp"
#include "xfrm_util.hpp"
#include "ism_reader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_segmenter.hpp"
#include "work_counts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

namespace orvex {

namespace {

// Tables that disagree with each other are malformed input, not an
// internal fault: they fail with ORVEX_415 and the condition that failed.
#define ORVEX_TABLE_CHECK(expr, function) ORVEX_CHECK_CODE(ORVEX_415, expr, function)

uint32_t sample_flags_for(uint32_t handler_type, bool has_stss) {
  if (handler_type == fourcc("soun")) {
    return has_stss ? (SAMPLE_FLAGS_NON_VIDEO | SAMPLE_FLAGS_NON_SYNC) : SAMPLE_FLAGS_NON_VIDEO;
  }
  return has_stss ? SAMPLE_FLAGS_P : SAMPLE_FLAGS_I;
}

// The sync-sample table: 1-based sample numbers.
struct stss_t : leaf_i {
  explicit stss_t(box_t const& box) : leaf_i(box) {
    ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid stss box", "orvex::stss_i::stss_i");
    entries_ = read_32(data_ + 4);
    ORVEX_PARSE_CHECK_IN(size_ >= 8 + entries_ * 4 && "Invalid stss box", "orvex::stss_i::stss_i");
  }
  uint32_t operator[](uint64_t i) const { return read_32(data_ + 8 + 4 * i); }
  uint64_t entries_;
};

// The composition-offset table.
struct ctts_t : leaf_i {
  explicit ctts_t(box_t const& box) : leaf_i(box) {
    ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid ctts box", "orvex::ctts_i::ctts_i");
    entries_ = read_32(data_ + 4);
    ORVEX_PARSE_CHECK_IN(size_ >= 8 + entries_ * 8 && "Invalid ctts box", "orvex::ctts_i::ctts_i");
  }
  uint32_t count(uint64_t i) const { return read_32(data_ + 8 + 8 * i); }
  int32_t offset(uint64_t i) const { return static_cast<int32_t>(read_32(data_ + 12 + 8 * i)); }
  uint64_t entries_;
};

// The samples an stts counts and the time they span (in 128 bits: the
// counts are not yet checked against the other tables).
std::pair<uint64_t, unsigned __int128> stts_total(stts_i const& stts) {
  uint64_t count = 0;
  unsigned __int128 duration = 0;
  for (auto it = stts.begin(); it != stts.end(); ++it) {
    count += it.get_count();
    duration += static_cast<unsigned __int128>(it.get_count()) * it.get_delta();
  }
  return {count, duration};
}

// A subs box read into records a run of samples at a time, keeping its
// place between runs (a paged table reads it in batches). An entry's list
// is shared by the samples up to the next entry, and an entry whose records
// repeat one of the last few lists made shares that list: a table that
// lists every sample costs a list per distinct entry, not per sample.
class subs_reader_t {
 public:
  explicit subs_reader_t(box_reader::box_t const& box) : subs_(box) {
    if (subs_.size_ == 8) return;
    version_ = subs_.get_version();
    count_ = subs_.size();
    if (count_ == 0) return;
    entry_ = subs_.begin();
    sample_ = entry_.get_sample_delta();
  }

  // Gives records [first, end) (0-based sample numbers) their lists; runs
  // come in order, each starting where the last ended or after it.
  void read(sample_t* records, uint32_t first, uint32_t end) {
    if (count_ == 0) return;
    uint64_t number = uint64_t(first) + 1;  // 1-based
    // The entry that covers `number`: the last one starting at it or before.
    while (k_ + 1 < count_) {
      subs_i::const_iterator next = entry_;
      ++next;
      uint64_t const next_sample = sample_ + next.get_sample_delta();
      if (next_sample > number) break;
      advance(next, next_sample);
    }
    // Samples before the first entry have no list.
    number = std::max(number, sample_);
    while (number <= end) {
      uint64_t next_sample = UINT64_MAX;
      subs_i::const_iterator next = entry_;
      if (k_ + 1 < count_) {
        ++next;
        next_sample = sample_ + next.get_sample_delta();
      }
      uint64_t const run_end = std::min(next_sample, uint64_t(end) + 1);
      if (number < run_end) {
        shared_subsamples_t const& list = entry_list();
        for (; number != run_end; ++number) records[number - 1 - first].subsamples_ = list;
      }
      if (next_sample > end) break;
      advance(next, next_sample);
    }
  }

 private:
  void advance(subs_i::const_iterator next, uint64_t next_sample) {
    entry_ = next;
    sample_ = next_sample;
    ++k_;
    list_.reset();
  }

  // The current entry's list, shared with an equal one made lately.
  shared_subsamples_t const& entry_list() {
    if (list_) return list_;
    uint8_t const* const bytes = entry_.get_records();
    uint32_t const size = entry_.get_size();
    for (made_t const& made : made_) {
      if (made.list_ && made.size_ == size && std::memcmp(made.bytes_, bytes, size) == 0) {
        list_ = made.list_;
        return list_;
      }
    }
    list_ = subs_i::get_entries(version_, bytes, bytes + size);
    made_[next_made_++ % made_.size()] = made_t{bytes, size, list_};
    return list_;
  }

  struct made_t {
    uint8_t const* bytes_ = nullptr;
    uint32_t size_ = 0;
    shared_subsamples_t list_;
  };

  subs_i subs_;
  uint8_t version_ = 0;
  uint32_t count_ = 0;
  subs_i::const_iterator entry_{};
  uint32_t k_ = 0;
  uint64_t sample_ = 0;  // the 1-based number of entry k_'s first sample
  shared_subsamples_t list_;  // entry k_'s, once made
  std::array<made_t, 4> made_;
  std::size_t next_made_ = 0;
};

// A movie box's sample table read into records a run of samples at a time,
// from its views: the walk's place in every table is kept between runs, so
// a run costs its own records and nothing of the samples before it.
class moov_records_t {
 public:
  moov_records_t(stbl_i const& stbl, uint32_t handler_type, samples_time_t::const_iterator it, uint32_t first,
                 uint32_t last, uint32_t n, uint64_t data_limit)
      : stbl_(stbl),
        stsc_(*stbl.stsc_),
        stco_(*stbl.stco_),
        stsz_(*stbl.stsz_),
        it_(it),
        at_(first),
        last_(last),
        n_(n),
        data_limit_(data_limit),
        default_flags_(sample_flags_for(handler_type, stbl.stss_ != stbl.end())) {
    // The chunk of sample `first` and its place in it.
    char const* const stsc_function = "Missing samples-to-chunk info";
    ORVEX_TABLE_CHECK(stsc_.size() != 0, stsc_function);
    entry_ = stsc_[0];
    position_ = first;
    // A chunk holds at least one sample, or no walk ever leaves it.
    ORVEX_TABLE_CHECK(entry_.samples_per_chunk_ != 0 && "Invalid stsc box", function);
    if (first >= entry_.samples_per_chunk_) {
      uint64_t remaining = first;
      for (;; ++stsc_index_) {
        ORVEX_TABLE_CHECK(stsc_index_ < stsc_.size(), stsc_function);
        entry_ = stsc_[stsc_index_];
        ORVEX_TABLE_CHECK(entry_.samples_per_chunk_ != 0 && "Invalid stsc box", function);
        uint64_t const next_first =
            stsc_index_ + 1 < stsc_.size() ? stsc_[stsc_index_ + 1].first_chunk_ : uint64_t(stco_.size()) + 1;
        ORVEX_TABLE_CHECK(entry_.first_chunk_ >= 1 && next_first >= entry_.first_chunk_ && "Invalid stsc box",
                          function);
        uint64_t const samples = uint64_t(entry_.samples_per_chunk_) * (next_first - entry_.first_chunk_);
        if (remaining < samples) {
          chunk_ = entry_.first_chunk_ - 1 + remaining / entry_.samples_per_chunk_;
          position_ = remaining % entry_.samples_per_chunk_;
          break;
        }
        remaining -= samples;
      }
    }
    for (uint64_t i = first - position_; i != first; ++i) offset_ += stsz_[static_cast<uint32_t>(i)];
    if (stbl.stss_ != stbl.end()) {
      stss_t const stss(*stbl.stss_);
      uint64_t hi = stss.entries_;
      while (stss_at_ < hi) {
        uint64_t const mid = stss_at_ + (hi - stss_at_) / 2;
        if (stss[mid] < uint64_t(first) + 1) stss_at_ = mid + 1; else hi = mid;
      }
    }
    if (stbl.ctts_ != stbl.end()) {
      ctts_t const ctts(*stbl.ctts_);
      uint64_t total = 0;
      for (uint64_t k = 0; k != ctts.entries_; ++k) total += ctts.count(k);
      ORVEX_TABLE_CHECK(total == n && "ctts and stsz sample counts differ", function);
      ctts_in_entry_ = first;  // samples to pass over in entry ctts_at_
      while (ctts_in_entry_ >= ctts.count(ctts_at_)) ctts_in_entry_ -= ctts.count(ctts_at_++);
    }
    if (stbl.subs_ != stbl.end()) subs_.emplace(*stbl.subs_);
    if (stbl.saiz_ != stbl.end() && stbl.saio_ != stbl.end()) {
      sample_aux_i const& aux = aux_.emplace(*stbl.saio_, *stbl.saiz_);
      ORVEX_MEDIA_CHECK(aux.samples_ <= n, "saiz box: " + std::to_string(aux.samples_) +
                                               " sample sizes, for a track of only " + std::to_string(n) +
                                               " samples");
      aux_pos_ = sample_aux_start(aux);
      for (uint32_t i = 0; i != std::min(first, aux.samples_); ++i) aux_pos_ += aux.get_size(i);
    }
  }

  // The samples not yet read.
  uint32_t left() const { return last_ - at_; }
  // The number of the next sample (0-based).
  uint32_t at() const { return at_; }

  // Appends the records of the next `max` samples (or of all that are left).
  void read(samples_t& out, std::size_t max) {
    uint32_t const first = at_;
    uint32_t const last = first + static_cast<uint32_t>(std::min<uint64_t>(max, left()));
    std::size_t const from = out.size();
    for (uint32_t i = first; i != last; ++i) {
      if (chunk_ != offset_chunk_) {
        ORVEX_PARSE_CHECK_IN(chunk_ < stco_.size(), "stco::operator[]");
        chunk_offset_ = stco_[static_cast<uint32_t>(chunk_)];
        offset_chunk_ = chunk_;
      }
      uint32_t const size = stsz_[i];
      ORVEX_TABLE_CHECK(offset_ <= UINT64_MAX - chunk_offset_ && "Invalid chunk offset", function);
      uint64_t const pos = chunk_offset_ + offset_;
      check_sample_data(pos, size, data_limit_, function);
      sample_t& record = out.emplace_back();
      record.flags_ = default_flags_;
      record.dts_ = it_.get_dts();
      record.duration_ = it_.get_duration();
      check_sample_time(record.dts_, record.duration_, 0, "stts", i + 1 != n_);
      record.size_ = size;
      record.pos_ = pos;
      record.sample_description_index_ = entry_.sample_description_index_;
      ++it_;
      if (position_ + 1 == entry_.samples_per_chunk_) {
        ++chunk_;
        position_ = 0;
        offset_ = 0;
        if (stsc_index_ + 1 < stsc_.size() && stsc_[stsc_index_ + 1].first_chunk_ == chunk_ + 1) {
          entry_ = stsc_[++stsc_index_];
          ORVEX_TABLE_CHECK(entry_.samples_per_chunk_ != 0 && "Invalid stsc box", function);
        }
      } else {
        ++position_;
        offset_ += size;
      }
    }
    sample_t* const records = out.data() + from;

    if (stbl_.stss_ != stbl_.end()) {
      stss_t const stss(*stbl_.stss_);
      for (; stss_at_ < stss.entries_ && stss[stss_at_] <= last; ++stss_at_) {
        uint64_t const number = stss[stss_at_];
        // Out of order, a number could name a sample before the run.
        ORVEX_TABLE_CHECK(number > first && "Invalid stss box", function);
        records[number - 1 - first].flags_ = SAMPLE_FLAGS_I;
      }
    }

    if (stbl_.ctts_ != stbl_.end()) {
      ctts_t const ctts(*stbl_.ctts_);
      for (sample_t* record = records; record != out.data() + out.size(); ++record) {
        while (ctts_in_entry_ == ctts.count(ctts_at_)) {
          ++ctts_at_;
          ctts_in_entry_ = 0;
        }
        record->cto_ = ctts.offset(ctts_at_);
        check_sample_time(record->dts_, 0, record->cto_, "ctts");
        ++ctts_in_entry_;
        int64_t const pts = static_cast<int64_t>(record->dts_) + record->cto_;
        if (pts < max_pts_) {
          record->flags_ = SAMPLE_FLAGS_B;
        } else {
          max_pts_ = pts;
        }
      }
    }

    if (subs_) subs_->read(records, first, last);
    // Auxiliary information lies from the one saio offset on, in sample order.
    if (aux_) {
      for (uint32_t i = first; i < std::min(last, aux_->samples_); ++i) {
        sample_t& record = records[i - first];
        record.aux_pos_ = aux_pos_;
        record.aux_size_ = aux_->get_size(i);
        aux_pos_ += record.aux_size_;
      }
    }
    at_ = last;
    work_counts.movie_box_records_ += last - first;
  }

 private:
  static constexpr char const* function = "orvex::get_samples_moov";
  stbl_i stbl_;
  stsc_i stsc_;
  stco_i stco_;
  stsz_i stsz_;
  samples_time_t::const_iterator it_;
  uint32_t at_;
  uint32_t last_;
  uint32_t n_;
  uint64_t data_limit_;
  uint32_t default_flags_;
  uint64_t stsc_index_ = 0;
  stsc_i::entry_t entry_{};
  uint64_t chunk_ = 0;
  uint64_t position_ = 0;
  uint64_t offset_ = 0;
  uint64_t chunk_offset_ = 0;
  uint64_t offset_chunk_ = UINT64_MAX;  // the chunk whose offset chunk_offset_ holds
  uint64_t stss_at_ = 0;
  uint64_t ctts_at_ = 0;
  uint64_t ctts_in_entry_ = 0;
  int64_t max_pts_ = 0;
  optional<subs_reader_t> subs_;
  optional<sample_aux_i> aux_;
  uint64_t aux_pos_ = 0;  // where the next sample's auxiliary bytes lie
};

// A movie box's table for a span, its records not yet made: the records
// of [first, last) are believed before any is made.
struct moov_table_t {
  uint64_t base = UINT64_MAX;
  uint32_t first = 0;
  uint32_t last = 0;
  stbl_i stbl;
  optional<moov_records_t> records;  // none when the span holds no sample
};

moov_table_t open_moov_table(moov_i const& moov, uint32_t track_id, time_range_t timespan, uint64_t data_limit) {
  char const* const function = "orvex::get_samples_moov";
  trak_i const trak = moov.find_trak(track_id);
  mdia_i const mdia(*trak.mdia_);
  uint32_t const handler_type = hdlr_i(*mdia.hdlr_).get_handler_type();
  uint32_t const timescale = mdhd_i(*mdia.mdhd_).timescale();
  minf_i const minf(*mdia.minf_);
  moov_table_t table{UINT64_MAX, 0, 0, stbl_i(*minf.stbl_), {}};
  stbl_i const& stbl = table.stbl;
  if (stbl.stts_ == stbl.end()) return table;
  // Without its sizes or chunk offsets no sample can be found: said here,
  // not later as what an empty table or a missing box seems to mean.
  if (stbl.stsz_ == stbl.end()) {
    bool compact = false;
    for (auto it = stbl.begin(); it != stbl.end(); ++it) compact = compact || box_type(*it) == fourcc("stz2");
    if (compact) {
      throw exception(ORVEX_NOT_IMPLEMENTED,
                      "stbl box: its sample sizes are in an stz2 box (compact sizes), which is not read");
    }
    throw_media_fault("stbl box has no stsz or stz2 box (the sample sizes)");
  }
  ORVEX_MEDIA_CHECK(stbl.stco_ != stbl.end(), "stbl box has no stco or co64 box (the chunk offsets)");

  uint64_t base = 0;
  if (trak.edts_ != trak.end()) {
    edts_i const edts(*trak.edts_);
    if (edts.elst_ != edts.end()) {
      base = elst_i(*edts.elst_).get_initial_empty_duration(timescale, mvhd_i(*moov.mvhd_).timescale());
    }
  }

  stts_i const stts(*stbl.stts_);
  stsz_i const stsz(*stbl.stsz_);
  uint32_t const n = stsz.size();
  // Every sample needs a decode time: a table of another length is malformed.
  auto const [timed, duration] = stts_total(stts);
  ORVEX_TABLE_CHECK(timed == n && "stts and stsz sample counts differ", function);
  // Decode times run from the base: none may wrap.
  uint64_t const room = UINT64_MAX - base;
  ORVEX_TABLE_CHECK(duration <= room && "Time out of range", function);

  samples_time_t::const_iterator it(stts, 0, base);
  it = it.advance_to_time(timespan.first);
  if (it.get_sample() != 0) {
    // Past the last sample the iterator stands at the track's end time.
    uint64_t const t = it.get_dts();
    if (t != timespan.first) {
      uint64_t tolerance = 0;
      if (handler_type == fourcc("soun")) tolerance = get_audio_frame_duration(trak_t(trak));
      if (t - timespan.first >= tolerance) --it;
    }
  }
  uint32_t const first = it.get_sample();
  uint32_t const last =
      timespan.second == UINT64_MAX ? n : it.advance_to_time(timespan.second).get_sample();
  // (Read before an empty span returns, as the walk reads them.)
  [[maybe_unused]] stsc_i const stsc(*stbl.stsc_);
  [[maybe_unused]] stco_i const stco(*stbl.stco_);
  if (last == first) return table;

  // Each record is believed against the input's bytes (records_backed_by;
  // a listed sample of 0 bytes is backed by
  // its 4-byte stsz entry, which the input holds); data in another resource
  // are bounded by the cap on records. Samples whose bytes the input does
  // hold, only smaller than that (a sample per PCM frame), are a table this
  // engine does not load, not damage; more bytes than the input holds are
  // damage (chunks may repeat an offset, so the positions alone do not
  // bound them).
  uint64_t const count = last - first;
  // (The span's records are checked; the words name the table's count.)
  std::string const claimed = "stsz box: its sample_count, " + std::to_string(n) + ",";
  std::string const media = "the media's " + std::to_string(data_limit) + " bytes";
  if (data_limit == UINT64_MAX) {
    ORVEX_MEDIA_CHECK(count <= max_external_records, claimed + " is more than the " +
                                                         std::to_string(max_external_records) +
                                                         " samples data in another resource may have");
  } else {
    unsigned __int128 bytes = static_cast<unsigned __int128>(count) * stsz.sample_size_;
    if (stsz.sample_size_ == 0) {
      for (uint32_t i = first; i != last; ++i) bytes += stsz[i];
    }
    ORVEX_MEDIA_CHECK(bytes <= data_limit, claimed + " is more than " + media + " can hold");
    if (count > records_backed_by(data_limit)) {
      throw exception(ORVEX_NOT_IMPLEMENTED, claimed + " is more than one sample per " +
                                                 std::to_string(bytes_per_record) + " bytes of " + media +
                                                 ": a table of samples this small (one per PCM frame) is not loaded");
    }
  }
  table.base = base;
  table.first = first;
  table.last = last;
  table.records.emplace(stbl, handler_type, it, first, last, n, data_limit);
  return table;
}

// The records of an opened table's span, all at once.
std::pair<uint64_t, samples_t> read_moov_table(moov_table_t& table) {
  if (!table.records) return {UINT64_MAX, {}};
  samples_t samples;
  samples.reserve(table.last - table.first);
  table.records->read(samples, table.last - table.first);

  return {table.base, std::move(samples)};
}

}  // namespace

std::pair<uint64_t, samples_t> get_samples_moov(moov_i const& moov, uint32_t track_id,
                                                time_range_t timespan, uint64_t data_limit) {
  moov_table_t table = open_moov_table(moov, track_id, timespan, data_limit);
  return read_moov_table(table);
}

void read_subs(box_reader::box_t const& box, sample_t* records, uint32_t first, uint32_t end) {
  subs_reader_t(box).read(records, first, end);
}

}  // namespace orvex

namespace orvex {

namespace {

// Offsets an index gives must lie inside the input before anything seeks there.
void check_fragment_range(uint64_t pos, uint64_t size, uint64_t filesize) {
  ORVEX_TABLE_CHECK(pos <= filesize && size <= filesize - pos &&
                        "Fragment offset beyond the end of the input",
                    "orvex::create_chunks");
}

// Whether the load reads the scan's mfra: one after the movie box (before
// it, it indexes nothing the load walks). The scanner holds it within the
// scan's budget.
bool reads_mfra(mp4_scanner_t const& scanner) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  return scanner.mfra_ != last && scanner.moov_ != last && scanner.mfra_.offset_ > scanner.moov_.offset_;
}

// Whether a box that leads up to a fragment (or the moof itself) starts at
// `offset`: where an index entry may send a load.
bool leads_fragment(mp4_scanner_t const& scanner, uint64_t offset);

uint64_t frame_tolerance(trak_t const& trak) {
  return trak.mdia_.hdlr_.handler_type_ == fourcc("soun") ? get_audio_frame_duration(trak) : 0;
}

// The one range of the track's fragments within the span, from its tfra:
// the index is a hint where to start and stop, not the list of the
// fragments (one muxer indexes only those that start with a sync sample),
// so every fragment between is walked, whichever track's it is.
std::vector<fragment_range_t> tfra_chunks(mp4_scanner_t const& scanner, trak_t const& trak, tfra_i const& tfra,
                                          time_range_t timespan) {
  tfra_i::const_iterator first = tfra_lower_bound(tfra.begin(), tfra.end(), timespan.first);
  if (first.index_ != 0) {
    uint64_t const t = first == tfra.end() ? tfra_time_range(scanner, tfra).second : (*first).time_;
    if (t != timespan.first && t - timespan.first >= frame_tolerance(trak)) --first.index_;
  }
  tfra_i::const_iterator const last = tfra_lower_bound(first, tfra.end(), timespan.second);
  tfra_i::const_iterator const end = tfra.end();
  ORVEX_CHECK_IN(last == end || (*last).time_ >= timespan.second, "orvex::create_chunks");
  if (first == last) return {};
  // Up to the first entry past the last fragment within the span (entries
  // of one moof repeat its offset), else up to the mfra.
  uint64_t const from = (*first).moof_offset_;
  uint64_t const included = (*tfra_i::const_iterator{&tfra, last.index_ - 1}).moof_offset_;
  uint64_t to = scanner.mfra_.offset_;
  for (tfra_i::const_iterator k = last; k != end; ++k) {
    if ((*k).moof_offset_ > included) {
      to = (*k).moof_offset_;
      break;
    }
  }
  check_fragment_range(from, to - from, scanner.filesize_);
  return {{(*first).time_, from, to - from}};
}

}  // namespace

bool index_usable(mp4_process_context_t& context, tfra_i const& tfra, uint64_t movie_end, uint64_t mfra_at,
                  bool warn) {
  uint64_t previous = movie_end;
  for (tfra_i::const_iterator k = tfra.begin(); k != tfra.end(); ++k) {
    uint64_t const at = (*k).moof_offset_;
    if (at >= previous && at < mfra_at) {
      previous = at;
      continue;
    }
    if (warn) {
      log_warning(context, "tfra box of track " + std::to_string(tfra.get_track_id()) + " set aside: its entry " +
                               std::to_string(k.index_ + 1) + " names offset " + std::to_string(at) +
                               (at < previous ? ", before the fragments or behind the entry before it"
                                              : ", past the fragments") +
                               "; the fragments are found by walking the input");
    }
    return false;
  }
  return true;
}

std::vector<fragment_range_t> create_chunks(mp4_process_context_t& context, mp4_scanner_t const& scanner,
                                            trak_t const& trak, time_range_t timespan) {
  mp4_scanner_t::const_iterator const last_box = scanner.end();
  uint64_t const filesize = scanner.filesize_;
  uint32_t const track_id = trak.tkhd_.track_id_;
  std::vector<fragment_range_t> ranges;

  if (reads_mfra(scanner)) {
    // The track's tfra alone is read: the other tracks' stay in the input.
    std::vector<mp4_scanner_t::tfra_at_t> const tfras = scanner.tfras();
    auto const found = std::find_if(tfras.begin(), tfras.end(),
                                    [&](mp4_scanner_t::tfra_at_t const& t) { return t.track_id_ == track_id; });
    if (found != tfras.end()) {
      buckets_ptr_t const tfra_box = scanner.read_box(found->box_);
      tfra_i const tfra(box_t{buckets_flatten(tfra_box.get()), buckets_size(tfra_box.get())});
      uint64_t const mfra_pos = scanner.mfra_.offset_;
      uint64_t const movie_end = scanner.moov_.offset_ + scanner.moov_->size_;
      // A damaged index is set aside (the load's check of the entries says
      // so): the fragments are walked, as in a file without one.
      if (index_usable(context, tfra, movie_end, mfra_pos, false)) {
        // An entry that sends the load where no fragment starts (offsets
        // gone stale) is not followed: the fragments are found by the sidx
        // or a walk, and the index is judged by what they show.
        std::vector<fragment_range_t> tfra_ranges = tfra_chunks(scanner, trak, tfra, timespan);
        if (tfra_ranges.empty() || leads_fragment(scanner, tfra_ranges.front().pos_)) return tfra_ranges;
      }
    }
  }

  if (scanner.sidx_ != last_box) {
    buckets_ptr_t const sidx_box = scanner.read_box(scanner.sidx_);
    sidx_i const sidx(sidx_box.get());
    if (sidx.get_reference_id() == track_id) {
      sidx_i::const_iterator first = sidx_lower_bound(sidx.begin(), sidx.end(), timespan.first);
      if (first.index_ != 0) {
        uint64_t const t = first == sidx.end() ? sidx_time_range(scanner, sidx).second
                                               : sidx.get_earliest_presentation_time() + first.time_;
        if (t != timespan.first && t - timespan.first >= frame_tolerance(trak)) --first;
      }
      sidx_i::const_iterator const last = sidx_lower_bound(first, sidx.end(), timespan.second);
      ORVEX_CHECK_IN(last == sidx.end() || sidx.get_earliest_presentation_time() + last.time_ >= timespan.second,
                     "orvex::create_chunks");
      uint64_t const anchor = scanner.sidx_.offset_ + scanner.sidx_->size_;
      uint64_t const first_offset = sidx.get_first_offset();
      if (first.index_ != last.index_) {
        uint64_t size = 0;
        for (sidx_i::const_iterator it = first; it != last; ++it) size += (*it).referenced_size_;
        ORVEX_TABLE_CHECK(first_offset <= filesize && first.offset_ <= filesize &&
                              "Fragment offset beyond the end of the input",
                          "orvex::create_chunks");
        uint64_t const pos = anchor + first_offset + first.offset_;
        // Fragments it lists past the end are what a recording cut off
        // looks like: the walk finds where the input ends.
        check_fragment_range(pos, 0, filesize);
        ranges.push_back({UINT64_MAX, pos, std::min(size, filesize - pos)});
      }
      if (last == sidx.end()) {
        // An index may cover the first segments only (ffmpeg's dash layout
        // writes one before each segment): where the span runs past what
        // it indexes, the fragments after that are walked to, as in a file
        // without an index.
        uint64_t indexed = 0;
        for (sidx_i::const_iterator it = sidx.begin(); it != last; ++it) indexed += (*it).referenced_size_;
        if (first_offset <= filesize && indexed <= filesize && anchor + first_offset + indexed < filesize) {
          uint64_t const pos = anchor + first_offset + indexed;
          if (!ranges.empty() && ranges.back().pos_ + ranges.back().size_ == pos) {
            ranges.back().size_ = filesize - ranges.back().pos_;
          } else {
            ranges.push_back({UINT64_MAX, pos, filesize - pos});
          }
        }
      }
      return ranges;
    }
  }

  // The scanner stops at the first index after the movie box, so a track
  // that another track's sidx precedes is found by walking from there too.
  // A recording cut off inside its first fragment is walked too: the load
  // leaves that fragment out.
  if (scanner.moof_ != last_box || scanner.sidx_ != last_box || scanner.cut_ != filesize) {
    ORVEX_CHECK_IN(scanner.moov_ != last_box && "first != last", "orvex::create_chunks");
    uint64_t const size = scanner.moov_->size_;
    uint64_t const pos = size == 0 ? filesize : scanner.moov_.offset_ + size;
    ranges.push_back({UINT64_MAX, pos, filesize - pos});
  }
  return ranges;
}

namespace {

// Whether the samples the movie box lists have their data in the input
// itself, so that their positions are bounded by the input's size: judged
// by the data references of the sample descriptions its chunks use, not by
// every entry of the dref (an unused external entry lifts no bound).
bool moov_samples_self_contained(moov_i const& moov, trak_t const& trak, dref_t const& stored_dref) {
  stbl_i const stbl(*minf_i(*mdia_i(*moov.find_trak(trak.tkhd_.track_id_).mdia_).minf_).stbl_);
  if (stbl.stsc_ == stbl.end()) return true;
  minf_t const& minf = trak.mdia_.minf_;
  stsc_i const stsc(*stbl.stsc_);
  uint32_t checked = 0;  // the description index last looked up
  for (uint64_t i = 0; i != stsc.size(); ++i) {
    uint32_t const index = stsc[i].sample_description_index_;
    if (index == checked) continue;
    checked = index;
    data_entry_t const* const reference = data_reference_of(minf, stored_dref, index);
    if (reference && !(reference->flags_ & 1)) return false;
  }
  return true;
}

// The trex defaults of the track, which its fragments start from.
void trex_defaults(moov_i const& moov, uint32_t track_id, sample_t& sample, fragment_defaults_t& defaults) {
  if (moov.mvex_ == moov.end()) return;
  mvex_i const mvex(*moov.mvex_);
  for (box_iterator it = mvex.trex_; it != mvex.end(); it = mvex.next(it, fourcc("trex"))) {
    trex_i const trex(*it);
    if (trex.get_track_id() != track_id) continue;
    uint32_t const index = trex.get_default_sample_description_index();
    sample.sample_description_index_ = index == 0 ? 1 : index;
    defaults.default_sample_duration_ = trex.get_default_sample_duration();
    defaults.default_sample_size_ = trex.get_default_sample_size();
    defaults.default_sample_flags_ = trex.get_default_sample_flags();
    return;
  }
}

}  // namespace

movie_defaults_t::movie_defaults_t(moov_i const& moov, uint32_t track_id) : moov_(moov), track_id_(track_id) {}

std::pair<sample_t, fragment_defaults_t> const& movie_defaults_t::trex() {
  if (!trex_) {
    std::pair<sample_t, fragment_defaults_t> read;
    read.first.sample_description_index_ = 1;
    trex_defaults(moov_, track_id_, read.first, read.second);
    trex_ = optional<std::pair<sample_t, fragment_defaults_t>>(std::move(read));
  }
  return *trex_;
}

bool movie_defaults_t::has_track(uint32_t track_id) const {
  for (box_iterator it = moov_.trak_; it != moov_.end(); it = moov_.next(it, fourcc("trak"))) {
    if (tkhd_i(*trak_i(*it).tkhd_).get_track_id() == track_id) return true;
  }
  return false;
}

uint32_t movie_defaults_t::default_sample_size(uint32_t track_id) const {
  sample_t sample;
  fragment_defaults_t defaults;
  trex_defaults(moov_, track_id, sample, defaults);
  return defaults.default_sample_size_;
}

void fragment_starts_t::box(uint64_t at, uint32_t type) {
  if (too_many_) return;
  if (type == fourcc("mdat")) {
    leading_.clear();
    return;
  }
  if (leading_.size() == max_leading) {
    too_many_ = true;
    return;
  }
  leading_.push_back(at);
  if (type != fourcc("moof")) return;
  if (starts_.size() + leading_.size() > max_starts) {
    too_many_ = true;
    return;
  }
  starts_.insert(starts_.end(), leading_.begin(), leading_.end());
  leading_.clear();
}

void fragment_starts_t::pass(uint64_t from, uint64_t to) {
  leading_.clear();
  passed_from_ = from;
  passed_to_ = to;
}

bool fragment_starts_t::names(uint64_t entry) const {
  return too_many_ || (entry >= passed_from_ && entry < passed_to_) ||
         std::binary_search(starts_.begin(), starts_.end(), entry);
}

void fragment_starts_t::check(uint64_t entry) const {
  if (names(entry)) return;
  throw exception(ORVEX_415, "an index lists a fragment at offset " + std::to_string(entry) + ", where none starts");
}

void check_cut_against_index(uint64_t box_at, std::vector<uint64_t> const& entries) {
  auto const after = std::upper_bound(entries.begin(), entries.end(), box_at);
  if (after == entries.end()) return;
  throw exception(ORVEX_415, "box at offset " + std::to_string(box_at) +
                                 " runs past the end of the input, but an index lists a fragment at offset " +
                                 std::to_string(*after));
}

namespace {

bool leads_fragment(mp4_scanner_t const& scanner, uint64_t offset) {
  if (!box_header_at(scanner, offset)) return false;
  switch (mp4_scanner_t::const_iterator(&scanner, offset)->type_) {
    case fourcc("moof"): case fourcc("styp"): case fourcc("prft"): case fourcc("emsg"): case fourcc("sidx"):
    case fourcc("ssix"): case fourcc("free"): case fourcc("skip"):
      return true;
    default:
      return false;
  }
}

// Every fragment inside the input that an index lists (a tfra of the mfra,
// the first sidx), each handed to `visit` (scan offsets, unsorted, maybe
// repeated); a tfra set aside (`index_usable`) lists none, and is said.
// The tfra boxes are read one at a time and no list of the entries is
// made: an index costs what one of its boxes does, whatever it claims.
template <typename Visit>
void visit_indexed_fragments(mp4_process_context_t& context, mp4_scanner_t const& scanner,
                             left_out_report_t const& report, Visit const& visit) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  uint64_t const filesize = scanner.filesize_;
  auto const note = [&](uint64_t at) {
    if (at < filesize) visit(at);
  };
  if (reads_mfra(scanner)) {
    for (mp4_scanner_t::tfra_at_t const& at : scanner.tfras()) {
      buckets_ptr_t const tfra_box = scanner.read_box(at.box_);
      tfra_i const tfra(box_t{buckets_flatten(tfra_box.get()), buckets_size(tfra_box.get())});
      if (!index_usable(context, tfra, report.in_input(scanner.moov_.offset_ + scanner.moov_->size_),
                        report.in_input(scanner.mfra_.offset_), true)) {
        continue;
      }
      for (tfra_i::const_iterator k = tfra.begin(); k != tfra.end(); ++k) {
        scanner.count_steps(1);
        note(report.in_scan((*k).moof_offset_));
      }
    }
  }
  if (scanner.sidx_ != last && !scanner.ends_inside(scanner.sidx_)) {
    buckets_ptr_t const sidx_box = scanner.read_box(scanner.sidx_);
    sidx_i const sidx(sidx_box.get());
    uint64_t const first = scanner.sidx_.offset_ + scanner.sidx_->size_;
    uint64_t const first_offset = sidx.get_first_offset();
    if (first_offset <= filesize) {
      for (sidx_i::const_iterator k = sidx.begin(); k != sidx.end() && k.offset_ <= filesize; ++k) {
        note(first + first_offset + k.offset_);
      }
    }
  }
}

// An index entry must name where a fragment the walk met starts (a fragment
// duplicated or dropped makes the two disagree); entries outside the ranges
// walked (another track's fragments between them), or past where the walk
// stopped (`incomplete`), are not judged. A part left out is then either
// damage (an index lists a fragment after it) or a cut, which is said.
void check_index_entries(mp4_process_context_t& context, mp4_scanner_t const& scanner,
                         std::vector<fragment_range_t> const& ranges, uint64_t incomplete,
                         fragment_starts_t const& starts, left_out_report_t const& report) {
  auto const walked = [&](uint64_t at) {
    // The ranges are in offset order: the last one starting at or before.
    auto const after = std::upper_bound(ranges.begin(), ranges.end(), at,
                                        [](uint64_t x, fragment_range_t const& r) { return x < r.pos_; });
    return at < incomplete && after != ranges.begin() && at - std::prev(after)->pos_ < std::prev(after)->size_;
  };
  // The entries are judged as they are read, the lowest offset first as a
  // sorted list would have them: the first that names no fragment start,
  // and the first after where the input ends inside a box.
  uint64_t const cut_at = incomplete == UINT64_MAX ? UINT64_MAX : report.in_input(incomplete);
  uint64_t stray = UINT64_MAX;
  uint64_t after_cut = UINT64_MAX;
  visit_indexed_fragments(context, scanner, report, [&](uint64_t at) {
    uint64_t const entry = report.in_input(at);
    if (entry < stray && walked(at) && !starts.names(entry)) stray = entry;
    if (entry > cut_at) after_cut = std::min(after_cut, entry);
  });
  if (stray != UINT64_MAX) starts.check(stray);
  if (incomplete == UINT64_MAX) return;
  if (after_cut != UINT64_MAX) check_cut_against_index(cut_at, {after_cut});
  log_warning(context, std::string(report.label_) + ": incomplete fragment left out: " +
                           std::to_string(scanner.filesize_ - incomplete) + " bytes at offset " +
                           std::to_string(report.in_input(incomplete)));
}

// A load that keeps a page of the fragments' records (fragment_pager_t).
struct fragment_paging_t {
  std::size_t page_records = 1;
  // The ranges the first walk found, which every page's walk steps over
  // (not copied per page).
  std::vector<fragment_range_t> ranges;
  // The data references as the file stores them (the first walk's).
  dref_t stored_dref;
  // Where the next page starts; none: the load reached the end.
  optional<fragment_resume_t> next;
  // The first walk's: the durations of the samples after its page, and
  // their least composition offset (for the shift the page's load finds).
  uint64_t later_durations = 0;
  int32_t later_least_cto = INT32_MAX;
  // The first walk's: the sample descriptions the samples after its page
  // use (by index), whose data references it opens before any answer.
  std::vector<bool> later_descriptions;
  // A movie box's table of more records than a page: its pages come before
  // the fragments'.
  struct moov_pages_t {
    buckets_ptr_t box;  // the movie box the walk's views read
    moov_records_t records;  // where the next page starts
    uint32_t last_duration;  // of the table's last sample, as the load ended it
  };
  optional<moov_pages_t> moov;
  // Sees the first walk's records as it reads them (load_samples_paged);
  // `watched`: the first walk ran, so every record was seen.
  table_watch_t watch;
  bool watched = false;

  // The records [from, end) of `samples` to the watch.
  void show(trak_t const& trak, samples_t const& samples, std::size_t from = 0) {
    if (watch && from < samples.size()) watch(trak, std::span<sample_t const>(samples).subspan(from));
  }
};

// Marks description `index` in `used`. An index past what a track may list
// names no description (the load refuses its samples where it reads them)
// and sizes nothing.
void note_description(std::vector<bool>& used, uint32_t index) {
  if (index > max_sample_descriptions) return;
  if (index >= used.size()) used.resize(index + 1);
  used[index] = true;
}

// Marks the description of each record in `used` (by index).
void note_descriptions(std::vector<bool>& used, sample_t const* first, sample_t const* last) {
  for (; first != last; ++first) note_description(used, first->sample_description_index_);
}

// A data reference that only later pages' samples use is opened now: one
// missing is refused before the answer starts, not in its middle.
void open_later_references(mp4_process_context_t& context, trak_t const& trak, std::vector<bool> const& used) {
  minf_t const& minf = trak.mdia_.minf_;
  for (uint32_t index = 0; index != used.size(); ++index) {
    if (!used[index]) continue;
    data_entry_t const& reference = minf.dref_[minf.stbl_.stsd_[index]->data_reference_index_];
    if (!(reference.flags_ & 1)) get_handler_io(*context.handler_io_cache_, reference.location_);
  }
}

// The first walk of a paged load keeps its page only: the records of a
// fragment after it are judged and let go, all but the last, which a later
// fragment may still end (at that fragment's time, on the record before
// the new ones: fragment_time_t::add): its duration is counted once that is
// final.
void let_go(samples_t& samples, std::size_t kept, fragment_paging_t& paging) {
  if (samples.size() <= kept + 1) return;
  for (auto it = samples.begin() + static_cast<std::ptrdiff_t>(kept); it != samples.end(); ++it) {
    note_description(paging.later_descriptions, it->sample_description_index_);
    if (it == samples.end() - 1) break;
    paging.later_durations += it->duration_;
    paging.later_least_cto = std::min(paging.later_least_cto, it->cto_);
  }
  samples[kept] = samples.back();
  samples.resize(kept + 1);
}

// What a load keeps of the boxes that lead its fragments: the first styp,
// and the producer reference times of the track.
struct leading_boxes_t {
  std::unique_ptr<ftyp_t> styp;
  std::vector<prft_t> prfts;
};

// The first styp of the load, from a fragment's leading boxes.
void keep_styp(mp4_scanner_t const& scanner, fragment_walk_t::fragment_t const& fragment, leading_boxes_t& kept) {
  for (mp4_scanner_t::const_iterator it(&scanner, fragment.start); it.offset_ < fragment.moof && !kept.styp; ++it) {
    if (it->type_ != fourcc("styp")) continue;
    buckets_ptr_t const box = scanner.read_box(it);
    kept.styp = std::make_unique<ftyp_t>(ftyp_i(box.get()));
  }
}

// The prft boxes of the track among a fragment's leading boxes. What the
// load keeps counts against the scan's budget, so that a run of such boxes
// cannot grow without bound; a later page's walk passes them over, as the
// first walk kept (and counted) all.
void keep_prfts(mp4_scanner_t const& scanner, fragment_walk_t::fragment_t const& fragment, uint32_t track_id,
                leading_boxes_t& kept) {
  for (mp4_scanner_t::const_iterator it(&scanner, fragment.start); it.offset_ < fragment.moof; ++it) {
    if (it->type_ != fourcc("prft")) continue;
    scanner.keep(it, 1, 2 * sizeof(prft_t));
    buckets_ptr_t const box = scanner.read_box(it, true);
    prft_i const prft(box.get());
    if (prft.get_reference_track_id() == track_id) kept.prfts.emplace_back(prft);
  }
}

// A track fragment of empty samples gives nothing to present: said, rather
// than a fragment lost without a word.
void say_empty(mp4_process_context_t& context, fragment_walk_t::fragment_t const& fragment, uint32_t track_id,
               left_out_report_t const& report) {
  if (fragment.empty == 0) return;
  log_warning(context, std::string(report.label_) + ": moof box at offset " +
                           std::to_string(report.in_input(fragment.moof)) + ": its " + std::to_string(fragment.empty) +
                           " samples of track " + std::to_string(track_id) +
                           " are empty, nothing of them is presented (left out)");
}

// A fragment a load's walk read: what it says, and the leading boxes the
// load keeps of a fragment it keeps.
void take_fragment(mp4_process_context_t& context, mp4_scanner_t const& scanner, trak_t const& trak,
                   fragment_walk_t::fragment_t const& fragment, left_out_report_t const& report,
                   leading_boxes_t& kept) {
  say_empty(context, fragment, trak.tkhd_.track_id_, report);
  if (fragment.cut) return;
  keep_styp(scanner, fragment, kept);
  keep_prfts(scanner, fragment, trak.tkhd_.track_id_, kept);
}

// Where a load's walk of the ranges starts, after `samples` (the movie
// box's, a stream's chunks before: `previous`): the running decode time
// goes on from them, so that a fragment without a tfdt starts where the one
// before ended, by every road. Over the whole timeline the first fragment
// is the track's first, which starts at 0 without one: an index's time for
// it (a tfra's, often a presentation time) is not taken, as a stream, which
// meets the index after the fragments, cannot take it. A load of a later
// span starts where the index places its first fragment.
fragment_resume_t walk_start(movie_defaults_t& movie, std::vector<fragment_range_t> const& ranges,
                             time_range_t timespan, samples_t& samples, fragment_time_t& previous) {
  // Fragments after the movie box's own samples start after them: none
  // moves the track, and one without a time of its own starts at their
  // end. The movie box's last sample lasts until the first fragment's
  // time.
  if (!samples.empty() && previous.shift_ == UINT64_MAX) previous.shift_ = 0;
  previous.start_load();
  previous.add(samples, 0, "stts");
  fragment_resume_t at;
  if (ranges.empty()) return at;
  at.offset_ = ranges.front().pos_;
  at.sample_ = movie.trex().first;
  at.sample_.dts_ = previous.load_start(timespan.first == 0 ? UINT64_MAX : ranges.front().time_);
  return at;
}

// A load's records with their bytes, and the leading boxes it kept.
fragment_samples_t loaded_fragments(mp4_process_context_t& context, mp4_scanner_t const& scanner, trak_t const& trak,
                                    uint64_t base, samples_t samples, leading_boxes_t kept) {
  sort_unique_prfts(kept.prfts);
  auto [data, aux] = gather_sample_data(context, scanner.buckets_.get(), trak, samples);
  fragment_samples_t fragment_samples(base, std::move(samples), std::move(data), std::move(aux));
  if (kept.styp) fragment_samples.styp_ = optional<ftyp_t>(std::move(*kept.styp));
  fragment_samples.prfts_ = std::move(kept.prfts);
  return fragment_samples;
}

// The samples of the track's fragments in the input (after `samples`, the
// movie box's, whose first decode time is `base`) with their bytes: a whole
// load, and a stream's chunk.
fragment_samples_t load_fragments(mp4_process_context_t& context, mp4_scanner_t const& scanner, trak_t const& trak,
                                  dref_t const& stored_dref, movie_defaults_t& movie, time_range_t timespan,
                                  uint64_t base, samples_t samples, left_out_report_t const& report,
                                  fragment_time_t& previous) {
  std::vector<fragment_range_t> const ranges = create_chunks(context, scanner, trak, timespan);
  leading_boxes_t kept;
  uint64_t const movie_records = samples.size();
  fragment_walk_t walk(context, scanner, trak, stored_dref, movie, ranges,
                       walk_start(movie, ranges, timespan, samples, previous), previous, report, movie_records);
  while (walk.to_fragment()) {
    fragment_walk_t::fragment_t const fragment = walk.read(samples);
    take_fragment(context, scanner, trak, fragment, report, kept);
    if (base == UINT64_MAX) base = fragment.base;
  }
  if (!ranges.empty()) check_index_entries(context, scanner, ranges, walk.incomplete(), walk.starts(), report);
  return loaded_fragments(context, scanner, trak, base, std::move(samples), std::move(kept));
}

// The first walk of a paged load (fragment_pager_t): load_fragments over
// the whole timeline, keeping the first page of the records (after
// `samples`, the movie box's), and judging and letting go the rest while
// noting what later pages use. A page ends at the first fragment start
// after it holds paging.page_records records; paging.next is where the
// next one starts.
fragment_samples_t load_first_page(mp4_process_context_t& context, mp4_scanner_t const& scanner, trak_t const& trak,
                                   dref_t const& stored_dref, movie_defaults_t& movie, uint64_t base,
                                   samples_t samples, left_out_report_t const& report, fragment_time_t& previous,
                                   fragment_paging_t& paging) {
  time_range_t const timespan(0, UINT64_MAX);
  paging.next.reset();
  paging.ranges = create_chunks(context, scanner, trak, timespan);
  std::vector<fragment_range_t> const& ranges = paging.ranges;
  leading_boxes_t kept_boxes;
  // Once the page is full: the records it keeps.
  bool dropping = false;
  std::size_t kept = 0;
  {
    uint64_t const movie_records = samples.size();
    fragment_walk_t walk(context, scanner, trak, stored_dref, movie, ranges,
                         walk_start(movie, ranges, timespan, samples, previous), previous, report, movie_records);
    while (walk.to_fragment()) {
      if (!dropping && !samples.empty() && samples.size() >= paging.page_records) {
        // The page that starts here is a load of its own (start_load).
        paging.next = walk.here();
        dropping = true;
        kept = samples.size();
      }
      std::size_t const before = samples.size();
      fragment_walk_t::fragment_t const fragment = walk.read(samples);
      paging.show(trak, samples, before);
      take_fragment(context, scanner, trak, fragment, report, kept_boxes);
      if (dropping) let_go(samples, kept, paging);
      if (base == UINT64_MAX) base = fragment.base;
    }
    if (!ranges.empty()) check_index_entries(context, scanner, ranges, walk.incomplete(), walk.starts(), report);
  }
  if (dropping) {
    if (samples.size() > kept) {
      // The record after the page is the track's last.
      sample_t const& final_sample = samples.back();
      note_description(paging.later_descriptions, final_sample.sample_description_index_);
      paging.later_durations += duration_once_ended(final_sample.duration_, previous.last_sample_lasts());
      paging.later_least_cto = std::min(paging.later_least_cto, final_sample.cto_);
      samples.resize(kept);
    } else {
      // No record after the page: the table is whole.
      paging.next.reset();
    }
    open_later_references(context, trak, paging.later_descriptions);
  }
  return loaded_fragments(context, scanner, trak, base, std::move(samples), std::move(kept_boxes));
}

// A later page of a paged load: its walk resumes where the page before
// ended (`from`) and ends at the next page's start. It says nothing the
// first walk said, and keeps no prft box (the first walk kept all).
fragment_samples_t load_later_page(mp4_process_context_t& context, mp4_scanner_t const& scanner, trak_t const& trak,
                                   movie_defaults_t& movie, fragment_resume_t const& from, fragment_time_t& previous,
                                   fragment_paging_t& paging) {
  paging.next.reset();
  previous.start_load();
  samples_t samples;
  leading_boxes_t kept;
  uint64_t base = UINT64_MAX;
  fragment_walk_t walk(context, scanner, trak, paging.stored_dref, movie, paging.ranges, from, previous,
                       left_out_report_t{});
  while (walk.to_fragment()) {
    if (!samples.empty() && samples.size() >= paging.page_records) {
      paging.next = walk.here();
      break;
    }
    fragment_walk_t::fragment_t const fragment = walk.read(samples);
    if (!fragment.cut) keep_styp(scanner, fragment, kept);
    if (base == UINT64_MAX) base = fragment.base;
  }
  return loaded_fragments(context, scanner, trak, base, std::move(samples), std::move(kept));
}

bool pageable(trak_t const& trak);

// Records judged at a time while the rest of a paged movie box's table is
// walked (their memory, not the table's, is what the walk holds).
constexpr std::size_t judged_records = std::size_t{1} << 16;

// A movie box's table of more records than a page (whole timeline), and the
// fragments after it: the first page of the table's records is kept, and
// the rest walked now through the views a batch at a time, so that every
// refusal the whole table's load makes is made before a sample is handed
// out, noting what the fragment walk notes after its page (durations,
// least composition offset, descriptions used). The fragments are then
// walked after the table's last two records (how long its last lasts where
// written as 0 ticks, and what the one before it lasted), and all of their
// records are for later pages.
sample_table_t load_moov_pages(mp4_process_context_t& context, mp4_scanner_t const& scanner, buckets_ptr_t moov_box,
                               moov_table_t& table, trak_t& trak, dref_t const& stored_dref, movie_defaults_t& movie,
                               left_out_report_t const& report, fragment_time_t& previous,
                               fragment_paging_t& paging) {
  moov_records_t& records = *table.records;
  samples_t first_page;
  first_page.reserve(paging.page_records);
  records.read(first_page, paging.page_records);
  paging.show(trak, first_page);
  moov_records_t const resume = records;
  // The last two records read.
  samples_t tail(first_page.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(first_page.size(), 2)),
                 first_page.end());
  samples_t batch;
  batch.reserve(std::min<std::size_t>(judged_records, records.left()));
  while (records.left() != 0) {
    batch.clear();
    records.read(batch, judged_records);
    paging.show(trak, batch);
    note_descriptions(paging.later_descriptions, batch.data(), batch.data() + batch.size());
    for (sample_t const& sample : batch) {
      paging.later_durations += sample.duration_;
      paging.later_least_cto = std::min(paging.later_least_cto, sample.cto_);
    }
    if (batch.size() >= 2) {
      tail.assign(batch.end() - 2, batch.end());
    } else {
      tail = {tail.back(), batch.back()};
    }
  }
  // The table's last sample is counted once its duration is final.
  paging.later_durations -= tail.back().duration_;

  std::size_t const page = paging.page_records;
  paging.page_records = tail.size();
  fragment_samples_t rest = load_first_page(context, scanner, trak, stored_dref, movie, table.base, std::move(tail),
                                            report, previous, paging);
  paging.page_records = page;
  samples_t& last_two = rest.samples_;
  if (!paging.next) end_last_sample(previous, last_two);
  uint32_t const last_duration = last_two.back().duration_;
  paging.later_durations += last_duration;
  open_later_references(context, trak, paging.later_descriptions);

  auto [data, aux] = gather_sample_data(context, scanner.buckets_.get(), trak, first_page);
  fragment_samples_t fragment_samples(table.base, std::move(first_page), std::move(data), std::move(aux));
  fragment_samples.styp_ = std::move(rest.styp_);
  fragment_samples.prfts_ = std::move(rest.prfts_);
  paging.moov.emplace(fragment_paging_t::moov_pages_t{std::move(moov_box), resume, last_duration});
  return sample_table_t(std::move(trak), std::move(fragment_samples));
}

sample_table_t load_paged_info(mp4_process_context_t& context, mp4_scanner_t const& scanner, url_t const& url,
                               uint32_t track_id, time_range_t timespan, left_out_report_t const& report,
                               fragment_time_t& previous, fragment_paging_t* paging);

}  // namespace

sample_table_t load_sample_info(mp4_process_context_t& context, mp4_scanner_t const& scanner, url_t const& url,
                                uint32_t track_id, time_range_t timespan, left_out_report_t const& report) {
  fragment_time_t previous;
  return load_sample_info(context, scanner, url, track_id, timespan, report, previous);
}

sample_table_t load_sample_info(mp4_process_context_t& context, mp4_scanner_t const& scanner, url_t const& url,
                                uint32_t track_id, time_range_t timespan, left_out_report_t const& report,
                                fragment_time_t& previous) {
  return load_paged_info(context, scanner, url, track_id, timespan, report, previous, nullptr);
}

namespace {

sample_table_t load_paged_info(mp4_process_context_t& context, mp4_scanner_t const& scanner, url_t const& url,
                               uint32_t track_id, time_range_t timespan, left_out_report_t const& report,
                               fragment_time_t& previous, fragment_paging_t* paging) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  ORVEX_CHECK_IN(scanner.moov_ != last && "mp4_scanner.moov_ != mp4_scanner.end()", "orvex::load_sample_info");
  buckets_ptr_t moov_box = scanner.read_box(scanner.moov_);
  moov_i const moov(moov_box.get());
  trak_t trak(moov.find_trak(track_id));
  // Fragments decide by the data references as stored whether a base data
  // offset is a position in this input; resolving makes every entry name a
  // URL, so they read the table as it was.
  dref_t const stored_dref = trak.mdia_.minf_.dref_;
  // Self-contained data lies in the input: its size bounds every sample.
  // Fragments judge their own description's reference by the same rule.
  uint64_t const moov_data_limit =
      moov_samples_self_contained(moov, trak, stored_dref) ? scanner.filesize_ : UINT64_MAX;
  resolve_dref_urls(trak.mdia_.minf_.dref_, url);

  moov_table_t table = open_moov_table(moov, track_id, timespan, moov_data_limit);
  movie_defaults_t movie(moov, track_id);
  if (paging && !pageable(trak)) paging = nullptr;
  if (paging) {
    paging->stored_dref = stored_dref;
    paging->watched = true;
  }
  if (paging && table.records && table.last - table.first > paging->page_records) {
    return load_moov_pages(context, scanner, std::move(moov_box), table, trak, stored_dref, movie, report, previous,
                           *paging);
  }
  auto [base, samples] = read_moov_table(table);
  if (paging) paging->show(trak, samples);
  fragment_samples_t fragment_samples =
      paging ? load_first_page(context, scanner, trak, stored_dref, movie, base, std::move(samples), report, previous,
                               *paging)
             : load_fragments(context, scanner, trak, stored_dref, movie, timespan, base, std::move(samples), report,
                              previous);
  return sample_table_t(std::move(trak), std::move(fragment_samples));
}

}  // namespace

std::pair<buckets_ptr_t, buckets_ptr_t> gather_sample_data(mp4_process_context_t& context, buckets_t* input,
                                                           trak_t const& trak, samples_t const& samples) {
  buckets_ptr_t data = buckets_create();
  buckets_ptr_t aux = buckets_create();
  bucket_writer data_writer(data.get(), 0);
  bucket_writer aux_writer(aux.get(), 0);
  minf_t const& minf = trak.mdia_.minf_;
  // A run of adjacent byte ranges, written as one reference when it ends.
  struct range_t {
    uint64_t pos_ = 0;
    uint64_t size_ = 0;
  };
  for (std::size_t first = 0; first != samples.size();) {
    uint32_t const index = samples[first].sample_description_index_;
    data_entry_t const& reference = minf.dref_[minf.stbl_.stsd_[index]->data_reference_index_];
    orvex_handler_io_t* handler = nullptr;
    if (!(reference.flags_ & 1)) handler = get_handler_io(*context.handler_io_cache_, reference.location_);
    auto const append = [&](bucket_writer& writer, range_t const& range) {
      if (range.size_ == 0) return;
      if (handler) {
        writer.append_range(handler, range.pos_, range.size_);
      } else {
        writer.write(input, range.pos_, range.size_);
      }
    };
    auto const extend = [&](bucket_writer& writer, range_t& range, uint64_t pos, uint64_t size) {
      if (range.size_ != 0 && pos == range.pos_ + range.size_) {
        range.size_ += size;
      } else {
        append(writer, range);
        range = {pos, size};
      }
    };
    // One pass over the run's records feeds both lists: the table is far
    // larger than any cache.
    range_t data_range;
    range_t aux_range;
    std::size_t last = first;
    for (; last != samples.size() && samples[last].sample_description_index_ == index; ++last) {
      sample_t const& sample = samples[last];
      extend(data_writer, data_range, sample.pos_, sample.size_);
      extend(aux_writer, aux_range, sample.aux_pos_, sample.aux_size_);
    }
    append(data_writer, data_range);
    append(aux_writer, aux_range);
    first = last;
  }
  return {std::move(data), std::move(aux)};
}

namespace {

// Timed text whose timing is taken out of the documents.
bool is_timed_ttml(trak_t const& trak) {
  return (is_format(trak.mdia_, fourcc("subt"), fourcc("stpp")) || is_format(trak.mdia_, fourcc("text"), fourcc("dfxp"))) &&
         !has_kind(trak, std::string(ttml_no_timing_scheme));
}

// Whether a track's fragments may be loaded a page at a time: timed text
// is rebuilt and protected samples decrypted over the whole table.
bool pageable(trak_t const& trak) {
  if (is_timed_ttml(trak) || is_subtitle_format(trak)) return false;
  auto const& entries = trak.mdia_.minf_.stbl_.stsd_.sample_entries_;
  return std::none_of(entries.begin(), entries.end(),
                      [](stsd_t::entry_ptr const& entry) { return !entry->protection_schemes_.empty(); });
}

std::string edits_text(edts_t const& edts) {
  std::ostringstream os;
  os << edts;
  return os.str();
}

}  // namespace

namespace {

int64_t remove_track_edits(mp4_process_context_t& context, trak_t& trak, fragment_samples_t& fragment_samples) {
  int64_t shift = 0;
  std::vector<edts_t::edit_t>& edits = trak.edts_.edits_;
  if (!edits.empty()) {
    if (context.verbose_ >= 4) log_debug(context, "Editlist found:\n" + edits_text(trak.edts_));
    if (edits.front().media_time_ == -1) edits.erase(edits.begin());
  }
  auto first = fragment_samples.begin();
  auto const last = fragment_samples.end();
  // Takes d (at least 0) off every composition offset, in 64 bits: an offset
  // that would leave 32 bits is malformed input, never a wrapped time.
  auto const take_off = [&](int64_t d) {
    for (auto it = first; it != last; ++it) it->cto_ = shifted_composition_offset(it->cto_, d);
  };
  if (first != last && !edits.empty()) {
    int64_t const m = edits.front().media_time_;
    if (m >= 0 && m <= first->cto_) {
      if (m != 0) {
        take_off(m);
        shift += m;
      }
      edits.erase(edits.begin());
    }
  }
  if (first != last && first->dts_ == 0 && first->cto_ > 0) {
    int32_t const c = first->cto_;
    if (context.verbose_ >= 3) {
      // Formatted in 64 bits: a log line must never fail the request.
      uint32_t const timescale = trak.mdia_.mdhd_.timescale_;
      uint64_t const us = timescale ? uint64_t(c) * 1000000 / timescale : 0;
      log_info(context, "Compensating for a composition time offset of " + to_seconds_string(us) + " seconds");
    }
    take_off(c);
    shift += c;
  }
  if (!edits.empty()) {
    if (edits.front().media_time_ >= 0) {
      edits.front().segment_duration_ = 0;
      edits.resize(1);
    } else {
      edits.clear();
    }
  }
  edts_t const& edts = trak.edts_;
  ORVEX_CHECK_IN(edts.edits_.size() <= 1, "orvex::remove_edits");
  if (context.verbose_ >= 4) log_debug(context, "Editlist after:" + edits_text(trak.edts_));
  return shift;
}

// Timed text is rebuilt, then the samples are cut to the span and decrypted.
void finish_load(mp4_process_context_t& context, sample_table_t& table, time_range_t timespan) {
  if (is_timed_ttml(table.trak_)) table = strip_ttml_timing(context, std::move(table));
  if (is_subtitle_format(table.trak_)) {
    // Subtitle samples often last long: cut them at the span's edges so that
    // the selection keeps exactly the part inside it.
    uint64_t const end = timespan.second != UINT64_MAX
                             ? timespan.second
                             : fragment_samples_time_range(table.fragment_samples_).second;
    auto const [first, last] = std::minmax(timespan.first, end);
    table = xfrm_splice_subtitle(std::move(table), {first, last});
  }
  trim_fragment_samples(table.fragment_samples_, select_timespan_samples(context, table, timespan));
  xfrm_decrypt(context, table.fragment_samples_, table.trak_);
}

// The track with its data references resolved as a streamed chunk's load
// resolves them (an empty URL).
trak_t const& resolved(trak_t& trak) {
  resolve_dref_urls(trak.mdia_.minf_.dref_, url_t());
  return trak;
}

// A duration of the movie timescale in the media timescale, in 128 bits:
// past 64 bits it lasts to the end (UINT64_MAX); one that rounds to nothing
// keeps a tick, since 0 would say "to the end" too.
uint64_t edit_duration_in_media(uint64_t duration, uint32_t media_timescale, uint32_t movie_timescale) {
  if (duration == 0) return 0;
  if (movie_timescale == 0) return UINT64_MAX;
  unsigned __int128 const d = static_cast<unsigned __int128>(duration) * media_timescale / movie_timescale;
  if (d > UINT64_MAX) return UINT64_MAX;
  return d == 0 ? 1 : static_cast<uint64_t>(d);
}

// An edit's media rate (16.16 fixed point) as a decimal.
std::string media_rate_text(edts_t::edit_t const& e) {
  int32_t const rate = int32_t{e.media_rate_integer_} * 65536 + uint16_t(e.media_rate_fraction_);
  if (rate % 65536 == 0) return std::to_string(rate / 65536);
  std::ostringstream os;
  os << rate / 65536.0;
  return os.str();
}

// What the edits presented make of the media is what a player shows: an
// edit at another rate than 1, a dwell (rate 0) among them, would be played
// as something else, and a media time below -1 (the empty edit) is no
// position in the media.
void check_presented_edits(std::vector<edts_t::edit_t> const& edits) {
  std::size_t const count = std::min(edits.size(), max_presented_edits);
  bool shows_media = false;
  for (std::size_t i = 0; i != count; ++i) {
    edts_t::edit_t const& e = edits[i];
    std::string const name = "edit list: edit " + std::to_string(i + 1) + " of " + std::to_string(edits.size());
    if (e.media_time_ < -1) {
      throw exception(ORVEX_415, name + " has media time " + std::to_string(e.media_time_) +
                                     ": no time in the media (only -1, an empty edit, lies below 0)");
    }
    // An empty edit shows nothing, whatever rate it names.
    if (e.media_time_ == -1) continue;
    shows_media = true;
    if (e.media_rate_integer_ == 1 && e.media_rate_fraction_ == 0) continue;
    if (e.media_rate_integer_ == 0 && e.media_rate_fraction_ == 0) {
      throw exception(ORVEX_NOT_IMPLEMENTED,
                      name + " is a dwell (media rate 0) holding media time " + std::to_string(e.media_time_) +
                          " for " + std::to_string(e.segment_duration_) +
                          " (movie timescale): holding a picture is not supported");
    }
    throw exception(ORVEX_NOT_IMPLEMENTED, name + " plays at media rate " + media_rate_text(e) +
                                               ": only edits at rate 1 are supported");
  }
  if (count != 0 && !shows_media) {
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "edit list: " + std::string(count == 1 ? "its one edit is" : "its edits are all") +
                        " empty (media time -1) and show" + (count == 1 ? "s" : "") +
                        " none of the media: a track that presents nothing is not supported");
  }
}

// The edit list as the loaded samples present it (see load_samples).
std::vector<edts_t::edit_t> presented_edits(mp4_process_context_t& context, mp4_scanner_t const& scanner,
                                            sample_table_t const& table, std::vector<edts_t::edit_t> edits,
                                            int64_t shift, uint64_t later_durations) {
  // An empty edit before the first one that shows media is the base
  // decode time already; later ones show nothing and are left out.
  edits.erase(std::remove_if(edits.begin(), edits.end(), [](edts_t::edit_t const& e) { return e.media_time_ < 0; }),
              edits.end());
  if (edits.empty()) return edits;
  // The track is copied along the chain with its edits: a list of millions
  // would be held many times over.
  if (edits.size() > max_presented_edits) {
    // What is left out is said whatever the debug setting.
    log_warning(context, "mp4_sample_loader: edit list of " + std::to_string(edits.size()) +
                             " edits: only the first " + std::to_string(max_presented_edits) + " are presented");
    edits.resize(max_presented_edits);
    edits.shrink_to_fit();
  }
  bool const timed = std::any_of(edits.begin(), edits.end(), [](edts_t::edit_t const& e) {
    return e.segment_duration_ != 0;
  });
  uint32_t movie_timescale = 0;
  if (timed) {
    buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
    movie_timescale = mvhd_i(*moov_i(moov_box.get()).mvhd_).timescale();
  }
  uint32_t const media_timescale = table.trak_.mdia_.mdhd_.timescale_;
  for (edts_t::edit_t& e : edits) {
    // The shift is at least 0 and the media time at least 0: no wrap.
    e.media_time_ -= shift;
    e.segment_duration_ = edit_duration_in_media(e.segment_duration_, media_timescale, movie_timescale);
  }
  // One edit over every loaded sample presents the track as it is.
  fragment_samples_t const& samples = table.fragment_samples_;
  if (edits.size() == 1 && edits[0].media_time_ <= 0 && !samples.empty()) {
    edts_t::edit_t const& e = edits[0];
    __int128 const end = __int128(samples.get_end_time()) + later_durations - samples.get_base_media_decode_time();
    if (e.segment_duration_ == 0 || __int128(e.media_time_) + e.segment_duration_ >= end) edits.clear();
  }
  return edits;
}

void log_loaded(mp4_process_context_t& context, fragment_samples_t const& fragment_samples) {
  if (context.verbose_ >= 4) {
    log_debug(context, "loaded=" + range_to_string(fragment_samples.get_start_time(), fragment_samples.get_end_time()));
  }
}

}  // namespace

int32_t shifted_composition_offset(int32_t cto, int64_t shift) {
  int64_t const shifted = int64_t{cto} - shift;
  ORVEX_TABLE_CHECK(shifted >= std::numeric_limits<int32_t>::min() && shifted <= std::numeric_limits<int32_t>::max() &&
                        "Composition offset out of range",
                    "orvex::remove_edits");
  return static_cast<int32_t>(shifted);
}

int64_t remove_edits(mp4_process_context_t& context, sample_table_t& table, fragment_samples_t& fragment_samples) {
  return remove_track_edits(context, table.trak_, fragment_samples);
}

namespace {

// load_samples, with `paging` a page of the fragments (`paging->next` says
// whether more follow).
sample_table_t load_table(mp4_process_context_t& context, mp4_scanner_t const& scanner, uint32_t track_id,
                          url_t const& url, time_range_t& timespan, int64_t* composition_shift,
                          left_out_report_t const& report, fragment_time_t* last_fragment,
                          fragment_paging_t* paging) {
  if (context.verbose_ >= 4 && !url.empty()) {
    std::string line = "load_samples: url=" + ellipsize(url.to_string(), 80) + ":" + std::to_string(track_id);
    if (timespan != time_range_t(0, UINT64_MAX)) line += ", timespan=" + range_to_string(timespan);
    log_debug(context, line);
  }
  // The whole timeline is loaded and the span applied by the selection
  // below: the span may still move with the edit list (removed after the load), and samples
  // cut before that could not be brought back.
  fragment_time_t previous;
  sample_table_t table =
      load_paged_info(context, scanner, url, track_id, time_range_t(0, UINT64_MAX), report, previous, paging);
  bool const paged = paging && (paging->next || paging->moov);
  if (last_fragment) {
    *last_fragment = previous;
  } else if (!paged) {
    // With pages after it, the table's last sample is not the track's.
    end_last_sample(previous, table.fragment_samples_.samples_);
  }
  // Folding reads the first edits only (as a stream's later chunks do); the
  // whole list is kept for what is presented.
  std::vector<edts_t::edit_t> edits = std::move(table.trak_.edts_.edits_);
  check_presented_edits(edits);
  table.trak_.edts_.edits_.assign(edits.begin(),
                                  edits.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(edits.size(), 3)));
  int64_t const shift = remove_edits(context, table, table.fragment_samples_);
  if (composition_shift) *composition_shift = shift;
  // The pages after this one take the same shift off: refused now, as a
  // whole table's would be, rather than once handed out.
  if (paged) shifted_composition_offset(paging->later_least_cto, shift);
  if (scanner.has_brand(fourcc("cmfc")) && scanner.has_brand(fourcc("dash"))) {
    timespan = apply_edit_list_offset(table.trak_.edts_, timespan);
  }
  table.fragment_samples_.update_base_media_decode_time();
  table.trak_.edts_.edits_ =
      presented_edits(context, scanner, table, std::move(edits), shift, paged ? paging->later_durations : 0);
  log_loaded(context, table.fragment_samples_);
  finish_load(context, table, timespan);
  return table;
}

// A later page's walk repeats what the first walk said: only errors, which
// it cannot meet again, are passed on.
class warnings_said_t {
 public:
  explicit warnings_said_t(mp4_process_context_t& context)
      : context_(context), callback_(context.log_error_callback_), data_(context.log_error_data_) {
    context.log_error_callback_ = &errors_only;
    context.log_error_data_ = this;
  }
  ~warnings_said_t() {
    context_.log_error_callback_ = callback_;
    context_.log_error_data_ = data_;
  }
  warnings_said_t(warnings_said_t const&) = delete;
  warnings_said_t& operator=(warnings_said_t const&) = delete;

 private:
  static void errors_only(void* data, int32_t level, char const* line) {
    auto const* self = static_cast<warnings_said_t const*>(data);
    if (level <= LOG_LEVEL_ERROR) self->callback_(self->data_, level, line);
  }

  mp4_process_context_t& context_;
  log_error_callback_t callback_;
  void* data_;
};

}  // namespace

sample_table_t load_samples(mp4_process_context_t& context, mp4_scanner_t const& scanner, uint32_t track_id,
                            url_t const& url, time_range_t& timespan, int64_t* composition_shift,
                            left_out_report_t const& report, fragment_time_t* last_fragment) {
  return load_table(context, scanner, track_id, url, timespan, composition_shift, report, last_fragment, nullptr);
}

struct fragment_pager_t::walk_t {
  walk_t(std::unique_ptr<mp4_scanner_t const> scanner_, trak_t trak_, uint32_t track_id, fragment_paging_t paging_,
         int64_t shift_)
      : scanner(std::move(scanner_)),
        moov_box(scanner->read_box(scanner->moov_)),
        moov(moov_box.get()),
        trak(std::move(trak_)),
        movie(moov, track_id),
        paging(std::move(paging_)),
        shift(shift_) {}

  std::unique_ptr<mp4_scanner_t const> scanner;
  buckets_ptr_t moov_box;
  moov_i moov;
  trak_t trak;        // as loading made it (data references resolved)
  movie_defaults_t movie;
  fragment_paging_t paging;
  int64_t shift;  // what folding the edit list took off the first page
  // The times after the page last loaded: what ends the sample a source
  // holds from the page before.
  fragment_time_t times;
};

fragment_pager_t::fragment_pager_t(std::unique_ptr<walk_t> walk) : walk_(std::move(walk)) {}
fragment_pager_t::~fragment_pager_t() = default;

bool fragment_pager_t::done() const { return !walk_->paging.next && !walk_->paging.moov; }

fragment_samples_t fragment_pager_t::next(mp4_process_context_t& context) {
  walk_t& walk = *walk_;
  if (walk.paging.moov) {
    // A page of the movie box's table, read on from where the last ended:
    // the first walk judged every record already.
    fragment_paging_t::moov_pages_t& pages = *walk.paging.moov;
    samples_t samples;
    samples.reserve(std::min<std::size_t>(walk.paging.page_records, pages.records.left()));
    pages.records.read(samples, walk.paging.page_records);
    bool const table_done = pages.records.left() == 0;
    if (table_done) {
      samples.back().duration_ = pages.last_duration;
      walk.paging.moov.reset();
    }
    auto [data, aux] = gather_sample_data(context, walk.scanner->buckets_.get(), walk.trak, samples);
    fragment_samples_t page(UINT64_MAX, std::move(samples), std::move(data), std::move(aux));
    // A movie box's page ends no sample before it, and leaves none open.
    walk.times = fragment_time_t();
    for (sample_t& sample : page) sample.cto_ = shifted_composition_offset(sample.cto_, walk.shift);
    page.update_base_media_decode_time();
    log_loaded(context, page);
    return page;
  }
  if (!walk.paging.next) return fragment_samples_t(UINT64_MAX);
  fragment_resume_t const from = *walk.paging.next;
  fragment_time_t previous = from.previous_;
  fragment_samples_t page = [&] {
    warnings_said_t const quiet(context);
    return load_later_page(context, *walk.scanner, walk.trak, walk.movie, from, previous, walk.paging);
  }();
  walk.times = previous;
  if (!walk.paging.next) end_last_sample(previous, page.samples_);
  for (sample_t& sample : page) sample.cto_ = shifted_composition_offset(sample.cto_, walk.shift);
  page.update_base_media_decode_time();
  log_loaded(context, page);
  return page;
}

uint32_t fragment_pager_t::held_sample_lasts(bool track_ended) const {
  return walk_->times.held_sample_lasts(track_ended);
}

struct fragment_pager_t::table_ahead_t::state_t {
  moov_records_t records;
  int64_t shift;
};

fragment_pager_t::table_ahead_t::table_ahead_t() = default;
fragment_pager_t::table_ahead_t::table_ahead_t(table_ahead_t&&) noexcept = default;
fragment_pager_t::table_ahead_t::~table_ahead_t() = default;

samples_t fragment_pager_t::table_ahead_t::next(std::size_t max) {
  samples_t batch;
  if (!state_ || state_->records.left() == 0) return batch;
  batch.reserve(std::min<std::size_t>(max, state_->records.left()));
  state_->records.read(batch, max);
  for (sample_t& sample : batch) sample.cto_ = shifted_composition_offset(sample.cto_, state_->shift);
  return batch;
}

fragment_pager_t::table_ahead_t fragment_pager_t::table_ahead() const {
  table_ahead_t ahead;
  if (walk_->paging.moov) ahead.state_.reset(new table_ahead_t::state_t{walk_->paging.moov->records, walk_->shift});
  return ahead;
}

buckets_ptr_t fragment_pager_t::bytes_of(mp4_process_context_t& context, samples_t const& records) const {
  return gather_sample_data(context, walk_->scanner->buckets_.get(), walk_->trak, records).first;
}

void fragment_pager_t::skip_table(uint64_t n) {
  ORVEX_CHECK(walk_->paging.moov && n < walk_->paging.moov->records.left());
  moov_records_t& records = walk_->paging.moov->records;
  samples_t passed;
  passed.reserve(std::min<uint64_t>(n, judged_records));
  while (n != 0) {
    passed.clear();
    records.read(passed, std::min<uint64_t>(n, judged_records));
    n -= passed.size();
  }
}

paged_table_t load_samples_paged(mp4_process_context_t& context, std::unique_ptr<mp4_scanner_t const> scanner,
                                 uint32_t track_id, url_t const& url, std::size_t page, table_watch_t watch) {
  ORVEX_CHECK(scanner != nullptr);
  fragment_paging_t paging;
  paging.page_records = std::max<std::size_t>(page, 1);
  paging.watch = std::move(watch);
  time_range_t timespan(0, UINT64_MAX);
  int64_t shift = 0;
  sample_table_t table = load_table(context, *scanner, track_id, url, timespan, &shift, {}, nullptr, &paging);
  // A table loaded whole without a first walk is seen whole, as it is.
  if (!paging.watched) {
    fragment_samples_t const& loaded = table.fragment_samples_;
    paging.show(table.trak_, loaded.samples_, loaded.first_);
  }
  // Later pages are not watched again.
  paging.watch = nullptr;
  if (!paging.next && !paging.moov) return {std::move(table), nullptr};
  // The later pages' walks read the track as the first did (its edit
  // list, folded since, plays no part in them).
  trak_t loaded = table.trak_;
  auto walk = std::make_unique<fragment_pager_t::walk_t>(std::move(scanner), std::move(loaded), track_id,
                                                         std::move(paging), shift);
  return {std::move(table), std::make_unique<fragment_pager_t>(std::move(walk))};
}

stream_chunk_loader_t::stream_chunk_loader_t(mp4_scanner_t const& first_chunk, uint32_t track_id,
                                             fragment_time_t first_chunk_fragment)
    : moov_box_(first_chunk.read_box(first_chunk.moov_)),
      moov_(moov_box_.get()),
      trak_(moov_.find_trak(track_id)),
      stored_dref_(trak_.mdia_.minf_.dref_),
      movie_(moov_, track_id),
      working_(resolved(trak_)),
      // The first chunk's load asked both already: neither fails here.
      text_(is_timed_ttml(trak_) || is_subtitle_format(trak_)),
      protected_(std::any_of(trak_.mdia_.minf_.stbl_.stsd_.sample_entries_.begin(),
                             trak_.mdia_.minf_.stbl_.stsd_.sample_entries_.end(),
                             [](stsd_t::entry_ptr const& entry) { return !entry->protection_schemes_.empty(); })),
      last_fragment_(first_chunk_fragment) {}

stream_chunk_loader_t::peeked_t stream_chunk_loader_t::peek(mp4_process_context_t& context,
                                                            mp4_scanner_t const& input, uint64_t offset) {
  peeked_t peeked;
  // Only a box that starts a fragment is one (the walk would walk on to
  // the next).
  if (!box_header_at(input, offset) || !starts_chunk(mp4_scanner_t::const_iterator(&input, offset)->type_)) {
    return peeked;
  }
  std::vector<fragment_range_t> const ranges{{UINT64_MAX, offset, input.filesize_ - offset}};
  fragment_time_t times;
  times.shift_ = last_fragment_.shift_;
  fragment_resume_t at;
  at.offset_ = offset;
  at.sample_ = movie_.trex().first;
  at.sample_.dts_ = UINT64_MAX;
  // What the walk would say of it is said when the stream reads it.
  warnings_said_t const quiet(context);
  fragment_walk_t walk(context, input, trak_, stored_dref_, movie_, ranges, at, times, left_out_report_t{});
  if (!walk.to_fragment()) return peeked;
  fragment_walk_t::fragment_t const fragment = walk.read(peeked.samples_);
  peeked.base_ = fragment.base;
  peeked.timed_ = fragment.timed;
  return peeked;
}

fragment_samples_t stream_chunk_loader_t::load(mp4_process_context_t& context, mp4_scanner_t const& chunk,
                                               int64_t& composition_shift, left_out_report_t const& report) {
  time_range_t const span(0, UINT64_MAX);
  fragment_samples_t fragment_samples =
      load_fragments(context, chunk, trak_, stored_dref_, movie_, span, UINT64_MAX, samples_t(), report,
                     last_fragment_);
  // Folding reads at most the first three edits (an empty one, the one it
  // takes off, the one it keeps): a long edit list is not copied per chunk.
  std::vector<edts_t::edit_t> const& edits = trak_.edts_.edits_;
  working_.edts_.edits_.assign(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(edits.size(), 3)));
  composition_shift = remove_track_edits(context, working_, fragment_samples);
  // Over the whole span the edit list moves no bound and the selection
  // keeps every sample.
  fragment_samples.update_base_media_decode_time();
  log_loaded(context, fragment_samples);
  if (text_) {
    sample_table_t table(trak_t(working_), std::move(fragment_samples));
    finish_load(context, table, span);
    return std::move(table.fragment_samples_);
  }
  xfrm_decrypt(context, fragment_samples, working_, protected_);
  if (!protected_) return fragment_samples;
  // Decrypting made the descriptions it decrypted clear: the ones this
  // chunk used are put back as stored for the next chunk.
  std::vector<uint32_t> used;
  for (sample_t const& sample : fragment_samples) {
    if (used.empty() || used.back() != sample.sample_description_index_) used.push_back(sample.sample_description_index_);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::vector<stsd_t::entry_ptr> const& stored = trak_.mdia_.minf_.stbl_.stsd_.sample_entries_;
  std::vector<stsd_t::entry_ptr>& entries = working_.mdia_.minf_.stbl_.stsd_.sample_entries_;
  for (uint32_t const index : used) {
    if (index == 0 || index > entries.size()) continue;
    sample_entry_t& entry = *entries[index - 1];
    sample_entry_t const& as_stored = *stored[index - 1];
    if (entry.protection_schemes_.empty() && !as_stored.protection_schemes_.empty()) {
      entry.fourcc_ = as_stored.fourcc_;
      entry.protection_schemes_ = as_stored.protection_schemes_;
    }
  }
  return fragment_samples;
}

}  // namespace orvex
