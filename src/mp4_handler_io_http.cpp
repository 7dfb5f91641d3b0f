#include "mp4_handler_io_http.hpp"

#include "mp4_mime.hpp"
#include "mp4_platform.hpp"
#include "mp4_process.hpp"
#include "mp4_stream_spool.hpp"
#include "mp4_time.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace orvex {

// Reserved up front for an announced size; a larger range grows as its bytes
// arrive, so a false announcement costs nothing.
constexpr uint64_t max_initial_reserve = 1 << 20;
// A range of at most one piece (what a shared payload reads at once) is
// reserved whole: grown by doubling, each piece of a long read leaves freed
// blocks of other sizes behind, and the worker's heap grew with the length
// read (about 40 MiB over 100 MB).
constexpr uint64_t whole_reserve = 0x400000;

http_range_buffer_t::http_range_buffer_t(uint64_t size, uint64_t limit)
    : size_(size), grows_(size == SIZE_UNKNOWN), limit_(limit) {
  if (!grows_)
    bytes_.reserve(static_cast<std::size_t>(size <= whole_reserve ? size : std::min(size, max_initial_reserve)));
}

std::size_t http_range_buffer_t::append(char const* data, std::size_t n) {
  uint64_t const room = (grows_ ? limit_ : size_) - bytes_.size();
  if (grows_ && n > room) return 0;  // a range's size is kept in 32 bits
  std::size_t const count = static_cast<std::size_t>(std::min<uint64_t>(n, room));
  bytes_.insert(bytes_.end(), data, data + count);
  return count;
}

int http_status_to_error(long status) {
  if (status >= 200 && status <= 299) return ORVEX_OK;
  switch (status) {
    case 400: return ORVEX_400;
    case 403: return ORVEX_403;
    case 404: return ORVEX_404;
    case 409: return ORVEX_409;
    case 410: return ORVEX_410;
    case 412: return ORVEX_412;
    case 415: return ORVEX_415;
    case 416: return ORVEX_416;
    case 503: return ORVEX_503;
    default: return ORVEX_IO_HTTP_ERROR;
  }
}

namespace {

char const user_agent[] =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)";

// The URL without user information, query or fragment.
std::string failed_url_text(url_t url) {
  url.authority_.erase(0, url.authority_.rfind('@') + 1);
  url.args_.clear();
  url.fragment_.clear();
  return url.to_string();
}

// Longest line of a multipart body's part headers.
constexpr std::size_t max_multipart_line = 8192;
// A single-range answer larger than the ranges it was asked for (a block
// cache grows a range to its blocks) is read to its end when no more than
// this is left after them, so that its connection serves the next request;
// a longer rest ends the transfer.
constexpr uint64_t window_drain_limit = 65536;
// A small read moving forward asks for the aligned block of this many
// bytes around it (two when it crosses a block's end): a walk over many
// small boxes costs one request per block, not one per box (each request to
// an origin costs a round trip, and an origin that ignores Range answers it
// from byte 0). Aligned, so that readers walking side by side (box headers
// and the samples behind them) ask for the same blocks. Bounded, since the
// base keeps a few idle ranges and every view's range besides.
constexpr uint64_t read_ahead = 256 << 10;
// An origin that ignores Range sends every answer from byte 0: the bytes a
// transfer passes from there are kept up to this many, so that a reader
// that comes back to the start (a stream after the scan of its movie box,
// which stops at the first fragment) goes on with the same transfer rather
// than a new one that sends them again. It holds a movie box and the media
// data before the first fragment, as a stream takes them. What passes
// beyond it (media data before a movie box at the end, a body without a
// length read to its end for its size) goes to an unlinked temporary file,
// up to stream_spool_limit(): the one pass serves every read back.
constexpr uint64_t passed_keep_limit = 32 << 20;
// Origin text quoted in a message is cut to this length.
constexpr std::size_t max_quoted = 200;

std::string quoted(std::string_view text) {
  if (text.size() <= max_quoted) return std::string(text);
  return std::string(text.substr(0, max_quoted)) + "...";
}

char const* const method_names[] = {"HEAD", "GET", "POST"};

char const create_function[] = "orvex::http_handler_t::create_io_cached_ranges";

// The results of a transfer whose connection the origin closed or reset:
// cut short before the announced end, reset, or (HTTP/2) the stream left
// unfinished.
bool origin_closed(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_HTTP2_STREAM;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// A number an origin sends in a header (a length, a byte position): one
// or more decimal digits that fit in 64 bits, nothing else. The media's
// decimal reader is not used: its refusal is the input's fault (415), a
// malformed header the origin's.
std::optional<uint64_t> origin_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t const digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The value of a header line whose name (`name_size` characters with the
// colon) was recognised, without the blanks around it.
std::string_view header_value(std::string_view line, std::size_t name_size) {
  std::string_view value = line.substr(std::min(name_size, line.size()));
  auto const blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// A Content-Range line "bytes first-last/total": the total is SIZE_UNKNOWN
// for "*" (an origin that does not know it yet). Nothing for another form,
// an empty range, one past its total or one over 4294967295 bytes.
struct answer_range_t {
  uint64_t first;
  uint64_t last;
  uint64_t total;
};

std::optional<answer_range_t> parse_answer_range(std::string_view line) {
  std::string_view value = header_value(line, 14);
  if (value.size() < 6 || !ascii_iequals(value.substr(0, 6), "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::size_t const dash = value.find('-');
  std::size_t const slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto const first = origin_number(value.substr(0, dash));
  auto const last = origin_number(value.substr(dash + 1, slash - dash - 1));
  std::string_view const total_text = value.substr(slash + 1);
  auto const total = total_text == "*" ? std::optional<uint64_t>(SIZE_UNKNOWN) : origin_number(total_text);
  if (!first || !last || !total || *last < *first) return std::nullopt;
  // A known total: the last byte lies before it (and the total is no
  // sentinel); the range's size is kept in 32 bits, computed without a wrap.
  if (total_text != "*" && (*last >= *total || *total == SIZE_UNKNOWN)) return std::nullopt;
  if (*last - *first >= UINT32_MAX) return std::nullopt;
  return answer_range_t{*first, *last, *total};
}

// Sets a pointer option for one transfer and clears it again however the
// transfer ends, so that the handle never keeps a pointer to a dead object.
struct option_guard_t {
  option_guard_t(CURL* curl, CURLoption option, void* value) : curl_(curl), option_(option) {
    curl_easy_setopt(curl_, option_, value);
  }
  ~option_guard_t() { curl_easy_setopt(curl_, option_, nullptr); }
  option_guard_t(option_guard_t const&) = delete;
  option_guard_t& operator=(option_guard_t const&) = delete;

  CURL* curl_;
  CURLoption option_;
};

struct slist_deleter_t {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using slist_ptr_t = std::unique_ptr<curl_slist, slist_deleter_t>;

// libcurl's verbose output, passed through the log with secrets masked.
int debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  try {
    auto& context = *static_cast<mp4_process_context_t*>(user);
    // Line by line, so that a masked value never runs into the next line.
    std::string_view text(data, size);
    while (!text.empty()) {
      std::size_t const end = std::min(text.find('\n'), text.size());
      log_trace(context, redact_secrets(text.substr(0, end)));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  } catch (...) {
  }
  return 0;
}

// Microseconds on a clock that only moves forward: a step of the wall clock
// must neither fail a transfer nor spare a slow one.
uint64_t monotonic_microseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// What the progress callback of one transfer looks at: the speed is
// counted from start_, over the bytes after the first `base_`.
struct transfer_progress_t {
  mp4_process_context_t* context_;
  uint64_t start_;
  uint64_t base_ = 0;
  bool client_gone_ = false;
  uint64_t grace_us_ = http_speed_grace_seconds * 1000000;
  // Set when the speed rule ended the transfer.
  bool too_slow_ = false;
};

// Called by libcurl while a transfer runs: ends one whose client has gone,
// or whose average speed, once the grace period is over, stays below the
// minimum.
int speed_check_callback(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& progress = *static_cast<transfer_progress_t*>(user);
  if (client_gone(*progress.context_)) {
    progress.client_gone_ = true;
    return 1;
  }
  uint64_t const now = monotonic_microseconds();
  uint64_t const start = progress.start_;
  uint64_t const total = static_cast<uint64_t>(downloaded) + static_cast<uint64_t>(uploaded);
  uint64_t const bytes = total > progress.base_ ? total - progress.base_ : 0;
  if (!http_transfer_too_slow(now > start ? now - start : 0, bytes, progress.grace_us_)) return 0;
  progress.too_slow_ = true;
  return 1;
}

// What one transfer of `curl` points at while it runs or is paused: its
// header lines, its error buffer and its speed accounting. Sets the options
// of the request and clears the pointers again when it goes, so that the
// handle never keeps a pointer to a dead object.
struct http_request_t {
  http_request_t(mp4_process_context_t* context, CURL* curl, url_t const& url, int method,
                 name_values_t const& headers);
  ~http_request_t() {
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
  }
  http_request_t(http_request_t const&) = delete;
  http_request_t& operator=(http_request_t const&) = delete;

  // Before the transfer starts or resumes: the request line, no transfer
  // for a client that has gone, and the speed counted from now on, so that
  // time spent paused never counts against it.
  void begin(std::string const& range, bool resumed);
  // The result line of what ran since begin(); the library code of the
  // status. A transfer this server ended for a fault of the answer logs
  // that `reason` in place of libcurl's text. Throws ORVEX_408 when the
  // client went meanwhile. Every failure, an origin's refusal or a failed
  // transfer, leaves its result line in failure_, for the error's text:
  // the status and the URL without its user information or query.
  int result(CURLcode code, std::string const& reason = std::string());

  mp4_process_context_t* context_;
  CURL* curl_;
  int method_;
  std::string url_text_;
  // As failures name it: user information and query may carry credentials
  // or a signature, and a failure reaches users' logs whole.
  std::string failed_url_text_;
  slist_ptr_t headers_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  transfer_progress_t progress_;
  std::string failure_;
};

http_request_t::http_request_t(mp4_process_context_t* context, CURL* curl, url_t const& url, int method,
                               name_values_t const& headers)
    : context_(context), curl_(curl), method_(method), url_text_(url.to_string()),
      failed_url_text_(failed_url_text(url)),
      progress_{context, monotonic_microseconds()} {
  curl_easy_setopt(curl, CURLOPT_URL, url_text_.c_str());
  switch (method) {
    case HTTP_METHOD_HEAD:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
      break;
    case HTTP_METHOD_GET:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
      break;
    default:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      break;
  }

  for (auto const& [name, value] : headers) {
    std::string const line = name + ": " + value;
    if (context->verbose_ > 3) log_debug(*context, "adding header=" + redact_secrets(line));
    curl_slist* appended = curl_slist_append(headers_.get(), line.c_str());
    if (appended == nullptr) throw exception(ORVEX_500, "curl_slist_append failed");
    if (!headers_) headers_.reset(appended);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 512L);
  // The connect timeout covers name resolution and the TLS handshake; the
  // average speed bounds a server that trickles just fast enough for the
  // rule above.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(http_connect_timeout_seconds));
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress_);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &speed_check_callback);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  bool const verbose = context->verbose_ > 4;
  curl_easy_setopt(curl, CURLOPT_VERBOSE, verbose ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, verbose ? &debug_callback : nullptr);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, verbose ? context : nullptr);
}

void http_request_t::begin(std::string const& range, bool resumed) {
  if (context_->verbose_ > 3) {
    std::string line = std::string(method_names[method_ < 0 || method_ > 2 ? 2 : method_]) + " " + url_text_;
    if (!range.empty()) line += " " + range;
    log_debug(*context_, redact_secrets(line));
  }
  if (client_gone(*context_)) throw_client_gone();
  // Before a transfer starts, libcurl still counts the one before.
  curl_off_t downloaded = 0;
  if (resumed) curl_easy_getinfo(curl_, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
  progress_.start_ = monotonic_microseconds();
  progress_.base_ = static_cast<uint64_t>(downloaded);
  error_buffer_[0] = '\0';
}

int http_request_t::result(CURLcode code, std::string const& reason) {
  if (progress_.client_gone_) {
    log_info(*context_, redact_secrets("0 " + url_text_ + " (client connection aborted)"));
    throw_client_gone();
  }
  long status = 0;
  if (code == CURLE_OK || !reason.empty()) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  std::string detail = reason;
  // libcurl only says that its callback ended the transfer.
  if (detail.empty() && progress_.too_slow_)
    detail = "too slow: under " + std::to_string(http_min_average_speed) + " bytes a second on average after " +
             std::to_string(progress_.grace_us_ / 1000) + " ms";
  if (!detail.empty()) {
    failure_ = redact_secrets(std::to_string(status) + " " + failed_url_text_ + " (" + detail + ")");
    log_error(*context_, failure_);
    return ORVEX_IO_HTTP_ERROR;
  }

  bool const success = status >= 200 && status <= 299;
  std::string const line = redact_secrets(std::to_string(status) + " " + (success ? url_text_ : failed_url_text_) +
                                          " (" + http_result_detail(curl_, code, error_buffer_) + ")");
  log_message(*context_, success ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR, line);
  if (!success) failure_ = line;
  return http_status_to_error(status);
}

// The handler's transfers run on a multi handle of its own, so that one can
// be paused: a ranged GET that the server answered with the whole resource
// is kept open after the last byte asked for, and a later fetch further on
// resumes it instead of having the resource sent again from the start.
class io_cached_range_http;

struct kept_transfer_t {
  ~kept_transfer_t() {
    release();
    curl_multi_cleanup(multi_);
  }

  void start(CURL* curl, std::unique_ptr<http_request_t> request) {
    release();
    request_ = std::move(request);
    CURLMcode const code = curl_multi_add_handle(multi_, curl);
    if (code != CURLM_OK)
      throw exception(ORVEX_500, std::string("curl_multi_add_handle failed: ") + curl_multi_strerror(code));
    curl_ = curl;
  }

  // Runs the transfer until it ends (its result) or the write callback
  // pauses it (CURLE_OK with paused_ set).
  CURLcode run() {
    for (;;) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg const* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) return message->data.result;
      if (paused_) return CURLE_OK;
      if (code == CURLM_OK) code = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (code != CURLM_OK)
        throw exception(ORVEX_500, std::string("curl_multi_perform failed: ") + curl_multi_strerror(code));
    }
  }

  // Ends the transfer, paused or not (its connection is closed), and
  // drops what passed.
  void release() {
    end();
    drop_passed();
  }

  // Ends the transfer; what passed stays.
  void end() {
    if (curl_ != nullptr) curl_multi_remove_handle(multi_, curl_);
    curl_ = nullptr;
    paused_ = false;
    request_.reset();
    last_filled_.reset();
  }

  void drop_passed() {
    passed_.clear();
    passed_.shrink_to_fit();
    if (spill_fd_ >= 0) ::close(spill_fd_);
    spill_fd_ = -1;
    spilled_ = 0;
    keep_passed_ = false;
    whole_kept_ = false;
  }

  // How many bytes from byte 0 are kept, in memory and on disk.
  uint64_t passed_size() const { return passed_.size() + spilled_; }

  // Appends the bytes [at, at + n) of a whole resource to those kept while
  // they are kept and follow on from them: to passed_ up to
  // passed_keep_limit, then to the file. Past the disk bound, or where no
  // file takes them, nothing is kept (a read back asks again).
  void pass(char const* data, std::size_t n, uint64_t at) {
    if (!keep_passed_ || at != passed_size()) return;
    std::size_t const in_memory = static_cast<std::size_t>(std::min<uint64_t>(n, passed_keep_limit - passed_.size()));
    passed_.insert(passed_.end(), data, data + in_memory);
    if (in_memory != n && !spill(data + in_memory, n - in_memory)) drop_passed();
  }

  // Hands the kept bytes [at, at + n) to `append(data, size)` in order, a
  // window at a time from the file.
  template <class Append>
  void copy_passed(uint64_t at, uint64_t n, Append const& append) const {
    ORVEX_CHECK_IN(at <= passed_size() && n <= passed_size() - at, "orvex::kept_transfer_t::copy_passed");
    if (at < passed_.size()) {
      std::size_t const count = static_cast<std::size_t>(std::min<uint64_t>(n, passed_.size() - at));
      append(reinterpret_cast<char const*>(passed_.data()) + at, count);
      at += count;
      n -= count;
    }
    std::vector<char> window(static_cast<std::size_t>(std::min(n, stream_spool_window)));
    while (n != 0) {
      std::size_t const want = static_cast<std::size_t>(std::min<uint64_t>(n, window.size()));
      ssize_t const got = ::pread(spill_fd_, window.data(), want, static_cast<off_t>(at - passed_.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        throw_system_error("reading the kept bytes of an origin's answer at " + std::to_string(at),
                           got < 0 ? errno : EIO);
      append(window.data(), static_cast<std::size_t>(got));
      at += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
  }

  CURLM* multi_ = curl_multi_init();
  CURL* curl_ = nullptr;  // the easy handle while it is in multi_
  std::unique_ptr<http_request_t> request_;
  // Set by the write callback: the transfer waits after the bytes asked for.
  bool paused_ = false;
  // The length of the paused answer (SIZE_UNKNOWN: not announced).
  uint64_t length_ = SIZE_UNKNOWN;
  // The range the paused answer filled last, while the base keeps it.
  std::weak_ptr<io_cached_range_http> last_filled_;
  // Every byte of the whole resource that passed, from byte 0, while
  // keep_passed_ (an answer to a ranged request that ignored it, until a
  // read came back into these bytes or they outgrew the disk bound): the
  // first passed_keep_limit in passed_, the rest in the file spill_fd_
  // (spilled_ bytes, from passed_keep_limit on).
  std::vector<uint8_t> passed_;
  int spill_fd_ = -1;
  uint64_t spilled_ = 0;
  bool keep_passed_ = false;
  // The transfer ended at the resource's end with every byte kept: reads
  // are served from them, without a request.
  bool whole_kept_ = false;

 private:
  // Appends n bytes to the file; false past the disk bound or where the
  // file cannot take them.
  bool spill(char const* data, std::size_t n) {
    uint64_t const limit = stream_spool_limit();
    if (n > limit - std::min(limit, spilled_)) return false;
    if (spill_fd_ < 0) {
      std::string folder;
      spill_fd_ = open_unlinked_file(&folder);
      if (spill_fd_ < 0) return false;
    }
    for (std::size_t done = 0; done != n;) {
      ssize_t const wrote = ::pwrite(spill_fd_, data + done, n - done, static_cast<off_t>(spilled_ + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    spilled_ += n;
    return true;
  }
};

class io_cached_range_http final : public io_cached_range {
 public:
  // A size of SIZE_UNKNOWN makes a range whose buffer grows with the body.
  io_cached_range_http(uint64_t offset, uint64_t size)
      : io_cached_range(offset, size == SIZE_UNKNOWN ? UINT32_MAX : static_cast<uint32_t>(size)),
        buffer_(size) {}

  uint8_t* get() override { return buffer_.bytes_.data(); }
  // A range the caller fills for a POST holds all its bytes from the start.
  void make_writable() { buffer_.bytes_.resize(static_cast<std::size_t>(buffer_.size_)); }

  std::size_t append(char const* data, std::size_t n) { return buffer_.append(data, n); }
  bool full() const { return buffer_.full(); }
  bool grows() const { return buffer_.grows_; }
  uint64_t held() const { return buffer_.size(); }
  uint64_t received() const { return buffer_.bytes_.size(); }
  // The bytes from the range's start up to the end of those the reader
  // asked for; those after them were read ahead and may be missing from a
  // short answer.
  uint64_t needed() const { return std::min(need_end_ - offset_, held()); }
  // Of the bytes the reader asked for: how many arrived, how many and where.
  uint64_t needed_received() const {
    uint64_t const end = offset_ + received();
    return std::min(end > need_at_ ? end - need_at_ : 0, need_end_ - need_at_);
  }
  // The resource ended inside the range: it holds what arrived.
  void end_at_received() {
    buffer_.size_ = received();
    size_ = static_cast<uint32_t>(received());
  }

  // [need_at_, need_end_): the bytes the reader asked for.
  uint64_t need_at_ = 0;
  uint64_t need_end_ = UINT64_MAX;

 private:
  http_range_buffer_t buffer_;
};

using http_ranges_t = std::vector<std::shared_ptr<io_cached_range_http>>;

// Where the bytes of the body go next.
// (window: a single-range answer, its bytes copied into the ranges asked
// for that it holds; count: the rest of a whole resource, read only for
// its length.)
enum class body_state_t { first_bytes, range, window, multipart_lines, part_body, skip, count, drop };

struct http_handler_t final : orvex_handler_io_t {
  http_handler_t(mp4_process_context_t* context, url_t const& url, name_values_t headers, int32_t flags)
      : orvex_handler_io_t(context, url, flags), headers_(std::move(headers)), curl_(curl_easy_init()) {
    if (curl_ == nullptr) throw exception(ORVEX_500, "curl_easy_init failed");
    if (kept_.multi_ == nullptr) {
      curl_easy_cleanup(curl_);
      throw exception(ORVEX_500, "curl_multi_init failed");
    }
  }

  ~http_handler_t() override {
    kept_.release();
    curl_easy_cleanup(curl_);
  }

  int set_property(char const* name, char const* value) override {
    // Options are for the requests to come: a paused one goes.
    kept_.release();
    std::string_view const n(name);
    if (n == "cookie") curl_easy_setopt(curl_, CURLOPT_COOKIE, value);
    else if (n == "cookielist") curl_easy_setopt(curl_, CURLOPT_COOKIELIST, value);
    else if (n == "cookiefile") curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, value);
    else if (n == "cainfo") curl_easy_setopt(curl_, CURLOPT_CAINFO, value);
    else if (n == "max_ranges")
      max_ranges_ = static_cast<int32_t>(decimal_to_uint32(value, value + std::strlen(value)));
    // Lets a test see the speed rule at work within a second or two.
    else if (n == "speed_grace_ms")
      speed_grace_us_ = uint64_t(decimal_to_uint32(value, value + std::strlen(value))) * 1000;
    return 0;
  }

  int get_property(char const* name, std::string& value) override {
    std::string_view const n(name);
    if (n == "effective_url") {
      char* effective = nullptr;
      if (curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective &&
          *effective)
        value = effective;
      else
        value = url_.to_string();
      return 0;
    }
    if (n == "last_modified") {
      value = std::to_string(last_modified_);
      return 0;
    }
    // "1" once the origin answered a ranged request with the whole
    // resource: a read before where its transfer stands costs a new pass
    // from the start.
    if (n == "ranges_ignored") {
      value = ranges_ignored_ ? "1" : "0";
      return 0;
    }
    if (n == "cookielist") {
      curl_slist* cookies = nullptr;
      if (curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) {
        slist_ptr_t const owned(cookies);
        for (curl_slist* c = cookies; c; c = c->next) value.append(c->data).append("\n");
      }
      return 0;
    }
    return orvex_handler_io_t::get_property(name, value);
  }

  void flush(std::shared_ptr<io_buf>& buf) override {
    kept_.release();
    struct reader_t {
      uint8_t const* data;
      std::size_t remaining;
    } reader{buf->get(), buf->size_};
    auto const read = [](char* out, std::size_t size, std::size_t count, void* user) -> std::size_t {
      auto& r = *static_cast<reader_t*>(user);
      std::size_t const n = std::min(size * count, r.remaining);
      std::memcpy(out, r.data, n);
      r.data += n;
      r.remaining -= n;
      return n;
    };
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(read));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(buf->size_));
    // A range left from an earlier GET does not belong to this request.
    curl_easy_setopt(curl_, CURLOPT_RANGE, nullptr);
    // The answer is taken whole, as a whole resource asked for.
    asked_.assign(1, io_range_t(0, UINT32_MAX));
    asked_needed_.clear();
    whole_asked_ = true;
    asked_text_.clear();
    {
      // The reader lives on this stack only for this transfer.
      option_guard_t const guard(curl_, CURLOPT_READDATA, &reader);
      transfer(HTTP_METHOD_POST, std::string());
    }

    ORVEX_CHECK_IN(io_cached_ranges_.size() <= 1, "orvex::http_handler_t::flush");
    http_ranges_t arrived;
    arrived.swap(io_cached_ranges_);
    buf.reset();
    if (arrived.empty()) return;
    auto& answer = arrived.front();
    answer->offset_ = 0;
    answer->size_ = static_cast<uint32_t>(answer->held());
    total_reads_ += 1;
    total_read_ += answer->size_;
    buf = std::make_shared<io_buf>(answer, 0, answer->size_);
  }

  io_cached_ranges_t create_io_cached_ranges(io_ranges_t const& io_ranges) override {
    io_cached_ranges_t result;
    if ((flags_ & ORVEX_OPEN_ACCESS_MASK) == ORVEX_OPEN_WRITE) {
      ORVEX_CHECK_IN(io_ranges.size() == 1, create_function);
      auto const& io_range = io_ranges.front();
      ORVEX_CHECK_IN(io_range.first == 0, create_function);
      // Direct, so that the check's text keeps the name UINT32_MAX.
      ORVEX_CHECK_CODE(ORVEX_500, io_range.second != UINT32_MAX, create_function);
      auto range = std::make_shared<io_cached_range_http>(0, io_range.second);
      range->make_writable();
      result.push_back(std::move(range));
      return result;
    }

    // A reader back at the start of a paused whole resource (a stream after
    // the scan of its head) reads on from there: what passes from now on is
    // what it asks for, kept in its ranges. (A read just behind where the
    // transfer stands is still the scan's.)
    auto const came_back = [&](io_range_t const& r) {
      return r.first != OFFSET_END && r.first < body_position_ &&
             (r.first == 0 || body_position_ - r.first > read_ahead);
    };
    if (kept_.paused_ && std::any_of(io_ranges.begin(), io_ranges.end(), came_back)) kept_.keep_passed_ = false;
    io_ranges_t needed;
    io_ranges_t wide = read_ahead_of(io_ranges, needed);
    // A read of which some bytes are held already (a stream's piece after
    // a scan's blocks or a seek's look at a sample, an index after its
    // trailer's block) copies them and asks only for the rest, a request
    // for each run missing (one request with its held head and tail for a
    // read widened ahead, whose bytes past the reader's are optional): no
    // byte is asked twice.
    for (std::size_t i = 0; i < wide.size();) {
      if (wide[i].first == OFFSET_END || wide[i].second == UINT32_MAX) {
        ++i;
        continue;
      }
      uint64_t const first = wide[i].first;
      uint64_t const last = first + wide[i].second;
      uint64_t const need_at = needed[i].first;
      uint64_t const need_end = need_at + needed[i].second;
      uint64_t const head = held_until(first, last);
      uint64_t const tail = held_back_to(last, head);
      std::vector<std::pair<uint64_t, uint64_t>> gaps;  // (first, end) of each run to ask for
      if (head >= need_end || tail <= need_at) {
        // The reader's bytes are all held.
      } else if (needed[i] != wide[i]) {
        gaps.emplace_back(head, tail);
      } else {
        for (uint64_t at = head; at < tail;) {
          uint64_t const gap_end = next_held(at, tail);
          gaps.emplace_back(at, gap_end);
          at = held_until(gap_end, tail);
        }
      }
      bool const none_held = gaps.size() == 1 && gaps[0] == std::pair<uint64_t, uint64_t>(first, last);
      if (none_held || (!gaps.empty() && max_ranges_ != 1)) {
        ++i;
        continue;
      }
      http_ranges_t arrived;
      for (auto const& [gap_at, gap_end] : gaps) {
        uint64_t const want_at = std::max(need_at, gap_at);
        uint64_t const want_end = std::min(need_end, gap_end);
        io_range_t const gap(gap_at, static_cast<uint32_t>(gap_end - gap_at));
        http_ranges_t got = fetch_batch({gap}, {io_range_t(want_at, static_cast<uint32_t>(want_end - want_at))});
        arrived.insert(arrived.end(), got.begin(), got.end());
      }
      // The reader's bytes all held in the tail: the range starts there.
      result.push_back(joined(head < need_end && gaps.empty() ? tail : first, last, arrived));
      wide.erase(wide.begin() + static_cast<std::ptrdiff_t>(i));
      needed.erase(needed.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::size_t const batch =
        max_ranges_ > 0 ? static_cast<std::size_t>(max_ranges_) : std::max<std::size_t>(wide.size(), 1);
    for (std::size_t begin = 0; begin < wide.size(); begin += batch) {
      std::size_t const end = std::min(wide.size(), begin + batch);
      http_ranges_t const got =
          fetch_batch(io_ranges_t(wide.begin() + static_cast<std::ptrdiff_t>(begin),
                                  wide.begin() + static_cast<std::ptrdiff_t>(end)),
                      io_ranges_t(needed.begin() + static_cast<std::ptrdiff_t>(begin),
                                  needed.begin() + static_cast<std::ptrdiff_t>(end)));
      result.insert(result.end(), got.begin(), got.end());
    }
    return result;
  }

  // One request for `asked` (the reader's bytes of each in `needed`), or
  // the paused transfer resumed for them; the ranges that arrived, each full.
  http_ranges_t fetch_batch(io_ranges_t const& asked, io_ranges_t const& needed) {
    std::string range;
    for (auto const& io_range : asked) {
      if (!range.empty()) range += ',';
      if (io_range.first == OFFSET_END) {
        range += "-" + std::to_string(io_range.second);
      } else if (io_range.second == UINT32_MAX) {
        range += std::to_string(io_range.first) + "-";
      } else {
        // The last byte must exist: no empty range, no sum that wraps.
        ORVEX_CHECK_IN(io_range.second != 0 && io_range.second - 1 <= UINT64_MAX - io_range.first,
                       create_function);
        range += std::to_string(io_range.first) + "-" + std::to_string(io_range.first + io_range.second - 1);
      }
    }
    ORVEX_CHECK_IN(!asked.empty(), create_function);
    if (range == "0-") range.clear();
    asked_ = asked;
    asked_needed_ = needed;
    whole_asked_ = range.empty();
    asked_text_ = range;
    if (!resume(range)) {
      kept_.release();
      curl_easy_setopt(curl_, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
      transfer(HTTP_METHOD_GET, range);
    }
    learn_size_of_whole_body();
    // A whole answer (not a part) that brought nothing is an empty
    // resource, as a file of 0 bytes is.
    if (io_cached_ranges_.empty() && status_ != 206 && status_ >= 200 && status_ <= 299) {
      size_ = 0;
      refuse_empty_resource();
    }
    // Any other success that brought nothing would leave the reader
    // without its bytes.
    if (io_cached_ranges_.empty())
      throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer of status " + std::to_string(status_) +
                                               " without any of the bytes asked for" + asked_note());
    if (!whole_body_ && size_ == SIZE_UNKNOWN) ask_for_the_end();
    if (kept_.paused_ && whole_body_) {
      auto const furthest = std::max_element(io_cached_ranges_.begin(), io_cached_ranges_.end(),
                                             [](auto const& a, auto const& b) {
                                               return a->offset_ + a->held() < b->offset_ + b->held();
                                             });
      kept_.last_filled_ = *furthest;
    }
    asked_needed_.clear();
    http_ranges_t got;
    got.swap(io_cached_ranges_);
    return got;
  }

  // One range of the bytes from `first` on, up to `last`, taken in order
  // from the cached ranges and from those that `arrived` for the runs they
  // miss; it ends at the first byte neither holds (after the reader's
  // bytes: an answer may end inside a read ahead).
  std::shared_ptr<io_cached_range_http> joined(uint64_t first, uint64_t last, http_ranges_t const& arrived) {
    // An answer to a read ahead may start after the first byte asked for:
    // the range then starts with it.
    uint64_t const head = held_until(first, last);
    bool const from_first = arrived.empty() || (head > first && arrived.front()->offset_ == head);
    uint64_t at = from_first ? first : arrived.front()->offset_;
    uint64_t const start = at;
    std::vector<std::pair<char const*, uint64_t>> parts;  // filled below, copied once the size is known
    std::size_t next = 0;
    while (at < last) {
      if (uint64_t const held = held_until(at, last); held > at) {
        parts.emplace_back(nullptr, held - at);
        at = held;
      } else if (next < arrived.size() && arrived[next]->offset_ == at && arrived[next]->held() != 0) {
        auto const& r = arrived[next++];
        uint64_t const n = std::min(r->held(), last - at);
        parts.emplace_back(reinterpret_cast<char const*>(r->get()), n);
        at += n;
      } else {
        break;
      }
    }
    auto range = std::make_shared<io_cached_range_http>(start, at - start);
    uint64_t from = start;
    for (auto const& [bytes, n] : parts) {
      if (bytes == nullptr) copy_held(*range, from, from + n);
      else range->append(bytes, static_cast<std::size_t>(n));
      from += n;
    }
    return range;
  }

  // The end of the bytes from `from` on, up to `limit`, that the cached
  // ranges hold one after another (`from` itself when none holds it).
  uint64_t held_until(uint64_t from, uint64_t limit) const {
    for (bool grown = true; grown && from < limit;) {
      grown = false;
      for (auto const& r : orvex_handler_io_t::io_cached_ranges_) {
        if (r->offset_ == OFFSET_END || r->size_ == UINT32_MAX) continue;
        if (r->offset_ <= from && from - r->offset_ < r->size_) {
          from = r->offset_ + r->size_;
          grown = true;
        }
      }
    }
    return std::min(from, limit);
  }

  // The first byte after `from` (which no cached range holds), up to
  // `limit`, that a cached range holds (`limit` when none does).
  uint64_t next_held(uint64_t from, uint64_t limit) const {
    for (auto const& r : orvex_handler_io_t::io_cached_ranges_) {
      if (r->offset_ == OFFSET_END || r->size_ == UINT32_MAX || r->size_ == 0) continue;
      if (r->offset_ > from && r->offset_ < limit) limit = r->offset_;
    }
    return limit;
  }

  // The start of the bytes up to `to`, back to `limit`, that the cached
  // ranges hold one after another (`to` itself when none holds the byte
  // before it).
  uint64_t held_back_to(uint64_t to, uint64_t limit) const {
    for (bool grown = true; grown && to > limit;) {
      grown = false;
      for (auto const& r : orvex_handler_io_t::io_cached_ranges_) {
        if (r->offset_ == OFFSET_END || r->size_ == UINT32_MAX) continue;
        if (r->offset_ < to && to - r->offset_ <= r->size_) {
          to = r->offset_;
          grown = true;
        }
      }
    }
    return std::max(to, limit);
  }

  // Appends the held bytes [from, to) (held_until reached `to`) to `into`.
  void copy_held(io_cached_range_http& into, uint64_t from, uint64_t to) {
    while (from < to) {
      auto const& ranges = orvex_handler_io_t::io_cached_ranges_;
      auto const r = std::find_if(ranges.begin(), ranges.end(), [&](auto const& c) {
        return c->offset_ != OFFSET_END && c->size_ != UINT32_MAX && c->offset_ <= from && from - c->offset_ < c->size_;
      });
      ORVEX_CHECK_IN(r != ranges.end(), create_function);
      uint64_t const n = std::min<uint64_t>((*r)->offset_ + (*r)->size_, to) - from;
      into.append(reinterpret_cast<char const*>((*r)->get()) + (from - (*r)->offset_), static_cast<std::size_t>(n));
      from += n;
    }
  }

  // The ranges to ask for: a small read, in a resource of known size, that
  // lies after the last one or at most a block behind it asks for the
  // aligned block around it, or the two it crosses (the reader's bytes go
  // to `needed`); a read that a range before it in the list now covers is
  // left out. A read far back is asked as it is: a jump back or a
  // scattered read gains nothing from the bytes around it.
  io_ranges_t read_ahead_of(io_ranges_t const& io_ranges, io_ranges_t& needed) {
    io_ranges_t wide;
    for (io_range_t const& range : io_ranges) {
      // Plain names, not a structured binding: the lambda below captures them.
      uint64_t const offset = range.first;
      uint32_t const size = range.second;
      // Resolved, so offset + size <= size_.
      bool const widen = size_ <= UINT64_MAX - read_ahead && offset != OFFSET_END && size != UINT32_MAX &&
                         size < read_ahead && offset < size_ && offset + read_ahead >= last_read_;
      uint64_t first = offset;
      uint64_t last = offset + size;
      if (widen) {
        first = offset - offset % read_ahead;
        last = std::min(std::max(first + read_ahead, last + (read_ahead - last % read_ahead) % read_ahead), size_);
      }
      bool const covered = offset != OFFSET_END && size != UINT32_MAX &&
                           std::any_of(wide.begin(), wide.end(), [&](io_range_t const& w) {
                             return w.first != OFFSET_END && w.second != UINT32_MAX && w.first <= offset &&
                                    offset - w.first <= w.second && size <= w.second - (offset - w.first);
                           });
      if (covered) continue;
      wide.emplace_back(first, widen ? static_cast<uint32_t>(last - first) : size);
      needed.emplace_back(offset, size);
      if (offset != OFFSET_END) last_read_ = offset;
    }
    return wide;
  }

  // One transfer with this handler's callbacks (the handle's options set,
  // nothing kept); the ranges that arrived, each full, are left in
  // io_cached_ranges_. Throws the transfer's failure.
  void transfer(int method, std::string const& range) {
    begin_answer();
    status_ = 0;
    empty_answer_ = false;
    state_ = body_state_t::first_bytes;
    error_ = nullptr;
    io_cached_ranges_.clear();
    asked_placed_.assign(asked_.size(), false);
    window_ = false;
    whole_body_ = false;
    body_position_ = 0;
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &http_header_callback);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &http_write_callback);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    CURLcode code = CURLE_OK;
    try {
      kept_.start(curl_, std::make_unique<http_request_t>(context_, curl_, url_, method, headers_));
      kept_.request_->progress_.grace_us_ = speed_grace_us_;
      kept_.request_->begin(range, false);
      code = kept_.run();
    } catch (...) {
      abandon();
      throw;
    }
    conclude(code);
  }

  // Serves the ranges asked for from a whole resource kept to its end, or
  // from the paused transfer when they all lie at or after where it stopped
  // or within what it kept. False when a new GET must serve them:
  // nothing paused, a range before it and what it kept, or the origin
  // closed the connection meanwhile. Any other failure (a speed rule above all) ends the read as
  // it would a transfer never paused: asking again would give a slow origin
  // a second window.
  // A range that starts before that point but within the range the
  // transfer filled last (a read straddling the end of a read-ahead) takes
  // its first bytes from there.
  bool resume(std::string const& range) {
    if (kept_.whole_kept_) {
      serve_kept();
      return true;
    }
    if (!kept_.paused_) return false;
    std::shared_ptr<io_cached_range_http> const behind = kept_.last_filled_.lock();
    uint64_t const position = body_position_;
    auto const held_behind = [&](uint64_t offset) {
      return behind && behind->offset_ <= offset && position - behind->offset_ <= behind->received();
    };
    // Every byte up to where the transfer stands is kept.
    bool const passed_whole = kept_.passed_size() == position;
    for (auto const& [offset, size] : asked_)
      if (offset == OFFSET_END || (offset < position && !held_behind(offset) && !passed_whole)) return false;
    kept_.paused_ = false;
    state_ = body_state_t::skip;
    error_ = nullptr;
    io_cached_ranges_.clear();
    CURLcode code = CURLE_OK;
    try {
      place_asked_ranges(kept_.length_);
      for (auto const& r : io_cached_ranges_) {
        if (r->offset_ >= position) continue;
        uint64_t const n = std::min(position - r->offset_, r->held());
        if (held_behind(r->offset_))
          r->append(reinterpret_cast<char const*>(behind->get()) + (r->offset_ - behind->offset_),
                    static_cast<std::size_t>(n));
        else
          kept_.copy_passed(r->offset_, n, [&](char const* data, std::size_t count) { r->append(data, count); });
      }
      // Once a reader that came back reaches where the transfer stood,
      // nothing before it is asked again.
      if (!kept_.keep_passed_ && std::all_of(io_cached_ranges_.begin(), io_cached_ranges_.end(),
                                   [&](auto const& r) { return r->offset_ + r->held() >= position; }))
        kept_.drop_passed();
      kept_.request_->begin(range, true);
      // The bytes libcurl held when it paused arrive from within this call.
      code = curl_easy_pause(curl_, CURLPAUSE_CONT);
      if (code == CURLE_OK && !kept_.paused_) code = kept_.run();
      if (origin_closed(code)) {
        log_debug(*context_, redact_secrets("0 " + kept_.request_->url_text_ + " (" +
                                            http_result_detail(curl_, code, kept_.request_->error_buffer_) +
                                            "), asked again"));
        abandon();
        return false;
      }
    } catch (...) {
      abandon();
      throw;
    }
    conclude(code);
    return true;
  }

  // The ranges asked for, from a whole resource kept to its end: no
  // request, whatever they ask.
  void serve_kept() {
    ORVEX_CHECK_IN(size_ == kept_.passed_size(), "orvex::http_handler_t::serve_kept");
    error_ = nullptr;
    io_cached_ranges_.clear();
    place_asked_ranges(size_);
    for (auto const& r : io_cached_ranges_)
      kept_.copy_passed(r->offset_, r->held(), [&](char const* data, std::size_t n) { r->append(data, n); });
  }

  // A whole resource sent without a length, paused after the bytes asked
  // for, while nothing has told the resource's size: the rest of the body is
  // read as it comes and counted, so that the size is known (a reader
  // needs it to place the end of the input); the bytes asked for are kept,
  // and what passes as any whole resource's (the reads to come take them).
  // The usual bounds hold (speed rules, a client that goes, 4 GiB as for a
  // whole resource asked for); a later piece asks again.
  void count_to_the_end() {
    http_ranges_t arrived;
    arrived.swap(io_cached_ranges_);
    kept_.paused_ = false;
    state_ = body_state_t::count;
    error_ = nullptr;
    CURLcode code = CURLE_OK;
    try {
      kept_.request_->begin(std::string(), true);
      code = curl_easy_pause(curl_, CURLPAUSE_CONT);
      if (code == CURLE_OK) code = kept_.run();
    } catch (...) {
      abandon();
      throw;
    }
    conclude(code);
    io_cached_ranges_.swap(arrived);
  }

  // Only a whole resource that arrived to its end tells the size; one
  // without a length paused after the bytes asked for is read on for it.
  void learn_size_of_whole_body() {
    if (whole_body_ && kept_.paused_ && size_ == SIZE_UNKNOWN) count_to_the_end();
    if (whole_body_ && !kept_.paused_ && size_ == SIZE_UNKNOWN) size_ = body_position_;
  }

  // Ranged answers of unknown total ("/*") that held all that was asked
  // leave the resource's length open: it is read as an origin that sends
  // no length. One more request, from the last byte they held to the end,
  // learns it from where that answer ends (place_held), its body unread;
  // an origin that answers it whole gives its Content-Length or is counted
  // to its end. The ranges that arrived before are handed on.
  void ask_for_the_end() {
    uint64_t end = 0;
    for (auto const& r : io_cached_ranges_) end = std::max(end, r->offset_ + r->held());
    http_ranges_t arrived;
    arrived.swap(io_cached_ranges_);
    asked_.assign(1, io_range_t(end - 1, UINT32_MAX));
    asked_needed_.clear();
    whole_asked_ = false;
    asked_text_ = std::to_string(end - 1) + "-";
    probing_ = true;
    try {
      kept_.release();
      curl_easy_setopt(curl_, CURLOPT_RANGE, asked_text_.c_str());
      transfer(HTTP_METHOD_GET, asked_text_);
      learn_size_of_whole_body();
    } catch (...) {
      probing_ = false;
      throw;
    }
    probing_ = false;
    kept_.release();
    io_cached_ranges_.swap(arrived);
  }

  // After a failure: no transfer kept, no range handed on.
  void abandon() {
    kept_.release();
    io_cached_ranges_.clear();
  }

  // The end of a run, paused or not: the result line, then the checks of
  // the ranges that arrived. Throws the transfer's failure.
  void conclude(CURLcode curl_code) {
    std::string reason;
    if (error_) {
      try {
        std::rethrow_exception(error_);
      } catch (std::exception const& e) {
        reason = e.what();
      } catch (...) {
      }
    }
    int code = 0;
    std::string failure;
    try {
      code = kept_.request_->result(curl_code, reason);
      failure = kept_.request_->failure_;
    } catch (...) {
      abandon();
      throw;
    }
    // A whole resource that passed to its end with every byte kept serves
    // the reads to come (a body without a length read on for its size);
    // not one that ends elsewhere than a size known before puts the end.
    if (!kept_.paused_ && !error_ && code == 0 && whole_body_ && kept_.keep_passed_ &&
        kept_.passed_size() == body_position_ && (size_ == SIZE_UNKNOWN || size_ == body_position_)) {
      kept_.end();
      kept_.keep_passed_ = false;
      kept_.whole_kept_ = true;
    }
    // A single-range answer paused after its ranges is never resumed.
    if (!kept_.whole_kept_ && (!kept_.paused_ || window_ || error_ || code != 0)) kept_.release();
    begin_answer();
    if (error_ || code != 0) io_cached_ranges_.clear();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if (code == ORVEX_416 && std::exchange(empty_answer_, false)) {
      size_ = 0;
      refuse_empty_resource();
    }
    if (code != 0) throw exception(code, failure.empty() ? nullptr : failure.c_str());
    for (auto const& r : io_cached_ranges_) {
      // An answer that ends after the bytes asked for but inside those read
      // ahead: the range holds what arrived.
      if (!r->full() && r->received() != 0 && r->received() >= r->needed()) r->end_at_received();
      // A whole resource sent without a length, in place of the ranges
      // asked for, ends where its body ends: a range that reaches past it
      // holds what there was.
      if (whole_body_ && !whole_asked_ && kept_.length_ == SIZE_UNKNOWN && !kept_.paused_ && !r->full() &&
          r->received() != 0) {
        // Not where a length known before puts the end.
        if (size_ != SIZE_UNKNOWN) {
          std::string const message = "HTTP answer of " + std::to_string(body_position_) +
                                      " bytes for a resource of " + std::to_string(size_) + asked_note();
          abandon();
          throw exception(ORVEX_IO_HTTP_ERROR, message);
        }
        r->end_at_received();
      }
      // A transfer that ends early but cleanly (a short body, a part cut
      // off) must not hand on the missing bytes as zeros.
      if (!r->full()) {
        std::string const message = "HTTP answer ended early: " + std::to_string(r->needed_received()) +
                                    " of " + std::to_string(r->need_end_ - r->need_at_) + " bytes at offset " +
                                    std::to_string(r->need_at_);
        abandon();
        throw exception(ORVEX_IO_HTTP_ERROR, message);
      }
      // A range of unknown length holds what arrived, never more.
      if (r->grows()) r->size_ = static_cast<uint32_t>(r->held());
    }
  }

  // Forgets the header lines of the answer before.
  void begin_answer() {
    content_length_.clear();
    content_type_.clear();
    content_range_.clear();
  }

  // A header line without its line break, of the answer or of a multipart part.
  void header_line(std::string_view line) {
    if (starts_with_nocase(line, "content-length:")) {
      content_length_ = line;
    } else if (starts_with_nocase(line, "content-range:")) {
      content_range_ = line;
    } else if (starts_with_nocase(line, "content-type:")) {
      content_type_ = line;
    } else if (starts_with_nocase(line, "last-modified:")) {
      char const* end = line.data() + line.size();
      char const* value = skip_whitespace(line.data() + 14, end);
      // Only the RFC 1123 form is read; the other forms HTTP allows are ignored.
      uint64_t time = 0;
      try {
        if (end - value == 29 && from_rfc1123(value, end, time) == 0) last_modified_ = time;
      } catch (exception const&) {
      }
    }
  }

  // A single-range answer is judged before its first byte (an empty body
  // too), as is a whole resource asked for that cannot be held (a range is
  // 32-bit).
  void end_of_headers() {
    // Only an empty resource cannot give a range that starts at its first
    // byte (its Content-Range, when there is one, says "*/0").
    if (status_ == 416 && !asked_.empty() && asked_.front().first == 0 &&
        (content_range_.empty() || header_value(content_range_, 14) == "bytes */0"))
      empty_answer_ = true;
    if (status_ < 200 || status_ > 299) return;
    if (!content_range_.empty() && !multipart()) {
      open_window();
      return;
    }
    if (!whole_asked_ || !content_range_.empty() || content_length_.empty()) return;
    if (uint64_t const length = content_length(); length > UINT32_MAX)
      throw exception(ORVEX_IO_HTTP_ERROR, "HTTP resource too large: Content-Length " + std::to_string(length));
  }

  uint64_t content_length() const {
    auto const length = origin_number(header_value(content_length_, 15));
    if (!length || *length == SIZE_UNKNOWN)
      throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer with a malformed " + quoted(content_length_) + asked_note());
    return *length;
  }

  static std::size_t http_header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<http_handler_t*>(user);
    std::size_t const n = size * count;
    std::string_view line(data, n);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      // A new answer (after a redirect or an interim answer): nothing said
      // about the one before describes it.
      if (line.starts_with("HTTP/")) {
        self.begin_answer();
        self.status_ = 0;
        std::size_t i = line.find(' ');
        if (i != std::string_view::npos) {
          for (++i; i < line.size() && i < 12 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
            self.status_ = self.status_ * 10 + (line[i] - '0');
        }
        return n;
      }
      if (line.empty()) self.end_of_headers();
      else self.header_line(line);
    } catch (...) {
      self.error_ = std::current_exception();
      return 0;
    }
    return n;
  }

  static std::size_t http_write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<http_handler_t*>(user);
    try {
      return self.write(data, size * count);
    } catch (...) {
      self.error_ = std::current_exception();
      return 0;
    }
  }

  std::size_t write(char const* data, std::size_t n) {
    switch (state_) {
      case body_state_t::first_bytes: return first_bytes(data, n);
      case body_state_t::range: return append_whole(data, n);
      case body_state_t::window: return window(data, n);
      case body_state_t::multipart_lines: return multipart_write_callback(data, n);
      case body_state_t::part_body: return part_body(data, n);
      case body_state_t::skip: return skip(data, n);
      case body_state_t::count:
        // As a whole resource asked for, a body without a length ends
        // within 32 bits: an endless one is refused rather than read on.
        if (n > UINT32_MAX - std::min<uint64_t>(body_position_, UINT32_MAX))
          throw exception(ORVEX_IO_HTTP_ERROR, "HTTP resource without a length longer than 4294967295 bytes");
        kept_.pass(data, n, body_position_);
        body_position_ += n;
        break;
      case body_state_t::drop: break;
    }
    return n;
  }

  // A transfer that only learns the length keeps no range.
  // The reader asked for [need_at, need_end) of it; the rest is read ahead.
  void add_range(uint64_t offset, uint64_t size, uint64_t need_at = 0, uint64_t need_end = UINT64_MAX) {
    if (probing_) return;
    auto range = std::make_shared<io_cached_range_http>(offset, size);
    range->need_at_ = std::max(need_at, offset);
    range->need_end_ = need_end == UINT64_MAX ? offset + range->held() : need_end;
    io_cached_ranges_.push_back(std::move(range));
  }

  // The bytes the reader asked for within asked_[i] (the rest is read
  // ahead): all of it unless widened.
  io_range_t asked_needed(std::size_t i) const {
    return i < asked_needed_.size() ? asked_needed_[i] : asked_[i];
  }

  // A range for asked_[i]; a widened one knows which of its bytes the
  // reader needs.
  void add_asked_range(std::size_t i, uint64_t offset, uint64_t size) {
    io_range_t const needed = asked_needed(i);
    if (needed == asked_[i]) return add_range(offset, size);
    add_range(offset, size, needed.first, needed.first + needed.second);
  }

  std::size_t first_bytes(char const* data, std::size_t n) {
    // The body of an error answer is not the resource and teaches nothing.
    if (status_ < 200 || status_ > 299) {
      state_ = body_state_t::drop;
      return n;
    }
    if (multipart()) {
      line_.clear();
      state_ = body_state_t::multipart_lines;
      return multipart_write_callback(data, n);
    }
    // Judged at the end of the headers, which always comes first.
    if (!content_range_.empty()) {
      if (!window_) open_window();
      return window(data, n);
    }
    whole_body_ = true;
    uint64_t length = SIZE_UNKNOWN;
    if (!content_length_.empty()) {
      length = content_length();
      learn_total(length, content_length_);
    }
    if (whole_asked_) {
      if (length != SIZE_UNKNOWN && length > UINT32_MAX) return 0;
      add_range(0, length);
      state_ = body_state_t::range;
      return append_whole(data, n);
    }
    // The server ignored the Range header: keep only the bytes asked for
    // (and, from byte 0, what passes, for a reader that comes back).
    ranges_ignored_ = true;
    kept_.keep_passed_ = !probing_;
    // Reserved whole (pages are only taken as bytes arrive): grown by
    // doubling, it would leave freed blocks behind.
    if (kept_.keep_passed_) kept_.passed_.reserve(static_cast<std::size_t>(std::min(length, passed_keep_limit)));
    kept_.length_ = length;
    place_asked_ranges(length);
    state_ = body_state_t::skip;
    return skip(data, n);
  }

  // The body of a whole resource asked for, into its one range.
  std::size_t append_whole(char const* data, std::size_t n) {
    if (whole_body_) body_position_ += n;
    auto const& range = io_cached_ranges_.back();
    if (range->append(data, n) == n) return n;
    if (range->grows())
      throw exception(ORVEX_IO_HTTP_ERROR, "HTTP resource without a length longer than 4294967295 bytes");
    throw exception(ORVEX_IO_HTTP_ERROR,
                    "HTTP answer longer than the " + std::to_string(range->held()) + " bytes it announced");
  }

  bool multipart() {
    if (content_type_.empty()) return false;
    std::string media_type;
    parse_content_type(media_type);
    return media_type == "multipart";
  }

  // What was asked, for a message about an answer.
  std::string asked_note() const {
    return asked_text_.empty() ? " (asked for the whole resource)" : " (asked for bytes=" + quoted(asked_text_) + ")";
  }

  // A length the answer gives to the resource: an origin that said another
  // before contradicts itself, and what was read by the first is not where
  // the second puts it. (The answer to a POST is no read of the resource.)
  void learn_total(uint64_t total, std::string_view line) {
    if (!whole_asked_ && size_ != SIZE_UNKNOWN && size_ != total)
      throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer for a resource of another length: " + quoted(line) +
                                               " after a length of " + std::to_string(size_) + asked_note());
    size_ = total;
  }

  // Reads a Content-Range line of the answer or of a part; its total, when
  // it gives one, becomes the resource's length.
  void read_content_range(std::string_view line, uint64_t& first, uint64_t& last) {
    auto const range = parse_answer_range(line);
    if (!range) throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer with a malformed " + quoted(line) + asked_note());
    first = range->first;
    last = range->last;
    if (range->total != SIZE_UNKNOWN) learn_total(range->total, line);
  }

  // The bytes of a range asked for that an answer's range [first, last]
  // holds: all of them, or those up to the resource's end where the ask
  // runs past it and the answer reaches it. Nothing when it holds less: a
  // larger range (a block cache's) is fine, a shorter one or another one is
  // not where the reader looks, unless it holds the bytes the reader asked
  // for, `needed` (the rest was only read ahead). A suffix range needs the
  // resource's length.
  std::optional<io_range_t> held_part(io_range_t asked, io_range_t needed, uint64_t first, uint64_t last) const {
    uint64_t const total = size_;
    auto [offset, size] = asked;
    if (offset == OFFSET_END) {
      if (total == SIZE_UNKNOWN) return std::nullopt;
      uint64_t const n = std::min<uint64_t>(size, total);
      offset = total - n;
      size = static_cast<uint32_t>(n);
    }
    // create_io_cached_ranges made sure that the asked last byte exists.
    uint64_t asked_last = size == UINT32_MAX ? UINT64_MAX : offset + size - 1;
    bool const widened = needed != asked;
    bool const holds_needed = widened && first <= needed.first && needed.first + needed.second - 1 <= last;
    // Read ahead from before the bytes asked for: the answer may start later.
    if (holds_needed && offset < first) offset = first;
    if (offset < first || offset > last) return std::nullopt;
    if (asked_last > last) {
      // Without a total, a range that ends before the one asked for ends
      // the resource: an origin shortens a range that runs past its end.
      bool const at_end = total == SIZE_UNKNOWN || last == total - 1;
      if (!at_end && !holds_needed) return std::nullopt;
      asked_last = last;
    }
    // At most last - first + 1 bytes, which parse_content_range keeps in 32 bits.
    return io_range_t(offset, static_cast<uint32_t>(asked_last - offset + 1));
  }

  // One cached range for each range asked for, not placed yet, that the
  // answer's range [first, last] holds; an answer that holds none of them
  // is the origin's fault. Without a total, one that ends before the range
  // asked for (or one asked to the end) tells where the resource ends.
  void place_held(uint64_t first, uint64_t last) {
    bool placed = false;
    for (std::size_t i = 0; i != asked_.size(); ++i) {
      if (asked_placed_[i]) continue;
      io_range_t const needed = asked_needed(i);
      if (auto const part = held_part(asked_[i], needed, first, last)) {
        if (size_ == SIZE_UNKNOWN && part->second != asked_[i].second) size_ = last + 1;
        add_asked_range(i, part->first, part->second);
        asked_placed_[i] = true;
        placed = true;
      }
    }
    if (!placed)
      throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer for a range not asked for: bytes " + std::to_string(first) +
                                               "-" + std::to_string(last) + asked_note());
  }

  // A single-range answer: the ranges it holds are placed, and its body
  // passes through them from its first byte on.
  void open_window() {
    uint64_t first = 0;
    uint64_t last = 0;
    read_content_range(content_range_, first, last);
    place_held(first, last);
    window_line_ = content_range_;
    window_ = true;
    body_position_ = first;
    window_end_ = last + 1;  // last < total: no wrap
    state_ = body_state_t::window;
  }

  // The body of a single-range answer: the bytes before and after the ranges
  // asked for pass without being kept. Once they are complete, a long rest
  // ends the transfer (paused, then closed).
  std::size_t window(char const* data, std::size_t n) {
    if (n > window_end_ - body_position_)
      throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer longer than its " + quoted(window_line_));
    uint64_t const start = body_position_;
    body_position_ += n;
    if (!copy_to_ranges(data, n, start, 0) || window_end_ - body_position_ <= window_drain_limit) return n;
    kept_.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  // Copies the resource's bytes [start, start + n) into the ranges from
  // index `from` on that still want bytes there; true once they are all
  // complete.
  bool copy_to_ranges(char const* data, std::size_t n, uint64_t start, std::size_t from) {
    bool complete = true;
    for (std::size_t i = from; i < io_cached_ranges_.size(); ++i) {
      auto const& r = io_cached_ranges_[i];
      if (!r->grows() && r->full()) continue;
      uint64_t const want = r->offset_ + r->received();
      if (want >= start && want - start < n) {
        std::size_t const at = static_cast<std::size_t>(want - start);
        std::size_t const appended = r->append(data + at, n - at);
        if (r->grows() && appended != n - at)
          throw exception(ORVEX_IO_HTTP_ERROR, "HTTP resource without a length longer than 4294967295 bytes");
      }
      if (r->grows() || !r->full()) complete = false;
    }
    return complete;
  }

  // One cached range per range asked for, placed in a whole resource of the
  // given length (SIZE_UNKNOWN: not announced).
  void place_asked_ranges(uint64_t length) {
    for (std::size_t i = 0; i != asked_.size(); ++i) {
      auto const [offset, size] = asked_[i];
      if (offset == OFFSET_END) {
        if (length == SIZE_UNKNOWN)
          throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer without Range support or length for a suffix range");
        uint64_t const n = std::min<uint64_t>(size, length);
        add_range(length - n, n);
      } else if (length != SIZE_UNKNOWN && offset >= length) {
        throw exception(ORVEX_IO_HTTP_ERROR, "HTTP answer shorter than the range at offset " + std::to_string(offset));
      } else if (size == UINT32_MAX) {
        add_range(offset, length == SIZE_UNKNOWN ? SIZE_UNKNOWN : std::min<uint64_t>(length - offset, UINT32_MAX));
      } else {
        // A resource shorter than the range: the range ends with it, as a
        // 206 answer at the end of a resource gives.
        add_asked_range(i, offset, length == SIZE_UNKNOWN ? size : std::min<uint64_t>(size, length - offset));
      }
    }
  }

  // The body of a whole resource: the bytes of each cached range are copied
  // as they pass; once every range is complete the transfer is paused.
  std::size_t skip(char const* data, std::size_t n) {
    uint64_t const start = body_position_;
    body_position_ += n;
    if (!copy_to_ranges(data, n, start, 0)) {
      kept_.pass(data, n, start);
      return n;
    }
    // libcurl hands this chunk over again on resume: it starts there.
    body_position_ = start;
    kept_.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  // The media type of the content-type line; sets the boundary parameter.
  void parse_content_type(std::string& media_type) {
    std::string_view rest(content_type_);
    rest.remove_prefix(13);
    auto const skip_blanks = [](std::string_view& s) {
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    };
    skip_blanks(rest);
    std::size_t const slash = rest.find('/');
    media_type = rest.substr(0, slash);
    if (slash == std::string_view::npos) return;
    rest.remove_prefix(slash + 1);
    std::size_t semicolon = rest.find(';');
    while (semicolon != std::string_view::npos) {
      rest.remove_prefix(semicolon + 1);
      semicolon = rest.find(';');
      std::string_view parameter = rest.substr(0, semicolon);
      skip_blanks(parameter);
      if (starts_with_nocase(parameter, "boundary=")) boundary_ = parameter.substr(9);
    }
  }

  // The bytes of a multipart body outside part bodies, split into lines.
  std::size_t multipart_write_callback(char const* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      line_.push_back(data[i]);
      std::size_t const length = line_.size();
      if (length <= 2 || line_[length - 2] != '\r' || line_[length - 1] != '\n') {
        // The leading line break, the line and a carriage return.
        if (length > max_multipart_line + 3)
          throw exception(ORVEX_IO_HTTP_ERROR, "HTTP multipart header line longer than " +
                                                   std::to_string(max_multipart_line) + " bytes" + asked_note());
        continue;
      }
      // Every line keeps the line break before it; the next starts with this one's.
      std::string line(line_, 0, length - 2);
      line_.assign("\r\n");
      std::string_view const l(line);
      if (l.size() > 3 && l.starts_with("\r\n--")) {
        if (l.ends_with("--")) {
          state_ = body_state_t::drop;
          return n;
        }
        content_type_.clear();
        content_range_.clear();
      } else if (l.ends_with("\r\n")) {
        if (content_range_.empty())
          throw exception(ORVEX_IO_HTTP_ERROR, "HTTP multipart part without Content-Range" + asked_note());
        uint64_t first = 0;
        uint64_t last = 0;
        read_content_range(content_range_, first, last);
        part_from_ = io_cached_ranges_.size();
        place_held(first, last);
        part_position_ = first;
        part_end_ = last + 1;
        std::size_t const taken = part_bytes(data + i + 1, n - i - 1);
        if (part_position_ != part_end_) {
          state_ = body_state_t::part_body;
          return n;
        }
        line_.clear();
        i += taken;
      } else {
        header_line(l.substr(std::min<std::size_t>(2, l.size())));
      }
    }
    return n;
  }

  // The bytes of a part's body up to its end, those of the ranges it holds
  // copied; the count taken.
  std::size_t part_bytes(char const* data, std::size_t n) {
    std::size_t const count = static_cast<std::size_t>(std::min<uint64_t>(n, part_end_ - part_position_));
    copy_to_ranges(data, count, part_position_, part_from_);
    part_position_ += count;
    return count;
  }

  std::size_t part_body(char const* data, std::size_t n) {
    std::size_t const taken = part_bytes(data, n);
    if (part_position_ == part_end_) {
      line_.clear();
      state_ = body_state_t::multipart_lines;
      multipart_write_callback(data + taken, n - taken);
    }
    return n;
  }

  name_values_t headers_;
  CURL* curl_;
  int32_t max_ranges_ = 1;
  // The last answer was a 416 that only an empty resource gives.
  bool empty_answer_ = false;
  // An answer to a ranged request was the whole resource.
  bool ranges_ignored_ = false;
  uint64_t speed_grace_us_ = http_speed_grace_seconds * 1000000;
  std::string content_length_;
  std::string content_type_;
  std::string content_range_;
  std::string boundary_;
  std::string line_;
  uint64_t last_modified_ = 0;
  // The ranges of the current transfer, in arrival order (they hide the
  // base's list of cached ranges on purpose: the base adds them itself).
  http_ranges_t io_cached_ranges_;
  long status_ = 0;
  body_state_t state_ = body_state_t::first_bytes;
  std::exception_ptr error_;
  // What the current transfer asked for: (offset, size) pairs in the form of
  // io_ranges_t (OFFSET_END: the last `size` bytes; size UINT32_MAX: to the
  // end), the range text sent (empty: the whole resource, asked by
  // whole_asked_) and which of them have a cached range.
  io_ranges_t asked_;
  bool whole_asked_ = false;
  std::string asked_text_;
  // The transfer only learns the resource's length (ask_for_the_end): the
  // ranges it holds are not kept.
  bool probing_ = false;
  std::vector<bool> asked_placed_;
  // The bytes the reader asked for, beside asked_ (the rest is read ahead;
  // empty: all of each), and the offset of the last read asked for.
  io_ranges_t asked_needed_;
  uint64_t last_read_ = 0;
  // A single-range answer is read as a window [body_position_, window_end_)
  // of the resource; its Content-Range line.
  bool window_ = false;
  uint64_t window_end_ = 0;
  std::string window_line_;
  // The multipart part being read: its first cached range, the position in
  // the resource of its next body byte and its end.
  std::size_t part_from_ = 0;
  uint64_t part_position_ = 0;
  uint64_t part_end_ = 0;
  // The answer is the whole resource (no Content-Range), and the position
  // in it of the next body byte.
  bool whole_body_ = false;
  uint64_t body_position_ = 0;
  kept_transfer_t kept_;
};

}  // namespace

std::string http_result_detail(CURL* curl, CURLcode code, char const* error_buffer) {
  if (code == CURLE_OK) {
    curl_off_t downloaded = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    return std::to_string(downloaded);
  }
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // The system's error only when there is one: errno 0 would read "Success".
  long os_errno = 0;
  if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
    detail += ", " + system_error_string(static_cast<int>(os_errno));
  return detail;
}

bool http_transfer_too_slow(uint64_t elapsed_us, uint64_t bytes, uint64_t grace_us) {
  if (elapsed_us < grace_us) return false;
  // bytes / seconds below the minimum, without a division that rounds.
  return static_cast<unsigned __int128>(bytes) * 1000000 <
         static_cast<unsigned __int128>(http_min_average_speed) * elapsed_us;
}

int http_perform(mp4_process_context_t* context, CURL* curl, url_t const& url, int method,
                 name_values_t const& headers, std::string const& range) {
  http_request_t request(context, curl, url, method, headers);
  request.begin(range, false);
  return request.result(curl_easy_perform(curl));
}

orvex_handler_io_t* create_handler_io_http(mp4_process_context_t* context, url_t const& url,
                                           name_values_t headers, int32_t flags) {
  return new http_handler_t(context, url, std::move(headers), flags);
}

}  // namespace orvex
