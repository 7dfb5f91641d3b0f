/*
 * Checks parsing of VC-1 'dvc1' records and of the sequence header they store. `dvc1_payload`
 * builds an advanced-profile header with a bit writer, inserts emulation-prevention bytes, and
 * frames it between fixed record bytes and an entry-point start. `read_dvc1` parses a record with
 * `dvc1_read`, after which `get_sl` reads the stored header and `get_sar` derives the sample
 * aspect ratio. The tests cover record fields, aspect-ratio cases, each refusal with its check
 * text, and every truncated prefix of a record.
 */
#include "vc1_util.hpp"

#include "avc_util.hpp"
#include "mp4_bit_writer.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

using namespace orvex;

namespace {

// `vector_sink` keeps every byte the bit writer flushes, in order.
struct vector_sink final : writer_policy_t {
  void put(uint8_t byte) override { bytes_.push_back(byte); }
  std::vector<uint8_t> bytes_;
};

// A ratio of 15 is the only one followed by explicit `horiz` and `vert` bytes. Both are ignored
// for any other ratio.
struct aspect_t {
  bool display_ext = false;
  uint32_t ratio = 0;  // 0: no ASPECT_RATIO_FLAG
  uint32_t horiz = 0;
  uint32_t vert = 0;
};

// An advanced-profile 'dvc1' payload whose sequence header has the aspect
// fields given. Sizes and rates of zero make long zero runs, so the stored
// header carries emulation-prevention bytes.
std::vector<uint8_t> dvc1_payload(aspect_t const& a, uint32_t profile = 3, uint8_t code = 0x0F) {
  vector_sink sink;
  bit_writer_t os(sink);
  // `profile` 3 is what `get_sl` requires. The refusals test passes 2 and trips `sl.profile_ ==
  // 3`.
  os.write_bits(2, profile);
  os.write_bits(3, 2);    // LEVEL
  os.write_bits(2, 1);    // COLORDIFF_FORMAT
  // That is 33 zero bits in one write, leaving a coded size of zero.
  os.write_bits(3 + 5 + 1 + 12 + 12, 0);  // postprocessing fields, coded size 2x2
  os.write_bits(6, 0);    // PULLDOWN .. PSF with the reserved bit
  os.write_bit(a.display_ext);
  if (a.display_ext) {
    // The display sizes are stored as given, and `get_sl` reads back 1919 and 1079.
    os.write_bits(14, 1919);
    os.write_bits(14, 1079);
    os.write_bit(a.ratio != 0);
    if (a.ratio != 0) {
      os.write_bits(4, a.ratio);
      if (a.ratio == 15) {
        os.write_bits(8, a.horiz);
        os.write_bits(8, a.vert);
      }
    }
    os.write_bit(1);  // FRAMERATE_FLAG
    os.write_bit(0);  // FRAMERATEIND
    os.write_bits(8, 1);
    os.write_bits(4, 2);
    os.write_bit(1);  // COLOR_FORMAT_FLAG
    os.write_bits(24, 0x010101);
  }
  os.write_bit(1);  // HRD_PARAM_FLAG with one leaky bucket
  os.write_bits(5, 1);
  os.write_bits(8, 0);
  os.write_bits(32, 0);
  while (!byte_aligned(os)) os.write_bit(0);
  std::vector<uint8_t> header = avc::insert_emulation_prevention(sink.bytes_.data(),
                                                                  sink.bytes_.data() + sink.bytes_.size());
  std::vector<uint8_t> payload;
  payload.reserve(11 + header.size() + 6);  // (also keeps g++ 12's -Warray-bounds quiet)
  // `seqhdr_ephdr` equals the payload from byte 7, so the first seven bytes are record fields. The
  // start-code prefix and `code` begin the stored header. With `code` 0x0E, `get_sl` refuses it as
  // not being a sequence header.
  payload.assign({0xC4, 0x50, 0x3E, 0x00, 0x00, 0x61, 0xA8, 0x00, 0x00, 0x01, code});
  payload.insert(payload.end(), header.begin(), header.end());
  // An entry-point header follows in real records.
  payload.insert(payload.end(), {0x00, 0x00, 0x01, 0x0E, 0x12, 0x34});
  return payload;
}

vc1::dvc1_t read_dvc1(std::vector<uint8_t> const& payload) {
  vc1::dvc1_t dvc1;
  vc1::dvc1_read(dvc1, payload.data(), payload.size());
  return dvc1;
}

}  // namespace

// The record's level, flags and frame rate of 25000 come from the fixed bytes. `get_sl` then reads
// the header's own level, display size, frame-rate numerator and denominator, matrix coefficient
// and HRD flag back through the emulation-prevention bytes.
TEST(vc1_util, advanced_record_fields_and_sequence_header) {
  std::vector<uint8_t> payload = dvc1_payload({true, 3});
  vc1::dvc1_t dvc1 = read_dvc1(payload);
  EXPECT_EQ(dvc1.profile_, vc1::ADVANCED);
  EXPECT_EQ(dvc1.level_, 2u);
  EXPECT_EQ(dvc1.advanced_level_, 2u);
  EXPECT_EQ(dvc1.cbr_, 1u);
  EXPECT_EQ(dvc1.no_interlace_, 1u);
  EXPECT_EQ(dvc1.no_multiple_seq_, 1u);
  EXPECT_EQ(dvc1.no_multiple_entry_, 1u);
  EXPECT_EQ(dvc1.no_slice_code_, 1u);
  EXPECT_EQ(dvc1.no_bframe_, 1u);
  EXPECT_EQ(dvc1.framerate_, 25000u);
  EXPECT_EQ(dvc1.seqhdr_ephdr, std::vector<uint8_t>(payload.begin() + 7, payload.end()));

  vc1::sequence_layer_t sl;
  EXPECT_EQ(vc1::get_sl(dvc1.seqhdr_ephdr, sl), ORVEX_OK);
  EXPECT_EQ(sl.level_, 2u);
  EXPECT_EQ(sl.DISP_HORIZ_SIZE_, 1919u);
  EXPECT_EQ(sl.DISP_VERT_SIZE_, 1079u);
  EXPECT_EQ(sl.FRAMERATENR_, 1u);
  EXPECT_EQ(sl.FRAMERATEDR_, 2u);
  EXPECT_EQ(sl.MATRIX_COEF_, 1u);
  EXPECT_EQ(sl.HRD_PARAM_FLAG_, 1u);
}

// No display extension, or ratio 0, gives 1:1, and so does ratio 14. Ratio 15 with 64 and 48 is
// reduced to 4:3. A zero in either explicit value fails with ORVEX_415.
TEST(vc1_util, sample_aspect_ratios) {
  struct {
    aspect_t aspect;
    frac32_t sar;
  } const cases[] = {
      {{false}, {1, 1}},          {{true, 0}, {1, 1}},          {{true, 3}, {10, 11}},
      {{true, 13}, {160, 99}},    {{true, 14}, {1, 1}},         {{true, 15, 64, 48}, {4, 3}},
  };
  for (auto const& c : cases) {
    frac32_t sar = vc1::get_sar(read_dvc1(dvc1_payload(c.aspect)));
    EXPECT_EQ(sar.x_, c.sar.x_) << c.aspect.ratio;
    EXPECT_EQ(sar.y_, c.sar.y_) << c.aspect.ratio;
  }
  for (auto zero : {aspect_t{true, 15, 0, 9}, aspect_t{true, 15, 9, 0}})
    expect_check_failure([&] { vc1::get_sar(read_dvc1(dvc1_payload(zero))); },
                         "sar.x_ && sar.y_ && \"Invalid sample-aspect-ratio\"", "orvex::vc1::get_sar", ORVEX_415);
  // Simple and main profiles store no sequence header: square pixels.
  std::vector<uint8_t> simple(17, 0);
  // This is a 17-byte record whose first byte 0x40 reads as MAIN. With no sequence header stored,
  // `get_sar` gives square pixels.
  simple[0] = 0x40;
  vc1::dvc1_t main_profile = read_dvc1(simple);
  EXPECT_EQ(main_profile.profile_, vc1::MAIN);
  EXPECT_EQ(vc1::get_sar(main_profile).x_, 1u);
}

// The refusals are: under 7 bytes, a non-advanced record under 17 bytes, a stored header whose
// start code or prefix is wrong, a header under 5 bytes, and a profile other than 3. A header that
// has the right bytes but too few bits throws a bitstream error instead of a check failure.
TEST(vc1_util, refusals) {
  std::vector<uint8_t> payload = dvc1_payload({});
  expect_check_failure([&] { read_dvc1({payload.begin(), payload.begin() + 6}); }, "size >= 7",
                       "Invalid dvc1 box", ORVEX_415);
  std::vector<uint8_t> simple(16, 0);
  expect_check_failure([&] { read_dvc1(simple); }, "size >= 17", "Invalid dvc1 box", ORVEX_415);
  vc1::sequence_layer_t sl;
  expect_check_failure([&] { vc1::get_sl(read_dvc1(dvc1_payload({}, 3, 0x0E)).seqhdr_ephdr, sl); },
                       "read_8(first) == sequence_header", "orvex::vc1::get_sl", ORVEX_415);
  expect_check_failure([&] { vc1::get_sl({0x00, 0x00, 0x02, 0x0F, 0xC0}, sl); },
                       "read_24(first) == start_code_prefix", "orvex::vc1::get_sl", ORVEX_415);
  expect_check_failure([&] { vc1::get_sl({0x00, 0x00, 0x01, 0x0F}, sl); },
                       "seqhdr_ephdr.size() >= 5", "orvex::vc1::get_sl", ORVEX_415);
  expect_check_failure([&] { vc1::get_sl(read_dvc1(dvc1_payload({}, 2)).seqhdr_ephdr, sl); },
                       "sl.profile_ == 3", "orvex::vc1::read", ORVEX_415);
  // A header cut short runs out of bits.
  expect_error([&] { vc1::get_sl({0x00, 0x00, 0x01, 0x0F, 0xC2}, sl); }, ORVEX_415,
               "Error parsing bitstream");
}

TEST(vc1_util, records_cut_at_every_byte_fail_cleanly) {
  std::vector<uint8_t> payload = dvc1_payload({true, 15, 64, 48});
  for (std::size_t n = 0; n < payload.size(); ++n) {
    // Each cut is its own heap block of exactly `n` bytes, so any read past its end leaves the
    // allocation, where a memory checker can see it.
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + n);  // exact-size heap block
    try {
      vc1::get_sar(read_dvc1(cut));
    } catch (orvex::exception const&) {
      // refused; a cut inside the entry-point header still reads
    }
  }
}
