/*
 * Tests orvex::memory_writer, which writes into a caller-owned buffer of fixed size and advances
 * pos_. Each refused write checked here leaves both pos_ and the buffer untouched. write_bytes
 * emits big-endian values of 1, 2, 3, 4 or 8 bytes. box_header_write leaves an 8-byte header and
 * returns where it starts.
 */
#include "mp4_memory_writer.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

TEST(memory_writer, writes_ranges_texts_and_fills_up_to_its_size) {
  bytes_t buffer(12, 0xEE);
  orvex::memory_writer w(buffer.data(), buffer.size());
  bytes_t const abc = {'a', 'b', 'c'};
  w.write(abc);
  w.write(std::make_pair(abc.data() + 1, abc.data() + 2));
  // write_str adds a terminating zero, so "" takes one byte and "xy" takes three.
  w.write_str("");
  w.write_str("xy");
  w.fill(2, 0x55);
  // The source is the writer's own first two bytes, 'a' and 'b', copied into positions 10 and 11.
  w.write(buffer.data(), buffer.data() + 2);  // from its own buffer
  EXPECT_EQ(w.pos_, 12u);
  EXPECT_EQ(buffer, (bytes_t{'a', 'b', 'c', 'b', 0, 'x', 'y', 0, 0x55, 0x55, 'a', 'b'}));
  // At the end, an empty range and a zero-length fill are accepted and move nothing.
  w.write(abc.data(), abc.data());
  w.fill(0, 1);
  EXPECT_EQ(w.pos_, 12u);
}

TEST(memory_writer, refuses_to_pass_its_end_and_copies_nothing) {
  bytes_t buffer(4, 0xEE);
  orvex::memory_writer w(buffer.data(), buffer.size());
  w.write_u8(1);
  bytes_t const four(4, 0x11);
  expect_check_failure([&] { w.write(four); }, "pos_ + std::distance(first, last) <= size_",
                       "orvex::memory_writer::write");
  // write_str needs room for the zero too: 1 + 3 + 1 = 5 exceeds 4.
  expect_check_failure([&] { w.write_str("abc"); }, "pos_ + str.size() + 1 <= size_",
                       "orvex::memory_writer::write_str");
  char const* room = "n <= size_ - pos_";
  char const* reserve = "orvex::memory_writer::reserve";
  expect_check_failure([&] { w.fill(4, 0x22); }, room, reserve);
  expect_check_failure([&] { w.write_u32(0x33333333); }, room, reserve);
  expect_check_failure([&] { w.write_bytes(4, 0x33333333); }, room, reserve);
  // The room check compares n with size_ - pos_, so UINT64_MAX is refused instead of wrapping pos_
  // + n.
  expect_check_failure([&] { w.reserve(UINT64_MAX); }, room, reserve);
  EXPECT_EQ(w.pos_, 1u);
  EXPECT_EQ(buffer, (bytes_t{1, 0xEE, 0xEE, 0xEE}));
  // Exactly three bytes are still free, which "ab" and its zero fill.
  w.write_str("ab");
  EXPECT_EQ(buffer, (bytes_t{1, 'a', 'b', 0}));
}

TEST(memory_writer, write_bytes_is_big_endian_in_the_listed_widths) {
  bytes_t buffer(18);
  orvex::memory_writer w(buffer.data(), buffer.size());
  uint64_t const value = 0x0102030405060708;
  w.write_bytes(0, value);
  EXPECT_EQ(w.pos_, 0u);
  // Each width writes the low n bytes of the value, most significant first; width 3 gives 06 07
  // 08.
  for (unsigned n : {1u, 2u, 3u, 4u, 8u}) w.write_bytes(n, value);
  EXPECT_EQ(w.pos_, 18u);
  EXPECT_EQ(buffer, (bytes_t{0x08, 0x07, 0x08, 0x06, 0x07, 0x08, 0x05, 0x06, 0x07, 0x08,
                             0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  // Any other width throws a plain std::runtime_error with the text "write_bytes" and writes
  // nothing.
  for (unsigned n : {5u, 6u, 7u, 9u, 16u}) {
    orvex::memory_writer wide(buffer.data(), buffer.size());
    try {
      wide.write_bytes(n, value);
      ADD_FAILURE() << "width " << n << " accepted";
    } catch (orvex::exception const&) {
      ADD_FAILURE() << "width " << n << " must be a plain std::runtime_error";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "write_bytes");
    }
    EXPECT_EQ(wide.pos_, 0u);
  }
}

TEST(memory_writer, box_header_write_leaves_a_size_placeholder) {
  bytes_t buffer(10);
  orvex::memory_writer w(buffer.data(), buffer.size());
  w.write_u16(0xABCD);
  // The header fills bytes 2 to 9: four placeholder bytes, checked as text as they stand, then the
  // type. The returned pointer marks where the size goes later.
  uint8_t* at = box_header_write(0x6D6F6F76, w);  // 'moov'
  EXPECT_EQ(at, buffer.data() + 2);
  EXPECT_EQ(w.pos_, 10u);
  EXPECT_EQ(std::string(buffer.begin() + 2, buffer.end()), "AWAWmoov");
  // A header that does not fit is refused, not written past the end.
  bytes_t const before = buffer;
  // With only 7 bytes, the 8-byte header is refused and the buffer stays as it was.
  orvex::memory_writer small(buffer.data(), 7);
  expect_check_failure([&] { box_header_write(0x66726565, small); }, "n <= size_ - pos_",
                       "orvex::memory_writer::reserve");
  EXPECT_EQ(buffer, before);
}

}  // namespace
