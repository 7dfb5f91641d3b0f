// A movie box's table loaded a page of records at a time hands out the
// samples its whole load hands out (times, bytes, composition offsets, sync
// flags, the edits it presents), over the whole track and from a seek, for
// files of ffmpeg and of GStreamer's mp4mux; a table damaged in a later
// page is refused by the load itself, before a sample is handed out.
#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_scanner.hpp"
#include "mp4_uri.hpp"
#include "output_bucket.hpp"
#include "output_bucket_url.hpp"

#include "http_test_servers.hpp"
#include "independent_readers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvex;
using orvex_test::request_context_t;
using orvex_test::run_command;
using orvex_test::temp_dir_t;

struct handed_t {
  uint64_t dts;
  uint32_t duration;
  int32_t cto;
  uint32_t flags;
  uint32_t description;
  std::string bytes;
  std::vector<uint32_t> subsample_sizes;  // empty: no list
  std::string aux;
  bool operator==(handed_t const&) const = default;
};

struct read_t {
  int code = 0;  // the refusal's, 0 for none
  std::string reason;
  bool refused_by_load = false;  // before a source existed
  std::vector<handed_t> samples;
  std::vector<std::size_t> pages;  // the records each page held
  std::vector<std::pair<int64_t, uint64_t>> edits;  // as presented
  std::set<void const*> lists;  // the distinct sub-sample lists handed out
};

std::string flat(buckets_t* list) {
  buckets_ptr_t const data = buckets_clone(list);
  uint64_t const size = buckets_size(data.get());
  uint8_t const* const p = size != 0 ? buckets_flatten(data.get(), 0, size) : nullptr;
  return std::string(reinterpret_cast<char const*>(p), size);
}

// `path`: a local file, or an http: URL.
paged_table_t load(request_context_t& request, std::string const& path, uint32_t track, std::size_t page,
                   table_watch_t watch = {}) {
  url_t const url = path.starts_with("http:") ? url_t(path) : create_url_from_path(path);
  auto scanner = std::make_unique<mp4_scanner_t const>(request.context_,
                                                       buckets_file_create(request.context_, url, 0, UINT64_MAX));
  return load_samples_paged(request.context_, std::move(scanner), track, url, page, std::move(watch));
}

// Track `track` of the file loaded with pages of `page` records, read
// through its source (from a seek to `begin` when given).
read_t read(std::string const& path, uint32_t track, std::size_t page, optional<uint64_t> begin = {}) {
  request_context_t request;
  read_t r;
  sample_source_ptr_t source;
  try {
    paged_table_t table = load(request, path, track, page);
    for (edts_t::edit_t const& e : table.first_.trak_.edts_.edits_) r.edits.emplace_back(e.media_time_, e.segment_duration_);
    if (!table.rest_) {
      r.pages.push_back(table.first_.fragment_samples_.size());
      source = create_fragment_samples_source(std::move(table.first_));
    } else {
      source = create_paged_samples_source(request.context_, std::move(table));
    }
  } catch (exception const& e) {
    r.code = e.code_;
    r.reason = e.what();
    r.refused_by_load = true;
    return r;
  }
  try {
    if (begin) source = create_seeking_source(request.context_, std::move(source), *begin,
                                              std::make_shared<optional<uint64_t>>());
    uint64_t dts = source->get_base_media_decode_time();
    while (optional<full_sample_t> const sample = source->read_sample()) {
      std::vector<uint32_t> subsample_sizes;
      if (sample->subsamples_) {
        r.lists.insert(&*sample->subsamples_);
        for (subs_t::subsample_t const& sub : *sample->subsamples_) subsample_sizes.push_back(sub.size_);
      }
      r.samples.push_back({dts, sample->duration_, sample->cto_, sample->flags_, sample->sample_description_index_,
                           flat(sample->data_.get()), std::move(subsample_sizes), flat(sample->aux_data_.get())});
      dts += sample->duration_;
    }
  } catch (exception const& e) {
    r.code = e.code_;
    r.reason = e.what();
  }
  return r;
}

// The pages a paged load holds, each page's records counted.
std::vector<std::size_t> page_sizes(std::string const& path, uint32_t track, std::size_t page) {
  request_context_t request;
  paged_table_t table = load(request, path, track, page);
  std::vector<std::size_t> sizes{table.first_.fragment_samples_.size()};
  while (table.rest_ && !table.rest_->done()) sizes.push_back(table.rest_->next(request.context_).size());
  return sizes;
}

// The media: ffmpeg's H.264 with B pictures and AAC (each track with an
// edit list: the pictures' delay, the encoder's priming), and mp4mux's.
struct media_t {
  temp_dir_t dir;
  std::string ffmpeg = dir.file("ffmpeg.mp4");
  std::string mp4mux = dir.file("mp4mux.mp4");
  media_t() {
    EXPECT_EQ(run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                           "-t", "4", "-c:v", "libx264", "-bf", "2", "-g", "12", "-c:a", "aac", ffmpeg})
                  .status,
              0);
    EXPECT_EQ(run_command({"gst-launch-1.0", "-q", "-e", "mp4mux", "name=m", "!", "filesink", "location=" + mp4mux,
                           "videotestsrc", "num-buffers=100", "!", "video/x-raw,width=64,height=48,framerate=25/1",
                           "!", "x264enc", "bframes=2", "key-int-max=12", "!", "h264parse", "!", "m.",
                           "audiotestsrc", "num-buffers=40", "samplesperbuffer=1024", "!",
                           "audio/x-raw,rate=8000,channels=1", "!", "voaacenc", "!", "aacparse", "!", "m."})
                  .status,
              0);
  }
};

media_t const& media() {
  static media_t const m;
  return m;
}

}  // namespace

// Every track of both muxers' files, in pages of a few records: the samples
// and presented edits of the whole load, each page within its size; and
// ffmpeg's movie box followed by fragments (frag_keyframe), whose pages of
// the movie box come before the fragments'.
TEST(load_moov_pages, pages_hand_out_what_the_whole_table_does) {
  std::string const moov_frag = std::string(ORVEX_FRAGMENT_LAYOUTS_DIR) + "/moov_frag.mp4";
  for (std::string const& path : {media().ffmpeg, media().mp4mux, moov_frag}) {
    for (uint32_t const track : {1u, 2u}) {
      read_t const whole = read(path, track, SIZE_MAX);
      ASSERT_EQ(whole.code, 0) << whole.reason;
      std::size_t const n = whole.samples.size();
      ASSERT_GT(n, path == moov_frag ? 20u : 30u);
      ASSERT_EQ(whole.pages, std::vector<std::size_t>{n});
      for (std::size_t const page : {std::size_t{1}, std::size_t{7}, n - 1, n}) {
        SCOPED_TRACE(path + ", track " + std::to_string(track) + ", pages of " + std::to_string(page));
        read_t const paged = read(path, track, page);
        ASSERT_EQ(paged.code, 0) << paged.reason;
        EXPECT_EQ(paged.samples, whole.samples);
        EXPECT_EQ(paged.edits, whole.edits);
        // (A page of fragments holds one fragment more.)
        if (path == moov_frag) continue;
        std::vector<std::size_t> const sizes = page_sizes(path, track, page);
        EXPECT_EQ(sizes.size(), (n + page - 1) / page);
        for (std::size_t const size : sizes) EXPECT_LE(size, page);
      }
    }
  }
}

// A watch given to the load sees every record of the track once, in decode
// order, before the load returns (so before anything is handed out),
// however the movie box's table and the fragments after it are paged.
TEST(load_moov_pages, a_watch_sees_every_record_once_in_order_during_the_load) {
  std::string const moov_frag = std::string(ORVEX_FRAGMENT_LAYOUTS_DIR) + "/moov_frag.mp4";
  for (std::string const& path : {media().ffmpeg, moov_frag}) {
    for (uint32_t const track : {1u, 2u}) {
      read_t const whole = read(path, track, SIZE_MAX);
      ASSERT_EQ(whole.code, 0) << whole.reason;
      std::vector<std::size_t> sizes;
      for (handed_t const& sample : whole.samples) sizes.push_back(sample.bytes.size());
      std::size_t const n = sizes.size();
      for (std::size_t const page : {std::size_t{1}, std::size_t{7}, n - 1, n, SIZE_MAX}) {
        SCOPED_TRACE(path + ", track " + std::to_string(track) + ", pages of " + std::to_string(page));
        std::vector<std::size_t> seen;
        std::vector<uint64_t> times;
        request_context_t request;
        paged_table_t const table = load(request, path, track, page, [&](trak_t const& trak, std::span<sample_t const> records) {
          EXPECT_EQ(trak.tkhd_.track_id_, track);
          for (sample_t const& record : records) {
            seen.push_back(record.size_);
            times.push_back(record.dts_);
          }
        });
        EXPECT_EQ(seen, sizes);
        EXPECT_EQ(std::adjacent_find(times.begin(), times.end(), std::greater_equal<uint64_t>()), times.end());
      }
    }
  }
}

// A seek into a paged table starts where it starts in the whole table.
TEST(load_moov_pages, a_seek_over_pages_starts_where_it_starts_over_the_table) {
  for (std::string const& path : {media().ffmpeg, media().mp4mux}) {
    for (uint32_t const track : {1u, 2u}) {
      read_t const all = read(path, track, SIZE_MAX);
      ASSERT_EQ(all.code, 0) << all.reason;
      for (std::size_t const at : {all.samples.size() / 3, all.samples.size() - 2}) {
        uint64_t const begin = all.samples[at].dts + 1;
        SCOPED_TRACE(path + ", track " + std::to_string(track) + " from " + std::to_string(begin));
        read_t const whole = read(path, track, SIZE_MAX, begin);
        read_t const paged = read(path, track, 5, begin);
        ASSERT_EQ(whole.code, 0) << whole.reason;
        ASSERT_FALSE(whole.samples.empty());
        EXPECT_LT(whole.samples.size(), all.samples.size());
        EXPECT_EQ(paged.code, 0) << paged.reason;
        EXPECT_EQ(paged.samples, whole.samples);
      }
    }
  }
}

namespace {

uint32_t u32_at(std::vector<uint8_t> const& b, std::size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void put_u32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i != 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The payload offset of the box at `path` (types, the n-th trak as
// "trak" repeated) inside [from, to); 0 when absent.
std::size_t find_box(std::vector<uint8_t> const& b, std::size_t from, std::size_t to,
                     std::vector<std::string> const& path, std::size_t depth = 0) {
  std::size_t seen_trak = 0;
  for (std::size_t at = from; at + 8 <= to;) {
    std::size_t const size = u32_at(b, at);
    if (size < 8) return 0;
    std::string const type(reinterpret_cast<char const*>(&b[at + 4]), 4);
    if (type == path[depth].substr(0, 4)) {
      // "trak2": the second trak.
      std::size_t const nth = path[depth].size() > 4 ? std::stoul(path[depth].substr(4)) : 1;
      if (type != "trak" || ++seen_trak == nth) {
        if (depth + 1 == path.size()) return at + 8;
        return find_box(b, at + 8, at + size, path, depth + 1);
      }
    }
    at += size;
  }
  return 0;
}

std::size_t table_box(std::vector<uint8_t> const& b, uint32_t track, char const* type) {
  return find_box(b, 0, b.size(), {"moov", "trak" + std::to_string(track), "mdia", "minf", "stbl", type});
}

}  // namespace

// Damage in the table's last page is refused by the paged load as by the
// whole one, before any sample is handed out: a chunk past the input's end,
// a presentation time before 0, a sync sample numbered 0.
TEST(load_moov_pages, a_table_damaged_in_a_later_page_is_refused_by_the_load) {
  std::vector<uint8_t> const original = temp_dir_t::read_file(media().ffmpeg);
  struct row_t {
    char const* name;
    uint32_t track;
    void (*damage)(std::vector<uint8_t>&, uint32_t);
    int code;
  } const rows[] = {
      {"last chunk past the end", 1,
       [](std::vector<uint8_t>& b, uint32_t t) {
         std::size_t const stco = table_box(b, t, "stco");
         put_u32(b, stco + 8 + 4 * (u32_at(b, stco + 4) - 1), uint32_t(b.size()) - 2);
       },
       ORVEX_415},
      {"last ctts before time 0", 1,
       [](std::vector<uint8_t>& b, uint32_t t) {
         std::size_t const ctts = table_box(b, t, "ctts");
         put_u32(b, ctts + 8 + 8 * (u32_at(b, ctts + 4) - 1) + 4, 0x80000000u);
       },
       ORVEX_415},
      {"last sync sample numbered 0", 1,
       [](std::vector<uint8_t>& b, uint32_t t) {
         std::size_t const stss = table_box(b, t, "stss");
         ASSERT_GT(u32_at(b, stss + 4), 2u);
         put_u32(b, stss + 8 + 4 * (u32_at(b, stss + 4) - 1), 0);
       },
       ORVEX_415},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = original;
    row.damage(bytes, row.track);
    temp_dir_t const dir;
    std::string const path = dir.file("damaged.mp4");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    read_t const whole = read(path, row.track, SIZE_MAX);
    read_t const paged = read(path, row.track, 4);
    EXPECT_EQ(whole.code, row.code) << whole.reason;
    EXPECT_TRUE(whole.refused_by_load);
    EXPECT_EQ(paged.code, whole.code);
    EXPECT_EQ(paged.reason, whole.reason);
    EXPECT_TRUE(paged.refused_by_load) << "refused once samples were handed out";
  }
}

// A description index from the table sizes nothing: the last stsc entry
// naming description 2^32 - 1 gets the whole load's answer from the paged
// one, which notes the descriptions its later pages use (a note per index
// up to that one would take minutes and half a gigabyte).
TEST(load_moov_pages, a_description_index_past_the_descriptions_sizes_nothing) {
  std::vector<uint8_t> bytes = temp_dir_t::read_file(media().ffmpeg);
  std::size_t const stsc = table_box(bytes, 1, "stsc");
  put_u32(bytes, stsc + 8 + 12 * (u32_at(bytes, stsc + 4) - 1) + 8, 0xFFFFFFFFu);
  temp_dir_t const dir;
  std::string const path = dir.file("index.mp4");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
  read_t const whole = read(path, 1, SIZE_MAX);
  read_t const paged = read(path, 1, 4);
  EXPECT_EQ(whole.code, ORVEX_415) << whole.reason;
  EXPECT_EQ(paged.code, whole.code);
  EXPECT_EQ(paged.reason, whole.reason);
}

namespace {

std::vector<uint8_t> box_bytes(char const* type, std::vector<uint8_t> const& payload) {
  std::vector<uint8_t> b(8);
  put_u32(b, 0, uint32_t(8 + payload.size()));
  std::copy(type, type + 4, b.begin() + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

void append_u32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  put_u32(b, b.size() - 4, v);
}

}  // namespace

// A table that lists every sample in its subs and saiz boxes pages as any
// other: each page hands out the sub-sample lists and auxiliary bytes the
// whole load does (the readers keep their place from page to page), and
// entries that repeat a recent list share it, so such a table costs a list
// per distinct entry rather than per sample.
TEST(load_moov_pages, sub_samples_and_auxiliary_information_of_every_sample_page_as_the_whole_table) {
  std::vector<uint8_t> bytes = temp_dir_t::read_file(media().ffmpeg);
  std::size_t const stsz = table_box(bytes, 1, "stsz");
  uint32_t const n = u32_at(bytes, stsz + 8);
  uint32_t const first_chunk = u32_at(bytes, table_box(bytes, 1, "stco") + 8);
  // ffmpeg writes the movie box last: boxes added to it move no sample.
  std::size_t const moov = find_box(bytes, 0, bytes.size(), {"moov"});
  ASSERT_GT(moov, first_chunk);
  std::vector<uint8_t> subs{0, 0, 0, 0}, saiz{0, 0, 0, 0, 0}, saio{0, 0, 0, 0};
  append_u32(subs, n);
  append_u32(saiz, n);
  for (uint32_t k = 0; k != n; ++k) {
    append_u32(subs, 1);                               // sample delta
    subs.insert(subs.end(), {0, 1, 0, uint8_t(1 + (k & 1)), 0, 0, 0, 0, 0, 0});  // one of 1 or 2 bytes
    saiz.push_back(uint8_t(8 - 4 * (k & 1)));
  }
  append_u32(saio, 1);
  append_u32(saio, first_chunk);
  std::vector<uint8_t> added = box_bytes("subs", subs);
  for (auto const& box : {box_bytes("saiz", saiz), box_bytes("saio", saio)}) added.insert(added.end(), box.begin(), box.end());
  std::size_t const stbl = find_box(bytes, 0, bytes.size(), {"moov", "trak", "mdia", "minf", "stbl"});
  for (std::vector<std::string> const& path : std::vector<std::vector<std::string>>{
           {"moov"}, {"moov", "trak"}, {"moov", "trak", "mdia"}, {"moov", "trak", "mdia", "minf"},
           {"moov", "trak", "mdia", "minf", "stbl"}}) {
    std::size_t const at = find_box(bytes, 0, bytes.size(), path) - 8;
    put_u32(bytes, at, u32_at(bytes, at) + uint32_t(added.size()));
  }
  bytes.insert(bytes.begin() + std::ptrdiff_t(stbl - 8 + u32_at(bytes, stbl - 8) - added.size()), added.begin(),
               added.end());
  temp_dir_t const dir;
  std::string const path = dir.file("subs_saiz.mp4");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));

  read_t const whole = read(path, 1, SIZE_MAX);
  ASSERT_EQ(whole.code, 0) << whole.reason;
  ASSERT_EQ(whole.samples.size(), n);
  uint64_t aux_at = first_chunk;
  for (uint32_t k = 0; k != n; ++k) {
    handed_t const& sample = whole.samples[k];
    EXPECT_EQ(sample.subsample_sizes, std::vector<uint32_t>{1 + (k & 1)}) << "sample " << k;
    uint32_t const aux_size = 8 - 4 * (k & 1);
    EXPECT_EQ(sample.aux, std::string(reinterpret_cast<char const*>(&bytes[aux_at]), aux_size)) << "sample " << k;
    aux_at += aux_size;
  }
  EXPECT_EQ(whole.lists.size(), 2u);
  for (std::size_t const page : {std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("pages of " + std::to_string(page));
    read_t const paged = read(path, 1, page);
    ASSERT_EQ(paged.code, 0) << paged.reason;
    EXPECT_EQ(paged.samples, whole.samples);
    EXPECT_EQ(page_sizes(path, 1, page).size(), (n + page - 1) / page) << "a table with saiz loaded whole";
  }
}

// A seek far into a table held a page at a time reads the table and the
// samples from the decodable start before the span, not the samples before
// it: through an origin, a span in the last second of ten costs a fraction
// of the file, and hands out what a seek over the whole table does.
TEST(load_moov_pages, a_far_seek_over_pages_reads_no_sample_before_its_start) {
  temp_dir_t const dir;
  std::string const path = dir.file("filler.mp4");
  // Pictures padded to 80 KB each by the encoder's filler: the samples are
  // the file's bytes, the tables a small part.
  ASSERT_EQ(run_command({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25",
                         "-t", "10", "-c:v", "libx264", "-g", "25", "-bf", "2", "-x264-params", "nal-hrd=cbr:filler=1",
                         "-b:v", "16M", "-minrate", "16M", "-maxrate", "16M", "-bufsize", "2M", "-pix_fmt", "yuv420p",
                         path})
                .status,
            0);
  std::vector<uint8_t> const bytes = temp_dir_t::read_file(path);
  std::string const file(bytes.begin(), bytes.end());
  uint64_t const begin = 9 * 12800;  // 9 s in ffmpeg's timescale for 25 fps
  read_t const whole = read(path, 1, SIZE_MAX, begin);
  ASSERT_EQ(whole.code, 0) << whole.reason;
  ASSERT_GT(whole.samples.size(), 25u);
  ASSERT_LT(whole.samples.size(), 100u);
  orvex_test::virtual_http_server_t origin(file.size(), {{0, file}}, true);
  read_t const paged = read(origin.url("/filler.mp4"), 1, 16, begin);
  ASSERT_EQ(paged.code, 0) << paged.reason;
  EXPECT_EQ(paged.samples, whole.samples);
  EXPECT_LT(origin.bytes_sent(), file.size() / 3);
}
