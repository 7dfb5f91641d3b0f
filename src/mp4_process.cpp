#include "mp4_process.hpp"

#include "mp4_time.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>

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

}  // namespace

void log_message(mp4_process_context_t& context, int32_t level, std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) {
      std::string copy(line);
      context.log_error_callback_(context.log_error_data_, level, copy.c_str());
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void log_error(mp4_process_context_t& context, std::string_view text) {
  log_message(context, LOG_LEVEL_ERROR, text);
}

void log_warning(mp4_process_context_t& context, std::string_view text) {
  log_message(context, LOG_LEVEL_WARNING, text);
}

void log_info(mp4_process_context_t& context, std::string_view text) {
  log_message(context, LOG_LEVEL_INFO, text);
}

void log_debug(mp4_process_context_t& context, std::string_view text) {
  log_message(context, LOG_LEVEL_DEBUG, text);
}

void log_trace(mp4_process_context_t& context, std::string_view text) {
  log_message(context, LOG_LEVEL_TRACE, text);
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

cerr_capture_t::cerr_capture_t() : previous_(std::cerr.rdbuf(&buffer_)) {}

cerr_capture_t::~cerr_capture_t() { std::cerr.rdbuf(previous_); }

void flush_captured_cerr(mp4_process_context_t& context) {
  cerr_capture_t* capture = context.cerr_capture_;
  if (!capture) return;
  std::string text = capture->buffer_.str();
  if (text.empty()) return;
  capture->buffer_.str(std::string());
  log_debug(context, "std::cerr: " + text);
}
