// Which file format a path names, which MIME type a URL's bytes carry, and
// the byte range of an HTTP Content-Range header.
#pragma once

#include "mp4_error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvex {
struct url_t;
}

// File formats by extension; 0 is unknown.
enum file_type_t : int32_t {
  FILE_TYPE_UNKNOWN = 0,
  FILE_TYPE_264,
  FILE_TYPE_AAC,
  FILE_TYPE_AC3,
  FILE_TYPE_BOOTSTRAP,
  FILE_TYPE_CSM,
  FILE_TYPE_CMFA,
  FILE_TYPE_CMFM,
  FILE_TYPE_CMFV,
  FILE_TYPE_CMFT,
  FILE_TYPE_CPIX,
  FILE_TYPE_DASH,
  FILE_TYPE_DRMFAXS,
  FILE_TYPE_DRMMETA,
  FILE_TYPE_EC3,
  FILE_TYPE_F4F,
  FILE_TYPE_F4M,
  FILE_TYPE_F4X,
  FILE_TYPE_FLV,
  FILE_TYPE_H264,
  FILE_TYPE_H265,
  FILE_TYPE_ID3,
  FILE_TYPE_ISM,
  FILE_TYPE_ISMA,
  FILE_TYPE_ISMC,
  FILE_TYPE_ISML,
  FILE_TYPE_ISMV,
  FILE_TYPE_ISMT,
  FILE_TYPE_JPG,
  FILE_TYPE_M3U8,
  FILE_TYPE_M4S,
  FILE_TYPE_META,
  FILE_TYPE_MOV,
  FILE_TYPE_MP4,
  FILE_TYPE_MPD,
  FILE_TYPE_PNG,
  FILE_TYPE_SMIL,
  FILE_TYPE_SMPTETT,
  FILE_TYPE_SRT,
  FILE_TYPE_TS,
  FILE_TYPE_TTML,
  FILE_TYPE_UVU,
  FILE_TYPE_VTT,
  FILE_TYPE_XML,
};

// The file type of a path by its extension (the text from the last "." after
// the last "/", 3 to 10 characters with the dot, matched without regard to
// case). `length` goes in as the path's length and comes out as the length of
// the matched extension, or 0 when the type is unknown.
file_type_t file_type_from_extension(char const* path, std::size_t& length);

namespace orvex {

// The MIME type of the URL's path, or "" when unknown (the caller keeps its
// default).
char const* get_mime_type(url_t const& url);

}  // namespace orvex

// Parses a whole "Content-Range: bytes first-last/total" header line. A total
// of "*" leaves `total` unchanged. ORVEX_OK, or ORVEX_415 when the line does
// not have that form or the range is empty, past the total or over
// 4294967295 bytes; a number with another character raises the decimal
// reader's exception.
orvex_error_t parse_content_range(std::string_view line, uint64_t& first, uint64_t& last,
                                  uint64_t& total);
