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
    // A box the bytes end inside is the last.
    if (size < 8 || size > b.size() - at) break;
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

// The moof offsets of the mfra's tfras (ffmpeg writes version 1) that lay
// at or after `at` moved on by `by` bytes inserted there.
inline void move_tfra_offsets(bytes_v& b, std::size_t at, std::size_t by) {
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
          put_u32(b, q + 8, (offset + by) >> 32);
          put_u32(b, q + 12, (offset + by) & 0xFFFFFFFF);
        }
      }
    }
  }
}

// `data` inserted at `at`; the tfras' moof offsets move with it.
inline bytes_v insert(bytes_v b, std::size_t at, bytes_v const& data) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), data.begin(), data.end());
  move_tfra_offsets(b, at, data.size());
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

// ------------------------------------------------------- inside a moof

// The child boxes of the box at `at` (its payload from `header` bytes on).
inline std::vector<top_box_t> children_of(bytes_v const& b, std::size_t at, std::size_t header = 8) {
  std::vector<top_box_t> out;
  std::size_t const end = at + u32_at(b, at);
  for (std::size_t p = at + header; end - p >= 8;) {
    std::size_t const size = u32_at(b, p);
    out.push_back({std::string(b.begin() + p + 4, b.begin() + p + 8), p, size});
    if (size < 8) break;
    p += size;
  }
  return out;
}

// The tfhd and trun of track `track`'s traf in the n-th moof (from 0).
struct traf_boxes_t {
  std::size_t tfhd = 0, trun = 0;
};
inline traf_boxes_t traf_of(bytes_v const& b, std::size_t moof_n, uint32_t track) {
  for (top_box_t const& traf : children_of(b, nth(b, "moof", moof_n).at)) {
    if (traf.type != "traf") continue;
    traf_boxes_t found;
    for (top_box_t const& c : children_of(b, traf.at)) {
      if (c.type == "tfhd") found.tfhd = c.at;
      if (c.type == "trun" && found.trun == 0) found.trun = c.at;
    }
    if (u32_at(b, found.tfhd + 12) == track) return found;
  }
  ADD_FAILURE() << "no traf of track " << track;
  return {};
}

// Where a tfhd's optional field of flag `flag` lies (0x01 base, 0x02
// description, 0x08 duration, 0x10 size, 0x20 flags); 0 when absent.
inline std::size_t tfhd_field(bytes_v const& b, std::size_t tfhd, uint32_t flag) {
  uint32_t const flags = u32_at(b, tfhd + 8) & 0xFFFFFF;
  if (!(flags & flag)) return 0;
  std::size_t at = tfhd + 16;
  for (uint32_t f : {0x01u, 0x02u, 0x08u, 0x10u, 0x20u}) {
    if (f == flag) return at;
    if (flags & f) at += f == 0x01 ? 8 : 4;
  }
  return 0;
}

// Every per-sample field of flag `flag` in a trun (0x100 duration, 0x200
// size, 0x400 flags, 0x800 composition offset).
inline std::vector<std::size_t> trun_fields(bytes_v const& b, std::size_t trun, uint32_t flag) {
  uint32_t const flags = u32_at(b, trun + 8) & 0xFFFFFF;
  uint32_t const count = u32_at(b, trun + 12);
  std::size_t at = trun + 16 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
  std::size_t const stride = 4 * std::size_t(__builtin_popcount(flags & 0xF00));
  std::size_t offset = 0;
  for (uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u}) {
    if (f == flag) break;
    if (flags & f) offset += 4;
  }
  std::vector<std::size_t> out;
  if (!(flags & flag)) return out;
  for (uint32_t i = 0; i != count; ++i) out.push_back(at + i * stride + offset);
  return out;
}

// Track `track`'s samples of the n-th moof given duration `d` (its tfhd
// default and every trun entry).
inline bytes_v with_duration(bytes_v b, std::size_t moof_n, uint32_t track, uint32_t d) {
  traf_boxes_t const t = traf_of(b, moof_n, track);
  if (std::size_t const at = tfhd_field(b, t.tfhd, 0x08)) put_u32(b, at, d);
  for (std::size_t const at : trun_fields(b, t.trun, 0x100)) put_u32(b, at, d);
  return b;
}

// The first sample of track `track` in the n-th moof given composition
// offset `cto` (its trun must carry offsets).
inline bytes_v with_cto(bytes_v b, std::size_t moof_n, uint32_t track, uint32_t cto) {
  std::vector<std::size_t> const at = trun_fields(b, traf_of(b, moof_n, track).trun, 0x800);
  EXPECT_FALSE(at.empty()) << "no composition offsets";
  if (!at.empty()) put_u32(b, at.front(), cto);
  return b;
}

// Track `track`'s traf in the n-th moof made to name track `id`.
inline bytes_v with_track_id(bytes_v b, std::size_t moof_n, uint32_t track, uint32_t id) {
  put_u32(b, traf_of(b, moof_n, track).tfhd + 12, id);
  return b;
}

// Every sample of track `track` in the n-th moof given size 0.
inline bytes_v with_empty_samples(bytes_v b, std::size_t moof_n, uint32_t track) {
  traf_boxes_t const t = traf_of(b, moof_n, track);
  if (std::size_t const at = tfhd_field(b, t.tfhd, 0x10)) put_u32(b, at, 0);
  for (std::size_t const at : trun_fields(b, t.trun, 0x200)) put_u32(b, at, 0);
  return b;
}

// Track `track`'s first sample in the n-th moof marked, by an sdtp box
// appended to its traf, as depending on others (no sync sample, whatever
// its run's flags say). For data offsets that count from the moof
// (default-base-is-moof), which grow with it.
inline bytes_v with_dependent_first_sample(bytes_v b, std::size_t moof_n, uint32_t track) {
  std::size_t const moof = nth(b, "moof", moof_n).at;
  traf_boxes_t const t = traf_of(b, moof_n, track);
  std::size_t traf = 0;
  for (top_box_t const& c : children_of(b, moof)) {
    if (c.type == "traf" && c.at < t.tfhd && t.tfhd < c.at + c.size) traf = c.at;
  }
  uint32_t const count = u32_at(b, t.trun + 12);
  bytes_v sdtp = box("sdtp", 4 + count);
  sdtp[12] = 0x10;  // sample_depends_on 1: the first sample depends on others
  std::size_t const traf_end = traf + u32_at(b, traf);
  // The runs' data offsets move with the moof's growth; read while the
  // traf's size still ends where its children do.
  for (top_box_t const& c : children_of(b, traf)) {
    if (c.type == "trun" && (u32_at(b, c.at + 8) & 0x1)) put_u32(b, c.at + 16, u32_at(b, c.at + 16) + sdtp.size());
  }
  put_u32(b, traf, u32_at(b, traf) + sdtp.size());
  put_u32(b, moof, u32_at(b, moof) + sdtp.size());
  return insert(b, traf_end, sdtp);
}

// Every tfhd made to state base data offset `base` (in place of counting
// from its moof) and every trun data offset made the sample's offset in
// the file: base 0 places every sample where it was. For a file without
// an mfra (whose entries would move).
inline bytes_v with_stated_base(bytes_v const& b, uint64_t base) {
  bytes_v out;
  for (top_box_t const& top : boxes_of(b)) {
    if (top.type != "moof") {
      out.insert(out.end(), b.begin() + top.at, b.begin() + top.at + top.size);
      continue;
    }
    std::size_t const moof_at = out.size();
    bytes_v moof(b.begin() + top.at, b.begin() + top.at + 8);
    std::vector<std::size_t> offsets;  // data offsets, relative to the moof as read
    for (top_box_t const& c : children_of(b, top.at)) {
      if (c.type != "traf") {
        moof.insert(moof.end(), b.begin() + c.at, b.begin() + c.at + c.size);
        continue;
      }
      std::size_t const traf_at = moof.size();
      moof.insert(moof.end(), b.begin() + c.at, b.begin() + c.at + 8);
      for (top_box_t const& t : children_of(b, c.at)) {
        std::size_t const at = moof.size();
        if (t.type == "tfhd") {
          moof.insert(moof.end(), b.begin() + t.at, b.begin() + t.at + 16);
          for (int i = 0; i != 8; ++i) moof.push_back(uint8_t(base >> (56 - 8 * i)));
          moof.insert(moof.end(), b.begin() + t.at + 16, b.begin() + t.at + t.size);
          put_u32(moof, at, t.size + 8);
          put_u32(moof, at + 8, (u32_at(b, t.at + 8) & ~0x020000u) | 0x000001u);
        } else {
          moof.insert(moof.end(), b.begin() + t.at, b.begin() + t.at + t.size);
          if (t.type == "trun") {
            EXPECT_TRUE(u32_at(b, t.at + 8) & 1) << "a trun without a data offset";
            offsets.push_back(at + 16);
          }
        }
      }
      put_u32(moof, traf_at, moof.size() - traf_at);
    }
    put_u32(moof, 0, moof.size());
    std::size_t const growth = moof.size() - top.size;
    for (std::size_t const at : offsets) put_u32(moof, at, moof_at + u32_at(moof, at) + growth);
    out.insert(out.end(), moof.begin(), moof.end());
  }
  return out;
}

// A box of size 0 ("to the end of the input") before fragment 4.
inline bytes_v with_box_to_the_end(bytes_v const& b) {
  std::size_t const at = moof4(b);
  bytes_v out = insert(b, at, box("free", 8));
  put_u32(out, at, 0);
  return out;
}

// Fragment 3's mdat claiming 4 MiB more than it holds, after `edit` (the
// mdat padded after its samples, a styp before fragment 4).
inline bytes_v mdat3_too_large(bytes_v const& b) {
  bytes_v out = b;
  top_box_t const mdat = nth(b, "mdat", nth(b, "mdat", 0).at < nth(b, "moof", 0).at ? 3 : 2);
  put_u32(out, mdat.at, mdat.size + (4u << 20));
  return out;
}

}  // namespace orvex_test::layout_edits
