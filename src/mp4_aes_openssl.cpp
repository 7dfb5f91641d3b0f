#include "mp4_aes_openssl.hpp"

#include "mp4_error.hpp"
#include "mp4_platform.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

void* orvex_aes_aligned_t::operator new(std::size_t size) { return aligned_malloc(size); }
void orvex_aes_aligned_t::operator delete(void* pointer) noexcept { aligned_free(pointer); }

namespace orvex {

void uint128_to_bytes(uint128_t value, uint8_t* bytes) {
  for (int i = 0; i != 8; ++i) {
    bytes[i] = static_cast<uint8_t>(value.first >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(value.second >> (56 - 8 * i));
  }
}

uint128_t uint128_from_bytes(uint8_t const* bytes) {
  uint128_t value{0, 0};
  for (int i = 0; i != 8; ++i) {
    value.first = value.first << 8 | bytes[i];
    value.second = value.second << 8 | bytes[8 + i];
  }
  return value;
}

}  // namespace orvex

namespace {

// Compared as integers: pointers into different objects have no order.
bool is_overlapping(uint8_t const* src, uint8_t const* dst, std::size_t len) {
  auto const s = reinterpret_cast<std::uintptr_t>(src);
  auto const d = reinterpret_cast<std::uintptr_t>(dst);
  return s < d ? d - s < len : s - d < len;
}

}  // namespace

namespace orvex {

struct aes_decoder_none final : orvex_aes_decoder {
  void set_iv(uint128_t) override {}
  void code(uint8_t const* src, uint8_t* dst, std::size_t len) override {
    if (len != 0) std::memmove(dst, src, len);
  }
};

struct aes_encoder_none final : orvex_aes_encoder {
  void set_iv(uint128_t) override {}
  uint128_t get_iv() const override { return {0, 0}; }
  void code(uint8_t const* src, uint8_t* dst, std::size_t len) override {
    if (len != 0) std::memmove(dst, src, len);
  }
};

namespace openssl {

namespace {

EVP_CIPHER const* create_aes_ctr(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
  }
  ORVEX_CHECK_IN(!"invalid key length", "create_aes_ctr");
  return nullptr;
}

EVP_CIPHER const* create_aes_cbc(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
  }
  ORVEX_CHECK_IN(!"invalid key length", "create_aes_cbc");
  return nullptr;
}

// Throws the cipher's failure code with what failed; the OpenSSL error
// queue is emptied so that a later TLS call on this thread does not read
// stale entries.
[[noreturn]] void throw_cipher_error(orvex_error_t code, std::string const& reason) {
  ERR_clear_error();
  throw exception(code, reason);
}

}  // namespace

// Owns one cipher context.
struct cipher_context_t {
  cipher_context_t() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
  }
  cipher_context_t(cipher_context_t const&) = delete;
  cipher_context_t& operator=(cipher_context_t const&) = delete;
  ~cipher_context_t() { EVP_CIPHER_CTX_free(ctx_); }

  // The body of every cipher's code(): update, then the final step when
  // asked (CBC), then the check that every byte came out.
  void code(bool final_step, orvex_error_t failure, uint8_t const* src, uint8_t* dst, std::size_t len) {
    ORVEX_CHECK(src == dst || !is_overlapping(src, dst, len));
    int out_len1 = 0;
    int out_len2 = 0;
    // The cipher library counts in signed 32 bits and reads a negative
    // count as a huge one: a longer call must not reach it.
    ORVEX_CHECK(len <= INT_MAX);
    // A partial block would stay in the context's buffer after the failed
    // final step and come out of the next call, past its destination.
    if (final_step && len % 16 != 0)
      throw_cipher_error(failure, "AES-CBC: " + std::to_string(len) + " bytes are not whole 16-byte blocks");
    if (EVP_CipherUpdate(ctx_, dst, &out_len1, src, static_cast<int>(len)) != 1)
      throw_cipher_error(failure, "AES: the cipher library refused " + std::to_string(len) + " bytes");
    if (final_step && EVP_CipherFinal_ex(ctx_, dst + out_len1, &out_len2) != 1)
      throw_cipher_error(failure, "AES-CBC: the cipher library refused the last block");
    // A remainder held back (ECB) is dropped, or the next call would write
    // it past its destination.
    if (static_cast<std::size_t>(out_len1 + out_len2) != len)
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nullptr, -1);
    ORVEX_CHECK(static_cast<std::size_t>(out_len1 + out_len2) == len);
  }

  EVP_CIPHER_CTX* ctx_;
};

// A CTR or CBC context in one direction with its IV.
struct aes_cipher_t : cipher_context_t {
  aes_cipher_t(EVP_CIPHER const* cipher, uint8_t const* key, int enc, bool padding_off) {
    EVP_CipherInit_ex(ctx_, cipher, nullptr, key, nullptr, enc);
    if (padding_off) EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }

  // Only the IV changes; cipher, key and direction stay. The counter or
  // chain restarts and a partly used keystream block is dropped.
  void set_iv(uint128_t iv) {
    uint128_to_bytes(iv, iv_);
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, -1);
  }
  uint128_t get_iv() const { return uint128_from_bytes(iv_); }

  uint8_t iv_[16] = {};
};

// The CTR and CBC classes of both directions. get_iv overrides the
// encoder's and is a plain member of the decoders.
template <typename Interface, bool Cbc, orvex_error_t Failure>
struct aes_ctr_cbc_t final : Interface {
  static constexpr int encrypt = std::is_same_v<Interface, orvex_aes_encoder> ? 1 : 0;

  aes_ctr_cbc_t(uint8_t const* key, std::size_t key_len)
      : cipher_(Cbc ? create_aes_cbc(key_len) : create_aes_ctr(key_len), key, encrypt, Cbc) {}
  void set_iv(uint128_t iv) override { cipher_.set_iv(iv); }
  uint128_t get_iv() const { return cipher_.get_iv(); }
  void code(uint8_t const* src, uint8_t* dst, std::size_t len) override {
    cipher_.code(Cbc, Failure, src, dst, len);
  }

  aes_cipher_t cipher_;
};

using aes_decoder_ctr = aes_ctr_cbc_t<orvex_aes_decoder, false, ORVEX_ERROR_DECRYPTING_USING_AES_CTR>;
using aes_decoder_cbc = aes_ctr_cbc_t<orvex_aes_decoder, true, ORVEX_ERROR_DECRYPTING_USING_AES_CBC>;
using aes_encoder_ctr = aes_ctr_cbc_t<orvex_aes_encoder, false, ORVEX_ERROR_ENCRYPTING_USING_AES_CTR>;
using aes_encoder_cbc = aes_ctr_cbc_t<orvex_aes_encoder, true, ORVEX_ERROR_ENCRYPTING_USING_AES_CBC>;

// Keeps the cipher library's default padding; there is no final step, so a
// partial block is left unprocessed and fails the length check.
struct aes_encoder_ecb final : orvex_aes_encoder {
  aes_encoder_ecb(uint8_t const* key, std::size_t key_len) {
    ORVEX_CHECK(key_len == 16);
    EVP_CIPHER_CTX_reset(context_.ctx_);
    EVP_EncryptInit_ex(context_.ctx_, EVP_aes_128_ecb(), nullptr, key, nullptr);
  }
  void set_iv(uint128_t) override { ORVEX_CHECK(!"aes_encoder_ecb::set_iv()"); }
  uint128_t get_iv() const override {
    ORVEX_CHECK(!"aes_encoder_ecb::get_iv()");
    return {0, 0};
  }
  void code(uint8_t const* src, uint8_t* dst, std::size_t len) override {
    context_.code(false, ORVEX_ERROR_ENCRYPTING_USING_AES_ECB, src, dst, len);
  }
  cipher_context_t context_;
};

orvex_aes_decoder* create_aes_decoder(aes_mode_t mode, uint8_t const* key, std::size_t key_len) {
  try {
    switch (mode) {
      case AES_MODE_CTR: return new aes_decoder_ctr(key, key_len);
      case AES_MODE_CBC: return new aes_decoder_cbc(key, key_len);
    }
  } catch (std::bad_alloc const&) {
    return nullptr;
  }
  ORVEX_CHECK(!"invalid AES decoder type");
  return nullptr;
}

orvex_aes_encoder* create_aes_encoder(aes_mode_t mode, uint8_t const* key, std::size_t key_len) {
  try {
    switch (mode) {
      case AES_MODE_CTR: return new aes_encoder_ctr(key, key_len);
      case AES_MODE_CBC: return new aes_encoder_cbc(key, key_len);
      case AES_MODE_ECB: return new aes_encoder_ecb(key, key_len);
    }
  } catch (std::bad_alloc const&) {
    return nullptr;
  }
  ORVEX_CHECK(!"invalid AES encoder type");
  return nullptr;
}

}  // namespace openssl

}  // namespace orvex

namespace {

// The back-ends; set once here and never replaced.
orvex_aes_decoder* (*const aes_decoder_backend)(aes_mode_t, uint8_t const*, std::size_t) =
    orvex::openssl::create_aes_decoder;
orvex_aes_encoder* (*const aes_encoder_backend)(aes_mode_t, uint8_t const*, std::size_t) =
    orvex::openssl::create_aes_encoder;

}  // namespace

std::unique_ptr<orvex_aes_decoder> aes_decoder_create(aes_mode_t mode, orvex::uint128_t key) {
  if (mode == AES_MODE_NONE) return std::make_unique<orvex::aes_decoder_none>();
  if (mode != AES_MODE_CTR && mode != AES_MODE_CBC) return nullptr;
  uint8_t bytes[16];
  orvex::uint128_to_bytes(key, bytes);
  return std::unique_ptr<orvex_aes_decoder>(aes_decoder_backend(mode, bytes, sizeof bytes));
}

std::unique_ptr<orvex_aes_encoder> aes_encoder_create(aes_mode_t mode, orvex::uint128_t key) {
  if (mode == AES_MODE_NONE) return std::make_unique<orvex::aes_encoder_none>();
  if (mode != AES_MODE_CTR && mode != AES_MODE_CBC && mode != AES_MODE_ECB) return nullptr;
  uint8_t bytes[16];
  orvex::uint128_to_bytes(key, bytes);
  return std::unique_ptr<orvex_aes_encoder>(aes_encoder_backend(mode, bytes, sizeof bytes));
}
