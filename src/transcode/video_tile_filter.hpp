// Mosaics: columns x rows consecutive frames side by side in one picture.
#pragma once

#include <cstdint>
#include <memory>

#include "transcode/video_base.hpp"

namespace orvex::video {

// One output frame per columns x rows input frames, at the pts of the first,
// tiles in reading order; a last partial mosaic stays black where no frame
// came. Every frame must have the size of the first. Making the filter pulls
// the first frame. A mosaic beyond picture_fits is refused with ORVEX_400.
std::unique_ptr<frame_source_t> create_tile_filter(std::unique_ptr<frame_source_t> input,
                                                   uint32_t columns, uint32_t rows);

}  // namespace orvex::video
