// Files that ffmpeg encrypts with Common Encryption (AES-CTR) beside the
// clear file it was given, and a decoder callback that holds their key.
#pragma once

#include "mp4_aes_openssl.hpp"
#include "mp4_process.hpp"
#include "output_bucket.hpp"

#include "box_builder.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orvex_test {

inline constexpr char cenc_key_hex[] = "00112233445566778899aabbccddeeff";
inline constexpr char cenc_kid_hex[] = "0123456789abcdef0123456789abcdef";
inline constexpr orvex::uint128_t cenc_key{0x0011223344556677, 0x8899aabbccddeeff};
inline constexpr orvex::uint128_t cenc_kid{0x0123456789abcdef, 0x0123456789abcdef};

// clear.mp4: H.264 (B-frames, a key frame every 4 frames, sub-samples of
// several NAL units) and AAC, 1 s; cenc.mp4 the same packets encrypted.
// cenc_frag.mp4 is ffmpeg's fragmented form, whose movie fragments carry no
// auxiliary information (ffmpeg writes senc, saiz and saio only for the
// samples of the movie box), so it cannot be decrypted.
struct cenc_files_t {
  cenc_files_t() {
    run("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i sine=sample_rate=48000:duration=1 "
        "-c:v libx264 -g 4 -c:a aac '" + clear() + "'");
    std::string const encrypt = "-i '" + clear() + "' -map 0 -c copy -encryption_scheme cenc-aes-ctr " +
                                "-encryption_key " + cenc_key_hex + " -encryption_kid " + cenc_kid_hex + " ";
    run(encrypt + "'" + encrypted() + "'");
    run(encrypt + "-movflags +frag_keyframe+empty_moov+default_base_moof '" + fragmented_without_aux() + "'");
  }
  static void run(std::string const& arguments) {
    std::string const command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string clear() const { return dir_.file("clear.mp4"); }
  std::string encrypted() const { return dir_.file("cenc.mp4"); }
  std::string fragmented_without_aux() const { return dir_.file("cenc_frag.mp4"); }

  temp_dir_t dir_;
};

// The context's decoder callback: the files' key for their key id, none for
// any other. Counts the requests it answers.
struct cenc_key_store_t {
  static orvex_aes_decoder* decoder(void* data, int32_t mode, uint8_t const* kid) {
    auto* self = static_cast<cenc_key_store_t*>(data);
    ++self->requests_;
    if (orvex::uint128_from_bytes(kid) != self->kid_) return nullptr;
    return aes_decoder_create(static_cast<aes_mode_t>(mode), self->key_).release();
  }
  void install(mp4_process_context_t& context) {
    context.aes_decoder_callback_ = &decoder;
    context.aes_decoder_data_ = this;
  }

  orvex::uint128_t kid_ = cenc_kid;
  orvex::uint128_t key_ = cenc_key;
  int requests_ = 0;
};

// OpenSSL over whole buffers, encrypting in place: CTR runs on across calls
// of one object, CBC takes whole blocks and chains across calls.
struct cipher_t {
  cipher_t(EVP_CIPHER const* cipher, uint8_t const* key, orvex::uint128_t iv) : ctx_(EVP_CIPHER_CTX_new()) {
    uint8_t iv_bytes[16];
    orvex::uint128_to_bytes(iv, iv_bytes);
    EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, iv_bytes);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~cipher_t() { EVP_CIPHER_CTX_free(ctx_); }
  cipher_t(cipher_t const&) = delete;
  cipher_t& operator=(cipher_t const&) = delete;
  void operator()(uint8_t* p, std::size_t n) {
    int out = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(n)), 1);
    ASSERT_EQ(static_cast<std::size_t>(out), n);
  }
  EVP_CIPHER_CTX* ctx_;
};

// A tenc box: version, crypt:skip pattern nibbles, protected, per-sample IV
// size, key id and, for IV size 0, the constant IV.
inline std::vector<uint8_t> tenc_box(uint8_t version, uint8_t pattern, uint8_t iv_size, orvex::uint128_t kid,
                                     std::vector<uint8_t> const& constant_iv = {}) {
  bytes_t b;
  b.full(version, 0).u8(0).u8(pattern).u8(1).u8(iv_size).u64(kid.first).u64(kid.second);
  if (iv_size == 0) {
    b.u8(constant_iv.size());
    b.v_.insert(b.v_.end(), constant_iv.begin(), constant_iv.end());
  }
  return box("tenc", b).v_;
}

// The MD5 of bytes in the form ffmpeg's framemd5 prints.
inline std::string md5_hex(uint8_t const* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char buffer[3];
  for (unsigned int i = 0; i != length; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", digest[i]);
    hex += buffer;
  }
  return hex;
}

// The MD5 of each sample's bytes, reading the list (and so running any
// transform buckets in it) from the front.
template <typename Samples>
std::vector<std::string> sample_md5s(Samples const& samples, buckets_t* data) {
  buckets_ptr_t copy = buckets_clone(data);
  std::vector<std::string> hashes;
  std::vector<uint8_t> bytes;
  for (auto const& sample : samples) {
    buckets_ptr_t one = buckets_split(copy.get(), sample.size_);
    bytes.resize(sample.size_);
    if (!bytes.empty()) orvex::buckets_flatten(one.get(), bytes.data());
    hashes.push_back(md5_hex(bytes.data(), bytes.size()));
  }
  return hashes;
}

}  // namespace orvex_test
