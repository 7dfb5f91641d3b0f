// One sample's record: the metadata of a sample whose bytes are held
// elsewhere (`sample_t`), and a sample that carries its own bytes
// (`full_sample_t`), the unit every pipeline stage hands to the next. Also
// the ISO sample-flag words that the samples the system generates carry.
#pragma once

#include "mp4_io.hpp"
#include "mp4_optional.hpp"
#include "output_bucket.hpp"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvex {

using subsamples_t = std::vector<subs_t::subsample_t>;

// A sample's sub-sample list: absent, or present and possibly empty. The
// list is never changed in place, so records that carry the same list (a
// subs entry repeats for the samples after it, a record is copied into its
// full sample) share one copy: what the lists cost stays bounded by the
// input, not by the input times the samples. Assigning a list replaces it.
// One pointer wide, as a whole track holds one per sample: the count of
// holders sits beside the list (atomic, as a table may be handed to
// another thread).
class shared_subsamples_t {
 public:
  shared_subsamples_t() noexcept = default;
  shared_subsamples_t(subsamples_t list) : node_(new node_t{{1}, std::move(list)}) {}
  shared_subsamples_t(optional<subsamples_t> list) {
    if (list) node_ = new node_t{{1}, std::move(*list)};
  }
  shared_subsamples_t(shared_subsamples_t const& other) noexcept : node_(other.node_) { hold(); }
  shared_subsamples_t(shared_subsamples_t&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  shared_subsamples_t& operator=(shared_subsamples_t other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~shared_subsamples_t() { release(); }

  bool has_value() const noexcept { return node_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // Reading an absent list is a failed check, as for an empty optional.
  subsamples_t const& operator*() const {
    ORVEX_CHECK_IN(node_ != nullptr, "orvex::shared_subsamples_t::operator *");
    return node_->list_;
  }
  subsamples_t const* operator->() const { return &**this; }
  void reset() noexcept {
    release();
    node_ = nullptr;
  }

 private:
  struct node_t {
    std::atomic<uint64_t> holders_;
    subsamples_t const list_;
  };
  void hold() noexcept {
    if (node_) node_->holders_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (node_ && node_->holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  }

  node_t* node_ = nullptr;
};

// Sample flags as in ISO/IEC 14496-12: is_leading (27-26), depends_on
// (25-24), is_depended_on (23-22), has_redundancy (21-20), padding (19-17),
// non-sync (16), degradation priority (15-0).
inline constexpr uint32_t SAMPLE_FLAGS_NON_SYNC = 0x00010000;

// Audio, text and other samples that depend on nothing and nothing on them.
inline constexpr uint32_t SAMPLE_FLAGS_NON_VIDEO = 0x02800040;
// Intra-coded video samples: depend on nothing, others depend on them.
inline constexpr uint32_t SAMPLE_FLAGS_I = 0x02400040;
// Predicted and bi-predicted video samples share one word.
inline constexpr uint32_t SAMPLE_FLAGS_P = 0x010100C0;
inline constexpr uint32_t SAMPLE_FLAGS_B = 0x010100C0;

// Indexed 0 non-video, 1 I, 2 P, 3 B.
inline constexpr uint32_t sample_flags_table[4] = {SAMPLE_FLAGS_NON_VIDEO, SAMPLE_FLAGS_I,
                                                   SAMPLE_FLAGS_P, SAMPLE_FLAGS_B};

inline constexpr bool is_sync_sample_flags(uint32_t flags) {
  return (flags & SAMPLE_FLAGS_NON_SYNC) == 0;
}

// The metadata of one sample in a list whose bytes lie in bucket lists.
// A whole track's table holds one per sample: the members are ordered so
// that no padding lies between them.
struct sample_t {
  uint64_t dts_ = 0;       // decode time, media timescale, absolute
  uint32_t duration_ = 0;  // media timescale
  int32_t cto_ = 0;        // presentation time = dts_ + cto_ (sign-extended)
  uint32_t sample_description_index_ = 0;  // 1-based
  uint32_t size_ = 0;
  // Loaded from a file: the offset in the resource of the sample's data
  // reference; collected into a fragment: the offset in its data list.
  uint64_t pos_ = 0;
  uint32_t flags_ = 0;
  uint32_t aux_size_ = 0;  // 0: none
  uint64_t aux_pos_ = 0;   // the auxiliary (encryption) bytes, as pos_
  shared_subsamples_t subsamples_;

  bool is_sync_sample() const { return is_sync_sample_flags(flags_); }
  // dts_ + cto_ with the offset sign-extended, in unsigned arithmetic.
  uint64_t pts() const { return dts_ + static_cast<uint64_t>(static_cast<int64_t>(cto_)); }
};
static_assert(sizeof(sample_t) == 56, "a long track's table holds one record per sample");

// A sample with its own bytes. Both lists are always present (possibly
// empty) on a sample that has not been moved from. Moved, never copied.
struct full_sample_t {
  // The two lists must not be null (checks "data" and "aux_data").
  full_sample_t(uint32_t duration, int32_t cto, uint32_t sample_description_index,
                uint32_t flags, shared_subsamples_t subsamples, buckets_ptr_t data,
                buckets_ptr_t aux_data);
  full_sample_t(full_sample_t&&) noexcept = default;
  full_sample_t& operator=(full_sample_t&&) noexcept = default;

  bool is_sync_sample() const { return is_sync_sample_flags(flags_); }

  // Moves the data (or auxiliary) list out and leaves a new empty one.
  buckets_ptr_t take_data();
  buckets_ptr_t take_aux_data();

  uint32_t duration_;
  int32_t cto_;
  uint32_t sample_description_index_;
  uint32_t flags_;
  shared_subsamples_t subsamples_;
  buckets_ptr_t data_;      // exactly the sample's data bytes
  buckets_ptr_t aux_data_;  // exactly its auxiliary bytes
};

// The full sample of a record, its bytes split off the fronts of the two
// lists (size_ from data, aux_size_ from aux); a size of 0 takes nothing and
// gives an empty list. Fewer bytes than a size fail as buckets_split does.
full_sample_t take_full_sample(sample_t const& sample, buckets_t* data, buckets_t* aux_data);

}  // namespace orvex
