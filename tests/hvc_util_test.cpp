/*
 * Tests the HEVC helpers against hand-built and real streams: reading hvcC records, forming codecs
 * strings, taking sample aspect ratio and colour from the SPS, and parsing slice segment headers
 * down to where slice data starts. rbsp_builder writes syntax elements with the bit writer, nal()
 * adds the two-byte header and emulation prevention, and hvcC_payload wraps such units in a record
 * that read_record parses. Fixture files are checked against ffprobe_stream and trace_header_ends.
 * Records and units cut at every length check that malformed input ends in an orvex::exception.
 */
#include "hvc_util.hpp"

#include "avc_util.hpp"
#include "codec_fixture.hpp"
#include "mp4_bit_writer.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

using namespace orvex;
using namespace orvex::hvc;

namespace {

// Keeps every byte the bit writer puts, in order, so the builder can read back the RBSP it wrote.
struct vector_sink final : writer_policy_t {
  void put(uint8_t byte) override { bytes_.push_back(byte); }
  std::vector<uint8_t> bytes_;
};

// An RBSP written field by field.
struct rbsp_builder {
  rbsp_builder& u(uint32_t n, uint64_t v) {
    os_.write_bits(n, v);
    return *this;
  }
  // Unsigned Exp-Golomb, as used by ue(v) syntax elements.
  rbsp_builder& ue(uint32_t v) {
    os_.write_ue(v);
    return *this;
  }
  // Signed Exp-Golomb for se(v) elements.
  rbsp_builder& se(int32_t v) {
    os_.write_se(v);
    return *this;
  }
  // rbsp_trailing_bits(), or byte_alignment() of a slice header.
  rbsp_builder& stop() {
    os_.write_bit(1);
    while (!byte_aligned(os_)) os_.write_bit(0);
    return *this;
  }
  // The NAL unit: its two header bytes and the payload with emulation prevention.
  std::vector<uint8_t> nal(uint8_t type) const {
    // Copies the bytes collected so far; callers end the RBSP with stop() first.
    std::vector<uint8_t> rbsp = sink_.bytes_;
    std::vector<uint8_t> out = avc::insert_emulation_prevention(rbsp.data(), rbsp.data() + rbsp.size());
    // The header goes in front only after emulation prevention, so it is never scanned. For type 1
    // the bytes are 0x02 0x01: forbidden bit and layer id zero, temporal id plus one equal to 1.
    out.insert(out.begin(), {static_cast<uint8_t>(type << 1), 0x01});
    return out;
  }
  // Counts from the start of the RBSP without the two header bytes, which is why slice tests add
  // 16. After stop() it includes the padding.
  uint32_t bits() const { return os_.tell(); }

  vector_sink sink_;
  bit_writer_t os_{sink_};
};

// The defaults describe a 128x72 picture in 64x64 coding tree blocks, with no VUI and no
// short-term sets.
struct sps_options {
  uint32_t sps_id = 0;
  uint32_t log2_min_cb_minus3 = 0;  // 8x8 ...
  uint32_t log2_diff_cb = 3;        // ... to 64x64
  uint32_t width = 128, height = 72;
  bool vui = false;
  uint32_t aspect_ratio_idc = 0;  // with vui: 0 for no aspect ratio information
  uint32_t sar_width = 0, sar_height = 0;
  uint32_t num_short_term_ref_pic_sets = 0;
  // Plus 4 gives 8-bit POC lsb fields, which is why the slices below write u(8, ...).
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 4;
  // Writes num_short_term_ref_pic_sets and the sets in place of the above.
  void (*short_term_ref_pic_sets)(rbsp_builder&) = nullptr;
};

// Writes the SPS fields in syntax order, leaving every optional tool off so that only the options
// vary.
std::vector<uint8_t> sps_nal(sps_options const& o) {
  rbsp_builder b;
  b.u(4, 0).u(3, 0).u(1, 1);                           // vps id, sub layers, nesting
  b.u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000);        // Main, flags 1 and 2
  // The four bits progressive_source and frame_only set, followed by four zero bits, make the
  // first constraint byte 0x90, matching byte 6 of hvcC_payload.
  b.u(4, 0b1001).u(32, 0).u(11, 0).u(1, 0).u(8, 93);  // constraints, level 3.1
  // Chroma format 1 (4:2:0), then the picture size and no conformance window.
  b.ue(o.sps_id).ue(1).ue(o.width).ue(o.height).u(1, 0);
  b.ue(0).ue(0).ue(o.log2_max_pic_order_cnt_lsb_minus4).u(1, 1).ue(4).ue(2).ue(0);  // bit depths, POC, ordering
  // Log2 minimum luma block size of 3 + o.log2_min_cb_minus3; the transform sizes and hierarchy
  // depths are fixed.
  b.ue(o.log2_min_cb_minus3).ue(o.log2_diff_cb).ue(0).ue(3).ue(0).ue(0);
  b.u(1, 0).u(1, 0).u(1, 0).u(1, 0);                  // scaling, amp, sao, pcm
  if (o.short_term_ref_pic_sets) {
    o.short_term_ref_pic_sets(b);
  } else {
    b.ue(o.num_short_term_ref_pic_sets);
  }
  // The loop is skipped whenever the callback already wrote the sets.
  for (uint32_t i = 0; !o.short_term_ref_pic_sets && i != o.num_short_term_ref_pic_sets; ++i) {
    if (i != 0) b.u(1, 0);                // not predicted
    // Set i gets delta_poc_s0_minus1 = i, so set 2 holds the single picture -3 that
    // slice_headers_by_hand checks.
    b.ue(1).ue(0).ue(i).u(1, 1);          // one negative picture at -(i + 1), used
  }
  b.u(1, 0).u(1, 0).u(1, 0);              // long-term, temporal mvp, strong intra
  // vui_parameters_present_flag; with it off the SPS gives no aspect ratio or colour information.
  b.u(1, o.vui);
  if (o.vui) {
    b.u(1, o.aspect_ratio_idc != 0);
    if (o.aspect_ratio_idc != 0) {
      b.u(8, o.aspect_ratio_idc);
      if (o.aspect_ratio_idc == 255) b.u(16, o.sar_width).u(16, o.sar_height);
    }
    b.u(1, 0).u(1, 1).u(3, 5).u(1, 1).u(1, 1).u(8, 9).u(8, 16).u(8, 9);  // BT.2020 PQ, full range
    // No chroma location, field, default window, timing or bitstream restriction information.
    b.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0);
  }
  // sps_extension_present_flag off.
  b.u(1, 0).stop();
  return b.nal(NAL_SPS);
}

struct pps_options {
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  bool output_flag_present = false;
  bool tiles = false;
  bool lists_modification = false;
};

// Writes a PPS with most tools off; only the id, the SPS it names, output_flag_present, tiles and
// lists_modification vary.
std::vector<uint8_t> pps_nal(pps_options const& o) {
  rbsp_builder b;
  b.ue(o.pps_id).ue(o.sps_id).u(1, 0).u(1, o.output_flag_present).u(3, 0).u(1, 0).u(1, 0);
  b.ue(0).ue(0).se(0).u(1, 0).u(1, 0).u(1, 0).se(0).se(0);
  // The fifth flag enables tiles, so every slice that uses this PPS carries entry point offsets.
  b.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, o.tiles).u(1, 0);
  // One extra tile column, no extra rows, uniform spacing, loop filter across tiles.
  if (o.tiles) b.ue(1).ue(0).u(1, 1).u(1, 1);  // two tile columns
  // The fourth flag is lists_modification_present_flag, which adds list entries to P slice
  // headers.
  b.u(1, 0).u(1, 0).u(1, 0).u(1, o.lists_modification).ue(0).u(1, 0).u(1, 0).stop();
  return b.nal(NAL_PPS);
}

// The record around the given parameter-set arrays.
std::vector<uint8_t> hvcC_payload(std::vector<std::pair<uint8_t, std::vector<std::vector<uint8_t>>>> const& arrays,
                                  uint8_t length_size_minus_one = 3) {
  // The 23 fixed bytes: version 1, profile byte 0x01 (space 0, tier 0, idc 1), compatibility
  // 0x60000000, constraint bytes starting 0x90, level 93, then segmentation, parallelism, chroma
  // and bit-depth bytes. Byte 21 is 0b00001100 (one temporal layer, nested) OR lengthSizeMinusOne,
  // and byte 22 is the array count.
  std::vector<uint8_t> p{0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00,
                         93,   0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00,
                         static_cast<uint8_t>(0x0C | length_size_minus_one),
                         static_cast<uint8_t>(arrays.size())};
  for (auto const& [type, units] : arrays) {
    // array_completeness set above the NAL type.
    p.push_back(0x80 | type);
    // numNalus is written big-endian with a zero high byte, so each array holds at most 255 units
    // here.
    p.push_back(0);
    p.push_back(static_cast<uint8_t>(units.size()));
    for (auto const& unit : units) {
      // Each unit is preceded by its 16-bit big-endian size.
      p.push_back(static_cast<uint8_t>(unit.size() >> 8));
      p.push_back(static_cast<uint8_t>(unit.size()));
      p.insert(p.end(), unit.begin(), unit.end());
    }
  }
  return p;
}

// hvcC_read reports malformed payloads by throwing, which the refusal tests catch.
hvcC_t read_record(std::vector<uint8_t> const& payload) {
  hvcC_t hvcC;
  hvcC_read(hvcC, payload.data(), payload.size());
  return hvcC;
}

// The emulation-prevention bytes among the first n stored bytes of a unit.
uint32_t emulation_prevention_bytes(uint8_t const* nal, std::size_t n) {
  // zeros counts consecutive zero bytes. After an 0x03 that follows two zeros it resets, so 00 00
  // 03 00 00 03 counts 2.
  uint32_t count = 0, zeros = 0;
  // Starts at 2 to skip the NAL header, which emulation prevention never touches.
  for (std::size_t i = 2; i < n; ++i) {
    if (nal[i] == 0x03 && zeros == 2) {
      ++count;
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  return count;
}

}  // namespace

TEST(hvc_util, reads_encoder_records_and_every_slice_header) {
  struct {
    char const* file;
    char const* profile;
    char const* codecs;
    uint32_t chroma_format_idc;
    uint32_t bit_depth_minus8;
    frac32_t sar;
    colr_t colr;
  } const cases[] = {
      {"hevc_main.mp4", "Main", "1.6.L30.90", 1, 0, {4, 3}, {fourcc("nclx"), 1, 1, 1, true}},
      {"hevc_main10.mp4", "Main 10", "2.4.L30.90", 1, 2, {8, 9}, colr_t()},
      // Main 4:2:2 10: max_12bit, max_10bit, max_422chroma and lower_bit_rate set.
      {"hevc_main422_10.mp4", "Rext", "4.10.L30.9D.08", 2, 2, {1, 1}, colr_t()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file);
    fixture_track_t track(c.file);
    // The record read here also supplies the length size and parameter sets used below.
    hvcC_t hvcC = read_record(track.config(fourcc("hvcC")));
    EXPECT_EQ(ffprobe_stream(c.file, "profile"), c.profile);
    EXPECT_EQ(ffprobe_stream(c.file, "level"), std::to_string(hvcC.general_level_idc_));
    // The codecs body built from the record must match the table entry.
    EXPECT_EQ(output_video_codec_format(hvcC), c.codecs);

    sps_t sps;
    ASSERT_EQ(get_sps(hvcC, sps), ORVEX_OK);
    EXPECT_EQ(std::to_string(sps.pic_width_in_luma_samples_), ffprobe_stream(c.file, "width"));
    EXPECT_EQ(std::to_string(sps.pic_height_in_luma_samples_), ffprobe_stream(c.file, "height"));
    EXPECT_EQ(sps.chroma_format_idc_, c.chroma_format_idc);
    EXPECT_EQ(sps.bit_depth_luma_minus8_, c.bit_depth_minus8);
    EXPECT_EQ(sps.profile_tier_level_.general_profile_idc_, hvcC.general_profile_idc_);
    // The ratio must be reduced, since ffprobe prints it reduced.
    frac32_t sar = get_sar(hvcC);
    EXPECT_EQ(std::to_string(sar.x_) + ":" + std::to_string(sar.y_),
              ffprobe_stream(c.file, "sample_aspect_ratio"));
    EXPECT_EQ(sar, c.sar);
    EXPECT_EQ(get_colr(hvcC), c.colr);

    // Every NAL unit of every sample; every slice header ends where ffmpeg's
    // own reader says it does (it counts without emulation-prevention bytes).
    parse_context_t context(hvcC);
    // Length prefixes of 1, 2 or 4 bytes come from lengthSizeMinusOne.
    uint32_t const length_size = hvcC.length_size_minus_one_ + 1u;
    std::vector<uint32_t> ours;
    for (auto const& sample : track.samples()) {
      uint64_t total = 0;
      for (std::size_t p = 0; p < sample.size();) {
        // Reads the big-endian unit length that prefixes each NAL unit in the sample.
        uint32_t n = read_nal_size(sample.data() + p, sample.data() + sample.size(), length_size);
        uint8_t const* nal = sample.data() + p + length_size;
        subs_t::subsample_t unit = read(context, nal, n);
        uint8_t const type = (nal[0] >> 1) & 0x3F;
        // The reported size covers the length prefix as well as the unit.
        EXPECT_EQ(unit.size_, n + length_size);
        // Bit 29 marks VCL units (types below 32), bit 30 marks IRAP units (types 16 to 23).
        EXPECT_EQ(unit.codec_specific_parameters_ & 0x20000000, type < 32 ? 0x20000000u : 0u);
        EXPECT_EQ(unit.codec_specific_parameters_ & 0x40000000,
                  type >= 16 && type <= 23 ? 0x40000000u : 0u);
        if (type < 32) {
          // The offset is in bits of the stored unit, header included, so it cannot exceed 8 * n.
          ASSERT_LE(unit.slice_data_offset_, 8 * n);
          // Removes 8 bits for each emulation-prevention byte before the slice data, giving a
          // position comparable to the trace's.
          ours.push_back(unit.slice_data_offset_ -
                         8 * emulation_prevention_bytes(nal, unit.slice_data_offset_ / 8));
        } else {
          EXPECT_EQ(unit.slice_data_offset_, 0u);
        }
        total += unit.size_;
        p += length_size + n;
      }
      // The units must cover the sample byte for byte, with nothing left over.
      EXPECT_EQ(total, sample.size());
    }
    // Every sample yields at least one slice header.
    EXPECT_GE(ours.size(), track.sizes_.size());
    EXPECT_EQ(ours, trace_header_ends(c.file, "Slice Segment Header"));
  }
}

TEST(hvc_util, record_reading_refusals) {
  // One array holding the default SPS.
  std::vector<uint8_t> const good = hvcC_payload({{NAL_SPS, {sps_nal({})}}});
  EXPECT_EQ(read_record(good).arrays_.size(), 1u);
  std::vector<uint8_t> v0 = good;
  v0[0] = 0;
  // Version 0 is read without refusal.
  EXPECT_EQ(read_record(v0).configuration_version_, 0);

  struct {
    std::vector<uint8_t> payload;
    char const* expression;
    char const* function;
  } cases[] = {
      {{good.begin(), good.begin() + 22}, "size >= 23", "Invalid hvcC box"},
      {good, "hvcC.configuration_version_ < 2", "Unsupported hvcC version"},
      // The array header itself cut short.
      {{good.begin(), good.begin() + 25}, "p + 3 <= box_end", "Invalid hvcC box"},
      {{good.begin(), good.begin() + 27}, "p + 2 < box_end", "Invalid hvcC box"},
      {{good.begin(), good.end() - 1}, "p + 2 + nal_size <= box_end", "Invalid hvcC box"},
      {good, "box_end == p", "Invalid hvcC box"},
  };
  // Version 2 must be refused.
  cases[1].payload[0] = 2;
  // One trailing byte after the last array must be refused.
  cases[5].payload.push_back(0);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.expression);
    std::vector<uint8_t> exact = c.payload;  // a heap block of exactly the payload
    expect_check_failure([&] { read_record(exact); }, c.expression, c.function, ORVEX_415);
  }

  // Records of real files cut at every byte are refused without reading
  // beyond the payload.
  for (char const* file : {"hevc_main.mp4", "hevc_main10.mp4", "hevc_main422_10.mp4"}) {
    std::vector<uint8_t> payload = fixture_track_t(file).config(fourcc("hvcC"));
    // Every length short of the full record, from empty upward, must throw.
    for (std::size_t n = 0; n < payload.size(); ++n) {
      std::vector<uint8_t> cut(payload.begin(), payload.begin() + n);
      EXPECT_THROW(read_record(cut), orvex::exception) << file << " " << n;
    }
  }
}

TEST(hvc_util, compare_and_codecs_bodies) {
  hvcC_t a;
  a.general_profile_idc_ = 1;
  a.general_profile_compatibility_flags_ = 0x60000000;
  a.general_level_idc_ = 93;
  a.general_constraint_indicator_flags_[0] = 0xB0;
  // Compatibility 0x60000000 bit-reversed is 0x6, so "6"; constraint bytes after the last non-zero
  // one are dropped, leaving "B0".
  EXPECT_EQ(output_video_codec_format(a), "1.6.L93.B0");
  hvcC_t b;
  b.general_profile_space_ = 2;
  b.general_profile_idc_ = 2;
  b.general_profile_compatibility_flags_ = 0x20000000;
  b.general_tier_flag_ = true;
  b.general_level_idc_ = 120;
  uint8_t constraints[6] = {0x90, 0, 0, 0x80, 0, 0};
  std::copy(constraints, constraints + 6, b.general_constraint_indicator_flags_);
  // Profile space 2 prints as "B", the high tier as "H", and the trailing zero constraint bytes
  // are dropped after 0x80.
  EXPECT_EQ(output_video_codec_format(b), "B2.4.H120.90.00.00.80");
  // With every constraint byte zero one "00" is still printed.
  EXPECT_EQ(output_video_codec_format(hvcC_t()), "0.0.L0.00");

  // The comparison must be antisymmetric: swapping the arguments flips the sign.
  EXPECT_EQ(hvcC_compare(a, b), -1);
  EXPECT_EQ(hvcC_compare(b, a), 1);
  hvcC_t with_array = read_record(hvcC_payload({{NAL_SPS, {sps_nal({})}}}));
  hvcC_t longer = with_array;
  longer.arrays_[0].nalus_.push_back(0);  // a proper head sorts first
  EXPECT_EQ(hvcC_compare(with_array, longer), -1);
  EXPECT_TRUE(hvcC_equal(with_array, read_record(hvcC_payload({{NAL_SPS, {sps_nal({})}}}))));
  hvcC_t no_arrays = with_array;
  no_arrays.arrays_.clear();
  // A record without arrays sorts before one with arrays when the rest is equal.
  EXPECT_EQ(hvcC_compare(no_arrays, with_array), -1);
}

TEST(hvc_util, colour_and_aspect_ratio_from_the_sps) {
  // With no arrays the helpers fall back to defaults and get_sps returns ORVEX_NOP without writing
  // into its argument.
  hvcC_t none = read_record(hvcC_payload({}));
  EXPECT_EQ(get_colr(none), colr_t());
  EXPECT_EQ(get_sar(none), frac32_t(1, 1));
  sps_t untouched;
  untouched.pic_width_in_luma_samples_ = 7;
  EXPECT_EQ(get_sps(none, untouched), ORVEX_NOP);
  EXPECT_EQ(untouched.pic_width_in_luma_samples_, 7u);

  struct {
    sps_options sps;
    uint32_t x, y;
  } const cases[] = {
      {{.vui = false}, 1, 1},
      {{.vui = true}, 1, 1},
      {{.vui = true, .aspect_ratio_idc = 255, .sar_width = 64, .sar_height = 48}, 4, 3},
      {{.vui = true, .aspect_ratio_idc = 2}, 12, 11},
      {{.vui = true, .aspect_ratio_idc = 16}, 2, 1},
      {{.vui = true, .aspect_ratio_idc = 17}, 1, 1},
  };
  for (auto const& c : cases) {
    hvcC_t hvcC = read_record(hvcC_payload({{NAL_SPS, {sps_nal(c.sps)}}}));
    frac32_t sar = get_sar(hvcC);
    EXPECT_EQ(sar.x_, c.x) << c.sps.aspect_ratio_idc;
    EXPECT_EQ(sar.y_, c.y) << c.sps.aspect_ratio_idc;
  }
  colr_t colr = get_colr(read_record(hvcC_payload({{NAL_SPS, {sps_nal({.vui = true})}}})));
  // The VUI written by sps_nal with vui gives primaries 9, transfer 16, matrix 9 and full range.
  EXPECT_EQ(colr, (colr_t{fourcc("nclx"), 9, 16, 9, true}));

  hvcC_t zero = read_record(hvcC_payload(
      {{NAL_SPS, {sps_nal({.vui = true, .aspect_ratio_idc = 255, .sar_width = 64, .sar_height = 0})}}}));
  expect_check_failure([&] { get_sar(zero); }, "sar.x_ && sar.y_ && \"Invalid sample-aspect-ratio\"",
                       "orvex::hvc::get_sar", ORVEX_415);
  // Lengths of picture order counts beyond 16 bits: the "+ 4" must not wrap.
  for (uint32_t minus4 : {13u, 0xFFFFFFFCu}) {
    hvcC_t bad = read_record(hvcC_payload({{NAL_SPS, {sps_nal({.log2_max_pic_order_cnt_lsb_minus4 = minus4})}}}));
    expect_check_failure([&] { get_sar(bad); }, "sps.log2_max_pic_order_cnt_lsb_minus4_ <= 12",
                         "orvex::hvc::read_seq_parameter_set", ORVEX_415);
  }
  // get_colr and get_sar both go through get_sps, which refuses an SPS array with more than one
  // unit.
  hvcC_t two = read_record(hvcC_payload({{NAL_SPS, {sps_nal({}), sps_nal({.sps_id = 1})}}}));
  expect_check_failure([&] { get_colr(two); }, "array.num_nalus_ == 1", "orvex::hvc::get_sps", ORVEX_415);
  expect_check_failure([&] { get_sar(two); }, "array.num_nalus_ == 1", "orvex::hvc::get_sps", ORVEX_415);
}

TEST(hvc_util, slice_headers_by_hand) {
  hvcC_t hvcC = read_record(hvcC_payload(
      {{NAL_SPS, {sps_nal({.num_short_term_ref_pic_sets = 3})}}, {NAL_PPS, {pps_nal({.tiles = true})}}}));
  parse_context_t context(hvcC);
  ASSERT_EQ(context.sps_.size(), 1u);
  // Set 2 was written with delta_poc_s0_minus1 = 2, giving -3.
  EXPECT_EQ(context.sps_[0].st_ref_pic_set_[2].DeltaPoc_[0], -3);

  // An IDR slice: both flags; entry-point offsets of 32 zero bits put an
  // emulation-prevention byte inside the header, which counts.
  rbsp_builder idr;
  // slice_type 2 is I; the IDR type means no POC or reference set fields follow.
  idr.u(1, 1).u(1, 0).ue(0).ue(2).se(-2);      // first, no_output_of_prior_pics, pps 0, I, qp
  // Tiles in the PPS require the entry point fields: one offset of 31 + 1 bits, all zero.
  idr.ue(1).ue(31).u(32, 0).stop();            // one entry point of 32 bits
  uint32_t const idr_bits = idr.bits();
  std::vector<uint8_t> nal = idr.nal(NAL_IDR_W_RADL);
  nal.insert(nal.end(), {0xFF, 0xFE});        // slice data
  subs_t::subsample_t unit = read(context, nal.data(), nal.size());
  // Both the VCL bit and the IRAP bit.
  EXPECT_EQ(unit.codec_specific_parameters_, 0x60000000u);
  // The record was built with lengthSizeMinusOne 3, so 4 bytes are added.
  EXPECT_EQ(unit.size_, nal.size() + 4);
  EXPECT_EQ(emulation_prevention_bytes(nal.data(), nal.size()), 1u);
  // 16 header bits, the aligned RBSP header bits, and 8 for the one emulation-prevention byte
  // inside the header.
  EXPECT_EQ(unit.slice_data_offset_, 16 + idr_bits + 8);
  EXPECT_EQ(nal[unit.slice_data_offset_ / 8], 0xFF);

  // A trailing P slice, not first in its picture, naming short-term set 2.
  auto p_slice = [](rbsp_builder& p, bool pic_output_flag) {
    // 128x72 in 64x64 blocks is 2x2 = 4 blocks, so slice_segment_address takes Ceil(Log2(4)) = 2
    // bits; 3 is the last block.
    p.u(1, 0).ue(0).u(2, 3);                   // not first; 128x72 in 64x64 CTBs: 4, 2 bits
    p.ue(1);                                   // P
    if (pic_output_flag) p.u(1, 1);
    // With three sets in the SPS the index takes Ceil(Log2(3)) = 2 bits.
    p.u(8, 7).u(1, 1).u(2, 2);                 // POC lsb, set from the SPS, index 2
    // No reference count override, merge candidates and QP delta of zero, then the tile entry
    // point with an 8-bit offset.
    p.u(1, 0).ue(0).se(0).ue(1).ue(7).u(8, 0xA5).stop();  // ..., one 8-bit entry point
  };
  for (bool in_band_pps : {false, true}) {
    if (in_band_pps) {
      // An in-band PPS of the same id with output_flag_present_flag replaces
      // the first, and the slices that follow carry pic_output_flag.
      std::vector<uint8_t> pps = pps_nal({.output_flag_present = true, .tiles = true});
      // A PPS read in band is a non-VCL unit, so it carries no flags and no offset.
      unit = read(context, pps.data(), pps.size());
      EXPECT_EQ(unit.codec_specific_parameters_, 0u);
      EXPECT_EQ(unit.slice_data_offset_, 0u);
      ASSERT_EQ(context.pps_.size(), 1u);
      EXPECT_EQ(context.pps_[0].output_flag_present_flag_, 1);
    }
    rbsp_builder p;
    p_slice(p, in_band_pps);
    // Type 1 is a trailing VCL unit that is not IRAP.
    nal = p.nal(1);
    nal.push_back(0xFF);
    unit = read(context, nal.data(), nal.size());
    EXPECT_EQ(unit.codec_specific_parameters_, 0x20000000u);
    // These headers contain no emulation-prevention bytes, so the offset is just the header plus
    // the RBSP bits.
    EXPECT_EQ(unit.slice_data_offset_, 16 + p.bits());
    EXPECT_EQ(context.short_term_ref_pic_set_idx_, 2u);
  }

  // Non-VCL units parse nothing.
  for (uint8_t type : {NAL_VPS, uint8_t{35}, uint8_t{39}, uint8_t{63}}) {
    // Two header bytes and one payload byte; with the 4-byte prefix the size is 7.
    uint8_t bytes[] = {static_cast<uint8_t>(type << 1), 0x01, 0x50};
    unit = read(context, bytes, sizeof bytes);
    EXPECT_EQ(unit.codec_specific_parameters_, 0u);
    EXPECT_EQ(unit.slice_data_offset_, 0u);
    EXPECT_EQ(unit.size_, 7u);
  }
}

TEST(hvc_util, slice_header_refusals) {
  // SPS 1 has log2 minimum block size 4 and difference 3, a 128x128 block; PPS 2 names SPS 7,
  // which is absent.
  parse_context_t context(read_record(hvcC_payload(
      {{NAL_SPS, {sps_nal({}), sps_nal({.sps_id = 1, .log2_min_cb_minus3 = 1, .log2_diff_cb = 3})}},
       {NAL_PPS, {pps_nal({}), pps_nal({.pps_id = 1, .sps_id = 1}), pps_nal({.pps_id = 2, .sps_id = 7})}}})));
  // A slice header with the 2-bit address when not first; slice_type 2 and a zero QP delta.
  auto slice = [](uint32_t pps_id, bool first) {
    rbsp_builder b;
    b.u(1, first).ue(pps_id);
    if (!first) b.u(2, 0);
    b.ue(2).se(0).stop();
    std::vector<uint8_t> nal = b.nal(1);
    nal.push_back(0xFF);
    return nal;
  };
  // PPS id 3 is not in the record.
  std::vector<uint8_t> nal = slice(3, true);
  expect_error([&] { read(context, nal.data(), nal.size()); }, ORVEX_400, "Missing PPS");
  nal = slice(2, true);
  expect_error([&] { read(context, nal.data(), nal.size()); }, ORVEX_400, "Missing SPS");
  // 128x128 coding tree blocks do not exist.
  nal = slice(1, false);
  expect_check_failure([&] { read(context, nal.data(), nal.size()); },
                       "CtbLog2SizeY >= 4 && CtbLog2SizeY <= 6", "orvex::hvc::read_slice_segment_header", ORVEX_415);
  // A single byte, one short of the two-byte header.
  uint8_t one[] = {0x02};
  expect_check_failure([&] { read(context, one, 1); }, "size >= nal_unit_header_bytes()",
                       "orvex::hvc::nal_t::nal_t", ORVEX_415);

  // Samples of a real file cut at every byte: refused or read, never read past.
  fixture_track_t track("hevc_main.mp4");
  hvcC_t hvcC = read_record(track.config(fourcc("hvcC")));
  std::vector<uint8_t> sample = track.samples().at(0);
  for (std::size_t p = 0; p < sample.size();) {
    uint32_t n = read_nal_size(sample.data() + p, sample.data() + sample.size(), 4);
    for (uint32_t cut = 0; cut < n; ++cut) {
      // A fresh context per cut, so parameter sets read in band from one cut do not change the
      // next.
      parse_context_t fresh(hvcC);
      std::vector<uint8_t> unit(sample.begin() + p + 4, sample.begin() + p + 4 + cut);
      try {
        read(fresh, unit.data(), unit.size());
      } catch (orvex::exception const&) {
      }
    }
    p += 4 + n;
  }
}

TEST(hvc_util, predicted_reference_picture_sets) {
  // Set 0: -1 and -3 used, +2 not. Set 1 predicted from it with deltaRps -1:
  // -2 (used), -4 (not used), +1 dropped, and deltaRps itself, -1 (used).
  auto sets = [](rbsp_builder& b) {
    b.ue(2);
    // Set 0: two negative and one positive picture; minus1 values 0 and 1 give -1 and -3, both
    // used, and +2 unused.
    b.ue(2).ue(1).ue(0).u(1, 1).ue(1).u(1, 1).ue(1).u(1, 0);
    // Prediction from the previous set with the sign set and abs_delta_rps_minus1 0, so deltaRps
    // is -1.
    b.u(1, 1).u(1, 1).ue(0);                  // predicted, delta_rps_sign, abs_delta_rps_minus1
    // Per reference picture and then deltaRps itself: -1 used; -3 unused but kept; +2 neither used
    // nor kept; deltaRps used.
    b.u(1, 1).u(1, 0).u(1, 1).u(1, 0).u(1, 0).u(1, 1);  // used / use_delta per picture
  };
  parse_context_t context(read_record(hvcC_payload(
      {{NAL_SPS, {sps_nal({.short_term_ref_pic_sets = sets})}}, {NAL_PPS, {pps_nal({.lists_modification = true})}}})));
  st_ref_pic_set_t const& predicted = context.sps_.at(0).st_ref_pic_set_[1];
  ASSERT_EQ(predicted.NumDeltaPocs_, 3u);
  EXPECT_EQ(predicted.NumNegativePics_, 3u);
  // The expected order of the derived set.
  EXPECT_EQ(std::vector<int32_t>(predicted.DeltaPoc_, predicted.DeltaPoc_ + 3), (std::vector<int32_t>{-2, -4, -1}));
  EXPECT_EQ(std::vector<uint8_t>(predicted.UsedByCurrPic_, predicted.UsedByCurrPic_ + 3),
            (std::vector<uint8_t>{1, 0, 1}));

  // A P slice with its own set predicted from set 0 (delta_idx 2): two
  // pictures used, so its list modification entries take one bit each.
  auto slice = [](rbsp_builder& b, uint32_t delta_idx_minus1) {
    // POC lsb 3, then short_term_ref_pic_set_sps_flag 0: the slice codes its own set.
    b.u(1, 1).ue(0).ue(1).u(8, 3).u(1, 0);    // first, PPS 0, P, POC lsb, own set
    // delta_idx_minus1 1 makes RefRpsIdx 2 - 2 = 0; sign 0 with abs minus1 1 gives deltaRps +2.
    b.u(1, 1).ue(delta_idx_minus1).u(1, 0).ue(1);  // predicted from set 2 - delta_idx, deltaRps +2
    b.u(1, 1).u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0);  // +1 and -1 used; +4 and +2 dropped
    b.u(1, 0);                                // no index override
    // Two pictures are used, so NumPicTotalCurr is 2 and the one list entry takes Ceil(Log2(2)) =
    // 1 bit.
    b.u(1, 1).u(1, 1);                        // list modification of l0, one 1-bit entry
    b.ue(0).se(0).stop();
  };
  rbsp_builder p;
  slice(p, 1);
  std::vector<uint8_t> nal = p.nal(1);
  nal.push_back(0xFF);
  subs_t::subsample_t unit = read(context, nal.data(), nal.size());
  EXPECT_EQ(unit.slice_data_offset_, 16 + p.bits());
  // The slice's own set is stored at index num_short_term_ref_pic_sets, here 2.
  st_ref_pic_set_t const& own = context.sps_.at(0).st_ref_pic_set_[2];
  EXPECT_EQ(std::vector<int32_t>(own.DeltaPoc_, own.DeltaPoc_ + own.NumDeltaPocs_), (std::vector<int32_t>{1, -1}));
  EXPECT_EQ(own.NumNegativePics_, 1u);

  rbsp_builder too_far;
  // delta_idx 3 exceeds the two sets, so the prediction must be refused.
  slice(too_far, 2);
  nal = too_far.nal(1);
  nal.push_back(0xFF);
  expect_check_failure([&] { read(context, nal.data(), nal.size()); }, "delta_idx <= num_short_term_ref_pic_sets",
                       "orvex::hvc::st_ref_pic_set", ORVEX_415);
}
