// The software runtime, always reached through the stock dispatcher (the
// test environment sets INTEL_MEDIA_RUNTIME=MSDK and the runtime's folder).
#include "mfxsw_ext.h"
#include "mfxsw_test_util.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mfx/mfxjpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace mfxsw_test;

namespace {

TEST(mfxsw_session, software_session_reports_runtime_version) {
  for (int round = 0; round < 2; ++round) {  // the dispatcher unloads at every close
    session_t s;
    ASSERT_EQ(s.status_, MFX_ERR_NONE);
    mfxIMPL impl = 0;
    ASSERT_EQ(MFXQueryIMPL(s, &impl), MFX_ERR_NONE);
    EXPECT_EQ(MFX_IMPL_BASETYPE(impl), MFX_IMPL_SOFTWARE);
    mfxVersion v{};
    ASSERT_EQ(MFXQueryVersion(s, &v), MFX_ERR_NONE);
    EXPECT_EQ(v.Major, 1);
    EXPECT_EQ(v.Minor, 35);
  }
}

TEST(mfxsw_session, newer_api_than_runtime_is_refused) {
  session_t s(MFX_IMPL_SOFTWARE, 36);
  EXPECT_LT(s.status_, MFX_ERR_NONE);
}

// The hardware runtime may open a session without a device; it then refuses
// the decoder. Either way the answer is an error status.
TEST(mfxsw_session, hardware_session_fails_without_device) {
  session_t s(MFX_IMPL_HARDWARE_ANY, 11);
  if (s.status_ != MFX_ERR_NONE) {
    EXPECT_LT(s.status_, MFX_ERR_NONE);
    return;
  }
  mfxVideoParam par{};
  par.AsyncDepth = 1;
  par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.FrameInfo = nv12_info(176, 100);
  mfxFrameAllocRequest request{};
  mfxStatus st = MFXVideoDECODE_Query(s, &par, &par);
  if (st >= MFX_ERR_NONE)
    st = MFXVideoDECODE_QueryIOSurf(s, &par, &request);
  if (st >= MFX_ERR_NONE)
    st = MFXVideoDECODE_Init(s, &par);
  EXPECT_LT(st, MFX_ERR_NONE);
}

}  // namespace

// ---- decoding

namespace {

// An H.264 clip made by ffmpeg: its access units (from an MP4 remuxed to
// Annex B with delimiters), the packets' pts and dts and the frames' pts as
// ffprobe reports them, and ffmpeg's own decode as packed NV12.
struct clip_t {
  std::vector<uint8_t> stream_;
  std::vector<std::vector<uint8_t>> units_;
  std::vector<std::pair<int64_t, int64_t>> packets_;
  std::vector<mfxU64> frame_pts_;
  std::vector<uint8_t> reference_;
};

clip_t make_clip(const temp_dir_t& dir, const std::string& encode_args, bool with_reference = true) {
  std::string const mp4 = dir / "clip.mp4", h264 = dir / "clip.h264";
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x100:rate=25 " + encode_args + " " + mp4);
  run("ffmpeg -v error -y -i " + mp4 +
      " -c copy -bsf:v h264_mp4toannexb,h264_metadata=aud=insert -f h264 " + h264);
  clip_t clip;
  clip.stream_ = read_file(h264);
  clip.units_ = access_units(clip.stream_);
  for (auto const& line : lines(run("ffprobe -v error -select_streams v:0 -show_entries "
                                    "packet=pts,dts -of csv=p=0 " + mp4))) {
    auto const comma = line.find(',');
    clip.packets_.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
  }
  for (auto const& line : lines(run("ffprobe -v error -select_streams v:0 -show_entries "
                                    "frame=pts -of default=nk=1:nw=1 " + mp4)))
    clip.frame_pts_.push_back(std::stoull(line));
  if (with_reference) {
    run("ffmpeg -v error -y -i " + h264 + " -fps_mode passthrough -f rawvideo -pix_fmt nv12 " +
        (dir / "ref.nv12"));
    clip.reference_ = read_file(dir / "ref.nv12");
  }
  return clip;
}

struct picture_t {
  std::vector<uint8_t> nv12_;
  mfxU64 time_stamp_;
  mfxU16 width_, height_;
  mfxU16 corrupted_;
};

// Decodes as the transcoder's decoder does: one access unit per call with
// the complete-frame flag, more input on MFX_ERR_MORE_DATA, a drain at the end.
class decode_run_t {
public:
  explicit decode_run_t(const clip_t& clip) : clip_(clip), bs_(0) {}

  mfxStatus start(mfxSession s) {
    session_ = s;
    read_input();
    par_.AsyncDepth = 1;
    par_.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par_.mfx.CodecId = MFX_CODEC_AVC;
    mfxStatus st = MFXVideoDECODE_DecodeHeader(s, &bs_.b_, &par_);
    if (st == MFX_ERR_NONE)
      st = MFXVideoDECODE_Query(s, &par_, &par_);
    if (st == MFX_ERR_NONE)
      st = MFXVideoDECODE_QueryIOSurf(s, &par_, &request_);
    for (int i = 0; st == MFX_ERR_NONE && i < par_.AsyncDepth + request_.NumFrameSuggested; ++i)
      pool_.emplace_back(std::make_unique<surface_t>(request_.Info, 0, 0));
    return st == MFX_ERR_NONE ? MFXVideoDECODE_Init(s, &par_) : st;
  }

  void read_input() {
    if (next_ >= clip_.units_.size())
      return;
    bs_.append(clip_.units_[next_]);
    bs_.b_.TimeStamp = static_cast<mfxU64>(clip_.packets_.at(next_).first);
    bs_.b_.DecodeTimeStamp = clip_.packets_.at(next_).second;
    bs_.b_.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    ++next_;
  }

  // Runs to the end; false on any status the transcoder treats as fatal.
  ::testing::AssertionResult run() {
    for (int calls = 0; calls < 10000; ++calls) {
      bool const drain = bs_.b_.DataLength == 0 && next_ == clip_.units_.size();
      mfxFrameSurface1* work = nullptr;
      for (auto& s : pool_)
        if (s->s_.Data.Locked == 0 && work == nullptr)
          work = &s->s_;
      if (work == nullptr)
        return ::testing::AssertionFailure() << "no free surface";
      mfxFrameSurface1* out = nullptr;
      mfxSyncPoint sync = nullptr;
      mfxStatus const st = MFXVideoDECODE_DecodeFrameAsync(session_, drain ? nullptr : &bs_.b_, work, &out, &sync);
      if (st == MFX_ERR_MORE_DATA) {
        if (drain)
          return ::testing::AssertionSuccess();
        read_input();
        continue;
      }
      if (st == MFX_ERR_MORE_SURFACE)
        continue;
      if (st != MFX_ERR_NONE || sync == nullptr || out == nullptr)
        return ::testing::AssertionFailure() << "DecodeFrameAsync answered " << st;
      if (MFXVideoCORE_SyncOperation(session_, sync, 1000) != MFX_ERR_NONE)
        return ::testing::AssertionFailure() << "sync failed";
      if ((out->Data.DataFlag & MFX_FRAMEDATA_ORIGINAL_TIMESTAMP) == 0)
        return ::testing::AssertionFailure() << "time stamp not original";
      surface_t* owner = nullptr;
      for (auto& s : pool_)
        if (&s->s_ == out)
          owner = s.get();
      if (owner == nullptr)
        return ::testing::AssertionFailure() << "output is not one of our surfaces";
      pictures_.push_back({owner->crop(), out->Data.TimeStamp, out->Info.CropW, out->Info.CropH, out->Data.Corrupted});
    }
    return ::testing::AssertionFailure() << "decoding does not end";
  }

  const clip_t& clip_;
  mfxSession session_ = nullptr;
  bitstream_t bs_;
  size_t next_ = 0;
  mfxVideoParam par_{};
  mfxFrameAllocRequest request_{};
  std::vector<std::unique_ptr<surface_t>> pool_;
  std::vector<picture_t> pictures_;
};

class mfxsw_decode : public ::testing::TestWithParam<const char*> {};

TEST_P(mfxsw_decode, pictures_match_ffmpeg) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, GetParam());
  session_t s;
  ASSERT_EQ(s.status_, MFX_ERR_NONE);
  decode_run_t d(clip);
  ASSERT_EQ(d.start(s), MFX_ERR_NONE);
  mfxFrameInfo const& fi = d.par_.mfx.FrameInfo;
  EXPECT_EQ(fi.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
  EXPECT_EQ(fi.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
  EXPECT_EQ(fi.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
  EXPECT_EQ(fi.Width, 176);
  EXPECT_EQ(fi.Height, 112);
  EXPECT_EQ(fi.CropW, 176);
  EXPECT_EQ(fi.CropH, 100);
  EXPECT_EQ(fi.FrameRateExtN, 25u);
  EXPECT_EQ(fi.FrameRateExtD, 1u);
  EXPECT_EQ(d.par_.mfx.CodecProfile, MFX_PROFILE_AVC_HIGH);
  EXPECT_EQ(d.par_.mfx.CodecLevel, MFX_LEVEL_AVC_11);
  EXPECT_GE(d.request_.NumFrameSuggested, 1);
  EXPECT_EQ(std::memcmp(&d.request_.Info, &fi, sizeof fi), 0);

  ASSERT_TRUE(d.run());
  ASSERT_EQ(d.pictures_.size(), clip.frame_pts_.size());
  size_t const size = 176 * 100 * 3 / 2;
  ASSERT_EQ(clip.reference_.size(), size * d.pictures_.size());
  for (size_t i = 0; i < d.pictures_.size(); ++i) {
    auto const& p = d.pictures_[i];
    EXPECT_EQ(p.width_, 176);
    EXPECT_EQ(p.height_, 100);
    EXPECT_EQ(p.time_stamp_, clip.frame_pts_[i]) << "picture " << i;
    EXPECT_TRUE(std::equal(p.nv12_.begin(), p.nv12_.end(), clip.reference_.begin() + i * size))
      << "picture " << i;
  }
  mfxDecodeStat stat{};
  ASSERT_EQ(MFXVideoDECODE_GetDecodeStat(s, &stat), MFX_ERR_NONE);
  EXPECT_EQ(stat.NumFrame, d.pictures_.size());
  EXPECT_EQ(MFXVideoDECODE_Close(s), MFX_ERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(clips, mfxsw_decode,
                         ::testing::Values("-frames:v 24 -c:v libx264 -preset veryfast -bf 0 -g 12",
                                           "-frames:v 24 -c:v libx264 -preset veryfast -bf 2 -g 12"),
                         [](auto const& info) { return info.index == 0 ? "without_b_frames" : "with_b_frames"; });

// A level_idc the standard does not define limits nothing: DecodeHeader
// reports it, Query takes it back, and the pictures decode as ffmpeg
// decodes them. Only a value no level_idc can hold is refused.
TEST(mfxsw_decode_level, levels_outside_the_standard_decode) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 4 -c:v libx264 -preset veryfast -bf 0");
  session_t s;
  for (uint8_t const level : {0, 14, 19, 26, 29, 99, 255}) {
    SCOPED_TRACE(int{level});
    clip_t edited = clip;
    for (auto& unit : edited.units_)
      for (size_t i = 0; i + 6 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 7)
          unit[i + 6] = level;  // after the NAL header, profile_idc and the constraint flags
    decode_run_t d(edited);
    ASSERT_EQ(d.start(s), MFX_ERR_NONE);
    EXPECT_EQ(d.par_.mfx.CodecLevel, level);
    ASSERT_TRUE(d.run());
    ASSERT_EQ(d.pictures_.size(), clip.frame_pts_.size());
    size_t const size = 176 * 100 * 3 / 2;
    for (size_t i = 0; i < d.pictures_.size(); ++i)
      EXPECT_TRUE(std::equal(d.pictures_[i].nv12_.begin(), d.pictures_[i].nv12_.end(),
                             clip.reference_.begin() + i * size))
        << "picture " << i;
    EXPECT_EQ(MFXVideoDECODE_Close(s), MFX_ERR_NONE);
  }
  mfxVideoParam par{};
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.CodecLevel = 256;
  mfxVideoParam out{};
  EXPECT_EQ(MFXVideoDECODE_Query(s, &par, &out), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(out.mfx.CodecLevel, 0);
}

// A byte stream without frame boundaries goes through the decoder's own
// access unit parser; every byte is taken at once.
TEST(mfxsw_decode_stream, stream_in_pieces_decodes_whole) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 24 -c:v libx264 -preset veryfast -bf 2");
  session_t s;
  mfxVideoParam par{};
  par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  par.mfx.CodecId = MFX_CODEC_AVC;
  bitstream_t bs(0);
  bs.assign(clip.stream_);
  ASSERT_EQ(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoDECODE_Init(s, &par), MFX_ERR_NONE);
  surface_t surface(par.mfx.FrameInfo);
  std::vector<uint8_t> decoded;
  bitstream_t input(0);
  size_t fed = 0;
  for (int calls = 0; calls < 1000; ++calls) {
    bool const drain = fed == clip.stream_.size() && input.b_.DataLength == 0;
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    mfxStatus const st = MFXVideoDECODE_DecodeFrameAsync(s, drain ? nullptr : &input.b_, &surface.s_, &out, &sync);
    if (st == MFX_ERR_MORE_DATA && drain)
      break;
    if (st == MFX_ERR_MORE_DATA) {
      ASSERT_EQ(input.b_.DataLength, 0u);  // more data is asked only when all is taken
      size_t const n = std::min<size_t>(997, clip.stream_.size() - fed);
      input.append({clip.stream_.begin() + fed, clip.stream_.begin() + fed + n});
      input.b_.TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
      fed += n;
      continue;
    }
    ASSERT_EQ(st, MFX_ERR_NONE);
    auto const picture = surface.crop();
    decoded.insert(decoded.end(), picture.begin(), picture.end());
  }
  EXPECT_EQ(decoded, clip.reference_);
}

// The decoder refuses what it cannot decode at the header.
TEST(mfxsw_decode_header, unsupported_streams_are_refused) {
  struct {
    const char* source;
    const char* args;
  } const cases[] = {
    {"testsrc2=size=64x64", "-pix_fmt yuv422p"},
    {"testsrc2=size=64x64", "-pix_fmt yuv444p"},
    {"testsrc2=size=64x64", "-pix_fmt yuv420p10le"},
    {"color=size=8208x16", "-pix_fmt yuv420p"},
  };
  session_t s;
  for (auto const& c : cases) {
    temp_dir_t dir;
    run(std::string("ffmpeg -v error -y -f lavfi -i ") + c.source + " -frames:v 1 -c:v libx264 " +
        c.args + " -f h264 " + (dir / "x.h264"));
    bitstream_t bs(0);
    bs.assign(read_file(dir / "x.h264"));
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    EXPECT_LT(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_NONE) << c.source << " " << c.args;
  }
}

TEST(mfxsw_decode_header, header_is_found_and_kept) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 2 -c:v libx264", false);
  session_t s;
  mfxVideoParam par{};
  par.mfx.CodecId = MFX_CODEC_AVC;
  bitstream_t bs(0);
  bs.assign({0x12, 0x34, 0x00, 0x00, 0x01, 0x09, 0x10});  // no sequence header yet
  EXPECT_EQ(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_MORE_DATA);
  EXPECT_EQ(bs.b_.DataLength, 3u);  // what may still begin a start code stays
  std::vector<uint8_t> bytes{0x55, 0x66};
  bytes.insert(bytes.end(), clip.units_[0].begin(), clip.units_[0].end());
  bs.assign(bytes);
  ASSERT_EQ(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_NONE);
  // The bytes before the header are skipped; the header itself stays.
  std::vector<uint8_t> const rest(bs.b_.Data + bs.b_.DataOffset, bs.b_.Data + bs.b_.DataOffset + bs.b_.DataLength);
  auto const sps = std::search(clip.units_[0].begin(), clip.units_[0].end(), rest.begin(), rest.begin() + 5);
  EXPECT_NE(sps, clip.units_[0].end());
  EXPECT_EQ(rest.size(), static_cast<size_t>(clip.units_[0].end() - sps));
  EXPECT_EQ(rest[4] & 0x1f, 7);
}

// Hand-made sequence headers for values no encoder writes.
class sps_writer_t {
public:
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
      bits_.push_back((v >> i) & 1);
  }
  void ue(uint32_t v) {
    uint64_t const x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1)
      ++n;
    bits(0, n);
    for (int i = n; i >= 0; --i)
      bits_.push_back((x >> i) & 1);
  }
  // The NAL unit behind a start code, with emulation prevention.
  std::vector<uint8_t> nal(uint8_t header) const {
    std::vector<bool> b = bits_;
    b.push_back(true);  // rbsp_stop_one_bit
    while (b.size() % 8)
      b.push_back(false);
    std::vector<uint8_t> out{0, 0, 0, 1, header};
    int zeros = 0;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8; ++k)
        byte = static_cast<uint8_t>(byte << 1 | b[i + k]);
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

private:
  std::vector<bool> bits_;
};

struct sps_fields_t {
  uint32_t profile_ = 66;
  uint32_t bit_depth_minus8_ = 0;       // written for the high profile only
  uint32_t max_dec_frame_buffering_ = 1;
};

// A 64x64 progressive sequence header with bitstream restrictions.
std::vector<uint8_t> make_sps(const sps_fields_t& f) {
  sps_writer_t w;
  w.bits(f.profile_, 8);
  w.bits(0, 8);
  w.bits(30, 8);  // level 3
  w.ue(0);        // seq_parameter_set_id
  if (f.profile_ == 100) {
    w.ue(1);  // chroma_format_idc
    w.ue(f.bit_depth_minus8_);
    w.ue(f.bit_depth_minus8_);
    w.bits(0, 2);  // no transform bypass, no scaling matrix
  }
  w.ue(0);        // log2_max_frame_num_minus4
  w.ue(2);        // pic_order_cnt_type
  w.ue(1);        // max_num_ref_frames
  w.bits(0, 1);
  w.ue(3);        // 4 macroblocks wide
  w.ue(3);        // and high
  w.bits(0b110, 3);  // frame_mbs_only, direct_8x8_inference, no cropping
  w.bits(1, 1);      // VUI
  w.bits(0, 5);      // no aspect, overscan, signal type, chroma location, timing
  w.bits(0, 3);      // no HRD, no pic_struct
  w.bits(1, 1);      // bitstream_restriction_flag
  w.bits(1, 1);
  for (uint32_t v : {0u, 0u, 16u, 16u, 0u})
    w.ue(v);
  w.ue(f.max_dec_frame_buffering_);
  return w.nal(0x67);
}

// A sequence header with values H.264 does not allow is skipped like any
// other damaged unit: the valid header behind it is the one taken.
TEST(mfxsw_decode_header, invalid_sequence_header_is_skipped) {
  std::vector<uint8_t> const pps{0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
  struct {
    const char* what;
    sps_fields_t bad;
  } const cases[] = {
    {"dpb beyond 16 frames", {.max_dec_frame_buffering_ = 17}},
    {"dpb wrapping 16 bits", {.max_dec_frame_buffering_ = 65537}},
    {"bit depth wrapping to 0", {.profile_ = 100, .bit_depth_minus8_ = 0xfffffff8}},
  };
  session_t s;
  for (auto const& c : cases) {
    std::vector<uint8_t> stream = make_sps(c.bad);
    auto const good = make_sps({.max_dec_frame_buffering_ = 2});
    stream.insert(stream.end(), good.begin(), good.end());
    stream.insert(stream.end(), pps.begin(), pps.end());
    bitstream_t bs(0);
    bs.assign(stream);
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_NONE) << c.what;
    EXPECT_EQ(par.mfx.MaxDecFrameBuffering, 2) << c.what;
    EXPECT_EQ(par.mfx.FrameInfo.Width, 64) << c.what;
    EXPECT_EQ(bs.b_.DataLength, good.size() + pps.size()) << c.what;
  }
}

// A sequence that no longer fits the surfaces stops the decoder without
// consuming the new sequence; bytes that cannot be decoded are consumed.
TEST(mfxsw_decode_frame, larger_sequence_is_incompatible) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 4 -c:v libx264 -bf 0", false);
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 -c:v libx264 "
      "-bsf:v h264_metadata=aud=insert -f h264 " + (dir / "big.h264"));
  session_t s;
  decode_run_t d(clip);
  ASSERT_EQ(d.start(s), MFX_ERR_NONE);
  surface_t surface(d.par_.mfx.FrameInfo);
  mfxFrameSurface1* out = nullptr;
  mfxSyncPoint sync = nullptr;
  mfxStatus const first = MFXVideoDECODE_DecodeFrameAsync(s, &d.bs_.b_, &surface.s_, &out, &sync);
  EXPECT_TRUE(first == MFX_ERR_NONE || first == MFX_ERR_MORE_DATA) << first;

  bitstream_t junk(0);
  junk.assign({0x00, 0x00, 0x01, 0x65, 0xff, 0x13, 0x00, 0x00, 0x01, 0x41, 0x77});
  junk.b_.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
  MFXVideoDECODE_DecodeFrameAsync(s, &junk.b_, &surface.s_, &out, &sync);
  EXPECT_EQ(junk.b_.DataLength, 0u);

  bitstream_t big(0);
  big.assign(read_file(dir / "big.h264"));
  big.b_.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
  mfxU32 const length = big.b_.DataLength;
  EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(s, &big.b_, &surface.s_, &out, &sync),
            MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
  EXPECT_EQ(big.b_.DataLength, length);
  // Draining still works and then ends.
  for (int i = 0; i < 10 && MFXVideoDECODE_DecodeFrameAsync(s, nullptr, &surface.s_, &out, &sync) == MFX_ERR_NONE; ++i) {
  }
  EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(s, nullptr, &surface.s_, &out, &sync), MFX_ERR_MORE_DATA);
}

}  // namespace

// ---- encoding

namespace {

// Packed NV12 test card frames of w x h made by ffmpeg.
std::vector<uint8_t> test_frames(const temp_dir_t& dir, int w, int h, int count) {
  std::string const path = dir / "frames.nv12";
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
      ":rate=30 -frames:v " + std::to_string(count) + " -pix_fmt nv12 -f rawvideo " + path);
  return read_file(path);
}

// The first value of each syntax element of the first SPS and PPS, as
// ffmpeg's trace_headers filter reads them.
std::map<std::string, long> parameter_sets(const std::string& h264) {
  std::map<std::string, long> fields;
  std::string section;
  for (auto const& line : lines(run("ffmpeg -hide_banner -i " + h264 +
                                    " -c copy -bsf:v trace_headers -f null - 2>&1"))) {
    if (line.find("Sequence Parameter Set") != std::string::npos)
      section = "sps.";
    else if (line.find("Picture Parameter Set") != std::string::npos)
      section = "pps.";
    else if (line.find("Slice Header") != std::string::npos || line.find("Supplemental") != std::string::npos)
      section.clear();
    auto const eq = line.rfind(" = ");
    if (section.empty() || eq == std::string::npos)
      continue;
    std::istringstream words(line.substr(line.find(']') + 1));
    std::string position, name;
    words >> position >> name;
    fields.emplace(section + name, std::stol(line.substr(eq + 3)));
  }
  return fields;
}

// AVC encoder parameters as the transcoder's encoder sets them.
struct avc_setup_t {
  mfxVideoParam par_{};
  mfxExtCodingOption co_{};
  mfxExtCodingOption2 co2_{};
  mfxExtBuffer* ext_[2] = {&co_.Header, &co2_.Header};

  avc_setup_t(mfxU16 w, mfxU16 h, mfxU16 profile, mfxU16 level) {
    par_.AsyncDepth = 1;
    par_.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    par_.mfx.CodecId = MFX_CODEC_AVC;
    par_.mfx.BRCParamMultiplier = 1;
    par_.mfx.FrameInfo = nv12_info(w, h);
    par_.mfx.FrameInfo.FrameRateExtN = 30000;
    par_.mfx.FrameInfo.FrameRateExtD = 1001;
    par_.mfx.FrameInfo.AspectRatioW = 4;
    par_.mfx.FrameInfo.AspectRatioH = 3;
    par_.mfx.CodecProfile = profile;
    par_.mfx.CodecLevel = level;
    par_.mfx.TargetUsage = MFX_TARGETUSAGE_BALANCED;
    par_.mfx.GopRefDist = 1;
    par_.mfx.GopOptFlag = MFX_GOP_CLOSED;
    par_.mfx.NumRefFrame = 2;
    par_.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
    par_.mfx.TargetKbps = 400;
    par_.mfx.MaxKbps = 440;
    co_.Header = {MFX_EXTBUFF_CODING_OPTION, sizeof co_};
    co_.CAVLC = MFX_CODINGOPTION_ON;
    co_.VuiVclHrdParameters = MFX_CODINGOPTION_OFF;
    co_.VuiNalHrdParameters = MFX_CODINGOPTION_OFF;
    co2_.Header = {MFX_EXTBUFF_CODING_OPTION2, sizeof co2_};
    co2_.ExtBRC = MFX_CODINGOPTION_OFF;
    co2_.RepeatPPS = MFX_CODINGOPTION_OFF;
    co2_.BRefType = MFX_B_REF_OFF;
    co2_.FixedFrameRate = MFX_CODINGOPTION_ON;
    par_.ExtParam = ext_;
    par_.NumExtParam = 2;
  }
};

struct avc_output_t {
  std::vector<uint8_t> bytes_;
  std::vector<mfxU64> time_stamps_;
  std::vector<mfxI64> decode_time_stamps_;
  std::vector<mfxU16> frame_types_;
};

// Encodes frames as the transcoder does: one task in flight, an IDR asked
// for the listed frames, then one flush call per held picture.
::testing::AssertionResult encode_frames(mfxSession s, const mfxVideoParam& par,
                                         const std::vector<uint8_t>& frames, size_t count,
                                         const std::vector<size_t>& idr, avc_output_t& out) {
  mfxFrameInfo const& fi = par.mfx.FrameInfo;
  surface_t surface(fi);
  size_t const frame_size = size_t{fi.CropW} * fi.CropH * 3 / 2;
  mfxEncodeCtrl key{};
  key.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
  auto take = [&](bitstream_t& bs) {
    auto const bytes = bs.take();
    out.bytes_.insert(out.bytes_.end(), bytes.begin(), bytes.end());
    out.time_stamps_.push_back(bs.b_.TimeStamp);
    out.decode_time_stamps_.push_back(bs.b_.DecodeTimeStamp);
    out.frame_types_.push_back(bs.b_.FrameType);
  };
  for (size_t i = 0; i <= count; ++i) {
    bool const flush = i == count;
    if (!flush) {
      surface.put(frames.data() + i * frame_size, fi.CropW, fi.CropH);
      surface.s_.Data.TimeStamp = 3003 * i;
    }
    bool const is_key = std::find(idr.begin(), idr.end(), i) != idr.end();
    for (int calls = 0; calls < 1000; ++calls) {
      bitstream_t bs(200000);
      mfxSyncPoint sync = nullptr;
      mfxStatus const st = MFXVideoENCODE_EncodeFrameAsync(s, is_key ? &key : nullptr,
                                                           flush ? nullptr : &surface.s_, &bs.b_, &sync);
      if (st == MFX_ERR_MORE_DATA)
        break;
      if (st != MFX_ERR_NONE || MFXVideoCORE_SyncOperation(s, sync, 1000) != MFX_ERR_NONE)
        return ::testing::AssertionFailure() << "EncodeFrameAsync answered " << st << " at " << i;
      take(bs);
      if (!flush)
        break;
    }
  }
  return ::testing::AssertionSuccess();
}

struct avc_case_t {
  mfxU16 profile;
  bool hrd;
  long profile_idc;
  const char* name;
};

class mfxsw_encode_avc : public ::testing::TestWithParam<avc_case_t> {};

TEST_P(mfxsw_encode_avc, stream_carries_asked_parameters) {
  avc_case_t const c = GetParam();
  temp_dir_t dir;
  size_t const count = 30;
  auto const frames = test_frames(dir, 320, 180, count);
  session_t s;
  avc_setup_t setup(320, 180, c.profile, MFX_LEVEL_AVC_3);
  if (c.hrd)
    setup.co_.VuiNalHrdParameters = MFX_CODINGOPTION_ON;
  mfxVideoParam& par = setup.par_;
  ASSERT_GE(MFXVideoENCODE_Query(s, &par, &par), MFX_ERR_NONE);
  mfxFrameAllocRequest request{};
  ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(s, &par, &request), MFX_ERR_NONE);
  EXPECT_EQ(request.Info.CropW, 320);
  EXPECT_EQ(request.Info.CropH, 180);
  EXPECT_GE(request.NumFrameSuggested, 1);
  ASSERT_GE(MFXVideoENCODE_Init(s, &par), MFX_ERR_NONE);

  std::vector<uint8_t> sps_buf(256), pps_buf(256);
  mfxExtCodingOption co{};
  co.Header = {MFX_EXTBUFF_CODING_OPTION, sizeof co};
  mfxExtCodingOptionSPSPPS sp{};
  sp.Header = {MFX_EXTBUFF_CODING_OPTION_SPSPPS, sizeof sp};
  sp.SPSBuffer = sps_buf.data();
  sp.PPSBuffer = pps_buf.data();
  sp.SPSBufSize = sp.PPSBufSize = 256;
  mfxExtCodingOption2 co2{};
  co2.Header = {MFX_EXTBUFF_CODING_OPTION2, sizeof co2};
  mfxExtBuffer* ext[] = {&co.Header, &sp.Header, &co2.Header};
  mfxVideoParam actual{};
  actual.ExtParam = ext;
  actual.NumExtParam = 3;
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s, &actual), MFX_ERR_NONE);
  EXPECT_EQ(actual.ExtParam, ext);
  EXPECT_EQ(actual.NumExtParam, 3);
  EXPECT_GT(actual.mfx.BufferSizeInKB, 0);
  EXPECT_EQ(actual.mfx.CodecLevel, MFX_LEVEL_AVC_3);
  EXPECT_EQ(co.CAVLC, MFX_CODINGOPTION_ON);
  ASSERT_GT(sp.SPSBufSize, 4);
  ASSERT_GT(sp.PPSBufSize, 4);
  EXPECT_EQ(std::vector<uint8_t>(sps_buf.begin(), sps_buf.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(sps_buf[4] & 0x1f, 7);
  EXPECT_EQ(std::vector<uint8_t>(pps_buf.begin(), pps_buf.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(pps_buf[4] & 0x1f, 8);

  avc_output_t out;
  ASSERT_TRUE(encode_frames(s, actual, frames, count, {12}, out));
  ASSERT_EQ(out.time_stamps_.size(), count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(out.time_stamps_[i], 3003 * i);
    EXPECT_EQ(out.decode_time_stamps_[i], static_cast<mfxI64>(3003 * i));
    mfxU16 const expected = (i == 0 || i == 12) ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR
                                                 : MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
    EXPECT_EQ(out.frame_types_[i], expected) << "picture " << i;
  }
  // The stream's own headers begin with what GetVideoParam reported.
  EXPECT_TRUE(std::search(out.bytes_.begin(), out.bytes_.end(), sps_buf.begin(),
                          sps_buf.begin() + sp.SPSBufSize) != out.bytes_.end());

  std::string const h264 = dir / "out.h264";
  write_file(h264, out.bytes_);
  auto const ps = parameter_sets(h264);
  EXPECT_EQ(ps.at("sps.profile_idc"), c.profile_idc);
  EXPECT_EQ(ps.at("sps.level_idc"), 30);
  EXPECT_EQ(ps.at("sps.pic_width_in_mbs_minus1"), 19);
  EXPECT_EQ(ps.at("sps.pic_height_in_map_units_minus1"), 11);
  EXPECT_EQ(ps.at("sps.frame_cropping_flag"), 1);
  EXPECT_EQ(ps.at("sps.frame_crop_bottom_offset"), 6);
  EXPECT_EQ(ps.at("sps.aspect_ratio_idc"), 14);  // 4:3
  EXPECT_EQ(ps.at("sps.num_units_in_tick"), 1001);
  EXPECT_EQ(ps.at("sps.time_scale"), 60000);
  EXPECT_EQ(ps.at("sps.fixed_frame_rate_flag"), 1);
  EXPECT_EQ(ps.at("sps.max_num_ref_frames"), 2);
  EXPECT_EQ(ps.at("sps.nal_hrd_parameters_present_flag"), c.hrd ? 1 : 0);
  EXPECT_EQ(ps.at("sps.vcl_hrd_parameters_present_flag"), 0);
  EXPECT_EQ(ps.at("pps.entropy_coding_mode_flag"), 0);
  if (c.profile == MFX_PROFILE_AVC_CONSTRAINED_BASELINE) {
    EXPECT_EQ(ps.at("sps.constraint_set1_flag"), 1);
  }

  auto const keys = lines(run("ffprobe -v error -show_entries frame=key_frame,width,height "
                              "-of csv=p=0:nk=1 " + h264 + " | cut -d, -f1-3"));
  ASSERT_EQ(keys.size(), count);
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(keys[i], (i == 0 || i == 12) ? "1,320,180" : "0,320,180") << "picture " << i;
  EXPECT_EQ(MFXVideoENCODE_Close(s), MFX_ERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(
  profiles, mfxsw_encode_avc,
  ::testing::Values(avc_case_t{MFX_PROFILE_AVC_BASELINE, false, 66, "baseline"},
                    avc_case_t{MFX_PROFILE_AVC_CONSTRAINED_BASELINE, false, 66, "constrained_baseline"},
                    avc_case_t{MFX_PROFILE_AVC_MAIN, false, 77, "main"},
                    avc_case_t{MFX_PROFILE_AVC_HIGH, true, 100, "high_with_hrd"}),
  [](auto const& info) { return std::string(info.param.name); });

// What cannot be encoded is refused with the field zeroed; what can be
// mended is corrected with a warning.
// Without a GOP size the stream still has a key frame every two seconds, so
// that a transcode cut into fragments at key frames streams; a given size
// holds.
TEST(mfxsw_encode_avc_gop, unspecified_size_is_two_seconds_of_pictures) {
  temp_dir_t dir;
  size_t const count = 125;
  auto const frames = test_frames(dir, 64, 48, count);
  struct row_t {
    mfxU16 gop_pic_size;
    std::vector<size_t> idr;
  };
  // 30000/1001 pictures per second: two seconds are 60 pictures.
  for (row_t const& row : {row_t{0, {0, 60, 120}}, row_t{40, {0, 40, 80, 120}}}) {
    SCOPED_TRACE(row.gop_pic_size);
    session_t s;
    avc_setup_t setup(64, 48, MFX_PROFILE_AVC_MAIN, MFX_LEVEL_AVC_3);
    setup.par_.mfx.GopPicSize = row.gop_pic_size;
    mfxVideoParam& par = setup.par_;
    ASSERT_GE(MFXVideoENCODE_Query(s, &par, &par), MFX_ERR_NONE);
    ASSERT_GE(MFXVideoENCODE_Init(s, &par), MFX_ERR_NONE);
    avc_output_t out;
    ASSERT_TRUE(encode_frames(s, par, frames, count, {}, out));
    ASSERT_EQ(out.frame_types_.size(), count);
    std::vector<size_t> idr;
    for (size_t i = 0; i < count; ++i)
      if (out.frame_types_[i] & MFX_FRAMETYPE_IDR) idr.push_back(i);
    EXPECT_EQ(idr, row.idr);
  }
}

TEST(mfxsw_encode_query, refusals_and_corrections) {
  session_t s;
  struct refusal_t {
    const char* name;
    void (*spoil)(mfxVideoParam&);
  } const refusals[] = {
    {"profile", [](mfxVideoParam& p) { p.mfx.CodecProfile = 244; }},
    {"fourcc", [](mfxVideoParam& p) { p.mfx.FrameInfo.FourCC = MFX_FOURCC_YUY2; }},
    {"width", [](mfxVideoParam& p) { p.mfx.FrameInfo.Width = 328; }},
    {"crop", [](mfxVideoParam& p) { p.mfx.FrameInfo.CropW = 336; }},
    {"level", [](mfxVideoParam& p) { p.mfx.CodecLevel = 14; }},
    {"beyond every level", [](mfxVideoParam& p) {
       p.mfx.FrameInfo.Width = p.mfx.FrameInfo.Height = p.mfx.FrameInfo.CropW = p.mfx.FrameInfo.CropH = 8192;
     }},
    {"rate control", [](mfxVideoParam& p) { p.mfx.RateControlMethod = MFX_RATECONTROL_LA; }},
  };
  for (auto const& r : refusals) {
    avc_setup_t setup(320, 180, MFX_PROFILE_AVC_HIGH, 0);
    r.spoil(setup.par_);
    mfxVideoParam answer = setup.par_;
    EXPECT_EQ(MFXVideoENCODE_Query(s, &setup.par_, &answer), MFX_ERR_UNSUPPORTED) << r.name;
    EXPECT_LT(MFXVideoENCODE_Init(s, &setup.par_), MFX_ERR_NONE) << r.name;
  }

  // Level 1 cannot hold 320x180 at 29.97 frames per second; level 1.3 is the
  // first that does, and its DPB holds 9 such pictures.
  avc_setup_t setup(320, 180, MFX_PROFILE_AVC_HIGH, MFX_LEVEL_AVC_1);
  setup.par_.mfx.NumRefFrame = 16;
  setup.par_.mfx.GopRefDist = 3;
  mfxVideoParam out = setup.par_;
  EXPECT_EQ(MFXVideoENCODE_Query(s, &setup.par_, &out), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
  EXPECT_EQ(out.mfx.CodecLevel, MFX_LEVEL_AVC_13);
  EXPECT_EQ(out.mfx.NumRefFrame, 9);
  EXPECT_EQ(out.mfx.GopRefDist, 1);
  EXPECT_EQ(out.mfx.FrameInfo.CropW, 320);
}

// A bitstream too small for the picture is answered without losing or
// repeating it: the retry with room yields it once.
TEST(mfxsw_encode_retry, picture_too_large_is_handed_out_once_on_retry) {
  temp_dir_t dir;
  size_t const count = 8;
  auto const frames = test_frames(dir, 320, 180, count);
  session_t s;
  avc_setup_t setup(320, 180, MFX_PROFILE_AVC_HIGH, 0);
  ASSERT_GE(MFXVideoENCODE_Init(s, &setup.par_), MFX_ERR_NONE);
  surface_t surface(setup.par_.mfx.FrameInfo);
  std::vector<uint8_t> stream;
  size_t outputs = 0, refusals = 0;
  for (size_t i = 0; i <= count; ++i) {
    bool const flush = i == count;
    if (!flush)
      surface.put(frames.data() + i * 320 * 180 * 3 / 2, 320, 180);
    for (;;) {
      bitstream_t tiny(16);
      mfxSyncPoint sync = nullptr;
      mfxFrameSurface1* in = flush ? nullptr : &surface.s_;
      mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(s, nullptr, in, &tiny.b_, &sync);
      if (st == MFX_ERR_MORE_DATA)
        break;
      ASSERT_EQ(st, MFX_ERR_NOT_ENOUGH_BUFFER);
      ++refusals;
      bitstream_t room(200000);
      st = MFXVideoENCODE_EncodeFrameAsync(s, nullptr, in, &room.b_, &sync);
      ASSERT_EQ(st, MFX_ERR_NONE);
      auto const bytes = room.take();
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      ++outputs;
      if (!flush)
        break;
    }
  }
  EXPECT_EQ(outputs, count);
  EXPECT_EQ(refusals, count);
  write_file(dir / "out.h264", stream);
  EXPECT_EQ(lines(run("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + (dir / "out.h264"))).size(),
            count);
}

}  // namespace

// ---- JPEG

namespace {

mfxVideoParam jpeg_params(mfxU16 w, mfxU16 h, mfxU16 quality) {
  mfxVideoParam par{};
  par.AsyncDepth = 1;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  par.mfx.CodecId = MFX_CODEC_JPEG;
  par.mfx.FrameInfo = nv12_info(w, h);
  par.mfx.CodecProfile = MFX_PROFILE_JPEG_BASELINE;
  par.mfx.Interleaved = 1;
  par.mfx.Quality = quality;
  return par;
}

// Mean absolute difference of two byte runs of equal size.
double mean_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += static_cast<uint64_t>(std::abs(int{a[i]} - int{b[i]}));
  return n ? static_cast<double>(sum) / static_cast<double>(n) : 0.0;
}

TEST(mfxsw_encode_jpeg, parameters_unchanged_and_picture_decodes) {
  temp_dir_t dir;
  auto const card = test_frames(dir, 320, 180, 1);
  session_t s;
  mfxVideoParam par = jpeg_params(320, 180, 90);
  mfxVideoParam const asked = par;
  ASSERT_EQ(MFXVideoENCODE_Query(s, &par, &par), MFX_ERR_NONE);
  EXPECT_EQ(std::memcmp(&par, &asked, sizeof par), 0);
  mfxFrameAllocRequest request{};
  ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(s, &par, &request), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoENCODE_Init(s, &par), MFX_ERR_NONE);
  mfxVideoParam actual{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s, &actual), MFX_ERR_NONE);
  EXPECT_EQ(std::memcmp(&actual, &par, sizeof par), 0);

  surface_t surface(request.Info);
  surface.put(card.data(), 320, 180);
  surface.s_.Data.TimeStamp = 4000;
  mfxSyncPoint sync = nullptr;
  bitstream_t tiny(64);
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s, nullptr, &surface.s_, &tiny.b_, &sync),
            MFX_ERR_NOT_ENOUGH_BUFFER);
  bitstream_t bs((180 * 320 + 32) * 32);
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(s, nullptr, &surface.s_, &bs.b_, &sync), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoCORE_SyncOperation(s, sync, 1000), MFX_ERR_NONE);
  EXPECT_EQ(bs.b_.TimeStamp, 4000u);
  EXPECT_EQ(bs.b_.DecodeTimeStamp, 4000);
  EXPECT_EQ(bs.b_.DataOffset, 0u);
  bitstream_t none(1000);
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s, nullptr, nullptr, &none.b_, &sync), MFX_ERR_MORE_DATA);

  std::string const jpg = dir / "x.jpg";
  write_file(jpg, bs.take());
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 " + jpg),
            "mjpeg,320,180,yuvj420p\n");
  // The card's video-range samples are coded in full range: brought back to
  // video range they match it.
  run("ffmpeg -v error -y -i " + jpg +
      " -vf scale=in_range=full:out_range=limited -pix_fmt yuv420p -f rawvideo " + (dir / "back.yuv"));
  auto const back = read_file(dir / "back.yuv");
  ASSERT_EQ(back.size(), card.size());
  EXPECT_LT(mean_difference(back.data(), card.data(), 320 * 180), 2.0);
  std::vector<uint8_t> u, v;
  for (size_t i = 320 * 180; i < card.size(); i += 2) {
    u.push_back(card[i]);
    v.push_back(card[i + 1]);
  }
  EXPECT_LT(mean_difference(back.data() + 320 * 180, u.data(), u.size()), 2.0);
  EXPECT_LT(mean_difference(back.data() + 320 * 180 + u.size(), v.data(), v.size()), 2.0);
}

// Video black and white are coded as full-range black and white, which any
// viewer shows as such (coded as they were, they read 16 and 235).
TEST(mfxsw_encode_jpeg, video_black_and_white_decode_to_full_range) {
  temp_dir_t dir;
  session_t s;
  mfxVideoParam par = jpeg_params(32, 32, 90);
  ASSERT_EQ(MFXVideoENCODE_Init(s, &par), MFX_ERR_NONE);
  surface_t surface(par.mfx.FrameInfo);
  for (auto [luma, expected] : {std::pair{16, 0}, {235, 255}}) {
    std::vector<uint8_t> picture(32 * 32 * 3 / 2, 128);
    std::fill_n(picture.begin(), 32 * 32, static_cast<uint8_t>(luma));
    surface.put(picture.data(), 32, 32);
    bitstream_t bs(65536);
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(s, nullptr, &surface.s_, &bs.b_, &sync), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoCORE_SyncOperation(s, sync, 1000), MFX_ERR_NONE);
    std::string const jpg = dir / "bw.jpg";
    write_file(jpg, bs.take());
    for (char const* format : {"gray", "rgb24"}) {
      std::string const pixels = run("ffmpeg -v error -i " + jpg + " -pix_fmt " + format + " -f rawvideo -");
      ASSERT_EQ(pixels.size(), std::string(format) == "gray" ? 32u * 32u : 32u * 32u * 3u);
      for (unsigned char v : pixels)
        ASSERT_LE(std::abs(int{v} - expected), 2) << format << " of luma " << luma;
    }
  }
}

// ---- scaling

// Processing parameters as the transcoder's resize filter sets them.
mfxVideoParam vpp_params(mfxU16 in_w, mfxU16 in_h, mfxU16 out_w, mfxU16 out_h, mfxU16 x, mfxU16 y,
                         mfxU16 crop_w, mfxU16 crop_h) {
  mfxVideoParam par{};
  par.AsyncDepth = 1;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  par.vpp.In = nv12_info(in_w, in_h);
  par.vpp.Out = nv12_info(out_w, out_h);
  par.vpp.Out.CropX = x;
  par.vpp.Out.CropY = y;
  par.vpp.Out.CropW = crop_w;
  par.vpp.Out.CropH = crop_h;
  return par;
}

bool all_equal(const uint8_t* p, size_t n, uint8_t value) {
  return std::all_of(p, p + n, [value](uint8_t v) { return v == value; });
}

TEST(mfxsw_vpp, letterbox_leaves_black_rows) {
  temp_dir_t dir;
  auto const card = test_frames(dir, 320, 180, 1);
  session_t s;
  mfxVideoParam par = vpp_params(320, 180, 320, 180, 0, 30, 320, 120);
  ASSERT_EQ(MFXVideoVPP_Query(s, &par, &par), MFX_ERR_NONE);
  mfxFrameAllocRequest request[2] = {};
  ASSERT_EQ(MFXVideoVPP_QueryIOSurf(s, &par, request), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoVPP_Init(s, &par), MFX_ERR_NONE);
  surface_t in(request[0].Info), out(request[1].Info);
  in.put(card.data(), 320, 180);
  in.s_.Data.TimeStamp = 777;
  mfxSyncPoint sync = nullptr;
  ASSERT_EQ(MFXVideoVPP_RunFrameVPPAsync(s, &in.s_, &out.s_, nullptr, &sync), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoCORE_SyncOperation(s, sync, 1000), MFX_ERR_NONE);
  EXPECT_EQ(out.s_.Data.TimeStamp, 777u);
  EXPECT_TRUE(all_equal(out.y(0), 320 * 30, 16));
  EXPECT_TRUE(all_equal(out.y(150), 320 * (192 - 150), 16));
  EXPECT_TRUE(all_equal(out.uv(0), 320 * 15, 128));
  EXPECT_TRUE(all_equal(out.uv(75), 320 * (96 - 75), 128));

  // The picture in between is the card scaled as ffmpeg scales it.
  write_file(dir / "card.nv12", card);
  run("ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s 320x180 -i " + (dir / "card.nv12") +
      " -vf scale=320:120:flags=bicubic -pix_fmt nv12 -f rawvideo " + (dir / "scaled.nv12"));
  auto const scaled = read_file(dir / "scaled.nv12");
  ASSERT_EQ(scaled.size(), 320u * 120 * 3 / 2);
  EXPECT_LT(mean_difference(out.y(30), scaled.data(), 320 * 120), 2.0);
  EXPECT_LT(mean_difference(out.uv(15), scaled.data() + 320 * 120, 320 * 60), 2.0);

  // An odd placement stays inside its rows too.
  surface_t odd(request[1].Info);
  odd.s_.Info.CropY = 31;
  odd.s_.Info.CropH = 119;
  ASSERT_EQ(MFXVideoVPP_RunFrameVPPAsync(s, &in.s_, &odd.s_, nullptr, &sync), MFX_ERR_NONE);
  EXPECT_TRUE(all_equal(odd.y(0), 320 * 31, 16));
  EXPECT_FALSE(all_equal(odd.y(31), 320, 16));
  EXPECT_TRUE(all_equal(odd.y(150), 320 * (192 - 150), 16));
}

TEST(mfxsw_vpp, query_checks_geometry) {
  session_t s;
  struct {
    const char* name;
    void (*change)(mfxVideoParam&);
    mfxStatus expected;
  } const cases[] = {
    {"as asked", [](mfxVideoParam&) {}, MFX_ERR_NONE},
    {"odd crop height", [](mfxVideoParam& p) { p.vpp.Out.CropH = 121; }, MFX_ERR_NONE},
    {"width not a multiple of 16", [](mfxVideoParam& p) { p.vpp.Out.Width = 328; }, MFX_ERR_UNSUPPORTED},
    {"zero height", [](mfxVideoParam& p) { p.vpp.In.Height = 0; }, MFX_ERR_UNSUPPORTED},
    {"crop outside", [](mfxVideoParam& p) { p.vpp.Out.CropY = 100; }, MFX_ERR_UNSUPPORTED},
    {"video memory", [](mfxVideoParam& p) { p.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY; }, MFX_ERR_UNSUPPORTED},
    {"frame rate conversion", [](mfxVideoParam& p) { p.vpp.Out.FrameRateExtN = 60; }, MFX_ERR_UNSUPPORTED},
  };
  for (auto const& c : cases) {
    mfxVideoParam par = vpp_params(320, 180, 320, 180, 0, 30, 320, 120);
    c.change(par);
    mfxVideoParam out = par;
    EXPECT_EQ(MFXVideoVPP_Query(s, &par, &out), c.expected) << c.name;
  }
}

// Two resize stages share a session: processing stays open until both have
// closed it, and each call takes its geometry from its surfaces.
TEST(mfxsw_vpp, stages_share_processing) {
  session_t s;
  mfxVideoParam a = vpp_params(320, 180, 160, 90, 0, 0, 160, 90);
  mfxVideoParam b = vpp_params(160, 90, 64, 64, 0, 0, 64, 64);
  ASSERT_EQ(MFXVideoVPP_Init(s, &a), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoVPP_Init(s, &b), MFX_ERR_NONE);
  surface_t big(a.vpp.In, 200, 50), mid(a.vpp.Out), small(b.vpp.Out);
  mfxSyncPoint sync = nullptr;
  EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(s, &big.s_, &mid.s_, nullptr, &sync), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoVPP_Close(s), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(s, &mid.s_, &small.s_, nullptr, &sync), MFX_ERR_NONE);
  EXPECT_TRUE(all_equal(small.y(0), 64 * 64, 200));
  EXPECT_TRUE(all_equal(mid.y(0), 160 * 90, 200));
  EXPECT_EQ(MFXVideoVPP_Close(s), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(s, &mid.s_, &small.s_, nullptr, &sync), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MFXVideoVPP_Close(s), MFX_ERR_NOT_INITIALIZED);
  ASSERT_EQ(MFXVideoVPP_Init(s, &a), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(s, &big.s_, &mid.s_, nullptr, &sync), MFX_ERR_NONE);
}

}  // namespace

// ---- a runtime inside a web server: bounded threads, memory and retries

namespace {

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Without MFXSW_THREADS each codec of a session decodes or encodes on the
// caller's thread, and the encoder holds few pictures before its first.
TEST(mfxsw_budget, codecs_run_on_the_callers_thread_with_a_short_lookahead) {
  if (std::getenv("MFXSW_THREADS") != nullptr)
    GTEST_SKIP() << "MFXSW_THREADS is set";
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 8 -c:v libx264 -bf 2", false);
  auto const frames = test_frames(dir, 320, 180, 30);
  size_t const before = thread_count();
  session_t s;
  decode_run_t d(clip);
  ASSERT_EQ(d.start(s), MFX_ERR_NONE);
  ASSERT_TRUE(d.run());
  avc_setup_t setup(320, 180, MFX_PROFILE_AVC_HIGH, 0);
  ASSERT_GE(MFXVideoENCODE_Init(s, &setup.par_), MFX_ERR_NONE);
  surface_t surface(setup.par_.mfx.FrameInfo);
  size_t waited = 0;
  for (size_t i = 0; i < 30; ++i) {
    surface.put(frames.data() + i * 320 * 180 * 3 / 2, 320, 180);
    bitstream_t bs(200000);
    mfxSyncPoint sync = nullptr;
    mfxStatus const st = MFXVideoENCODE_EncodeFrameAsync(s, nullptr, &surface.s_, &bs.b_, &sync);
    if (st == MFX_ERR_NONE)
      break;
    ASSERT_EQ(st, MFX_ERR_MORE_DATA);
    ++waited;
  }
  EXPECT_LE(waited, 10u);
  EXPECT_LE(thread_count(), before + 1);  // the dispatcher may keep one of its own
}

// The encoder's lookahead holds fewer pictures the larger they are, so its
// memory stays near the same figure from 180p to 4K.
TEST(mfxsw_budget, lookahead_shrinks_with_the_picture_size) {
  struct row_t {
    mfxU16 w, h;
    size_t most_held;
  };
  temp_dir_t dir;
  for (row_t const& row : {row_t{320, 180, 10}, row_t{1920, 1080, 4}, row_t{3840, 2160, 1}}) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    auto const frame = test_frames(dir, row.w, row.h, 1);
    session_t s;
    avc_setup_t setup(row.w, row.h, MFX_PROFILE_AVC_HIGH, 0);
    ASSERT_GE(MFXVideoENCODE_Init(s, &setup.par_), MFX_ERR_NONE);
    surface_t surface(setup.par_.mfx.FrameInfo);
    size_t held = 0;
    mfxStatus st = MFX_ERR_MORE_DATA;
    for (size_t i = 0; i < 12 && st == MFX_ERR_MORE_DATA; ++i) {  // past the longest lookahead
      surface.put(frame.data(), row.w, row.h);
      bitstream_t bs(size_t{row.w} * row.h * 2);
      mfxSyncPoint sync = nullptr;
      st = MFXVideoENCODE_EncodeFrameAsync(s, nullptr, &surface.s_, &bs.b_, &sync);
      held += st == MFX_ERR_MORE_DATA;
    }
    EXPECT_EQ(st, MFX_ERR_NONE);
    EXPECT_LE(held, row.most_held);
  }
}

// A frame rate no level allows (90000 fps from a 90 kHz time base) is
// encoded at the highest level, and the rate control follows the pictures'
// time stamps: the bit rate stays near the target.
TEST(mfxsw_encode_query, frame_rate_beyond_every_level_caps_the_level) {
  session_t s;
  avc_setup_t setup(320, 180, MFX_PROFILE_AVC_HIGH, MFX_LEVEL_AVC_31);
  setup.par_.mfx.FrameInfo.FrameRateExtN = 90000;
  setup.par_.mfx.FrameInfo.FrameRateExtD = 1;
  mfxVideoParam out = setup.par_;
  EXPECT_EQ(MFXVideoENCODE_Query(s, &setup.par_, &out), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
  EXPECT_EQ(out.mfx.CodecLevel, MFX_LEVEL_AVC_62);
  ASSERT_EQ(MFXVideoENCODE_Init(s, &setup.par_), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);

  temp_dir_t dir;
  size_t const count = 60;  // two seconds at 30 pictures per second
  auto const frames = test_frames(dir, 320, 180, count);
  surface_t surface(setup.par_.mfx.FrameInfo);
  uint64_t bytes = 0;
  for (size_t i = 0; i <= count; ++i) {
    if (i < count) {
      surface.put(frames.data() + i * 320 * 180 * 3 / 2, 320, 180);
      surface.s_.Data.TimeStamp = 3000 * i;
    }
    for (;;) {
      bitstream_t bs(400000);
      mfxSyncPoint sync = nullptr;
      mfxStatus const st =
        MFXVideoENCODE_EncodeFrameAsync(s, nullptr, i < count ? &surface.s_ : nullptr, &bs.b_, &sync);
      if (st == MFX_ERR_MORE_DATA)
        break;
      ASSERT_EQ(st, MFX_ERR_NONE);
      bytes += bs.b_.DataLength;
      if (i < count)
        break;
    }
  }
  double const kbps = bytes * 8.0 / 2 / 1000;
  EXPECT_GT(kbps, 400 * 0.7);
  EXPECT_LT(kbps, 440 * 1.3);
}

// Streams tagged with a High 10, 4:2:2 or 4:4:4 profile whose pictures are
// 8-bit 4:2:0 decode (x264 tags lossless coding 244).
TEST(mfxsw_decode, profiles_beyond_high_with_8_bit_420_pictures) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 4 -c:v libx264 -qp 0 -pix_fmt yuv420p");
  session_t s;
  decode_run_t d(clip);
  ASSERT_EQ(d.start(s), MFX_ERR_NONE);
  EXPECT_EQ(d.par_.mfx.CodecProfile, 244);
  ASSERT_TRUE(d.run());
  ASSERT_EQ(d.pictures_.size(), 4u);
  size_t const size = 176 * 100 * 3 / 2;
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(std::equal(d.pictures_[i].nv12_.begin(), d.pictures_[i].nv12_.end(),
                           clip.reference_.begin() + i * size));
  for (mfxU16 profile : {mfxU16{MFX_PROFILE_AVC_HIGH10}, mfxU16{MFX_PROFILE_AVC_HIGH_422}, mfxU16{244}}) {
    mfxVideoParam par = d.par_;
    par.mfx.CodecProfile = profile;
    EXPECT_EQ(MFXVideoDECODE_Query(s, &par, &par), MFX_ERR_NONE) << profile;
  }
}

// A sequence header behind the slices of an access unit is checked like one
// before them, and by its size fields alone: 16000 x 16000 pictures never
// reach the codec, whatever follows the size (the codec takes a damaged VUI).
TEST(mfxsw_decode_frame, sequence_header_after_the_slices_is_checked) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 2 -c:v libx264 -bf 0", false);
  struct {
    const char* what;
    void (*tail)(sps_writer_t&);
  } const cases[] = {
    {"no VUI", [](sps_writer_t& w) { w.bits(0, 1); }},
    {"VUI cut short", [](sps_writer_t& w) { w.bits(1, 1); }},
    {"picture buffer of 17", [](sps_writer_t& w) {
       w.bits(1, 1);
       w.bits(0, 8);  // no aspect, overscan, signal type, chroma location, timing, HRD, pic_struct
       w.bits(0b11, 2);  // bitstream_restriction_flag, motion vectors over picture boundaries
       for (uint32_t v : {0u, 0u, 16u, 16u, 0u})
         w.ue(v);
       w.ue(17);
     }},
  };
  for (auto const& c : cases) {
    session_t s;
    decode_run_t d(clip);
    ASSERT_EQ(d.start(s), MFX_ERR_NONE);
    sps_writer_t w;  // baseline, 1000 x 1000 macroblocks
    w.bits(66, 8);
    w.bits(0, 8);
    w.bits(62, 8);
    w.ue(0);
    w.ue(0);
    w.ue(2);
    w.ue(1);
    w.bits(0, 1);
    w.ue(999);
    w.ue(999);
    w.bits(0b110, 3);
    c.tail(w);
    auto const huge = w.nal(0x67);
    d.bs_.append(huge);
    surface_t surface(d.par_.mfx.FrameInfo);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(s, &d.bs_.b_, &surface.s_, &out, &sync),
              MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) << c.what;
  }
}

// Sets ahead of their use (a record's many sets) describe pictures the
// slices may never ask for: the header and the checks of the sequence go by
// the set the first slice activates, not by the first one given.
TEST(mfxsw_decode_frame, sets_ahead_of_their_use_are_judged_when_a_slice_activates_them) {
  temp_dir_t dir;
  clip_t clip = make_clip(dir, "-frames:v 2 -c:v libx264 -bf 0");
  sps_writer_t w;  // baseline, id 1, 1000 x 1000 macroblocks
  w.bits(66, 8);
  w.bits(0, 8);
  w.bits(62, 8);
  for (uint32_t v : {1u, 0u, 2u, 1u})
    w.ue(v);
  w.bits(0, 1);
  w.ue(999);
  w.ue(999);
  w.bits(0b1100, 4);
  auto const huge = w.nal(0x67);
  // After the delimiter of each access unit, before the clip's own sets.
  for (auto& unit : clip.units_) {
    size_t at = 4;
    while (!(unit.at(at) == 0 && unit.at(at + 1) == 0 && unit.at(at + 2) == 1))
      ++at;
    unit.insert(unit.begin() + static_cast<ptrdiff_t>(at), huge.begin(), huge.end());
  }
  session_t s;
  decode_run_t d(clip);
  ASSERT_EQ(d.start(s), MFX_ERR_NONE);
  EXPECT_EQ(d.par_.mfx.FrameInfo.CropW, 176);
  EXPECT_EQ(d.par_.mfx.FrameInfo.CropH, 100);
  ASSERT_TRUE(d.run());
  ASSERT_EQ(d.pictures_.size(), 2u);
  size_t const size = 176 * 100 * 3 / 2;
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(std::equal(d.pictures_[i].nv12_.begin(), d.pictures_[i].nv12_.end(),
                           clip.reference_.begin() + i * size)) << i;
}

// Damage is told from a claim: macroblocks that no slice gave while every
// slice decoded (64x48 slices under a sequence that claims 1024x768) are a
// major corruption; macroblocks concealed behind an error inside a slice a
// minor one, and the next picture is whole.
TEST(mfxsw_decode_frame, damage_inside_a_slice_is_minor_macroblocks_no_slice_gives_major) {
  temp_dir_t dir;
  clip_t damaged = make_clip(dir, "-frames:v 3 -c:v libx264 -bf 0 -x264-params slices=4", false);
  {
    auto& au = damaged.units_.at(0);
    int slice = 0;
    for (size_t i = 0; i + 4 < au.size(); ++i) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5 && slice++ == 1) {
        for (size_t k = i + 20; k != i + 26; ++k)
          au.at(k) ^= 0x5a;
        break;
      }
    }
    ASSERT_EQ(slice, 2);
  }
  // The claim: a sequence header of a larger picture, the same encoder
  // settings otherwise, before the slices of a small one.
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v libx264 -profile:v baseline "
      "-bf 0 -bsf:v h264_metadata=aud=insert -f h264 " + (dir / "small.h264"));
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1024x768:rate=25 -frames:v 1 -c:v libx264 -profile:v baseline "
      "-bf 0 -f h264 " + (dir / "large.h264"));
  std::vector<uint8_t> const large = read_file(dir / "large.h264");
  std::vector<uint8_t> small = read_file(dir / "small.h264");
  // The sequence header's bytes: from behind its start code to the next one.
  auto const sps_range = [](std::vector<uint8_t> const& stream) {
    size_t begin = 0;
    while (!(stream.at(begin) == 0 && stream.at(begin + 1) == 0 && stream.at(begin + 2) == 1 &&
             (stream.at(begin + 3) & 0x1f) == 7))
      ++begin;
    size_t end = begin += 3;
    while (end + 3 <= stream.size() && !(stream[end] == 0 && stream[end + 1] == 0 && stream[end + 2] <= 1))
      ++end;
    return std::pair{begin, end};
  };
  auto const [small_begin, small_end] = sps_range(small);
  auto const [large_begin, large_end] = sps_range(large);
  small.erase(small.begin() + static_cast<ptrdiff_t>(small_begin), small.begin() + static_cast<ptrdiff_t>(small_end));
  small.insert(small.begin() + static_cast<ptrdiff_t>(small_begin), large.begin() + static_cast<ptrdiff_t>(large_begin),
               large.begin() + static_cast<ptrdiff_t>(large_end));
  clip_t claim = damaged;
  claim.units_ = access_units(small);
  claim.packets_.resize(claim.units_.size());
  for (size_t k = 0; k != claim.packets_.size(); ++k)
    claim.packets_[k] = {int64_t(k) * 512, int64_t(k) * 512};

  // What each picture of a clip is said to be.
  auto const corruption = [](const clip_t& clip) {
    session_t s;
    decode_run_t d(clip);
    std::vector<mfxU16> out;
    EXPECT_EQ(d.start(s), MFX_ERR_NONE);
    EXPECT_TRUE(d.run());
    for (auto const& picture : d.pictures_)
      out.push_back(picture.corrupted_);
    return out;
  };
  EXPECT_EQ(corruption(damaged), (std::vector<mfxU16>{MFX_CORRUPTION_MINOR, 0, 0}));
  std::vector<mfxU16> const claimed = corruption(claim);
  ASSERT_GE(claimed.size(), 2u);
  EXPECT_EQ(claimed[1], MFX_CORRUPTION_MAJOR);
}

// Without the complete-frame flag a bitstream may hold many access units:
// every one is decoded, whatever the codec's threads make it wait for.
TEST(mfxsw_decode_stream, whole_stream_in_one_bitstream_loses_no_picture) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 24 -c:v libx264 -preset veryfast -bf 2");
  for (mfxU16 threads : {mfxU16{1}, mfxU16{4}}) {
    session_t s;
    mfxVideoParam par{};
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par.mfx.CodecId = MFX_CODEC_AVC;
    bitstream_t bs(0);
    bs.assign(clip.stream_);
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_NONE);
    par.mfx.NumThread = threads;
    ASSERT_EQ(MFXVideoDECODE_Init(s, &par), MFX_ERR_NONE);
    surface_t surface(par.mfx.FrameInfo);
    std::vector<uint8_t> decoded;
    for (int calls = 0; calls < 1000; ++calls) {
      bool const drain = bs.b_.DataLength == 0;
      mfxFrameSurface1* out = nullptr;
      mfxSyncPoint sync = nullptr;
      mfxStatus const st =
        MFXVideoDECODE_DecodeFrameAsync(s, drain ? nullptr : &bs.b_, &surface.s_, &out, &sync);
      if (st == MFX_ERR_MORE_DATA && drain)
        break;
      if (st == MFX_ERR_MORE_DATA)
        continue;
      ASSERT_EQ(st, MFX_ERR_NONE);
      auto const picture = surface.crop();
      decoded.insert(decoded.end(), picture.begin(), picture.end());
    }
    EXPECT_EQ(decoded.size(), clip.reference_.size()) << threads << " threads";
    EXPECT_TRUE(decoded == clip.reference_) << threads << " threads";
  }
}

// A header fed in small pieces is found once its parts have arrived, even
// when a piece ends inside the sequence header.
TEST(mfxsw_decode_header, header_fed_in_pieces_is_found) {
  temp_dir_t dir;
  clip_t const clip = make_clip(dir, "-frames:v 1 -c:v libx264", false);
  for (size_t piece : {size_t{3}, size_t{7}, size_t{11}}) {
    session_t s;
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    bitstream_t bs(0);
    mfxStatus st = MFX_ERR_MORE_DATA;
    for (size_t fed = 0; st == MFX_ERR_MORE_DATA && fed < clip.stream_.size(); fed += piece) {
      size_t const n = std::min(piece, clip.stream_.size() - fed);
      bs.append({clip.stream_.begin() + fed, clip.stream_.begin() + fed + n});
      st = MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par);
    }
    EXPECT_EQ(st, MFX_ERR_NONE) << piece;
    EXPECT_EQ(par.mfx.FrameInfo.CropW, 176) << piece;
  }
}

TEST(mfxsw_decode_header, offset_and_length_wrapping_32_bits_are_refused) {
  session_t s;
  bitstream_t bs(64);
  bs.b_.DataOffset = 0xfffffff0;
  bs.b_.DataLength = 0x20;  // sums to 0x10 in 32 bits
  mfxVideoParam par{};
  par.mfx.CodecId = MFX_CODEC_AVC;
  EXPECT_EQ(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_UNDEFINED_BEHAVIOR);
}

TEST(mfxsw_encode_query, crop_past_the_right_edge_is_refused) {
  session_t s;
  avc_setup_t setup(320, 180, MFX_PROFILE_AVC_HIGH, 0);
  setup.par_.mfx.FrameInfo.CropX = 16;  // 16 + 320 > 320
  mfxVideoParam out = setup.par_;
  EXPECT_EQ(MFXVideoENCODE_Query(s, &setup.par_, &out), MFX_ERR_UNSUPPORTED);
  mfxVideoParam vpp{};
  vpp.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  vpp.vpp.In = vpp.vpp.Out = nv12_info(320, 176);
  vpp.vpp.Out.CropX = 2;
  mfxVideoParam vpp_out = vpp;
  EXPECT_EQ(MFXVideoVPP_Query(s, &vpp, &vpp_out), MFX_ERR_UNSUPPORTED);
}

// The client's layout: surfaces whose rows are longer than the picture
// (pitch rounded up to 128), and a bitstream sized BufferSizeInKB x 1000
// that grows by a fifth whenever the encoder asks for more room.
TEST(mfxsw_encode_retry, client_layout_and_growth_deliver_every_picture) {
  temp_dir_t dir;
  size_t const count = 12;
  auto const frames = test_frames(dir, 200, 120, count);
  session_t s;
  avc_setup_t setup(200, 120, MFX_PROFILE_AVC_HIGH, 0);
  ASSERT_GE(MFXVideoENCODE_Init(s, &setup.par_), MFX_ERR_NONE);
  mfxVideoParam actual{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s, &actual), MFX_ERR_NONE);
  size_t capacity = size_t{actual.mfx.BufferSizeInKB} * std::max<mfxU16>(1, actual.mfx.BRCParamMultiplier) * 1000;
  ASSERT_GT(capacity, 0u);
  capacity = 600;  // smaller than the first picture: the growth path runs
  surface_t surface(setup.par_.mfx.FrameInfo, 16, 128, 256);
  std::vector<uint8_t> stream;
  size_t outputs = 0, growths = 0;
  for (size_t i = 0; i <= count; ++i) {
    bool const flush = i == count;
    if (!flush)
      surface.put(frames.data() + i * 200 * 120 * 3 / 2, 200, 120);
    for (;;) {
      bitstream_t bs(capacity);
      mfxSyncPoint sync = nullptr;
      mfxStatus st;
      while ((st = MFXVideoENCODE_EncodeFrameAsync(s, nullptr, flush ? nullptr : &surface.s_, &bs.b_,
                                                   &sync)) == MFX_ERR_NOT_ENOUGH_BUFFER) {
        capacity = capacity * 12 / 10;
        bs.mem_.resize(capacity);
        bs.b_.Data = bs.mem_.data();
        bs.b_.MaxLength = static_cast<mfxU32>(capacity);
        ++growths;
      }
      if (st == MFX_ERR_MORE_DATA)
        break;
      ASSERT_EQ(st, MFX_ERR_NONE);
      auto const bytes = bs.take();
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      ++outputs;
      if (!flush)
        break;
    }
  }
  EXPECT_EQ(outputs, count);
  EXPECT_GT(growths, 0u);
  write_file(dir / "out.h264", stream);
  run("ffmpeg -v error -y -i " + (dir / "out.h264") + " -f rawvideo -pix_fmt nv12 " + (dir / "back.nv12"));
  auto const back = read_file(dir / "back.nv12");
  ASSERT_EQ(back.size(), frames.size());
  EXPECT_LT(mean_difference(back.data(), frames.data(), 200 * 120), 6.0);  // the wide rows were read right
}

// A caller that answers NOT_ENOUGH_BUFFER with a new picture does not make
// the encoder queue pictures: it holds the one that waits for room.
TEST(mfxsw_encode_retry, new_pictures_wait_behind_the_one_without_room) {
  temp_dir_t dir;
  auto const frames = test_frames(dir, 320, 180, 1);
  session_t s;
  avc_setup_t setup(320, 180, MFX_PROFILE_AVC_HIGH, 0);
  ASSERT_GE(MFXVideoENCODE_Init(s, &setup.par_), MFX_ERR_NONE);
  std::vector<std::unique_ptr<surface_t>> surfaces;
  size_t refusals = 0;
  for (int i = 0; i < 200; ++i) {
    surfaces.push_back(std::make_unique<surface_t>(setup.par_.mfx.FrameInfo));
    surfaces.back()->put(frames.data(), 320, 180);
    bitstream_t tiny(16);
    mfxSyncPoint sync = nullptr;
    mfxStatus const st = MFXVideoENCODE_EncodeFrameAsync(s, nullptr, &surfaces.back()->s_, &tiny.b_, &sync);
    refusals += st == MFX_ERR_NOT_ENOUGH_BUFFER;
  }
  EXPECT_GT(refusals, 150u);
  mfxEncodeStat stat{};
  ASSERT_EQ(MFXVideoENCODE_GetEncodeStat(s, &stat), MFX_ERR_NONE);
  EXPECT_LE(stat.NumCachedFrame, 1u);
}

}  // namespace

// ---- the video signal type: reported by the decoder, taken by the JPEG coder

namespace {

mfxExtVideoSignalInfo signal_info(mfxU16 full_range) {
  mfxExtVideoSignalInfo info{};
  info.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
  info.Header.BufferSz = sizeof info;
  info.VideoFormat = 5;
  info.VideoFullRange = full_range;
  info.ColourPrimaries = info.TransferCharacteristics = info.MatrixCoefficients = 2;
  return info;
}

// The signal information that a component's GetVideoParam reports.
mfxExtVideoSignalInfo reported_signal(mfxStatus (*get_video_param)(mfxSession, mfxVideoParam*),
                                      mfxSession s) {
  mfxExtVideoSignalInfo actual = signal_info(7);
  mfxExtBuffer* ext[] = {&actual.Header};
  mfxVideoParam got{};
  got.ExtParam = ext;
  got.NumExtParam = 1;
  EXPECT_EQ(get_video_param(s, &got), MFX_ERR_NONE);
  return actual;
}

// A video signal type given to the AVC encoder is what its SPS says, so
// that a full-range output declares itself; without one, or with an
// unspecified video-range one, the SPS says nothing. A type the VUI cannot
// carry is refused.
TEST(mfxsw_encode_avc_signal, signal_type_goes_into_the_sps) {
  temp_dir_t dir;
  auto const frames = test_frames(dir, 64, 48, 1);
  struct {
    int full_range;  // -1: no signal information
    mfxU16 colour_description;
    long present, full, primaries;
  } const cases[] = {{-1, 0, 0, 0, 2}, {0, 0, 0, 0, 2}, {1, 0, 1, 1, 2}, {1, 1, 1, 1, 1}};
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.full_range) + "/" + std::to_string(c.colour_description));
    session_t s;
    avc_setup_t setup(64, 48, MFX_PROFILE_AVC_MAIN, MFX_LEVEL_AVC_3);
    mfxExtVideoSignalInfo signal = signal_info(static_cast<mfxU16>(std::max(c.full_range, 0)));
    signal.ColourDescriptionPresent = c.colour_description;
    if (c.colour_description)
      signal.ColourPrimaries = signal.TransferCharacteristics = signal.MatrixCoefficients = 1;
    mfxExtBuffer* ext[] = {&setup.co_.Header, &setup.co2_.Header, &signal.Header};
    mfxVideoParam& par = setup.par_;
    if (c.full_range >= 0) {
      par.ExtParam = ext;
      par.NumExtParam = 3;
    }
    ASSERT_GE(MFXVideoENCODE_Query(s, &par, &par), MFX_ERR_NONE);
    ASSERT_GE(MFXVideoENCODE_Init(s, &par), MFX_ERR_NONE);
    avc_output_t out;
    ASSERT_TRUE(encode_frames(s, par, frames, 1, {}, out));
    std::string const h264 = dir / "out.h264";
    write_file(h264, out.bytes_);
    auto const ps = parameter_sets(h264);
    EXPECT_EQ(ps.at("sps.video_signal_type_present_flag"), c.present);
    if (c.present) {
      EXPECT_EQ(ps.at("sps.video_full_range_flag"), c.full);
      EXPECT_EQ(ps.at("sps.colour_description_present_flag"), c.colour_description);
      if (c.colour_description) {
        EXPECT_EQ(ps.at("sps.colour_primaries"), c.primaries);
      }
    }
  }
  for (auto spoil : {+[](mfxExtVideoSignalInfo& i) { i.VideoFormat = 6; },
                     +[](mfxExtVideoSignalInfo& i) { i.VideoFullRange = 2; },
                     +[](mfxExtVideoSignalInfo& i) { i.MatrixCoefficients = 256; }}) {
    session_t s;
    avc_setup_t setup(64, 48, MFX_PROFILE_AVC_MAIN, MFX_LEVEL_AVC_3);
    mfxExtVideoSignalInfo signal = signal_info(1);
    spoil(signal);
    mfxExtBuffer* ext[] = {&setup.co_.Header, &setup.co2_.Header, &signal.Header};
    setup.par_.ExtParam = ext;
    setup.par_.NumExtParam = 3;
    // Init first: the answer to Query shares the buffer and zeroes the field.
    EXPECT_LT(MFXVideoENCODE_Init(s, &setup.par_), MFX_ERR_NONE);
    mfxVideoParam answer = setup.par_;
    EXPECT_EQ(MFXVideoENCODE_Query(s, &setup.par_, &answer), MFX_ERR_UNSUPPORTED);
  }
}

TEST(mfxsw_decode_header, signal_type_is_reported) {
  struct {
    const char* args;
    mfxU16 full_range, colour_description, primaries;
  } const cases[] = {
    {"-pix_fmt yuvj420p -color_range pc", 1, 0, 2},
    {"-pix_fmt yuv420p", 0, 0, 2},
    {"-pix_fmt yuv420p -color_range tv -color_primaries bt709 -color_trc bt709 -colorspace bt709", 0, 1, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args);
    temp_dir_t dir;
    run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48 -frames:v 1 -c:v libx264 ") +
        c.args + " -f h264 " + (dir / "x.h264"));
    session_t s;
    mfxVideoParam par{};
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par.mfx.CodecId = MFX_CODEC_AVC;
    mfxExtVideoSignalInfo signal = signal_info(7);
    mfxExtBuffer* ext[] = {&signal.Header};
    par.ExtParam = ext;
    par.NumExtParam = 1;
    bitstream_t bs(0);
    bs.assign(read_file(dir / "x.h264"));
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(s, &bs.b_, &par), MFX_ERR_NONE);
    EXPECT_EQ(signal.VideoFullRange, c.full_range);
    EXPECT_EQ(signal.ColourDescriptionPresent, c.colour_description);
    EXPECT_EQ(signal.ColourPrimaries, c.primaries);
    ASSERT_EQ(MFXVideoDECODE_Init(s, &par), MFX_ERR_NONE);
    auto const actual = reported_signal(MFXVideoDECODE_GetVideoParam, s);
    EXPECT_EQ(std::memcmp(&actual, &signal, sizeof signal), 0);
  }
}

// A horizontal ramp 0..249 across 160 x 32 pixels, grey chroma.
std::vector<uint8_t> ramp_picture() {
  std::vector<uint8_t> picture(160 * 32 * 3 / 2, 128);
  for (size_t r = 0; r < 32; ++r)
    for (size_t c = 0; c < 160; ++c)
      picture[r * 160 + c] = static_cast<uint8_t>(c * 250 / 160);
  return picture;
}

// Full-range pictures are coded as they are; video-range ones (also when
// the caller says nothing) are expanded, as before.
TEST(mfxsw_encode_jpeg, full_range_pictures_are_not_expanded) {
  temp_dir_t dir;
  auto const ramp = ramp_picture();
  struct {
    int full_range;  // -1: no signal information
    bool expanded;
  } const cases[] = {{1, false}, {0, true}, {-1, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.full_range);
    session_t s;
    mfxVideoParam par = jpeg_params(160, 32, 95);
    mfxExtVideoSignalInfo signal = signal_info(static_cast<mfxU16>(std::max(c.full_range, 0)));
    mfxExtBuffer* ext[] = {&signal.Header};
    if (c.full_range >= 0) {
      par.ExtParam = ext;
      par.NumExtParam = 1;
    }
    ASSERT_EQ(MFXVideoENCODE_Query(s, &par, &par), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoENCODE_Init(s, &par), MFX_ERR_NONE);
    if (c.full_range >= 0) {
      auto const actual = reported_signal(MFXVideoENCODE_GetVideoParam, s);
      EXPECT_EQ(std::memcmp(&actual, &signal, sizeof signal), 0);
    }
    surface_t surface(par.mfx.FrameInfo);
    surface.put(ramp.data(), 160, 32);
    bitstream_t bs(65536);
    mfxSyncPoint sync = nullptr;
    ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(s, nullptr, &surface.s_, &bs.b_, &sync), MFX_ERR_NONE);
    write_file(dir / "ramp.jpg", bs.take());
    std::string const gray = run("ffmpeg -v error -i " + (dir / "ramp.jpg") + " -pix_fmt gray -f rawvideo -");
    ASSERT_EQ(gray.size(), 160u * 32u);
    std::vector<uint8_t> expected(ramp.begin(), ramp.begin() + 160 * 32);
    if (c.expanded)
      for (auto& v : expected)
        v = static_cast<uint8_t>(std::clamp((int{v} - 16) * 255 / 219, 0, 255));
    EXPECT_LT(mean_difference(reinterpret_cast<const uint8_t*>(gray.data()), expected.data(), expected.size()),
              2.0);
  }
}

TEST(mfxsw_encode_jpeg, extension_buffers_other_than_signal_information_are_refused) {
  session_t s;
  mfxVideoParam par = jpeg_params(64, 64, 90);
  mfxExtCodingOption option{};
  option.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
  option.Header.BufferSz = sizeof option;
  mfxExtBuffer* ext[] = {&option.Header};
  par.ExtParam = ext;
  par.NumExtParam = 1;
  mfxVideoParam out = par;
  EXPECT_EQ(MFXVideoENCODE_Query(s, &par, &out), MFX_ERR_UNSUPPORTED);
  EXPECT_LT(MFXVideoENCODE_Init(s, &par), MFX_ERR_NONE);
}

}  // namespace

// ---- the decoding library's messages

namespace {

// Standard error of the process, written to a file while it lives.
class stderr_capture_t {
public:
  explicit stderr_capture_t(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~stderr_capture_t() { text(); }
  // Ends the capture; what was written.
  std::string text() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    auto const bytes = read_file(path_);
    return {bytes.begin(), bytes.end()};
  }

private:
  std::string path_;
  int saved_ = -1;
};

struct message_log_t {
  std::vector<std::string> lines_;
  uint64_t count_ = 0;
  bool other_thread_ = false;
  std::thread::id caller_ = std::this_thread::get_id();

  static void take(void* user, int level, const char* line, mfxU32 count) {
    auto* log = static_cast<message_log_t*>(user);
    log->lines_.push_back(std::to_string(level) + " " + line);
    log->count_ += count;
    log->other_thread_ |= std::this_thread::get_id() != log->caller_;
  }
};

// One valid picture, then access units of one 12-byte slice of noise each.
clip_t undecodable_clip(const temp_dir_t& dir, size_t slices) {
  clip_t clip = make_clip(dir, "-frames:v 1 -c:v libx264", false);
  uint32_t seed = 1;
  for (size_t i = 0; i < slices; ++i) {
    std::vector<uint8_t> unit{0, 0, 0, 1, 9, 0xf0, 0, 0, 1, 0x41};
    for (int b = 0; b < 11; ++b) {
      seed = seed * 1103515245 + 12345;
      unit.push_back(static_cast<uint8_t>(seed >> 16));
    }
    clip.units_.push_back(unit);
    clip.packets_.emplace_back(40 * (i + 1), 40 * (i + 1));
  }
  return clip;
}

// With the extension buffer, every message reaches the callback on the
// caller's thread, also from the codec's own threads, and none stderr;
// without it, stderr gets a few lines only, however many there are.
TEST(mfxsw_decode_messages, go_to_the_callback_or_a_few_to_stderr) {
  temp_dir_t dir;
  clip_t const clip = undecodable_clip(dir, 300);
  for (mfxU16 threads : {1, 4}) {
    SCOPED_TRACE(threads);
    message_log_t log;
    std::string routed_stderr;
    {
      stderr_capture_t capture(dir / "routed.txt");
      session_t s;
      decode_run_t d(clip);
      mfxswExtDecoderMessages route{};
      route.Header.BufferId = MFXSW_EXTBUFF_DECODER_MESSAGES;
      route.Header.BufferSz = sizeof route;
      route.Callback = message_log_t::take;
      route.UserData = &log;
      mfxExtBuffer* ext[] = {&route.Header};
      d.par_.ExtParam = ext;
      d.par_.NumExtParam = 1;
      d.par_.mfx.NumThread = threads;
      ASSERT_EQ(d.start(s), MFX_ERR_NONE);
      d.run();
      EXPECT_EQ(MFXVideoDECODE_Close(s), MFX_ERR_NONE);
      routed_stderr = capture.text();
    }
    EXPECT_EQ(routed_stderr, "");
    EXPECT_GT(log.count_, 300u);
    EXPECT_FALSE(log.other_thread_);
    EXPECT_NE(std::find_if(log.lines_.begin(), log.lines_.end(),
                           [](auto const& l) { return l.rfind("0 ", 0) == 0; }),
              log.lines_.end());

    stderr_capture_t capture(dir / "plain.txt");
    {
      session_t s;
      decode_run_t d(clip);
      d.par_.mfx.NumThread = threads;
      ASSERT_EQ(d.start(s), MFX_ERR_NONE);
      d.run();
    }
    auto const shown = lines(capture.text());
    EXPECT_EQ(shown.size(), 17u);
    EXPECT_EQ(shown.back(), "mfxsw: h264: further messages of this decoder are not shown");
  }
}

}  // namespace

namespace {

// The first SPS's fields of two pictures encoded with the session's parameters.
std::map<std::string, long> encoded_sps(mfxSession s, const mfxVideoParam& par, const std::vector<uint8_t>& frames,
                                        const temp_dir_t& dir) {
  avc_output_t out;
  EXPECT_TRUE(encode_frames(s, par, frames, 2, {}, out));
  std::string const h264 = dir / "out.h264";
  write_file(h264, out.bytes_);
  return parameter_sets(h264);
}

// Timing and rates x264 cannot take are refused by Query and Init before x264
// opens: below one picture per second its HRD delays are 0 ticks long (it
// wrote garbled SPS and crashed writing its headers), a reduced numerator
// past 31 bits wraps its 32-bit time scale, and rates past its int cannot be
// handed over. Rates made of large terms that reduce still encode.
TEST(mfxsw_encode_query, timing_and_rates_x264_cannot_take_are_refused) {
  struct row_t {
    const char* name;
    mfxU32 fps_n, fps_d;
    mfxU16 multiplier;
    bool hrd;
    bool taken;
  } const rows[] = {
    {"one picture in 10.7 million seconds", 25, 268439393, 1, true, false},
    {"half a picture per second", 1, 2, 1, false, false},
    {"just below one per second", 1000, 1001, 1, true, false},
    {"numerator past 31 bits", 0xFFFFFFFF, 2, 1, false, false},
    {"rates past x264's int", 30, 1, 40000, false, false},
    {"one per second", 1, 1, 1, true, true},
    {"large terms that reduce", 3000000000u, 100000000, 1, true, true},
    {"beyond every level", 0x7FFFFFFF, 1, 1, true, true},
  };
  temp_dir_t dir;
  auto const frames = test_frames(dir, 64, 48, 2);
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    session_t s;
    avc_setup_t setup(64, 48, MFX_PROFILE_AVC_MAIN, 0);
    setup.par_.mfx.FrameInfo.FrameRateExtN = r.fps_n;
    setup.par_.mfx.FrameInfo.FrameRateExtD = r.fps_d;
    setup.par_.mfx.BRCParamMultiplier = r.multiplier;
    if (r.hrd)
      setup.co_.VuiNalHrdParameters = MFX_CODINGOPTION_ON;
    mfxVideoParam answer = setup.par_;
    mfxStatus const queried = MFXVideoENCODE_Query(s, &setup.par_, &answer);
    mfxStatus const init = MFXVideoENCODE_Init(s, &setup.par_);
    if (!r.taken) {
      EXPECT_EQ(queried, MFX_ERR_UNSUPPORTED);
      EXPECT_EQ(init, MFX_ERR_INVALID_VIDEO_PARAM);
      continue;
    }
    EXPECT_GE(queried, MFX_ERR_NONE);
    ASSERT_GE(init, MFX_ERR_NONE);
    EXPECT_EQ(encoded_sps(s, setup.par_, frames, dir).at("sps.nal_hrd_parameters_present_flag"), 1);
  }
}

// HRD parameters x264 cannot write at a timing (90 kHz over the rate, its
// time scale and its CPB size past 63 bits: x264 then failed to open and
// left what it had set up behind) are left out with a warning, as VCL ones
// are, and the stream encodes.
TEST(mfxsw_encode_query, hrd_x264_cannot_write_is_left_out) {
  temp_dir_t dir;
  auto const frames = test_frames(dir, 64, 48, 2);
  session_t s;
  avc_setup_t setup(64, 48, MFX_PROFILE_AVC_MAIN, 0);
  setup.par_.mfx.FrameInfo.FrameRateExtN = 0x7FFFFFFF;  // prime: nothing reduces
  setup.par_.mfx.FrameInfo.FrameRateExtD = 0x7FFFFFFE;
  setup.co_.VuiNalHrdParameters = MFX_CODINGOPTION_ON;
  // A peak rate whose HRD value shares few factors with 90 kHz.
  setup.par_.mfx.TargetKbps = 4000;
  setup.par_.mfx.MaxKbps = 4001;
  ASSERT_EQ(MFXVideoENCODE_Init(s, &setup.par_), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
  mfxExtCodingOption co{};
  co.Header = {MFX_EXTBUFF_CODING_OPTION, sizeof co};
  mfxExtBuffer* ext[] = {&co.Header};
  mfxVideoParam actual{};
  actual.ExtParam = ext;
  actual.NumExtParam = 1;
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s, &actual), MFX_ERR_NONE);
  EXPECT_EQ(co.VuiNalHrdParameters, MFX_CODINGOPTION_OFF);
  auto const ps = encoded_sps(s, setup.par_, frames, dir);
  EXPECT_EQ(ps.at("sps.nal_hrd_parameters_present_flag"), 0);
  EXPECT_EQ(ps.at("sps.time_scale"), 2 * int64_t{0x7FFFFFFF});
}

}  // namespace
