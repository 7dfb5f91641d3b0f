/*
 * udts_i reads the fields of a udts payload in place by bit offset and checks the variable parts
 * against the payload size. udts_t calls those getters once and keeps the values, with each
 * presentation's tag matched to its IDTagPresent bit. The free functions derive the channel count
 * and sample rate from a udts_t. The tags and the expansion box are found from tags_offset, which
 * follows from the presentation count.
 */
#include "dtsx_util.hpp"

#include "mp4_error.hpp"
#include "mp4_util.hpp"

#include <algorithm>

namespace orvex {

udts_i::udts_i(uint8_t const* data, std::size_t size) : data_(data), size_(size) {
  ORVEX_PARSE_CHECK(size >= 8 && "Invalid udts box");
}

// Takes the bytes covering the bits big-endian into acc, then shifts off the bits past the field
// and masks n bits. For offset 6 and n 2, one byte is read, the shift is 0 and the mask is 3. A
// 32-bit field at an odd offset spans five bytes, which still fit 64 bits.
uint32_t udts_i::bits(uint32_t offset, uint32_t n) const {
  uint64_t acc = 0;
  uint32_t first = offset / 8;
  uint32_t last = (offset + n + 7) / 8;
  for (uint32_t i = first; i != last; ++i) acc = (acc << 8) | data_[i];
  uint32_t shift = last * 8 - offset - n;
  return static_cast<uint32_t>((acc >> shift) & ((uint64_t(1) << n) - 1));
}

uint32_t udts_i::get_max_payload() const {
  uint32_t max_payload_code = get_max_payload_code();
  ORVEX_PARSE_CHECK(max_payload_code < 7);
  // Codes 0 to 6 give 2048 to 131072.
  return 2048u << max_payload_code;
}

uint32_t udts_i::get_id_tag_present() const {
  uint32_t mask = 0;
  // At most 32 presentations (a 5-bit code plus one), so the mask fits 32 bits.
  for (uint32_t i = 0; i != get_num_presentations(); ++i) {
    std::size_t bit_offset = 58 + i;
    ORVEX_PARSE_CHECK(bit_offset / 8 < size_);
    mask = (mask << 1) | ((data_[bit_offset / 8] >> (7 - bit_offset % 8)) & 1);
  }
  return mask;
}

std::vector<udts_id_tag_t> udts_i::get_presentation_id_tags() const {
  std::size_t count = mp4_bits_set(get_id_tag_present());
  // get_id_tag_present, called above, has checked the byte that holds the last presentation bit,
  // so first is at most size_ and the subtraction cannot wrap. With one presentation, first is (58
  // + 1 + 7) / 8 = 8.
  std::size_t first = tags_offset();
  // Offsets rather than pointers, so that a short payload is refused
  // before any address past it is formed.
  if (count * 16 > size_ - first)
    throw_check_failed_in(ORVEX_415, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                          "last <= data_ + size_ && \"udts box too small\"");
  std::vector<udts_id_tag_t> tags(count);
  for (std::size_t i = 0; i != count; ++i)
    std::copy(data_ + first + 16 * i, data_ + first + 16 * (i + 1), tags[i].begin());
  return tags;
}

std::vector<uint8_t> udts_i::get_dts_expansion_box() const {
  ORVEX_CHECK(get_expansion_box_present());
  // The box starts right after the tags; reading the tags again repeats their size check.
  std::size_t first = tags_offset() + 16 * get_presentation_id_tags().size();
  std::size_t last = size_;
  // A present expansion box must have at least one byte.
  ORVEX_PARSE_CHECK(first < last);
  return {data_ + first, data_ + last};
}

udts_t::udts_t(udts_i const& box)
    : decoder_profile_(box.get_decoder_profile_code() + 2),
      frame_duration_(512u << box.get_frame_duration_code()),
      max_payload_(box.get_max_payload()),
      channel_mask_(box.get_channel_mask()),
      base_sampling_frequency_(box.get_base_sampling_frequency_code() ? 48000 : 44100),
      sample_rate_mod_(static_cast<uint8_t>(box.get_sample_rate_mod())),
      representation_type_(static_cast<uint8_t>(box.get_representation_type())),
      stream_index_(static_cast<uint8_t>(box.get_stream_index())),
      presentations_(box.get_num_presentations()) {
  // expansion_box_ stays empty when the flag is clear.
  if (box.get_expansion_box_present()) expansion_box_ = box.get_dts_expansion_box();

  uint32_t id_tag_present_mask = box.get_id_tag_present();
  std::vector<udts_id_tag_t> presentation_id_tags = box.get_presentation_id_tags();
  ORVEX_PARSE_CHECK(presentation_id_tags.size() == mp4_bits_set(id_tag_present_mask));
  std::size_t next = 0;
  std::size_t n = presentations_.size();
  for (std::size_t i = 0; i != n; ++i)
    if ((id_tag_present_mask >> (n - 1 - i)) & 1) presentations_[i] = presentation_id_tags[next++];
}

uint32_t udts_t::get_max_bitrate() const {
  // The product is taken in 64 bits before dividing; 2048 * 48000 / 512 gives 192000.
  return static_cast<uint32_t>(uint64_t(max_payload_) * base_sampling_frequency_ / frame_duration_);
}

uint32_t get_channel_count(udts_t const& udts) {
  switch (udts.representation_type_) {
    case 0:
    case 1:
    case 2:
      return mp4_bits_set(udts.channel_mask_);
    // Types 3 and 4 report 2 channels only for the exact mask they accept.
    case 3:
      ORVEX_PARSE_CHECK(udts.channel_mask_ == 0x00000006);
      return 2;
    case 4:
      ORVEX_PARSE_CHECK(!udts.channel_mask_);
      return 2;
    // The field has 3 bits, so types 5 to 7 reach here; each of them ends in an exception.
    default:
      ORVEX_PARSE_CHECK(udts.representation_type_ < 8);
      ORVEX_PARSE_CHECK(!udts.channel_mask_);
      throw exception(ORVEX_415, "Unsupported DTS representation type");
  }
}

uint32_t udts_sample_rate(udts_t const& udts) {
  // 48000 with mod 1 gives 96000.
  return udts.base_sampling_frequency_ << udts.sample_rate_mod_;
}

}  // namespace orvex
