// The samples of one fragment, or of a whole loaded track, with their data
// and auxiliary bytes in two bucket lists and the fragment-level records
// that travel with them; a track together with its loaded samples; and the
// append of one track's samples to another track's fragment.
#pragma once

#include "mp4_full_sample.hpp"
#include "mp4_io.hpp"
#include "mp4_optional.hpp"
#include "mp4_writer.hpp"
#include "output_bucket.hpp"

#include <cstdint>
#include <vector>

namespace orvex {

// Invariant: data_ holds exactly the sizes of the remaining samples, and
// aux_data_ their auxiliary sizes, concatenated in sample order. Samples are
// taken from the front by advancing first_ and splitting the byte lists;
// the positions pos_/aux_pos_ play no part in that.
struct fragment_samples_t {
  using samples_t = std::vector<sample_t>;
  using iterator = samples_t::iterator;
  using const_iterator = samples_t::const_iterator;

  // An empty fragment starting at that decode time (UINT64_MAX: none).
  explicit fragment_samples_t(uint64_t base_media_decode_time);
  // The lists must not be null; their sizes must match the samples'.
  fragment_samples_t(uint64_t base_media_decode_time, samples_t samples, buckets_ptr_t data,
                     buckets_ptr_t aux_data);
  fragment_samples_t(fragment_samples_t&& other) noexcept;
  fragment_samples_t& operator=(fragment_samples_t&& other) noexcept;
  ~fragment_samples_t();

  void swap(fragment_samples_t& other) noexcept;

  bool has_base_media_decode_time() const { return base_media_decode_time_ != UINT64_MAX; }
  uint64_t get_base_media_decode_time() const { return base_media_decode_time_; }

  // The remaining samples.
  iterator begin() { return samples_.begin() + first_; }
  iterator end() { return samples_.end(); }
  const_iterator begin() const { return samples_.begin() + first_; }
  const_iterator end() const { return samples_.end(); }
  bool empty() const { return first_ == samples_.size(); }
  std::size_t size() const { return samples_.size() - first_; }

  // The base plus the first remaining sample's composition offset.
  uint64_t get_start_time() const;
  // The sum of the remaining durations.
  uint64_t get_duration() const;
  uint64_t get_end_time() const;
  // Some remaining sample has a non-empty subsample list.
  bool has_subsamples() const;
  // The end of the run of remaining samples sharing the first one's
  // sample description index; end() when none remains.
  iterator sample_description_run_end();
  // The base becomes the first remaining sample's dts_ (unchanged when none).
  void update_base_media_decode_time();

  // Takes the remaining samples before `position` with their bytes into a
  // new fragment (based at their first decode time, with copies of the
  // event messages and producer reference times of their span; the event
  // messages move when it takes all that remains); this
  // fragment goes on from `position`, its base advanced by their duration.
  fragment_samples_t split(const_iterator position);
  // Appends the remaining samples and bytes of `src`; both need a base.
  void append(fragment_samples_t&& src);
  // Releases the records taken from the front: only the remaining ones stay
  // in memory, from samples_[0] on.
  void compact();

  uint64_t base_media_decode_time_;
  optional<ftyp_t> styp_;
  std::vector<prft_t> prfts_;  // ascending media time
  std::vector<emsg_t> emsgs_;  // ascending presentation_time_
  uint32_t first_;
  samples_t samples_;
  buckets_ptr_t data_;
  buckets_ptr_t aux_data_;
};

inline void swap(fragment_samples_t& a, fragment_samples_t& b) noexcept { a.swap(b); }

// A track with its loaded samples.
struct sample_table_t {
  sample_table_t(trak_t trak, fragment_samples_t fragment_samples);
  sample_table_t(sample_table_t&&) noexcept = default;
  sample_table_t& operator=(sample_table_t&&) noexcept = default;

  trak_t trak_;
  fragment_samples_t fragment_samples_;
};

void swap(sample_table_t& a, sample_table_t& b) noexcept;

// Appends the samples of src (a fragment of src_trak) to dst (of dst_trak),
// run by run of equal sample description index: each run's description and
// data reference are merged into dst_trak's tables and the run re-indexed.
// The media timescales must be equal. On failure the runs appended so far
// stay appended and dst_trak's tables keep what was added.
void fragment_samples_append(fragment_samples_t& dst, trak_t& dst_trak, fragment_samples_t&& src,
                             trak_t const& src_trak);

}  // namespace orvex
