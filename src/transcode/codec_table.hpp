// Which codecs the transcode engine decodes and encodes: one table, read by
// the driver's judgement of a request, by both factories and by the AVC
// decoder's check of each description, so that none of them can take a
// code another refuses.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

enum class codec_kind_t { video, audio };

struct codec_row_t {
  uint32_t fourcc;   // the sample entry's code
  codec_kind_t kind;
  char const* name;  // the codec's common name, as a refusal says it
  char const* form;  // what sets this code apart from others of its codec, or ""
  bool decoded;      // taken as input
  bool encoded;      // taken as a reference to encode after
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
