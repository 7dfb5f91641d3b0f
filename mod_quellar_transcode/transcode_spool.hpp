// The answer a request holds on disk: output the writer may not pass now
// goes to a temporary file, and file buckets over its ranges go down the
// filters in its place, in order, once they may.
//
// Rule: one request holds at most `limit` bytes there, however much of it
// has been passed on; past that the request fails. The file is made in the
// temporary folder with mode 0600 and unlinked at once, so nothing is left
// behind whatever ends the request; its descriptor closes with the pool
// given, which outlives every bucket over it. Each file bucket gets a file
// record of its own: whoever sets a bucket aside (the core, HTTP/2's
// connection thread) moves the descriptor out of the record it finds, and a
// record shared by two buckets would leave the second without one.
//
// Only APR is used here, so the spool runs without a server.
#pragma once

#include <apr_buckets.h>
#include <apr_file_io.h>
#include <apr_pools.h>

class transcode_spool_t {
 public:
  enum class outcome_t { held, over_limit, failed };

  // `pool` owns the file; `file_flags` are those of the file records made
  // (APR_FOPEN_SENDFILE_ENABLED where the location allows sendfile).
  transcode_spool_t(apr_pool_t* pool, apr_off_t limit, apr_int32_t file_flags);

  // Makes the file in `dir` on first use; the error of the call that failed.
  apr_status_t open(char const* dir);
  bool is_open() const { return fd_ >= 0; }

  // Appends the brigade's bytes and empties it: `over_limit` when they
  // would take the file past its limit, `failed` (with `*error`) when a
  // read or write failed (`failed_call()` names which). A bucket that fails part way stays in the
  // brigade and counts nothing, so that its bytes go out once.
  outcome_t append(apr_bucket_brigade* bb, apr_status_t* error);

  // Bytes held and not yet handed out in a bucket.
  apr_off_t held() const { return end_ - passed_; }
  // Bytes held in all, handed out or not.
  apr_off_t size() const { return end_; }
  apr_off_t limit() const { return limit_; }
  char const* failed_call() const { return failed_call_; }

  // Forgets what is held and gives the file's space back; buckets handed
  // out before must have gone.
  void drop();

  // A file bucket over the next `length` (at most held()) bytes, counted as
  // handed out; read in small pieces where sendfile is off.
  apr_bucket* take(apr_off_t length, apr_bucket_alloc_t* list);

 private:
  apr_pool_t* pool_;
  apr_off_t limit_;
  apr_int32_t file_flags_;
  int fd_ = -1;
  apr_off_t end_ = 0;
  apr_off_t passed_ = 0;
  char const* failed_call_ = "";
};
