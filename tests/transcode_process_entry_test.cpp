// The entry points' frame: preconditions, the description's errors and the
// body reader, each mapped into the context's result and the HTTP status.
#include "transcode/transcode_process.hpp"

#include "mp4_process_context.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Stubs that do nothing and return 0; the tests judge only the returned status and what the
// context records.
int writer(void*, buckets_t*) { return 0; }
int reader(void*, uint8_t*, int) { return 0; }

// A request context as the module builds it, with a description.
struct entry_t {
  // Each fixture starts with a global context and a description the entry points answer with 400,
  // so a test wanting another outcome must change or clear a field first.
  entry_t() {
    request_.context_.global_context = &global_;
    request_.context_.pipeline_config_ = "pipeline_v1(bad)";
  }
  // get and post return the entry points' HTTP status, and text reads the message left in the
  // context.
  int get() { return transcode_process(&request_.context_, writer, nullptr); }
  int post() { return transcode_process_streaming(&request_.context_, reader, nullptr, writer, nullptr); }
  std::string text() const { return request_.context_.result_text_; }

  mp4_global_context_t global_;
  orvex_test::request_context_t request_;
};

// With no context there is nothing to record a result in, so only the status reports the failure.
TEST(transcode_entry, a_null_context_answers_500_and_touches_nothing) {
  EXPECT_EQ(transcode_process(nullptr, writer, nullptr), 500);
  EXPECT_EQ(transcode_process_streaming(nullptr, reader, nullptr, writer, nullptr), 500);
}

// Each row clears one required field, and each is tried on both entry points.
TEST(transcode_entry, preconditions_name_the_entry_point) {
  struct row_t {
    char const* expression;
    void (*spoil)(mp4_process_context_t&);
  } const rows[] = {
      {"context->log_error_callback_", [](mp4_process_context_t& c) { c.log_error_callback_ = nullptr; }},
      {"context->global_context", [](mp4_process_context_t& c) { c.global_context = nullptr; }},
      {"context->pipeline_config_", [](mp4_process_context_t& c) { c.pipeline_config_ = nullptr; }},
  };
  for (auto const& r : rows) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(r.expression) + (streaming ? " POST" : " GET"));
      entry_t f;
      r.spoil(f.request_.context_);
      EXPECT_EQ(streaming ? f.post() : f.get(), 500);
      EXPECT_EQ(f.request_.context_.result_, ORVEX_500);
      std::string const expected = std::string("precondition failed '") + r.expression + "'";
      // rfind(expected, 0) is 0 only when the text begins with the failed expression.
      EXPECT_EQ(f.text().rfind(expected, 0), 0u) << f.text();
      std::string const tail = streaming ? "(transcode_process_streaming)" : "(transcode_process)";
      // The message must also name the entry point that made the check.
      EXPECT_NE(f.text().find(tail), std::string::npos) << f.text();
    }
  }
}

TEST(transcode_entry, a_syntax_error_is_400_and_a_new_call_clears_the_old_result) {
  entry_t e;
  auto& request_ = e.request_;
  auto get = [&] { return e.get(); };
  auto post = [&] { return e.post(); };
  auto text = [&] { return e.text(); };
  EXPECT_EQ(get(), 400);
  EXPECT_EQ(request_.context_.result_, ORVEX_400);
  EXPECT_FALSE(text().empty());
  // The streaming entry point refuses the same description with the same status.
  EXPECT_EQ(post(), 400);
  // The same context, now with a description that parses: the old text goes.
  request_.context_.pipeline_config_ =
      "pipeline_v1(decoder((~sa.mp4)),(),encoder((~sb.mp4)))";
  // Once the description parses, neither the status nor the result stays at 400, so a call does
  // not inherit the previous call's result.
  EXPECT_NE(get(), 400);
  EXPECT_NE(request_.context_.result_, ORVEX_400);
}

}  // namespace
