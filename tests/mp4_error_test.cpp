/*
 * Tests the error-code table and orvex::exception: each code's name and HTTP status, and the
 * messages the ORVEX_CHECK family builds from the failed expression, file, line and function. They
 * also cover how compiler function signatures are cut down to a qualified name, and how status and
 * message are copied into caller buffers and process contexts. A further test covers within, which
 * puts a place in front of an exception's words. Several expectations depend on this file's base
 * name and on its unnamed namespace, because failed checks report both.
 */
#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_process.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A checked call operator inside this file's unnamed namespace, used to show that the namespace is
// left out of the reported function name.
struct checked_t {
  void operator()(int v) const { ORVEX_CHECK(v == 0); }
};

// One table row: a code, the name error_code_name must return for it, and the status
// error_code_http_status must return.
struct row_t {
  int32_t code;
  char const* name;
  int status;
};

// Rows are spread across the table: codes past the last enumerator and negative codes all give
// "Invalid error code" with status 500, and ORVEX_STOP's status is not an HTTP status.
TEST(error_table, names_and_statuses) {
  row_t const rows[] = {
      {0, "ORVEX_OK", 200},
      {1, "ORVEX_100", 100},
      {11, "ORVEX_415", 415},
      {14, "ORVEX_NOT_IMPLEMENTED", 501},
      {17, "ORVEX_MISSING_PREAMBLE", 415},
      {25, "ORVEX_PREMATURE_END_OF_BOX", 415},
      {33, "ORVEX_CONTENT_KEY_MUST_BE_128_BITS", 400},
      {39, "ORVEX_ERROR_ENCRYPTING_USING_AES_ECB", 500},
      {44, "ORVEX_IO_FILENAME_TOO_LONG", 404},
      {45, "ORVEX_IO_HTTP_ERROR", 400},
      {53, "ORVEX_IO_TOO_MANY_OPEN_FILES", 500},
      {63, "ORVEX_STD_EXCEPTION", 500},
      {69, "ORVEX_ISS_FRAGMENT_NOT_FOUND", 404},
      {71, "ORVEX_ISS_FRAGMENT_NOT_AVAILABLE", 412},
      {76, "ORVEX_HDS_FRAGMENT_MISSING", 503},
      {78, "ORVEX_MPD_FRAGMENT_NOT_FOUND", 410},
      {84, "ORVEX_NOP", 304},
      {85, "ORVEX_STOP", -559023410},
      {90, "ORVEX_MFX_ERROR", 500},
      {93, "ORVEX_API_CREATED", 201},
      {97, "ORVEX_API_METHOD_NOT_ALLOWED", 405},
      {99, "ORVEX_API_REQUEST_ENTITY_TOO_LARGE", 413},
      {100, "ORVEX_API_REQUEST_URI_TOO_LONG", 414},
      {101, "ORVEX_API_UNSUPPORTED_MEDIA_TYPE", 415},
      {102, "Invalid error code", 500},
      {-1, "Invalid error code", 500},
      {INT32_MIN, "Invalid error code", 500},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(error_code_name(r.code), r.name);
    EXPECT_EQ(error_code_http_status(r.code), r.status);
  }
  // The same ORVEX_STOP status written as an unsigned bit pattern, which as int32_t equals the
  // -559023410 in the table.
  EXPECT_EQ(error_code_http_status(ORVEX_STOP), static_cast<int32_t>(0xDEADFACEu));
}

TEST(error_table, every_enumerator_has_its_own_name) {
  // Spot-check the enumerators against the table so that an inserted or
  // dropped enumerator shows up as a shifted name.
  EXPECT_STREQ(error_code_name(ORVEX_MISSING_SIDX), "ORVEX_MISSING_SIDX");
  EXPECT_STREQ(error_code_name(ORVEX_INVALID_SEI), "ORVEX_INVALID_SEI");
  EXPECT_STREQ(error_code_name(ORVEX_OUT_OF_MEMORY), "ORVEX_OUT_OF_MEMORY");
  EXPECT_STREQ(error_code_name(ORVEX_INVALID_TIME), "ORVEX_INVALID_TIME");
  EXPECT_STREQ(error_code_name(ORVEX_LIBSAMPLERATE_ERROR), "ORVEX_LIBSAMPLERATE_ERROR");
  // Pinning these two numbers fixes the codes that the table rows above are written against.
  EXPECT_EQ(ORVEX_STOP, 85);
  EXPECT_EQ(ORVEX_API_UNSUPPORTED_MEDIA_TYPE, 101);
  // orvex_error_count bounds the valid codes, so every code below it must have a real ORVEX_ name
  // instead of the invalid-code text.
  for (int32_t code = 0; code < orvex_error_count; ++code)
    EXPECT_EQ(std::strncmp(error_code_name(code), "ORVEX_", 6), 0) << code;
}

// With a null message, what() falls back to the code's name; 200 is past the table, so the
// fallback is the invalid-code text.
TEST(exception, message_forms) {
  EXPECT_STREQ(orvex::exception(ORVEX_NOT_IMPLEMENTED, static_cast<char const*>(nullptr)).what(),
               "ORVEX_NOT_IMPLEMENTED");
  EXPECT_STREQ(orvex::exception(200, static_cast<char const*>(nullptr)).what(),
               "Invalid error code");
  orvex::exception e(ORVEX_404, std::string("gone"));
  // A copy keeps both the code and the message text.
  orvex::exception copy = e;
  EXPECT_EQ(copy.code_, ORVEX_404);
  EXPECT_STREQ(copy.what(), "gone");
}

// The five-argument constructor builds "precondition failed" for ORVEX_500 and "parsing failed"
// for ORVEX_415, then the quoted expression, the file's base name and line, and the function in
// parentheses only when it is not null.
TEST(exception, failed_check_message) {
  struct case_t {
    int32_t code;
    char const* file;
    char const* function;
    char const* expected;
  };
  case_t const cases[] = {
      {ORVEX_500, "/src/a/mp4_util.cpp", "orvex::encode",
       "precondition failed 'x < 3' in mp4_util.cpp:42 (orvex::encode)"},
      {ORVEX_415, "mp4_util.cpp", "f", "parsing failed 'x < 3' in mp4_util.cpp:42 (f)"},
      {ORVEX_500, "dir/file.cpp", nullptr, "precondition failed 'x < 3' in file.cpp:42"},
      // The forward slash is searched first over the whole text.
      {ORVEX_500, "a\\b/c.cpp", nullptr, "precondition failed 'x < 3' in c.cpp:42"},
      {ORVEX_500, "a/b\\c.cpp", nullptr, "precondition failed 'x < 3' in b\\c.cpp:42"},
      {ORVEX_500, "a\\b\\c.cpp", nullptr, "precondition failed 'x < 3' in c.cpp:42"},
  };
  for (auto const& c : cases) {
    orvex::exception e(c.code, c.file, 42, c.function, "x < 3");
    EXPECT_STREQ(e.what(), c.expected);
    EXPECT_EQ(e.code_, c.code);
  }
}

// Fails its check on odd input; the reported line is that of the ORVEX_CHECK, which the test
// recomputes from __LINE__.
int checked_half(int n) {
  ORVEX_CHECK(n % 2 == 0);
  return n / 2;
}

TEST(exception, check_macros) {
  EXPECT_EQ(checked_half(4), 2);
  try {
    checked_half(3);
    FAIL();
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_500);
    // The offset of 11 must equal the distance from the ORVEX_CHECK in checked_half to this
    // statement, so adding or removing lines between them breaks the expectation.
    std::string const line = std::to_string(__LINE__ - 11);
    EXPECT_EQ(std::string(e.what()),
              "precondition failed 'n % 2 == 0' in mp4_error_test.cpp:" + line +
                  " (checked_half)");
  }
  try {
    // ORVEX_CHECK_IN takes the function name as its second argument, and that name appears in
    // parentheses.
    ORVEX_CHECK_IN(1 + 1 == 3, "orvex::something");
    FAIL();
  } catch (orvex::exception const& e) {
    EXPECT_NE(std::string(e.what()).find("' in mp4_error_test.cpp:"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(" (orvex::something)"), std::string::npos);
  }
  // Macros inside the checked expression are printed as written.
  for (auto check : {+[](uint32_t v) { ORVEX_CHECK(v < UINT32_MAX); },
                     +[](uint32_t v) { ORVEX_CHECK_IN(v < UINT32_MAX, "f"); },
                     +[](uint32_t v) { ORVEX_PARSE_CHECK(v < UINT32_MAX); }}) {
    // The unary '+' on each lambda turns it into a plain function pointer, giving the three one
    // element type for the initializer list.
    try {
      check(UINT32_MAX);
      FAIL();
    } catch (orvex::exception const& e) {
      EXPECT_NE(std::string(e.what()).find("'v < UINT32_MAX'"), std::string::npos) << e.what();
    }
  }
  try {
    // ORVEX_PARSE_CHECK raises ORVEX_415 with the "parsing failed" form; rfind at position 0 tests
    // that the message starts with it.
    ORVEX_PARSE_CHECK(false);
    FAIL();
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_415);
    EXPECT_EQ(std::string(e.what()).rfind("parsing failed 'false' in ", 0), 0u);
  }
}

// Each row gives a compiler-style signature and the name function_name_of must keep: no return
// type, parameters, template binding or trailing const, and parentheses inside parameter types
// must not be taken for the name's end.
TEST(exception, function_name_of_signatures) {
  struct case_t {
    char const* signature;
    char const* name;
  };
  case_t const cases[] = {
      {"std::string orvex::encode(const uint8_t*, const uint8_t*, int)", "orvex::encode"},
      {"T orvex::optional<T>::operator*() const [with T = unsigned int]",
       "orvex::optional<T>::operator*"},
      {"orvex::box_i::box_i(const uint8_t*, uint64_t)", "orvex::box_i::box_i"},
      {"void f(std::function<void(int)>)", "f"},
      {"std::map<int, int> orvex::g()", "orvex::g"},
      // Unnamed namespaces are not part of the name, in either compiler's form.
      {"orvex::audio::buffer_t orvex::audio::{anonymous}::aac_decoder_t::operator()()",
       "orvex::audio::aac_decoder_t::operator()"},
      {"void {anonymous}::f(std::vector<{anonymous}::x_t>)", "f"},
      {"int orvex::(anonymous namespace)::h(int)", "orvex::h"},
  };
  for (auto const& c : cases) EXPECT_EQ(orvex::function_name_of(c.signature), c.name);
  // A real check in this file's unnamed namespace.
  try {
    checked_t()(1);
    FAIL();
  } catch (orvex::exception const& e) {
    std::string const what = e.what();
    // The last " (" in the message opens the function part, which must read checked_t::operator()
    // without the unnamed namespace.
    EXPECT_EQ(what.substr(what.rfind(" (")), " (checked_t::operator())") << what;
  }
}

// exception_status returns the HTTP status and copies at most size minus one message bytes plus a
// terminator: five bytes hold "not ", one byte holds only the terminator, and size zero writes
// nothing.
TEST(exception, bounded_status_copy) {
  orvex::exception e(ORVEX_404, std::string("not here"));
  char buffer[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(exception_status(e, buffer, sizeof buffer), 404);
  EXPECT_STREQ(buffer, "not ");
  char one[1] = {'x'};
  EXPECT_EQ(exception_status(e, one, 1), 404);
  EXPECT_EQ(one[0], '\0');
  char untouched = 'x';
  exception_status(e, &untouched, 0);
  EXPECT_EQ(untouched, 'x');

  // A standard exception reports 500 with its own what() text; code 300 is past the table, so it
  // also reports 500.
  std::runtime_error other("plain");
  char big[16];
  EXPECT_EQ(exception_status(other, big, sizeof big), 500);
  EXPECT_STREQ(big, "plain");
  EXPECT_EQ(exception_status(orvex::exception(300, "x"), big, sizeof big), 500);
}

TEST(exception, to_context) {
  // Called inside a catch block, exception_to_context stores the current exception's code and its
  // message cut to 255 characters, and returns the HTTP status.
  mp4_process_context_t context{};
  std::string const long_text(300, 'm');
  try {
    throw orvex::exception(ORVEX_NOT_IMPLEMENTED, long_text);
  } catch (...) {
    EXPECT_EQ(exception_to_context(context), 501);
  }
  EXPECT_EQ(context.result_, ORVEX_NOT_IMPLEMENTED);
  EXPECT_EQ(std::string(context.result_text_), long_text.substr(0, 255));

  try {
    throw std::out_of_range("range");
  } catch (...) {
    // A standard exception that is not an orvex::exception is recorded as ORVEX_STD_EXCEPTION with
    // its what() text.
    EXPECT_EQ(exception_to_context(context), 500);
  }
  EXPECT_EQ(context.result_, ORVEX_STD_EXCEPTION);
  EXPECT_STREQ(context.result_text_, "range");

  // Anything that is not a std::exception leaves the function.
  EXPECT_THROW(
      {
        try {
          throw 42;
        } catch (...) {
          exception_to_context(context);
        }
      },
      int);
}

// A refusal carries its words apart from its message: a caller names where
// it happened once.
TEST(exception, within_adds_a_place_to_the_words) {
  // within returns a new exception whose message is the place, a colon and a space, then the
  // earlier words; chaining puts the last place added first and keeps the code.
  orvex::exception const words(ORVEX_415, "avcC box: 0 bytes");
  orvex::exception const named = words.within("sample description 1 ('avc1')").within("input");
  EXPECT_STREQ(named.what(), "input: sample description 1 ('avc1'): avcC box: 0 bytes");
  EXPECT_EQ(named.code_, ORVEX_415);
  // After within, words_ equals the whole message, so a further within builds on all of it.
  EXPECT_EQ(named.words_, named.what());

  // A check's words are its argument, in either form a check is written;
  // one without words names what it checked. The message of a failed
  // check is its own, whatever its words.
  struct check_row_t {
    char const* name;
    void (*check)(int);
    char const* message;  // before " in mp4_error_test.cpp:"
    char const* within;
  } const checks[] = {
      {"words as an argument", [](int n) { ORVEX_PARSE_CHECK_IN(n <= 4, "f", "Invalid saio box"); },
       "parsing failed 'n <= 4'", "input: Invalid saio box"},
      {"words beside the condition", [](int n) { ORVEX_PARSE_CHECK_IN(n <= 4 && "Invalid saio box", "f"); },
       "parsing failed 'n <= 4 && \"Invalid saio box\"'", "input: Invalid saio box"},
      {"no words", [](int n) { ORVEX_PARSE_CHECK(n <= 4); }, "parsing failed 'n <= 4'",
       "input: 'n <= 4' does not hold"},
      {"no words, a conjunction", [](int n) { ORVEX_CHECK(n > 0 && n <= 4); },
       "precondition failed 'n > 0 && n <= 4'", "input: 'n > 0 && n <= 4' does not hold"},
  };
  // Every row's check fails on 5; the start of its message is compared by rfind at 0, and its
  // within form is compared whole.
  for (auto const& c : checks) {
    SCOPED_TRACE(c.name);
    try {
      c.check(5);
      ADD_FAILURE() << "passed";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.message) + " in mp4_error_test.cpp:", 0), 0u) << e.what();
      EXPECT_STREQ(e.within("input").what(), c.within);
    }
  }
  // An expression handed over at run time is never taken apart.
  orvex::exception const runtime(ORVEX_415, "a.cpp", 7, "f", "n <= 4 && \"Invalid saio box\"");
  EXPECT_STREQ(runtime.what(), "parsing failed 'n <= 4 && \"Invalid saio box\"' in a.cpp:7 (f)");
  // For this exception the words are the quoted expression plus "does not hold", even though the
  // expression contains a string literal.
  EXPECT_EQ(runtime.words_, "'n <= 4 && \"Invalid saio box\"' does not hold");

  // rethrow_within names only the media's refusals (415, 501); others pass
  // unchanged.
  auto rethrown = [](orvex::exception const& e) -> std::string {
    try {
      try {
        // Throwing a copy and catching it calls rethrow_within from inside a handler; the outer
        // catch receives what it throws.
        throw e;
      } catch (orvex::exception const& caught) {
        orvex::rethrow_within(caught, "reference");
      }
    } catch (orvex::exception const& out) {
      EXPECT_EQ(out.code_, e.code_);
      return out.what();
    }
    // Reached only if rethrow_within returns without throwing, which yields an empty string and
    // fails the comparison.
    return {};
  };
  EXPECT_EQ(rethrown(orvex::exception(ORVEX_NOT_IMPLEMENTED, "'hev1': HEVC references are not encoded")),
            "reference: 'hev1': HEVC references are not encoded");
  // ORVEX_500 is not one of the media refusals, so its message comes back without the place.
  EXPECT_EQ(rethrown(orvex::exception(ORVEX_500, "the server's own state")), "the server's own state");
}

}  // namespace
