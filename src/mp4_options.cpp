#include "mp4_options.hpp"

#include "mp4_time.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t unset = UINT64_MAX;

// A time value; returns where the reader stopped.
char const* read_time_value(std::string const& value, char const* first, uint64_t& time) {
  time = orvex::read_time(first, value.data() + value.size(), 0);
  return first;
}

// The low 32 bits of the decimal number in the value up to its first zero byte.
uint32_t read_number(std::string const& value) {
  char const* first = value.c_str();
  return static_cast<uint32_t>(decimal_to_uint64(first, first + std::strlen(first)));
}

}  // namespace

mp4_options_t::~mp4_options_t() { std::free(reserved1_); }

mp4_options_t* options_create() { return new mp4_options_t; }

void options_destroy(mp4_options_t* options) { delete options; }

orvex_error_t parse_request_options(mp4_options_t& options, char const* query,
                                    std::size_t length) {
  std::string text;
  if (length == 0 || query[0] != '?') text = '?';
  text.append(query, length);
  // Parsed as the query of a URL, but not through the constructor: its
  // refusal of drive paths would take a query beginning ":/" for one.
  orvex::url_t url;
  url.parse(text);

  // The range is formed after the last pair, so that a pair that fails to
  // parse leaves it as it was.
  uint64_t virtual_begin = unset, virtual_end = unset;
  uint64_t start_offset = unset, end_offset = unset;
  for (auto const& [name, value] : url.args_) {
    char const* const value_end = value.data() + value.size();
    if (name == "t") {
      char const* stop = read_time_value(value, value.data(), virtual_begin);
      if (stop != value_end) read_time_value(value, stop + 1, virtual_end);
    } else if (name == "vbegin") {
      read_time_value(value, value.data(), virtual_begin);
    } else if (name == "vend") {
      read_time_value(value, value.data(), virtual_end);
    } else if (name == "start") {
      read_time_value(value, value.data(), start_offset);
    } else if (name == "end") {
      read_time_value(value, value.data(), end_offset);
    } else if (name == "file") {
      options.file_ = value;
    } else if (name == "format") {
      options.format_ = value;
    } else if (name == "tracks") {
      options.tracks_ = value;
    } else if (name == "filter") {
      options.filter_ = value;
    } else if (name == "min_bitrate") {
      options.min_bitrate_ = read_number(value);
    } else if (name == "max_bitrate") {
      options.max_bitrate_ = read_number(value);
    } else if (name == "start_index") {
      options.start_index_ = read_number(value);
    } else if (name == "H264") {
      options.h264_ = 1;
    } else if (name == "suppress_version_tag") {
      options.version_tag_ = false;
    } else {
      options.pairs_.emplace_back(name, value);
    }
  }

  options.time_begin_ = virtual_begin;
  options.time_end_ = virtual_end;
  if (start_offset != unset) {
    if (virtual_begin == unset) {
      options.time_begin_ = start_offset;
    } else if (__builtin_add_overflow(start_offset, virtual_begin, &options.time_begin_)) {
      options.time_begin_ = virtual_begin;
      return ORVEX_INVALID_TIME;
    }
  }
  // With both an end offset and a virtual end, the earlier one bounds the range.
  if (end_offset != unset) options.time_end_ = std::min(end_offset, virtual_end);

  if (options.time_begin_ != unset && options.time_begin_ > options.time_end_)
    return ORVEX_INVALID_TIME;
  return ORVEX_OK;
}

int options_parse(mp4_options_t* options, char const* query, std::size_t length) {
  try {
    return parse_request_options(*options, query, length) == ORVEX_OK ? 1 : 0;
  } catch (orvex::exception const&) {
    return 0;
  }
}

output_options_t::output_options_t(bool flag)
    : flag_(flag),
      iframe_index_url_("iframe_index.m3u8"),
      scheme_fourcc_(0x63656e63) {}  // 'cenc'
