// Movie, track, fragment, index and event boxes: sizes, versions, brand
// rules and the size check, against hand-made models.
#include "mp4_writer.hpp"

#include "box_builder.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace orvex;

namespace {

// Only the compatible brands are filled in; each four-character text is read as a big-endian
// 32-bit code.
ftyp_t brands(std::initializer_list<char const*> list) {
  ftyp_t ftyp;
  for (char const* b : list) ftyp.compatible_brands_.push_back(read_32(reinterpret_cast<uint8_t const*>(b)));
  return ftyp;
}

// Writes through a size-then-write pair into a buffer of exactly that size.
template <typename Size, typename Write>
std::vector<uint8_t> written(Size size, Write write) {
  // The buffer takes its size from the size function, and the check after writing makes sure size
  // and write agree byte for byte.
  std::vector<uint8_t> out(size());
  memory_writer writer(out.data(), out.size());
  write(writer);
  EXPECT_EQ(writer.pos_, out.size());
  return out;
}

std::vector<uint8_t> moov_bytes(ftyp_t const& b, moov_t const& moov) {
  return written([&] { return moov_size(b, moov); }, [&](memory_writer& w) { moov_write(b, moov, w); });
}

std::vector<uint8_t> moof_bytes(ftyp_t const& b, moof_t const& moof) {
  return written([&] { return moof_size(b, moof); }, [&](memory_writer& w) { moof_write(b, moof, w); });
}

// The types of the children of the box at `path` below the top box.
std::vector<std::string> children(std::vector<uint8_t> const& bytes, std::initializer_list<char const*> path) {
  box_t box{bytes.data(), bytes.size()};
  for (char const* type : path) {
    // Each step moves to the first child of the given type, so a path reaches one nested box.
    box_reader const r(box);
    box = *box_reader::find(r.begin(), r.end(), read_32(reinterpret_cast<uint8_t const*>(type)));
  }
  std::vector<std::string> types;
  box_reader const r(box);
  for (auto it = r.begin(); it != r.end(); ++it) {
    box_t const child = *it;
    uint32_t const type = box_type(child);
    // A uuid box by the first half of its extended type.
    types.push_back(type == fourcc("uuid") ? "uuid:" + to_hex_string(read_32(child.get_payload_data()))
                                           : fourcc_to_string(type));
  }
  return types;
}

// A track with the optional parts every brand rule looks at.
trak_t rich_track() {
  trak_t trak(0, fourcc("vide"));
  trak.tkhd_.track_id_ = 1;
  trak.mdia_.elng_ = "en-US";
  // A kind entry, a language tag and a sample entry give the brand rules something to add or leave
  // out.
  trak.udta_.kinds_["urn:mpeg:dash:role:2011"] = "main";
  auto entry = std::make_shared<video_sample_entry_t>(fourcc("jpeg"));
  trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(entry);
  return trak;
}

moov_t rich_movie() {
  moov_t moov(0);
  // One protection system header with a 128-bit system id, no key ids and three bytes of data.
  moov.pssh_.push_back({{0x1077efecc0b24d02, 0xace33c1e52e2fb4b}, {}, {1, 2, 3}});
  moov.traks_.push_back(rich_track());
  moov.mvex_.trex_.emplace_back(1);
  return moov;
}

moof_t rich_fragment() {
  moof_t moof;
  moof.sequence_number_ = 1;
  traf_t& traf = moof.add_traf(1, 1);
  traf.base_media_decode_time_ = 1000;
  traf.trik_ = {1, 2};
  // One sample-encryption entry, along with the trick-play and tfxd/tfrf fields above, feeds the
  // fragment-level brand rules.
  traf.senc_.entries_ = {{1, 2, 3, 4, 5, 6, 7, 8}};
  traf.has_tfxd_ = true;
  traf.has_tfrf_ = true;
  traf.tfrf_ = {{1, 2}};
  traf.truns_.emplace_back(1, TRUN_SAMPLE_SIZE).append(0, 10, 0, 0);
  return moof;
}

}  // namespace

// Which optional boxes each brand adds, in the order they appear.
TEST(mp4_writer_brands, optional_boxes_by_brand) {
  using list = std::vector<std::string>;
  struct case_t {
    std::initializer_list<char const*> brands;
    list moov, mdia, udta, traf;
  };
  // With no brand the fewest boxes appear; 'iso6' adds pssh and the tfdt, saiz, saio and senc
  // boxes, 'piff' adds uuid boxes, 'ccff' adds ainf, meta and trik, 'isml' adds two uuid boxes,
  // and 'iso9' adds elng. Brands combine, as the iso6 plus piff row shows.
  case_t const cases[] = {
      {{}, {"mvhd", "trak", "mvex"}, {"mdhd", "hdlr", "minf"}, {"kind"}, {"tfhd", "trun"}},
      {{"iso6"}, {"mvhd", "pssh", "trak", "mvex"}, {"mdhd", "hdlr", "minf"}, {"kind"},
       {"tfhd", "tfdt", "trun", "saiz", "saio", "senc"}},
      {{"piff"}, {"mvhd", "uuid:D08A4F18", "trak", "mvex"}, {"mdhd", "hdlr", "minf"}, {"kind"},
       {"tfhd", "trun", "uuid:A2394F52"}},
      {{"ccff"}, {"mvhd", "ainf", "meta", "trak", "mvex"}, {"mdhd", "hdlr", "minf"}, {"kind"},
       {"tfhd", "trik", "trun"}},
      {{"isml"}, {"mvhd", "trak", "mvex"}, {"mdhd", "hdlr", "minf"}, {"kind"},
       {"tfhd", "trun", "uuid:6D1D9B05", "uuid:D4807EF2"}},
      {{"iso9"}, {"mvhd", "trak", "mvex"}, {"mdhd", "hdlr", "elng", "minf"}, {"kind"}, {"tfhd", "trun"}},
      {{"iso6", "piff"}, {"mvhd", "uuid:D08A4F18", "pssh", "trak", "mvex"}, {"mdhd", "hdlr", "minf"},
       {"kind"}, {"tfhd", "tfdt", "trun", "saiz", "saio", "senc", "uuid:A2394F52"}},
      {{"cmfc"}, {"mvhd", "trak", "mvex"}, {"mdhd", "hdlr", "minf"}, {"kind"}, {"tfhd", "trun"}},
  };
  for (case_t const& c : cases) {
    ftyp_t const b = brands(c.brands);
    std::vector<uint8_t> const moov = moov_bytes(b, rich_movie());
    EXPECT_EQ(children(moov, {}), c.moov) << c.brands.size();
    EXPECT_EQ(children(moov, {"trak", "mdia"}), c.mdia);
    EXPECT_EQ(children(moov, {"trak", "udta"}), c.udta);
    EXPECT_EQ(children(moof_bytes(b, rich_fragment()), {"traf"}), c.traf);
  }
  // Under 'f4v ' the user data holds only kinds: no udta at all.
  std::vector<uint8_t> const f4v = moov_bytes(brands({"f4v "}), rich_movie());
  EXPECT_EQ(children(f4v, {"trak"}), (list{"tkhd", "mdia"}));
  // 'ccff' adds 17 + 113 bytes after the movie header.
  EXPECT_EQ(moov_bytes(brands({"ccff"}), rich_movie()).size(),
            moov_bytes(brands({}), rich_movie()).size() + 17 + 113);
}

TEST(mp4_writer_movie, header_versions_and_languages) {
  struct case_t {
    uint64_t duration;
    uint8_t version;
    std::size_t mdhd_size;
  };
  // A duration that fits 32 bits keeps mdhd at version 0, 32 bytes; 2^32 and more need version 1,
  // 44 bytes, since three fields grow from 4 to 8 bytes.
  for (case_t c : {case_t{0xFFFFFFFF, 0, 32}, case_t{0x100000000, 1, 44}, case_t{UINT64_MAX, 1, 44}}) {
    moov_t moov(0);
    moov.traks_.push_back(rich_track());
    moov.traks_[0].mdia_.mdhd_.duration_ = c.duration;
    std::vector<uint8_t> const bytes = moov_bytes(ftyp_t(), moov);
    box_t mdia{bytes.data(), bytes.size()};
    for (char const* t : {"trak", "mdia", "mdhd"}) {
      box_reader const r(mdia);
      mdia = *box_reader::find(r.begin(), r.end(), read_32(reinterpret_cast<uint8_t const*>(t)));
    }
    EXPECT_EQ(mdia.size_, c.mdhd_size);
    EXPECT_EQ(mdia.get_payload_data()[0], c.version);
    EXPECT_EQ(mdhd_i(mdia).get_duration(), c.duration);
  }
  // Packed languages: und 0x55C4, eng 0x15C7.
  for (auto [language, packed] : {std::pair{"und", 0x55C4}, std::pair{"eng", 0x15C7}}) {
    moov_t moov(0);
    moov.traks_.push_back(rich_track());
    moov.traks_[0].mdia_.mdhd_.language_ = language;
    std::vector<uint8_t> const bytes = moov_bytes(ftyp_t(), moov);
    std::string const text(bytes.begin(), bytes.end());
    std::size_t const mdhd = text.find("mdhd");
    // find returns the type's position, so +4 moves past it, and +20 skips version, flags, two
    // times, timescale and the version 0 duration.
    EXPECT_EQ(read_16(bytes.data() + mdhd + 4 + 20), packed);
  }
}

TEST(mp4_writer_movie, sample_tables) {
  moov_t moov(0);
  moov.traks_.push_back(rich_track());
  trak_t& trak = moov.traks_[0];
  trak.edts_.edits_.push_back({100, -1, 1, 0});
  stbl_t& stbl = trak.mdia_.minf_.stbl_;
  stbl.stsz_.sample_size_ = 7;
  stbl.stsz_.sample_count_ = 2;
  stbl.stsz_.sizes_ = {1, 2};  // ignored with a constant size
  stbl.stsc_.push_back({0, 2, 1});
  // An offset past 4 GiB: the table must become co64.
  stbl.stco_.offsets_ = {0x100000010};
  stbl.subs_.entries_ = {{3, {{5, 0, 0, 0, 0}}}, {7, {{6, 0, 0, 0, 0}}}};
  std::vector<uint8_t> const bytes = moov_bytes(ftyp_t(), moov);
  std::vector<std::string> const stbl_children = children(bytes, {"trak", "mdia", "minf", "stbl"});
  // The children show the table order, with co64 in place of stco because the offset needs 64
  // bits.
  EXPECT_EQ(stbl_children, (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64", "subs"}));
  std::string const text(bytes.begin(), bytes.end());

  // A box starts 4 bytes before its type text, at its size word.
  uint8_t const* co64 = bytes.data() + text.find("co64") - 4;
  // 24 bytes: 8 for the header, 4 for version and flags, 4 for the count and 8 for the one offset.
  EXPECT_EQ(read_32(co64), 24u);
  EXPECT_EQ(read_64(co64 + 16), 0x100000010u);
  uint8_t const* stsz = bytes.data() + text.find("stsz") - 4;
  // 20 bytes means no size table follows: the constant size and the count are all that is written.
  EXPECT_EQ(read_32(stsz), 20u);
  uint8_t const* subs = bytes.data() + text.find("subs") - 4;
  // The first delta comes after the 8-byte header, version, flags and entry count; each version 0
  // entry then takes 6 bytes plus 8 for its one subsample.
  EXPECT_EQ(read_32(subs + 16), 3u);            // first delta
  EXPECT_EQ(read_32(subs + 16 + 6 + 8), 4u);    // 7 - 3
  uint8_t const* edts = bytes.data() + text.find("edts") - 4;
  // 44 bytes hold edts, elst and one 20-byte version 1 entry; the media time -1 is read back at
  // offset 32 as all ones.
  EXPECT_EQ(read_32(edts), 44u);
  EXPECT_EQ(edts[16], 1);  // elst version 1
  EXPECT_EQ(read_64(edts + 32), UINT64_MAX);
  // The sample entry's size word is patched after its header was written.
  uint8_t const* jpeg = bytes.data() + text.find("jpeg") - 4;
  // The size written for the jpeg sample entry is checked.
  EXPECT_EQ(read_32(jpeg), 86u);

  // Without sync marking an empty list still writes an (empty) stss.
  stbl.stss_all_sync_ = false;
  stbl.stco_.offsets_ = {16};
  EXPECT_EQ(children(moov_bytes(ftyp_t(), moov), {"trak", "mdia", "minf", "stbl"}),
            (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco", "stss", "subs"}));
}

TEST(mp4_writer_movie, protection_system_headers_and_data_references) {
  moov_t moov(0);
  moov.pssh_.push_back({{1, 2}, {}, std::vector<uint8_t>(5)});
  moov.pssh_.push_back({{1, 2}, {{3, 4}, {5, 6}}, std::vector<uint8_t>(5)});
  std::vector<uint8_t> const bytes = moov_bytes(brands({"iso6"}), moov);
  box_reader const r(box_t{bytes.data(), bytes.size()});
  auto it = box_reader::find(r.begin(), r.end(), fourcc("pssh"));
  // A version 0 header with no key ids is 32 bytes plus the data; two 16-byte key ids and their
  // count make it version 1 at 68.
  EXPECT_EQ((*it).size_, 32u + 5);
  EXPECT_EQ((*it).get_payload_data()[0], 0);
  ++it;
  EXPECT_EQ((*it).size_, 68u + 5);
  EXPECT_EQ((*it).get_payload_data()[0], 1);

  // An entry with no location and no name still gets a box, so that the
  // entry count matches what follows.
  moov_t refs(0);
  refs.traks_.push_back(rich_track());
  dref_t& dref = refs.traks_[0].mdia_.minf_.dref_;
  dref.table_.clear();
  data_entry_t named;
  named.flags_ = 0;
  named.name_ = "urn:x";
  data_entry_t empty;
  empty.flags_ = 0;
  // The default entry and the nameless one both come out as 'url ' boxes, and the named one as
  // 'urn '.
  dref.table_ = {data_entry_t(), named, empty};
  std::vector<uint8_t> const with_refs = moov_bytes(ftyp_t(), refs);
  std::string const text(with_refs.begin(), with_refs.end());
  uint8_t const* d = with_refs.data() + text.find("dref") - 4;
  // The count sits after the 8-byte header and 4 bytes of version and flags; the entries follow at
  // 16.
  EXPECT_EQ(read_32(d + 12), 3u);
  box_reader const entries(d + 16, read_32(d) - 16);
  std::vector<std::string> types;
  for (auto e = entries.begin(); e != entries.end(); ++e) types.push_back(fourcc_to_string(box_type(*e)));
  EXPECT_EQ(types, (std::vector<std::string>{"url ", "urn ", "url "}));
}

TEST(mp4_writer_fragment, movie_fragment_layout) {
  moof_t moof;
  moof.sequence_number_ = 7;
  traf_t& traf = moof.add_traf(1, 1);
  traf.tfhd_.flags_ |= TFHD_DEFAULT_BASE_IS_MOOF;
  traf.base_media_decode_time_ = 0;
  trun_t& trun = traf.truns_.emplace_back(1, TRUN_DATA_OFFSET | TRUN_SAMPLE_DURATION | TRUN_SAMPLE_SIZE);
  trun.append(10, 100, 0, 0);
  trun.append(10, 200, 0, 0);
  ftyp_t const iso6 = brands({"iso6"});
  std::vector<uint8_t> const bytes = moof_bytes(iso6, moof);
  // A data offset with per-sample durations and sizes for two samples, under 'iso6', gives a
  // 108-byte fragment.
  EXPECT_EQ(bytes.size(), 108u);
  moof_i const view(box_t{bytes.data(), bytes.size()});
  traf_i const t(*view.traf_);
  EXPECT_EQ((*t.tfhd_).size_, 20u);
  trun_i const run(*t.trun_);
  EXPECT_EQ(run.size(), 2u);
  EXPECT_EQ(run.get_sample_size(1), 200u);
  // Under 'iso6' the run is version 1; under 'piff' it is version 0.
  EXPECT_EQ(run.get_version(), 1);
  // Under 'piff' the same run is version 0.
  std::vector<uint8_t> const piff = moof_bytes(brands({"piff"}), moof);
  traf_i const pt(*moof_i(box_t{piff.data(), piff.size()}).traf_);
  EXPECT_EQ(trun_i(*pt.trun_).get_version(), 0);

  // No decode time under 'iso6': a 'free' box of the same size.
  traf.base_media_decode_time_ = UINT64_MAX;
  std::vector<uint8_t> const free = moof_bytes(iso6, moof);
  std::string const text(free.begin(), free.end());
  uint8_t const* f = free.data() + text.find("free") - 4;
  EXPECT_EQ(std::vector<uint8_t>(f, f + 20),
            (box("free", bytes_t().u8(1).zeros(3).u64(UINT64_MAX)).v_));

  // 'isml': fragment time 44 bytes and two references 61 bytes.
  traf.has_tfxd_ = true;
  traf.has_tfrf_ = true;
  traf.tfrf_ = {{1, 2}, {3, 4}};
  // 44 is a uuid box with a version 1 time and duration; 61 adds a count byte and two 16-byte
  // references.
  EXPECT_EQ(moof_size(brands({"isml"}), moof), moof_size(ftyp_t(), moof) + 44 + 61);

  // A run flag that carries no field makes the written count disagree.
  traf.truns_[0].flags_ |= 0x000002;
  std::vector<uint8_t> out(moof_size(ftyp_t(), moof));
  memory_writer writer(out.data(), out.size());
  expect_media_check([&] { moof_write(ftyp_t(), moof, writer); },
                       "trun_size(mp4_writer, trun) == atom_size", "orvex::trun_write");
}

TEST(mp4_writer_events, version_0_messages) {
  emsg_t emsg;
  emsg.scheme_id_uri_ = "urn:scte:scte35:2013:bin";
  emsg.value_ = "1";
  emsg.timescale_ = 1000;
  emsg.presentation_time_ = 5000;
  emsg.event_duration_ = UINT64_MAX;
  emsg.id_ = 9;
  emsg.message_data_ = {1, 2, 3};
  auto const write = [](emsg_t const& e, uint64_t base) {
    return written([&] { return emsg_size(e, 0); }, [&](memory_writer& w) { emsg_write0(e, w, base); });
  };
  std::vector<uint8_t> const at_base = write(emsg, 5000);
  // Version 0 fields start after the 12-byte full box header, the scheme URI with its NUL, and the
  // value "1" with its NUL.
  std::size_t const fields = 12 + emsg.scheme_id_uri_.size() + 1 + 2;
  EXPECT_EQ(read_32(at_base.data() + fields), 1000u);      // timescale
  EXPECT_EQ(read_32(at_base.data() + fields + 4), 0u);     // delta
  // An unknown 64-bit duration is written as the 32-bit all-ones value.
  EXPECT_EQ(read_32(at_base.data() + fields + 8), UINT32_MAX);  // unknown duration
  // The version 1 layout is four bytes longer than version 0.
  EXPECT_EQ(emsg_size(emsg, 1), emsg_size(emsg, 0) + 4);
  // Version 0 stores time as a delta from the base, so a base past the presentation time is
  // refused.
  expect_media_check([&] { write(emsg, 5001); }, "emsg.presentation_time_ >= base_media_decode_time",
                       "orvex::emsg_write0");

  // A delta beyond 32 bits goes to a smaller timescale.
  emsg.presentation_time_ = 5000000000;
  emsg.event_duration_ = 2000;
  std::vector<uint8_t> const reduced = write(emsg, 0);
  // A delta of 5000000000 ticks of 1/1000 does not fit 32 bits; at timescale 1 it is 5000000, and
  // the duration 2000 becomes 2.
  EXPECT_EQ(read_32(reduced.data() + fields), 1u);
  EXPECT_EQ(read_32(reduced.data() + fields + 4), 5000000u);
  EXPECT_EQ(read_32(reduced.data() + fields + 8), 2u);

  uint64_t delta = 5000000000;
  uint64_t duration = 2000;
  uint32_t timescale = 1000;
  reduce_emsg(delta, duration, timescale);
  EXPECT_EQ(timescale, 1u);
  // A duration that stays too long after reduction halves all three, here
  // twice (0xFFFFFFFF is still too long).
  delta = 4;
  duration = 0x1FFFFFFFFull;
  timescale = 0x80000000;
  reduce_emsg(delta, duration, timescale);
  // 0x1FFFFFFFF halves to 0xFFFFFFFF, which is still too long, then to 0x7FFFFFFF; the delta goes
  // 4, 2, 1 and the timescale 0x80000000 goes down to 0x20000000.
  EXPECT_EQ(duration, 0x7FFFFFFFu);
  EXPECT_EQ(delta, 1u);
  EXPECT_EQ(timescale, 0x20000000u);
}

TEST(mp4_writer_index, segment_index_reference_times_and_cues) {
  sidx_t sidx;
  sidx.reference_id_ = 1;
  sidx.timescale_ = 90000;
  sidx.earliest_presentation_time_ = 0x100000000;
  // referenced_size 1000, type 1; SAP: starts with SAP, type 2, delta 5
  sidx.references_.push_back({1000 << 1 | 1, 180000, 1 | 2 << 1 | 5 << 4});
  std::vector<uint8_t> const s =
      written([&] { return sidx_size(sidx); }, [&](memory_writer& w) { sidx_write(sidx, w); });
  // An earliest time past 32 bits needs version 1 and 64-bit time and offset fields: 40 bytes
  // before the reference, plus 12 for it.
  EXPECT_EQ(s.size(), 52u);
  EXPECT_EQ(s[8], 1);
  sidx_i const view(box_t{s.data(), s.size()});
  // On disk the reference type is the top bit above a 31-bit size, and the SAP word has the start
  // flag on top, the type in bits 28 to 30 and the delta below.
  EXPECT_EQ(read_32(s.data() + 40), 0x80000000u | 1000);
  EXPECT_EQ(read_32(s.data() + 48), 0x80000000u | 2u << 28 | 5);
  sidx.earliest_presentation_time_ = 10;
  // A time that fits 32 bits gives version 0, 8 bytes shorter.
  EXPECT_EQ(sidx_size(sidx), 44u);

  prft_t prft;
  prft.reference_track_id_ = 2;
  prft.ntp_timestamp_ = 3;
  prft.media_time_ = 4;
  std::vector<uint8_t> const p = written([&] { return prft_size(prft); }, [&](memory_writer& w) { prft_write(prft, w); });
  EXPECT_EQ(p, box("prft", bytes_t().full(1, 0).u32(2).u64(3).u64(4)).v_);

  vttc_t cue;
  cue.payload_ = "Hello";
  // 21 bytes: the vttc header plus a payl box of 8 bytes and "Hello".
  EXPECT_EQ(vttc_size(cue), 21u);
  cue.source_id_ = 4;
  std::vector<uint8_t> const c = written([&] { return vttc_size(cue); }, [&](memory_writer& w) { vttc_write(cue, w); });
  EXPECT_EQ(c, box("vttc", boxes({box("payl", bytes_t().text("Hello")), box("vsid", bytes_t().u32(4))})).v_);
  cue.payload_.clear();
  // A cue must carry a payload; an empty one fails when it is sized.
  expect_media_check([&] { vttc_size(cue); }, "!vttc.payload_.empty()", "orvex::vttc_size");
}

// A 'trep' read into the model and written back comes out as it went in:
// without 'cslg', with a version 0 one (negative values sign-extended) and
// with a version 1 one (a value beyond the signed 32-bit range).
TEST(mp4_writer_movie, track_extension_properties_round_trip) {
  struct {
    bytes_t trep;
    uint64_t size;
    std::optional<cslg_t> cslg;
  } const cases[] = {
      {box("trep", bytes_t().full(0, 0).u32(7)), 16, std::nullopt},
      {box("trep", bytes_t().full(0, 0).u32(7).add(box("cslg", bytes_t()
                                                                  .full(0, 0)
                                                                  .u32(static_cast<uint32_t>(-512))
                                                                  .u32(static_cast<uint32_t>(-1024))
                                                                  .u32(0x7FFFFFFF)
                                                                  .u32(0x80000000)
                                                                  .u32(3000)))),
       48, cslg_t{-512, -1024, INT32_MAX, INT32_MIN, 3000}},
      {box("trep", bytes_t().full(0, 0).u32(7).add(box("cslg", bytes_t()
                                                                  .full(1, 0)
                                                                  .u64(static_cast<uint64_t>(-512))
                                                                  .u64(0)
                                                                  .u64(1000)
                                                                  .u64(static_cast<uint64_t>(-0x80000001LL))
                                                                  .u64(0x100000000)))),
       68, cslg_t{-512, 0, 1000, -0x80000001LL, 0x100000000}},
  };
  for (auto const& c : cases) {
    // The case's bytes are parsed into the model and then written back.
    trep_t const trep(c.trep.box());
    EXPECT_EQ(trep.track_id_, 7u);
    ASSERT_EQ(trep.cslg_.has_value(), c.cslg.has_value());
    if (c.cslg) {
      EXPECT_EQ(trep.cslg_->composition_to_dts_shift_, c.cslg->composition_to_dts_shift_);
      EXPECT_EQ(trep.cslg_->least_decode_to_display_delta_, c.cslg->least_decode_to_display_delta_);
      EXPECT_EQ(trep.cslg_->greatest_decode_to_display_delta_, c.cslg->greatest_decode_to_display_delta_);
      EXPECT_EQ(trep.cslg_->composition_start_time_, c.cslg->composition_start_time_);
      EXPECT_EQ(trep.cslg_->composition_end_time_, c.cslg->composition_end_time_);
    }
    moov_t moov(0);
    moov.mvex_.trex_.emplace_back(7);
    moov.mvex_.trep_.push_back(trep);
    std::vector<uint8_t> const bytes = moov_bytes(brands({}), moov);
    ASSERT_EQ(children(bytes, {"mvex"}), (std::vector<std::string>{"trex", "trep"}));
    // The trep is the last box of the movie.
    ASSERT_GE(bytes.size(), c.size);
    // The trep is the last box written, so its bytes are the last c.size of the movie: 16 alone,
    // 48 with a 32-byte version 0 cslg, 68 with a 52-byte version 1 one.
    std::vector<uint8_t> const written_trep(bytes.end() - static_cast<std::ptrdiff_t>(c.size), bytes.end());
    EXPECT_EQ(written_trep, c.trep.v_);
  }

  // A version 1 box whose values all fit is written as version 0; other
  // property boxes are not kept.
  trep_t const narrowed(box("trep", bytes_t()
                                        .full(0, 0)
                                        .u32(2)
                                        .add(box("free", bytes_t().u32(0)))
                                        .add(box("cslg", bytes_t().full(1, 0).u64(1).u64(2).u64(3).u64(4).u64(5))))
                            .box());
  moov_t moov(0);
  moov.mvex_.trex_.emplace_back(2);
  moov.mvex_.trep_.push_back(narrowed);
  std::vector<uint8_t> const bytes = moov_bytes(brands({}), moov);
  bytes_t const expected =
      box("trep", bytes_t().full(0, 0).u32(2).add(box("cslg", bytes_t().full(0, 0).u32(1).u32(2).u32(3).u32(4).u32(5))));
  // 48 bytes: the free child is gone and the cslg is written with 32-bit fields.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 48, bytes.end()), expected.v_);
}

// A malformed 'cslg' fails the read with a check, never a read past the box.
TEST(mp4_writer_movie, malformed_track_extension_properties) {
  struct {
    bytes_t trep;
    char const* expression;
  } const cases[] = {
      {box("trep", bytes_t().full(0, 0)), "trep box: its size does not hold its fields"},
      {box("trep", bytes_t().full(0, 0).u32(1).add(box("cslg", bytes_t().u16(0)))),
       "cslg box: its size does not hold its fields"},
      {box("trep", bytes_t().full(0, 0).u32(1).add(box("cslg", bytes_t().full(2, 0).zeros(40)))),
       "cslg box: its version is not one this reader knows"},
      {box("trep", bytes_t().full(0, 0).u32(1).add(box("cslg", bytes_t().full(0, 0).zeros(16)))),
       "cslg box: its size does not hold its fields"},
      {box("trep", bytes_t().full(0, 0).u32(1).add(box("cslg", bytes_t().full(1, 0).zeros(36)))),
       "cslg box: its size does not hold its fields"},
  };
  for (auto const& c : cases) {
    expect_media_check([&] { trep_t const trep(c.trep.box()); }, c.expression, "orvex::trep_t::trep_t", ORVEX_415);
  }
  // A child that claims more than the trep holds fails in the box walk.
  bytes_t overrun = box("trep", bytes_t().full(0, 0).u32(1).u32(40).text("cslg").full(0, 0));
  EXPECT_THROW(trep_t{overrun.box()}, orvex::exception);
}
