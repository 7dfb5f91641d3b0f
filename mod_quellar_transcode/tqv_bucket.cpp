#include "tqv_bucket.hpp"

#include <cstdint>

apr_bucket_type_t const tqv_bucket_type = {
    "TQV", 5, apr_bucket_type_t::APR_BUCKET_DATA, tqv_bucket_destroy, tqv_bucket_read,
    apr_bucket_setaside_noop, apr_bucket_shared_split, apr_bucket_shared_copy};

apr_bucket_type_t const tqvd_bucket_type = {
    "TQVD", 5, apr_bucket_type_t::APR_BUCKET_DATA, tqvd_bucket_destroy, tqvd_bucket_read,
    apr_bucket_setaside_noop, apr_bucket_shared_split, apr_bucket_shared_copy};

namespace {

apr_size_t apr_length_of(bucket_t* bucket) {
  uint64_t const size = bucket_size(bucket);
  return size == UINT64_MAX ? static_cast<apr_size_t>(-1) : static_cast<apr_size_t>(size);
}

// A fresh APR bucket from the allocator, linked to itself.
apr_bucket* bucket_alloc(apr_bucket_alloc_t* list) {
  auto* b = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(apr_bucket), list));
  APR_BUCKET_INIT(b);
  b->free = apr_bucket_free;
  b->list = list;
  return b;
}

}  // namespace

apr_bucket* tqv_bucket_make(apr_bucket* b, bucket_t* bucket) {
  auto* shared = static_cast<tqv_shared_t*>(apr_bucket_alloc(sizeof(tqv_shared_t), b->list));
  shared->bucket = bucket;
  b = apr_bucket_shared_make(b, shared, 0, apr_length_of(bucket));
  b->type = &tqv_bucket_type;
  return b;
}

apr_bucket* tqv_bucket_create(bucket_t* bucket, apr_bucket_alloc_t* list) {
  return tqv_bucket_make(bucket_alloc(list), bucket);
}

void tqv_bucket_destroy(void* data) {
  auto* shared = static_cast<tqv_shared_t*>(data);
  if (apr_bucket_shared_destroy(shared)) {
    bucket_delete(shared->bucket);
    apr_bucket_free(shared);
  }
}

apr_status_t tqv_bucket_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e) {
  auto* shared = static_cast<tqv_shared_t*>(b->data);
  bucket_t* bucket = shared->bucket;
  bool const unknown = bucket_size(bucket) == UINT64_MAX;
  uint8_t const* data = nullptr;
  uint64_t size = 0;
  int32_t const rc = bucket_read(bucket, &data, &size);
  if (rc != 0) return APR_EGENERAL;
  if (unknown) b->length = static_cast<apr_size_t>(size);
  if (b->start < 0 || static_cast<uint64_t>(b->start) > size || b->length > size - static_cast<uint64_t>(b->start))
    return APR_EGENERAL;
  *str = reinterpret_cast<char const*>(data) + b->start;
  *len = b->length;

  // Reading a stream leaves the rest of it linked after the bucket: each
  // follower becomes a TQV bucket of its own, in order, then a flush.
  apr_bucket* after = b;
  for (bucket_t* next = bucket_next(bucket); next != bucket; next = bucket_next(bucket)) {
    bucket_remove(next);
    apr_bucket* wrapped = tqv_bucket_create(next, b->list);
    APR_BUCKET_INSERT_AFTER(after, wrapped);
    after = wrapped;
  }
  if (after != b) APR_BUCKET_INSERT_AFTER(after, apr_bucket_flush_create(b->list));
  return APR_SUCCESS;
}

apr_bucket* tqvd_bucket_make(apr_bucket* b, buckets_t* buckets) {
  auto* shared = static_cast<tqvd_shared_t*>(apr_bucket_alloc(sizeof(tqvd_shared_t), b->list));
  shared->buckets = buckets;
  b = apr_bucket_shared_make(b, shared, 0, static_cast<apr_size_t>(-1));
  b->type = &tqvd_bucket_type;
  return b;
}

apr_bucket* tqvd_bucket_create(buckets_t* buckets, apr_bucket_alloc_t* list) {
  return tqvd_bucket_make(bucket_alloc(list), buckets);
}

void tqvd_bucket_destroy(void* data) {
  auto* shared = static_cast<tqvd_shared_t*>(data);
  if (apr_bucket_shared_destroy(shared)) apr_bucket_free(shared);
}

// Hands out the list one library bucket per read: this bucket becomes a TQV
// bucket over the first one, followed by a flush and a TQVD bucket over the
// rest, or by end-of-stream once the list is empty.
apr_status_t tqvd_bucket_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e) {
  buckets_t* buckets = static_cast<tqvd_shared_t*>(b->data)->buckets;
  bucket_t* head = buckets->head_;
  bucket_t* first = bucket_next(head);
  tqvd_bucket_destroy(b->data);
  if (first == head) {
    // A list emptied before this read: nothing to wrap, the stream ends.
    apr_bucket_immortal_make(b, "", 0);
    APR_BUCKET_INSERT_AFTER(b, apr_bucket_eos_create(b->list));
    *str = "";
    *len = 0;
    return APR_SUCCESS;
  }
  bucket_remove(first);
  tqv_bucket_make(b, first);
  if (bucket_next(head) == head) {
    APR_BUCKET_INSERT_AFTER(b, apr_bucket_eos_create(b->list));
  } else {
    apr_bucket* flush = apr_bucket_flush_create(b->list);
    APR_BUCKET_INSERT_AFTER(b, flush);
    APR_BUCKET_INSERT_AFTER(flush, tqvd_bucket_create(buckets, b->list));
  }
  return apr_bucket_read(b, str, len, APR_BLOCK_READ);
}
