// Re-fragments every track of a long progressive file (a 2-hour H.264 and
// AAC file made once with ffmpeg into the build tree, or the file given as
// the first argument) into an initialisation segment and 2-second fragments,
// and compares throughput and peak memory with
//   ffmpeg -i IN -map 0 -c copy -f mp4 -movflags frag_keyframe+empty_moov OUT
// Each side runs in a child process so that its peak resident size is its
// own. Not run by ctest.
//
//   build/bench/refragment_bench [input.mp4]
#include "mp4_fragment_serializer.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_io.hpp"
#include "mp4_process_context.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_uri.hpp"
#include "output_bucket_url.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct run_t {
  double seconds = 0;
  long peak_kib = 0;  // ru_maxrss of the child
  bool ok = false;
};

template <typename F>
run_t in_child(F work) {
  auto const start = std::chrono::steady_clock::now();
  pid_t const pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run_t r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool run(std::vector<std::string> const& argv) {
  return in_child([&] {
           std::vector<char*> args;
           for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
           args.push_back(nullptr);
           execvp(args[0], args.data());
           return false;
         })
      .ok;
}

// Every track through the serializer; the output goes to a file fragment
// by fragment and each fragment's list is released before the next.
bool refragment(std::string const& input, std::string const& output_prefix) {
  mp4_process_context_t context;
  process_context_init(&context, nullptr);
  bool ok = true;
  try {
    orvex::url_t const url = orvex::create_url_from_path(input);
    orvex::mp4_scanner_t const scanner(context, orvex::buckets_file_create(context, url, 0, UINT64_MAX));
    buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
    orvex::moov_i const moov(moov_box.get());
    std::vector<uint32_t> ids;
    for (auto it = moov.trak_; it != moov.end(); it = moov.next(it, orvex::fourcc("trak"))) {
      ids.push_back(orvex::tkhd_i(*orvex::trak_i(*it).tkhd_).get_track_id());
    }
    for (uint32_t id : ids) {
      orvex::time_range_t span(0, UINT64_MAX);
      orvex::fragment_serializer_t serializer(
          orvex::create_fragment_samples_source(orvex::load_samples(context, scanner, id, orvex::url_t(), span)),
          orvex::frac64_t(2, 1));
      std::FILE* out = std::fopen((output_prefix + std::to_string(id) + ".mp4").c_str(), "wb");
      auto const drain = [&](buckets_ptr_t list) {
        std::vector<uint8_t> bytes(buckets_size(list.get()));
        orvex::buckets_flatten(list.get(), bytes.data());
        std::fwrite(bytes.data(), 1, bytes.size(), out);
      };
      drain(serializer.init_segment());
      while (buckets_ptr_t fragment = serializer.next_fragment()) drain(std::move(fragment));
      std::fclose(out);
    }
  } catch (std::exception const& e) {
    std::fprintf(stderr, "refragment: %s\n", e.what());
    ok = false;
  }
  process_context_exit(&context);
  return ok;
}

uint64_t file_size(std::string const& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string const dir = BENCH_DIR;
  std::string input = argc > 1 ? argv[1] : dir + "/two_hours.mp4";
  if (argc <= 1 && file_size(input) == 0) {
    std::printf("making %s (once)...\n", input.c_str());
    std::fflush(stdout);
    if (!run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=7200",
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=7200", "-c:v", "libx264",
              "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-b:a", "32k", "-movflags", "+faststart",
              input})) {
      std::fprintf(stderr, "could not make the input\n");
      return 1;
    }
  }
  uint64_t const size = file_size(input);
  std::string const ours_prefix = dir + "/refragment_track";
  std::string const theirs = dir + "/refragment_ffmpeg.mp4";

  run_t const ours = in_child([&] { return refragment(input, ours_prefix); });
  run_t const ffmpeg = in_child([&] {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", input, "-map", "0", "-c", "copy",
                                     "-f", "mp4", "-movflags", "frag_keyframe+empty_moov", theirs};
    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return false;
  });
  if (!ours.ok || !ffmpeg.ok) {
    std::fprintf(stderr, "a run failed (ours %d, ffmpeg %d)\n", ours.ok, ffmpeg.ok);
    return 1;
  }
  double const ours_rate = size / ours.seconds;
  double const ffmpeg_rate = size / ffmpeg.seconds;
  std::printf("input           %llu bytes\n", static_cast<unsigned long long>(size));
  std::printf("ours            %.3f s  %.1f MB/s  peak %ld KiB\n", ours.seconds, ours_rate / 1e6, ours.peak_kib);
  std::printf("ffmpeg -c copy  %.3f s  %.1f MB/s  peak %ld KiB\n", ffmpeg.seconds, ffmpeg_rate / 1e6,
              ffmpeg.peak_kib);
  std::printf("ratio (ours / ffmpeg throughput) %.2f\n", ours_rate / ffmpeg_rate);
  return 0;
}
