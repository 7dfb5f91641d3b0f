/*
 * Tests how sample entries are created, parsed, copied, written back and queried. Entries come
 * from two places. Some come from fixture files: these are walked from moov down to the first stsd
 * entry. Others are built by hand with bytes_t and box(). Both kinds go through
 * stsd_parse_sample_entry, which takes the stsd version and the handler type, and the result is
 * checked through its concrete class. Refusals are expected as orvex::exception with code
 * ORVEX_415, checked by expect_media_check or expect_error against the failed expression and its
 * place. A write check sizes a buffer with size() and confirms that write() fills it exactly.
 */
#include "mp4_sample_entry.hpp"

#include "aac_util.hpp"
#include "av1_util.hpp"
#include "avc_util.hpp"
#include "box_builder.hpp"
#include "dts_util.hpp"
#include "hvc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_bit_writer.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_writer.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <iterator>
#include <limits>
#include <typeinfo>

using namespace orvex;

namespace {

// Reads the whole named file from the sample_entries fixture folder as raw bytes. If the file
// cannot be opened, the expectation fails and an empty vector comes back, so the calling test goes
// on and fails later.
std::vector<uint8_t> read_fixture(std::string const& name) {
  std::ifstream in(std::string(ORVEX_FIXTURES_DIR) + "/sample_entries/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Returns the first child box of the given four-letter type. The array-reference parameter only
// accepts a four-character literal plus its terminator.
box_t child(box_reader const& reader, char const (&type)[5]) {
  auto const it = box_reader::find(reader.begin(), reader.end(), fourcc(type));
  EXPECT_NE(it, reader.end()) << type;
  return *it;
}

// Wraps the parent in a box_reader over its children, so that calls nest into a path of boxes, as
// first_entry does.
box_t child(box_t const& parent, char const (&type)[5]) { return child(box_reader(parent), type); }


// The first track's handler type, stsd version and first sample entry box.
struct first_entry_t {
  // The handler type read from the track's mdia/hdlr, which selects how the entry is parsed.
  uint32_t handler_type;
  // The first payload byte of stsd, which is the version byte of its full-box header.
  uint8_t stsd_version;
  // The copy makes the entry's own size equal to its allocation, so anything read beyond the box
  // lands outside the vector.
  std::vector<uint8_t> entry;  // the entry box alone, in a buffer of its size
};

// Walks moov, then the first trak, mdia, minf, stbl and stsd. It takes the first entry of stsd and
// the handler from the same mdia. Only the first trak is looked at, so each fixture is expected to
// hold its track of interest first.
first_entry_t first_entry(std::vector<uint8_t> const& file) {
  box_reader const top(file.data(), file.size());
  box_t const moov = *box_reader::find(top.begin(), top.end(), fourcc("moov"));
  box_t const mdia = child(child(moov, "trak"), "mdia");
  box_t const stsd = child(child(child(mdia, "minf"), "stbl"), "stsd");
  box_t const entry = *stsd_i(stsd).get_entries().begin();
  return {hdlr_i(child(mdia, "hdlr")).get_handler_type(), stsd.get_payload_data()[0],
          std::vector<uint8_t>(entry.data_, entry.data_ + entry.size_)};
}

// The avcC box of the avc1 fixture, whole.
bytes_t fixture_avcC() {
  // The offset 8 + 78 skips the avc1 box header and its 78-byte visual payload, so the reader
  // starts at the entry's child boxes.
  std::vector<uint8_t> const entry = first_entry(read_fixture("avc1.mp4")).entry;
  // The box is copied whole, header included, so tests can append it to a hand-built entry as a
  // ready child box.
  box_t const avcC = child(box_reader(entry.data() + 8 + 78, entry.size() - 8 - 78), "avcC");
  bytes_t b;
  b.v_.assign(avcC.data_, avcC.data_ + avcC.size_);
  return b;
}

// Passes the built bytes as one box, with the handler code turned into a fourcc.
sample_entry_ptr parse(uint8_t stsd_version, bytes_t const& entry, char const (&handler)[5]) {
  return stsd_parse_sample_entry(stsd_version, entry.box(), fourcc(handler));
}

// The common header of an entry payload: 6 reserved bytes and the index.
bytes_t entry_head(uint16_t data_reference_index = 1) {
  // Eight bytes in all: six zeros, then the 16-bit data reference index.
  return bytes_t().zeros(6).u16(data_reference_index);
}

// A visual entry payload of 78 bytes.
bytes_t visual_body(uint16_t width, uint16_t height) {
  // Byte layout: 8 header bytes, 16 zeros, width and height at 24 and 26, two 0x00480000
  // resolutions, a zero word, then the frame count 1 at 40, for 42 bytes so far.
  bytes_t b = entry_head();
  b.zeros(16).u16(width).u16(height).u32(0x00480000).u32(0x00480000).u32(0).u16(1);
  // The count byte sits at 42 and says 4, followed by "name" and 27 zeros to fill the 32-byte name
  // field. Depth 24 and 0xFFFF then make 42 + 32 + 4 = 78.
  b.u8(4).text("name").zeros(27).u16(24).u16(0xFFFF);
  return b;
}

// An audio entry payload of 28 bytes with the QuickTime version at 8.
bytes_t audio_body(uint16_t sound_version, uint16_t channels, uint32_t rate) {
  // Byte layout: header 8, sound version at 8, 6 zeros, channels at 16, sample size 16 at 18, a
  // zero word, then the rate as 16.16 fixed point at 24. For 48000 that is 48000 << 16 =
  // 3,145,728,000, which still fits in 32 bits.
  return entry_head().u16(sound_version).zeros(6).u16(channels).u16(16).u32(0).u32(rate << 16);
}

// Sizes the buffer by size() for a default ftyp and writes into it. The EXPECT reports any entry
// whose write() ends short of the size it announced.
std::vector<uint8_t> written(sample_entry_t const& entry) {
  ftyp_t const brands;
  std::vector<uint8_t> out(entry.size(brands));
  memory_writer writer(out.data(), out.size());
  entry.write(brands, writer);
  EXPECT_EQ(writer.pos_, out.size());
  return out;
}

}  // namespace

// ------------------------------------------------------------ classes and factory

TEST(sample_entry_factory, class_and_code_by_handler) {
  // The handler and code given to the factory, the concrete class expected, and the fourcc the
  // entry must hold afterwards. Note that TTML and ttml both become dfxp.
  struct case_t {
    char const* handler;
    char const* code;
    std::type_info const& type;
    char const* fourcc;
  };
  case_t const cases[] = {
      {"hint", "rtmp", typeid(adobe_mux_hint_sample_entry_t), "rtmp"},
      {"hint", "rtp ", typeid(unknown_sample_entry_t), "rtp "},
      {"meta", "metx", typeid(xml_meta_data_sample_entry_t), "metx"},
      {"meta", "urim", typeid(uri_meta_sample_entry_t), "urim"},
      {"sbtl", "csei", typeid(plain_text_sample_entry_t), "csei"},
      {"soun", "enca", typeid(audio_sample_entry_t), "enca"},
      {"subt", "sbtt", typeid(text_subtitle_sample_entry_t), "sbtt"},
      {"subt", "stpp", typeid(xml_subtitle_sample_entry_t), "stpp"},
      {"text", "TTML", typeid(plain_text_sample_entry_t), "dfxp"},
      {"text", "ttml", typeid(plain_text_sample_entry_t), "dfxp"},
      {"text", "stxt", typeid(simple_text_sample_entry_t), "stxt"},
      {"text", "tx3g", typeid(text_sample_entry_t), "tx3g"},
      {"text", "wvtt", typeid(wvtt_sample_entry_t), "wvtt"},
      {"text", "abcd", typeid(unknown_sample_entry_t), "abcd"},
      {"vide", "encv", typeid(video_sample_entry_t), "encv"},
      {"subt", "encs", typeid(unknown_sample_entry_t), "encs"},
      {"auxv", "avc1", typeid(unknown_sample_entry_t), "avc1"},
      // A code of the other kind (a relabelled track) is not read by the
      // handler's layout.
      {"soun", "avc1", typeid(unknown_sample_entry_t), "avc1"},
      {"soun", "encv", typeid(unknown_sample_entry_t), "encv"},
      {"vide", "mp4a", typeid(unknown_sample_entry_t), "mp4a"},
      {"vide", "dtsc", typeid(unknown_sample_entry_t), "dtsc"},
      {"soun", "abcd", typeid(audio_sample_entry_t), "abcd"},
      {"vide", "abcd", typeid(video_sample_entry_t), "abcd"},
  };
  // Every entry the factory makes starts with index 1 and no codec private data, whatever its
  // class.
  for (case_t const& c : cases) {
    // Treats each string literal as a char[5] so it fits fourcc's array parameter. This relies on
    // every code in the table having exactly four characters.
    auto const code = [](char const* s) { return fourcc(*reinterpret_cast<char const(*)[5]>(s)); };
    sample_entry_ptr const e = create_sample_entry(code(c.handler), code(c.code));
    EXPECT_EQ(typeid(*e), c.type) << c.handler << "/" << c.code;
    EXPECT_EQ(e->fourcc_, code(c.fourcc)) << c.handler << "/" << c.code;
    EXPECT_EQ(e->data_reference_index_, 1u);
    EXPECT_TRUE(e->codec_private_data_.empty());
  }
}

// Checks the field values a newly made entry starts with, per kind.
TEST(sample_entry_factory, defaults) {
  auto const mp4v = std::dynamic_pointer_cast<video_sample_entry_t>(
      create_sample_entry(fourcc("vide"), fourcc("mp4v")));
  EXPECT_EQ(mp4v->compressor_name_, "");
  EXPECT_EQ(mp4v->horiz_resolution_, 0x00480000u);
  EXPECT_EQ(mp4v->frame_count_, 1);
  EXPECT_EQ(mp4v->depth_, 24);
  EXPECT_EQ(mp4v->get_pixel_aspect_ratio(), frac32_t(1, 1));
  EXPECT_EQ(mp4v->colr_, colr_t());
  // Each video code gets its own default compressor name. Here the entry is constructed directly
  // rather than through the factory.
  for (auto [code, name] : {std::pair{"vc-1", "VC-1 Coding"}, {"hvc1", "HEVC Coding"},
                            {"dvhe", "DOVI Coding"}, {"vp09", "VPC Coding"}, {"jpeg", "JPEG Coding"},
                            {"av01", "AOM Coding"}, {"avc3", "AVC Coding"}}) {
    EXPECT_EQ(video_sample_entry_t(fourcc(*reinterpret_cast<char const(*)[5]>(code))).compressor_name_,
              name);
  }

  // A new audio entry says 2 channels of 16 bits and a rate of 0 until parsing or configuration
  // sets one.
  auto const audio = std::dynamic_pointer_cast<audio_sample_entry_t>(
      create_sample_entry(fourcc("soun"), fourcc("mp4a")));
  EXPECT_EQ(audio->channel_count_, 2);
  EXPECT_EQ(audio->sample_size_, 16);
  EXPECT_EQ(audio->samplerate_, 0u);

  // A WebVTT entry's configuration starts as the bare "WEBVTT" header line.
  EXPECT_EQ(std::dynamic_pointer_cast<wvtt_sample_entry_t>(
                create_sample_entry(fourcc("text"), fourcc("wvtt")))->config_,
            "WEBVTT");
  auto const stpp = std::dynamic_pointer_cast<xml_subtitle_sample_entry_t>(
      create_sample_entry(fourcc("subt"), fourcc("stpp")));
  EXPECT_EQ(stpp->namespace_, "http://www.w3.org/ns/ttml");
  EXPECT_TRUE(stpp->schema_location_.empty() && stpp->auxiliary_mime_types_.empty() &&
              stpp->content_type_.empty());
}

// With no protection scheme, the original fourcc is the entry's own code. Once a scheme is added,
// it comes from the scheme's frma box.
TEST(sample_entry, original_fourcc_through_the_protection_scheme) {
  bytes_t const sinf = box("sinf", boxes({box("frma", bytes_t().text("avc1")),
                                          box("schm", bytes_t().full(0, 0).text("cenc").u32(0x10000)),
                                          box("schi")}));
  video_sample_entry_t entry(fourcc("encv"));
  EXPECT_EQ(entry.get_original_fourcc(), fourcc("encv"));
  // The sinf children are read in the order they were built: frma, schm, then schi, which the
  // iterator points at after two steps.
  box_reader const r(sinf.box());
  auto it = r.begin();
  box_t const frma = *it++;
  box_t const schm = *it++;
  entry.protection_schemes_.emplace_back(frma, schm, *it);
  EXPECT_EQ(entry.get_original_fourcc(), fourcc("avc1"));
  // Adding a scheme changes what get_original_fourcc reports, but leaves the stored code as encv.
  EXPECT_EQ(entry.fourcc_, fourcc("encv"));
}

// Copies of an entry share its parsed record (a record may hold megabytes of
// parameter sets); one that changes its record changes its own.
TEST(sample_entry, copies_share_their_records_until_one_changes_its_own) {
  // Parses the avc1 fixture the same way stsd would, so the entry holds a parsed avcC record.
  first_entry_t const f = first_entry(read_fixture("avc1.mp4"));
  sample_entry_ptr const original = stsd_parse_sample_entry(f.stsd_version, box_t{f.entry.data(), f.entry.size()}, f.handler_type);
  auto const& video = dynamic_cast<video_sample_entry_t const&>(*original);
  ASSERT_TRUE(video.avcC_);
  // Both clone() and copy assignment are checked. Pointer equality of the records proves the
  // copies share one record rather than each holding its own.
  std::unique_ptr<sample_entry_t> copy = original->clone();
  auto& cloned = dynamic_cast<video_sample_entry_t&>(*copy);
  video_sample_entry_t assigned(FOURCC_avc1);
  assigned = cloned;
  EXPECT_EQ(cloned.avcC_.get(), video.avcC_.get());
  EXPECT_EQ(assigned.avcC_.get(), video.avcC_.get());

  avc::avcC_t const* const shared = video.avcC_.get();
  // edit() on a record that is still shared first makes a private copy. So the clone's pointer
  // changes while the original stays at length 4 and the assigned copy keeps the shared record.
  cloned.avcC_.edit().nal_unit_length_ = 2;
  EXPECT_NE(cloned.avcC_.get(), shared);
  EXPECT_EQ(cloned.get_nal_unit_length(), 2u);
  EXPECT_EQ(video.avcC_->nal_unit_length_, 4);
  EXPECT_EQ(assigned.avcC_.get(), shared);
  // A record no other entry holds is changed in place.
  avc::avcC_t* const own = &cloned.avcC_.edit();
  EXPECT_EQ(own, cloned.avcC_.get());
}

// ------------------------------------------------------------ files ffmpeg made

// What ffprobe reports for the fixtures (ffprobe -show_streams).
TEST(sample_entry_files, answer_what_ffprobe_reports) {
  // One fixture per row. Fields that do not apply to a track's kind are 0 and are not checked.
  struct case_t {
    char const* file;
    char const* handler;
    char const* fourcc;
    unsigned width, height;      // video
    unsigned channels, rate;     // audio
    unsigned bits;               // audio sample size
  };
  case_t const cases[] = {
      {"avc1.mp4", "vide", "avc1", 64, 48, 0, 0, 0},
      {"avc3.mp4", "vide", "avc3", 64, 48, 0, 0, 0},
      {"hvc1.mp4", "vide", "hvc1", 64, 48, 0, 0, 0},
      {"hev1.mp4", "vide", "hev1", 64, 48, 0, 0, 0},
      {"av01.mp4", "vide", "av01", 64, 48, 0, 0, 0},
      {"vp09.mp4", "vide", "vp09", 64, 48, 0, 0, 0},
      {"mp4v.mp4", "vide", "mp4v", 64, 48, 0, 0, 0},
      {"jpeg.mov", "vide", "jpeg", 64, 48, 0, 0, 0},
      {"mp4a.mp4", "soun", "mp4a", 0, 0, 2, 48000, 16},
      {"ac-3.mp4", "soun", "ac-3", 0, 0, 2, 48000, 16},
      {"ec-3.mp4", "soun", "ec-3", 0, 0, 2, 48000, 16},
      {"opus.mp4", "soun", "Opus", 0, 0, 1, 48000, 16},
      {"flac.mp4", "soun", "fLaC", 0, 0, 1, 48000, 16},
      {"sowt.mov", "soun", "sowt", 0, 0, 1, 48000, 16},
      {"twos.mov", "soun", "twos", 0, 0, 1, 48000, 16},
      // A version 1 sound description says 16 bits; ffprobe takes 24 from
      // the codec tag.
      {"in24.mov", "soun", "in24", 0, 0, 1, 48000, 16},
      {"tx3g.mp4", "sbtl", "tx3g", 0, 0, 0, 0, 0},
      {"stpp.mp4", "subt", "stpp", 0, 0, 0, 0, 0},
  };
  auto const code = [](char const* s) { return fourcc(*reinterpret_cast<char const(*)[5]>(s)); };
  for (case_t const& c : cases) {
    // Names the fixture in every failure reported inside the loop.
    SCOPED_TRACE(c.file);
    // The handler and stsd version come from the file, so QuickTime .mov fixtures are parsed with
    // their own stsd layout.
    first_entry_t const f = first_entry(read_fixture(c.file));
    sample_entry_ptr const e =
        stsd_parse_sample_entry(f.stsd_version, box_t{f.entry.data(), f.entry.size()}, f.handler_type);
    EXPECT_EQ(fourcc_to_string(e->fourcc_), c.fourcc);
    EXPECT_EQ(e->data_reference_index_, 1u);
    if (f.handler_type == fourcc("vide")) {
      auto const& v = dynamic_cast<video_sample_entry_t const&>(*e);
      EXPECT_EQ(v.get_width(), c.width);
      EXPECT_EQ(v.get_height(), c.height);
      // Every video fixture is 64x48 with square pixels, so the display ratio reduces to 4:3.
      EXPECT_EQ(v.get_display_aspect_ratio(), frac32_t(4, 3));
      // A NAL length of 4 is expected only for the avc and h codes (avc1, avc3, hvc1, hev1). The
      // other video codes (av01, vp09, mp4v, jpeg) report 0.
      EXPECT_EQ(v.get_nal_unit_length(),
                c.fourcc[0] == 'a' && c.fourcc[1] == 'v' && c.fourcc[2] == 'c' ? 4u
                : c.fourcc[0] == 'h'                                            ? 4u
                                                                                : 0u);
    } else if (f.handler_type == fourcc("soun")) {
      auto const& a = dynamic_cast<audio_sample_entry_t const&>(*e);
      EXPECT_EQ(a.get_channel_count(), c.channels);
      EXPECT_EQ(a.get_samplerate(), c.rate);
      EXPECT_EQ(a.get_sample_size(), c.bits);
    } else {
      // Subtitle fixtures have no size fields to compare, so only the handler read from the file
      // is checked against the table.
      EXPECT_EQ(f.handler_type, code(c.handler));
    }
    // The copy writes the same bytes as the original.
    std::unique_ptr<sample_entry_t> const copy = e->clone();
    EXPECT_EQ(typeid(*copy), typeid(*e));
    EXPECT_EQ(written(*copy), written(*e));
  }
}

// The loop never asserts a result. A test failure comes from an escaping exception of another
// type, a crash, or a sanitizer report.
TEST(sample_entry_files, every_cut_and_bent_byte_parses_or_fails_cleanly) {
  for (char const* name : {"avc1.mp4", "hvc1.mp4", "av01.mp4", "vp09.mp4", "mp4v.mp4", "jpeg.mov",
                           "mp4a.mp4", "ac-3.mp4", "ec-3.mp4", "opus.mp4", "in24.mov", "tx3g.mp4",
                           "stpp.mp4"}) {
    SCOPED_TRACE(name);
    first_entry_t const f = first_entry(read_fixture(name));
    // n runs from 0 up to and including the full size, so the uncut entry is tried too.
    for (std::size_t n = 0; n <= f.entry.size(); ++n) {
      // Exactly n bytes on the heap, the size field saying n, so that any
      // read past the cut is a sanitizer report.
      std::vector<uint8_t> cut(f.entry.begin(), f.entry.begin() + n);
      // Writes n big-endian over the first four bytes. For example, n = 100 gives 00 00 00 64.
      // Cuts shorter than 4 bytes leave even the size field cut.
      if (n >= 4) {
        for (int i = 0; i != 4; ++i) cut[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
      }
      // Only orvex::exception is allowed. Any other exception leaves the test body and fails it.
      try {
        stsd_parse_sample_entry(f.stsd_version, box_t{cut.data(), cut.size()}, f.handler_type);
      } catch (orvex::exception const&) {
      }
    }
    // Every byte after the box header in turn at both extremes: sizes,
    // counts and lengths out of range.
    for (std::size_t i = 8; i != f.entry.size(); ++i) {
      // 0x00 and 0xFF push each single byte to both ends of its range, one at a time, on a fresh
      // copy of the entry.
      for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
        std::vector<uint8_t> bent = f.entry;
        bent[i] = value;
        try {
          stsd_parse_sample_entry(f.stsd_version, box_t{bent.data(), bent.size()}, f.handler_type);
        } catch (orvex::exception const&) {
        }
      }
    }
  }
}

// ------------------------------------------------------------ hand-built entries

TEST(sample_entry_parse, common_header) {
  // An unknown code under a text handler keeps its payload after the 8-byte common header as
  // body_. A stored index of 0 comes back as 1, while 3 is kept.
  sample_entry_ptr const e = parse(0, box("abcd", entry_head(0).text("body")), "text");
  EXPECT_EQ(e->data_reference_index_, 1u);
  EXPECT_EQ(dynamic_cast<unknown_sample_entry_t const&>(*e).body_,
            (std::vector<uint8_t>{'b', 'o', 'd', 'y'}));
  EXPECT_EQ(parse(0, box("abcd", entry_head(3)), "text")->data_reference_index_, 3u);
  // Seven payload bytes cannot hold the common header, so the entry is refused.
  expect_media_check([] { parse(0, box("abcd", bytes_t().zeros(7)), "text"); }, "SampleEntry box: its size does not hold its fields",
                       "Invalid SampleEntry box", ORVEX_415);
  // Dropping the last byte leaves a 77-byte visual payload, one byte short of the fixed fields.
  bytes_t short_visual = visual_body(64, 48);
  short_visual.v_.pop_back();
  expect_error([&] { parse(0, box("hvc1", short_visual), "vide"); }, ORVEX_415, "VisualSampleEntry box: its size does not hold its fields");
  // A well-formed hvc1 entry without its configuration box is still refused.
  expect_media_check([] { parse(0, box("hvc1", visual_body(64, 48)), "vide"); },
                       "the entry has no hvcC box", "Need exactly one hvcC box", ORVEX_415);
}

TEST(sample_entry_parse, visual_children) {
  // The avcC box taken from the avc1 fixture, used as a valid child in the cases below.
  bytes_t const avcC_box = fixture_avcC();

  // Two avcC: the second counts (the first is a record with no SPS).
  bytes_t const empty_avcC = box("avcC", bytes_t{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0, 0x00});
  // The entry's own width and height are 0 here. get_width still reports 64, so the width comes
  // from the record in the second avcC.
  auto const two = std::dynamic_pointer_cast<video_sample_entry_t>(
      parse(0, box("avc1", visual_body(0, 0).add(empty_avcC).add(avcC_box)), "vide"));
  EXPECT_EQ(two->get_width(), 64);
  EXPECT_FALSE(two->avcC_->sps_.empty());

  // pasp overrides the record's aspect ratio; a zero spacing is refused.
  auto const pasp = std::dynamic_pointer_cast<video_sample_entry_t>(parse(
      0, box("avc1", visual_body(64, 48).add(avcC_box).add(box("pasp", bytes_t().u32(4).u32(3)))),
      "vide"));
  // pasp 4:3 on a 64x48 picture gives a display ratio of (64·4):(48·3) = 256:144, which reduces to
  // 16:9.
  EXPECT_EQ(pasp->get_pixel_aspect_ratio(), frac32_t(4, 3));
  EXPECT_EQ(pasp->get_display_aspect_ratio(), frac32_t(16, 9));
  // A pasp with hSpacing 0 is refused while the entry is parsed, not later when the ratio is asked
  // for.
  expect_media_check(
      [&] {
        parse(0, box("avc1", visual_body(64, 48).add(avcC_box).add(box("pasp", bytes_t().u32(0).u32(3)))),
              "vide");
      },
      "pasp box: its hSpacing is 0", "orvex::pasp_i::get_hspacing", ORVEX_415);

  // Only the last colr counts, and a 'prof' one leaves the record's colour.
  bytes_t const nclx = box("colr", bytes_t().text("nclx").u16(9).u16(16).u16(9).u8(0x80));
  bytes_t const prof = box("colr", bytes_t().text("prof").zeros(4));
  // With a prof colr after the nclx one, the entry ends with the default colour, so the earlier
  // nclx values are not kept.
  auto const colr_last = std::dynamic_pointer_cast<video_sample_entry_t>(
      parse(0, box("avc1", visual_body(64, 48).add(avcC_box).add(nclx).add(prof)), "vide"));
  EXPECT_EQ(colr_last->colr_, colr_t());
  auto const colr_nclx = std::dynamic_pointer_cast<video_sample_entry_t>(
      parse(0, box("avc1", visual_body(64, 48).add(avcC_box).add(nclx)), "vide"));
  EXPECT_EQ(colr_nclx->colr_.colour_primaries_, 9u);
  EXPECT_EQ(colr_nclx->colr_.transfer_characteristics_, 16u);
  EXPECT_TRUE(colr_nclx->colr_.full_range_flag_);
  // An nclx box too short for its fields is refused, not read past.
  expect_media_check(
      [&] {
        // Two bytes after "nclx" cannot hold the three 16-bit codes and the flag byte, so the box
        // is refused.
        parse(0, box("avc1", visual_body(64, 48).add(avcC_box).add(box("colr", bytes_t().text("nclx").u16(9)))),
              "vide");
      },
      "colr box: its size does not hold its fields", "orvex::colr_i::get_nclx", ORVEX_415);

  // Unknown children are dropped by visual entries.
  auto const extra = parse(0, box("avc1", visual_body(64, 48).add(avcC_box).add(box("abcd"))), "vide");
  EXPECT_TRUE(extra->extra_boxes_.empty());
}

namespace {

// A baseline SPS of the given width in macroblocks (one row), cropped on the
// right by crop_right pairs of pixels, with a PPS, as an avcC payload.
bytes_t avcC_of_width(uint32_t width_mbs, uint32_t crop_right) {
  // Width in pixels is width_mbs·16 minus 2·crop_right. For example, 4096·16 − 2 = 65534 and
  // 4112·16 = 65792.
  avc::sps_t sps;
  sps.profile_idc_ = 66;
  sps.level_idc_ = 62;
  sps.pic_width_in_mbs_minus1_ = width_mbs - 1;
  sps.frame_mbs_only_flag_ = 1;
  sps.frame_cropping_flag_ = crop_right != 0;
  sps.frame_crop_right_offset_ = crop_right;
  std::vector<uint8_t> const s = avc::sps_to_nal(sps);
  std::vector<uint8_t> const p = avc::pps_to_nal(avc::pps_t(), sps);
  // avcC header: version 1, profile 66, compatibility 0, level 62. The 0xFF byte has low bits 3,
  // meaning 4-byte NAL lengths, and 0xE1 announces one SPS, which follows with its 16-bit length.
  bytes_t b = bytes_t().u8(1).u8(66).u8(0).u8(62).u8(0xFF).u8(0xE1).u16(s.size());
  b.v_.insert(b.v_.end(), s.begin(), s.end());
  // One PPS follows, with its 16-bit length and then its bytes.
  b.u8(1).u16(p.size());
  b.v_.insert(b.v_.end(), p.begin(), p.end());
  return b;
}

// An av1C payload whose sequence header declares the width.
bytes_t av1C_of_width(uint32_t width) {
  // Builds a sequence header OBU for 8-bit 4:2:0 video of the given width and a height of 16.
  av1::sequence_header_t sh;
  sh.seq_level_idx_[0] = 8;
  sh.max_frame_width_ = width;
  sh.max_frame_height_ = 16;
  sh.BitDepth_ = 8;
  sh.subsampling_x_ = 1;
  sh.subsampling_y_ = 1;
  std::vector<uint8_t> payload;
  av1::vector_writer sink(payload);
  bit_writer_t os(sink);
  av1::write_sequence_header_obu(os, sh);
  av1::write_trailing_bits(os);
  std::vector<uint8_t> obus;
  av1::write_obu(obus, av1::OBU_SEQUENCE_HEADER, payload, 0xFF, 0xFF);
  bytes_t b;
  b.v_.reserve(4 + obus.size());  // (also keeps g++ 12's -Warray-bounds quiet)
  // The four av1C header bytes. 0x81 carries the marker and version 1, 0x08 gives profile 0 and
  // level index 8, and 0x0C sets both chroma subsampling bits to match the header. The OBUs follow
  // as the config OBUs.
  b.v_.assign({0x81, 0x08, 0x0C, 0x00});
  b.v_.insert(b.v_.end(), obus.begin(), obus.end());
  return b;
}

}  // namespace

// The entry's 16-bit size fields never take a record's larger picture
// wrapped: 65,792 would become 256 and 65,536 would become 0.
TEST(sample_entry_parse, record_picture_beyond_16_bits_is_refused) {
  // A width of 0 marks a case that must be refused, not parsed.
  struct {
    char const* name;
    bytes_t entry;
    uint32_t width;  // 0: refused
  } const cases[] = {
      {"avc 65534", box("avc1", visual_body(64, 16).add(box("avcC", avcC_of_width(4096, 1)))), 65534},
      {"avc 65792", box("avc1", visual_body(64, 16).add(box("avcC", avcC_of_width(4112, 0)))), 0},
      {"av1 65535", box("av01", visual_body(64, 16).add(box("av1C", av1C_of_width(65535)))), 65535},
      {"av1 65536", box("av01", visual_body(64, 16).add(box("av1C", av1C_of_width(65536)))), 0},
  };
  for (auto const& c : cases) {
    // A parsed case must report its width exactly. A thrown case must be one marked for refusal,
    // with code 415 and the message about a picture beyond 65535.
    try {
      auto const entry = std::dynamic_pointer_cast<video_sample_entry_t>(parse(0, c.entry, "vide"));
      EXPECT_EQ(entry->get_width(), c.width) << c.name;
    } catch (orvex::exception const& e) {
      EXPECT_EQ(c.width, 0u) << c.name << ": " << e.what();
      EXPECT_EQ(e.code_, ORVEX_415) << c.name;
      EXPECT_NE(std::string(e.what()).find("the configuration record gives a picture wider or taller than 65535"), std::string::npos)
          << e.what();
    }
  }
}

TEST(sample_entry_parse, compressor_name_is_bounded) {
  bytes_t body = visual_body(16, 16);
  // Offset 42 is the compressor-name count byte, found by adding up the fields in visual_body: 8 +
  // 16 + 4 + 8 + 4 + 2.
  body.v_[42] = 200;  // count byte far beyond the 31 characters there are
  auto const e = std::dynamic_pointer_cast<video_sample_entry_t>(parse(0, box("jpeg", body), "vide"));
  // The name is cut to the 31 bytes of its field. Its size is 31 even though most of those bytes
  // are zeros.
  EXPECT_EQ(e->compressor_name_.size(), 31u);
}

TEST(sample_entry_parse, audio_layouts) {
  // ES_Descriptor length 18 = ES_ID 2 + flags 1 + tag and length 2 + 13. DecoderConfig length 13 =
  // object type, stream byte, 3-byte buffer size, max 9 and avg 7. Tag 6 is the SLConfig, and
  // there is no tag-5 configuration.
  bytes_t const esds = box(
      "esds", bytes_t().full(0, 0).u8(3).u8(18).u16(0).u8(0).u8(4).u8(13).u8(0x40).u8(0x15).u24(0).u32(9).u32(7).add(bytes_t{6, 1, 2}));
  // QuickTime version 1 in a stsd of version 0: children at 44.
  auto const v1 = std::dynamic_pointer_cast<audio_sample_entry_t>(
      parse(0, box("mp4a", audio_body(1, 2, 48000).zeros(16).add(esds)), "soun"));
  // With no configuration in the esds, the entry gets {0x11, 0x90}. As AudioSpecificConfig bits
  // this is object type 2, frequency index 3 (48000 Hz) and channel configuration 2, which matches
  // the entry's own fields.
  EXPECT_EQ(v1->codec_private_data_, (std::vector<uint8_t>{0x11, 0x90}));
  EXPECT_EQ(v1->max_bitrate_, 9u);
  EXPECT_EQ(v1->avg_bitrate_, 7u);
  EXPECT_EQ(v1->get_channel_count(), 2u);
  // The same body in a stsd of version 1: children at 28, where the 16
  // bytes are one unrecognised "box" of zero size... so the esds is missing.
  EXPECT_ANY_THROW(parse(1, box("mp4a", audio_body(1, 2, 48000).zeros(16).add(esds)), "soun"));
  // In stsd version 1 the esds can sit directly at 28, with no QuickTime extension.
  auto const plain = parse(1, box("mp4a", audio_body(1, 2, 48000).add(esds)), "soun");
  EXPECT_EQ(plain->codec_private_data_, (std::vector<uint8_t>{0x11, 0x90}));

  // Version 2: the structure size at 28 ends the body.
  auto const v2 = std::dynamic_pointer_cast<audio_sample_entry_t>(
      parse(0, box("mp4a", audio_body(2, 2, 48000).u32(72).zeros(32).add(esds)), "soun"));
  EXPECT_EQ(v2->codec_private_data_.size(), 2u);

  // Extended fields the body does not hold are refused.
  struct short_case_t {
    bytes_t body;
    char const* expression;
  };
  // The short bodies are: a version 1 body with 15 of its 16 extra bytes; version 2 bodies without
  // the whole size word; one with 31 of 32 bytes; and one whose size of 20 is smaller than the
  // fixed fields.
  short_case_t const short_cases[] = {
      {audio_body(1, 2, 48000).zeros(15), "AudioSampleEntry box: its size does not hold its fields"},
      {audio_body(2, 2, 48000).zeros(3), "AudioSampleEntry box: its size does not hold its fields"},
      {audio_body(2, 2, 48000).u32(72).zeros(31), "AudioSampleEntry box: its size does not hold its fields"},
      {audio_body(2, 2, 48000).u32(20), "AudioSampleEntry box: its size does not hold its fields"},
  };
  for (short_case_t const& c : short_cases) {
    expect_media_check([&] { parse(0, box("mp4a", c.body), "soun"); }, c.expression,
                         "Invalid AudioSampleEntry box", ORVEX_415);
  }
  // Twenty-seven bytes are one short of the 28-byte fixed audio layout.
  expect_media_check([] { parse(0, box("mp4a", bytes_t().zeros(27)), "soun"); }, "AudioSampleEntry box: its size does not hold its fields",
                       "Invalid AudioSampleEntry box", ORVEX_415);

  // Unknown children are kept by audio entries; recognised unused ones not.
  auto const extra = parse(0, box("sowt", audio_body(0, 1, 8000).add(box("abcd", bytes_t{1})).add(box("pasp", bytes_t().u32(1).u32(1)))), "soun");
  EXPECT_EQ(extra->extra_boxes_, box("abcd", bytes_t{1}).v_);
}

// A version 2 description holds 3 channels at 1 Hz in its old fields and the
// real values after them. Values an entry cannot hold (a NaN or huge rate,
// more channels than 16 bits count) are all ignored, as the old reading was.
TEST(sample_entry_parse, sound_version_2_fields) {
  // A rate of 0.5, NaN or 2^40 cannot become a whole rate in 32 bits, and 70000 channels cannot
  // fit in 16 bits. Each such case keeps the old fields: 1 Hz, 3 channels, 16 bits, and no pcm
  // flags.
  struct case_t {
    double rate;
    uint32_t channels;
    bool taken;
  } const cases[] = {
      {44100.0, 6, true},
      {std::numeric_limits<double>::quiet_NaN(), 6, false},
      {1099511627776.0, 6, false},
      {0.5, 6, false},
      {44100.0, 70000, false},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.rate);
    // Size 72 = 8 + 28 + 4 + 8 for the double rate + 24 for six words. After the channel word,
    // these include sample size 24, flags 0xC and bytes per packet of 3 per channel.
    auto const e = std::dynamic_pointer_cast<audio_sample_entry_t>(parse(
        0,
        box("sowt", audio_body(2, 3, 1).u32(72).u64(std::bit_cast<uint64_t>(c.rate)).u32(c.channels)
                        .u32(0x7F000000).u32(24).u32(0xC).u32(3 * c.channels).u32(1)),
        "soun"));
    EXPECT_EQ(e->get_samplerate(), c.taken ? 44100u : 1u);
    EXPECT_EQ(e->get_channel_count(), c.taken ? 6u : 3u);
    EXPECT_EQ(e->get_sample_size(), c.taken ? 24u : 16u);
    // pcm_flags_ is set only when the version 2 values are taken.
    EXPECT_EQ(e->pcm_flags_.has_value(), c.taken);
  }
}

TEST(sample_entry_parse, windows_media_audio) {
  // A WAVEFORMATEX in little-endian order: format 0x0162, 2 channels, 0xAC44 = 44100 Hz, 0x2710 =
  // 10000 bytes/s, block align 0x1000 = 4096, 16 bits, cbSize 2, then the 2 extra bytes.
  bytes_t wfex;
  wfex.u8(0x62).u8(0x01).u8(2).u8(0).u8(0x44).u8(0xAC).u8(0).u8(0).u8(0x10).u8(0x27).u8(0).u8(0)
      .u8(0x00).u8(0x10).u8(16).u8(0).u8(2).u8(0).u8(0xAA).u8(0xBB);
  auto const e = std::dynamic_pointer_cast<audio_sample_entry_t>(
      parse(0, box("owma", audio_body(0, 2, 44100).add(wfex)), "soun"));
  // owma is stored under the code "wma ". The whole structure, extra bytes included, becomes the
  // private data.
  EXPECT_EQ(e->fourcc_, fourcc("wma "));
  EXPECT_EQ(e->codec_private_data_, wfex.v_);
  EXPECT_EQ(e->get_channel_count(), 2u);
  EXPECT_EQ(e->get_samplerate(), 44100u);
  EXPECT_EQ(e->get_packet_size(), 4096u);
  // The byte rate times 8 gives a bit rate of 80000.
  EXPECT_EQ(e->avg_bitrate_, 10000u * 8);
  // cbSize past the entry.
  bytes_t short_wfex = wfex;
  // cbSize still says 2, but only one extra byte is left, so the structure runs past the entry.
  short_wfex.v_.pop_back();
  expect_error([&] { parse(0, box("owma", audio_body(0, 2, 44100).add(short_wfex)), "soun"); }, ORVEX_415, "wfex box: its size does not hold its fields");
}

TEST(sample_entry_parse, esds_descriptors_stay_inside) {
  // Wraps an esds payload in an mp4a entry for 2 channels at 48000 Hz.
  auto const audio = [](bytes_t const& esds_payload) {
    return box("mp4a", audio_body(0, 2, 48000).add(box("esds", esds_payload)));
  };
  // A DecoderConfigDescriptor length beyond the box, and a length in
  // four bytes that runs past.
  for (bytes_t const& p : {bytes_t().full(0, 0).u8(3).u8(18).u16(0).u8(0).u8(4).u8(60).u8(0x40).zeros(12),
                           bytes_t().full(0, 0).u8(3).u8(0xFF).u8(0xFF).u8(0xFF).u8(0x7F).zeros(3)}) {
    EXPECT_THROW(parse(0, audio(p), "soun"), orvex::exception);
  }
  // A payload whose first descriptor tag is 4 instead of 3 is refused.
  expect_error([&] { parse(0, audio(bytes_t().full(0, 0).u8(4).u8(3).zeros(3)), "soun"); }, ORVEX_415, "esds box: it does not start with an ES_Descriptor");
  // An ES_Descriptor of length 3 has no configuration: mp4a needs one.
  expect_media_check([&] { parse(0, audio(bytes_t().full(0, 0).u8(3).u8(3).zeros(3)), "soun"); },
                       "!data.empty() && \"Missing AudioSpecificConfig\"",
                       "orvex::get_audio_specific_config", ORVEX_415);
  // MP3 in mp4a: a made-up configuration of object type 34.
  auto const mp3 = std::dynamic_pointer_cast<audio_sample_entry_t>(parse(
      0, audio(bytes_t().full(0, 0).u8(3).u8(18).u16(0).u8(0).u8(4).u8(13).u8(0x6B).zeros(12).add(bytes_t{6, 1, 2})),
      "soun"));
  EXPECT_EQ(mp3->get_samples_per_frame(), 1152u);
  EXPECT_EQ(mp3->get_packet_size(), 1u);
  // The made-up configuration holds the entry's channel count in 4 bits:
  // 15 fits, 16 is the input's fault.
  bytes_t const mp3_esds = bytes_t().full(0, 0).u8(3).u8(18).u16(0).u8(0).u8(4).u8(13).u8(0x6B).zeros(12).add(
      bytes_t{6, 1, 2});
  // Only the channel count varies, so the 4-bit field of the made-up configuration is tested at
  // its edge.
  auto const mp3_of = [&](uint16_t channels) {
    return parse(0, box("mp4a", audio_body(0, channels, 48000).add(box("esds", mp3_esds))), "soun");
  };
  EXPECT_NO_THROW(mp3_of(15));
  expect_error([&] { mp3_of(16); }, ORVEX_415, "esds box: its channel configuration is 16 or more");
}

// The vttC text becomes the configuration as it stands, newline included.
TEST(sample_entry_parse, text_kinds) {
  auto const wvtt = std::dynamic_pointer_cast<wvtt_sample_entry_t>(
      parse(0, box("wvtt", entry_head().add(box("vttC", bytes_t().text("WEBVTT\nX")))), "text"));
  EXPECT_EQ(wvtt->config_, "WEBVTT\nX");
  // A vttC whose text ends in a zero byte is refused.
  expect_media_check(
      [] { parse(0, box("wvtt", entry_head().add(box("vttC", bytes_t().cstr("WEBVTT")))), "text"); },
      "a text box ends with a zero byte, which its text may not hold",
      "orvex::boxstring_i::boxstring_i", ORVEX_415);
  // A vttC inside any entry other than wvtt is refused.
  expect_media_check(
      [] { parse(0, box("dfxp", entry_head().add(box("vttC", bytes_t().text("WEBVTT")))), "text"); },
      "a plain text sample entry is not 'wvtt'", "orvex::stsd_parse_text", ORVEX_415);

  // stxt holds two zero-terminated strings: content encoding, then MIME format.
  auto const stxt = std::dynamic_pointer_cast<simple_text_sample_entry_t>(
      parse(0, box("stxt", entry_head().cstr("utf-8").cstr("text/plain")), "text"));
  EXPECT_EQ(stxt->content_encoding_, "utf-8");
  EXPECT_EQ(stxt->mime_format_, "text/plain");

  // Twenty-nine bytes after the header are one short of the 30 the fixed tx3g fields take.
  expect_media_check([] { parse(0, box("tx3g", entry_head().zeros(29)), "text"); }, "TextSampleEntry box: its size does not hold its fields",
                       "Invalid TextSampleEntry box", ORVEX_415);
  // Display flags, then horizontal 1 and vertical 0xFF, background colour, and box
  // top/left/bottom/right 1–4. Then the style record: chars 5 and 6, font id 7, face 8, size 9,
  // and the colour.
  bytes_t tx3g = entry_head().u32(0x20000000).u8(1).u8(0xFF).u32(0x11223344).u16(1).u16(2).u16(3).u16(4)
                     .u16(5).u16(6).u16(7).u8(8).u8(9).u32(0xAABBCCDD);
  auto const t = std::dynamic_pointer_cast<text_sample_entry_t>(parse(0, box("tx3g", tx3g), "text"));
  EXPECT_EQ(t->display_flags_, 0x20000000u);
  // The vertical justification byte is signed, so 0xFF reads as −1.
  EXPECT_EQ(t->vertical_justification_, -1);
  EXPECT_EQ(t->box_right_, 4);
  EXPECT_EQ(t->font_id_, 7);
  EXPECT_EQ(t->font_size_, 9);
  // The colour is stored in RGBA order, so its last byte, 0xDD, is the alpha.
  EXPECT_EQ(t->text_color_rgba_[3], 0xDD);
  // Written back: the same bytes, the size word left as the placeholder.
  std::vector<uint8_t> expected = box("tx3g", tx3g).v_;
  std::copy_n("AWAW", 4, expected.begin());
  EXPECT_EQ(written(*t), expected);
}

TEST(sample_entry_parse, subtitle_and_metadata_kinds) {
  // Three zero-terminated strings (namespace, schema location, auxiliary MIME types) and then a
  // mime child whose string fills content_type_.
  auto const stpp = std::dynamic_pointer_cast<xml_subtitle_sample_entry_t>(parse(
      0,
      box("stpp", entry_head().cstr("urn:ns").cstr("").cstr("image/png").add(box("mime", bytes_t().full(0, 0).cstr("application/ttml+xml")))),
      "subt"));
  EXPECT_EQ(stpp->namespace_, "urn:ns");
  EXPECT_EQ(stpp->auxiliary_mime_types_, "image/png");
  EXPECT_EQ(stpp->content_type_, "application/ttml+xml");
  // Only two strings are given, and the third runs into the end of the box, so the entry is
  // refused.
  expect_media_check([] { parse(0, box("stpp", entry_head().cstr("urn:ns").cstr("")), "subt"); },
                       "a string field runs to the end of its box without its terminating zero", "Invalid zero-terminated string", ORVEX_415);
  // A mime box with just its full-box header has no string and is refused.
  expect_media_check(
      [] { parse(0, box("stpp", entry_head().cstr("a").cstr("").cstr("").add(box("mime", bytes_t().full(0, 0)))), "subt"); },
      "mime box: its size does not hold its fields", "orvex::mime_i::mime_i", ORVEX_415);

  // Unlike stpp, metx accepts two strings (content encoding, then namespace), leaving the schema
  // location empty.
  auto const metx = std::dynamic_pointer_cast<xml_meta_data_sample_entry_t>(
      parse(0, box("metx", entry_head().cstr("").cstr("urn:x")), "meta"));
  EXPECT_EQ(metx->namespace_, "urn:x");
  EXPECT_EQ(metx->schema_location_, "");
  auto const urim = std::dynamic_pointer_cast<uri_meta_sample_entry_t>(
      parse(0, box("urim", entry_head().add(box("uri ", bytes_t().full(0, 0).cstr("urn:y")))), "meta"));
  EXPECT_EQ(urim->uri_, "urn:y");
  // A uri child is accepted only in a urim entry, so a metx holding one is refused.
  expect_media_check(
      [] { parse(0, box("metx", entry_head().cstr("").cstr("").cstr("").add(box("uri ", bytes_t().full(0, 0).cstr("u")))), "meta"); },
      "a URI metadata sample entry is not 'urim'", "orvex::stsd_parse_meta", ORVEX_415);
}

TEST(sample_entry_parse, protection_scheme_and_bitrates) {
  bytes_t const avcC_box = fixture_avcC();
  bytes_t const sinf = box("sinf", boxes({box("frma", bytes_t().text("avc1")),
                                          box("schm", bytes_t().full(0, 0).text("cbcs").u32(0x10000)),
                                          box("schi", box("tenc", bytes_t().zeros(24)))}));
  // The btrt fields are buffer size, max bitrate and avg bitrate, in that order, so 1, 2 and 3
  // land in those fields.
  auto const e = std::dynamic_pointer_cast<video_sample_entry_t>(parse(
      0, box("encv", visual_body(64, 48).add(avcC_box).add(sinf).add(box("btrt", bytes_t().u32(1).u32(2).u32(3)))),
      "vide"));
  ASSERT_EQ(e->protection_schemes_.size(), 1u);
  EXPECT_EQ(e->protection_schemes_[0].schm_.scheme_type_, fourcc("cbcs"));
  EXPECT_EQ(e->get_original_fourcc(), fourcc("avc1"));
  EXPECT_TRUE(e->avcC_);
  EXPECT_EQ(e->buffer_size_, 1u);
  EXPECT_EQ(e->max_bitrate_, 2u);
  EXPECT_EQ(e->avg_bitrate_, 3u);

  // A schm with no schi beside it is refused while the sinf is read.
  expect_media_check(
      [&] { parse(0, box("encv", visual_body(64, 48).add(box("sinf", box("frma", bytes_t().text("avc1")).add(box("schm", bytes_t().zeros(12)))))), "vide"); },
      "sinf box: a schm box needs a schi box beside it, and a schi box a schm box", "orvex::sinf_i::sinf_i", ORVEX_415);
  // Eleven bytes cannot hold the three 32-bit btrt fields.
  expect_media_check(
      [&] { parse(0, box("avc1", visual_body(64, 48).add(avcC_box).add(box("btrt", bytes_t().zeros(11)))), "vide"); },
      "btrt box: its size does not hold its fields", "orvex::btrt_i::btrt_i", ORVEX_415);
}

// ------------------------------------------------------------ configuration and queries

TEST(sample_entry_config, audio_formats) {
  audio_sample_entry_t ac3(fourcc("ac-3"));
  // fscod 0, bsid 8, bsmod 0, acmod 2, lfeon 0, bit_rate_code 14 (384 kbit/s)
  EXPECT_EQ(ac3.set_codec_private_data(fourcc("ac-3"), {0x10, 0x11, 0xC0}), 2u);
  // Bit rate code 14 gives 384 kbit/s as the average. The maximum stays 0.
  EXPECT_EQ(ac3.avg_bitrate_, 384000u);
  EXPECT_EQ(ac3.max_bitrate_, 0u);
  // AC-3 frames are 1536 samples each.
  EXPECT_EQ(ac3.get_samples_per_frame(), 1536u);
  // A dac3 must be exactly 3 bytes, so 2 bytes are refused.
  expect_media_check([&] { ac3.set_codec_private_data(fourcc("ac-3"), {0x10, 0x11}); },
                       "size == 3 && \"Invalid dac3 box\"", "orvex::dac3_t::dac3_t", ORVEX_415);
  EXPECT_EQ(ac3.codec_private_data_.size(), 3u);  // a refused setter changes nothing

  audio_sample_entry_t ec3(fourcc("ec-3"));
  // data_rate 640, one substream: fscod 0, bsid 16, acmod 2
  ec3.set_codec_private_data(fourcc("ec-3"), {0x14, 0x00, 0x20, 0x04, 0x00});
  EXPECT_EQ(ec3.avg_bitrate_, 640000u);
  // For E-AC-3 the data rate of 640 kbit/s fills both the average and the maximum.
  EXPECT_EQ(ec3.max_bitrate_, 640000u);

  audio_sample_entry_t wma(fourcc("wma "));
  // Seventeen bytes cannot hold the 18-byte WAVEFORMATEX.
  expect_error([&] { wma.set_codec_private_data(fourcc("wma "), std::vector<uint8_t>(17)); }, ORVEX_415, "wfex box: its size does not hold its fields");
  std::vector<uint8_t> wfex(18);
  // Byte 16 is cbSize. Saying 4 with no bytes after the structure runs past its end.
  wfex[16] = 4;
  expect_error([&] { wma.set_codec_private_data(fourcc("wma "), wfex); }, ORVEX_415, "wfex box: its size does not hold its fields");
  // nAvgBytesPerSec of 0xFFFFFFFF saturates instead of wrapping to 8 bits less.
  wfex[16] = 0;
  wfex[8] = wfex[9] = wfex[10] = wfex[11] = 0xFF;
  wma.set_codec_private_data(fourcc("wma "), wfex);
  EXPECT_EQ(wma.avg_bitrate_, UINT32_MAX);

  audio_sample_entry_t mp3(fourcc("mp4a"));
  mp3.set_codec_private_data(fourcc("mp4a"),
                             write_audio_specific_config(audio_specific_config_t(34, 44100, 2)));
  EXPECT_EQ(mp3.get_samples_per_frame(), 1152u);
  EXPECT_EQ(mp3.get_packet_size(), 1u);
  audio_sample_entry_t aac(fourcc("mp4a"));
  aac.set_codec_private_data(fourcc("mp4a"), {0x11, 0x90});
  // AAC-LC at 2 channels of 16 bits gives 1024 samples per frame and packets of 2·16/8 = 4 bytes.
  EXPECT_EQ(aac.get_samples_per_frame(), 1024u);
  EXPECT_EQ(aac.get_packet_size(), 4u);

  audio_sample_entry_t other(fourcc("abcd"));
  other.channel_count_ = 6;
  // A sample size of 0 is reported as 16. The packet size is then 6 channels × 2 bytes = 12.
  other.sample_size_ = 0;
  EXPECT_EQ(other.get_channel_count(), 6u);
  EXPECT_EQ(other.get_sample_size(), 16u);
  EXPECT_EQ(other.get_packet_size(), 12u);
}

TEST(sample_entry_config, dts_formats) {
  // DTSSamplingFrequency 48000, maxBitrate 1536000, avgBitrate 768000,
  // then FrameDuration 1 (1024 samples) in the top bits of byte 13.
  std::vector<uint8_t> ddts = {0x00, 0x00, 0xBB, 0x80, 0x00, 0x17, 0x70, 0x00, 0x00, 0x0B,
                               0xB8, 0x00, 0x10, 0x40, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00};
  audio_sample_entry_t dtsh(fourcc("dtsh"));
  // For dtsh, the bit rates and sample rate come straight from the ddts fields.
  dtsh.set_codec_private_data(fourcc("dtsh"), ddts);
  EXPECT_EQ(dtsh.max_bitrate_, 1536000u);
  EXPECT_EQ(dtsh.avg_bitrate_, 768000u);
  EXPECT_EQ(dtsh.get_samplerate(), 48000u);
  audio_sample_entry_t dtsl(fourcc("dtsl"));
  dtsl.set_codec_private_data(fourcc("dtsl"), ddts);
  // dtsl takes its samples per frame from the ddts FrameDuration, while dts- reports 0 for the
  // same bytes.
  EXPECT_EQ(dtsl.get_samples_per_frame(), ddts_t(ddts_i(ddts.data(), ddts.size())).get_samples_per_frame());
  audio_sample_entry_t minus(fourcc("dts-"));
  minus.set_codec_private_data(fourcc("dts-"), ddts);
  EXPECT_EQ(minus.get_samples_per_frame(), 0u);
  // Nineteen bytes are one short of the 20 a ddts needs.
  ddts.resize(19);
  expect_media_check([&] { dtsh.set_codec_private_data(fourcc("dtsh"), ddts); },
                       "size >= 20 && \"Invalid ddts box\"", "orvex::ddts_i::ddts_i", ORVEX_415);
}

TEST(sample_entry_config, video_formats) {
  video_sample_entry_t hvc1(fourcc("hvc1"));
  // For hvc1 the bytes become a parsed hvcC record rather than raw private data. The pixel aspect
  // stays at its 1:1 default.
  hvc1.set_codec_private_data(fourcc("hvc1"), {0x00, 0x01, 0x02});
  EXPECT_TRUE(hvc1.hvcC_);
  EXPECT_TRUE(hvc1.codec_private_data_.empty());
  EXPECT_EQ(hvc1.get_pixel_aspect_ratio(), frac32_t(1, 1));

  // An advanced-profile sequence header: start code, then profile 3,
  // 510x510, no display extension.
  video_sample_entry_t ovc1(fourcc("ovc1"));
  // ovc1 is stored as vc-1, with its sequence header parsed into a dvc1 record.
  ovc1.set_codec_private_data(fourcc("ovc1"), {0x00, 0x00, 0x01, 0x0F, 0xC2, 0x00, 0x0F, 0xF0, 0xFF, 0x08});
  EXPECT_EQ(ovc1.fourcc_, fourcc("vc-1"));
  EXPECT_TRUE(ovc1.dvc1_);

  video_sample_entry_t mp4v(fourcc("mp4v"));
  // A code with no record type keeps its bytes as raw private data.
  mp4v.set_codec_private_data(fourcc("mp4v"), {1, 2, 3});
  EXPECT_EQ(mp4v.codec_private_data_, (std::vector<uint8_t>{1, 2, 3}));

  video_sample_entry_t avc(fourcc("avc1"));
  // Asking an avc1 entry for its NAL length before it has an avcC record fails the check.
  expect_media_check([&] { avc.get_nal_unit_length(); }, "avcC_ && \"Missing avcC record\"",
                       "orvex::video_sample_entry_t::get_nal_unit_length");
}

TEST(sample_entry_config, aspect_ratios) {
  struct case_t {
    uint16_t width, height;
    uint32_t h_spacing, v_spacing;
    frac32_t display;
    uint32_t stretched_width, stretched_height;
  };
  // For 1920x1080 at 4:3 the ratio is 7680:3240 = 64:27 and the stretched width is 1920·4/3 =
  // 2560. At 3:4 it is 5760:4320 = 4:3, and the stretched height is 1080·4/3 = 1440.
  case_t const cases[] = {
      {1920, 1080, 4, 3, {64, 27}, 2560, 1080},
      {1920, 1080, 3, 4, {4, 3}, 1920, 1440},
      {0, 0, 4, 3, {0, 1}, 0, 0},
      {64, 48, 1, 1, {4, 3}, 64, 48},
      // Products past 32 bits (wrapped, they would give 65535:65534).
      {65535, 65534, 0xFFFFFFFF, 0xFFFFFFFE, {65534, 65533}, 0, 0},
      // Halving so uneven a ratio would empty a term (65534:0 and 0:65534).
      {65535, 1, 0xFFFFFFFF, 1, {65534, 1}, 0, 0},
      {1, 65535, 1, 0xFFFFFFFF, {1, 65534}, 0, 0},
  };
  for (case_t const& c : cases) {
    video_sample_entry_t e(fourcc("avc1"));
    e.width_ = c.width;
    e.height_ = c.height;
    e.pasp_ = frac32_t(c.h_spacing, c.v_spacing);
    frac32_t const dar = e.get_display_aspect_ratio();
    EXPECT_EQ(dar.x_, c.display.x_) << c.width << "x" << c.height;
    EXPECT_EQ(dar.y_, c.display.y_);
    // Rows with a stretched size of 0 and a non-zero width check only the display ratio. The 0x0
    // row still goes through apply_pixel_aspect_ratio and must give 0x0.
    if (c.stretched_width == 0 && c.width != 0) continue;
    uint32_t w = c.width;
    uint32_t h = c.height;
    e.apply_pixel_aspect_ratio(w, h);
    EXPECT_EQ(w, c.stretched_width);
    EXPECT_EQ(h, c.stretched_height);
  }
  // A zero hSpacing set directly on the entry is refused by both the stretch and the display-ratio
  // query.
  video_sample_entry_t zero(fourcc("avc1"));
  zero.width_ = zero.height_ = 16;
  zero.pasp_ = frac32_t(0, 1);
  uint32_t w = 16;
  uint32_t h = 16;
  EXPECT_THROW(zero.apply_pixel_aspect_ratio(w, h), orvex::exception);
  EXPECT_THROW(zero.get_display_aspect_ratio(), orvex::exception);
}
