#include "mp4_sample_loader.hpp"

#include "mp4_error.hpp"
#include "mp4_piff.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_util.hpp"
#include "ism_reader.hpp"

#include <algorithm>
#include <string>

namespace orvex {

namespace {

// Tables that disagree with each other are malformed input, not an
// internal fault: they fail with ORVEX_415 and the condition that failed.
#define ORVEX_TABLE_CHECK(expr, function) ORVEX_CHECK_CODE(ORVEX_415, expr, function)

// Records grow with the entries actually read; only this much is reserved
// up front from a count that a table states.
constexpr uint64_t max_reserve = 1 << 16;

uint32_t sample_flags_for(uint32_t handler_type, bool has_stss) {
  if (handler_type == fourcc("soun")) {
    return has_stss ? (SAMPLE_FLAGS_NON_VIDEO | SAMPLE_FLAGS_NON_SYNC) : SAMPLE_FLAGS_NON_VIDEO;
  }
  return has_stss ? SAMPLE_FLAGS_P : SAMPLE_FLAGS_I;
}

// A sample's bytes must lie inside the data they are read from.
void check_sample_data(uint64_t pos, uint32_t size, uint64_t data_limit, char const* function) {
  ORVEX_TABLE_CHECK(pos <= data_limit && size <= data_limit - pos &&
                        "Sample data beyond the end of the input",
                    function);
}

// The sync-sample table: 1-based sample numbers.
struct stss_t : leaf_i {
  explicit stss_t(box_t const& box) : leaf_i(box) {
    ORVEX_CHECK_IN(size_ >= 8 && "Invalid stss box", "orvex::stss_i::stss_i");
    entries_ = read_32(data_ + 4);
    ORVEX_CHECK_IN(size_ >= 8 + entries_ * 4 && "Invalid stss box", "orvex::stss_i::stss_i");
  }
  uint32_t operator[](uint64_t i) const { return read_32(data_ + 8 + 4 * i); }
  uint64_t entries_;
};

// The composition-offset table.
struct ctts_t : leaf_i {
  explicit ctts_t(box_t const& box) : leaf_i(box) {
    ORVEX_CHECK_IN(size_ >= 8 && "Invalid ctts box", "orvex::ctts_i::ctts_i");
    entries_ = read_32(data_ + 4);
    ORVEX_CHECK_IN(size_ >= 8 + entries_ * 8 && "Invalid ctts box", "orvex::ctts_i::ctts_i");
  }
  uint32_t count(uint64_t i) const { return read_32(data_ + 8 + 8 * i); }
  int32_t offset(uint64_t i) const { return static_cast<int32_t>(read_32(data_ + 12 + 8 * i)); }
  uint64_t entries_;
};

uint64_t stts_total(stts_i const& stts) {
  uint64_t total = 0;
  for (auto it = stts.begin(); it != stts.end(); ++it) total += it.get_count();
  return total;
}

}  // namespace

std::pair<uint64_t, samples_t> get_samples_moov(moov_i const& moov, uint32_t track_id,
                                                time_range_t timespan, uint64_t data_limit) {
  char const* const function = "orvex::get_samples_moov";
  trak_i const trak = moov.find_trak(track_id);
  mdia_i const mdia(*trak.mdia_);
  uint32_t const handler_type = hdlr_i(*mdia.hdlr_).get_handler_type();
  uint32_t const timescale = mdhd_i(*mdia.mdhd_).timescale();
  minf_i const minf(*mdia.minf_);
  stbl_i const stbl(*minf.stbl_);
  if (stbl.stts_ == stbl.end() || stbl.stsz_ == stbl.end()) return {UINT64_MAX, {}};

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
  uint64_t const timed = stts_total(stts);
  ORVEX_TABLE_CHECK(timed == n && "stts and stsz sample counts differ", function);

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

  stsc_i const stsc(*stbl.stsc_);
  stco_i const stco(*stbl.stco_);
  bool const has_stss = stbl.stss_ != stbl.end();
  uint32_t const default_flags = sample_flags_for(handler_type, has_stss);
  if (last == first) return {UINT64_MAX, {}};

  // The chunk of sample `first` and its place in it.
  char const* const stsc_function = "Missing samples-to-chunk info";
  ORVEX_TABLE_CHECK(stsc.size() != 0, stsc_function);
  uint64_t stsc_index = 0;
  stsc_i::entry_t entry = stsc[0];
  uint64_t chunk = 0;
  uint64_t position = first;
  // A chunk holds at least one sample, or no walk ever leaves it.
  ORVEX_TABLE_CHECK(entry.samples_per_chunk_ != 0 && "Invalid stsc box", function);
  if (first >= entry.samples_per_chunk_) {
    uint64_t remaining = first;
    for (;; ++stsc_index) {
      ORVEX_TABLE_CHECK(stsc_index < stsc.size(), stsc_function);
      entry = stsc[stsc_index];
      ORVEX_TABLE_CHECK(entry.samples_per_chunk_ != 0 && "Invalid stsc box", function);
      uint64_t const next_first =
          stsc_index + 1 < stsc.size() ? stsc[stsc_index + 1].first_chunk_ : uint64_t(stco.size()) + 1;
      ORVEX_TABLE_CHECK(entry.first_chunk_ >= 1 && next_first >= entry.first_chunk_ && "Invalid stsc box",
                        function);
      uint64_t const samples = uint64_t(entry.samples_per_chunk_) * (next_first - entry.first_chunk_);
      if (remaining < samples) {
        chunk = entry.first_chunk_ - 1 + remaining / entry.samples_per_chunk_;
        position = remaining % entry.samples_per_chunk_;
        break;
      }
      remaining -= samples;
    }
  }
  uint64_t offset = 0;
  for (uint64_t i = first - position; i != first; ++i) offset += stsz[static_cast<uint32_t>(i)];

  samples_t samples;
  samples.reserve(std::min<uint64_t>(last - first, max_reserve));
  for (uint32_t i = first; i != last; ++i) {
    sample_t record;
    record.flags_ = default_flags;
    record.dts_ = it.get_dts();
    record.duration_ = it.get_duration();
    record.size_ = stsz[i];
    ORVEX_CHECK_IN(chunk < stco.size(), "stco::operator[]");
    uint64_t const chunk_offset = stco[static_cast<uint32_t>(chunk)];
    ORVEX_TABLE_CHECK(offset <= UINT64_MAX - chunk_offset && "Invalid chunk offset", function);
    record.pos_ = chunk_offset + offset;
    check_sample_data(record.pos_, record.size_, data_limit, function);
    record.sample_description_index_ = entry.sample_description_index_;
    samples.push_back(std::move(record));
    ++it;
    if (position + 1 == entry.samples_per_chunk_) {
      ++chunk;
      position = 0;
      offset = 0;
      if (stsc_index + 1 < stsc.size() && stsc[stsc_index + 1].first_chunk_ == chunk + 1) {
        entry = stsc[++stsc_index];
        ORVEX_TABLE_CHECK(entry.samples_per_chunk_ != 0 && "Invalid stsc box", function);
      }
    } else {
      ++position;
      offset += samples.back().size_;
    }
  }

  if (has_stss) {
    stss_t const stss(*stbl.stss_);
    uint64_t lo = 0;
    uint64_t hi = stss.entries_;
    while (lo < hi) {
      uint64_t const mid = lo + (hi - lo) / 2;
      if (stss[mid] < uint64_t(first) + 1) lo = mid + 1; else hi = mid;
    }
    for (; lo < stss.entries_ && stss[lo] <= last; ++lo) {
      uint64_t const number = stss[lo];
      // Out of order, a number could name a sample before the range.
      ORVEX_TABLE_CHECK(number > first && "Invalid stss box", function);
      samples[number - 1 - first].flags_ = SAMPLE_FLAGS_I;
    }
  }

  if (stbl.ctts_ != stbl.end()) {
    ctts_t const ctts(*stbl.ctts_);
    uint64_t total = 0;
    for (uint64_t k = 0; k != ctts.entries_; ++k) total += ctts.count(k);
    ORVEX_TABLE_CHECK(total == n && "ctts and stsz sample counts differ", function);
    uint64_t k = 0;
    uint64_t in_entry = first;  // samples to pass over in entry k
    while (in_entry >= ctts.count(k)) in_entry -= ctts.count(k++);
    int64_t max_pts = 0;
    for (sample_t& record : samples) {
      while (in_entry == ctts.count(k)) {
        ++k;
        in_entry = 0;
      }
      record.cto_ = ctts.offset(k);
      ++in_entry;
      int64_t const pts = static_cast<int64_t>(record.dts_) + record.cto_;
      if (pts < max_pts) {
        record.flags_ = SAMPLE_FLAGS_B;
      } else {
        max_pts = pts;
      }
    }
  }

  if (stbl.subs_ != stbl.end()) read_subs(*stbl.subs_, samples.data(), first, last);

  if (stbl.saiz_ != stbl.end() && stbl.saio_ != stbl.end()) {
    sample_aux_i const sample_aux(*stbl.saio_, *stbl.saiz_);
    uint64_t const count = samples.size();
    ORVEX_CHECK_IN(sample_aux.samples_ <= count && "sample_aux.size() <= n", "Invalid saiz box");
    set_sample_aux_info(sample_aux, samples.begin(), samples.end(), 0);
  }
  return {base, std::move(samples)};
}

void read_subs(box_reader::box_t const& box, sample_t* records, uint32_t first, uint32_t end) {
  char const* const function = "orvex::read_subs";
  subs_i const subs(box);
  if (subs.size_ == 8) return;
  uint8_t const version = subs.get_version();
  uint32_t const count = subs.size();
  if (count == 0) return;
  subs_i::const_iterator entry = subs.begin();
  uint32_t k = 0;
  uint64_t sample = entry.get_sample_delta();  // 1-based number of entry k
  uint64_t const sample_end = uint64_t(end);
  if (sample > sample_end) return;
  uint64_t sample_index = sample;
  if (sample <= uint64_t(first) + 1) {
    sample_index = uint64_t(first) + 1;
    while (k + 1 < count) {
      subs_i::const_iterator next = entry;
      ++next;
      uint64_t const next_sample = sample + next.get_sample_delta();
      if (next_sample > uint64_t(first) + 1) break;
      entry = next;
      sample = next_sample;
      ++k;
    }
  }
  uint64_t visited = sample_index - 1 - first;
  while (k < count && sample_index <= sample_end) {
    uint64_t next_sample = sample_end + 1;
    subs_i::const_iterator next = entry;
    if (k + 1 < count) {
      ++next;
      next_sample = std::min(sample + next.get_sample_delta(), sample_end + 1);
    }
    std::vector<subs_t::subsample_t> const list =
        subs_i::get_entries(version, entry.get_records(), entry.get_records() + entry.get_size());
    for (; sample_index < next_sample; ++sample_index, ++visited) {
      records[sample_index - 1 - first].subsamples_ = list;
    }
    entry = next;
    sample = next_sample;
    ++k;
  }
  ORVEX_CHECK_IN(sample_index == sample_end + 1, function);
  uint64_t const sample_first = visited + first;
  uint64_t const sample_last = end;
  ORVEX_CHECK_IN(sample_first == sample_last, function);
}

}  // namespace orvex
