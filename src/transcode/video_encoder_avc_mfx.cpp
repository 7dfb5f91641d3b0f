#include "transcode/video_encoder_avc_mfx.hpp"

#include "avc_util.hpp"
#include "bucket_writer.hpp"
#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "transcode/video_factory.hpp"
#include "transcode/video_timespan_filter.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <sstream>
#include <string>

namespace orvex::video {

namespace {


// An encoder that still asks for room after this many growths will never be
// satisfied; the request fails instead of looping.
constexpr int max_bitstream_growths = 16;

[[noreturn]] void refuse(std::string const& text) { throw exception(ORVEX_400, text); }

// The encoder's own bytes read back: a check of the readers that they fail is
// a fault of ours (500), whatever the readers would blame on media.
template <typename Read>
auto own_output(char const* what, Read read) {
  try {
    return read();
  } catch (exception const& e) {
    if (error_code_http_status(e.code_) != 415) throw;
    throw exception(ORVEX_500, std::string("video_encoder_avc: the encoder's output does not read back (") +
                                   what + "): " + e.what());
  }
}

// Frame time to the Media SDK's 90 kHz clock, and back.
uint64_t to_90khz(uint64_t pts, uint64_t timescale) {
  if (pts <= 0xFFFFFFFF)
    return pts * 90000 / timescale;
  return pts / timescale * 90000 + pts % timescale * 90000 / timescale;
}

uint64_t from_90khz(uint64_t x, uint64_t timescale) {
  if (x <= 0xFFFFFFFF)
    return x * timescale / 90000;
  return x / 90000 * timescale + x % 90000 * timescale / 90000;
}

// The parameter sets the encoder reports, in its buffers of 256 bytes.
struct parset_opt_t {
  parset_opt_t() {
    ext_.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
    ext_.Header.BufferSz = sizeof ext_;
    ext_.SPSBuffer = sps_buffer_;
    ext_.PPSBuffer = pps_buffer_;
    ext_.SPSBufSize = sizeof sps_buffer_;
    ext_.PPSBufSize = sizeof pps_buffer_;
  }
  parset_opt_t(parset_opt_t const&) = delete;
  parset_opt_t& operator=(parset_opt_t const&) = delete;

  uint8_t const* sps() const { return sps_buffer_; }
  uint8_t const* pps() const { return pps_buffer_; }
  // Never more than the buffers hold, whatever the Media SDK wrote.
  std::size_t sps_size() const { return std::min<std::size_t>(ext_.SPSBufSize, sizeof sps_buffer_); }
  std::size_t pps_size() const { return std::min<std::size_t>(ext_.PPSBufSize, sizeof pps_buffer_); }

  mfxExtCodingOptionSPSPPS ext_{};
  uint8_t sps_buffer_[256] = {};
  uint8_t pps_buffer_[256] = {};
};

// Maps samples from one range to the other, one table per plane kind,
// rounded and clamped: luma 0-255 <-> 16-235, chroma 0-255 <-> 16-240
// around 128.
struct range_map_t {
  uint8_t luma_[256];
  uint8_t chroma_[256];
};

constexpr uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// n / d rounded to the nearest whole number, halves away from zero (d > 0).
constexpr int round_quotient(int n, int d) {
  return n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d));
}

constexpr range_map_t make_range_map(bool to_full) {
  range_map_t t{};
  for (int s = 0; s != 256; ++s) {
    t.luma_[s] = to_full ? clamp_byte(round_quotient((s - 16) * 255, 219))
                         : clamp_byte(16 + round_quotient(s * 219, 255));
    t.chroma_[s] = to_full ? clamp_byte(128 + round_quotient((s - 128) * 255, 224))
                           : clamp_byte(128 + round_quotient((s - 128) * 224, 255));
  }
  return t;
}

constexpr range_map_t to_video_range = make_range_map(false);
constexpr range_map_t to_full_range = make_range_map(true);
static_assert(to_video_range.luma_[0] == 16 && to_video_range.luma_[255] == 235);
static_assert(to_video_range.chroma_[0] == 16 && to_video_range.chroma_[255] == 240 &&
              to_video_range.chroma_[128] == 128);
static_assert(to_full_range.luma_[16] == 0 && to_full_range.luma_[235] == 255);

// Maps the w x h picture at the surface's crop origin in place.
void map_range(mfx_frame_surface1_t& surface, uint32_t w, uint32_t h, range_map_t const& map) {
  uint32_t const cx = surface.Info.CropX;
  uint32_t const cy = surface.Info.CropY;
  ORVEX_CHECK(mfx_surface_holds(surface, cx, cy, w, h));
  std::size_t const pitch = surface.pitch();
  for (uint32_t r = 0; r != h; ++r)
    for (uint8_t *p = surface.Data.Y + (cy + r) * pitch + cx, *end = p + w; p != end; ++p)
      *p = map.luma_[*p];
  for (uint32_t r = 0; r != h / 2; ++r)
    for (uint8_t *p = surface.Data.UV + (cy / 2 + r) * pitch + cx, *end = p + w; p != end; ++p)
      *p = map.chroma_[*p];
}

// Whether the reference's sequence header says its samples are full range:
// the output then is too, and says so.
bool full_range_reference(avc::sps_t const& sps) {
  return sps.vui_parameters_present_flag_ && sps.vui_.video_signal_type_present_flag_ &&
         sps.vui_.video_full_range_flag_;
}

// Black (luma 16, or 0 in full range; UV 128) over the encoder's picture
// wherever a frame of w x h at its top left does not reach: a surface may
// still hold a larger earlier picture, which would show around the smaller one.
void blacken_around(mfx_frame_surface1_t& surface, uint32_t w, uint32_t h, bool full_range) {
  uint32_t const cx = surface.Info.CropX;
  uint32_t const cy = surface.Info.CropY;
  uint32_t const cw = surface.Info.CropW;
  uint32_t const ch = surface.Info.CropH;
  if (w >= cw && h >= ch)
    return;
  ORVEX_CHECK(w <= cw && h <= ch && mfx_surface_holds(surface, cx, cy, cw, ch + ch % 2));
  std::size_t const pitch = surface.pitch();
  for (uint32_t r = 0; r != ch; ++r) {
    uint32_t const from = r < h ? w : 0;
    std::memset(surface.Data.Y + (cy + r) * pitch + cx + from, black_luma(full_range), cw - from);
  }
  for (uint32_t r = 0; r != (ch + 1) / 2; ++r) {
    uint32_t const from = r < h / 2 ? w : 0;
    std::memset(surface.Data.UV + (cy / 2 + r) * pitch + cx + from, 128, cw - from);
  }
}

class mfx_avc1_encoder_t final : public sample_source_t {
public:
  mfx_avc1_encoder_t(std::shared_ptr<mfx_session_impl_t> const& session, frame_source_ptr input,
                     video_sample_entry_t const& enc_params);

  trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return base_media_decode_time_; }
  optional<full_sample_t> read_sample() override;

  static trak_t create_trak(video_sample_entry_t const& video_sample_entry);

private:
  struct task_t {
    explicit task_t(uint32_t capacity) : bitstream_(capacity) {}
    mfx_bitstream_t bitstream_;
    mfxSyncPoint sync_ = nullptr;
  };

  static frame_source_ptr checked(frame_source_ptr input) {
    ORVEX_CHECK_IN(input, "orvex::video::mfx_avc1_encoder_t::mfx_avc1_encoder_t");
    return input;
  }
  void submit_surface(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface);
  void refuse_larger(frame_t const& frame) const;
  mp4_process_context_t& context() const { return session_->context(); }

  std::shared_ptr<mfx_session_impl_t> session_;
  frame_source_ptr input_;
  trak_t trak_;
  std::shared_ptr<video_sample_entry_t> output_entry_;
  uint32_t output_entry_index_ = 0;
  uint64_t counter_ = 0;
  frame_t current_frame_{0, 1};
  uint64_t base_media_decode_time_ = 0;
  optional<int32_t> first_cto_;
  std::deque<uint32_t> durations_;
  std::unique_ptr<mfx_encoder_session_t> encoder_;
  uint32_t output_pps_id_ = 0;
  mfxEncodeCtrl key_frame_{};
  uint32_t max_tasks_ = 1;
  std::deque<std::unique_ptr<task_t>> tasks_;
  uint32_t capacity_ = 0;
  // The picture the encoder was set up for; larger frames are refused.
  uint32_t picture_width_ = 0;
  uint32_t picture_height_ = 0;
  // The range the output declares (the reference's); frames of the other
  // range are mapped into it in the surface.
  bool full_range_ = false;
  buckets_ptr_t buckets_;
  std::unique_ptr<bucket_writer> writer_;
};

trak_t mfx_avc1_encoder_t::create_trak(video_sample_entry_t const& video_sample_entry) {
  ORVEX_CHECK(video_sample_entry.fourcc_ == FOURCC_avc1);
  check_avc_encoder_target(video_sample_entry);
  ORVEX_CHECK(video_sample_entry.width_ && video_sample_entry.height_);
  ORVEX_CHECK(video_sample_entry.avcC_.get() != nullptr);
  ORVEX_CHECK(!video_sample_entry.avcC_->sps_.empty());
  trak_t trak(0, fourcc("vide"));
  trak.tkhd_.track_id_ = 1;
  trak.mdia_.mdhd_.timescale_ = 1;
  trak.tkhd_.width_ = uint32_t{video_sample_entry.width_} << 16;
  trak.tkhd_.height_ = uint32_t{video_sample_entry.height_} << 16;
  video_sample_entry.apply_pixel_aspect_ratio(trak.tkhd_.width_, trak.tkhd_.height_);
  return trak;
}

mfx_avc1_encoder_t::mfx_avc1_encoder_t(std::shared_ptr<mfx_session_impl_t> const& session,
                                       frame_source_ptr input,
                                       video_sample_entry_t const& enc_params)
    // Durations that fit a sample whatever gap the filters made.
    : session_(session), input_(create_output_times(checked(std::move(input)))), trak_(create_trak(enc_params)) {
  // The output description: a copy of the target with a data reference of
  // its own; the encoder's parameter sets join its avcC below.
  std::unique_ptr<sample_entry_t> copy = enc_params.clone();
  output_entry_.reset(static_cast<video_sample_entry_t*>(copy.release()));
  minf_t& minf = trak_.mdia_.minf_;
  output_entry_->data_reference_index_ = minf.dref_.insert(data_entry_t());
  output_entry_index_ = minf.stbl_.stsd_.insert(trak_.mdia_.hdlr_.handler_type_, output_entry_);

  key_frame_.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
  buckets_ = buckets_create();
  writer_ = std::make_unique<bucket_writer>(buckets_.get(), 65536);

  avc::avcC_t const& avcC = *enc_params.avcC_;
  if (context().verbose_ >= 3)
    log_info(context(), "video_encoder_avc_mfx: encoding to avc profile=" +
                            std::to_string(avcC.profile_) +
                            " compatibility=" + std::to_string(avcC.profile_compatibility_) +
                            " level=" + std::to_string(avcC.level_) +
                            " bitrate=" + std::to_string(enc_params.avg_bitrate_) + "/" +
                            std::to_string(enc_params.max_bitrate_));

  mfx_video_param_t par = make_avc_encode_param(enc_params, static_cast<mfxU16>(max_tasks_));
  par.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  picture_width_ = par.mfx.FrameInfo.CropW;
  picture_height_ = par.mfx.FrameInfo.CropH;
  auto co = make_ext_buffer<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
  auto co2 = make_ext_buffer<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
  par.add_ext_buffer(&co.Header);
  par.add_ext_buffer(&co2.Header);

  avc::sps_t const& sps = avcC.sps_.front();
  // A full-range reference asks for a sequence header that says so, with
  // the reference's colour description; otherwise the parameters stay as
  // they always were (video range, nothing said).
  full_range_ = full_range_reference(sps);
  auto signal = make_ext_buffer<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  if (full_range_) {
    // Reserved values go on as unspecified: they tell a player nothing.
    colr_t const colr = avc::get_colr(sps.vui_);
    signal.VideoFormat = static_cast<mfxU16>(avc::video_format(sps.vui_));
    signal.VideoFullRange = 1;
    signal.ColourDescriptionPresent = sps.vui_.colour_description_present_flag_;
    signal.ColourPrimaries = static_cast<mfxU16>(colr.colour_primaries_);
    signal.TransferCharacteristics = static_cast<mfxU16>(colr.transfer_characteristics_);
    signal.MatrixCoefficients = static_cast<mfxU16>(colr.matrix_coefficients_);
    par.add_ext_buffer(&signal.Header);
  }
  co.CAVLC = MFX_CODINGOPTION_ON;
  if (sps.vui_parameters_present_flag_) {
    avc::vui_parameters_t const& vui = sps.vui_;
    co.MaxDecFrameBuffering = static_cast<mfxU16>(
        vui.bitstream_restriction_flag_ ? std::min<uint32_t>(vui.max_dec_frame_buffering_, 0xffff) : 0);
    co.PicTimingSEI = 0;
    co.VuiVclHrdParameters =
        vui.vcl_hrd_parameters_present_flag_ ? MFX_CODINGOPTION_ON : MFX_CODINGOPTION_OFF;
    co.VuiNalHrdParameters =
        vui.nal_hrd_parameters_present_flag_ ? MFX_CODINGOPTION_ON : MFX_CODINGOPTION_OFF;
  }
  set_avc_rates(par.mfx, enc_params);
  co2.ExtBRC = MFX_CODINGOPTION_OFF;
  co2.RepeatPPS = MFX_CODINGOPTION_OFF;
  co2.BRefType = MFX_B_REF_OFF;
  co2.FixedFrameRate = MFX_CODINGOPTION_ON;

  // The parameters come from a checked reference: what the runtime still
  // refuses (a profile or level it does not encode) is valid AVC we do not make.
  mfxStatus const queried = session_->encode_query(&par, &par);
  if (queried == MFX_ERR_UNSUPPORTED || queried == MFX_ERR_INVALID_VIDEO_PARAM ||
      queried == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM)
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "video_encoder_avc: the Media SDK does not encode the reference's profile " +
                        std::to_string(sps.profile_idc_) + " level " + std::to_string(sps.level_idc_) + " at " +
                        std::to_string(picture_width_) + "x" + std::to_string(picture_height_) + ": " +
                        mfx_status_string(queried));
  mfx_check_error(queried, "video_encoder_avc: Can't validate encoding parameters");
  mfxFrameAllocRequest request{};
  mfx_check_error(session_->encode_query_io_surf(&par, &request),
                  "video_encoder_avc: Can't query I/O surfaces for decoding");
  encoder_ = std::make_unique<mfx_encoder_session_t>(session_, par, request);

  mfx_video_param_t actual;
  auto actual_co = make_ext_buffer<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
  parset_opt_t parset_opt;
  auto actual_co2 = make_ext_buffer<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
  actual.add_ext_buffer(&actual_co.Header);
  actual.add_ext_buffer(&parset_opt.ext_.Header);
  actual.add_ext_buffer(&actual_co2.Header);
  mfx_check(session_->encode_get_video_param(&actual),
            "video_encoder_avc: Can't get actual encoding parameters");

  ORVEX_CHECK(parset_opt.sps_size() > 4);
  ORVEX_CHECK(parset_opt.sps()[0] == 0x00);
  ORVEX_CHECK(parset_opt.sps()[1] == 0x00);
  ORVEX_CHECK(parset_opt.sps()[2] == 0x00);
  ORVEX_CHECK(parset_opt.sps()[3] == 0x01);
  ORVEX_CHECK((parset_opt.sps()[4] & 0x1f) == avc::NAL_SPS);
  ORVEX_CHECK(parset_opt.pps_size() > 4);
  ORVEX_CHECK(parset_opt.pps()[0] == 0x00);
  ORVEX_CHECK(parset_opt.pps()[1] == 0x00);
  ORVEX_CHECK(parset_opt.pps()[2] == 0x00);
  ORVEX_CHECK(parset_opt.pps()[3] == 0x01);
  ORVEX_CHECK((parset_opt.pps()[4] & 0x1f) == avc::NAL_PPS);
  avc::sps_t out_sps = own_output("its sequence parameter set", [&] {
    rbsp_bitstream_t sps_reader = avc::nal_rbsp_reader(parset_opt.sps() + 4, parset_opt.sps_size() - 4);
    return avc::read_sps(sps_reader);
  });
  avc::pps_t pps = own_output("its picture parameter set", [&] {
    rbsp_bitstream_t pps_reader = avc::nal_rbsp_reader(parset_opt.pps() + 4, parset_opt.pps_size() - 4);
    return avc::read_pps(pps_reader, {out_sps});
  });
  ORVEX_CHECK(pps.entropy_coding_mode_flag_ == 0);
  avc::avcC_t& out_avcC = output_entry_->avcC_.edit();
  pps.seq_parameter_set_id_ = static_cast<uint8_t>(avc::add_sps(out_avcC, out_sps));
  output_pps_id_ = avc::add_pps(out_avcC, pps);
  pps.pic_parameter_set_id_ = static_cast<uint8_t>(output_pps_id_);
  if (context().verbose_ >= 4) {
    std::ostringstream os;
    avc::print_avcC(os, out_avcC);
    log_debug(context(), os.str());
  }

  uint64_t const multiplier = std::max<mfxU16>(actual.mfx.BRCParamMultiplier, 1);
  capacity_ = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{actual.mfx.BufferSizeInKB} * multiplier * 1000, UINT32_MAX));

  current_frame_ = (*input_)();
  // The first picture is judged before any output leaves.
  refuse_larger(current_frame_);
  base_media_decode_time_ = current_frame_.pts_;
  trak_.mdia_.mdhd_.timescale_ = current_frame_.timescale_;
}

// The surfaces hold the reference's picture: a larger frame (an input
// larger than the reference, or one whose stream grows while it decodes) is
// the request's mistake, never written past them.
void mfx_avc1_encoder_t::refuse_larger(frame_t const& frame) const {
  if (frame.empty() || (frame.width_ <= picture_width_ && frame.height_ <= picture_height_))
    return;
  refuse("video_encoder_avc: a picture of " + std::to_string(frame.width_) + "x" + std::to_string(frame.height_) +
         " is larger than the reference's " + std::to_string(picture_width_) + "x" +
         std::to_string(picture_height_) + " picture: an AVC output keeps the reference's picture size");
}

void mfx_avc1_encoder_t::submit_surface(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface) {
  auto task = std::make_unique<task_t>(capacity_);
  mfxStatus status = session_->encode_frame_async(ctrl, surface, &task->bitstream_, &task->sync_);
  // An encoder that reports a buffer size of 0 (or too small a one) gets at
  // least 64 KiB more each time, a bounded number of times.
  for (int growths = 0; status == MFX_ERR_NOT_ENOUGH_BUFFER && growths != max_bitstream_growths;
       ++growths) {
    uint64_t const capacity = task->bitstream_.capacity();
    uint64_t const grown = std::min<uint64_t>(std::max(capacity * 12 / 10, capacity + 65536), UINT32_MAX);
    if (grown == capacity)
      break;
    if (context().verbose_ >= 4)
      log_debug(context(), "video_encoder_avc: increasing bitstream size to " + std::to_string(grown));
    task->bitstream_.resize(static_cast<uint32_t>(grown));
    // Later tasks start at the size that was needed.
    capacity_ = static_cast<uint32_t>(grown);
    status = session_->encode_frame_async(ctrl, surface, &task->bitstream_, &task->sync_);
  }
  if (status == MFX_ERR_MORE_DATA)
    return;
  if (status != MFX_ERR_NONE)
    throw exception(ORVEX_500, "video_encoder_avc: failed to submit surface: " + mfx_status_string(status));
  tasks_.push_back(std::move(task));
}

optional<full_sample_t> mfx_avc1_encoder_t::read_sample() {
  uint32_t const timescale = trak_.mdia_.mdhd_.timescale_;
  while (!current_frame_.empty() && tasks_.size() < max_tasks_) {
    refuse_larger(current_frame_);
    mfx_frame_surface1_t& surface = find_free_surface(encoder_->pool_);
    blacken_around(surface, current_frame_.width_, current_frame_.height_, full_range_);
    mfx_surface_from_frame(*session_, current_frame_, surface);
    if (current_frame_.full_range_ != full_range_)
      map_range(surface, current_frame_.width_, current_frame_.height_,
                full_range_ ? to_full_range : to_video_range);
    surface.Data.TimeStamp = to_90khz(current_frame_.pts_, current_frame_.timescale_);
    // The picture is in the surface: its buffer goes back to its stage
    // (the frame keeps its pts) before the next picture is made, so one
    // buffer serves both.
    bool const keyframe = current_frame_.keyframe_;
    current_frame_ = frame_t(current_frame_.pts_, current_frame_.timescale_);
    frame_t next_frame = (*input_)();
    ORVEX_CHECK(next_frame.timescale_ == trak_.mdia_.mdhd_.timescale_);
    ORVEX_CHECK(next_frame.pts_ > current_frame_.pts_);
    durations_.push_back(picture_duration(current_frame_.pts_, next_frame.pts_, next_frame.timescale_));
    submit_surface(keyframe ? &key_frame_ : nullptr, &surface);
    current_frame_ = std::move(next_frame);
  }
  if (tasks_.empty()) {
    ORVEX_CHECK(current_frame_.empty());
    submit_surface(nullptr, nullptr);
    if (tasks_.empty()) {
      ORVEX_CHECK(durations_.empty());
      if (context().verbose_ >= 3)
        log_info(context(), "video_encoder_avc_mfx: encoded " + std::to_string(counter_) + " samples");
      return {};
    }
  }
  std::unique_ptr<task_t> task = std::move(tasks_.front());
  tasks_.pop_front();
  mfx_check(session_->sync_operation(task->sync_), "video_encoder_avc: Can't synchronize operation");
  mfx_bitstream_t& bitstream = task->bitstream_;
  if (context().verbose_ >= 4) {
    std::ostringstream os;
    os << "video_encoder_avc_mfx:" << " [" << counter_ << "]"
       << " sdk dts=" << bitstream.DecodeTimeStamp << " sdk pts=" << bitstream.TimeStamp
       << " size=" << bitstream.DataLength << " FrameType=";
    dump_mfx_frame_type(os, bitstream.FrameType);
    log_debug(context(), os.str());
  }
  ++counter_;
  ORVEX_CHECK(!durations_.empty());
  uint32_t const duration = durations_.front();
  durations_.pop_front();

  int64_t const sdk_cto =
      static_cast<int64_t>(from_90khz(bitstream.TimeStamp, timescale)) -
      static_cast<int64_t>(from_90khz(static_cast<uint64_t>(bitstream.DecodeTimeStamp), timescale));
  ORVEX_CHECK(sdk_cto >= std::numeric_limits<int32_t>::min());
  ORVEX_CHECK(sdk_cto <= std::numeric_limits<int32_t>::max());
  if (!first_cto_)
    first_cto_ = static_cast<int32_t>(sdk_cto);
  int64_t const cto = sdk_cto - *first_cto_;
  ORVEX_CHECK(cto >= std::numeric_limits<int32_t>::min() && cto <= std::numeric_limits<int32_t>::max());

  uint32_t flags;
  if (bitstream.FrameType & MFX_FRAMETYPE_I)
    flags = SAMPLE_FLAGS_I;
  else if (bitstream.FrameType & MFX_FRAMETYPE_P)
    flags = SAMPLE_FLAGS_P;
  else if (bitstream.FrameType & MFX_FRAMETYPE_B)
    flags = SAMPLE_FLAGS_B;
  else
    throw exception(ORVEX_500, "video_encoder_avc_mfx: Expected I, P or B frame");
  ORVEX_CHECK(bitstream.DataOffset == 0);
  ORVEX_CHECK(bitstream.DataLength > 0);

  writer_->reset();
  own_output("a picture", [&] {
    return avc::annexb_to_mp4(bitstream.Data, bitstream.Data + bitstream.DataLength, output_pps_id_, *writer_);
  });
  buckets_ptr_t data = buckets_split(buckets_.get(), writer_->bytes_written());
  return full_sample_t(duration, static_cast<int32_t>(cto), output_entry_index_, flags, {},
                       std::move(data), buckets_create());
}

}  // namespace

namespace {

// The largest picture side the runtimes encode, within the largest picture
// of any stage (picture_fits).
constexpr uint32_t max_encoder_side = 8192;

avc::sps_t const& reference_sps(video_sample_entry_t const& target) {
  if (target.avcC_.get() == nullptr || target.avcC_->sps_.empty())
    throw exception(ORVEX_415, "avc1 reference: no sequence parameter set");
  return target.avcC_->sps_.front();
}

// The encoder makes 8-bit 4:2:0 pictures, and the output's record keeps the
// reference's parameter sets beside its own: one record, one sample format.
void check_sample_format(avc::sps_t const& sps) {
  if (sps.chroma_format_idc_ == 0)
    throw exception(ORVEX_NOT_IMPLEMENTED, "video_encoder_avc: monochrome (4:0:0) references are not encoded");
  if (sps.chroma_format_idc_ != 1)
    throw exception(ORVEX_NOT_IMPLEMENTED, std::string("video_encoder_avc: ") +
                                               (sps.chroma_format_idc_ == 2 ? "4:2:2" : "4:4:4") +
                                               " references are not encoded");
  if (sps.bit_depth_luma_minus8_ != 0 || sps.bit_depth_chroma_minus8_ != 0)
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "video_encoder_avc: references of " + std::to_string(uint64_t{sps.bit_depth_luma_minus8_} + 8) +
                        "-bit luma and " + std::to_string(uint64_t{sps.bit_depth_chroma_minus8_} + 8) +
                        "-bit chroma samples are not encoded");
}

// The frame rate the reference's VUI gives (25/1 without timing), in terms
// the encoder takes: damaged timing is refused as such, and a valid rate
// below one picture per second (the runtime's bound: the HRD delays and the
// VBV buffer x264 derives from the rate break below it) is refused by name.
fraction_t<uint64_t, uint64_t> reference_frame_rate(avc::sps_t const& sps) {
  fraction_t<uint64_t, uint64_t> rate(25, 1);
  if (!sps.vui_parameters_present_flag_) return rate;
  avc::vui_parameters_t const& vui = sps.vui_;
  try {
    avc::check_timing(vui);
  } catch (exception const& e) {
    throw exception(e.code_, std::string("avc1 reference: ") + e.what());
  }
  if (!vui.timing_info_present_flag_) return rate;
  rate = {vui.time_scale_, 2 * uint64_t{vui.num_units_in_tick_}};
  rate.reduce();
  if (rate.x_ < rate.y_)
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "video_encoder_avc: the reference's frame rate of " + std::to_string(rate.x_) + "/" +
                        std::to_string(rate.y_) + " pictures per second (time_scale " +
                        std::to_string(vui.time_scale_) + ", num_units_in_tick " +
                        std::to_string(vui.num_units_in_tick_) +
                        ") is below the one picture per second the encoder takes");
  // The encoder's time scale is twice the numerator, in 32 bits: the nearest
  // rate whose terms fit (never below 1 per second).
  while (rate.x_ > INT32_MAX || rate.y_ > UINT32_MAX) {
    if (rate.y_ < 2) {
      rate.x_ = INT32_MAX;
      break;
    }
    rate.x_ = (rate.x_ + 1) / 2;
    rate.y_ /= 2;
  }
  return rate;
}

// The picture the reference's first SPS gives: one the encoder makes, or
// refused.
std::pair<uint32_t, uint32_t> reference_picture(video_sample_entry_t const& target) {
  reference_sps(target);
  uint32_t w = target.width_;
  uint32_t h = target.height_;
  avc::get_width_height(*target.avcC_, w, h);
  std::string const size = std::to_string(w) + "x" + std::to_string(h);
  if (w == 0 || h == 0 || w > max_encoder_side || h > max_encoder_side || !picture_fits(w, h))
    throw exception(ORVEX_415, "video_encoder_avc: picture size " + size +
                                   " is not supported by the Media SDK (at most " +
                                   std::to_string(max_encoder_side) + " a side)");
  // Our pictures are 4:2:0, whose crop keeps whole chroma samples; only a
  // monochrome reference can have an odd side.
  if (w % 2 != 0 || h % 2 != 0)
    throw exception(ORVEX_NOT_IMPLEMENTED, "video_encoder_avc: the reference's picture " + size +
                                               " is odd; an AVC output needs even width and height");
  return {w, h};
}

// MaxBR of Table A-1 by level_idc, in 1000 bits a second before the
// profile's factor.
struct level_rate_t {
  uint8_t level_idc;
  uint32_t max_br;
};
constexpr level_rate_t level_rates[] = {
    {9, 128},      {10, 64},      {11, 192},     {12, 384},     {13, 768},     {20, 2000},    {21, 4000},
    {22, 4000},    {30, 10000},   {31, 14000},   {32, 20000},   {40, 20000},   {41, 50000},   {42, 50000},
    {50, 135000},  {51, 240000},  {52, 240000},  {60, 240000},  {61, 480000},  {62, 800000},
};

// The NAL HRD factor of a profile (Table A-2): the peak a stream's
// buffer model may declare is MaxBR times it.
uint64_t nal_rate_factor(uint8_t profile_idc) {
  switch (profile_idc) {
  case 100: return 1500;
  case 110: return 3600;
  case 122:
  case 244:
  case 44: return 4800;
  default: return 1200;
  }
}

// What the encoder has always taken whatever the level says: the runtime
// raises the output's level to hold it.
constexpr uint64_t plain_rate_limit_kbps = 0xffff;

}  // namespace

uint64_t avc_peak_kbps(uint64_t avg_bitrate, uint64_t max_bitrate) {
  return max_bitrate != 0 ? max_bitrate / 1000 : avg_bitrate / 1000 * 11 / 10;
}

uint64_t avc_rate_limit_kbps(video_sample_entry_t const& target) {
  if (target.avcC_.get() == nullptr || target.avcC_->sps_.empty()) return plain_rate_limit_kbps;
  avc::sps_t const& sps = target.avcC_->sps_.front();
  for (level_rate_t const& l : level_rates)
    if (l.level_idc == sps.level_idc_)
      return std::max(plain_rate_limit_kbps, uint64_t{l.max_br} * nal_rate_factor(sps.profile_idc_) / 1000);
  return plain_rate_limit_kbps;
}

uint64_t avc_max_average_bitrate(video_sample_entry_t const& target) {
  return (avc_rate_limit_kbps(target) * 10 + 9) / 11 * 1000 + 999;
}

void set_avc_rates(mfxInfoMFX& mfx, video_sample_entry_t const& target) {
  uint64_t const target_kbps = target.avg_bitrate_ / 1000;
  uint64_t const peak_kbps = avc_peak_kbps(target.avg_bitrate_, target.max_bitrate_);
  // The smallest multiplier that fits every field; each value is rounded
  // down, so the peak never rises past what the level allows. A rate below
  // one step of the fields (under 1 kbps, or an average far under a peak
  // that needs a multiplier) takes the smallest step: a field of 0 is no
  // rate the runtime can aim at.
  uint64_t const largest = std::max(target_kbps, peak_kbps);
  uint64_t const multiplier = std::max<uint64_t>(1, (largest + 0xfffe) / 0xffff);
  ORVEX_CHECK(multiplier <= 0xffff);
  mfx.BRCParamMultiplier = static_cast<mfxU16>(multiplier);
  mfx.TargetKbps = static_cast<mfxU16>(std::max<uint64_t>(1, target_kbps / multiplier));
  mfx.MaxKbps = static_cast<mfxU16>(std::max<uint64_t>(1, peak_kbps / multiplier));
  mfx.InitialDelayInKB = 0;
  mfx.BufferSizeInKB = 0;
}

void check_avc_encoder_target(video_sample_entry_t const& target) {
  if (target.width_ == 0 || target.height_ == 0)
    throw exception(ORVEX_415, "avc1 reference: a description of " + std::to_string(target.width_) +
                                   "x" + std::to_string(target.height_) + " pixels");
  reference_sps(target);
  // Every SPS of the record goes into the output's beside the encoder's, so
  // each is judged as the first, whose rate the encoder takes; a refusal of
  // another names it.
  std::vector<avc::sps_t> const& sequences = target.avcC_->sps_;
  for (std::size_t i = 0; i != sequences.size(); ++i) {
    try {
      check_sample_format(sequences[i]);
      reference_frame_rate(sequences[i]);
    } catch (exception const& e) {
      if (i == 0) throw;
      throw exception(e.code_, e.what() + std::string(" (sequence parameter set ") +
                                   std::to_string(sequences[i].seq_parameter_set_id_) + ", number " +
                                   std::to_string(i + 1) + " of the reference's " +
                                   std::to_string(sequences.size()) + ")");
    }
  }
  reference_picture(target);
  if (target.avg_bitrate_ == 0) {
    // A btrt that gives a buffer or a maximum rate but no average is
    // damaged; one of zeros (or none) gives nothing to aim at.
    if (target.max_bitrate_ != 0 || target.buffer_size_ != 0)
      throw exception(ORVEX_415, "avc1 reference: an average bit rate of 0 beside a maximum of " +
                                     std::to_string(target.max_bitrate_) + " and a buffer of " +
                                     std::to_string(target.buffer_size_) + " bytes in its btrt box");
    throw exception(ORVEX_NOT_IMPLEMENTED, "avc1 reference: no average bit rate to aim at (no btrt box)");
  }
  // A rate beyond what the reference's own level allows is refused, never
  // cut to fit.
  uint64_t const target_kbps = target.avg_bitrate_ / 1000;
  uint64_t const peak_kbps = avc_peak_kbps(target.avg_bitrate_, target.max_bitrate_);
  uint64_t const limit_kbps = avc_rate_limit_kbps(target);
  if (target_kbps > limit_kbps || peak_kbps > limit_kbps)
    throw exception(ORVEX_415, "video_encoder_avc: bit rate " + std::to_string(target.avg_bitrate_) + "/" +
                                   std::to_string(target.max_bitrate_) + " is beyond the " +
                                   std::to_string(limit_kbps) + " kbps the reference's level " +
                                   std::to_string(reference_sps(target).level_idc_) + " allows");
  check_pixel_aspect_ratio(target.get_pixel_aspect_ratio(), target.width_, target.height_);
}

mfx_video_param_t make_avc_encode_param(video_sample_entry_t const& target, mfxU16 async_depth) {
  auto const [w, h] = reference_picture(target);
  avc::avcC_t const& avcC = *target.avcC_;
  avc::sps_t const& sps = avcC.sps_.front();

  mfx_video_param_t par;
  par.AsyncDepth = async_depth;
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  par.mfx.BRCParamMultiplier = 1;
  fraction_t<uint64_t, uint64_t> const rate = reference_frame_rate(sps);
  par.mfx.FrameInfo =
      mfx_nv12_frame_info(w, h, static_cast<mfxU32>(rate.x_), static_cast<mfxU32>(rate.y_));
  frac32_t const sar = avc::get_sar(avcC);
  par.mfx.FrameInfo.AspectRatioW = static_cast<mfxU16>(sar.x_);
  par.mfx.FrameInfo.AspectRatioH = static_cast<mfxU16>(sar.y_);
  par.mfx.CodecProfile = sps.profile_idc_ == 66 && (sps.constraint_flags_ & 0x80)
                             ? mfxU16{MFX_PROFILE_AVC_CONSTRAINED_BASELINE}
                             : mfxU16{sps.profile_idc_};
  par.mfx.CodecLevel = sps.level_idc_;
  par.mfx.TargetUsage = MFX_TARGETUSAGE_BALANCED;
  par.mfx.GopPicSize = 0;
  par.mfx.GopRefDist = 1;
  par.mfx.GopOptFlag = MFX_GOP_CLOSED;
  par.mfx.IdrInterval = 0;
  par.mfx.NumSlice = 0;
  // Beyond 16 bits the value is held at the largest, for the runtime to
  // refuse or correct, never wrapped into a small valid one.
  par.mfx.NumRefFrame = static_cast<mfxU16>(std::min<uint32_t>(sps.max_num_ref_frames_, 0xffff));
  par.mfx.EncodedOrder = 0;
  return par;
}

sample_source_ptr_t make_mfx_avc1_encoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                          frame_source_ptr input,
                                          video_sample_entry_t const& target) {
  return std::make_unique<mfx_avc1_encoder_t>(session, std::move(input), target);
}

}  // namespace orvex::video
