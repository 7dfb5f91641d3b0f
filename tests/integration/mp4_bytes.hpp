// Bytes of an MP4 file that a test edits: 32-bit fields and where a box
// starts (found by its type: the files edited hold one track).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex_test::mp4_bytes {

using bytes_t = std::vector<uint8_t>;

inline uint32_t u32(bytes_t const& b, std::size_t at) {
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}
inline void set32(bytes_t& b, std::size_t at, uint32_t v) {
  for (int i = 0; i != 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Big-endian fields of `n` bytes in a file held as a string.
inline uint64_t be_at(std::string const& b, std::size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i != n; ++i) v = v << 8 | uint8_t(b.at(at + i));
  return v;
}
inline void put_be(std::string& b, std::size_t at, uint64_t v, int n) {
  for (int i = 0; i != n; ++i) b.at(at + i) = char(v >> (8 * (n - 1 - i)));
}

// The offset of the first box of `type` at or after `from`.
inline std::size_t box(bytes_t const& b, char const* type, std::size_t from = 0) {
  for (std::size_t at = from + 4; at + 4 <= b.size(); ++at)
    if (std::equal(type, type + 4, b.begin() + static_cast<std::ptrdiff_t>(at))) return at - 4;
  throw std::runtime_error(std::string("no ") + type);
}

// An ffmpeg file whose samples pass through `edit` (its index from 0, and
// its bytes, which it may resize): the sample sizes, the chunk offsets and
// the media data's size follow.
inline bytes_t with_samples(bytes_t b, std::function<void(std::size_t, bytes_t&)> const& edit) {
  std::size_t const moov = box(b, "moov"), mdat = box(b, "mdat");
  if (moov < mdat || u32(b, mdat) == 1) throw std::runtime_error("moov after a 32-bit mdat expected");
  std::size_t const stsz = box(b, "stsz", moov), stsc = box(b, "stsc", moov), stco = box(b, "stco", moov);
  if (u32(b, stsz + 12) != 0) throw std::runtime_error("one size per sample expected");
  std::size_t const samples = u32(b, stsz + 16), chunks = u32(b, stco + 12), runs = u32(b, stsc + 12);
  std::vector<bytes_t> data;
  std::vector<std::size_t> chunk_of;  // each chunk's first sample
  for (std::size_t c = 0, s = 0; c != chunks; ++c) {
    std::size_t per_chunk = 0;
    for (std::size_t r = 0; r != runs && u32(b, stsc + 16 + 12 * r) <= c + 1; ++r) per_chunk = u32(b, stsc + 20 + 12 * r);
    chunk_of.push_back(s);
    std::size_t at = u32(b, stco + 16 + 4 * c);
    for (std::size_t k = 0; k != per_chunk && s != samples; ++k, ++s) {
      std::size_t const size = u32(b, stsz + 20 + 4 * s);
      data.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
  }
  bytes_t out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(mdat + 8));
  for (std::size_t s = 0, c = 0; s != data.size(); ++s) {
    edit(s, data[s]);
    for (; c != chunks && chunk_of[c] == s; ++c) set32(b, stco + 16 + 4 * c, static_cast<uint32_t>(out.size()));
    set32(b, stsz + 20 + 4 * s, static_cast<uint32_t>(data[s].size()));
    out.insert(out.end(), data[s].begin(), data[s].end());
  }
  set32(out, mdat, static_cast<uint32_t>(out.size() - mdat));
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(mdat + u32(b, mdat)), b.end());
  return out;
}

// Each NAL unit (4-byte lengths) of a sample whose type is `type` passed
// through `edit`.
inline void edit_units(bytes_t& sample, uint32_t type, std::function<bytes_t(bytes_t const&)> const& edit) {
  bytes_t out;
  for (std::size_t at = 0; at + 4 <= sample.size();) {
    std::size_t const size = u32(sample, at);
    bytes_t unit(sample.begin() + static_cast<std::ptrdiff_t>(at + 4),
                 sample.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    if ((unit.at(0) & 0x1fu) == type) unit = edit(unit);
    out.resize(out.size() + 4);
    set32(out, out.size() - 4, static_cast<uint32_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
    at += 4 + size;
  }
  sample = std::move(out);
}

}  // namespace orvex_test::mp4_bytes
