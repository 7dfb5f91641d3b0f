// Sample entries that fuzzing found mishandled, each cut down to the shape
// that showed the fault.
#include "mp4_sample_entry.hpp"

#include "box_builder.hpp"

#include <gtest/gtest.h>

using namespace orvex;

namespace {

// A visual entry payload of 78 bytes.
bytes_t visual_body() {
  bytes_t b = bytes_t().zeros(6).u16(1);
  b.zeros(16).u16(64).u16(48).u32(0x00480000).u32(0x00480000).u32(0).u16(1);
  return b.u8(0).zeros(31).u16(24).u16(0xFFFF);
}

}  // namespace

// An mp4v entry whose esds names an audio object type (0x40, 0x66 to 0x6B)
// and has no decoder-specific information: the made-up AudioSpecificConfig
// is an audio entry's alone, and a visual one is read without it instead of
// escaping with std::bad_cast.
TEST(sample_entry_fuzz_regress, visual_esds_with_audio_object_type) {
  for (uint8_t oti : {0x40, 0x66, 0x67, 0x68, 0x69, 0x6B}) {
    bytes_t const esds = box("esds", bytes_t().full(0, 0).u8(3).u8(18).u16(1).u8(0).u8(4).u8(13).u8(oti).u8(0x11)
                                         .u24(0).u32(9).u32(7));
    bytes_t const entry = box("mp4v", visual_body().add(esds));
    sample_entry_ptr const parsed = stsd_parse_sample_entry(0, entry.box(), fourcc("vide"));
    EXPECT_TRUE(parsed->codec_private_data_.empty()) << int(oti);
    EXPECT_EQ(parsed->max_bitrate_, 9u);
  }
}
