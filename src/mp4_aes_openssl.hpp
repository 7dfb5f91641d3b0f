// AES ciphers: the decoder and encoder interfaces, their factories by mode
// and key, pass-through ciphers, and the OpenSSL back-ends (CTR and CBC
// without padding both ways, AES-128-ECB for encryption).
//
// 128-bit values (keys, IVs) are two 64-bit halves, the high half first;
// the cipher library sees them big-endian.
#pragma once

#include <cstddef>
#include "mp4_util.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace orvex {

// The value of 16 bytes read big-endian, and back.
uint128_t uint128_from_bytes(uint8_t const* bytes);
void uint128_to_bytes(uint128_t value, uint8_t* bytes);

}  // namespace orvex

using aes_mode_t = uint32_t;
inline constexpr aes_mode_t AES_MODE_NONE = 0;  // copies the bytes
inline constexpr aes_mode_t AES_MODE_CTR = 1;
inline constexpr aes_mode_t AES_MODE_CBC = 2;  // no padding: whole blocks only
inline constexpr aes_mode_t AES_MODE_ECB = 3;  // encoder only, 128-bit key only

// Cipher objects live on 16-byte boundaries for the cipher library.
struct orvex_aes_aligned_t {
  static void* operator new(std::size_t size);
  static void operator delete(void* pointer) noexcept;
};

struct orvex_aes_decoder : orvex_aes_aligned_t {
  virtual ~orvex_aes_decoder() = default;
  // Restarts the counter (CTR) or the chain (CBC).
  virtual void set_iv(orvex::uint128_t iv) = 0;
  // Decrypts len bytes; src and dst are the same or do not overlap. The
  // counter or chain carries over to the next call.
  virtual void code(uint8_t const* src, uint8_t* dst, std::size_t len) = 0;
};

struct orvex_aes_encoder : orvex_aes_aligned_t {
  virtual ~orvex_aes_encoder() = default;
  virtual void set_iv(orvex::uint128_t iv) = 0;
  // The IV of the last set_iv (0 before the first); code does not advance it.
  virtual orvex::uint128_t get_iv() const = 0;
  virtual void code(uint8_t const* src, uint8_t* dst, std::size_t len) = 0;
};

// Mode 0 gives a pass-through cipher, modes 1 and 2 (and 3 for the encoder)
// an AES-128 cipher with the key; any other mode gives null.
std::unique_ptr<orvex_aes_decoder> aes_decoder_create(aes_mode_t mode, orvex::uint128_t key);
std::unique_ptr<orvex_aes_encoder> aes_encoder_create(aes_mode_t mode, orvex::uint128_t key);

namespace orvex::openssl {

// Key lengths 16, 24 and 32 bytes (ECB: 16 only). Null when memory cannot
// be had; an unknown mode or key length is a failed check.
orvex_aes_decoder* create_aes_decoder(aes_mode_t mode, uint8_t const* key, std::size_t key_len);
orvex_aes_encoder* create_aes_encoder(aes_mode_t mode, uint8_t const* key, std::size_t key_len);

}  // namespace orvex::openssl
