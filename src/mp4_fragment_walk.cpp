// The walk of a track's movie fragments (fragment_walk_t) and the rules
// it reads each fragment by: the runs' records and their defaults, what a
// fragment's bytes can back, its times, and its data against the input's
// end.
#include "mp4_fragment_walk.hpp"

#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_piff.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_scanner.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

namespace {

// Tables that disagree with each other are malformed input, not an
// internal fault: they fail with ORVEX_415 and the condition that failed.
#define ORVEX_TABLE_CHECK(expr, function) ORVEX_CHECK_CODE(ORVEX_415, expr, function)

// Records grow with the entries actually read; only this much is reserved
// up front from a count that a table states.
constexpr uint64_t max_reserve = 1 << 16;

// Where a sample's bytes end; UINT64_MAX when that is past any input.
uint64_t sample_end(uint64_t pos, uint64_t size) { return pos > UINT64_MAX - size ? UINT64_MAX : pos + size; }

}  // namespace

void check_sample_data(uint64_t pos, uint32_t size, uint64_t data_limit, char const* function) {
  ORVEX_TABLE_CHECK(pos <= data_limit && size <= data_limit - pos &&
                        "Sample data beyond the end of the input",
                    function);
}

uint64_t get_traf_decode_time(mp4_process_context_t& context, traf_i const& traf, sample_t const& sample) {
  uint64_t shift = UINT64_MAX;
  return get_traf_decode_time(context, traf, sample, shift);
}

uint64_t get_traf_decode_time(mp4_process_context_t& context, traf_i const& traf, sample_t const& sample,
                              uint64_t& shift) {
  uint64_t added = UINT64_MAX;
  if (traf.tfdt_ != traf.end()) {
    leaf_i const tfdt(*traf.tfdt_);
    char const* const function = "orvex::tfdt_i::tfdt_i";
    ORVEX_PARSE_CHECK_IN(tfdt.size_ >= 4 && "Invalid tfdt box", function);
    uint8_t const version = tfdt.get_version();
    ORVEX_MEDIA_CHECK(version < 2, "tfdt box: its version is not one this reader knows");
    ORVEX_PARSE_CHECK_IN(tfdt.size_ >= (version ? 12u : 8u) && "Invalid tfdt box", function);
    added = version ? read_64(tfdt.data_ + 4) : read_32(tfdt.data_ + 4);
    if (shift == UINT64_MAX) shift = 0;
    if (added > UINT64_MAX - shift) throw exception(ORVEX_415, "tfdt box: decode time " + std::to_string(added) +
                                                                   " moved on by " + std::to_string(shift) +
                                                                   " (the track's first tfxd time before 0) is out of range");
    added += shift;
  } else if (traf.tfxd_ != traf.end()) {
    // The first fragment time fixes how far the track moves: a track whose
    // first fragment starts before 0 starts at 0 (its first samples are
    // presented, as independent readers present them), and every later
    // fragment moves with it.
    int64_t const time = tfxd_i(*traf.tfxd_).get_absolute_time();
    if (shift == UINT64_MAX) shift = time < 0 ? uint64_t{0} - static_cast<uint64_t>(time) : 0;
    if (time < 0 && uint64_t{0} - static_cast<uint64_t>(time) > shift) {
      throw exception(ORVEX_415, "tfxd box: the fragment time " + std::to_string(time) +
                                     " lies before the track's start (" +
                                     (shift == 0 ? std::string("0") : "-" + std::to_string(shift)) + ")");
    }
    // Two's complement: time + shift, at or above 0, below 2^64.
    added = static_cast<uint64_t>(time) + shift;
  } else {
    return sample.dts_ == UINT64_MAX ? 0 : sample.dts_;
  }
  uint64_t const running = sample.dts_;
  if (running == UINT64_MAX) return added;
  if (running != added && context.verbose_ >= 4) {
    std::string line = "Discontinuity detected. cur=" + std::to_string(running) + " add=" + std::to_string(added);
    line += added > running ? " gap=" + std::to_string(added - running) : " overlap=" + std::to_string(running - added);
    log_debug(context, line);
  }
  return added;
}

namespace {

// A base data offset a tfhd states, in the input's offsets: where the
// track fragment's runs count from. A scan may hold the input from
// `input_start_` on only (a stream's chunk, whose earlier bytes have
// passed), at `scanned_start_`.
struct stated_base_t {
  bool stated = false;
  uint64_t base = 0;
};

// What a walk's fragment records have cost so far: every record made
// before the track fragment being read (the movie box's a load holds with
// them), kept or let go, for the cap on records whose data lie elsewhere;
// and the fragment being read: its bytes, which back its records
// (UINT64_MAX: the input's size does), and the records it made.
struct record_charge_t {
  uint64_t made = 0;
  uint64_t fragment_bytes = UINT64_MAX;
  uint64_t fragment_records = 0;
  uint64_t fragment_empty = 0;  // of them, samples of 0 bytes

  // A new fragment of `bytes`.
  void start_fragment(uint64_t bytes) {
    fragment_bytes = bytes;
    fragment_records = 0;
    fragment_empty = 0;
  }
};

// Where a run's first sample lies: from its data offset, else where the
// run before ended (`pos`), the first run of a track fragment moved past
// the moof to its data (`data_start_distance`, while it is not 0). A run
// of a stated base must start in the bytes the scan holds: a stream's
// chunk cannot read back into the bytes before it.
uint64_t run_start(trun_i const& trun, uint64_t traf_start, uint64_t pos, uint32_t data_start_distance,
                   bool first_run, stated_base_t const& stated = {}, left_out_report_t const& report = {}) {
  if (stated.stated && (first_run || (trun.flags_ & TRUN_DATA_OFFSET))) {
    uint64_t const offset = (trun.flags_ & TRUN_DATA_OFFSET) ? static_cast<uint32_t>(trun.get_data_offset()) : 0;
    std::string const where = "tfhd box states base data offset " + std::to_string(stated.base) +
                              " and a run's data offset " + std::to_string(offset);
    if (stated.base > UINT64_MAX - offset) throw exception(ORVEX_415, where + ": beyond the end of any input");
    if (stated.base + offset < report.input_start_) {
      throw exception(ORVEX_415, where + ": its samples at offset " + std::to_string(stated.base + offset) +
                                     " lie before the fragment, in bytes the stream has passed");
    }
  }
  if (trun.flags_ & TRUN_DATA_OFFSET) {
    uint64_t data_offset = static_cast<uint32_t>(trun.get_data_offset());
    if (data_start_distance != 0) data_offset = std::max<uint64_t>(data_offset, data_start_distance);
    return traf_start + data_offset;
  }
  return data_start_distance != 0 && first_run ? pos + data_start_distance : pos;
}

// add_samples_traf where the records are bounded by `data_limit` and the
// sample positions by `position_limit`: a fragment the input may end inside
// is read with its positions unchecked, never with more records.
void add_traf_records(samples_t& samples, traf_i const& traf, sample_t& sample, fragment_defaults_t const& defaults,
                      uint32_t handler_type, uint32_t data_start_distance, uint64_t data_limit,
                      uint64_t position_limit, stated_base_t const& stated = {},
                      left_out_report_t const& report = {}, record_charge_t* charge = nullptr) {
  char const* const function = "orvex::add_samples_traf";
  ORVEX_MEDIA_CHECK(sample.sample_description_index_ != 0, "traf box: its sample_description_index is 0");
  std::size_t const first_new = samples.size();
  uint64_t total = 0;
  for (box_iterator it = traf.trun_; it != traf.end(); it = traf.next(it, fourcc("trun"))) {
    total += trun_i(*it).size();
  }
  // A count is only believed as far as the fragment's bytes can back its
  // records (records_backed_by): a run without per-sample fields costs a
  // few bytes for any count. Each fragment is held against its own bytes,
  // so that many such runs cannot each claim the input again, and a file
  // and a stream's chunk of the same fragment give one verdict. Data that
  // lie elsewhere are capped over the whole load instead.
  record_charge_t own;
  record_charge_t& load = charge ? *charge : own;
  if (!charge) {
    own.made = first_new;
    own.start_fragment(data_limit);
  }
  if (data_limit == UINT64_MAX) {
    uint64_t const held = load.made + total;
    ORVEX_MEDIA_CHECK(held <= max_external_records, "trun box: its sample_count is more than the fragment's bytes can hold");
  }
  uint64_t const backing = data_limit == UINT64_MAX ? UINT64_MAX : std::min(load.fragment_bytes, data_limit);
  // A sample of no bytes in a run without sizes is backed by nothing but
  // the run's few bytes: each is charged what its record costs in memory,
  // so that runs of empty samples cannot fill memory with records (no
  // recording has more than a few), before the run's records are made. A
  // size of 0 that a run lists is backed by its entry, as a movie box's.
  // The bytes that runs without sizes claim for their samples tell a run of
  // samples too small to load from one claiming more than the fragment.
  uint64_t empty = 0;
  unsigned __int128 claimed = 0;
  for (box_iterator it = traf.trun_; it != traf.end(); it = traf.next(it, fourcc("trun"))) {
    trun_i const trun(*it);
    if (trun.flags_ & TRUN_SAMPLE_SIZE) continue;
    if (defaults.default_sample_size_ == 0) empty += trun.size();
    claimed += static_cast<unsigned __int128>(trun.size()) * defaults.default_sample_size_;
  }
  load.fragment_empty += empty;
  load.fragment_records += total;
  if (backing != UINT64_MAX && load.fragment_records > records_backed_by(backing)) {
    ORVEX_MEDIA_CHECK(load.fragment_empty == 0 && claimed <= backing,
                      "trun box: its sample_count is more than the fragment's bytes can hold");
    throw exception(ORVEX_NOT_IMPLEMENTED, "trun box: its sample_count is more than one sample per " +
                                               std::to_string(bytes_per_record) + " bytes of the fragment's " +
                                               std::to_string(backing) +
                                               " bytes: a run of samples this small (one per PCM frame) is not loaded");
  }
  // One fragment's records are held at once, however many bytes back them
  // (media data left in a file or on an origin are not held): no more than
  // a fragment of 32 MiB backs.
  constexpr uint64_t max_fragment_records = records_backed_by(uint64_t{32} << 20);
  if (backing != UINT64_MAX && load.fragment_records > max_fragment_records) {
    throw exception(ORVEX_NOT_IMPLEMENTED, "trun box: its sample_count makes the fragment's records more than the " +
                                               std::to_string(max_fragment_records) + " one fragment may hold");
  }
  // A few are free (a gap in a text track): a fragment costs tens of bytes.
  constexpr uint64_t free_empty_records = 8;
  ORVEX_MEDIA_CHECK(backing == UINT64_MAX || load.fragment_empty <= backing / sizeof(sample_t) + free_empty_records,
                    "trun box: its sample_count of samples of 0 bytes is more than the fragment's bytes can hold");
  load.made += total;
  // Growth stays geometric when many track fragments append to one list.
  std::size_t const wanted = first_new + std::min<uint64_t>(total, max_reserve);
  if (wanted > samples.capacity()) samples.reserve(std::max(wanted, 2 * samples.capacity()));

  uint64_t const traf_start = sample.pos_;
  bool first_run = true;
  for (box_iterator it = traf.trun_; it != traf.end(); it = traf.next(it, fourcc("trun")), first_run = false) {
    trun_i const trun(*it);
    uint32_t const flags = trun.flags_;
    uint32_t first_flags = 0;
    bool has_first_flags = (flags & TRUN_FIRST_SAMPLE_FLAGS) != 0;
    if (has_first_flags) first_flags = remap_legacy_sample_flags(trun.get_first_sample_flags());
    uint32_t run_flags = defaults.default_sample_flags_;
    if (!(flags & TRUN_SAMPLE_FLAGS) && run_flags == 0) {
      if (handler_type == fourcc("vide")) {
        run_flags = 0x01410000;
        if (!has_first_flags) {
          has_first_flags = true;
          first_flags = 0x02400000;
        }
      } else {
        run_flags = SAMPLE_FLAGS_NON_VIDEO;
      }
    }
    sample.pos_ = run_start(trun, traf_start, sample.pos_, data_start_distance, first_run, stated, report);
    bool const sizes = (flags & TRUN_SAMPLE_SIZE) != 0;

    // The records are read in place, at the offsets the view laid out once.
    uint8_t const* record = trun.records_;
    for (uint32_t i = 0; i != trun.size(); ++i, record += trun.stride_) {
      uint32_t const duration =
          (flags & TRUN_SAMPLE_DURATION) ? read_32(record + trun.duration_at_) : defaults.default_sample_duration_;
      uint32_t const size = sizes ? read_32(record + trun.size_at_) : defaults.default_sample_size_;
      check_sample_data(sample.pos_, size, position_limit, function);
      ORVEX_TABLE_CHECK(sample.dts_ <= UINT64_MAX - duration && "Time out of range", function);
      sample_t& added = samples.emplace_back(sample);
      added.duration_ = duration;
      added.size_ = size;
      if (flags & TRUN_SAMPLE_FLAGS) {
        added.flags_ = remap_legacy_sample_flags(read_32(record + trun.flags_at_));
      } else {
        added.flags_ = i == 0 && has_first_flags ? first_flags : run_flags;
      }
      added.cto_ =
          (flags & TRUN_SAMPLE_COMPOSITION_TIME_OFFSETS) ? static_cast<int32_t>(read_32(record + trun.cto_at_)) : 0;
      check_sample_time(added.dts_, duration, added.cto_, "trun", samples.size() - first_new != total);
      sample.dts_ += added.duration_;
      sample.pos_ += added.size_;
    }
  }

  if (traf.sdtp_ != traf.end()) {
    leaf_i const sdtp(*traf.sdtp_);
    ORVEX_PARSE_CHECK_IN(sdtp.size_ >= 4 && "Invalid sdtp box", "orvex::sdtp_i::sdtp_i");
    uint8_t const version = sdtp.get_version();
    ORVEX_PARSE_CHECK_IN(version == 0 && "Unsupported sdtp version", "orvex::sdtp_i::sdtp_i");
    uint64_t const count = sdtp.size_ - 4;
    if (count == samples.size() - first_new) {
      for (uint64_t i = 0; i != count; ++i) {
        uint32_t const e = sdtp.data_[4 + i];
        sample_t& s = samples[first_new + i];
        s.flags_ = (s.flags_ & 0xF00FFFFF) | (e << 20);
        uint32_t const depends_on = (e >> 4) & 3;
        if (depends_on == 0 || depends_on == 1) s.flags_ |= SAMPLE_FLAGS_NON_SYNC;
        if (depends_on == 2) s.flags_ &= ~SAMPLE_FLAGS_NON_SYNC;
      }
    }
  }
}

}  // namespace

void add_samples_traf(samples_t& samples, mp4_process_context_t&, traf_i const& traf, sample_t& sample,
                      fragment_defaults_t const& defaults, uint32_t handler_type, uint32_t data_start_distance,
                      uint64_t data_limit) {
  add_traf_records(samples, traf, sample, defaults, handler_type, data_start_distance, data_limit, data_limit);
}

data_entry_t const* data_reference_of(minf_t const& minf, dref_t const& dref, uint32_t index) {
  if (index == 0 || index > minf.stbl_.stsd_.sample_entries_.size()) return nullptr;
  uint32_t const reference = minf.stbl_.stsd_[index]->data_reference_index_;
  if (reference == 0 || reference > dref.table_.size()) return nullptr;
  return &dref[reference];
}

namespace {

// Where a fragment's runs lie in the input, every track's: from the first
// byte of the first run to the end of the last. `movie` gives the other
// tracks' trex sample sizes.
struct runs_extent_t {
  movie_defaults_t const& movie;
  left_out_report_t const& report;
  uint64_t begin = UINT64_MAX;
  uint64_t end = 0;
  void add(uint64_t pos, uint64_t bytes) {
    begin = std::min(begin, pos);
    end = std::max(end, sample_end(pos, bytes));
  }
  void add(samples_t::const_iterator first, samples_t::const_iterator last) {
    for (auto r = first; r != last; ++r) add(r->pos_, r->size_);
  }
};

// How a track fragment's header moves a track's position and defaults, for
// the loaded track and every other alike: one rule places the samples the
// load makes and the runs the cut rule judges. `self_contained` tells, for
// a stated base data offset, whether the description's data lie in this
// input. A stated base is honoured as it stands (the runs it places are
// judged where they start, `run_start`); one of data elsewhere is that
// resource's offset.
template <typename SelfContained>
stated_base_t apply_tfhd(tfhd_i const& tfhd, uint64_t moof_pos, sample_t& sample, fragment_defaults_t& defaults,
                         uint32_t& data_start_distance, left_out_report_t const& report,
                         SelfContained const& self_contained) {
  char const* const function = "orvex::get_samples_moof";
  uint32_t const flags = tfhd.flags_;
  if (flags & TFHD_DEFAULT_BASE_IS_MOOF) {
    sample.pos_ = moof_pos;
    data_start_distance = 0;
  }
  if (flags & TFHD_SAMPLE_DESCRIPTION_INDEX) {
    uint32_t const index = tfhd.get_sample_description_index();
    ORVEX_MEDIA_CHECK(index != 0, "tfhd box: its sample_description_index is 0");
    sample.sample_description_index_ = index;
  }
  if (flags & TFHD_DEFAULT_SAMPLE_DURATION) defaults.default_sample_duration_ = tfhd.get_default_sample_duration();
  if (flags & TFHD_DEFAULT_SAMPLE_SIZE) defaults.default_sample_size_ = tfhd.get_default_sample_size();
  if (flags & TFHD_DEFAULT_SAMPLE_FLAGS) defaults.default_sample_flags_ = tfhd.get_default_sample_flags();
  if (flags & TFHD_DURATION_IS_EMPTY) {
    ORVEX_PARSE_CHECK_IN((flags & TFHD_DEFAULT_SAMPLE_DURATION) &&
                             "duration-is-empty requires default-sample-duration",
                         function);
  }
  stated_base_t stated;
  if (flags & TFHD_BASE_DATA_OFFSET) {
    uint64_t const base = tfhd.get_base_data_offset();
    data_start_distance = 0;
    if (!self_contained()) {
      sample.pos_ = base;
    } else {
      // In the scan's offsets, modulo 2^64: run_start refuses a run that
      // lies before the bytes the scan holds before a position is used.
      sample.pos_ = base - report.input_start_ + report.scanned_start_;
      stated = {true, base};
    }
  }
  return stated;
}

// The runs of the fragment's other tracks (their samples are not loaded),
// placed as the loaded track's are (`apply_tfhd`, `run_start`), each track
// from its trex defaults; no record is made, so a run of many samples of
// the default size costs one step.
void add_other_runs(runs_extent_t& extent, moof_i const& moof, uint64_t moof_pos, uint32_t data_start_distance,
                    uint32_t track_id) {
  left_out_report_t const& report = extent.report;
  struct track_state_t {
    uint32_t id;
    sample_t sample;
    fragment_defaults_t defaults;
    uint32_t distance;
  };
  std::vector<track_state_t> tracks;
  for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
    traf_i const traf(*it);
    tfhd_i const tfhd(*traf.tfhd_);
    uint32_t const id = tfhd.get_track_id();
    if (id == track_id) continue;
    auto state = std::find_if(tracks.begin(), tracks.end(), [&](track_state_t const& t) { return t.id == id; });
    if (state == tracks.end()) {
      // A fragment of a track the movie lacks is damage (a track id
      // garbled), whose samples would be lost without a word.
      if (!extent.movie.has_track(id)) {
        throw exception(ORVEX_415, "moof box at offset " + std::to_string(report.in_input(moof_pos)) +
                                       ": a traf names track " + std::to_string(id) + ", which the movie lacks");
      }
      track_state_t fresh{id, sample_t(), fragment_defaults_t(), data_start_distance};
      fresh.sample.pos_ = moof_pos;
      fresh.sample.dts_ = 0;
      fresh.sample.sample_description_index_ = 1;
      fresh.defaults.default_sample_size_ = extent.movie.default_sample_size(id);
      state = tracks.insert(tracks.end(), fresh);
    }
    // Their data references are not read: data stated elsewhere count as
    // lying in the input, as they bound nothing there.
    stated_base_t const stated =
        apply_tfhd(tfhd, moof_pos, state->sample, state->defaults, state->distance, report, [] { return true; });
    uint64_t const traf_start = state->sample.pos_;
    bool first_run = true;
    for (box_iterator r = traf.trun_; r != traf.end(); r = traf.next(r, fourcc("trun")), first_run = false) {
      trun_i const trun(*r);
      uint64_t const pos = run_start(trun, traf_start, state->sample.pos_, state->distance, first_run, stated, report);
      uint64_t bytes = 0;
      if (trun.flags_ & TRUN_SAMPLE_SIZE) {
        uint8_t const* record = trun.records_;
        for (uint32_t i = 0; i != trun.size(); ++i, record += trun.stride_) bytes += read_32(record + trun.size_at_);
      } else {
        bytes = uint64_t{trun.size()} * state->defaults.default_sample_size_;
      }
      if (trun.size() != 0) extent.add(pos, bytes);
      state->sample.pos_ = sample_end(pos, bytes);
    }
  }
}

// get_samples_moof appending to `result`: the records of a whole track grow
// in one list instead of being copied fragment by fragment. With `extent`,
// the records' positions are left unchecked and every track's runs are
// gathered there. `charge` carries what the load's records cost so far.
uint64_t append_samples_moof(samples_t& result, mp4_process_context_t& context, trak_t const& trak,
                             moof_i const& moof, sample_t& sample, fragment_time_t& times, fragment_defaults_t& defaults,
                             uint32_t& data_start_distance, uint64_t data_limit, dref_t const* stored_dref,
                             runs_extent_t* extent = nullptr, record_charge_t* charge = nullptr,
                             bool* timed = nullptr) {
  left_out_report_t const no_report;
  left_out_report_t const& report = extent ? extent->report : no_report;
  char const* const function = "orvex::get_samples_moof";
  uint64_t const moof_pos = sample.pos_;
  uint64_t base = UINT64_MAX;
  uint32_t const track_id = trak.tkhd_.track_id_;
  if (extent) add_other_runs(*extent, moof, moof_pos, data_start_distance, track_id);
  for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
    traf_i const traf(*it);
    tfhd_i const tfhd(*traf.tfhd_);
    if (tfhd.get_track_id() != track_id) continue;
    minf_t const& minf = trak.mdia_.minf_;
    dref_t const& dref = stored_dref ? *stored_dref : minf.dref_;
    stated_base_t const stated = apply_tfhd(tfhd, moof_pos, sample, defaults, data_start_distance, report, [&] {
      uint32_t const dri = minf.stbl_.stsd_[sample.sample_description_index_]->data_reference_index_;
      return (dref[dri].flags_ & 1) != 0;
    });
    sample.dts_ = get_traf_decode_time(context, traf, sample, times.shift_);
    if (base == UINT64_MAX) {
      base = sample.dts_;
      if (timed) *timed = traf.tfdt_ != traf.end() || traf.tfxd_ != traf.end();
    }

    std::size_t const first_new = result.size();
    // The data reference of the fragment's description, as stored, says
    // whether the input's size bounds its samples.
    data_entry_t const* const reference = data_reference_of(minf, dref, sample.sample_description_index_);
    bool const in_input = reference == nullptr || (reference->flags_ & 1) != 0;
    uint64_t const limit = in_input ? data_limit : UINT64_MAX;
    add_traf_records(result, traf, sample, defaults, trak.mdia_.hdlr_.handler_type_, data_start_distance, limit,
                     extent ? UINT64_MAX : limit, stated, report, charge);
    // The track fragment's records: the ones just appended.
    auto const records = result.begin() + static_cast<std::ptrdiff_t>(first_new);
    uint32_t const n = static_cast<uint32_t>(result.size() - first_new);
    times.add(result, first_new, "trun");
    // A track fragment without samples still moves the running time (its
    // tfdt).
    if (n == 0) times.add_empty(sample.dts_);
    if (extent && in_input) extent->add(records, result.end());
    if (traf.subs_ != traf.end()) read_subs(*traf.subs_, result.data() + first_new, 0, n);

    if (traf.saiz_ != traf.end() && traf.saio_ != traf.end()) {
      sample_aux_i const sample_aux(*traf.saio_, *traf.saiz_);
      ORVEX_MEDIA_CHECK(sample_aux.samples_ <= n, "saiz box: " + std::to_string(sample_aux.samples_) +
                                                      " sample sizes, for a track fragment of only " +
                                                      std::to_string(n) + " samples");
      set_sample_aux_info(sample_aux, records, result.end(), moof_pos);
    } else if (traf.senc_ != traf.end()) {
      box_t const senc_box = *traf.senc_;
      senc_i const view(senc_box, 8);
      senc_i const* const senc_ = &view;
      if (senc_->size() != 0) {
        ORVEX_PARSE_CHECK_IN(senc_->size() == n && "Invalid senc box", function);
        // Where the senc payload lies in the input.
        uint64_t const payload_pos = moof_pos + 8 + it.offset_ + (*it).preamble() + traf.senc_.offset_ +
                                     senc_box.preamble() + (box_type(senc_box) == fourcc("uuid") ? 16 : 0);
        uint64_t offset_ = 8;
        for (uint32_t j = 0; j != n; ++j) {
          uint64_t size = 8;
          if (senc_->flags_ & SENC_USE_SUBSAMPLE_ENCRYPTION) {
            ORVEX_PARSE_CHECK_IN(10 <= senc_->size_ - offset_ && "Invalid senc box", function);
            size += 2 + 6 * uint64_t(read_16(senc_->data_ + offset_ + 8));
          }
          ORVEX_PARSE_CHECK_IN(size <= senc_->size_ - offset_, function);
          records[j].aux_pos_ = payload_pos + offset_;
          records[j].aux_size_ = static_cast<uint32_t>(size);
          offset_ += size;
        }
        ORVEX_PARSE_CHECK_IN(offset_ == senc_->size_ && "Invalid senc box", function);
      }
    }
  }
  return base;
}

}  // namespace

std::pair<uint64_t, samples_t> get_samples_moof(mp4_process_context_t& context, trak_t const& trak,
                                                moof_i const& moof, sample_t& sample, fragment_defaults_t& defaults,
                                                uint32_t& data_start_distance, uint64_t data_limit,
                                                dref_t const* stored_dref) {
  samples_t result;
  fragment_time_t times;
  uint64_t const base = append_samples_moof(result, context, trak, moof, sample, times, defaults,
                                            data_start_distance, data_limit, stored_dref);
  return {base, std::move(result)};
}

bool box_header_at(mp4_scanner_t const& scanner, uint64_t offset) {
  if (offset >= scanner.filesize_ || scanner.filesize_ - offset < 8) return false;
  mp4_scanner_t::const_iterator const it(&scanner, offset);
  uint32_t type = 0;
  scanner.ends_inside(it, &type);
  for (int shift = 0; shift != 32; shift += 8) {
    char const c = static_cast<char>(type >> shift);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ') return false;
  }
  try {
    (void)*it;  // refuses a size below the header's
  } catch (exception const&) {
    return false;
  }
  return true;
}

namespace {

// Boxes that stand only at the top level of a file: met among a moof's
// boxes, one shows where the moof really ended.
bool top_level_only(uint32_t type) {
  switch (type) {
    case fourcc("ftyp"): case fourcc("moov"): case fourcc("moof"): case fourcc("mdat"): case fourcc("mfra"):
    case fourcc("mfro"): case fourcc("styp"): case fourcc("sidx"): case fourcc("ssix"): case fourcc("emsg"):
    case fourcc("prft"):
      return true;
    default:
      return false;
  }
}

// A moof the input ends inside is cut off when its boxes run on to the
// input's end. Boxes that end before it, at a box of the file's own, show
// a damaged size: ORVEX_415. So do they in a moof that claims the bytes to
// the end.
void check_cut_moof(mp4_scanner_t const& scanner, mp4_scanner_t::const_iterator const& moof,
                    left_out_report_t const& report) {
  uint64_t const filesize = scanner.filesize_;
  uint32_t type = 0;
  bool const cut = scanner.ends_inside(moof, &type);
  if (type == 0) return;  // its header is cut
  uint64_t at = moof.offset_ + moof->preamble_size_;
  while (at < filesize) {
    mp4_scanner_t::const_iterator const child(&scanner, at);
    bool const inside = scanner.ends_inside(child, &type);
    if (top_level_only(type)) {
      throw exception(ORVEX_415, "moof box at offset " + std::to_string(report.in_input(moof.offset_)) +
                                     (cut ? " runs past" : " claims the bytes to") +
                                     " the end of the input, but its boxes end at offset " +
                                     std::to_string(report.in_input(at)) + ", where a " + fourcc_to_string(type) +
                                     " box follows");
    }
    if (inside || child->size_ == 0) return;
    at += child->size_;
  }
}

// A box's header whose type is not of letters, digits and spaces (zeros,
// a size read from the middle of a box) shows that the walk left the
// boxes: a size before it is damaged.
void check_box_type(mp4_scanner_t const& scanner, mp4_scanner_t::const_iterator const& it,
                    left_out_report_t const& report) {
  uint32_t type = 0;
  if (scanner.ends_inside(it, &type) && type == 0) return;  // its header is cut
  for (int shift = 0; shift != 32; shift += 8) {
    char const c = static_cast<char>(type >> shift);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ') {
      throw exception(ORVEX_415, "no box at offset " + std::to_string(report.in_input(it.offset_)) +
                                     " between the fragments: a box size before it is damaged");
    }
  }
}

// A box that claims bytes to the input's end or past it (size 0, a size
// too large) holds what follows it: where those bytes from `from` on hold
// a whole movie fragment's header (a moof whose first box is an mfhd), the
// box's size is damaged, not a recording cut off inside it. So is a box
// that leads a fragment, media data past their fragment's samples or
// another box after a moof (`to`, the end of what is looked at), whose
// bytes hold one: its size ran past whole boxes after it. Read a window
// (a request over HTTP) at a time, up to the first such header.
void check_claimed_bytes(mp4_scanner_t const& scanner, uint64_t box_at, uint64_t from,
                         left_out_report_t const& report, uint64_t to = UINT64_MAX) {
  constexpr uint64_t window = uint64_t{1} << 20;
  constexpr std::size_t signature = fragment_header_bytes;
  uint64_t const filesize = std::min(scanner.filesize_, to);
  if (from >= filesize || filesize - from < signature) return;
  buckets_ptr_t const rest = buckets_clone(scanner.buckets_.get());
  buckets_ptr_t const before = buckets_split(rest.get(), from);
  std::vector<uint8_t> bytes;  // the window, after the tail of the one before
  for (uint64_t at = from; at < filesize;) {
    uint64_t const n = std::min(window, filesize - at);
    uint64_t const start = at - bytes.size();  // input offset of bytes[0]
    if (to == UINT64_MAX) {
      buckets_ptr_t const piece = buckets_split(rest.get(), n);
      uint8_t const* const data = buckets_flatten(piece.get());
      bytes.insert(bytes.end(), data, data + n);
    } else {
      // A few bytes of a box: only they are read, not the range around them.
      bytes.resize(bytes.size() + n);
      scanner.read_bytes(at, n, bytes.data() + bytes.size() - n);
    }
    at += n;
    std::size_t const p = fragment_header_in(bytes.data(), bytes.size());
    if (p != bytes.size()) {
      mp4_scanner_t::const_iterator const box(&scanner, box_at);
      std::string const claim =
          to == UINT64_MAX ? " claims the bytes to the end of the input" : " runs past the boxes after it";
      throw exception(ORVEX_415, fourcc_to_string(box->type_) + " box at offset " +
                                     std::to_string(report.in_input(box_at)) + claim +
                                     ", but a moof box starts inside it at offset " +
                                     std::to_string(report.in_input(start + p)));
    }
    bytes.erase(bytes.begin(), bytes.end() - std::min<std::ptrdiff_t>(signature - 1, std::ptrdiff_t(bytes.size())));
  }
}

// Media data that no moof describes: the moof before them is damaged.
[[noreturn]] void undescribed_mdat(uint64_t offset, left_out_report_t const& report) {
  throw exception(ORVEX_415, "mdat box at offset " + std::to_string(report.in_input(offset)) +
                                 " holds no sample that a moof names");
}

// The boxes of a fragment after its moof, up to the next fragment or the
// first box the input ends inside.
struct after_moof_t {
  struct box_t {
    uint64_t at, payload, end;
  };
  mp4_scanner_t::const_iterator next;  // where the walk goes on
  bool media_data = false;
  bool box_cut = false;                // the input ends inside a box of them
  uint64_t to_the_end = UINT64_MAX;    // a box of size 0 among them
  std::vector<box_t> mdats;            // for the runs to be judged against
  std::vector<box_t> others;           // the whole boxes of other kinds, but an index
  uint64_t index_bytes = 0;            // of whole mfra boxes among them
};

after_moof_t walk_after_moof(mp4_scanner_t const& scanner, mp4_scanner_t::const_iterator after,
                             fragment_starts_t& starts, left_out_report_t const& report) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  after_moof_t found;
  for (; after != last; ++after) {
    uint32_t type = 0;
    if (scanner.ends_inside(after, &type)) {
      // The next fragment's first box is judged with that fragment.
      found.box_cut = !starts_chunk(type);
      break;
    }
    if (starts_chunk(after->type_)) break;
    check_box_type(scanner, after, report);
    // A box that ends where the input does claims what is left as one of
    // size 0 does; but for a trailing index, which ends a file so and is
    // judged as an index (its bytes are not read again here).
    if (after->size_ == 0 || (after->size_ == scanner.filesize_ - after.offset_ && after->type_ != fourcc("mfra")))
      found.to_the_end = after.offset_;
    // A stream drops its index: it holds no bytes of the fragment's.
    if (after->type_ == fourcc("mfra")) found.index_bytes += after->size_;
    uint64_t const end = after->size_ == 0 ? scanner.filesize_ : after.offset_ + after->size_;
    if (after->type_ == fourcc("mdat")) {
      found.media_data = true;
      found.mdats.push_back({after.offset_, after.offset_ + after->preamble_size_, end});
    } else if (after->type_ != fourcc("mfra")) {
      found.others.push_back({after.offset_, after.offset_ + after->preamble_size_, end});
    }
    starts.box(report.in_input(after.offset_), after->type_);
  }
  found.next = after;
  return found;
}

// A fragment that starts before the one before it, or where it started
// though that one lasted (one repeated), is damage, not more of the
// recording; so is one that starts more than halfway back into the one
// before (durations damaged there: writers' rounding overlaps by a tick).
void check_fragment_time(fragment_time_t& previous, uint64_t start, uint64_t end, uint64_t moof_at,
                         left_out_report_t const& report) {
  if (previous.start_ != UINT64_MAX && start >= previous.start_ && start < previous.end_ &&
      previous.end_ - start > (previous.end_ - previous.start_) / 2) {
    throw exception(ORVEX_415, "moof box at offset " + std::to_string(report.in_input(moof_at)) +
                                   ": its decode time " + std::to_string(start) +
                                   " lies before the end of the fragment before (" + std::to_string(previous.end_) +
                                   "): a sample duration there is damaged");
  }
  if (previous.start_ != UINT64_MAX &&
      (start < previous.start_ || (start == previous.start_ && previous.end_ != previous.start_))) {
    throw exception(ORVEX_415, "moof box at offset " + std::to_string(report.in_input(moof_at)) +
                                   ": its decode time " + std::to_string(start) +
                                   " goes back (the fragment before starts at " + std::to_string(previous.start_) +
                                   ")");
  }
  previous.start_ = start;
  previous.end_ = end;
}

// judge_fragment_data's answer for a fragment whose data run past the end.
constexpr uint64_t fragment_cut = UINT64_MAX - 1;

// Judges a fragment's runs (`extent`, every track's) against the media data
// after its moof (which ends at `moof_end`) and the input's end: damage
// throws; a fragment cut off gives fragment_cut; else where the input's end
// leaves the rest out after the fragment (UINT64_MAX: nowhere).
uint64_t judge_fragment_data(mp4_scanner_t const& scanner, uint64_t moof_end, runs_extent_t const& extent,
                             after_moof_t const& after, left_out_report_t const& report) {
  uint64_t const filesize = scanner.filesize_;
  uint64_t const data_end = std::max(moof_end, extent.end);
  std::vector<after_moof_t::box_t> const& mdats = after.mdats;
  // Media data after the moof are its runs' (an mdat may be padded after
  // them): media data after a moof that names no sample, past the end of
  // runs that begin in the first mdat, or whose first bytes no run names,
  // show a moof that lost a part (or a moof lost whole before them).
  bool const runs_in_mdat =
      !mdats.empty() && extent.begin >= mdats.front().payload && extent.begin < mdats.front().end;
  for (after_moof_t::box_t const& mdat : mdats) {
    if (mdat.payload != mdat.end && (extent.end == 0 || (runs_in_mdat && mdat.at >= data_end))) {
      undescribed_mdat(mdat.at, report);
    }
  }
  if (!mdats.empty() && extent.begin > mdats.front().payload && extent.begin < mdats.front().end) {
    throw exception(ORVEX_415, "mdat box at offset " + std::to_string(report.in_input(mdats.front().at)) + " holds " +
                                   std::to_string(extent.begin - mdats.front().payload) +
                                   " bytes before the first sample that a run of its moof names");
  }
  if (data_end > filesize) {
    // Its data run past the end: cut off, unless whole boxes follow the
    // fragment.
    bool const may_be_cut = after.box_cut || (after.next == scanner.end() && !after.media_data);
    ORVEX_TABLE_CHECK(may_be_cut && "Sample data beyond the end of the input", "orvex::load_sample_info");
    return fragment_cut;
  }
  // Media data past the fragment's samples, and the other boxes after its
  // moof (free space, user data), hold no fragment: a moof among their
  // first bytes there shows a size that ran past whole fragments, which the
  // walk would otherwise pass over (and the input's end, met inside a later
  // box, take for a recording cut off).
  auto const look_inside = [&](after_moof_t::box_t const& box, uint64_t from) {
    if (box.end <= filesize && from < box.end && box.at != after.to_the_end) {
      check_claimed_bytes(scanner, box.at, from, report, std::min(box.end, from + bytes_looked_at_for_a_fragment));
    }
  };
  for (after_moof_t::box_t const& mdat : mdats) look_inside(mdat, std::max(mdat.payload, data_end));
  for (after_moof_t::box_t const& other : after.others) look_inside(other, other.payload);
  uint64_t const box_at = after.next.offset_;
  if (after.box_cut && box_at >= data_end) {
    // A box cut short after the fragment's data.
    check_claimed_bytes(scanner, box_at, box_at + 8, report);
    return box_at;
  }
  if (after.box_cut) {
    // The box holding the data (its mdat) claims more than the input holds,
    // but the data are whole: what follows them is read as the next box,
    // and a box there shows a damaged size.
    if (data_end != filesize && box_header_at(scanner, data_end)) {
      throw exception(ORVEX_415, fourcc_to_string(mp4_scanner_t::const_iterator(&scanner, box_at)->type_) +
                                     " box at offset " + std::to_string(report.in_input(box_at)) +
                                     " runs past the end of the input, but a box follows its samples at offset " +
                                     std::to_string(report.in_input(data_end)));
    }
    check_claimed_bytes(scanner, box_at, data_end, report);
    return data_end != filesize ? data_end : UINT64_MAX;
  }
  if (after.to_the_end != UINT64_MAX) {
    mp4_scanner_t::const_iterator const box(&scanner, after.to_the_end);
    uint64_t const payload = after.to_the_end + box->preamble_size_;
    check_claimed_bytes(scanner, after.to_the_end,
                        box->type_ == fourcc("mdat") ? std::max(data_end, payload) : payload, report);
  }
  return UINT64_MAX;
}

}  // namespace

// ------------------------------------------------------------- the walk

struct fragment_walk_t::state_t {
  state_t(mp4_process_context_t& context_, mp4_scanner_t const& scanner_, trak_t const& trak_,
          dref_t const& stored_dref_, movie_defaults_t& movie_, std::vector<fragment_range_t> const& ranges_,
          fragment_resume_t const& at, fragment_time_t& previous_, left_out_report_t const& report_,
          uint64_t movie_records_)
      : context(context_),
        scanner(scanner_),
        trak(trak_),
        stored_dref(stored_dref_),
        movie(movie_),
        ranges(ranges_),
        previous(previous_),
        report(report_),
        last(scanner_.end()),
        range(at.range_),
        it(range < ranges_.size() ? mp4_scanner_t::const_iterator(&scanner_, at.offset_) : last),
        sample(at.sample_),
        movie_records(movie_records_),
        fragment_seen(at.fragment_seen_),
        progress(context_, total_bytes(ranges_)) {
    charge.made = movie_records + at.records_before_;
  }
  ~state_t() {
    if (!ranges.empty()) progress.update(done, true);
  }

  static uint64_t total_bytes(std::vector<fragment_range_t> const& ranges) {
    uint64_t total = 0;
    for (fragment_range_t const& range : ranges) total += range.size_;
    return total;
  }
  uint64_t range_end() const { return ranges[range].pos_ + ranges[range].size_; }

  mp4_process_context_t& context;
  mp4_scanner_t const& scanner;
  trak_t const& trak;
  dref_t const& stored_dref;
  movie_defaults_t& movie;
  std::vector<fragment_range_t> const& ranges;
  fragment_time_t& previous;
  left_out_report_t const report;
  mp4_scanner_t::const_iterator const last;
  std::size_t range;                  // the range being walked
  mp4_scanner_t::const_iterator it;  // the walk's next box
  sample_t sample;                    // the running sample
  uint64_t const movie_records;
  record_charge_t charge;
  fragment_starts_t starts;
  uint64_t incomplete = UINT64_MAX;
  bool fragment_seen;  // a moof was met: boxes after it are judged as the fragments'
  progress_meter_t progress;
  uint64_t done = 0;  // bytes of the fragments' boxes met
};

fragment_walk_t::fragment_walk_t(mp4_process_context_t& context, mp4_scanner_t const& scanner, trak_t const& trak,
                                 dref_t const& stored_dref, movie_defaults_t& movie,
                                 std::vector<fragment_range_t> const& ranges, fragment_resume_t const& at,
                                 fragment_time_t& previous, left_out_report_t const& report, uint64_t movie_records)
    : state_(std::make_unique<state_t>(context, scanner, trak, stored_dref, movie, ranges, at, previous, report,
                                       movie_records)) {}

fragment_walk_t::~fragment_walk_t() = default;

bool fragment_walk_t::to_fragment() {
  state_t& w = *state_;
  mp4_scanner_t const& scanner = w.scanner;
  while (w.incomplete == UINT64_MAX && w.range < w.ranges.size()) {
    for (; w.it != w.last && w.it.offset_ < w.range_end(); ++w.it) {
      // Boxes before the next fragment (the movie box's media data, an
      // index); one the input ends inside follows every whole fragment,
      // unless it starts the next.
      uint32_t type = 0;
      bool const cut = scanner.ends_inside(w.it, &type);
      if (cut && !starts_chunk(type)) {
        if (type != 0) check_claimed_bytes(scanner, w.it.offset_, w.it.offset_ + 8, w.report);
        w.incomplete = w.it.offset_;
        return false;
      }
      if (cut || starts_chunk(w.it->type_)) return true;
      if (w.fragment_seen) check_box_type(scanner, w.it, w.report);
      // The movie box's own media data, which end where the input does, are
      // the movie box's to describe, and a trailing index is judged as one.
      uint64_t const payload = w.it.offset_ + w.it->preamble_size_;
      if (w.it->size_ == 0 || (w.it->size_ == scanner.filesize_ - w.it.offset_ && w.it->type_ != fourcc("mdat") &&
                               w.it->type_ != fourcc("mfra"))) {
        check_claimed_bytes(scanner, w.it.offset_, payload, w.report);
      } else if (!w.fragment_seen && w.it->type_ != fourcc("mdat") && w.it->type_ != fourcc("mfra") &&
                 w.it->type_ != fourcc("moov")) {
        // Nor does a box before the fragments (free space, their index)
        // hold one: its first bytes are looked at, as a stream's are.
        check_claimed_bytes(scanner, w.it.offset_, payload, w.report,
                            std::min(w.it.offset_ + w.it->size_, payload + bytes_looked_at_for_a_fragment));
      }
      // The movie box's own media data precede the fragments.
      if (w.it->type_ == fourcc("mdat") && w.fragment_seen) undescribed_mdat(w.it.offset_, w.report);
      w.starts.box(w.report.in_input(w.it.offset_), w.it->type_);
    }
    if (++w.range < w.ranges.size()) w.it = mp4_scanner_t::const_iterator(&scanner, w.ranges[w.range].pos_);
  }
  return false;
}

fragment_resume_t fragment_walk_t::here() const {
  state_t const& w = *state_;
  return fragment_resume_t{w.range, w.it.offset_, w.sample, w.previous, w.charge.made - w.movie_records,
                           w.fragment_seen};
}

fragment_walk_t::fragment_t fragment_walk_t::read(samples_t& samples) {
  state_t& w = *state_;
  mp4_scanner_t const& scanner = w.scanner;
  left_out_report_t const& report = w.report;
  fragment_t fragment;
  fragment.start = w.it.offset_;
  // The boxes that lead the fragment, up to its moof. Event messages are
  // passed over (no output carries them); the others are its reader's to
  // take, from `start` to `moof`.
  for (;; ++w.it) {
    // The input ends before the fragment's movie fragment box, or inside
    // one of its boxes.
    uint32_t type = 0;
    if (w.it == w.last || scanner.ends_inside(w.it, &type)) {
      // Only a movie box that declares fragments makes a fragment the input
      // ends inside one cut off, as a stream's chunk judges it where its
      // first box is cut.
      if (w.it != w.last && w.it.offset_ == fragment.start && type != 0 && !scanner.preamble().mvex_) {
        throw_box_beyond_input(type, w.it->size_, w.it->size_ - (scanner.filesize_ - w.it.offset_));
      }
      if (type == fourcc("moof")) {
        check_cut_moof(scanner, w.it, report);
      } else if (type != 0) {
        check_claimed_bytes(scanner, w.it.offset_, w.it.offset_ + 8, report);
      }
      fragment.cut = true;
      w.incomplete = fragment.start;
      return fragment;
    }
    ORVEX_CHECK_CODE(ORVEX_415, w.it.offset_ < w.range_end() && "moof box expected", "orvex::load_sample_info");
    w.done += w.it->size_;
    w.progress.update(w.done, false);
    type = w.it->type_;
    w.starts.box(report.in_input(w.it.offset_), type);
    if (type == fourcc("moof")) break;
    // A box that leads the fragment holds no moof: one there shows that its
    // size ran past whole boxes after it. Where it ends before the input
    // does, its first bytes are looked at only (a size run on past the
    // fragment after it holds that fragment's moof there; a long event
    // message is passed over unread).
    uint64_t const payload = w.it.offset_ + w.it->preamble_size_;
    bool const to_the_end = w.it->size_ == 0 || w.it->size_ == scanner.filesize_ - w.it.offset_;
    check_claimed_bytes(scanner, w.it.offset_, payload, report,
                        to_the_end ? UINT64_MAX : std::min(w.it.offset_ + w.it->size_, payload + bytes_looked_at_for_a_fragment));
  }
  mp4_scanner_t::const_iterator const moof_at = w.it;
  fragment.moof = moof_at.offset_;
  if (moof_at->size_ == 0 || moof_at->size_ == scanner.filesize_ - moof_at.offset_) {
    check_cut_moof(scanner, moof_at, report);
  }
  mp4_scanner_t::const_iterator next = moof_at;
  ++next;
  // The fragment's boxes after its moof, up to the next fragment or the
  // first box the input ends inside.
  w.fragment_seen = true;
  after_moof_t const after = walk_after_moof(scanner, next, w.starts, report);
  w.sample.pos_ = moof_at.offset_;
  buckets_ptr_t const moof_box = scanner.read_box(moof_at);
  moof_i const moof(moof_box.get());
  // The first run's data start past the moof and the next box's header.
  uint32_t distance = static_cast<uint32_t>(moof_at->size_);
  uint32_t next_type = 0;
  if (next != w.last && (!scanner.ends_inside(next, &next_type) || next_type != 0)) {
    distance += next->preamble_size_;
  }
  fragment_defaults_t defaults = w.movie.trex().second;
  std::size_t const samples_before = samples.size();
  // Positions are judged below, with the input's end; the records stay
  // bounded by the input's size.
  runs_extent_t extent{w.movie, report};
  // The fragment's own bytes back its records: up to the next fragment, or
  // all that arrived of it, as a stream's chunk holds them.
  uint64_t const fragment_end = after.next == w.last || after.box_cut ? scanner.filesize_ : after.next.offset_;
  w.charge.start_fragment(fragment_end - fragment.start - std::min(after.index_bytes, fragment_end - fragment.start));
  fragment.base = append_samples_moof(samples, w.context, w.trak, moof, w.sample, w.previous, defaults, distance,
                                      scanner.filesize_, &w.stored_dref, &extent, &w.charge, &fragment.timed);
  fragment.records = samples.size() - samples_before;
  if (fragment.records != 0 && std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(samples_before),
                                           samples.end(), [](sample_t const& s) { return s.size_ == 0; })) {
    fragment.empty = fragment.records;
  }
  if (fragment.records != 0) check_fragment_time(w.previous, fragment.base, w.sample.dts_, moof_at.offset_, report);
  uint64_t const left_out = judge_fragment_data(scanner, moof_at.offset_ + moof_at->size_, extent, after, report);
  if (left_out == fragment_cut) {
    samples.resize(samples_before);
    w.charge.made -= fragment.records;
    fragment.records = 0;
    fragment.base = UINT64_MAX;
    fragment.cut = true;
    w.incomplete = fragment.start;
    return fragment;
  }
  w.incomplete = left_out;
  w.it = after.next;
  return fragment;
}

uint64_t fragment_walk_t::incomplete() const { return state_->incomplete; }

fragment_starts_t const& fragment_walk_t::starts() const { return state_->starts; }

}  // namespace orvex
