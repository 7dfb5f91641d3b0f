// One movie fragment in memory (`chunk_t`) built from a track and its
// fragment samples, its serialisation, and the initialisation segment of a
// track. Sample bytes are spliced, never copied.
#pragma once

#include "bucket_writer.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_io.hpp"
#include "mp4_optional.hpp"
#include "mp4_writer.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvex {

struct chunk_t {
  chunk_t();
  chunk_t(chunk_t&&) noexcept = default;
  chunk_t& operator=(chunk_t&&) noexcept = default;

  optional<ftyp_t> styp_;          // carried over (iso6), not written
  std::vector<prft_t> prfts_;      // written before the moof (iso6)
  std::vector<emsg_t> emsgs_;      // written first (iso6)
  std::shared_ptr<sidx_t> sidx_;   // written before the prfts when present
  moof_t moof_;
  buckets_ptr_t mdat_;             // data of the self-contained runs, in traf order
};

// One traf per run of samples with one sample description.
chunk_t create_chunk(ftyp_t const& mp4_writer, trak_t const& trak, fragment_samples_t samples);
// Fills a traf from a run with one sample description index; the bytes of
// self-contained data go to `mdat`.
void add_samples(traf_t& traf, trak_t const& trak, fragment_samples_t samples,
                 ftyp_t const& mp4_writer, bucket_writer& mdat);
// The run as one trun of a traf whose data lies in the mdat.
void add_samples_self(traf_t& traf, fragment_samples_t::const_iterator first,
                      fragment_samples_t::const_iterator last, fragment_samples_t const& samples,
                      ftyp_t const& mp4_writer);
// [emsg][sidx][prft] moof mdat; a chunk of 2 GiB or more is refused.
void write_chunk(chunk_t chunk, ftyp_t const& mp4_writer, bucket_writer& writer);
// ftyp, the padding free box and a moov of the one track with durations 0
// and its trex.
void write_init_segment(ftyp_t const& mp4_writer, bucket_writer& writer, trak_t trak,
                        uint64_t fragment_duration);

}  // namespace orvex
