// Damaged structure is the input's fault on both roads: ffmpeg's fragmented
// files with one box damaged, read as a GET reads a file (scanned, then the
// track loaded) and as a POSTed body is streamed, are refused with status
// 415 and the failed check's own reason, never 500.
#include "mp4_sample_source.hpp"

#include "mp4_fragment_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "output_bucket.hpp"

#include "request_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvex;
using file_t = std::vector<uint8_t>;

file_t layout(char const* name) {
  return orvex_test::temp_dir_t::read_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + name + ".mp4");
}

uint32_t get_u32(file_t const& f, uint64_t at) {
  return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}

void set_u32(file_t& f, uint64_t at, uint32_t v) {
  for (int i = 0; i != 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The offsets of every box at a path ("moov/trak/tkhd"), each with those of
// its ancestors first. ffmpeg writes 32-bit sizes only.
std::vector<std::vector<uint64_t>> find_boxes(file_t const& f, std::string const& path) {
  std::vector<std::string> names;
  std::istringstream in(path);
  for (std::string name; std::getline(in, name, '/');) names.push_back(name);
  std::vector<std::vector<uint64_t>> found;
  std::function<void(uint64_t, uint64_t, std::size_t, std::vector<uint64_t>)> walk =
      [&](uint64_t at, uint64_t end, std::size_t level, std::vector<uint64_t> chain) {
        while (at + 8 <= end) {
          uint64_t const size = get_u32(f, at);
          if (size < 8 || size > end - at) return;
          if (std::string(f.begin() + at + 4, f.begin() + at + 8) == names[level]) {
            chain.push_back(at);
            if (level + 1 == names.size()) {
              found.push_back(chain);
            } else {
              walk(at + 8, at + size, level + 1, chain);
            }
            chain.pop_back();
          }
          at += size;
        }
      };
  walk(0, f.size(), 0, {});
  return found;
}

using edit_t = std::function<void(file_t&)>;

// The edit applied to every box at the path.
edit_t at_each(std::string const& path, std::function<void(file_t&, std::vector<uint64_t> const&)> edit) {
  return [=](file_t& f) {
    auto const found = find_boxes(f, path);
    ASSERT_FALSE(found.empty()) << path;
    for (auto it = found.rbegin(); it != found.rend(); ++it) edit(f, *it);
  };
}

edit_t garble_type(std::string const& path) {
  return at_each(path, [](file_t& f, std::vector<uint64_t> const& chain) { f[chain.back() + 4] ^= 0x20; });
}

// n bytes more at the end of the box, its ancestors grown to hold them.
edit_t grow(std::string const& path, uint32_t n) {
  return at_each(path, [n](file_t& f, std::vector<uint64_t> const& chain) {
    uint64_t const end = chain.back() + get_u32(f, chain.back());
    f.insert(f.begin() + end, n, 0);
    for (uint64_t at : chain) set_u32(f, at, get_u32(f, at) + n);
  });
}

edit_t add_to_size(std::string const& path, int32_t delta) {
  return at_each(path, [delta](file_t& f, std::vector<uint64_t> const& chain) {
    set_u32(f, chain.back(), get_u32(f, chain.back()) + delta);
  });
}

edit_t set_word(std::string const& path, uint64_t offset, uint32_t value, uint32_t mask = 0xFFFFFFFF) {
  return at_each(path, [=](file_t& f, std::vector<uint64_t> const& chain) {
    uint64_t const at = chain.back() + offset;
    set_u32(f, at, (get_u32(f, at) & ~mask) | value);
  });
}

// A moof after the last fragment whose track fragment holds only another,
// and so on, 100,000 deep.
void append_nested_trafs(file_t& f) {
  uint32_t const depth = 100000;
  uint32_t const mfhd_size = 16;
  file_t moof;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i != 4; ++i) moof.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  };
  auto type = [&](char const* t) { moof.insert(moof.end(), t, t + 4); };
  u32(8 + mfhd_size + 8 * depth);
  type("moof");
  u32(mfhd_size);
  type("mfhd");
  u32(0);
  u32(99);
  for (uint32_t i = 0; i != depth; ++i) {
    u32(8 * (depth - i));
    type("traf");
  }
  f.insert(f.end(), moof.begin(), moof.end());
}

struct outcome_t {
  int status;
  std::string what;
  std::size_t samples;
};

template <typename F>
outcome_t outcome_of(F&& read) {
  try {
    return {200, "", read()};
  } catch (orvex::exception const& e) {
    return {error_code_http_status(e.code_), e.what(), 0};
  } catch (std::exception const& e) {
    return {500, e.what(), 0};
  }
}

std::size_t count_samples(sample_source_t& source) {
  std::size_t n = 0;
  while (source.read_sample()) ++n;
  return n;
}

buckets_ptr_t list_of(file_t const& bytes) {
  buckets_ptr_t list = buckets_create();
  buckets_push_back(list.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  return list;
}

// As a GET of a file reads it: the scan, then the track's samples.
outcome_t by_get(file_t const& f) {
  orvex_test::request_context_t request;
  return outcome_of([&] {
    mp4_scanner_t const scanner(request.context_, list_of(f));
    time_range_t span(0, UINT64_MAX);
    sample_source_ptr_t const source =
        create_fragment_samples_source(load_samples(request.context_, scanner, 1, url_t(), span));
    return count_samples(*source);
  });
}

// As a POSTed body is streamed.
outcome_t by_post(file_t const& f) {
  orvex_test::request_context_t request;
  return outcome_of([&] {
    sample_source_ptr_t const source = create_streaming_buckets_source(request.context_, list_of(f), 1);
    return count_samples(*source);
  });
}

// Each damage is refused by both roads: status 415 and the reason, never
// the "precondition failed" form of a check of the server's own state. The
// undamaged files load whole.
TEST(damaged_structure, is_refused_with_415_and_its_reason_by_get_and_post) {
  struct row_t {
    char const* what;
    char const* layout;
    edit_t damage;
    char const* reason;
  } const rows[] = {
      {"tkhd type", "empty_moov", garble_type("moov/trak/tkhd"), "exactly one tkhd box is needed"},
      {"tkhd type, movie's own samples", "moov_frag", garble_type("moov/trak/tkhd"), "exactly one tkhd box is needed"},
      {"mvhd type", "empty_moov", garble_type("moov/mvhd"), "exactly one mvhd box is needed"},
      {"trak types", "empty_moov", garble_type("moov/trak"), "at least one trak box is needed"},
      {"mdia type", "empty_moov", garble_type("moov/trak/mdia"), "exactly one mdia box is needed"},
      {"hdlr type", "empty_moov", garble_type("moov/trak/mdia/hdlr"), "exactly one hdlr box is needed"},
      {"mdhd type", "empty_moov", garble_type("moov/trak/mdia/mdhd"), "exactly one mdhd box is needed"},
      {"minf type", "empty_moov", garble_type("moov/trak/mdia/minf"), "exactly one minf box is needed"},
      {"dinf type", "empty_moov", garble_type("moov/trak/mdia/minf/dinf"), "exactly one dinf box is needed"},
      {"stbl type", "empty_moov", garble_type("moov/trak/mdia/minf/stbl"), "exactly one stbl box is needed"},
      {"dref type", "empty_moov", garble_type("moov/trak/mdia/minf/dinf/dref"), "exactly one dref box is needed"},
      {"stsd type", "empty_moov", garble_type("moov/trak/mdia/minf/stbl/stsd"), "exactly one stsd box is needed"},
      {"trex type", "empty_moov", garble_type("moov/mvex/trex"), "at least one trex box is needed"},
      {"mfhd type", "empty_moov", garble_type("moof/mfhd"), "exactly one mfhd box is needed"},
      {"tfhd type", "empty_moov", garble_type("moof/traf/tfhd"), "exactly one tfhd box is needed"},
      {"100,000 nested traf", "base_moof_no_trailer", append_nested_trafs, "exactly one tfhd box is needed"},
      {"2 bytes after the last child", "base_moof_no_trailer", grow("moov/trak/mdia/minf/dinf", 2),
       "a box's size field runs past the end of the box that holds it"},
      {"3 bytes after the last child", "base_moof_no_trailer", grow("moov/trak/mdia/minf/stbl", 3),
       "a box's size field runs past the end of the box that holds it"},
      {"tfdt version 2", "empty_moov", set_word("moof/traf/tfdt", 8, 0x02000000, 0xFF000000),
       "tfdt box: its version is not one this reader knows"},
      {"trun flags promise more", "empty_moov", set_word("moof/traf/trun", 8, 0x00F000), "trun box: its size does not hold its fields"},
      // The next box's header read from the wrong place.
      {"tkhd size one more", "empty_moov", add_to_size("moov/trak/tkhd", 1), " bytes past the end of the "},
      {"tkhd size one less", "empty_moov", add_to_size("moov/trak/tkhd", -1), " bytes past the end of the "},
      // It runs to the end of the stbl: the tables after it read as entries.
      {"stsd size 0", "empty_moov", set_word("moov/trak/mdia/minf/stbl/stsd", 0, 0),
       "VisualSampleEntry box: its size does not hold its fields"},
      {"ftyp not whole words", "base_moof_no_trailer", grow("ftyp", 2), "ftyp box: its size does not hold its fields"},
  };
  for (char const* name : {"empty_moov", "moov_frag", "base_moof_no_trailer"}) {
    SCOPED_TRACE(name);
    outcome_t const get = by_get(layout(name)), post = by_post(layout(name));
    EXPECT_EQ(get.status, 200) << get.what;
    EXPECT_EQ(post.status, 200) << post.what;
    EXPECT_EQ(get.samples, 50u);
    EXPECT_EQ(post.samples, 50u);
  }
  for (row_t const& r : rows) {
    SCOPED_TRACE(r.what);
    file_t damaged = layout(r.layout);
    r.damage(damaged);
    for (auto const& [road, got] : {std::pair{"GET", by_get(damaged)}, std::pair{"POST", by_post(damaged)}}) {
      SCOPED_TRACE(road);
      EXPECT_EQ(got.status, 415) << got.what;
      EXPECT_EQ(got.what.find("precondition"), std::string::npos) << got.what;
      // Told in words, never as the check's expression and source line.
      EXPECT_EQ(got.what.find("parsing failed"), std::string::npos) << got.what;
      EXPECT_EQ(got.what.find(".cpp"), std::string::npos) << got.what;
      EXPECT_NE(got.what.find(r.reason), std::string::npos) << got.what;
    }
  }
}

}  // namespace
