/*
 * Holds a request's answer in one unlinked temporary file: append writes each bucket at end_ with
 * pwrite, take hands out file buckets starting at passed_, and end_ minus passed_ is what is held.
 * open must come first; drop resets both offsets and truncates. The descriptor closes through a
 * cleanup registered on the pool in open.
 */
#include "transcode_spool.hpp"

#include <apr_portable.h>
#include <apr_strings.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

apr_status_t close_descriptor(void* data) {
  close(*static_cast<int*>(data));
  return APR_SUCCESS;
}

}  // namespace

transcode_spool_t::transcode_spool_t(apr_pool_t* pool, apr_off_t limit, apr_int32_t file_flags)
    : pool_(pool), limit_(limit), file_flags_(file_flags) {}

apr_status_t transcode_spool_t::open(char const* dir) {
  // A second open keeps the existing file.
  if (fd_ >= 0) return APR_SUCCESS;
  char* path = apr_pstrcat(pool_, dir, "/transcode-answer-XXXXXX", nullptr);
  // mkostemp fills in the XXXXXX; O_CLOEXEC keeps the descriptor from processes the server starts.
  int const fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return APR_FROM_OS_ERROR(errno);
  // The open descriptor keeps the unlinked file alive until it closes.
  unlink(path);
  auto* held = static_cast<int*>(apr_palloc(pool_, sizeof(int)));
  *held = fd;
  apr_pool_cleanup_register(pool_, held, close_descriptor, apr_pool_cleanup_null);
  fd_ = fd;
  return APR_SUCCESS;
}

transcode_spool_t::outcome_t transcode_spool_t::append(apr_bucket_brigade* bb, apr_status_t* error) {
  while (!APR_BRIGADE_EMPTY(bb)) {
    apr_bucket* e = APR_BRIGADE_FIRST(bb);
    char const* data = nullptr;
    apr_size_t length = 0;
    if (apr_status_t const rv = apr_bucket_read(e, &data, &length, APR_BLOCK_READ); rv != APR_SUCCESS) {
      *error = rv;
      failed_call_ = "apr_bucket_read";
      return outcome_t::failed;
    }
    // Checked before writing, so an oversized bucket stays in the brigade and writes nothing:
    // limit 100, end 90 and a 20-byte bucket give over_limit.
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(limit_ - end_)) return outcome_t::over_limit;
    apr_off_t at = end_;
    while (length > 0) {
      // Writes at an explicit offset, so no file position is shared; short writes loop and EINTR
      // retries.
      ssize_t const n = pwrite(fd_, data, length, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = n < 0 ? APR_FROM_OS_ERROR(errno) : APR_EGENERAL;
        failed_call_ = "pwrite";
        return outcome_t::failed;
      }
      data += n;
      length -= static_cast<apr_size_t>(n);
      at += n;
    }
    // end_ moves only after the whole bucket is written, so a failure part way counts none of it.
    end_ = at;
    apr_bucket_delete(e);
  }
  return outcome_t::held;
}

apr_bucket* transcode_spool_t::take(apr_off_t length, apr_bucket_alloc_t* list) {
  apr_os_file_t os_file = fd_;
  apr_file_t* file = nullptr;
  // A fresh file record per bucket over the same descriptor.
  apr_os_file_put(&file, &os_file, file_flags_, pool_);
  // The bucket covers passed_ up to passed_ plus length.
  apr_bucket* e = apr_bucket_file_create(file, passed_, static_cast<apr_size_t>(length), pool_, list);
  // A mapping of a whole range would count as memory that the core must
  // write out before it returns.
  apr_bucket_file_enable_mmap(e, 0);
  passed_ += length;
  return e;
}

void transcode_spool_t::drop() {
  // A failed truncate is ignored; the offsets reset either way.
  if (fd_ >= 0 && ftruncate(fd_, 0) != 0) {
    // The space comes back when the descriptor closes with the pool.
  }
  end_ = 0;
  passed_ = 0;
}
