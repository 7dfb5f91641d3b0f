/*
 * Checks the NAL-level helpers of the AVC code: reading the length prefix before a NAL unit, with
 * its error codes and messages; inserting and removing emulation-prevention bytes, also over input
 * split in two; stripping trailing zeros; opening an RBSP reader after the header of each NAL
 * type; and counting SEI messages. Most tests run a table of cases in a loop under SCOPED_TRACE,
 * so a failing row is named. Expected errors go to expect_error with a code and a message. No
 * state is shared between tests.
 */
#include "avc_util.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

// A default colr_t has the value 2 in all three code-point fields, which the test name calls
// unspecified, and a cleared full-range flag.
TEST(ColrTest, DefaultIsUnspecifiedNclxLimitedRange) {
  orvex::colr_t const colr;
  EXPECT_EQ(colr.colour_type_, 0x6E636C78u);
  EXPECT_EQ(colr.colour_primaries_, 2u);
  EXPECT_EQ(colr.transfer_characteristics_, 2u);
  EXPECT_EQ(colr.matrix_coefficients_, 2u);
  EXPECT_FALSE(colr.full_range_flag_);
}

// One row of the prefix table: the sample bytes, the prefix width in bytes, and either the value
// to read or the error with its message.
struct nal_size_case {
  char const* name;
  bytes_t sample;
  uint32_t length_size;
  int32_t error;  // ORVEX_OK: the value below is read
  uint32_t value;
  char const* message = "";  // of the error
};

// The messages say what is wrong with which sizes, not only the code.
TEST(ReadNalSizeTest, PrefixesOfEverySizeAndTheirErrors) {
  // In "2 bytes", 00 01 declares 1 byte and AA follows, so 1 is read. In "unit runs past the
  // sample", 00 02 declares 2 but only AA follows. A width of 0 reads no bytes and so declares 0,
  // which gives the same error as an explicit zero prefix.
  nal_size_case const cases[] = {
      {"1 byte", {0x02, 0xAA, 0xBB}, 1, ORVEX_OK, 2},
      {"2 bytes", {0x00, 0x01, 0xAA}, 2, ORVEX_OK, 1},
      {"3 bytes", {0x00, 0x00, 0x02, 0xAA, 0xBB}, 3, ORVEX_OK, 2},
      {"4 bytes, unit fills the sample", {0x00, 0x00, 0x00, 0x01, 0xAA}, 4, ORVEX_OK, 1},
      {"4 bytes, more after the unit", {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB}, 4, ORVEX_OK, 1},
      {"8 bytes", {0, 0, 0, 0, 0, 0, 0, 1, 0xAA}, 8, ORVEX_OK, 1},
      {"zero length", {0x00, 0x00, 0x00, 0x00, 0xAA}, 4, ORVEX_INVALID_NAL_SIZE, 0,
       "a NAL unit declares 0 bytes"},
      {"no prefix size at all", {0xAA}, 0, ORVEX_INVALID_NAL_SIZE, 0, "a NAL unit declares 0 bytes"},
      {"sample ends inside the prefix", {0x00, 0x00, 0x01}, 4, ORVEX_MISSING_NAL_SIZE, 0,
       "the sample ends 3 bytes into the 4-byte length of a NAL unit"},
      {"empty sample", {}, 1, ORVEX_MISSING_NAL_SIZE, 0,
       "the sample ends 0 bytes into the 1-byte length of a NAL unit"},
      {"unit runs past the sample", {0x00, 0x02, 0xAA}, 2, ORVEX_MISSING_NAL_DATA, 0,
       "a NAL unit declares 2 bytes, but only 1 bytes of the sample follow its 2-byte length"},
      // A 64-bit length must not be cut to its low 32 bits (which read 1 here).
      {"8 bytes with high bits", {0, 0, 0, 1, 0, 0, 0, 1, 0xAA}, 8, ORVEX_MISSING_NAL_DATA, 0,
       "a NAL unit declares 4294967297 bytes, but only 1 bytes of the sample follow its 8-byte length"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The call sits in a lambda, so it can be run for its value or handed to expect_error.
    auto read = [&] {
      return orvex::read_nal_size(c.sample.data(), c.sample.data() + c.sample.size(), c.length_size);
    };
    if (c.error == ORVEX_OK)
      EXPECT_EQ(read(), c.value);
    else
      expect_error(read, c.error, c.message);
  }
}

// With the sample's start given, the unit is found by its offset.
TEST(ReadNalSizeTest, SixteenBytesAfterAFourByteLengthOf16AreMissingData) {
  // The first five bytes are a 4-byte length of 1 and its unit. The unit under test starts at
  // offset 5 with length 0x10 = 16. Resizing to 24 leaves 24 − 9 = 15 bytes after that length, one
  // short. Passing the sample's start as the fourth argument is what lets the message name offset
  // 5.
  bytes_t sample = {0x00, 0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x00, 0x10};
  sample.resize(9 + 15, 0xAA);
  expect_error([&] { orvex::read_nal_size(sample.data() + 5, sample.data() + sample.size(), 4, sample.data()); },
               ORVEX_MISSING_NAL_DATA,
               "a NAL unit at offset 5 of the sample declares 16 bytes, but only 15 bytes of the sample follow "
               "its 4-byte length");
  sample.push_back(0xAA);
  EXPECT_EQ(orvex::read_nal_size(sample.data() + 5, sample.data() + sample.size(), 4, sample.data()), 16u);
}

// A width of 5 is none of 1, 2, 3, 4 or 8, and it fails as a plain std::runtime_error whose text
// is read_n. orvex::exception is caught first, so a library exception counts as a failure
// whichever handler it would otherwise match.
TEST(ReadNalSizeTest, UnknownPrefixSizeIsARuntimeError) {
  bytes_t const sample(16, 0x01);
  try {
    orvex::read_nal_size(sample.data(), sample.data() + sample.size(), 5);
    ADD_FAILURE() << "no exception";
  } catch (orvex::exception const&) {
    ADD_FAILURE() << "a library exception, expected std::runtime_error";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "read_n");
  }
}

bytes_t insert_ep(bytes_t const& in) {
  return orvex::avc::insert_emulation_prevention(in.data(), in.data() + in.size());
}

// The output gets the input's size as room. The returned end pointer marks what was written, and
// the vector is cut to it. zero_run starts at 0, as for the first piece of a unit.
bytes_t remove_ep(bytes_t const& in) {
  bytes_t out(in.size());
  uint32_t zero_run = 0;
  uint8_t* end = orvex::remove_emulation_prevention(out.data(), in.data(), in.data() + in.size(), zero_run);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Each pair is checked both ways. After two zeros, a byte of 0 to 3 gets a 03 before it: 00 00 00
// 01 becomes 00 00 03 00 01. 00 00 04 stays as it is, and a zero pair at the very end takes no 03.
TEST(EmulationPreventionTest, InsertAndRemove) {
  struct {
    bytes_t raw;
    bytes_t escaped;
  } const cases[] = {
      {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x01}},
      {{0x00, 0x00}, {0x00, 0x00}},  // nothing after a final zero pair
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x02, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{}, {}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(insert_ep(c.raw), c.escaped);
    EXPECT_EQ(remove_ep(c.escaped), c.raw);
  }
}

// The first 03 is dropped as an escape, so the second counts as data and stays. A 03 after a run
// of three zeros is also left in place.
TEST(EmulationPreventionTest, RemoveKeepsA03ThatFollowsAnEscape) {
  EXPECT_EQ(remove_ep({0x00, 0x00, 0x03, 0x03}), (bytes_t{0x00, 0x00, 0x03}));
  EXPECT_EQ(remove_ep({0x00, 0x00, 0x00, 0x03}), (bytes_t{0x00, 0x00, 0x00, 0x03}));
}

TEST(EmulationPreventionTest, RoundTripOfRandomPayloadsFedInPieces) {
  std::mt19937 random(7);
  for (int round = 0; round != 200; ++round) {
    // Mostly zeros and small values, so that escapes are frequent.
    bytes_t raw(random() % 64);
    for (auto& b : raw) b = static_cast<uint8_t>(random() % 3 == 0 ? random() % 5 : 0);
    bytes_t const escaped = insert_ep(raw);
    // Escaped output must never hold 00 00 followed by 00, 01 or 02.
    for (std::size_t i = 2; i < escaped.size(); ++i)
      ASSERT_FALSE(escaped[i - 2] == 0 && escaped[i - 1] == 0 && escaped[i] <= 2) << "start code inside";

    // Any cut into pieces gives the same result, in place too.
    bytes_t out = escaped;
    std::size_t const cut = escaped.empty() ? 0 : random() % (escaped.size() + 1);
    // zero_run carries the count of zeros over the cut, so an escape whose zeros end the first
    // piece is still removed at the start of the second. The second call writes on from the end
    // the first returned.
    uint32_t zero_run = 0;
    uint8_t* end = orvex::remove_emulation_prevention(out.data(), escaped.data(), escaped.data() + cut, zero_run);
    end = orvex::remove_emulation_prevention(end, escaped.data() + cut, escaped.data() + escaped.size(), zero_run);
    out.resize(static_cast<std::size_t>(end - out.data()));
    ASSERT_EQ(out, raw);
  }
}

// The function walks back from the end over zero bytes and returns the position just after the
// last nonzero byte. An empty or all-zero range gives back its start.
TEST(StripTrailingZerosTest, StopsAtFirst) {
  bytes_t const b = {0x00, 0x05, 0x00, 0x00};
  EXPECT_EQ(orvex::strip_trailing_zeros(b.data(), b.data() + 4), b.data() + 2);
  EXPECT_EQ(orvex::strip_trailing_zeros(b.data() + 2, b.data() + 4), b.data() + 2);
  EXPECT_EQ(orvex::strip_trailing_zeros(b.data(), b.data()), b.data());
  EXPECT_EQ(orvex::strip_trailing_zeros(b.data(), b.data() + 1), b.data());
}

// The type is the low five bits of the first byte, so 0x75 & 0x1f = 21. For type 21, the top bit
// of the second byte chooses the 3-byte header (0x80) over the 4-byte one (0x00).
TEST(NalRbspReaderTest, PayloadStartsAfterTheHeaderOfItsType) {
  struct {
    bytes_t nal;
    uint32_t first_payload_byte;
  } const cases[] = {
      {{0x67, 0xAB, 0x00}, 0xAB},                    // 1-byte header, trailing zero dropped
      {{0x6E, 0x01, 0x02, 0x03, 0xAB}, 0xAB},        // type 14: 4 bytes
      {{0x74, 0x01, 0x02, 0x03, 0xAB}, 0xAB},        // type 20: 4 bytes
      {{0x75, 0x80, 0x02, 0xAB}, 0xAB},              // type 21, 3D extension: 3 bytes
      {{0x75, 0x00, 0x02, 0x03, 0xAB, 0x00}, 0xAB},  // type 21 without: 4 bytes
      {{0x65, 0x00, 0x00, 0x03, 0x01}, 0x00},        // escapes are dropped while reading
  };
  for (auto const& c : cases) {
    orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(c.nal.data(), c.nal.size());
    EXPECT_EQ(is.read_bits(8), c.first_payload_byte);
  }
  // The trailing zeros go first, leaving 00 00 03 01. The escape is then dropped, so 24 bits read
  // 00 00 01 and one escape is counted. The reader is then empty, so one more bit is an error.
  bytes_t const escaped = {0x65, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00};
  orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(escaped.data(), escaped.size());
  EXPECT_EQ(is.read_bits(24), 0x000001u);
  EXPECT_EQ(is.emulation_prevention_count_, 1u);
  expect_error([&] { is.read_bit(); }, ORVEX_415, "Error parsing bitstream");
}

TEST(NalRbspReaderTest, UnitShorterThanItsHeaderIsRefused) {
  // Each unit is shorter than the header its type needs, for example type 14 with three bytes of
  // its four.
  bytes_t const cases[] = {{}, {0x6E, 0x01, 0x02}, {0x74}, {0x75}, {0x75, 0x80}, {0x75, 0x00, 0x02}};
  for (auto const& nal : cases) {
    SCOPED_TRACE(nal.size());
    expect_error([&] { orvex::avc::nal_rbsp_reader(nal.data(), nal.size()); }, ORVEX_415,
                 "Error parsing bitstream");
  }
  // A header and nothing else is a reader over no bytes.
  bytes_t const bare = {0x75, 0x80, 0x02};
  orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(bare.data(), bare.size());
  EXPECT_EQ(is.size(), 0u);
}

// Only the low eight bits count: 300 − 256 = 44.
TEST(AvcToStringTest, LowEightBitsInDecimal) {
  EXPECT_EQ(orvex::avc::to_string(300), "44");
  EXPECT_EQ(orvex::avc::to_string(0), "0");
  EXPECT_EQ(orvex::avc::to_string(255), "255");
}


struct sei_case {
  char const* name;
  bytes_t unit;  // header byte 0x06 first
  uint64_t messages;
  bool recovery_point;
};

// Message headers are read over the payload without its emulation-prevention
// bytes; a size that runs past the unit ends the walk at what came whole.
TEST(SeiSummaryTest, CountsMessagesAndFindsARecoveryPoint) {
  // Each message is a type, a size and that many payload bytes. In "size past the unit", the
  // second message declares 9 bytes but only 2 remain, so only the first is counted. In the 0xff
  // runs, each 0xff adds 255 to the byte that ends the run: ff 01 is 256.
  sei_case const cases[] = {
      {"one user-data message", {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80}, 1, false},
      {"recovery point", {0x06, 0x06, 0x01, 0x84, 0x80}, 1, true},
      {"three messages, recovery point last",
       {0x06, 0x00, 0x01, 0x11, 0x01, 0x01, 0x22, 0x06, 0x01, 0x84, 0x80}, 3, true},
      {"type and size coded with 0xff runs",
       [] {
         bytes_t u = {0x06, 0xff, 0x01, 0xff, 0x00};  // type 256, size 255
         u.insert(u.end(), 255, 0x11);
         u.push_back(0x80);
         return u;
       }(),
       1, false},
      // 00 00 03 inside the payload: the 03 is not counted in its size.
      {"emulation prevention in a payload", {0x06, 0x05, 0x03, 0x00, 0x00, 0x03, 0x01, 0x80}, 1, false},
      {"trailing zero bytes after the stop bit", {0x06, 0x05, 0x01, 0xAA, 0x80, 0x00, 0x00}, 1, false},
      {"size past the unit", {0x06, 0x05, 0x01, 0xAA, 0x05, 0x09, 0x01, 0x80}, 1, false},
      {"cut inside a type", {0x06, 0x05, 0x01, 0xAA, 0xff}, 1, false},
      {"no stop bit", {0x06, 0x05, 0x01, 0xAA}, 1, false},
      {"header only", {0x06}, 0, false},
      {"stop bit only", {0x06, 0x80}, 0, false},
  };
  for (sei_case const& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::avc::sei_summary_t const s = orvex::avc::read_sei_summary(c.unit.data(), c.unit.size());
    EXPECT_EQ(s.messages_, c.messages);
    EXPECT_EQ(s.recovery_point_, c.recovery_point);
  }
}

// A unit of many small messages is counted whole, in one pass.
TEST(SeiSummaryTest, ManyMessagesInOneUnit) {
  // 100000 messages of type 5 with 2-byte payloads make a unit of 1 + 400000 + 1 bytes.
  bytes_t unit = {0x06};
  for (int k = 0; k != 100000; ++k)
    unit.insert(unit.end(), {0x05, 0x02, 0x11, 0x22});
  unit.push_back(0x80);
  EXPECT_EQ(orvex::avc::read_sei_summary(unit.data(), unit.size()).messages_, 100000u);
}

}  // namespace
