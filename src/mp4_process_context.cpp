/*
 * Sets up and tears down a request's processing context and the process-wide global context, and
 * provides the default AES factories that find keys by key id. process_context_init zeroes the
 * context, builds the output list, options and handler cache under owning pointers, and stores
 * them in the context only after all three allocations have succeeded. process_context_exit
 * releases them again, and frees the AES key lists only while the default factories are still
 * installed. global_context_create and global_context_destroy bracket libcurl's global state.
 */
#include "mp4_process_context.hpp"

#include "mp4_handler_io_cache.hpp"
#include "mp4_options.hpp"
#include "mp4_time.hpp"
#include "output_bucket.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

// Installed as the context's reserved callback: writes zero through `out` and returns 0, whatever
// the other arguments are.
int32_t reserved_callback(void*, void*, uint64_t* out) {
  *out = 0;
  return 0;
}

// Shared by both default factories. A null list finds nothing, and entries without a key are
// skipped even when the id matches, so a later entry with the same id and a key is found instead.
aes_key_entry_t const* find_key(void* data, uint8_t const* kid) {
  auto const* keys = static_cast<aes_key_list_t const*>(data);
  if (keys == nullptr) return nullptr;
  // The 16 key-id bytes are brought into the same 128-bit form as each entry's kid_, so the match
  // is a plain equality.
  orvex::uint128_t const id = orvex::uint128_from_bytes(kid);
  for (auto const& entry : *keys)
    if (entry.kid_ == id && entry.has_key_) return &entry;
  return nullptr;
}

}  // namespace

orvex_aes_decoder* default_aes_decoder_factory(void* data, int32_t mode, uint8_t const* kid) {
  aes_key_entry_t const* entry = find_key(data, kid);
  if (entry == nullptr) return nullptr;
  // release() hands ownership of the new cipher to the caller.
  return aes_decoder_create(static_cast<aes_mode_t>(mode), orvex::uint128_from_bytes(entry->key_)).release();
}

orvex_aes_encoder* default_aes_encoder_factory(void* data, int32_t mode, uint8_t const* kid) {
  aes_key_entry_t const* entry = find_key(data, kid);
  if (entry == nullptr) return nullptr;
  return aes_encoder_create(static_cast<aes_mode_t>(mode), orvex::uint128_from_bytes(entry->key_)).release();
}

void process_context_init(mp4_process_context_t* context, mp4_global_context_t* global_context) {
  // Zeroing first leaves every member not set below null or 0: no subrequest, client-gone or
  // cerr-capture callback, no S3 keys, and regular_files_only_ off.
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  context->global_context = global_context;
  buckets_ptr_t buckets = buckets_create();
  std::unique_ptr<mp4_options_t, void (*)(mp4_options_t*)> options(options_create(), options_destroy);
  auto cache = std::make_unique<orvex::handler_io_cache_t>(context);

  // Stored only now, after all three allocations have succeeded. If any one throws, the
  // unique_ptrs free the others and the context keeps only its zeroed members.
  context->buckets_ = buckets.release();
  context->options_ = options.release();
  context->aes_decoder_callback_ = default_aes_decoder_factory;
  context->aes_encoder_callback_ = default_aes_encoder_factory;
  context->create_handler_io_ = orvex::create_handler_io;
  context->reserved_callback_ = reserved_callback;
  context->log_error_callback_ = default_log_callback;
  context->log_error_data_ = context;
  // Progress is drawn only when standard error is a terminal; otherwise no progress sink is
  // installed.
  context->progress_callback_ = isatty(STDERR_FILENO) ? progress_callback : nullptr;
  context->handler_io_cache_ = cache.release();
  context->start_time_ = current_time_microseconds();
  context->standard_streams_ = 1;
}

void process_context_exit(mp4_process_context_t* context) {
  delete context->handler_io_cache_;
  context->handler_io_cache_ = nullptr;

  if (cerr_capture_t* capture = context->cerr_capture_) {
    // std::cerr must get its buffer back even when the log sink fails.
    try {
      flush_captured_cerr(*context);
    } catch (...) {
    }
    // Destroying the capture gives std::cerr its earlier buffer back, so later writes no longer go
    // to the capture.
    destroy_cerr_capture(capture);
    context->cerr_capture_ = nullptr;
  }

  // The data is freed only while the default factory is installed, since only then is it known to
  // be an aes_key_list_t. An embedding that replaced the callback keeps its own data.
  if (context->aes_decoder_callback_ == default_aes_decoder_factory) {
    delete static_cast<aes_key_list_t*>(context->aes_decoder_data_);
    context->aes_decoder_data_ = nullptr;
  }
  if (context->aes_encoder_callback_ == default_aes_encoder_factory) {
    delete static_cast<aes_key_list_t*>(context->aes_encoder_data_);
    context->aes_encoder_data_ = nullptr;
  }

  options_destroy(context->options_);
  context->options_ = nullptr;
  buckets_destroy(context->buckets_);
  context->buckets_ = nullptr;
}

mp4_global_context_t* global_context_create() {
  // The unique_ptr frees the context again if curl initialisation throws below.
  auto global_context = std::make_unique<mp4_global_context_t>();
  // Without it no HTTP input could be read: the server must not start.
  if (CURLcode const code = curl_global_init(CURL_GLOBAL_ALL); code != CURLE_OK)
    throw orvex::exception(ORVEX_500, std::string("curl_global_init: ") + curl_easy_strerror(code));
  return global_context.release();
}

void global_context_destroy(mp4_global_context_t* global_context) {
  // The reverse of create's order: curl's state ends first, then the context is freed.
  curl_global_cleanup();
  delete global_context;
}
