#include "transcode/video_factory.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_options.hpp"
#include "mp4_sample_entry.hpp"
#include "transcode/codec_table.hpp"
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

namespace {

[[noreturn]] void no_hardware_runtime(std::string const& why) {
  throw exception(ORVEX_NOT_IMPLEMENTED,
                  "transcode_hw: no hardware media runtime on this server (" + why +
                      "); without transcode_hw the software runtime serves the request");
}

// Whether the session decodes, on its hardware, the pictures every video
// chain starts with: a hardware runtime on a machine without its device
// opens sessions, answers a query with partial acceleration (the work would
// fall to software it does not have) and refuses everything else; only a
// request made of them shows it. The status that says no, or success.
mfxStatus probe_avc_decoding(mfx_session_impl_t& session) {
  mfx_video_param_t par;
  par.AsyncDepth = 1;
  par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.CodecProfile = MFX_PROFILE_AVC_MAIN;
  par.mfx.FrameInfo = mfx_nv12_frame_info(320, 240, 25, 1);
  mfx_video_param_t out = par;
  mfxStatus const queried = session.decode_query(&par, &out);
  if (queried < MFX_ERR_NONE || queried == MFX_WRN_PARTIAL_ACCELERATION)
    return queried;
  mfxFrameAllocRequest request{};
  mfxStatus const surfaces = session.decode_query_io_surf(&out, &request);
  if (surfaces < MFX_ERR_NONE || surfaces == MFX_WRN_PARTIAL_ACCELERATION)
    return surfaces;
  return MFX_ERR_NONE;
}

}  // namespace

std::shared_ptr<mfx_session_impl_t> create_mfx_session(mp4_process_context_t& context, int implementation,
                                                       mfx_dispatch_table_t const& table) {
  // The session and its counting block are separate allocations: the block's
  // deleter closes the session when the last stage lets go.
  if (implementation != 2)
    return std::shared_ptr<mfx_session_impl_t>(new mfx_session_impl_t(context, implementation, table));
  // The request asked for hardware: a machine that has none to give cannot
  // serve it (501), whatever the runtime's status says.
  std::shared_ptr<mfx_session_impl_t> session;
  try {
    session.reset(new mfx_session_impl_t(context, implementation, table));
  } catch (exception const& e) {
    if (e.code_ != ORVEX_500)
      throw;
    no_hardware_runtime(std::string("the session does not open: ") + e.what());
  }
  if (mfxStatus const probed = probe_avc_decoding(*session); probed != MFX_ERR_NONE)
    no_hardware_runtime("its session does not decode AVC on hardware: " + mfx_status_string(probed));
  return session;
}

std::shared_ptr<mfx_session_impl_t> create_mfx_session(mp4_process_context_t& context,
                                                       int implementation) {
  return create_mfx_session(context, implementation, mfx_dispatcher_table());
}

frame_source_ptr create_decoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                sample_source_ptr_t sample_source) {
  ORVEX_CHECK(sample_source != nullptr);
  sample_entry_t const& described = *sample_source->trak().mdia_.minf_.stbl_.stsd_[1];
  auto const* const video = dynamic_cast<video_sample_entry_t const*>(&described);
  if (video == nullptr) {
    throw exception(ORVEX_415, "sample description 1 of the input's track is '" + fourcc_to_string(described.fourcc_) +
                                   "', not a visual sample entry");
  }
  // The codec table's entry names the decoder; a visual code it does not
  // decode is refused in its words.
  codec_row_t const* const row = find_codec(video->fourcc_);
  if (row != nullptr && row->kind == codec_kind_t::video && row->decoder == codec_decoder_t::avc_mfx)
    return make_mfx_avc1_decoder(session, std::move(sample_source));
  throw exception(ORVEX_NOT_IMPLEMENTED,
                  "sample description 1 of the input's track is " + not_decoded_reason(video->fourcc_));
}

namespace {

[[noreturn]] void output_codec_not_implemented(uint32_t code) {
  throw exception(ORVEX_NOT_IMPLEMENTED, "the reference is " + not_encoded_reason(code));
}

// The encoder the codec table's entry names for a visual reference; none
// for a code it does not encode, or one of another kind.
codec_encoder_t video_encoder_of(uint32_t code) {
  codec_row_t const* const row = find_codec(code);
  return row != nullptr && row->kind == codec_kind_t::video ? row->encoder : codec_encoder_t::none;
}

}  // namespace

void check_encoder_target(video_sample_entry_t const& target) {
  switch (video_encoder_of(target.fourcc_)) {
  case codec_encoder_t::avc_mfx:
    return check_avc_encoder_target(target);
  case codec_encoder_t::jpeg_mfx:
    return check_pixel_aspect_ratio(target.get_pixel_aspect_ratio(), target.width_, target.height_);
  default:
    output_codec_not_implemented(target.fourcc_);
  }
}

void check_encoder_quality(video_sample_entry_t const& target, uint32_t quality) {
  if (video_encoder_of(target.fourcc_) == codec_encoder_t::jpeg_mfx) check_jpeg_quality(quality);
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
  switch (video_encoder_of(target.fourcc_)) {
  case codec_encoder_t::avc_mfx:
    return make_mfx_avc1_encoder(session, std::move(input), target);
  case codec_encoder_t::jpeg_mfx:
    return make_mfx_jpeg_encoder(session, std::move(input), target.width_, target.height_,
                                 target.get_pixel_aspect_ratio(), quality);
  default:
    output_codec_not_implemented(target.fourcc_);
  }
}

mp4_process_context_t& mfx_session_context(std::shared_ptr<mfx_session_impl_t> const& session) {
  return session->context();
}

}  // namespace orvex::video
