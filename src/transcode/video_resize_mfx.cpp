#include "transcode/video_resize_mfx.hpp"

#include "mp4_error.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orvex::video {

namespace {

// One configured video processing and its surfaces.
struct mfx_vpp_session_t {
  explicit mfx_vpp_session_t(std::shared_ptr<mfx_session_impl_t> session)
      : session_(std::move(session)) {}
  ~mfx_vpp_session_t() {
    // Only an initialised processing is closed: on a shared session a stray
    // close could end another filter's processing.
    if (initialized_)
      session_->vpp_close();
    output_pool_.clear();
    input_pool_.clear();
  }
  mfx_vpp_session_t(mfx_vpp_session_t const&) = delete;
  mfx_vpp_session_t& operator=(mfx_vpp_session_t const&) = delete;

  std::shared_ptr<mfx_session_impl_t> session_;
  mfx_surface_pool_t input_pool_;
  mfx_surface_pool_t output_pool_;
  bool initialized_ = false;
};

[[noreturn]] void refuse(std::string const& text) { throw exception(ORVEX_400, text); }

// An odd crop width is taken down to whole U and V pairs, but never below
// one pair: a width of 0 leaves the Media SDK nothing to scale into.
uint32_t even_crop_width(uint32_t width) { return std::max(width & ~uint32_t{1}, uint32_t{2}); }

class mfx_resize_filter_t final : public frame_source_t {
public:
  mfx_resize_filter_t(std::shared_ptr<mfx_session_impl_t> const& session, frame_source_ptr input,
                      uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                      uint32_t crop_width, uint32_t crop_height)
      : session_(session),
        input_(std::move(input)),
        dst_width_(width),
        dst_height_(height),
        // An odd x or y would start the picture inside a 2x2 chroma block
        // (between the U and V of a pair, or on a chroma row's second luma
        // row, which leaves the chroma plane a row short).
        x_(x & ~uint32_t{1}),
        y_(y & ~uint32_t{1}),
        crop_width_(even_crop_width(crop_width == 0 ? width : crop_width)),
        crop_height_(crop_height == 0 ? height : crop_height) {
    ORVEX_CHECK(input_ != nullptr);
    ORVEX_CHECK(dst_width_ > 0 && "Output width must be larger than 0");
    ORVEX_CHECK(dst_height_ > 0 && "Output height must be larger than 0");
    std::string const size = std::to_string(width) + "x" + std::to_string(height);
    if (dst_width_ > mfx_max_picture_side || dst_height_ > mfx_max_picture_side ||
        !picture_fits(dst_width_, dst_height_))
      refuse("video_resize_mfx: output size " + size + " is larger than any picture the engine makes (" +
             std::to_string(mfx_max_picture_side) + " a side and " + std::to_string(max_picture_macroblocks) +
             " macroblocks of 16x16 at most)");
    // The rectangle as asked must lie inside; rounded to the chroma blocks
    // it then does too, the output's sides being even.
    uint32_t const asked_width = crop_width == 0 ? width : crop_width;
    if (uint64_t{x} + asked_width > dst_width_ || uint64_t{y} + crop_height_ > dst_height_)
      refuse("video_resize_mfx: placement [" + std::to_string(asked_width) + "x" +
             std::to_string(crop_height_) + "] @[" + std::to_string(x) + "," +
             std::to_string(y) + "] reaches outside the output " + size);
  }

  frame_t operator()() override {
    frame_t frame = (*input_)();
    if (frame.empty())
      return frame;
    if (processing_ == nullptr || frame.width_ != input_width_ || frame.height_ != input_height_)
      setup(frame.width_, frame.height_);
    mfx_frame_surface1_t& in = find_free_surface(processing_->input_pool_);
    mfx_surface_from_frame(*session_, frame, in);
    mfx_frame_surface1_t& out = find_free_surface(processing_->output_pool_);
    mfxSyncPoint sync = nullptr;
    mfx_check(session_->vpp_run_frame_async(&in, &out, nullptr, &sync),
              "video_resize_mfx: Can't process frame for resizing");
    mfx_check(session_->sync_operation(sync), "video_resize_mfx: Can't synchronize operation");
    return make_frame(&out, dst_width_, dst_height_, frame.timescale_, frame.keyframe_,
                      frame.full_range_);
  }

  // The margins are black in the input's range, which the frame keeps.
  frame_t make_frame(mfx_frame_surface1_t const* surf, uint32_t width, uint32_t height,
                     uint32_t timescale, bool keyframe, bool full_range) const;

private:
  void setup(uint32_t width, uint32_t height);

  std::shared_ptr<mfx_session_impl_t> session_;
  frame_source_ptr input_;
  uint32_t dst_width_;
  uint32_t dst_height_;
  uint32_t x_;
  uint32_t y_;
  uint32_t crop_width_;
  uint32_t crop_height_;
  uint32_t input_width_ = 0;
  uint32_t input_height_ = 0;
  std::unique_ptr<mfx_vpp_session_t> processing_;
};

void mfx_resize_filter_t::setup(uint32_t width, uint32_t height) {
  processing_.reset();
  input_width_ = width;
  input_height_ = height;
  // The Media SDK's fields are 16 bits wide; larger pictures never reach it.
  if (width > mfx_max_picture_side || height > mfx_max_picture_side)
    refuse("video_resize_mfx: input size " + std::to_string(width) + "x" +
           std::to_string(height) + " is not supported");
  mp4_process_context_t& context = session_->context();
  if (context.verbose_ >= 4)
    log_debug(context, "video_resize_mfx: resize from [" + std::to_string(width) + "," +
                           std::to_string(height) + "] to [" + std::to_string(dst_width_) + "," +
                           std::to_string(dst_height_) + "], crop [" +
                           std::to_string(crop_width_) + "x" + std::to_string(crop_height_) +
                           "], @[" + std::to_string(x_) + "," + std::to_string(y_) + "]");
  mfx_video_param_t par;
  par.AsyncDepth = 1;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  par.vpp.In = mfx_nv12_frame_info(width, height, 25, 1);
  par.vpp.Out = mfx_nv12_frame_info(dst_width_, dst_height_, 25, 1);
  par.vpp.Out.CropX = static_cast<mfxU16>(x_);
  par.vpp.Out.CropY = static_cast<mfxU16>(y_);
  par.vpp.Out.CropW = static_cast<mfxU16>(crop_width_);
  par.vpp.Out.CropH = static_cast<mfxU16>(crop_height_);

  mfx_check(session_->vpp_query(&par, &par),
            "video_resize_mfx: Can't validate processing parameters");
  mfxFrameAllocRequest request[2] = {};
  mfx_check(session_->vpp_query_io_surf(&par, request),
            "video_resize_mfx: Can't query I/O surfaces for processing");
  auto processing = std::make_unique<mfx_vpp_session_t>(session_);
  make_surface_pool(processing->input_pool_, request[0], par.AsyncDepth);
  make_surface_pool(processing->output_pool_, request[1], par.AsyncDepth);
  // A warning still leaves the processing initialised: it must be closed
  // even when the warning fails the request.
  mfxStatus const status = session_->vpp_init(&par);
  processing->initialized_ = status >= MFX_ERR_NONE;
  mfx_check(status, "Can't initialize Media SDK video processor");
  processing_ = std::move(processing);
}

frame_t mfx_resize_filter_t::make_frame(mfx_frame_surface1_t const* surf, uint32_t width,
                                        uint32_t height, uint32_t timescale, bool keyframe,
                                        bool full_range) const {
  ORVEX_CHECK(width <= surf->Info.Width);
  ORVEX_CHECK(height <= surf->Info.Height);
  std::size_t const cx = surf->Info.CropX;
  std::size_t const cy = surf->Info.CropY;
  std::size_t const cw = surf->Info.CropW;
  std::size_t const ch = surf->Info.CropH;
  // The Media SDK leaves the crop rectangle; never read outside the planes.
  ORVEX_CHECK(mfx_surface_holds(*surf, cx, cy, cw, ch));
  std::size_t const pitch = surf->pitch();
  std::size_t const right = cx + cw < width ? width - cx - cw : 0;
  std::size_t const bottom = cy + ch < height ? height - cy - ch : 0;

  uint8_t const black = black_luma(full_range);
  std::vector<uint8_t> data;
  data.reserve(std::size_t{width} * height * 3 / 2);
  data.insert(data.end(), cy * width, black);
  for (std::size_t r = 0; r != ch; ++r) {
    data.insert(data.end(), cx, black);
    uint8_t const* row = surf->Data.Y + (cy + r) * pitch + cx;
    data.insert(data.end(), row, row + cw);
    data.insert(data.end(), right, black);
  }
  data.insert(data.end(), bottom * width, black);
  ORVEX_CHECK(data.size() == height * width);

  data.insert(data.end(), (cy / 2) * width, 128);
  for (std::size_t r = 0; r != ch / 2; ++r) {
    data.insert(data.end(), cx & ~std::size_t{1}, 128);
    uint8_t const* row = surf->Data.UV + (cy / 2 + r) * pitch + cx;
    data.insert(data.end(), row, row + cw);
    data.insert(data.end(), (right + 1) & ~std::size_t{1}, 128);
  }
  data.insert(data.end(), ((bottom + 1) / 2) * width, 128);
  ORVEX_CHECK(data.size() == width * height * 3 / 2);
  frame_t frame(width, height, surf->Data.TimeStamp, timescale, std::move(data), keyframe);
  frame.full_range_ = full_range;
  return frame;
}

}  // namespace

frame_source_ptr create_resize_filter(std::shared_ptr<mfx_session_impl_t> const& session,
                                      frame_source_ptr input, uint32_t width, uint32_t height,
                                      uint32_t x, uint32_t y, uint32_t crop_width,
                                      uint32_t crop_height) {
  return std::make_unique<mfx_resize_filter_t>(session, std::move(input), width, height, x, y,
                                               crop_width, crop_height);
}

}  // namespace orvex::video
