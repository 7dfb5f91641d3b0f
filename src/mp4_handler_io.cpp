/*
 * Resolves byte requests against the handler's size, fetches each uncovered one through the
 * concrete handler's create_io_cached_ranges, and keeps the new ranges in a list that
 * find_cached_range searches. get_io_buf chains these steps: prefetch, resolve again, look up the
 * covering range, wrap it in a view. Before each insertion the list is trimmed so that at most two
 * ranges owned by the list alone remain, and read or write totals grow for each created range.
 */
#include "mp4_handler_io.hpp"

#include "mp4_process.hpp"

#include <algorithm>

namespace {

// The two access bits index the table: 0 is R, 1 is W, 2 is RW and 3 is INVALID.
char const* access_mode_name(int32_t flags) {
  static char const* const names[] = {"R", "W", "RW", "INVALID"};
  return names[flags & ORVEX_OPEN_ACCESS_MASK];
}

// An end-relative request matches only an end-relative range that is at least as long. Example: a
// range at offset 100 with size 50 covers a request at offset 120 with size 30 (skip 20, and 30 <=
// 30), but not one with size 31.
bool covers(orvex::io_cached_range const& range, uint64_t offset, uint32_t size) {
  if (offset == OFFSET_END) return range.offset_ == OFFSET_END && range.size_ >= size;
  // range.offset_ <= offset && offset + size <= range.offset_ + range.size_,
  // without sums that could wrap.
  if (offset < range.offset_) return false;
  uint64_t skip = offset - range.offset_;
  return skip <= range.size_ && size <= range.size_ - skip;
}

}  // namespace

orvex_handler_io_t::orvex_handler_io_t(mp4_process_context_t* context, orvex::url_t const& url,
                                       int32_t flags)
    : context_(context),
      url_(url),
      flags_(flags),
      size_(SIZE_UNKNOWN),
      total_reads_(0),
      total_read_(0),
      total_writes_(0),
      total_written_(0) {}

orvex_handler_io_t::~orvex_handler_io_t() = default;

int orvex_handler_io_t::set_property(char const*, char const*) { return 0; }

int orvex_handler_io_t::get_property(char const* name, std::string& value) {
  std::string_view n(name);
  if (n == "total_read") value = std::to_string(total_read_);
  else if (n == "total_reads") value = std::to_string(total_reads_);
  else if (n == "total_writes") value = std::to_string(total_writes_);
  else if (n == "total_written") value = std::to_string(total_written_);
  else if (n == "effective_url") value = url_.to_string();
  else return ORVEX_NOP;
  return 0;
}

uint64_t orvex_handler_io_t::size() const {
  ORVEX_CHECK(size_ != SIZE_UNKNOWN);
  return size_;
}

char const* orvex_handler_io_t::interned_url() const {
  return context_->handler_io_cache_->intern(url_.to_string());
}

std::shared_ptr<orvex::io_cached_range> orvex_handler_io_t::find_cached_range(uint64_t offset,
                                                                              uint32_t size) const {
  for (auto const& range : io_cached_ranges_)
    if (covers(*range, offset, size)) return range;
  return nullptr;
}

void orvex_handler_io_t::resolve_range(uint64_t& offset, uint32_t& size) const {
  // Spelled with the function text so that the check prints UINT32_MAX by name.
  ORVEX_CHECK_CODE(ORVEX_500, offset != OFFSET_END || size != UINT32_MAX,
                   "orvex_handler_io_t::resolve_range");
  // Worked with s = 1000: (OFFSET_END, 200) becomes (800, 200); (OFFSET_END, 5000) becomes (0,
  // 1000); (100, UINT32_MAX) becomes (100, 900); a read of (990, 50) is clipped to (990, 10), and
  // a read at 1000 gets size 0. While the size is unknown, the request passes through unchanged.
  uint64_t const s = size_;
  bool const reading = (flags_ & ORVEX_OPEN_ACCESS_MASK) == ORVEX_OPEN_READ;
  // This runs before the zero-size test below, so a read of an empty resource reports 415 rather
  // than "Invalid range".
  if (s == 0 && reading) refuse_empty_resource();
  if (s != SIZE_UNKNOWN) {
    if (offset == OFFSET_END) {
      size = static_cast<uint32_t>(std::min<uint64_t>(size, s));
      offset = s - size;
    } else if (size == UINT32_MAX) {
      // An offset beyond the end wraps to a huge difference: refused too.
      if (s - offset > UINT32_MAX) throw orvex::exception(ORVEX_403, "Range too large to map");
      size = static_cast<uint32_t>(s - offset);
    } else if (reading) {
      // Writers may reach past the end; readers are clipped to it.
      if (offset >= s) size = 0;
      else if (size > s - offset) size = static_cast<uint32_t>(s - offset);
    }
  }
  if (size == 0) throw orvex::exception(ORVEX_500, "Invalid range");
}

void orvex_handler_io_t::refuse_empty_resource() const {
  // A data URL is its payload: never quoted.
  std::string const name = url_.is_data() ? std::string("the data URL") : orvex::redact_secrets(url_.to_string());
  throw orvex::exception(ORVEX_415, name + " is empty: 0 bytes hold no media");
}

void orvex_handler_io_t::prefetch(orvex::io_ranges_t io_ranges) {
  // io_ranges is a copy, so resolving it in place leaves the caller's list alone.
  for (auto& io_range : io_ranges) {
    // The whole resource comes alone.
    if (io_range.first == 0 && io_range.second == UINT32_MAX) ORVEX_CHECK(io_ranges.size() == 1);
    resolve_range(io_range.first, io_range.second);
  }
  std::erase_if(io_ranges, [this](orvex::io_range_t const& r) {
    return find_cached_range(r.first, r.second) != nullptr;
  });

  if (!io_ranges.empty()) {
    // Signed URLs keep their secrets out of the log.
    std::string const head =
        "MAP(" + orvex::redact_secrets(url_.to_string()) + "," + access_mode_name(flags_) + ") ";
    std::string trace;
    for (auto const& r : io_ranges) {
      trace += head + std::to_string(r.first) + "," +
               (r.second == UINT32_MAX ? std::string("EOF") : std::to_string(r.second)) + "\n";
    }
    log_trace(*context_, trace);
  }

  orvex::io_cached_ranges_t created = create_io_cached_ranges(io_ranges);
  bool const reading = (flags_ & ORVEX_OPEN_ACCESS_MASK) == ORVEX_OPEN_READ;
  for (auto& range : created) {
    // Keep the two newest idle ranges; ranges someone holds always stay.
    auto is_idle = [](std::shared_ptr<orvex::io_cached_range> const& r) { return r.use_count() == 1; };
    auto idle = std::count_if(io_cached_ranges_.begin(), io_cached_ranges_.end(), is_idle);
    for (auto it = io_cached_ranges_.begin(); idle > 2 && it != io_cached_ranges_.end();) {
      if (is_idle(*it)) {
        it = io_cached_ranges_.erase(it);
        --idle;
      } else {
        ++it;
      }
    }
    io_cached_ranges_.push_back(range);
    // Read-write handlers count as writers, since only access mode 0 counts as reading.
    if (reading) {
      ++total_reads_;
      total_read_ += range->size_;
    } else {
      ++total_writes_;
      total_written_ += range->size_;
    }
  }
}

std::shared_ptr<orvex::io_buf> orvex_handler_io_t::get_io_buf(uint64_t offset, uint64_t len64) {
  // Any length above UINT32_MAX is refused except UINT64_MAX, which maps to UINT32_MAX and runs to
  // the end: (0, UINT64_MAX) on a 1000-byte resource gives a view of (0, 1000).
  ORVEX_CHECK_CODE(ORVEX_500, len64 == UINT64_MAX || len64 <= UINT32_MAX,
                   "orvex_handler_io_t::get_io_buf");
  uint32_t const size = len64 == UINT64_MAX ? UINT32_MAX : static_cast<uint32_t>(len64);
  prefetch({{offset, size}});
  // The fetch may have taught the handler its size: resolve once more.
  uint64_t resolved_offset = offset;
  uint32_t resolved_size = size;
  resolve_range(resolved_offset, resolved_size);
  std::shared_ptr<orvex::io_cached_range> io_cached_range =
      find_cached_range(resolved_offset, resolved_size);
  ORVEX_CHECK(io_cached_range.get() != 0);
  return std::make_shared<orvex::io_buf>(std::move(io_cached_range), resolved_offset, resolved_size);
}

namespace orvex {

handler_io_cache_t::~handler_io_cache_t() {
  for (auto& entry : handlers_) delete entry.second;
}

char const* handler_io_cache_t::intern(std::string const& url) {
  // std::set nodes never move, so the pointer stays valid while the cache lives, and equal texts
  // always give the same pointer, which is what lets handlers_ use it as a key.
  return urls_.insert(url).first->c_str();
}

}  // namespace orvex
