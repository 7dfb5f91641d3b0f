#include "transcode/codec_table.hpp"

#include "mp4_io.hpp"
#include "mp4_util.hpp"

#include <algorithm>
#include <iterator>

namespace orvex {

namespace {

using enum codec_kind_t;

// 'avc3' keeps its parameter sets in the samples: its tracks are not taken,
// as the README promises users.
constexpr codec_row_t codec_table[] = {
    {fourcc("avc1"), video, "AVC", "", true, true},
    {fourcc("avc3"), video, "AVC", " with parameter sets in the samples", false, false},
    {fourcc("hev1"), video, "HEVC", "", false, false},
    {fourcc("hvc1"), video, "HEVC", "", false, false},
    {fourcc("jpeg"), video, "JPEG", "", false, true},
    {fourcc("lpcm"), audio, "PCM", "", false, true},
    {fourcc("mp4a"), audio, "AAC", "", true, true},
};

std::string quoted(uint32_t code) { return "'" + fourcc_to_string(code) + "'"; }

std::string unknown(uint32_t code) { return quoted(code) + ", not a codec this engine handles"; }

}  // namespace

codec_row_t const* find_codec(uint32_t code) {
  auto const row = std::find_if(std::begin(codec_table), std::end(codec_table),
                                [code](codec_row_t const& r) { return r.fourcc == code; });
  return row == std::end(codec_table) ? nullptr : row;
}

bool codec_decoded(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->decoded;
}

bool codec_decoded(uint32_t code, codec_kind_t kind) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->decoded && row->kind == kind;
}

bool codec_encoded(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->encoded;
}

std::string not_decoded_reason(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  if (row == nullptr) return unknown(code);
  return quoted(code) + ": " + row->name + " input" + row->form + " is not decoded";
}

std::string not_encoded_reason(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  if (row == nullptr) return unknown(code);
  return quoted(code) + ": " + row->name + " references" + row->form + " are not encoded";
}

}  // namespace orvex
