/*
 * Reads the fixed fields of a dvcC payload and formats the profile and level as a codec string.
 */
#include "dvc_util.hpp"

#include "mp4_error.hpp"
#include "mp4_util.hpp"

namespace orvex::dvc {

void dvcC_read(dvcC_t& dvcC, uint8_t const* payload, std::size_t size) {
  ORVEX_PARSE_CHECK_IN(size >= 24, "Invalid dvcC box");
  dvcC.dv_version_major_ = payload[0];
  dvcC.dv_version_minor_ = payload[1];
  dvcC.dv_profile_ = payload[2] >> 1;
  // The level spans bytes: the low bit of byte 2 and the top five bits of byte 3.
  dvcC.dv_level_ = static_cast<uint8_t>((payload[2] & 1) << 5 | payload[3] >> 3);
  dvcC.rpu_present_flag_ = (payload[3] >> 2) & 1;
  dvcC.el_present_flag_ = (payload[3] >> 1) & 1;
  dvcC.bl_present_flag_ = payload[3] & 1;
  dvcC.dv_bl_signal_compatibility_id_ = payload[4] >> 4;
}

std::string output_video_codec_format(dvcC_t const& dvcC) {
  // Profile and level are joined by a dot, each passed through double_digit_decimal.
  return double_digit_decimal(dvcC.dv_profile_) + "." + double_digit_decimal(dvcC.dv_level_);
}

}  // namespace orvex::dvc
