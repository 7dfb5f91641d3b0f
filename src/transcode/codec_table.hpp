// Which codecs the transcode engine decodes and encodes: one table, read by
// the driver's judgement of a request, by both factories and by the AVC
// decoder's check of each description, so that none of them can take a
// code another refuses.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

enum class codec_kind_t { video, audio };

// The stage a factory makes for a code: its decoder (of an input) and its
// encoder (after a reference); none where the engine does not take it.
enum class codec_decoder_t { none, avc_mfx, aac };
enum class codec_encoder_t { none, avc_mfx, jpeg_mfx, aac, pcm };

struct codec_row_t {
  uint32_t fourcc;   // the sample entry's code
  codec_kind_t kind;
  char const* name;  // the codec's common name, as a refusal says it
  char const* form;  // what sets this code apart from others of its codec, or ""
  codec_decoder_t decoder;  // taken as input unless none
  codec_encoder_t encoder;  // taken as a reference to encode after unless none
};

// The row of a sample entry code, or null for a code the engine does not know.
codec_row_t const* find_codec(uint32_t fourcc);

bool codec_decoded(uint32_t fourcc);
bool codec_encoded(uint32_t fourcc);
// Decoded, and of that kind: what a decoder of the kind takes.
bool codec_decoded(uint32_t fourcc, codec_kind_t kind);

// The words that refuse a code as input or as reference, after "... is ":
// "'hvc1': HEVC input is not decoded", "'hev1': HEVC references are not
// encoded", or "'vp09', not a codec this engine handles".
std::string not_decoded_reason(uint32_t fourcc);
std::string not_encoded_reason(uint32_t fourcc);

}  // namespace orvex
