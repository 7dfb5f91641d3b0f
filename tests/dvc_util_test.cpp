/*
 * Checks dvcC_read on a 24-byte dvcC payload, and that 23 bytes are refused.
 */
#include "dvc_util.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace orvex;

TEST(dvc_util, reads_profile_level_and_flags) {
  std::vector<uint8_t> payload(24, 0);
  // Traced: byte 2 is 0x10, whose top 7 bits give profile 8 and whose low bit starts the level.
  // The top 5 bits of 0xF7 give level 30, and its low 3 bits set all three flags. The top nibble
  // of byte 4, 0x40, gives 4.
  payload[0] = 0x01;
  payload[2] = 0x10;
  payload[3] = 0xF7;
  payload[4] = 0x40;
  dvc::dvcC_t dvcC;
  dvc::dvcC_read(dvcC, payload.data(), payload.size());
  EXPECT_EQ(dvcC.dv_version_major_, 1);
  EXPECT_EQ(dvcC.dv_version_minor_, 0);
  EXPECT_EQ(dvcC.dv_profile_, 8);
  EXPECT_EQ(dvcC.dv_level_, 30);
  EXPECT_EQ(dvcC.rpu_present_flag_, 1);
  EXPECT_EQ(dvcC.el_present_flag_, 1);
  EXPECT_EQ(dvcC.bl_present_flag_, 1);
  EXPECT_EQ(dvcC.dv_bl_signal_compatibility_id_, 4);
  EXPECT_EQ(dvc::output_video_codec_format(dvcC), "08.30");

  // The level's top bit lies in the profile byte.
  payload[2] = 0x0B;
  payload[3] = 0x08;
  dvc::dvcC_read(dvcC, payload.data(), payload.size());
  // 0x0B gives profile 5 with a level top bit of 1, so 32 + 1 = 33.
  EXPECT_EQ(dvcC.dv_profile_, 5);
  EXPECT_EQ(dvcC.dv_level_, 33);
  EXPECT_EQ(dvcC.rpu_present_flag_, 0);
  expect_check_failure([&] { dvc::dvcC_read(dvcC, payload.data(), 23); }, "size >= 24",
                       "Invalid dvcC box", ORVEX_415);
}
