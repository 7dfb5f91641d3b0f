// A decoder clause's span decodes from a sync sample near the span, not from
// the track's start, and gives exactly the frames of a decode from the start.
#include "transcode/transcode_process.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mp4_uri.hpp"
#include "output_bucket_url.hpp"
#include "independent_readers.hpp"
#include "layout_edits.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "zero_tick_edits.hpp"
#include "transcode/mfx_internal.hpp"
#include "transcode/video_factory.hpp"
#include "transcode/video_timespan_filter.hpp"

namespace orvex {
namespace {

// Counts the samples taken from the source it wraps.
class counting_source_t final : public sample_source_t {
 public:
  counting_source_t(sample_source_ptr_t input, std::size_t& count) : input_(std::move(input)), count_(count) {}
  trak_t const& trak() const override { return input_->trak(); }
  uint64_t get_base_media_decode_time() const override { return input_->get_base_media_decode_time(); }
  optional<full_sample_t> read_sample() override {
    optional<full_sample_t> sample = input_->read_sample();
    if (sample) ++count_;
    return sample;
  }
  optional<uint64_t> skip_toward(uint64_t time) override { return input_->skip_toward(time); }

 private:
  sample_source_ptr_t input_;
  std::size_t& count_;
};

std::vector<video::frame_t> drain(video::frame_source_t& source) {
  std::vector<video::frame_t> frames;
  do frames.push_back(source());
  while (!frames.back().empty());
  return frames;
}

class span_decoder_test : public ::testing::Test {
 protected:
  // A fixture by its name, or any file by its path.
  static std::string path_of(std::string const& name) {
    return name.front() == '/' ? name : ORVEX_FIXTURES_DIR "/" + name;
  }

  // The fixture's first track as a GET loads it.
  sample_source_ptr_t table(std::string const& name) {
    source_config_t config;
    config.url_ = create_url_from_path(path_of(name));
    return open_sample_source(log_.context_, config);
  }

  // The fixture's first track as a GET loads it or as a POST streams it,
  // its samples counted.
  sample_source_ptr_t source(std::string const& name, bool posted, std::size_t& count) {
    url_t const url = create_url_from_path(path_of(name));
    sample_source_ptr_t input =
        posted ? create_streaming_buckets_source(log_.context_, buckets_file_create(log_.context_, url, 0, UINT64_MAX), 1)
               : table(name);
    return std::make_unique<counting_source_t>(std::move(input), count);
  }

  // Spans from every `stride`-th frame to two frames later, from just after
  // every third of those and to the end from every fourth: the frames (times
  // and pictures) and the end frame's time equal those of the span filter
  // over a decode from the first sample. Returns the fewest samples a span
  // decoder took (none counted when it seeks in the loaded table itself:
  // `direct`; the counting source hides the table).
  std::size_t check_spans(std::string const& name, bool posted = false, std::size_t stride = 1,
                          bool direct = false) {
    std::size_t all = 0;
    std::vector<video::frame_t> const frames = drain(*video::create_decoder(session_, source(name, posted, all)));
    EXPECT_EQ(frames.size(), all + 1);
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (std::size_t i = 0; i + 1 < frames.size(); i += stride) {
      uint64_t const pts = frames[i].pts_;
      spans.emplace_back(pts, pts + 1024);
      if (i / stride % 3 == 1) spans.emplace_back(pts + 1, pts + 513);
      if (i / stride % 4 == 2) spans.emplace_back(pts, UINT64_MAX);
    }
    std::size_t fewest = all;
    for (auto const& [begin, end] : spans) {
      SCOPED_TRACE("span " + std::to_string(begin) + "-" + std::to_string(end));
      std::vector<video::frame_t> const expected =
          drain(*video::create_timespan_filter(video::create_frame_queue({frames.begin(), frames.end()}), begin, end));
      std::size_t taken = 0;
      auto seeking = create_span_decoder(session_, direct ? table(name) : source(name, posted, taken), {begin, end});
      std::vector<video::frame_t> const got = drain(*seeking);
      fewest = std::min(fewest, taken);
      EXPECT_EQ(got.size(), expected.size());
      for (std::size_t k = 0; k != std::min(got.size(), expected.size()); ++k) {
        EXPECT_EQ(got[k].pts_, expected[k].pts_) << "frame " << k;
        EXPECT_EQ(got[k].width_, expected[k].width_) << "frame " << k;
        EXPECT_TRUE(got[k].data_ == expected[k].data_) << "frame " << k;
      }
    }
    return fewest;
  }

  // The samples a GET's span decoder takes for the span of frame k of the
  // `count` a whole decode gives.
  std::size_t taken_for_frame(std::string const& name, std::size_t count, std::size_t k) {
    std::size_t all = 0;
    std::vector<video::frame_t> const frames = drain(*video::create_decoder(session_, source(name, false, all)));
    EXPECT_EQ(all, count);
    if (frames.size() <= k + 1) return SIZE_MAX;
    std::size_t taken = 0;
    drain(*create_span_decoder(session_, source(name, false, taken), {frames[k].pts_, frames[k + 1].pts_}));
    return taken;
  }

  orvex_test::request_context_t log_{0};
  // One decoder at a time.
  std::shared_ptr<mfx_session_impl_t> session_ = std::make_shared<mfx_session_impl_t>(log_.context_, 0);
};

// Groups with 3 B frames, pyramid and three references, 48 frames; open
// groups have leading B frames that refer to the group before. A span in
// the last group skips what comes before the sync sample where decoding can
// start: the second group of 12, or in the file without SEI messages, whose
// I frames show nothing to a decoder that starts there, its IDR picture at
// frame 16.
TEST_F(span_decoder_test, open_and_closed_groups_give_the_frames_of_a_whole_decode) {
  struct case_t {
    char const* name;
    std::size_t sync_samples;
    std::size_t skipped;
  } const cases[] = {
      {"avc_gop_open.mp4", 4, 12},
      {"avc_gop_closed.mp4", 4, 12},
      {"avc_gop_open_no_sei.mp4", 6, 16},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t all = 0;
    std::size_t sync = 0;
    sample_source_ptr_t input = source(c.name, false, all);
    while (optional<full_sample_t> sample = input->read_sample()) sync += sample->is_sync_sample();
    EXPECT_EQ(sync, c.sync_samples);
    EXPECT_LE(check_spans(c.name), 48u - c.skipped);
  }
}

// A GET finds its start in the loaded table and skips the samples before
// it unread: the same frames, with edit lists, open groups, B frames and I
// frames marked sync that show nothing to a decoder starting there.
TEST_F(span_decoder_test, a_seek_in_the_loaded_table_gives_the_frames_of_a_whole_decode) {
  for (char const* name : {"avc_gop_open.mp4", "avc_gop_closed.mp4", "avc_gop_open_no_sei.mp4"}) {
    SCOPED_TRACE(name);
    check_spans(name, false, 1, true);
  }
  check_spans("av_progressive.mp4", false, 10, true);
}

// A POST skips what it need not decode as it streams: 100 frames in two
// chunks, a key frame every 25 and B frames.
TEST_F(span_decoder_test, a_posted_stream_gives_the_frames_of_a_whole_decode) {
  EXPECT_LE(check_spans("av_fragmented.mp4", true, 10), 50u);
}

// A GET reads a fragmented file as a stream, and a span jumps by the
// file's index over the fragments well before it, unread: the frames of a
// whole decode in every layout ffmpeg writes with an index (50 frames of
// B pictures, a fragment of 10 from each key frame), and a span in the
// last fragment reads from the third fragment on.
TEST_F(span_decoder_test, a_fragmented_file_jumps_by_its_index_and_gives_the_frames_of_a_whole_decode) {
  for (char const* layout : {"moov_frag.mp4", "empty_moov.mp4", "cmaf.mp4", "dash.mp4", "base_moof.mp4"}) {
    SCOPED_TRACE(layout);
    std::string const name = std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + layout;
    check_spans(name, false, 3);
    EXPECT_LE(taken_for_frame(name, 50, 45), 30u);
  }
}

// A file whose index is one sidx before its fragments, and no mfra
// (ffmpeg's global_sidx): the jump takes the sidx's references as it takes
// a tfra's entries, and a span in the last fragment reads from the third on.
TEST_F(span_decoder_test, a_jump_by_a_sidx_before_the_fragments_gives_the_frames_of_a_whole_decode) {
  orvex_test::temp_dir_t const dir;
  std::string const name = dir.file("global_sidx.mp4");
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                     std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + "source.mp4", "-map", "0:v",
                                     "-c", "copy", "-movflags", "+cmaf+global_sidx+skip_trailer", name})
                .status,
            0);
  check_spans(name, false, 3);
  EXPECT_LE(taken_for_frame(name, 50, 45), 30u);
}

// The walk reads a fragment's sample flags, its sdtp included, for the
// jump as for the stream: a fragment whose first sample an sdtp marks as
// depending on others (the fourth of five here) is no landing, and the
// jump for the last fragment goes one fragment further back, to the third
// that starts with a sync sample: the second, where the stream stands
// already, so every sample is read (a jump to the third reads 30).
TEST_F(span_decoder_test, a_jump_by_the_index_reads_the_sample_flags_as_the_walk_does) {
  orvex_test::temp_dir_t const dir;
  std::string const name = dir.file("sdtp.mp4");
  orvex_test::layout_edits::bytes_v const bytes = orvex_test::layout_edits::with_dependent_first_sample(
      orvex_test::layout_edits::layout("base_moof"), 3, 1);
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  check_spans(name, false, 7);
  EXPECT_EQ(taken_for_frame(name, 50, 45), 50u);
}

// Track 1's fragments from the n-th moof on `by` ticks later, in their tfdt
// and in the index's entries for them: a dropout in the recording.
orvex_test::layout_edits::bytes_v with_dropout(orvex_test::layout_edits::bytes_v b, std::size_t moof_n,
                                               uint64_t by) {
  using namespace orvex_test::zero_tick_edits;
  std::vector<top_box_t> const top = boxes_of(b);
  uint64_t const from = nth(b, "moof", moof_n).at;
  for (std::size_t n = moof_n; n != std::size_t(std::count_if(top.begin(), top.end(), [](top_box_t const& box) {
                                     return box.type == "moof";
                                   }));
       ++n)
    b = with_decode_time(b, n, 1, decode_time(b, n, 1) + by);
  top_box_t const mfra = nth(b, "mfra", 0);
  std::size_t const tfra = mfra.at + 8;  // ffmpeg's one tfra, version 1, of track 1
  EXPECT_EQ(std::string(b.begin() + std::ptrdiff_t(tfra + 4), b.begin() + std::ptrdiff_t(tfra + 8)), "tfra");
  uint32_t const lengths = u32_at(b, tfra + 16);
  std::size_t const entry_size = 16 + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
  for (std::size_t e = 0, q = tfra + 24; e != u32_at(b, tfra + 20); ++e, q += entry_size) {
    uint64_t const time = uint64_t(u32_at(b, q)) << 32 | u32_at(b, q + 4);
    if ((uint64_t(u32_at(b, q + 8)) << 32 | u32_at(b, q + 12)) < from) continue;
    put_u32(b, q, (time + by) >> 32);
    put_u32(b, q + 4, (time + by) & 0xFFFFFFFF);
  }
  return b;
}

// A dropout in the fragments' decode times (2 s, a fragment being 0.4 s):
// a jump by the index lands where a read from the start places the
// fragments, so a span gives the frames of a whole decode, across the
// dropout and after it, and a span in the last fragment reads from the third
// on, after the movie box's own samples too (the first fragment moved).
TEST_F(span_decoder_test, a_jump_across_a_dropout_gives_the_frames_of_a_whole_decode) {
  struct row_t {
    char const* layout;
    std::size_t moof_n;
  } const rows[] = {{"moov_frag", 0}, {"moov_frag", 2}, {"base_moof", 2}};
  orvex_test::temp_dir_t const dir;
  for (row_t const& row : rows) {
    SCOPED_TRACE(std::string(row.layout) + ", from moof " + std::to_string(row.moof_n));
    std::string const name = dir.file(std::string(row.layout) + std::to_string(row.moof_n) + ".mp4");
    orvex_test::layout_edits::bytes_v const bytes =
        with_dropout(orvex_test::layout_edits::layout(row.layout), row.moof_n, 25600);
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    check_spans(name, false, 3);
    EXPECT_LE(taken_for_frame(name, 50, 45), 30u);
  }
}

// ffmpeg's fragments of one picture each (-frag_duration): its index lists
// every fragment, most starting with no sync sample, at their first
// picture's presentation time, out of order with B pictures. The jump goes
// to a fragment that starts with a sync sample, three back from the span
// (a key frame every 25 of 150 pictures), and gives the frames of a whole
// decode.
TEST_F(span_decoder_test, a_jump_by_an_index_of_every_fragment_lands_on_a_sync_sample) {
  orvex_test::temp_dir_t const dir;
  std::string const name = dir.file("per_picture.mp4");
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=64x48:rate=25", "-frames:v", "150", "-pix_fmt", "yuv420p",
                                     "-c:v", "libx264", "-threads", "1", "-x264-params",
                                     "keyint=25:min-keyint=25:scenecut=0:bframes=2", "-frag_duration", "1",
                                     "-movflags", "+empty_moov+default_base_moof", name})
                .status,
            0);
  check_spans(name, false, 11);
  EXPECT_LE(taken_for_frame(name, 150, 140), 100u);
}

}  // namespace
}  // namespace orvex
