#include "transcode/video_encoder_jpg_mfx.hpp"
#include "transcode/video_factory.hpp"
#include "transcode/video_timespan_filter.hpp"

#include "bucket_writer.hpp"
#include "mp4_error.hpp"
#include "mp4_io.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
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

// The largest side of a JPEG picture the runtime codes: the software
// runtime's own bound (its pictures are at most 8192 a side; libjpeg's
// 65500 and the format's 65535 are never reached), the Media SDK's on
// hardware.
constexpr uint32_t jpeg_software_max_side = 8192;

// Pictures the filters make larger than that are the request's: its mosaic
// or its resize asked for them.
void check_jpeg_picture_size(mfx_session_impl_t const& session, uint32_t w, uint32_t h) {
  bool const software = session.implementation() == MFX_IMPL_SOFTWARE;
  uint32_t const max_side = software ? jpeg_software_max_side : mfx_max_picture_side;
  if (w != 0 && h != 0 && w <= max_side && h <= max_side) return;
  throw exception(ORVEX_400, "the pictures to code as JPEG are " + std::to_string(w) + "x" + std::to_string(h) +
                                 ": the " + (software ? "software" : "hardware") +
                                 " media runtime codes JPEG pictures of at most " + std::to_string(max_side) +
                                 " pixels a side");
}

}  // namespace

std::unique_ptr<mfx_bitstream_t> encode_jpeg_picture(
    std::shared_ptr<mfx_session_impl_t> const& session, frame_t const& frame, uint32_t quality,
    uint32_t capacity) {
  check_jpeg_quality(quality);
  uint32_t const w = frame.width_;
  uint32_t const h = frame.height_;
  check_jpeg_picture_size(*session, w, h);
  mfx_video_param_t par;
  par.AsyncDepth = 1;
  par.mfx.CodecId = MFX_CODEC_JPEG;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  par.mfx.FrameInfo = mfx_nv12_frame_info(w, h, 30, 1);
  par.mfx.CodecProfile = MFX_PROFILE_JPEG_BASELINE;
  par.mfx.Interleaved = 1;
  par.mfx.Quality = static_cast<mfxU16>(quality);
  // Full-range pictures say so, or the Media SDK would expand them to full
  // range a second time; video-range ones go without, as always.
  bool const full_range = frame.full_range_;
  auto signal = make_ext_buffer<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  signal.VideoFormat = 5;  // unspecified
  signal.VideoFullRange = 1;
  signal.ColourPrimaries = signal.TransferCharacteristics = signal.MatrixCoefficients = 2;
  if (full_range)
    par.add_ext_buffer(&signal.Header);

  mfx_check_error(session->encode_query(&par, &par),
                  "mfx_jpeg_encoder: Can't validate encoding parameters");
  mfxFrameAllocRequest request{};
  mfx_check_error(session->encode_query_io_surf(&par, &request),
                  "mfx_jpeg_encoder: Can't query I/O surfaces for encoding");
  mfx_encoder_session_t encoder(session, par, request);
  mfx_video_param_t actual;
  auto actual_signal = make_ext_buffer<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  if (full_range)
    actual.add_ext_buffer(&actual_signal.Header);
  mfx_check(session->encode_get_video_param(&actual),
            "mfx_jpeg_encoder: Can't get actual encoding parameters");
  // Every field as asked, the extension buffers' contents in place of
  // their addresses.
  mfxVideoParam asked = par;
  mfxVideoParam reported = actual;
  reported.ExtParam = asked.ExtParam;
  if (std::memcmp(&asked, &reported, sizeof asked) != 0 ||
      (full_range && std::memcmp(&signal, &actual_signal, sizeof signal) != 0))
    throw exception(ORVEX_500,
                    "mfx_jpeg_encoder: Actual encoding parameters don't match input parameters");

  auto bs = std::make_unique<mfx_bitstream_t>(
      static_cast<uint32_t>(std::max<uint64_t>(jpeg_capacity(w, h), capacity)));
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
    // Room is made as designed: a record for debugging, not a fault.
    if (session->context().verbose_ >= 4)
      log_debug(session->context(), "video_encoder_jpg_mfx: increasing bitstream size to " + std::to_string(grown));
    bs->resize(static_cast<uint32_t>(grown));
    status = session->encode_frame_async(nullptr, &surface, bs.get(), &sync);
  }
  mfx_check(status, "mfx_jpeg_encoder: Can't encode frame");
  mfx_check(session->sync_operation(sync), "mfx_jpeg_encoder: Can't synchronize operation");
  return bs;
}

void check_jpeg_quality(uint32_t quality) {
  if (quality < min_jpeg_quality || quality > max_jpeg_quality)
    throw exception(ORVEX_400, "encoder quality " + std::to_string(quality) + ": the JPEG encoder takes " +
                                   std::to_string(min_jpeg_quality) + " to " + std::to_string(max_jpeg_quality));
}

namespace {

class mfx_jpeg_encoder_t final : public sample_source_t {
public:
  mfx_jpeg_encoder_t(std::shared_ptr<mfx_session_impl_t> const& session, frame_source_ptr input,
                     uint32_t width, uint32_t height, frac32_t pixel_aspect_ratio,
                     uint32_t quality)
      : session_(session),
        // Durations that fit a sample whatever gap the filters made.
        input_(create_output_times(checked(std::move(input)))),
        quality_(quality),
        current_frame_((*input_)()),
        trak_(make_trak(current_frame_, width, height, pixel_aspect_ratio)),
        base_media_decode_time_(current_frame_.pts_),
        buckets_(buckets_create()),
        writer_(buckets_.get(), 65536) {
    // Before the answer starts: the first picture shows what the filters make.
    if (!current_frame_.empty()) check_jpeg_picture_size(*session_, current_frame_.width_, current_frame_.height_);
    trak_.mdia_.mdhd_.timescale_ = current_frame_.timescale_;
    mp4_process_context_t& context = session_->context();
    if (context.verbose_ >= 3)
      log_info(context, "video_encoder_jpg_mfx: width=" + std::to_string(width) +
                            " height=" + std::to_string(height) +
                            " sar=" + std::to_string(pixel_aspect_ratio.x_) + "/" +
                            std::to_string(pixel_aspect_ratio.y_) +
                            " quality=" + std::to_string(quality));
  }

  trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return base_media_decode_time_; }

  optional<full_sample_t> read_sample() override {
    if (current_frame_.empty()) {
      mp4_process_context_t& context = session_->context();
      if (context.verbose_ >= 3)
        log_info(context, "video_encoder_jpg_mfx: encoded " + std::to_string(counter_) + " samples");
      return {};
    }
    ++counter_;
    frame_t next = (*input_)();
    std::unique_ptr<mfx_bitstream_t> const bitstream =
        encode_jpeg_picture(session_, current_frame_, quality_, capacity_);
    capacity_ = bitstream->capacity();
    auto bs = [&] { return bitstream.get(); };
    ORVEX_CHECK(bs()->DecodeTimeStamp >= 0);
    ORVEX_CHECK(current_frame_.pts_ == static_cast<uint64_t>(bs()->DecodeTimeStamp));
    ORVEX_CHECK(bs()->DataOffset == 0);
    ORVEX_CHECK(bs()->DataLength > 0);
    full_sample_t sample = make_sample(current_frame_.pts_, next.pts_, bs()->Data, bs()->DataLength);
    current_frame_ = std::move(next);
    return sample;
  }

  full_sample_t make_sample(uint64_t current_pts, uint64_t next_pts, uint8_t const* data,
                            uint32_t size) {
    ORVEX_CHECK(next_pts > current_pts);
    uint32_t const duration = picture_duration(current_pts, next_pts, trak_.mdia_.mdhd_.timescale_);
    writer_.reset();
    writer_.write_bytes(data, size);
    buckets_ptr_t bytes = buckets_split(buckets_.get(), writer_.bytes_written());
    return full_sample_t(duration, 0, 1, SAMPLE_FLAGS_I, {},
                         std::move(bytes), buckets_create());
  }

private:
  static frame_source_ptr checked(frame_source_ptr input) {
    ORVEX_CHECK_IN(input, "orvex::video::mfx_jpeg_encoder_t::mfx_jpeg_encoder_t");
    return input;
  }

  // Each picture is coded at its frame's size, so the entry and the track
  // header describe the pictures, not the reference: a reader that trusts a
  // larger entry height takes every picture for two fields. The reference
  // gives only the pixel aspect ratio, and the size of an empty input (and of
  // a picture beyond 16 bits a side, which coding it refuses).
  static trak_t make_trak(frame_t const& first, uint32_t width, uint32_t height,
                          frac32_t pixel_aspect_ratio) {
    if (!first.empty() && first.width_ <= 65535 && first.height_ <= 65535) {
      width = first.width_;
      height = first.height_;
    }
    check_pixel_aspect_ratio(pixel_aspect_ratio, width, height);
    return create_jpeg_trak(width, height, pixel_aspect_ratio);
  }

  std::shared_ptr<mfx_session_impl_t> session_;
  frame_source_ptr input_;
  uint32_t quality_;
  // The bitstream size the last picture needed: the next starts there.
  uint32_t capacity_ = 0;
  uint64_t counter_ = 0;
  frame_t current_frame_;
  trak_t trak_;
  uint64_t base_media_decode_time_;
  buckets_ptr_t buckets_;
  bucket_writer writer_;
};

}  // namespace

sample_source_ptr_t make_mfx_jpeg_encoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                          frame_source_ptr input, uint32_t width, uint32_t height,
                                          frac32_t pixel_aspect_ratio, uint32_t quality) {
  // Before the first frame is pulled: the request's fault costs no decoding.
  check_jpeg_quality(quality);
  return std::make_unique<mfx_jpeg_encoder_t>(session, std::move(input), width, height,
                                              pixel_aspect_ratio, quality);
}

}  // namespace orvex::video
