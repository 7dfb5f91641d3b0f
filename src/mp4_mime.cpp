/*
 * Maps a path's extension to a file type by a lower-cased table lookup, maps a file type to a MIME
 * type for the few types that have one, and parses a Content-Range header line. get_mime_type
 * chains the first two. When they give nothing, it falls back to recognising HTTP Dynamic
 * Streaming fragment names such as "Seg1-Frag5", which carry no extension. parse_content_range
 * stands apart from the rest and writes its outputs only after every check has passed.
 */
#include "mp4_mime.hpp"

#include "mp4_uri.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace {

// One table row: a dotted, lower-case extension and its type. Lookups lower-case the path's text
// first, so an upper-case row could never match.
struct extension_t {
  std::string_view extension;
  file_type_t type;
};

// Searched linearly and the first equal row wins; several extensions share one type (.jpg, .jpe,
// .jpeg, .jfif). Every row is 3 to 10 characters with its dot, the bounds file_type_from_extension
// accepts: ".ts" sits at the lower one and ".bootstrap" at the upper one, so a longer row would
// never be reached.
constexpr extension_t extensions[] = {
    {".264", FILE_TYPE_264},          {".aac", FILE_TYPE_AAC},
    {".ac3", FILE_TYPE_AC3},          {".bootstrap", FILE_TYPE_BOOTSTRAP},
    {".csm", FILE_TYPE_CSM},          {".cmfa", FILE_TYPE_CMFA},
    {".cmfm", FILE_TYPE_CMFM},        {".cmfv", FILE_TYPE_CMFV},
    {".cmft", FILE_TYPE_CMFT},        {".cpix", FILE_TYPE_CPIX},
    {".dash", FILE_TYPE_DASH},        {".drmfaxs", FILE_TYPE_DRMFAXS},
    {".drmmeta", FILE_TYPE_DRMMETA},  {".ec3", FILE_TYPE_EC3},
    {".f4f", FILE_TYPE_F4F},          {".f4m", FILE_TYPE_F4M},
    {".f4x", FILE_TYPE_F4X},          {".flv", FILE_TYPE_FLV},
    {".h264", FILE_TYPE_H264},        {".h265", FILE_TYPE_H265},
    {".id3", FILE_TYPE_ID3},          {".ism", FILE_TYPE_ISM},
    {".ssm", FILE_TYPE_ISM},          {".isms", FILE_TYPE_ISM},
    {".isma", FILE_TYPE_ISMA},        {".ismc", FILE_TYPE_ISMC},
    {".isml", FILE_TYPE_ISML},        {".ssml", FILE_TYPE_ISML},
    {".ismv", FILE_TYPE_ISMV},        {".ismt", FILE_TYPE_ISMT},
    {".jpg", FILE_TYPE_JPG},          {".jpe", FILE_TYPE_JPG},
    {".jpeg", FILE_TYPE_JPG},         {".jfif", FILE_TYPE_JPG},
    {".m3u8", FILE_TYPE_M3U8},        {".m4s", FILE_TYPE_M4S},
    {".meta", FILE_TYPE_META},        {".mov", FILE_TYPE_MOV},
    {".mp4", FILE_TYPE_MP4},          {".m4a", FILE_TYPE_MP4},
    {".mpd", FILE_TYPE_MPD},          {".png", FILE_TYPE_PNG},
    {".smil", FILE_TYPE_SMIL},        {".smptett", FILE_TYPE_SMPTETT},
    {".srt", FILE_TYPE_SRT},          {".ts", FILE_TYPE_TS},
    {".dfxp", FILE_TYPE_TTML},        {".ttml", FILE_TYPE_TTML},
    {".uvu", FILE_TYPE_UVU},          {".vtt", FILE_TYPE_VTT},
    {".webvtt", FILE_TYPE_VTT},       {".xml", FILE_TYPE_XML},
};


// Only the listed types have a MIME type; every other type, FILE_TYPE_UNKNOWN and FILE_TYPE_MP4
// among them, gives nullptr, which get_mime_type reads as "no answer here".
char const* mime_type_of(file_type_t type) {
  switch (type) {
    case FILE_TYPE_AAC: return "audio/aac";
    case FILE_TYPE_F4F: return "video/f4f";
    case FILE_TYPE_FLV: return "video/x-flv";
    case FILE_TYPE_JPG: return "image/jpeg";
    case FILE_TYPE_PNG: return "image/png";
    case FILE_TYPE_SMPTETT:
    case FILE_TYPE_TTML: return "application/ttml+xml";
    case FILE_TYPE_TS: return "video/MP2T";
    case FILE_TYPE_VTT: return "text/vtt";
    default: return nullptr;
  }
}

// Fragment files of the HTTP Dynamic Streaming format: "Seg", then "-Frag".
bool is_hds_fragment(std::string const& path) {
  using searcher_t = std::boyer_moore_horspool_searcher<char const*>;
  // Built once on first call; "end - 1" drops the literal's terminating zero, so the patterns are
  // the 3 and 5 visible characters.
  static searcher_t const seg(std::begin("Seg"), std::end("Seg") - 1);
  static searcher_t const frag(std::begin("-Frag"), std::end("-Frag") - 1);
  char const* const first = path.data();
  char const* const last = first + path.size();
  // "-Frag" is searched only from where "Seg" starts, so the order matters: "/v/Seg1-Frag3"
  // matches, while "/v/Frag-Seg1" does not.
  char const* const at = std::search(first, last, seg);
  return at != last && std::search(at, last, frag) != last;
}

}  // namespace

file_type_t file_type_from_extension(char const* path, std::size_t& length) {
  // Walks back from the end until a '.' or '/' is found; `dot` stops one past that character, or
  // at 0 when there is neither.
  std::size_t dot = length;
  while (dot != 0 && path[dot - 1] != '.' && path[dot - 1] != '/') --dot;
  // Counts the dot too: for "/a/v.MP4" (length 8), dot stops at 5 and size is 8 - 5 + 1 = 4.
  std::size_t const size = length - dot + 1;
  // Zeroed before any check, so every failing return reports length 0.
  length = 0;
  // dot == 0 means no separator at all, and a '/' means the last path segment has no dot. The
  // upper bound of 10 also keeps the copy inside `lower`.
  if (dot == 0 || path[dot - 1] != '.' || size < 3 || size > 10) return FILE_TYPE_UNKNOWN;

  char lower[10];
  // Copies the dot and the extension lower-cased, so ".MP4" compares equal to the row ".mp4".
  std::transform(path + dot - 1, path + dot - 1 + size, lower, ascii_to_lower);
  std::string_view const extension(lower, size);
  for (auto const& e : extensions) {
    if (e.extension == extension) {
      length = size;
      return e.type;
    }
  }
  return FILE_TYPE_UNKNOWN;
}

namespace orvex {

// The matched extension length is not needed here; `length` is only the in/out argument the lookup
// requires.
char const* get_mime_type(url_t const& url) {
  std::size_t length = url.path_.size();
  if (char const* mime = mime_type_of(file_type_from_extension(url.path_.data(), length)))
    return mime;
  // Reached for unknown types and for known types without a MIME type. An extensionless HDS
  // fragment name is served as FLV; anything else gets "".
  return is_hds_fragment(url.path_) ? "video/x-flv" : "";
}

}  // namespace orvex

orvex_error_t parse_content_range(std::string_view line, uint64_t& first, uint64_t& last,
                                  uint64_t& total) {
  // "Content-Range:" is not looked at; a shorter line has no value.
  if (line.size() < 14) return ORVEX_415;
  // Skips the 14 characters of the header name and any whitespace after them.
  char const* cursor = skip_whitespace(line.data() + 14, line.data() + line.size());
  std::string_view rest(cursor, static_cast<std::size_t>(line.data() + line.size() - cursor));
  // Needs at least six characters and compares each lower-cased one with "bytes ", so "Bytes " and
  // "BYTES " are accepted too.
  if (rest.size() <= 5 ||
      !std::equal(rest.begin(), rest.begin() + 6, "bytes ", [](char a, char b) { return ascii_to_lower(a) == b; }))
    return ORVEX_415;
  rest.remove_prefix(6);

  std::size_t const dash = rest.find('-');
  if (dash == std::string_view::npos) return ORVEX_415;
  std::size_t const slash = rest.find('/', dash + 1);
  if (slash == std::string_view::npos) return ORVEX_415;
  // For "Content-Range: bytes 0-99/1000" the numbers are 0 and 99, read from the text before the
  // dash and between the dash and the slash.
  uint64_t const range_first = decimal_to_uint64(rest.data(), rest.data() + dash);
  uint64_t const range_last = decimal_to_uint64(rest.data() + dash + 1, rest.data() + slash);
  // A range whose last byte is before its first is refused; first == last is a one-byte range.
  if (range_last < range_first) return ORVEX_415;

  std::string_view const length = rest.substr(slash + 1);
  uint64_t range_total = total;
  // Only a real total bounds the range: last must be below it, so "0-999/1000" passes and
  // "0-1000/1000" fails.
  if (length != "*") {
    range_total = decimal_to_uint64(length.data(), length.data() + length.size());
    if (range_last >= range_total) return ORVEX_415;
  }
  // At most 4294967295 bytes, written so that it cannot wrap.
  if (range_last - range_first >= UINT32_MAX) return ORVEX_415;
  first = range_first;
  last = range_last;
  total = range_total;
  return ORVEX_OK;
}
