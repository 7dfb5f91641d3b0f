/*
 * Wraps one sample source as a cursor over its samples. The constructor reads the first sample at
 * once and starts the decode clock at the source's base time. bump_sample hands the current sample
 * out, advances that clock and reads the next one. move_sample turns the current sample into a
 * table record, appending its bytes to two writers.
 */
#include "mp4_sample_stream.hpp"

#include "mp4_error.hpp"

#include <limits>

namespace orvex {

namespace {

// Runs inside the initializer list because the initializers after it dereference source_.
sample_source_ptr_t checked(sample_source_ptr_t source) {
  ORVEX_CHECK_IN(source != nullptr, "orvex::sample_stream_t::sample_stream_t");
  return source;
}

}  // namespace

sample_stream_t::sample_stream_t(sample_source_ptr_t source)
    : source_(checked(std::move(source))),
      trak_(source_->trak()),
      current_(source_->read_sample()),
      base_media_decode_time_(source_->get_base_media_decode_time()),
      dts_(base_media_decode_time_),
      first_cto_(current_.has_value() ? current_->cto_ : 0) {}

full_sample_t& sample_stream_t::current_sample() {
  ORVEX_CHECK(!this->at_end());
  return *current_;
}

// dts_ grows by each handed-out duration, so it stays the current sample's decode time: base 1000
// and durations 512 give 1000, then 1512.
full_sample_t sample_stream_t::bump_sample() {
  ORVEX_CHECK(!this->at_end());
  full_sample_t sample = std::move(*current_);
  dts_ += sample.duration_;
  ++sample_count_;
  current_ = source_->read_sample();
  return sample;
}

void sample_stream_t::move_sample(std::vector<sample_t>& samples, bucket_writer& data,
                                  bucket_writer& aux_data) {
  ORVEX_CHECK(!this->at_end());
  sample_t record;
  // Taken before bump_sample advances dts_.
  record.dts_ = dts_;
  full_sample_t sample = bump_sample();
  record.duration_ = sample.duration_;
  record.cto_ = sample.cto_;
  record.sample_description_index_ = sample.sample_description_index_;

  // The size is the writer's growth across the append, so it must fit 32 bits.
  record.pos_ = data.bytes_written();
  data.append(sample.take_data());
  uint64_t const data_size = data.bytes_written() - record.pos_;
  ORVEX_CHECK(data_size <= std::numeric_limits<uint32_t>::max());
  record.size_ = static_cast<uint32_t>(data_size);
  record.flags_ = sample.flags_;

  record.aux_pos_ = aux_data.bytes_written();
  aux_data.append(sample.take_aux_data());
  uint64_t const aux_data_size = aux_data.bytes_written() - record.aux_pos_;
  ORVEX_CHECK(aux_data_size <= std::numeric_limits<uint32_t>::max());
  record.aux_size_ = static_cast<uint32_t>(aux_data_size);

  record.subsamples_ = std::move(sample.subsamples_);
  samples.push_back(std::move(record));
}

}  // namespace orvex
