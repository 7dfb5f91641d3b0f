/*
 * Tests the two bit readers. orvex::bitstream_t reads bits most significant first over a byte
 * range. orvex::rbsp_bitstream_t reads the same way but drops emulation-prevention bytes and
 * counts them in emulation_prevention_count_. Running out of data or reading too wide is expected
 * to raise ORVEX_415 with the shared parse_error text. Later tests cover exp-Golomb reads,
 * read_memory_bitstream views, more_rbsp_data, and reading rbsp_trailing_bits, which checks the
 * stop bit, the zero alignment bits and the end of the data.
 */
#include "mp4_memory_reader.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

// Message that out-of-data and over-wide reads are expected to carry along with ORVEX_415.
constexpr char const* parse_error = "Error parsing bitstream";

TEST(bitstream, empty_range_fails_on_first_bit_and_stays_put) {
  // A null-to-null range holds zero bits: a zero-width read returns 0 without failing, while the
  // first real bit throws and leaves tell() at 0.
  orvex::bitstream_t is(nullptr, nullptr);
  EXPECT_EQ(is.read_bits(0), 0u);
  expect_error([&] { is.read_bit(); }, ORVEX_415, parse_error);
  EXPECT_EQ(is.tell(), 0u);
  orvex::rbsp_bitstream_t rs(nullptr, nullptr);
  expect_error([&] { rs.read_bit(); }, ORVEX_415, parse_error);
}

// For every start offset 0..7 and every width up to 32 that fits, read_bits(n) must equal n single
// read_bit calls folded most significant first; e.g. offset 3 and n 32 ends at tell() 35 with 48 -
// 35 = 13 bits left.
TEST(bitstream, read_bits_matches_bit_by_bit_at_every_offset) {
  bytes_t const data = {0xA5, 0x3C, 0xFF, 0x01, 0x80, 0x7E};
  for (uint32_t offset = 0; offset != 8; ++offset) {
    // The bound offset + n <= 48 keeps every read inside the six bytes, so no case here should
    // throw.
    for (uint32_t n = 0; n <= 32 && offset + n <= data.size() * 8; ++n) {
      orvex::bitstream_t a(data.data(), data.data() + data.size());
      orvex::rbsp_bitstream_t r(data.data(), data.data() + data.size());
      a.read_bits(offset);
      r.read_bits(offset);
      // b copies a after the offset skip, so the reference value is built from the same position
      // without moving a.
      orvex::bitstream_t b = a;
      uint32_t expected = 0;
      for (uint32_t i = 0; i != n; ++i) expected = expected * 2 + b.read_bit();
      SCOPED_TRACE(testing::Message() << "offset " << offset << " n " << n);
      EXPECT_EQ(a.read_bits(n), expected);
      // The RBSP reader must agree because this data never has two zero bytes in a row, so it
      // drops nothing.
      EXPECT_EQ(r.read_bits(n), expected);
      EXPECT_EQ(a.tell(), offset + n);
      EXPECT_EQ(bits_to_decode(a), data.size() * 8 - offset - n);
    }
  }
}

// Widths over 32 fail on both readers even with 40 bits available. After 32 bits, 8 remain, so 9
// fails and 8 succeeds, leaving nothing.
TEST(bitstream, reading_past_the_end_or_over_32_bits_fails) {
  bytes_t const data = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  orvex::bitstream_t is(data.data(), data.data() + 5);
  expect_error([&] { is.read_bits(33); }, ORVEX_415, parse_error);
  orvex::rbsp_bitstream_t rs(data.data(), data.data() + 5);
  expect_error([&] { rs.read_bits(33); }, ORVEX_415, parse_error);
  EXPECT_EQ(is.read_bits(32), 0xFFFFFFFFu);
  // The failed 9-bit read must not consume the last 8 bits, since the following 8-bit read still
  // returns 0xFF.
  expect_error([&] { is.read_bits(9); }, ORVEX_415, parse_error);
  EXPECT_EQ(is.read_bits(8), 0xFFu);
  expect_error([&] { is.read_bit(); }, ORVEX_415, parse_error);
  // A reversed range is no range.
  expect_error([&] { orvex::bitstream_t(data.data() + 1, data.data()); }, ORVEX_415, parse_error);
  expect_error([&] { orvex::rbsp_bitstream_t(data.data() + 1, data.data()); }, ORVEX_415,
                 parse_error);
}

// One case: the raw bytes, the bytes a reader must yield, and how many 0x03 bytes it must drop.
struct rbsp_case_t {
  bytes_t input;
  bytes_t payload;
  uint32_t dropped;
};

// The cases pin the rule: a 0x03 is dropped only right after two zero bytes. A drop restarts the
// zero run, so a 0x03 right after a dropped one stays, and zeros after a drop are kept.
TEST(rbsp_bitstream, drops_emulation_prevention_bytes) {
  rbsp_case_t const cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}, 1},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x00, 0x00, 0x01}, 2},
      {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}, 0},  // three zeros: payload
      {{0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}, 0},  // one zero: payload
      {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}, 1},        // the run restarts after a drop
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}, 1},
      {{0x12, 0x00, 0x00, 0x03, 0xFF, 0x00}, {0x12, 0x00, 0x00, 0xFF, 0x00}, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    // Bytes at a time and bits at a time see the same payload.
    orvex::rbsp_bitstream_t bytewise(c.input.data(), c.input.data() + c.input.size());
    // Copied before any read, so both readers start at the same position with a zero drop count.
    orvex::rbsp_bitstream_t bitwise = bytewise;
    bytes_t by_bytes, by_bits;
    while (bits_to_decode(bytewise) != 0) by_bytes.push_back(uint8_t(bytewise.read_bits(8)));
    while (bits_to_decode(bitwise) != 0) {
      uint32_t byte = 0;
      for (int i = 0; i != 8; ++i) byte = byte * 2 + bitwise.read_bit();
      by_bits.push_back(uint8_t(byte));
    }
    EXPECT_EQ(by_bytes, c.payload);
    EXPECT_EQ(by_bits, c.payload);
    EXPECT_EQ(bytewise.emulation_prevention_count_, c.dropped);
    EXPECT_EQ(bitwise.emulation_prevention_count_, c.dropped);
    // tell() counts payload bits only; for 00 00 03 01 it ends at 24, not 32.
    EXPECT_EQ(bytewise.tell(), c.payload.size() * 8);
  }
}

// The final 0x03 follows two zeros and is dropped, so only 16 bits exist and the 17th read fails.
TEST(rbsp_bitstream, trailing_emulation_prevention_byte_ends_the_data) {
  bytes_t const data = {0x00, 0x00, 0x03};
  orvex::rbsp_bitstream_t rs(data.data(), data.data() + 3);
  EXPECT_EQ(rs.read_bits(16), 0u);
  expect_error([&] { rs.read_bit(); }, ORVEX_415, parse_error);
}

// Expected values follow Exp-Golomb: read_ue counts z leading zeros, skips the 1, then reads z
// bits and returns 2^z - 1 plus them, so 00100 gives 3 + 0 = 3; read_se maps codes 1, 2, 3, 4 to
// +1, -1, +2, -2.
TEST(rbsp_bitstream, exp_golomb_codes) {
  // 1 010 011 00100: ue 0, 1, 2, 3; then 010 011 00100 00101: se +1, -1, +2, -2.
  bytes_t const data = {0xA6, 0x44, 0xC8, 0x50};
  orvex::rbsp_bitstream_t rs(data.data(), data.data() + data.size());
  EXPECT_EQ(rs.read_ue(), 0u);
  EXPECT_EQ(rs.read_ue(), 1u);
  EXPECT_EQ(rs.read_ue(), 2u);
  EXPECT_EQ(rs.read_ue(), 3u);
  EXPECT_EQ(rs.read_se(), 1);
  EXPECT_EQ(rs.read_se(), -1);
  EXPECT_EQ(rs.read_se(), 2);
  EXPECT_EQ(rs.read_se(), -2);
}

TEST(rbsp_bitstream, exp_golomb_code_beyond_32_bits_is_refused) {
  // 32 zeros, a 1 and 32 zeros: the code of 2^32 - 1, which no 32-bit read returns.
  bytes_t const data = {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};
  orvex::rbsp_bitstream_t rs(data.data(), data.data() + data.size());
  expect_error([&] { rs.read_ue(); }, ORVEX_415, parse_error);
  // read_se must refuse the same code, so it gets its own reader from the start.
  orvex::rbsp_bitstream_t ss(data.data(), data.data() + data.size());
  expect_error([&] { ss.read_se(); }, ORVEX_415, parse_error);
  // Zeros up to the end: out of data, not a value.
  orvex::rbsp_bitstream_t zeros(data.data(), data.data() + 2);
  expect_error([&] { zeros.read_ue(); }, ORVEX_415, parse_error);
}

// After 3 bits, a 13-bit view points at the first byte with bit offset 3. It moves tell() to 16,
// up to the byte boundary, without copying the bits.
TEST(bitstream, read_memory_bitstream_names_bits_without_reading_them) {
  bytes_t const data = {0x12, 0x34, 0x56};
  orvex::bitstream_t is(data.data(), data.data() + 3);
  is.read_bits(3);
  orvex::memory_bitstream_t bits = is.read_memory_bitstream(13);
  EXPECT_EQ(bits.data, data.data());
  EXPECT_EQ(bits.bit_offset, 3u);
  EXPECT_EQ(bits.bit_count, 13u);
  EXPECT_EQ(is.tell(), 16u);
  // Only 8 bits remain, so 9 fails; the next 8-bit view starts at the third byte.
  expect_error([&] { is.read_memory_bitstream(9); }, ORVEX_415, parse_error);
  EXPECT_EQ(is.read_memory_bitstream(8).data, data.data() + 2);
  // Building a view by hand with bit offset 8 trips the bit_offset < 8 check, reported under the
  // constructor's name.
  expect_media_check([&] { orvex::memory_bitstream_t(data.data(), 8, 1); }, "bit_offset < 8",
                       "orvex::memory_bitstream_t::memory_bitstream_t");
}

// The rows pin the result: true when a 1 lies before the last 1 of the remaining bits, and also
// true for nine or more bits even if the only 1 is the stop bit.
TEST(rbsp_trailing_bits, more_rbsp_data_looks_at_the_last_bits_without_reading) {
  struct row_t {
    bytes_t data;
    uint32_t skip;
    bool more;
  };
  row_t const rows[] = {
      {{0x80}, 0, false},        // stop bit and seven zeros
      {{0xC0}, 0, true},         // a payload 1 before the stop bit
      {{0x40}, 1, false},        // 1000000 left
      {{0x41}, 1, true},         // 1000001 left
      {{0x00, 0x80}, 0, true},   // nine bits or more
      {{0x00, 0x80}, 8, false},  // whole last byte
      {{0x01}, 7, false},        // only the stop bit left
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.data));
    orvex::bitstream_t is(r.data.data(), r.data.data() + r.data.size());
    orvex::rbsp_bitstream_t rs(r.data.data(), r.data.data() + r.data.size());
    is.read_bits(r.skip);
    rs.read_bits(r.skip);
    EXPECT_EQ(orvex::more_rbsp_data(is), r.more);
    EXPECT_EQ(orvex::more_rbsp_data(rs), r.more);
    // Both readers stay where they were, so more_rbsp_data only looks ahead.
    EXPECT_EQ(is.tell(), r.skip);
    EXPECT_EQ(rs.tell(), r.skip);
  }
  bytes_t const one = {0x80};
  orvex::bitstream_t is(one.data(), one.data() + 1);
  is.read_bits(8);
  // With every bit read there is no stop bit to find, which raises ORVEX_415 with its own message
  // rather than parse_error.
  expect_error([&] { orvex::more_rbsp_data(is); }, ORVEX_415, "the RBSP ends without its stop bit");
}

TEST(rbsp_trailing_bits, read_checks_stop_bit_alignment_and_end) {
  // Reads the trailing bits after skipping skip bits and returns tell(): a 1 stop bit, then zeros
  // up to the byte boundary, then the end of the data.
  auto read_trailing = [](bytes_t const& data, uint32_t skip) {
    orvex::rbsp_bitstream_t rs(data.data(), data.data() + data.size());
    rs.read_bits(skip);
    orvex::read(rs, orvex::rbsp_trailing_bits{});
    return rs.tell();
  };
  EXPECT_EQ(read_trailing({0x80}, 0), 8u);
  EXPECT_EQ(read_trailing({0xA0}, 2), 8u);  // 10 then the stop bit at bit 2
  // A stop bit in the last bit of a byte needs no alignment bits.
  EXPECT_EQ(read_trailing({0xFF}, 7), 8u);
  // Any byte left after alignment is reported with its count.
  expect_media_check([&] { read_trailing({0x80, 0x00}, 0); }, "1 bytes follow the RBSP trailing bits, where its end should be",
                       "orvex::read", ORVEX_415);
  expect_media_check([&] { read_trailing({0x00}, 0); }, "the RBSP stop bit is 0", "orvex::read", ORVEX_415);
  expect_media_check([&] { read_trailing({0xC0}, 0); }, "an RBSP alignment bit after the stop bit is 1",
                       "orvex::read", ORVEX_415);
  // With all 8 bits skipped, the stop-bit read itself runs out and gives the plain parse error.
  expect_error([&] { read_trailing({0xFF}, 8); }, ORVEX_415, parse_error);
}

}  // namespace
