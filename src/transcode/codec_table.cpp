/*
 * Answers, for a sample entry code, whether the engine decodes it, whether it encodes after it,
 * and why it refuses it. Every answer comes from a linear search of one constant table. Codes that
 * are not in the table count as neither decoded nor encoded, and they get their own refusal
 * wording.
 */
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
    {fourcc("avc1"), video, "AVC", "", codec_decoder_t::avc_mfx, codec_encoder_t::avc_mfx},
    {fourcc("avc3"), video, "AVC", " with parameter sets in the samples", codec_decoder_t::none, codec_encoder_t::none},
    {fourcc("hev1"), video, "HEVC", "", codec_decoder_t::none, codec_encoder_t::none},
    {fourcc("hvc1"), video, "HEVC", "", codec_decoder_t::none, codec_encoder_t::none},
    {fourcc("jpeg"), video, "JPEG", "", codec_decoder_t::none, codec_encoder_t::jpeg_mfx},
    {fourcc("lpcm"), audio, "PCM", "", codec_decoder_t::none, codec_encoder_t::pcm},
    {fourcc("mp4a"), audio, "AAC", "", codec_decoder_t::aac, codec_encoder_t::aac},
};

std::string quoted(uint32_t code) { return "'" + fourcc_to_string(code) + "'"; }

std::string unknown(uint32_t code) { return quoted(code) + ", not a codec this engine handles"; }

}  // namespace

// A code matches at most one row here because the search stops at the first match. A code that is
// in no row gives null, and every function below treats that as unknown.
codec_row_t const* find_codec(uint32_t code) {
  auto const row = std::find_if(std::begin(codec_table), std::end(codec_table),
                                [code](codec_row_t const& r) { return r.fourcc == code; });
  return row == std::end(codec_table) ? nullptr : row;
}

bool codec_decoded(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->decoder != codec_decoder_t::none;
}

// The kind check comes after the decoder check. So an audio decoder asking about 'avc1' gets false
// even though 'avc1' has a decoder.
bool codec_decoded(uint32_t code, codec_kind_t kind) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->decoder != codec_decoder_t::none && row->kind == kind;
}

bool codec_encoded(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->encoder != codec_encoder_t::none;
}

std::string not_decoded_reason(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  if (row == nullptr) return unknown(code);
  // The form text is placed right after the name. For example, 'avc3' reads "'avc3': AVC input
  // with parameter sets in the samples is not decoded", while 'hvc1', whose form is empty, reads
  // "'hvc1': HEVC input is not decoded".
  return quoted(code) + ": " + row->name + " input" + row->form + " is not decoded";
}

std::string not_encoded_reason(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  if (row == nullptr) return unknown(code);
  return quoted(code) + ": " + row->name + " references" + row->form + " are not encoded";
}

}  // namespace orvex
