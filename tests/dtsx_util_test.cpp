/*
 * Tests the udts payload view udts_i and its conversion udts_t. udts_fields_t writes the fixed
 * fields and one IDTagPresent bit per presentation as a string of bits, turns it into bytes with
 * bits_to_bytes, and appends the 16-byte tags and an optional expansion box. The tests check the
 * decoded fixed fields, the derived sample rate, maximum bit rate and channel count, and where
 * each presentation's tag lands. They also check that short or inconsistent payloads fail checks
 * in the view's getters.
 */
#include "dtsx_util.hpp"

#include "bit_string.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <string>

namespace {

using bytes = std::vector<uint8_t>;

struct udts_fields_t {
  uint32_t profile = 0, frame_duration = 0, max_payload = 0;
  // The string's length sets the presentation count, from 1 to 32, since the count is stored minus
  // one in 5 bits.
  std::string id_tag_present = "0";  // one bit per presentation
  uint32_t mask = 0x3F, base_frequency = 1, rate_mod = 0, representation = 0, stream = 0;
  bytes tags;       // 16 bytes per set bit, or fewer to cut the payload
  bytes expansion;  // present when not empty

  bytes payload() const {
    // The fixed fields take 6+2+3+5+32+1+2+3+3+1 = 58 bits, so one presentation bit makes 59 and
    // seven make 65.
    std::string bits = std::bitset<6>(profile).to_string() + std::bitset<2>(frame_duration).to_string() +
                       std::bitset<3>(max_payload).to_string() +
                       std::bitset<5>(id_tag_present.size() - 1).to_string() +
                       std::bitset<32>(mask).to_string() + std::bitset<1>(base_frequency).to_string() +
                       std::bitset<2>(rate_mod).to_string() + std::bitset<3>(representation).to_string() +
                       std::bitset<3>(stream).to_string() + (expansion.empty() ? "0" : "1") + id_tag_present;
    // Tags come after the packed bits in the order of their set bits, and the expansion bytes come
    // last.
    bytes b = bits_to_bytes(bits);
    b.insert(b.end(), tags.begin(), tags.end());
    b.insert(b.end(), expansion.begin(), expansion.end());
    return b;
  }
};

orvex::udts_t unpack(bytes const& b) { return orvex::udts_t(orvex::udts_i(b.data(), b.size())); }

// Sixteen consecutive byte values from first, so two tags can be told apart by their first byte.
bytes tag(uint8_t first) {
  bytes t(16);
  for (uint8_t i = 0; i != 16; ++i) t[i] = static_cast<uint8_t>(first + i);
  return t;
}

TEST(dtsx_util, unpacks_the_fixed_fields) {
  udts_fields_t f;
  f.profile = 3;
  f.frame_duration = 2;
  f.max_payload = 6;
  f.mask = 0x8000000F;
  f.base_frequency = 1;
  f.rate_mod = 1;
  f.representation = 2;
  f.stream = 5;
  orvex::udts_t u = unpack(f.payload());
  // Traced from the fields set above: profile 3 reads as 5, and frame code 2 as 2048 samples.
  // Payload code 6 reads as 131072 bytes, and base frequency 1 as 48000.
  EXPECT_EQ(u.decoder_profile_, 5u);
  EXPECT_EQ(u.frame_duration_, 2048u);
  EXPECT_EQ(u.max_payload_, 131072u);
  EXPECT_EQ(u.channel_mask_, 0x8000000Fu);
  EXPECT_EQ(u.base_sampling_frequency_, 48000u);
  EXPECT_EQ(u.sample_rate_mod_, 1);
  EXPECT_EQ(u.representation_type_, 2);
  EXPECT_EQ(u.stream_index_, 5);
  // rate_mod 1 doubles the base rate to 96000; the channel count 5 is the number of set bits in
  // 0x8000000F.
  EXPECT_EQ(orvex::udts_sample_rate(u), 96000u);
  EXPECT_EQ(orvex::get_channel_count(u), 5u);
  // The single presentation has its bit clear, so it has no tag, and the empty expansion leaves no
  // box.
  ASSERT_EQ(u.presentations_.size(), 1u);
  EXPECT_FALSE(u.presentations_[0].has_value());
  EXPECT_FALSE(u.expansion_box_.has_value());

  f.base_frequency = 0;
  f.rate_mod = 3;
  // Base 44100 with rate_mod 3 gives 44100 × 8 = 352800.
  EXPECT_EQ(orvex::udts_sample_rate(unpack(f.payload())), 352800u);
}

TEST(dtsx_util, maximum_bit_rate) {
  udts_fields_t f;
  f.max_payload = 6;
  // The maximum payload times the rate over the frame duration: 131072 × 48000 / 512 = 12288000.
  EXPECT_EQ(unpack(f.payload()).get_max_bitrate(), 12288000u);
  f.base_frequency = 0;
  f.frame_duration = 3;
  f.max_payload = 0;
  // Code 0 gives a 2048-byte payload, and frame code 3 gives 4096 samples.
  EXPECT_EQ(unpack(f.payload()).get_max_bitrate(), 2048u * 44100u / 4096u);
  f.max_payload = 7;
  bytes b = f.payload();
  orvex::udts_i view(b.data(), b.size());
  // Code 7 is refused by the getter itself and again by udts_t's constructor, which reaches the
  // same check.
  expect_check_failure([&] { view.get_max_payload(); }, "max_payload_code < 7", "orvex::udts_i::get_max_payload", ORVEX_415);
  expect_check_failure([&] { orvex::udts_t{view}; }, "max_payload_code < 7", "orvex::udts_i::get_max_payload", ORVEX_415);
}

TEST(dtsx_util, presentation_tags_and_expansion_box) {
  udts_fields_t f;
  f.id_tag_present = "0101";
  f.tags = tag(0x10);
  bytes second = tag(0x40);
  f.tags.insert(f.tags.end(), second.begin(), second.end());
  f.expansion = {0xE1, 0xE2, 0xE3};
  bytes b = f.payload();
  orvex::udts_i view(b.data(), b.size());
  // The leftmost character is presentation 0 and the most significant bit, so "0101" reads as 5.
  EXPECT_EQ(view.get_id_tag_present(), 0x5u);
  orvex::udts_t u(view);
  // Tags go to presentations 1 and 3 in order: the first 16 bytes to 1, the next 16 to 3.
  ASSERT_EQ(u.presentations_.size(), 4u);
  EXPECT_FALSE(u.presentations_[0].has_value());
  ASSERT_TRUE(u.presentations_[1].has_value());
  EXPECT_EQ(bytes((*u.presentations_[1]).begin(), (*u.presentations_[1]).end()), tag(0x10));
  EXPECT_FALSE(u.presentations_[2].has_value());
  ASSERT_TRUE(u.presentations_[3].has_value());
  EXPECT_EQ(bytes((*u.presentations_[3]).begin(), (*u.presentations_[3]).end()), tag(0x40));
  ASSERT_TRUE(u.expansion_box_.has_value());
  EXPECT_EQ(*u.expansion_box_, (bytes{0xE1, 0xE2, 0xE3}));

  // Two presentations, the first with a tag.
  udts_fields_t two;
  two.id_tag_present = "10";
  two.tags = tag(0);
  orvex::udts_t t = unpack(two.payload());
  ASSERT_EQ(t.presentations_.size(), 2u);
  EXPECT_TRUE(t.presentations_[0].has_value());
  EXPECT_FALSE(t.presentations_[1].has_value());

  // 32 presentations: the IDTagPresent bits run into a ninth and tenth byte.
  udts_fields_t many;
  // The count field holds 31, its largest value. 58 + 32 = 90 bits, and only the last presentation
  // has a tag.
  many.id_tag_present = std::string(31, '0') + "1";
  many.tags = tag(7);
  orvex::udts_t m = unpack(many.payload());
  ASSERT_EQ(m.presentations_.size(), 32u);
  EXPECT_TRUE(m.presentations_[31].has_value());
}

// Fewer than 8 bytes fail when the view is constructed, before any field is read.
TEST(dtsx_util, refuses_layouts_that_do_not_fit) {
  bytes seven(7, 0);
  expect_check_failure([&] { orvex::udts_i(seven.data(), seven.size()); }, "size >= 8 && \"Invalid udts box\"",
                       "orvex::udts_i::udts_i", ORVEX_415);

  udts_fields_t f;
  f.id_tag_present = "10";
  f.tags = tag(0);
  // 58 + 2 = 60 bits fill 8 bytes, and one 16-byte tag makes 24 bytes in all.
  bytes full = f.payload();
  // Each length from 9 to 23 cuts into the tag, so reading the tags runs past the end.
  for (std::size_t n = 9; n < full.size(); ++n) {
    bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    expect_check_failure([&] { unpack(cut); }, "last <= data_ + size_ && \"udts box too small\"",
                         "orvex::udts_i::get_presentation_id_tags", ORVEX_415);
  }
  // Eight bytes hold only 6 of the IDTagPresent bits.
  udts_fields_t bits;
  // Seven presentations need 65 bits, so a 9th byte, which the resize drops.
  bits.id_tag_present = "0000000";
  bytes eight = bits.payload();
  eight.resize(8);
  expect_check_failure([&] { unpack(eight); }, "bit_offset / 8 < size_", "orvex::udts_i::get_id_tag_present", ORVEX_415);

  // An expansion box announced but absent.
  udts_fields_t empty;
  empty.expansion = {0x01};
  bytes no_box = empty.payload();
  // With one presentation the header fills 8 bytes and the box is its single byte; dropping it
  // leaves the flag set and nothing after it.
  no_box.pop_back();
  expect_check_failure([&] { unpack(no_box); }, "first < last", "orvex::udts_i::get_dts_expansion_box", ORVEX_415);
  bytes plain = udts_fields_t{}.payload();
  orvex::udts_i view(plain.data(), plain.size());
  // Asking for the box when the flag is clear fails the presence check; this failure passes no
  // error code.
  expect_check_failure([&] { view.get_dts_expansion_box(); }, "get_expansion_box_present()",
                       "orvex::udts_i::get_dts_expansion_box");
}

// Representation types 0 to 2 count the mask's set bits. Type 3 requires mask 6 and gives 2
// channels. Types 4 and 5 require mask 0, and type 4 then gives 2 channels. Types 6 and 7 raise an
// error, and the channels value of 0 matters only when no failure is expected.
TEST(dtsx_util, channel_count_by_representation_type) {
  struct {
    uint32_t representation, mask;
    uint32_t channels;  // 0: refused
    char const* expression;
    char const* message;
  } const cases[] = {
      {0, 0x3F, 6, nullptr, nullptr},
      {1, 0xFFFFFFFF, 32, nullptr, nullptr},
      {2, 0, 0, nullptr, nullptr},
      {3, 0x00000006, 2, nullptr, nullptr},
      {3, 0x0000000F, 0, "udts.channel_mask_ == 0x00000006", nullptr},
      {4, 0, 2, nullptr, nullptr},
      {4, 0x6, 0, "!udts.channel_mask_", nullptr},
      {5, 0x6, 0, "!udts.channel_mask_", nullptr},
      {6, 0, 0, nullptr, "Unsupported DTS representation type"},
      {7, 0, 0, nullptr, "Unsupported DTS representation type"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.representation);
    udts_fields_t f;
    f.representation = c.representation;
    f.mask = c.mask;
    orvex::udts_t u = unpack(f.payload());
    if (c.expression)
      expect_check_failure([&] { orvex::get_channel_count(u); }, c.expression, "orvex::get_channel_count", ORVEX_415);
    else if (c.message)
      expect_error([&] { orvex::get_channel_count(u); }, ORVEX_415, c.message);
    else
      EXPECT_EQ(orvex::get_channel_count(u), c.channels);
  }
  udts_fields_t f;
  orvex::udts_t u = unpack(f.payload());
  // The 3-bit field can't hold 8, so udts_t is changed directly to reach the range check.
  u.representation_type_ = 8;
  expect_check_failure([&] { orvex::get_channel_count(u); }, "udts.representation_type_ < 8",
                       "orvex::get_channel_count", ORVEX_415);
}

}  // namespace
