// The APR bucket types in which the engine's output travels down the
// server's output filters. TQV wraps one library bucket, TQVD a whole
// library bucket list that it hands out one bucket per read. Only APR and
// the media library are used here, so the types run without a server.
#pragma once

#include "output_bucket.hpp"

#include <apr_buckets.h>

// The record a TQV bucket and all its copies and split pieces share: APR's
// reference count, then the library bucket it owns.
struct tqv_shared_t {
  apr_bucket_refcount refcount;
  bucket_t* bucket;
};

// The record of a TQVD bucket: the list is the caller's, never owned.
struct tqvd_shared_t {
  apr_bucket_refcount refcount;
  buckets_t* buckets;
};

extern apr_bucket_type_t const tqv_bucket_type;
extern apr_bucket_type_t const tqvd_bucket_type;

// Makes b a TQV bucket over a detached library bucket, which it owns from then.
apr_bucket* tqv_bucket_make(apr_bucket* b, bucket_t* bucket);
// A new TQV bucket over a detached library bucket, which it owns from then.
apr_bucket* tqv_bucket_create(bucket_t* bucket, apr_bucket_alloc_t* list);
void tqv_bucket_destroy(void* data);
apr_status_t tqv_bucket_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e block);

// Makes b a TQVD bucket over a library bucket list, of unknown length.
apr_bucket* tqvd_bucket_make(apr_bucket* b, buckets_t* buckets);
apr_bucket* tqvd_bucket_create(buckets_t* buckets, apr_bucket_alloc_t* list);
void tqvd_bucket_destroy(void* data);
apr_status_t tqvd_bucket_read(apr_bucket* b, char const** str, apr_size_t* len, apr_read_type_e block);
