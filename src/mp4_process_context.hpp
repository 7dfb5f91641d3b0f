// Giving a processing context its initial members and releasing them again,
// the process-wide global context, and the default AES factories that look
// ciphers up by key id in a key list.
#pragma once

#include "mp4_aes_openssl.hpp"
#include "mp4_process.hpp"

#include <cstdint>
#include <vector>

// One key of the default AES factories' key list.
struct aes_key_entry_t {
  orvex::uint128_t kid_{0, 0};  // compares as the big-endian id
  bool has_key_ = false;
  uint8_t key_[16] = {};
};
// The user data of the default AES factories; owned by the context.
using aes_key_list_t = std::vector<aes_key_entry_t>;

// Zeroes the context and fills it: the global context, a new output list
// ("video/mp4") and options, the default callbacks, a new handler cache and
// the start time. Fails only when memory runs out, leaving nothing behind.
void process_context_init(mp4_process_context_t* context, mp4_global_context_t* global_context);

// Releases what the context owns: the handler cache (closing its handlers),
// a capture of std::cerr (logged first), the default factories' key lists,
// the options and the output list. The global context, other callback data
// and pipeline_config_ are not touched.
void process_context_exit(mp4_process_context_t* context);

// Sets up libcurl's global state, then makes the global context.
mp4_global_context_t* global_context_create();
// Ends libcurl's global state, then destroys the context (null allowed).
void global_context_destroy(mp4_global_context_t* global_context);

// data is an aes_key_list_t or null. The cipher for the first entry with the
// key id and a key, or null.
orvex_aes_decoder* default_aes_decoder_factory(void* data, int32_t mode, uint8_t const* kid);
orvex_aes_encoder* default_aes_encoder_factory(void* data, int32_t mode, uint8_t const* kid);
