// Library error codes, the library exception and the internal check macro.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct mp4_process_context_t;

// The 102 library error codes, numbered without gaps.
enum orvex_error_t : int32_t {
  ORVEX_OK = 0,
  ORVEX_100,
  ORVEX_204,
  ORVEX_302,
  ORVEX_400,
  ORVEX_403,
  ORVEX_404,
  ORVEX_408,
  ORVEX_409,
  ORVEX_410,
  ORVEX_412,
  ORVEX_415,
  ORVEX_416,
  ORVEX_500,
  ORVEX_NOT_IMPLEMENTED,
  ORVEX_502,
  ORVEX_503,
  ORVEX_MISSING_PREAMBLE,
  ORVEX_MISSING_FTYP,
  ORVEX_MISSING_MOOV,
  ORVEX_MISSING_TRAK,
  ORVEX_MISSING_TREX,
  ORVEX_MISSING_MOOF,
  ORVEX_MISSING_MFRO,
  ORVEX_MISSING_TFRA,
  ORVEX_PREMATURE_END_OF_BOX,
  ORVEX_MISSING_SIDX,
  ORVEX_MISSING_NAL_SIZE,
  ORVEX_INVALID_NAL_SIZE,
  ORVEX_MISSING_NAL_DATA,
  ORVEX_INVALID_NAL_TRAILING_ZEROES,
  ORVEX_INVALID_NAL_EMULATION_PREVENTION,
  ORVEX_INVALID_SEI,
  ORVEX_CONTENT_KEY_MUST_BE_128_BITS,
  ORVEX_ERROR_DECRYPTING_USING_AES_CBC,
  ORVEX_ERROR_ENCRYPTING_USING_AES_CBC,
  ORVEX_ERROR_DECRYPTING_USING_AES_CTR,
  ORVEX_ERROR_ENCRYPTING_USING_AES_CTR,
  ORVEX_ERROR_DECRYPTING_USING_AES_ECB,
  ORVEX_ERROR_ENCRYPTING_USING_AES_ECB,
  ORVEX_ISS_FORBIDDEN,
  ORVEX_HLS_FORBIDDEN,
  ORVEX_HDS_FORBIDDEN,
  ORVEX_MPD_FORBIDDEN,
  ORVEX_IO_FILENAME_TOO_LONG,
  ORVEX_IO_HTTP_ERROR,
  ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY,
  ORVEX_IO_NOT_A_DIRECTORY,
  ORVEX_IO_PERMISSION_DENIED,
  ORVEX_IO_BADF,
  ORVEX_IO_SPIPE,
  ORVEX_IO_READ_ERROR,
  ORVEX_IO_WRITE_ERROR,
  ORVEX_IO_TOO_MANY_OPEN_FILES,
  ORVEX_MISSING_AUDIO_CODEC_PRIVATE_DATA,
  ORVEX_MISSING_DRM_OPTIONS,
  ORVEX_MISSING_DRM_OPTIONS_FOR_ISS,
  ORVEX_MISSING_DRM_OPTIONS_FOR_HLS,
  ORVEX_MISSING_DRM_OPTIONS_FOR_HDS,
  ORVEX_MISSING_DRM_OPTIONS_FOR_MPD,
  ORVEX_NO_SYNC_SAMPLES,
  ORVEX_OUT_OF_MEMORY,
  ORVEX_PARSE_ERROR,
  ORVEX_STD_EXCEPTION,
  ORVEX_UNSUPPORTED_REQUEST_FOR_FILE,
  ORVEX_INVALID_MEDIA_SEQUENCE,
  ORVEX_FRAGMENT_NOT_FOUND,
  ORVEX_FRAGMENT_MISSING,
  ORVEX_FRAGMENT_NOT_AVAILABLE,
  ORVEX_ISS_FRAGMENT_NOT_FOUND,
  ORVEX_ISS_FRAGMENT_MISSING,
  ORVEX_ISS_FRAGMENT_NOT_AVAILABLE,
  ORVEX_HLS_FRAGMENT_NOT_FOUND,
  ORVEX_HLS_FRAGMENT_MISSING,
  ORVEX_HLS_FRAGMENT_NOT_AVAILABLE,
  ORVEX_HDS_FRAGMENT_NOT_FOUND,
  ORVEX_HDS_FRAGMENT_MISSING,
  ORVEX_HDS_FRAGMENT_NOT_AVAILABLE,
  ORVEX_MPD_FRAGMENT_NOT_FOUND,
  ORVEX_MPD_FRAGMENT_MISSING,
  ORVEX_MPD_FRAGMENT_NOT_AVAILABLE,
  ORVEX_AES_DECODER_NOT_FOUND,
  ORVEX_AES_UNSUPPORTED_MODE,
  ORVEX_INVALID_TIME,
  ORVEX_NOP,
  ORVEX_STOP,
  ORVEX_EMPTY_MANIFEST,
  ORVEX_TRACK_NOT_FOUND,
  ORVEX_SRT_INVALID_TIMESPEC,
  ORVEX_SRT_MISSING_TIMESEPARATOR,
  ORVEX_MFX_ERROR,
  ORVEX_FDK_AAC_ERROR,
  ORVEX_LIBSAMPLERATE_ERROR,
  ORVEX_API_CREATED,
  ORVEX_API_BAD_REQUEST,
  ORVEX_API_FORBIDDEN,
  ORVEX_API_NOT_FOUND,
  ORVEX_API_METHOD_NOT_ALLOWED,
  ORVEX_API_CONFLICT,
  ORVEX_API_REQUEST_ENTITY_TOO_LARGE,
  ORVEX_API_REQUEST_URI_TOO_LONG,
  ORVEX_API_UNSUPPORTED_MEDIA_TYPE,
};

inline constexpr int32_t orvex_error_count = ORVEX_API_UNSUPPORTED_MEDIA_TYPE + 1;

// The table name of a code, or "Invalid error code" outside 0..101.
char const* error_code_name(int32_t code) noexcept;
// The HTTP status of a code, or 500 outside 0..101.
int error_code_http_status(int32_t code) noexcept;

// The failed-check message: "precondition failed 'expr' in file:line (func)",
// or "parsing failed ..." for ORVEX_415. `function` may be null.
std::string make_exception_message(int32_t code, char const* file, unsigned line,
                                   char const* function, char const* expression);

namespace orvex {

// What a failed check hands its exception: the checked expression as the
// macro wrote it down, the condition alone, and the words the check states,
// an argument of the check (`ORVEX_CHECK(cond, "words")`, or the older
// `cond && "words"`, whose words the compiler sets apart where the check
// stands).
struct check_text_t {
  template <std::size_t N>
  consteval check_text_t(char const (&expression)[N]) : expression_(expression), condition_(expression) {
    std::string_view const text(expression);
    std::size_t const open = text.rfind(" && \"");
    if (open != std::string_view::npos && text.size() >= open + 6 && text.back() == '"') {
      condition_ = text.substr(0, open);
      words_ = text.substr(open + 5, text.size() - open - 6);
    }
  }
  template <std::size_t N, std::size_t M>
  consteval check_text_t(char const (&expression)[N], char const (&words)[M])
      : expression_(expression), condition_(expression), words_(words) {}
  // An expression text made at run time is taken whole, never taken apart.
  template <typename Text>
    requires std::is_same_v<Text, char const*>
  check_text_t(Text expression) : expression_(expression), condition_(expression) {}

  char const* expression_;
  std::string_view condition_;
  std::string_view words_;  // empty: the check states none
};

struct exception : std::runtime_error {
  exception(int32_t code, std::string const& message);
  // A null message stands for the code's own name.
  exception(int32_t code, char const* message);
  // The failed-check form; a check without words names its expression.
  exception(int32_t code, char const* file, unsigned line, char const* function,
            char const* expression);
  // The failed-check form with the check's words: the message names the
  // expression as written; `words` (empty: none) say what was refused, and
  // without them `condition` names what was checked.
  exception(int32_t code, char const* file, unsigned line, char const* function,
            char const* expression, std::string_view condition, std::string_view words);

  // The same refusal named within `where`: "where: " before its words. A
  // caller that knows which file, entry or box a reason is about adds that
  // once; nothing reads a message back. A failed check without words of its
  // own names what it checked: "'count <= limit' does not hold".
  exception within(std::string const& where) const;

  int32_t code_;
  // What a client may read: the message of a refusal in words; of a failed
  // check, the words it carries, or "'condition' does not hold".
  std::string words_;
};

// Cold path of the check macros: builds the failed-check exception and throws.
[[noreturn, gnu::cold, gnu::noinline]] void throw_check_failed(
    int32_t code, char const* file, unsigned line, char const* function,
    check_text_t const& text);

// The qualified name of the function in a compiler's signature text
// ("std::string orvex::encode(const uint8_t*, ...)" -> "orvex::encode"),
// without the unnamed namespaces the compiler names.
std::string function_name_of(char const* signature);

[[noreturn, gnu::cold, gnu::noinline]] void throw_check_failed_in(
    int32_t code, char const* file, unsigned line, char const* signature,
    check_text_t const& text);

}  // namespace orvex

// Copies at most size-1 characters of what() into buffer (zero-filled and
// terminated) and returns the HTTP status of the exception's code.
int exception_status(orvex::exception const& e, char* buffer, std::size_t size);
int exception_status(std::exception const& e, char* buffer, std::size_t size);

// Call from inside a catch-all handler: classifies the exception in flight,
// stores its code and message in the context and returns the HTTP status.
// Exceptions that are not std::exception leave the function.
int exception_to_context(mp4_process_context_t& context);

// Internal checks. The expression is evaluated once; the message is built
// only when the check fails. Each takes the words that say what it refused
// as an optional last argument, passed through to the exception.
//   ORVEX_CHECK(expr[, "words"])                  code 13, the enclosing function's name
//   ORVEX_CHECK_IN(expr, "func text"[, "words"])  code 13, a given function text (or nullptr)
//   ORVEX_PARSE_CHECK(expr[, "words"])            code 11 ("parsing failed ...")
//   ORVEX_PARSE_CHECK_IN(expr, "func"[, "words"]) code 11, a given function text
//   ORVEX_CHECK_CODE(code, expr, func[, "words"]) any code and function text
// A check that bytes of the input reach is the input's fault, wherever it is
// written: the PARSE forms (status 415). The plain forms (status 500) are for
// the server's own state: arguments, indexes and invariants of the caller.
// Each public macro stringizes its own argument, so macros inside the
// expression (UINT32_MAX, ...) appear in the message as written.
#define ORVEX_CHECK_FAILS_(code, expr, text, thrower, function, ...)                        \
  do {                                                                                       \
    if (!(expr)) [[unlikely]]                                                                \
      thrower((code), __FILE__, __LINE__, (function),                                        \
              ::orvex::check_text_t(text __VA_OPT__(, ) __VA_ARGS__));                       \
  } while (0)

#define ORVEX_CHECK_CODE(code, expr, function, ...) \
  ORVEX_CHECK_FAILS_(code, (expr), #expr, ::orvex::throw_check_failed, function, __VA_ARGS__)
#define ORVEX_CHECK_IN(expr, function, ...) \
  ORVEX_CHECK_FAILS_(ORVEX_500, (expr), #expr, ::orvex::throw_check_failed, function, __VA_ARGS__)
#define ORVEX_CHECK(expr, ...)                                                              \
  ORVEX_CHECK_FAILS_(ORVEX_500, (expr), #expr, ::orvex::throw_check_failed_in, __PRETTY_FUNCTION__, \
                     __VA_ARGS__)
#define ORVEX_PARSE_CHECK_IN(expr, function, ...) \
  ORVEX_CHECK_FAILS_(ORVEX_415, (expr), #expr, ::orvex::throw_check_failed, function, __VA_ARGS__)
#define ORVEX_PARSE_CHECK(expr, ...)                                                        \
  ORVEX_CHECK_FAILS_(ORVEX_415, (expr), #expr, ::orvex::throw_check_failed_in, __PRETTY_FUNCTION__, \
                     __VA_ARGS__)
