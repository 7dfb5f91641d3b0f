// Through a real Apache at the users' log level: damaged inputs and
// references are refused with a reason that says which box or field of
// which file is wrong, the same by a GET of a file, through an origin and by
// a POST of the same bytes; and every sample description is judged before
// anything takes it for its kind.
#include "integration/mp4_bytes.hpp"
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using orvex_test::mp4_bytes::be_at;
using orvex_test::mp4_bytes::put_be;

// A file as a tree of boxes, so that an edit deep inside the movie box can
// change sizes: containers hold children after `fields` bytes of their own
// (an stsd its entry count, a sample entry its fixed fields); every other
// box is kept as its bytes.
struct box_t {
  std::string type;
  std::string fields;  // a container's bytes before its children, or a leaf's payload
  std::vector<box_t> children;
  bool container = false;

  std::string bytes() const {
    std::string payload = fields;
    for (box_t const& child : children) payload += child.bytes();
    std::string out(4, '\0');
    put_be(out, 0, 8 + payload.size(), 4);
    return out + type + payload;
  }
  box_t& child(std::string const& t, int n = 0) {
    for (box_t& c : children)
      if (c.type == t && n-- == 0) return c;
    throw std::runtime_error("no " + t + " box in " + type);
  }
  // The box at a path of types ("moov/trak/mdia").
  box_t& at(std::string const& path) {
    box_t* b = this;
    for (std::size_t from = 0; from < path.size();) {
      std::size_t const to = std::min(path.find('/', from), path.size());
      b = &b->child(path.substr(from, to - from));
      from = to + 1;
    }
    return *b;
  }
};

std::size_t fields_of(std::string const& type) {
  if (type == "stsd") return 8;
  if (type == "avc1" || type == "avc3" || type == "hvc1" || type == "hev1") return 78;
  if (type == "mp4a") return 28;
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "dinf" ||
      type == "mvex" || type == "moof" || type == "traf" || type == "edts")
    return 0;
  return std::string::npos;
}

std::vector<box_t> parse(std::string const& b, std::size_t from, std::size_t to) {
  std::vector<box_t> out;
  for (std::size_t at = from; at + 8 <= to;) {
    std::size_t const size = be_at(b, at, 4);
    box_t box;
    box.type = b.substr(at + 4, 4);
    std::size_t const fields = fields_of(box.type);
    if (fields == std::string::npos) {
      box.fields = b.substr(at + 8, size - 8);
    } else {
      box.container = true;
      box.fields = b.substr(at + 8, fields);
      box.children = parse(b, at + 8 + fields, at + size);
    }
    out.push_back(box);
    at += size;
  }
  return out;
}

// The file's top-level boxes rebuilt after `edit`; the chunk offsets follow
// a movie box that grew (the files edited have theirs before the media).
std::string edited(std::string const& file, std::function<void(std::vector<box_t>&)> const& edit) {
  std::vector<box_t> top = parse(file, 0, file.size());
  std::size_t before = 0;
  for (box_t const& b : top)
    if (b.type == "moov") before = b.bytes().size();
  edit(top);
  for (box_t& b : top) {
    if (b.type != "moov") continue;
    int64_t const delta = int64_t(b.bytes().size()) - int64_t(before);
    for (box_t& trak : b.children) {
      if (trak.type != "trak") continue;
      box_t& stbl = trak.at("mdia/minf/stbl");
      if (std::none_of(stbl.children.begin(), stbl.children.end(), [](box_t const& c) { return c.type == "stco"; }))
        continue;
      std::string& stco = stbl.child("stco").fields;
      for (std::size_t k = 0; k != be_at(stco, 4, 4); ++k)
        put_be(stco, 8 + 4 * k, uint64_t(int64_t(be_at(stco, 8 + 4 * k, 4)) + delta), 4);
    }
  }
  std::string out;
  for (box_t const& b : top) out += b.bytes();
  return out;
}

box_t& moov_of(std::vector<box_t>& top) {
  for (box_t& b : top)
    if (b.type == "moov") return b;
  throw std::runtime_error("no moov box");
}

box_t& stsd_of(std::vector<box_t>& top) { return moov_of(top).at("trak/mdia/minf/stbl/stsd"); }

// The stsd's entries replaced, its count with them.
std::function<void(std::vector<box_t>&)> with_entries(std::vector<box_t> const& entries) {
  return [entries](std::vector<box_t>& top) {
    box_t& stsd = stsd_of(top);
    stsd.children = entries;
    put_be(stsd.fields, 4, entries.size(), 4);
  };
}

std::string fixture(char const* name) { return orvex_test::read_text_file(orvex_test::served_fixture(name)); }

box_t first_entry(std::string const& file, std::string const& handler) {
  std::vector<box_t> top = parse(file, 0, file.size());
  for (box_t& trak : moov_of(top).children) {
    if (trak.type != "trak" || trak.at("mdia/hdlr").fields.substr(8, 4) != handler) continue;
    return trak.at("mdia/minf/stbl/stsd").children.at(0);
  }
  throw std::runtime_error("no " + handler + " track");
}

// The SPS of the (one) avcC followed by the bytes `tail`, its length with them.
std::string sps_followed_by(std::string const& file, std::string const& tail) {
  return edited(file, [&](std::vector<box_t>& top) {
    box_t& avc1 = stsd_of(top).child("avc1");
    std::string& avcC = avc1.child("avcC").fields;
    std::size_t const length = be_at(avcC, 6, 2);
    avcC.insert(8 + length, tail);
    put_be(avcC, 6, length + tail.size(), 2);
  });
}

std::string without_avcC(std::string const& file) {
  return edited(file, [](std::vector<box_t>& top) {
    box_t& avc1 = stsd_of(top).child("avc1");
    std::erase_if(avc1.children, [](box_t const& b) { return b.type == "avcC"; });
  });
}

// Every stsc entry naming description `index`.
std::string stsc_naming(std::string const& file, uint32_t index) {
  return edited(file, [index](std::vector<box_t>& top) {
    std::string& stsc = moov_of(top).at("trak/mdia/minf/stbl/stsc").fields;
    for (std::size_t k = 0; k != be_at(stsc, 4, 4); ++k) put_be(stsc, 8 + 12 * k + 8, index, 4);
  });
}

// The input's first box with its size field set to `size` (over 2^32: as a
// 64-bit size in place of the first 8 bytes of its payload).
std::string first_box_sized(std::string b, uint64_t size) {
  put_be(b, 0, size, 4);
  return b;
}

// A fragmented copy of the input, made once per run.
std::string const& fragmented() {
  static std::string const made = [] {
    temp_dir_t dir;
    std::string const out = dir.file("fragmented.mp4");
    if (!orvex_test::run_ffmpeg({"-i", orvex_test::served_fixture("video_only.mp4"), "-c", "copy", "-movflags",
                                 "+frag_keyframe+empty_moov+default_base_moof", out})) {
      throw std::runtime_error("ffmpeg failed");
    }
    return orvex_test::read_text_file(out);
  }();
  return made;
}

std::size_t find_top(std::string const& b, std::string const& type) {
  for (std::size_t at = 0; at + 8 <= b.size(); at += be_at(b, at, 4))
    if (b.compare(at + 4, 4, type) == 0) return at;
  throw std::runtime_error("no " + type + " box");
}

std::size_t find_inside(std::string const& b, std::size_t from, std::size_t to, std::string const& type) {
  for (std::size_t at = from; at + 8 <= to; at += be_at(b, at, 4))
    if (b.compare(at + 4, 4, type) == 0) return at;
  throw std::runtime_error("no " + type + " box");
}

// The trex's default description index set to `index`.
std::string trex_naming(std::string b, uint32_t index) {
  std::size_t const moov = find_top(b, "moov");
  std::size_t const mvex = find_inside(b, moov + 8, moov + be_at(b, moov, 4), "mvex");
  std::size_t const trex = find_inside(b, mvex + 8, mvex + be_at(b, mvex, 4), "trex");
  put_be(b, trex + 16, index, 4);
  return b;
}

// The first tfhd's default duration field turned into a description index
// of `index` (the field before it in the order, so nothing moves); the
// trex's default duration takes its value.
std::string tfhd_naming(std::string b, uint32_t index) {
  std::size_t const moov = find_top(b, "moov");
  std::size_t const mvex = find_inside(b, moov + 8, moov + be_at(b, moov, 4), "mvex");
  std::size_t const trex = find_inside(b, mvex + 8, mvex + be_at(b, mvex, 4), "trex");
  std::size_t const moof = find_top(b, "moof");
  std::size_t const traf = find_inside(b, moof + 8, moof + be_at(b, moof, 4), "traf");
  std::size_t const tfhd = find_inside(b, traf + 8, traf + be_at(b, traf, 4), "tfhd");
  uint32_t const flags = uint32_t(be_at(b, tfhd + 8, 4)) & 0xffffff;
  if (!(flags & 0x08) || (flags & 0x03)) throw std::runtime_error("tfhd without a lone default duration");
  put_be(b, trex + 20, be_at(b, tfhd + 16, 4), 4);
  put_be(b, tfhd + 9, (flags & ~0x08u) | 0x02u, 3);
  put_be(b, tfhd + 16, index, 4);
  return b;
}

struct answer_t {
  int status = 0;
  std::string reason;  // the refusal's text in the log, after its code's name
};

char const* const roads[] = {"file", "origin", "POST"};

class transcode_refusal_reasons_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    server_ = new transcode_server_t(root_->path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  std::string put(std::string const& bytes) {
    std::string const name = "m" + std::to_string(++count_) + ".mp4";
    orvex_test::write_text_file(root_->file(name), bytes);
    orvex_test::make_world_readable(root_->path_);
    return name;
  }

  answer_t ask(std::string const& pipeline, std::vector<std::string> const& extra) {
    std::size_t const before = server_->error_log().size();
    http_answer_t const a = curl(server_->url("/t/" + pipeline + ".mp4"), extra);
    answer_t answer;
    answer.status = a.status;
    std::string const log = server_->error_log().substr(before);
    std::size_t at = log.find(" returned: ");
    if (at != std::string::npos) {
      at = log.find(' ', at + 11);
      answer.reason = log.substr(at + 1, log.find('\n', at) - at - 1);
    }
    return answer;
  }

  // The input's track 1 transcoded after the reference's (its description
  // `encoder_tail` picks, ",2" for the second), by a file, an origin and
  // a POST of the input.
  std::vector<answer_t> every_road(std::string const& input, std::string const& reference,
                                   std::string const& encoder_tail = "", std::string const& filters = "") {
    std::string const in = put(input);
    std::string const encoder =
        "),(" + filters + "),encoder((" + description_token(root_->file(put(reference))) + ")" + encoder_tail + "))";
    std::vector<answer_t> answers;
    for (std::string const& source : {root_->file(in), server_->url("/" + in)})
      answers.push_back(ask("pipeline_v1(decoder((" + description_token(source) + ")" + encoder, {}));
    answers.push_back(
        ask("pipeline_v1(streaming_decoder(1" + encoder, {"--data-binary", "@" + root_->file(in)}));
    return answers;
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  int count_ = 0;
};

temp_dir_t* transcode_refusal_reasons_test::root_ = nullptr;
transcode_server_t* transcode_refusal_reasons_test::server_ = nullptr;

struct row_t {
  char const* what;
  std::string input;
  std::string reference;
  std::string encoder_tail;
  int status;
  std::vector<char const*> words;  // each in the reason (none for a 200)
  std::string filters = "";
};

void expect_rows(std::vector<answer_t> const& answers, row_t const& row) {
  for (std::size_t r = 0; r != answers.size(); ++r) {
    SCOPED_TRACE(roads[r]);
    answer_t const& a = answers[r];
    EXPECT_EQ(a.status, row.status) << a.reason;
    EXPECT_EQ(a.reason, answers[0].reason);
    for (char const* word : row.words) EXPECT_NE(a.reason.find(word), std::string::npos) << a.reason;
    // The reason is told in words, not as the check that failed.
    EXPECT_EQ(a.reason.find(".cpp"), std::string::npos) << a.reason;
    EXPECT_EQ(a.reason.find(".hpp"), std::string::npos) << a.reason;
    EXPECT_EQ(a.reason.find("parsing failed '"), std::string::npos) << a.reason;
    EXPECT_EQ(a.reason.find("box: avcC box"), std::string::npos) << a.reason;
    EXPECT_EQ(a.reason.find("not implemented"), std::string::npos) << a.reason;
    EXPECT_LE(a.reason.size(), 255u);
  }
}

TEST_F(transcode_refusal_reasons_test, every_description_is_judged_before_it_is_taken_for_its_kind) {
  std::string const video = fixture("video_only.mp4");
  // A reference of the input's picture size: an AVC output keeps it.
  std::string const reference = video;
  box_t const avc1 = first_entry(video, "vide");
  box_t const mp4a = first_entry(fixture("av_progressive.mp4"), "soun");
  box_t const ref_avc1 = first_entry(reference, "vide");
  row_t const rows[] = {
      {"input: avc1 then mp4a", edited(video, with_entries({avc1, mp4a})), reference, "", 415,
       {"input's track 1", "sample description 2", "'mp4a'", "not a visual sample entry"}},
      {"input: mp4a then avc1", edited(video, with_entries({mp4a, avc1})), reference, "", 415,
       {"the input track's handler type", "\"mp4a\"", "sample description 1"}},
      {"reference: its selected description 2 is mp4a", video,
       edited(reference, with_entries({ref_avc1, mp4a})), ",2", 415,
       {"the reference track's handler type", "\"mp4a\"", "sample description 2"}},
      {"reference: mp4a then avc1, the first selected", video,
       edited(reference, with_entries({mp4a, ref_avc1})), "", 415,
       {"the reference track's handler type", "\"mp4a\"", "sample description 1"}},
      // What must still work: a second avc1 description in the input, and
      // an mp4a beside the reference's selected avc1 that nothing uses.
      {"input: two avc1 descriptions", edited(video, with_entries({avc1, avc1})), reference, "", 200, {}},
      {"reference: avc1 selected, mp4a unused", video, edited(reference, with_entries({ref_avc1, mp4a})), "",
       200, {}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    expect_rows(every_road(row.input, row.reference, row.encoder_tail), row);
  }
}

TEST_F(transcode_refusal_reasons_test, damaged_media_is_refused_naming_the_box_and_field) {
  std::string const video = fixture("video_only.mp4");
  std::string const reference = video;
  std::string const three("\0\0\3", 3);
  row_t const rows[] = {
      {"input: a record's SPS followed by 00 00 03", sps_followed_by(video, three), reference, "", 415,
       {"input: ", "sample description 1 ('avc1')", "avcC box", "RBSP trailing bits"}},
      {"reference: a record's SPS followed by 00 00 03", video, sps_followed_by(reference, three), "", 415,
       {"reference: ", "sample description 1 ('avc1')", "avcC box", "RBSP trailing bits"}},
      {"input: avc1 without avcC", without_avcC(video), reference, "", 415,
       {"input: ", "sample description 1 ('avc1')", "no avcC box"}},
      {"reference: avc1 without avcC", video, without_avcC(reference), "", 415,
       {"reference: ", "sample description 1 ('avc1')", "no avcC box"}},
      {"input: stsc naming description 3 of 1", stsc_naming(video, 3), reference, "", 415,
       {"input: ", "sample_description_index 3", "stsd box has 1"}},
      {"input: tfhd naming description 3 of 1", tfhd_naming(fragmented(), 3), reference, "", 415,
       {"input: ", "sample_description_index 3", "stsd box has 1"}},
      {"input: trex naming description 3 of 1", trex_naming(fragmented(), 3), reference, "", 415,
       {"input: ", "sample_description_index 3", "stsd box has 1"}},
      {"reference: its sample entry type damaged to moof", video,
       edited(reference, [](std::vector<box_t>& top) { stsd_of(top).children.at(0).type = "moof"; }), "", 501,
       {"sample description 1 of the reference's track 1", "'moof'", "not a codec this engine handles"}},
      {"input: first box of size 0", first_box_sized(video, 0), reference, "", 415,
       {"input: ", "first box ('ftyp')", "size field is 0"}},
      {"input: first box of size 7", first_box_sized(video, 7), reference, "", 415,
       {"input: ", "first box", "size 7", "smaller than its 8-byte header"}},
      {"input: first box claiming 33 MiB", first_box_sized(video, 33 << 20), reference, "", 415,
       {"input: ", "first box ('ftyp')", "size 34603008", "more than the"}},
      {"input: a first box that is not ftyp", video.substr(32), reference, "", 415,
       {"input: ", "first box ('moov')", "is not an ftyp box"}},
      {"reference: a first box that is not ftyp", video, reference.substr(32), "", 415,
       {"reference: ", "first box ('moov')", "is not an ftyp box"}},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    expect_rows(every_road(row.input, row.reference, row.encoder_tail), row);
  }
}

// The input's first track's stbl with `edit` applied.
std::string stbl_edited(std::string const& file, std::function<void(box_t&)> const& edit) {
  return edited(file, [&](std::vector<box_t>& top) { edit(moov_of(top).at("trak/mdia/minf/stbl")); });
}

std::string without(std::string const& file, std::string const& type) {
  return stbl_edited(file, [&](box_t& stbl) {
    std::erase_if(stbl.children, [&](box_t const& b) { return b.type == type; });
  });
}

// The avc1's avcC payload replaced by `record`.
std::string avcC_holding(std::string const& file, std::string const& record) {
  return edited(file, [&](std::vector<box_t>& top) { stsd_of(top).child("avc1").child("avcC").fields = record; });
}

// An edts with one elst of `version` (its entry laid out as version 1's).
std::string elst_of_version(std::string const& file, uint8_t version) {
  return edited(file, [&](std::vector<box_t>& top) {
    box_t& trak = moov_of(top).child("trak");
    std::erase_if(trak.children, [](box_t const& b) { return b.type == "edts"; });
    std::string elst(4 + 4 + 20, '\0');
    elst[0] = char(version);
    put_be(elst, 4, 1, 4);
    put_be(elst, 8, 1000, 8);  // segment_duration
    put_be(elst, 16, 0, 8);    // media_time
    put_be(elst, 24, 0x00010000, 4);
    box_t edts{"edts", "", {box_t{"elst", elst, {}, false}}, true};
    trak.children.insert(trak.children.begin() + 1, edts);
  });
}

TEST_F(transcode_refusal_reasons_test, codecs_and_damaged_tables_are_refused_by_name) {
  std::string const video = fixture("video_only.mp4");
  std::string const reference = video;
  std::string const hvcC = first_entry(fixture("sample_entries/hvc1.mp4"), "vide").child("hvcC").fields;
  // A saiz naming ten million samples of 8 bytes each, beside its saio.
  std::string saiz(4 + 1 + 4, '\0');
  put_be(saiz, 4, 8, 1);
  put_be(saiz, 5, 10000000, 4);
  std::string saio(4 + 4 + 4, '\0');
  put_be(saio, 4, 1, 4);
  std::string const with_saiz = stbl_edited(video, [&](box_t& stbl) {
    stbl.children.push_back(box_t{"saiz", saiz, {}, false});
    stbl.children.push_back(box_t{"saio", saio, {}, false});
  });
  row_t const rows[] = {
      // Valid media the engine does not handle, named by its codec.
      {"input: hvc1", fixture("sample_entries/hvc1.mp4"), reference, "", 501,
       {"sample description 1 of the input's track 1 is 'hvc1': HEVC input is not decoded"}},
      {"input: hev1", fixture("sample_entries/hev1.mp4"), reference, "", 501,
       {"'hev1': HEVC input is not decoded"}},
      {"input: avc3", fixture("sample_entries/avc3.mp4"), reference, "", 501,
       {"'avc3': AVC input with parameter sets in the samples is not decoded"}},
      {"reference: hev1", video, fixture("sample_entries/hev1.mp4"), "", 501,
       {"sample description 1 of the reference's track 1 is 'hev1': HEVC references are not encoded"}},
      // Damaged media, named by its box and field.
      {"input: an avc1 whose avcC holds an HEVC record", avcC_holding(video, hvcC), reference, "", 415,
       // (The fixture's general_profile_idc byte is where an AVC record's
       // profile is.)
       {"input: sample description 1 ('avc1'): avcC box: the record is not an AVC configuration "
        "(AVCProfileIndication ",
        " names no AVC profile)"}},
      {"reference: an empty avcC", video, avcC_holding(reference, ""), "", 415,
       {"reference: sample description 1 ('avc1'): avcC box: 0 bytes: too short for its header (7 bytes at least)"}},
      {"input: stbl without stsz", without(video, "stsz"), reference, "", 415,
       {"input: stbl box has no stsz or stz2 box (the sample sizes)"}},
      {"input: stbl without stco", without(video, "stco"), reference, "", 415,
       {"input: stbl box has no stco or co64 box (the chunk offsets)"}},
      {"input: elst of version 3", elst_of_version(video, 3), reference, "", 415,
       {"input: elst box: version 3 is not known (only 0 and 1)"}},
      {"input: saiz of ten million sizes", with_saiz, reference, "", 415,
       {"input: saiz box: 10000000 sample sizes, for a track of only "}},
      // The request's mosaic, too wide for the JPEG coder: its limit named.
      {"JPEG reference: a mosaic 30 pictures wide", video, fixture("ref_jpeg_320x180.mov"), "", 400,
       {"the pictures to code as JPEG are 9600x180: the software media runtime codes JPEG pictures of at most "
        "8192 pixels a side"},
       "keyframe((0)),tile(30,1)"},
      // What must still work: an elst of version 1, and a JPEG mosaic
      // within the limit.
      {"input: elst of version 1", elst_of_version(video, 1), reference, "", 200, {}},
      {"JPEG reference: a mosaic 2 pictures wide", video, fixture("ref_jpeg_320x180.mov"), "", 200, {},
       "keyframe((0)),tile(2,1)"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    expect_rows(every_road(row.input, row.reference, row.encoder_tail, row.filters), row);
  }
}

// A local path that is not a regular file is refused as a missing one (404)
// with what it is, as the input and as the reference; a link to a regular
// file plays. (A symbolic-link loop answered 500 "Error statting file",
// /sys/kernel/notes 500 "Unable to MapViewOfFile".)
TEST_F(transcode_refusal_reasons_test, paths_that_are_not_regular_files_are_refused_by_name) {
  std::string const media = root_->file(put(fixture("video_only.mp4")));
  // A folder of its own: the suite's folder is made readable again and again,
  // which links to nothing would fail.
  temp_dir_t odd;
  orvex_test::make_world_readable(odd.path_);
  std::string const loop = odd.file("loop");
  std::string const dangling = odd.file("dangling");
  std::string const fifo = odd.file("fifo");
  std::string const link = odd.file("link.mp4");
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  ASSERT_EQ(symlink(odd.file("nothing").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink(media.c_str(), link.c_str()), 0);
  struct row_t {
    std::string path;
    char const* why;
  } const rows[] = {
      {loop, "a loop of symbolic links"},
      {dangling, "a symbolic link to a missing file"},
      {odd.path_, "a directory"},
      {fifo, "a pipe"},
      {"/dev/null", "a character device"},
      {"/dev/zero", "a character device"},
      {"/dev/fd/2", "a link through /proc to a process's own file or descriptor"},
      {"/proc/self/environ", "a file of the kernel's proc file system"},
      {"/sys/kernel/notes", "a file of the kernel's sysfs file system"},
  };
  auto pipeline = [](std::string const& input, std::string const& reference) {
    return "pipeline_v1(decoder((" + description_token(input) + ")),(),encoder((" + description_token(reference) +
           ")))";
  };
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.path);
    std::string const reason = "Can't open " + r.path + ": not a regular file (" + r.why + ")";
    for (answer_t const& a : {ask(pipeline(r.path, media), {}), ask(pipeline(media, r.path), {})}) {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.reason, reason);
    }
  }
  EXPECT_EQ(ask(pipeline(link, link), {}).status, 200);
}

// An origin's refusal is named at the users' log level by the origin's
// status and URL, without the user information or query of that URL (which
// may carry credentials or a signature), for the input and the reference;
// the result line's copy of the request's own URL shows neither the
// password nor the signature.
// (It read "ORVEX_404 ORVEX_404".)
TEST_F(transcode_refusal_reasons_test, an_origin_refusal_names_its_status_and_url) {
  std::string const media = root_->file(put(fixture("video_only.mp4")));
  std::string const gone = server_->url("/gone.mp4");
  // "%3F" stays in the description's segment; the server reads it as "?".
  std::string const signed_url =
      "http://viewer:pa55word@" + gone.substr(7) + "%3FX-Amz-Signature=s1gn&session=t0ken";
  for (bool const as_input : {true, false}) {
    SCOPED_TRACE(as_input ? "input" : "reference");
    std::string const in = description_token(as_input ? signed_url : media);
    std::string const ref = description_token(as_input ? media : signed_url);
    std::size_t const before = server_->error_log().size();
    answer_t const a = ask("pipeline_v1(decoder((" + in + ")),(),encoder((" + ref + ")))", {});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.reason.rfind("404 " + gone + " (", 0), 0u) << a.reason;
    // Every line the request logged; the result line repeats the client's
    // own URL, its password and signature masked.
    std::string log = server_->error_log().substr(before);
    std::size_t const echo = log.find("transcode_process(");
    ASSERT_NE(echo, std::string::npos) << log;
    std::string const repeated = log.substr(echo, log.find(") returned: ", echo) - echo);
    EXPECT_NE(repeated.find("viewer:***@"), std::string::npos) << repeated;
    EXPECT_NE(repeated.find("X-Amz-Signature=***"), std::string::npos) << repeated;
    for (char const* secret : {"pa55word", "s1gn"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
    log.erase(echo, repeated.size());
    for (char const* secret : {"viewer", "X-Amz", "t0ken"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

// The description ends at its closing parenthesis: text between it and
// ".mp4" is refused, not ignored.
TEST_F(transcode_refusal_reasons_test, text_after_the_description_is_refused) {
  std::string const media = description_token(root_->file(put(fixture("video_only.mp4"))));
  std::string const description = "pipeline_v1(decoder((" + media + ")),(),encoder((" + media + ")))";
  answer_t const a = ask(description + "garbage(((", {});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.reason, "nothing may follow the pipeline's closing ')': 'garbage((('");
  EXPECT_EQ(ask(description, {}).status, 200);
}

}  // namespace
