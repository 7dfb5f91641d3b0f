// What the harnesses share: a sink the optimiser cannot drop, the guard that
// takes the library's own errors as an answer, and a quiet request context.
#pragma once

#include "mp4_error.hpp"
#include "mp4_process_context.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orvex_fuzz {

inline volatile uint64_t sink;

// Runs f; orvex::exception is the expected answer to bad input, anything
// else (another exception, a crash, a sanitizer report) is a fault. With
// ORVEX_FUZZ_LIST_500 set, each error that would answer 500 (a check of the
// server's own state that input reached) is printed, for a pass over a corpus.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (orvex::exception const& e) {
    static bool const list_500 = std::getenv("ORVEX_FUZZ_LIST_500") != nullptr;
    if (list_500 && error_code_http_status(e.code_) == 500) std::fprintf(stderr, "500: %s\n", e.what());
  }
}

// A processing context as for a request, whose log lines go nowhere.
struct context_t {
  context_t() {
    process_context_init(&context_, nullptr);
    context_.log_error_callback_ = [](void*, int32_t, char const*) {};
  }
  ~context_t() { process_context_exit(&context_); }
  context_t(context_t const&) = delete;
  context_t& operator=(context_t const&) = delete;

  mp4_process_context_t context_;
};

}  // namespace orvex_fuzz
