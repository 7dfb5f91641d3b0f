// A reference made from video_only.mp4's movie box (its one AVC track) with
// the track changed by a test: its sample tables, its descriptions.
#pragma once

#include "mp4_handler_io_cache.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_writer.hpp"
#include "output_bucket_url.hpp"
#include "request_context.hpp"

#include <functional>
#include <string>
#include <vector>

namespace orvex_test {

// The ftyp and movie box bytes with the track as `change` leaves it, then
// `after`; `fragmented` declares fragments (a trex of the track's).
inline std::vector<uint8_t> video_only_with(std::function<void(orvex::trak_t&)> const& change,
                                            std::vector<uint8_t> const& after = {}, bool fragmented = false) {
  using namespace orvex;
  request_context_t read;
  url_t const source = create_url_from_path(ORVEX_FIXTURES_DIR "/video_only.mp4");
  mp4_scanner_t const scanner(read.context_, buckets_file_create(read.context_, source, 0, UINT64_MAX));
  buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
  moov_t movie(0);
  movie.mvhd_.next_track_id_ = 2;
  movie.traks_.emplace_back(moov_i(moov_box.get()).find_trak(1));
  trak_t& trak = movie.traks_.back();
  movie.mvhd_.timescale_ = trak.mdia_.mdhd_.timescale_;
  change(trak);
  if (fragmented) movie.mvex_.trex_.emplace_back(1);
  ftyp_t brands;
  std::vector<uint8_t> bytes(ftyp_size(brands, false) + moov_size(brands, movie));
  memory_writer writer(bytes.data(), bytes.size());
  ftyp_write(brands, writer, false);
  moov_write(brands, movie, writer);
  bytes.insert(bytes.end(), after.begin(), after.end());
  return bytes;
}

}  // namespace orvex_test
