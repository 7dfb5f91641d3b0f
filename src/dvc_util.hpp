// Dolby Vision: the 'dvcC' / 'dvvC' decoder configuration record, which gives
// the profile and level of the codecs parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex::dvc {

struct dvcC_t {
  uint8_t dv_version_major_ = 0;
  uint8_t dv_version_minor_ = 0;
  uint8_t dv_profile_ = 0;
  uint8_t dv_level_ = 0;
  uint8_t rpu_present_flag_ = 0;
  uint8_t el_present_flag_ = 0;
  uint8_t bl_present_flag_ = 0;
  uint8_t dv_bl_signal_compatibility_id_ = 0;
};

// Fills the record from a payload of at least 24 bytes (box header excluded).
void dvcC_read(dvcC_t& dvcC, uint8_t const* payload, std::size_t size);

// "PP.LL": profile and level as two decimal digits each.
std::string output_video_codec_format(dvcC_t const& dvcC);

}  // namespace orvex::dvc
