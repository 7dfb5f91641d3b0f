// ffmpeg's fragmented layouts damaged, cut short, or given boxes a valid
// file may hold (styp, sidx, free, padding after an mdat's samples), read as
// a GET reads a file and as a POSTed body is streamed: both give the same
// samples and warning, or both refuse the input as its fault (415). A 200
// gives every sample the input holds, or says what it left out.
#include "mp4_error.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_uri.hpp"
#include "mp4_util.hpp"
#include "output_bucket.hpp"
#include "transcode/pipeline_config.hpp"
#include "transcode/transcode_process.hpp"

#include "layout_edits.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace orvex;
using namespace orvex_test::layout_edits;

// What a request for track 1 of the bytes answers.
struct outcome_t {
  int status = 200;
  std::size_t samples = 0;
  std::string warning;  // after its label
  std::string reason;   // of a refusal
  bool operator==(outcome_t const& o) const {
    return status == o.status && (status != 200 || (samples == o.samples && warning == o.warning));
  }
};

std::ostream& operator<<(std::ostream& out, outcome_t const& o) {
  return out << o.status << " samples=" << o.samples << " warning=\"" << o.warning << "\" " << o.reason;
}

outcome_t outcome_of(orvex_test::request_context_t& request, std::function<sample_source_ptr_t()> const& open) {
  outcome_t o;
  try {
    sample_source_ptr_t const source = open();
    while (source->read_sample()) ++o.samples;
  } catch (exception const& e) {
    o.status = e.code_ == ORVEX_415 ? 415 : 500;
    o.reason = e.what();
  }
  // What a load said it left out, after its label.
  for (std::string const& line : request.take_lines()) {
    if (line.find("left out") == std::string::npos) continue;
    std::size_t const at = line.find(": ");
    if (at != std::string::npos) o.warning += line.substr(at + 2);
  }
  return o;
}

// By GET of a file and by POST: the two must agree; the GET's is returned.
outcome_t get_and_post(bytes_v const& bytes) {
  orvex_test::temp_dir_t const dir;
  std::string const path = dir.file("input.mp4");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
  orvex_test::request_context_t get_request;
  outcome_t const get = outcome_of(get_request, [&] {
    source_config_t config;
    config.url_ = create_url_from_path(path);
    config.track_id_ = 1;
    return open_sample_source(get_request.context_, config);
  });
  orvex_test::request_context_t post_request;
  outcome_t const post = outcome_of(post_request, [&] {
    buckets_ptr_t list = buckets_create();
    buckets_push_back(list.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
    return create_streaming_buckets_source(post_request.context_, std::move(list), 1);
  });
  EXPECT_EQ(get, post) << "GET against POST";
  return get;
}

struct row_t {
  char const* name;
  char const* layout;
  std::function<bytes_v(bytes_v const&)> change;
  int status;
  std::size_t samples;  // of a 200: ten a fragment
  bool warned;
};

void expect_rows(std::vector<row_t> const& rows) {
  for (row_t const& row : rows) {
    SCOPED_TRACE(std::string(row.layout) + ": " + row.name);
    outcome_t const o = get_and_post(row.change(layout(row.layout)));
    EXPECT_EQ(o.status, row.status) << o;
    if (row.status == 200) {
      EXPECT_EQ(o.samples, row.samples) << o;
      EXPECT_EQ(!o.warning.empty(), row.warned) << o;
    }
  }
}

}  // namespace

// Valid files that hold more than fragments: every sample, no warning. A
// styp before a fragment that an mfra lists is not refused (415), and
// padding after an mdat's samples drops none of the fragments after it.
TEST(load_damage, boxes_a_valid_file_may_hold_between_fragments_keep_every_sample) {
  std::vector<row_t> rows;
  for (char const* name : {"base_moof", "base_moof_no_trailer", "cmaf", "dash_no_trailer"}) {
    rows.push_back({"styp before fragment 4", name, with_styp, 200, 50, false});
    rows.push_back({"mdat padded after its samples", name, padded, 200, 50, false});
    rows.push_back({"free box before fragment 4", name, [](bytes_v const& b) { return with_free(b, 16); }, 200, 50,
                    false});
  }
  rows.push_back({"whole", "cmaf_sidx", [](bytes_v const& b) { return b; }, 200, 50, false});
  expect_rows(rows);
}

// A moof that lost a part (its type, its traf, its trun), media data that
// no moof names, a box where the walk finds none (a sidx zeroed, a free
// box's size made 9): 415 by GET and POST, not 40 or 20 of 50 samples
// without a warning.
TEST(load_damage, a_damaged_fragment_is_refused_not_skipped) {
  std::vector<row_t> rows;
  for (char const* name : {"base_moof", "base_moof_no_trailer", "cmaf"}) {
    for (char const* type : {"moof", "traf", "trun"}) {
      rows.push_back({type, name, [type](bytes_v const& b) { return garbled_in_moof3(b, type); }, 415, 0, false});
    }
    rows.push_back({"free box of size 9", name, [](bytes_v const& b) { return with_free(b, 9); }, 415, 0, false});
  }
  rows.push_back({"sidx zeroed", "dash_no_trailer", [](bytes_v b) {
                    top_box_t const sidx = nth(b, "sidx", 4);
                    std::fill_n(b.begin() + sidx.at, sidx.size, 0);
                    return b;
                  }, 415, 0, false});
  expect_rows(rows);
}

// An index that disagrees with the fragments (one duplicated, one dropped)
// is damage; an index that lists fragments past the end of a cut file is
// what a cut looks like: the whole fragments and the warning, by GET and
// POST alike, also for a file with one sidx before its fragments.
TEST(load_damage, an_index_tells_a_cut_from_a_damaged_file) {
  std::vector<row_t> rows{
      {"fragment 3 duplicated", "cmaf_sidx", duplicated, 415, 0, false},
      {"fragment 3 dropped", "cmaf_sidx", dropped, 415, 0, false},
      {"fragment 3 duplicated", "base_moof", duplicated, 415, 0, false},
      {"fragment 3 dropped", "base_moof", dropped, 415, 0, false},
      // Without an index, its decode time going back shows it.
      {"fragment 3 duplicated", "base_moof_no_trailer", duplicated, 415, 0, false},
      {"mfra's type garbled", "base_moof",
       [](bytes_v b) {
         b[nth(b, "mfra", 0).at + 7] = 'X';
         return b;
       },
       415, 0, false},
      {"mfra's size 4 too large", "base_moof",
       [](bytes_v b) {
         top_box_t const mfra = nth(b, "mfra", 0);
         put_u32(b, mfra.at, mfra.size + 4);
         return b;
       },
       415, 0, false},
      {"free box 4 MiB too large before fragment 4, mfra after", "base_moof",
       [](bytes_v const& b) { return with_free(b, 16 + (4 << 20)); }, 415, 0, false},
      {"cut after fragment 1", "cmaf_sidx", [](bytes_v const& b) { return cut_at(b, nth(b, "moof", 1).at + 50); },
       200, 10, true},
      {"cut inside fragment 4's mdat", "cmaf_sidx",
       [](bytes_v const& b) { return cut_at(b, nth(b, "mdat", 3).at + 100); }, 200, 30, true},
      {"cut inside fragment 4's moof", "base_moof", [](bytes_v const& b) { return cut_at(b, moof4(b) + 100); }, 200,
       30, true},
  };
  expect_rows(rows);
}

// What a box may claim is judged by what arrived, the same both roads: a
// size made huge before fragment 4 (a box of unknown contents, which a cut
// leaves out) gives the whole fragments and the warning, by POST too, not a
// refusal from its header alone. A moof's huge size with whole boxes after
// its own is damage.
TEST(load_damage, a_huge_size_is_judged_by_the_bytes_that_arrived) {
  std::vector<row_t> rows{
      // What it claims holds fragments 4 and 5 whole: its size is damaged.
      {"free box 2 GiB", "base_moof_no_trailer", [](bytes_v const& b) { return with_free(b, 0x7FFFFFFF); }, 415, 0,
       false},
      // After the last fragment it holds nothing of the recording.
      {"free box 2 GiB after the last fragment", "base_moof_no_trailer",
       [](bytes_v b) {
         bytes_v const free = box("free", 8);
         b.insert(b.end(), free.begin(), free.end());
         put_u32(b, b.size() - 16, 0x7FFFFFFF);
         return b;
       },
       200, 50, true},
      {"moof size bit 30", "base_moof_no_trailer",
       [](bytes_v b) {
         b[moof4(b)] |= 0x40;
         return b;
       },
       415, 0, false},
  };
  expect_rows(rows);
}

// A tfhd that states its base data offset, with trun data offsets that
// count from it: honoured as it stands (a base of 0 with offsets in the
// file plays, not refused as if only the moof's position were a base); a
// base that places the samples outside the input is refused. ffmpeg's
// default layout states the moof's position.
TEST(load_damage, a_stated_base_data_offset_is_honoured) {
  expect_rows({
      {"base 0, offsets in the file", "base_moof_no_trailer", [](bytes_v const& b) { return with_stated_base(b, 0); },
       200, 50, false},
      {"base past the end", "base_moof_no_trailer",
       [](bytes_v const& b) { return with_stated_base(b, uint64_t{1} << 40); }, 415, 0, false},
      {"base past the end in fragment 3 only", "base_moof_no_trailer",
       [](bytes_v const& b) {
         bytes_v out = with_stated_base(b, 0);
         std::size_t const at = tfhd_field(out, traf_of(out, 2, 1).tfhd, 0x01);
         put_u32(out, at, 1);  // 2^32 added
         return out;
       },
       415, 0, false},
      {"the moof's position stated", "empty_moov_no_trailer", [](bytes_v const& b) { return b; }, 200, 50, false},
      {"the moof's position stated, mfra", "empty_moov", [](bytes_v const& b) { return b; }, 200, 50, false},
  });
}

// Times a sample cannot have: a duration of 2^31 or more (a negative one
// written unsigned), durations that run a fragment far past the next one's
// start, or a composition offset that presents a sample before time 0: 415
// by GET and POST alike, refused at the load before they reach the encoder
// (500). A negative offset that keeps the sample after 0 still plays.
TEST(load_damage, damaged_sample_times_are_refused_alike) {
  auto const duration = [](uint32_t d) { return [d](bytes_v const& b) { return with_duration(b, 2, 1, d); }; };
  auto const cto = [](std::size_t moof, uint32_t c) { return [moof, c](bytes_v const& b) { return with_cto(b, moof, 1, c); }; };
  expect_rows({
      {"duration 0xFFFFFFFF in fragment 3", "base_moof_no_trailer", duration(0xFFFFFFFF), 415, 0, false},
      {"duration 0x80000000 in fragment 3", "cmaf", duration(0x80000000), 415, 0, false},
      // Fragment 4 then starts long before fragment 3 ends.
      {"duration 0x7FFFFFFF in fragment 3", "base_moof_no_trailer", duration(0x7FFFFFFF), 415, 0, false},
      // Fragment 1 comes with a stream's first chunk: the next must follow
      // it as in a whole file, by POST too.
      {"duration 0x7FFFFFFF in fragment 1", "base_moof_no_trailer",
       [](bytes_v const& b) { return with_duration(b, 0, 1, 0x7FFFFFFF); }, 415, 0, false},
      {"composition offset 0x80000000 in fragment 3", "base_moof", cto(2, 0x80000000), 415, 0, false},
      {"composition offset 0x80000000 in fragment 3", "base_moof_no_trailer", cto(2, 0x80000000), 415, 0, false},
      {"composition offset -1 at time 0", "base_moof_no_trailer", cto(0, 0xFFFFFFFF), 415, 0, false},
      {"composition offset -512 in fragment 3", "base_moof_no_trailer", cto(2, uint32_t(-512)), 200, 50, false},
      // Decode times that stand still: every sample of a fragment at one
      // time (not 200 with the pictures given made-up times).
      {"durations 0 in fragment 3", "base_moof_no_trailer", duration(0), 415, 0, false},
      {"durations 0 in fragment 1", "cmaf", [](bytes_v const& b) { return with_duration(b, 0, 1, 0); }, 415, 0, false},
  });
}

// A fragment whose traf names a track the movie lacks is damage, not a
// track fragment lost without a word (40 of 50); one whose samples of the
// track are all empty (which no picture comes of) is said in a warning.
TEST(load_damage, a_fragment_is_never_lost_silently) {
  expect_rows({
      {"video traf of fragment 3 names track 7", "base_moof_no_trailer",
       [](bytes_v const& b) { return with_track_id(b, 2, 1, 7); }, 415, 0, false},
      {"audio traf of fragment 3 names track 9", "cmaf", [](bytes_v const& b) { return with_track_id(b, 2, 2, 9); },
       415, 0, false},
      {"video samples of fragment 3 empty", "base_moof_no_trailer",
       [](bytes_v const& b) { return with_empty_samples(b, 2, 1); }, 200, 50, true},
      {"video samples of fragment 3 empty, mfra", "cmaf", [](bytes_v const& b) { return with_empty_samples(b, 2, 1); },
       200, 50, true},
      {"audio samples of fragment 3 empty", "base_moof_no_trailer",
       [](bytes_v const& b) { return with_empty_samples(b, 2, 2); }, 200, 50, false},
  });
}

// A box that claims the bytes to the input's end or past it while whole
// fragments lie within that claim has a damaged size, not a recording cut
// off inside it: 415 by GET and POST, index or none, not the fragments
// before it with the cut warning, nor by POST without a word.
TEST(load_damage, a_box_that_claims_whole_fragments_is_refused) {
  std::vector<row_t> rows;
  for (char const* name : {"base_moof", "base_moof_no_trailer", "cmaf", "dash_no_trailer"}) {
    rows.push_back({"box of size 0 before fragment 4", name, with_box_to_the_end, 415, 0, false});
  }
  for (char const* name : {"base_moof_no_trailer", "empty_moov_no_trailer"}) {
    rows.push_back({"fragment 3's mdat padded, 4 MiB too large", name,
                    [](bytes_v const& b) { return mdat3_too_large(padded(b)); }, 415, 0, false});
    rows.push_back({"styp before fragment 4, fragment 3's mdat 4 MiB too large", name,
                    [](bytes_v const& b) { return mdat3_too_large(with_styp(b)); }, 415, 0, false});
  }
  // What must still play: such a box after the last fragment, or a
  // recording cut inside fragment 3's padding.
  rows.push_back({"box of size 0 after the last fragment", "base_moof_no_trailer",
                  [](bytes_v b) {
                    bytes_v const free = box("free", 64);
                    b.insert(b.end(), free.begin(), free.end());
                    put_u32(b, b.size() - 72, 0);
                    return b;
                  },
                  200, 50, false});
  rows.push_back({"cut inside fragment 3's padding", "base_moof_no_trailer",
                  [](bytes_v const& b) {
                    bytes_v const p = padded(b);
                    return cut_at(p, nth(p, "moof", 3).at - 1000);
                  },
                  200, 30, true});
  expect_rows(rows);
}
