// Expecting the refusal of a media check: one that states its reason in
// words (ORVEX_MEDIA_CHECK) is expected by that reason, passed where
// expect_check_failure takes the expression; the other checks as
// expect_check_failure expects them.
#pragma once

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>

template <typename F>
void expect_media_check(F&& f, char const* expression, char const* function, int32_t code = ORVEX_500) {
  if (code != ORVEX_415) return expect_check_failure(std::forward<F>(f), expression, function, code);
  try {
    f();
    ADD_FAILURE() << "no exception, expected a refusal: " << expression;
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, code);
    std::string const what = e.what();
    if (what.rfind("parsing failed '", 0) == 0) {
      expect_check_failure([&] { throw e; }, expression, function, code);
    } else {
      EXPECT_EQ(what, expression);
    }
  }
}
