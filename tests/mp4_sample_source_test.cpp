#include "mp4_sample_source.hpp"

#include "avc_util.hpp"
#include "bucket_test_util.hpp"
#include "bucket_writer.hpp"
#include "handler_test_context.hpp"
#include "mp4_handler_io_file.hpp"
#include "mp4_handler_io_http.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "output_bucket_url.hpp"
#include "http_test_servers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace orvex;
using orvex_test::bytes_list;
using orvex_test::contents;
using orvex_test::counting_bytes;

sample_t record(uint64_t dts, uint32_t size, uint32_t aux_size, uint32_t flags) {
  sample_t s;
  s.dts_ = dts;
  s.duration_ = 10;
  s.size_ = size;
  s.aux_size_ = aux_size;
  s.flags_ = flags;
  s.sample_description_index_ = 1;
  return s;
}

TEST(fragment_samples_source, an_empty_fragment_ends_at_once_with_its_base) {
  sample_source_ptr_t source =
      create_fragment_samples_source(sample_table_t(trak_t(0, fourcc("soun")), fragment_samples_t(4242)));
  EXPECT_EQ(source->get_base_media_decode_time(), 4242u);
  EXPECT_EQ(source->trak().mdia_.hdlr_.handler_type_, fourcc("soun"));
  EXPECT_FALSE(source->read_sample());
  EXPECT_FALSE(source->read_sample());
}

TEST(fragment_samples_source, hands_out_the_remaining_samples_with_their_bytes_in_order) {
  fragment_samples_t f(90,
                       {record(90, 3, 0, SAMPLE_FLAGS_I), record(100, 4, 2, SAMPLE_FLAGS_I),
                        record(110, 0, 0, SAMPLE_FLAGS_P), record(120, 5, 1, SAMPLE_FLAGS_B)},
                       bytes_list(counting_bytes(0, 12)), bytes_list(counting_bytes(100, 3)));
  f.split(f.begin() + 1);  // the first sample was taken out before
  sample_source_ptr_t source = create_fragment_samples_source(sample_table_t(trak_t(0, fourcc("vide")), std::move(f)));
  EXPECT_EQ(source->get_base_media_decode_time(), 100u);

  optional<full_sample_t> a = source->read_sample();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_sync_sample());
  EXPECT_EQ(contents(a->data_.get()), counting_bytes(3, 4));
  EXPECT_EQ(contents(a->aux_data_.get()), counting_bytes(100, 2));

  optional<full_sample_t> b = source->read_sample();  // no bytes of its own
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->is_sync_sample());
  EXPECT_TRUE(buckets_empty(b->data_.get()));
  EXPECT_TRUE(buckets_empty(b->aux_data_.get()));

  optional<full_sample_t> c = source->read_sample();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->flags_, SAMPLE_FLAGS_B);
  EXPECT_EQ(contents(c->data_.get()), counting_bytes(7, 5));
  EXPECT_EQ(contents(c->aux_data_.get()), counting_bytes(102, 1));
  EXPECT_FALSE(source->read_sample());

  // An engaged result takes a new value by move and releases the old one.
  a = std::move(c);
  EXPECT_EQ(a->flags_, SAMPLE_FLAGS_B);
  a = optional<full_sample_t>();
  EXPECT_FALSE(a);
}

}  // namespace

namespace {

// The bytes of a file delivered as a stream of unknown length, in pieces.
struct file_reader_t : bucket_stream_reader_t {
  file_reader_t(std::string const& path, uint64_t piece, uint64_t fail_at = UINT64_MAX)
      : bytes_(orvex_test::read_text_file(path)), piece_(piece), fail_at_(fail_at) {}
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    if (position_ >= fail_at_) throw exception(ORVEX_500, "reader failed");
    uint64_t const n = std::min({capacity, piece_, bytes_.size() - position_});
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  std::string bytes_;
  uint64_t piece_, fail_at_, position_ = 0;
};

std::string fixture(char const* name) { return std::string(ORVEX_FIXTURES_DIR "/") + name; }

struct read_t {
  std::vector<std::vector<uint8_t>> data;
  uint64_t duration = 0;
};

read_t read_all(sample_source_t& source) {
  read_t r;
  while (optional<full_sample_t> s = source.read_sample()) {
    r.data.push_back(contents(s->data_.get()));
    r.duration += s->duration_;
  }
  return r;
}

TEST(streaming_buckets_source, fragments_and_a_whole_file_give_the_same_samples) {
  orvex_test::request_context_t request;
  for (uint32_t track_id : {1u, 2u}) {
    SCOPED_TRACE(track_id);
    // av_fragmented holds the streams of av_progressive, copied: two
    // fragments, each a chunk; the progressive file has no chunk start and
    // is one chunk.
    sample_source_ptr_t fragmented = create_streaming_buckets_source(
        request.context_, buckets_stream_create(std::make_unique<file_reader_t>(fixture("av_fragmented.mp4"), 1000)),
        track_id);
    sample_source_ptr_t whole = create_streaming_buckets_source(
        request.context_, buckets_stream_create(std::make_unique<file_reader_t>(fixture("av_progressive.mp4"), 7777)),
        track_id);
    EXPECT_EQ(fragmented->trak().tkhd_.track_id_, track_id);
    EXPECT_EQ(fragmented->get_base_media_decode_time(), 0u);
    read_t const a = read_all(*fragmented);
    read_t const b = read_all(*whole);
    EXPECT_EQ(a.data.size(), track_id == 1 ? 100u : b.data.size());
    EXPECT_EQ(a.data, b.data);
    EXPECT_GT(a.duration, 0u);
    EXPECT_FALSE(fragmented->read_sample());  // stays at the end
  }
}

// A watch sees each chunk's records as the chunk is loaded: the first
// chunk's while the source is made, every record before its sample is
// handed out, each once and in order.
TEST(streaming_buckets_source, a_watch_sees_each_chunk_before_its_samples_are_handed_out) {
  orvex_test::request_context_t request;
  for (uint32_t track_id : {1u, 2u}) {
    SCOPED_TRACE(track_id);
    std::vector<uint32_t> seen;
    sample_source_ptr_t source = create_streaming_buckets_source(
        request.context_, buckets_stream_create(std::make_unique<file_reader_t>(fixture("av_fragmented.mp4"), 1000)),
        track_id, {}, [&](trak_t const& trak, std::span<sample_t const> records) {
          EXPECT_EQ(trak.tkhd_.track_id_, track_id);
          for (sample_t const& record : records) seen.push_back(record.size_);
        });
    EXPECT_FALSE(seen.empty());
    std::vector<uint32_t> handed;
    while (optional<full_sample_t> const sample = source->read_sample()) {
      handed.push_back(static_cast<uint32_t>(buckets_size(sample->data_.get())));
      ASSERT_LE(handed.size(), seen.size());
    }
    EXPECT_EQ(seen, handed);
  }
}

// Presentation times of a source's samples, decode times summed from its base.
std::vector<int64_t> presentation_times(sample_source_t& source) {
  std::vector<int64_t> times;
  int64_t dts = static_cast<int64_t>(source.get_base_media_decode_time());
  while (optional<full_sample_t> s = source.read_sample()) {
    times.push_back(dts + s->cto_);
    dts += s->duration_;
  }
  return times;
}

TEST(streaming_buckets_source, every_chunk_is_presented_on_the_timeline_of_the_whole_file) {
  // av_fragmented has B frames and no edit list: loading takes the first
  // sample's composition offset off, and only the first chunk starts at 0.
  orvex_test::request_context_t request;
  sample_source_ptr_t streamed = create_streaming_buckets_source(
      request.context_, buckets_stream_create(std::make_unique<file_reader_t>(fixture("av_fragmented.mp4"), 4096)), 1);
  mp4_scanner_t const scanner(request.context_,
                              buckets_file_create(request.context_, url_t(fixture("av_fragmented.mp4")), 0, UINT64_MAX));
  time_range_t span(0, UINT64_MAX);
  sample_source_ptr_t whole =
      create_fragment_samples_source(load_samples(request.context_, scanner, 1, url_t(), span));
  std::vector<int64_t> const expected = presentation_times(*whole);
  ASSERT_EQ(expected.size(), 100u);
  EXPECT_EQ(*std::min_element(expected.begin(), expected.end()), 0);
  EXPECT_EQ(presentation_times(*streamed), expected);
}

TEST(streaming_buckets_source, failures_of_the_stream_reach_the_reader_of_samples) {
  orvex_test::request_context_t request;
  // The first chunk arrives whole; the reader fails inside the second.
  sample_source_ptr_t source = create_streaming_buckets_source(
      request.context_,
      buckets_stream_create(std::make_unique<file_reader_t>(fixture("av_fragmented.mp4"), 1000, 20000)), 1);
  expect_error([&] { read_all(*source); }, ORVEX_500, "reader failed");
  // A stream that fails before its movie box fails at construction.
  expect_error(
      [&] {
        create_streaming_buckets_source(
            request.context_,
            buckets_stream_create(std::make_unique<file_reader_t>(fixture("av_fragmented.mp4"), 100, 500)), 1);
      },
      ORVEX_500, "reader failed");
}

// A reader over bytes held in memory.
struct bytes_reader_t : bucket_stream_reader_t {
  explicit bytes_reader_t(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    uint64_t const n = std::min<uint64_t>(capacity, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  std::string bytes_;
  uint64_t position_ = 0;
};

// A recording cut off inside a fragment, as POSTed: the samples of the
// movie box and of every complete fragment, the same as the recording cut
// where that fragment begins, and one warning naming what was left out.
TEST(streaming_buckets_source, a_recording_cut_off_inside_a_fragment) {
  for (char const* layout : {"moov_frag_no_trailer", "empty_moov_no_trailer"}) {
    SCOPED_TRACE(layout);
    std::string const file = orvex_test::read_text_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + layout + ".mp4");
    // Where each moof begins, and its size.
    std::vector<std::pair<std::size_t, std::size_t>> moofs;
    for (std::size_t at = 0; at + 8 <= file.size();) {
      std::size_t const size = read_32(reinterpret_cast<uint8_t const*>(file.data() + at));
      if (file.compare(at + 4, 4, "moof") == 0) moofs.emplace_back(at, size);
      at += size;
    }
    // Fragments of 10 frames; with the first one's samples in the movie box
    // four follow it.
    ASSERT_GE(moofs.size(), 4u);
    std::size_t const in_movie_box = 50 - 10 * moofs.size();
    auto const samples_of = [&](std::size_t size, std::vector<std::string>* warnings = nullptr) {
      orvex_test::request_context_t request;
      sample_source_ptr_t source = create_streaming_buckets_source(
          request.context_, buckets_stream_create(std::make_unique<bytes_reader_t>(file.substr(0, size))), 1);
      read_t const r = read_all(*source);
      if (warnings) *warnings = request.take_lines();
      return r.data;
    };
    std::vector<std::vector<uint8_t>> const all = samples_of(file.size());
    ASSERT_EQ(all.size(), 50u);
    for (std::size_t fragment : {0u, 2u}) {
      auto const [start, moof_size] = moofs[fragment];
      std::vector<std::string> warnings;
      std::vector<std::vector<uint8_t>> const before = samples_of(start, &warnings);
      EXPECT_TRUE(warnings.empty());
      ASSERT_LT(before.size(), all.size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), all.begin()));
      EXPECT_EQ(before.size(), in_movie_box + 10 * fragment);
      for (std::size_t const size : {start + 20, start + moof_size, start + moof_size + 30}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(samples_of(size, &warnings), before);
        EXPECT_EQ(warnings, std::vector<std::string>{"mp4_sample_loader: incomplete fragment left out: " +
                                                     std::to_string(size - start) + " bytes at offset " +
                                                     std::to_string(start)});
      }
    }
  }
}

// Samples of 10 ticks from decode time 100 with the given presentation
// times and sync flags; sample i holds the one byte i.
sample_source_ptr_t seek_input(std::vector<uint64_t> const& ptss, std::vector<bool> const& sync) {
  std::vector<sample_t> records;
  for (std::size_t i = 0; i != ptss.size(); ++i) {
    records.push_back(record(100 + 10 * i, 1, 0, sync[i] ? SAMPLE_FLAGS_I : SAMPLE_FLAGS_P));
    records.back().cto_ = static_cast<int32_t>(ptss[i] - records.back().dts_);
  }
  std::vector<uint8_t> bytes(ptss.size());
  for (std::size_t i = 0; i != bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return create_fragment_samples_source(sample_table_t(
      trak_t(0, fourcc("vide")), fragment_samples_t(100, std::move(records), bytes_list(bytes), buckets_create())));
}

// A video track of one AVC description with NAL lengths of 4 bytes.
trak_t avc_trak() {
  trak_t trak(0, fourcc("vide"));
  auto entry = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
  entry->avcC_.reset(new avc::avcC_t);
  entry->avcC_.edit().nal_unit_length_ = 4;
  trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(entry);
  return trak;
}

// One NAL unit with a 4-byte length prefix.
std::vector<uint8_t> nal_unit(std::vector<uint8_t> const& nal) {
  std::vector<uint8_t> bytes;
  for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(nal.size() >> (8 * i)));
  bytes.insert(bytes.end(), nal.begin(), nal.end());
  return bytes;
}

// A loaded AVC table of n samples of `size` bytes read through a handler
// from its start, every `group`-th one a sync sample.
sample_source_ptr_t handler_table(orvex_handler_io_t* handler, std::size_t n, uint32_t size, std::size_t group) {
  std::vector<sample_t> records;
  buckets_ptr_t data = buckets_create();
  bucket_writer writer(data.get(), 0);
  for (std::size_t i = 0; i != n; ++i) {
    records.push_back(record(10 * i, size, 0, i % group == 0 ? SAMPLE_FLAGS_I : SAMPLE_FLAGS_P));
    writer.append_range(handler, i * size, size);
  }
  return create_fragment_samples_source(
      sample_table_t(avc_trak(), fragment_samples_t(0, std::move(records), std::move(data), buckets_create())));
}

std::vector<uint8_t> const idr_slice = {0x65, 0x88, 0x84};
std::vector<uint8_t> const i_slice = {0x41, 0x9a, 0x02};  // non-IDR: cannot start decoding

TEST(seeking_source, starts_at_the_sync_sample_before_the_last_one_ahead_of_the_span) {
  orvex_test::request_context_t request;
  // Open groups: sync samples 0, 4 and 10, the B frames after 4 and 10
  // presented before them.
  std::vector<uint64_t> const ptss = {105, 130, 110, 120, 170, 150, 160, 200, 180, 190, 230, 210};
  std::vector<bool> const sync = {true, false, false, false, true, false, false, false, false, false, true, false};
  struct case_t {
    uint64_t begin;
    uint8_t first;  // the first sample handed out
  } const cases[] = {
      {0, 0},
      {105, 0},  // a sync sample at begin counts as ahead of it
      {150, 0},
      {175, 0},  // sample 4 is the last sync sample ahead: its group before it
      {205, 0},
      {230, 4},
      {235, 4},
      {1000, 4},  // all before the span: from the sync sample before the last
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.begin);
    auto input_end = std::make_shared<optional<uint64_t>>();
    sample_source_ptr_t source = create_seeking_source(request.context_, seek_input(ptss, sync), c.begin, input_end);
    EXPECT_EQ(source->trak().mdia_.hdlr_.handler_type_, fourcc("vide"));
    EXPECT_EQ(source->get_base_media_decode_time(), 100u + 10 * c.first);
    std::vector<uint8_t> handed_out;
    while (optional<full_sample_t> sample = source->read_sample()) {
      handed_out.push_back(contents(sample->data_.get()).at(0));
    }
    std::vector<uint8_t> expected;
    for (std::size_t i = c.first; i != ptss.size(); ++i) expected.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(handed_out, expected);
    // What a decoder of every sample gives its end: the latest picture (230,
    // past the end of decoding plus the first composition offset, 225) and
    // the last sample's duration.
    ASSERT_TRUE(input_end->has_value());
    EXPECT_EQ(**input_end, 230u + 10);
    EXPECT_FALSE(source->read_sample());
  }
}

// A source that hands out another's samples, as a stream does: nothing
// tells the seeking source the samples ahead.
class streamed_t final : public sample_source_t {
 public:
  explicit streamed_t(sample_source_ptr_t input) : input_(std::move(input)) {}
  trak_t const& trak() const override { return input_->trak(); }
  uint64_t get_base_media_decode_time() const override { return input_->get_base_media_decode_time(); }
  optional<full_sample_t> read_sample() override { return input_->read_sample(); }

 private:
  sample_source_ptr_t input_;
};

TEST(seeking_source, holds_a_bounded_number_of_samples) {
  orvex_test::request_context_t request;
  // Three sync samples, then more samples than are held, all before the
  // span: decoding starts at the sync sample before the last one.
  std::size_t const n = 20000;
  std::vector<uint64_t> ptss(n);
  std::vector<bool> sync(n, false);
  for (std::size_t i = 0; i != n; ++i) ptss[i] = 100 + 10 * i;
  sync[0] = sync[1] = sync[2] = true;
  auto input_end = std::make_shared<optional<uint64_t>>();
  sample_source_ptr_t source = create_seeking_source(request.context_, seek_input(ptss, sync), UINT64_MAX, input_end);
  EXPECT_EQ(source->get_base_media_decode_time(), 110u);
  EXPECT_FALSE(input_end->has_value());  // not read to its end
  std::size_t count = 0;
  while (source->read_sample()) ++count;
  EXPECT_EQ(count, n - 1);
  EXPECT_EQ(**input_end, 100u + 10 * n);
}

// A stream is read ahead at most 16384 samples: past them, decoding starts
// at the earliest sync sample held, and the rest is read as it is pulled.
TEST(seeking_source, reads_a_stream_a_bounded_number_of_samples_ahead) {
  orvex_test::request_context_t request;
  std::size_t const n = 20000;
  std::vector<uint64_t> ptss(n);
  std::vector<bool> sync(n, false);
  for (std::size_t i = 0; i != n; ++i) ptss[i] = 100 + 10 * i;
  sync[0] = sync[1] = sync[2] = sync[17000] = sync[17001] = true;
  auto input_end = std::make_shared<optional<uint64_t>>();
  sample_source_ptr_t source =
      create_seeking_source(request.context_, std::make_unique<streamed_t>(seek_input(ptss, sync)), UINT64_MAX, input_end);
  EXPECT_EQ(source->get_base_media_decode_time(), 110u);  // not sample 17000
  EXPECT_FALSE(input_end->has_value());
  std::size_t count = 0;
  while (source->read_sample()) ++count;
  EXPECT_EQ(count, n - 1);
  EXPECT_EQ(**input_end, 100u + 10 * n);
}

// A sync sample of an AVC track counts only when a decoder shows its
// picture: sync samples 0, 2 and 4 of six, the span from sample 5, so that
// decoding starts at sample 2 when it counts and at 0 when it does not.
TEST(seeking_source, starts_avc_at_an_idr_picture_or_a_recovery_point) {
  orvex_test::request_context_t request;
  // NAL units with length prefixes of `length_size` bytes.
  auto units = [](uint32_t length_size, std::vector<std::vector<uint8_t>> const& nals) {
    std::vector<uint8_t> bytes;
    for (auto const& nal : nals) {
      for (uint32_t i = length_size; i-- != 0;) bytes.push_back(static_cast<uint8_t>(nal.size() >> (8 * i)));
      bytes.insert(bytes.end(), nal.begin(), nal.end());
    }
    return bytes;
  };
  std::vector<uint8_t> const idr = {0x65, 0x88, 0x84};
  std::vector<uint8_t> const slice = {0x41, 0x9a, 0x02};  // non-IDR
  std::vector<uint8_t> const recovery = {0x06, 0x06, 0x01, 0xc4, 0x80};
  std::vector<uint8_t> long_user_data = {0x06, 0x05, 0xc8};  // 200 bytes: past the first read
  long_user_data.resize(long_user_data.size() + 200, 0x11);
  long_user_data.push_back(0x80);
  struct case_t {
    char const* what;
    uint32_t length_size;
    std::vector<uint8_t> sample;
    uint8_t first;
  } const cases[] = {
      {"IDR slice", 4, units(4, {idr}), 2},
      {"IDR slice after AUD, SPS and PPS", 4,
       units(4, {{0x09, 0xf0}, {0x67, 0x42, 0xc0, 0x0a}, {0x68, 0xce, 0x3c, 0x80}, idr}), 2},
      {"recovery point, one-byte lengths", 1, units(1, {recovery, slice}), 2},
      {"IDR slice, two-byte lengths", 2, units(2, {idr}), 2},
      {"recovery point after a message with emulation prevention", 4,
       units(4, {{0x06, 0x05, 0x03, 0x00, 0x00, 0x03, 0x01, 0x06, 0x01, 0xc4, 0x80}, slice}), 2},
      {"IDR slice after a long SEI unit", 4, units(4, {long_user_data, idr}), 2},
      {"I slice alone", 4, units(4, {slice}), 0},
      {"payload type 262", 4, units(4, {{0x06, 0xff, 0x07, 0x01, 0x00, 0x80}, slice}), 0},
      {"a payload byte 6", 4, units(4, {{0x06, 0x05, 0x01, 0x06, 0x80}, slice}), 0},
      {"recovery point after the first slice", 4, units(4, {slice, recovery}), 0},
      {"unit longer than the sample", 4, {0x00, 0x00, 0x00, 0x09, 0x65, 0x88}, 0},
      {"unit of length 0", 4, {0x00, 0x00, 0x00, 0x00, 0x65, 0x88}, 0},
      {"SEI message longer than its unit", 4, units(4, {{0x06, 0x06, 0x09, 0xc4, 0x80}, slice}), 0},
      {"empty sample", 4, {}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> samples(6, units(4, {slice}));
    samples[0] = units(4, {idr});
    samples[2] = c.sample;
    std::vector<sample_t> records;
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i != samples.size(); ++i) {
      records.push_back(record(100 + 10 * i, static_cast<uint32_t>(samples[i].size()), 0,
                               i % 2 == 0 ? SAMPLE_FLAGS_I : SAMPLE_FLAGS_P));
      bytes.insert(bytes.end(), samples[i].begin(), samples[i].end());
    }
    trak_t trak(0, fourcc("vide"));
    auto entry = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
    entry->avcC_.reset(new avc::avcC_t);
    entry->avcC_.edit().nal_unit_length_ = static_cast<uint8_t>(c.length_size);
    trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(entry);
    auto input_end = std::make_shared<optional<uint64_t>>();
    sample_source_ptr_t source = create_seeking_source(
        request.context_, create_fragment_samples_source(sample_table_t(
            std::move(trak), fragment_samples_t(100, std::move(records), bytes_list(bytes), buckets_create()))),
        150, input_end);
    EXPECT_EQ(source->get_base_media_decode_time(), 100u + 10 * c.first);
    // Every sample handed out whole, the one read first too.
    for (std::size_t i = c.first; i != samples.size(); ++i) {
      optional<full_sample_t> sample = source->read_sample();
      ASSERT_TRUE(sample);
      EXPECT_EQ(contents(sample->data_.get()), samples[i]) << i;
    }
    EXPECT_FALSE(source->read_sample());
  }
}


// A loaded table of a local AVC file: 4096 samples of 2 KiB (8 MiB), one
// with an IDR slice every 32 (a group of pictures per 64 KiB). A seek in
// the table maps the same few views wherever its span lies, where reading
// ahead maps them for the whole track before the span; either reads a
// 1 MiB piece per view, not a view per group or per sample.
TEST(seeking_source, a_loaded_table_is_read_only_near_the_span) {
  constexpr std::size_t n = 4096;
  constexpr std::size_t group = 32;
  constexpr uint32_t size = 2048;
  orvex_test::temp_dir_t dir;
  std::string const path = dir.file("long.264");
  std::vector<uint8_t> bytes(n * size);
  for (std::size_t i = 0; i != n; ++i) {
    uint8_t* const sample = &bytes[i * size];
    std::fill(sample, sample + size, static_cast<uint8_t>(i));
    uint32_t const nal_size = size - 4;
    for (int k = 0; k != 4; ++k) sample[k] = static_cast<uint8_t>(nal_size >> (24 - 8 * k));
    sample[4] = i % group == 0 ? 0x65 : 0x41;  // IDR or non-IDR slice
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  orvex_test::handler_context_t c;
  std::unique_ptr<orvex_handler_io_t> const handler(create_handler_io_file(&c.context_, url_t("file://" + path), 0));
  auto table = [&] { return handler_table(handler.get(), n, size, group); };
  auto views = [&] {
    std::string count;
    handler->get_property("total_reads", count);
    return std::stoull(count);
  };
  // Spans from samples at 1%, 50% and 99% of the track.
  for (std::size_t const at : {40, 2053, 4055}) {
    SCOPED_TRACE(at);
    std::size_t const first = (at / group - 1) * group;
    for (bool const streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "table");
      uint64_t const before = views();
      sample_source_ptr_t input = table();
      if (streamed) input = std::make_unique<streamed_t>(std::move(input));
      auto input_end = std::make_shared<optional<uint64_t>>();
      sample_source_ptr_t source = create_seeking_source(c.context_, std::move(input), 10 * at, input_end);
      EXPECT_EQ(source->get_base_media_decode_time(), 10 * first);
      optional<full_sample_t> sample = source->read_sample();
      ASSERT_TRUE(sample);
      EXPECT_EQ(contents(sample->data_.get()),
                std::vector<uint8_t>(bytes.begin() + first * size, bytes.begin() + (first + 1) * size));
      uint64_t const seek_views = views() - before;
      // Read ahead, a view per piece before the span, not one per group.
      EXPECT_LE(seek_views, streamed ? at * size / file_payload_size + 2 : 2u);
      std::size_t count = 1;
      while ((sample = source->read_sample())) {
        buckets_flatten(sample->data_.get());
        ++count;
      }
      EXPECT_EQ(count, n - first);
      if (!streamed) {
        EXPECT_LE(views() - before, seek_views + count * size / file_payload_size + 1);
      }
      EXPECT_EQ(**input_end, 10 * n);
    }
  }
}

}  // namespace

namespace {

// The first sample a seek hands out, by its decode time (10 ticks each from 0).
uint64_t first_handed_out(mp4_process_context_t& context, sample_source_ptr_t table, uint64_t begin) {
  return create_seeking_source(context, std::move(table), begin, std::make_shared<optional<uint64_t>>())
             ->get_base_media_decode_time() / 10;
}

// A loaded table of AVC samples over a heap list, each sample in a bucket of
// its own, sync where `sync` says.
sample_source_ptr_t heap_table(std::vector<std::vector<uint8_t>> const& samples, std::vector<bool> const& sync) {
  std::vector<sample_t> records;
  buckets_ptr_t data = buckets_create();
  for (std::size_t i = 0; i != samples.size(); ++i) {
    records.push_back(record(10 * i, static_cast<uint32_t>(samples[i].size()), 0,
                             sync[i] ? SAMPLE_FLAGS_I : SAMPLE_FLAGS_P));
    data->head_->insert_before(bucket_heap_create(samples[i].data(), samples[i].size()).release());
  }
  return create_fragment_samples_source(
      sample_table_t(avc_trak(), fragment_samples_t(0, std::move(records), std::move(data), buckets_create())));
}

// A loaded table over an HTTP origin: 16 MiB in 256 samples of 64 KiB, a
// sync sample every 16, each an I picture without IDR slice or recovery
// point but samples 0 and 128 (IDR pictures). The walk back from a span
// reads each sync sample it inspects through a small range request of its
// own: what the origin sends during the seek stays within one read-ahead
// block of the handler's wherever the span lies, not the 4 MiB piece a
// sync sample shares with its neighbours.
TEST(seeking_source, inspects_sync_samples_over_http_through_small_reads_of_their_own) {
  constexpr std::size_t n = 256;
  constexpr uint32_t size = 65536;
  constexpr std::size_t group = 16;
  std::vector<orvex_test::virtual_http_server_t::piece_t> pieces;
  for (std::size_t i = 0; i < n; i += group) {
    std::vector<uint8_t> const head = nal_unit(i % 128 == 0 ? idr_slice : i_slice);
    std::string bytes(head.begin(), head.end());
    bytes[0] = bytes[1] = 0;  // the unit fills the sample
    bytes[2] = static_cast<char>((size - 4) >> 8);
    bytes[3] = static_cast<char>((size - 4) & 0xff);
    pieces.push_back({i * size, bytes});
  }
  orvex_test::virtual_http_server_t origin(uint64_t{n} * size, pieces, true);
  orvex_test::handler_context_t c;
  std::unique_ptr<orvex_handler_io_t> const handler(
      create_handler_io_http(&c.context_, url_t(origin.url("/long.mp4")), {}, 0));
  auto table = [&] { return handler_table(handler.get(), n, size, group); };
  struct case_t {
    std::size_t at;     // the span's first sample
    std::size_t first;  // the start
  } const cases[] = {{40, 0}, {130, 0}, {250, 128}};
  for (auto const& k : cases) {
    SCOPED_TRACE(k.at);
    uint64_t const before = origin.bytes_sent();
    auto input_end = std::make_shared<optional<uint64_t>>();
    sample_source_ptr_t source = create_seeking_source(c.context_, table(), 10 * k.at, input_end);
    EXPECT_EQ(source->get_base_media_decode_time(), 10 * k.first);
    EXPECT_LT(origin.bytes_sent() - before, (256u << 10) + 16384u);
    optional<full_sample_t> sample = source->read_sample();
    ASSERT_TRUE(sample);
    std::string const expected = origin.content(k.first * size, size);
    EXPECT_EQ(contents(sample->data_.get()), std::vector<uint8_t>(expected.begin(), expected.end()));
  }
}

// An SEI unit of user data with a payload of `payload_size` bytes.
std::vector<uint8_t> user_data_sei(uint64_t payload_size) {
  std::vector<uint8_t> nal = {0x06, 0x05};
  uint64_t rest = payload_size;
  for (; rest >= 255; rest -= 255) nal.push_back(0xff);
  nal.push_back(static_cast<uint8_t>(rest));
  nal.insert(nal.end(), payload_size, 0x11);
  nal.push_back(0x80);
  return nal;
}

// The number of requests an origin has answered.
uint64_t requests_of(orvex_test::virtual_http_server_t const& origin) { return static_cast<uint64_t>(origin.requests()); }

// The walk back over HTTP reads the heads it inspects through a window kept
// while they fall in it, and grows a head by its missing tail alone: 1,100
// sync samples, each ten SEI units before its slice (the head is the whole
// sample, 487 bytes), an IDR picture at sample 1. A seek costs a few range
// requests, where a request per head and per growth made some 4,000.
TEST(seeking_source, the_walk_back_over_http_reads_through_a_window) {
  constexpr std::size_t n = 1100;
  std::vector<uint8_t> sample;
  for (int k = 0; k != 10; ++k) {
    std::vector<uint8_t> const unit = nal_unit(user_data_sei(40));
    sample.insert(sample.end(), unit.begin(), unit.end());
  }
  std::size_t const slice_at = sample.size();
  std::vector<uint8_t> const slice = nal_unit(i_slice);
  sample.insert(sample.end(), slice.begin(), slice.end());
  uint32_t const size = static_cast<uint32_t>(sample.size());
  std::string bytes;
  for (std::size_t i = 0; i != n; ++i) {
    bytes.append(sample.begin(), sample.end());
    if (i == 1) bytes[i * size + slice_at + 4] = static_cast<char>(idr_slice[0]);
  }
  orvex_test::virtual_http_server_t origin(bytes.size(), {{0, bytes}}, true);
  orvex_test::handler_context_t c;
  std::unique_ptr<orvex_handler_io_t> const handler(
      create_handler_io_http(&c.context_, url_t(origin.url("/sei.mp4")), {}, 0));
  struct case_t {
    std::size_t at;     // the span's first sample
    std::size_t first;  // the start: past 1024 inspections, the input's
  } const cases[] = {{1000, 1}, {n - 1, 0}};
  for (auto const& k : cases) {
    SCOPED_TRACE(k.at);
    uint64_t const before = requests_of(origin);
    sample_source_ptr_t source = create_seeking_source(c.context_, handler_table(handler.get(), n, size, 1),
                                                       10 * k.at, std::make_shared<optional<uint64_t>>());
    EXPECT_EQ(source->get_base_media_decode_time(), 10 * k.first);
    EXPECT_LE(requests_of(origin) - before, 16u);
    optional<full_sample_t> first = source->read_sample();
    ASSERT_TRUE(first);
    EXPECT_EQ(contents(first->data_.get()),
              std::vector<uint8_t>(bytes.begin() + k.first * size, bytes.begin() + (k.first + 1) * size));
  }
}

// Each read of a remote resource costs a round trip: the walk back makes at
// most 32 (heads 64 KiB apart, a window each), then starts at the input's
// start as past its other bounds. 256 sync samples of 64 KiB, IDR pictures
// at samples 1 and 200.
TEST(seeking_source, the_walk_back_over_http_is_bounded_in_requests) {
  constexpr std::size_t n = 256;
  constexpr uint32_t size = 65536;
  std::vector<orvex_test::virtual_http_server_t::piece_t> pieces;
  for (std::size_t i = 0; i != n; ++i) {
    std::vector<uint8_t> head = nal_unit(i == 1 || i == 200 ? idr_slice : i_slice);
    head[2] = static_cast<uint8_t>((size - 4) >> 8);
    head[3] = static_cast<uint8_t>((size - 4) & 0xff);
    pieces.push_back({i * size, std::string(head.begin(), head.end())});
  }
  orvex_test::virtual_http_server_t origin(uint64_t{n} * size, pieces, true);
  orvex_test::handler_context_t c;
  std::unique_ptr<orvex_handler_io_t> const handler(
      create_handler_io_http(&c.context_, url_t(origin.url("/sparse.mp4")), {}, 0));
  struct case_t {
    std::size_t at;
    std::size_t first;
  } const cases[] = {{230, 200}, {232, 200}, {233, 0}, {255, 0}};
  for (auto const& k : cases) {
    SCOPED_TRACE(k.at);
    uint64_t const before = requests_of(origin);
    EXPECT_EQ(first_handed_out(c.context_, handler_table(handler.get(), n, size, 1), 10 * k.at), k.first);
    EXPECT_LE(requests_of(origin) - before, 32u);
  }
}

// The walk back over a table is bounded: past 1024 sync samples inspected,
// or 1 MiB of their first bytes read, decoding starts at the input's start
// (the same frames, more decoded) rather than at an IDR picture further
// back.
TEST(seeking_source, the_walk_back_over_a_table_is_bounded) {
  orvex_test::request_context_t request;
  // Sample 1 an IDR picture, then `between` I pictures that cannot start
  // decoding and the last sync sample, at which the span begins.
  for (std::size_t const between : {1023, 1024}) {
    SCOPED_TRACE(between);
    std::vector<std::vector<uint8_t>> samples(between + 3, nal_unit(i_slice));
    samples[0] = samples[1] = nal_unit(idr_slice);
    std::vector<bool> const sync(samples.size(), true);
    EXPECT_EQ(first_handed_out(request.context_, heap_table(samples, sync), 10 * (between + 2)),
              between < 1024 ? 1u : 0u);
  }
  // Sample 1 an IDR picture after a long SEI unit, the span at sample 3.
  for (uint64_t const sei_size : {uint64_t{256} << 10, uint64_t{1} << 20}) {
    SCOPED_TRACE(sei_size);
    std::vector<std::vector<uint8_t>> samples(4, nal_unit(idr_slice));
    samples[1] = nal_unit(user_data_sei(sei_size));
    samples[1].insert(samples[1].end(), samples[0].begin(), samples[0].end());
    EXPECT_EQ(first_handed_out(request.context_, heap_table(samples, {true, true, false, true}), 30),
              sei_size < (uint64_t{1} << 20) ? 1u : 0u);
  }
}

// The walk back costs a step per bucket, not a walk from the list's head
// per sample: 200,000 sync samples that cannot start decoding, each in a
// bucket of its own, the span at the end. The list is passed once to the
// span, then a bucket back and one read per sync sample inspected (1024):
// n + 2048 steps; a walk from the head per inspection passed the list 1024
// times.
TEST(seeking_source, the_walk_back_over_many_buckets_is_linear) {
  orvex_test::request_context_t request;
  std::size_t const n = 200000;
  std::vector<std::vector<uint8_t>> samples(n, nal_unit({0x41, 0x9a, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
  sample_source_ptr_t table = heap_table(samples, std::vector<bool>(n, true));
  uint64_t const before = orvex::work_counts.list_steps_;
  EXPECT_EQ(first_handed_out(request.context_, std::move(table), 10 * (n - 1)), 0u);
  EXPECT_LE(orvex::work_counts.list_steps_ - before, 2 * n);
}

// A client that has gone stops the search for the start, over a table and
// over a stream alike.
TEST(seeking_source, a_client_that_goes_away_stops_the_seek) {
  orvex_test::request_context_t request;
  int asked = 0;
  request.context_.client_gone_data_ = &asked;
  request.context_.client_gone_callback_ = [](void* data) -> int32_t {
    ++*static_cast<int*>(data);
    return 1;
  };
  std::vector<std::vector<uint8_t>> const samples(8, nal_unit(idr_slice));
  std::vector<bool> const sync(8, true);
  for (bool const streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    sample_source_ptr_t input = heap_table(samples, sync);
    if (streamed) input = std::make_unique<streamed_t>(std::move(input));
    expect_error([&] { create_seeking_source(request.context_, std::move(input), 70, std::make_shared<optional<uint64_t>>()); }, ORVEX_408,
                 "client connection aborted");
  }
  EXPECT_EQ(asked, 2);
}

}  // namespace
