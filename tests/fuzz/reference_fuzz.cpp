// libFuzzer harness over the encoders' set-up from a reference: the first
// byte picks the handler type (even: vide, odd: soun), the second is the stsd
// version, and the rest is the stsd payload after its entry count. Every
// entry that parses goes through the request check the driver makes
// (check_transcode_request, with an input of its own kind) and, when that
// passes, through the encoder factory with the real libraries opened: a
// short run of silence or two small grey pictures is encoded to the end. A
// library error is the expected answer to a bad reference; a crash (the
// worker's death), a sanitizer report or a hang is a fault, and so is a
// refusal while encoding after the check passed, listed with
// ORVEX_FUZZ_LIST_500 as any 500 is.
//
// The video encoders need the software runtime: run with
// LD_LIBRARY_PATH=build/mfxsw, the plain build's (the harness sets
// INTEL_MEDIA_RUNTIME=MSDK itself).
#include "aac_util.hpp"
#include "fuzz_support.hpp"
#include "silence_source.hpp"
#include "mp4_box_iterator.hpp"
#include "mp4_error.hpp"
#include "mp4_sample_entry.hpp"
#include "transcode/audio_factory.hpp"
#include "transcode/transcode_process.hpp"
#include "transcode/video_factory.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

using namespace orvex;
using namespace orvex_fuzz;

namespace {

// The channel count an audio chain runs at, as the driver finds it.
uint32_t playout_channels(audio_sample_entry_t const& target) {
  if (target.get_original_fourcc() == fourcc("mp4a") &&
      get_audio_specific_config(target.codec_private_data_).ps_present_flag_ == 1)
    return 2;
  return target.get_channel_count();
}

void encode_all(sample_source_t& encoder) {
  while (optional<full_sample_t> sample = encoder.read_sample()) sink = sink + sample->duration_;
}

void encode_audio(mp4_process_context_t& context, audio_sample_entry_t const& target) {
  auto const session = std::make_shared<audio::session_impl_t>(context);
  sample_source_ptr_t encoder =
      audio::create_encoder(session, std::make_unique<silence_t>(playout_channels(target)), target);
  encode_all(*encoder);
}

void encode_video(mp4_process_context_t& context, video_sample_entry_t const& target) {
  auto const session = video::create_mfx_session(context, 1);
  std::deque<video::frame_t> frames;
  for (uint64_t pts : {0, 512})
    frames.emplace_back(16, 16, pts, 12800, video::make_nv12_buffer(16, 16, 128, 128, 128), pts == 0);
  frames.emplace_back(1024, 12800);
  sample_source_ptr_t encoder =
      video::create_encoder(session, video::create_frame_queue(std::move(frames)), target, 80);
  encode_all(*encoder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("INTEL_MEDIA_RUNTIME", "MSDK", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  uint32_t const handler_type = data[0] & 1 ? fourcc("soun") : fourcc("vide");
  uint8_t const stsd_version = data[1];
  // An input of the reference's kind, as a request that fits would have it.
  audio_sample_entry_t const audio_input(fourcc("mp4a"));
  video_sample_entry_t const video_input(fourcc("avc1"));
  sample_entry_t const& input = handler_type == fourcc("soun")
                                    ? static_cast<sample_entry_t const&>(audio_input)
                                    : static_cast<sample_entry_t const&>(video_input);
  context_t context;
  box_reader const entries(data + 2, size - 2);
  guarded([&] {
    for (box_reader::const_iterator it = entries.begin(); it != entries.end(); ++it) {
      sample_entry_ptr entry;
      try {
        entry = stsd_parse_sample_entry(stsd_version, *it, handler_type);
        check_transcode_request(input, *entry, default_decoder_timespan());
      } catch (orvex::exception const&) {
        continue;
      }
      // Checked: the set-up and the encoding must not fail on the reference.
      guarded([&] {
        if (auto const* audio = dynamic_cast<audio_sample_entry_t const*>(entry.get()))
          encode_audio(context.context_, *audio);
        else if (auto const* video = dynamic_cast<video_sample_entry_t const*>(entry.get()))
          encode_video(context.context_, *video);
      });
    }
  });
  return 0;
}
