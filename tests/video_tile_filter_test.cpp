/*
 * Tests for the tile filter, which lays a columns-by-rows grid of input frames into one NV12
 * mosaic per output frame. Each test builds frames in a queue, wraps it with create_tile_filter,
 * then calls the filter until it returns an empty end frame. The tests check the mosaic's size,
 * times and key-frame flag, and that tiles are filled in reading order. Tiles left over after the
 * input ends are filled with black in the frames' range. The tests also cover the 1x1
 * pass-through, empty input, refusals of bad arguments and frames, and a byte-for-byte match with
 * ffmpeg's tile filter.
 */
#include "transcode/video_tile_filter.hpp"

#include <gtest/gtest.h>

#include "frame_test_util.hpp"
#include "independent_readers.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

namespace orvex::video {
namespace {

using namespace test;

// Function name that check failures raised in the constructor must report.
char const* const ctor = "orvex::video::tile_filter_t::tile_filter_t";

// Frames of w x h whose luma holds their index + 20, chroma (index, 200).
std::unique_ptr<frame_source_t> numbered_frames(int count, uint32_t w = 320, uint32_t h = 180) {
  std::deque<frame_t> frames;
  for (int i = 0; i != count; ++i) {
    auto const n = static_cast<uint8_t>(i);
    // Each frame has pts i at timescale 25, and only frame 0 is a key frame; the uint8_t cast
    // keeps the fill values in byte range.
    frames.emplace_back(w, h, i, 25, make_nv12_buffer(w, h, n + 20, n, 200), i == 0);
  }
  return create_frame_queue(std::move(frames));
}

// Reads the luma plane as rows of exactly width bytes, with no padding between rows.
uint8_t luma_at(frame_t const& f, uint32_t x, uint32_t y) { return f.data_[y * f.width_ + x]; }

using uv_t = std::pair<uint8_t, uint8_t>;

uv_t chroma_at(frame_t const& f, uint32_t x, uint32_t y) {
  // The interleaved UV plane starts after the w*h luma bytes and has one row per two luma rows; x
  // & ~1 selects the U byte of the pair. Example at 640x360, x=321, y=181: 230400 + 90*640 + 320 =
  // 288320.
  size_t const at = size_t{f.width_} * f.height_ + (y / 2) * f.width_ + (x & ~1u);
  return {f.data_[at], f.data_[at + 1]};
}

TEST(video_tile_filter, mosaics_in_reading_order_with_a_black_tail) {
  // Ten frames in 2x2 tiles make three mosaics plus the end frame. Each mosaic takes the pts of
  // its first tile (0, 4, 8), and the end frame is not among ptss_of's three values.
  auto filter = create_tile_filter(numbered_frames(10), 2, 2);
  auto const out = drain(*filter);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(ptss_of(out), (std::vector<uint64_t>{0, 4, 8}));
  for (int m = 0; m != 3; ++m) {
    frame_t const& f = out[m];
    EXPECT_EQ(f.width_, 640u);
    EXPECT_EQ(f.height_, 360u);
    EXPECT_EQ(f.timescale_, 25u);
    EXPECT_EQ(f.keyframe_, m == 0);
    ASSERT_EQ(f.data_.size(), 640u * 360 * 3 / 2);
    // Corners of each tile: top-left, top-right, bottom-left, bottom-right.
    uint32_t const corners[4][2] = {{0, 0}, {320, 0}, {0, 180}, {320, 180}};
    for (int t = 0; t != 4; ++t) {
      // In the third mosaic, indexes 10 and 11 fall past the ten inputs, so its bottom row is
      // limited-range black.
      int const index = m * 4 + t;
      uint32_t const x = corners[t][0], y = corners[t][1];
      // Testing both the tile's first pixel and its last pixel (offset 319, 179) checks the whole
      // 320x180 extent.
      for (auto [dx, dy] : {std::pair{0u, 0u}, {319u, 179u}}) {
        if (index < 10) {
          EXPECT_EQ(luma_at(f, x + dx, y + dy), index + 20);
          EXPECT_EQ(chroma_at(f, x + dx, y + dy), uv_t(index, 200));
        } else {
          EXPECT_EQ(luma_at(f, x + dx, y + dy), 16);
          EXPECT_EQ(chroma_at(f, x + dx, y + dy), uv_t(128, 128));
        }
      }
    }
  }
  EXPECT_TRUE(out.back().empty());
  // Once ended, the filter keeps returning an empty frame.
  EXPECT_TRUE((*filter)().empty());
}

// Full-range frames get full-range black (luma 0) in their empty tiles, and
// the mosaic keeps their range.
TEST(video_tile_filter, empty_tiles_are_black_in_the_frames_range) {
  for (bool full : {false, true}) {
    std::deque<frame_t> frames;
    // A 4x2 frame with luma 200 tiled 2x1 gives an 8x2 mosaic; x = 4 is the first pixel of the
    // empty second tile.
    frames.push_back(make_frame(0, 25, 4, 2, 200));
    frames.back().full_range_ = full;
    auto filter = create_tile_filter(create_frame_queue(std::move(frames)), 2, 1);
    frame_t const out = (*filter)();
    EXPECT_EQ(out.full_range_, full);
    EXPECT_EQ(luma_at(out, 0, 0), 200);
    EXPECT_EQ(luma_at(out, 4, 0), full ? 0 : 16) << full;
    EXPECT_EQ(chroma_at(out, 4, 0), uv_t(128, 128));
  }
}

TEST(video_tile_filter, one_by_one_passes_frames_through) {
  // With one tile the mosaic keeps the input's size, pts, key-frame flag and bytes.
  auto filter = create_tile_filter(numbered_frames(2, 6, 4), 1, 1);
  for (int i = 0; i != 2; ++i) {
    frame_t const f = (*filter)();
    EXPECT_EQ(f.width_, 6u);
    EXPECT_EQ(f.height_, 4u);
    EXPECT_EQ(f.pts_, uint64_t(i));
    EXPECT_EQ(f.keyframe_, i == 0);
    EXPECT_EQ(f.data_, make_nv12_buffer(6, 4, i + 20, i, 200));
  }
  EXPECT_TRUE((*filter)().empty());
}

TEST(video_tile_filter, empty_input_ends_on_every_call) {
  auto filter = create_tile_filter(create_frame_queue({}), 2, 2);
  for (int i = 0; i != 2; ++i) {
    frame_t const f = (*filter)();
    EXPECT_TRUE(f.empty());
    // With no input frame, the end frame carries timescale 1.
    EXPECT_EQ(f.timescale_, 1u);
  }
}

TEST(video_tile_filter, refusals) {
  expect_check_failure([] { create_tile_filter(nullptr, 1, 1); },
                       "input != nullptr", ctor);
  expect_check_failure([] { create_tile_filter(numbered_frames(1), 0, 1); },
                       "width_ > 0 && \"Tiling width must be greater than 0\"", ctor);
  expect_check_failure([] { create_tile_filter(numbered_frames(1), 1, 0); },
                       "height_ > 0 && \"Tiling height must be greater than 0\"", ctor);

  // The fifth frame is wider: the first mosaic fails when it is prefetched.
  std::deque<frame_t> frames;
  for (int i = 0; i != 4; ++i) frames.push_back(make_frame(i, 25, 320, 180));
  // The failure comes with code 500 from the first call, before any mosaic is returned.
  frames.push_back(make_frame(4, 25, 322, 180));
  auto mismatched = create_tile_filter(create_frame_queue(std::move(frames)), 2, 2);
  expect_error([&] { (*mismatched)(); }, ORVEX_500,
               "Size of next frame does not match size of first frame");

  // tile(40,40) on 720p would be a 51200 x 28800 picture per output frame.
  auto huge = create_tile_filter(numbered_frames(1, 1280, 720), 40, 40);
  expect_error([&] { (*huge)(); }, ORVEX_400,
               "the tile filter's mosaic of 51200x28800 is larger than any picture the engine makes (139264 macroblocks of 16x16)");
  // Products beyond 32 bits do not wrap into a small picture.
  auto wrapping = create_tile_filter(numbered_frames(1, 2, 2), 0x80000000u, 1);
  expect_error([&] { (*wrapping)(); }, ORVEX_400,
               "the tile filter's mosaic of 4294967296x2 is larger than any picture the engine makes (139264 macroblocks of 16x16)");

  // A frame whose bytes do not hold its picture is not copied.
  std::deque<frame_t> short_frames;
  // A 4x2 NV12 picture needs 4*2*3/2 = 12 bytes; this frame has 11.
  short_frames.emplace_back(4, 2, 0, 25, std::vector<uint8_t>(11), false);
  auto short_input = create_tile_filter(create_frame_queue(std::move(short_frames)), 2, 1);
  expect_check_failure([&] { (*short_input)(); },
                       "prefetched_.data_.size() == nv12_size(w, h)",
                       "orvex::video::tile_filter_t::operator()");
}

// The same four frames tiled by ffmpeg's tile filter.
TEST(video_tile_filter, matches_ffmpeg_tile) {
  orvex_test::temp_dir_t dir;
  std::string const frames_path = dir.file("frames.nv12");
  std::string const mosaic_path = dir.file("mosaic.nv12");
  // Needs ffmpeg on the path. It writes four raw 64x32 NV12 test frames, and the second run tiles
  // them 2x2 into one 128x64 frame.
  auto made = orvex_test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=64x32:rate=25", "-frames:v", "4",
                                       "-pix_fmt", "nv12", "-f", "rawvideo", frames_path});
  ASSERT_EQ(made.status, 0) << made.output;
  auto tiled = orvex_test::run_command({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt",
                                        "nv12", "-s", "64x32", "-i", frames_path, "-vf",
                                        "tile=2x2", "-pix_fmt", "nv12", "-f", "rawvideo",
                                        mosaic_path});
  ASSERT_EQ(tiled.status, 0) << tiled.output;

  std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(frames_path);
  // 64*32 luma bytes plus half as many chroma bytes, 3072 in all.
  size_t const frame_size = 64 * 32 * 3 / 2;
  ASSERT_EQ(bytes.size(), 4 * frame_size);
  std::deque<frame_t> frames;
  for (size_t i = 0; i != 4; ++i) {
    auto const first = bytes.begin() + static_cast<std::ptrdiff_t>(i * frame_size);
    frames.emplace_back(64, 32, i, 25, std::vector<uint8_t>(first, first + frame_size), false);
  }
  auto filter = create_tile_filter(create_frame_queue(std::move(frames)), 2, 2);
  frame_t const mosaic = (*filter)();
  // Byte equality covers the luma and chroma placement of every tile.
  EXPECT_EQ(mosaic.data_, orvex_test::temp_dir_t::read_file(mosaic_path));
  // Four frames fill exactly one 2x2 mosaic, so no black-tailed mosaic follows before the end.
  EXPECT_TRUE((*filter)().empty());
}

}  // namespace
}  // namespace orvex::video
