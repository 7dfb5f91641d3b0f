// The per-request processing context, the process-wide global context and
// the logging functions every library stage writes through.
#pragma once

#include "mp4_error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct buckets_t;
struct mp4_options_t;
struct mp4_global_context_t;
struct orvex_aes_decoder;
struct orvex_aes_encoder;
struct orvex_handler_io_t;
namespace orvex {
struct handler_io_cache_t;
}

struct mp4_process_context_t;

// (user data, AES mode, 16-byte key id) -> new cipher or null.
using aes_decoder_callback_t = orvex_aes_decoder* (*)(void* data, int32_t mode,
                                                       uint8_t const* kid);
using aes_encoder_callback_t = orvex_aes_encoder* (*)(void* data, int32_t mode,
                                                       uint8_t const* kid);
// (context, URL, open flags) -> new handler.
using create_handler_io_t = orvex_handler_io_t* (*)(mp4_process_context_t* context,
                                                     char const* url, int32_t flags);
// Web-server subrequest: (user data, URL, offset in/out, size in/out,
// resource size out, output buckets) -> HTTP status.
using subreq_callback_t = int (*)(void* data, char const* url, uint64_t* offset,
                                  uint32_t* size, uint64_t* resource_size,
                                  buckets_t* buckets);
using reserved_callback_t = int32_t (*)(void*, void*, uint64_t* out);
// (user data, level 0..5, one line without line feed).
using log_error_callback_t = void (*)(void* data, int32_t level, char const* line);
// (user data, progress text, final).
using progress_callback_t = void (*)(void* data, char const* text, bool final);

struct cerr_capture_t;

// Log levels of the library.
enum : int32_t {
  LOG_LEVEL_ERROR = 0,
  LOG_LEVEL_WARNING = 1,
  LOG_LEVEL_NOTICE = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DEBUG = 4,
  LOG_LEVEL_TRACE = 5,
};

struct mp4_process_context_t {
  mp4_global_context_t* global_context;
  void* reserved0_;
  void* reserved1_;
  int32_t verbose_;
  buckets_t* buckets_;
  mp4_options_t* options_;
  orvex_error_t result_;
  char result_text_[256];
  int32_t xml_warnings_;
  aes_decoder_callback_t aes_decoder_callback_;
  void* aes_decoder_data_;
  aes_encoder_callback_t aes_encoder_callback_;
  void* aes_encoder_data_;
  create_handler_io_t create_handler_io_;
  subreq_callback_t subreq_callback_;
  reserved_callback_t reserved_callback_;
  void* subreq_data_;
  log_error_callback_t log_error_callback_;
  void* log_error_data_;
  char progress_bar_[80];
  progress_callback_t progress_callback_;
  cerr_capture_t* cerr_capture_;
  orvex::handler_io_cache_t* handler_io_cache_;
  uint8_t reserved2_[16];
  char const* s3_secret_key_;
  char const* s3_access_key_;
  char const* s3_region_;
  int32_t s3_use_headers_;
  uint64_t reserved3_;
  char const* pipeline_config_;
  uint64_t start_time_;
  // 1: URLs may name the process's own standard streams ("stdin:",
  // "stdout:"); 0: such URLs are refused with ORVEX_400. An embedding that
  // takes URLs from its clients (the web-server module) sets 0.
  int32_t standard_streams_;
  // 1: local paths must name regular files; anything else (devices, pipes,
  // sockets, directories, links that reach no file, the process's own
  // descriptors under /dev/fd or /proc/self/fd, files under /proc or /sys)
  // is refused with ORVEX_404, as a missing file is. 0 (the default): any
  // path opens.
  int32_t regular_files_only_;
  // Asked while input is read (before and during each HTTP transfer, and
  // between the input's samples): non-zero once the request's client has
  // gone, so that the request stops instead of working for nobody. Null:
  // never asked.
  int32_t (*client_gone_callback_)(void* data);
  void* client_gone_data_;
};

// The process-wide context, created once per server configuration pass and
// only read by requests afterwards; a request needs only that it exists.
struct mp4_global_context_t {};

// Passes each non-empty line of `text` (split at line feeds, a carriage
// return before the line feed kept) to the context's log sink with `level`.
// No level test is made here. Never throws: a line whose sink fails is lost
// and the following lines are still passed on.
void log_message(mp4_process_context_t& context, int32_t level, std::string_view text) noexcept;
void log_error(mp4_process_context_t& context, std::string_view text) noexcept;
void log_warning(mp4_process_context_t& context, std::string_view text) noexcept;
void log_info(mp4_process_context_t& context, std::string_view text) noexcept;
void log_debug(mp4_process_context_t& context, std::string_view text) noexcept;
void log_trace(mp4_process_context_t& context, std::string_view text) noexcept;

// True once the context's client_gone_callback_ answers non-zero; false
// without a callback.
bool client_gone(mp4_process_context_t const& context);
// The failure of a request whose client has gone: ORVEX_408 "client
// connection aborted".
[[noreturn]] void throw_client_gone();

// The client-gone question for a loop that works through input: asked at
// most once per interval by the steady clock (it costs a system call in the
// module), so that a call costs a clock read otherwise; throw_client_gone
// once the client has gone. Never asked without a callback.
class client_gone_poll_t {
 public:
  static constexpr std::chrono::milliseconds interval{100};

  explicit client_gone_poll_t(mp4_process_context_t const& context) : context_(context) {}
  void operator()();

 private:
  mp4_process_context_t const& context_;
  std::chrono::steady_clock::time_point next_{};
};

// The default log sink (`data` is the context): writes lines up to the
// context's verbosity to the standard error stream as level letter, elapsed
// time since `start_time_`, a blank and the line, keeping a progress line
// drawn at the bottom.
void default_log_callback(void* data, int32_t level, char const* line);

// Elapsed time as seconds and exactly three digits of milliseconds ("65.004").
std::string format_elapsed(uint64_t microseconds);

// The default progress sink (`data` is the context): draws `text` (1 to 79
// characters) on the terminal line of the standard error stream and, when
// final, ends that line.
void progress_callback(void* data, char const* text, bool final);

// A capture of std::cerr: until it is destroyed, what is written to
// std::cerr is kept in a string buffer instead of reaching the stream's
// previous buffer, which destroying the capture puts back.
cerr_capture_t* create_cerr_capture();
void destroy_cerr_capture(cerr_capture_t* capture);

// Logs the text held by the context's capture of std::cerr (when there is
// one) at debug level, prefixed by "std::cerr: ", and empties it.
void flush_captured_cerr(mp4_process_context_t& context);

// Reports the progress of work over a byte total through the context's
// progress sink: only with verbosity 3, never within the first second, and
// once per percentage (and for a final update).
struct progress_meter_t {
  progress_meter_t(mp4_process_context_t& context, uint64_t total);

  // The byte count the transfer rate is computed from.
  void set_bytes(uint64_t count);
  void update(uint64_t done, bool final);

  mp4_process_context_t* context_;
  uint64_t total_;
  int64_t start_time_;  // microseconds since 1970
  uint32_t last_percentage_;
  uint64_t bytes_;
};
