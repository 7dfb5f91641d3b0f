// The box writer: size and write functions for every box of the media
// model, and the brand context (`ftyp_t`) that decides which optional boxes
// appear. Each write function writes its box at the writer's position and
// checks that it wrote exactly what its size function predicted.
#pragma once

#include "mp4_memory_writer.hpp"

#include <cstdint>
#include <vector>

namespace orvex {

struct ftyp_i;

// File type or segment type box in memory; also the writers' brand context.
struct ftyp_t {
  ftyp_t() = default;
  explicit ftyp_t(ftyp_i const& ftyp);

  // Sets both and appends the brand to the compatible brands (even twice).
  void set_major_brand(uint32_t brand, uint32_t minor_version);

  uint32_t major_brand_ = 0;
  uint32_t minor_version_ = 0;
  std::vector<uint32_t> compatible_brands_;
};

// True when the code is the major brand or one of the compatible brands.
bool has_brand(ftyp_t const& mp4_writer, uint32_t brand);

// The ftyp box, or ftyp and the padding 'free' box that ends on the next
// multiple of 64 (the writer must start at position 0 for the two to agree).
uint64_t ftyp_size(ftyp_t const& mp4_writer, bool pad);
void ftyp_write(ftyp_t const& mp4_writer, memory_writer& writer, bool pad);
// The file type body under any box type ('ftyp', 'styp').
void brand_box_write(uint32_t type, ftyp_t const& ftyp, memory_writer& writer);

}  // namespace orvex
