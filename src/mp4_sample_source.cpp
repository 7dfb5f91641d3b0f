#include "mp4_sample_source.hpp"

#include "mp4_chunk_stream.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"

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
    delegate_.emplace(make_delegate(context_, chunk_stream_.read(), track_id_));
    trak_ = std::make_unique<trak_t>(delegate_->trak());
    look_ahead_ = pull_sample();
    if (delegate_) base_media_decode_time_ = delegate_->get_base_media_decode_time();
  }

  trak_t const& trak() const override { return *trak_; }
  uint64_t get_base_media_decode_time() const override { return base_media_decode_time_; }

  optional<full_sample_t> read_sample() override {
    optional<full_sample_t> sample = std::move(look_ahead_);
    look_ahead_ = pull_sample();
    return sample;
  }

  static fragment_samples_source_t make_delegate(mp4_process_context_t& context, buckets_ptr_t buckets,
                                                 uint32_t track_id) {
    ORVEX_CHECK(buckets != nullptr);
    mp4_scanner_t const scanner(context, std::move(buckets));
    time_range_t timespan(0, UINT64_MAX);
    sample_table_t table = load_samples(context, scanner, track_id, url_t(), timespan);
    return fragment_samples_source_t(std::move(table.trak_), std::move(table.fragment_samples_));
  }

 private:
  optional<fragment_samples_source_t> next_delegate() {
    buckets_ptr_t chunk = chunk_stream_.read();
    if (!chunk) return {};
    return make_delegate(context_, std::move(chunk), track_id_);
  }

  optional<full_sample_t> pull_sample() {
    while (delegate_) {
      if (optional<full_sample_t> sample = delegate_->read_sample()) return sample;
      delegate_ = next_delegate();
    }
    return {};
  }

  mp4_process_context_t& context_;
  mp4_chunk_stream_t chunk_stream_;
  uint32_t track_id_;
  optional<fragment_samples_source_t> delegate_;
  std::unique_ptr<trak_t> trak_;
  uint64_t base_media_decode_time_ = UINT64_MAX;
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
