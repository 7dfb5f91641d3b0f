/*
 * Builds samples that own their bytes: the constructor checks both lists are present,
 * take_full_sample splits a record's bytes off two shared lists, and the take methods hand a list
 * out while leaving an empty one behind.
 */
#include "mp4_full_sample.hpp"

#include <utility>

namespace orvex {

full_sample_t::full_sample_t(uint32_t duration, int32_t cto, uint32_t sample_description_index,
                             uint32_t flags, shared_subsamples_t subsamples, buckets_ptr_t data,
                             buckets_ptr_t aux_data)
    : duration_(duration),
      cto_(cto),
      sample_description_index_(sample_description_index),
      flags_(flags),
      subsamples_(std::move(subsamples)) {
  // A null list fails here, before either list is stored.
  ORVEX_CHECK(data);
  ORVEX_CHECK(aux_data);
  data_ = std::move(data);
  aux_data_ = std::move(aux_data);
}

buckets_ptr_t full_sample_t::take_data() {
  // Swapping in a fresh empty list keeps both lists present after the bytes are taken.
  buckets_ptr_t empty = buckets_create();
  std::swap(empty, data_);
  return empty;
}

buckets_ptr_t full_sample_t::take_aux_data() {
  buckets_ptr_t empty = buckets_create();
  std::swap(empty, aux_data_);
  return empty;
}

namespace {

// A size of 0 makes an empty list without calling buckets_split on the list.
buckets_ptr_t take_front(buckets_t* list, uint32_t n) {
  return n != 0 ? buckets_split(list, n) : buckets_create();
}

}  // namespace

full_sample_t take_full_sample(sample_t const& sample, buckets_t* data, buckets_t* aux_data) {
  // Each call consumes the front of its list, so records must be taken in the lists' order.
  buckets_ptr_t bytes = take_front(data, sample.size_);
  buckets_ptr_t aux = take_front(aux_data, sample.aux_size_);
  return full_sample_t(sample.duration_, sample.cto_, sample.sample_description_index_,
                       sample.flags_, sample.subsamples_, std::move(bytes), std::move(aux));
}

}  // namespace orvex
