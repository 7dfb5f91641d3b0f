#include "mp4_chunk_stream.hpp"

#include "box_builder.hpp"
#include "bucket_test_util.hpp"
#include "mp4_box_stream.hpp"
#include "mp4_io.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_stream_spool.hpp"
#include "mp4_scanner.hpp"
#include "request_context.hpp"
#include "media_check_expect.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"
#include "output_bucket_url.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace orvex;
using namespace orvex_test;

namespace {

// Bytes delivered by a stream reader in pieces, counting what was asked.
struct pieces_reader_t : bucket_stream_reader_t {
  pieces_reader_t(std::vector<uint8_t> bytes, uint64_t piece, uint64_t* delivered)
      : bytes_(std::move(bytes)), piece_(piece), delivered_(delivered) {}
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    uint64_t const n = std::min({capacity, piece_, bytes_.size() - position_});
    if (n) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *delivered_ += n;
    return n;
  }
  std::vector<uint8_t> bytes_;
  uint64_t piece_;
  uint64_t position_ = 0;
  uint64_t* delivered_;
};

buckets_ptr_t stream_of(bytes_t const& bytes, uint64_t* delivered, uint64_t piece = 7) {
  return buckets_stream_create(std::make_unique<pieces_reader_t>(bytes.v_, piece, delivered));
}

// A box whose payload names it, so that chunks show which boxes they hold.
bytes_t named(char const (&type)[5], char tag) { return box(type, bytes_t().text(std::string(3, tag))); }

// The box types of a chunk, in order.
std::vector<std::string> types_of(buckets_t* chunk) {
  std::vector<uint8_t> const bytes = contents(chunk);
  std::vector<std::string> types;
  box_reader const r(bytes.data(), bytes.size());
  for (auto it = r.begin(); it != r.end(); ++it) {
    box_reader::box_t const b = *it;
    types.push_back(fourcc_to_string(box_type(b)) + std::string(b.get_payload_data(), b.get_payload_data() + 1));
  }
  return types;
}

std::vector<std::vector<std::string>> all_chunks(bytes_t const& input) {
  request_context_t rc;
  uint64_t delivered = 0;
  mp4_chunk_stream_t stream(rc.context_, stream_of(input, &delivered));
  std::vector<std::vector<std::string>> chunks;
  while (buckets_ptr_t chunk = stream.read()) chunks.push_back(types_of(chunk.get()));
  return chunks;
}

using chunks_t = std::vector<std::vector<std::string>>;

}  // namespace

TEST(mp4_chunk_stream, chunks_of_a_stream) {
  struct case_t {
    char const* what;
    bytes_t input;
    chunks_t chunks;
  };
  case_t const cases[] = {
      {"two fragments and an mfra",
       boxes({named("ftyp", 'a'), named("moov", 'b'), named("moof", 'c'), named("mdat", 'd'),
              named("moof", 'e'), named("mdat", 'f'), named("mfra", 'g')}),
       {{"ftypa", "moovb", "moofc", "mdatd"}, {"ftypa", "moovb", "moofe", "mdatf"}}},
      {"a box between the movie and the first fragment is dropped",
       boxes({named("ftyp", 'a'), named("moov", 'b'), named("free", 'x'), named("styp", 'c'),
              named("moof", 'd'), named("mdat", 'e')}),
       {{"ftypa", "moovb", "stypc", "moofd", "mdate"}}},
      {"media data between the movie and the first fragment come as a chunk of their own",
       boxes({named("ftyp", 'a'), named("moov", 'b'), named("free", 'x'), named("mdat", 'c'), named("moof", 'd'),
              named("mdat", 'e'), named("moof", 'f'), named("mdat", 'g')}),
       {{"ftypa", "moovb", "freex", "mdatc"}, {"ftypa", "moovb", "moofd", "mdate"}, {"ftypa", "moovb", "mooff", "mdatg"}}},
      {"a progressive file is one chunk",
       boxes({named("ftyp", 'a'), named("moov", 'b'), named("mdat", 'c')}),
       {{"ftypa", "moovb", "mdatc"}}},
      {"leading boxes of each fragment",
       boxes({named("ftyp", 'a'), named("free", 'b'), named("moov", 'c'), named("emsg", 'd'),
              named("prft", 'e'), named("moof", 'f'), named("mdat", 'g'), named("emsg", 'h'),
              named("moof", 'i'), named("mdat", 'j')}),
       {{"ftypa", "freeb", "moovc", "emsgd", "prfte", "mooff", "mdatg"},
        {"ftypa", "freeb", "moovc", "emsgh", "moofi", "mdatj"}}},
  };
  for (case_t const& c : cases) EXPECT_EQ(all_chunks(c.input), c.chunks) << c.what;
}

TEST(mp4_chunk_stream, refused_streams) {
  request_context_t rc;
  struct case_t {
    bytes_t input;
    char const* message;
    bool at_first_read;
  };
  case_t const cases[] = {
      {boxes({named("ftyp", 'a'), named("moof", 'b'), named("mdat", 'c')}), "end of stream expecting moov box", false},
      {bytes_t(), "the request body is empty: 0 bytes hold no media", false},
      {boxes({named("ftyp", 'a'), bytes_t().u32(0x2000001).text("moov").zeros(0x2000001 - 8)}),
       "moov box: its size 33554433 is more than the 33554432 bytes a box of a streamed input may hold", false},
      {boxes({named("ftyp", 'a'), bytes_t().u32(1).text("moov").u64(15)}),
       "moov box: its size 15 is smaller than its 16-byte header", false},
      {boxes({named("ftyp", 'a'), bytes_t().u32(2)}),
       "a box: its size 2 is smaller than its 8-byte header", false},
  };
  for (case_t const& c : cases) {
    uint64_t delivered = 0;
    expect_error(
        [&] {
          mp4_chunk_stream_t stream(rc.context_, stream_of(c.input, &delivered));
          ASSERT_TRUE(c.at_first_read);
          stream.read();
        },
        ORVEX_415, c.message);
  }
}

// A box over the limit is refused once one byte past the limit of it has
// arrived (one the input ends inside first is cut short, as in a file): the
// stream is not read further for its body.
TEST(mp4_chunk_stream, oversized_box_is_refused_once_the_limit_has_arrived) {
  request_context_t rc;
  bytes_t input = boxes({named("ftyp", 'a')});
  input.u32(1).text("moov").u64(uint64_t{1} << 40);
  input.zeros(max_stream_box_size + 100000);
  uint64_t delivered = 0;
  expect_error([&] { mp4_chunk_stream_t(rc.context_, stream_of(input, &delivered, 16384)); }, ORVEX_415,
               "moov box: its size 1099511627776 is more than the 33554432 bytes a box of a streamed input may hold");
  EXPECT_LE(delivered, max_stream_box_size + 2 * 16384u);

  // A preamble growing past the limit box by box: the input's fault, as a
  // box over the limit is.
  bytes_t many = boxes({named("ftyp", 'a')});
  bytes_t const big = box("free", bytes_t().zeros(0x1000000));
  many.add(big).add(big);
  expect_error([&] { mp4_chunk_stream_t(rc.context_, stream_of(many, &delivered, 1 << 20)); },
               ORVEX_415, "free box: with the boxes before it in its chunk, more than the 33554432 bytes a chunk may hold");
}

// Media data in a file (a GET's input) pass the bound a stream holds: they
// come back stored, still unread in the file, whatever their size or a
// size of 0; a free box of the same size in the file, or the same media
// data from a stream, are refused once the bound has arrived.
TEST(mp4_box_stream, media_data_of_a_file_stay_in_it_past_the_bound) {
  request_context_t rc;
  temp_dir_t const dir;
  uint64_t const large = max_stream_box_size + 100000;
  auto const file_of = [&](char const* name, bytes_t header) {
    std::string const path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(header.data()), std::streamsize(header.size()));
    std::filesystem::resize_file(path, large);  // sparse: the zeros take no disk
    // In pieces of 1 MiB, each fetched on its own, as a GET reads it.
    buckets_ptr_t input = buckets_create();
    for (uint64_t at = 0; at < large; at += 1 << 20) {
      buckets_ptr_t piece =
          buckets_file_create(rc.context_, create_url_from_path(path), at, std::min<uint64_t>(1 << 20, large - at));
      bucket_list_splice(splice_source(piece.get()), splice_target(input.get()));
    }
    return input;
  };
  for (uint32_t const size : {uint32_t(large), 0u}) {
    SCOPED_TRACE(size);
    mp4_box_stream_t stream(file_of("mdat.mp4", bytes_t().u32(size).text("mdat")));
    stream_box_t const box = stream.read_box();
    EXPECT_TRUE(box.stored_);
    EXPECT_FALSE(box.cut_short_);
    EXPECT_EQ(box.size_, large);
    EXPECT_EQ(box.bytes(), large);
    // Only the piece its header came from was read.
    uint64_t unread = 0;
    for (bucket_t const* b = box.buckets_->head_->next(); b != box.buckets_->head_; b = b->next()) {
      if (b->data_->type() == bucket_type_file) unread += b->size();
    }
    EXPECT_GE(unread, large - (uint64_t{1} << 20));
    EXPECT_EQ(stream.read_box().size_, 0u);
  }
  mp4_box_stream_t free_box(file_of("free.mp4", bytes_t().u32(uint32_t(large)).text("free")));
  expect_error([&] { free_box.read_box(); }, ORVEX_415,
               "free box: its size " + std::to_string(large) +
                   " is more than the 33554432 bytes a box of a streamed input may hold");
  bytes_t body = bytes_t().u32(uint32_t(large)).text("mdat");
  body.zeros(large - 8);
  uint64_t delivered = 0;
  mp4_box_stream_t posted(stream_of(body, &delivered, 1 << 20));
  expect_error([&] { posted.read_box(); }, ORVEX_415,
               "mdat box: its size " + std::to_string(large) +
                   " is more than the 33554432 bytes a box of a streamed input may hold");
}

TEST(mp4_chunk_stream, chunks_are_read_as_they_are_needed) {
  request_context_t rc(4);
  bytes_t const first_part = boxes({named("ftyp", 'a'), named("moov", 'b'), named("moof", 'c'), named("mdat", 'd')});
  bytes_t input = first_part;
  input.add(named("moof", 'e')).add(box("mdat", bytes_t().zeros(100000)));
  uint64_t delivered = 0;
  mp4_chunk_stream_t stream(rc.context_, stream_of(input, &delivered, 16));
  buckets_ptr_t const chunk = stream.read();
  // The first chunk and the box after it (its header, read ahead), not the
  // large data of the second fragment.
  EXPECT_LT(delivered, first_part.size() + 100);
  EXPECT_EQ(types_of(chunk.get()).size(), 4u);
  EXPECT_EQ(rc.take_lines("fragmenter_t: returning chunk of size "),
            std::vector<std::string>{"fragmenter_t: returning chunk of size " +
                                     std::to_string(first_part.size())});
  EXPECT_TRUE(stream.read());
  EXPECT_EQ(delivered, input.size());
  EXPECT_FALSE(stream.read());
}

namespace {

bytes_t cut(bytes_t const& input, std::size_t size) {
  bytes_t out;
  out.v_.assign(input.v_.begin(), input.v_.begin() + static_cast<std::ptrdiff_t>(size));
  return out;
}

}  // namespace

// A stream the input ends inside a fragment of: the box it ends inside is
// the last chunk's last, for the loader to judge (the chunk stream warns of
// nothing), and the chunk's place tells where its own boxes stand in the
// stream.
TEST(mp4_chunk_stream, a_stream_cut_off_inside_a_fragment_hands_out_what_arrived) {
  bytes_t const head = boxes({named("ftyp", 'a'), named("moov", 'b')});
  bytes_t const first = boxes({named("moof", 'c'), named("mdat", 'd')});
  bytes_t const second = boxes({named("styp", 'e'), named("moof", 'f'), named("mdat", 'g')});
  bytes_t whole = head;
  whole.add(first).add(second);
  std::size_t const at = head.size() + first.size();  // where the second fragment starts
  struct case_t {
    char const* what;
    std::size_t size;
    std::size_t chunks;
    std::size_t last_start;  // where the last chunk's own boxes start in the stream
  };
  case_t const cases[] = {
      {"whole", whole.size(), 2, at},
      {"inside the first moof's header", head.size() + 3, 1, head.size()},
      {"inside the first moof", head.size() + 5, 1, head.size()},
      {"right after the first moof", head.size() + 11, 1, head.size()},
      {"at the end of the first fragment", at, 1, head.size()},
      {"inside a header that names no type yet: the last chunk's", at + 4, 1, head.size()},
      {"inside a later fragment's styp", at + 9, 2, at},
      {"inside a later moof", at + 15, 2, at},
      {"right after a later moof", at + 22, 2, at},
      {"inside a later mdat", at + 30, 2, at},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    request_context_t rc;
    uint64_t delivered = 0;
    mp4_chunk_stream_t stream(rc.context_, stream_of(cut(whole, c.size), &delivered));
    std::vector<std::vector<uint8_t>> chunks;
    mp4_chunk_stream_t::place_t place;
    while (buckets_ptr_t chunk = stream.read()) {
      chunks.push_back(contents(chunk.get()));
      place = stream.last_chunk_place();
    }
    ASSERT_EQ(chunks.size(), c.chunks);
    EXPECT_EQ(place.in_chunk_, head.size());
    EXPECT_EQ(place.in_stream_, c.last_start);
    std::vector<uint8_t> expected = head.v_;
    expected.insert(expected.end(), whole.v_.begin() + static_cast<std::ptrdiff_t>(c.last_start),
                    whole.v_.begin() + static_cast<std::ptrdiff_t>(c.size));
    EXPECT_EQ(chunks.back(), expected);
    EXPECT_TRUE(rc.take_lines().empty());
  }

  // Media data the movie box lists come first, at their own place; a box
  // cut short after a fragment's data (an mfra too) stays in its chunk.
  bytes_t with_data = head;
  with_data.add(named("mdat", 'x')).add(first).add(named("mfra", 'y'));
  request_context_t rc;
  uint64_t delivered = 0;
  mp4_chunk_stream_t stream(rc.context_, stream_of(cut(with_data, with_data.size() - 2), &delivered));
  EXPECT_EQ(contents(stream.read().get()).size(), head.size() + 11);
  EXPECT_EQ(stream.last_chunk_place().in_stream_, head.size());
  EXPECT_EQ(contents(stream.read().get()).size(), head.size() + first.size() + 9);
  EXPECT_FALSE(stream.read());
}

// Cut off before any fragment, the bytes that arrived are one chunk, for the
// scanner to judge as it does a file; a box of size 0 runs to the end of the
// input.
TEST(mp4_chunk_stream, a_stream_cut_off_before_its_fragments_and_boxes_to_the_end) {
  bytes_t const head = boxes({named("ftyp", 'a'), named("moov", 'b')});
  bytes_t moov_cut = boxes({named("ftyp", 'a'), bytes_t().u32(1000).text("moov").zeros(10)});
  bytes_t mdat_cut = head;
  mdat_cut.u32(1000).text("mdat").zeros(3);
  bytes_t const to_end = bytes_t().u32(0).text("mdat").text("zzz").zeros(100);
  bytes_t progressive = head;
  progressive.add(to_end);
  bytes_t fragmented = head;
  fragmented.add(named("moof", 'c')).add(to_end);
  request_context_t rc;
  uint64_t delivered = 0;
  for (bytes_t const* input : {&moov_cut, &mdat_cut, &progressive, &fragmented}) {
    mp4_chunk_stream_t stream(rc.context_, stream_of(*input, &delivered));
    buckets_ptr_t const chunk = stream.read();
    std::vector<uint8_t> const bytes = contents(chunk.get());
    EXPECT_EQ(bytes, input->v_);
    EXPECT_FALSE(stream.read());
  }
  EXPECT_EQ(rc.take_lines(), std::vector<std::string>{});
  // Held whole like any box before the movie box: one byte past the bound
  // is refused.
  bytes_t big = boxes({named("ftyp", 'a')});
  big.u32(0).text("free").zeros(max_stream_box_size - 8 + 1);
  expect_error([&] { mp4_chunk_stream_t(rc.context_, stream_of(big, &delivered, 1 << 20)); }, ORVEX_415,
               "free box: its size field is 0, and the rest of the input it claims is more than the 33554432 bytes a box "
               "of a streamed input may hold");
}

namespace {

// The descriptors the process holds open: a spool's file goes with the
// last bucket over it.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The bytes of a chunk that lie in buckets of a file (spooled, unread).
uint64_t in_files(buckets_t const* chunk) {
  uint64_t n = 0;
  for (bucket_t const* b = chunk->head_->next(); b != chunk->head_; b = b->next()) {
    if (b->data_->type() == bucket_type_file) n += b->size();
  }
  return n;
}

}  // namespace

// Media data after the movie box that arrive in memory (a request body)
// pass the bound a stream holds: past a window they go to an unlinked
// temporary file as they arrive, and the chunk holds them as a file bucket,
// the bytes of the input to the last; the file goes with the chunk. A
// fragment's, a plain file's, those before the first fragment and those of
// a size of 0 alike; a body that ends inside them hands out what arrived.
// The file is made in the temporary folder the environment names.
TEST(mp4_chunk_stream, large_media_data_after_the_movie_box_go_to_disk_as_they_arrive) {
  bytes_t const head = boxes({named("ftyp", 'a'), named("moov", 'b')});
  auto const data = [](uint64_t size, bool size_zero = false) {
    bytes_t b = bytes_t().u32(size_zero ? 0 : uint32_t(size)).text("mdat");
    b.v_.resize(size);
    for (uint64_t i = 8; i != size; ++i) b.v_[i] = uint8_t(i * 7 / 3);
    return b;
  };
  uint64_t const past_bound = max_stream_box_size + 100000;
  bytes_t fragment = head;
  fragment.add(named("moof", 'c')).add(data(past_bound)).add(named("moof", 'd')).add(named("mdat", 'e'));
  bytes_t plain = head;
  plain.add(data(stream_spool_threshold + 1));
  bytes_t before_fragments = head;
  before_fragments.add(data(stream_spool_threshold + 100)).add(named("moof", 'c')).add(named("mdat", 'd'));
  bytes_t to_end = head;
  to_end.add(named("moof", 'c')).add(data(stream_spool_threshold + 100, true));
  struct case_t {
    char const* what;
    bytes_t input;
    std::size_t chunks;
    uint64_t spooled;  // bytes of the input in files
  };
  case_t const cases[] = {
      {"a fragment past the bound", fragment, 2, past_bound - 8},
      {"a plain file", plain, 1, stream_spool_threshold + 1 - 8},
      {"media data before the fragments", before_fragments, 2, stream_spool_threshold + 100 - 8},
      {"a size of 0", to_end, 1, stream_spool_threshold + 100 - 8},
      {"cut inside a fragment's", cut(fragment, head.size() + 11 + 8 + 5000000), 1, 5000000},
  };
  std::size_t const descriptors = open_descriptors();
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    request_context_t rc;
    uint64_t delivered = 0;
    {
      mp4_chunk_stream_t stream(rc.context_, stream_of(c.input, &delivered, 65536));
      std::vector<uint8_t> all;
      uint64_t spooled = 0;
      std::size_t chunks = 0;
      while (buckets_ptr_t chunk = stream.read()) {
        ++chunks;
        spooled += in_files(chunk.get());
        std::vector<uint8_t> const bytes = contents(chunk.get());
        uint64_t const own = stream.last_chunk_place().in_chunk_;
        all.insert(all.end(), bytes.begin() + static_cast<std::ptrdiff_t>(chunks == 1 ? 0 : own), bytes.end());
      }
      EXPECT_EQ(chunks, c.chunks);
      EXPECT_EQ(spooled, c.spooled);
      EXPECT_EQ(all, c.input.v_);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
  }

  // The file lies in the folder TMPDIR names, or the next one that takes a
  // file where that one is missing.
  temp_dir_t const folder;
  char const* const tmpdir = std::getenv("TMPDIR");
  std::string const kept = tmpdir != nullptr ? tmpdir : "";
  for (std::string const& named : {folder.path_, folder.path_ + "/missing"}) {
    SCOPED_TRACE(named);
    setenv("TMPDIR", named.c_str(), 1);
    request_context_t rc;
    uint64_t delivered = 0;
    mp4_chunk_stream_t stream(rc.context_, stream_of(plain, &delivered, 65536));
    buckets_ptr_t const chunk = stream.read();
    bool in_folder = false;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      std::string const target = std::filesystem::read_symlink(entry.path(), error).string();
      in_folder = in_folder || target.rfind(folder.path_ + "/", 0) == 0;
    }
    EXPECT_EQ(in_folder, named == folder.path_);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path_));  // unlinked
  }
  if (tmpdir != nullptr) setenv("TMPDIR", kept.c_str(), 1);
  else unsetenv("TMPDIR");
}

// What the spool does not take stays refused by name: media data before the
// movie box that would tell what they hold, and a fragment whose records
// alone pass the bound, which is valid media this engine does not hold
// (501, as a walk of the same fragment in a file finds). The disk a stream
// may hold at once is bounded: past it a request body is too large (413),
// an origin's body is not served (501).
TEST(mp4_chunk_stream, what_the_spool_does_not_take_is_refused_by_name) {
  request_context_t rc;
  uint64_t delivered = 0;
  bytes_t before = boxes({named("ftyp", 'a')});
  before.u32(uint32_t(max_stream_box_size + 1)).text("mdat").zeros(max_stream_box_size - 7);
  before.add(named("moov", 'b'));
  expect_error([&] { mp4_chunk_stream_t(rc.context_, stream_of(before, &delivered, 1 << 20)); }, ORVEX_415,
               "mdat box: its size 33554433 is more than the 33554432 bytes a box of a streamed input may hold");
  bytes_t moof = boxes({named("ftyp", 'a'), named("moov", 'b')});
  moof.u32(uint32_t(max_stream_box_size + 1)).text("moof").zeros(max_stream_box_size - 7);
  moof.add(named("mdat", 'c'));
  expect_error([&] { mp4_chunk_stream_t(rc.context_, stream_of(moof, &delivered, 1 << 20)); }, ORVEX_NOT_IMPLEMENTED,
               "moof box: its size 33554433 is more than the 33554432 bytes one fragment's records may take");

  bytes_t large = boxes({named("ftyp", 'a'), named("moov", 'b'), named("moof", 'c')});
  large.u32(uint32_t(6 << 20)).text("mdat").zeros((6 << 20) - 8);
  uint64_t const limit = stream_spool_limit();
  set_stream_spool_limit(5 << 20);
  std::string const message = "mdat box: its media data pass the 5242880 bytes a streamed input may hold on disk";
  expect_error(
      [&] {
        mp4_chunk_stream_t stream(rc.context_, stream_of(large, &delivered, 1 << 20));
        stream.read();
      },
      ORVEX_API_REQUEST_ENTITY_TOO_LARGE, message);
  // An origin's body read whole: memory buckets of known size.
  expect_error(
      [&] {
        buckets_ptr_t input = buckets_create();
        buckets_push_back(input.get(), bucket_heap_create(large.data(), large.size()).release());
        mp4_chunk_stream_t stream(rc.context_, std::move(input));
        stream.read();
      },
      ORVEX_NOT_IMPLEMENTED, message);
  set_stream_spool_limit(limit);
}

TEST(mp4_box_stream, null_input) {
  request_context_t rc;
  expect_media_check([&] { mp4_chunk_stream_t(rc.context_, nullptr); }, "input_ != nullptr",
                       "orvex::mp4_box_stream_t::mp4_box_stream_t");
}

TEST(mp4_box_stream, headers) {
  struct case_t {
    bytes_t input;
    uint32_t type;
    uint64_t size, preamble;
  };
  case_t const cases[] = {
      {box("free", bytes_t{1, 2}), fourcc("free"), 10, 8},
      {bytes_t().u32(1).text("free").u64(16), fourcc("free"), 16, 16},
      {bytes_t().u32(6).u8(1).u8(2), 0, 6, 4},
      {bytes_t().u32(0).text("mdat").u8(1).u8(2).u8(3), fourcc("mdat"), 11, 8},
  };
  for (case_t const& c : cases) {
    uint64_t delivered = 0;
    mp4_box_stream_t stream(stream_of(c.input, &delivered, 3));
    stream_box_t box = stream.read_box();
    EXPECT_EQ(box.type_, c.type);
    EXPECT_EQ(box.size_, c.size);
    EXPECT_EQ(box.preamble_size_, c.preamble);
    EXPECT_EQ(contents(box.buckets_.get()), c.input.v_);
    EXPECT_EQ(stream.read_box().size_, 0u);
  }
}

namespace {

// The top-level boxes of a file, each with its bytes.
std::vector<bytes_t> top_level_boxes(std::string const& name) {
  std::ifstream in(std::string(ORVEX_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::vector<uint8_t> const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<bytes_t> out;
  for (std::size_t at = 0; at + 8 <= file.size();) {
    uint32_t const size = read_32(file.data() + at);
    out.emplace_back();
    out.back().v_.assign(file.begin() + at, file.begin() + at + size);
    at += size;
  }
  return out;
}

bytes_t many(bytes_t const& one, std::size_t n) {
  bytes_t out;
  out.v_.reserve(one.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.add(one);
  return out;
}

// Every sample of track 1 of the stream, read through the streaming source
// as a POST request reads its body: the count and a digest of the bytes.
std::pair<std::size_t, uint64_t> stream_samples(bytes_t const& input) {
  request_context_t rc;
  uint64_t delivered = 0;
  sample_source_ptr_t source = create_streaming_buckets_source(rc.context_, stream_of(input, &delivered, 65536), 1);
  std::pair<std::size_t, uint64_t> result{0, 0};
  while (optional<full_sample_t> sample = source->read_sample()) {
    ++result.first;
    for (uint8_t const byte : contents(sample->take_data().get())) result.second = result.second * 131 + byte;
  }
  return result;
}

// The text a file's load refuses the bytes with, empty when it takes them.
std::string file_refusal(bytes_t const& input) {
  try {
    request_context_t rc;
    buckets_ptr_t file = buckets_create();
    buckets_push_back(file.get(), bucket_heap_create(input.data(), input.size()).release());
    mp4_scanner_t const scanner(rc.context_, std::move(file));
    time_range_t span(0, UINT64_MAX);
    load_samples(rc.context_, scanner, 1, url_t(), span);
  } catch (orvex::exception const& e) {
    return e.what();
  }
  return {};
}

}  // namespace

// Many small boxes cost a step each, once, wherever they stand: tens of
// thousands before the first fragment or inside one are cut and loaded
// as fast as a plain stream (they were quadratic).
TEST(mp4_chunk_stream, many_small_boxes_through_the_streaming_source) {
  std::vector<bytes_t> const parts = top_level_boxes("av_fragmented.mp4");  // ftyp moov (moof mdat)x2 mfra
  ASSERT_EQ(parts.size(), 7u);
  bytes_t const frees = many(box("free"), 40000);
  auto const join = [](std::vector<bytes_t> const& list) {
    bytes_t out;
    for (bytes_t const& b : list) out.add(b);
    return out;
  };
  auto const plain = stream_samples(join(parts));
  ASSERT_GT(plain.first, 10u);
  // Between the movie box and the first fragment (dropped), and after a
  // fragment's data (kept in its chunk, walked by the loader).
  EXPECT_EQ(stream_samples(join({parts[0], parts[1], frees, parts[2], parts[3], parts[4], parts[5]})), plain);
  EXPECT_EQ(stream_samples(join({parts[0], parts[1], parts[2], parts[3], frees, parts[4], parts[5], frees})), plain);
  // Before the movie box every chunk repeats them: a bound no real stream
  // comes near.
  bytes_t const allowed = many(box("free"), max_boxes_before_moov - 1);
  EXPECT_EQ(stream_samples(join({parts[0], allowed, parts[1], parts[2], parts[3], parts[4], parts[5]})), plain);
  expect_error([&] { stream_samples(join({parts[0], frees, parts[1], parts[2], parts[3]})); }, ORVEX_415,
               "more than 1024 boxes before the moov box");
}

// A chunk of small boxes holds about one bucket per piece of the stream, not
// one (or three) per box; boxes cut apart by a dropped mfra are copied
// together. The preamble every chunk shares is one bucket.
TEST(mp4_chunk_stream, buckets_follow_bytes_not_boxes) {
  auto const bucket_count = [](buckets_t const* list) {
    std::size_t n = 0;
    for (bucket_t const* b = list->head_->next(); b != list->head_; b = b->next()) ++n;
    return n;
  };
  bytes_t const head = boxes({named("ftyp", 'a'), named("free", 'b'), named("moov", 'c')});
  std::size_t const n = 1 << 18;  // 2 MiB of 8-byte boxes
  struct case_t {
    char const* what;
    bytes_t small;
  };
  case_t const cases[] = {{"free boxes", many(box("free"), n)},
                          {"free and mfra boxes", many(boxes({box("free"), box("mfra")}), n / 2)}};
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    bytes_t input = head;
    input.add(named("moof", 'd')).add(named("mdat", 'e')).add(c.small).add(named("moof", 'f'));
    input.add(named("mdat", 'g'));
    request_context_t rc;
    uint64_t delivered = 0;
    mp4_chunk_stream_t stream(rc.context_, stream_of(input, &delivered, 65536));
    buckets_ptr_t const chunk = stream.read();
    EXPECT_LE(bucket_count(chunk.get()), 2 * (input.size() / 65536) + 16);
    std::vector<uint8_t> const bytes = contents(chunk.get());
    ASSERT_GT(bytes.size(), head.size() + 22);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + head.size()), head.v_);
    EXPECT_EQ(types_of(stream.read().get()), (std::vector<std::string>{"ftypa", "freeb", "moovc", "mooff", "mdatg"}));
  }
  // A stream in tiny pieces: the preamble is shared as one bucket, and the
  // fragment becomes one.
  request_context_t rc;
  uint64_t delivered = 0;
  bytes_t input = head;
  input.add(named("moof", 'd')).add(box("mdat", bytes_t().zeros(100000)));
  mp4_chunk_stream_t stream(rc.context_, stream_of(input, &delivered, 3));
  buckets_ptr_t const chunk = stream.read();
  EXPECT_EQ(chunk->head_->next()->size(), head.size());
  EXPECT_EQ(bucket_count(chunk.get()), 2u);
  EXPECT_EQ(contents(chunk.get()), input.v_);
}

// An mfra that ends a stream holds the input's trailing mfro: a malformed
// one is refused as the scan of the same bytes in a file refuses it, with
// the same reason, never dropped unread.
TEST(mp4_chunk_stream, a_trailing_mfra_is_judged_as_in_a_file) {
  std::vector<bytes_t> const parts = top_level_boxes("av_fragmented.mp4");  // ftyp moov (moof mdat)x2 mfra
  ASSERT_EQ(parts.size(), 7u);
  bytes_t head;
  for (std::size_t i = 0; i != 6; ++i) head.add(parts[i]);
  auto const mfro = [](uint64_t size) { return box("mfro", bytes_t().full(0, 0).u32(size)); };
  bytes_t many_boxes = many(box("free"), 4097);
  struct row_t {
    char const* what;
    bytes_t mfra;
    std::string reason;  // empty: read as the file's own
  } const rows[] = {
      {"the file's own", parts[6], ""},
      {"two mfros", box("mfra", boxes({mfro(40), mfro(40)})), "it does not end with its one mfro box"},
      {"mfro inside another box", box("mfra", box("free", mfro(32))), "it does not end with its one mfro box"},
      {"naming more than the mfra", box("mfra", mfro(64)), "no such box there"},
      {"too many boxes", box("mfra", boxes({many_boxes, mfro(8 + many_boxes.size() + 16)})), "too many boxes in it"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    bytes_t input = head;
    input.add(row.mfra);
    if (row.reason.empty()) {
      EXPECT_EQ(stream_samples(input), stream_samples(head));
      continue;
    }
    uint64_t const named = read_32(input.data() + input.size() - 4);
    std::string const text = "mfro names an mfra box of size=" + std::to_string(named) + " at offset " +
                             std::to_string(input.size() - named) + ": " + row.reason;
    request_context_t rc;
    buckets_ptr_t file = buckets_create();
    buckets_push_back(file.get(), bucket_heap_create(input.data(), input.size()).release());
    expect_error([&] { mp4_scanner_t(rc.context_, std::move(file)); }, ORVEX_415, text);
    expect_error([&] { stream_samples(input); }, ORVEX_415, text);
  }
}

// A size damaged in a later fragment is refused by a posted stream with the
// offsets of the same bytes in a file, not those of the chunk that holds it.
TEST(mp4_chunk_stream, a_damaged_size_is_refused_with_the_input_offsets) {
  std::vector<bytes_t> const parts = top_level_boxes("av_fragmented.mp4");  // ftyp moov (moof mdat)x2 mfra
  ASSERT_EQ(parts.size(), 7u);
  for (std::size_t damaged : {4u, 5u}) {  // the second moof, the second mdat
    SCOPED_TRACE(damaged);
    bytes_t input;
    for (std::size_t i = 0; i != parts.size(); ++i) {
      bytes_t part = parts[i];
      // A size that claims more than the input holds, whole boxes after it.
      if (i == damaged) {
        uint32_t const size = read_32(part.data()) + 100000;
        for (int b = 0; b != 4; ++b) part.v_[b] = static_cast<uint8_t>(size >> (24 - 8 * b));
      }
      input.add(part);
    }
    std::string const file_text = file_refusal(input);
    ASSERT_NE(file_text.find("runs past the end of the input"), std::string::npos) << damaged << ": " << file_text;
    expect_error([&] { stream_samples(input); }, ORVEX_415, file_text);
  }
}

// A box the input ends inside, read ahead over fragments the index lists (a
// size with bit 30 set), is refused before the chunk it follows is handed
// on: a file's scan refuses the same bytes before any picture, and so does
// the stream.
TEST(mp4_chunk_stream, a_damaged_size_read_ahead_is_refused_before_the_chunk_it_follows) {
  std::vector<bytes_t> const parts = top_level_boxes("av_fragmented.mp4");  // ftyp moov (moof mdat)x2 mfra
  ASSERT_EQ(parts.size(), 7u);
  // The first mdat's last 24 bytes become a styp whose size has bit 30
  // set, so that the index's offsets still hold: the styp runs past the
  // input's end over the second fragment, which the index lists.
  bytes_t input;
  for (std::size_t i = 0; i != parts.size(); ++i) {
    bytes_t part = parts[i];
    if (i == 3) {
      uint32_t const size = read_32(part.data()) - 24;
      for (int b = 0; b != 4; ++b) part.v_[b] = static_cast<uint8_t>(size >> (24 - 8 * b));
      bytes_t const styp = bytes_t().u32(0x40000018).text("stypmsdh").u32(0).text("msdhmsix");
      std::copy(styp.v_.begin(), styp.v_.end(), part.v_.end() - 24);
    }
    input.add(part);
  }
  request_context_t rc;
  buckets_ptr_t buckets = buckets_create();
  buckets_push_back(buckets.get(), bucket_heap_create(input.data(), input.size()).release());
  mp4_chunk_stream_t stream(rc.context_, std::move(buckets));
  try {
    stream.read();
    ADD_FAILURE() << "the first fragment was handed on";
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_415);
    EXPECT_NE(std::string(e.what()).find("runs past the end of the input, but an index lists a fragment"),
              std::string::npos)
        << e.what();
  }
}

namespace {

// A body that never ends, counting what was asked of it.
struct endless_reader_t : bucket_stream_reader_t {
  endless_reader_t(std::vector<uint8_t> start, uint64_t* delivered) : start_(std::move(start)), delivered_(delivered) {}
  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    uint64_t const n = std::min<uint64_t>(capacity, 4096);
    for (uint64_t i = 0; i != n; ++i, ++position_) {
      buffer[i] = position_ < start_.size() ? start_[position_] : static_cast<uint8_t>(position_ * 2654435761u >> 13);
    }
    *delivered_ += n;
    return n;
  }
  std::vector<uint8_t> start_;
  uint64_t position_ = 0;
  uint64_t* delivered_;
};

}  // namespace

// A body that is not MP4 is refused from its first box header, while the
// rest still arrives (the body here never ends): a type no file or segment
// starts with, as the scan of the same bytes refuses it, or a size no box
// the preamble holds whole can have.
TEST(mp4_chunk_stream, a_body_that_is_not_mp4_is_refused_from_its_first_bytes) {
  struct row_t {
    char const* what;
    bytes_t start;
    int32_t code;
    std::string reason;
  } const rows[] = {
      {"Matroska", bytes_t().u32(0x1a45dfa3).u32(0x9f428681).u32(0x0142f781), ORVEX_MISSING_FTYP,
       "the first box ('0x9f428681') is not an ftyp box: the input starts \"\\x1aE\\xdf\\xa3\\x9fB\\x86\\x81\""},
      {"a web page", bytes_t().text("<!DOCTYPE html>"), ORVEX_MISSING_FTYP,
       "the first box ('CTYP') is not an ftyp box: the input starts \"<!DOCTYP\""},
      {"a movie fragment without its movie", named("moof", 'a'), ORVEX_MISSING_FTYP,
       "the first box ('moof') is not an ftyp box: the input starts \"\\x00\\x00\\x00\\x0bmoof\""},
      {"a size below any header", bytes_t().u32(5).text("ftyp"), ORVEX_415,
       "the first box: its size 5 is smaller than its 8-byte header"},
      {"an ftyp larger than a chunk", bytes_t().u32(0x2000001).text("ftyp"), ORVEX_415,
       "the first box ('ftyp'): its size 33554433 is more than the 33554432 bytes a box before the moov box may "
       "hold"},
      {"a large size", bytes_t().u32(1).text("styp").u64(uint64_t{1} << 40), ORVEX_415,
       "the first box ('styp'): its size 1099511627776 is more than the 33554432 bytes a box before the moov box "
       "may hold"},
      {"an ftyp to the end of the input", bytes_t().u32(0).text("ftyp"), ORVEX_415,
       "the first box ('ftyp'): its size field is 0, which claims every byte of the input: no moov box can follow "
       "it"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.what);
    request_context_t rc;
    uint64_t delivered = 0;
    expect_error(
        [&] {
          mp4_chunk_stream_t(rc.context_, buckets_stream_create(std::make_unique<endless_reader_t>(row.start.v_, &delivered)));
        },
        row.code, row.reason);
    EXPECT_LE(delivered, 4096u);
    // The same bytes as a file: the same rule, the same reason.
    EXPECT_EQ(file_refusal(row.start), row.reason);
  }
  // What a file or a segment starts with still streams.
  std::vector<bytes_t> const parts = top_level_boxes("av_fragmented.mp4");  // ftyp moov (moof mdat)x2 mfra
  // The ftyp retyped, so that the mfra's offsets hold.
  bytes_t with_styp = parts[0];
  std::memcpy(with_styp.v_.data() + 4, "styp", 4);
  for (std::size_t i = 1; i != parts.size(); ++i) with_styp.add(parts[i]);
  bytes_t plain;
  for (bytes_t const& part : parts) plain.add(part);
  EXPECT_EQ(stream_samples(with_styp), stream_samples(plain));
  EXPECT_NE(stream_samples(plain).first, 0u);
}

namespace {

// A sidx for the fragments that start at `starts` (the last the input's
// end), placed at `at`, its first entry `first_offset` bytes after it.
bytes_t sidx_of(std::vector<uint64_t> const& starts, uint64_t at, uint64_t first_offset = 0) {
  std::size_t const n = starts.size() - 1;
  uint64_t const size = 32 + 12 * n;
  bytes_t payload = bytes_t().full(0, 0).u32(1).u32(1000).u32(0).u32(static_cast<uint32_t>(first_offset + starts[0] - at - size))
                        .u16(0).u16(n);
  for (std::size_t i = 0; i != n; ++i) payload.u32(starts[i + 1] - starts[i]).u32(1000).u32(0x90000000);
  return box("sidx", payload);
}

}  // namespace

// A sidx before the fragments is held against them as they stream, by the
// rule a file's load holds it against those it walks: an entry where no
// fragment starts is refused once the stream has passed it, before the
// fragment after it is handed on, with the reason of the same bytes in a
// file.
TEST(mp4_chunk_stream, an_index_before_the_fragments_is_held_against_them_as_they_stream) {
  std::vector<bytes_t> const parts = top_level_boxes("av_fragmented.mp4");  // ftyp moov (moof mdat)x2 mfra
  ASSERT_EQ(parts.size(), 7u);
  uint64_t const head = parts[0].size() + parts[1].size();
  uint64_t const sidx_size = 32 + 12 * 2;
  uint64_t const first = head + sidx_size;
  uint64_t const second = first + parts[2].size() + parts[3].size();
  uint64_t const end = second + parts[4].size() + parts[5].size();
  // Without the mfra, whose offsets the sidx would move.
  auto const with = [&](bytes_t const& sidx) {
    bytes_t input = boxes({parts[0], parts[1], sidx});
    for (std::size_t i = 2; i != 6; ++i) input.add(parts[i]);
    return input;
  };
  bytes_t plain;
  for (std::size_t i = 0; i != 6; ++i) plain.add(parts[i]);

  bytes_t const good = with(sidx_of({first, second, end}, head));
  EXPECT_EQ(file_refusal(good), "");
  EXPECT_EQ(stream_samples(good), stream_samples(plain));

  // The first fragment's size 16 bytes too large: the second entry names
  // the inside of the second moof.
  bytes_t const damaged = with(sidx_of({first, second + 16, end}, head));
  std::string const reason = "an index lists a fragment at offset " + std::to_string(second + 16) + ", where none starts";
  EXPECT_EQ(file_refusal(damaged), reason);
  request_context_t rc;
  buckets_ptr_t buckets = buckets_create();
  buckets_push_back(buckets.get(), bucket_heap_create(damaged.data(), damaged.size()).release());
  mp4_chunk_stream_t stream(rc.context_, std::move(buckets));
  EXPECT_TRUE(stream.read());  // the first fragment, which the index names
  expect_error([&] { stream.read(); }, ORVEX_415, reason);

  // An entry after every fragment (inside a free box there) lies where a
  // file's load walks no more: taken on either road.
  bytes_t past = with(sidx_of({first, second, end + 8}, head));
  past.add(box("free", bytes_t().zeros(16)));
  EXPECT_EQ(file_refusal(past), "");
  EXPECT_EQ(stream_samples(past), stream_samples(plain));

  // The first fragment's media data claiming more than the input holds:
  // damage on either road (the stream names the index entry after the box,
  // which it judges as the box is read ahead, before the chunk is loaded;
  // the file's load names the box that follows the samples first).
  bytes_t cut_short = good;
  std::size_t const mdat = first + parts[2].size();
  uint32_t const grown = read_32(cut_short.data() + mdat) + 100000;
  for (int b = 0; b != 4; ++b) cut_short.v_[mdat + b] = static_cast<uint8_t>(grown >> (24 - 8 * b));
  std::string const cut_tail = "box at offset " + std::to_string(mdat) + " runs past the end of the input, but ";
  EXPECT_NE(file_refusal(cut_short).find(cut_tail), std::string::npos) << file_refusal(cut_short);
  expect_error([&] { stream_samples(cut_short); }, ORVEX_415,
               cut_tail + "an index lists a fragment at offset " + std::to_string(second));
}
