/*
 * Tests the AV1 helpers: reading av1C records from fixture files and checking them against
 * ffprobe, the record's two accepted forms and its refusals, codecs strings and colour taken from
 * the sequence header, writing and re-reading sequence headers, OBU header parsing, the OBU
 * reader's stopping rules, OBU writing, and records and samples cut at every byte, which must
 * throw orvex::exception. The helpers build payloads with the library's own writer, so hand-made
 * records follow whatever that writer emits.
 */
#include "av1_util.hpp"

#include "box_builder.hpp"
#include "codec_fixture.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

using namespace orvex;
using namespace orvex::av1;

namespace {

// The payload of a sequence header written by our writer, for hand-made records.
std::vector<uint8_t> sequence_header_payload(sequence_header_t const& sh) {
  std::vector<uint8_t> payload;
  vector_writer sink(payload);
  bit_writer_t os(sink);
  write_sequence_header_obu(os, sh);
  // The trailing bits fill the payload out to a whole byte, which the reader's check that it ends
  // exactly at 8*size relies on.
  write_trailing_bits(os);
  return payload;
}

// A 10-bit 4:2:0 profile 0 header at 1920x1080 with level index 8, whose codecs string is
// "0.08M.10.0.111".
sequence_header_t profile0_header() {
  sequence_header_t sh;
  sh.seq_profile_ = 0;
  sh.seq_level_idx_[0] = 8;
  sh.max_frame_width_ = 1920;
  sh.max_frame_height_ = 1080;
  sh.BitDepth_ = 10;
  sh.subsampling_x_ = 1;
  sh.subsampling_y_ = 1;
  sh.chroma_sample_position_ = chroma_sample_position_t::VERTICAL;
  return sh;
}

std::vector<uint8_t> record_with(std::vector<uint8_t> const& obus) {
  std::vector<uint8_t> record;
  record.reserve(4 + obus.size());  // (also keeps g++ 12's -Warray-bounds quiet)
  // These are the same four leading bytes the padding-only record below uses, put before the OBUs.
  record.assign({0x81, 0x00, 0x0C, 0x00});
  record.insert(record.end(), obus.begin(), obus.end());
  return record;
}

}  // namespace

TEST(av1_util, reads_encoder_records_as_ffprobe_reports_them) {
  struct {
    char const* file;
    uint32_t bit_depth;
    char const* codecs;
    uint32_t primaries;
  } const cases[] = {
      // libaom signals BT.709; SVT-AV1 no colour description.
      {"av1_aom.mp4", 8, "0.00M.08.0.110.01.01.01.0", 1},
      {"av1_svt10.mp4", 10, "0.00M.10.0.110", 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file);
    fixture_track_t track(c.file);
    std::vector<uint8_t> payload = track.config(fourcc("av1C"));
    av1C_t av1C;
    // The record's payload as stored in the fixture's av1C box; exactly one sequence header is
    // expected in it.
    av1C_read(av1C, payload.data(), payload.size());
    ASSERT_EQ(av1C.sequence_headers_.size(), 1u);
    sequence_header_t const& sh = av1C.sequence_headers_[0];
    EXPECT_EQ(sh.BitDepth_, c.bit_depth);
    // The level index, width and height must match what ffprobe reports for the same file.
    EXPECT_EQ(std::to_string(sh.seq_level_idx_[0]), ffprobe_stream(c.file, "level"));

    uint32_t width = 0, height = 0;
    get_width_height(av1C, width, height);
    EXPECT_EQ(std::to_string(width), ffprobe_stream(c.file, "width"));
    EXPECT_EQ(std::to_string(height), ffprobe_stream(c.file, "height"));
    EXPECT_EQ(output_video_codec_format(av1C), c.codecs);
    colr_t colr = get_colr(av1C);
    EXPECT_EQ(colr.colour_primaries_, c.primaries);
    // One value from the case table is expected for all three colour code points, and the range is
    // limited in both files.
    EXPECT_EQ(colr.transfer_characteristics_, c.primaries);
    EXPECT_EQ(colr.matrix_coefficients_, c.primaries);
    EXPECT_FALSE(colr.full_range_flag_);

    // The configuration OBUs written anew are the stored ones.
    EXPECT_EQ(av1C.get_config_obus(), std::vector<uint8_t>(payload.begin() + 4, payload.end()));

    // Every OBU of every sample is read; frames carry tile data after
    // their header and size field.
    uint32_t frames = 0;
    for (auto const& sample : track.samples()) {
      uint64_t total = 0;
      obu_reader obus(sample.data(), sample.data() + sample.size());
      for (auto it = obus.begin(); it != obus.end(); ++it) {
        obu_t const obu = *it;
        subs_t::subsample_t unit = read(av1C, obu);
        // Summing every unit's size to the sample size shows the reader leaves no gap or overlap
        // between OBUs.
        total += unit.size_;
        // The offset is in bits and points just past the OBU header and its size field.
        EXPECT_EQ(unit.slice_data_offset_, 8 * obu.header_size());
        bool const coded = obu.obu_type() == OBU_FRAME || obu.obu_type() == OBU_TILE_GROUP;
        // Only frame and tile group OBUs carry nonzero codec-specific parameters, and each one
        // counts as a frame.
        EXPECT_EQ(unit.codec_specific_parameters_, coded ? 0x20000000u : 0u);
        frames += coded;
      }
      EXPECT_EQ(total, sample.size());
    }
    EXPECT_GE(frames, track.sizes_.size());  // hidden frames share a temporal unit
  }
}

TEST(av1_util, record_forms_and_their_refusals) {
  // Four bytes hold only the record header; at least one OBU byte must follow.
  expect_check_failure([] {
    av1C_t av1C;
    uint8_t four[4] = {0x81, 0, 0, 0};
    av1C_read(av1C, four, 4);
  }, "size >= 4 + 1", "orvex::av1::av1C_read", ORVEX_415);

  // Marker 1 with a padding OBU only: no sequence header, default colour.
  av1C_t bare;
  uint8_t padding[5] = {0x81, 0x00, 0x0C, 0x00, 0x78};  // padding OBU without size field
  av1C_read(bare, padding, 5);
  EXPECT_TRUE(bare.sequence_headers_.empty());
  // Without a sequence header the colour is the default colr_t, while the size and codecs lookups
  // fail their check.
  EXPECT_EQ(get_colr(bare), colr_t());
  uint32_t w = 0, h = 0;
  char const* missing = "!av1C.sequence_headers_.empty() && \"av1C config OBUs missing sequence header\"";
  expect_check_failure([&] { get_width_height(bare, w, h); }, missing, "orvex::av1::get_width_height", ORVEX_415);
  expect_check_failure([&] { output_video_codec_format(bare); }, missing,
                       "orvex::av1::output_video_codec_format", ORVEX_415);

  // The earlier full-box form takes its header fields from the sequence header.
  std::vector<uint8_t> obus;
  // Ids of 0xFF write no extension byte, as the 203-byte OBU in write_obu_sizes_and_extension
  // shows.
  write_obu(obus, OBU_SEQUENCE_HEADER, sequence_header_payload(profile0_header()), 0xFF, 0xFF);
  // Byte 0 is the version and byte 3 ends the flags, as the two refusals below show by changing
  // them.
  std::vector<uint8_t> old_form{0x00, 0x00, 0x00, 0x00, 0x00};
  old_form.insert(old_form.end(), obus.begin(), obus.end());
  av1C_t old;
  av1C_read(old, old_form.data(), old_form.size());
  // The full-box form's fields come from the header: level 8, 10 bits give high_bitdepth 1,
  // subsampling 1, and VERTICAL reads as position 1.
  EXPECT_EQ(old.seq_level_idx_0_, 8);
  EXPECT_EQ(old.high_bitdepth_, 1);
  EXPECT_EQ(old.chroma_subsampling_x_, 1);
  EXPECT_EQ(old.chroma_sample_position_, 1);
  old_form[0] = 0x05;
  expect_check_failure([&] {
    av1C_t r;
    av1C_read(r, old_form.data(), old_form.size());
  }, "version == 0", "orvex::av1::av1C_read", ORVEX_415);
  // The version is put back first so that only the flags check can fail.
  old_form[0] = 0x00;
  old_form[3] = 0x01;
  expect_check_failure([&] {
    av1C_t r;
    av1C_read(r, old_form.data(), old_form.size());
  }, "flags == 0", "orvex::av1::av1C_read", ORVEX_415);

  // Metadata after the sequence header is kept and written back after it;
  // before it, the sequence header is refused.
  std::vector<uint8_t> metadata_obu;
  write_obu(metadata_obu, OBU_METADATA, {0x00, 0x04, 0xAA, 0xBB}, 0xFF, 0xFF);
  std::vector<uint8_t> both = obus;
  both.insert(both.end(), metadata_obu.begin(), metadata_obu.end());
  av1C_t with_metadata;
  std::vector<uint8_t> record = record_with(both);
  av1C_read(with_metadata, record.data(), record.size());
  ASSERT_EQ(with_metadata.metadatas_.size(), 1u);
  // The metadata OBU is kept whole and its type reads back as 0x0004.
  EXPECT_EQ(with_metadata.metadatas_[0].metadata_type_, 0x0004);
  // Writing the config OBUs again gives the sequence header, then the metadata, byte for byte.
  EXPECT_EQ(with_metadata.get_config_obus(), both);
  std::vector<uint8_t> reversed = metadata_obu;
  reversed.insert(reversed.end(), obus.begin(), obus.end());
  record = record_with(reversed);
  expect_check_failure([&] {
    av1C_t r;
    av1C_read(r, record.data(), record.size());
  }, "av1C.metadatas_.empty()", "orvex::av1::av1C_read", ORVEX_415);
  std::vector<uint8_t> short_metadata;
  // A one-byte metadata payload is shorter than the two bytes the reader requires.
  write_obu(short_metadata, OBU_METADATA, {0x01}, 0xFF, 0xFF);
  record = record_with(short_metadata);
  expect_check_failure([&] {
    av1C_t r;
    av1C_read(r, record.data(), record.size());
  }, "size >= 2", "orvex::av1::read", ORVEX_415);

  // A sequence header OBU with a spare byte does not end where its syntax does.
  std::vector<uint8_t> payload = sequence_header_payload(profile0_header());
  // One extra zero byte makes the OBU's size 8 bits longer than where the header syntax ends.
  payload.push_back(0);
  std::vector<uint8_t> padded;
  write_obu(padded, OBU_SEQUENCE_HEADER, payload, 0xFF, 0xFF);
  record = record_with(padded);
  expect_check_failure([&] {
    av1C_t r;
    av1C_read(r, record.data(), record.size());
  }, "is.tell() == 8*size && \"sequence header OBU size mismatch\"", "orvex::av1::read", ORVEX_415);
}

TEST(av1_util, codecs_bodies) {
  av1C_t av1C;
  av1C.sequence_headers_.push_back(profile0_header());
  // With no colour description the string stops after the chroma field.
  EXPECT_EQ(output_video_codec_format(av1C), "0.08M.10.0.111");
  sequence_header_t& sh = av1C.sequence_headers_[0];
  sh.color_description_present_flag_ = 1;
  sh.color_primaries_ = 9;
  sh.transfer_characteristics_ = 16;
  sh.matrix_coefficients_ = 9;
  sh.color_range_ = 1;
  // A colour description appends the four colour fields, each code point as two digits.
  EXPECT_EQ(output_video_codec_format(av1C), "0.08M.10.0.111.09.16.09.1");
  colr_t colr = get_colr(av1C);
  EXPECT_EQ(colr.colour_primaries_, 9u);
  // The colr box follows the header's colour fields, and color_range 1 becomes full range.
  EXPECT_TRUE(colr.full_range_flag_);
}

TEST(av1_util, sequence_headers_round_trip) {
  // One header with every optional part present; another reduced still picture.
  sequence_header_t full = profile0_header();
  full.timing_info_present_flag_ = 1;
  full.num_units_in_display_tick_ = 1001;
  full.time_scale_ = 60000;
  full.equal_picture_interval_ = 1;
  // The loop below replaces this value for each tick count it tests.
  full.num_ticks_per_picture_minus_1_ = 0xFFFFFFFF;
  full.decoder_model_info_present_flag_ = 1;
  full.buffer_delay_length_minus_1_ = 9;
  full.num_units_in_decoding_tick_ = 7;
  full.initial_display_delay_present_flag_ = 1;
  // A second operating point with its own level, tier, decoder model and delays, so the per-point
  // arrays are written for index 1.
  full.operating_points_cnt_minus_1_ = 1;
  full.operating_point_idc_[1] = 0x103;
  full.seq_level_idx_[1] = 12;
  full.seq_tier_[1] = 1;
  full.decoder_model_present_for_this_op_[1] = 1;
  full.decoder_buffer_delay_[1] = 300;
  full.encoder_buffer_delay_[1] = 500;
  full.low_delay_mode_flag_[1] = 1;
  full.initial_display_delay_present_for_this_op_[0] = 1;
  full.initial_display_delay_minus_1_[0] = 9;
  full.frame_id_numbers_present_flag_ = 1;
  full.delta_frame_id_length_minus_2_ = 5;
  full.additional_frame_id_length_minus_1_ = 2;
  full.enable_order_hint_ = 1;
  full.enable_jnt_comp_ = 1;
  full.order_hint_bits_minus_1_ = 6;
  full.seq_force_screen_content_tools_ = 1;
  full.seq_force_integer_mv_ = 0;
  // Profile 2 at 12 bits with x subsampling 1 and y 0, a mix the profile 0 case at the end
  // refuses.
  full.seq_profile_ = 2;
  full.BitDepth_ = 12;
  full.subsampling_x_ = 1;
  full.subsampling_y_ = 0;

  sequence_header_t still;
  still.still_picture_ = 1;
  still.reduced_still_picture_header_ = 1;
  still.seq_level_idx_[0] = 3;
  still.max_frame_width_ = 1;
  // A width of 1 and a height of 65536, which needs more than 16 bits, test both ends of the frame
  // size fields.
  still.max_frame_height_ = 65536;
  still.BitDepth_ = 8;
  still.mono_chrome_ = 1;
  still.subsampling_x_ = 1;
  still.subsampling_y_ = 1;
  still.seq_force_screen_content_tools_ = SELECT_SCREEN_CONTENT_TOOLS;
  still.seq_force_integer_mv_ = SELECT_INTEGER_MV;

  // 0, 1 and 0xFFFFFFFE test the ticks field at its small values and near the top of 32 bits.
  for (uint32_t ticks : {0u, 1u, 0xFFFFFFFEu}) {
    // Each header is copied, so setting the ticks changes neither full nor still.
    for (sequence_header_t sh : {full, still}) {
      if (sh.timing_info_present_flag_) sh.num_ticks_per_picture_minus_1_ = ticks;
      std::vector<uint8_t> payload = sequence_header_payload(sh);
      sequence_header_t back;
      read(back, payload.data(), payload.size());
      // Writing what was read must give back the same payload, and the fields below must match one
      // by one.
      EXPECT_EQ(sequence_header_payload(back), payload);
      EXPECT_EQ(back.num_ticks_per_picture_minus_1_, sh.num_ticks_per_picture_minus_1_);
      EXPECT_EQ(back.max_frame_height_, sh.max_frame_height_);
      EXPECT_EQ(back.decoder_buffer_delay_[1], sh.decoder_buffer_delay_[1]);
      EXPECT_EQ(back.seq_force_integer_mv_, sh.seq_force_integer_mv_);
    }
  }

  // The writer refuses subsampling the profile cannot signal.
  sequence_header_t wrong = profile0_header();
  wrong.subsampling_y_ = 0;
  // Profile 0 can only signal y subsampling 1, so the writer's check fails.
  expect_check_failure([&] { sequence_header_payload(wrong); }, "sh.subsampling_y_ == 1",
                       "orvex::av1::write_color_config");
}

TEST(av1_util, obu_views_and_sizes) {
  uint8_t seven[] = {0x0A, 0x05, 1, 2, 3, 4, 5, 0xEE};
  obu_t obu(seven, sizeof seven);
  // 1 header byte + 1 size byte + 5 payload bytes = 7; the trailing 0xEE lies outside the OBU.
  EXPECT_EQ(obu.size_, 7u);
  EXPECT_EQ(obu.obu_type(), OBU_SEQUENCE_HEADER);
  EXPECT_EQ(obu.payload_size(), 5u);
  // Without an extension byte both ids read as 0xFF.
  EXPECT_EQ(obu.temporal_id_, 0xFF);

  uint8_t extended[] = {0x36, 0x48, 0x01, 0x00};  // frame, extension, size 1
  obu_t ext(extended, sizeof extended);
  EXPECT_EQ(ext.temporal_id_, 2);
  EXPECT_EQ(ext.spatial_id_, 1);
  subs_t::subsample_t unit = read(av1C_t(), ext);
  // The unit spans all four bytes; its data starts after the header, the extension and one size
  // byte, 3 * 8 = 24 bits.
  EXPECT_EQ(unit.size_, 4u);
  EXPECT_EQ(unit.slice_data_offset_, 24u);
  EXPECT_EQ(unit.codec_specific_parameters_, 0x20000000u);
  uint8_t delimiter[] = {0x12, 0x00};
  // A temporal delimiter carries no coded data, so its parameters are 0.
  EXPECT_EQ(read(av1C_t(), obu_t(delimiter, 2)).codec_specific_parameters_, 0u);

  struct {
    std::vector<uint8_t> bytes;
    char const* expression;
    char const* function;
  } const refused[] = {
      {{}, "size >= 1 + extension_flag()", "orvex::av1::obu_t::get_size"},
      {{0x0E}, "size >= 1 + extension_flag()", "orvex::av1::obu_t::get_size"},
      {{0x0A, 0x80, 0x80, 0x80, 0x80, 0x10}, "value <= UINT32_MAX", "orvex::av1::read_leb128"},
      {{0x0A, 0x80, 0x80}, "Leb128Bytes < std::distance(first, last)", "orvex::av1::sizeof_leb128"},
      {{0x0A, 0x05, 1, 2, 3, 4}, "size_field <= size", "orvex::av1::obu_t::get_size"},
      // Nearly 2^32: in 32 bits the total would wrap to a few bytes.
      {{0x0A, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0}, "size_field <= size", "orvex::av1::obu_t::get_size"},
      {{0x8A, 0x00}, "forbidden_bit() == 0", "orvex::av1::obu_t::obu_t"},
      {{0x0B, 0x00}, "reserved_1bit() == 0", "orvex::av1::obu_t::obu_t"},
      {{0x0E, 0x01, 0x00}, "extension_header_reserved_3bits == 0", "orvex::av1::obu_t::obu_t"},
  };
  for (auto const& c : refused) {
    SCOPED_TRACE(c.expression);
    expect_check_failure([&] { obu_t(c.bytes.data(), c.bytes.size()); }, c.expression, c.function, ORVEX_415);
  }

  // The iterator stops at an OBU that runs past the range.
  uint8_t two[] = {0x12, 0x00, 0x78};
  obu_reader obus(two, two + 3);
  int count = 0;
  for (auto it = obus.begin(); it != obus.end(); ++it) ++count;
  EXPECT_EQ(count, 2);  // a delimiter, then a padding OBU without size field
  uint8_t overrun[] = {0x12, 0x03, 0x00};
  obu_reader bad(overrun, overrun + 3);
  // A size of 3 with one byte left fails the size check, rather than quietly ending the iteration.
  expect_check_failure([&] { auto it = bad.begin(); ++it; }, "size_field <= size",
                       "orvex::av1::obu_t::get_size", ORVEX_415);
}

TEST(av1_util, write_obu_sizes_and_extension) {
  std::vector<uint8_t> out;
  write_obu(out, OBU_METADATA, std::vector<uint8_t>(200, 7), 0xFF, 0xFF);
  ASSERT_GE(out.size(), 3u);
  // LEB128 of 200 is 0xC8 then 0x01, so 1 header byte + 2 size bytes + 200 = 203.
  EXPECT_EQ(out[0], 0x2A);
  EXPECT_EQ(out[1], 0xC8);
  EXPECT_EQ(out[2], 0x01);
  EXPECT_EQ(out.size(), 203u);
  out.clear();
  write_obu(out, OBU_FRAME, {}, 2, 1);
  // Ids 2 and 1 add the extension byte, and the empty payload gives a size byte of 0.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x36, 0x48, 0x00}));
}

TEST(av1_util, records_cut_at_every_byte_fail_cleanly) {
  for (char const* file : {"av1_aom.mp4", "av1_svt10.mp4"}) {
    std::vector<uint8_t> payload = fixture_track_t(file).config(fourcc("av1C"));
    for (std::size_t n = 0; n < payload.size(); ++n) {
      std::vector<uint8_t> cut(payload.begin(), payload.begin() + n);  // exact-size heap block
      av1C_t av1C;
      // Every proper prefix, including the empty one, must throw rather than read past the cut.
      EXPECT_THROW(av1C_read(av1C, cut.data(), cut.size()), orvex::exception) << n;
    }
  }
}

TEST(av1_util, sample_obus_cut_at_every_byte_fail_cleanly) {
  fixture_track_t track("av1_aom.mp4");
  av1C_t av1C;
  std::vector<uint8_t> payload = track.config(fourcc("av1C"));
  av1C_read(av1C, payload.data(), payload.size());
  std::vector<uint8_t> sample = track.samples().at(0);
  // Each prefix must either throw orvex::exception or read the OBUs that fit; any other exception
  // fails the test.
  for (std::size_t n = 0; n < sample.size(); ++n) {
    std::vector<uint8_t> cut(sample.begin(), sample.begin() + n);
    try {
      obu_reader obus(cut.data(), cut.data() + cut.size());
      for (auto it = obus.begin(); it != obus.end(); ++it) read(av1C, *it);
    } catch (orvex::exception const&) {
      // refused; a cut between two OBUs reads the OBUs before it
    }
  }
}
