// Baseline JPEG encoding on libjpeg: one 4:2:0 picture of the crop rectangle
// per surface. The parameters pass through unchanged: Query, Init and
// GetVideoParam report exactly what the caller gave. The one extension
// buffer taken is the video signal information, which says the range of the
// pictures that come.
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

#include <mfx/mfxjpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

namespace mfxsw {

namespace {

struct jpeg_failure_t {
  jpeg_error_mgr mgr_;
  std::jmp_buf jump_;
};

// Writes the compressed bytes into a growing vector.
struct jpeg_sink_t {
  jpeg_destination_mgr mgr_;
  std::vector<uint8_t>* out_;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<jpeg_failure_t*>(cinfo->err)->jump_, 1);
}

void on_jpeg_message(j_common_ptr) {}

void sink_init(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<jpeg_sink_t*>(cinfo->dest);
  sink->mgr_.next_output_byte = sink->out_->data();
  sink->mgr_.free_in_buffer = sink->out_->size();
}

boolean sink_grow(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<jpeg_sink_t*>(cinfo->dest);
  size_t const used = sink->out_->size();
  bool grown = true;
  try {
    sink->out_->resize(used * 2);
  } catch (...) {
    grown = false;
  }
  if (!grown)
    ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  sink->mgr_.next_output_byte = sink->out_->data() + used;
  sink->mgr_.free_in_buffer = sink->out_->size() - used;
  return TRUE;
}

void sink_term(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<jpeg_sink_t*>(cinfo->dest);
  sink->out_->resize(sink->out_->size() - sink->mgr_.free_in_buffer);
}

// Decoded samples are video range (luma 16-235, chroma 16-240) unless their
// signal information says full range, but a JFIF picture is read as full
// range: video-range samples coded as they are turn black grey and white dim.
// One table per plane kind expands them, rounded and clamped; full-range
// samples are coded as they are (expanded again, their ends would clip).
struct full_range_t {
  uint8_t luma_[256];
  uint8_t chroma_[256];
};

constexpr uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// n / d rounded to the nearest whole number, halves away from zero (d > 0).
constexpr int round_quotient(int n, int d) {
  return n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d));
}

constexpr full_range_t make_full_range() {
  full_range_t t{};
  for (int s = 0; s != 256; ++s) {
    t.luma_[s] = clamp_byte(round_quotient((s - 16) * 255, 219));
    t.chroma_[s] = clamp_byte(round_quotient((s - 128) * 255, 224) + 128);
  }
  return t;
}

constexpr full_range_t full_range = make_full_range();

constexpr full_range_t make_identity() {
  full_range_t t{};
  for (int s = 0; s != 256; ++s)
    t.luma_[s] = t.chroma_[s] = static_cast<uint8_t>(s);
  return t;
}

constexpr full_range_t identity = make_identity();
static_assert(full_range.luma_[16] == 0 && full_range.luma_[235] == 255);
static_assert(full_range.chroma_[16] == 0 && full_range.chroma_[128] == 128);

// Compresses the w x h pixels of an NV12 picture at y and uv into out. The
// planes are handed to libjpeg as they are sampled (raw data), one row of
// 16 x 16 blocks at a time, with the last column and row repeated into the
// padding, each sample mapped to full range through the table. False when
// libjpeg fails.
bool compress_nv12(const uint8_t* y, const uint8_t* uv, size_t pitch, uint32_t w, uint32_t h,
                   int quality, unsigned restart_interval, const full_range_t& to_full,
                   std::vector<uint8_t>& out) {
  uint32_t const luma_w = (w + 15) & ~15u;
  uint32_t const chroma_w = luma_w / 2;
  uint32_t const pairs = (w + 1) / 2, chroma_h = (h + 1) / 2;
  std::vector<uint8_t> rows(size_t{16} * luma_w + size_t{16} * chroma_w);
  JSAMPROW luma_rows[16], cb_rows[8], cr_rows[8];
  for (unsigned i = 0; i < 16; ++i)
    luma_rows[i] = rows.data() + i * luma_w;
  for (unsigned i = 0; i < 8; ++i) {
    cb_rows[i] = rows.data() + size_t{16} * luma_w + i * chroma_w;
    cr_rows[i] = cb_rows[i] + size_t{8} * chroma_w;
  }
  JSAMPARRAY planes[3] = {luma_rows, cb_rows, cr_rows};
  out.resize(std::max<size_t>(4096, size_t{w} * h / 4));

  jpeg_compress_struct cinfo;
  jpeg_failure_t failure;
  jpeg_sink_t sink{{}, &out};
  cinfo.err = jpeg_std_error(&failure.mgr_);
  failure.mgr_.error_exit = on_jpeg_error;
  failure.mgr_.output_message = on_jpeg_message;
  if (setjmp(failure.jump_)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  sink.mgr_.init_destination = sink_init;
  sink.mgr_.empty_output_buffer = sink_grow;
  sink.mgr_.term_destination = sink_term;
  cinfo.dest = &sink.mgr_;
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);  // 2x2 luma, 1x1 chroma sampling
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.raw_data_in = TRUE;
  cinfo.restart_interval = restart_interval;
  jpeg_start_compress(&cinfo, TRUE);
  for (uint32_t top = 0; top < h; top += 16) {
    for (uint32_t i = 0; i < 16; ++i) {
      const uint8_t* src = y + std::min(top + i, h - 1) * pitch;
      for (uint32_t c = 0; c < w; ++c)
        luma_rows[i][c] = to_full.luma_[src[c]];
      std::memset(luma_rows[i] + w, luma_rows[i][w - 1], luma_w - w);
    }
    for (uint32_t i = 0; i < 8; ++i) {
      const uint8_t* src = uv + std::min(top / 2 + i, chroma_h - 1) * pitch;
      for (uint32_t c = 0; c < pairs; ++c) {
        cb_rows[i][c] = to_full.chroma_[src[2 * c]];
        cr_rows[i][c] = to_full.chroma_[src[2 * c + 1]];
      }
      std::memset(cb_rows[i] + pairs, cb_rows[i][pairs - 1], chroma_w - pairs);
      std::memset(cr_rows[i] + pairs, cr_rows[i][pairs - 1], chroma_w - pairs);
    }
    jpeg_write_raw_data(&cinfo, planes, 16);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

class jpeg_encoder_t final : public encoder_t {
public:
  explicit jpeg_encoder_t(const mfxVideoParam& par) : par_(par) {
    par_.ExtParam = nullptr;
    par_.NumExtParam = 0;
    signal_ = make_ext<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
    signal_.VideoFormat = 5;  // unspecified, video range: what a decoder gives without VUI
    signal_.ColourPrimaries = signal_.TransferCharacteristics = signal_.MatrixCoefficients = 2;
    if (auto const* given = find_ext<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO))
      signal_ = *given;
  }

  mfxStatus get_param(mfxVideoParam& par) const override {
    copy_params(par_, par);
    if (auto* signal = find_ext<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
      mfxExtBuffer const header = signal->Header;
      *signal = signal_;
      signal->Header = header;
    }
    return MFX_ERR_NONE;
  }

protected:
  mfxStatus submit(const mfxEncodeCtrl*, const mfxFrameSurface1& surface) override {
    mfxFrameInfo const& fi = par_.mfx.FrameInfo;
    if (surface.Data.Y == nullptr || surface.Data.UV == nullptr)
      return MFX_ERR_NULL_PTR;
    if (!nv12_surface_holds(surface, fi.CropX, fi.CropY, fi.CropW, fi.CropH))
      return MFX_ERR_UNDEFINED_BEHAVIOR;
    size_t const pitch = surface_pitch(surface.Data);
    encoded_t e;
    if (!compress_nv12(surface.Data.Y + fi.CropY * pitch + fi.CropX,
                       surface.Data.UV + fi.CropY / 2 * pitch + (fi.CropX & ~1u), pitch, fi.CropW,
                       fi.CropH, par_.mfx.Quality, par_.mfx.RestartInterval,
                       signal_.VideoFullRange != 0 ? identity : full_range, e.bytes_))
      return MFX_ERR_UNKNOWN;
    produce(e.bytes_, surface.Data.TimeStamp, static_cast<mfxI64>(surface.Data.TimeStamp),
            MFX_FRAMETYPE_I);
    return MFX_ERR_NONE;
  }

  mfxStatus drain() override { return MFX_ERR_NONE; }

private:
  mfxVideoParam par_;
  mfxExtVideoSignalInfo signal_;
};

// True when every extension buffer is one the JPEG encoder takes.
bool jpeg_ext_ok(const mfxVideoParam& par) {
  if (!ext_list_ok(par))
    return false;
  for (mfxU16 i = 0; i < par.NumExtParam; ++i) {
    const mfxExtBuffer* b = par.ExtParam[i];
    if (b->BufferId != MFX_EXTBUFF_VIDEO_SIGNAL_INFO || b->BufferSz < sizeof(mfxExtVideoSignalInfo))
      return false;
  }
  return true;
}

}  // namespace

mfxStatus jpeg_encode_query(const mfxVideoParam& in, mfxVideoParam& out) {
  copy_params(in, out);
  query_answer_t answer;
  mfxInfoMFX& m = out.mfx;
  if (!jpeg_ext_ok(in))
    answer.refuse(out.NumExtParam);
  if (in.IOPattern & ~MFX_IOPATTERN_IN_SYSTEM_MEMORY)
    answer.refuse(out.IOPattern);
  if (!nv12_info_ok(m.FrameInfo))
    answer.refuse(m.FrameInfo.FourCC);
  if (m.FrameInfo.PicStruct != MFX_PICSTRUCT_UNKNOWN &&
      m.FrameInfo.PicStruct != MFX_PICSTRUCT_PROGRESSIVE)
    answer.refuse(m.FrameInfo.PicStruct);
  if (m.CodecProfile != 0 && m.CodecProfile != MFX_PROFILE_JPEG_BASELINE)
    answer.refuse(m.CodecProfile);
  if (m.Interleaved != 0 && m.Interleaved != MFX_SCANTYPE_INTERLEAVED)
    answer.refuse(m.Interleaved);
  if (m.Quality == 0)
    answer.refuse(m.Quality);
  else if (m.Quality > 100)
    answer.correct(m.Quality, 100);
  return answer.status_;
}

mfxStatus create_jpeg_encoder(const mfxVideoParam& par, std::unique_ptr<encoder_t>& encoder) {
  mfxVideoParam checked = par;
  mfxStatus const st = jpeg_encode_query(par, checked);
  if (st < MFX_ERR_NONE || par.IOPattern != MFX_IOPATTERN_IN_SYSTEM_MEMORY)
    return MFX_ERR_INVALID_VIDEO_PARAM;
  encoder = std::make_unique<jpeg_encoder_t>(checked);
  return st;
}

}  // namespace mfxsw
