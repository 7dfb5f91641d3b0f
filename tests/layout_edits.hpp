// Edits of ffmpeg's fragmented layouts (made once per build) that make a
// file damaged, cut short, or holding boxes a valid file may hold between
// its fragments, for the tests that read the result by GET and by POST.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace orvex_test::layout_edits {

using bytes_v = std::vector<uint8_t>;

inline bytes_v layout(std::string const& name) {
  return orvex_test::temp_dir_t::read_file(std::string(ORVEX_FRAGMENT_LAYOUTS_DIR "/") + name + ".mp4");
}

inline uint32_t u32_at(bytes_v const& b, std::size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline void put_u32(bytes_v& b, std::size_t at, uint64_t v) {
  for (int i = 0; i != 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

struct top_box_t {
  std::string type;
  std::size_t at, size;
};

inline std::vector<top_box_t> boxes_of(bytes_v const& b) {
  std::vector<top_box_t> out;
  for (std::size_t at = 0; b.size() - at >= 8;) {
    std::size_t const size = u32_at(b, at);
    out.push_back({std::string(b.begin() + at + 4, b.begin() + at + 8), at, size});
    if (size < 8) break;
    at += size;
  }
  return out;
}

// The n-th (from 0) top-level box of a type.
inline top_box_t nth(bytes_v const& b, std::string const& type, std::size_t n) {
  for (top_box_t const& box : boxes_of(b)) {
    if (box.type == type && n-- == 0) return box;
  }
  ADD_FAILURE() << "no " << type;
  return {};
}

// `data` inserted at `at`; the moof offsets of the mfra's tfras (ffmpeg
// writes version 1) that lay at or after `at` move with it.
inline bytes_v insert(bytes_v b, std::size_t at, bytes_v const& data) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), data.begin(), data.end());
  for (top_box_t const& mfra : boxes_of(b)) {
    if (mfra.type != "mfra") continue;
    for (std::size_t p = mfra.at + 8; p < mfra.at + mfra.size; p += u32_at(b, p)) {
      if (std::string(b.begin() + p + 4, b.begin() + p + 8) != "tfra") continue;
      EXPECT_EQ(b[p + 8], 1);
      uint32_t const lengths = u32_at(b, p + 16);
      uint32_t const entries = u32_at(b, p + 20);
      std::size_t const entry_size = 16 + ((lengths >> 4 & 3) + 1) + ((lengths >> 2 & 3) + 1) + ((lengths & 3) + 1);
      for (std::size_t e = 0, q = p + 24; e != entries; ++e, q += entry_size) {
        uint64_t const offset = uint64_t(u32_at(b, q + 8)) << 32 | u32_at(b, q + 12);
        if (offset >= at) {
          put_u32(b, q + 8, (offset + data.size()) >> 32);
          put_u32(b, q + 12, (offset + data.size()) & 0xFFFFFFFF);
        }
      }
    }
  }
  return b;
}

inline bytes_v box(std::string const& type, std::size_t payload) {
  bytes_v b(8 + payload, 0);
  put_u32(b, 0, b.size());
  std::copy(type.begin(), type.end(), b.begin() + 4);
  return b;
}

// Fragment 4's moof (from 0: the fourth).
inline std::size_t moof4(bytes_v const& b) { return nth(b, "moof", 3).at; }

inline bytes_v with_styp(bytes_v const& b) {
  bytes_v styp = box("styp", 16);
  std::copy_n("msdh\0\0\0\0msdhmsix", 16, styp.begin() + 8);
  return insert(b, moof4(b), styp);
}

// Fragment 3's mdat grown by 64 KiB of zeros after its samples.
inline bytes_v padded(bytes_v const& b) {
  top_box_t const mdat = nth(b, "mdat", nth(b, "mdat", 0).at < nth(b, "moof", 0).at ? 3 : 2);
  // Its size first, so that the boxes after it are found to move the mfra's
  // offsets.
  bytes_v out = b;
  put_u32(out, mdat.at, mdat.size + 65536);
  return insert(out, mdat.at + mdat.size, bytes_v(65536, 0));
}

// A free box before fragment 4, its size made `size`.
inline bytes_v with_free(bytes_v const& b, uint32_t size) {
  std::size_t const at = moof4(b);
  bytes_v out = insert(b, at, box("free", 8));
  put_u32(out, at, size);
  return out;
}

// The first occurrence of `type` inside fragment 3's moof renamed.
inline bytes_v garbled_in_moof3(bytes_v b, std::string const& type) {
  top_box_t const moof = nth(b, "moof", 2);
  if (type == "moof") {
    b[moof.at + 7] = 'X';
    return b;
  }
  auto const at = std::search(b.begin() + moof.at, b.begin() + moof.at + moof.size, type.begin(), type.end());
  std::copy_n("xxxx", 4, at);
  return b;
}

inline bytes_v cut_at(bytes_v b, std::size_t at) {
  b.resize(at);
  return b;
}

// Fragment 3 (its moof to fragment 4's) twice, or left out; an index keeps
// its entries.
inline bytes_v duplicated(bytes_v const& b) {
  bytes_v out = b;
  std::size_t const from = nth(b, "moof", 2).at, to = moof4(b);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(to), b.begin() + static_cast<std::ptrdiff_t>(from),
             b.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}
inline bytes_v dropped(bytes_v const& b) {
  bytes_v out = b;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(nth(b, "moof", 2).at),
            out.begin() + static_cast<std::ptrdiff_t>(moof4(b)));
  return out;
}

}  // namespace orvex_test::layout_edits
