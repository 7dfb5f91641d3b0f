/*
 * Tests vtt_sample_rewrite, which rewrites a WebVTT sample held in a bucket list in place. Samples
 * are built here as boxes, passed through list_of and rewrite, and read back flat. source_ids then
 * pulls each cue's identifier back out with the box reader. The expected identifier is the FNV-1a
 * hash of the payload text followed by the settings text, recomputed by fnv1a. Other boxes, cues
 * that already carry a vsid and samples already rewritten must come back byte for byte, and
 * malformed cues must be refused.
 */
#include "vtt_util.hpp"

#include "box_builder.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_writer.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvex;

namespace {

// vtt_sample_rewrite works on a bucket list, so the sample is wrapped as a single heap bucket
// holding a copy of the bytes.
buckets_ptr_t list_of(bytes_t const& bytes) {
  buckets_ptr_t list = buckets_create();
  buckets_push_back(list.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  return list;
}

// The vector is sized to the list's total length before buckets_flatten writes into it.
std::vector<uint8_t> contents(buckets_ptr_t const& list) {
  std::vector<uint8_t> out(buckets_size(list.get()));
  buckets_flatten(list.get(), out.data());
  return out;
}

// Round trip: bytes in, rewrite in place, flat bytes out.
std::vector<uint8_t> rewrite(bytes_t const& sample) {
  buckets_ptr_t list = list_of(sample);
  vtt_sample_rewrite(list);
  return contents(list);
}

// FNV-1a over the text, written out here as the reference.
uint32_t fnv1a(std::string const& text) {
  // 32-bit FNV-1a: each byte is XORed in before the multiply. The empty string gives the offset
  // basis unchanged.
  uint32_t h = 0x811C9DC5;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// Children are written in the order iden, sttg, payl. An empty id or settings leaves that box out,
// so cue("Hello") holds only a payl.
bytes_t cue(std::string const& payload, std::string const& settings = "", std::string const& id = "") {
  bytes_t children;
  if (!id.empty()) children.add(box("iden", bytes_t().text(id)));
  if (!settings.empty()) children.add(box("sttg", bytes_t().text(settings)));
  children.add(box("payl", bytes_t().text(payload)));
  return box("vttc", children);
}

// The source identifier of every cue box of a rewritten sample, 0 for none.
std::vector<uint32_t> source_ids(std::vector<uint8_t> const& sample) {
  std::vector<uint32_t> ids;
  box_reader boxes(sample.data(), sample.size());
  for (box_reader::box_t box : boxes) {
    if (box_type(box) != fourcc("vttc")) continue;
    vttc_i view(box);
    // A cue without a vsid counts as 0. Otherwise its first four payload bytes are read as the
    // identifier.
    ids.push_back(view.vsid_ == view.end() ? 0 : read_32((*view.vsid_).get_payload_data()));
  }
  return ids;
}

}  // namespace

TEST(vtt_util, cues_get_content_identifiers) {
  bytes_t sample;
  sample.add(cue("Hello", "align:start", "a"))
      .add(cue("Hello", "align:start", "b"))
      .add(cue("Hello", "line:0"))
      .add(cue("Hello"));
  std::vector<uint8_t> out = rewrite(sample);
  std::vector<uint32_t> ids = source_ids(out);
  ASSERT_EQ(ids.size(), 4u);
  // The hash runs over payload then settings with nothing between them: "Hello" + "align:start".
  EXPECT_EQ(ids[0], fnv1a("Helloalign:start"));
  EXPECT_EQ(ids[1], ids[0]);  // identifiers do not count
  EXPECT_EQ(ids[2], fnv1a("Helloline:0"));
  EXPECT_EQ(ids[3], fnv1a("Hello"));

  // The last cue is written anew as payl then a 12-byte vsid, no sttg.
  bytes_t expected = box("vttc", bytes_t().add(box("payl", bytes_t().text("Hello"))).add(box("vsid", bytes_t().u32(ids[3]))));
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(out.end() - expected.size(), out.end()), expected.v_);

  // A rewritten sample is left as it is by a second rewrite.
  bytes_t again;
  again.v_ = out;
  // Idempotence: every cue now has a vsid, so a second pass changes nothing.
  EXPECT_EQ(rewrite(again), out);
}

TEST(vtt_util, other_boxes_and_identified_cues_are_kept) {
  bytes_t empty = box("vtte");
  // A vtte box holds no cue and comes back unchanged.
  EXPECT_EQ(rewrite(empty), empty.v_);

  bytes_t identified = box("vttc", bytes_t().add(box("payl", bytes_t().text("Kept"))).add(box("vsid", bytes_t().u32(7))));
  bytes_t sample;
  sample.add(box("vtta", bytes_t().text("comment"))).add(identified).add(cue("New")).add(box("free"));
  std::vector<uint8_t> out = rewrite(sample);
  bytes_t expected;
  expected.add(box("vtta", bytes_t().text("comment")))
      .add(identified)
      .add(box("vttc", bytes_t().add(box("payl", bytes_t().text("New"))).add(box("vsid", bytes_t().u32(fnv1a("New"))))))
      .add(box("free"));
  EXPECT_EQ(out, expected.v_);
}

TEST(vtt_util, refusals) {
  struct {
    bytes_t sample;
    char const* message;
  } const cases[] = {
      {box("vttc", bytes_t().add(box("payl", bytes_t().text("a"))).add(box("payl", bytes_t().text("b")))),
       "Need exactly one CuePayloadBox"},
      {box("vttc", bytes_t().add(box("sttg", bytes_t().text("line:0")))), "Need exactly one CuePayloadBox"},
      {box("vttc", bytes_t().add(box("ctim", bytes_t().text("00:00:01.000"))).add(box("payl", bytes_t().text("a")))),
       "Unsupported CueTimeBox (ctim)"},
  };
  // Each malformed cue makes rewrite throw ORVEX_500 with the given message text.
  for (auto const& c : cases) expect_error([&] { rewrite(c.sample); }, ORVEX_500, c.message);

  bytes_t bad_vsid = box("vttc", bytes_t().add(box("payl", bytes_t().text("a"))).add(box("vsid", bytes_t().u16(1))));
  // A vsid whose payload is 2 bytes instead of 4 fails a check inside the vttc_t constructor, not
  // an exception of the rewrite.
  expect_check_failure([&] { vttc_t cue{vttc_i(bad_vsid.box())}; }, "vsid.get_payload_size() == 4",
                       "orvex::vttc_t::vttc_t");
  bytes_t no_payload = box("vttc", bytes_t().add(box("iden", bytes_t().text("x"))));
  expect_check_failure([&] { vttc_t cue{vttc_i(no_payload.box())}; }, "vttc.payl_ != vttc.end()",
                       "orvex::vttc_t::vttc_t");
}
