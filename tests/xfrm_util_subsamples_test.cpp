#include "xfrm_util.hpp"

#include "av1_util.hpp"
#include "avc_util.hpp"
#include "codec_fixture.hpp"
#include "hvc_util.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_entry.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace orvex;

namespace {

struct sample_bytes_t {
  std::vector<uint8_t> bytes;
  uint32_t sample_description_index = 1;
};

// A fragment of the given samples, their bytes in one heap bucket each.
fragment_samples_t make_fragment(std::vector<sample_bytes_t> const& samples) {
  fragment_samples_t::samples_t records;
  buckets_ptr_t data = buckets_create();
  for (auto const& s : samples) {
    sample_t& record = records.emplace_back();
    record.size_ = static_cast<uint32_t>(s.bytes.size());
    record.sample_description_index_ = s.sample_description_index;
    if (!s.bytes.empty())
      buckets_push_back(data.get(), bucket_heap_create(s.bytes.data(), s.bytes.size()).release());
  }
  return fragment_samples_t(0, std::move(records), std::move(data), buckets_create());
}

std::shared_ptr<video_sample_entry_t> entry_of(fixture_track_t const& track, uint32_t config) {
  auto entry = std::make_shared<video_sample_entry_t>(track.entry_type_);
  if (config != 0) entry->set_codec_private_data(track.entry_type_, track.config(config));
  return entry;
}

trak_t video_trak(std::vector<std::shared_ptr<sample_entry_t>> const& entries) {
  trak_t trak(0, fourcc("vide"));
  for (auto const& entry : entries) trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(entry);
  return trak;
}

std::vector<sample_bytes_t> samples_of(fixture_track_t const& track) {
  std::vector<sample_bytes_t> out;
  for (auto& bytes : track.samples()) out.push_back({std::move(bytes)});
  return out;
}

uint64_t total_size(subsamples_t const& units) {
  uint64_t total = 0;
  for (auto const& unit : units) total += unit.size_;
  return total;
}

// Runs the pass over one sample of one description and gives its units.
subsamples_t units_of(std::shared_ptr<sample_entry_t> const& entry, std::vector<uint8_t> const& bytes) {
  fragment_samples_t fragment = make_fragment({{bytes}});
  create_subsamples(fragment, video_trak({entry}));
  return *fragment.begin()->subsamples_;
}

}  // namespace

TEST(xfrm_util_subsamples, encoder_samples_cut_into_their_units) {
  // HEVC and VP9: every coded unit's clear part ends where ffmpeg's header
  // trace ends the header (HEVC counted without emulation-prevention bytes).
  struct {
    char const* file;
    uint32_t config;
    char const* heading;
  } const cases[] = {
      {"hevc_main.mp4", fourcc("hvcC"), "Slice Segment Header"},
      {"hevc_main10.mp4", fourcc("hvcC"), "Slice Segment Header"},
      {"vp9_p0.mp4", fourcc("vpcC"), "Frame"},
      {"av1_aom.mp4", fourcc("av1C"), nullptr},
      // AVC slice offsets are compared with the trace in the AVC reader's
      // own tests; here the cut and the flags.
      {"avc_high_slices.mp4", fourcc("avcC"), nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file);
    fixture_track_t track(c.file);
    std::vector<sample_bytes_t> samples = samples_of(track);
    fragment_samples_t fragment = make_fragment(samples);
    uint64_t const data_size = buckets_size(fragment.data_.get());
    create_subsamples(fragment, video_trak({entry_of(track, c.config)}));
    EXPECT_EQ(buckets_size(fragment.data_.get()), data_size);  // the fragment keeps its bytes

    std::vector<uint32_t> clear_ends;
    uint32_t index_records = 0;
    std::size_t i = 0;
    for (sample_t const& sample : fragment) {
      ASSERT_TRUE(sample.subsamples_);
      subsamples_t const& units = *sample.subsamples_;
      EXPECT_EQ(total_size(units), sample.size_);
      uint8_t const* p = samples[i++].bytes.data();
      for (auto const& unit : units) {
        if (c.config == fourcc("avcC")) {
          uint8_t const nal_unit_type = p[4] & 0x1F;
          EXPECT_EQ(unit.codec_specific_parameters_ & 0x20000000,
                    nal_unit_type >= 1 && nal_unit_type <= 5 ? 0x20000000u : 0u);
          EXPECT_EQ(unit.slice_data_offset_ > 8, nal_unit_type == 1 || nal_unit_type == 5);
        } else if (c.config == fourcc("hvcC") && (unit.codec_specific_parameters_ & 0x20000000)) {
          uint8_t const* nal = p + 4;
          uint32_t eps = 0, zeros = 0;
          for (uint32_t b = 2; b < unit.slice_data_offset_ / 8; ++b) {
            if (nal[b] == 3 && zeros == 2) {
              ++eps;
              zeros = 0;
            } else {
              zeros = nal[b] == 0 ? zeros + 1 : 0;
            }
          }
          clear_ends.push_back(unit.slice_data_offset_ - 8 * eps);
        } else if (c.config == fourcc("vpcC")) {
          if (unit.slice_data_offset_ == 0) ++index_records;  // the superframe index
          else clear_ends.push_back(unit.slice_data_offset_);
        } else if (c.config == fourcc("av1C")) {
          av1::obu_t obu(p, unit.size_);
          EXPECT_EQ(unit.slice_data_offset_, 8 * obu.header_size());
        }
        p += unit.size_;
      }
    }
    if (c.heading) {
      EXPECT_FALSE(clear_ends.empty());
      EXPECT_EQ(clear_ends, trace_header_ends(c.file, c.heading));
    }
    if (c.config == fourcc("vpcC")) {
      EXPECT_GT(index_records, 0u);  // hidden frames were met
    }
  }
}

TEST(xfrm_util_subsamples, vp9_superframes_by_hand) {
  auto vp09 = std::make_shared<video_sample_entry_t>(fourcc("vp09"));
  uint8_t const existing = 0x88;  // show_existing_frame of slot 0: one byte
  // Two frames of 1 and 3 bytes, sizes in 2 bytes each: index 2 + 2 * 2.
  std::vector<uint8_t> superframe{existing, existing, 0xAA, 0xBB, 0xC9, 1, 0, 3, 0, 0xC9};
  subsamples_t units = units_of(vp09, superframe);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].size_, 1u);
  EXPECT_EQ(units[0].slice_data_offset_, 8u);
  EXPECT_EQ(units[1].size_, 3u);
  EXPECT_EQ(units[2].size_, 6u);
  EXPECT_EQ(units[2].slice_data_offset_, 0u);

  // A last byte that looks like a marker without its twin at the index start: one frame.
  std::vector<uint8_t> lookalike{existing, 0x00, 0xAA, 0xBB, 0xC9, 1, 0, 3, 0, 0xC9};
  lookalike[0] = existing;
  lookalike[4] = 0xC8;
  units = units_of(vp09, lookalike);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].size_, lookalike.size());

  // Frame sizes that do not fill the space before the index, or run past it.
  std::vector<uint8_t> short_sizes = superframe;
  short_sizes[7] = 2;
  expect_check_failure([&] { units_of(vp09, short_sizes); }, "frame_offset == superframe_offset",
                       "orvex::create_subs_vp09::operator()");
  std::vector<uint8_t> long_sizes = superframe;
  long_sizes[8] = 0xFF;  // 65283 bytes
  expect_check_failure([&] { units_of(vp09, long_sizes); }, "frame_offset == superframe_offset",
                       "orvex::create_subs_vp09::operator()");
  // An empty sample has no last byte to look at.
  fragment_samples_t empty = make_fragment({{{existing}}, {{}}});
  expect_check_failure([&] { create_subsamples(empty, video_trak({vp09})); }, "!buckets_empty(buckets_)",
                       "orvex::create_subs_t::operator()");
  fragment_samples_t empty_first = make_fragment({{{}}, {{existing}}});
  expect_check_failure([&] { create_subsamples(empty_first, video_trak({vp09})); }, "sample_size != 0",
                       "orvex::create_subs_vp09::operator()");
}

TEST(xfrm_util_subsamples, nal_length_fields_are_checked) {
  fixture_track_t track("hevc_main.mp4");
  auto hvc1 = entry_of(track, fourcc("hvcC"));
  std::vector<uint8_t> sample = track.samples().at(0);
  struct {
    std::vector<uint8_t> bytes;
    char const* expression;
  } const cases[] = {
      {{0x00, 0x00, 0x00, 0x10, 0x26, 0x01}, "sample_size >= subsample_size"},
      {{0x00, 0x00, 0x00}, "sample_size >= subsample_size"},
      // Nearly 2^32: L + N taken in 32 bits would wrap below the bytes left.
      {{0xFF, 0xFF, 0xFF, 0xFE, 0x26, 0x01}, "sample_size >= subsample_size"},
      {{0x00, 0x00, 0x00, 0x01, 0x26}, "size >= nal_unit_header_bytes()"},
  };
  for (auto const& c : cases) {
    std::vector<uint8_t> bytes = sample;
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    expect_check_failure([&] { units_of(hvc1, bytes); }, c.expression, "orvex::create_subs_hvc::operator()");
  }
}

TEST(xfrm_util_subsamples, fresh_splitter_at_every_description_switch) {
  // hev1 with parameter sets only in its key frames, and a record without
  // any: a splitter knows the PPS only after the key frame it read.
  fixture_track_t track("hevc_main10.mp4");
  std::vector<uint8_t> payload = track.config(fourcc("hvcC"));
  hvc::hvcC_t bare;
  hvc::hvcC_read(bare, payload.data(), payload.size());
  bare.arrays_.clear();
  auto hev1 = std::make_shared<video_sample_entry_t>(fourcc("hev1"));
  hev1->hvcC_.reset(new hvc::hvcC_t(bare));
  auto other = std::make_shared<video_sample_entry_t>(fourcc("mp4v"));
  trak_t trak = video_trak({hev1, other});

  std::vector<std::vector<uint8_t>> samples = track.samples();
  fragment_samples_t together = make_fragment({{samples[0], 1}, {samples[1], 1}});
  create_subsamples(together, trak);
  for (sample_t const& sample : together) EXPECT_EQ(total_size(*sample.subsamples_), sample.size_);

  // Through another description and back: the new splitter starts from the
  // record again. The other description's sample keeps its own list.
  fragment_samples_t switched = make_fragment({{samples[0], 1}, {samples[1], 2}, {samples[1], 1}});
  subs_t::subsample_t own;
  own.size_ = 77;
  (switched.begin() + 1)->subsamples_ = subsamples_t{own};
  expect_error([&] { create_subsamples(switched, trak); }, ORVEX_400, "Missing PPS");
  EXPECT_EQ((switched.begin() + 1)->subsamples_->at(0).size_, 77u);

  // With a sample of the other description in between and the key frame
  // after it, the bytes still line up.
  fragment_samples_t aligned = make_fragment({{samples[1], 2}, {samples[0], 1}, {samples[1], 1}});
  create_subsamples(aligned, trak);
  auto it = aligned.begin();
  EXPECT_FALSE(it->subsamples_);
  for (++it; it != aligned.end(); ++it) EXPECT_EQ(total_size(*it->subsamples_), it->size_);
}

TEST(xfrm_util_subsamples, factory_choices) {
  buckets_ptr_t list = buckets_create();
  fixture_track_t hevc("hevc_main.mp4");
  fixture_track_t av1("av1_aom.mp4");
  auto hvc1 = entry_of(hevc, fourcc("hvcC"));
  auto av01 = entry_of(av1, fourcc("av1C"));
  EXPECT_TRUE(make_create_subs(list.get(), *hvc1));
  EXPECT_TRUE(make_create_subs(list.get(), *av01));
  EXPECT_TRUE(make_create_subs(list.get(), video_sample_entry_t(fourcc("vp09"))));
  for (uint32_t code : {fourcc("avc1"), fourcc("avc3"), fourcc("dva1"), fourcc("dvav")}) {
    video_sample_entry_t entry(code);
    entry.avcC_.reset(new avc::avcC_t);
    EXPECT_TRUE(make_create_subs(list.get(), entry));
  }
  EXPECT_FALSE(make_create_subs(list.get(), video_sample_entry_t(fourcc("vp08"))));
  EXPECT_FALSE(make_create_subs(list.get(), video_sample_entry_t(fourcc("jpeg"))));
  audio_sample_entry_t audio(fourcc("mp4a"));
  EXPECT_FALSE(make_create_subs(list.get(), audio));
  // The protected form is chosen by its original format.
  video_sample_entry_t encv = *hvc1;
  encv.fourcc_ = fourcc("encv");
  encv.protection_schemes_.emplace_back();
  encv.protection_schemes_.back().original_format_ = fourcc("hvc1");
  EXPECT_TRUE(make_create_subs(list.get(), encv));
}
