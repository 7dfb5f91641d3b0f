// Input/output handlers: the one way to the bytes of a resource named by a
// URL. The base resolves byte ranges, fetches each range once into a cached
// range, keeps at most two idle cached ranges, and hands out views that keep
// their range alive. Concrete handlers only create cached ranges and answer
// properties. Also the request's handler cache, which owns the handlers.
#pragma once

#include "mp4_error.hpp"
#include "mp4_uri.hpp"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct mp4_process_context_t;

// As an offset: counted back from the end of the resource.
inline constexpr uint64_t OFFSET_END = UINT64_MAX;
// As a handler's size: not known yet. (A range size of UINT32_MAX runs to the
// end of the resource.)
inline constexpr uint64_t SIZE_UNKNOWN = UINT64_MAX;

// Open flags: bits 0 and 1 the access mode, then the two options.
inline constexpr int32_t ORVEX_OPEN_READ = 0;
inline constexpr int32_t ORVEX_OPEN_WRITE = 1;
inline constexpr int32_t ORVEX_OPEN_READ_WRITE = 2;
inline constexpr int32_t ORVEX_OPEN_ACCESS_MASK = 3;
inline constexpr int32_t ORVEX_OPEN_CREATE = 0x200;  // a file opened for writing starts empty
inline constexpr int32_t ORVEX_OPEN_POSIX = 0x400;   // the read/write file handler

namespace orvex {

// Bytes of a resource held in memory or in a mapped view.
class io_cached_range {
 public:
  io_cached_range(uint64_t offset, uint32_t size) : offset_(offset), size_(size) {}
  io_cached_range(io_cached_range const&) = delete;
  io_cached_range& operator=(io_cached_range const&) = delete;
  virtual ~io_cached_range() = default;

  // The byte at offset_.
  virtual uint8_t* get() = 0;
  // Called when the last view of this range goes; the range stays cached.
  virtual void idle() {}

  uint32_t views_ = 0;  // io_buf objects over this range

  uint64_t offset_;  // OFFSET_END allowed
  uint32_t size_;    // UINT32_MAX while the length is unknown
};

// A view of [offset_, offset_ + size_) inside one cached range.
class io_buf {
 public:
  io_buf(std::shared_ptr<io_cached_range> range, uint64_t offset, uint32_t size)
      : range_(std::move(range)), offset_(offset), size_(size) {
    ++range_->views_;
  }
  io_buf(io_buf const&) = delete;
  io_buf& operator=(io_buf const&) = delete;
  ~io_buf() {
    if (--range_->views_ == 0) range_->idle();
  }

  // The view's first byte.
  uint8_t* get() const { return range_->get() + (offset_ - range_->offset_); }

  std::shared_ptr<io_cached_range> range_;
  uint64_t offset_;
  uint32_t size_;
};

// (offset, size); `first` and `second` are what the checks name.
using io_range_t = std::pair<uint64_t, uint32_t>;
using io_ranges_t = std::vector<io_range_t>;
using io_cached_ranges_t = std::vector<std::shared_ptr<io_cached_range>>;

}  // namespace orvex

struct orvex_handler_io_t {
  orvex_handler_io_t(mp4_process_context_t* context, orvex::url_t const& url, int32_t flags);
  orvex_handler_io_t(orvex_handler_io_t const&) = delete;
  orvex_handler_io_t& operator=(orvex_handler_io_t const&) = delete;
  virtual ~orvex_handler_io_t();

  // 0; the base ignores both.
  virtual int set_property(char const* name, char const* value);
  // 0 with the value's decimal text, or ORVEX_NOP leaving value untouched.
  virtual int get_property(char const* name, std::string& value);
  // Writes out what was written into the view and releases it.
  virtual void flush(std::shared_ptr<orvex::io_buf>& buf) = 0;
  // New cached ranges for resolved requests that nothing covers, in order.
  virtual orvex::io_cached_ranges_t create_io_cached_ranges(orvex::io_ranges_t const& io_ranges) = 0;
  // The longest range one shared payload of this resource reads at once:
  // 4 MiB, since each fetch of a remote resource costs a request.
  virtual uint64_t max_payload_size() const { return 0x400000; }
  // What a payload over this resource (bucket_file_t) keeps alive for as
  // long as it lives: a resource held only for its payloads (a spool of a
  // streamed input) goes with the last of them. Null for the others, which
  // the request's handler cache owns.
  virtual std::shared_ptr<void> payload_hold() { return nullptr; }

  uint64_t size() const;
  orvex::url_t const& get_url() const { return url_; }
  // True only for access mode 1 (write).
  bool is_writable() const { return (flags_ & ORVEX_OPEN_ACCESS_MASK) == ORVEX_OPEN_WRITE; }
  // The URL's text, valid as long as the request's handler cache.
  char const* interned_url() const;

  std::shared_ptr<orvex::io_cached_range> find_cached_range(uint64_t offset, uint32_t size) const;
  // Resolves OFFSET_END and UINT32_MAX against size_; throws "Invalid range"
  // for a request that holds no bytes, and refuse_empty_resource for any
  // read of an empty resource.
  void resolve_range(uint64_t& offset, uint32_t& size) const;
  // An empty resource read as media holds none: the media's fault (415),
  // told alike on every road (a file, an origin with or without ranges),
  // not a request for no bytes.
  [[noreturn]] void refuse_empty_resource() const;
  // Makes sure a cached range covers every request.
  void prefetch(orvex::io_ranges_t io_ranges);
  // A view of exactly the resolved range; UINT64_MAX (or UINT32_MAX) runs to the end.
  std::shared_ptr<orvex::io_buf> get_io_buf(uint64_t offset, uint64_t len64);

  mp4_process_context_t* context_;
  orvex::url_t url_;
  int32_t flags_;
  uint64_t size_;
  // Oldest first.
  std::list<std::shared_ptr<orvex::io_cached_range>> io_cached_ranges_;
  uint32_t total_reads_;
  uint64_t total_read_;
  uint32_t total_writes_;
  uint64_t total_written_;
};

namespace orvex {

// The handlers a request opened, one per URL text, owned.
struct handler_io_cache_t {
  explicit handler_io_cache_t(mp4_process_context_t* context) : context_(context) {}
  handler_io_cache_t(handler_io_cache_t const&) = delete;
  handler_io_cache_t& operator=(handler_io_cache_t const&) = delete;
  ~handler_io_cache_t();

  // The stored copy of the text, inserted when new; it never moves.
  char const* intern(std::string const& url);

  mp4_process_context_t* context_;
  // Keyed by the address of an interned text.
  std::map<char const*, orvex_handler_io_t*> handlers_;
  std::set<std::string> urls_;
};

}  // namespace orvex
