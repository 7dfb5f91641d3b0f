/*
 * Checks the bit writer and the NAL writer against expected values worked out by hand.
 * written_bits runs a write into a zeroed 64-byte buffer and reads the written bits back as text.
 * nal_output_t collects what a NAL writer passes on into a bucket list. The tests cover Exp-Golomb
 * codes, raw bit runs, copies from bit streams and RBSP copies with their stop bit, along with
 * emulation prevention bytes and a round trip read back through rbsp_bitstream_t. Refusals are
 * matched by their check text, or by error code and message.
 */
#include "mp4_bit_writer.hpp"
#include "bucket_writer.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

// What a bit writer over a 64-byte buffer writes, as a string of '0' and '1'.
std::string written_bits(std::function<void(orvex::bit_writer_t&)> const& write) {
  // Zeroed so that bits no write touches read back as 0; 64 bytes hold every write here, the
  // largest being the 78 bits of the write_bits test.
  uint8_t buffer[64] = {};
  orvex::mem_writer_t sink(buffer, buffer + sizeof buffer);
  orvex::bit_writer_t os(sink);
  write(os);
  // Taken before padding, so the pad bits are not read back as part of the result.
  uint32_t n = os.tell();
  // Pads to the next byte boundary so the last partial byte reaches the buffer, since a byte stays
  // pending until its eighth bit arrives: for n = 3 this writes 5 zero bits, for n = 8 none.
  os.write_bits((8 - n % 8) % 8, 0);
  std::string bits;
  // Bit i lies in byte i / 8, most significant first: i = 10 reads byte 1 shifted right by 5.
  for (uint32_t i = 0; i != n; ++i) bits += char('0' + ((buffer[i / 8] >> (7 - i % 8)) & 1));
  return bits;
}

// The bytes a NAL writer puts into a real bucket list.
struct nal_output_t {
  // Members are built in declaration order, so the bucket list exists before the writer that
  // targets it, and that writer exists before the NAL writer over it.
  nal_output_t() : buckets(buckets_create()), writer(buckets.get(), 16), nal(writer) {}

  bytes_t bytes() {
    // Flattens the list into one contiguous run, then copies buckets_size bytes of it.
    uint8_t const* data = orvex::buckets_flatten(buckets.get());
    return bytes_t(data, data + buckets_size(buckets.get()));
  }

  buckets_ptr_t buckets;
  orvex::bucket_writer writer;
  orvex::nal_writer_t nal;
};

// ue(v) writes v + 1 in binary after one fewer zeros than its bit count, so ue(3) is 100 after two
// zeros. se maps k > 0 to ue(2k - 1) and k <= 0 to ue(-2k), so se(-1) is ue(2).
TEST(bit_writer, exp_golomb_codes) {
  EXPECT_EQ(written_bits([](auto& os) { os.write_ue(0); }), "1");
  EXPECT_EQ(written_bits([](auto& os) { os.write_ue(1); }), "010");
  EXPECT_EQ(written_bits([](auto& os) { os.write_ue(2); }), "011");
  EXPECT_EQ(written_bits([](auto& os) { os.write_ue(3); }), "00100");
  EXPECT_EQ(written_bits([](auto& os) { os.write_se(0); }), "1");
  EXPECT_EQ(written_bits([](auto& os) { os.write_se(1); }), "010");
  EXPECT_EQ(written_bits([](auto& os) { os.write_se(-1); }), "011");
  EXPECT_EQ(written_bits([](auto& os) { os.write_se(2); }), "00100");
  // v + 1 = 2^32 needs 33 bits, so 32 leading zeros: the code grows past 32 bits without wrapping.
  EXPECT_EQ(written_bits([](auto& os) { os.write_ue(0xFFFFFFFF); }),
            std::string(32, '0') + "1" + std::string(32, '0'));
  EXPECT_EQ(written_bits([](auto& os) { os.write_ue(0xFFFFFFFE); }),
            std::string(31, '0') + "1" + std::string(31, '1'));
  // v + 1 = 2^32 - 2 is 31 ones and a final zero, after 31 zeros.
  EXPECT_EQ(written_bits([](auto& os) { os.write_se(INT32_MAX); }),  // ue 2^32 - 3
            std::string(31, '0') + "1" + std::string(30, '1') + "0");
  // INT32_MIN would map to ue(2^32), which is past uint32_t, so it trips the named check.
  expect_media_check([] { written_bits([](auto& os) { os.write_se(INT32_MIN); }); },
                       "v != std::numeric_limits<int32_t>::min()", "orvex::bit_writer_t::write_se");
}

TEST(bit_writer, write_bits_takes_the_low_bits_most_significant_first) {
  // A count of 0 writes nothing; a count of 3 takes only the low three bits of 0xFF.
  EXPECT_EQ(written_bits([](auto& os) { os.write_bits(0, 0xFF); }), "");
  EXPECT_EQ(written_bits([](auto& os) { os.write_bits(3, 0xFF); }), "111");
  EXPECT_EQ(written_bits([](auto& os) {
              os.write_bit(1);
              os.write_bits(12, 0xA5A);
              os.write_bit(0);
              // 1 + 12 + 1 + 64 = 78 bits, with the full 64-bit width taken in one call.
              os.write_bits(64, 0x8000000000000001);
            }),
            "1" "101001011010" "0" "1" + std::string(62, '0') + "1");
  expect_media_check([] { written_bits([](auto& os) { os.write_bits(65, 0); }); }, "n <= 64",
                       "orvex::bit_writer_t::write_bits");
}

TEST(bit_writer, fixed_buffer_refuses_the_byte_after_its_end) {
  uint8_t buffer[2] = {0, 0x77};
  // The sink covers only buffer[0]; buffer[1] is a sentinel that must stay 0x77.
  orvex::mem_writer_t sink(buffer, buffer + 1);
  orvex::bit_writer_t os(sink);
  os.write_bits(8, 0xA5);
  for (int i = 0; i != 7; ++i) os.write_bit(1);  // still pending
  // The sixteenth bit completes a second byte that has no room, so the write fails with code 415
  // and the sentinel is left alone.
  expect_error([&] { os.write_bit(1); }, ORVEX_415, "Error writing to bitstream");
  EXPECT_EQ(buffer[0], 0xA5);
  EXPECT_EQ(buffer[1], 0x77);
}

// After two zero bytes, a byte of 0 to 3 gets 0x03 put before it, and the zero count starts again:
// six zeros after 00 01 draw two insertions. A byte of 4 or more, zeros that are not adjacent, and
// trailing zeros with nothing after them pass unchanged.
TEST(nal_writer, inserts_emulation_prevention_exactly_where_needed) {
  struct row_t {
    bytes_t in;
    bytes_t out;
  };
  row_t const rows[] = {
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x02, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x02, 0x00, 0x00}},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0xFF, 0x00, 0x01}, {0x00, 0xFF, 0x00, 0x01}},
  };
  for (auto const& r : rows) {
    // A fresh output for each row, so no zero run carries over from the previous row.
    nal_output_t out;
    for (uint8_t b : r.in) out.nal.put(b);
    EXPECT_EQ(out.bytes(), r.out) << testing::PrintToString(r.in);
  }
}

// Every value goes out through the NAL writer and comes back through rbsp_bitstream_t, which skips
// the inserted 0x03 bytes; both sides must then agree on bit position and byte count.
TEST(bit_writer, exp_golomb_round_trip_through_a_nal_unit) {
  uint32_t const ue[] = {0, 1, 2, 3, 7, 8, 254, 255, 256, 65535, 0x7FFFFFFF, 0x80000000,
                         0xFFFFFFFD, 0xFFFFFFFE};
  int32_t const se[] = {0, 1, -1, 2, -2, 1000, -1000, INT32_MAX, -INT32_MAX, INT32_MAX - 1};
  nal_output_t out;
  orvex::bit_writer_t os(out.nal);
  for (uint32_t v : ue) {
    os.write_ue(v);
    os.write_bits(24, 0);  // zero runs that call for emulation prevention
  }
  for (int32_t v : se) os.write_se(v);
  // The value contains 00 00 03 itself, so the reader must tell written payload from inserted
  // bytes.
  os.write_bits(32, 0x00000301);
  // A 1 stop bit and zero padding to a byte form the RBSP trailing bits consumed below.
  os.write_bit(1);
  os.write_bits((8 - os.tell() % 8) % 8, 0);

  bytes_t const bytes = out.bytes();
  orvex::rbsp_bitstream_t rs(bytes.data(), bytes.data() + bytes.size());
  for (uint32_t v : ue) {
    EXPECT_EQ(rs.read_ue(), v);
    EXPECT_EQ(rs.read_bits(24), 0u);
  }
  for (int32_t v : se) EXPECT_EQ(rs.read_se(), v);
  EXPECT_EQ(rs.read_bits(32), 0x00000301u);
  EXPECT_FALSE(orvex::more_rbsp_data(rs));
  orvex::read(rs, orvex::rbsp_trailing_bits{});
  // Both positions count payload bits only; the stored size exceeds the payload by one byte per
  // 0x03 the reader skipped.
  EXPECT_EQ(rs.tell(), os.tell());
  EXPECT_EQ(bytes.size(), os.tell() / 8 + rs.emulation_prevention_count_);
  EXPECT_GT(rs.emulation_prevention_count_, 10u);
}

// Every offset 0 to 7 and every count that stays inside the 56-bit source is compared with the
// bits picked out by the MSB-first rule that written_bits uses.
TEST(bit_writer, copies_runs_of_bits_at_every_source_offset) {
  bytes_t const source = {0xA5, 0x3C, 0xF0, 0x0F, 0x96, 0x69, 0x81};
  for (uint32_t offset = 0; offset != 8; ++offset) {
    for (uint32_t count = 0; offset + count <= source.size() * 8; ++count) {
      std::string expected;
      for (uint32_t i = offset; i != offset + count; ++i)
        expected += char('0' + ((source[i / 8] >> (7 - i % 8)) & 1));
      SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
      EXPECT_EQ(written_bits([&](auto& os) {
                  os.write_bits(orvex::memory_bitstream_t(source.data(), offset, count));
                }),
                expected);
      // The pointer overload starts at bit 0 of its source, so it is checked only at offset 0,
      // once aligned and once after the 3 bits of 5 (101).
      if (offset == 0) {
        EXPECT_EQ(written_bits([&](auto& os) { os.write_bits(source.data(), count); }), expected);
        EXPECT_EQ(written_bits([&](auto& os) {
                    os.write_bits(3, 5);
                    os.write_bits(source.data(), count);
                  }),
                  "101" + expected);
      }
    }
  }
  // Copying a bitstream, even an empty one, into a writer that is not byte-aligned trips
  // byte_aligned; the pointer overload above accepts unaligned writers.
  expect_media_check(
      [&] {
        written_bits([&](auto& os) {
          os.write_bit(1);
          os.write_bits(orvex::memory_bitstream_t(source.data(), 0, 0));
        });
      },
      "byte_aligned(*this)", "orvex::bit_writer_t::write_bits");
}

TEST(bit_writer, copy_rbsp_stop_align_rewrites_the_trailing_bits) {
  // Reader at 1011, stop bit, zeros; writer at bit 3.
  bytes_t const short_rbsp = {0xB8};
  // 3 + 4 payload bits + a rewritten stop bit = 8, so no padding follows.
  EXPECT_EQ(written_bits([&](auto& os) {
              orvex::bitstream_t is(short_rbsp.data(), short_rbsp.data() + 1);
              os.write_bits(3, 0);
              orvex::copy_rbsp_stop_align(os, is);
              EXPECT_EQ(is.tell(), 4u);  // in front of its stop bit
            }),
            "000" "1011" "1");
  // A longer payload goes through the bulk copy, aligned and not.
  bytes_t const rbsp = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xC0};  // payload ends with a 1 bit
  std::string const payload = "0001001000110100010101100111100010011010" "1";
  for (uint32_t lead : {0u, 5u}) {
    for (uint32_t skip : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << "lead " << lead << " skip " << skip);
      // Worked case with lead 5 and skip 3: 5 + 38 payload bits + stop bit = 44, padded with 4
      // zeros to 48.
      std::string expected = std::string(lead, '1') + payload.substr(skip) + "1";
      expected += std::string((8 - expected.size() % 8) % 8, '0');
      EXPECT_EQ(written_bits([&](auto& os) {
                  orvex::bitstream_t is(rbsp.data(), rbsp.data() + rbsp.size());
                  is.read_bits(skip);
                  os.write_bits(lead, 0xFF);
                  orvex::copy_rbsp_stop_align(os, is);
                }),
                expected);
    }
  }
  // With a final byte of zero, more_rbsp_data refuses the copy with code 415.
  bytes_t const no_stop_bit = {0x12, 0x00};
  expect_media_check(
      [&] {
        written_bits([&](auto& os) {
          orvex::bitstream_t is(no_stop_bit.data(), no_stop_bit.data() + 2);
          orvex::copy_rbsp_stop_align(os, is);
        });
      },
      "the RBSP ends without its stop bit", "orvex::more_rbsp_data", ORVEX_415);
}

}  // namespace
