// Chunks built from hand-made fragment samples: the layout decisions of the
// fragment writer, brand by brand, and its limits.
#include "mp4_fragment.hpp"

#include "bucket_test_util.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_uri.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

using namespace orvex;
using namespace orvex_test;

namespace {

// A video track with two descriptions: 1 self-contained, 2 external.
trak_t test_track() {
  trak_t trak(0, fourcc("vide"));
  trak.tkhd_.track_id_ = 1;
  trak.mdia_.mdhd_.timescale_ = 1000;
  dref_t& dref = trak.mdia_.minf_.dref_;
  // The default table is cleared so the dref holds exactly these two entries in order; a
  // description's data_reference_index_ counts from 1 into it, so index 2 picks the URL entry.
  dref.table_.clear();
  dref.table_.push_back(data_entry_t());
  dref.table_.push_back(data_entry_t(url_t("http://example.com/media.mp4")));
  auto& entries = trak.mdia_.minf_.stbl_.stsd_.sample_entries_;
  // Both entries are the same apart from the reference set below, so the tests isolate what the
  // data reference changes.
  entries.push_back(create_sample_entry(fourcc("vide"), fourcc("jpeg")));
  entries.push_back(create_sample_entry(fourcc("vide"), fourcc("jpeg")));
  entries[1]->data_reference_index_ = 2;
  return trak;
}

// index is the sample description index counted from 1; pos is the sample's byte offset in its
// data reference, which the external runs below turn into base_data_offset_ and trun data offsets;
// cto is the composition offset in ticks.
struct spec_t {
  uint32_t index;
  uint64_t pos;
  uint32_t size;
  bool sync = true;
  int32_t cto = 0;
};

// Fragment samples of 100 ticks each from decode time 1000; the data list
// holds the bytes of the samples in order (value: sample number).
fragment_samples_t samples_of(std::vector<spec_t> const& specs) {
  std::vector<sample_t> samples;
  buckets_ptr_t data = buckets_create();
  // Decode times run 1000, 1100, 1200 and so on, so a test's third sample starts at 1200.
  uint64_t dts = 1000;
  for (std::size_t i = 0; i != specs.size(); ++i) {
    sample_t s;
    s.dts_ = dts;
    s.duration_ = 100;
    s.cto_ = specs[i].cto;
    s.sample_description_index_ = specs[i].index;
    s.pos_ = specs[i].pos;
    s.size_ = specs[i].size;
    s.flags_ = specs[i].sync ? SAMPLE_FLAGS_I : SAMPLE_FLAGS_P;
    samples.push_back(s);
    dts += 100;
    // Bytes are pushed for external samples too; the mdat checks show the writer keeps only the
    // self-contained ones.
    std::vector<uint8_t> const bytes(specs[i].size, static_cast<uint8_t>(i));
    push(data.get(), bucket_heap_create(bytes.data(), bytes.size()));
  }
  // The fragment's start of 1000 matches the first sample's decode time.
  return fragment_samples_t(1000, std::move(samples), std::move(data), buckets_create());
}

// Only compatible brands are filled. Each string's first four bytes are read big-endian as a
// fourcc, so every entry needs at least four characters.
ftyp_t brands(std::initializer_list<char const*> list) {
  ftyp_t ftyp;
  for (char const* b : list) ftyp.compatible_brands_.push_back(read_32(reinterpret_cast<uint8_t const*>(b)));
  return ftyp;
}

// Writes the chunk into a fresh list and returns its bytes, so the moof is the first byte of the
// result.
std::vector<uint8_t> write(chunk_t chunk, ftyp_t const& b) {
  buckets_ptr_t out = buckets_create();
  bucket_writer writer(out.get(), 0);
  write_chunk(std::move(chunk), b, writer);
  return contents(out.get());
}

// Lists only top-level boxes, in file order, such as moof then mdat for a plain chunk.
std::vector<std::string> top_types(std::vector<uint8_t> const& bytes) {
  std::vector<std::string> types;
  box_reader const r(bytes.data(), bytes.size());
  for (auto it = r.begin(); it != r.end(); ++it) types.push_back(fourcc_to_string(box_type(*it)));
  return types;
}

// The default timescale of 1000 matches test_track's mdhd, which create_chunk requires.
emsg_t event(uint64_t time, uint32_t timescale = 1000) {
  emsg_t e;
  e.scheme_id_uri_ = "urn:x";
  e.timescale_ = timescale;
  e.presentation_time_ = time;
  e.event_duration_ = 10;
  return e;
}

}  // namespace

TEST(fragment_writer, runs_of_two_descriptions) {
  trak_t const trak = test_track();
  ftyp_t const iso6 = brands({"iso6"});
  // Samples 1 and 2 use description 1 (10 + 20 bytes); 3 to 5 use description 2 at 500, 530 and
  // 900. 500 + 30 = 530 continues the first run and 900 does not, so the external traf gets two
  // truns, and the last sample's cto of -100 is what forces version 1.
  chunk_t chunk = create_chunk(iso6, trak, samples_of({{1, 0, 10}, {1, 0, 20}, {2, 500, 30}, {2, 530, 5},
                                                      {2, 900, 7, false, -100}}));
  ASSERT_EQ(chunk.moof_.trafs_.size(), 2u);
  traf_t const& self = *chunk.moof_.trafs_[0];
  traf_t const& external = *chunk.moof_.trafs_[1];
  // The self-contained traf addresses its data from the moof and carries no explicit base offset.
  EXPECT_EQ(self.tfhd_.flags_ & (TFHD_DEFAULT_BASE_IS_MOOF | TFHD_BASE_DATA_OFFSET), TFHD_DEFAULT_BASE_IS_MOOF);
  EXPECT_EQ(external.tfhd_.flags_ & TFHD_BASE_DATA_OFFSET, TFHD_BASE_DATA_OFFSET);
  // The base offset is the first external sample's position.
  EXPECT_EQ(external.tfhd_.base_data_offset_, 500u);
  // One trun per contiguous stretch of external data; the negative offset
  // makes the second version 1.
  ASSERT_EQ(external.truns_.size(), 2u);
  // The second run starts at 900, so its offset from the base is 900 - 500 = 400.
  EXPECT_EQ(external.truns_[1].data_offset_, 400);
  EXPECT_EQ(external.truns_[1].version_, 1);
  // The external traf starts at the third sample: 1000 + 2 × 100 = 1200.
  EXPECT_EQ(external.base_media_decode_time_, 1200u);
  // Only the self-contained run's bytes are in the mdat.
  EXPECT_EQ(buckets_size(chunk.mdat_.get()), 30u);

  std::vector<uint8_t> const bytes = write(std::move(chunk), iso6);
  EXPECT_EQ(top_types(bytes), (std::vector<std::string>{"moof", "mdat"}));
  moof_i const moof(box_t{bytes.data(), read_32(bytes.data())});
  // The mfhd payload begins with the version-and-flags word, so the sequence number is the 32 bits
  // after it.
  EXPECT_EQ(read_32((*moof.mfhd_).get_payload_data() + 4), 0u);  // sequence number 0
  traf_i const first(*moof.traf_);
  trun_i const trun(*first.trun_);
  uint64_t const moof_size = read_32(bytes.data());
  // The offset counts from the moof's first byte, past the moof and the mdat's 8-byte header.
  EXPECT_EQ(static_cast<uint64_t>(trun.get_data_offset()), moof_size + 8);
  // The data offset points at the first sample's bytes.
  EXPECT_EQ(bytes[moof_size + 8], 0);
  // Sample 0's 10 bytes hold 0, so sample 1's first byte, 1, comes 10 bytes later.
  EXPECT_EQ(bytes[moof_size + 8 + 10], 1);
  EXPECT_EQ(bytes.size(), moof_size + 8 + 30);
}

TEST(fragment_writer, second_run_offset_follows_the_first) {
  trak_t trak = test_track();
  // With description 2 on the self-contained reference, both trafs put their samples in the one
  // mdat, one after the other.
  trak.mdia_.minf_.stbl_.stsd_.sample_entries_[1]->data_reference_index_ = 1;
  ftyp_t const iso6 = brands({"iso6"});
  std::vector<uint8_t> const bytes =
      write(create_chunk(iso6, trak, samples_of({{1, 0, 10}, {1, 0, 20}, {2, 0, 30}})), iso6);
  moof_i const moof(box_t{bytes.data(), read_32(bytes.data())});
  traf_i const a(*moof.traf_);
  traf_i const b(*moof.next(moof.traf_, fourcc("traf")));
  // Description 1's samples take 10 + 20 = 30 bytes, so the second traf's run begins right after
  // them.
  EXPECT_EQ(trun_i(*b.trun_).get_data_offset(), trun_i(*a.trun_).get_data_offset() + 30);
  // Offsets count from the moof, which is at 0 here, and sample 2's bytes hold the value 2.
  EXPECT_EQ(bytes[trun_i(*b.trun_).get_data_offset()], 2);
}

TEST(fragment_writer, events_reference_times_and_segment_types_by_brand) {
  trak_t const trak = test_track();
  auto const fragment = [] {
    fragment_samples_t f = samples_of({{1, 0, 10}});
    // Events at 999, 1000 and 1500 ticks against a fragment starting at 1000 in the same
    // timescale.
    f.emsgs_ = {event(999), event(1000), event(1500)};
    prft_t p;
    p.reference_track_id_ = 1;
    f.prfts_ = {p};
    f.styp_ = ftyp_t();
    return f;
  };
  chunk_t with_iso6 = create_chunk(brands({"iso6"}), trak, fragment());
  EXPECT_TRUE(with_iso6.styp_.has_value());
  // The event before the fragment's decode time is dropped when written.
  EXPECT_EQ(top_types(write(std::move(with_iso6), brands({"iso6"}))),
            (std::vector<std::string>{"emsg", "emsg", "prft", "moof", "mdat"}));
  // Without compatible brands create_chunk drops the segment type, the events and the prft.
  chunk_t const plain = create_chunk(brands({}), trak, fragment());
  EXPECT_FALSE(plain.styp_.has_value());
  EXPECT_TRUE(plain.emsgs_.empty() && plain.prfts_.empty());

  fragment_samples_t other_timescale = samples_of({{1, 0, 10}});
  other_timescale.emsgs_ = {event(1000, 90000)};
  // An event in another timescale than the track's is refused rather than converted.
  expect_check_failure([&] { create_chunk(brands({}), trak, std::move(other_timescale)); },
                       "emsg.timescale_ == trak.mdia_.mdhd_.timescale_", "orvex::create_chunk");
  chunk_t no_traf;
  // A default chunk has no traf, which write_chunk refuses even with events to write.
  no_traf.emsgs_ = {event(0)};
  expect_check_failure([&] { write(std::move(no_traf), brands({"iso6"})); }, "moof.trafs_.size() >= 1",
                       "orvex::write_chunk");
}

TEST(fragment_writer, other_brand_branches) {
  trak_t const trak = test_track();
  chunk_t const ccff = create_chunk(brands({"ccff"}), trak, samples_of({{1, 0, 1}, {1, 0, 1, false}}));
  // Under ccff the traf gets a per-sample trik table, its trun is version 1 though no offset is
  // negative, and default-base-is-moof stays off.
  traf_t const& t = *ccff.moof_.trafs_[0];
  EXPECT_EQ(t.trik_, (std::vector<uint8_t>{0x41, 0x00}));
  EXPECT_EQ(t.truns_[0].version_, 1);
  EXPECT_EQ(t.tfhd_.flags_ & TFHD_DEFAULT_BASE_IS_MOOF, 0u);

  // Under isml the traf carries a tfxd with the fragment's start, 1000, and its duration, 2 × 100
  // = 200.
  chunk_t const isml = create_chunk(brands({"isml"}), trak, samples_of({{1, 0, 1}, {1, 0, 1}}));
  traf_t const& x = *isml.moof_.trafs_[0];
  EXPECT_TRUE(x.has_tfxd_);
  EXPECT_EQ(x.tfxd_.absolute_time_, 1000u);
  EXPECT_EQ(x.tfxd_.duration_, 200u);

  // A fragment without samples: one traf, no trun, duration-is-empty.
  chunk_t const empty = create_chunk(brands({"iso6"}), trak, fragment_samples_t(5000));
  ASSERT_EQ(empty.moof_.trafs_.size(), 1u);
  EXPECT_TRUE(empty.moof_.trafs_[0]->truns_.empty());
  // In tfhd flags, 0x010000 is duration-is-empty and 0x000008 is default-sample-duration-present.
  EXPECT_EQ(empty.moof_.trafs_[0]->tfhd_.flags_ & 0x010008u, 0x010008u);
}

// The mdat header grows to 16 bytes past 4 GiB - 9 bytes of payload, and a
// fragment of 2 GiB or more is refused either way. The payload is a range
// of a resource nobody reads.
TEST(fragment_writer, oversized_fragments) {
  request_context_t request;
  url_only_handler_t handler(&request.context_, "http://example.com/big");
  // 0xFFFFFFF7 + 8 is exactly 0xFFFFFFFF, the largest 32-bit size; 0xFFFFFFF8 needs the 64-bit
  // form; 0x7FFFFFFF bytes plus the headers reach 2 GiB. All three are refused.
  for (uint64_t payload : {uint64_t{0xFFFFFFF7}, uint64_t{0xFFFFFFF8}, uint64_t{0x7FFFFFFF}}) {
    chunk_t chunk;
    chunk.moof_.add_traf(1, 1);
    push(chunk.mdat_.get(), bucket_file_create(&handler, 0, payload));
    buckets_ptr_t out = buckets_create();
    bucket_writer writer(out.get(), 0);
    // The error comes after the moof and the mdat header are written, which is what the checks
    // below read back.
    expect_error([&] { write_chunk(std::move(chunk), ftyp_t(), writer); }, ORVEX_415,
                 "Media fragment is too large.");
    // The first 4 bytes are the moof's size, which is also where the mdat header starts.
    uint64_t const moof = read_32(orvex::buckets_flatten(out.get(), 0, 8));
    bool const large = payload + 8 > 0xFFFFFFFF;
    uint8_t const* header = orvex::buckets_flatten(out.get(), moof, large ? 16 : 8);
    EXPECT_EQ(read_32(header + 4), fourcc("mdat"));
    if (large) {
      // A size field of 1 means a 64-bit size follows the type, and that size counts the 16-byte
      // header.
      EXPECT_EQ(read_32(header), 1u);
      EXPECT_EQ(read_64(header + 8), payload + 16);
    } else {
      EXPECT_EQ(read_32(header), payload + 8);
    }
  }
}

TEST(fragment_writer, init_segment) {
  trak_t trak(0, fourcc("vide"));
  trak.tkhd_.track_id_ = 1;
  trak.tkhd_.duration_ = 500;
  trak.mdia_.mdhd_.timescale_ = 90000;
  trak.mdia_.mdhd_.duration_ = 500;
  trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(create_sample_entry(fourcc("vide"), fourcc("jpeg")));
  ftyp_t iso6;
  iso6.set_major_brand(fourcc("iso6"), 0);
  buckets_ptr_t out = buckets_create();
  bucket_writer writer(out.get(), 0);
  // With UINT64_MAX passed, the mvhd duration is written as 0 and no mehd appears, though tkhd and
  // mdhd carry durations.
  write_init_segment(iso6, writer, trak, UINT64_MAX);
  std::vector<uint8_t> const bytes = contents(out.get());
  EXPECT_EQ(top_types(bytes), (std::vector<std::string>{"ftyp", "free", "moov"}));
  // The ftyp and free boxes take the first 64 bytes, so moov starts there.
  box_t const moov{bytes.data() + 64, bytes.size() - 64};
  moov_i const view(moov);
  mvhd_i const mvhd(*view.mvhd_);
  EXPECT_EQ(mvhd.timescale(), 90000u);
  EXPECT_EQ(mvhd.get_duration(), 0u);
  // One past the only track's ID of 1.
  EXPECT_EQ(read_32(mvhd.data_ + mvhd.size_ - 4), 2u);  // next_track_ID
  mvex_i const mvex(*view.mvex_);
  EXPECT_EQ(mvex.mehd_, mvex.end());
  EXPECT_EQ(trex_i(*mvex.trex_).get_track_id(), 1u);
}
