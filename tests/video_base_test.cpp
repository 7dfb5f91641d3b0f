/*
 * Checks the basic video types. These are `frame_t`'s sanity checks and end-of-stream form, the
 * queue that hands frames out as a `frame_source_t`, the buffer pool that frames return their
 * bytes to, `make_nv12_buffer`'s plane layout, and the `picture_fits` size limit.
 */
#include "transcode/video_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "test_checks.hpp"

namespace orvex::video {
namespace {

char const* const check_function = "orvex::video::frame_t::sanity_check";

// A 1920x1081 frame fails on height, but 1919x1081 fails on width, so width is checked first.
// Timescale is checked on end-of-stream frames as well as on real ones.
TEST(video_base, frame_check_tests_width_then_height_then_timescale) {
  expect_check_failure([] { frame_t(1920, 1081, 0, 90000, {}, false); },
                       "height_ % 2 == 0 && \"NV12 frame must have even height\"",
                       check_function);
  expect_check_failure([] { frame_t(1919, 1081, 0, 90000, {}, false); },
                       "width_ % 2 == 0 && \"NV12 frame must have even width\"",
                       check_function);
  expect_check_failure([] { frame_t(42, 0); },
                       "timescale_ > 0 && \"NV12 frame must have nonzero timescale\"",
                       check_function);
  expect_check_failure([] { frame_t(2, 2, 0, 0, std::vector<uint8_t>(6), true); },
                       "timescale_ > 0 && \"NV12 frame must have nonzero timescale\"",
                       check_function);
}

// An end-of-stream frame is empty and sized 0x0, is not a keyframe, and keeps the pts and
// timescale it was built with.
void expect_end_frame(frame_t const& f, uint64_t pts, uint32_t timescale) {
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.width_, 0u);
  EXPECT_EQ(f.height_, 0u);
  EXPECT_EQ(f.pts_, pts);
  EXPECT_EQ(f.timescale_, timescale);
  EXPECT_FALSE(f.keyframe_);
}

TEST(video_base, end_of_stream_frame) { expect_end_frame(frame_t(42, 1), 42, 1); }

// A queue's own end frame carries pts 0 and timescale 1.
void expect_queue_end(frame_source_t& source) { expect_end_frame(source(), 0, 1); }

// An empty queue keeps returning the end frame and never throws.
TEST(video_base, empty_queue_ends_on_every_call) {
  auto queue = create_frame_queue({});
  expect_queue_end(*queue);
  expect_queue_end(*queue);
}

TEST(video_base, queue_hands_out_frames_in_order_then_ends) {
  std::deque<frame_t> frames;
  frames.emplace_back(2, 2, 10, 25, make_nv12_buffer(2, 2, 1, 2, 3), true);
  frames.emplace_back(2, 2, 11, 25, make_nv12_buffer(2, 2, 4, 5, 6), false);
  frames.emplace_back(4, 2, 12, 25, make_nv12_buffer(4, 2, 7, 8, 9), true);
  // The copy is taken before the move, because the queue takes the deque.
  auto const expected = frames;
  auto queue = create_frame_queue(std::move(frames));
  for (auto const& e : expected) {
    frame_t const f = (*queue)();
    EXPECT_EQ(f.width_, e.width_);
    EXPECT_EQ(f.height_, e.height_);
    EXPECT_EQ(f.pts_, e.pts_);
    EXPECT_EQ(f.timescale_, e.timescale_);
    EXPECT_EQ(f.data_, e.data_);
    EXPECT_EQ(f.keyframe_, e.keyframe_);
  }
  expect_queue_end(*queue);
}

TEST(video_base, frames_give_their_buffers_back_to_their_pool) {
  auto pool = std::make_shared<frame_buffer_pool_t>();
  // A 4x2 NV12 frame needs 4*2 luma bytes plus 4 chroma bytes, which is 12. Setting `pool_` is
  // what makes the frame give its buffer back.
  auto make = [&](uint64_t pts) {
    frame_t frame(4, 2, pts, 25, pool->take(12), false);
    frame.pool_ = pool;
    return frame;
  };
  uint8_t const* first = nullptr;
  {
    frame_t frame = make(0);
    first = frame.data_.data();
    frame.data_[5] = 77;
    // The moved-from frame gives nothing back, so the pool holds the buffer only once.
    frame_t moved = std::move(frame);  // one buffer, given back once
  }
  // The same buffer comes back as it was left: nothing is cleared.
  frame_t again = make(1);
  EXPECT_EQ(again.data_.data(), first);
  EXPECT_EQ(again.data_[5], 77);
  // A frame assigned over gives its old buffer back first.
  frame_t other = make(2);
  uint8_t const* second = other.data_.data();
  other = make(3);
  // The next 12-byte request gets the buffer `other` held before it was assigned over.
  EXPECT_EQ(pool->take(12).data(), second);
  // Buffers of another size are not handed out for this one.
  EXPECT_EQ(pool->take(6).size(), 6u);
  // A frame without a pool frees its buffer; a copy gives its own back.
  frame_t copy = again;
  EXPECT_NE(copy.data_.data(), again.data_.data());
}

// The pool keeps only `max_kept` buffers. The two extra give-backs are freed, so only the first
// `max_kept` addresses must appear among the takes.
TEST(video_base, pool_keeps_at_most_max_kept_buffers) {
  frame_buffer_pool_t pool;
  std::vector<uint8_t const*> given;
  for (std::size_t i = 0; i != frame_buffer_pool_t::max_kept + 2; ++i) {
    // Each buffer holds its own index, so every give-back is a separate allocation.
    std::vector<uint8_t> buffer(8, static_cast<uint8_t>(i));
    given.push_back(buffer.data());
    pool.give_back(std::move(buffer));
  }
  std::vector<uint8_t const*> taken;
  for (std::size_t i = 0; i != frame_buffer_pool_t::max_kept + 2; ++i) taken.push_back(pool.take(8).data());
  // The first max_kept come back; the rest were freed, so new ones follow.
  for (std::size_t i = 0; i != frame_buffer_pool_t::max_kept; ++i)
    EXPECT_NE(std::find(taken.begin(), taken.end(), given[i]), taken.end()) << i;
}

// The luma plane is w*h bytes of `y`, followed by interleaved u,v pairs. A 4x2 frame has 8 luma
// bytes and 2 pairs.
TEST(video_base, make_nv12_buffer_fills_planes) {
  using bytes = std::vector<uint8_t>;
  struct case_t {
    uint32_t w, h;
    uint8_t y, u, v;
    bytes expected;
  } const cases[] = {
      {4, 2, 16, 128, 128, {16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}},
      {4, 2, 16, 100, 200, {16, 16, 16, 16, 16, 16, 16, 16, 100, 200, 100, 200}},
      {0, 0, 16, 100, 200, {}},
      // n / 2 odd: one pair more than n / 4.
      {3, 2, 1, 2, 3, {1, 1, 1, 1, 1, 1, 2, 3, 2, 3}},
  };
  for (auto const& c : cases)
    EXPECT_EQ(make_nv12_buffer(c.w, c.h, c.y, c.u, c.v), c.expected) << c.w << "x" << c.h;
}

// The limit is 139264 macroblocks, with each side rounded up to whole macroblocks of 16. 2^40 by
// 2^40 is 2^36 macroblocks each way, whose product of 2^72 does not fit in 64 bits, and it must
// still be refused.
TEST(video_base, picture_limit_is_level_6_2_frame_size) {
  static_assert(picture_fits(8192, 4320));
  static_assert(picture_fits(8192, 4352));   // 512 x 272 = 139264 macroblocks
  static_assert(!picture_fits(8192, 4353));  // one macroblock row more
  static_assert(picture_fits(16 * 139264, 16));
  static_assert(!picture_fits(16 * 139264 + 1, 16));
  static_assert(!picture_fits(UINT64_MAX, 1));  // no wrap in the rounding
  static_assert(!picture_fits(uint64_t{1} << 40, uint64_t{1} << 40));
}

}  // namespace
}  // namespace orvex::video
