// Request options: the record that the query string of a request is parsed
// into, and the library's record of output settings.
#pragma once

#include "mp4_error.hpp"
#include "mp4_optional.hpp"
#include "mp4_uri.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mp4_options_t {
  mp4_options_t() = default;
  ~mp4_options_t();
  mp4_options_t(mp4_options_t const&) = delete;
  mp4_options_t& operator=(mp4_options_t const&) = delete;

  uint64_t time_begin_ = UINT64_MAX;  // microseconds; all ones when unset
  uint64_t time_end_ = UINT64_MAX;
  std::string file_;
  std::string format_;
  int32_t reserved0_ = 0;
  void* reserved1_ = nullptr;  // a C heap block, freed with the record
  uint32_t start_index_ = 0;
  std::string tracks_;
  std::string filter_;
  // Every option the parser does not know, in query order, duplicates kept.
  orvex::name_values_t pairs_;
  uint32_t min_bitrate_ = 0;
  uint32_t max_bitrate_ = UINT32_MAX;
  int32_t h264_ = 0;
  bool version_tag_ = true;
};

// A new record with the defaults.
mp4_options_t* options_create();
// Frees the record; null is allowed.
void options_destroy(mp4_options_t* options);

// Parses a query string (with or without its leading "?") into `options`:
// ORVEX_OK, or ORVEX_INVALID_TIME when the time range ends before it begins.
// A value that cannot be read raises the reader's exception; the pairs
// before it are kept and the time range is left as it was.
orvex_error_t parse_request_options(mp4_options_t& options, char const* query,
                                    std::size_t length);

// parse_request_options that answers 1 on success and 0 when it failed with
// an error code or a library exception.
int options_parse(mp4_options_t* options, char const* query, std::size_t length);

// Output settings of the library. In this system only `flag_` (given to the
// constructor) and `piff_` are read, by the sample-decryption path.
struct output_options_t {
  explicit output_options_t(bool flag);

  bool flag_;
  orvex::url_t url_;
  uint32_t reserved_33_ = 33;
  uint32_t reserved_3_ = 3;
  uint32_t reserved_u32_0_ = 0;
  uint32_t reserved_u32_1_ = 0;
  uint8_t reserved_u8_0_ = 0;
  std::string file_sequence_ = "fileSequence";
  orvex::url_t url2_;
  std::string text_;
  orvex::optional<uint64_t> optional0_;
  orvex::optional<uint64_t> optional1_;
  uint16_t reserved_u16_0_ = 0;
  orvex::url_t iframe_index_url_;
  uint16_t reserved_u16_1_ = 0;
  std::string text2_;
  std::string text3_;
  orvex::optional<uint32_t> optional2_;
  std::vector<uint8_t> array_;
  orvex::optional<uint32_t> optional3_;
  bool reserved_flag0_ = false;
  uint64_t reserved_5_ = 5;
  uint32_t reserved_1_ = 1;
  uint64_t reserved_u64_0_ = 0;
  uint32_t reserved_3b_ = 3;
  uint32_t reserved_4_ = 4;
  uint32_t reserved_30_ = 30;
  uint64_t reserved_u64_1_ = 0;
  int32_t reserved_i32_0_ = 0;
  bool piff_ = false;
  uint32_t scheme_fourcc_;  // 'cenc'
  int32_t reserved_i32_1_ = 0;
  int32_t reserved_i32_2_ = 0;
  uint16_t reserved_u16_2_ = 0;
  uint8_t reserved_u8_1_ = 0;
};
