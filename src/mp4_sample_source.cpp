#include "mp4_sample_source.hpp"

#include "mp4_fragment_reader.hpp"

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

}  // namespace

sample_source_ptr_t create_fragment_samples_source(sample_table_t table) {
  return std::make_unique<fragment_samples_source_t>(std::move(table.trak_),
                                                     std::move(table.fragment_samples_));
}

}  // namespace orvex
