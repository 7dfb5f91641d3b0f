#include "transcode/video_factory.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_options.hpp"
#include "mp4_sample_entry.hpp"
#include "transcode/video_decoder_avc_mfx.hpp"
#include "transcode/video_encoder_avc_mfx.hpp"
#include "transcode/video_encoder_jpg_mfx.hpp"

namespace orvex::video {

int get_mfx_implementation(mp4_options_t const& options) {
  int choice = 0;
  for (auto const& [name, value] : options.pairs_) {
    if (name == "transcode_auto")
      choice = 0;
    else if (name == "transcode_hw")
      choice = 2;
    else if (name == "transcode_sw")
      choice = 1;
  }
  return choice;
}

std::shared_ptr<mfx_session_impl_t> create_mfx_session(mp4_process_context_t& context,
                                                       int implementation) {
  // The session and its counting block are separate allocations: the block's
  // deleter closes the session when the last stage lets go.
  return std::shared_ptr<mfx_session_impl_t>(new mfx_session_impl_t(context, implementation));
}

frame_source_ptr create_decoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                sample_source_ptr_t sample_source) {
  ORVEX_CHECK(sample_source != nullptr);
  auto const& entry =
      dynamic_cast<video_sample_entry_t const&>(*sample_source->trak().mdia_.minf_.stbl_.stsd_[1]);
  if (entry.fourcc_ == fourcc("avc1"))
    return make_mfx_avc1_decoder(session, std::move(sample_source));
  throw exception(ORVEX_NOT_IMPLEMENTED,
                  "input_codec=\"" + fourcc_to_string(entry.fourcc_) + "\" not implemented");
}

namespace {

[[noreturn]] void output_codec_not_implemented(uint32_t code) {
  throw exception(ORVEX_NOT_IMPLEMENTED,
                  "output_codec=\"" + fourcc_to_string(code) + "\" not implemented");
}

}  // namespace

void check_encoder_target(video_sample_entry_t const& target) {
  if (target.fourcc_ == fourcc("avc1")) return check_avc_encoder_target(target);
  if (target.fourcc_ == fourcc("jpeg"))
    return check_pixel_aspect_ratio(target.get_pixel_aspect_ratio(), target.width_, target.height_);
  output_codec_not_implemented(target.fourcc_);
}

void check_encoder_quality(video_sample_entry_t const& target, uint32_t quality) {
  if (target.fourcc_ == fourcc("jpeg")) check_jpeg_quality(quality);
}

void check_pixel_aspect_ratio(frac32_t pixel_aspect_ratio, uint32_t width, uint32_t height) {
  uint32_t const x = pixel_aspect_ratio.x_;
  uint32_t const y = pixel_aspect_ratio.y_;
  std::string const ratio = std::to_string(x) + ":" + std::to_string(y);
  if (x == 0 || y == 0) throw exception(ORVEX_415, "reference: pixel aspect ratio " + ratio);
  // The side the ratio stretches, in 16.16 bits, as the track header holds it.
  unsigned __int128 const stretched =
      x >= y ? (static_cast<unsigned __int128>(width) << 16) * x / y
             : (static_cast<unsigned __int128>(height) << 16) * y / x;
  if (stretched > UINT32_MAX)
    throw exception(ORVEX_415, "reference: pixel aspect ratio " + ratio + " stretches a " +
                                   std::to_string(width) + "x" + std::to_string(height) +
                                   " picture beyond what a track header holds");
}

sample_source_ptr_t create_encoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                   frame_source_ptr input, video_sample_entry_t const& target,
                                   uint32_t quality) {
  if (target.fourcc_ == fourcc("avc1"))
    return make_mfx_avc1_encoder(session, std::move(input), target);
  if (target.fourcc_ == fourcc("jpeg"))
    return make_mfx_jpeg_encoder(session, std::move(input), target.width_, target.height_,
                                 target.get_pixel_aspect_ratio(), quality);
  output_codec_not_implemented(target.fourcc_);
}

mp4_process_context_t& mfx_session_context(std::shared_ptr<mfx_session_impl_t> const& session) {
  return session->context();
}

}  // namespace orvex::video
