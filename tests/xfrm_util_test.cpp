/*
 * Tests for xfrm_fourcc_c35x_to_metx, which turns a trak's c35x and dfxp sample entries into metx
 * entries and, for a priv handler, sets the handler to meta. Each test builds a trak by hand and
 * runs the transform. It then checks the resulting fields, entry order and pointer identity, the
 * bytes written back, or the check failure for other handlers.
 */
#include "xfrm_util.hpp"

#include "box_builder.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_writer.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

using namespace orvex;

namespace {

char const signaling[] = "http://www.cablelabs.com/namespaces/metadata/xsd/signaling/1.0";
char const conditioning[] = "http://www.cablelabs.com/namespaces/metadata/xsd/conditioning/2";
// Length of the namespace text without its terminating NUL, used for the size arithmetic below.
uint64_t const conditioning_size = sizeof(conditioning) - 1;

// An entry as a packager writes it into a c35x track, read like any other
// (an entry the library does not model: its body is kept as bytes).
sample_entry_ptr c35x_entry(char const (&type)[5], uint32_t handler, uint16_t data_reference_index) {
  // Body layout: six reserved zero bytes, the 16-bit data reference index, then opaque bytes.
  bytes_t const b = box(type, bytes_t().zeros(6).u16(data_reference_index).text("body"));
  sample_entry_ptr entry = stsd_parse_sample_entry(0, b.box(), handler);
  // Nonzero rates let the tests see them carried over into the metx entry.
  entry->buffer_size_ = 10;
  entry->max_bitrate_ = 20;
  entry->avg_bitrate_ = 30;
  return entry;
}

// Index is 1-based; the reference dynamic_cast throws std::bad_cast if the entry was not converted
// to metx.
xml_meta_data_sample_entry_t const& metx(trak_t const& trak, uint32_t index) {
  return dynamic_cast<xml_meta_data_sample_entry_t const&>(
      *trak.mdia_.minf_.stbl_.stsd_.sample_entries_.at(index - 1));
}

}  // namespace

TEST(xfrm_c35x, priv_track_becomes_timed_metadata) {
  trak_t trak(0, fourcc("priv"));
  trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(c35x_entry("mp4s", fourcc("priv"), 1));
  xfrm_fourcc_c35x_to_metx(trak);
  EXPECT_EQ(trak.mdia_.hdlr_.handler_type_, fourcc("meta"));
  xml_meta_data_sample_entry_t const& e = metx(trak, 1);
  EXPECT_EQ(e.fourcc_, fourcc("metx"));
  EXPECT_EQ(e.namespace_, signaling);
  EXPECT_EQ(e.content_encoding_, "");
  EXPECT_EQ(e.schema_location_, "");
  EXPECT_EQ(e.data_reference_index_, 1u);
  EXPECT_EQ(e.buffer_size_, 10u);
  EXPECT_EQ(e.max_bitrate_, 20u);
  EXPECT_EQ(e.avg_bitrate_, 30u);

  // Written back: the namespace text, then a btrt since the rates moved.
  ftyp_t const brands;
  // The buffer is sized exactly from size(), so size() and write() must agree.
  std::vector<uint8_t> out(e.size(brands));
  memory_writer writer(out.data(), out.size());
  e.write(brands, writer);
  // Empty content encoding, namespace and empty schema location, each NUL-terminated.
  bytes_t expected = box("metx", bytes_t().zeros(6).u16(1).cstr("").cstr(signaling).cstr("").add(
                                     box("btrt", bytes_t().u32(10).u32(20).u32(30))));
  std::copy_n("AWAW", 4, expected.v_.begin());
  EXPECT_EQ(out, expected.v_);
}

TEST(xfrm_c35x, each_entry_in_its_place) {
  trak_t trak(0, fourcc("text"));
  auto& entries = trak.mdia_.minf_.stbl_.stsd_.sample_entries_;
  entries.push_back(c35x_entry("mp4s", fourcc("text"), 1));
  entries.push_back(create_sample_entry(fourcc("text"), fourcc("dfxp")));
  entries.push_back(create_sample_entry(fourcc("subt"), fourcc("stpp")));
  entries[1]->data_reference_index_ = 2;
  sample_entry_ptr const stpp = entries[2];
  xfrm_fourcc_c35x_to_metx(trak);
  EXPECT_EQ(metx(trak, 1).namespace_, signaling);
  EXPECT_EQ(metx(trak, 2).namespace_, conditioning);
  EXPECT_EQ(metx(trak, 2).data_reference_index_, 2u);
  EXPECT_EQ(metx(trak, 2).max_bitrate_, 0u);
  // 8-byte header + 6 reserved + 2 index = 16, plus three NULs and the namespace; no btrt, since
  // every rate is 0.
  EXPECT_EQ(metx(trak, 2).size(ftyp_t()), 16u + 3 + conditioning_size);
  // The stpp entry is left as the same shared pointer, unconverted.
  EXPECT_EQ(entries[2], stpp);

  trak_t plain(0, fourcc("text"));
  // With only an stpp entry, nothing is converted and the text handler stays.
  plain.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(stpp);
  xfrm_fourcc_c35x_to_metx(plain);
  EXPECT_EQ(plain.mdia_.hdlr_.handler_type_, fourcc("text"));
}

TEST(xfrm_c35x, refuses_other_handlers) {
  trak_t trak(0, fourcc("soun"));
  // The expected message must match the checked expression and function name exactly.
  expect_check_failure([&] { xfrm_fourcc_c35x_to_metx(trak); },
                       "trak.mdia_.hdlr_.handler_type_ == FOURCC_priv || "
                       "trak.mdia_.hdlr_.handler_type_ == FOURCC_text",
                       "orvex::xfrm_fourcc_c35x_to_metx");
}
