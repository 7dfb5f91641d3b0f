/*
 * Keeps a fragment's samples as a vector read from position first_ on, with two bucket lists
 * holding their data and auxiliary bytes in sample order. split takes a front span off into a new
 * fragment and moves exactly that span's byte counts, so the lists stay in step with the records.
 * It also copies, or moves, the event messages and producer reference times of the span. append
 * splices another fragment's records and bytes onto the end. fragment_samples_append drives split
 * run by run, merging each run's description into the destination track before appending it.
 */
#include "mp4_fragment_reader.hpp"

#include "mp4_sample_entry.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace orvex {

fragment_samples_t::fragment_samples_t(uint64_t base_media_decode_time)
    : base_media_decode_time_(base_media_decode_time),
      first_(0),
      data_(buckets_create()),
      aux_data_(buckets_create()) {}

fragment_samples_t::fragment_samples_t(uint64_t base_media_decode_time, samples_t samples,
                                       buckets_ptr_t data, buckets_ptr_t aux_data)
    : base_media_decode_time_(base_media_decode_time),
      first_(0),
      samples_(std::move(samples)) {
  // Null lists are refused before they are moved into the members; samples_ has already been
  // filled.
  ORVEX_CHECK(data);
  ORVEX_CHECK(aux_data);
  // first_ is 32-bit; no real fragment comes near this.
  ORVEX_CHECK(samples_.size() <= UINT32_MAX);
  data_ = std::move(data);
  aux_data_ = std::move(aux_data);
}

fragment_samples_t::fragment_samples_t(fragment_samples_t&& other) noexcept
    : base_media_decode_time_(other.base_media_decode_time_),
      styp_(std::move(other.styp_)),
      prfts_(std::move(other.prfts_)),
      emsgs_(std::move(other.emsgs_)),
      first_(other.first_),
      samples_(std::move(other.samples_)),
      data_(std::move(other.data_)),
      aux_data_(std::move(other.aux_data_)) {
  // The source's read position is reset together with its moved-out members.
  other.first_ = 0;
}

fragment_samples_t& fragment_samples_t::operator=(fragment_samples_t&& other) noexcept {
  // Move-and-swap: the old contents end up in tmp and are released when it goes out of scope.
  fragment_samples_t tmp(std::move(other));
  swap(tmp);
  return *this;
}

fragment_samples_t::~fragment_samples_t() = default;

void fragment_samples_t::swap(fragment_samples_t& other) noexcept {
  using std::swap;
  swap(base_media_decode_time_, other.base_media_decode_time_);
  swap(styp_, other.styp_);
  swap(prfts_, other.prfts_);
  swap(emsgs_, other.emsgs_);
  swap(first_, other.first_);
  swap(samples_, other.samples_);
  swap(data_, other.data_);
  swap(aux_data_, other.aux_data_);
}

uint64_t fragment_samples_t::get_start_time() const {
  if (empty()) return base_media_decode_time_;
  // The offset is signed; going through int64_t lets a negative one wrap in unsigned arithmetic,
  // e.g. base 1000 with cto -20 gives 980.
  return base_media_decode_time_ + static_cast<uint64_t>(static_cast<int64_t>(begin()->cto_));
}

uint64_t fragment_samples_t::get_duration() const {
  uint64_t duration = 0;
  for (sample_t const& s : *this) duration += s.duration_;
  return duration;
}

uint64_t fragment_samples_t::get_end_time() const { return get_start_time() + get_duration(); }

bool fragment_samples_t::has_subsamples() const {
  return std::any_of(begin(), end(),
                     [](sample_t const& s) { return s.subsamples_ && !s.subsamples_->empty(); });
}

fragment_samples_t::iterator fragment_samples_t::sample_description_run_end() {
  if (empty()) return end();
  // Example: indices 1,1,2,1 give an iterator to the third sample; the later 1 is not part of the
  // run.
  uint32_t const index = begin()->sample_description_index_;
  return std::find_if(begin(), end(),
                      [index](sample_t const& s) { return s.sample_description_index_ != index; });
}

void fragment_samples_t::update_base_media_decode_time() {
  if (!empty()) base_media_decode_time_ = begin()->dts_;
}

namespace {

// Copies of the records whose time lies in [d, e); the list is ordered by
// that time.
template <typename T, typename Time>
std::vector<T> copy_span(std::vector<T> const& list, uint64_t d, uint64_t e, Time time) {
  // Starting the second search at first keeps last at or after first, so a span with e below d
  // comes out empty.
  auto const before = [&](T const& x, uint64_t t) { return time(x) < t; };
  auto const first = std::lower_bound(list.begin(), list.end(), d, before);
  auto const last = std::lower_bound(first, list.end(), e, before);
  return std::vector<T>(first, last);
}

// The records whose time lies in [d, e), moved out of the list.
template <typename T, typename Time>
std::vector<T> take_span(std::vector<T>& list, uint64_t d, uint64_t e, Time time) {
  auto const before = [&](T const& x, uint64_t t) { return time(x) < t; };
  auto const first = std::lower_bound(list.begin(), list.end(), d, before);
  auto const last = std::lower_bound(first, list.end(), e, before);
  // The taken records are moved out, then their moved-from slots are erased, so the list keeps
  // only the other records.
  std::vector<T> taken(std::make_move_iterator(first), std::make_move_iterator(last));
  list.erase(first, last);
  return taken;
}

}  // namespace

fragment_samples_t fragment_samples_t::split(const_iterator position) {
  const_iterator const first = begin();
  ORVEX_CHECK(position >= first && position <= end());
  // Taking nothing leaves this fragment as it is and returns an empty one at the current base.
  if (position == first) return fragment_samples_t(base_media_decode_time_);

  uint64_t duration = 0;
  uint64_t size = 0;
  uint64_t aux_size = 0;
  // The sizes are summed so that exactly the taken samples' bytes can be moved off the front of
  // each list.
  for (const_iterator it = first; it != position; ++it) {
    duration += it->duration_;
    size += it->size_;
    aux_size += it->aux_size_;
  }
  sample_t const& last = *std::prev(position);
  // The span is in decode time from the first taken sample's own dts, e.g. dts 100 and 110, each
  // lasting 10, give [100, 120).
  uint64_t const d = first->dts_;
  // A span that would wrap past the end of time is taken as empty.
  uint64_t const e = std::max(d, last.dts_ + last.duration_);

  fragment_samples_t result(d, samples_t(), buckets_create(), buckets_create());
  auto const emsg_time = [](emsg_t const& m) { return m.presentation_time_; };
  if (position == end()) {
    // Nothing remains to present the span's messages: they move rather
    // than being copied, their texts and data held once.
    result.emsgs_ = take_span(emsgs_, d, e, emsg_time);
  } else {
    result.emsgs_ = copy_span(emsgs_, d, e, emsg_time);
  }
  result.prfts_ = copy_span(prfts_, d, e, [](prft_t const& p) { return p.media_time_; });

  if (position == end()) {
    // Taking all that remains moves the records instead of copying them.
    samples_.erase(samples_.begin(), samples_.begin() + first_);
    result.samples_.swap(samples_);
    first_ = 0;
  } else {
    result.samples_.assign(first, position);
    // The taken records stay in memory until compact.
    first_ += static_cast<uint32_t>(position - first);
  }
  // The base moves by the summed durations, not to the next sample's dts.
  base_media_decode_time_ += duration;
  // Moving exactly `size` bytes keeps the invariant that data_ holds only the remaining samples'
  // bytes.
  buckets_move(data_.get(), size, result.data_.get());
  buckets_move(aux_data_.get(), aux_size, result.aux_data_.get());
  return result;
}

void fragment_samples_t::append(fragment_samples_t&& src) {
  ORVEX_CHECK(src.has_base_media_decode_time());
  ORVEX_CHECK(has_base_media_decode_time());
  // The total must still fit the 32-bit first_.
  ORVEX_CHECK(src.size() <= UINT32_MAX - samples_.size());

  prfts_.insert(prfts_.end(), src.prfts_.begin(), src.prfts_.end());
  sort_unique_prfts(prfts_);
  emsgs_.insert(emsgs_.end(), std::make_move_iterator(src.emsgs_.begin()),
                std::make_move_iterator(src.emsgs_.end()));
  if (samples_.empty()) {
    // Appending to no records at all takes src's records as they are.
    samples_.swap(src.samples_);
    first_ = src.first_;
  } else {
    samples_.insert(samples_.end(), std::make_move_iterator(src.begin()),
                    std::make_move_iterator(src.end()));
  }
  // The bytes are spliced, not copied; all of src's bytes go, matching its remaining records
  // alone.
  bucket_list_splice(splice_source(src.data_.get()), splice_target(data_.get()));
  bucket_list_splice(splice_source(src.aux_data_.get()), splice_target(aux_data_.get()));
  src.emsgs_.clear();
  // src is left empty either way: first_ equals its vector's size, 0 after the swap or the full
  // count after the moves.
  src.first_ = static_cast<uint32_t>(src.samples_.size());
}

void fragment_samples_t::compact() {
  if (first_ == 0) return;
  // The remaining records are moved into a new vector; the swap releases the old one with its
  // taken front.
  samples_t(std::make_move_iterator(begin()), std::make_move_iterator(end())).swap(samples_);
  first_ = 0;
}

sample_table_t::sample_table_t(trak_t trak, fragment_samples_t fragment_samples)
    : trak_(std::move(trak)), fragment_samples_(std::move(fragment_samples)) {}

void swap(sample_table_t& a, sample_table_t& b) noexcept {
  // The tracks are exchanged by moves through a temporary; the fragments use their member swap.
  trak_t tmp(std::move(a.trak_));
  a.trak_ = std::move(b.trak_);
  b.trak_ = std::move(tmp);
  a.fragment_samples_.swap(b.fragment_samples_);
}

void fragment_samples_append(fragment_samples_t& dst, trak_t& dst_trak, fragment_samples_t&& src,
                             trak_t const& src_trak) {
  // Sample times are carried over unchanged, so both tracks must count ticks alike.
  ORVEX_CHECK(src_trak.mdia_.mdhd_.timescale_ == dst_trak.mdia_.mdhd_.timescale_);
  uint32_t const handler_type = dst_trak.mdia_.hdlr_.handler_type_;
  while (!src.empty()) {
    // Each turn takes the leading run of one description index off src, so src shrinks and the
    // loop ends.
    fragment_samples_t run = src.split(src.sample_description_run_end());
    std::shared_ptr<sample_entry_t> const& entry =
        src_trak.mdia_.minf_.stbl_.stsd_[run.begin()->sample_description_index_];
    data_entry_t dref = src_trak.mdia_.minf_.dref_[entry->data_reference_index_];
    // ISO BMFF flag bit 0 marks data in the same file; when it is clear, the location must be an
    // absolute path.
    if ((dref.flags_ & 1) == 0) ORVEX_CHECK(dref.location_.is_path_absolute());
    // The returned index is the reference's place in dst_trak's data reference table.
    uint32_t const v = dst_trak.mdia_.minf_.dref_.insert(dref);
    std::shared_ptr<sample_entry_t> clone(entry->clone());
    clone->data_reference_index_ = v;
    // merge yields the description's index in dst_trak's table; every sample of the run is
    // renumbered to it before the append.
    uint32_t const k = dst_trak.mdia_.minf_.stbl_.stsd_.merge(handler_type, clone);
    for (sample_t& s : run) s.sample_description_index_ = k;
    dst.append(std::move(run));
  }
}

}  // namespace orvex
