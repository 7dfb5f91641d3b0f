// The per-request processing context, the process-wide global context and
// the logging functions every library stage writes through.
#pragma once

#include "mp4_error.hpp"

#include <cstdint>
#include <string>

struct buckets_t;
struct mp4_options_t;
struct mp4_global_context_t;
struct orvex_aes_decoder;
struct orvex_aes_encoder;
struct orvex_handler_io_t;
namespace orvex {
struct handler_io_cache_t;
}

struct mp4_process_context_t;

// (user data, AES mode, 16-byte key id) -> new cipher or null.
using aes_decoder_callback_t = orvex_aes_decoder* (*)(void* data, int32_t mode,
                                                       uint8_t const* kid);
using aes_encoder_callback_t = orvex_aes_encoder* (*)(void* data, int32_t mode,
                                                       uint8_t const* kid);
// (context, URL, open flags) -> new handler.
using create_handler_io_t = orvex_handler_io_t* (*)(mp4_process_context_t* context,
                                                     char const* url, int32_t flags);
// Web-server subrequest: (user data, URL, offset in/out, size in/out,
// resource size out, output buckets) -> HTTP status.
using subreq_callback_t = int (*)(void* data, char const* url, uint64_t* offset,
                                  uint32_t* size, uint64_t* resource_size,
                                  buckets_t* buckets);
using reserved_callback_t = int32_t (*)(void*, void*, uint64_t* out);
// (user data, level 0..5, one line without line feed).
using log_error_callback_t = void (*)(void* data, int32_t level, char const* line);
// (user data, progress text, final).
using progress_callback_t = void (*)(void* data, char const* text, bool final);

struct cerr_capture_t;

struct mp4_process_context_t {
  mp4_global_context_t* global_context;
  void* reserved0_;
  void* reserved1_;
  int32_t verbose_;
  buckets_t* buckets_;
  mp4_options_t* options_;
  orvex_error_t result_;
  char result_text_[256];
  int32_t xml_warnings_;
  aes_decoder_callback_t aes_decoder_callback_;
  void* aes_decoder_data_;
  aes_encoder_callback_t aes_encoder_callback_;
  void* aes_encoder_data_;
  create_handler_io_t create_handler_io_;
  subreq_callback_t subreq_callback_;
  reserved_callback_t reserved_callback_;
  void* subreq_data_;
  log_error_callback_t log_error_callback_;
  void* log_error_data_;
  char progress_bar_[80];
  progress_callback_t progress_callback_;
  cerr_capture_t* cerr_capture_;
  orvex::handler_io_cache_t* handler_io_cache_;
  uint8_t reserved2_[16];
  char const* s3_secret_key_;
  char const* s3_access_key_;
  char const* s3_region_;
  int32_t s3_use_headers_;
  uint64_t reserved3_;
  char const* pipeline_config_;
  uint64_t start_time_;
};
