/*
 * Implements the hashing helpers. FNV-1a runs in plain code over a 32-bit state, while SHA-256,
 * the two HMACs and random bytes wrap OpenSSL objects. A SHA-256 context goes through create, any
 * number of updates, then one final. An HMAC is keyed once at construction through hmac_context,
 * then takes updates and one final, and each variant fixes its digest by name. OpenSSL failures
 * surface as ORVEX_CHECK failures or orvex exceptions.
 */
#include "mp4_hash.hpp"

#include "mp4_error.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

namespace orvex {

void fnv1a_32::update(std::string_view bytes) {
  // The bytes are read as unsigned so that each one mixes in as 0..255, not as a sign-extended
  // char.
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  update(data, data + bytes.size());
}

void fnv1a_32::update(uint8_t const* first, uint8_t const* last) {
  uint32_t state = value_;
  // Each byte is XORed into the state, then the state is multiplied; uint32_t arithmetic wraps
  // modulo 2^32, which the hash relies on. Because the state persists between calls, update("ab")
  // followed by update("c") gives the same value as update("abc").
  for (; first != last; ++first) state = (state ^ *first) * 16777619u;
  value_ = state;
}

void sha256_deleter::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

sha256_context_t sha256_create() {
  sha256_context_t context(EVP_MD_CTX_new());
  if (!context) throw exception(ORVEX_OUT_OF_MEMORY, "sha256: no memory for a digest context");
  // The default implementation of SHA-256 is used, with no extra parameters; any failure is a
  // check failure, not an exception.
  int const rc = EVP_DigestInit_ex2(context.get(), EVP_sha256(), nullptr);
  ORVEX_CHECK(rc == 1);
  return context;
}

void sha256_update(sha256_context_t& context, void const* data, std::size_t length) {
  int const rc = EVP_DigestUpdate(context.get(), data, length);
  ORVEX_CHECK(rc == 1);
}

void sha256_update(sha256_context_t& context, uint8_t const* first, uint8_t const* last) {
  sha256_update(context, first, static_cast<std::size_t>(last - first));
}

// output must have room for 32 bytes. The length OpenSSL reports is checked, so a shorter digest
// can never pass silently.
uint8_t* sha256_final(sha256_context_t& context, uint8_t* output) {
  unsigned int len = 0;
  int const rc = EVP_DigestFinal_ex(context.get(), output, &len);
  ORVEX_CHECK(rc == 1);
  ORVEX_CHECK(len == SHA256_DIGEST_SIZE);
  return output;
}

// Owns one keyed OpenSSL HMAC context.
struct hmac_context {
  hmac_context(std::string_view key, char const* digest);
  virtual ~hmac_context();
  hmac_context(hmac_context const&) = delete;
  hmac_context& operator=(hmac_context const&) = delete;

  EVP_MAC_CTX* context_ = nullptr;
};

hmac_context::hmac_context(std::string_view key, char const* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  ORVEX_CHECK(mac != nullptr);
  context_ = EVP_MAC_CTX_new(mac);  // holds its own reference to mac
  EVP_MAC_free(mac);
  if (!context_) throw exception(ORVEX_OUT_OF_MEMORY, "hmac: no memory for a MAC context");
  // A size of 0 makes OpenSSL take the digest name's length from its terminating zero.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // A null key means "keep the previous key" to OpenSSL; an empty key must
  // still key the MAC, with zero bytes.
  static unsigned char const no_key = 0;
  auto const* key_bytes = key.empty() ? &no_key : reinterpret_cast<unsigned char const*>(key.data());
  int const rc = EVP_MAC_init(context_, key_bytes, key.size(), params);
  // The constructor is about to throw, so the destructor will never run; the context is freed here
  // first.
  if (rc != 1) EVP_MAC_CTX_free(context_);
  ORVEX_CHECK(rc == 1);
}

hmac_context::~hmac_context() { EVP_MAC_CTX_free(context_); }

namespace {

int mac_update(EVP_MAC_CTX* context, std::string_view bytes) {
  return EVP_MAC_update(context, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

}  // namespace

// The digest is fixed by name as "SHA1"; OpenSSL looks the name up when the MAC is initialised in
// hmac_context.
struct hmac::impl : hmac_context {
  explicit impl(std::string_view key) : hmac_context(key, "SHA1") {}
  ~impl() override = default;

  void update(std::string_view bytes);
  void final(uint8_t* output);
};

void hmac::impl::update(std::string_view bytes) {
  int const rc = mac_update(context_, bytes);
  ORVEX_CHECK(rc == 1);
}

void hmac::impl::final(uint8_t* output) {
  std::size_t len = 0;
  // At most 20 bytes are written, so output must hold 20.
  EVP_MAC_final(context_, output, &len, 20);
  ORVEX_CHECK(len == 20);
}

// The pimpl keeps OpenSSL types out of the header. The destructor is defaulted here, where impl is
// complete, as std::unique_ptr requires.
hmac::hmac(std::string_view key) : impl_(std::make_unique<impl>(key)) {}
hmac::~hmac() = default;
void hmac::update(std::string_view bytes) { impl_->update(bytes); }
void hmac::final(uint8_t* output) { impl_->final(output); }

struct hmac_sha256::impl : hmac_context {
  explicit impl(std::string_view key) : hmac_context(key, "SHA256") {}
  ~impl() override = default;

  void update(std::string_view bytes);
  void final(uint8_t* output);
};

void hmac_sha256::impl::update(std::string_view bytes) {
  int const rc = mac_update(context_, bytes);
  ORVEX_CHECK(rc == 1);
}

void hmac_sha256::impl::final(uint8_t* output) {
  std::size_t len = 0;
  int const rc = EVP_MAC_final(context_, output, &len, DIGEST_LENGTH);
  ORVEX_CHECK(rc == 1);
  ORVEX_CHECK(len == DIGEST_LENGTH);
}

hmac_sha256::hmac_sha256(std::string_view key) : impl_(std::make_unique<impl>(key)) {}
hmac_sha256::~hmac_sha256() = default;
void hmac_sha256::update(std::string_view bytes) { impl_->update(bytes); }
void hmac_sha256::final(uint8_t* output) { impl_->final(output); }

void random_bytes(uint8_t* buffer, int32_t count) {
  // On success nothing else is touched. On failure the error text is built from OpenSSL's queue
  // before the exception is thrown.
  if (RAND_bytes(buffer, count) == 1) return;
  std::string text = "Error generating random bytes";
  // Loads OpenSSL's error strings, so that the reason lookup can return text; only the oldest
  // queued error is reported.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (unsigned long const error = ERR_get_error()) {
    if (char const* reason = ERR_reason_error_string(error)) {
      text += " (";
      text += reason;
      text += ')';
    }
  }
  // Stale entries would be read by the next TLS call on this thread.
  ERR_clear_error();
  throw exception(ORVEX_500, text);
}

}  // namespace orvex
