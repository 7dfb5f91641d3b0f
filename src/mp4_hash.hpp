// Hashing: FNV-1a (32-bit), SHA-256, HMAC-SHA1, HMAC-SHA256 and random bytes.
// All but FNV-1a are thin owners of OpenSSL objects; their failures are
// orvex::exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct evp_md_ctx_st;

namespace orvex {

// 32-bit FNV-1a. The state is the hash value; several updates hash the
// concatenation of their inputs.
struct fnv1a_32 {
  fnv1a_32() = default;
  void update(std::string_view bytes);
  void update(uint8_t const* first, uint8_t const* last);

  uint32_t value_ = 0x811c9dc5;
};

struct sha256_deleter {
  void operator()(evp_md_ctx_st* context) const noexcept;
};
using sha256_context_t = std::unique_ptr<evp_md_ctx_st, sha256_deleter>;

inline constexpr std::size_t SHA256_DIGEST_SIZE = 32;

sha256_context_t sha256_create();
void sha256_update(sha256_context_t& context, void const* data, std::size_t length);
void sha256_update(sha256_context_t& context, uint8_t const* first, uint8_t const* last);
// Writes the 32-byte digest into output and returns output. Add no bytes after.
uint8_t* sha256_final(sha256_context_t& context, uint8_t* output);

// HMAC-SHA1; final writes 20 bytes.
class hmac {
 public:
  explicit hmac(std::string_view key);
  ~hmac();
  hmac(hmac const&) = delete;
  hmac& operator=(hmac const&) = delete;

  void update(std::string_view bytes);
  void final(uint8_t* output);

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// HMAC-SHA256; final writes DIGEST_LENGTH bytes.
class hmac_sha256 {
 public:
  static constexpr std::size_t DIGEST_LENGTH = 32;

  explicit hmac_sha256(std::string_view key);
  ~hmac_sha256();
  hmac_sha256(hmac_sha256 const&) = delete;
  hmac_sha256& operator=(hmac_sha256 const&) = delete;

  void update(std::string_view bytes);
  void final(uint8_t* output);

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// Fills buffer with count bytes from OpenSSL's generator; ORVEX_500
// "Error generating random bytes" (with OpenSSL's reason) when it fails.
void random_bytes(uint8_t* buffer, int32_t count);

}  // namespace orvex
