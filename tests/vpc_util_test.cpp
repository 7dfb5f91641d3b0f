#include "vpc_util.hpp"

#include "mp4_bit_writer.hpp"
#include "codec_fixture.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

using namespace orvex;

namespace {

struct vector_sink final : writer_policy_t {
  void put(uint8_t byte) override { bytes_.push_back(byte); }
  std::vector<uint8_t> bytes_;
};

// A VP9 frame header written field by field; `bits()` is where the
// uncompressed header ends, `frame()` pads it to a byte and adds a payload.
struct vp9_frame_builder {
  vp9_frame_builder& f(uint32_t n, uint32_t value) {
    os_.write_bits(n, value);
    return *this;
  }
  uint32_t bits() const { return os_.tell(); }
  std::vector<uint8_t> frame() {
    uint32_t header_end = bits();
    while (!byte_aligned(os_)) os_.write_bit(0);
    std::vector<uint8_t> out = sink_.bytes_;
    out.insert(out.end(), {0xAB, 0xCD, 0xEF});  // compressed header and tiles
    EXPECT_EQ(out.size() * 8 - 24, (header_end + 7) / 8 * 8);
    return out;
  }

  vector_sink sink_;
  bit_writer_t os_{sink_};
};

// Profile 0 key frame of width x height with a loop-filter delta and a
// negative luma DC quantizer delta.
void key_frame(vp9_frame_builder& b, uint32_t width, uint32_t height) {
  b.f(2, 2).f(1, 0).f(1, 0).f(1, 0);             // frame_marker, profile, show_existing_frame
  b.f(1, 0).f(1, 1).f(1, 0);                     // key frame, shown, not error resilient
  b.f(8, 0x49).f(8, 0x83).f(8, 0x42);            // sync code
  b.f(3, 1).f(1, 0);                             // color_space, color_range
  b.f(16, width - 1).f(16, height - 1).f(1, 0);  // frame_size, render_size
  b.f(1, 1).f(1, 1).f(2, 3);                     // refresh/parallel context, frame_context_idx
  b.f(6, 10).f(3, 0).f(1, 1).f(1, 1);            // loop filter level, sharpness, delta enabled+update
  b.f(1, 1).f(6, 5).f(1, 1);                     // ref delta 0 = -5
  b.f(5, 0);                                     // the other deltas unchanged
  b.f(8, 60).f(1, 1).f(4, 3).f(1, 1).f(1, 0).f(1, 0);  // base_q_idx, delta_q_y_dc = -3
  b.f(1, 0);                                     // no segmentation
}

// Splits a VP9 sample at its superframe index (if any) into frames.
std::vector<std::vector<uint8_t>> split_superframe(std::vector<uint8_t> const& sample) {
  uint8_t m = sample.back();
  if ((m & 0xE0) == 0xC0) {
    uint32_t bytes = ((m >> 3) & 3) + 1, frames = (m & 7) + 1;
    std::size_t index = 2 + bytes * frames;
    if (index < sample.size() && sample[sample.size() - index] == m) {
      std::vector<std::vector<uint8_t>> out;
      std::size_t offset = 0;
      uint8_t const* p = &sample[sample.size() - index + 1];
      for (uint32_t i = 0; i != frames; ++i) {
        uint32_t size = 0;
        for (uint32_t j = 0; j != bytes; ++j) size |= uint32_t(*p++) << (8 * j);
        out.emplace_back(sample.begin() + offset, sample.begin() + offset + size);
        offset += size;
      }
      return out;
    }
  }
  return {sample};
}

}  // namespace

TEST(vpc_util, reads_encoder_records_and_every_frame_header) {
  struct {
    char const* file;
    uint8_t profile;
    uint8_t bit_depth;
  } const cases[] = {{"vp9_p0.mp4", 0, 8}, {"vp9_p2.mp4", 2, 10}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file);
    fixture_track_t track(c.file);
    std::vector<uint8_t> payload = track.config(fourcc("vpcC"));
    vpc::vpcC_t vpcC;
    vpc::vpcC_read(vpcC, payload.data(), payload.size());
    EXPECT_EQ(vpcC.profile_, c.profile);
    EXPECT_EQ(vpcC.bit_depth_, c.bit_depth);
    EXPECT_EQ(ffprobe_stream(c.file, "profile"), "Profile " + std::to_string(c.profile));
    // 4:2:0 with limited range and unspecified colour (ffprobe: tv, unknown).
    EXPECT_EQ(vpcC.video_full_range_flag_, 0);
    EXPECT_EQ(vpc::get_colr(vpcC), colr_t());

    // Every frame, hidden ones inside superframes included, matches the
    // header length that ffmpeg's own VP9 header reader finds.
    std::vector<uint32_t> expected = trace_header_ends(c.file, "Frame");
    std::vector<uint32_t> ours;
    vp9::frame_state_t state;
    for (auto const& sample : track.samples()) {
      for (auto const& frame : split_superframe(sample)) {
        subs_t::subsample_t unit = vp9::read(state, frame.data(), frame.size());
        EXPECT_EQ(unit.size_, frame.size());
        EXPECT_EQ(unit.codec_specific_parameters_, 0u);
        ours.push_back(unit.slice_data_offset_);
      }
    }
    EXPECT_GE(ours.size(), track.sizes_.size());
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(state.FrameWidth_, std::stoul(ffprobe_stream(c.file, "width")));
  }
}

TEST(vpc_util, frame_headers_by_hand) {
  vp9::frame_state_t state;
  vp9_frame_builder key;
  key_frame(key, 64, 48);
  key.f(1, 0).f(16, 0x1234);  // one tile row, header_size_in_bytes
  uint32_t const key_bits = key.bits();
  std::vector<uint8_t> frame = key.frame();
  subs_t::subsample_t unit = vp9::read(state, frame.data(), frame.size());
  EXPECT_EQ(unit.size_, frame.size());
  EXPECT_EQ(unit.slice_data_offset_, (key_bits + 7) / 8 * 8);
  EXPECT_EQ(state.delta_q_y_dc_, -3);
  EXPECT_EQ(state.frame_context_idx_, 0);  // read as 3, but intra
  EXPECT_EQ(state.header_size_in_bytes_, 0x1234);
  for (uint32_t i = 0; i != 8; ++i) EXPECT_EQ(state.RefFrameWidth_[i], 64u);

  // An inter frame whose first found_ref takes the size of the slot it names.
  state.RefFrameWidth_[5] = 320;
  state.RefFrameHeight_[5] = 4000;
  vp9_frame_builder inter;
  inter.f(2, 2).f(1, 0).f(1, 0).f(1, 0).f(1, 1).f(1, 1).f(1, 0);  // inter, shown
  inter.f(2, 0).f(8, 0x01);                       // reset_frame_context, refresh slot 0
  inter.f(3, 5).f(1, 0).f(3, 1).f(1, 0).f(3, 2).f(1, 1);  // ref_frame_idx, sign bias
  inter.f(1, 1).f(1, 0);                          // found_ref on the first, render_size
  inter.f(1, 1).f(1, 1);                          // allow_high_precision_mv, switchable filter
  inter.f(1, 0).f(1, 0).f(2, 2);                  // contexts, frame_context_idx
  inter.f(6, 0).f(3, 0).f(1, 0);                  // loop filter
  inter.f(8, 1).f(1, 0).f(1, 0).f(1, 0).f(1, 0);  // quantizer, no segmentation
  // Sb64Cols = 5 for 320 wide: tile columns may rise by 0 (max log2 0).
  inter.f(1, 1).f(1, 1);                          // two tile row bits
  inter.f(16, 9);
  uint32_t const inter_bits = inter.bits();
  frame = inter.frame();
  unit = vp9::read(state, frame.data(), frame.size());
  EXPECT_EQ(unit.slice_data_offset_, (inter_bits + 7) / 8 * 8);
  EXPECT_EQ(state.FrameWidth_, 320u);
  EXPECT_EQ(state.FrameHeight_, 4000u);
  EXPECT_EQ(state.Sb64Cols_, 5u);
  EXPECT_EQ(state.frame_context_idx_, 2);
  EXPECT_EQ(state.RefFrameWidth_[0], 320u);
  EXPECT_EQ(state.RefFrameWidth_[1], 64u);

  // show_existing_frame: one byte, no references refreshed.
  uint8_t existing[] = {0x8B};
  unit = vp9::read(state, existing, 1);
  EXPECT_EQ(unit.slice_data_offset_, 8u);
  EXPECT_EQ(state.frame_to_show_map_idx_, 3);
  EXPECT_EQ(state.RefFrameWidth_[0], 320u);
}

TEST(vpc_util, frame_header_refusals) {
  vp9::frame_state_t state;
  uint8_t marker[] = {0x40, 0, 0, 0};
  expect_check_failure([&] { vp9::read(state, marker, 4); }, "frame_marker == 2", "orvex::vp9::read", ORVEX_415);
  vp9_frame_builder sync;
  sync.f(2, 2).f(3, 0).f(1, 0).f(1, 1).f(1, 0).f(8, 0x49).f(8, 0x83).f(8, 0x43);
  std::vector<uint8_t> frame = sync.frame();
  expect_check_failure([&] { vp9::read(state, frame.data(), frame.size()); },
                       "frame_sync_byte_2 == 0x42", "orvex::vp9::read", ORVEX_415);
  uint8_t existing[] = {0x8B, 0};  // show_existing ends on the boundary: nothing to pad
  EXPECT_NO_THROW(vp9::read(state, existing, 2));
  vp9_frame_builder key;
  key_frame(key, 16, 16);
  key.f(1, 0).f(16, 0);
  frame = key.frame();
  frame[(key.bits() - 1) / 8] |= 1;  // a one in the padding
  if (key.bits() % 8 != 0)
    expect_check_failure([&] { vp9::read(state, frame.data(), frame.size()); }, "zero_bit == 0",
                         "orvex::vp9::read", ORVEX_415);
  EXPECT_THROW(vp9::read(state, frame.data(), 3), orvex::exception);  // cut inside the header
}

TEST(vpc_util, vpcC_layouts_codecs_and_writing) {
  uint8_t v1[] = {0x01, 0, 0, 0, 0x00, 0x1F, 0x80, 0x02, 0x02, 0x02, 0x00, 0x00};
  vpc::vpcC_t vpcC;
  vpc::vpcC_read(vpcC, v1, sizeof v1);
  EXPECT_EQ(vpcC.profile_, 0);
  EXPECT_EQ(vpcC.level_, 31);
  EXPECT_EQ(vpcC.bit_depth_, 8);
  EXPECT_EQ(vpcC.chroma_subsampling_, 0);
  EXPECT_EQ(vpcC.colour_primaries_, 2u);
  EXPECT_EQ(vpc::output_video_codec_format(vpcC), "00.31.08.00.02.02.02.00");
  EXPECT_EQ(vpc::output_video_codec_format(vpc::vpcC_t()), "00.00.00");

  uint8_t colours[] = {0x01, 0, 0, 0, 0x00, 0x1F, 0x83, 0x01, 0x01, 0x01, 0x00, 0x00};
  vpc::vpcC_t full;
  vpc::vpcC_read(full, colours, sizeof colours);
  colr_t colr = vpc::get_colr(full);
  EXPECT_EQ(colr.colour_type_, fourcc("nclx"));
  EXPECT_EQ(colr.colour_primaries_, 1u);
  EXPECT_TRUE(colr.full_range_flag_);

  uint8_t missing_data[] = {0x01, 0, 0, 0, 0x00, 0x1F, 0x80, 0x02, 0x02, 0x02, 0x00, 0x01};
  expect_check_failure([&] { vpc::vpcC_read(vpcC, missing_data, sizeof missing_data); },
                       "p + codec_init_size <= box_end",
                       "Invalid codecInitializationDataSize in VPCodecConfigurationRecord", ORVEX_415);
  uint8_t v0[] = {0x00, 0, 0, 0, 0x01, 0x03, 0xA1, 0x15, 0x00, 0x00};
  vpc::vpcC_t old;
  vpc::vpcC_read(old, v0, sizeof v0);
  EXPECT_EQ(old.level_, 30);
  EXPECT_EQ(old.bit_depth_, 10);
  EXPECT_EQ(old.colour_primaries_, 1u);
  EXPECT_EQ(old.chroma_subsampling_, 1);
  EXPECT_EQ(old.transfer_characteristics_, 2u);
  EXPECT_EQ(old.video_full_range_flag_, 1);
  expect_check_failure([&] { vpc::vpcC_read(vpcC, v1, 3); }, "size >= 4", "Invalid vpcC box", ORVEX_415);
  expect_error([&] { vpc::vpcC_read(vpcC, v1, 11); }, ORVEX_415, "parsing failed 'size >= 8' in vpc_util.cpp:17 (Invalid VPCodecConfigurationRecord box)");
  expect_check_failure([&] { vpc::vpcC_read(vpcC, v0, 9); }, "size >= 6",
                       "Invalid VPCodecConfigurationRecord box", ORVEX_415);

  // Written in version 1; read back the same.
  EXPECT_EQ(vpc::vpcC_size(vpc::vpcC_t()), 20u);
  full.codec_initialization_data_ = {9, 8};
  std::vector<uint8_t> box(vpc::vpcC_size(full));
  memory_writer writer(box.data(), box.size());
  vpc::vpcC_write(full, writer);
  EXPECT_EQ(writer.pos_, 22u);
  EXPECT_EQ(read_32(box.data()), 22u);
  EXPECT_EQ(read_32(box.data() + 4), fourcc("vpcC"));
  vpc::vpcC_t back;
  vpc::vpcC_read(back, box.data() + 8, box.size() - 8);
  EXPECT_EQ(vpc::output_video_codec_format(back), vpc::output_video_codec_format(full));
}

TEST(vpc_util, records_and_frames_cut_at_every_byte_fail_cleanly) {
  fixture_track_t track("vp9_p0.mp4");
  std::vector<uint8_t> payload = track.config(fourcc("vpcC"));
  for (std::size_t n = 0; n < payload.size(); ++n) {
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + n);
    vpc::vpcC_t vpcC;
    EXPECT_THROW(vpc::vpcC_read(vpcC, cut.data(), cut.size()), orvex::exception) << n;
  }
  // Headers cut short are refused; a cut inside the frame data after the
  // header is not the header reader's concern.
  for (auto const& sample : track.samples()) {
    for (auto const& frame : split_superframe(sample)) {
      vp9::frame_state_t probe;
      uint32_t const header_bytes = vp9::read(probe, frame.data(), frame.size()).slice_data_offset_ / 8;
      for (std::size_t n = 0; n < header_bytes; ++n) {
        std::vector<uint8_t> cut(frame.begin(), frame.begin() + n);
        vp9::frame_state_t state;
        EXPECT_THROW(vp9::read(state, cut.data(), cut.size()), orvex::exception) << n;
      }
    }
  }
}
