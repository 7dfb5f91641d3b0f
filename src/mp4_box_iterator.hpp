// The walk over ISO media boxes in place: a reader over a byte range, a
// forward iterator yielding one box record per box, and the box record.
// All three point into bytes they do not own; nothing is copied or
// allocated, and every header read is checked against the range first.
#pragma once

#include <cstdint>

namespace orvex {

struct box_reader {
  struct box_t {
    uint8_t const* data_;  // the box's size field
    uint64_t size_;        // total size, header included

    // 8, or 16 for the 64-bit size form.
    uint32_t preamble() const;
    uint8_t const* get_payload_data() const { return data_ + preamble(); }
    // Refuses (code 11) a box smaller than its own preamble.
    uint64_t get_payload_size() const;
  };

  struct const_iterator {
    uint8_t const* data_;
    uint64_t size_;
    uint64_t offset_;

    // The box at the current offset; its declared size must fit the range.
    box_t operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator it = *this;
      ++*this;
      return it;
    }
    bool operator==(const_iterator const& other) const { return offset_ == other.offset_; }
  };

  box_reader(uint8_t const* data, uint64_t size) : data_(data), size_(size) {}
  // A reader over the payload of a box.
  explicit box_reader(box_t const& box)
      : data_(box.get_payload_data()), size_(box.get_payload_size()) {}

  const_iterator begin() const { return {data_, size_, 0}; }
  const_iterator end() const { return {data_, size_, size_}; }

  // The first position in [first, last) whose box has the type; else last.
  static const_iterator find(const_iterator first, const_iterator last, uint32_t type);

  uint8_t const* data_;
  uint64_t size_;
};

// The box's type, or 0 for a box below 8 bytes.
uint32_t box_type(box_reader::box_t const& box);

// The next box of the type after the one at it, or last.
inline box_reader::const_iterator find_next(box_reader::const_iterator it,
                                            box_reader::const_iterator last, uint32_t type) {
  return box_reader::find(++it, last, type);
}

}  // namespace orvex
