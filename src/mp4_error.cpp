/*
 * Maps library error codes to names and HTTP statuses through a table indexed by code, and builds
 * the library exception. A failed check carries two texts: what() reads "precondition/parsing
 * failed 'expr' in file:line (func)" for logs, and words_ holds only the check's own words or
 * "'cond' does not hold". function_name_of trims a compiler signature down to a qualified name for
 * those messages. The exception_status overloads and exception_to_context turn an exception into
 * an HTTP status plus a bounded, terminated copy of its message for callers that hold C buffers.
 */
#include "mp4_error.hpp"

#include "mp4_process.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// One row per code, holding the enumerator's own spelling and the status reported for it.
struct error_row_t {
  char const* name;
  int32_t http_status;
};

// Stringizing `code` makes each row's name the enumerator's exact spelling, such as "ORVEX_404".
#define ROW(code, status) {#code, status}
// A row is found by its position, so the rows must follow the enum's order exactly. The
// static_assert below only counts them: a swapped pair would still compile and report the wrong
// name and status.
constexpr error_row_t error_table[] = {
    ROW(ORVEX_OK, 200),
    ROW(ORVEX_100, 100),
    ROW(ORVEX_204, 204),
    ROW(ORVEX_302, 302),
    ROW(ORVEX_400, 400),
    ROW(ORVEX_403, 403),
    ROW(ORVEX_404, 404),
    ROW(ORVEX_408, 408),
    ROW(ORVEX_409, 409),
    ROW(ORVEX_410, 410),
    ROW(ORVEX_412, 412),
    ROW(ORVEX_415, 415),
    ROW(ORVEX_416, 416),
    ROW(ORVEX_500, 500),
    ROW(ORVEX_NOT_IMPLEMENTED, 501),
    ROW(ORVEX_502, 502),
    ROW(ORVEX_503, 503),
    ROW(ORVEX_MISSING_PREAMBLE, 415),
    ROW(ORVEX_MISSING_FTYP, 415),
    ROW(ORVEX_MISSING_MOOV, 415),
    ROW(ORVEX_MISSING_TRAK, 415),
    ROW(ORVEX_MISSING_TREX, 415),
    ROW(ORVEX_MISSING_MOOF, 415),
    ROW(ORVEX_MISSING_MFRO, 415),
    ROW(ORVEX_MISSING_TFRA, 415),
    ROW(ORVEX_PREMATURE_END_OF_BOX, 415),
    ROW(ORVEX_MISSING_SIDX, 415),
    ROW(ORVEX_MISSING_NAL_SIZE, 415),
    ROW(ORVEX_INVALID_NAL_SIZE, 415),
    ROW(ORVEX_MISSING_NAL_DATA, 415),
    ROW(ORVEX_INVALID_NAL_TRAILING_ZEROES, 415),
    ROW(ORVEX_INVALID_NAL_EMULATION_PREVENTION, 415),
    ROW(ORVEX_INVALID_SEI, 415),
    ROW(ORVEX_CONTENT_KEY_MUST_BE_128_BITS, 400),
    ROW(ORVEX_ERROR_DECRYPTING_USING_AES_CBC, 500),
    ROW(ORVEX_ERROR_ENCRYPTING_USING_AES_CBC, 500),
    ROW(ORVEX_ERROR_DECRYPTING_USING_AES_CTR, 500),
    ROW(ORVEX_ERROR_ENCRYPTING_USING_AES_CTR, 500),
    ROW(ORVEX_ERROR_DECRYPTING_USING_AES_ECB, 500),
    ROW(ORVEX_ERROR_ENCRYPTING_USING_AES_ECB, 500),
    ROW(ORVEX_ISS_FORBIDDEN, 403),
    ROW(ORVEX_HLS_FORBIDDEN, 403),
    ROW(ORVEX_HDS_FORBIDDEN, 403),
    ROW(ORVEX_MPD_FORBIDDEN, 403),
    ROW(ORVEX_IO_FILENAME_TOO_LONG, 404),
    ROW(ORVEX_IO_HTTP_ERROR, 400),
    ROW(ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY, 404),
    ROW(ORVEX_IO_NOT_A_DIRECTORY, 404),
    ROW(ORVEX_IO_PERMISSION_DENIED, 403),
    ROW(ORVEX_IO_BADF, 400),
    ROW(ORVEX_IO_SPIPE, 400),
    ROW(ORVEX_IO_READ_ERROR, 415),
    ROW(ORVEX_IO_WRITE_ERROR, 415),
    ROW(ORVEX_IO_TOO_MANY_OPEN_FILES, 500),
    ROW(ORVEX_MISSING_AUDIO_CODEC_PRIVATE_DATA, 404),
    ROW(ORVEX_MISSING_DRM_OPTIONS, 404),
    ROW(ORVEX_MISSING_DRM_OPTIONS_FOR_ISS, 404),
    ROW(ORVEX_MISSING_DRM_OPTIONS_FOR_HLS, 404),
    ROW(ORVEX_MISSING_DRM_OPTIONS_FOR_HDS, 404),
    ROW(ORVEX_MISSING_DRM_OPTIONS_FOR_MPD, 404),
    ROW(ORVEX_NO_SYNC_SAMPLES, 404),
    ROW(ORVEX_OUT_OF_MEMORY, 500),
    ROW(ORVEX_PARSE_ERROR, 400),
    ROW(ORVEX_STD_EXCEPTION, 500),
    ROW(ORVEX_UNSUPPORTED_REQUEST_FOR_FILE, 400),
    ROW(ORVEX_INVALID_MEDIA_SEQUENCE, 400),
    ROW(ORVEX_FRAGMENT_NOT_FOUND, 500),
    ROW(ORVEX_FRAGMENT_MISSING, 500),
    ROW(ORVEX_FRAGMENT_NOT_AVAILABLE, 500),
    ROW(ORVEX_ISS_FRAGMENT_NOT_FOUND, 404),
    ROW(ORVEX_ISS_FRAGMENT_MISSING, 404),
    ROW(ORVEX_ISS_FRAGMENT_NOT_AVAILABLE, 412),
    ROW(ORVEX_HLS_FRAGMENT_NOT_FOUND, 404),
    ROW(ORVEX_HLS_FRAGMENT_MISSING, 404),
    ROW(ORVEX_HLS_FRAGMENT_NOT_AVAILABLE, 404),
    ROW(ORVEX_HDS_FRAGMENT_NOT_FOUND, 404),
    ROW(ORVEX_HDS_FRAGMENT_MISSING, 503),
    ROW(ORVEX_HDS_FRAGMENT_NOT_AVAILABLE, 503),
    ROW(ORVEX_MPD_FRAGMENT_NOT_FOUND, 410),
    ROW(ORVEX_MPD_FRAGMENT_MISSING, 404),
    ROW(ORVEX_MPD_FRAGMENT_NOT_AVAILABLE, 404),
    ROW(ORVEX_AES_DECODER_NOT_FOUND, 404),
    ROW(ORVEX_AES_UNSUPPORTED_MODE, 400),
    ROW(ORVEX_INVALID_TIME, 400),
    ROW(ORVEX_NOP, 304),
    // Not an HTTP status: the stop marker reads as 0xDEADFACE.
    ROW(ORVEX_STOP, static_cast<int32_t>(0xDEADFACEu)),
    ROW(ORVEX_EMPTY_MANIFEST, 404),
    ROW(ORVEX_TRACK_NOT_FOUND, 404),
    ROW(ORVEX_SRT_INVALID_TIMESPEC, 415),
    ROW(ORVEX_SRT_MISSING_TIMESEPARATOR, 415),
    ROW(ORVEX_MFX_ERROR, 500),
    ROW(ORVEX_FDK_AAC_ERROR, 500),
    ROW(ORVEX_LIBSAMPLERATE_ERROR, 500),
    ROW(ORVEX_API_CREATED, 201),
    ROW(ORVEX_API_BAD_REQUEST, 400),
    ROW(ORVEX_API_FORBIDDEN, 403),
    ROW(ORVEX_API_NOT_FOUND, 404),
    ROW(ORVEX_API_METHOD_NOT_ALLOWED, 405),
    ROW(ORVEX_API_CONFLICT, 409),
    ROW(ORVEX_API_REQUEST_ENTITY_TOO_LARGE, 413),
    ROW(ORVEX_API_REQUEST_URI_TOO_LONG, 414),
    ROW(ORVEX_API_UNSUPPORTED_MEDIA_TYPE, 415),
};
#undef ROW

static_assert(std::size(error_table) == orvex_error_count, "one row per code");

// Code 101 is the last row; any code of 102 or more, and -1 (read as 0xFFFFFFFF), gives null.
error_row_t const* find_row(int32_t code) noexcept {
  // Negative codes compare as large unsigned values and fall outside.
  if (static_cast<uint32_t>(code) >= static_cast<uint32_t>(orvex_error_count))
    return nullptr;
  return &error_table[code];
}

// Drops the directories from __FILE__, so "src/mp4_error.cpp" becomes "mp4_error.cpp". The last
// '/' is looked for first, so in "a/b\\c.cpp" the result is "b\\c.cpp".
char const* base_name(char const* file) {
  if (char const* slash = std::strrchr(file, '/')) return slash + 1;
  if (char const* backslash = std::strrchr(file, '\\')) return backslash + 1;
  return file;
}

// Bounded copy: at most size-1 characters, zero-filled, always terminated.
void copy_message(char const* text, char* buffer, std::size_t size) {
  // A zero-size buffer receives nothing, not even a terminator.
  if (size == 0) return;
  std::strncpy(buffer, text, size - 1);
  // strncpy leaves the buffer unterminated when the text is too long, so the last byte is set
  // here. With size 8, "precondition failed" becomes "precond".
  buffer[size - 1] = '\0';
}

}  // namespace

char const* error_code_name(int32_t code) noexcept {
  error_row_t const* row = find_row(code);
  return row ? row->name : "Invalid error code";
}

int error_code_http_status(int32_t code) noexcept {
  error_row_t const* row = find_row(code);
  return row ? row->http_status : 500;
}

std::string make_exception_message(int32_t code, char const* file, unsigned line,
                                   char const* function, char const* expression) {
  // Only ORVEX_415 reads as "parsing"; every other code, ORVEX_400 included, reads as
  // "precondition".
  std::string message = code == ORVEX_415 ? "parsing " : "precondition ";
  message += "failed '";
  message += expression;
  message += "' in ";
  message += base_name(file);
  message += ':';
  message += std::to_string(line);
  // A null function leaves out the whole " (...)" part.
  if (function) {
    message += " (";
    message += function;
    message += ')';
  }
  return message;
}

namespace orvex {

namespace {

// What a failed check names when it states no words of its own.
std::string checked_words(std::string_view condition, std::string_view words) {
  // Words given by the check take priority; without them, a condition "n != 0" gives "'n != 0'
  // does not hold".
  if (!words.empty()) return std::string(words);
  return "'" + std::string(condition) + "' does not hold";
}

}  // namespace

// For a plain refusal, the client-facing words and what() are the same text.
exception::exception(int32_t code, std::string const& message)
    : std::runtime_error(message), code_(code), words_(message) {}

exception::exception(int32_t code, char const* message)
    : std::runtime_error(message ? message : error_code_name(code)), code_(code), words_(what()) {}

exception::exception(int32_t code, char const* file, unsigned line, char const* function,
                     char const* expression)
    : exception(code, file, line, function, expression, expression, {}) {}

exception::exception(int32_t code, char const* file, unsigned line, char const* function,
                     char const* expression, std::string_view condition, std::string_view words)
    : std::runtime_error(make_exception_message(code, file, line, function, expression)),
      code_(code),
      words_(checked_words(condition, words)) {}

// The result is built by the message constructor, so both its what() and its words_ become "where:
// words" and the file and line are dropped; the code is kept. Calling within("moov") on "'n != 0'
// does not hold" gives "moov: 'n != 0' does not hold", and each further call adds another prefix.
exception exception::within(std::string const& where) const { return exception(code_, where + ": " + words_); }

void throw_check_failed(int32_t code, char const* file, unsigned line,
                        char const* function, check_text_t const& text) {
  // Used by the forms that take a given function text, which is passed on as it stands.
  throw exception(code, file, line, function, text.expression_, text.condition_, text.words_);
}

std::string function_name_of(char const* signature) {
  // Names read as the unit declares them: an unnamed namespace is a detail
  // of the compiler's text ("{anonymous}::" from g++, "(anonymous
  // namespace)::" from clang), not part of the name.
  std::string plain(signature);
  for (std::string_view const unnamed : {std::string_view("{anonymous}::"), std::string_view("(anonymous namespace)::")}) {
    // The search resumes at the same position after each erase, because the text after it has
    // moved left. For example, "void orvex::{anonymous}::f(int)" becomes "void orvex::f(int)".
    for (std::size_t at = plain.find(unnamed); at != std::string::npos; at = plain.find(unnamed, at)) {
      plain.erase(at, unnamed.size());
    }
  }
  std::string_view s(plain);
  // Drop the template argument note ("... [with T = int]").
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // The parameter list is the last parenthesised group at template depth 0;
  // what follows it is qualifiers (const, noexcept, ...).
  std::size_t close = s.rfind(')');
  // A text with no ')' is returned after the anonymous-namespace and template-note trimming.
  if (close == std::string_view::npos) return std::string(s);
  int depth = 0;
  std::size_t open = close;
  // Walks back from the last ')' while counting parentheses, so nested groups are skipped. In "int
  // orvex::f(int (*)(int)) const" it stops at the '(' that opens the parameter list.
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    else if (s[i] == '(' && --depth == 0) { open = i; break; }
  }
  s = s.substr(0, open);
  // The name starts after the last blank outside template brackets.
  depth = 0;
  // Blanks inside template brackets are skipped because '>' raises the depth and '<' lowers it.
  // "std::string orvex::encode" gives "orvex::encode", and a text with no blank at depth 0 comes
  // back whole.
  for (std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>') ++depth;
    else if (c == '<') --depth;
    else if (c == ' ' && depth == 0) return std::string(s.substr(i + 1));
  }
  return std::string(s);
}

void throw_check_failed_in(int32_t code, char const* file, unsigned line,
                           char const* signature, check_text_t const& text) {
  // The local string outlives the constructor call, which copies the name into the message, so
  // c_str() is only needed during that call.
  std::string function = function_name_of(signature);
  throw exception(code, file, line, function.c_str(), text.expression_, text.condition_, text.words_);
}

}  // namespace orvex

int exception_status(orvex::exception const& e, char* buffer, std::size_t size) {
  copy_message(e.what(), buffer, size);
  // The status comes from the table, so a code outside it gives 500.
  return error_code_http_status(e.code_);
}

int exception_status(std::exception const& e, char* buffer, std::size_t size) {
  copy_message(e.what(), buffer, size);
  // A standard exception that is not the library's always reports 500.
  return 500;
}

int exception_to_context(mp4_process_context_t& context) {
  try {
    // Rethrows the exception in flight. Called with no active exception, `throw;` ends the program
    // through std::terminate.
    throw;
  } catch (orvex::exception const& e) {
    context.result_ = static_cast<orvex_error_t>(e.code_);
    // sizeof bounds the copy by the context's own array.
    copy_message(e.what(), context.result_text_, sizeof context.result_text_);
    return error_code_http_status(e.code_);
  } catch (std::exception const& e) {
    context.result_ = ORVEX_STD_EXCEPTION;
    copy_message(e.what(), context.result_text_, sizeof context.result_text_);
    return 500;
  }
}
