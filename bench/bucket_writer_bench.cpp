// Small writes through the bucket writer, against memcpy into a vector.
// The box serialisers emit fields of 1 to 8 bytes; the writer must not
// cost much more than the copy itself.
//
//   build/bench/bucket_writer_bench [--benchmark_filter=...]
#include "bucket_writer.hpp"
#include "output_bucket.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int64_t bytes_per_run = 1 << 20;

// Fields of `width` bytes through write_bytes until 1 MiB has been written.
void bm_bucket_writer_write_bytes(benchmark::State& state) {
  std::size_t const width = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> const field(width, 0x5A);
  for (auto _ : state) {
    buckets_ptr_t list = buckets_create();
    orvex::bucket_writer writer(list.get(), 65536);
    for (int64_t n = 0; n < bytes_per_run; n += static_cast<int64_t>(width)) {
      writer.write_bytes(field.data(), field.data() + width);
    }
    benchmark::DoNotOptimize(list.get());
  }
  state.SetBytesProcessed(state.iterations() * bytes_per_run);
  state.SetItemsProcessed(state.iterations() * (bytes_per_run / static_cast<int64_t>(width)));
}

void bm_bucket_writer_put(benchmark::State& state) {
  for (auto _ : state) {
    buckets_ptr_t list = buckets_create();
    orvex::bucket_writer writer(list.get(), 65536);
    for (int64_t n = 0; n < bytes_per_run; ++n) writer.put(static_cast<uint8_t>(n));
    benchmark::DoNotOptimize(list.get());
  }
  state.SetBytesProcessed(state.iterations() * bytes_per_run);
  state.SetItemsProcessed(state.iterations() * bytes_per_run);
}

// The floor: the same fields copied into a vector of the final size.
void bm_memcpy(benchmark::State& state) {
  std::size_t const width = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> const field(width, 0x5A);
  std::vector<uint8_t> out(bytes_per_run + width);
  for (auto _ : state) {
    uint8_t* p = out.data();
    for (int64_t n = 0; n < bytes_per_run; n += static_cast<int64_t>(width)) {
      std::memcpy(p, field.data(), width);
      p += width;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes_per_run);
  state.SetItemsProcessed(state.iterations() * (bytes_per_run / static_cast<int64_t>(width)));
}

}  // namespace

BENCHMARK(bm_bucket_writer_write_bytes)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(32);
BENCHMARK(bm_bucket_writer_put);
BENCHMARK(bm_memcpy)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(32);
BENCHMARK_MAIN();
