// Recordings cut off at every kind of place, and damaged ones, through a real
// Apache: a GET of the bytes (from a file, over HTTP with and without Range,
// in a data URL) and a POST of the same bytes answer alike, with the frames
// of every whole fragment; a box whose size is damaged is refused.
#include "integration/send_first_client.hpp"
#include "integration/transcode_server.hpp"
#include "layout_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

std::string fixture(std::string const& name) { return orvex_test::served_fixture(name); }

std::string layout(std::string const& name) {
  return orvex_test::read_text_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + name + ".mp4");
}

std::string base64(std::string const& bytes) {
  static char const digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

struct box_t {
  std::string type;
  size_t at;
  size_t size;
};

// The top-level boxes of a whole file.
std::vector<box_t> boxes_of(std::string const& file) {
  std::vector<box_t> boxes;
  for (size_t at = 0; file.size() - at >= 8;) {
    size_t size = 0;
    for (size_t i = 0; i != 4; ++i) size = size << 8 | uint8_t(file[at + i]);
    boxes.push_back({file.substr(at + 4, 4), at, size});
    at += size;
  }
  return boxes;
}

// The answer to one request: its status, the video frames of a 200 and the
// warning the server logged.
struct answer_t {
  int status = 0;
  std::string frames;
  std::string warning;
  std::string log;  // what the server logged, for the failure messages
  // A refusal's text differs by path (the scanner refuses some inputs a
  // stream loads to no sample); a 200's frames and warning must not.
  bool operator==(answer_t const& other) const {
    return status == other.status && frames == other.frames && (status != 200 || warning == other.warning);
  }
};

std::ostream& operator<<(std::ostream& out, answer_t const& a) {
  return out << a.status << " frames=" << a.frames << " warning=\"" << a.warning << "\"\n" << a.log;
}

class transcode_cut_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    server_ = new transcode_server_t(root_->path_);
  }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  std::string description(std::string const& input) const {
    std::string const decoder = input.empty() ? "streaming_decoder(1)" : "decoder((" + description_token(input) + "))";
    return "pipeline_v1(" + decoder + ",(resize(160,96)),encoder((" + description_token(fixture("ref_avc_160x96.mp4")) +
           ")))";
  }

  // One request; `input` empty POSTs `body`.
  answer_t ask(std::string const& input, std::string const& body = {}) {
    std::string const name = "c" + std::to_string(++count_);
    std::vector<std::string> extra;
    if (input.empty()) {
      orvex_test::write_text_file(out_.file(name + ".in"), body);
      extra = {"-T", out_.file(name + ".in"), "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    }
    std::size_t const log_before = server_->error_log().size();
    http_answer_t const a = curl(server_->url("/t/" + description(input) + ".mp4"), extra);
    return judged(name, a.status, a.body, log_before);
  }

  // A POST of `body` by a client that sends it whole before it reads, as
  // browsers do.
  answer_t ask_sending_first(std::string const& body) {
    std::string const name = "c" + std::to_string(++count_);
    std::size_t const log_before = server_->error_log().size();
    orvex_test::send_first_answer_t const a = orvex_test::send_first_http1(
        server_->apache_.port(), false, orvex_test::raw_request_t("/t/" + description("") + ".mp4", body));
    EXPECT_TRUE(a.body_sent);
    // The answer's body: chunked, or (the request closes its connection)
    // ended by the close.
    std::size_t const head_end = a.body.find("\r\n\r\n");
    std::string const head = a.body.substr(0, head_end);
    std::string const content =
        head.find("Transfer-Encoding: chunked") != std::string::npos ? orvex_test::dechunked_body(a.body)
        : head_end == std::string::npos                              ? std::string()
                                                                     : a.body.substr(head_end + 4);
    return judged(name, a.status, content, log_before);
  }

  // An answer's status, the frames ffprobe counts in a 200's body, and the
  // cut warning logged since `log_before`.
  answer_t judged(std::string const& name, int status, std::string const& body, std::size_t log_before) {
    answer_t answer;
    answer.status = status;
    if (status == 200) {
      std::string const output = out_.file(name + ".mp4");
      orvex_test::write_text_file(output, body);
      last_body_ = output;
      auto const s = orvex_test::ffprobe_sections(output, "stream", "nb_read_packets", {"-count_packets"});
      if (s.size() == 1) answer.frames = s[0].at("nb_read_packets");
    }
    std::string const log = server_->error_log().substr(log_before);
    answer.log = log;
    std::string const key = "incomplete fragment left out: ";
    std::size_t const at = log.find(key);
    if (at != std::string::npos) answer.warning = log.substr(at + key.size(), log.find('\n', at) - at - key.size());
    if (log.find(key, at + 1) != std::string::npos && at != std::string::npos) answer.warning += " (twice)";
    return answer;
  }

  // The bytes by GET, `kind` choosing how they are reached, and by POST:
  // the two answers must agree; the GET's is returned.
  answer_t get_and_post(std::string const& bytes, int kind) {
    std::string const name = "in" + std::to_string(++count_) + ".mp4";
    orvex_test::write_text_file(root_->file(name), bytes);
    orvex_test::make_world_readable(root_->path_);
    answer_t get;
    switch (kind % 4) {
      case 0: get = ask(root_->file(name)); break;
      case 1: get = ask(server_->url("/" + name)); break;
      case 2: {
        orvex_test::virtual_http_server_t no_ranges(bytes.size(), {{0, bytes}}, false);
        get = ask(no_ranges.url("/" + name));
        break;
      }
      default:
        // A data URL travels in the request line, which Apache bounds.
        get = ask(bytes.size() <= 4096 ? "data:video/mp4;base64," + base64(bytes) : root_->file(name));
        break;
    }
    answer_t const post = ask("", bytes);
    EXPECT_EQ(get, post) << "by GET and by POST, " << (char const*[]){"file", "http", "http without Range", "data URL"}[kind % 4];
    return get;
  }

  void every_cut_point_answers_the_same_by_get_and_post(std::string const& layout_name);

  static temp_dir_t* root_;
  static transcode_server_t* server_;
  temp_dir_t out_;
  int count_ = 0;
  std::string last_body_;  // the file of the last 200's body
};

temp_dir_t* transcode_cut_test::root_ = nullptr;
transcode_server_t* transcode_cut_test::server_ = nullptr;

}  // namespace

// ffmpeg's layouts cut at every kind of place: inside the ftyp, the movie
// box, a sidx, a moof (its header too), an mdat (its header too), right
// after each, at a fragment's end, inside a trailing mfra, and inside and at
// the end of a progressive file's media data. Every answer by GET equals
// the POST's; a fragmented recording gives the movie box's frames and those
// of every fragment whose data arrived whole, and answers 415 when that is
// none.
void transcode_cut_test::every_cut_point_answers_the_same_by_get_and_post(std::string const& name) {
  int kind = 0;
  std::string const file = layout(name);
  std::vector<box_t> const boxes = boxes_of(file);
  bool const progressive = name.rfind("progressive", 0) == 0;
  // Inside and at the end of the boxes up to the first fragment's, and of
  // the last two (the last fragment's mdat, a trailing mfra); inside and
  // right after the headers of the first moof and mdat, one byte past the
  // movie box and its own media data; the second fragment's end.
  std::vector<size_t> cuts;
  bool fragment_seen = false;
  for (std::size_t i = 0; i != boxes.size(); ++i) {
    box_t const& b = boxes[i];
    bool const first_fragment = !fragment_seen && (b.type == "moof" || b.type == "mdat");
    bool const tail = i + 2 >= boxes.size();
    if (b.type == "moof" && fragment_seen) {
      if (i + 1 < boxes.size()) cuts.push_back(boxes[i + 1].at + boxes[i + 1].size);
      while (i + 3 < boxes.size()) ++i;  // on to the last two
      continue;
    }
    if (b.type == "mdat" && i != 0 && boxes[i - 1].type == "moof") fragment_seen = true;
    cuts.insert(cuts.end(), {b.at + b.size / 2, b.at + b.size});
    if (first_fragment) cuts.insert(cuts.end(), {b.at + 4, b.at + 8});
    if ((b.type == "moov" || b.type == "mdat") && !first_fragment && !tail) cuts.push_back(b.at + b.size + 1);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t const cut : cuts) {
    if (cut > file.size()) continue;
    SCOPED_TRACE(name + " cut at " + std::to_string(cut) + " of " + std::to_string(file.size()));
    // The frames expected: ten per fragment whose mdat arrived whole, and
    // the movie box's ten when its own media data did.
    int frames = 0;
    bool refused = false;
    for (std::size_t i = 0; i != boxes.size(); ++i) {
      box_t const& b = boxes[i];
      bool const whole = b.at + b.size <= cut;
      if (b.type == "ftyp" || b.type == "moov") refused = refused || !whole;
      if (b.type != "mdat") continue;
      bool const fragment = i != 0 && boxes[i - 1].type == "moof";
      if (whole) frames += fragment ? 10 : progressive ? 50 : 10;
      if (!fragment && !whole) refused = true;  // the movie box's own data cut
    }
    answer_t const a = get_and_post(file.substr(0, cut), kind++);
    if (refused || frames == 0) {
      EXPECT_EQ(a.status, 415) << a;
    } else {
      EXPECT_EQ(a.status, 200) << a;
      EXPECT_EQ(a.frames, std::to_string(frames)) << a;
    }
  }
}

TEST_F(transcode_cut_test, cut_points_of_an_empty_movie_box_and_its_mfra) {
  every_cut_point_answers_the_same_by_get_and_post("empty_moov");
}
TEST_F(transcode_cut_test, cut_points_of_data_offsets_from_the_moof) {
  every_cut_point_answers_the_same_by_get_and_post("base_moof_no_trailer");
}
TEST_F(transcode_cut_test, cut_points_of_samples_in_the_movie_box) {
  every_cut_point_answers_the_same_by_get_and_post("moov_frag");
}
TEST_F(transcode_cut_test, cut_points_of_samples_in_the_movie_box_without_mfra) {
  every_cut_point_answers_the_same_by_get_and_post("moov_frag_no_trailer");
}
TEST_F(transcode_cut_test, cut_points_of_a_sidx_before_every_fragment) {
  every_cut_point_answers_the_same_by_get_and_post("dash");
}
TEST_F(transcode_cut_test, cut_points_of_a_sidx_before_every_fragment_without_mfra) {
  every_cut_point_answers_the_same_by_get_and_post("dash_no_trailer");
}
TEST_F(transcode_cut_test, cut_points_of_cmaf) {
  every_cut_point_answers_the_same_by_get_and_post("cmaf");
}
TEST_F(transcode_cut_test, cut_points_of_a_progressive_file_with_its_movie_box_last) {
  every_cut_point_answers_the_same_by_get_and_post("progressive");
}
TEST_F(transcode_cut_test, cut_points_of_a_progressive_file_with_its_movie_box_first) {
  every_cut_point_answers_the_same_by_get_and_post("progressive_faststart");
}

// A recording whose third moof or mdat has bit 30 of its size set is
// damaged, not cut off: 415 by GET and POST, with and without its mfra,
// where a recording cut inside that fragment gives the two whole ones.
TEST_F(transcode_cut_test, a_damaged_size_in_the_middle_is_refused) {
  for (char const* name : {"base_moof", "base_moof_no_trailer", "empty_moov"}) {
    std::string const file = layout(name);
    std::vector<box_t> boxes = boxes_of(file);
    std::vector<box_t> moofs;
    std::copy_if(boxes.begin(), boxes.end(), std::back_inserter(moofs), [](box_t const& b) { return b.type == "moof"; });
    ASSERT_EQ(moofs.size(), 5u);
    for (std::size_t const offset : {moofs[2].at, moofs[2].at + moofs[2].size}) {
      SCOPED_TRACE(std::string(name) + " damaged at " + std::to_string(offset));
      std::string damaged = file;
      damaged[offset] = char(uint8_t(damaged[offset]) | 0x40);
      for (int kind : {0, 1, 2}) EXPECT_EQ(get_and_post(damaged, kind).status, 415);
    }
    answer_t const cut = get_and_post(file.substr(0, moofs[2].at + moofs[2].size + 20), 0);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.frames, "20");
    EXPECT_EQ(cut.warning, std::to_string(moofs[2].size + 20) + " bytes at offset " + std::to_string(moofs[2].at));
  }
}

// A cut box after the last whole fragment (an mdat header claiming 1000
// bytes with 10 there, a free box) leaves every whole fragment in, by GET
// and POST.
TEST_F(transcode_cut_test, a_box_cut_after_the_last_fragment_keeps_every_fragment) {
  std::string const file = layout("base_moof_no_trailer");
  std::string const mdat = std::string("\0\0\x03\xe8mdat", 8) + std::string(2, 'x');
  std::string const free = std::string("\0\0\0\x40" "free", 8) + std::string(10, 'x');
  for (std::string const& tail : {mdat, free}) {
    answer_t const a = get_and_post(file + tail, 0);
    EXPECT_EQ(a, (answer_t{200, "50", std::to_string(tail.size()) + " bytes at offset " + std::to_string(file.size()), {}}));
  }
}

// Media that hold no sample of the track answer 415 by GET and POST, for
// video and audio alike, never a decoder's precondition (500): an
// empty movie box followed by a box of size 0, by 1 GiB of zero bytes (a
// sparse file), or after a 100 MB mfra (sparse too). The large ones stay
// cheap: their zeros are neither read whole nor held.
TEST_F(transcode_cut_test, media_without_samples_answer_415) {
  std::string const file = layout("empty_moov");
  std::vector<box_t> const boxes = boxes_of(file);
  std::string const head = file.substr(0, boxes[2].at);  // ftyp and the empty movie box
  std::string const ftyp = file.substr(0, boxes[1].at);
  std::string const moov = file.substr(boxes[1].at, boxes[2].at - boxes[1].at);
  orvex_test::write_text_file(root_->file("size0.mp4"), head + std::string("\0\0\0\0mdat", 8) + "abc");
  // Sparse: the zeros take no disk.
  orvex_test::write_text_file(root_->file("zeros.mp4"), head);
  std::filesystem::resize_file(root_->file("zeros.mp4"), head.size() + (uint64_t{1} << 30));
  // By POST the server stops at the box limit (32 MiB): a body a little
  // over it shows that, without the client sending 1 GiB.
  orvex_test::write_text_file(root_->file("zeros_post.mp4"), head);
  std::filesystem::resize_file(root_->file("zeros_post.mp4"), head.size() + (uint64_t{33} << 20));
  uint64_t const mfra_size = 100'000'000;
  std::string mfra_header = "\0\0\0\0mfra";
  for (int i = 0; i != 4; ++i) mfra_header[i] = char(mfra_size >> (24 - 8 * i));
  orvex_test::write_text_file(root_->file("mfra_first.mp4"), ftyp + mfra_header);
  std::filesystem::resize_file(root_->file("mfra_first.mp4"), ftyp.size() + mfra_size);
  {
    std::ofstream out(root_->file("mfra_first.mp4"), std::ios::binary | std::ios::app);
    out << moov;
  }
  orvex_test::make_world_readable(root_->path_);
  for (char const* name : {"size0.mp4", "zeros.mp4", "mfra_first.mp4"}) {
    SCOPED_TRACE(name);
    for (std::string const track : {"1", "2"}) {
      std::string const reference = fixture(track == "1" ? "ref_avc_160x96.mp4" : "sample_entries/mp4a.mp4");
      std::string const filters = track == "1" ? "resize(160,96)" : "";
      uint64_t const read_before = server_->bytes_read();
      http_answer_t const get = curl(server_->url("/t/pipeline_v1(decoder((" + description_token(root_->file(name)) +
                                                  "," + track + ")),(" + filters + "),encoder((" +
                                                  description_token(reference) + "))).mp4"));
      uint64_t const read = server_->bytes_read() - read_before;
      std::string const body = root_->file(std::string(name) == "zeros.mp4" ? "zeros_post.mp4" : name);
      http_answer_t const post = curl(server_->url("/t/pipeline_v1(streaming_decoder(" + track + "),(" + filters +
                                                   "),encoder((" + description_token(reference) + "))).mp4"),
                                      {"-T", body, "-X", "POST", "-H", "Transfer-Encoding: chunked"});
      EXPECT_EQ(get.status, 415) << server_->error_log().substr(server_->error_log().size() - 600);
      EXPECT_EQ(post.status, 415) << server_->error_log().substr(server_->error_log().size() - 600);
      // Counted, not timed: reading the zeros whole costs well under a
      // second on an idle machine, and many on a busy one.
      EXPECT_LT(read, uint64_t{16} << 20);
      std::printf("[ figure ] %s, track %s: the server read %llu bytes\n", name, track.c_str(),
                  static_cast<unsigned long long>(read));
    }
  }
}

// The inputs of the rules that tell damage from a cut and from valid boxes
// between fragments, each by GET (a file, over HTTP with Range) and by
// POST: the same status, frames and warning on every road. A damaged file
// gives no fewer frames without a warning, a valid one no cut warning, and
// the roads agree on a cut file with one index before its fragments, a
// huge size and a damaged mfra.
TEST_F(transcode_cut_test, damaged_cut_and_valid_inputs_answer_alike_on_every_road) {
  namespace e = orvex_test::layout_edits;
  using edit_t = std::function<e::bytes_v(e::bytes_v const&)>;
  edit_t const free16 = [](e::bytes_v const& b) { return e::with_free(b, 16); };
  struct row_t {
    char const* name;
    char const* layout;
    edit_t edit;
    int status;
    char const* frames;  // of a 200
    bool warned;
  } const rows[] = {
      {"styp before fragment 4, mfra", "base_moof", e::with_styp, 200, "50", false},
      {"mdat padded after its samples, mfra", "cmaf", e::padded, 200, "50", false},
      {"free box before fragment 4", "dash_no_trailer", free16, 200, "50", false},
      {"moof's type garbled", "base_moof_no_trailer", [](e::bytes_v const& b) { return e::garbled_in_moof3(b, "moof"); },
       415, "", false},
      {"trun's type garbled, mfra", "cmaf", [](e::bytes_v const& b) { return e::garbled_in_moof3(b, "trun"); }, 415,
       "", false},
      {"fragment 3 duplicated", "cmaf_sidx", e::duplicated, 415, "", false},
      {"cut after fragment 1", "cmaf_sidx", [](e::bytes_v const& b) { return e::cut_at(b, e::nth(b, "moof", 1).at + 50); },
       200, "10", true},
      {"free box 4 MiB too large, mfra after", "base_moof",
       [](e::bytes_v const& b) { return e::with_free(b, 16 + (4 << 20)); }, 415, "", false},
      {"mfra's type garbled", "base_moof",
       [](e::bytes_v b) {
         b[e::nth(b, "mfra", 0).at + 7] = 'X';
         return b;
       },
       415, "", false},
      // It claims fragments 4 and 5, whole: its size is damaged.
      {"free box of 2 GiB before fragment 4", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_free(b, 0x7FFFFFFF); }, 415, "", false},
  };
  for (row_t const& row : rows) {
    e::bytes_v const edited = row.edit(e::layout(row.layout));
    std::string const bytes(edited.begin(), edited.end());
    for (int kind : {0, 1}) {
      SCOPED_TRACE(std::string(row.layout) + ": " + row.name + (kind ? ", over HTTP" : ", from a file"));
      answer_t const a = get_and_post(bytes, kind);
      EXPECT_EQ(a.status, row.status) << a;
      if (kind == 0) {
        EXPECT_EQ(ask_sending_first(bytes), a) << "by a client that sends its body first";
      }
      if (row.status != 200) continue;
      EXPECT_EQ(a.frames, row.frames) << a;
      EXPECT_EQ(!a.warning.empty(), row.warned) << a;
    }
  }
}

// What the loader reads of fragments, through Apache by GET (file, HTTP)
// and POST (curl, and a client that sends first): a stated base data offset
// of 0 plays every picture; damaged sample times, a traf of a track the
// movie lacks, a box that claims whole fragments are 415 with their reason
// in the log; a fragment of empty samples gives no picture and a warning.
TEST_F(transcode_cut_test, loader_rules_answer_alike_on_every_road) {
  namespace e = orvex_test::layout_edits;
  using edit_t = std::function<e::bytes_v(e::bytes_v const&)>;
  struct row_t {
    char const* name;
    char const* layout;
    edit_t edit;
    int status;
    char const* frames;  // of a 200
    char const* logged;  // the reason, or a 200's warning
  } const rows[] = {
      {"stated base 0, offsets in the file", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_stated_base(b, 0); }, 200, "50", ""},
      {"stated base past the end", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_stated_base(b, uint64_t{1} << 40); }, 415, "",
       "Sample data beyond the end of the input"},
      {"durations 0xFFFFFFFF in fragment 3", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_duration(b, 2, 1, 0xFFFFFFFF); }, 415, "",
       "has a duration of 4294967295, out of range"},
      {"durations 0x7FFFFFFF in fragment 1", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_duration(b, 0, 1, 0x7FFFFFFF); }, 415, "", "damaged"},
      {"composition offset 0x80000000 in fragment 3, mfra", "base_moof",
       [](e::bytes_v const& b) { return e::with_cto(b, 2, 1, 0x80000000); }, 415, "",
       "has a composition offset of -2147483648, which presents it before time 0"},
      {"composition offset -512 in fragment 3 (after time 0)", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_cto(b, 2, 1, uint32_t(-512)); }, 200, "50", ""},
      {"traf of fragment 3 names track 7", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_track_id(b, 2, 1, 7); }, 415, "", "names track 7, which the movie lacks"},
      {"video samples of fragment 3 empty", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::with_empty_samples(b, 2, 1); }, 200, "40",
       "its 10 samples of track 1 are empty, nothing of them is presented (left out)"},
      {"box of size 0 before fragment 4, mfra", "base_moof", e::with_box_to_the_end, 415, "",
       "claims the bytes to the end of the input, but a moof box starts inside it"},
      {"fragment 3's mdat padded, 4 MiB too large", "base_moof_no_trailer",
       [](e::bytes_v const& b) { return e::mdat3_too_large(e::padded(b)); }, 415, "",
       "claims the bytes to the end of the input, but a moof box starts inside it"},
  };
  for (row_t const& row : rows) {
    e::bytes_v const edited = row.edit(e::layout(row.layout));
    std::string const bytes(edited.begin(), edited.end());
    for (int kind : {0, 1}) {
      SCOPED_TRACE(std::string(row.layout) + ": " + row.name + (kind ? ", over HTTP" : ", from a file"));
      answer_t const a = get_and_post(bytes, kind);
      EXPECT_EQ(a.status, row.status) << a;
      EXPECT_NE(a.log.find(row.logged), std::string::npos) << a;
      if (kind == 0) {
        EXPECT_EQ(ask_sending_first(bytes), a) << "by a client that sends its body first";
      }
      if (row.status == 200) {
        EXPECT_EQ(a.frames, row.frames) << a;
      }
    }
  }
}

// A required box whose type is garbled (the track header here) is damage:
// 415 with the check's reason by GET and POST, not 500 with a
// precondition text.
TEST_F(transcode_cut_test, a_garbled_track_header_is_refused_with_its_reason) {
  std::string file = layout("empty_moov");
  std::size_t const tkhd = file.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  file[tkhd] = 'T';
  for (answer_t const& a : {get_and_post(file, 0), get_and_post(file, 1), ask("", file)}) {
    EXPECT_EQ(a.status, 415) << a;
    EXPECT_NE(a.log.find("input: trak box: exactly one tkhd box is needed"), std::string::npos) << a;
    EXPECT_EQ(a.log.find("precondition failed"), std::string::npos) << a;
  }
}

namespace {

// Ten fragments of 25 pictures of noise (about 2 MB each), each led by a
// styp as a packager writes them: damage a few MiB into the middle leaves
// whole fragments after it. Made once per run of the test binary.
std::string const& long_recording() {
  static std::string const made = [] {
    temp_dir_t dir;
    std::string const out = dir.file("long.mp4");
    EXPECT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=320x240:rate=25,geq=random(1)*255:128:128",
                                        "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "5", "-g", "25",
                                        "-movflags", "frag_keyframe+empty_moov+default_base_moof+dash", out}));
    // Its sidx boxes, one before each moof, become styp boxes of the same
    // size; no index at its end holds a cut against the fragments.
    std::string file = orvex_test::read_text_file(out);
    for (box_t const& b : boxes_of(file)) {
      if (b.type == "sidx") file.replace(b.at + 4, 4, "styp");
      if (b.type == "mfra") file.resize(b.at);
    }
    return file;
  }();
  return made;
}

}  // namespace

// A styp in the middle of a long recording whose size runs past whole
// fragments after it (into them, to the input's end, or by 2^30) is
// damage, by a file, an origin and a POST alike: the answer begun with the
// fragments before it ends early with the reason in the log, never a clean
// answer with fewer pictures; the same recording cut inside that fragment
// answers a clean 200 with the whole fragments and the warning.
TEST_F(transcode_cut_test, damage_in_the_middle_of_a_long_recording_ends_the_answer_on_every_road) {
  std::string const& file = long_recording();
  std::vector<box_t> styps;
  for (box_t const& b : boxes_of(file)) {
    if (b.type == "styp") styps.push_back(b);
  }
  ASSERT_EQ(styps.size(), 10u);
  box_t const& third = styps[6];
  ASSERT_GT(file.size() - third.at, std::size_t{5} << 20);
  struct row_t {
    char const* name;
    uint32_t size;  // of the third styp
  } const rows[] = {
      {"4 MiB too far", uint32_t(third.size + (4 << 20))},
      {"to the input's end", uint32_t(file.size() - third.at)},
      {"bit 30 set", uint32_t(third.size | (1u << 30))},
  };
  auto const put = [](std::string& b, std::size_t at, uint32_t v) {
    for (int i = 0; i != 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
  };
  for (row_t const& row : rows) {
    std::string damaged = file;
    put(damaged, third.at, row.size);
    std::string const name = "long" + std::to_string(++count_) + ".mp4";
    orvex_test::write_text_file(root_->file(name), damaged);
    orvex_test::make_world_readable(root_->path_);
    std::vector<std::string> const body = {"-T", root_->file(name), "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    for (int road : {0, 1, 2}) {
      char const* const roads[] = {", from a file", ", from an origin", ", by POST"};
      SCOPED_TRACE(std::string(row.name) + roads[road]);
      std::size_t const log_before = server_->error_log().size();
      http_answer_t const a =
          road == 2 ? curl(server_->url("/t/" + description("") + ".mp4"), body)
                    : curl(server_->url("/t/" + description(road == 0 ? root_->file(name) : server_->url("/" + name)) + ".mp4"));
      std::string const log = server_->error_log().substr(log_before);
      // Begun, then ended early: curl sees the transfer cut short.
      EXPECT_EQ(a.status, 200) << log;
      EXPECT_NE(a.curl_status, 0) << log;
      EXPECT_NE(log.find("styp box at offset " + std::to_string(third.at)), std::string::npos) << log;
      EXPECT_NE(log.find("forcing protocol error"), std::string::npos) << log;
      EXPECT_EQ(log.find("incomplete fragment left out"), std::string::npos) << log;
    }
  }
  answer_t const cut = get_and_post(file.substr(0, third.at + third.size + 1000), 0);
  EXPECT_EQ(cut.status, 200) << cut;
  EXPECT_EQ(cut.frames, "150") << cut;
  EXPECT_EQ(cut.warning, std::to_string(third.size + 1000) + " bytes at offset " + std::to_string(third.at)) << cut;
}

// Media data in the middle of the long recording whose size runs past
// their fragment's samples over the whole fragments after it, into the
// last one's media data, where no box follows its claim as none follows a
// recording cut off, and a free box after them whose size runs so: damage
// by a file, an origin and a POST alike, the answer begun with the
// fragments before it ended with the reason, never a clean answer with the
// last fragments' pictures left out. A free box before the fragments whose
// size ends where the eighth one starts is refused before any answer.
TEST_F(transcode_cut_test, a_box_whose_size_runs_over_whole_fragments_is_damage_on_every_road) {
  std::string const& file = long_recording();
  std::vector<box_t> mdats;
  std::vector<box_t> styps;
  std::size_t movie_end = 0;
  for (box_t const& b : boxes_of(file)) {
    if (b.type == "mdat") mdats.push_back(b);
    if (b.type == "styp") styps.push_back(b);
    if (b.type == "moov") movie_end = b.at + b.size;
  }
  ASSERT_EQ(mdats.size(), 10u);
  ASSERT_EQ(styps.size(), 10u);
  box_t const& seventh = mdats[6];
  std::size_t const into_the_last = mdats[9].at + mdats[9].size / 2;
  auto const put = [](std::string& b, std::size_t at, uint64_t v) {
    for (int i = 0; i != 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
  };
  std::string media_data = file;
  put(media_data, seventh.at, into_the_last - seventh.at);
  // A free box of 16 bytes after the seventh fragment's media data.
  std::size_t const free_at = seventh.at + seventh.size;
  std::string free_space = file;
  std::string const free_box = std::string("\0\0\0\x10" "free", 8) + std::string(8, '\0');
  free_space.insert(free_at, free_box);
  put(free_space, free_at, into_the_last + free_box.size() - free_at);
  std::string before_the_fragments = file;
  before_the_fragments.insert(movie_end, free_box);
  put(before_the_fragments, movie_end, styps[7].at + free_box.size() - movie_end);
  struct row_t {
    std::string bytes;
    std::string named;
    bool begun;  // the answer began with the fragments before the damage
  } const rows[] = {
      {media_data, "mdat box at offset " + std::to_string(seventh.at), true},
      {free_space, "free box at offset " + std::to_string(free_at), true},
      {before_the_fragments, "free box at offset " + std::to_string(movie_end), false},
  };
  for (row_t const& row : rows) {
    std::string const name = "over" + std::to_string(++count_) + ".mp4";
    orvex_test::write_text_file(root_->file(name), row.bytes);
    orvex_test::make_world_readable(root_->path_);
    std::vector<std::string> const body = {"-T", root_->file(name), "-X", "POST", "-H", "Transfer-Encoding: chunked"};
    for (std::string const& input : {root_->file(name), server_->url("/" + name), std::string()}) {
      SCOPED_TRACE(row.named + (input.empty() ? ", POST" : ", " + input));
      std::size_t const log_before = server_->error_log().size();
      http_answer_t const a = input.empty() ? curl(server_->url("/t/" + description("") + ".mp4"), body)
                                            : curl(server_->url("/t/" + description(input) + ".mp4"));
      std::string const log = server_->error_log().substr(log_before);
      EXPECT_EQ(a.status, row.begun ? 200 : 415) << log;
      if (row.begun) {
        EXPECT_NE(a.curl_status, 0) << log;
      }
      // Which rule meets the damage first depends on the bytes where the
      // claim ends (x264's output differs with the cores it runs on): the
      // box named, or the bytes after its claim that hold no box.
      bool const refused = log.find(row.named + " runs past the boxes after it") != std::string::npos ||
                           log.find("a box size before it is damaged") != std::string::npos;
      EXPECT_TRUE(refused) << log;
      EXPECT_EQ(log.find("incomplete fragment left out"), std::string::npos) << log;
    }
  }
}

namespace {

// ffmpeg's decode of an answer, picture by picture.
std::string pictures_of(std::string const& answer) {
  orvex_test::command_result_t const decoded =
      orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", answer, "-f", "framemd5", "-"});
  return decoded.status == 0 ? decoded.output : "no pictures: " + decoded.output;
}

}  // namespace

// Media data past the 32 MiB a stream holds in memory, from ffmpeg (4 s of
// noise in one fragment, a long GOP; the same remuxed as a plain file with
// its movie box first) and from GStreamer's mp4mux (one 10 s fragment): a
// GET from a file, from an origin with and without Range, and a POST all
// play every picture, the pictures of the GET from a file. A body that ends
// inside the media data is judged alike on every road.
TEST_F(transcode_cut_test, a_fragment_past_32_mib_plays_on_every_road) {
  temp_dir_t made;
  std::string const ffmpeg = made.file("ffmpeg.mp4");
  ASSERT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=640x480:rate=25,geq=random(1)*255:128:128",
                                      "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "0", "-g", "250",
                                      "-movflags", "frag_keyframe+empty_moov+default_base_moof", ffmpeg}));
  std::string const plain = made.file("faststart.mp4");
  ASSERT_TRUE(orvex_test::run_ffmpeg({"-i", ffmpeg, "-c", "copy", "-movflags", "+faststart", plain}));
  std::string const gst = made.file("mp4mux.mp4");
  ASSERT_EQ(orvex_test::run_command({"gst-launch-1.0", "-q", "-e", "videotestsrc", "pattern=snow", "num-buffers=100", "!",
                                     "video/x-raw,format=I420,width=640,height=480,framerate=25/1", "!", "x264enc",
                                     "pass=quant", "quantizer=1", "speed-preset=ultrafast", "key-int-max=250", "!", "h264parse", "!",
                                     "mp4mux", "fragment-duration=10000", "!", "filesink", "location=" + gst})
                .status,
            0);
  for (std::string const& made_file : {ffmpeg, plain, gst}) {
    std::string const file = orvex_test::read_text_file(made_file);
    std::vector<box_t> const boxes = boxes_of(file);
    auto const mdat = std::find_if(boxes.begin(), boxes.end(), [](box_t const& b) { return b.type == "mdat"; });
    ASSERT_NE(mdat, boxes.end());
    ASSERT_GT(mdat->size, std::size_t{32} << 20);
    std::string const name = "large" + std::to_string(++count_) + ".mp4";
    orvex_test::write_text_file(root_->file(name), file);
    orvex_test::make_world_readable(root_->path_);
    answer_t const by_file = ask(root_->file(name));
    ASSERT_EQ(by_file.status, 200) << by_file;
    EXPECT_EQ(by_file.frames, "100") << by_file;
    std::string const pictures = pictures_of(last_body_);
    orvex_test::virtual_http_server_t no_ranges(file.size(), {{0, file}}, false);
    struct road_t {
      char const* what;
      std::string input;  // empty: a POST
    };
    for (road_t const& road : {road_t{"an origin", server_->url("/" + name)},
                               road_t{"an origin without Range", no_ranges.url("/" + name)}, road_t{"POST", ""}}) {
      SCOPED_TRACE(made_file + " by " + road.what);
      answer_t const a = road.input.empty() ? ask("", file) : ask(road.input);
      ASSERT_EQ(a.status, 200) << a;
      EXPECT_EQ(pictures_of(last_body_), pictures);
    }
    SCOPED_TRACE(made_file + " cut inside its media data");
    get_and_post(file.substr(0, mdat->at + mdat->size / 2), 2);
  }
}

// The disk a POST's media data may take at once is the server's setting: a
// body whose media data pass it answers 413, the reason in the log at
// Apache's default level; within it the same body plays, its spool in the
// temporary folder the environment names (or the next one the server may
// write, where that folder is missing), and nothing is left there.
TEST_F(transcode_cut_test, the_disk_a_posted_fragment_takes_is_bounded_by_the_servers_setting) {
  temp_dir_t made;
  std::string const input = made.file("noise.mp4");
  ASSERT_TRUE(orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=320x240:rate=25,geq=random(1)*255:128:128",
                                      "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "0", "-movflags",
                                      "frag_keyframe+empty_moov+default_base_moof", input}));
  std::string const file = orvex_test::read_text_file(input);
  std::vector<box_t> const boxes = boxes_of(file);
  auto const mdat = std::find_if(boxes.begin(), boxes.end(), [](box_t const& b) { return b.type == "mdat"; });
  ASSERT_NE(mdat, boxes.end());
  ASSERT_GT(mdat->size, std::size_t{5} << 20);  // past the 4 MiB held in memory
  temp_dir_t spool;
  orvex_test::make_world_readable(spool.path_);
  std::filesystem::permissions(spool.path_, std::filesystem::perms::all);
  struct case_t {
    std::string tmpdir;
    std::string limit;
    int status;
  };
  std::string const limit = std::to_string(mdat->size / 2);
  for (case_t const& c : {case_t{spool.path_, limit, 413}, case_t{spool.path_, "", 200},
                          case_t{spool.path_ + "/missing", "", 200}}) {
    SCOPED_TRACE("TMPDIR=" + c.tmpdir + " limit " + c.limit);
    std::vector<std::string> environment = {"TMPDIR=" + c.tmpdir};
    if (!c.limit.empty()) environment.push_back("QUELLAR_TRANSCODE_INPUT_SPOOL_LIMIT=" + c.limit);
    transcode_server_t const server(root_->path_, {}, environment, orvex_test::default_log_level);
    orvex_test::write_text_file(out_.file("body.mp4"), file);
    http_answer_t const a = curl(server.url("/t/" + description("") + ".mp4"),
                                 {"-T", out_.file("body.mp4"), "-X", "POST", "-H", "Transfer-Encoding: chunked"});
    EXPECT_EQ(a.status, c.status) << server.error_log();
    if (c.status == 413) {
      EXPECT_NE(server.error_log().find("mdat box: its media data pass the " + c.limit +
                                        " bytes a streamed input may hold on disk"),
                std::string::npos)
          << server.error_log();
    }
    EXPECT_TRUE(std::filesystem::is_empty(spool.path_));
  }
}
