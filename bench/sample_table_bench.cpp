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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Loads every track once; returns the number of samples. The input list is
// shared, not copied, so that only the loading is timed.
uint64_t load_all(mp4_process_context_t& context, buckets_t const* input) {
  orvex::mp4_scanner_t const scanner(context, buckets_clone(input));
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

// The bound for any walk of the tables: reading the bytes of the boxes that
// hold them (the movie box and every movie fragment box) once, warm, as a
// sum of their words so that the reads cannot be left out.
double table_read_seconds(mp4_process_context_t& context, buckets_t* input, uint64_t& table_size) {
  orvex::mp4_scanner_t const scanner(context, buckets_clone(input));
  uint8_t const* const data = orvex::buckets_flatten(input);
  std::vector<std::pair<uint64_t, uint64_t>> boxes;
  table_size = 0;
  for (auto it = scanner.begin(); it != scanner.end(); ++it) {
    if (it->type_ != orvex::fourcc("moov") && it->type_ != orvex::fourcc("moof")) continue;
    boxes.emplace_back(it.offset_, it->size_);
    table_size += it->size_;
  }
  double best = 1e9;
  uint64_t sum = 0;
  for (int run = 0; run != 50; ++run) {
    auto const start = clock_type::now();
    for (auto const& [offset, size] : boxes) {
      for (uint64_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + offset + i, 8);
        sum += word;
      }
    }
    best = std::min(best, seconds_since(start));
  }
  volatile uint64_t sink = sum;
  (void)sink;
  return best;
}

void measure(char const* name, std::string const& path) {
  mp4_process_context_t context;
  process_context_init(&context, nullptr);
  context.verbose_ = 0;
  std::vector<uint8_t> const bytes = read_file(path);
  buckets_ptr_t input = buckets_create();
  buckets_push_back(input.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  uint64_t samples = load_all(context, input.get());  // warm
  // The best of several runs: other work on the machine only ever adds time.
  double ours = 1e9;
  for (int run = 0; run != 7; ++run) {
    auto const start = clock_type::now();
    samples = load_all(context, input.get());
    ours = std::min(ours, seconds_since(start));
  }
  uint64_t table_size = 0;
  double const bound = table_read_seconds(context, input.get(), table_size);
  process_context_exit(&context);

  auto const probe_start = clock_type::now();
  std::string const command = "ffprobe -v error -show_packets -of compact '" + path + "' > /dev/null";
  int const status = std::system(command.c_str());
  double const probe = seconds_since(probe_start);

  std::printf("%-12s %7llu samples %8.3f ms %6.1f ns/sample  tables %5.2f MB read %6.3f ms (x%5.1f)", name,
              static_cast<unsigned long long>(samples), ours * 1e3, ours * 1e9 / static_cast<double>(samples),
              static_cast<double>(table_size) / 1e6, bound * 1e3, ours / bound);
  if (status == 0) std::printf("  ffprobe %7.1f ms ratio %6.1f", probe * 1e3, probe / ours);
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
