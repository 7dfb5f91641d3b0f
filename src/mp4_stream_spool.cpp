/*
 * Spools a streamed box body to an unnamed temporary file and hands it back as file buckets.
 * move() opens the file, drains up to n bytes from the head of the input list in pieces no larger
 * than the window, checks each piece against the limit on bytes that this spool's files hold
 * together, and appends it; then it pushes buckets over the file onto the target. Each
 * spool_file_t owns its descriptor and read handler, and every payload read holds it alive, so its
 * bytes leave the shared budget only when the last bucket or read over it is gone.
 */
#include "mp4_stream_spool.hpp"

#include "mp4_error.hpp"
#include "mp4_handler_io.hpp"
#include "mp4_handler_io_file.hpp"
#include "mp4_platform.hpp"
#include "mp4_uri.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvex {

namespace {

// Bytes that one spool's files may hold on disk together; set_stream_spool_limit maps 0 to the
// default.
std::atomic<uint64_t> spool_limit{stream_spool_limit_default};

// The folders tried, in the order the server's own temporary folder is
// found.
std::vector<std::string> temporary_folders() {
  // Set and non-empty TMPDIR, TMP and TEMP come first, in that order, then /tmp and /var/tmp; a
  // folder can appear twice.
  std::vector<std::string> folders;
  for (char const* name : {"TMPDIR", "TMP", "TEMP"}) {
    if (char const* value = std::getenv(name); value != nullptr && *value != '\0') folders.emplace_back(value);
  }
  for (char const* folder : {"/tmp", "/var/tmp"}) folders.emplace_back(folder);
  return folders;
}

// Reads of a spooled range: each a buffer of its own, so that a view
// outlives the file.
class io_cached_range_spool final : public io_cached_range {
 public:
  // The buffer starts zero-filled at the range's size and is filled by pread in
  // create_io_cached_ranges.
  io_cached_range_spool(uint64_t offset, uint32_t size) : io_cached_range(offset, size), bytes_(size) {}
  uint8_t* get() override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

// Tries the folders in turn and leaves folder_used naming the last one tried, which the caller
// puts in its error. On failure it returns -1 with errno from the last attempt.
int open_unlinked_file(std::string* folder_used) {
  int error = ENOENT;
  for (std::string const& folder : temporary_folders()) {
    *folder_used = folder;
    // O_TMPFILE makes a file with no name in the folder, so nothing remains once it is closed.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string path = folder + "/media-spool-XXXXXX";
      // mkostemp rewrites the XXXXXX in place, hence the writable path.data().
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(path.c_str());
    }
    if (fd >= 0) return fd;
    error = errno;
  }
  errno = error;
  return -1;
}

struct stream_spool_t::budget_t {
  // Bytes on disk across all files of one spool; each file adds on append and subtracts in its
  // destructor.
  uint64_t held_ = 0;
};

namespace {

// One spooled box body: the file, its handler and its share of the
// budget, alive for as long as a bucket over it.
class spool_file_t final : public std::enable_shared_from_this<spool_file_t> {
 public:
  class handler_t;

  spool_file_t(int fd, std::shared_ptr<stream_spool_t::budget_t> budget) : fd_(fd), budget_(std::move(budget)) {}
  ~spool_file_t();
  spool_file_t(spool_file_t const&) = delete;
  spool_file_t& operator=(spool_file_t const&) = delete;

  // Appends bytes at the end of the file; the budget counts them first.
  void append(uint8_t const* data, uint64_t size);

  int fd_;
  uint64_t size_ = 0;
  std::shared_ptr<stream_spool_t::budget_t> budget_;
  std::unique_ptr<handler_t> handler_;
};

class spool_file_t::handler_t final : public orvex_handler_io_t {
 public:
  handler_t(mp4_process_context_t* context, url_t const& url, spool_file_t* file)
      : orvex_handler_io_t(context, url, ORVEX_OPEN_READ), file_(file) {}

  // Holds the file through shared_from_this, so the file must be owned by a shared_ptr, as move()
  // does.
  std::shared_ptr<void> payload_hold() override { return file_->shared_from_this(); }
  uint64_t max_payload_size() const override { return file_payload_size; }

  void flush(std::shared_ptr<io_buf>&) override { ORVEX_CHECK(!"a spool is written only by its stream"); }

  io_cached_ranges_t create_io_cached_ranges(io_ranges_t const& io_ranges) override {
    io_cached_ranges_t ranges;
    for (auto const& [offset, size] : io_ranges) {
      // The range must lie within the written bytes; the subtraction form cannot overflow as
      // offset + size could.
      ORVEX_CHECK(offset <= file_->size_ && size <= file_->size_ - offset);
      auto range = std::make_shared<io_cached_range_spool>(offset, size);
      for (uint32_t done = 0; done != size;) {
        // Short reads loop on. EINTR retries, and a 0 (end of file inside the range) is reported
        // as EIO.
        ssize_t const n = ::pread(file_->fd_, range->get() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_system_error("reading the spooled media data at " + std::to_string(offset + done), n < 0 ? errno : EIO);
        done += static_cast<uint32_t>(n);
      }
      ++total_reads_;
      total_read_ += size;
      ranges.push_back(std::move(range));
    }
    return ranges;
  }

 private:
  spool_file_t* file_;
};

spool_file_t::~spool_file_t() {
  // The handler points at this file, so it goes before the descriptor closes.
  handler_.reset();
  ::close(fd_);
  budget_->held_ -= size_;
}

void spool_file_t::append(uint8_t const* data, uint64_t size) {
  // Counted before writing: if a write throws, size_ and held_ still include the bytes, and the
  // destructor gives them back.
  budget_->held_ += size;
  size_ += size;
  for (uint64_t done = 0; done != size;) {
    // At most 1 GiB per call, at this append's start plus done: a 100-byte file taking 50 has
    // size_ 150 and writes from byte 100.
    ssize_t const n = ::pwrite(fd_, data + done, std::min<uint64_t>(size - done, 1 << 30),
                               static_cast<off_t>(size_ - size + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_system_error("writing media data to a temporary file", errno);
    done += static_cast<uint64_t>(n);
  }
}

}  // namespace

void set_stream_spool_limit(uint64_t bytes) { spool_limit = bytes == 0 ? stream_spool_limit_default : bytes; }

uint64_t stream_spool_limit() { return spool_limit; }

stream_spool_t::stream_spool_t(mp4_process_context_t& context, bool request_body)
    : context_(&context), budget_(std::make_shared<budget_t>()), request_body_(request_body) {}

stream_spool_t::~stream_spool_t() = default;

// Returns the bytes spooled, fewer than n when the input list (circular; empty when head->next()
// is head) runs dry.
uint64_t stream_spool_t::move(buckets_t* input, uint64_t n, buckets_t* target, std::string const& what) {
  uint64_t const limit = stream_spool_limit();
  std::string folder;
  int const fd = open_unlinked_file(&folder);
  if (fd < 0) {
    throw_system_error(what + " box: no temporary folder takes a file for its media data (the last tried: " +
                           folder + ")",
                       errno);
  }
  auto file = std::make_shared<spool_file_t>(fd, budget_);
  // The file is unnamed, so this URL points at no existing file.
  file->handler_ = std::make_unique<spool_file_t::handler_t>(context_, url_t(folder + "/spooled-" + what),
                                                             file.get());
  bucket_t* const head = input->head_;
  while (file->size_ != n && head->next() != head) {
    bucket_t* const first = head->next();
    uint64_t const size = first->establish_size();
    if (size == 0) {
      // A stream that delivered nothing more.
      delete first;
      continue;
    }
    // The smallest of the bucket, what is still wanted and the window; split leaves the rest at
    // the head for the next round.
    uint64_t const take = std::min({size, n - file->size_, stream_spool_window});
    if (take < size) first->split(take);
    // Room is the limit less held bytes, clamped at 0: with limit 100 and 80 held, a 30-byte piece
    // throws.
    if (take > limit - std::min(limit, budget_->held_)) {
      std::string const reason = what + " box: its media data pass the " + std::to_string(limit) +
                                 " bytes a streamed input may hold on disk";
      throw exception(request_body_ ? ORVEX_API_REQUEST_ENTITY_TOO_LARGE : ORVEX_NOT_IMPLEMENTED, reason);
    }
    uint8_t const* data = nullptr;
    uint64_t got = 0;
    first->read(&data, &got);
    ORVEX_CHECK(got == take);
    file->append(data, take);
    delete first;
  }
  // Set once every byte is written, so readers see the full length.
  file->handler_->size_ = file->size_;
  // In pieces as a file's reader cuts it: reading a shared payload fetches
  // all of it, and what a read holds follows the reader, not the box.
  uint64_t const piece = file->handler_->max_payload_size();
  // Cut at the handler's maximum payload: with a 4-byte maximum, 10 bytes become buckets of 4, 4
  // and 2.
  for (uint64_t at = 0; at != file->size_;) {
    uint64_t const n = std::min(piece, file->size_ - at);
    buckets_push_back(target, bucket_file_create(file->handler_.get(), at, n).release());
    at += n;
  }
  return file->size_;
}

}  // namespace orvex
