// Assertions on the library's failures, shared by the unit tests.
#pragma once

#include "mp4_error.hpp"

#include <gtest/gtest.h>

#include <string>

// Runs f and expects an orvex::exception with the code and the exact message.
template <typename F>
void expect_error(F&& f, int32_t code, std::string const& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, code);
    EXPECT_EQ(e.what(), message);
  }
}

// Runs f and expects the failed-check exception of `expression` in
// `function`: "precondition failed '<expression>' in <file>:<line> (<function>)"
// (or "parsing failed ..." for ORVEX_415). The line is not compared.
template <typename F>
void expect_check_failure(F&& f, char const* expression, char const* function,
                          int32_t code = ORVEX_500) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected a failed check on " << expression;
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, code);
    std::string const what = e.what();
    std::string const head =
        std::string(code == ORVEX_415 ? "parsing" : "precondition") + " failed '" + expression + "' in ";
    std::string const tail = std::string(" (") + function + ")";
    EXPECT_EQ(what.rfind(head, 0), 0u) << what;
    EXPECT_TRUE(what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
        << what;
  }
}
