/*
 * Checks box_reader, which walks the boxes of a byte range by their size fields. Its iterator
 * yields box_t records with a size, a preamble and a payload, a reader built from a box covers
 * that box's payload, and find and find_next search by type. Ranges built with the box builder
 * cover 32-bit, 64-bit and size-0 sizes. Each way a size can disagree with its range or its own
 * header is matched against the error code and message it draws.
 */
#include "mp4_box_iterator.hpp"

#include "box_builder.hpp"
#include "mp4_io.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using orvex::box_reader;
using orvex::fourcc;

// Expected when fewer bytes remain than the size field needs: four for the 32-bit field, then
// eight more for the 64-bit one.
char const* const missing_size = "a box's size field runs past the end of the box that holds it";
char const* const missing_64 = "a box's 64-bit size field runs past the end of the box that holds it";

std::vector<uint32_t> types_of(box_reader const& reader) {
  std::vector<uint32_t> types;
  for (box_reader::box_t const box : reader) types.push_back(orvex::box_type(box));
  return types;
}

TEST(box_reader, walks_boxes_of_both_size_forms) {
  // ftyp is 8 + 8 = 16 bytes, so the 64-bit free box starts at offset 16 with a 16-byte header and
  // 3 payload bytes, 19 in all.
  bytes_t const bytes = boxes({box("ftyp", bytes_t().text("isom").u32(0)),
                               box64("free", bytes_t().text("abc")), box("moov")});
  box_reader const reader = bytes.reader();
  EXPECT_EQ(types_of(reader),
            (std::vector<uint32_t>{fourcc("ftyp"), fourcc("free"), fourcc("moov")}));

  auto it = reader.begin();
  ++it;
  box_reader::box_t const free = *it;
  EXPECT_EQ(free.size_, 19u);
  EXPECT_EQ(free.preamble(), 16u);
  EXPECT_EQ(free.get_payload_size(), 3u);
  EXPECT_EQ(free.get_payload_data(), bytes.data() + 16 + 16);

  // A reader over a box is a reader over its payload.
  box_reader const payload(*reader.begin());
  // ftyp's payload starts after its 8-byte header and holds "isom" and a zero word.
  EXPECT_EQ(payload.data_, bytes.data() + 8);
  EXPECT_EQ(payload.size_, 8u);
}

TEST(box_reader, empty_range_and_short_ranges) {
  box_reader const empty(nullptr, 0);
  EXPECT_TRUE(empty.begin() == empty.end());

  uint8_t const three[] = {0, 0, 0};
  box_reader const short_range(three, 3);
  // Three bytes are not an empty range, so begin differs from end; dereferencing either one fails
  // for lack of a full 32-bit size field.
  EXPECT_FALSE(short_range.begin() == short_range.end());
  expect_error([&] { *short_range.begin(); }, ORVEX_415, missing_size);
  expect_error([&] { *short_range.end(); }, ORVEX_415, missing_size);

  // Size field 1 with 12 bytes left.
  bytes_t const b = bytes_t().u32(1).text("free").u32(0);
  // The 64-bit size would take bytes 8 to 15, but the range stops at 12.
  expect_error([&] { *b.reader().begin(); }, ORVEX_415, missing_64);
}

TEST(box_reader, size_zero_runs_to_the_end) {
  bytes_t const bytes =
      boxes({box("free"), bytes_t().u32(0).text("mdat").zeros(20)});
  box_reader const reader = bytes.reader();
  auto it = reader.begin();
  ++it;
  EXPECT_EQ((*it).size_, 28u);
  ++it;
  EXPECT_TRUE(it == reader.end());
}

TEST(box_reader, declared_sizes_beyond_the_range) {
  // 100 declared, 60 left.
  bytes_t const b = bytes_t().u32(100).text("moov").zeros(52);
  expect_error([&] { *b.reader().begin(); }, ORVEX_PREMATURE_END_OF_BOX, "moov box: its size 100 runs 40 bytes past the end of the box or input that holds it");
  // Advancing past the box reports the same overrun as dereferencing it.
  expect_error([&] { auto it = b.reader().begin(); ++it; }, ORVEX_PREMATURE_END_OF_BOX,
               "moov box: its size 100 runs 40 bytes past the end of the box or input that holds it");

  // A size field with fewer than 8 bytes left: its type lies outside the
  // range and is not read.
  bytes_t const cut = bytes_t().u32(100).text("mo");
  // Six bytes are held, so 100 - 6 = 94.
  expect_error([&] { *cut.reader().begin(); }, ORVEX_PREMATURE_END_OF_BOX,
               "a box: its size 100 runs 94 bytes past the end of the box or input that holds it");

  // A 64-bit size near 2^64 cannot overflow the comparison.
  bytes_t const huge = bytes_t().u32(1).text("mdat").u64(~0ull).zeros(4);
  // Twenty bytes are held, so the overrun is 18446744073709551615 - 20 = 18446744073709551595,
  // reported in full.
  expect_error([&] { *huge.reader().begin(); }, ORVEX_PREMATURE_END_OF_BOX,
               "mdat box: its size 18446744073709551615 runs 18446744073709551595 bytes past the end of the box or "
               "input that holds it");
}

TEST(box_reader, tiny_32_bit_box_has_no_type_and_no_payload) {
  // A size of 5 ends inside its own type field, so the type reads as 0 and the next box starts at
  // offset 5.
  bytes_t const bytes = bytes_t().u32(5).text("a").add(box("moov"));
  box_reader const reader = bytes.reader();
  auto it = reader.begin();
  box_reader::box_t const tiny = *it;
  EXPECT_EQ(tiny.size_, 5u);
  EXPECT_EQ(orvex::box_type(tiny), 0u);
  // A size under 8 leaves no room for a header, so the preamble and payload size are both refused.
  expect_error([&] { tiny.preamble(); }, ORVEX_415, "a box of 5 bytes is smaller than a box header");
  expect_error([&] { tiny.get_payload_size(); }, ORVEX_415, "a box of 5 bytes is smaller than a box header");
  ++it;
  EXPECT_EQ(it.offset_, 5u);
  EXPECT_EQ(orvex::box_type(*it), fourcc("moov"));
}

TEST(box_reader, a_64_bit_size_below_its_header_is_refused) {
  struct row_t {
    uint64_t size;
    char const* type;
    char const* message;
  };
  row_t const rows[] = {
      {0, "free", "free box: its size 0 is smaller than its own header"},  // would never advance
      {12, "free", "free box: its size 12 is smaller than its own header"},
      {15, "mdat", "mdat box: its size 15 is smaller than its own header"},
      {1, "\x01\x02\x03\x04", "0x01020304 box: its size 1 is smaller than its own header"},
  };
  for (row_t const& r : rows) {
    // Each row has 16 spare bytes after a 64-bit size below 16, so only the size is at fault; a
    // type that is not printable is shown in hex.
    bytes_t const b = bytes_t().u32(1).text(std::string(r.type, 4)).u64(r.size).zeros(16);
    expect_error([&] { *b.reader().begin(); }, ORVEX_415, r.message);
    expect_error([&] { auto it = b.reader().begin(); ++it; }, ORVEX_415, r.message);
  }
  // 16 is a box with an empty payload.
  bytes_t const empty = box64("free");
  EXPECT_EQ((*empty.reader().begin()).get_payload_size(), 0u);

  // A record that declares the 64-bit form but spans fewer than 16 bytes
  // (as a one-box list does) fails when its payload is asked for.
  bytes_t const b = bytes_t().u32(1).text("free").u32(0);
  // The record spans only the 12 bytes given, yet reports the 16-byte preamble that size field 1
  // implies; asking for its payload size, or building a reader over it, is refused by its 12-byte
  // size.
  box_reader::box_t const record = b.box();
  EXPECT_EQ(record.preamble(), 16u);
  expect_error([&] { record.get_payload_size(); }, ORVEX_415, "free box: its size 12 is smaller than its own header");
  expect_error([&] { box_reader{record}; }, ORVEX_415, "free box: its size 12 is smaller than its own header");
}

TEST(box_reader, find) {
  bytes_t const bytes = boxes({box("trak"), box("mvhd"), box("trak"), box("udta")});
  box_reader const reader = bytes.reader();
  // Four 8-byte boxes, so the second trak lies at 16; find_next begins its search after the
  // iterator it is given.
  auto first = box_reader::find(reader.begin(), reader.end(), fourcc("trak"));
  EXPECT_EQ(first.offset_, 0u);
  auto second = orvex::find_next(first, reader.end(), fourcc("trak"));
  EXPECT_EQ(second.offset_, 16u);
  EXPECT_TRUE(orvex::find_next(second, reader.end(), fourcc("trak")) == reader.end());
  // Without a box of the type the last iterator given comes back.
  auto last = first;
  ++last;
  ++last;
  // last points at the third box (offset 16), so the search stops before udta at 24 and returns
  // last.
  EXPECT_TRUE(box_reader::find(reader.begin(), last, fourcc("udta")) == last);
}

}  // namespace
