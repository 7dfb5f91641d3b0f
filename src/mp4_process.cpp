#include "mp4_process.hpp"

#include "mp4_time.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

// Writes the whole text to the standard error stream in one call, so that
// lines of concurrent processes do not interleave within a line.
void write_stderr(std::string const& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

char level_letter(int32_t level) {
  switch (level) {
    case LOG_LEVEL_WARNING: return 'W';
    case LOG_LEVEL_NOTICE: return 'N';
    case LOG_LEVEL_INFO: return 'I';
    case LOG_LEVEL_DEBUG: return 'D';
    case LOG_LEVEL_TRACE: return 'T';
    default: return 'E';
  }
}

// Microseconds since `start`; a clock that went back counts as no time.
uint64_t elapsed_since(uint64_t start) {
  uint64_t now = current_time_microseconds();
  return now > start ? now - start : 0;
}

// a * b / c without overflow in the product.
uint64_t scale(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

}  // namespace

void log_message(mp4_process_context_t& context, int32_t level, std::string_view text) noexcept {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) {
      // Logging is called from error paths and destructors: a sink that
      // fails (or a copy that cannot be allocated) loses its line, never the
      // caller's own work or exception.
      try {
        std::string copy(line);
        context.log_error_callback_(context.log_error_data_, level, copy.c_str());
      } catch (...) {
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void log_error(mp4_process_context_t& context, std::string_view text) noexcept {
  log_message(context, LOG_LEVEL_ERROR, text);
}

void log_warning(mp4_process_context_t& context, std::string_view text) noexcept {
  log_message(context, LOG_LEVEL_WARNING, text);
}

void log_info(mp4_process_context_t& context, std::string_view text) noexcept {
  log_message(context, LOG_LEVEL_INFO, text);
}

void log_debug(mp4_process_context_t& context, std::string_view text) noexcept {
  log_message(context, LOG_LEVEL_DEBUG, text);
}

void log_trace(mp4_process_context_t& context, std::string_view text) noexcept {
  log_message(context, LOG_LEVEL_TRACE, text);
}

bool client_gone(mp4_process_context_t const& context) {
  return context.client_gone_callback_ != nullptr && context.client_gone_callback_(context.client_gone_data_) != 0;
}

void throw_client_gone() { throw orvex::exception(ORVEX_408, "client connection aborted"); }

void client_gone_poll_t::operator()() {
  if (context_.client_gone_callback_ == nullptr) return;
  if (std::chrono::steady_clock::now() < next_) return;
  bool const gone = client_gone(context_);
  // Spaced from the end of the question, so that two questions are at least
  // the interval apart wherever within the call they are measured.
  next_ = std::chrono::steady_clock::now() + interval;
  if (gone) throw_client_gone();
}

std::string format_elapsed(uint64_t microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03u",
                static_cast<unsigned long long>(microseconds / 1000000u),
                static_cast<unsigned>(microseconds / 1000u % 1000u));
  return text;
}

void default_log_callback(void* data, int32_t level, char const* line) {
  auto& context = *static_cast<mp4_process_context_t*>(data);
  if (level > context.verbose_) return;

  std::size_t const progress_len = std::strlen(context.progress_bar_);
  std::string out;
  if (progress_len != 0) {
    // Erase the progress line before the log line goes over it.
    out += '\r';
    out.append(progress_len, ' ');
    out += '\r';
  }
  out += level_letter(level);
  out += format_elapsed(elapsed_since(context.start_time_));
  out += ' ';
  out += line;
  out += '\n';
  if (progress_len != 0) out.append(context.progress_bar_, progress_len);
  write_stderr(out);
}

void progress_callback(void* data, char const* text, bool final) {
  auto& mp4_process_context = *static_cast<mp4_process_context_t*>(data);
  std::size_t const progress_len = std::strlen(text) + 1;  // with its zero
  ORVEX_CHECK_IN(progress_len > 1 && progress_len <= sizeof(mp4_process_context.progress_bar_),
                 "`anonymous-namespace'::progress_callback");
  std::string out = "\r";
  out += text;
  if (final) {
    mp4_process_context.progress_bar_[0] = '\0';
    out += '\n';
  } else {
    std::memcpy(mp4_process_context.progress_bar_, text, progress_len);
  }
  write_stderr(out);
}

struct cerr_capture_t {
  cerr_capture_t() : previous_(std::cerr.rdbuf(&buffer_)) {}
  ~cerr_capture_t() { std::cerr.rdbuf(previous_); }
  cerr_capture_t(cerr_capture_t const&) = delete;
  cerr_capture_t& operator=(cerr_capture_t const&) = delete;

  std::streambuf* previous_;
  std::stringbuf buffer_;
};

cerr_capture_t* create_cerr_capture() { return new cerr_capture_t; }

void destroy_cerr_capture(cerr_capture_t* capture) { delete capture; }

void flush_captured_cerr(mp4_process_context_t& context) {
  cerr_capture_t* capture = context.cerr_capture_;
  if (!capture) return;
  std::string text = capture->buffer_.str();
  if (text.empty()) return;
  capture->buffer_.str(std::string());
  log_debug(context, "std::cerr: " + text);
}

progress_meter_t::progress_meter_t(mp4_process_context_t& context, uint64_t total)
    : context_(&context),
      total_(total == 0 ? 1 : total),
      start_time_(static_cast<int64_t>(current_time_microseconds())),
      last_percentage_(UINT32_MAX),
      bytes_(0) {}

void progress_meter_t::set_bytes(uint64_t count) { bytes_ = count; }

void progress_meter_t::update(uint64_t done, bool final) {
  if (context_->verbose_ != LOG_LEVEL_INFO || !context_->progress_callback_) return;
  done = std::min(done, total_);
  uint32_t const percentage = static_cast<uint32_t>(scale(done, 100, total_));
  if (percentage == last_percentage_ && !final) return;

  // Nothing is shown within the first second, not even a final update.
  uint64_t const elapsed = elapsed_since(static_cast<uint64_t>(start_time_)) / 1000;
  if (elapsed < 1000) return;

  constexpr uint64_t width = 58;
  uint64_t const filled = scale(done, width, total_);
  char head[8];
  std::snprintf(head, sizeof head, "%3u%%[", percentage);
  std::string text = head;
  text.append(filled, '=');
  text += '>';
  text.append(width - filled, ' ');
  text += ']';
  if (bytes_ != 0) {
    text += ' ';
    text += to_human_readable_size(scale(bytes_, 1000, elapsed));
    text += "/s";
  }
  context_->progress_callback_(context_->log_error_data_, text.c_str(), final);
  last_percentage_ = percentage;
}
