#include "mp4_sample_source.hpp"

#include "mp4_chunk_stream.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"

#include <limits>
#include <memory>
#include <utility>

namespace orvex {

namespace {

// The samples of a loaded table. Handing a sample out advances only the
// cursor; its bytes come off the fronts of the fragment's two lists, which
// therefore always start with the cursor's sample.
class fragment_samples_source_t final : public sample_source_t {
 public:
  fragment_samples_source_t(trak_t trak, fragment_samples_t fragment_samples)
      : trak_(std::move(trak)),
        fragment_samples_(std::move(fragment_samples)),
        cursor_(fragment_samples_.first_) {}

  trak_t const& trak() const override { return trak_; }

  uint64_t get_base_media_decode_time() const override {
    return fragment_samples_.get_base_media_decode_time();
  }

  optional<full_sample_t> read_sample() override {
    if (cursor_ == fragment_samples_.samples_.size()) return {};
    sample_t const& sample = fragment_samples_.samples_[cursor_];
    full_sample_t full = take_full_sample(sample, fragment_samples_.data_.get(),
                                          fragment_samples_.aux_data_.get());
    ++cursor_;
    return optional<full_sample_t>(std::move(full));
  }

 private:
  trak_t trak_;
  fragment_samples_t fragment_samples_;
  // An index rather than an iterator: it stays valid when the source moves.
  std::size_t cursor_;
};

// The samples of one track of a fragmented stream, chunk by chunk: each
// chunk is scanned and loaded as a file of its own, and a delegate over it
// hands its samples out. One sample is kept ahead, so that the base decode
// time is that of the first chunk that has a sample of the track.
class streaming_buckets_source_t final : public sample_source_t {
 public:
  streaming_buckets_source_t(mp4_process_context_t& context, buckets_ptr_t input, uint32_t track_id)
      : context_(context), chunk_stream_(context, std::move(input)), track_id_(track_id) {
    delegate_.emplace(make_delegate(chunk_stream_.read()));
    trak_ = std::make_unique<trak_t>(delegate_->source_.trak());
    look_ahead_ = pull_sample();
    if (delegate_) base_media_decode_time_ = delegate_->source_.get_base_media_decode_time();
  }

  trak_t const& trak() const override { return *trak_; }
  uint64_t get_base_media_decode_time() const override { return base_media_decode_time_; }

  optional<full_sample_t> read_sample() override {
    optional<full_sample_t> sample = std::move(look_ahead_);
    look_ahead_ = pull_sample();
    return sample;
  }

 private:
  // A loaded chunk and what loading took off its composition offsets: the
  // edit list's media time and, for a chunk that starts at decode time 0, the
  // first sample's offset. Only the first chunk of a stream starts at 0, so
  // the later ones are brought to the first one's shift; otherwise their
  // pictures would be presented late by that offset.
  struct delegate_t {
    fragment_samples_source_t source_;
    optional<int64_t> shift_;  // none when the chunk has no sample of the track
  };

  delegate_t make_delegate(buckets_ptr_t buckets) {
    ORVEX_CHECK(buckets != nullptr);
    mp4_scanner_t const scanner(context_, std::move(buckets));
    time_range_t timespan(0, UINT64_MAX);
    int64_t removed = 0;
    sample_table_t table = load_samples(context_, scanner, track_id_, url_t(), timespan, &removed);
    fragment_samples_t const& samples = table.fragment_samples_;
    optional<int64_t> shift;
    if (samples.first_ < samples.samples_.size()) shift = removed;
    return delegate_t{fragment_samples_source_t(std::move(table.trak_), std::move(table.fragment_samples_)),
                      shift};
  }

  optional<delegate_t> next_delegate() {
    buckets_ptr_t chunk = chunk_stream_.read();
    if (!chunk) return {};
    return make_delegate(std::move(chunk));
  }

  optional<full_sample_t> pull_sample() {
    while (delegate_) {
      if (optional<full_sample_t> sample = delegate_->source_.read_sample()) {
        if (!first_shift_) first_shift_ = delegate_->shift_;
        int64_t const cto = int64_t{sample->cto_} - (*first_shift_ - *delegate_->shift_);
        ORVEX_CHECK(cto >= std::numeric_limits<int32_t>::min() && cto <= std::numeric_limits<int32_t>::max());
        sample->cto_ = static_cast<int32_t>(cto);
        return sample;
      }
      delegate_ = next_delegate();
    }
    return {};
  }

  mp4_process_context_t& context_;
  mp4_chunk_stream_t chunk_stream_;
  uint32_t track_id_;
  optional<delegate_t> delegate_;
  std::unique_ptr<trak_t> trak_;
  uint64_t base_media_decode_time_ = UINT64_MAX;
  optional<int64_t> first_shift_;  // the shift of the first chunk with a sample of the track
  optional<full_sample_t> look_ahead_;
};

}  // namespace

sample_source_ptr_t create_fragment_samples_source(sample_table_t table) {
  return std::make_unique<fragment_samples_source_t>(std::move(table.trak_),
                                                     std::move(table.fragment_samples_));
}

sample_source_ptr_t create_streaming_buckets_source(mp4_process_context_t& context, buckets_ptr_t input,
                                                    uint32_t track_id) {
  return std::make_unique<streaming_buckets_source_t>(context, std::move(input), track_id);
}

}  // namespace orvex
