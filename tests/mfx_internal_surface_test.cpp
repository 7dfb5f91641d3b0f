// Surfaces, bitstreams and the picture copies between surfaces and frames.
#include "transcode/mfx_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "mfx_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

namespace orvex {
namespace {

using orvex_test::nv12_info;

// True when every byte of the surface's planes is black but those of the
// w x h rectangle at (x, y).
bool black_outside(mfx_frame_surface1_t const& s, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  uint32_t const p = s.pitch();
  for (uint32_t r = 0; r != s.luma_rows(); ++r)
    for (uint32_t c = 0; c != p; ++c) {
      bool const inside = r >= y && r < y + h && c >= x && c < x + w;
      if (!inside && s.Data.Y[std::size_t{r} * p + c] != 16)
        return false;
    }
  for (uint32_t r = 0; r != s.luma_rows() / 2; ++r)
    for (uint32_t c = 0; c != p; ++c) {
      bool const inside = r >= y / 2 && r < y / 2 + h / 2 && c >= x && c < x + w;
      if (!inside && s.Data.UV[std::size_t{r} * p + c] != 128)
        return false;
    }
  return true;
}

std::vector<uint8_t> numbered_picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> bytes(std::size_t{w} * h * 3 / 2);
  for (std::size_t i = 0; i != bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(mfx_internal_surface, geometry_and_black_fill) {
  struct {
    uint16_t w, h;
    uint32_t pitch, rows;
  } const cases[] = {{1280, 720, 1280, 768}, {1282, 722, 1408, 768}, {16384, 16, 16384, 64}};
  for (auto const& c : cases) {
    mfxFrameInfo info = nv12_info(c.w, c.h);
    info.Width = c.w;
    info.Height = c.h;
    mfx_frame_surface1_t s(info);
    EXPECT_EQ(s.pitch(), c.pitch);
    EXPECT_EQ(s.Data.PitchHigh, 0);
    EXPECT_EQ(s.luma_rows(), c.rows);
    EXPECT_EQ(s.Data.UV, s.Data.Y + std::size_t{c.pitch} * c.rows);
    EXPECT_EQ(s.Data.V, s.Data.UV + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.Data.Y) % 128, 0u);
    EXPECT_EQ(s.Data.Locked, 0);
    EXPECT_EQ(s.Info.Width, c.w);
    EXPECT_TRUE(black_outside(s, 0, 0, 0, 0));
  }
  // 1280 x 720: one block of 1,474,560 bytes.
  mfx_frame_surface1_t s(nv12_info(1280, 720));
  EXPECT_EQ(std::size_t(s.Data.UV - s.Data.Y) + std::size_t{s.pitch()} * s.luma_rows() / 2,
            1474560u);
}

TEST(mfx_internal_surface, refuses_what_the_media_sdk_cannot_take) {
  mfxFrameInfo info = nv12_info(64, 64);
  info.FourCC = MFX_FOURCC_YV12;
  expect_check_failure([&] { mfx_frame_surface1_t s(info); }, "info.FourCC == MFX_FOURCC_NV12",
                       "orvex::mfx_frame_surface1_t::mfx_frame_surface1_t");
  // Sides that would wrap a 16-bit pitch, or are empty, never allocate.
  for (auto [w, h] : {std::pair{65535, 16}, {16, 65535}, {16400, 16}, {0, 16}, {16, 0}}) {
    mfxFrameInfo big = nv12_info(16, 16);
    big.Width = static_cast<mfxU16>(w);
    big.Height = static_cast<mfxU16>(h);
    try {
      mfx_frame_surface1_t s(big);
      ADD_FAILURE() << w << "x" << h << " accepted";
    } catch (exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_400) << w << "x" << h;
    }
  }
}

TEST(mfx_internal_surface, bitstream_append_moves_or_grows) {
  auto make = [] {
    auto bs = std::make_unique<mfx_bitstream_t>(10);
    uint8_t const lead[10] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    bs->append(lead, 10);
    bs->DataOffset = 4;  // as the decoder leaves it after taking 4 bytes
    bs->DataLength = 6;
    return bs;
  };
  uint8_t const tail[5] = {7, 8, 9, 10, 11};
  {
    auto bs = make();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bs->Data) % 32, 0u);
    EXPECT_EQ(bs->TimeStamp, MFX_TIMESTAMP_UNKNOWN);
    EXPECT_EQ(bs->DecodeTimeStamp, -1);
    bs->append(tail, 3);
    EXPECT_EQ(bs->capacity(), 10u);
    EXPECT_EQ(bs->DataOffset, 0u);
    EXPECT_EQ(std::vector<uint8_t>(bs->Data, bs->Data + bs->size()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  {
    auto bs = make();
    bs->append(tail, 5);
    EXPECT_EQ(bs->capacity(), 15u);
    EXPECT_EQ(bs->DataOffset, 4u);
    EXPECT_EQ(std::vector<uint8_t>(bs->Data + 4, bs->Data + 4 + bs->size()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    bs->resize(15);  // the current capacity is allowed
    EXPECT_EQ(bs->DataOffset, 4u);
    EXPECT_EQ(bs->Data[4 + 10], 11);
    expect_check_failure([&] { bs->resize(14); }, "size >= capacity()",
                         "orvex::mfx_bitstream_t::resize");
  }
  {
    // A growth past 32 bits fails before anything is copied.
    auto bs = make();
    expect_check_failure([&] { bs->append(tail, (std::size_t{1} << 32)); }, "size <= room_left",
                         "orvex::mfx_bitstream_t::append");
    EXPECT_EQ(bs->capacity(), 10u);
    EXPECT_EQ(bs->size(), 6u);
  }
  mfx_bitstream_t flags(0);
  EXPECT_TRUE(flags.empty());
  flags.set_complete_frame();
  flags.set_end_of_stream();
  EXPECT_EQ(flags.DataFlag, MFX_BITSTREAM_COMPLETE_FRAME | MFX_BITSTREAM_EOS);
}

// A sample of many small NAL units is appended a few bytes at a time: the
// buffer grows geometrically, so that the bytes copied stay linear in the
// bytes appended, and it holds no more than a small factor over them.
TEST(mfx_internal_surface, bitstream_growth_is_amortised_over_many_appends) {
  mfx_bitstream_t bs(0);
  uint32_t reallocations = 0;
  uint64_t copied = 0;  // by the reallocations: the bytes held at each
  uint8_t const unit[6] = {0, 0, 1, 0xf8, 0, 0};
  constexpr uint32_t appends = 200000;
  for (uint32_t i = 0; i != appends; ++i) {
    mfxU8 const* const before = bs.Data;
    uint32_t const held = bs.size();
    bs.append(unit, i % 2 ? 3 : 2);  // a start code, then its unit
    if (bs.Data != before) {
      ++reallocations;
      copied += held;
    }
  }
  uint64_t const size = uint64_t{appends} / 2 * 5;
  ASSERT_EQ(bs.size(), size);
  EXPECT_LE(reallocations, 40u);
  EXPECT_LE(copied, 3 * size);
  EXPECT_LE(bs.capacity(), 2 * size);
  EXPECT_EQ(std::vector<uint8_t>(bs.Data + size - 5, bs.Data + size), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
}

TEST(mfx_internal_surface, pool_surfaces_are_black_when_handed_out_and_keep_their_pictures) {
  mfxFrameAllocRequest request{};
  request.Info = nv12_info(130, 66);
  request.NumFrameSuggested = 1;
  mfx_surface_pool_t pool;
  make_surface_pool(pool, request, 1);
  ASSERT_EQ(pool.size(), 2u);
  mfx_frame_surface1_t& first = find_free_surface(pool);
  EXPECT_EQ(&first, pool[0].get());
  EXPECT_TRUE(black_outside(first, 0, 0, 0, 0));
  // Handed out again, a surface keeps what was written into it.
  first.Data.Y[3] = 200;
  EXPECT_EQ(find_free_surface(pool).Data.Y[3], 200);
  first.Data.Locked = 1;
  mfx_frame_surface1_t& second = find_free_surface(pool);
  EXPECT_EQ(&second, pool[1].get());
  EXPECT_TRUE(black_outside(second, 0, 0, 0, 0));
  second.Data.Locked = 1;
  EXPECT_THROW(find_free_surface(pool), exception);
}

class mfx_copy_test : public ::testing::Test {
protected:
  orvex_test::request_context_t log_{0};
  mfx_session_impl_t session_{log_.context_, 0};
};

TEST_F(mfx_copy_test, round_trip_is_exact_for_sizes_off_the_grid) {
  for (auto [w, h] : {std::pair{130u, 66u}, {2u, 2u}, {1282u, 722u}}) {
    mfx_frame_surface1_t s(nv12_info(static_cast<uint16_t>(w), static_cast<uint16_t>(h)));
    video::frame_t const in(w, h, 123456789012, 90000, numbered_picture(w, h), true);
    mfx_surface_from_frame(session_, in, s);
    EXPECT_EQ(s.Data.TimeStamp, 123456789012u);
    EXPECT_TRUE(black_outside(s, 0, 0, w, h));
    video::frame_t const out = frame_from_mfx_surface(session_, s, 90000, true);
    EXPECT_EQ(out.width_, w);
    EXPECT_EQ(out.height_, h);
    EXPECT_EQ(out.pts_, 123456789012u);
    EXPECT_TRUE(out.keyframe_);
    EXPECT_EQ(out.data_, in.data_) << w << "x" << h;
  }
}

TEST_F(mfx_copy_test, pooled_frames_reuse_a_buffer_and_overwrite_all_of_it) {
  uint32_t const w = 130, h = 66;
  auto pool = std::make_shared<video::frame_buffer_pool_t>();
  mfx_frame_surface1_t s(nv12_info(w, h));
  video::frame_t const picture(w, h, 1, 25, numbered_picture(w, h), false);
  mfx_surface_from_frame(session_, picture, s);
  uint8_t const* buffer = nullptr;
  {
    video::frame_t const first = frame_from_mfx_surface(session_, s, 25, false, pool);
    buffer = first.data_.data();
  }
  // A stale buffer of the right size: every byte must be the picture's.
  std::vector<uint8_t> stale = pool->take(picture.data_.size());
  std::fill(stale.begin(), stale.end(), uint8_t{0xee});
  pool->give_back(std::move(stale));
  video::frame_t const second = frame_from_mfx_surface(session_, s, 25, false, pool);
  EXPECT_EQ(second.data_.data(), buffer);
  EXPECT_EQ(second.data_, picture.data_);
  EXPECT_EQ(second.pool_, pool);
}

TEST_F(mfx_copy_test, crop_rectangle_selects_the_rows) {
  mfxFrameInfo info = nv12_info(672, 384);
  mfx_frame_surface1_t s(info);
  std::iota(s.Data.Y, s.Data.Y + std::size_t{s.pitch()} * s.luma_rows() * 3 / 2, uint8_t{0});
  s.Info.CropX = 16;
  s.Info.CropY = 8;
  s.Info.CropW = 640;
  s.Info.CropH = 360;
  video::frame_t const f = frame_from_mfx_surface(session_, s, 25, false);
  ASSERT_EQ(f.data_.size(), 640u * 540);
  EXPECT_TRUE(std::equal(f.data_.begin(), f.data_.begin() + 640, s.Data.Y + 8 * s.pitch() + 16));
  EXPECT_TRUE(std::equal(f.data_.begin() + 640 * 360, f.data_.begin() + 640 * 361,
                         s.Data.UV + 4 * s.pitch() + 16));
  // An odd crop height fails the frame's own check.
  s.Info.CropH = 359;
  expect_check_failure([&] { frame_from_mfx_surface(session_, s, 25, false); },
                       "height_ % 2 == 0 && \"NV12 frame must have even height\"",
                       "orvex::video::frame_t::sanity_check");
}

TEST_F(mfx_copy_test, pictures_outside_the_surface_are_refused_before_copying) {
  mfx_frame_surface1_t s(nv12_info(64, 48));
  // One row or one column too many for the surface's frame.
  for (auto [w, h] : {std::pair{66u, 48u}, {64u, 50u}, {4096u, 4096u}}) {
    video::frame_t const big(w, h, 7, 25, numbered_picture(w, h), false);
    expect_check_failure([&] { mfx_surface_from_frame(session_, big, s); },
                         "mfx_surface_holds(surface, cx, cy, w, h)",
                         "orvex::mfx_surface_from_frame");
  }
  // Placed at the crop origin, a fitting frame can still reach past the edge.
  s.Info.CropX = 2;
  video::frame_t const edge(64, 48, 7, 25, numbered_picture(64, 48), false);
  expect_check_failure([&] { mfx_surface_from_frame(session_, edge, s); },
                       "mfx_surface_holds(surface, cx, cy, w, h)", "orvex::mfx_surface_from_frame");
  // Pixel bytes short of the frame's size.
  s.Info.CropX = 0;
  video::frame_t const short_frame(64, 48, 7, 25, std::vector<uint8_t>(64 * 48), false);
  expect_check_failure([&] { mfx_surface_from_frame(session_, short_frame, s); },
                       "frame.data_.size() >= uint64_t{w} * h + uint64_t{w} * (h / 2)",
                       "orvex::mfx_surface_from_frame");
  EXPECT_EQ(s.Data.TimeStamp, 0u);
  EXPECT_TRUE(black_outside(s, 0, 0, 0, 0));
  // A crop rectangle that the Media SDK set past the planes is never read.
  s.Info.CropW = 64;
  s.Info.CropH = 48;
  s.Info.CropY = 2;
  expect_check_failure([&] { frame_from_mfx_surface(session_, s, 25, false); },
                       "mfx_surface_holds(surface, cx, cy, w, h)", "orvex::frame_from_mfx_surface");
}

}  // namespace
}  // namespace orvex
