#include "mp4_writer.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_stbl_iterator.hpp"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

// Patches the size placeholder of a box that started at `start`.
void patch_size(memory_writer& writer, uint64_t start, uint64_t atom_size) {
  uint8_t* at = writer.data_ + start;
  for (int i = 0; i != 4; ++i) at[i] = static_cast<uint8_t>(atom_size >> (24 - 8 * i));
}

}  // namespace

// ------------------------------------------------------------ brand context

ftyp_t::ftyp_t(ftyp_i const& ftyp)
    : major_brand_(ftyp.get_major_brand()), minor_version_(ftyp.get_minor_version()) {
  uint64_t const count = ftyp.get_compatible_brand_count();
  compatible_brands_.reserve(count);
  for (uint64_t i = 0; i != count; ++i) compatible_brands_.push_back(ftyp.get_compatible_brand(i));
}

void ftyp_t::set_major_brand(uint32_t brand, uint32_t minor_version) {
  major_brand_ = brand;
  minor_version_ = minor_version;
  compatible_brands_.push_back(brand);
}

bool has_brand(ftyp_t const& mp4_writer, uint32_t brand) {
  return mp4_writer.major_brand_ == brand ||
         std::find(mp4_writer.compatible_brands_.begin(), mp4_writer.compatible_brands_.end(),
                   brand) != mp4_writer.compatible_brands_.end();
}

// ------------------------------------------------------------ file type box

namespace {
constexpr char padding_text[] = "TQV by Tallowby";  // 15 characters
constexpr uint64_t padding_box_size = 8 + sizeof(padding_text) - 1;
}  // namespace

uint64_t ftyp_size(ftyp_t const& mp4_writer, bool pad) {
  uint64_t const n = mp4_writer.compatible_brands_.size();
  if (!pad) return 16 + 4 * n;
  return (4 * n + 102) / 64 * 64;
}

void brand_box_write(uint32_t type, ftyp_t const& ftyp, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  std::memcpy(writer.reserve(4), "AWA!", 4);
  writer.write_u32(type);
  writer.write_u32(ftyp.major_brand_);
  writer.write_u32(ftyp.minor_version_);
  for (uint32_t brand : ftyp.compatible_brands_) writer.write_u32(brand);
  patch_size(writer, start, writer.pos_ - start);
}

void ftyp_write(ftyp_t const& mp4_writer, memory_writer& writer, bool pad) {
  brand_box_write(fourcc("ftyp"), mp4_writer, writer);
  if (!pad) return;
  uint64_t const start = writer.pos_;
  writer.write_u32(0);
  writer.write_u32(fourcc("free"));
  writer.write(reinterpret_cast<uint8_t const*>(padding_text),
               reinterpret_cast<uint8_t const*>(padding_text) + sizeof(padding_text) - 1);
  uint8_t const n = static_cast<uint8_t>((64 - writer.pos_ % 64) % 64);
  writer.fill(n, n);
  patch_size(writer, start, padding_box_size + n);
}

}  // namespace orvex
