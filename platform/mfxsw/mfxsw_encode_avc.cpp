// AVC encoding on x264. Parameters are checked and completed the Media SDK
// way (corrections come back with a warning), then mapped onto x264: picture
// size with the crop signalled in the SPS, frame rate as VUI timing, profile,
// level (checked here, as x264 only warns), references, rate control with a
// VBV buffer, coding options, and the target usage as a preset.
#include "mfxsw_h264.hpp"
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

namespace mfxsw {

namespace {

// Pictures in two seconds at a frame rate, at least one; a rate the caller
// left out counts as 25 per second.
int default_gop_pictures(uint32_t fps_num, uint32_t fps_den) {
  if (fps_num == 0 || fps_den == 0) return 50;
  uint64_t const pictures = (2 * uint64_t{fps_num} + fps_den - 1) / fps_den;
  return static_cast<int>(std::clamp<uint64_t>(pictures, 1, 1000));
}

// Target usage 1 (best quality) to 7 (best speed) onto x264 presets.
const char* preset_of(mfxU16 target_usage) {
  static const char* const presets[] = {"faster", "slower", "slow", "medium", "faster",
                                        "veryfast", "superfast", "ultrafast"};
  return presets[target_usage < 8 ? target_usage : 4];
}

bool profile_ok(mfxU16 profile) {
  switch (profile) {
  case 0:
  case MFX_PROFILE_AVC_BASELINE:
  case MFX_PROFILE_AVC_CONSTRAINED_BASELINE:
  case MFX_PROFILE_AVC_MAIN:
  case MFX_PROFILE_AVC_HIGH:
    return true;
  default:
    return false;
  }
}

// Bit rate and CPB size factor of a profile (NAL HRD, Table A-1 footnotes);
// an open profile may become High.
uint64_t rate_factor(mfxU16 profile) { return profile == MFX_PROFILE_AVC_HIGH || profile == 0 ? 1500 : 1200; }

struct rates_t {
  uint64_t target_kbps = 0, max_kbps = 0, buffer_kb = 0, initial_kb = 0;
};

uint32_t multiplier(const mfxInfoMFX& mfx) { return mfx.BRCParamMultiplier ? mfx.BRCParamMultiplier : 1; }

bool uses_bitrate(mfxU16 method) {
  return method == MFX_RATECONTROL_CBR || method == MFX_RATECONTROL_VBR;
}

rates_t read_rates(const mfxInfoMFX& mfx) {
  rates_t r;
  if (!uses_bitrate(mfx.RateControlMethod)) {
    r.buffer_kb = uint64_t{mfx.BufferSizeInKB} * multiplier(mfx);
    return r;
  }
  uint64_t const m = multiplier(mfx);
  r.target_kbps = mfx.TargetKbps * m;
  r.max_kbps = mfx.RateControlMethod == MFX_RATECONTROL_CBR ? r.target_kbps : mfx.MaxKbps * m;
  r.buffer_kb = mfx.BufferSizeInKB * m;
  r.initial_kb = mfx.InitialDelayInKB * m;
  return r;
}

// Stores the rates with the smallest multiplier (at least the caller's) that
// fits every value into its 16-bit field.
void store_rates(mfxInfoMFX& mfx, const rates_t& r) {
  uint64_t const largest =
    std::max({r.target_kbps, r.max_kbps, r.buffer_kb, r.initial_kb, uint64_t{1}});
  uint64_t m = std::max<uint64_t>(multiplier(mfx), (largest + 0xfffe) / 0xffff);
  auto scaled = [&](uint64_t v) { return static_cast<mfxU16>((v + m - 1) / m); };
  mfx.BRCParamMultiplier = static_cast<mfxU16>(m == 1 && mfx.BRCParamMultiplier == 0 ? 0 : m);
  mfx.BufferSizeInKB = scaled(r.buffer_kb);
  if (uses_bitrate(mfx.RateControlMethod)) {
    mfx.TargetKbps = scaled(r.target_kbps);
    mfx.MaxKbps = scaled(r.max_kbps);
    mfx.InitialDelayInKB = scaled(r.initial_kb);
  }
}

struct geometry_t {
  uint32_t width_mbs, height_mbs, fps_n, fps_d;
};

// Whether pictures of this geometry and rates stay within the level's limits.
bool level_fits(const level_limits_t& l, const geometry_t& g, const rates_t& r, uint64_t factor) {
  uint64_t const fs = uint64_t{g.width_mbs} * g.height_mbs;
  if (fs > l.max_fs_ || uint64_t{g.width_mbs} * g.width_mbs > 8 * uint64_t{l.max_fs_} ||
      uint64_t{g.height_mbs} * g.height_mbs > 8 * uint64_t{l.max_fs_})
    return false;
  if (g.fps_d != 0 && fs * g.fps_n > uint64_t{l.max_mbps_} * g.fps_d)
    return false;
  if (r.max_kbps * 1000 > l.max_br_ * factor)
    return false;
  return r.buffer_kb * 8000 <= l.max_cpb_ * factor;
}

// The lowest level from the given one on (or from the lowest when it is 0)
// that holds the stream; nullptr when none does.
const level_limits_t* fitting_level(mfxU16 from, const geometry_t& g, const rates_t& r,
                                    uint64_t factor) {
  bool reached = from == 0;
  for (auto const& l : levels()) {
    reached = reached || l.level_ == from;
    if (reached && level_fits(l, g, r, factor))
      return &l;
  }
  return nullptr;
}

uint32_t dpb_frames(const level_limits_t& l, const geometry_t& g) {
  return std::min<uint32_t>(16, l.max_dpb_mbs_ / (g.width_mbs * g.height_mbs));
}

// x264 takes rates and buffers in kbit, which it multiplies by 1000 into an int.
constexpr uint64_t max_x264_kbit = INT32_MAX / 1000;

// Whether x264 takes a frame rate: it writes twice the reduced numerator as
// the VUI's 32-bit time scale, counts its HRD delays in ticks of the rate
// (below one picture per second a GOP of one picture lasts 0 ticks, and x264
// computes lengths from the bits of 0), and makes its VBV buffer hold one
// picture at the peak rate (far below one per second, beyond its int).
bool x264_takes_rate(uint32_t fps_num, uint32_t fps_den) {
  uint32_t const g = std::gcd(fps_num, fps_den);
  return fps_num / g >= fps_den / g && fps_num / g <= INT32_MAX;
}

// Whether the pictures go to x264 with their 90 kHz time stamps as the rate
// control's clock (a frame rate beyond the level), and x264 is told 25 per
// second.
bool stamped(const mfxInfoMFX& m, const rates_t& r) {
  mfxFrameInfo const& fi = m.FrameInfo;
  geometry_t const timing{fi.Width / 16u, fi.Height / 16u, fi.FrameRateExtN, fi.FrameRateExtD};
  return !level_fits(*find_level(m.CodecLevel), timing, r, rate_factor(m.CodecProfile));
}

// Whether x264 can write NAL HRD parameters for this timing and these rates:
// it refuses to open (and leaks what it had set up) when the product of 90
// kHz over the rate, its time scale and its CPB size needs 63 bits or more.
// The computation is x264's own, from the values it is given.
bool x264_takes_hrd(const mfxInfoMFX& m, const rates_t& r) {
  mfxFrameInfo const& fi = m.FrameInfo;
  bool const by_stamps = stamped(m, r);
  uint64_t const g = std::gcd(fi.FrameRateExtN, fi.FrameRateExtD);
  uint64_t const fps_num = by_stamps ? 25 : fi.FrameRateExtN / g;
  uint64_t const fps_den = by_stamps ? 1 : fi.FrameRateExtD / g;
  uint64_t const time_scale = by_stamps ? 180000 : 2 * fps_num;
  // x264 grows the buffer to hold one picture at the peak rate.
  uint64_t const buffer_kbit = std::max(r.buffer_kb * 8, r.max_kbps * fps_den / fps_num);
  uint64_t const max_bits = r.max_kbps * 1000;
  uint64_t const buffer_bits = buffer_kbit * 1000;
  if (max_bits == 0 || buffer_bits == 0 || max_bits > INT32_MAX || buffer_bits > INT32_MAX)
    return false;
  auto const unscaled = [](uint64_t v, int shift) {
    int const scale = std::clamp(std::countr_zero(v) - shift, 0, 15);
    return v >> (scale + shift) << (scale + shift);
  };
  uint64_t const bit_rate = unscaled(max_bits, 6);
  uint64_t const cpb_size = unscaled(buffer_bits, 4);
  if (bit_rate == 0 || cpb_size == 0)
    return false;
  uint64_t const num = 90000 / std::gcd(uint64_t{90000}, bit_rate * time_scale);
  return std::log2(static_cast<double>(num)) + std::log2(static_cast<double>(time_scale)) +
             std::log2(static_cast<double>(cpb_size)) < 63;
}

// Copies the caller's extension buffer of an id into the output's buffer of
// the same id; the output's buffer is returned for corrections.
template <class T>
T* ext_out(const mfxVideoParam& in, mfxVideoParam& out, mfxU32 id) {
  T* src = find_ext<T>(in, id);
  T* dst = find_ext<T>(out, id);
  if (src != nullptr && dst != nullptr && src != dst) {
    mfxExtBuffer const header = dst->Header;
    std::memcpy(dst, src, sizeof(T));
    dst->Header = header;
  }
  return dst;
}

// Checks the parameters, corrects what can be corrected and, for Init,
// completes them with the defaults that encoding uses.
mfxStatus check_avc(const mfxVideoParam& in, mfxVideoParam& out, bool init) {
  copy_params(in, out);
  query_answer_t answer;
  if (!ext_list_ok(in))
    return MFX_ERR_UNSUPPORTED;
  mfxInfoMFX& m = out.mfx;
  mfxFrameInfo& fi = m.FrameInfo;
  if (in.IOPattern & ~MFX_IOPATTERN_IN_SYSTEM_MEMORY)
    answer.refuse(out.IOPattern);
  if (fi.FourCC != 0 && fi.FourCC != MFX_FOURCC_NV12)
    answer.refuse(fi.FourCC);
  if (fi.ChromaFormat != 0 && fi.ChromaFormat != MFX_CHROMAFORMAT_YUV420)
    answer.refuse(fi.ChromaFormat);
  if (fi.PicStruct != MFX_PICSTRUCT_UNKNOWN && fi.PicStruct != MFX_PICSTRUCT_PROGRESSIVE)
    answer.refuse(fi.PicStruct);
  if ((fi.FrameRateExtN == 0) != (fi.FrameRateExtD == 0) ||
      (fi.FrameRateExtN != 0 && !x264_takes_rate(fi.FrameRateExtN, fi.FrameRateExtD))) {
    answer.refuse(fi.FrameRateExtN);
    fi.FrameRateExtD = 0;
  }
  if ((fi.AspectRatioW == 0) != (fi.AspectRatioH == 0)) {
    answer.refuse(fi.AspectRatioW);
    fi.AspectRatioH = 0;
  }
  if (init && fi.CropW == 0 && fi.CropH == 0) {
    fi.CropW = fi.Width;
    fi.CropH = fi.Height;
  }
  if (fi.Width != 0 || fi.Height != 0) {
    mfxFrameInfo probe = fi;
    probe.FourCC = MFX_FOURCC_NV12;
    probe.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    // 4:2:0 cropping is signalled in pairs of samples.
    if (!nv12_info_ok(probe) || ((fi.CropX | fi.CropY | fi.CropW | fi.CropH) & 1)) {
      answer.refuse(fi.Width);
      fi.Height = 0;
    }
  }
  if (!profile_ok(m.CodecProfile))
    answer.refuse(m.CodecProfile);
  if (m.CodecLevel != 0 && find_level(m.CodecLevel) == nullptr)
    answer.refuse(m.CodecLevel);
  if (m.TargetUsage > MFX_TARGETUSAGE_BEST_SPEED)
    answer.refuse(m.TargetUsage);
  if (m.EncodedOrder != 0)
    answer.refuse(m.EncodedOrder);
  switch (m.RateControlMethod) {
  case 0:
  case MFX_RATECONTROL_CBR:
  case MFX_RATECONTROL_VBR:
    break;
  case MFX_RATECONTROL_CQP:
    if (m.QPI > 51 || m.QPP > 51 || m.QPB > 51) {
      answer.refuse(m.QPI);
      m.QPP = m.QPB = 0;
    }
    break;
  default:
    answer.refuse(m.RateControlMethod);
  }
  // Pictures are encoded in display order, and every I picture is an IDR.
  if (m.GopRefDist > 1)
    answer.correct(m.GopRefDist, mfxU16{1});
  if (m.IdrInterval != 0)
    answer.correct(m.IdrInterval, mfxU16{0});
  if (m.NumRefFrame > 16)
    answer.correct(m.NumRefFrame, mfxU16{16});
  auto* co = ext_out<mfxExtCodingOption>(in, out, MFX_EXTBUFF_CODING_OPTION);
  ext_out<mfxExtCodingOption2>(in, out, MFX_EXTBUFF_CODING_OPTION2);
  // The video signal type goes into the SPS as it is given (x264 never
  // converts samples): its values must fit the VUI's fields.
  if (auto* signal = ext_out<mfxExtVideoSignalInfo>(in, out, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
    if (signal->VideoFormat > 5)
      answer.refuse(signal->VideoFormat);
    if (signal->VideoFullRange > 1)
      answer.refuse(signal->VideoFullRange);
    if (signal->ColourDescriptionPresent > 1 || signal->ColourPrimaries > 255 ||
        signal->TransferCharacteristics > 255 || signal->MatrixCoefficients > 255)
      answer.refuse(signal->ColourDescriptionPresent);
  }
  // x264 writes NAL HRD parameters only.
  if (co != nullptr && co->VuiVclHrdParameters == MFX_CODINGOPTION_ON)
    answer.correct(co->VuiVclHrdParameters, mfxU16{MFX_CODINGOPTION_OFF});
  if (answer.status_ < MFX_ERR_NONE)
    return answer.status_;

  rates_t r = read_rates(m);
  // Never cut into x264's int: rates the levels do not bound (beyond every
  // level the pictures' time stamps rule) are still bounded here.
  if (uses_bitrate(m.RateControlMethod) &&
      (r.target_kbps > max_x264_kbit || r.max_kbps > max_x264_kbit || r.buffer_kb * 8 > max_x264_kbit ||
       r.initial_kb * 8 > max_x264_kbit)) {
    answer.refuse(m.TargetKbps);
    return answer.status_;
  }
  if (m.RateControlMethod == MFX_RATECONTROL_VBR && r.max_kbps != 0 && r.max_kbps < r.target_kbps) {
    r.max_kbps = r.target_kbps;
    answer.correct(m.MaxKbps, m.TargetKbps);
  }
  if (init) {
    if (fi.Width == 0 || fi.FrameRateExtN == 0 || out.IOPattern != MFX_IOPATTERN_IN_SYSTEM_MEMORY ||
        (uses_bitrate(m.RateControlMethod) && r.target_kbps == 0))
      return MFX_ERR_INVALID_VIDEO_PARAM;
    fi.FourCC = MFX_FOURCC_NV12;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    if (m.TargetUsage == 0)
      m.TargetUsage = MFX_TARGETUSAGE_BALANCED;
    m.GopRefDist = 1;
    if (m.RateControlMethod == 0)
      m.RateControlMethod = MFX_RATECONTROL_CBR;
    if (m.RateControlMethod == MFX_RATECONTROL_CQP) {
      m.QPI = m.QPI ? m.QPI : 26;
      m.QPP = m.QPP ? m.QPP : m.QPI;
      m.QPB = m.QPB ? m.QPB : m.QPP;
    } else if (r.max_kbps == 0) {
      r.max_kbps = r.target_kbps;
    }
  }
  if (fi.Width == 0 || fi.Height == 0 || fi.FrameRateExtN == 0)
    return answer.status_;  // the level cannot be checked yet

  geometry_t const g{fi.Width / 16u, fi.Height / 16u, fi.FrameRateExtN, fi.FrameRateExtD};
  uint64_t const factor = rate_factor(m.CodecProfile);
  const level_limits_t* level = fitting_level(m.CodecLevel, g, r, factor);
  if (level == nullptr) {
    // Pictures that fit the highest level but come faster, or at higher
    // rates, than any level allows (a frame rate taken from a 90 kHz time
    // base, say) are encoded at that level: the rate control then follows
    // the pictures' own time stamps.
    const level_limits_t& top = levels().back();
    if (!level_fits(top, geometry_t{g.width_mbs, g.height_mbs, 0, 0}, rates_t{}, factor)) {
      answer.refuse(m.CodecLevel);
      return answer.status_;
    }
    level = &top;
    answer.correct(m.CodecLevel, top.level_);
  }
  if (m.CodecLevel != 0 && level->level_ != m.CodecLevel)
    answer.correct(m.CodecLevel, level->level_);
  if (m.NumRefFrame > dpb_frames(*level, g))
    answer.correct(m.NumRefFrame, static_cast<mfxU16>(dpb_frames(*level, g)));
  if (init) {
    m.CodecLevel = level->level_;
    if (r.buffer_kb == 0) {
      if (uses_bitrate(m.RateControlMethod)) {
        // Two seconds at the peak rate, within what the level allows.
        uint64_t const kbits = std::min(2 * r.max_kbps, level->max_cpb_ * factor / 1000);
        r.buffer_kb = std::max<uint64_t>(1, kbits / 8);
      } else {
        r.buffer_kb = std::max<uint64_t>(1, uint64_t{fi.Width} * fi.Height * 3 / 2 / 1000);
      }
    }
    store_rates(m, r);
    // HRD parameters x264 cannot write for this timing are left out, as
    // VCL ones are: the stream is the same without them.
    if (co != nullptr && co->VuiNalHrdParameters == MFX_CODINGOPTION_ON && uses_bitrate(m.RateControlMethod) &&
        !x264_takes_hrd(m, read_rates(m)))
      answer.correct(co->VuiNalHrdParameters, mfxU16{MFX_CODINGOPTION_OFF});
  }
  return answer.status_;
}

struct x264_deleter_t {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};

class avc_encoder_t final : public encoder_t {
public:
  explicit avc_encoder_t(const mfxVideoParam& par) : par_(par) {
    par_.ExtParam = nullptr;
    par_.NumExtParam = 0;
    if (auto* co = find_ext<mfxExtCodingOption>(par, MFX_EXTBUFF_CODING_OPTION))
      co_ = *co;
    if (auto* co2 = find_ext<mfxExtCodingOption2>(par, MFX_EXTBUFF_CODING_OPTION2))
      co2_ = *co2;
    signal_.VideoFormat = 5;  // unspecified, video range: an SPS without it
    signal_.ColourPrimaries = signal_.TransferCharacteristics = signal_.MatrixCoefficients = 2;
    if (auto* signal = find_ext<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
      signal_ = *signal;
      signalled_ = true;
    }
  }

  mfxStatus open() {
    mfxInfoMFX& m = par_.mfx;
    mfxFrameInfo const& fi = m.FrameInfo;
    x264_param_t p;
    if (x264_param_default_preset(&p, preset_of(m.TargetUsage), nullptr) < 0)
      return MFX_ERR_UNSUPPORTED;
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = m.NumThread ? m.NumThread : static_cast<int>(codec_threads());
    p.i_lookahead_threads = 1;
    p.rc.i_lookahead = std::min(p.rc.i_lookahead, lookahead_pictures(fi.Width, fi.Height));
    p.i_sync_lookahead = 0;
    p.i_csp = X264_CSP_NV12;
    p.i_width = fi.Width;
    p.i_height = fi.Height;
    p.crop_rect.i_left = fi.CropX;
    p.crop_rect.i_top = fi.CropY;
    p.crop_rect.i_right = fi.Width - fi.CropX - fi.CropW;
    p.crop_rect.i_bottom = fi.Height - fi.CropY - fi.CropH;
    p.i_fps_num = fi.FrameRateExtN;
    p.i_fps_den = fi.FrameRateExtD;
    // The time base is the frame duration and every picture advances it by
    // one tick; without a fixed rate the VUI then says so.
    p.i_timebase_num = fi.FrameRateExtD;
    p.i_timebase_den = fi.FrameRateExtN;
    p.b_vfr_input = co2_.FixedFrameRate == MFX_CODINGOPTION_OFF;
    if (stamped(m, read_rates(m))) {
      // A frame rate beyond the level: rate control on the 90 kHz time
      // stamps of the pictures instead.
      stamped_ = true;
      p.b_vfr_input = 1;
      p.i_timebase_num = 1;
      p.i_timebase_den = 90000;
      // Only x264's first estimates use a rate; 25 is the usual one.
      p.i_fps_num = 25;
      p.i_fps_den = 1;
    }
    p.vui.i_sar_width = fi.AspectRatioW;
    p.vui.i_sar_height = fi.AspectRatioH;
    if (signalled_) {
      p.vui.i_vidformat = signal_.VideoFormat;
      p.vui.b_fullrange = signal_.VideoFullRange;
      if (signal_.ColourDescriptionPresent) {
        p.vui.i_colorprim = signal_.ColourPrimaries;
        p.vui.i_transfer = signal_.TransferCharacteristics;
        p.vui.i_colmatrix = signal_.MatrixCoefficients;
      }
    }
    p.i_level_idc = m.CodecLevel;
    p.i_bframe = 0;
    // An unspecified GOP (GopPicSize 0) is two seconds of pictures: a stream
    // cut into fragments at key frames then streams, where a single key
    // frame would hold the whole output back until its end.
    int const gop = m.GopPicSize ? m.GopPicSize : default_gop_pictures(p.i_fps_num, p.i_fps_den);
    p.i_keyint_max = gop;
    p.i_keyint_min = gop;
    p.i_scenecut_threshold = co2_.AdaptiveI == MFX_CODINGOPTION_ON ? 40 : 0;
    p.i_slice_count = m.NumSlice;
    p.b_aud = co_.AUDelimiter == MFX_CODINGOPTION_ON;
    p.b_pic_struct = co_.PicTimingSEI == MFX_CODINGOPTION_ON;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    rates_t const r = read_rates(m);
    if (m.RateControlMethod == MFX_RATECONTROL_CQP) {
      p.rc.i_rc_method = X264_RC_CQP;
      p.rc.i_qp_constant = m.QPP;
      p.rc.f_ip_factor = static_cast<float>(std::pow(2.0, (m.QPP - m.QPI) / 6.0));
    } else {
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = static_cast<int>(r.target_kbps);
      p.rc.i_vbv_max_bitrate = static_cast<int>(r.max_kbps);
      p.rc.i_vbv_buffer_size = static_cast<int>(r.buffer_kb * 8);
      if (r.initial_kb != 0)
        p.rc.f_vbv_buffer_init = std::min(1.0f, static_cast<float>(r.initial_kb) / r.buffer_kb);
      if (co_.VuiNalHrdParameters == MFX_CODINGOPTION_ON && co_.NalHrdConformance != MFX_CODINGOPTION_OFF)
        p.i_nal_hrd = m.RateControlMethod == MFX_RATECONTROL_CBR ? X264_NAL_HRD_CBR : X264_NAL_HRD_VBR;
    }
    switch (m.CodecProfile) {
    case MFX_PROFILE_AVC_BASELINE:
    case MFX_PROFILE_AVC_CONSTRAINED_BASELINE:
      x264_param_apply_profile(&p, "baseline");
      break;
    case MFX_PROFILE_AVC_MAIN:
      x264_param_apply_profile(&p, "main");
      break;
    case MFX_PROFILE_AVC_HIGH:
      x264_param_apply_profile(&p, "high");
      break;
    }
    if (co_.CAVLC == MFX_CODINGOPTION_ON)
      p.b_cabac = 0;
    geometry_t const g{fi.Width / 16u, fi.Height / 16u, fi.FrameRateExtN, fi.FrameRateExtD};
    uint32_t const dpb = dpb_frames(*find_level(m.CodecLevel), g);
    p.i_frame_reference = static_cast<int>(std::min<uint32_t>(
      m.NumRefFrame ? m.NumRefFrame : static_cast<uint32_t>(p.i_frame_reference), dpb));

    encoder_.reset(x264_encoder_open(&p));
    if (!encoder_)
      return MFX_ERR_INVALID_VIDEO_PARAM;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_.get(), &nals, &count) < 0)
      return MFX_ERR_UNKNOWN;
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> bytes(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
      if (nals[i].i_type == NAL_SPS)
        sps_ = std::move(bytes);
      else if (nals[i].i_type == NAL_PPS)
        pps_ = std::move(bytes);
    }
    // Report what the stream carries.
    sps_t sps;
    auto const units = split_annexb(sps_);
    if (units.empty() || !parse_sps(units[0].bytes_, sps))
      return MFX_ERR_UNKNOWN;
    m.CodecProfile = codec_profile(sps);
    m.CodecLevel = codec_level(sps);
    m.NumRefFrame = static_cast<mfxU16>(sps.max_num_ref_frames_);
    co_.CAVLC = p.b_cabac ? MFX_CODINGOPTION_OFF : MFX_CODINGOPTION_ON;
    co_.VuiNalHrdParameters = sps.nal_hrd_ ? MFX_CODINGOPTION_ON : MFX_CODINGOPTION_OFF;
    co_.VuiVclHrdParameters = MFX_CODINGOPTION_OFF;
    co_.AUDelimiter = p.b_aud ? MFX_CODINGOPTION_ON : MFX_CODINGOPTION_OFF;
    co_.PicTimingSEI = p.b_pic_struct ? MFX_CODINGOPTION_ON : MFX_CODINGOPTION_OFF;
    co_.MaxDecFrameBuffering = static_cast<mfxU16>(sps.max_dec_frame_buffering_);
    co2_.FixedFrameRate = sps.fixed_frame_rate_ ? MFX_CODINGOPTION_ON : MFX_CODINGOPTION_OFF;
    co2_.BRefType = MFX_B_REF_OFF;
    co2_.RepeatPPS = MFX_CODINGOPTION_OFF;
    co2_.AdaptiveI = p.i_scenecut_threshold ? MFX_CODINGOPTION_ON : MFX_CODINGOPTION_OFF;
    return MFX_ERR_NONE;
  }

  mfxStatus get_param(mfxVideoParam& par) const override {
    if (!ext_list_ok(par))
      return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (auto* sp = find_ext<mfxExtCodingOptionSPSPPS>(par, MFX_EXTBUFF_CODING_OPTION_SPSPPS)) {
      if ((sp->SPSBuffer == nullptr && sp->SPSBufSize != 0) ||
          (sp->PPSBuffer == nullptr && sp->PPSBufSize != 0))
        return MFX_ERR_NULL_PTR;
      if ((sp->SPSBuffer != nullptr && sp->SPSBufSize < sps_.size()) ||
          (sp->PPSBuffer != nullptr && sp->PPSBufSize < pps_.size()))
        return MFX_ERR_NOT_ENOUGH_BUFFER;
      if (sp->SPSBuffer != nullptr) {
        std::memcpy(sp->SPSBuffer, sps_.data(), sps_.size());
        sp->SPSBufSize = static_cast<mfxU16>(sps_.size());
      }
      if (sp->PPSBuffer != nullptr) {
        std::memcpy(sp->PPSBuffer, pps_.data(), pps_.size());
        sp->PPSBufSize = static_cast<mfxU16>(pps_.size());
      }
      sp->SPSId = 0;
      sp->PPSId = 0;
    }
    copy_ext(par, co_);
    copy_ext(par, co2_);
    copy_ext(par, signal_);
    copy_params(par_, par);
    return MFX_ERR_NONE;
  }

protected:
  mfxStatus submit(const mfxEncodeCtrl* ctrl, const mfxFrameSurface1& surface) override {
    mfxFrameInfo const& fi = par_.mfx.FrameInfo;
    if (surface.Data.Y == nullptr || surface.Data.UV == nullptr)
      return MFX_ERR_NULL_PTR;
    size_t const pitch = surface_pitch(surface.Data);
    if (!nv12_surface_holds(surface, 0, 0, fi.Width, fi.Height) || pitch > INT32_MAX)
      return MFX_ERR_UNDEFINED_BEHAVIOR;
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    pic.img.plane[0] = surface.Data.Y;
    pic.img.plane[1] = surface.Data.UV;
    pic.img.i_stride[0] = pic.img.i_stride[1] = static_cast<int>(pitch);
    // The picture's place in the input order travels in opaque; pts is what
    // the rate control sees.
    pic.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(next_pts_));
    bool const known = surface.Data.TimeStamp != static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN) &&
                       surface.Data.TimeStamp <= static_cast<mfxU64>(INT64_MAX);
    pic.i_pts = stamped_ && known ? static_cast<int64_t>(surface.Data.TimeStamp) : next_pts_;
    ++next_pts_;
    if (ctrl != nullptr && (ctrl->FrameType & (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR)))
      pic.i_type = X264_TYPE_IDR;
    stamps_.push_back(surface.Data.TimeStamp);
    return run(&pic);
  }

  mfxStatus drain() override {
    while (ready_.empty() && !delivered() && x264_encoder_delayed_frames(encoder_.get()) > 0) {
      mfxStatus const st = run(nullptr);
      if (st != MFX_ERR_NONE)
        return st;
    }
    return MFX_ERR_NONE;
  }

private:
  template <class T>
  static void copy_ext(mfxVideoParam& par, const T& value) {
    if (T* dst = find_ext<T>(par, value.Header.BufferId)) {
      mfxExtBuffer const header = dst->Header;
      *dst = value;
      dst->Header = header;
    }
  }

  mfxStatus run(x264_picture_t* in) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int const size = x264_encoder_encode(encoder_.get(), &nals, &count, in, &out);
    if (size < 0)
      return MFX_ERR_UNKNOWN;
    if (size == 0)
      return MFX_ERR_NONE;
    // Pictures leave in the order they came (no B pictures): the oldest
    // time stamp is this picture's.
    auto const behind =
      static_cast<size_t>(next_pts_ - static_cast<int64_t>(reinterpret_cast<intptr_t>(out.opaque)));
    if (behind == 0 || behind > stamps_.size())
      return MFX_ERR_UNKNOWN;
    stamps_.erase(stamps_.begin(), stamps_.end() - static_cast<ptrdiff_t>(behind));
    mfxU64 const time_stamp = stamps_.front();
    stamps_.pop_front();
    mfxU16 frame_type;
    switch (out.i_type) {
    case X264_TYPE_IDR:
      frame_type = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
      break;
    case X264_TYPE_I:
    case X264_TYPE_KEYFRAME:
      frame_type = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
      break;
    case X264_TYPE_B:
      frame_type = MFX_FRAMETYPE_B;
      break;
    case X264_TYPE_BREF:
      frame_type = MFX_FRAMETYPE_B | MFX_FRAMETYPE_REF;
      break;
    default:
      frame_type = MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
    }
    // x264 keeps the payload until its next call: written once from there.
    produce({nals[0].p_payload, static_cast<size_t>(size)}, time_stamp,
            static_cast<mfxI64>(time_stamp), frame_type);
    return MFX_ERR_NONE;
  }

  mfxVideoParam par_;
  mfxExtCodingOption co_ = make_ext<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
  mfxExtCodingOption2 co2_ = make_ext<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
  mfxExtVideoSignalInfo signal_ = make_ext<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  bool signalled_ = false;  // the caller gave the signal type
  std::unique_ptr<x264_t, x264_deleter_t> encoder_;
  std::vector<uint8_t> sps_, pps_;
  int64_t next_pts_ = 0;   // pictures submitted so far
  bool stamped_ = false;   // x264 sees the pictures' time stamps as pts
  std::deque<mfxU64> stamps_;  // time stamps of the pictures inside x264
};

}  // namespace

mfxStatus avc_encode_query(const mfxVideoParam& in, mfxVideoParam& out) {
  return check_avc(in, out, false);
}

mfxStatus create_avc_encoder(const mfxVideoParam& par, std::unique_ptr<encoder_t>& encoder) {
  // Corrections go into copies: Init leaves the caller's buffers alone.
  auto co = make_ext<mfxExtCodingOption>(MFX_EXTBUFF_CODING_OPTION);
  auto co2 = make_ext<mfxExtCodingOption2>(MFX_EXTBUFF_CODING_OPTION2);
  auto signal = make_ext<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  mfxExtBuffer* ext[] = {&co.Header, &co2.Header, &signal.Header};
  mfxVideoParam checked = par;
  checked.ExtParam = ext;
  // The signal type only when the caller gave one.
  checked.NumExtParam =
    find_ext<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO) != nullptr ? 3 : 2;
  mfxStatus const st = check_avc(par, checked, true);
  if (st < MFX_ERR_NONE)
    return st == MFX_ERR_UNSUPPORTED ? MFX_ERR_INVALID_VIDEO_PARAM : st;
  auto e = std::make_unique<avc_encoder_t>(checked);
  mfxStatus const open = e->open();
  if (open != MFX_ERR_NONE)
    return open;
  encoder = std::move(e);
  return st;
}

}  // namespace mfxsw
