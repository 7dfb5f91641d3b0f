// One GET's scan and load of a track, as the module makes them: the time,
// the peak resident memory of the process, the samples loaded and, for a
// remote input, the reads the handler made. bench/scan_walk_bench.sh runs it
// over the hostile inputs it makes, from a file and over HTTP.
//
//   build/bench/scan_walk_bench URL-or-path [track]
#include "mp4_fragment_reader.hpp"
#include "mp4_handler_io.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_process_context.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "output_bucket_url.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL-or-path [track]\n", argv[0]);
    return 2;
  }
  std::string const input = argv[1];
  uint32_t const track_id = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1;
  mp4_process_context_t context;
  process_context_init(&context, nullptr);
  context.verbose_ = 2;  // warnings reach the standard error stream
  orvex::url_t const url = input.find("://") == std::string::npos ? orvex::create_url_from_path(input)
                                                                   : orvex::url_t(input);
  auto const start = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    orvex::mp4_scanner_t const scanner(context, orvex::buckets_file_create(context, url, 0, UINT64_MAX));
    orvex::time_range_t span(0, UINT64_MAX);
    orvex::sample_table_t const table = orvex::load_samples(context, scanner, track_id, url, span);
    outcome = std::to_string(table.fragment_samples_.size()) + " samples";
  } catch (std::exception const& e) {
    outcome = std::string("refused: ") + e.what();
  }
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string reads;
  orvex_handler_io_t* const handler = orvex::get_handler_io(*context.handler_io_cache_, url);
  handler->get_property("total_reads", reads);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: %.2f s, peak %ld MB, %s reads; %s\n", input.c_str(), seconds, usage.ru_maxrss / 1024,
              reads.c_str(), outcome.c_str());
  process_context_exit(&context);
  return 0;
}
