// Fragment times, read as a GET reads a file and as a POSTed body is
// streamed (a chunk per fragment): the last sample of a track fragment
// written as lasting 0 ticks lasts until the next fragment's decode time,
// the track's last sample as long as the one before it; a next fragment
// that starts at the 0-tick sample's own decode time, or before, is
// refused; a fragment without a tfdt starts where the one before ended.
// Both roads give every sample the same duration, and so does a file's
// load a page at a time (a fragment a page).
#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_scanner.hpp"
#include "mp4_uri.hpp"
#include "output_bucket.hpp"
#include "output_bucket_url.hpp"
#include "transcode/pipeline_config.hpp"
#include "transcode/transcode_process.hpp"

#include "http_test_servers.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "zero_tick_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvex;
using namespace orvex_test::zero_tick_edits;

// The durations of a track's samples in the order handed out, or the
// refusal.
struct read_t {
  int status = 200;
  uint64_t base = 0;  // the first sample's decode time
  std::vector<uint32_t> durations;
  std::vector<int32_t> ctos;
  std::vector<std::string> bytes;
  std::string reason;
};

// The lines a request logged at warning level or above.
std::vector<std::string> warnings(orvex_test::request_context_t const& request) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i != request.lines_.size(); ++i)
    if (request.levels_[i] <= LOG_LEVEL_WARNING) lines.push_back(request.lines_[i]);
  return lines;
}

// `role`, when given, names the media before a refusal's words, as the
// request's driver names them.
read_t read_all(std::function<sample_source_ptr_t()> const& open, char const* role = nullptr) {
  read_t r;
  try {
    try {
      sample_source_ptr_t const source = open();
      r.base = source->get_base_media_decode_time();
      while (optional<full_sample_t> const sample = source->read_sample()) {
        r.durations.push_back(sample->duration_);
        r.ctos.push_back(sample->cto_);
        buckets_ptr_t const data = buckets_clone(sample->data_.get());
        uint64_t const size = buckets_size(data.get());
        uint8_t const* const p = size != 0 ? buckets_flatten(data.get(), 0, size) : nullptr;
        r.bytes.emplace_back(reinterpret_cast<char const*>(p), size);
      }
    } catch (exception const& e) {
      if (role == nullptr) throw;
      rethrow_within(e, role);
    }
  } catch (exception const& e) {
    r.status = e.code_ == ORVEX_415 ? 415 : 500;
    r.reason = e.what();
  }
  return r;
}

// Track `track` of the bytes (at `path`) loaded a fragment a page, from the
// file and from an origin with and without Range: every sample as the whole
// table gives it (`get`, read with `get_request`), every warning said once.
void expect_paged_alike(bytes_v const& bytes, std::string const& path, uint32_t track, read_t const& get,
                        orvex_test::request_context_t const& get_request) {
  std::vector<top_box_t> const top = boxes_of(bytes);
  auto const moofs = std::count_if(top.begin(), top.end(), [](top_box_t const& b) { return b.type == "moof"; });
  // A movie box's table of more than a page's records pages too.
  bool const fragments = moofs > 1 || (moofs == 0 && get.durations.size() > 1);
  std::string const data(bytes.begin(), bytes.end());
  orvex_test::virtual_http_server_t ranged(bytes.size(), {{0, data}}, true);
  orvex_test::virtual_http_server_t whole(bytes.size(), {{0, data}}, false);
  for (std::string const& where : {path, ranged.url("/input.mp4"), whole.url("/input.mp4")}) {
    SCOPED_TRACE("paged from " + where);
    orvex_test::request_context_t paged_request;
    bool paged_load = false;
    read_t const paged = read_all([&] {
      url_t const url = where == path ? create_url_from_path(path) : url_t(where);
      auto scanner = std::make_unique<mp4_scanner_t const>(paged_request.context_,
                                                           buckets_file_create(paged_request.context_, url, 0, UINT64_MAX));
      paged_table_t table = load_samples_paged(paged_request.context_, std::move(scanner), track, url, 1);
      if (!table.rest_) return create_fragment_samples_source(std::move(table.first_));
      paged_load = true;
      return create_paged_samples_source(paged_request.context_, std::move(table));
    }, "input");
    EXPECT_EQ(get.status, paged.status) << get.reason << " / " << paged.reason;
    if (get.status == 200) {
      EXPECT_EQ(get.base, paged.base) << "whole against paged";
      EXPECT_EQ(get.durations, paged.durations) << "whole against paged";
      EXPECT_EQ(get.ctos, paged.ctos) << "whole against paged";
      EXPECT_EQ(get.bytes, paged.bytes) << "whole against paged";
      EXPECT_EQ(paged_load, fragments) << "a fragment a page";
    }
    EXPECT_EQ(get.reason, paged.reason);
    EXPECT_EQ(warnings(get_request), warnings(paged_request));
  }
}

// Track `track` of the bytes by GET of a file, and loaded whole and a
// fragment a page: the pages must give what the whole load gives.
read_t get_paged(bytes_v const& bytes, uint32_t track) {
  orvex_test::temp_dir_t const dir;
  std::string const path = dir.file("input.mp4");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
  url_t const url = create_url_from_path(path);
  orvex_test::request_context_t whole_request;
  read_t const whole = read_all([&] {
    auto scanner = std::make_unique<mp4_scanner_t const>(whole_request.context_,
                                                         buckets_file_create(whole_request.context_, url, 0, UINT64_MAX));
    paged_table_t table = load_samples_paged(whole_request.context_, std::move(scanner), track, url, SIZE_MAX);
    return create_fragment_samples_source(std::move(table.first_));
  }, "input");
  expect_paged_alike(bytes, path, track, whole, whole_request);
  orvex_test::request_context_t get_request;
  return read_all([&] {
    source_config_t config;
    config.url_ = url;
    config.track_id_ = track;
    return open_sample_source(get_request.context_, config);
  });
}

// Track `track` of the bytes by GET of a file (whole and a fragment a page)
// and by POST: all must agree; the GET's is returned.
read_t get_and_post(bytes_v const& bytes, uint32_t track) {
  read_t const get = get_paged(bytes, track);
  orvex_test::request_context_t post_request;
  read_t const post = read_all([&] {
    buckets_ptr_t list = buckets_create();
    buckets_push_back(list.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
    return create_streaming_buckets_source(post_request.context_, std::move(list), track);
  });
  // A stream hands out the samples before a refusal.
  EXPECT_EQ(get.status, post.status) << get.reason << " / " << post.reason;
  if (get.status == 200) {
    EXPECT_EQ(get.base, post.base) << "GET against POST";
    EXPECT_EQ(get.durations, post.durations) << "GET against POST";
  }
  // The file road's opening names the input, as the request's driver names
  // both roads; the bare stream source does not.
  EXPECT_EQ(get.reason, post.reason.empty() ? post.reason : "input: " + post.reason);
  return get;
}

// The decode times of track `track`'s records as a whole load of the bytes
// gives them (a GET's table).
std::vector<uint64_t> loaded_times(bytes_v const& bytes, uint32_t track) {
  orvex_test::request_context_t request;
  buckets_ptr_t input = buckets_create();
  buckets_push_back(input.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  mp4_scanner_t const scanner(request.context_, std::move(input));
  time_range_t span(0, UINT64_MAX);
  sample_table_t const table = load_samples(request.context_, scanner, track, url_t(), span);
  std::vector<uint64_t> times;
  for (sample_t const& sample : table.fragment_samples_.samples_) times.push_back(sample.dts_);
  return times;
}

// The durations the unedited layout gives, its last made the one before's.
std::vector<uint32_t> as_written(char const* layout_name, uint32_t track, bool last_as_before) {
  std::vector<uint32_t> d = get_and_post(layout(layout_name), track).durations;
  if (last_as_before && d.size() >= 2) d.back() = d[d.size() - 2];
  return d;
}

}  // namespace

// Tracks 1 (AVC) and 2 (AAC) of ffmpeg's fragments (data offsets from each
// moof) and progressive file. No 0-tick sample keeps its 0 past the load:
// the stages after it would retime pictures (a 1-tick picture, one lasting
// double) or give the last one a tick.
TEST(load_zero_ticks, a_sample_of_0_ticks_keeps_every_time_as_written) {
  auto const last_zero_then = [](std::size_t moof, uint32_t track) {
    return [=](bytes_v const& b) { return with_last_zero_then(b, moof, track, 0); };
  };
  struct row_t {
    char const* name;
    char const* layout;
    uint32_t track;
    std::function<bytes_v(bytes_v const&)> edit;
    bool last_as_before;  // the track's last sample lasts as long as the one before
  } const rows[] = {
      {"fragment 2's last picture, fragment 3 at its true time", "base_moof_no_trailer", 1, last_zero_then(1, 1), false},
      {"fragment 1's last picture (the stream's first chunk)", "base_moof_no_trailer", 1, last_zero_then(0, 1), false},
      {"fragment 2's last AAC sample", "base_moof_no_trailer", 2, last_zero_then(1, 2), false},
      {"the last fragment's last picture", "base_moof_no_trailer", 1,
       [](bytes_v const& b) { return with_last_zero(b, 4, 1); }, true},
      {"the last fragment's last AAC sample", "base_moof_no_trailer", 2,
       [](bytes_v const& b) { return with_last_zero(b, 4, 2); }, true},
      {"the stts's last picture", "progressive", 1, [](bytes_v const& b) { return with_last_delta_zero(b, 0); }, true},
      {"the stts's last AAC sample", "progressive", 2, [](bytes_v const& b) { return with_last_delta_zero(b, 1); },
       true},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(std::string(row.layout) + ": " + row.name);
    read_t const r = get_and_post(row.edit(layout(row.layout)), row.track);
    ASSERT_EQ(r.status, 200) << r.reason;
    std::vector<uint32_t> const expected = as_written(row.layout, row.track, row.last_as_before);
    EXPECT_EQ(r.durations, expected);
    EXPECT_EQ(std::count(r.durations.begin(), r.durations.end(), 0u), 0);
  }
}

// A next fragment that starts where the 0-tick sample does gives two
// samples one decode time; one that starts before it runs time back. Both
// roads refuse both, naming the sample. A gap past what a duration holds
// is refused as such a duration is.
TEST(load_zero_ticks, a_next_fragment_that_does_not_pass_the_0_tick_sample_is_refused) {
  bytes_v const b = layout("base_moof_no_trailer");
  uint32_t const d = default_duration(b, 1, 1);
  uint64_t const at = decode_time(b, 2, 1) - d;  // the 0-tick sample's decode time
  std::string const sample = "trun box: the sample at decode time " + std::to_string(at) + " lasts 0 ticks";
  struct row_t {
    char const* name;
    bytes_v bytes;
    std::string reason;
  } const rows[] = {
      {"at its decode time", with_last_zero_then(b, 1, 1, d),
       sample + ", so the sample after it has the same decode time: decode times that do not increase are damaged"},
      {"a tick before it", with_last_zero_then(b, 1, 1, d + 1),
       sample + ", and the track fragment after it starts before it, at decode time " + std::to_string(at - 1) +
           ": decode times that do not increase are damaged"},
      {"2^31 ticks after it", with_last_zero_then(b, 1, 1, d - (uint64_t{1} << 31)),
       sample + " up to the track fragment after it, at decode time " + std::to_string(at + (uint64_t{1} << 31)) +
           ": a duration of 2147483648, out of range"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    read_t const r = get_and_post(row.bytes, 1);
    EXPECT_EQ(r.status, 415);
    EXPECT_NE(r.reason.find(row.reason), std::string::npos) << r.reason;
  }
  // The other track keeps its times.
  EXPECT_EQ(get_and_post(rows[0].bytes, 2).durations, as_written("base_moof_no_trailer", 2, false));
}

// A track fragment without a tfdt (the box is optional) starts where the
// one before ended, by GET and POST alike: ffmpeg's layouts with the tfdt
// left out of every fragment, of all but the first, or of the first only
// (the movie box's own samples before it in moov_frag) keep every time as
// written. A POST's second chunk starts where the first ended and is not
// refused ("its decode time 0 lies before the end of the fragment before"),
// and a GET starts the first fragment after a movie box's samples at their
// end, not at 0.
TEST(load_fragment_times, a_fragment_without_tfdt_starts_where_the_one_before_ended) {
  struct edit_t {
    char const* name;
    bool (*strip)(std::size_t moof_n);
  } const edits[] = {
      {"no tfdt", [](std::size_t) { return true; }},
      {"only the first with one", [](std::size_t n) { return n != 0; }},
      {"only the first without", [](std::size_t n) { return n == 0; }},
  };
  for (char const* name : {"base_moof_no_trailer", "empty_moov", "moov_frag", "dash"}) {
    bytes_v const b = layout(name);
    std::vector<top_box_t> const top = boxes_of(b);
    std::size_t const moofs =
        std::size_t(std::count_if(top.begin(), top.end(), [](top_box_t const& box) { return box.type == "moof"; }));
    ASSERT_GE(moofs, 4u) << name;
    for (uint32_t const track : {1u, 2u}) {
      read_t const written = get_and_post(b, track);
      std::vector<uint64_t> const times = loaded_times(b, track);
      for (edit_t const& edit : edits) {
        SCOPED_TRACE(std::string(name) + ", track " + std::to_string(track) + ": " + edit.name);
        bytes_v edited = b;
        for (std::size_t n = 0; n != moofs; ++n)
          if (edit.strip(n)) edited = without_tfdt(edited, n, track);
        read_t const r = get_and_post(edited, track);
        ASSERT_EQ(r.status, 200) << r.reason;
        EXPECT_EQ(r.base, written.base);
        EXPECT_EQ(r.durations, written.durations);
        EXPECT_EQ(loaded_times(edited, track), times);
      }
    }
  }
}

// Fragments timed by their durations alone are held to what timed ones
// are: a tfdt after them that goes back (to 0, or to the fragment before's
// start: more than halfway into it) is refused, and so is a fragment without one after a last sample
// of 0 ticks (it starts at that sample's decode time), by both roads.
TEST(load_fragment_times, a_time_that_goes_back_after_fragments_without_tfdt_is_refused) {
  bytes_v const b = layout("base_moof_no_trailer");
  bytes_v const untimed = without_tfdt(without_tfdt(b, 0, 1), 1, 1);
  std::string const moof3 = "moof box at offset " + std::to_string(nth(b, "moof", 2).at) + ": its decode time ";
  uint64_t const second = decode_time(b, 1, 1);
  uint64_t const zero_at = decode_time(b, 2, 1) - default_duration(b, 1, 1);
  struct row_t {
    char const* name;
    bytes_v bytes;
    std::string reason;
  } const rows[] = {
      {"a tfdt of 0", with_decode_time(untimed, 2, 1, 0),
       moof3 + "0 goes back (the fragment before starts at " + std::to_string(second) + ")"},
      {"a tfdt at the start of the fragment before", with_decode_time(untimed, 2, 1, second),
       moof3 + std::to_string(second) + " lies before the end of the fragment before (" +
           std::to_string(decode_time(b, 2, 1)) + "): a sample duration there is damaged"},
      {"no tfdt after a last sample of 0 ticks", without_tfdt(with_last_zero(untimed, 1, 1), 2, 1),
       "trun box: the sample at decode time " + std::to_string(zero_at) +
           " lasts 0 ticks, so the sample after it has the same decode time: decode times that do not increase are "
           "damaged"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    read_t const r = get_and_post(row.bytes, 1);
    EXPECT_EQ(r.status, 415);
    EXPECT_NE(r.reason.find(row.reason), std::string::npos) << r.reason;
  }
}

namespace {

std::size_t moofs_in(bytes_v const& b) {
  std::vector<top_box_t> const top = boxes_of(b);
  return std::size_t(std::count_if(top.begin(), top.end(), [](top_box_t const& box) { return box.type == "moof"; }));
}

// Track `track`'s decode times from the n-th moof on moved by `by` ticks (a
// dropout in the recording where `by` is positive).
bytes_v with_times_moved_from(bytes_v b, std::size_t moof_n, uint32_t track, int64_t by) {
  for (std::size_t n = moof_n; n < moofs_in(b); ++n) b = with_decode_time(b, n, track, decode_time(b, n, track) + uint64_t(by));
  return b;
}

}  // namespace

// A dropout in the fragments' decode times (every fragment from one on
// later by a gap) stays where the input puts it, by a whole load, a load a
// fragment a page, and a stream: the sample before it lasts until the
// fragment's time, so that the decode times a stream counts from durations
// are the records' own; a small overlap (a tick early) shortens it. After
// the movie box's own samples (moov_frag's first moof) the same. Where no
// duration reaches the fragment's time (a gap of 2^31 ticks or more, a start
// at the last sample's own time) every duration stays as written, as
// before, and nothing is refused.
TEST(load_fragment_times, a_dropout_in_the_decode_times_keeps_its_place_by_every_road) {
  for (char const* name : {"base_moof_no_trailer", "empty_moov", "moov_frag", "dash"}) {
    bytes_v const b = layout(name);
    for (uint32_t const track : {1u, 2u}) {
      read_t const written = get_and_post(b, track);
      ASSERT_EQ(written.status, 200) << written.reason;
      std::vector<uint64_t> const times = loaded_times(b, track);
      std::size_t const moofs = moofs_in(b);
      for (std::size_t const moof_n : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        // The samples before the moved fragment, and the last one's duration.
        std::size_t before = times.size();
        for (std::size_t n = moof_n; n < moofs; ++n) before -= u32_at(b, traf_of(b, n, track).trun + 12);
        if (before == 0) continue;  // nothing before it to end
        uint32_t const last = written.durations[before - 1];
        struct row_t {
          char const* what;
          int64_t by;
          bool kept;  // every duration as written
        } const rows[] = {
            {"a dropout of 25,600 ticks", 25600, false},
            {"a tick early", -1, false},
            {"a duration of 2^31 - 1 ticks", int64_t{INT32_MAX} - last, false},
            {"a gap of 2^31 ticks", (int64_t{1} << 31) - last, true},
            {"at the last sample's own time", -int64_t{last}, true},
        };
        for (row_t const& row : rows) {
          SCOPED_TRACE(std::string(name) + ", track " + std::to_string(track) + ", moof " + std::to_string(moof_n) +
                       ": " + row.what);
          bytes_v const moved = with_times_moved_from(b, moof_n, track, row.by);
          read_t const r = get_and_post(moved, track);
          ASSERT_EQ(r.status, 200) << r.reason;
          std::vector<uint32_t> expected = written.durations;
          if (!row.kept) expected[before - 1] = uint32_t(int64_t{last} + row.by);
          EXPECT_EQ(r.durations, expected);
          EXPECT_EQ(r.base, written.base);
          if (row.kept) continue;
          // The records' own times are the ones the durations count.
          std::vector<uint64_t> const records = loaded_times(moved, track);
          ASSERT_EQ(records.size(), r.durations.size());
          uint64_t counted = records.front();
          for (std::size_t i = 0; i != records.size(); counted += r.durations[i++]) EXPECT_EQ(records[i], counted) << i;
        }
      }
    }
  }
}

// The track's last sample of 0 ticks takes the duration of the one before,
// by one rule for a whole load and for a stream's chunks, where the one
// before came with an earlier chunk (its duration the gap a chunk's start
// gave it), and not where its end would pass 64 bits. What a holder of an
// earlier chunk's sample is given comes from the last chunk alone: a chunk
// without samples of the track leaves it undecided (0), not the gap an
// earlier chunk closed. A sample of its own duration lasts until the next
// chunk's time where a duration reaches it, else as written.
TEST(load_zero_ticks, the_last_sample_of_0_ticks_lasts_as_the_one_before_within_64_bits) {
  auto const record = [](uint64_t dts, uint32_t duration) {
    sample_t s;
    s.dts_ = dts;
    s.duration_ = duration;
    return s;
  };
  uint64_t const top = UINT64_MAX - 100;
  struct row_t {
    char const* name;
    std::vector<std::vector<sample_t>> loads;  // one after another, as chunks
    uint32_t lasts;
    uint32_t held;  // what ends the sample before the last load, held from an earlier one
  } const rows[] = {
      {"one load", {{record(0, 512), record(512, 0)}}, 512, 0},
      {"a chunk of one sample after an open one", {{record(0, 512), record(512, 0)}, {record(1000, 0)}}, 488, 488},
      {"a chunk without samples after one closed and left open",
       {{record(0, 512), record(512, 0)}, {record(1000, 0)}, {}},
       488,
       0},
      {"at the end of 64 bits", {{record(top - 512, 512), record(top, 0)}}, 0, 0},
      {"one sample", {{record(0, 0)}}, 0, 0},
      // A sample of its own duration before a later chunk's time lasts
      // until it; the track's last then lasts as written.
      {"a chunk after a gap", {{record(0, 512), record(512, 512)}, {record(2000, 512)}}, 0, 1488},
      {"a chunk a tick early", {{record(0, 512), record(512, 512)}, {record(1023, 512)}}, 0, 511},
      {"a chunk at the sample's time", {{record(0, 512), record(512, 512)}, {record(512, 512)}}, 0, 0},
      {"a chunk 2^31 ticks after it", {{record(0, 512)}, {record(uint64_t{1} << 31, 512)}}, 0, 0},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    fragment_time_t times;
    samples_t samples;  // the last load's with samples
    for (std::vector<sample_t> const& load : row.loads) {
      samples_t chunk = load;
      times.start_load();
      times.add(chunk, 0, "trun");
      if (!chunk.empty()) samples = std::move(chunk);
    }
    EXPECT_EQ(times.last_sample_lasts(), row.lasts);
    EXPECT_EQ(times.held_sample_lasts(true), row.lasts);
    EXPECT_EQ(times.held_sample_lasts(false), row.held);
    uint32_t const written = samples.back().duration_;
    end_last_sample(times, samples);
    EXPECT_EQ(samples.back().duration_, row.lasts != 0 ? row.lasts : written);
  }
}

namespace {

// A load of the bytes a page of `page` records at a time.
paged_table_t load_paged(orvex_test::request_context_t& request, bytes_v const& bytes, uint32_t track,
                         std::size_t page) {
  buckets_ptr_t input = buckets_create();
  buckets_push_back(input.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  auto scanner = std::make_unique<mp4_scanner_t const>(request.context_, std::move(input));
  return load_samples_paged(request.context_, std::move(scanner), track, url_t(), page);
}

}  // namespace

// A file's load holds a page of records and one fragment more, never every
// fragment's: each page ends at the first fragment start after it is full,
// and the pages hold every record once.
TEST(load_paged, a_page_holds_its_records_and_at_most_one_fragment_more) {
  for (char const* name : {"base_moof_no_trailer", "moov_frag", "dash"}) {
    for (uint32_t const track : {1u, 2u}) {
      SCOPED_TRACE(std::string(name) + ", track " + std::to_string(track));
      bytes_v const b = layout(name);
      orvex_test::request_context_t request;
      std::size_t const whole = loaded_times(b, track).size();
      // The most records one fragment of the track holds.
      std::size_t largest = 0;
      for (std::size_t page = 1;; ++page) {
        paged_table_t table = load_paged(request, b, track, page);
        if (!table.rest_) {
          // Whole once the page reaches the last fragment.
          EXPECT_GT(page + largest, whole);
          EXPECT_EQ(table.first_.fragment_samples_.size(), whole);
          break;
        }
        std::size_t total = table.first_.fragment_samples_.size();
        std::vector<std::size_t> sizes{total};
        while (!table.rest_->done()) {
          fragment_samples_t const next = table.rest_->next(request.context_);
          sizes.push_back(next.size());
          total += next.size();
        }
        EXPECT_EQ(total, whole) << page;
        if (page == 1) largest = *std::max_element(sizes.begin(), sizes.end());
        for (std::size_t const size : sizes) EXPECT_LT(size, page + largest) << page;
      }
    }
  }
}

// A span far into a file paged a fragment at a time starts where it starts
// over the whole table: the read-ahead over the pages meets the sync
// samples the walk over the table's records meets.
TEST(load_paged, a_seek_over_pages_starts_where_it_starts_over_the_table) {
  bytes_v const b = layout("base_moof_no_trailer");
  for (uint32_t const track : {1u, 2u}) {
    std::vector<uint64_t> const times = loaded_times(b, track);
    for (uint64_t const begin : {times[times.size() / 3], times[times.size() / 2] + 1, times.back()}) {
      SCOPED_TRACE("track " + std::to_string(track) + " from " + std::to_string(begin));
      auto const read = [&](bool paged) {
        orvex_test::request_context_t request;
        return read_all([&] {
          paged_table_t table = load_paged(request, b, track, paged ? 1 : times.size());
          EXPECT_EQ(table.rest_ != nullptr, paged);
          sample_source_ptr_t input = paged ? create_paged_samples_source(request.context_, std::move(table))
                                            : create_fragment_samples_source(std::move(table.first_));
          return create_seeking_source(request.context_, std::move(input), begin,
                                       std::make_shared<optional<uint64_t>>());
        });
      };
      read_t const whole = read(false);
      read_t const paged = read(true);
      ASSERT_EQ(whole.status, 200) << whole.reason;
      ASSERT_EQ(paged.status, 200) << paged.reason;
      EXPECT_EQ(paged.base, whole.base);
      EXPECT_EQ(paged.durations, whole.durations);
      EXPECT_EQ(paged.ctos, whole.ctos);
      EXPECT_EQ(paged.bytes, whole.bytes);
    }
  }
}

// Damaged and cut files load a page at a time as they load whole: the same
// samples up to the same refusal or the same part left out, each warning
// said once.
TEST(load_paged, damaged_and_cut_files_page_as_they_load_whole) {
  struct edit_t {
    char const* name;
    std::function<bytes_v(bytes_v const&)> apply;
  } const edits[] = {
      {"as written", [](bytes_v const& b) { return b; }},
      {"cut inside the fourth moof", [](bytes_v const& b) { return cut_at(b, moof4(b) + 20); }},
      {"cut at two thirds", [](bytes_v const& b) { return cut_at(b, b.size() * 2 / 3); }},
      {"a moof duplicated", [](bytes_v const& b) { return duplicated(b); }},
      {"a moof dropped", [](bytes_v const& b) { return dropped(b); }},
      {"a trun garbled", [](bytes_v const& b) { return garbled_in_moof3(b, "trun"); }},
      {"an mdat too large", [](bytes_v const& b) { return mdat3_too_large(b); }},
      {"empty samples", [](bytes_v const& b) { return with_empty_samples(b, 1, 1); }},
      {"styp, free and padding", [](bytes_v const& b) { return padded(with_free(with_styp(b), 64)); }},
  };
  for (char const* name : {"base_moof_no_trailer", "empty_moov", "moov_frag", "dash"}) {
    for (edit_t const& edit : edits) {
      for (uint32_t const track : {1u, 2u}) {
        SCOPED_TRACE(std::string(name) + ", " + edit.name + ", track " + std::to_string(track));
        get_paged(edit.apply(layout(name)), track);
      }
    }
  }
}

// A later page's walk meets the prft boxes the first walk kept and counted
// against the scan's budget: counted once, a file whose prfts fit the
// budget once loads every page (a prft past half of it, sparse on disk,
// leads the second page's fragment).
TEST(load_paged, a_later_page_counts_no_prft_again) {
  bytes_v const b = layout("base_moof_no_trailer");
  std::size_t const at = nth(b, "moof", 1).at;
  uint64_t const prft_size = mp4_scanner_max_resident_box / 2 + 4096;
  bytes_v prft;
  for (uint32_t const v : {uint32_t(prft_size), 0x70726674u /* prft */, 0u, 1u, 0u, 0u, 0u}) {
    for (int i = 0; i != 4; ++i) prft.push_back(uint8_t(v >> (24 - 8 * i)));
  }
  orvex_test::temp_dir_t const dir;
  std::string const path = dir.file("input.mp4");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(b.data()), static_cast<std::streamsize>(at));
    out.write(reinterpret_cast<char const*>(prft.data()), static_cast<std::streamsize>(prft.size()));
    out.seekp(static_cast<std::streamoff>(at + prft_size));
    out.write(reinterpret_cast<char const*>(b.data() + at), static_cast<std::streamsize>(b.size() - at));
  }
  url_t const url = create_url_from_path(path);
  orvex_test::request_context_t request;
  auto scanner = std::make_unique<mp4_scanner_t const>(request.context_,
                                                       buckets_file_create(request.context_, url, 0, UINT64_MAX));
  paged_table_t table = load_samples_paged(request.context_, std::move(scanner), 1, url, 1);
  ASSERT_NE(table.rest_, nullptr);
  std::size_t pages = 1;
  while (!table.rest_->done()) {
    table.rest_->next(request.context_);
    ++pages;
  }
  EXPECT_GT(pages, 2u);
}
