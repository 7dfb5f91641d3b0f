#include "mp4_process.hpp"
#include "mp4_time.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct logged_t {
  int32_t level;
  std::string line;
  bool operator==(logged_t const&) const = default;
};

void record_line(void* data, int32_t level, char const* line) {
  static_cast<std::vector<logged_t>*>(data)->push_back({level, line});
}

// A context as the set-up leaves it, with only what logging reads.
struct context_fixture : testing::Test {
  context_fixture() {
    std::memset(&context, 0, sizeof context);
    context.log_error_callback_ = default_log_callback;
    context.log_error_data_ = &context;
    context.start_time_ = current_time_microseconds();
  }

  void record() {
    context.log_error_callback_ = record_line;
    context.log_error_data_ = &lines;
  }

  // Pretends that the context was set up `us` microseconds ago.
  void age(uint64_t us) { context.start_time_ = current_time_microseconds() - us; }

  mp4_process_context_t context;
  std::vector<logged_t> lines;
};

using log_message_test = context_fixture;

TEST_F(log_message_test, one_call_per_non_empty_line) {
  record();
  log_message(context, 2, "first\n\nsecond\n");
  EXPECT_EQ(lines, (std::vector<logged_t>{{2, "first"}, {2, "second"}}));

  lines.clear();
  log_message(context, 0, "");
  log_message(context, 0, "\n");
  log_message(context, 0, "\n\n\n");
  EXPECT_TRUE(lines.empty());

  // A carriage return stays; a text without a final line feed still ends a line.
  log_message(context, 1, "\na\r\nb");
  EXPECT_EQ(lines, (std::vector<logged_t>{{1, "a\r"}, {1, "b"}}));
}

TEST_F(log_message_test, named_levels_and_no_filtering) {
  record();
  context.verbose_ = 0;  // not looked at: filtering belongs to the sink
  log_error(context, "e");
  log_warning(context, "w");
  log_info(context, "i");
  log_debug(context, "d\nd2");
  log_trace(context, "t");
  EXPECT_EQ(lines, (std::vector<logged_t>{
                       {0, "e"}, {1, "w"}, {3, "i"}, {4, "d"}, {4, "d2"}, {5, "t"}}));
}

TEST_F(log_message_test, failing_sink_loses_its_line_and_never_reaches_the_caller) {
  context.log_error_callback_ = [](void* data, int32_t, char const* line) {
    static_cast<std::vector<std::string>*>(data)->push_back(line);
    if (std::string_view(line) == "one") throw orvex::exception(ORVEX_500, "sink failed");
    throw std::bad_alloc();
  };
  std::vector<std::string> seen;
  context.log_error_data_ = &seen;
  EXPECT_NO_THROW(log_warning(context, "one\ntwo"));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(format_elapsed, seconds_and_three_digit_milliseconds) {
  EXPECT_EQ(format_elapsed(65004200), "65.004");
  EXPECT_EQ(format_elapsed(500000), "0.500");
  EXPECT_EQ(format_elapsed(0), "0.000");
  EXPECT_EQ(format_elapsed(999), "0.000");
  EXPECT_EQ(format_elapsed(7001000), "7.001");
  EXPECT_EQ(format_elapsed(UINT64_MAX), "18446744073709.551");
}

using default_log_callback_test = context_fixture;

TEST_F(default_log_callback_test, levels_up_to_verbosity_with_letter) {
  struct row_t {
    int32_t verbose;
    int32_t level;
    char const* expected;  // letter, or null when dropped
  } const rows[] = {
      {0, 0, "E"}, {0, 1, nullptr}, {3, 0, "E"},  {3, 1, "W"},       {3, 2, "N"},
      {3, 3, "I"}, {3, 4, nullptr}, {5, 4, "D"},  {5, 5, "T"},       {6, 7, nullptr},
      {7, 7, "E"}, {0, -1, "E"},    {-1, 0, nullptr},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(testing::Message() << "verbose " << r.verbose << " level " << r.level);
    context.verbose_ = r.verbose;
    CaptureStderr();
    default_log_callback(&context, r.level, "text");
    std::string out = GetCapturedStderr();
    if (!r.expected) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(0, 1), r.expected);
    EXPECT_EQ(out.substr(out.size() - 6), " text\n");
  }
}

TEST_F(default_log_callback_test, elapsed_time_after_the_letter) {
  context.verbose_ = 3;
  for (uint64_t age_us : {65004000ull, 500000ull}) {
    SCOPED_TRACE(age_us);
    age(age_us);
    // The time shown lies between the elapsed times read around the call.
    uint64_t const before = current_time_microseconds() - context.start_time_;
    CaptureStderr();
    default_log_callback(&context, 3, "audio_encoder_aac: encoded 3 frames");
    std::string const out = GetCapturedStderr();
    uint64_t const after = current_time_microseconds() - context.start_time_;

    std::size_t const blank = out.find(' ');
    ASSERT_NE(blank, std::string::npos) << out;
    EXPECT_EQ(out.substr(blank), " audio_encoder_aac: encoded 3 frames\n");
    std::string const shown = out.substr(1, blank - 1);
    bool matches = false;
    for (uint64_t ms = before / 1000; ms <= after / 1000; ++ms)
      matches = matches || shown == format_elapsed(ms * 1000);
    EXPECT_TRUE(matches) << out << " not within " << before << ".." << after;
    EXPECT_EQ(out[0], 'I');
  }

  // A start time ahead of the clock shows no time rather than a wrapped one.
  context.start_time_ = current_time_microseconds() + 10000000;
  CaptureStderr();
  default_log_callback(&context, 0, "x");
  EXPECT_EQ(GetCapturedStderr(), "E0.000 x\n");
}

TEST_F(default_log_callback_test, erases_and_redraws_the_progress_line) {
  context.verbose_ = 1;
  std::strcpy(context.progress_bar_, "0123456789");
  context.start_time_ = current_time_microseconds() + 10000000;
  CaptureStderr();
  default_log_callback(&context, 1, "warned");
  EXPECT_EQ(GetCapturedStderr(), "\r          \rW0.000 warned\n0123456789");
  EXPECT_STREQ(context.progress_bar_, "0123456789");
}

using progress_callback_test = context_fixture;

TEST_F(progress_callback_test, draws_keeps_and_ends_the_line) {
  CaptureStderr();
  progress_callback(&context, " 50%[==>  ]", false);
  EXPECT_EQ(GetCapturedStderr(), "\r 50%[==>  ]");
  EXPECT_STREQ(context.progress_bar_, " 50%[==>  ]");

  CaptureStderr();
  progress_callback(&context, "100%[====>]", true);
  EXPECT_EQ(GetCapturedStderr(), "\r100%[====>]\n");
  EXPECT_STREQ(context.progress_bar_, "");
}

TEST_F(progress_callback_test, text_of_1_to_79_characters) {
  std::string const longest(79, '=');
  CaptureStderr();
  progress_callback(&context, longest.c_str(), false);
  GetCapturedStderr();
  EXPECT_EQ(context.progress_bar_, longest);

  for (std::string const& text : {std::string(80, '='), std::string()}) {
    SCOPED_TRACE(text.size());
    expect_check_failure([&] { progress_callback(&context, text.c_str(), false); },
                         "progress_len > 1 && progress_len <= "
                         "sizeof(mp4_process_context.progress_bar_)",
                         "`anonymous-namespace'::progress_callback");
    EXPECT_EQ(context.progress_bar_, longest);  // unchanged by the failure
  }
}

using cerr_capture_test = context_fixture;

TEST_F(cerr_capture_test, flush_logs_captured_text_once_at_debug_level) {
  record();
  flush_captured_cerr(context);  // no capture: nothing
  EXPECT_TRUE(lines.empty());

  std::streambuf* const original = std::cerr.rdbuf();
  context.cerr_capture_ = create_cerr_capture();
  EXPECT_NE(std::cerr.rdbuf(), original);
  flush_captured_cerr(context);  // empty capture: nothing
  EXPECT_TRUE(lines.empty());

  std::cerr << "first line\nsecond line\n";
  flush_captured_cerr(context);
  EXPECT_EQ(lines, (std::vector<logged_t>{{4, "std::cerr: first line"}, {4, "second line"}}));
  flush_captured_cerr(context);  // emptied
  EXPECT_EQ(lines.size(), 2u);
  destroy_cerr_capture(std::exchange(context.cerr_capture_, nullptr));
  EXPECT_EQ(std::cerr.rdbuf(), original);
}

struct progress_t {
  std::string text;
  bool final;
  bool operator==(progress_t const&) const = default;
};

struct progress_meter_test : context_fixture {
  progress_meter_test() {
    context.verbose_ = 3;
    context.progress_callback_ = [](void* data, char const* text, bool final) {
      static_cast<std::vector<progress_t>*>(data)->push_back({text, final});
    };
    context.log_error_data_ = &reports;
  }

  // The meter's first second is over.
  static void age(progress_meter_t& meter, int64_t us = 2000000) { meter.start_time_ -= us; }

  static std::string bar(char const* percentage, std::size_t filled) {
    return std::string(percentage) + "%[" + std::string(filled, '=') + ">" +
           std::string(58 - filled, ' ') + "]";
  }

  std::vector<progress_t> reports;
};

TEST_F(progress_meter_test, reports_each_percentage_once_after_the_first_second) {
  progress_meter_t meter(context, 100);
  age(meter);
  meter.update(0, false);
  meter.update(0, false);  // same percentage: nothing
  meter.update(50, false);
  meter.update(50, true);  // final: reported again
  meter.update(250, false);  // clipped to the total
  EXPECT_EQ(reports, (std::vector<progress_t>{{bar("  0", 0), false},
                                              {bar(" 50", 29), false},
                                              {bar(" 50", 29), true},
                                              {bar("100", 58), false}}));
}

TEST_F(progress_meter_test, nothing_within_the_first_second_even_when_final) {
  progress_meter_t meter(context, 100);
  meter.update(10, false);
  meter.update(100, true);
  EXPECT_TRUE(reports.empty());
  // The dropped updates were not remembered as reported.
  age(meter);
  meter.update(10, false);
  EXPECT_EQ(reports, (std::vector<progress_t>{{bar(" 10", 5), false}}));
}

TEST_F(progress_meter_test, only_at_verbosity_3_with_a_sink) {
  for (int32_t verbose : {0, 2, 4, 5}) {
    context.verbose_ = verbose;
    progress_meter_t meter(context, 10);
    age(meter);
    meter.update(5, true);
  }
  context.verbose_ = 3;
  context.progress_callback_ = nullptr;
  progress_meter_t meter(context, 10);
  age(meter);
  meter.update(5, true);
  EXPECT_TRUE(reports.empty());
}

TEST_F(progress_meter_test, total_0_counts_as_1) {
  progress_meter_t meter(context, 0);
  EXPECT_EQ(meter.total_, 1u);
  age(meter);
  meter.update(0, false);
  meter.update(7, false);
  EXPECT_EQ(reports, (std::vector<progress_t>{{bar("  0", 0), false}, {bar("100", 58), false}}));
}

TEST_F(progress_meter_test, rate_from_the_byte_count) {
  progress_meter_t meter(context, 1000);
  age(meter);
  meter.set_bytes(21800000);  // over 2 s: 10.9 MB/s, shown as 10 MB/s up to 2.18 s
  meter.update(500, false);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, bar(" 50", 29) + " 10 MB/s");
}

TEST_F(progress_meter_test, longest_text_fits_the_default_sink) {
  context.progress_callback_ = progress_callback;
  context.log_error_data_ = &context;
  progress_meter_t meter(context, UINT64_MAX);
  age(meter, 1000000);
  meter.set_bytes(UINT64_MAX);
  CaptureStderr();
  meter.update(UINT64_MAX, true);
  std::string out = GetCapturedStderr();
  EXPECT_EQ(out.substr(0, 66), "\r" + bar("100", 58));
  EXPECT_EQ(out.substr(out.size() - 6), " PB/s\n");
}

}  // namespace
