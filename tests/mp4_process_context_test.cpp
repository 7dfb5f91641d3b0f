#include "mp4_process_context.hpp"

#include "mp4_handler_io_cache.hpp"
#include "mp4_options.hpp"
#include "mp4_time.hpp"
#include "output_bucket.hpp"
#include "temp_dir.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// NIST SP 800-38A F.5.2: AES-128-CTR.
uint8_t const key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
uint8_t const counter[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                             0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
uint8_t const cipher_block[16] = {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26,
                                  0x1b, 0xef, 0x68, 0x64, 0x99, 0x0d, 0xb6, 0xce};
uint8_t const plain_block[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};

aes_key_entry_t entry(uint8_t const* kid, bool has_key, uint8_t fill) {
  aes_key_entry_t e;
  e.kid_ = orvex::uint128_from_bytes(kid);
  e.has_key_ = has_key;
  std::memset(e.key_, fill, sizeof e.key_);
  return e;
}

TEST(mp4_process_context, init_gives_every_member_its_initial_value) {
  mp4_global_context_t global;
  mp4_process_context_t context;
  std::memset(static_cast<void*>(&context), 0xa5, sizeof context);  // nothing of this may survive
  uint64_t const before = current_time_microseconds();
  process_context_init(&context, &global);
  uint64_t const after = current_time_microseconds();

  EXPECT_EQ(context.global_context, &global);
  EXPECT_EQ(context.verbose_, 0);
  ASSERT_NE(context.buckets_, nullptr);
  EXPECT_TRUE(buckets_empty(context.buckets_));
  EXPECT_STREQ(context.buckets_->content_type_, "video/mp4");
  ASSERT_NE(context.options_, nullptr);
  EXPECT_EQ(context.options_->time_begin_, UINT64_MAX);
  EXPECT_EQ(context.result_, ORVEX_OK);
  EXPECT_EQ(context.result_text_[0], '\0');
  EXPECT_EQ(context.aes_decoder_callback_, default_aes_decoder_factory);
  EXPECT_EQ(context.aes_decoder_data_, nullptr);
  EXPECT_EQ(context.aes_encoder_callback_, default_aes_encoder_factory);
  EXPECT_EQ(context.aes_encoder_data_, nullptr);
  EXPECT_EQ(context.create_handler_io_, orvex::create_handler_io);
  EXPECT_EQ(context.subreq_callback_, nullptr);
  ASSERT_NE(context.reserved_callback_, nullptr);
  uint64_t out = 7;
  EXPECT_EQ(context.reserved_callback_(nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(context.log_error_callback_, default_log_callback);
  EXPECT_EQ(context.log_error_data_, &context);
  EXPECT_EQ(context.progress_bar_[0], '\0');
  EXPECT_EQ(context.progress_callback_, isatty(STDERR_FILENO) ? progress_callback : nullptr);
  EXPECT_EQ(context.cerr_capture_, nullptr);
  ASSERT_NE(context.handler_io_cache_, nullptr);
  EXPECT_EQ(context.handler_io_cache_->context_, &context);
  EXPECT_EQ(context.s3_secret_key_, nullptr);
  EXPECT_EQ(context.s3_region_, nullptr);
  EXPECT_EQ(context.s3_use_headers_, 0);
  EXPECT_EQ(context.pipeline_config_, nullptr);
  EXPECT_GE(context.start_time_, before);
  EXPECT_LE(context.start_time_, after);

  process_context_exit(&context);
  EXPECT_EQ(context.handler_io_cache_, nullptr);
  EXPECT_EQ(context.options_, nullptr);
  EXPECT_EQ(context.buckets_, nullptr);
  EXPECT_EQ(context.global_context, &global);
}

// Run under the sanitizer build, a leak of anything the context owns fails.
TEST(mp4_process_context, exit_releases_handlers_buckets_and_key_lists) {
  orvex_test::temp_dir_t dir;
  std::string const path = dir.make_file("a.mp4", 100000);
  mp4_process_context_t context;
  process_context_init(&context, nullptr);
  context.verbose_ = -1;  // keep the standard error stream quiet
  orvex_handler_io_t* handler = orvex::get_handler_io(*context.handler_io_cache_, orvex::url_t(path));
  buckets_push_back(context.buckets_, bucket_file_create(handler, 0, 70000).release());
  uint8_t const* data;
  uint64_t size;
  context.buckets_->head_->next()->read(&data, &size);  // maps a view
  buckets_push_back(context.buckets_, bucket_heap_create("abc", 3).release());
  options_parse(context.options_, "vbegin=10&custom=1", 18);
  context.aes_decoder_data_ = new aes_key_list_t{entry(counter, true, 1)};
  context.aes_encoder_data_ = new aes_key_list_t{entry(counter, true, 2)};
  process_context_exit(&context);
  EXPECT_EQ(context.aes_decoder_data_, nullptr);
  EXPECT_EQ(context.aes_encoder_data_, nullptr);
}

TEST(mp4_process_context, exit_keeps_what_others_own) {
  mp4_process_context_t context;
  process_context_init(&context, nullptr);
  int decoder_data = 0;
  int encoder_data = 0;
  char const* config = "pipeline_v1";
  context.aes_decoder_callback_ = [](void*, int32_t, uint8_t const*) -> orvex_aes_decoder* { return nullptr; };
  context.aes_decoder_data_ = &decoder_data;
  context.aes_encoder_callback_ = [](void*, int32_t, uint8_t const*) -> orvex_aes_encoder* { return nullptr; };
  context.aes_encoder_data_ = &encoder_data;
  context.pipeline_config_ = config;
  process_context_exit(&context);
  EXPECT_EQ(context.aes_decoder_data_, &decoder_data);
  EXPECT_EQ(context.aes_encoder_data_, &encoder_data);
  EXPECT_EQ(context.pipeline_config_, config);
}

TEST(mp4_process_context, exit_logs_and_removes_a_capture_of_cerr) {
  struct sink_t {
    std::vector<std::pair<int32_t, std::string>> lines;
    bool fail = false;
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing sink" : "sink");
    std::streambuf* const original = std::cerr.rdbuf();
    sink_t sink{{}, fail};
    mp4_process_context_t context;
    process_context_init(&context, nullptr);
    context.log_error_callback_ = [](void* data, int32_t level, char const* line) {
      auto* s = static_cast<sink_t*>(data);
      if (s->fail) throw std::runtime_error("sink failed");
      s->lines.emplace_back(level, line);
    };
    context.log_error_data_ = &sink;
    context.cerr_capture_ = create_cerr_capture();
    std::cerr << "decoder said\nno more\n";
    EXPECT_NE(std::cerr.rdbuf(), original);
    process_context_exit(&context);
    // std::cerr has its buffer back even when the sink fails.
    EXPECT_EQ(std::cerr.rdbuf(), original);
    EXPECT_EQ(context.cerr_capture_, nullptr);
    if (!fail) {
      EXPECT_EQ(sink.lines, (std::vector<std::pair<int32_t, std::string>>{{4, "std::cerr: decoder said"},
                                                                         {4, "no more"}}));
    }
  }
}

TEST(mp4_process_context, default_aes_factories_look_keys_up_by_id) {
  uint8_t other[16] = {};
  other[15] = 1;
  EXPECT_EQ(default_aes_decoder_factory(nullptr, 1, counter), nullptr);
  EXPECT_EQ(default_aes_encoder_factory(nullptr, 1, counter), nullptr);

  aes_key_list_t keys = {entry(counter, false, 0), entry(other, true, 9)};
  EXPECT_EQ(default_aes_decoder_factory(&keys, 1, counter), nullptr);  // no key for the id

  // The first entry with the id and a key wins.
  aes_key_entry_t with_key = entry(counter, true, 0);
  std::memcpy(with_key.key_, key, 16);
  keys.push_back(with_key);
  keys.push_back(entry(counter, true, 7));
  std::unique_ptr<orvex_aes_decoder> decoder(default_aes_decoder_factory(&keys, 1, counter));
  ASSERT_NE(decoder, nullptr);
  decoder->set_iv(orvex::uint128_from_bytes(counter));
  uint8_t block[16];
  decoder->code(cipher_block, block, 16);
  EXPECT_EQ(std::memcmp(block, plain_block, 16), 0);

  std::unique_ptr<orvex_aes_encoder> encoder(default_aes_encoder_factory(&keys, 1, counter));
  ASSERT_NE(encoder, nullptr);
  encoder->set_iv(orvex::uint128_from_bytes(counter));
  encoder->code(plain_block, block, 16);
  EXPECT_EQ(std::memcmp(block, cipher_block, 16), 0);

  EXPECT_EQ(default_aes_decoder_factory(&keys, 7, counter), nullptr);  // unknown mode
  EXPECT_EQ(default_aes_decoder_factory(&keys, -1, counter), nullptr);
}

TEST(mp4_process_context, global_context_sets_up_and_ends_curl) {
  for (int round = 0; round < 2; ++round) {
    mp4_global_context_t* global = global_context_create();
    ASSERT_NE(global, nullptr);
    CURL* curl = curl_easy_init();
    EXPECT_NE(curl, nullptr);
    curl_easy_cleanup(curl);
    global_context_destroy(global);
  }
  // Only the library state is ended.
  curl_global_init(CURL_GLOBAL_ALL);
  global_context_destroy(nullptr);
}

}  // namespace
