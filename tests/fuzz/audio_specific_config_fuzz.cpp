// libFuzzer harness over the one AudioSpecificConfig reader and the two codec
// policies asked of what it reads: the first byte gives the chain's channel
// count (1 to 8), the rest is the configuration. The reader's description is
// asked for everything it says; a configuration without damage of a type
// the encoder writes must write and read back to the same core. The decoder's policy, when it takes the
// configuration, must give output channel settings fdk-aac takes (the library
// is then configured with them, and a refused setting is a fault); the
// encoder's policy, when it takes it, is followed by the encoder's set-up and
// a little silence encoded to the end, where any 500 is listed with
// ORVEX_FUZZ_LIST_500 (the policy should have refused).
#include "aac_util.hpp"
#include "fuzz_support.hpp"
#include "silence_source.hpp"
#include "mp4_error.hpp"
#include "mp4_sample_entry.hpp"
#include "transcode/audio_decoder_aac.hpp"
#include "transcode/audio_encoder_aac.hpp"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace orvex;
using namespace orvex_fuzz;

namespace {

// The library a decoder is set up with, as the decoder sets it up: the
// configuration, then the output channels the policy chose.
void configure_decoder(std::vector<uint8_t> const& bytes, audio::aac_decoder_setup_t const& setup) {
  static dynamic_library_t const library(fdk_aac_library_name);
  static auto const open = library.get<decltype(&::aacDecoder_Open)>("aacDecoder_Open");
  static auto const close = library.get<decltype(&::aacDecoder_Close)>("aacDecoder_Close");
  static auto const config_raw = library.get<decltype(&::aacDecoder_ConfigRaw)>("aacDecoder_ConfigRaw");
  static auto const set_param = library.get<decltype(&::aacDecoder_SetParam)>("aacDecoder_SetParam");
  HANDLE_AACDECODER handle = open(TT_MP4_RAW, 1);
  if (handle == nullptr) return;
  UCHAR* buffers[1] = {const_cast<UCHAR*>(bytes.data())};
  UINT lengths[1] = {static_cast<UINT>(bytes.size())};
  if (config_raw(handle, buffers, lengths) == AAC_DEC_OK) {
    if (setup.max_output_channels_ >= 0 &&
        set_param(handle, AAC_PCM_MAX_OUTPUT_CHANNELS, setup.max_output_channels_) != AAC_DEC_OK)
      __builtin_trap();
    if (setup.min_output_channels_ >= 0 &&
        set_param(handle, AAC_PCM_MIN_OUTPUT_CHANNELS, setup.min_output_channels_) != AAC_DEC_OK)
      __builtin_trap();
  }
  close(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  uint32_t const channels = 1 + data[0] % 8;
  std::vector<uint8_t> const bytes(data + 1, data + size);
  context_t context;

  guarded([&] {
    audio_specific_config_t const config = get_audio_specific_config(bytes);
    sink = sink + config.get_audio_object_type() + config.get_channel_count() + config.get_sample_rate() +
           config.get_coded_channel_count() + config.describe_layout().size();
    // What is written reads back with the same core, for the types the
    // encoder writes (the writer gives other types only their first three
    // GASpecificConfig bits, and no program config element: nothing writes
    // channel configuration 0).
    uint32_t const type = config.get_audio_object_type();
    if (!aac_config_damage(config).empty() || config.has_program_config_ || (type != 2 && type != 5 && type != 29))
      return;
    audio_specific_config_t const again = get_audio_specific_config(write_audio_specific_config(config));
    if (again.get_audio_object_type() != config.get_audio_object_type() ||
        again.get_sample_rate() != config.get_sample_rate() ||
        again.channel_configuration_ != config.channel_configuration_)
      __builtin_trap();
  });

  guarded([&] {
    audio::aac_decoder_setup_t const setup = audio::aac_decoder_setup(bytes, channels);
    for (int value : {setup.min_output_channels_, setup.max_output_channels_})
      if (value != -1 && value != 1 && value != 2 && value != 6 && value != 8) __builtin_trap();
    configure_decoder(bytes, setup);
  });

  guarded([&] {
    audio_sample_entry_t target(fourcc("mp4a"));
    target.codec_private_data_ = bytes;
    target.avg_bitrate_ = 128000;
    audio::aac_encoder_setup_t const setup = audio::aac_encoder_setup(target);
    auto const session = std::make_shared<audio::session_impl_t>(context.context_);
    uint32_t const playout = setup.audio_object_type_ == 29 ? 2 : setup.config_.get_coded_channel_count();
    sample_source_ptr_t encoder =
        audio::make_aac_encoder(session, std::make_unique<silence_t>(playout), target);
    while (optional<full_sample_t> sample = encoder->read_sample()) sink = sink + sample->duration_;
  });
  return 0;
}
