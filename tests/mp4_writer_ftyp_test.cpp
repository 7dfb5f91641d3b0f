/*
 * Tests the ftyp model: how set_major_brand and has_brand treat brands, reading an ftyp box into
 * the model, and the padding box that ends ftyp plus free on a 64-byte boundary. The last test
 * checks the styp box written with the same brand layout, and what memory_writer::write_bytes does
 * with its arguments.
 */
#include "mp4_writer.hpp"

#include "box_builder.hpp"
#include "mp4_io.hpp"
#include "mp4_stbl_iterator.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace orvex;

// Each set_major_brand call also appends the brand to the compatible list, so two calls leave two
// copies; has_brand also counts a major brand that is not in the list.
TEST(ftyp, set_major_brand_appends_every_time) {
  ftyp_t ftyp;
  EXPECT_FALSE(has_brand(ftyp, fourcc("iso6")));
  ftyp.set_major_brand(fourcc("iso6"), 0);
  EXPECT_EQ(ftyp.major_brand_, fourcc("iso6"));
  EXPECT_EQ(ftyp.compatible_brands_, std::vector<uint32_t>{fourcc("iso6")});
  ftyp.set_major_brand(fourcc("iso6"), 0);
  EXPECT_EQ(ftyp.compatible_brands_.size(), 2u);

  ftyp_t major_only;
  major_only.major_brand_ = fourcc("piff");
  EXPECT_TRUE(has_brand(major_only, fourcc("piff")));
  EXPECT_FALSE(has_brand(major_only, fourcc("iso6")));
}

TEST(ftyp, reads_a_view) {
  // Built box: major brand, minor version 512, then two compatible brands, each a 4-byte field.
  bytes_t const b = box("ftyp", bytes_t().text("isom").u32(512).text("iso2").text("avc1"));
  ftyp_t const ftyp{ftyp_i(b.box())};
  EXPECT_EQ(ftyp.major_brand_, fourcc("isom"));
  EXPECT_EQ(ftyp.minor_version_, 512u);
  EXPECT_EQ(ftyp.compatible_brands_, (std::vector<uint32_t>{fourcc("iso2"), fourcc("avc1")}));
}

// The padding box brings ftyp and free to the next multiple of 64 with n
// bytes of the value n.
TEST(ftyp, padding_ends_on_64_bytes) {
  struct case_t {
    unsigned brands;
    uint64_t ftyp_bytes;
    uint64_t total;
  };
  // ftyp is 16 bytes plus 4 per brand, and the free box is at least 23 bytes (8 of header, 15 of
  // text) plus n bytes of padding. For 7 brands: ftyp 44, and 44 + 23 = 67 passes 64, so the total
  // is 128 and n = 128 - 44 - 23 = 61. For 3 brands: 28 + 23 = 51, so n = 13.
  for (case_t c : {case_t{1, 20, 64}, case_t{0, 16, 64}, case_t{7, 44, 128}, case_t{3, 28, 64}}) {
    ftyp_t ftyp;
    ftyp.major_brand_ = fourcc("iso6");
    ftyp.compatible_brands_.assign(c.brands, fourcc("iso6"));
    EXPECT_EQ(ftyp_size(ftyp, false), c.ftyp_bytes);
    ASSERT_EQ(ftyp_size(ftyp, true), c.total) << c.brands;

    std::vector<uint8_t> out(c.total);
    memory_writer writer(out.data(), out.size());
    ftyp_write(ftyp, writer, true);
    ASSERT_EQ(writer.pos_, c.total);
    EXPECT_EQ(read_32(out.data()), c.ftyp_bytes);
    EXPECT_EQ(read_32(out.data() + 4), fourcc("ftyp"));
    uint8_t const* free = out.data() + c.ftyp_bytes;
    uint64_t const n = c.total - c.ftyp_bytes - 23;
    EXPECT_EQ(read_32(free), 23 + n);
    EXPECT_EQ(read_32(free + 4), fourcc("free"));
    EXPECT_EQ(std::string(free + 8, free + 23), "TQV by Tallowby");
    for (uint64_t i = 0; i != n; ++i) ASSERT_EQ(free[23 + i], n);
  }
}

TEST(ftyp, styp_body_and_write_bytes_widths) {
  ftyp_t ftyp;
  ftyp.set_major_brand(fourcc("msdh"), 0);
  std::vector<uint8_t> out(20);
  memory_writer writer(out.data(), out.size());
  // styp uses the ftyp layout: major brand, minor version 0, then the compatible list, which here
  // holds only the major brand; 20 bytes in all.
  brand_box_write(fourcc("styp"), ftyp, writer);
  EXPECT_EQ(out, box("styp", bytes_t().text("msdh").u32(0).text("msdh")).v_);

  memory_writer w(out.data(), out.size());
  // A call with first argument 0 leaves the position at 0, while one with 5 in a 20-byte buffer
  // throws std::runtime_error.
  w.write_bytes(0, 7);
  EXPECT_EQ(w.pos_, 0u);
  EXPECT_THROW(w.write_bytes(5, 7), std::runtime_error);
}
