// A processing context for handler tests: its log lines are kept, and it
// has a handler cache.
#pragma once

#include "mp4_handler_io.hpp"
#include "mp4_process.hpp"

#include <string>
#include <vector>

namespace orvex_test {

struct log_line_t {
  int32_t level;
  std::string text;
};

struct handler_context_t {
  handler_context_t() : cache_(&context_) {
    context_.log_error_callback_ = [](void* data, int32_t level, char const* line) {
      static_cast<handler_context_t*>(data)->lines_.push_back({level, line});
    };
    context_.log_error_data_ = this;
    context_.handler_io_cache_ = &cache_;
  }
  handler_context_t(handler_context_t const&) = delete;
  handler_context_t& operator=(handler_context_t const&) = delete;

  // The texts of the lines logged since the last call.
  std::vector<std::string> take_lines() {
    std::vector<std::string> texts;
    for (auto const& line : lines_) texts.push_back(line.text);
    lines_.clear();
    return texts;
  }

  mp4_process_context_t context_{};
  orvex::handler_io_cache_t cache_;
  std::vector<log_line_t> lines_;
};

}  // namespace orvex_test
