/*
 * Checks the OpenSSL-backed AES coders against known-answer vectors in CTR, CBC and ECB, and
 * checks how they handle IVs, overlapping buffers, partial blocks, oversized lengths, modes with
 * no coder, key lengths and object alignment. Small helpers turn hex text into bytes and 128-bit
 * values and back again. code_in_pieces feeds a coder through successive calls, so any state
 * carried between calls must give the same bytes as one call over the whole input: the CTR
 * keystream position or the CBC chaining value. Failures inside the coders are checked with
 * expect_check_failure, by the failed check's text and function name, or with expect_error, by
 * error code and message.
 */
#include "mp4_aes_openssl.hpp"

#include "mp4_util.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

// Turns each pair of hex digits into one byte. The loop needs i + 1 < size, so a trailing odd
// digit is dropped: "2b7" gives the single byte from "2b".
bytes_t unhex(std::string const& text) {
  bytes_t out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(orvex::decode(&text[i], &text[i] + 2));
  return out;
}

// Gives lower-case hex, so results compare directly with the lower-case vector strings below.
std::string hex(bytes_t const& bytes) { return orvex::encode(bytes.data(), bytes.data() + bytes.size(), HEX_LOWER_CASE); }

// Reads the first 16 decoded bytes as one 128-bit value, big-endian, as byte_form_is_big_endian
// checks, so the text needs at least 32 hex digits.
orvex::uint128_t u128(std::string const& text) { return orvex::uint128_from_bytes(unhex(text).data()); }

// NIST SP 800-38A, appendix F: the four plaintext blocks and the AES-128 key.
std::string const plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
std::string const key128 = "2b7e151628aed2a6abf7158809cf4f3c";
std::string const cbc_iv = "000102030405060708090a0b0c0d0e0f";
std::string const ctr_iv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
std::string const ecb128 =
    "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
    "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4";
std::string const cbc128 =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
std::string const ctr128 =
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";

// Runs `code` over the input in consecutive calls of at most `piece` bytes.
template <typename Cipher>
bytes_t code_in_pieces(Cipher& cipher, bytes_t const& input, std::size_t piece) {
  // The output is sized to the input and each call writes only its own slice. For 64 bytes in
  // pieces of 15, the calls take 15, 15, 15, 15 and then 4 bytes.
  bytes_t out(input.size());
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::size_t const n = std::min(piece, input.size() - at);
    cipher.code(input.data() + at, out.data() + at, n);
  }
  return out;
}

// One known-answer case: a mode, its IV and expected cipher text as hex, and the piece sizes to
// try.
struct vector_case_t {
  aes_mode_t mode;
  char const* iv;  // null for ECB
  char const* cipher_text;
  std::vector<std::size_t> pieces;  // CBC and ECB take whole blocks per call
};

// A piece of 64 is the whole input in one call. CTR also takes 1 and 15, so calls end in the
// middle of a keystream block. CBC and ECB get only multiples of 16.
std::vector<vector_case_t> const vector_cases = {
    {AES_MODE_CTR, ctr_iv.c_str(), ctr128.c_str(), {64, 1, 15, 48}},
    {AES_MODE_CBC, cbc_iv.c_str(), cbc128.c_str(), {64, 16, 32, 48}},
    {AES_MODE_ECB, nullptr, ecb128.c_str(), {64, 16, 48}},
};

TEST(mp4_aes_openssl, sp800_38a_vectors_whole_and_in_pieces) {
  for (auto const& c : vector_cases) {
    for (std::size_t piece : c.pieces) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " piece " + std::to_string(piece));
      auto encoder = aes_encoder_create(c.mode, u128(key128));
      ASSERT_TRUE(encoder);
      // ECB has no IV, and calling set_iv on it fails a check (see key_lengths_and_ecb_iv), so the
      // IV is set only when the case has one.
      if (c.iv) encoder->set_iv(u128(c.iv));
      EXPECT_EQ(hex(code_in_pieces(*encoder, unhex(plain), piece)), c.cipher_text);
      if (c.mode == AES_MODE_ECB) continue;  // no ECB decoder
      auto decoder = aes_decoder_create(c.mode, u128(key128));
      ASSERT_TRUE(decoder);
      decoder->set_iv(u128(c.iv));
      EXPECT_EQ(hex(code_in_pieces(*decoder, unhex(c.cipher_text), piece)), plain);
      // The same IV restarts the stream or chain.
      decoder->set_iv(u128(c.iv));
      // Setting the IV again after the piecewise pass must restart the coder, so a single whole
      // call gives the plain text again.
      EXPECT_EQ(hex(code_in_pieces(*decoder, unhex(c.cipher_text), 64)), plain);
    }
  }
}

// In CTR, the first 5 bytes use part of a keystream block. If set_iv kept the other 11 bytes, the
// full decode would start at keystream byte 5 and the result would not match plain.
TEST(mp4_aes_openssl, set_iv_drops_a_partly_used_keystream_block) {
  auto decoder = aes_decoder_create(AES_MODE_CTR, u128(key128));
  bytes_t const input = unhex(ctr128);
  bytes_t out(input.size());
  decoder->set_iv(u128(ctr_iv));
  decoder->code(input.data(), out.data(), 5);
  decoder->set_iv(u128(ctr_iv));
  decoder->code(input.data(), out.data(), input.size());
  EXPECT_EQ(hex(out), plain);
}

TEST(mp4_aes_openssl, back_ends_take_192_and_256_bit_keys) {
  bytes_t const key256 = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // The back-end factories take the key as raw bytes and a length, and return a raw pointer that
  // the unique_ptr then owns.
  std::unique_ptr<orvex_aes_decoder> ctr(orvex::openssl::create_aes_decoder(AES_MODE_CTR, key256.data(), key256.size()));
  ctr->set_iv(u128(ctr_iv));
  // Pieces of 7 bytes make most calls cross a block boundary partway through.
  EXPECT_EQ(hex(code_in_pieces(*ctr, unhex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                           "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"),
                               7)),
            plain);

  bytes_t const key192 = unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  std::unique_ptr<orvex_aes_encoder> cbc(orvex::openssl::create_aes_encoder(AES_MODE_CBC, key192.data(), key192.size()));
  cbc->set_iv(u128(cbc_iv));
  EXPECT_EQ(hex(code_in_pieces(*cbc, unhex(plain), 32)),
            "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
            "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd");
}

// Fully in-place work is allowed: the overlap check lets src == dst through.
TEST(mp4_aes_openssl, in_place_and_overlapping_buffers) {
  auto decoder = aes_decoder_create(AES_MODE_CBC, u128(key128));
  decoder->set_iv(u128(cbc_iv));
  bytes_t buffer = unhex(cbc128);
  decoder->code(buffer.data(), buffer.data(), buffer.size());
  EXPECT_EQ(hex(buffer), plain);

  bytes_t wide(64);
  for (aes_mode_t mode : {AES_MODE_CTR, AES_MODE_CBC}) {
    auto d = aes_decoder_create(mode, u128(key128));
    // A source one byte past the destination overlaps it by 31 bytes. A destination at +31
    // overlaps the source by 1 byte. Both fail the same check.
    expect_check_failure([&] { d->code(wide.data() + 1, wide.data(), 32); },
                         "src == dst || !is_overlapping(src, dst, len)", "orvex::openssl::cipher_context_t::code");
    expect_check_failure([&] { d->code(wide.data(), wide.data() + 31, 32); },
                         "src == dst || !is_overlapping(src, dst, len)", "orvex::openssl::cipher_context_t::code");
  }
  // Adjacent ranges do not overlap.
  auto ctr = aes_decoder_create(AES_MODE_CTR, u128(key128));
  // The destination starts right where the 32 source bytes end, so they share no byte and no check
  // fails.
  ctr->code(wide.data(), wide.data() + 32, 32);
}

// CBC refuses 20 bytes with its mode's error code. ECB instead fails a check, because the bytes it
// writes fall short of len.
TEST(mp4_aes_openssl, partial_blocks) {
  bytes_t in(20), out(20);
  auto decoder = aes_decoder_create(AES_MODE_CBC, u128(key128));
  decoder->set_iv(u128(cbc_iv));
  expect_error([&] { decoder->code(in.data(), out.data(), 20); }, ORVEX_ERROR_DECRYPTING_USING_AES_CBC,
               "AES-CBC: 20 bytes are not whole 16-byte blocks");
  auto encoder = aes_encoder_create(AES_MODE_CBC, u128(key128));
  encoder->set_iv(u128(cbc_iv));
  expect_error([&] { encoder->code(in.data(), out.data(), 20); }, ORVEX_ERROR_ENCRYPTING_USING_AES_CBC,
               "AES-CBC: 20 bytes are not whole 16-byte blocks");
  // ECB leaves the remainder unprocessed.
  auto ecb = aes_encoder_create(AES_MODE_ECB, u128(key128));
  expect_check_failure([&] { ecb->code(in.data(), out.data(), 20); },
                       "static_cast<std::size_t>(out_len1 + out_len2) == len", "orvex::openssl::cipher_context_t::code");
}

// After a failed 20-byte call, the coder must not keep the 4 extra bytes buffered, or the next
// 12-byte call could emit a whole 16-byte block.
TEST(mp4_aes_openssl, a_failed_partial_block_leaves_nothing_behind_for_the_next_call) {
  for (bool decrypt : {true, false}) {
    SCOPED_TRACE(decrypt ? "decoder" : "encoder");
    std::unique_ptr<orvex_aes_decoder> decoder;
    std::unique_ptr<orvex_aes_encoder> encoder;
    if (decrypt)
      decoder = aes_decoder_create(AES_MODE_CBC, u128(key128));
    else
      encoder = aes_encoder_create(AES_MODE_CBC, u128(key128));
    auto const code = [&](uint8_t const* src, uint8_t* dst, std::size_t len) {
      decrypt ? decoder->code(src, dst, len) : encoder->code(src, dst, len);
    };
    int const failure = decrypt ? ORVEX_ERROR_DECRYPTING_USING_AES_CBC : ORVEX_ERROR_ENCRYPTING_USING_AES_CBC;
    // The output is prefilled with 0xaa so that any byte written past the allowed range shows up.
    bytes_t in(32), out(32, 0xaa);
    EXPECT_THROW(code(in.data(), out.data(), 20), orvex::exception);
    // The next call may write its 12 bytes and no more.
    std::fill(out.begin(), out.end(), 0xaa);
    // The 12-byte call may succeed or throw; if it throws, the error must carry this mode's code.
    // Either way, nothing may be written beyond byte 12.
    try {
      code(in.data(), out.data(), 12);
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, failure);
    }
    EXPECT_TRUE(std::all_of(out.begin() + 12, out.end(), [](uint8_t b) { return b == 0xaa; }));
  }
  // ECB holds a remainder back the same way.
  auto ecb = aes_encoder_create(AES_MODE_ECB, u128(key128));
  bytes_t in(32), out(32, 0xaa);
  EXPECT_THROW(ecb->code(in.data(), out.data(), 20), orvex::exception);
  std::fill(out.begin(), out.end(), 0xaa);
  // ECB also refuses 12 bytes, which shows it kept no remainder from the failed call that would
  // complete a block.
  EXPECT_THROW(ecb->code(in.data(), out.data(), 12), orvex::exception);
  EXPECT_TRUE(std::all_of(out.begin() + 12, out.end(), [](uint8_t b) { return b == 0xaa; }));
  // A fresh encoder's output for the same 16 bytes is the reference, so any bytes left over from
  // the earlier failures would make the results differ.
  ecb->code(in.data(), out.data(), 16);
  bytes_t again(16);
  aes_encoder_create(AES_MODE_ECB, u128(key128))->code(in.data(), again.data(), 16);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), out.begin())) << "no stale bytes in a later block";
}

TEST(mp4_aes_openssl, a_length_beyond_the_cipher_library_count_is_refused_before_any_byte_is_touched) {
  // In place, so that no byte of the small buffer may be read or written.
  bytes_t buffer(16);
  // 2^31 is one past INT_MAX. UINT32_MAX - 15 is 4294967280, which is 16 x 268435455: whole
  // blocks, so the length check fires rather than the partial-block error.
  for (std::size_t const len : {std::size_t{INT32_MAX} + 1, std::size_t{UINT32_MAX} - 15}) {
    for (aes_mode_t mode : {AES_MODE_CTR, AES_MODE_CBC}) {
      auto decoder = aes_decoder_create(mode, u128(key128));
      expect_check_failure([&] { decoder->code(buffer.data(), buffer.data(), len); }, "len <= INT_MAX",
                           "orvex::openssl::cipher_context_t::code");
    }
  }
}

// With AES_MODE_NONE the coder copies bytes unchanged. It ignores the IV, keeping get_iv at zero,
// and allows overlapping ranges.
TEST(mp4_aes_openssl, pass_through_and_unknown_modes) {
  auto decoder = aes_decoder_create(AES_MODE_NONE, u128(key128));
  ASSERT_TRUE(decoder);
  bytes_t buffer = unhex(plain);
  decoder->set_iv(u128(ctr_iv));
  decoder->code(buffer.data(), buffer.data() + 1, 32);  // overlapping is fine here
  EXPECT_EQ(hex(bytes_t(buffer.begin() + 1, buffer.begin() + 33)), plain.substr(0, 64));

  auto encoder = aes_encoder_create(AES_MODE_NONE, u128(key128));
  ASSERT_TRUE(encoder);
  encoder->set_iv(u128(ctr_iv));
  EXPECT_EQ(encoder->get_iv(), (orvex::uint128_t{0, 0}));
  bytes_t out(64);
  bytes_t const in = unhex(plain);
  encoder->code(in.data(), out.data(), 64);
  EXPECT_EQ(hex(out), plain);

  // Where the wrapper factories return empty for these modes, the back-end factories below fail a
  // check instead.
  EXPECT_FALSE(aes_decoder_create(3, u128(key128)));  // ECB has no decoder
  EXPECT_FALSE(aes_decoder_create(4, u128(key128)));
  EXPECT_FALSE(aes_encoder_create(4, u128(key128)));

  bytes_t const key = unhex(key128);
  expect_check_failure([&] { orvex::openssl::create_aes_decoder(3, key.data(), 16); },
                       "!\"invalid AES decoder type\"", "orvex::openssl::create_aes_decoder");
  expect_check_failure([&] { orvex::openssl::create_aes_encoder(0, key.data(), 16); },
                       "!\"invalid AES encoder type\"", "orvex::openssl::create_aes_encoder");
}

// CTR and CBC refuse key lengths of 20 and 8 bytes. ECB takes only a 16-byte key, even though 24
// bytes is a valid length for the other modes.
TEST(mp4_aes_openssl, key_lengths_and_ecb_iv) {
  bytes_t const key = unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  expect_check_failure([&] { orvex::openssl::create_aes_decoder(AES_MODE_CTR, key.data(), 20); },
                       "!\"invalid key length\"", "create_aes_ctr");
  expect_check_failure([&] { orvex::openssl::create_aes_encoder(AES_MODE_CBC, key.data(), 8); },
                       "!\"invalid key length\"", "create_aes_cbc");
  expect_check_failure([&] { orvex::openssl::create_aes_encoder(AES_MODE_ECB, key.data(), 24); },
                       "key_len == 16", "orvex::openssl::aes_encoder_ecb::aes_encoder_ecb");

  auto ecb = aes_encoder_create(AES_MODE_ECB, u128(key128));
  expect_check_failure([&] { ecb->set_iv({1, 2}); }, "!\"aes_encoder_ecb::set_iv()\"",
                       "orvex::openssl::aes_encoder_ecb::set_iv");
  expect_check_failure([&] { ecb->get_iv(); }, "!\"aes_encoder_ecb::get_iv()\"",
                       "orvex::openssl::aes_encoder_ecb::get_iv");
}

// get_iv returns the IV as last set, not the value advanced by the 48 bytes coded since, and gives
// zero before any IV is set.
TEST(mp4_aes_openssl, get_iv_is_the_last_set_iv) {
  for (aes_mode_t mode : {AES_MODE_CTR, AES_MODE_CBC}) {
    auto encoder = aes_encoder_create(mode, u128(key128));
    EXPECT_EQ(encoder->get_iv(), (orvex::uint128_t{0, 0}));
    orvex::uint128_t const iv = u128(ctr_iv);
    encoder->set_iv(iv);
    bytes_t buffer(48);
    encoder->code(buffer.data(), buffer.data(), 32);
    encoder->code(buffer.data(), buffer.data(), 16);
    EXPECT_EQ(encoder->get_iv(), iv);
  }
}

// The first byte goes to the high end of the first word, and converting to bytes gives back the
// same 16 bytes.
TEST(mp4_aes_openssl, byte_form_is_big_endian) {
  bytes_t const bytes = unhex(key128);
  orvex::uint128_t const value = orvex::uint128_from_bytes(bytes.data());
  EXPECT_EQ(value, (orvex::uint128_t{0x2b7e151628aed2a6, 0xabf7158809cf4f3c}));
  bytes_t back(16);
  orvex::uint128_to_bytes(value, back.data());
  EXPECT_EQ(back, bytes);
}

// Each mode that has a coder must come back on a 16-byte boundary. ECB appears only in the encoder
// loop because it has no decoder.
TEST(mp4_aes_openssl, objects_are_16_byte_aligned) {
  for (aes_mode_t mode : {AES_MODE_NONE, AES_MODE_CTR, AES_MODE_CBC}) {
    auto decoder = aes_decoder_create(mode, u128(key128));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(decoder.get()) % 16, 0u);
  }
  for (aes_mode_t mode : {AES_MODE_NONE, AES_MODE_CTR, AES_MODE_CBC, AES_MODE_ECB}) {
    auto encoder = aes_encoder_create(mode, u128(key128));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(encoder.get()) % 16, 0u);
  }
}

}  // namespace
