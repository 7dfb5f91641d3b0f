#include "audio_factory.hpp"

#include "audio_decoder_aac.hpp"
#include "audio_encoder_aac.hpp"
#include "audio_encoder_pcm.hpp"
#include "mp4_error.hpp"
#include "mp4_util.hpp"
#include "transcode/codec_table.hpp"

namespace orvex::audio {

filter_ptr_t create_decoder(session_t const& session, sample_source_ptr_t sample_source, int channels) {
  ORVEX_CHECK(sample_source != nullptr);
  // A chain of no channels (or a negative count) has nothing to size its buffers by.
  ORVEX_CHECK(channels > 0);
  sample_entry_t const& described = *sample_source->trak().mdia_.minf_.stbl_.stsd_[1];
  auto const* const audio = dynamic_cast<audio_sample_entry_t const*>(&described);
  if (audio == nullptr) {
    throw exception(ORVEX_415, "sample description 1 of the input's track is '" + fourcc_to_string(described.fourcc_) +
                                   "', not an audio sample entry");
  }
  // The codec table's entry names the decoder; an audio code it does not
  // decode is refused in its words.
  codec_row_t const* const row = find_codec(audio->fourcc_);
  if (row != nullptr && row->kind == codec_kind_t::audio && row->decoder == codec_decoder_t::aac)
    return make_aac_decoder(session, std::move(sample_source), static_cast<uint32_t>(channels));
  throw exception(ORVEX_NOT_IMPLEMENTED,
                  "sample description 1 of the input's track is " + not_decoded_reason(audio->fourcc_));
}

namespace {

[[noreturn]] void output_codec_not_implemented(uint32_t code) {
  throw exception(ORVEX_NOT_IMPLEMENTED, "the reference is " + not_encoded_reason(code));
}

// The encoder the codec table's entry names for an audio reference; none
// for a code it does not encode, or one of another kind.
codec_encoder_t audio_encoder_of(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->kind == codec_kind_t::audio ? row->encoder : codec_encoder_t::none;
}

}  // namespace

void check_encoder_target(audio_sample_entry_t const& target) {
  switch (audio_encoder_of(target.fourcc_)) {
  case codec_encoder_t::pcm:
    return check_pcm_encoder_target(target);
  case codec_encoder_t::aac:
    return void(aac_encoder_setup(target));
  default:
    output_codec_not_implemented(target.fourcc_);
  }
}

sample_source_ptr_t create_encoder(session_t const& session, filter_ptr_t input,
                                   audio_sample_entry_t const& target) {
  switch (audio_encoder_of(target.fourcc_)) {
  case codec_encoder_t::pcm:
    return make_pcm_encoder(session, std::move(input), target);
  case codec_encoder_t::aac:
    return make_aac_encoder(session, std::move(input), target);
  default:
    output_codec_not_implemented(target.fourcc_);
  }
}

}  // namespace orvex::audio
