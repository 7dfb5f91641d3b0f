// Transcoding throughput of the software Media SDK runtime against ffmpeg.
//
//   build/platform/mfxsw/mfxsw_bench [frames=300] [threads=4] [target_usage=4]
//
// Makes a 1280x720 H.264 clip with ffmpeg, then decodes and re-encodes it
// twice: through the Media SDK API (dispatcher and our runtime, decoded
// surfaces handed straight to the encoder) and with the ffmpeg command line
// (libx264 with the preset the target usage maps to, the same bit rates,
// reference and key frame settings and the same thread count). Both sides
// are timed the same way: each runs as a process of its own, started
// directly (no shell) and timed from its start to its exit, so process
// start-up, library loading and session set-up count on both. Prints both
// frame rates and their ratio.
#include "mfxsw_test_util.hpp"

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
  // Once every unit has been handed over, a decoder that still wants more
  // data is drained instead of being given a unit past the end.
  bool drain = false;
  for (;;) {
    mfxFrameSurface1* picture = nullptr;
    mfxSyncPoint sync = nullptr;
    mfxStatus const st = MFXVideoDECODE_DecodeFrameAsync(s, drain ? nullptr : &in.b_, &surface.s_, &picture, &sync);
    if (st == MFX_ERR_MORE_DATA) {
      if (drain)
        break;
      if (next == units.size()) {
        drain = true;
        continue;
      }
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

// Runs the program (no shell) and returns the wall time from its start to
// its exit; a failure of the program is an error.
double timed_run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto const start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
  return seconds;
}

// The child side: transcodes the clip through the API and exits.
int api_child(std::string const& clip, int threads, int target_usage) {
  auto const units = access_units(read_file(clip));
  size_t const encoded = transcode_api(units, static_cast<mfxU16>(threads), static_cast<mfxU16>(target_usage));
  return encoded == units.size() ? 0 : 1;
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
  if (argc == 5 && std::strcmp(argv[1], "--api") == 0)
    return api_child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  int const frames = argc > 1 ? std::atoi(argv[1]) : 300;
  int const threads = argc > 2 ? std::atoi(argv[2]) : 4;
  int const target_usage = argc > 3 ? std::atoi(argv[3]) : 4;
  temp_dir_t dir;
  std::string const clip = dir / "clip.h264";
  std::cout << "making a 1280x720 clip of " << frames << " frames" << std::endl;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " + std::to_string(frames) +
      " -c:v libx264 -preset veryfast -bf 2 -g 60 -b:v 4M -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  size_t const encoded = access_units(read_file(clip)).size();

  double const api_seconds = timed_run({"/proc/self/exe", "--api", clip, std::to_string(threads),
                                        std::to_string(target_usage)});
  double const ffmpeg_seconds = timed_run(
      {"ffmpeg", "-v", "error", "-y", "-threads", std::to_string(threads), "-i", clip, "-c:v", "libx264",
       "-threads", std::to_string(threads), "-preset", preset_of(target_usage), "-b:v",
       std::to_string(target_kbps) + "k", "-maxrate", std::to_string(max_kbps) + "k", "-bufsize",
       std::to_string(2 * max_kbps) + "k", "-bf", "0", "-x264-params", "keyint=infinite:scenecut=0", "-f",
       "null", "-"});

  double const api_fps = static_cast<double>(encoded) / api_seconds;
  double const ffmpeg_fps = static_cast<double>(encoded) / ffmpeg_seconds;
  std::cout << "threads " << threads << ", target usage " << target_usage << " (preset "
            << preset_of(target_usage) << ")\n"
            << "Media SDK API: " << encoded << " frames in " << api_seconds << " s, " << api_fps << " fps\n"
            << "ffmpeg:        " << encoded << " frames in " << ffmpeg_seconds << " s, " << ffmpeg_fps
            << " fps\n"
            << "throughput ratio (API / ffmpeg): " << api_fps / ffmpeg_fps << std::endl;
  return 0;
} catch (std::exception const& e) {
  std::cerr << "mfxsw_bench: " << e.what() << std::endl;
  return 1;
}
