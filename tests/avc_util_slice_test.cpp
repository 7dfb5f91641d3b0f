/*
 * Tests the slice-level AVC code. It reads each NAL unit of the ffmpeg-written fixtures against an
 * avcC state, and checks the flags and the bit where slice_data starts against ffmpeg's own
 * trace_headers output. It also covers parameter sets arriving in band, range checks on hand-built
 * slice headers, and conversion from start codes to length prefixes with a rewritten PPS id. The
 * conversion is verified by decoding both streams with ffmpeg and comparing frame hashes. Merging
 * of avcC records and the text dump are tested last. Each test builds its own avcC_t, and
 * orvex::avc::read updates that state as parameter sets pass through it.
 */
#include "avc_util.hpp"
#include "avc_fixture.hpp"
#include "bucket_writer.hpp"
#include "independent_readers.hpp"
#include "mp4_bit_writer.hpp"
#include "output_bucket.hpp"
#include "temp_dir.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;
using orvex::avc::avcC_t;
using orvex::avc::pps_t;
using orvex::avc::sps_t;

// ffmpeg's own header parser (the trace_headers filter) on a file: for each
// slice header in stream order, the RBSP bit position where slice_data starts.
std::vector<uint32_t> traced_slice_data_starts(std::string const& path) {
  // Runs ffmpeg with the trace_headers filter, copying the stream into the null muxer, so headers
  // are logged without decoding or writing anything.
  auto const r = orvex_test::run_command(
      {"ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.output;
  // An element line gives its bit position, its name with any subscripts, and its bits. An element
  // at 40 whose bits are 011 ends at bit 43.
  std::regex const element(R"(\] (\d+) +(\w+(\[\d+\])*) +([01]+) = )");
  std::vector<uint32_t> starts;
  // Each element inside a slice header moves that slice's start to the element's end, so the last
  // header element decides. Any other trace line ends the slice unless it opens a new one.
  bool in_slice = false;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[trace_headers") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, element)) {
      // The alignment bits of CABAC belong to slice_data.
      if (in_slice && m[2] != "cabac_alignment_one_bit")
        starts.back() = static_cast<uint32_t>(std::stoul(m[1]) + m[4].length());
    } else {
      in_slice = line.find("] Slice Header") != std::string::npos;
      if (in_slice) starts.push_back(0);
    }
  }
  return starts;
}

// The bit position in the stored NAL unit of RBSP bit `rbsp_bit` (counted
// with the header): emulation-prevention bytes before it are added.
uint32_t stored_bit(bytes_t const& nal, uint32_t rbsp_bit) {
  // With rbsp_bit 43, the last header bit is bit 42, in RBSP byte 42 / 8 = 5. Stored bytes are
  // walked until RBSP bytes 0 to 5 are passed, and each escape met on the way adds 8 bits.
  uint32_t const last_byte = (rbsp_bit - 1) / 8;  // the byte of the last header bit
  uint32_t rbsp_index = 0, escapes = 0, zeros = 0;
  for (std::size_t i = 0; i < nal.size() && rbsp_index <= last_byte; ++i) {
    // A 03 after two zeros is an escape: it is not an RBSP byte, and the zero count restarts.
    if (nal[i] == 3 && zeros == 2 && i > 0) {
      ++escapes;
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    ++rbsp_index;
  }
  return rbsp_bit + 8 * escapes;
}

// Each fixture's units are read in stream order against one state, so in-band parameter sets
// update it as they pass. size_ is the unit plus the 4-byte prefix that the fixture walk reads.
TEST(AvcNalReaderTest, SliceDataOffsetsAgreeWithFfmpegsHeaderParser) {
  for (char const* name : avc_fixture_names) {
    SCOPED_TRACE(name);
    avc_fixture_t const fixture(name);
    avcC_t state = read_record(fixture.avcC);
    std::vector<uint32_t> const expected = traced_slice_data_starts(avc_fixture_path(name));
    std::size_t slice = 0;
    for (auto const& nal : fixture.nals) {
      orvex::subs_t::subsample_t const unit = orvex::avc::read(state, nal.data(), nal.size());
      EXPECT_EQ(unit.size_, nal.size() + 4);
      uint32_t const type = nal[0] & 0x1f;
      // The top flag goes with a nonzero nal_ref_idc (bits 0x60), and the next with types 1 to 5.
      // An IDR header of 0x65 has both, giving 0xA0000000.
      uint32_t const flags = ((nal[0] & 0x60) ? 0x80000000u : 0u) | (type >= 1 && type <= 5 ? 0x20000000u : 0u);
      EXPECT_EQ(unit.codec_specific_parameters_, flags);
      // Only types 1 and 5 are matched against ffmpeg's slice list; every other unit must report
      // offset 0.
      if (type != 1 && type != 5) {
        EXPECT_EQ(unit.slice_data_offset_, 0u);
        continue;
      }
      ASSERT_LT(slice, expected.size());
      EXPECT_EQ(unit.slice_data_offset_, stored_bit(nal, expected[slice])) << "slice " << slice;
      // The entropy coding mode is taken from the record's first PPS.
      if (state.pps_.front().entropy_coding_mode_flag_) {
        // CABAC slice data starts with alignment bits of 1 up to a byte.
        for (uint32_t bit = unit.slice_data_offset_; bit % 8 != 0; ++bit)
          EXPECT_EQ((nal[bit / 8] >> (7 - bit % 8)) & 1, 1) << "slice " << slice;
      }
      ++slice;
    }
    // Every traced slice must have been matched, and each fixture must hold at least one slice.
    EXPECT_EQ(slice, expected.size());
    EXPECT_GT(slice, 0u);
  }
}

TEST(AvcNalReaderTest, FlagsAndParameterSetsArrivingInTheSample) {
  avc_fixture_t const fixture("avc_high_slices.mp4");
  avcC_t const full = read_record(fixture.avcC);
  avcC_t state = full;
  state.pps_.clear();

  // The IDR slice names a PPS the record lacks until one arrives in band.
  bytes_t const& idr = fixture.nals.front();
  ASSERT_EQ(idr[0] & 0x1f, 5);
  expect_error([&] { orvex::avc::read(state, idr.data(), idr.size()); }, ORVEX_415, "Missing PPS id=0");
  // The PPS is rebuilt as a NAL unit from the full record. Reading it adds it to state.pps_, and
  // as a referenced non-slice unit it gets only the top flag.
  bytes_t const pps = orvex::avc::pps_to_nal(full.pps_[0], full.sps_[0]);
  orvex::subs_t::subsample_t const pps_unit = orvex::avc::read(state, pps.data(), pps.size());
  EXPECT_EQ(pps_unit.codec_specific_parameters_, 0x80000000u);
  EXPECT_EQ(pps_unit.slice_data_offset_, 0u);
  ASSERT_EQ(state.pps_.size(), 1u);
  orvex::subs_t::subsample_t const idr_unit = orvex::avc::read(state, idr.data(), idr.size());
  EXPECT_EQ(idr_unit.codec_specific_parameters_, 0xA0000000u);
  // The IDR now reads, and its slice data starts past the 8 header bits.
  EXPECT_GT(idr_unit.slice_data_offset_, 8u);

  // An SPS with a new id joins the record in id order.
  sps_t sps1 = full.sps_[0];
  sps1.seq_parameter_set_id_ = 1;
  bytes_t const sps_nal = orvex::avc::sps_to_nal(sps1);
  EXPECT_EQ(orvex::avc::read(state, sps_nal.data(), sps_nal.size()).codec_specific_parameters_, 0x80000000u);
  ASSERT_EQ(state.sps_.size(), 2u);
  EXPECT_EQ(state.sps_[1].seq_parameter_set_id_, 1);

  // A SEI unit carries neither flag and no offset, but its size still counts the 4-byte prefix. A
  // unit of 0 bytes throws.
  bytes_t const sei = {0x06, 0x05, 0x01, 0xAA, 0x80};
  orvex::subs_t::subsample_t const sei_unit = orvex::avc::read(state, sei.data(), sei.size());
  EXPECT_EQ(sei_unit.codec_specific_parameters_, 0u);
  EXPECT_EQ(sei_unit.slice_data_offset_, 0u);
  EXPECT_EQ(sei_unit.size_, 5u + 4u);
  EXPECT_THROW(orvex::avc::read(state, sei.data(), 0), orvex::exception);
}

TEST(AvcNalReaderTest, UpdatesKeepIdOrderAndReplaceById) {
  // update_sps inserts in id order and replaces an entry with the same id. Ids 3, 1, 2, 0 end as 0
  // to 3, and the second id 2 only changes that entry's level.
  auto with_id = [](uint8_t id, uint8_t level) {
    sps_t s;
    s.seq_parameter_set_id_ = id;
    s.level_idc_ = level;
    return s;
  };
  std::vector<sps_t> list;
  for (uint8_t id : {3, 1, 2, 0}) orvex::avc::update_sps(list, with_id(id, 10));
  orvex::avc::update_sps(list, with_id(2, 99));
  ASSERT_EQ(list.size(), 4u);
  for (uint8_t i = 0; i != 4; ++i) EXPECT_EQ(list[i].seq_parameter_set_id_, i);
  EXPECT_EQ(list[2].level_idc_, 99);
}

// Each unit is read whole first, so in-band sets reach the state. It is then cut to every length
// below 64 bytes and read into a copy of the state. A cut read must throw orvex::exception or give
// an offset within its n * 8 bits. Once the cut keeps a full byte past the whole unit's offset, it
// must give that same offset.
TEST(AvcNalReaderTest, EveryCutOfEverySliceFailsCleanlyOrReadsItsHeader) {
  for (char const* name : avc_fixture_names) {
    SCOPED_TRACE(name);
    avc_fixture_t const fixture(name);
    avcC_t state = read_record(fixture.avcC);
    for (auto const& nal : fixture.nals) {
      uint32_t const offset = orvex::avc::read(state, nal.data(), nal.size()).slice_data_offset_;
      for (std::size_t n = 0; n < std::min<std::size_t>(nal.size(), 64); ++n) {
        avcC_t copy = state;
        try {
          orvex::subs_t::subsample_t const unit = orvex::avc::read(copy, nal.data(), n);
          EXPECT_LE(unit.slice_data_offset_, n * 8);
          if (n * 8 >= offset + 8) {
            EXPECT_EQ(unit.slice_data_offset_, offset);
          }
        } catch (orvex::exception const&) {
        }
      }
    }
  }
}

// A small stream's parameter sets for hand-made slices.
sps_t plain_sps() {
  // A picture of 4 by 3 macroblocks, 64 by 48 pixels, coded in frames only, so it has 12 map
  // units.
  sps_t sps;
  sps.profile_idc_ = 66;
  sps.pic_width_in_mbs_minus1_ = 3;
  sps.pic_height_in_map_units_minus1_ = 2;
  sps.frame_mbs_only_flag_ = 1;
  return sps;
}

// A NAL unit whose payload the function writes; a stop bit closes it.
template <class Write>
bytes_t nal_of(uint8_t header, Write const& write) {
  // The payload must fit in 256 bytes. After the stop bit, zero bits pad it to a whole byte. Only
  // the payload is escaped, and the header byte is put before it.
  uint8_t buffer[256] = {};
  orvex::mem_writer_t sink(buffer, buffer + sizeof buffer);
  orvex::bit_writer_t os(sink);
  write(os);
  os.write_bit(1);
  while (os.tell() % 8) os.write_bit(0);
  bytes_t nal = {header};
  bytes_t const payload = orvex::avc::insert_emulation_prevention(buffer, buffer + os.tell() / 8);
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}

TEST(AvcNalReaderTest, HostileSliceHeadersAreRefused) {
  // Slice groups changing at a rate of more map units than the pictures
  // have, given in band: refused with the set, by name.
  pps_t groups;
  // Two slice groups of map type 4, changing by 13 map units at a time, which is more than the 12
  // of plain_sps. The PPS is refused as it is read and never stored.
  groups.num_slice_groups_minus1_ = 1;
  groups.slice_group_map_type_ = 4;
  groups.slice_group_change_rate_minus1_ = 12;
  avcC_t state;
  state.nal_unit_length_ = 4;
  state.sps_ = {plain_sps()};
  bytes_t const too_fast = orvex::avc::pps_to_nal(groups, plain_sps());
  expect_error([&] { orvex::avc::read(state, too_fast.data(), too_fast.size()); }, ORVEX_415,
               "picture parameter set 0: slice_group_change_rate_minus1 12 is past its range (at most 11)");
  EXPECT_TRUE(state.pps_.empty());

  // The cycle's width follows the exact quotient: 12 map units at a rate of
  // 5 give Ceil(Log2(12 / 5 + 1)) = 2 bits.
  groups.slice_group_change_rate_minus1_ = 4;
  bytes_t const rate5 = orvex::avc::pps_to_nal(groups, plain_sps());
  orvex::avc::read(state, rate5.data(), rate5.size());
  // Header 0x01 is a non-reference slice of type 1. The 0xAAAA after slice_qp_delta supplies
  // slice_group_change_cycle and spare bits.
  bytes_t const i_slice = nal_of(0x01, [](orvex::bit_writer_t& os) {
    os.write_ue(0);       // first_mb_in_slice
    os.write_ue(2);       // I
    os.write_ue(0);       // pic_parameter_set_id
    os.write_bits(4, 0);  // frame_num
    os.write_bits(4, 0);  // pic_order_cnt_lsb
    os.write_se(0);       // slice_qp_delta
    os.write_bits(16, 0xAAAA);
  });
  orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(i_slice.data(), i_slice.size());
  orvex::avc::slice_header_t header;
  orvex::avc::read_slice_header(header, is, state.sps_, state.pps_, 0, 1);
  EXPECT_EQ(header.slice_group_change_cycle_, 2u);  // the bits 10 of 0xAAAA
  // The reader counts from the payload: ue(0) takes 1 bit, ue(2) takes 3 bits (011), the two 4-bit
  // fields take 8, se(0) takes 1 and the cycle takes 2, which is 16 in all.
  EXPECT_EQ(is.tell(), 1u + 3 + 1 + 4 + 4 + 1 + 2);

  // Header values past their ranges, each refused by name: those the
  // header keeps in 8 bits (a QP delta, weights) are never cut.
  pps_t weighted;
  // Weighted prediction makes a P slice carry a weight table. Deblocking control makes it carry
  // disable_deblocking_filter_idc.
  weighted.weighted_pred_flag_ = 1;
  weighted.deblocking_filter_control_present_flag_ = 1;
  state.pps_ = {weighted};
  struct slice_t {
    uint32_t slice_type = 0;  // P
    uint32_t active_minus1 = 0;
    int32_t luma_weight = 0;
    int32_t qp_delta = 0;
    uint32_t deblocking = 0;
  };
  // Writes a P slice naming PPS 0, with the case's values in their fields. The 64 zero bits at the
  // end leave room after the header.
  auto const p_slice = [](slice_t const& v) {
    return nal_of(0x01, [&](orvex::bit_writer_t& os) {
      os.write_ue(0);
      os.write_ue(v.slice_type);
      os.write_ue(0);
      os.write_bits(4, 0);
      os.write_bits(4, 0);
      os.write_bit(1);  // num_ref_idx_active_override_flag
      os.write_ue(v.active_minus1);
      os.write_bit(0);  // no list modification
      os.write_ue(0);   // luma_log2_weight_denom
      os.write_ue(0);   // chroma_log2_weight_denom
      os.write_bit(1);  // luma_weight_l0_flag
      os.write_se(v.luma_weight);
      os.write_se(0);
      os.write_bit(0);  // no chroma weights
      os.write_se(v.qp_delta);
      os.write_ue(v.deblocking);
      os.write_bits(64, 0);
    });
  };
  struct {
    slice_t values;
    char const* message;
  } const cases[] = {
      {{.slice_type = 10}, "a slice header: slice_type 10 is past its range (at most 9)"},
      {{.active_minus1 = 32}, "a slice header: num_ref_idx_l0_active_minus1 32 is past its range (at most 31)"},
      {{.luma_weight = 300}, "a slice header: luma_weight 300 is past its range (-128 to 127)"},
      {{.qp_delta = 26}, "a slice header: slice_qp_delta 26 is past its range (-26 to 25)"},
      {{.qp_delta = -300}, "a slice header: slice_qp_delta -300 is past its range (-26 to 25)"},
      {{.deblocking = 3}, "a slice header: disable_deblocking_filter_idc 3 is past its range (at most 2)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.message);
    bytes_t const nal = p_slice(c.values);
    expect_error([&] { orvex::avc::read(state, nal.data(), nal.size()); }, ORVEX_415, c.message);
  }
  // Values at the edges of their ranges, such as −128 and 25, are accepted.
  bytes_t const fine = p_slice({.luma_weight = -128, .qp_delta = 25, .deblocking = 1});
  try {
    orvex::avc::read(state, fine.data(), fine.size());
  } catch (orvex::exception const& e) {
    ADD_FAILURE() << e.what();
  }
}

// ---- Annex-B conversion ----

bytes_t start_code_stream(std::vector<bytes_t> const& nals) {
  // Each unit gets a 4-byte start code.
  bytes_t stream;
  for (auto const& nal : nals) {
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x01});
    stream.insert(stream.end(), nal.begin(), nal.end());
  }
  return stream;
}

// The writer is destroyed before the buckets are flattened. annexb_to_mp4 must return the end of
// the input.
bytes_t convert(bytes_t const& annexb, uint32_t pps_id) {
  buckets_ptr_t buckets(buckets_create());
  {
    orvex::bucket_writer writer(buckets.get(), 64);
    EXPECT_EQ(orvex::avc::annexb_to_mp4(annexb.data(), annexb.data() + annexb.size(), pps_id, writer),
              annexb.data() + annexb.size());
  }
  uint8_t const* data = orvex::buckets_flatten(buckets.get());
  return bytes_t(data, data + buckets_size(buckets.get()));
}

// Reads 4-byte sizes until fewer than 4 bytes remain. A size that runs past the bytes is reported.
std::vector<bytes_t> split_length_prefixed(bytes_t const& bytes) {
  std::vector<bytes_t> nals;
  for (std::size_t p = 0; p + 4 <= bytes.size();) {
    uint32_t const size = orvex::read_32(bytes.data() + p);
    EXPECT_LE(p + 4 + size, bytes.size());
    nals.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(p + 4),
                      bytes.begin() + static_cast<std::ptrdiff_t>(p + 4 + size));
    p += 4 + size;
  }
  return nals;
}

// The AUD, SPS and PPS are dropped, leaving only the SEI and the slice. In the slice,
// first_mb_in_slice and slice_type come before pic_parameter_set_id, so the third ue read is the
// rewritten id 7.
TEST(AnnexBTest, KeepsSlicesAndOtherUnitsAndRewritesThePpsId) {
  avc_fixture_t const fixture("avc_baseline.mp4");
  avcC_t const record = read_record(fixture.avcC);
  bytes_t const sps = orvex::avc::sps_to_nal(record.sps_[0]);
  bytes_t const pps = orvex::avc::pps_to_nal(record.pps_[0], record.sps_[0]);
  bytes_t const& idr = fixture.nals.front();
  bytes_t const aud = {0x09, 0xF0};
  bytes_t const sei = {0x06, 0x05, 0x01, 0x00, 0x80};
  // 3-byte start code before the slice, trailing zeros after the SEI.
  bytes_t stream = start_code_stream({aud, sps, pps, sei});
  stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x00, 0x01});
  stream.insert(stream.end(), idr.begin(), idr.end());

  std::vector<bytes_t> const units = split_length_prefixed(convert(stream, 7));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], sei);
  bytes_t const& slice = units[1];
  EXPECT_EQ(slice[0], idr[0]);
  orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(slice.data(), slice.size());
  is.read_ue();
  is.read_ue();
  EXPECT_EQ(is.read_ue(), 7u);

  // Back to id 0: the original slice, byte for byte.
  bytes_t const again = convert(start_code_stream({slice}), 0);
  ASSERT_EQ(split_length_prefixed(again).size(), 1u);
  EXPECT_EQ(split_length_prefixed(again)[0], idr);

  // Nothing but parameter sets converts to nothing; a slice without a stop bit fails.
  EXPECT_TRUE(convert(start_code_stream({sps, pps}), 1).empty());
  bytes_t const no_stop = {0x65, 0x88, 0x80, 0x00};
  expect_media_check([&] { convert(start_code_stream({no_stop}), 1); },
                       "the RBSP ends without its stop bit", "orvex::more_rbsp_data", ORVEX_415);
}

void write_file(std::string const& path, bytes_t const& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Decodes the raw H.264 file with ffmpeg and hashes each frame. Of each non-comment line, only the
// text after its last comma is kept.
std::string framemd5(std::string const& path) {
  auto const r = orvex_test::run_command(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", path, "-f", "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.output;
  // The hashes of the frames, without the header lines and timestamps.
  std::string hashes;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') hashes += line.substr(line.rfind(',') + 1) + "\n";
  return hashes;
}

// The converted list is the SPS, a copy of the PPS with id 5, then the whole original stream
// converted to id 5. The conversion drops the original's two parameter sets, so both lists must
// hold as many units. Their decoded frames must also hash the same.
TEST(AnnexBTest, ConvertedStreamsDecodeToTheSameFrames) {
  orvex_test::temp_dir_t dir;
  for (char const* name : {"avc_high_slices.mp4", "avc_mbaff.mp4", "avc_main.mp4"}) {
    SCOPED_TRACE(name);
    avc_fixture_t const fixture(name);
    avcC_t const record = read_record(fixture.avcC);
    bytes_t const sps = orvex::avc::sps_to_nal(record.sps_[0]);
    std::vector<bytes_t> original = {sps, orvex::avc::pps_to_nal(record.pps_[0], record.sps_[0])};
    original.insert(original.end(), fixture.nals.begin(), fixture.nals.end());
    write_file(dir.file("original.h264"), start_code_stream(original));

    // The encoder's stream with in-band sets, converted to PPS id 5 and
    // given a PPS of that id again for the decoder.
    pps_t pps5 = record.pps_[0];
    pps5.pic_parameter_set_id_ = 5;
    std::vector<bytes_t> converted = {sps, orvex::avc::pps_to_nal(pps5, record.sps_[0])};
    for (auto const& nal : split_length_prefixed(convert(start_code_stream(original), 5))) converted.push_back(nal);
    EXPECT_EQ(converted.size(), original.size());
    write_file(dir.file("converted.h264"), start_code_stream(converted));

    std::string const expected = framemd5(dir.file("original.h264"));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(framemd5(dir.file("converted.h264")), expected);
  }
}

// ---- merging and the dump ----

TEST(AvcMergeTest, MergesWhatFitsAndLeavesTheRecordAloneOtherwise) {
  sps_t s0 = plain_sps();
  sps_t other = plain_sps();
  other.pic_width_in_mbs_minus1_ = 9;
  pps_t p0;
  avcC_t lhs;
  lhs.level_ = 30;
  lhs.sps_ = {s0};
  lhs.pps_ = {p0};

  avcC_t same = lhs;
  // A record merges with an equal one and stays equal to it.
  EXPECT_TRUE(orvex::avc::merge(same, lhs));
  EXPECT_EQ(orvex::avc::avcC_compare(same, lhs), 0);

  avcC_t level = lhs;
  level.level_ = 31;
  avcC_t target = lhs;
  EXPECT_FALSE(orvex::avc::merge(target, level));

  // A different SPS 0 with a PPS 1 on it: it joins as SPS 1.
  avcC_t rhs = lhs;
  rhs.sps_ = {other};
  pps_t p1;
  p1.pic_parameter_set_id_ = 1;
  rhs.pps_ = {p1};
  target = lhs;
  ASSERT_TRUE(orvex::avc::merge(target, rhs));
  ASSERT_EQ(target.sps_.size(), 2u);
  EXPECT_EQ(target.sps_[1].seq_parameter_set_id_, 1);
  EXPECT_EQ(orvex::avc::compare(target.sps_[1], other), 0);
  ASSERT_EQ(target.pps_.size(), 2u);
  EXPECT_EQ(target.pps_[1].pic_parameter_set_id_, 1);
  EXPECT_EQ(target.pps_[1].seq_parameter_set_id_, 1);
  EXPECT_EQ(read_record(target.get_fourcc_data()).pps_.size(), 2u);

  // PPS 0 differs: refused, nothing changed.
  avcC_t clash = lhs;
  clash.pps_[0].pic_init_qp_minus26_ = 3;
  target = lhs;
  EXPECT_FALSE(orvex::avc::merge(target, clash));
  EXPECT_EQ(orvex::avc::avcC_compare(target, lhs), 0);

  // PPS 0 with the same bytes on another SPS is another picture format.
  avcC_t other_sps = lhs;
  other_sps.sps_ = {other};
  target = lhs;
  EXPECT_FALSE(orvex::avc::merge(target, other_sps));
  EXPECT_EQ(orvex::avc::avcC_compare(target, lhs), 0);

  // A rhs PPS naming an SPS that rhs lacks.
  avcC_t orphan = lhs;
  // The failure is a media check whose text is the condition inside merge that did not hold.
  orphan.pps_[0].seq_parameter_set_id_ = 4;
  expect_media_check([&] { orvex::avc::merge(target, orphan); },
                       "right_sps_it != rhs.sps_.end() && right_sps_it->seq_parameter_set_id_ == "
                       "right_pps.seq_parameter_set_id_",
                       "orvex::avc::merge");

  // A full record takes no further SPS.
  avcC_t full = lhs;
  // Thirty distinct widths add 30 SPS to s0, making 31 in all. Merging rhs would need one more, so
  // merge refuses and leaves the record as it was.
  for (uint32_t i = 1; i != 31; ++i) {
    sps_t s = plain_sps();
    s.pic_width_in_mbs_minus1_ = 100 + i;
    orvex::avc::add_sps(full, s);
  }
  avcC_t const before = full;
  EXPECT_FALSE(orvex::avc::merge(full, rhs));
  EXPECT_EQ(orvex::avc::avcC_compare(full, before), 0);
}

// Slices must keep the quantiser matrices they were coded with: an SPS
// whose scaling lists differ joins as an SPS of its own. Records whose SPS
// extension units differ are not merged, as the units would be lost.
TEST(AvcMergeTest, ScalingListsAndExtensionUnitsKeepSetsApart) {
  // flat and steep differ only in their first 4x4 scaling list, 16 against 40.
  sps_t flat = plain_sps();
  flat.profile_idc_ = 100;
  flat.seq_scaling_matrix_present_flag_ = 1;
  flat.scaling_matrix_.scaling_list_present_flag_[0] = 1;
  flat.scaling_matrix_.scaling_list_4x4_[0].fill(16);
  sps_t steep = flat;
  steep.scaling_matrix_.scaling_list_4x4_[0].fill(40);
  pps_t p0, p1;
  p1.pic_parameter_set_id_ = 1;
  avcC_t lhs;
  lhs.profile_ = 100;
  lhs.nal_unit_length_ = 4;
  lhs.sps_ = {flat};
  lhs.pps_ = {p0};
  avcC_t rhs = lhs;
  rhs.sps_ = {steep};
  rhs.pps_ = {p1};

  avcC_t target = lhs;
  ASSERT_TRUE(orvex::avc::merge(target, rhs));
  ASSERT_EQ(target.sps_.size(), 2u);
  ASSERT_EQ(target.pps_.size(), 2u);
  EXPECT_EQ(target.pps_[1].seq_parameter_set_id_, 1);
  // Written out and read back, the second SPS keeps steep's list. add_sps likewise gives steep an
  // entry of its own, returning 1.
  avcC_t const reread = read_record(target.get_fourcc_data());
  ASSERT_EQ(reread.sps_.size(), 2u);
  EXPECT_EQ(reread.sps_[1].scaling_matrix_.scaling_list_4x4_[0], steep.scaling_matrix_.scaling_list_4x4_[0]);
  std::vector<sps_t> list = {flat};
  EXPECT_EQ(orvex::avc::add_sps(list, steep), 1u);

  // Extension units: the same ones merge, others are refused untouched.
  lhs.has_high_profile_tail_ = rhs.has_high_profile_tail_ = true;
  // Both records carry the same extension unit, so they merge and keep it. A unit that differs, or
  // rhs having none, refuses the merge. target is still equal to lhs after the first refusal, so
  // the last merge starts from the same record.
  lhs.sps_ext_ = rhs.sps_ext_ = {{0x6D, 0x80}};
  rhs.sps_ = {flat};
  target = lhs;
  EXPECT_TRUE(orvex::avc::merge(target, rhs));
  EXPECT_EQ(target.sps_ext_, lhs.sps_ext_);
  rhs.sps_ext_ = {{0x6D, 0x40}};
  target = lhs;
  EXPECT_FALSE(orvex::avc::merge(target, rhs));
  EXPECT_EQ(orvex::avc::avcC_compare(target, lhs), 0);
  rhs.sps_ext_.clear();
  EXPECT_FALSE(orvex::avc::merge(target, rhs));
}

TEST(AvcMergeTest, RecordsOfTwoEncodes) {
  avcC_t lhs = read_record(avc_fixture_t("avc_high_slices.mp4").avcC);
  avcC_t rhs = read_record(avc_fixture_t("avc_odd_crop.mp4").avcC);
  ASSERT_EQ(orvex::avc::avcC_compare(lhs, rhs) != 0, true);
  // Both use PPS 0 for different pictures.
  avcC_t target = lhs;
  EXPECT_FALSE(orvex::avc::merge(target, rhs));
  // With rhs's PPS renumbered to 1, the merge succeeds: rhs's SPS joins as id 1 and its PPS points
  // there. The record then survives a write and a read.
  rhs.pps_[0].pic_parameter_set_id_ = 1;
  ASSERT_TRUE(orvex::avc::merge(lhs, rhs));
  ASSERT_EQ(lhs.sps_.size(), 2u);
  ASSERT_EQ(lhs.pps_.size(), 2u);
  EXPECT_EQ(lhs.pps_[1].seq_parameter_set_id_, 1);
  avcC_t const reread = read_record(lhs.get_fourcc_data());
  EXPECT_EQ(orvex::avc::avcC_compare(reread, lhs), 0);
  uint32_t width = 0, height = 0;
  // get_width_height reports the first SPS, which here comes from the lhs fixture.
  orvex::avc::get_width_height(reread, width, height);
  EXPECT_EQ(width, 64u);  // the first SPS decides
}

TEST(AvcDumpTest, DumpsEveryParameterSet) {
  avcC_t const avcC = read_record(avc_fixture_t("avc_hrd_sar_cqm.mp4").avcC);
  std::ostringstream os;
  orvex::avc::print_avcC(os, avcC);
  std::string const dump = os.str();
  bytes_t const sps = orvex::avc::sps_to_nal(avcC.sps_[0]);
  // The dump must begin with this head: profile and level, the SPS as encoded bytes, then its
  // first fields. rfind(head, 0) == 0 holds only when the dump starts with the head.
  std::string const head = "  profile=100  level=" + std::to_string(avcC.level_) + "\nsps[0]: " +
                           orvex::encode(sps.data(), sps.data() + sps.size()) + "\nprofile_idc=100, level_idc=" +
                           std::to_string(avcC.level_) + ", constraint_flags=0, sps_id=0\n";
  EXPECT_EQ(dump.rfind(head, 0), 0u) << dump;
  for (char const* line : {"\nchroma_format_idc=1\n", "\npic_width_in_mbs_minus1=3 (64), pic_height_in_map_units_minus1=2 (48)\n",
                           "\nframe_cropping_flag=0\n", "\naspect_ratio_info_present_flag=1, aspect_ratio_idc=14\n",
                           "\nnal_hrd_parameters_present_flag=1\n  cpb_cnt_minus1=0, bit_rate_scale=",
                           "\n  time_offset_length=0\n\nvcl_hrd_parameters_present_flag=0\nlow_delay_hrd_flag=0\n",
                           "\n\npps[0]: 68", "\npps_id=0, sps_id=0\nentropy_coding_mode_flag=1\n",
                           "\npic_scaling_matrix_present_flag=1\nsecond_chroma_qp_index_offset="}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n---\n" << dump;
  }
  // The dump ends with an empty line.
  EXPECT_EQ(dump.substr(dump.size() - 2), "\n\n");

  sps_t wide = plain_sps();
  // 79 + 1 = 80 macroblocks of 16 pixels make 1280.
  wide.pic_width_in_mbs_minus1_ = 79;
  avcC_t record;
  record.sps_ = {wide};
  std::ostringstream wide_os;
  orvex::avc::print_avcC(wide_os, record);
  EXPECT_NE(wide_os.str().find("pic_width_in_mbs_minus1=79 (1280)"), std::string::npos);

  // A PPS without its SPS: what was written stays, then the error.
  record.pps_ = {pps_t{}};
  record.pps_[0].seq_parameter_set_id_ = 3;
  std::ostringstream broken;
  expect_error([&] { orvex::avc::print_avcC(broken, record); }, ORVEX_415, "Missing SPS id=3");
  EXPECT_EQ(broken.str(), wide_os.str() + "pps[0]: ");
}

}  // namespace
