// Byte builders for hand-made ISO media boxes in tests.
#pragma once

#include "mp4_box_iterator.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct bytes_t {
  bytes_t() = default;
  bytes_t(std::initializer_list<uint8_t> init) : v_(init) {}

  bytes_t& u8(uint64_t x) { return be(x, 1); }
  bytes_t& u16(uint64_t x) { return be(x, 2); }
  bytes_t& u24(uint64_t x) { return be(x, 3); }
  bytes_t& u32(uint64_t x) { return be(x, 4); }
  bytes_t& u64(uint64_t x) { return be(x, 8); }
  bytes_t& be(uint64_t x, int n) {
    for (int i = n - 1; i >= 0; --i) v_.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  // The characters, without a terminating zero.
  bytes_t& text(std::string const& s) {
    v_.insert(v_.end(), s.begin(), s.end());
    return *this;
  }
  // The characters and a zero byte.
  bytes_t& cstr(std::string const& s) { return text(s).u8(0); }
  bytes_t& zeros(std::size_t n) {
    v_.insert(v_.end(), n, 0);
    return *this;
  }
  bytes_t& add(bytes_t const& other) {
    v_.insert(v_.end(), other.v_.begin(), other.v_.end());
    return *this;
  }
  // A version and flags word.
  bytes_t& full(uint8_t version, uint32_t flags) { return u8(version).u24(flags); }

  uint8_t const* data() const { return v_.data(); }
  uint64_t size() const { return v_.size(); }
  // The box record over all bytes (which must hold one box).
  orvex::box_reader::box_t box() const { return {v_.data(), v_.size()}; }
  orvex::box_reader reader() const { return {v_.data(), v_.size()}; }

  std::vector<uint8_t> v_;
};

// A box with a 32-bit size around the payload.
inline bytes_t box(char const (&type)[5], bytes_t const& payload = {}) {
  bytes_t b;
  b.u32(8 + payload.size()).text(std::string(type, 4)).add(payload);
  return b;
}

// A box in the 64-bit size form.
inline bytes_t box64(char const (&type)[5], bytes_t const& payload = {}) {
  bytes_t b;
  b.u32(1).text(std::string(type, 4)).u64(16 + payload.size()).add(payload);
  return b;
}

// A uuid box with its 16-byte extended type (high half, low half).
inline bytes_t uuid_box(uint64_t high, uint64_t low, bytes_t const& payload = {}) {
  bytes_t b;
  b.u64(high).u64(low).add(payload);
  return box("uuid", b);
}

// Concatenation of several boxes.
inline bytes_t boxes(std::initializer_list<bytes_t> list) {
  bytes_t b;
  for (bytes_t const& x : list) b.add(x);
  return b;
}
