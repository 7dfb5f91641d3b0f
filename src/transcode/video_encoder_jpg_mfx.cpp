#include "transcode/video_encoder_jpg_mfx.hpp"

#include "mp4_error.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvex::video {

namespace {

// A bitstream that is still too small after this many growths means an
// encoder that will never be satisfied; the request fails instead of looping.
constexpr int max_bitstream_growths = 8;

// Room for a baseline 4:2:0 picture at high quality: its raw size plus the
// headers and tables. Larger pictures grow the bitstream on demand.
uint64_t jpeg_capacity(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * 3 / 2 + 4096;
}

}  // namespace

std::unique_ptr<mfx_bitstream_t> encode_jpeg_picture(
    std::shared_ptr<mfx_session_impl_t> const& session, frame_t const& frame, uint32_t quality) {
  uint32_t const w = frame.width_;
  uint32_t const h = frame.height_;
  if (w == 0 || h == 0 || w > mfx_max_picture_side || h > mfx_max_picture_side)
    throw exception(ORVEX_400, "mfx_jpeg_encoder: picture size " + std::to_string(w) + "x" +
                                   std::to_string(h) + " is not supported");
  mfxVideoParam par{};
  par.AsyncDepth = 1;
  par.mfx.CodecId = MFX_CODEC_JPEG;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  par.mfx.FrameInfo = mfx_nv12_frame_info(w, h, 30, 1);
  par.mfx.CodecProfile = MFX_PROFILE_JPEG_BASELINE;
  par.mfx.Interleaved = 1;
  par.mfx.Quality = static_cast<mfxU16>(quality);

  mfx_check_error(session->encode_query(&par, &par),
                  "mfx_jpeg_encoder: Can't validate encoding parameters");
  mfxFrameAllocRequest request{};
  mfx_check_error(session->encode_query_io_surf(&par, &request),
                  "mfx_jpeg_encoder: Can't query I/O surfaces for encoding");
  mfx_encoder_session_t encoder(session, par, request);
  mfxVideoParam actual{};
  mfx_check(session->encode_get_video_param(&actual),
            "mfx_jpeg_encoder: Can't get actual encoding parameters");
  if (std::memcmp(&par, &actual, sizeof par) != 0)
    throw exception(ORVEX_500,
                    "mfx_jpeg_encoder: Actual encoding parameters don't match input parameters");

  auto bs = std::make_unique<mfx_bitstream_t>(static_cast<uint32_t>(jpeg_capacity(w, h)));
  mfx_frame_surface1_t& surface = find_free_surface(encoder.pool_);
  mfx_surface_from_frame(*session, frame, surface);
  mfxSyncPoint sync = nullptr;
  mfxStatus status = session->encode_frame_async(nullptr, &surface, bs.get(), &sync);
  for (int growths = 0; status == MFX_ERR_NOT_ENOUGH_BUFFER && growths != max_bitstream_growths;
       ++growths) {
    uint64_t const grown =
        std::max(uint64_t{bs->capacity()} * 12 / 10, uint64_t{bs->capacity()} + 65536);
    if (grown > UINT32_MAX)
      break;
    bs->resize(static_cast<uint32_t>(grown));
    status = session->encode_frame_async(nullptr, &surface, bs.get(), &sync);
  }
  mfx_check(status, "mfx_jpeg_encoder: Can't encode frame");
  mfx_check(session->sync_operation(sync), "mfx_jpeg_encoder: Can't synchronize operation");
  return bs;
}

}  // namespace orvex::video
