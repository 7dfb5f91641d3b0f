// A processing context set up as for a request, whose log lines are kept
// instead of reaching the standard error stream.
#pragma once

#include "mp4_process_context.hpp"

#include <string>
#include <vector>

namespace orvex_test {

struct request_context_t {
  explicit request_context_t(int32_t verbose = 0) {
    process_context_init(&context_, nullptr);
    context_.verbose_ = verbose;
    context_.log_error_callback_ = [](void* data, int32_t level, char const* line) {
      auto* self = static_cast<request_context_t*>(data);
      self->lines_.emplace_back(line);
      self->levels_.push_back(level);
    };
    context_.log_error_data_ = this;
  }
  ~request_context_t() { process_context_exit(&context_); }
  request_context_t(request_context_t const&) = delete;
  request_context_t& operator=(request_context_t const&) = delete;

  // The lines logged since the last call that start with `prefix`.
  std::vector<std::string> take_lines(std::string const& prefix = {}) {
    std::vector<std::string> taken;
    for (auto const& line : lines_)
      if (line.rfind(prefix, 0) == 0) taken.push_back(line);
    lines_.clear();
    levels_.clear();
    return taken;
  }

  mp4_process_context_t context_;
  std::vector<std::string> lines_;
  std::vector<int32_t> levels_;  // the level of each line
};

}  // namespace orvex_test

#include <fcntl.h>
#include <unistd.h>

namespace orvex_test {

// Standard input reads the file until this is destroyed.
struct stdin_from_file_t {
  explicit stdin_from_file_t(std::string const& path) : saved_(dup(STDIN_FILENO)) {
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~stdin_from_file_t() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  stdin_from_file_t(stdin_from_file_t const&) = delete;
  stdin_from_file_t& operator=(stdin_from_file_t const&) = delete;

  int saved_;
};

}  // namespace orvex_test
