/*
 * Wraps a fragment stream with one bucket writer over a single bucket list. Each call resets the
 * writer, writes the init segment or one chunk into the list, and splits exactly the bytes written
 * off into a list of their own, so none stay for the next call. All output is written under an
 * iso6 major brand.
 */
#include "mp4_fragment_serializer.hpp"

#include "mp4_error.hpp"
#include "mp4_fragment.hpp"
#include "mp4_io.hpp"

namespace orvex {

namespace {

sample_source_ptr_t checked(sample_source_ptr_t source) {
  ORVEX_CHECK_IN(source, "orvex::fragment_serializer_t::fragment_serializer_t");
  return source;
}

ftyp_t iso6() {
  ftyp_t ftyp;
  ftyp.set_major_brand(fourcc("iso6"), 0);
  return ftyp;
}

}  // namespace

fragment_serializer_t::fragment_serializer_t(sample_source_ptr_t source, frac64_t target_duration)
    : fragment_stream_(checked(std::move(source)), target_duration),
      buckets_(buckets_create()),
      writer_(buckets_.get(), 65536),
      mp4_writer_(iso6()) {}

buckets_ptr_t fragment_serializer_t::take_written() {
  return buckets_split(buckets_.get(), writer_.bytes_written());
}

buckets_ptr_t fragment_serializer_t::init_segment() {
  writer_.reset();
  write_init_segment(mp4_writer_, writer_, fragment_stream_.trak_, UINT64_MAX);
  return take_written();
}

buckets_ptr_t fragment_serializer_t::next_fragment() {
  fragment_samples_t fragment = fragment_stream_.next_fragment();
  // An empty fragment marks the end; the writer is left untouched.
  if (fragment.empty()) return nullptr;
  writer_.reset();
  write_chunk(create_chunk(mp4_writer_, fragment_stream_.trak_, std::move(fragment)), mp4_writer_,
              writer_);
  return take_written();
}

}  // namespace orvex
