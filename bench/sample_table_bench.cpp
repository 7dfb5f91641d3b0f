// Loading the sample table of a 2-hour file, progressive and fragmented,
// from memory: the time per sample, and the ratio to ffprobe -show_packets
// on the same file. The files are made once (ffmpeg, by looping a small
// clip without re-encoding) in the folder given, or next to the program.
// Beside the load (load_samples for every track, records built and freed),
// a walk of every sample through the views alone; both are set against the
// time to read the table boxes (moov and every moof) once, warm. Each figure
// is the best of seven runs.
//
//   build/bench/sample_table_bench [folder]
//
// RelWithDebInfo, 8-core machine under a load of about 7, 520,200 samples
// (two tracks) per file; ranges over three runs:
//
//                      progressive               fragmented
//   before  loaded     69-74 ms, 133-142 ns      110-119 ms, 211-229 ns
//           walked     1.72-1.75 ms (x7-8)       13.1-13.9 ms (x12-13)
//           ffprobe    31-33 times slower        19-21 times slower
//   after   loaded     20-21 ms, 38-41 ns        27-33 ms, 52-63 ns
//           walked     1.44-1.50 ms (x7)         2.8-3.1 ms (x2.7)
//           ffprobe    107-115 times slower      69-84 times slower
//
// Reading the tables once takes 0.2 ms (progressive, one 5.6 MB moov) and
// 1.1 ms (fragmented, 4.6 MB of moof boxes spread over the file). A load
// stays far above that: it writes a 56-byte record per sample (29 MB for
// both tracks, in fresh pages) and one bucket per contiguous byte range
// (360,000 for the progressive file, one sample or two per chunk), and
// frees them again. With the record at 56 bytes (was 80; the sub-sample
// list one shared pointer), three alternating runs each: progressive
// 33-34 ns/sample (was 35-40), fragmented 38-39 ns (was 46-50).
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

// The input scanned, its movie box read, and its tracks. The input list is
// shared, not copied, so that only the loading is timed.
struct scanned_t {
  scanned_t(mp4_process_context_t& context, buckets_t const* input)
      : scanner(context, buckets_clone(input)), box(scanner.read_box(scanner.moov_)), moov(box.get()) {}
  template <typename F>
  void for_each_trak(F&& f) const {
    for (auto it = moov.trak_; it != moov.end(); it = moov.next(it, orvex::fourcc("trak"))) f(orvex::trak_i(*it));
  }
  orvex::mp4_scanner_t const scanner;
  buckets_ptr_t const box;
  orvex::moov_i const moov;
};

// Loads every track once; returns the number of samples.
uint64_t load_all(mp4_process_context_t& context, buckets_t const* input) {
  scanned_t const scanned(context, input);
  uint64_t samples = 0;
  scanned.for_each_trak([&](orvex::trak_i const& trak) {
    uint32_t const id = orvex::tkhd_i(*trak.tkhd_).get_track_id();
    orvex::time_range_t span(0, UINT64_MAX);
    samples += orvex::load_samples(context, scanned.scanner, id, orvex::url_t(), span).fragment_samples_.size();
  });
  return samples;
}

// Every sample's decode time, size and position read through the views
// alone, without building records: the movie box's tables, then the track
// runs of every movie fragment. Returns a sum of the values read.
uint64_t walk_views(mp4_process_context_t& context, buckets_t const* input) {
  scanned_t const scanned(context, input);
  uint64_t sum = 0;
  scanned.for_each_trak([&](orvex::trak_i const& trak) {
    orvex::stbl_i const stbl(*orvex::minf_i(*orvex::mdia_i(*trak.mdia_).minf_).stbl_);
    if (stbl.stts_ == stbl.end() || stbl.stsz_ == stbl.end()) return;
    orvex::stsz_i const stsz(*stbl.stsz_);
    orvex::stsc_i const stsc(*stbl.stsc_);
    orvex::stco_i const stco(*stbl.stco_);
    orvex::samples_time_t::const_iterator time(orvex::stts_i(*stbl.stts_), 0, 0);
    uint32_t sample = 0;
    for (uint64_t k = 0; k != stsc.size(); ++k) {
      orvex::stsc_i::entry_t const entry = stsc[k];
      uint64_t const last_chunk = k + 1 != stsc.size() ? stsc[k + 1].first_chunk_ - 1 : stco.size();
      for (uint64_t chunk = entry.first_chunk_ - 1; chunk != last_chunk && sample != stsz.size(); ++chunk) {
        uint64_t pos = stco[static_cast<uint32_t>(chunk)];
        for (uint32_t i = 0; i != entry.samples_per_chunk_ && sample != stsz.size(); ++i, ++sample, ++time) {
          uint32_t const size = stsz[sample];
          sum += time.get_dts() + size + pos;
          pos += size;
        }
      }
    }
  });
  orvex::mp4_scanner_t const& scanner = scanned.scanner;
  for (auto it = scanner.moof_; it != scanner.end(); ++it) {
    if (it->type_ != orvex::fourcc("moof")) continue;
    buckets_ptr_t const moof_box = scanner.read_box(it);
    orvex::moof_i const moof(moof_box.get());
    for (auto t = moof.traf_; t != moof.end(); t = moof.next(t, orvex::fourcc("traf"))) {
      orvex::traf_i const traf(*t);
      for (auto r = traf.trun_; r != traf.end(); r = traf.next(r, orvex::fourcc("trun"))) {
        orvex::trun_i const trun(*r);
        bool const durations = trun.has(0x100);
        bool const sizes = trun.has(0x200);
        for (uint32_t i = 0; i != trun.size(); ++i) {
          sum += (durations ? trun.get_sample_duration(i) : 0) + (sizes ? trun.get_sample_size(i) : 0);
        }
      }
    }
  }
  return sum;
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
  double walk = 1e9;
  uint64_t walked = 0;
  for (int run = 0; run != 7; ++run) {
    auto const start = clock_type::now();
    walked += walk_views(context, input.get());
    walk = std::min(walk, seconds_since(start));
  }
  volatile uint64_t sink = walked;
  (void)sink;
  uint64_t table_size = 0;
  double const bound = table_read_seconds(context, input.get(), table_size);
  process_context_exit(&context);

  auto const probe_start = clock_type::now();
  std::string const command = "ffprobe -v error -show_packets -of compact '" + path + "' > /dev/null";
  int const status = std::system(command.c_str());
  double const probe = seconds_since(probe_start);

  std::printf("%-12s %7llu samples: loaded %7.3f ms %5.1f ns/sample (x%5.1f)  views walked %6.3f ms (x%4.1f)"
              "  tables %4.2f MB read %5.3f ms",
              name, static_cast<unsigned long long>(samples), ours * 1e3, ours * 1e9 / static_cast<double>(samples),
              ours / bound, walk * 1e3, walk / bound, static_cast<double>(table_size) / 1e6, bound * 1e3);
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
