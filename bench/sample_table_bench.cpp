// Loading the sample table of a 2-hour file, progressive and fragmented,
// from memory: the time per sample, and the ratio to ffprobe -show_packets
// on the same file. The files are made once (ffmpeg, by looping a small
// clip without re-encoding) in the folder given, or next to the program.
//
//   build/bench/sample_table_bench [folder]
#include "mp4_fragment_reader.hpp"
#include "mp4_process_context.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"
#include "output_bucket.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::vector<uint8_t> read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads every track once; returns the number of samples.
uint64_t load_all(mp4_process_context_t& context, std::vector<uint8_t> const& bytes) {
  buckets_ptr_t list = buckets_create();
  buckets_push_back(list.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  orvex::mp4_scanner_t const scanner(context, std::move(list));
  buckets_ptr_t const box = scanner.read_box(scanner.moov_);
  orvex::moov_i const moov(box.get());
  uint64_t samples = 0;
  for (auto it = moov.trak_; it != moov.end(); it = moov.next(it, orvex::fourcc("trak"))) {
    uint32_t const id = orvex::tkhd_i(*orvex::trak_i(*it).tkhd_).get_track_id();
    orvex::time_range_t span(0, UINT64_MAX);
    samples += orvex::load_samples(context, scanner, id, orvex::url_t(), span).fragment_samples_.size();
  }
  return samples;
}

void measure(char const* name, std::string const& path) {
  mp4_process_context_t context;
  process_context_init(&context, nullptr);
  context.verbose_ = 0;
  std::vector<uint8_t> const bytes = read_file(path);
  uint64_t samples = load_all(context, bytes);  // warm
  int const runs = 5;
  auto const start = clock_type::now();
  for (int i = 0; i != runs; ++i) samples = load_all(context, bytes);
  double const ours = seconds_since(start) / runs;
  process_context_exit(&context);

  auto const probe_start = clock_type::now();
  std::string const command = "ffprobe -v error -show_packets -of compact '" + path + "' > /dev/null";
  int const status = std::system(command.c_str());
  double const probe = seconds_since(probe_start);

  std::printf("%-12s %9llu samples  %8.3f ms  %6.1f ns/sample", name, static_cast<unsigned long long>(samples),
              ours * 1e3, ours * 1e9 / static_cast<double>(samples));
  if (status == 0) std::printf("  ffprobe %8.1f ms  ratio %6.1f", probe * 1e3, probe / ours);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path const folder =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(argv[0]).parent_path();
  std::string const clip = std::string(ORVEX_FIXTURES_DIR) + "/av_progressive.mp4";
  std::string const progressive = (folder / "two_hours.mp4").string();
  std::string const fragmented = (folder / "two_hours_fragmented.mp4").string();
  std::string const ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop 1799 -i '" + clip +
                             "' -map 0 -c copy ";
  if (!std::filesystem::exists(progressive) && std::system((ffmpeg + "'" + progressive + "'").c_str()) != 0) return 1;
  if (!std::filesystem::exists(fragmented) &&
      std::system((ffmpeg + "-movflags +frag_keyframe+empty_moov+default_base_moof '" + fragmented + "'").c_str()) != 0) {
    return 1;
  }
  measure("progressive", progressive);
  measure("fragmented", fragmented);
  return 0;
}
