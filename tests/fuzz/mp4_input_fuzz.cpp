// libFuzzer harness over a whole input file: its bytes are scanned, every
// track of its movie box is loaded (samples, edit list, fragments found
// through mfra, sidx or the boxes) and the samples' bytes are gathered; the
// same bytes are then cut into chunks by the chunk stream, delivered in small
// pieces, and every chunk is scanned and loaded in turn; last, every track
// is read through the streaming source a POSTed body is read with (the
// first chunk loaded whole, later ones against its movie box), and through
// the file's load a few records a page, and as a GET's stream that jumps by
// the file's index (or to any offset). Library errors are the expected
// answer to bad input; a crash, a sanitizer report, a hang or a huge
// allocation is a fault.
#include "mp4_chunk_stream.hpp"
#include "mp4_sample_source.hpp"
#include "fuzz_support.hpp"
#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_io.hpp"
#include "mp4_process_context.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_uri.hpp"
#include "output_bucket.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace orvex;
using namespace orvex_fuzz;

namespace {

// The bytes delivered in pieces of a size the input picks.
struct pieces_reader_t : bucket_stream_reader_t {
  pieces_reader_t(uint8_t const* data, std::size_t size, uint64_t piece)
      : data_(data), size_(size), piece_(piece) {}
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    uint64_t const n = std::min({capacity, piece_, uint64_t{size_ - position_}});
    if (n) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
  }
  uint8_t const* data_;
  std::size_t size_;
  uint64_t piece_;
  std::size_t position_ = 0;
};

// Every track of the scanned input loaded, with its samples' bytes.
void load_all(mp4_process_context_t& context, buckets_ptr_t input) {
  mp4_scanner_t const scanner(context, std::move(input));
  if (scanner.moov_ == scanner.end()) return;
  buckets_ptr_t const box = scanner.read_box(scanner.moov_);
  moov_i const moov(box.get());
  std::vector<uint32_t> ids;
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak"))) {
    guarded([&] { ids.push_back(tkhd_i(*trak_i(*it).tkhd_).get_track_id()); });
  }
  url_t const url = create_url("http://127.0.0.1/input.mp4");
  for (uint32_t id : ids) {
    for (time_range_t span : {time_range_t(0, UINT64_MAX), time_range_t(1000, 5000)}) {
      guarded([&] {
        sample_table_t const table = load_samples(context, scanner, id, url, span);
        fragment_samples_t const& samples = table.fragment_samples_;
        for (sample_t const& sample : samples) sink = sink + sample.size_ + sample.dts_;
        sink = sink + buckets_size(samples.data_.get());
      });
    }
  }
}

buckets_ptr_t list_of(uint8_t const* data, std::size_t size) {
  buckets_ptr_t list = buckets_create();
  buckets_push_back(list.get(), bucket_heap_create(data, size).release());
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  context_t context;
  mp4_process_context_t& c = context.context_;
  guarded([&] { load_all(c, list_of(data, size)); });
  guarded([&] {
    uint64_t const piece = size == 0 ? 1 : 1 + data[size - 1] % 64 * 64;
    mp4_chunk_stream_t stream(c, buckets_stream_create(std::make_unique<pieces_reader_t>(data, size, piece)));
    while (buckets_ptr_t chunk = stream.read()) guarded([&] { load_all(c, std::move(chunk)); });
  });
  for (uint32_t id : {1u, 2u}) {
    guarded([&] {
      sample_source_ptr_t const source = create_streaming_buckets_source(c, list_of(data, size), id);
      while (optional<full_sample_t> sample = source->read_sample()) sink = sink + sample->duration_;
    });
    // A GET's stream of the file jumped by its index toward a time the
    // input picks.
    guarded([&] {
      auto scanner = std::make_unique<mp4_scanner_t>(c, list_of(data, size), mp4_scanner_t::trailer_t::hint);
      uint64_t const time = size < 2 ? 0 : uint64_t{data[1]} << (data[0] % 24);
      sample_source_ptr_t const source = create_streaming_buckets_source(
          c, list_of(data, size), id, scanned_fragment_index(c, std::move(scanner), id));
      source->skip_toward(time);
      while (optional<full_sample_t> sample = source->read_sample()) sink = sink + sample->duration_;
    });
    // A stream skipped to an offset anywhere, where the input picks.
    guarded([&] {
      if (size == 0 || data[size - 1] % 4 != 0) return;
      mp4_chunk_stream_t stream(c, list_of(data, size));
      if (!stream.read()) return;
      if (stream.skip_to(uint64_t{data[0]} * 257 % (size + 1))) {
        while (buckets_ptr_t chunk = stream.read()) sink = sink + buckets_size(chunk.get());
      }
    });
    // The file's load a few records a page (the input picks how few).
    guarded([&] {
      std::size_t const page = size == 0 ? 1 : 1 + data[0] % 8;
      paged_table_t table = load_samples_paged(c, std::make_unique<mp4_scanner_t const>(c, list_of(data, size)), id,
                                               url_t(), page);
      sample_source_ptr_t const source = table.rest_ ? create_paged_samples_source(c, std::move(table))
                                                     : create_fragment_samples_source(std::move(table.first_));
      while (optional<full_sample_t> sample = source->read_sample()) sink = sink + sample->duration_ + sample->cto_;
    });
  }
  return 0;
}
