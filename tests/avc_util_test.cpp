/*
 * Tests the H.264 avcC record and parameter-set code: reading and writing records, SPS and PPS
 * syntax, range and id checks, lookup and insertion by id, three-way comparison, and the picture
 * size, aspect ratio, colour and timing helpers. Most tests build sets with make_sps and
 * make_record, turn them into bytes with the writers, and parse them again with rbsp_bitstream_t
 * or read_record. Each test then expects either the same values and bytes back, or an
 * orvex::exception whose code and message are checked. rbsp_of, escaped, reread_sps and reread_pps
 * form the shared round-trip path: write an RBSP into a fixed buffer, add emulation prevention,
 * then parse it. Fixture records are also compared with what ffprobe reports for the same files.
 */
#include "avc_util.hpp"
#include "avc_fixture.hpp"
#include "independent_readers.hpp"
#include "mp4_bit_writer.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

// Spells each byte as eight '0'/'1' characters, most significant bit first, so 0xA0 becomes
// "10100000"; the scaling-list test searches these strings for a hand-coded bit pattern.
std::string bit_string(bytes_t const& bytes) {
  std::string bits;
  for (uint8_t b : bytes)
    for (int i = 7; i >= 0; --i) bits += char('0' + ((b >> i) & 1));
  return bits;
}
using orvex::avc::avcC_t;
using orvex::avc::pps_t;
using orvex::avc::sps_t;

// The RBSP of a parameter set as write_sps/write_pps produce it.
template <class Write>
bytes_t rbsp_of(Write const& write) {
  // The fixed 512-byte buffer bounds how large a set these helpers can write; only tell()/8 whole
  // bytes are returned, so bits of a final partial byte are dropped and hand-written streams pad
  // themselves to reach the bytes they need.
  uint8_t buffer[512] = {};
  orvex::mem_writer_t sink(buffer, buffer + sizeof buffer);
  orvex::bit_writer_t os(sink);
  write(os);
  return bytes_t(buffer, buffer + os.tell() / 8);
}

// What a NAL unit carries for an RBSP: the bytes with emulation prevention.
bytes_t escaped(bytes_t const& rbsp) {
  // The parsers below are given this escaped form rather than the raw RBSP, so every round trip
  // also passes through emulation prevention.
  return orvex::avc::insert_emulation_prevention(rbsp.data(), rbsp.data() + rbsp.size());
}

// Round-trips an SPS through write_sps, escaping and read_sps; tests compare the result with the
// input to catch any field that is lost or changed.
sps_t reread_sps(sps_t const& sps) {
  bytes_t const rbsp = escaped(rbsp_of([&](orvex::bit_writer_t& os) { orvex::avc::write_sps(os, sps); }));
  orvex::rbsp_bitstream_t is(rbsp.data(), rbsp.data() + rbsp.size());
  return orvex::avc::read_sps(is);
}

// The SPS goes to the writer and, as a one-element list, to the reader, because PPS syntax depends
// on its sequence set: the map-unit count of a slice-group map and the bit depth that bounds
// pic_init_qp_minus26 both come from it.
pps_t reread_pps(pps_t const& pps, sps_t const& sps) {
  bytes_t const rbsp = escaped(rbsp_of([&](orvex::bit_writer_t& os) { orvex::avc::write_pps(os, pps, sps); }));
  orvex::rbsp_bitstream_t is(rbsp.data(), rbsp.data() + rbsp.size());
  return orvex::avc::read_pps(is, {sps});
}

// A 4:2:0 high-profile SPS of the given macroblock size, with VUI timing.
sps_t make_sps(uint32_t width_mbs = 4, uint32_t height_mbs = 3) {
  // Fields not set here keep sps_t's defaults, which leave the id at 0; profile 100 puts the
  // chroma format and bit depths into the syntax, and the timing of 1 tick in 50 avoids the zero
  // values that check_timing refuses.
  sps_t sps;
  sps.profile_idc_ = 100;
  sps.level_idc_ = 30;
  sps.log2_max_pic_order_cnt_lsb_minus4_ = 2;
  sps.max_num_ref_frames_ = 3;
  // The minus1 fields hold one less than the size, so the defaults 4 by 3 give 12 map units with
  // frame_mbs_only_flag_ set, the count the slice-group tests rely on.
  sps.pic_width_in_mbs_minus1_ = width_mbs - 1;
  sps.pic_height_in_map_units_minus1_ = height_mbs - 1;
  sps.frame_mbs_only_flag_ = 1;
  sps.direct_8x8_inference_flag_ = 1;
  sps.vui_parameters_present_flag_ = 1;
  sps.vui_.timing_info_present_flag_ = 1;
  sps.vui_.num_units_in_tick_ = 1;
  sps.vui_.time_scale_ = 50;
  return sps;
}

avcC_t make_record(std::vector<sps_t> const& sps, std::vector<pps_t> const& pps) {
  // No ids are assigned or checked here, so tests that put two SPSs in one record give the second
  // a distinct id themselves.
  avcC_t avcC;
  avcC.configuration_version_ = 1;
  avcC.profile_ = 100;
  avcC.level_ = 30;
  avcC.nal_unit_length_ = 4;
  avcC.sps_ = sps;
  avcC.pps_ = pps;
  return avcC;
}

int profile_idc_of(std::string const& ffprobe_profile) {
  // Both baseline names map to 66 because constraint flags are not part of profile_idc; the two
  // intra names cover the 4:2:2 and 4:4:4 fixtures.
  static std::map<std::string, int> const profiles = {{"Constrained Baseline", 66},
                                                      {"Baseline", 66},
                                                      {"Main", 77},
                                                      {"High", 100},
                                                      {"High 4:2:2 Intra", 122},
                                                      {"High 4:4:4 Intra", 244}};
  // An unlisted name gives -1, so an unknown profile makes the profile check fail instead of
  // passing.
  auto it = profiles.find(ffprobe_profile);
  return it == profiles.end() ? -1 : it->second;
}

// ---- records that libx264 and ffmpeg wrote ----

TEST(AvcCRecordTest, X264RecordsReadBackExactlyAndAgreeWithFfprobe) {
  // For each fixture the record must hold exactly one SPS and one PPS, write back byte for byte,
  // and agree with ffprobe on size, aspect ratio, profile and level; SCOPED_TRACE names the
  // fixture in any failure.
  for (char const* name : avc_fixture_names) {
    SCOPED_TRACE(name);
    avc_fixture_t const fixture(name);
    avcC_t const avcC = read_record(fixture.avcC);
    ASSERT_EQ(avcC.sps_.size(), 1u);
    ASSERT_EQ(avcC.pps_.size(), 1u);
    EXPECT_EQ(avcC.nal_unit_length_, 4);

    // Written back from the parsed sets: the same bytes, the high-profile
    // tail (chroma format, bit depths, SPS extensions) included.
    bytes_t const written = avcC.get_fourcc_data();
    EXPECT_EQ(written, fixture.avcC);
    // The tail is expected exactly when the profile is one that carries it, so the fixtures cover
    // records both with and without it.
    EXPECT_EQ(avcC.has_high_profile_tail_, orvex::avc::is_high_profile(avcC.profile_));
    // Reading the written bytes again must give a record equal under avcC_compare, a second check
    // that writing loses nothing the comparison looks at.
    EXPECT_EQ(orvex::avc::avcC_compare(read_record(written), avcC), 0);

    // One section per stream is returned; each fixture has a single video stream, so exactly one
    // is expected, and its string fields are compared with numbers turned into text.
    auto const probed = orvex_test::ffprobe_sections(avc_fixture_path(name), "stream",
                                                     "profile,level,width,height,sample_aspect_ratio");
    ASSERT_EQ(probed.size(), 1u);
    auto const& p = probed.front();
    uint32_t width = 0, height = 0;
    EXPECT_EQ(orvex::avc::get_width_height(avcC, width, height), ORVEX_OK);
    EXPECT_EQ(std::to_string(width), p.at("width"));
    EXPECT_EQ(std::to_string(height), p.at("height"));
    orvex::frac32_t const sar = orvex::avc::get_sar(avcC);
    // The fraction is formatted as "x:y" to match ffprobe's text for sample_aspect_ratio.
    EXPECT_EQ(std::to_string(sar.x_) + ":" + std::to_string(sar.y_), p.at("sample_aspect_ratio"));
    EXPECT_EQ(avcC.profile_, profile_idc_of(p.at("profile")));
    // The profile in the record's header must also equal the profile_idc_ inside its SPS.
    EXPECT_EQ(avcC.sps_.front().profile_idc_, avcC.profile_);
    EXPECT_EQ(std::to_string(avcC.level_), p.at("level"));
  }
}

TEST(AvcCRecordTest, X264FeaturesAreParsed) {
  // Each fixture is read for one feature its parameter sets must show.
  avcC_t const hrd_record = read_record(avc_fixture_t("avc_hrd_sar_cqm.mp4").avcC);
  sps_t const& hrd = hrd_record.sps_.front();
  EXPECT_TRUE(hrd.vui_.nal_hrd_parameters_present_flag_);
  EXPECT_EQ(hrd.vui_.aspect_ratio_idc_, 14);  // 4:3 from the table
  // x264 signals its matrices in the PPS, all as the default lists.
  EXPECT_TRUE(hrd_record.pps_.front().pic_scaling_matrix_present_flag_);
  EXPECT_TRUE(hrd.vui_.timing_info_present_flag_);
  EXPECT_EQ(hrd.vui_.time_scale_, 50u);

  avcC_t const mbaff = read_record(avc_fixture_t("avc_mbaff.mp4").avcC);
  // Interlaced MBAFF coding shows as frame_mbs_only_flag_ cleared together with
  // mb_adaptive_frame_field_flag_ set.
  EXPECT_EQ(mbaff.sps_.front().frame_mbs_only_flag_, 0u);
  EXPECT_EQ(mbaff.sps_.front().mb_adaptive_frame_field_flag_, 1);

  sps_t const crop = read_record(avc_fixture_t("avc_1080.mp4").avcC).sps_.front();
  // 1920 is exactly 120 macroblocks, but 1080 lines need 68 rows, 1088 lines; the bottom crop of 4
  // counts 2-line units for 4:2:0 frames and removes the extra 8.
  EXPECT_EQ(crop.pic_width_in_mbs_minus1_, 119u);
  EXPECT_EQ(crop.pic_height_in_map_units_minus1_, 67u);
  EXPECT_EQ(crop.frame_crop_bottom_offset_, 4u);

  // chroma_format_idc_ 3 is 4:4:4 and 2 is 4:2:2, so these fixtures reach the high-profile branch
  // of SPS parsing.
  EXPECT_EQ(read_record(avc_fixture_t("avc_high444_intra.mp4").avcC).sps_.front().chroma_format_idc_, 3);
  EXPECT_EQ(read_record(avc_fixture_t("avc_high422_intra.mp4").avcC).sps_.front().chroma_format_idc_, 2);
}

TEST(AvcCRecordTest, EveryCutOfARecordIsRefusedOrReadsItsHead) {
  for (char const* name : avc_fixture_names) {
    SCOPED_TRACE(name);
    bytes_t const payload = avc_fixture_t(name).avcC;
    // The head: the record without its high-profile tail (x264 writes no SPS
    // extensions, so the tail is 4 bytes).
    avcC_t const whole = read_record(payload);
    ASSERT_TRUE(whole.sps_ext_.empty());
    // head is the fewest bytes a reader needs: the whole record, less 4 when a tail exists, since
    // the assertion above rules out extension units that would lengthen the tail.
    std::size_t const head = payload.size() - (whole.has_high_profile_tail_ ? 4 : 0);
    // Every strictly shorter prefix is tried, from zero bytes up to one byte short of the whole
    // record.
    for (std::size_t n = 0; n < payload.size(); ++n) {
      bytes_t const cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
      avcC_t avcC;
      // The lambda maps an orvex::exception to false; any other exception type escapes and fails
      // the test, so a cut must be refused in the library's own error form.
      bool const ok = [&] {
        try {
          orvex::avc::avcC_read(avcC, cut.data(), cut.size());
          return true;
        } catch (orvex::exception const&) {
          return false;
        }
      }();
      // Only a cut inside the optional high-profile tail still reads.
      EXPECT_EQ(ok, n >= head) << n;
    }
  }
}

// ---- hand-made records ----

TEST(AvcCRecordTest, ShortestRecords) {
  // Six bytes are one short of the seven the reader needs before any set, and the message gives
  // both counts.
  bytes_t const six = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0};
  expect_error([&] { read_record(six); }, ORVEX_415, "avcC box: 6 bytes, fewer than the 7 of its header fields");

  bytes_t const seven = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0, 0x00};
  // The seventh byte completes the smallest record, which holds no sets at all; it reads and
  // writes back as the same seven bytes.
  avcC_t const avcC = read_record(seven);
  EXPECT_EQ(avcC.nal_unit_length_, 4);
  EXPECT_TRUE(avcC.sps_.empty());
  EXPECT_TRUE(avcC.pps_.empty());
  EXPECT_EQ(avcC.get_fourcc_data(), seven);
  // The outputs start at 7 and 9 so the test sees that ORVEX_NOP, returned when there is no SPS to
  // size from, leaves them untouched.
  uint32_t width = 7, height = 9;
  EXPECT_EQ(orvex::avc::get_width_height(avcC, width, height), ORVEX_NOP);
  EXPECT_EQ(width, 7u);
  EXPECT_EQ(height, 9u);
  // Without an SPS the colour and aspect-ratio helpers fall back to a default colr_t and 1:1
  // instead of failing.
  EXPECT_EQ(orvex::avc::get_colr(avcC), orvex::colr_t());
  EXPECT_EQ(orvex::avc::get_sar(avcC), orvex::frac32_t(1, 1));
}

TEST(AvcCRecordTest, MalformedRecords) {
  avcC_t const good = make_record({make_sps()}, {pps_t{}});
  bytes_t const bytes = good.get_fourcc_data();  // 6 + 2 + sps + 1 + 2 + pps
  // sps_end is the offset just past the SPS: 6 header bytes, its 2-byte length, then the NAL unit
  // sps_to_nal produces, so the PPS count byte sits at sps_end.
  std::size_t const sps_end = 8 + orvex::avc::sps_to_nal(good.sps_[0]).size();

  // Cutting at sps_end removes the PPS count byte itself; expect_check_failure also matches the
  // text of the failed condition.
  bytes_t no_pps_count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sps_end));
  expect_check_failure([&] { read_record(no_pps_count); }, "p + 1 <= box_end", "Invalid PPS in avcC box", ORVEX_415);

  bytes_t long_sps = bytes;
  // Byte 7 is the low byte of the SPS's 16-bit length; adding 200 to it claims more bytes than the
  // record holds.
  long_sps[7] = static_cast<uint8_t>(long_sps[7] + 200);
  expect_check_failure([&] { read_record(long_sps); }, "p + sps_length <= box_end", "Invalid SPS in avcC box", ORVEX_415);

  bytes_t long_pps = bytes;
  // sps_end + 1 and sps_end + 2 hold the PPS's length, so this sets its low byte to 255, more than
  // the default PPS that follows.
  long_pps[sps_end + 2] = 0xFF;
  expect_check_failure([&] { read_record(long_pps); }, "p + pps_length <= box_end", "Invalid PPS in avcC box", ORVEX_415);

  // An empty SPS has no header byte.
  bytes_t const empty_sps = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x00, 0x00};
  // A zero-length set passes the record's bound checks but gives the SPS parser no bytes, so the
  // failure comes from the bitstream, not from the record's framing.
  expect_error([&] { read_record(empty_sps); }, ORVEX_415, "Error parsing bitstream");

  // A PPS whose SPS the record lacks.
  bytes_t orphan = bytes;
  // Byte 5 takes the value it has in the seven-byte records above, which hold no SPS, and the SPS
  // entry is erased, leaving a PPS that names SPS id 0 with no such set.
  orphan[5] = 0xE0;
  orphan.erase(orphan.begin() + 6, orphan.begin() + static_cast<std::ptrdiff_t>(sps_end));
  expect_error([&] { read_record(orphan); }, ORVEX_415, "Missing SPS id=0");
}

TEST(AvcCRecordTest, HighProfileTailWithExtensions) {
  // The writer adds a tail only when the read record had one, so a tail with one 2-byte extension
  // unit is appended by hand; the expected sps_ext_ shows that unit as AA BB.
  bytes_t bytes = make_record({make_sps()}, {pps_t{}}).get_fourcc_data();
  std::size_t const size = bytes.size();
  bytes.insert(bytes.end(), {0xFD, 0xF8, 0xF8, 0x01, 0x00, 0x02, 0xAA, 0xBB});
  avcC_t const with_tail = read_record(bytes);
  EXPECT_EQ(with_tail.sps_ext_, (std::vector<bytes_t>{{0xAA, 0xBB}}));
  EXPECT_EQ(with_tail.get_fourcc_data(), bytes);  // the tail is written back as it was
  bytes_t const head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  EXPECT_EQ(read_record(head).get_fourcc_data(), head);  // and never added

  // Dropping the final byte leaves the extension unit one byte short of its declared 2, so the
  // tail is refused with the SPS_EXT message.
  bytes.back() = 0xBB;
  bytes.pop_back();
  expect_check_failure([&] { read_record(bytes); }, "p + sps_length <= box_end", "Invalid SPS_EXT in avcC box", ORVEX_415);
}

// Records as avc3 entries carry them (parameter sets in the samples) keep
// their high-profile tail, values included; records around them keep their
// bytes.
TEST(AvcCRecordTest, TailWithoutSpsIsWrittenBack) {
  // with_sps has no tail and with_sps_and_tail adds a 4-byte tail with no extension units,
  // covering both forms of a high-profile record that holds an SPS.
  bytes_t const with_sps = make_record({make_sps()}, {pps_t{}}).get_fourcc_data();
  bytes_t with_sps_and_tail = with_sps;
  with_sps_and_tail.insert(with_sps_and_tail.end(), {0xFD, 0xF8, 0xF8, 0x00});
  struct {
    char const* name;
    bytes_t bytes;
  } const cases[] = {
      {"high, no SPS, 4:2:0 8 bits", {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0, 0x00, 0xFD, 0xF8, 0xF8, 0x00}},
      {"high 4:2:2 10 bits, no SPS", {0x01, 0x7A, 0x00, 0x28, 0xFF, 0xE0, 0x00, 0xFE, 0xFA, 0xFA, 0x00}},
      {"high, no SPS, extension unit",
       {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0, 0x00, 0xFD, 0xF8, 0xF8, 0x01, 0x00, 0x02, 0x6D, 0x80}},
      {"baseline, no SPS, no tail", {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00}},
      {"high with SPS, no tail", with_sps},
      {"high with SPS and tail", with_sps_and_tail},
  };
  // Each case must write back to its exact bytes and compare equal after a second read, whether or
  // not an SPS is present to derive the tail from.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    avcC_t const avcC = read_record(c.bytes);
    bytes_t const written = avcC.get_fourcc_data();
    EXPECT_EQ(written, c.bytes);
    EXPECT_EQ(orvex::avc::avcC_compare(read_record(written), avcC), 0);
  }
  // Without SPS the tail's values are what is written, so they count.
  avcC_t const eight_bits = read_record(cases[0].bytes);
  // Byte 8 is the tail's second byte; giving it the value from the 10-bit case makes a record that
  // differs only in its tail, and avcC_compare must order the 8-bit one first.
  bytes_t ten_bits_bytes = cases[0].bytes;
  ten_bits_bytes[8] = 0xFA;
  EXPECT_EQ(orvex::avc::avcC_compare(eight_bits, read_record(ten_bits_bytes)), -1);
}

TEST(AvcCRecordTest, SetsThatDisagreeOnChromaFormatCannotBeWritten) {
  // The second SPS differs only in id and chroma_format_idc_, and the tail holds one chroma
  // format, so the writer cannot represent both.
  sps_t second = make_sps();
  second.seq_parameter_set_id_ = 1;
  second.chroma_format_idc_ = 2;
  avcC_t const mixed = make_record({make_sps(), second}, {});
  // A record built from one SPS alone writes and reads, so the refusal below comes from the
  // mismatch and not from make_sps.
  avcC_t const reread = read_record(make_record({make_sps()}, {}).get_fourcc_data());
  EXPECT_EQ(reread.sps_.size(), 1u);
  expect_check_failure([&] { mixed.get_fourcc_data(); }, "sps.chroma_format_idc_ == chroma_format_idc",
                       "orvex::avc::avcC_t::get_fourcc_data");
  // The record itself reads: the check is the writer's.
  bytes_t bytes = {0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE2};
  for (auto const& sps : mixed.sps_) {
    bytes_t const nal = orvex::avc::sps_to_nal(sps);
    bytes.push_back(0);
    bytes.push_back(static_cast<uint8_t>(nal.size()));
    bytes.insert(bytes.end(), nal.begin(), nal.end());
  }
  bytes.push_back(0);
  EXPECT_EQ(read_record(bytes).sps_.size(), 2u);
}

// ---- parameter sets ----

TEST(AvcParameterSetTest, SpsWithoutVuiReportsTheDefaults) {
  sps_t sps = make_sps();
  sps.vui_parameters_present_flag_ = 0;
  sps.vui_ = {};
  // With the VUI flag clear the reader fills the VUI members with the inferred values checked
  // below, so callers can read them without testing the flag.
  sps_t const read = reread_sps(sps);
  // get_colr also falls back to a default colr_t when the SPS has no VUI.
  EXPECT_EQ(orvex::avc::get_colr(make_record({read}, {})), orvex::colr_t());
  auto const& vui = read.vui_;
  EXPECT_EQ(vui.motion_vectors_over_pic_boundaries_flag_, 1);
  EXPECT_EQ(vui.max_bytes_per_pic_denom_, 2u);
  EXPECT_EQ(vui.max_bits_per_mb_denom_, 1u);
  EXPECT_EQ(vui.log2_max_mv_length_horizontal_, 16u);
  EXPECT_EQ(vui.log2_max_mv_length_vertical_, 16u);
  EXPECT_EQ(vui.max_num_reorder_frames_, 0u);
  EXPECT_EQ(vui.max_dec_frame_buffering_, 0u);
}

TEST(AvcParameterSetTest, EverySyntaxBranchSurvivesWriteAndRead) {
  sps_t sps = make_sps();
  // Profile 244 puts chroma_format_idc and the bit depths into the syntax, and only chroma format
  // 3 codes separate_colour_plane_flag.
  sps.profile_idc_ = 244;
  sps.chroma_format_idc_ = 3;
  sps.separate_colour_plane_flag_ = 1;
  sps.bit_depth_luma_minus8_ = 2;
  sps.bit_depth_chroma_minus8_ = 2;
  sps.seq_scaling_matrix_present_flag_ = 1;
  // Flag 0 is the first 4x4 list and flag 11 the last 8x8 list, array index 5; its final entry of
  // 200 shows whether any entry is lost or moved by the scan order.
  sps.scaling_matrix_.scaling_list_present_flag_[0] = 1;
  sps.scaling_matrix_.scaling_list_4x4_[0].fill(20);
  sps.scaling_matrix_.scaling_list_present_flag_[11] = 1;
  sps.scaling_matrix_.scaling_list_8x8_[5].fill(8);
  sps.scaling_matrix_.scaling_list_8x8_[5][63] = 200;
  // Type 1 codes the offsets and the cycle instead of log2_max_pic_order_cnt_lsb_minus4, so that
  // field is left at 0 to compare equal after reading.
  sps.pic_order_cnt_type_ = 1;
  sps.log2_max_pic_order_cnt_lsb_minus4_ = 0;  // not coded for type 1
  sps.delta_pic_order_always_zero_flag_ = 1;
  sps.offset_for_non_ref_pic_ = -5;
  sps.offset_for_top_to_bottom_field_ = 7;
  sps.num_ref_frames_in_pic_order_cnt_cycle_ = 255;
  // The 255 offsets repeat -1, 0, 1, so se(v) codes of both signs and of zero are written
  // throughout the cycle.
  for (int i = 0; i != 255; ++i) sps.offset_for_ref_frame_[static_cast<std::size_t>(i)] = i % 3 - 1;
  sps.frame_mbs_only_flag_ = 0;
  sps.mb_adaptive_frame_field_flag_ = 1;
  sps.frame_cropping_flag_ = 1;
  sps.frame_crop_left_offset_ = 1;
  sps.frame_crop_right_offset_ = 2;
  sps.frame_crop_top_offset_ = 3;
  sps.frame_crop_bottom_offset_ = 1;
  auto& vui = sps.vui_;
  vui.aspect_ratio_info_present_flag_ = 1;
  // aspect_ratio_idc 255 takes the explicit sar_width and sar_height, here 40:30, which get_sar
  // reduces to 4:3.
  vui.aspect_ratio_idc_ = 255;
  vui.sar_width_ = 40;
  vui.sar_height_ = 30;
  vui.overscan_info_present_flag_ = 1;
  vui.overscan_appropriate_flag_ = 1;
  vui.video_signal_type_present_flag_ = 1;
  vui.video_format_ = 2;
  vui.video_full_range_flag_ = 1;
  vui.colour_description_present_flag_ = 1;
  vui.colour_primaries_ = 9;
  vui.transfer_characteristics_ = 16;
  vui.matrix_coefficients_ = 9;
  vui.chroma_loc_info_present_flag_ = 1;
  vui.chroma_sample_loc_type_top_field_ = 2;
  vui.chroma_sample_loc_type_bottom_field_ = 3;
  vui.nal_hrd_parameters_present_flag_ = 1;
  // cpb_cnt_minus1 31 is the largest schedule count, so all 32 HRD entries are written and read,
  // with values set on the last one.
  vui.nal_hrd_.cpb_cnt_minus1_ = 31;
  vui.nal_hrd_.bit_rate_value_minus1_[31] = 1000;
  vui.nal_hrd_.cbr_flag_[31] = 1;
  vui.nal_hrd_.time_offset_length_ = 24;
  vui.vcl_hrd_parameters_present_flag_ = 1;
  vui.vcl_hrd_.cpb_size_value_minus1_[0] = 77;
  vui.low_delay_hrd_flag_ = 1;
  vui.pic_struct_present_flag_ = 1;
  vui.bitstream_restriction_flag_ = 1;
  vui.max_num_reorder_frames_ = 2;
  vui.max_dec_frame_buffering_ = 4;
  sps_t const read = reread_sps(sps);
  // compare reports any field the round trip changed; the scaling matrix is also compared member
  // by member with ==.
  EXPECT_EQ(orvex::avc::compare(read, sps), 0);
  EXPECT_EQ(read.scaling_matrix_, sps.scaling_matrix_);

  avcC_t const avcC = make_record({read}, {});
  orvex::colr_t const colr = orvex::avc::get_colr(avcC);
  // The colour description set above reaches get_colr unchanged, so 9, 16 and 9 are values it
  // keeps rather than mapping to unspecified.
  EXPECT_EQ(colr.colour_primaries_, 9u);
  EXPECT_EQ(colr.transfer_characteristics_, 16u);
  EXPECT_EQ(colr.matrix_coefficients_, 9u);
  EXPECT_TRUE(colr.full_range_flag_);
  EXPECT_EQ(orvex::avc::get_sar(avcC), orvex::frac32_t(4, 3));
  EXPECT_EQ(orvex::avc::get_sar(avcC).x_, 4u);
  // Separate colour planes crop in luma units: 64 - 3, (2 * 3 * 16) - 2 * 4.
  uint32_t width = 0, height = 0;
  EXPECT_EQ(orvex::avc::get_width_height(avcC, width, height), ORVEX_OK);
  EXPECT_EQ(width, 61u);
  EXPECT_EQ(height, 88u);

  // Every slice-group map form, and the optional part with 8x8 lists.
  sps_t const pps_sps = make_sps(4, 3);
  pps_t pps;
  pps.pic_parameter_set_id_ = 9;
  pps.entropy_coding_mode_flag_ = 1;
  pps.num_ref_idx_l0_default_active_minus1_ = 2;
  pps.weighted_pred_flag_ = 1;
  pps.weighted_bipred_idc_ = 2;
  pps.pic_init_qp_minus26_ = -3;
  pps.chroma_qp_index_offset_ = -2;
  pps.extension_flag_ = 1;
  pps.transform_8x8_mode_flag_ = 1;
  pps.pic_scaling_matrix_present_flag_ = 1;
  pps.scaling_matrix_.scaling_list_present_flag_[7] = 1;
  pps.scaling_matrix_.scaling_list_8x8_[1].fill(30);
  pps.second_chroma_qp_index_offset_ = 4;
  // Type 1 is left out since it codes nothing beyond the group count; each other type fills the
  // members its syntax codes before the round trip.
  for (uint8_t type : {0, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(int(type));
    pps_t p = pps;
    p.num_slice_groups_minus1_ = 7;
    p.slice_group_map_type_ = type;
    if (type == 0) p.run_length_minus1_ = {1, 2, 3, 4, 5, 6, 7, 8};
    // With eight groups only the first seven rectangles are coded, so the eighth entries stay 0
    // for compare to find them equal.
    if (type == 2) p.top_left_ = {1, 2, 3, 4, 5, 6, 7, 0}, p.bottom_right_ = {9, 9, 9, 9, 9, 9, 9, 0};
    if (type >= 3 && type <= 5) p.slice_group_change_direction_flag_ = 1, p.slice_group_change_rate_minus1_ = 4;
    if (type == 6) {
      // One id per map unit: make_sps(4, 3) has 12 units, and values up to 7 fit the 3 bits that
      // eight groups need.
      orvex::avc::set_slice_group_ids(p, {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4});
    }
    pps_t const read_pps = reread_pps(p, pps_sps);
    EXPECT_EQ(orvex::avc::compare(read_pps, p), 0);
    EXPECT_EQ(read_pps.pic_parameter_set_id_, 9);
  }
  // Without the optional part the extension flag reads 0.
  pps_t plain;
  // A default PPS has extension_flag_ 0, and the reader must infer 0 when the set ends after its
  // base syntax.
  EXPECT_EQ(reread_pps(plain, pps_sps).extension_flag_, 0);
}

// Parameter sets whose bytes break their syntax are the input's fault.
TEST(AvcCRecordTest, DamagedParameterSetsAreRefusedAsInput) {
  avcC_t const good = make_record({make_sps()}, {pps_t{}});
  bytes_t const bytes = good.get_fourcc_data();  // 6 + 2 + sps + 1 + 2 + pps
  std::size_t const sps_end = 8 + orvex::avc::sps_to_nal(good.sps_[0]).size();
  // The undamaged record must read, so each failure below comes from the single byte its case
  // changes.
  ASSERT_NO_THROW(read_record(bytes));

  bytes_t no_stop_bit = bytes;  // the SPS's last byte holds its stop bit
  uint8_t& last = no_stop_bit[sps_end - 1];
  // x & (x - 1) clears the lowest set bit, which in a set's last byte is its stop bit because the
  // alignment bits after it are 0: 0xA0 becomes 0x80, and 0x80 becomes 0.
  last = static_cast<uint8_t>(last & (last - 1));
  bytes_t set_past_stop = bytes;  // a payload bit after the PPS's stop bit
  // The record's last byte is the PPS's last byte, so bit 0 of it is set.
  set_past_stop.back() |= 0x01;
  // The record's reader names the bitstream as what failed.
  struct {
    char const* name;
    bytes_t record;
  } const cases[] = {
      {"SPS without its stop bit", no_stop_bit},
      {"PPS with a bit after its stop bit", set_past_stop},
  };
  // Both damages give ORVEX_415 with the bitstream's generic message rather than a record-length
  // error, keeping bad set contents apart from bad record framing.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_record(c.record);
      ADD_FAILURE() << "read";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_415);
      EXPECT_STREQ(e.what(), "Error parsing bitstream");
    }
  }

  // The trailing bits themselves: a missing stop bit, a bit set after it.
  struct {
    char const* name;
    uint8_t byte;
    char const* expression;
  } const trailing[] = {
      {"no stop bit", 0x00, "the RBSP stop bit is 0"},
      {"a bit after the stop bit", 0xC0, "an RBSP alignment bit after the stop bit is 1"},
  };
  // One byte is a whole trailer: 0x00 has no 1 to serve as stop bit, and 0xC0 has its stop bit at
  // the top followed by another 1.
  for (auto const& t : trailing) {
    SCOPED_TRACE(t.name);
    // Reading with the rbsp_trailing_bits tag parses only the trailer, so the expected messages
    // come straight from that check.
    orvex::rbsp_bitstream_t is(&t.byte, &t.byte + 1);
    expect_error([&] { orvex::read(is, orvex::rbsp_trailing_bits{}); }, ORVEX_415, t.expression);
  }

  // Nine slice groups read from the bytes.
  bytes_t const nine = escaped(rbsp_of([](orvex::bit_writer_t& os) {
    os.write_ue(0);  // pps id
    os.write_ue(0);  // sps id
    os.write_bits(2, 0);
    os.write_ue(8);
    os.write_bits(8, 0x80);
  }));
  orvex::rbsp_bitstream_t is(nine.data(), nine.data() + nine.size());
  expect_error([&] { orvex::avc::read_pps(is, {make_sps()}); }, ORVEX_415,
               "picture parameter set 0: num_slice_groups_minus1 8 is past its range (at most 7)");
}

TEST(AvcParameterSetTest, ScalingLists) {
  // A delta of 128 is out of range.
  bytes_t const bad = escaped(rbsp_of([](orvex::bit_writer_t& os) { os.write_se(128), os.write_bits(8, 0x80); }));
  orvex::rbsp_bitstream_t is(bad.data(), bad.data() + bad.size());
  // scaling_list is called directly on a 16-entry buffer, the 4x4 size; use_default receives the
  // default-list flag.
  uint8_t list[16];
  uint8_t use_default = 0;
  expect_error([&] { orvex::avc::scaling_list(is, list, 16, use_default); }, ORVEX_415,
               "a scaling list: delta_scale 128 is past its range (-128 to 127)");

  // 8, 200, 200, ... is written as the deltas 0, -64 (192 reduced), then 0s.
  sps_t sps = make_sps();
  sps.seq_scaling_matrix_present_flag_ = 1;
  sps.scaling_matrix_.scaling_list_present_flag_[0] = 1;
  sps.scaling_matrix_.scaling_list_4x4_[0].fill(200);
  sps.scaling_matrix_.scaling_list_4x4_[0][0] = 8;
  // sps_bits is the written SPS; list_bits codes the expected list by hand: present bit, se(0),
  // se(-64) in 15 bits (code number 128), and 14 more se(0) of one bit each, 31 bits in all.
  std::string const sps_bits =
      bit_string(rbsp_of([&](orvex::bit_writer_t& os) { orvex::avc::write_sps(os, sps); }));
  std::string const list_bits =
      bit_string(rbsp_of([](orvex::bit_writer_t& os) {
        os.write_bit(1);  // present
        os.write_se(0);
        os.write_se(-64);
        for (int i = 0; i != 14; ++i) os.write_se(0);
        // The 7 pad bits bring the stream to 38 bits, so rbsp_of returns 4 bytes, enough to hold
        // all 31 bits the substr keeps.
        os.write_bits(7, 0);
      })).substr(0, 1 + 1 + 15 + 14);
  // The SPS must contain seq_scaling_matrix_present_flag 1 immediately followed by the list, so
  // "11" covers that flag and the list's present bit, and substr(1) drops list_bits' own copy of
  // the latter.
  EXPECT_NE(sps_bits.find("11" + list_bits.substr(1)), std::string::npos) << sps_bits;
  // Reading must restore 200 from the wrapped delta: (8 - 64 + 256) % 256 = 200.
  EXPECT_EQ(reread_sps(sps).scaling_matrix_.scaling_list_4x4_[0], sps.scaling_matrix_.scaling_list_4x4_[0]);
}

TEST(AvcParameterSetTest, UseDefaultListsAndTheZeroShortcut) {
  // List 0 selects the default (delta -8); list 1 is 10, 12, then the
  // zero-next-scale shortcut repeats 12.
  bytes_t const lists = escaped(rbsp_of([](orvex::bit_writer_t& os) {
    // List 0's delta -8 makes the next scale 8 - 8 = 0 on the first entry, which selects the
    // default; list 1's deltas 2, 2, -12 give 10, 12, then 0, after which every remaining entry
    // repeats 12.
    os.write_bit(1);
    os.write_se(-8);
    os.write_bit(1);
    os.write_se(2);
    os.write_se(2);
    os.write_se(-12);
    os.write_bits(6, 0);  // lists 2 to 5 absent (the 8x8 lists: no transform_8x8_mode_flag)
    os.write_bits(8, 0);
  }));
  orvex::rbsp_bitstream_t is(lists.data(), lists.data() + lists.size());
  orvex::avc::scaling_matrix_t m;
  // Only the two 4x4 lists are parsed, each after its present bit is read by hand; the bits after
  // them are never consumed.
  for (int i = 0; i != 2; ++i) {
    EXPECT_EQ(is.read_bit(), 1u);
    orvex::avc::scaling_list(is, m.scaling_list_4x4_[static_cast<std::size_t>(i)].data(), 16,
                             m.use_default_scaling_matrix_4x4_flag_[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(m.use_default_scaling_matrix_4x4_flag_[0], 1);
  // The default-selected list holds 8 in every entry, the starting scale, which each entry keeps
  // once the next scale is 0 on the first.
  EXPECT_EQ(m.scaling_list_4x4_[0], (std::array<uint8_t, 16>{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
  EXPECT_EQ(m.use_default_scaling_matrix_4x4_flag_[1], 0);
  EXPECT_EQ(m.scaling_list_4x4_[1][1], 12);
  EXPECT_EQ(m.scaling_list_4x4_[1][15], 12);

  // A PPS with such lists: the default one is written back as the delta
  // that selects it, so the RBSP is the same; the shortcut one in full.
  sps_t const sps = make_sps();
  pps_t pps;
  pps.extension_flag_ = 1;
  pps.pic_scaling_matrix_present_flag_ = 1;
  pps.scaling_matrix_.scaling_list_present_flag_[0] = 1;
  pps.scaling_matrix_.scaling_list_present_flag_[1] = 1;
  pps.scaling_matrix_.scaling_list_4x4_ = m.scaling_list_4x4_;
  pps.scaling_matrix_.use_default_scaling_matrix_4x4_flag_ = m.use_default_scaling_matrix_4x4_flag_;
  pps_t const read = reread_pps(pps, sps);
  EXPECT_EQ(orvex::avc::compare(read, pps), 0);
  EXPECT_EQ(read.scaling_matrix_.use_default_scaling_matrix_4x4_flag_[0], 1);
  // Writing the read set, reading that NAL unit and writing again must give identical bytes, so
  // read and write reach a fixed point.
  bytes_t const nal = orvex::avc::pps_to_nal(read, sps);
  orvex::rbsp_bitstream_t again = orvex::avc::nal_rbsp_reader(nal.data(), nal.size());
  EXPECT_EQ(orvex::avc::pps_to_nal(orvex::avc::read_pps(again, {sps}), sps), nal);
}

// Every element with a range is bounded where it is read: past it, the set
// is refused in words that name the set, its id, the element, the value and
// the bound; nothing is cut into a narrower member. Values that the members
// cannot hold are written by hand.
TEST(AvcParameterSetTest, ValuesPastTheirRangeAreRefusedByName) {
  // sps_with and pps_with return thunks that build a set with id 3, apply a change and round-trip
  // it, so each message names set 3; pps_with's 12 map units bound the slice-group values at 11.
  auto const sps_with = [](std::function<void(sps_t&)> const& change) {
    return [change] {
      sps_t sps = make_sps();
      sps.seq_parameter_set_id_ = 3;
      change(sps);
      reread_sps(sps);
    };
  };
  auto const pps_with = [](std::function<void(pps_t&)> const& change) {
    return [change] {
      pps_t pps;
      pps.pic_parameter_set_id_ = 3;
      change(pps);
      reread_pps(pps, make_sps(4, 3));  // 12 map units
    };
  };
  // hrd turns on NAL HRD with a chosen cpb_cnt_minus1_; 255 still fits the uint8_t member, so
  // values far past the bound of 31 reach the writer.
  auto const hrd = [](uint32_t cpb_cnt_minus1) {
    return [cpb_cnt_minus1](sps_t& s) {
      s.vui_.nal_hrd_parameters_present_flag_ = 1;
      s.vui_.nal_hrd_.cpb_cnt_minus1_ = static_cast<uint8_t>(cpb_cnt_minus1);
    };
  };
  auto const restricted = [](sps_t& s) { s.vui_.bitstream_restriction_flag_ = 1; };
  // groups sets four slice groups and a map type, leaving that type's other fields at their
  // defaults unless a case changes one.
  auto const groups = [](uint8_t type) {
    return [type](pps_t& p) {
      p.num_slice_groups_minus1_ = 3;
      p.slice_group_map_type_ = type;
    };
  };
  // An SPS that counts 300 reference frames in its picture order cycle, and
  // one whose order count type is 9: neither fits its 8-bit member.
  auto const sps_bits = [](uint32_t poc_type, uint32_t cycle) {
    return [=] {
      bytes_t const rbsp = escaped(rbsp_of([&](orvex::bit_writer_t& os) {
        os.write_bits(24, 0x42001e);  // Baseline, level 3
        os.write_ue(5);               // seq_parameter_set_id
        os.write_ue(0);               // log2_max_frame_num_minus4
        // For type 9 parsing stops at this value; for type 1 the flag, two se offsets, the cycle
        // count and one se per entry follow, so a cycle of 300 writes 300 entries.
        os.write_ue(poc_type);
        os.write_bit(0);  // delta_pic_order_always_zero_flag
        os.write_se(0);
        os.write_se(0);
        os.write_ue(cycle);
        for (uint32_t i = 0; i != cycle; ++i) os.write_se(0);
        // Sixteen 1 bits pad the stream past the element each case checks.
        os.write_bits(16, 0xffff);
      }));
      orvex::rbsp_bitstream_t is(rbsp.data(), rbsp.data() + rbsp.size());
      orvex::avc::read_sps(is);
    };
  };
  struct {
    std::function<void()> read;
    std::string message;
  } const cases[] = {
      {sps_with([](sps_t& s) { s.chroma_format_idc_ = 4; }), "sequence parameter set 3: chroma_format_idc 4 is past its range (at most 3)"},
      {sps_with([](sps_t& s) { s.bit_depth_luma_minus8_ = 7; }), "sequence parameter set 3: bit_depth_luma_minus8 7 is past its range (at most 6)"},
      {sps_with([](sps_t& s) { s.bit_depth_chroma_minus8_ = 300; }), "sequence parameter set 3: bit_depth_chroma_minus8 300 is past its range (at most 6)"},
      {sps_with([](sps_t& s) { s.log2_max_frame_num_minus4_ = 13; }), "sequence parameter set 3: log2_max_frame_num_minus4 13 is past its range (at most 12)"},
      {sps_with([](sps_t& s) { s.log2_max_pic_order_cnt_lsb_minus4_ = 13; }), "sequence parameter set 3: log2_max_pic_order_cnt_lsb_minus4 13 is past its range (at most 12)"},
      {sps_bits(9, 0), "sequence parameter set 5: pic_order_cnt_type 9 is past its range (at most 2)"},
      {sps_bits(1, 300), "sequence parameter set 5: num_ref_frames_in_pic_order_cnt_cycle 300 is past its range (at most 255)"},
      {sps_with([](sps_t& s) { s.max_num_ref_frames_ = 17; }), "sequence parameter set 3: max_num_ref_frames 17 is past its range (at most 16)"},
      {sps_with(hrd(32)), "sequence parameter set 3: cpb_cnt_minus1 32 is past its range (at most 31)"},
      {sps_with(hrd(255)), "sequence parameter set 3: cpb_cnt_minus1 255 is past its range (at most 31)"},
      {sps_with([](sps_t& s) { s.vui_.chroma_loc_info_present_flag_ = 1, s.vui_.chroma_sample_loc_type_bottom_field_ = 6; }), "sequence parameter set 3: chroma_sample_loc_type_bottom_field 6 is past its range (at most 5)"},
      {sps_with([&](sps_t& s) { restricted(s), s.vui_.max_bytes_per_pic_denom_ = 17; }), "sequence parameter set 3: max_bytes_per_pic_denom 17 is past its range (at most 16)"},
      {sps_with([&](sps_t& s) { restricted(s), s.vui_.log2_max_mv_length_vertical_ = 17; }), "sequence parameter set 3: log2_max_mv_length_vertical 17 is past its range (at most 16)"},
      {sps_with([&](sps_t& s) { restricted(s), s.vui_.max_dec_frame_buffering_ = 70000; }), "sequence parameter set 3: max_dec_frame_buffering 70000 is past its range (at most 16)"},
      {pps_with(groups(9)), "picture parameter set 3: slice_group_map_type 9 is past its range (at most 6)"},
      {pps_with([&](pps_t& p) { groups(0)(p), p.run_length_minus1_[3] = 12; }), "picture parameter set 3: run_length_minus1 12 is past its range (at most 11)"},
      {pps_with([&](pps_t& p) { groups(2)(p), p.bottom_right_[1] = 40; }), "picture parameter set 3: bottom_right 40 is past its range (at most 11)"},
      {pps_with([&](pps_t& p) { groups(5)(p), p.slice_group_change_rate_minus1_ = UINT32_MAX - 1; }), "picture parameter set 3: slice_group_change_rate_minus1 4294967294 is past its range (at most 11)"},
      {pps_with([&](pps_t& p) { groups(6)(p), orvex::avc::set_slice_group_ids(p, bytes_t(12, 3)), p.num_slice_groups_minus1_ = 2; }), "picture parameter set 3: slice_group_id 3 is past its range (at most 2)"},
      {pps_with([](pps_t& p) { p.num_ref_idx_l1_default_active_minus1_ = 32; }), "picture parameter set 3: num_ref_idx_l1_default_active_minus1 32 is past its range (at most 31)"},
      {pps_with([](pps_t& p) { p.weighted_bipred_idc_ = 3; }), "picture parameter set 3: weighted_bipred_idc 3 is past its range (at most 2)"},
      {pps_with([](pps_t& p) { p.pic_init_qp_minus26_ = -27; }), "picture parameter set 3: pic_init_qp_minus26 -27 is past its range (-26 to 25)"},
      {pps_with([](pps_t& p) { p.pic_init_qs_minus26_ = 26; }), "picture parameter set 3: pic_init_qs_minus26 26 is past its range (-26 to 25)"},
      {pps_with([](pps_t& p) { p.chroma_qp_index_offset_ = -13; }), "picture parameter set 3: chroma_qp_index_offset -13 is past its range (-12 to 12)"},
      {pps_with([](pps_t& p) { p.extension_flag_ = 1, p.second_chroma_qp_index_offset_ = 13; }), "picture parameter set 3: second_chroma_qp_index_offset 13 is past its range (-12 to 12)"},
  };
  // Every case must throw ORVEX_415 with exactly its message.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(c.read, ORVEX_415, c.message);
  }

  // At the bounds, each reads back whole.
  sps_t widest = make_sps();
  widest.bit_depth_luma_minus8_ = widest.bit_depth_chroma_minus8_ = 6;
  widest.log2_max_frame_num_minus4_ = 12;
  widest.log2_max_pic_order_cnt_lsb_minus4_ = 12;
  widest.max_num_ref_frames_ = 16;
  widest.vui_.bitstream_restriction_flag_ = 1;
  widest.vui_.max_dec_frame_buffering_ = 16;
  EXPECT_EQ(orvex::avc::compare(reread_sps(widest), widest), 0);
  sps_t cycle = make_sps();
  cycle.pic_order_cnt_type_ = 1;
  cycle.log2_max_pic_order_cnt_lsb_minus4_ = 0;  // not in a type-1 set
  // 255 is the longest accepted cycle; the last offset is set so that a dropped entry would show.
  cycle.num_ref_frames_in_pic_order_cnt_cycle_ = 255;
  cycle.offset_for_ref_frame_[254] = -7;
  EXPECT_EQ(orvex::avc::compare(reread_sps(cycle), cycle), 0);
  pps_t edge;
  edge.num_slice_groups_minus1_ = 7;
  edge.slice_group_map_type_ = 5;
  // 11 is one less than the 12 map units, the largest change rate the 4-by-3 sequence allows.
  edge.slice_group_change_rate_minus1_ = 11;
  // The lower bound of pic_init_qp_minus26 widens with luma bit depth: 14-bit luma gives
  // QpBdOffsetY 6 * 6 = 36, so -62 is accepted under widest though -27 was refused under the 8-bit
  // SPS above.
  edge.pic_init_qp_minus26_ = -26 - 36;  // QpBdOffsetY of 14-bit luma
  edge.chroma_qp_index_offset_ = 12;
  EXPECT_EQ(orvex::avc::compare(reread_pps(edge, widest), edge), 0);
}

// A slice-group map names one group per map unit of its sequence: as many
// as the sequence's pictures have, in bits that must be there.
TEST(AvcParameterSetTest, SliceGroupMapIsBoundedByThePictureAndTheBits) {
  sps_t const sps = make_sps(4, 3);  // 12 map units
  pps_t pps;
  pps.pic_parameter_set_id_ = 2;
  pps.num_slice_groups_minus1_ = 1;
  pps.slice_group_map_type_ = 6;
  orvex::avc::set_slice_group_ids(pps, bytes_t(12, 1));
  // slice_group_id reads one unit's group from the packed map; unit 11 is the last of 12.
  EXPECT_EQ(orvex::avc::slice_group_id(reread_pps(pps, sps), 11), 1u);

  // One more, or one fewer, than the sequence has.
  for (std::size_t units : {13u, 11u}) {
    orvex::avc::set_slice_group_ids(pps, bytes_t(units, 1));
    expect_error([&] { reread_pps(pps, sps); }, ORVEX_415,
                 "picture parameter set 2: pic_size_in_map_units_minus1 " + std::to_string(units - 1) +
                     " is not one less than the map units of its sequence parameter set 0 (4 by 3)");
  }

  // A count of 2^32 - 1 map units that the bytes cannot hold: refused before
  // anything is allocated.
  sps_t const huge = make_sps(65535, 65537);
  bytes_t const rbsp = escaped(rbsp_of([&](orvex::bit_writer_t& os) {
    os.write_ue(0);  // pps id
    os.write_ue(0);  // sps id
    os.write_bits(2, 0);
    os.write_ue(1);  // two slice groups
    os.write_ue(6);
    os.write_ue(UINT32_MAX - 1);  // 2^32 - 1 map units
    // A 1 and eight 0s end the stream, far fewer bits than the map needs; the reader must find
    // that out before it allocates the map.
    os.write_bits(9, 0x100);
  }));
  orvex::rbsp_bitstream_t is(rbsp.data(), rbsp.data() + rbsp.size());
  expect_error([&] { orvex::avc::read_pps(is, {huge}); }, ORVEX_415,
               "picture parameter set 0: its slice-group map of 4294967295 map units takes 4294967295 bits, but "
               "only 5 follow");

  // More than eight groups, written from a record we were handed.
  pps_t nine;
  nine.num_slice_groups_minus1_ = 8;
  // The writer's own check fails with ORVEX_500, since the caller built the set; values read from
  // input give ORVEX_415 instead.
  expect_check_failure([&] { reread_pps(nine, sps); }, "pps.num_slice_groups_minus1_ <= 7",
                       "orvex::avc::pps_syntax", ORVEX_500);
}

// A map is kept as coded, not one word per map unit: a 65,000-unit map of
// eight groups costs its 3 bits per unit, and a copy of the set no more.
// Read and written back, the set is the same bytes.
TEST(AvcParameterSetTest, SliceGroupMapCostsItsBytesAndRoundTripsExactly) {
  // 260 by 250 macroblocks is 65000 map units; eight groups take 3 bits each, 65000 * 3 / 8 =
  // 24375 bytes of map.
  sps_t const sps = make_sps(260, 250);  // 65,000 map units
  pps_t pps;
  pps.pic_parameter_set_id_ = 7;
  pps.num_slice_groups_minus1_ = 7;
  pps.slice_group_map_type_ = 6;
  bytes_t ids(65000);
  // The ids vary within and across rows of 260: unit 1 gets 5, unit 259 gets 1295 % 8 = 7, and
  // unit 260 gets (1300 + 1) % 8 = 5.
  for (std::size_t i = 0; i != ids.size(); ++i) ids[i] = static_cast<uint8_t>((i * 5 + i / 260) % 8);
  orvex::avc::set_slice_group_ids(pps, ids);

  bytes_t const nal = orvex::avc::pps_to_nal(pps, sps);
  // The NAL unit must exceed the bare map since it also carries the PPS's other fields.
  EXPECT_GT(nal.size(), 65000u * 3 / 8);
  orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(nal.data(), nal.size());
  pps_t const read = orvex::avc::read_pps(is, {sps});
  EXPECT_EQ(read.slice_group_map_.size(), 65000u * 3 / 8);
  // Capacity is checked as well as size, so reading must not hold a per-unit array or spare room
  // beyond the packed bytes.
  EXPECT_LE(read.slice_group_map_.capacity(), 65000u * 3 / 8);
  for (uint32_t unit : {0u, 1u, 259u, 260u, 64999u}) EXPECT_EQ(orvex::avc::slice_group_id(read, unit), ids[unit]);
  EXPECT_EQ(orvex::avc::compare(read, pps), 0);
  EXPECT_EQ(orvex::avc::pps_to_nal(read, sps), nal);

  // Two groups: one bit per map unit, and a map that ends inside a byte.
  sps_t const odd = make_sps(7, 3);  // 21 map units
  pps.num_slice_groups_minus1_ = 1;
  orvex::avc::set_slice_group_ids(pps, {1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1});
  // Two groups pack one bit per unit, first unit in the top bit: 10110001 is 0xb1, 11101010 is
  // 0xea, and the last five bits 01101 padded with three 0s give 0x68.
  EXPECT_EQ(pps.slice_group_map_, (bytes_t{0xb1, 0xea, 0x68}));
  bytes_t const small = orvex::avc::pps_to_nal(pps, odd);
  orvex::rbsp_bitstream_t small_is = orvex::avc::nal_rbsp_reader(small.data(), small.size());
  // A 21-bit map ends inside its third byte, and writing, reading and writing again must still
  // give the same bytes.
  EXPECT_EQ(orvex::avc::pps_to_nal(orvex::avc::read_pps(small_is, {odd}), odd), small);
}

TEST(AvcParameterSetTest, EveryCutOfAParameterSetFailsCleanly) {
  for (char const* name : avc_fixture_names) {
    SCOPED_TRACE(name);
    avcC_t const avcC = read_record(avc_fixture_t(name).avcC);
    bytes_t const sps = orvex::avc::sps_to_nal(avcC.sps_[0]);
    bytes_t const pps = orvex::avc::pps_to_nal(avcC.pps_[0], avcC.sps_[0]);
    for (std::size_t n = 0; n < sps.size(); ++n) {
      // Every prefix of the SPS NAL unit must throw; n = 0 is raised to one byte, and the whole
      // unit is never tried here.
      orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(sps.data(), std::max<std::size_t>(n, 1));
      EXPECT_THROW(orvex::avc::read_sps(is), orvex::exception) << n;
    }
    // PPS prefixes start at one byte; the full SPS list is passed so the PPS's reference resolves
    // and only truncation can fail.
    for (std::size_t n = 1; n < pps.size(); ++n) {
      orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(pps.data(), n);
      EXPECT_THROW(orvex::avc::read_pps(is, avcC.sps_), orvex::exception) << n;
    }
  }
}

// Sets far past the sizes of the common ones: sequence scaling lists that
// swing between extremes, HRD parameters of 32 schedules for NAL and VCL,
// picture scaling lists on top of the 8x8 transform. Each becomes a NAL
// unit as large as it is and reads back to the same set and the same bytes.
TEST(AvcParameterSetTest, LargeSetsRoundTripWhole) {
  // swinging marks the first count lists present and fills them with alternating 136 and 8: each
  // step of +128 or -128 is -128 as a delta in -128..127, code number 256, a 17-bit code.
  auto const swinging = [](auto& matrix, uint32_t count) {
    for (uint32_t i = 0; i != count; ++i) matrix.scaling_list_present_flag_[i] = 1;
    // Steps of 128, the longest codes (17 bits); 4:2:0 reads two 8x8 lists.
    for (auto& list : matrix.scaling_list_4x4_)
      for (std::size_t j = 0; j != list.size(); ++j) list[j] = j % 2 ? 8 : 136;
    // Only the first two 8x8 lists are filled, since a 4:2:0 set codes just those two.
    for (std::size_t k = 0; k != 2; ++k)
      for (std::size_t j = 0; j != 64; ++j) matrix.scaling_list_8x8_[k][j] = j % 2 ? 8 : 136;
  };
  sps_t scaled = make_sps();
  scaled.seq_scaling_matrix_present_flag_ = 1;
  swinging(scaled.scaling_matrix_, 8);
  sps_t hrd = make_sps();
  // Both HRD blocks get 32 schedules with strictly rising bit rates and falling buffer sizes, the
  // order check_timing accepts, and values near 2^30 and 2^31 that take long ue codes.
  for (auto* h : {&hrd.vui_.nal_hrd_, &hrd.vui_.vcl_hrd_}) {
    h->cpb_cnt_minus1_ = 31;
    for (uint32_t i = 0; i != 32; ++i) {
      h->bit_rate_value_minus1_[i] = 0x40000000u + i;
      h->cpb_size_value_minus1_[i] = 0x7ffffffeu - i;
    }
  }
  hrd.vui_.nal_hrd_parameters_present_flag_ = hrd.vui_.vcl_hrd_parameters_present_flag_ = 1;
  pps_t pps;
  pps.extension_flag_ = 1;
  pps.transform_8x8_mode_flag_ = 1;
  pps.pic_scaling_matrix_present_flag_ = 1;
  swinging(pps.scaling_matrix_, 8);

  // Each large SPS must exceed 300 bytes, read back equal, and write again to the same bytes.
  for (sps_t const& sps : {scaled, hrd}) {
    bytes_t const nal = orvex::avc::sps_to_nal(sps);
    EXPECT_GT(nal.size(), 300u);
    orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(nal.data(), nal.size());
    sps_t const read = orvex::avc::read_sps(is);
    EXPECT_EQ(orvex::avc::compare(read, sps), 0);
    EXPECT_EQ(orvex::avc::sps_to_nal(read), nal);
  }
  bytes_t const nal = orvex::avc::pps_to_nal(pps, scaled);
  EXPECT_GT(nal.size(), 300u);
  orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(nal.data(), nal.size());
  pps_t const read = orvex::avc::read_pps(is, {scaled});
  EXPECT_EQ(orvex::avc::compare(read, pps), 0);
  EXPECT_EQ(orvex::avc::pps_to_nal(read, scaled), nal);

  // In a record too, whose lengths are 16 bits.
  hrd.seq_parameter_set_id_ = 1;
  avcC_t const reread = read_record(make_record({scaled, hrd}, {pps}).get_fourcc_data());
  ASSERT_EQ(reread.sps_.size(), 2u);
  EXPECT_EQ(orvex::avc::compare(reread.sps_[1], hrd), 0);
  EXPECT_EQ(orvex::avc::compare(reread.pps_.at(0), pps), 0);
}

// A set whose NAL unit would not fit a record's 16-bit length is refused
// by name, not cut: a slice-group map of 200000 map units in 3 bits each.
TEST(AvcParameterSetTest, SetsPastARecordsLengthAreRefused) {
  // 500 by 400 is 200000 map units; five groups take 3 bits each, 75000 bytes of map, past the
  // 65535 that a record's 16-bit length holds.
  sps_t const sps = make_sps(500, 400);
  pps_t pps;
  pps.num_slice_groups_minus1_ = 4;
  pps.slice_group_map_type_ = 6;
  orvex::avc::set_slice_group_ids(pps, bytes_t(200000, 3));
  expect_error([&] { orvex::avc::pps_to_nal(pps, sps); }, ORVEX_415,
               "a picture parameter set of more than 65535 bytes, more than a record's length holds");
}

// Ids index the tables of sets a stream may have: each is bounded where it
// is read, at the bound accepted, past it refused with the id and the set.
TEST(AvcParameterSetTest, IdsOutOfRangeAreRefusedByName) {
  // The id is cast to uint8_t, so values up to 255 reach the writer and only the reader bounds
  // them at 31.
  auto const read_sps_with_id = [](uint32_t id) {
    sps_t sps = make_sps();
    sps.seq_parameter_set_id_ = static_cast<uint8_t>(id);
    bytes_t const nal = orvex::avc::sps_to_nal(sps);
    orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(nal.data(), nal.size());
    return orvex::avc::read_sps(is);
  };
  // A PPS's ids as written, then the rest of a plain PPS.
  auto const read_pps_with_ids = [](uint32_t pps_id, uint32_t sps_id) {
    bytes_t const rbsp = rbsp_of([&](orvex::bit_writer_t& os) {
      os.write_ue(pps_id);
      os.write_ue(sps_id);
      // Thirty-two 1 bits follow the ids, so the parser has input to read after its id checks.
      os.write_bits(32, 0xffffffffu);
    });
    orvex::rbsp_bitstream_t is(rbsp.data(), rbsp.data() + rbsp.size());
    sps_t sps = make_sps();
    sps.seq_parameter_set_id_ = static_cast<uint8_t>(sps_id);
    return orvex::avc::read_pps(is, {sps});
  };
  // 31, the top of the 0-31 range, is accepted.
  EXPECT_EQ(read_sps_with_id(31).seq_parameter_set_id_, 31);
  for (uint32_t id : {32u, 200u, 255u})
    expect_error([&] { read_sps_with_id(id); }, ORVEX_415,
                 "sequence parameter set id " + std::to_string(id) + " is out of range 0-31");
  for (uint32_t id : {256u, 300u, 70000u})
    expect_error([&] { read_pps_with_ids(id, 0); }, ORVEX_415,
                 "picture parameter set id " + std::to_string(id) + " is out of range 0-255");
  // PPS id 255 is the largest accepted, so only the SPS id can fail here.
  for (uint32_t id : {32u, 200u, 255u})
    expect_error([&] { read_pps_with_ids(255, id); }, ORVEX_415,
                 "picture parameter set's sequence parameter set id " + std::to_string(id) +
                     " is out of range 0-31");
  // In a record, by the same parser.
  sps_t sps40 = make_sps();
  sps40.seq_parameter_set_id_ = 40;
  // read_record uses the same SPS parser, so an id of 40 is refused in the same words.
  expect_error([&] { read_record(make_record({sps40}, {}).get_fourcc_data()); }, ORVEX_415,
               "sequence parameter set id 40 is out of range 0-31");
}

// ---- lookup, adding, comparing ----

TEST(AvcCRecordTest, FindByIdReportsTheMissingId) {
  pps_t p0, p1;
  p1.pic_parameter_set_id_ = 1;
  std::vector<pps_t> const pps = {p0, p1};
  // find_pps returns a reference into the vector, checked here by address.
  EXPECT_EQ(&orvex::avc::find_pps(pps, 1), &pps[1]);
  EXPECT_EQ(&orvex::avc::find_pps(pps, 257), &pps[1]);  // the low 8 bits
  expect_error([&] { orvex::avc::find_pps(pps, 3); }, ORVEX_415, "Missing PPS id=3");
  // The id is reduced to its low 8 bits before the message is formed, 300 - 256 = 44; the empty
  // list makes the lookup fail.
  expect_error([&] { orvex::avc::find_sps({}, 300); }, ORVEX_415, "Missing SPS id=44");
}

TEST(AvcCRecordTest, AddingSetsReusesEqualOnesAndTakesTheFirstFreeId) {
  sps_t s1 = make_sps(5, 5);
  s1.seq_parameter_set_id_ = 1;
  avcC_t avcC = make_record({make_sps(), s1}, {});
  sps_t same = make_sps();
  same.seq_parameter_set_id_ = 17;  // ids are not compared
  // add_sps returns the index of an equal set already present; ids are ignored, so id 17 matches
  // the set with id 0.
  EXPECT_EQ(orvex::avc::add_sps(avcC, same), 0u);
  EXPECT_EQ(avcC.sps_.size(), 2u);
  // A new set is appended with the lowest id not in use, 2 here since 0 and 1 are taken.
  EXPECT_EQ(orvex::avc::add_sps(avcC, make_sps(9, 9)), 2u);
  EXPECT_EQ(avcC.sps_.back().seq_parameter_set_id_, 2);

  // A gap is filled in order; a list out of order never gets a second id.
  std::vector<sps_t> gap = {make_sps(1, 1), make_sps(2, 2)};
  gap[1].seq_parameter_set_id_ = 2;
  // With ids 0 and 2 the first free id is 1, and the new set is placed at index 1.
  EXPECT_EQ(orvex::avc::add_sps(gap, make_sps(3, 3)), 1u);
  EXPECT_EQ(gap[1].seq_parameter_set_id_, 1);
  std::vector<sps_t> unordered = {make_sps(1, 1), make_sps(2, 2)};
  unordered[0].seq_parameter_set_id_ = 1;
  // With ids 1 and 0 the new set is appended at index 2.
  EXPECT_EQ(orvex::avc::add_sps(unordered, make_sps(3, 3)), 2u);

  // A PPS is the same only on the same SPS.
  pps_t p;
  p.seq_parameter_set_id_ = 0;
  // The record starts with no PPS, so the first is appended at 0; on SPS 2 it is a different set,
  // appended at 1, and adding it again returns that same index.
  EXPECT_EQ(orvex::avc::add_pps(avcC, p), 0u);
  p.seq_parameter_set_id_ = 2;
  EXPECT_EQ(orvex::avc::add_pps(avcC, p), 1u);
  EXPECT_EQ(orvex::avc::add_pps(avcC, p), 1u);
  EXPECT_EQ(avcC.pps_.size(), 2u);
}

TEST(AvcCRecordTest, CountFieldsCannotWrap) {
  avcC_t avcC = make_record({}, {});
  // The record's SPS count field allows 31 sets; each distinct size makes a new set whose index is
  // the loop counter.
  for (uint32_t i = 0; i != 31; ++i) EXPECT_EQ(orvex::avc::add_sps(avcC, make_sps(i + 1, 1)), i);
  expect_check_failure([&] { orvex::avc::add_sps(avcC, make_sps(40, 1)); }, "sets.size() < max_count",
                       "orvex::avc::insert_with_free_id");
  // The 31-set record still writes and reads back whole.
  EXPECT_EQ(read_record(avcC.get_fourcc_data()).sps_.size(), 31u);
  for (uint32_t i = 0; i != 255; ++i) {
    pps_t p;
    // Each PPS differs only in pic_init_qp_minus26_, which add_pps does not range-check, so 255
    // distinct sets fill the PPS count.
    p.pic_init_qp_minus26_ = static_cast<int32_t>(i);
    EXPECT_EQ(orvex::avc::add_pps(avcC, p), i);
  }
  pps_t p;
  p.pic_init_qp_minus26_ = -1;
  // A 256th distinct set throws, as the count cannot exceed 255.
  EXPECT_THROW(orvex::avc::add_pps(avcC, p), orvex::exception);
  // Pushing past the insert helper leaves 32 SPSs, which the writer refuses by its own check.
  avcC.sps_.push_back(make_sps(50, 1));
  expect_check_failure([&] { avcC.get_fourcc_data(); }, "sps_.size() <= max_sps_count",
                       "orvex::avc::avcC_t::get_fourcc_data");
}

TEST(AvcCRecordTest, ComparisonsAreThreeWayAndOrdered) {
  sps_t const a = make_sps(4, 3);
  sps_t b = a;
  b.seq_parameter_set_id_ = 5;
  EXPECT_EQ(orvex::avc::compare(a, b), 0);  // ids are not compared
  // Scaling lists are: slices decode differently under other matrices.
  for (auto change : {+[](sps_t& s) { s.scaling_matrix_.scaling_list_present_flag_[0] = 1; },
                      +[](sps_t& s) { s.scaling_matrix_.scaling_list_4x4_[2][5] = 7; },
                      +[](sps_t& s) { s.scaling_matrix_.scaling_list_8x8_[1][63] = 7; },
                      +[](sps_t& s) { s.scaling_matrix_.use_default_scaling_matrix_8x8_flag_[0] = 1; }}) {
    sps_t scaled = b;
    change(scaled);
    EXPECT_EQ(orvex::avc::compare(b, scaled), -1);
    EXPECT_EQ(orvex::avc::compare(scaled, b), 1);
  }
  // max_num_ref_frames_ 3 against 4 orders a before b.
  b.max_num_ref_frames_ = 4;
  EXPECT_EQ(orvex::avc::compare(a, b), -1);
  EXPECT_EQ(orvex::avc::compare(b, a), 1);
  sps_t c = a;
  // compare sees the last schedule's cbr_flag_ even though this SPS has its NAL HRD flag clear.
  c.vui_.nal_hrd_.cbr_flag_[31] = 1;
  EXPECT_EQ(orvex::avc::compare(a, c), -1);

  pps_t p, q;
  // -1 against 0 compared as signed makes p the greater.
  q.pic_init_qp_minus26_ = -1;  // signed
  EXPECT_EQ(orvex::avc::compare(p, q), 1);
  q = p;
  q.scaling_matrix_.use_default_scaling_matrix_8x8_flag_[5] = 1;  // lists count in a PPS
  EXPECT_EQ(orvex::avc::compare(p, q), -1);

  avcC_t const one = make_record({a}, {p});
  avcC_t two = one;
  EXPECT_EQ(orvex::avc::avcC_compare(one, two), 0);
  two.pps_.push_back(p);
  EXPECT_EQ(orvex::avc::avcC_compare(one, two), -1);  // a proper prefix is smaller
  two = one;
  // A PPS's SPS reference takes part in comparing records.
  two.pps_[0].seq_parameter_set_id_ = 1;
  EXPECT_EQ(orvex::avc::avcC_compare(one, two), -1);
  two = one;
  two.level_ = 29;
  EXPECT_EQ(orvex::avc::avcC_compare(one, two), 1);
  // The kept high-profile tail and its extension units are written back, so
  // they count.
  two = one;
  two.has_high_profile_tail_ = true;
  EXPECT_EQ(orvex::avc::avcC_compare(one, two), -1);
  avcC_t three = two;
  three.sps_ext_ = {{0x6D, 0x80}};
  EXPECT_EQ(orvex::avc::avcC_compare(two, three), -1);
  EXPECT_EQ(orvex::avc::avcC_compare(three, two), 1);
}

// ---- picture size, aspect ratio ----

TEST(AvcCRecordTest, PictureSizeAndCrops) {
  // Sizes use 16-pixel macroblocks, field coding doubles the map-unit height, and crops scale with
  // chroma subsampling: for 1080p the 68 rows give 1088 lines and a bottom crop of 4 in 2-line
  // units removes 8.
  struct {
    char const* name;
    uint32_t width_mbs, height_units, frame_mbs_only, chroma, left, right, top, bottom;
    int32_t result;
    uint32_t width, height;
  } const cases[] = {
      {"1080p", 120, 68, 1, 1, 0, 0, 0, 4, ORVEX_OK, 1920, 1080},
      {"fields 4:2:0", 120, 34, 0, 1, 0, 0, 0, 2, ORVEX_OK, 1920, 1080},
      {"4:2:2", 4, 3, 1, 2, 1, 1, 1, 1, ORVEX_OK, 60, 46},
      {"4:4:4", 4, 3, 1, 3, 1, 1, 1, 1, ORVEX_OK, 62, 46},
      {"monochrome", 4, 3, 1, 0, 1, 2, 3, 4, ORVEX_OK, 61, 41},
      {"crop of the whole width", 4, 3, 1, 1, 16, 16, 0, 0, ORVEX_415, 0, 0},
      {"crop wider than 32 bits", 4, 3, 1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, ORVEX_415, 0, 0},
      {"height past 32 bits", 1, 0xFFFFFFFF, 0, 1, 0, 0, 0, 0, ORVEX_415, 0, 0},
  };
  // 4:2:2 crops 2 pixels across and 1 line down: 64 - 2 * 2 = 60 and 48 - 2 = 46; 4:4:4 crops 1
  // both ways, 64 - 2 = 62; monochrome crops 1 unit, 64 - 3 = 61 and 48 - 7 = 41; 4:2:0 fields
  // crop 4 lines per unit, 34 * 2 * 16 - 4 * 2 = 1080.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sps_t sps = make_sps(c.width_mbs, c.height_units);
    // make_sps subtracts 1 from its height argument, so the maximal height field is set directly
    // here.
    if (c.height_units == 0xFFFFFFFF) sps.pic_height_in_map_units_minus1_ = 0xFFFFFFFF;
    sps.frame_mbs_only_flag_ = c.frame_mbs_only;
    sps.chroma_format_idc_ = static_cast<uint8_t>(c.chroma);
    sps.frame_cropping_flag_ = 1;
    sps.frame_crop_left_offset_ = c.left;
    sps.frame_crop_right_offset_ = c.right;
    sps.frame_crop_top_offset_ = c.top;
    sps.frame_crop_bottom_offset_ = c.bottom;
    avcC_t const avcC = make_record({sps}, {});
    uint32_t width = 0, height = 0;
    if (c.result == ORVEX_OK) {
      EXPECT_EQ(orvex::avc::get_width_height(avcC, width, height), ORVEX_OK);
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
    } else {
      // Refused sizes throw instead of returning a code, and width must still be 0, so nothing is
      // written on failure.
      EXPECT_THROW(orvex::avc::get_width_height(avcC, width, height), orvex::exception);
      EXPECT_EQ(width, 0u);
    }
  }
}

TEST(AvcCRecordTest, SampleAspectRatio) {
  // sar_of builds an SPS with the VUI present and formats get_sar's result as "x:y".
  auto sar_of = [](uint8_t idc, uint16_t w, uint16_t h) {
    sps_t sps = make_sps();
    sps.vui_.aspect_ratio_info_present_flag_ = 1;
    sps.vui_.aspect_ratio_idc_ = idc;
    sps.vui_.sar_width_ = w;
    sps.vui_.sar_height_ = h;
    orvex::frac32_t const sar = orvex::avc::get_sar(make_record({sps}, {}));
    return std::to_string(sar.x_) + ":" + std::to_string(sar.y_);
  };
  // 255 selects sar_width:sar_height, reduced from 40:30 to 4:3; 1, 2, 13 and 16 come from the
  // standard's table, while 0 and the reserved 17 give 1:1.
  EXPECT_EQ(sar_of(255, 40, 30), "4:3");
  EXPECT_EQ(sar_of(1, 0, 0), "1:1");
  EXPECT_EQ(sar_of(2, 0, 0), "12:11");
  EXPECT_EQ(sar_of(13, 0, 0), "160:99");
  EXPECT_EQ(sar_of(16, 0, 0), "2:1");
  EXPECT_EQ(sar_of(0, 0, 0), "1:1");
  EXPECT_EQ(sar_of(17, 0, 0), "1:1");
  // A 0 in either term leaves the ratio unspecified.
  EXPECT_EQ(sar_of(255, 0, 1), "1:1");
  EXPECT_EQ(sar_of(255, 7, 0), "1:1");
  EXPECT_EQ(sar_of(255, 0, 0), "1:1");
  // With the VUI flag clear the aspect fields are ignored even though they are set.
  sps_t no_vui = make_sps();
  no_vui.vui_parameters_present_flag_ = 0;
  no_vui.vui_.aspect_ratio_info_present_flag_ = 1;
  no_vui.vui_.aspect_ratio_idc_ = 2;
  EXPECT_EQ(orvex::avc::get_sar(make_record({no_vui}, {})), orvex::frac32_t(1, 1));
}

// Reserved code points read as unspecified; every defined one is kept.
TEST(AvcCRecordTest, ReservedColourValuesReadAsUnspecified) {
  // Each row gives input code points and what get_colr and video_format must return; 2 is the
  // unspecified primaries, transfer and matrix value and 5 the unspecified video format, so
  // reserved inputs map there and defined ones pass through.
  struct {
    uint32_t primaries, transfer, matrix, format;
    uint32_t want_primaries, want_transfer, want_matrix, want_format;
  } const cases[] = {
      {255, 255, 255, 7, 2, 2, 2, 5},
      {0, 0, 3, 6, 2, 2, 2, 5},
      {3, 3, 15, 5, 2, 2, 2, 5},
      {13, 19, 0, 0, 2, 2, 0, 0},
      {22, 18, 14, 4, 22, 18, 14, 4},
      {1, 1, 1, 2, 1, 1, 1, 2},
      {12, 4, 4, 1, 12, 4, 4, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.primaries) + "/" + std::to_string(c.transfer) + "/" + std::to_string(c.matrix));
    orvex::avc::vui_parameters_t vui;
    vui.colour_primaries_ = c.primaries;
    vui.transfer_characteristics_ = c.transfer;
    vui.matrix_coefficients_ = c.matrix;
    vui.video_format_ = static_cast<uint8_t>(c.format);
    vui.video_full_range_flag_ = 1;
    // get_colr takes the VUI directly as well as a record, and the two results must agree.
    orvex::colr_t const colr = orvex::avc::get_colr(vui);
    EXPECT_EQ(colr.colour_primaries_, c.want_primaries);
    EXPECT_EQ(colr.transfer_characteristics_, c.want_transfer);
    EXPECT_EQ(colr.matrix_coefficients_, c.want_matrix);
    EXPECT_TRUE(colr.full_range_flag_);
    EXPECT_EQ(orvex::avc::video_format(vui), c.want_format);
    // The record's first SPS reads the same.
    sps_t sps = make_sps();
    sps.vui_ = vui;
    EXPECT_EQ(orvex::avc::get_colr(make_record({sps}, {})), colr);
  }
}

// Timing and HRD parameters: damage is refused naming the field; the bounds
// themselves pass.
TEST(AvcCRecordTest, TimingAndHrdBounds) {
  // Each case starts from a VUI with timing flagged present and applies its change; a null refusal
  // means check_timing must pass.
  struct {
    char const* name;
    void (*change)(orvex::avc::vui_parameters_t&);
    char const* refusal;  // nullptr: passes
  } const cases[] = {
      {"timing", [](orvex::avc::vui_parameters_t& v) { v.num_units_in_tick_ = 1; v.time_scale_ = 50; }, nullptr},
      {"tick 0", [](orvex::avc::vui_parameters_t& v) { v.time_scale_ = 50; },
       "the VUI's timing gives num_units_in_tick 0 and time_scale 50: neither may be 0"},
      {"time scale 0", [](orvex::avc::vui_parameters_t& v) { v.num_units_in_tick_ = 1; },
       "the VUI's timing gives num_units_in_tick 1 and time_scale 0: neither may be 0"},
      {"zeros without timing", [](orvex::avc::vui_parameters_t& v) { v.timing_info_present_flag_ = 0; }, nullptr},
      {"schedules in order", [](orvex::avc::vui_parameters_t& v) {
         v.num_units_in_tick_ = 1; v.time_scale_ = 50;
         v.nal_hrd_parameters_present_flag_ = 1;
         v.nal_hrd_.cpb_cnt_minus1_ = 2;
         // Rates must strictly rise from schedule to schedule, while sizes may stay equal or fall,
         // so 9, 9, 0 passes.
         v.nal_hrd_.bit_rate_value_minus1_ = {10, 11, 4294967294u};
         v.nal_hrd_.cpb_size_value_minus1_ = {9, 9, 0};
       }, nullptr},
      {"NAL bit rate not increasing", [](orvex::avc::vui_parameters_t& v) {
         v.num_units_in_tick_ = 1; v.time_scale_ = 50;
         v.nal_hrd_parameters_present_flag_ = 1;
         v.nal_hrd_.cpb_cnt_minus1_ = 1;
         v.nal_hrd_.bit_rate_value_minus1_ = {10, 10};
       }, "NAL HRD parameters: schedule 1's bit_rate_value_minus1 10 does not exceed the one before it (10)"},
      {"VCL CPB growing", [](orvex::avc::vui_parameters_t& v) {
         v.num_units_in_tick_ = 1; v.time_scale_ = 50;
         v.vcl_hrd_parameters_present_flag_ = 1;
         v.vcl_hrd_.cpb_cnt_minus1_ = 2;
         v.vcl_hrd_.bit_rate_value_minus1_ = {1, 2, 3};
         v.vcl_hrd_.cpb_size_value_minus1_ = {5, 5, 6};
       }, "VCL HRD parameters: schedule 2's cpb_size_value_minus1 6 exceeds the one before it (5)"},
      // A schedule past cpb_cnt_minus1 is not there.
      {"unused schedules", [](orvex::avc::vui_parameters_t& v) {
         v.num_units_in_tick_ = 1; v.time_scale_ = 50;
         v.nal_hrd_parameters_present_flag_ = 1;
         v.nal_hrd_.bit_rate_value_minus1_ = {10, 0};
         v.nal_hrd_.cpb_size_value_minus1_ = {0, 10};
       }, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::avc::vui_parameters_t vui;
    vui.timing_info_present_flag_ = 1;
    c.change(vui);
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(orvex::avc::check_timing(vui));
      continue;
    }
    // Both the code and the exact text are compared, the text as std::string so a mismatch prints
    // both strings.
    try {
      orvex::avc::check_timing(vui);
      ADD_FAILURE() << "passed";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_415);
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

}  // namespace
