#include "transcode/audio_base.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using orvex::audio::buffer_t;

TEST(audio_base, a_new_buffer_is_empty_with_room_for_every_frame) {
  buffer_t b(2);
  EXPECT_EQ(b.num_channels_, 2u);
  EXPECT_EQ(b.num_samples_, 0u);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.room(), 65536u);
  EXPECT_EQ(b.end(), b.data());
  EXPECT_EQ(b.samples_.size(), 65536u);
  EXPECT_EQ(std::count(b.samples_.begin(), b.samples_.end(), 0), 65536);
  buffer_t six(6);
  EXPECT_EQ(six.room(), 6u * 32768u);
}

TEST(audio_base, consume_samples_moves_the_rest_to_the_front) {
  buffer_t b(2);
  for (int16_t v = 1; v <= 6; ++v) b.end()[v - 1] = v;
  b.num_samples_ = 3;
  b.consume_samples(2);
  EXPECT_EQ(b.num_samples_, 1u);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.data()[0], 5);
  EXPECT_EQ(b.data()[1], 6);
  EXPECT_EQ(b.room(), 2u * (32768u - 1u));
  b.consume_samples(0);
  EXPECT_EQ(b.num_samples_, 1u);
  EXPECT_EQ(b.data()[0], 5);
  expect_check_failure([&] { b.consume_samples(2); }, "num_samples_ >= num_samples",
                       "orvex::audio::buffer_t::consume_samples");
  EXPECT_EQ(b.num_samples_, 1u);
  EXPECT_EQ(b.data()[1], 6);

  // A full buffer gives up all but its last frame.
  buffer_t full(1);
  for (uint32_t i = 0; i != buffer_t::capacity; ++i) full.data()[i] = static_cast<int16_t>(i);
  full.num_samples_ = buffer_t::capacity;
  EXPECT_EQ(full.room(), 0u);
  full.consume_samples(buffer_t::capacity - 1);
  EXPECT_EQ(full.data()[0], static_cast<int16_t>(buffer_t::capacity - 1));
}

// A chain's buffers take their blocks from its pool and give them back:
// frames that pass one after another reuse one block, moves give a block
// back once, and the pool keeps only a few.
TEST(audio_base, a_chains_buffers_reuse_their_blocks) {
  auto const pool = std::make_shared<orvex::audio::sample_pool_t>();
  int16_t const* first = nullptr;
  for (int frame = 0; frame != 100; ++frame) {
    buffer_t b(2, pool);
    EXPECT_EQ(b.room(), 65536u);
    EXPECT_EQ(b.num_samples_, 0u);
    if (first == nullptr) first = b.data();
    EXPECT_EQ(b.data(), first) << frame;
    b.num_samples_ = 1024;
  }
  EXPECT_EQ(pool->free_.size(), 1u);

  // A moved buffer gives its block back once, when its last holder goes; a
  // buffer assigned over gives its own back.
  {
    buffer_t a(2, pool);
    buffer_t b = std::move(a);
    EXPECT_EQ(b.data(), first);
    EXPECT_TRUE(pool->free_.empty());
    buffer_t c(2, pool);
    c = std::move(b);
    EXPECT_EQ(pool->free_.size(), 1u);
  }
  EXPECT_EQ(pool->free_.size(), 2u);

  // Another channel count takes a block of its own size.
  buffer_t six(6, pool);
  EXPECT_EQ(six.room(), 6u * 32768u);
  EXPECT_EQ(six.samples_.size(), 6u * 32768u);

  std::vector<buffer_t> many;
  for (int i = 0; i != 20; ++i) many.emplace_back(1, pool);
  many.clear();
  EXPECT_EQ(pool->free_.size(), orvex::audio::sample_pool_t::kept);
}

TEST(audio_base, libraries_load_and_failures_carry_the_loader_text) {
  dynamic_library_t library(samplerate_library_name);
  EXPECT_NE(library.get_function("src_new"), nullptr);
  EXPECT_EQ(library.file_name(), "libsamplerate.so.0");
  // Two loads are counted by the loader; one going leaves the other working.
  {
    dynamic_library_t again(samplerate_library_name);
  }
  auto is_valid = library.get<int (*)(double)>("src_is_valid_ratio");
  EXPECT_TRUE(is_valid(2.0));
  EXPECT_FALSE(is_valid(0.0));

  expect_error([] { dynamic_library_t("libnosuchcodec.so.7"); }, ORVEX_500,
               "Cannot load dynamic library libnosuchcodec.so.7: err=79 libnosuchcodec.so.7: cannot open "
               "shared object file: No such file or directory");
  try {
    library.get_function("src_no_such_function");
    ADD_FAILURE() << "found a function that does not exist";
  } catch (orvex::exception const& e) {
    // The loader names the file by the path it found.
    std::string what = e.what();
    EXPECT_EQ(e.code_, ORVEX_500);
    EXPECT_EQ(what.rfind("Cannot find function src_no_such_function in dynamic library libsamplerate.so.0: "
                         "err=38 /", 0), 0u) << what;
    EXPECT_TRUE(what.ends_with("libsamplerate.so.0: undefined symbol: src_no_such_function")) << what;
  }
}

}  // namespace
