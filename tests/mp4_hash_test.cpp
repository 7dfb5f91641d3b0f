#include "mp4_hash.hpp"

#include "mp4_util.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(uint8_t const* data, std::size_t size) {
  return orvex::encode(data, data + size, HEX_LOWER_CASE);
}

std::string repeat(int byte, std::size_t count) { return std::string(count, static_cast<char>(byte)); }

std::string counting_key() {  // 0x01 .. 0x19
  std::string key;
  for (int i = 1; i <= 25; ++i) key += static_cast<char>(i);
  return key;
}

TEST(mp4_hash, fnv1a_32) {
  struct case_t {
    char const* text;
    uint32_t hash;
  };
  case_t const cases[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"abc", 0x1a47e90bu}, {"foobar", 0xbf9cf968u}};
  for (auto const& c : cases) {
    orvex::fnv1a_32 h;
    h.update(std::string_view(c.text));
    EXPECT_EQ(h.value_, c.hash) << c.text;
  }
  orvex::fnv1a_32 split;
  split.update("a");
  uint8_t const bc[] = {'b', 'c'};
  split.update(bc, bc + 2);
  EXPECT_EQ(split.value_, 0x1a47e90bu);
  // Bytes of 128 and more hash as unsigned values.
  orvex::fnv1a_32 high;
  high.update("\xff");
  EXPECT_EQ(high.value_, (0x811c9dc5u ^ 0xffu) * 16777619u);
}

std::string sha256_hex(std::vector<std::string> const& pieces) {
  auto context = orvex::sha256_create();
  for (auto const& p : pieces) orvex::sha256_update(context, p.data(), p.size());
  uint8_t digest[32];
  EXPECT_EQ(orvex::sha256_final(context, digest), digest);
  return hex(digest, sizeof digest);
}

TEST(mp4_hash, sha256) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({"ab", "", "c"}), sha256_hex({"abc"}));
  EXPECT_EQ(sha256_hex({"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  std::string const million(1000000, 'a');
  auto context = orvex::sha256_create();
  auto const* data = reinterpret_cast<uint8_t const*>(million.data());
  orvex::sha256_update(context, data, data + million.size());
  uint8_t digest[32];
  orvex::sha256_final(context, digest);
  EXPECT_EQ(hex(digest, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

struct mac_vector_t {
  std::string key;
  std::string data;
  char const* mac;
};

TEST(mp4_hash, hmac_sha1_rfc2202) {
  mac_vector_t const vectors[] = {
      {repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {counting_key(), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},  // an empty key keys with zero bytes
  };
  for (auto const& v : vectors) {
    SCOPED_TRACE(v.mac);
    orvex::hmac mac(v.key);
    // Two updates give the MAC of the concatenation.
    mac.update(std::string_view(v.data).substr(0, v.data.size() / 2));
    mac.update(std::string_view(v.data).substr(v.data.size() / 2));
    uint8_t out[20];
    mac.final(out);
    EXPECT_EQ(hex(out, sizeof out), v.mac);
  }
}

TEST(mp4_hash, hmac_sha256_rfc4231) {
  mac_vector_t const vectors[] = {
      {repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting_key(), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Test case 5 publishes only the first 128 bits.
      {repeat(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (auto const& v : vectors) {
    SCOPED_TRACE(v.mac);
    orvex::hmac_sha256 mac(v.key);
    mac.update(v.data);
    uint8_t out[orvex::hmac_sha256::DIGEST_LENGTH];
    mac.final(out);
    std::string const expected = v.mac;
    EXPECT_EQ(hex(out, sizeof out).substr(0, expected.size()), expected);
  }
}

TEST(mp4_hash, random_bytes) {
  uint8_t a[64] = {};
  uint8_t b[64] = {};
  orvex::random_bytes(a, sizeof a);
  orvex::random_bytes(b, sizeof b);
  EXPECT_NE(hex(a, sizeof a), hex(b, sizeof b));
  EXPECT_NE(hex(a, sizeof a), std::string(128, '0'));
  orvex::random_bytes(a, 0);

  try {
    orvex::random_bytes(a, -1);
    FAIL();
  } catch (orvex::exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_500);
    EXPECT_EQ(std::string(e.what()).rfind("Error generating random bytes", 0), 0u) << e.what();
  }
}

}  // namespace
