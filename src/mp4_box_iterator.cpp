/*
 * Decodes box headers straight out of a byte range, one at a time. Dereferencing the iterator
 * reads the size field at the current offset and checks the whole box against the range.
 * Incrementing dereferences again and moves the offset by that size, so each step re-checks its
 * header. A size field of 0 takes the rest of the range, and 1 means a 64-bit size follows the
 * type. find walks the boxes in order, comparing their types.
 */
#include "mp4_box_iterator.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_util.hpp"

#include <string>

namespace orvex {

namespace {

[[noreturn]] void throw_invalid_preamble(uint64_t size, uint32_t type) {
  throw exception(ORVEX_415, fourcc_to_string(type) + " box: its size " + std::to_string(size) +
                                 " is smaller than its own header");
}

}  // namespace

uint32_t box_reader::box_t::preamble() const {
  // The first size field decides the header length. A 16-byte header holds a 64-bit size right
  // after the type.
  ORVEX_MEDIA_CHECK(size_ >= 8, "a box of " + std::to_string(size_) + " bytes is smaller than a box header");
  return read_32(data_) == 1 ? 16 : 8;
}

uint64_t box_reader::box_t::get_payload_size() const {
  uint32_t preamble_size = preamble();
  if (size_ < preamble_size) throw_invalid_preamble(size_, box_type(*this));
  return size_ - preamble_size;
}

box_reader::box_t box_reader::const_iterator::operator*() const {
  ORVEX_MEDIA_CHECK(offset_ + 4 <= size_, "a box's size field runs past the end of the box that holds it");
  uint8_t const* p = data_ + offset_;
  uint64_t const left = size_ - offset_;
  uint64_t size = read_32(p);
  // Example: at offset_ 24 in a 100-byte range, a size field of 0 gives a box of 76 bytes, which
  // ends the walk.
  if (size == 0) {
    size = left;
  } else if (size == 1) {
    ORVEX_MEDIA_CHECK(offset_ + 16 <= size_, "a box's 64-bit size field runs past the end of the box that holds it");
    size = read_64(p + 8);
    // A 64-bit size below its own 16-byte header (0 included) would stall
    // or reverse the walk.
    if (size < 16) throw_invalid_preamble(size, read_32(p + 4));
  }
  if (size > left) {
    // Only the size field is known to lie within what holds the box.
    std::string const name = left >= 8 ? fourcc_to_string(read_32(p + 4)) + " box" : "a box";
    throw exception(ORVEX_PREMATURE_END_OF_BOX, name + ": its size " + std::to_string(size) + " runs " +
                                                    std::to_string(size - left) +
                                                    " bytes past the end of the box or input that holds it");
  }
  return {p, size};
}

box_reader::const_iterator& box_reader::const_iterator::operator++() {
  box_t const box = **this;
  offset_ += box.size_;  // the dereference ensured it stays within size_
  return *this;
}

box_reader::const_iterator box_reader::find(const_iterator first, const_iterator last,
                                            uint32_t type) {
  for (; first != last; ++first) {
    if (box_type(*first) == type) return first;
  }
  return last;
}

uint32_t box_type(box_reader::box_t const& box) {
  // The type sits in bytes 4 to 7, so a record shorter than 8 bytes has none to read.
  return box.size_ >= 8 ? read_32(box.data_ + 4) : 0;
}

}  // namespace orvex
