// The software runtime, always reached through the stock dispatcher (the
// test environment sets INTEL_MEDIA_RUNTIME=MSDK and the runtime's folder).
#include "mfxsw_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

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
      pictures_.push_back({owner->crop(), out->Data.TimeStamp, out->Info.CropW, out->Info.CropH});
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
