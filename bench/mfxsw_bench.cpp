// Transcoding throughput of the software Media SDK runtime against ffmpeg.
//
//   build/platform/mfxsw/mfxsw_bench [frames=300] [threads=4] [target_usage=4]
//
// Makes a 1280x720 H.264 clip with ffmpeg, then decodes and re-encodes it
// twice: through the Media SDK API (dispatcher and our runtime, decoded
// surfaces handed straight to the encoder) and with the ffmpeg command line
// (libx264 with the preset the target usage maps to, the same bit rates,
// reference and key frame settings and the same thread count). Prints both
// frame rates and their ratio.
#include "mfxsw_test_util.hpp"

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <unistd.h>

using namespace mfxsw_test;

namespace {

constexpr mfxU16 target_kbps = 3000;
constexpr mfxU16 max_kbps = 3300;

const char* preset_of(int target_usage) {
  static const char* const presets[] = {"faster", "slower", "slow", "medium", "faster",
                                        "veryfast", "superfast", "ultrafast"};
  return presets[target_usage >= 1 && target_usage <= 7 ? target_usage : 4];
}

void check(mfxStatus st, const char* what) {
  if (st < MFX_ERR_NONE)
    throw std::runtime_error(std::string(what) + " answered " + std::to_string(st));
}

// Decodes the access units and encodes every picture; returns the number of
// encoded pictures.
size_t transcode_api(const std::vector<std::vector<uint8_t>>& units, mfxU16 threads, mfxU16 target_usage) {
  session_t s;
  check(s.status_, "MFXInitEx");
  bitstream_t in(0);
  in.append(units[0]);
  in.b_.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
  mfxVideoParam dec{};
  dec.AsyncDepth = 1;
  dec.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  dec.mfx.CodecId = MFX_CODEC_AVC;
  check(MFXVideoDECODE_DecodeHeader(s, &in.b_, &dec), "DecodeHeader");
  dec.mfx.NumThread = threads;
  check(MFXVideoDECODE_Init(s, &dec), "DECODE_Init");

  mfxVideoParam enc{};
  enc.AsyncDepth = 1;
  enc.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  enc.mfx.CodecId = MFX_CODEC_AVC;
  enc.mfx.NumThread = threads;
  enc.mfx.FrameInfo = dec.mfx.FrameInfo;
  enc.mfx.CodecProfile = MFX_PROFILE_AVC_HIGH;
  enc.mfx.TargetUsage = target_usage;
  enc.mfx.GopRefDist = 1;
  enc.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  enc.mfx.TargetKbps = target_kbps;
  enc.mfx.MaxKbps = max_kbps;
  check(MFXVideoENCODE_Init(s, &enc), "ENCODE_Init");
  mfxVideoParam actual{};
  check(MFXVideoENCODE_GetVideoParam(s, &actual), "GetVideoParam");

  surface_t surface(dec.mfx.FrameInfo);
  bitstream_t out(size_t{actual.mfx.BufferSizeInKB} * 1000 * std::max<mfxU16>(1, actual.mfx.BRCParamMultiplier));
  size_t next = 1, encoded = 0;
  auto encode = [&](mfxFrameSurface1* picture) {
    for (;;) {
      mfxSyncPoint sync = nullptr;
      out.b_.DataOffset = out.b_.DataLength = 0;
      mfxStatus const st = MFXVideoENCODE_EncodeFrameAsync(s, nullptr, picture, &out.b_, &sync);
      if (st == MFX_ERR_MORE_DATA)
        return false;
      check(st, "EncodeFrameAsync");
      check(MFXVideoCORE_SyncOperation(s, sync, 1000), "SyncOperation");
      ++encoded;
      if (picture != nullptr)
        return true;
    }
  };
  for (;;) {
    bool const drain = in.b_.DataLength == 0 && next == units.size();
    mfxFrameSurface1* picture = nullptr;
    mfxSyncPoint sync = nullptr;
    mfxStatus const st = MFXVideoDECODE_DecodeFrameAsync(s, drain ? nullptr : &in.b_, &surface.s_, &picture, &sync);
    if (st == MFX_ERR_MORE_DATA) {
      if (drain)
        break;
      in.append(units[next++]);
      in.b_.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
      continue;
    }
    check(st, "DecodeFrameAsync");
    check(MFXVideoCORE_SyncOperation(s, sync, 1000), "SyncOperation");
    encode(picture);
  }
  encode(nullptr);
  return encoded;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) try {
  // The dispatcher reads its environment when the process starts.
  if (getenv("INTEL_MEDIA_RUNTIME") == nullptr) {
    setenv("INTEL_MEDIA_RUNTIME", "MSDK", 1);
    setenv("LD_LIBRARY_PATH", ORVEX_MFXSW_DIR, 1);
    execv("/proc/self/exe", argv);
    throw std::runtime_error("cannot restart with the runtime's environment");
  }
  int const frames = argc > 1 ? std::atoi(argv[1]) : 300;
  int const threads = argc > 2 ? std::atoi(argv[2]) : 4;
  int const target_usage = argc > 3 ? std::atoi(argv[3]) : 4;
  temp_dir_t dir;
  std::string const clip = dir / "clip.h264";
  std::cout << "making a 1280x720 clip of " << frames << " frames" << std::endl;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset veryfast -bf 2 -g 60 -b:v 4M -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  auto const units = access_units(read_file(clip));

  auto start = std::chrono::steady_clock::now();
  size_t const encoded = transcode_api(units, static_cast<mfxU16>(threads), static_cast<mfxU16>(target_usage));
  double const api_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  run("ffmpeg -v error -y -threads " + std::to_string(threads) + " -i " + clip +
      " -c:v libx264 -threads " + std::to_string(threads) + " -preset " + preset_of(target_usage) +
      " -b:v " + std::to_string(target_kbps) + "k -maxrate " + std::to_string(max_kbps) +
      "k -bufsize " + std::to_string(2 * max_kbps) + "k -bf 0 -x264-params keyint=infinite:scenecut=0 -f null -");
  double const ffmpeg_seconds = seconds_since(start);

  double const api_fps = static_cast<double>(encoded) / api_seconds;
  double const ffmpeg_fps = static_cast<double>(units.size()) / ffmpeg_seconds;
  std::cout << "threads " << threads << ", target usage " << target_usage << " (preset "
            << preset_of(target_usage) << ")\n"
            << "Media SDK API: " << encoded << " frames in " << api_seconds << " s, " << api_fps << " fps\n"
            << "ffmpeg:        " << units.size() << " frames in " << ffmpeg_seconds << " s, " << ffmpeg_fps
            << " fps\n"
            << "throughput ratio (API / ffmpeg): " << api_fps / ffmpeg_fps << std::endl;
  return 0;
} catch (std::exception const& e) {
  std::cerr << "mfxsw_bench: " << e.what() << std::endl;
  return 1;
}
