// Edits of ffmpeg's layouts that give a track's sample 0 ticks where a
// muxer that does not know a fragment's end writes that (the last of a
// track fragment, the last of an stts), and that move a fragment's decode
// time or leave its tfdt out: for the tests of fragment times, by GET and
// by POST.
#pragma once

#include "layout_edits.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex_test::zero_tick_edits {

using namespace orvex_test::layout_edits;

// The child of `type` of the box at `at` (a full box's children from
// `header` bytes on).
inline std::size_t child(bytes_v const& b, std::size_t at, std::string const& type, std::size_t header = 8) {
  for (top_box_t const& c : children_of(b, at, header))
    if (c.type == type) return c.at;
  ADD_FAILURE() << "no " << type;
  return at;
}

// The traf of track `track` in the n-th moof.
inline std::size_t traf_at(bytes_v const& b, std::size_t moof_n, uint32_t track) {
  std::size_t const tfhd = traf_of(b, moof_n, track).tfhd;
  for (top_box_t const& traf : children_of(b, nth(b, "moof", moof_n).at))
    if (traf.at < tfhd && tfhd < traf.at + traf.size) return traf.at;
  ADD_FAILURE() << "no traf";
  return 0;
}

// Track `track`'s trun in the n-th moof given a duration per sample (its
// tfhd default), as muxers write them when durations differ: the trun, its
// traf and moof grow, and so does every run's data offset in the moof (the
// layouts of data offsets from the moof only) and an index's later moofs.
inline bytes_v with_duration_fields(bytes_v b, std::size_t moof_n, uint32_t track) {
  traf_boxes_t const t = traf_of(b, moof_n, track);
  uint32_t const flags = u32_at(b, t.trun + 8) & 0xFFFFFF;
  if (flags & 0x100) return b;
  std::size_t const default_at = tfhd_field(b, t.tfhd, 0x08);
  EXPECT_NE(default_at, 0u) << "a tfhd default duration expected";
  bytes_v field(4, 0);
  put_u32(field, 0, default_at ? u32_at(b, default_at) : 0);
  uint32_t const count = u32_at(b, t.trun + 12);
  std::size_t const first = t.trun + 16 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
  std::size_t const stride = 4 * std::size_t(__builtin_popcount(flags & 0xF00));
  std::size_t const traf = traf_at(b, moof_n, track), moof = nth(b, "moof", moof_n).at;
  EXPECT_NE(u32_at(b, t.tfhd + 8) & 0x020000, 0u) << "data offsets from the moof expected";
  for (uint32_t i = count; i-- > 0;) b.insert(b.begin() + std::ptrdiff_t(first + i * stride), field.begin(), field.end());
  put_u32(b, t.trun + 8, u32_at(b, t.trun + 8) | 0x100);
  std::size_t const growth = 4 * std::size_t(count);
  for (std::size_t at : {t.trun, traf, moof}) put_u32(b, at, u32_at(b, at) + growth);
  move_tfra_offsets(b, first, growth);
  for (top_box_t const& f : children_of(b, moof)) {
    if (f.type != "traf") continue;
    for (top_box_t const& run : children_of(b, f.at))
      if (run.type == "trun" && (u32_at(b, run.at + 8) & 0x1)) put_u32(b, run.at + 16, u32_at(b, run.at + 16) + growth);
  }
  return b;
}

// The last sample of track `track` in the n-th moof made to last 0 ticks.
inline bytes_v with_last_zero(bytes_v const& b, std::size_t moof_n, uint32_t track) {
  bytes_v out = with_duration_fields(b, moof_n, track);
  std::vector<std::size_t> const fields = trun_fields(out, traf_of(out, moof_n, track).trun, 0x100);
  if (!fields.empty()) put_u32(out, fields.back(), 0);
  return out;
}

// Where the tfdt of track `track` in the n-th moof holds its time, and
// whether in 64 bits.
struct tfdt_at_t {
  std::size_t at;
  bool wide;
};
inline tfdt_at_t tfdt_of(bytes_v const& b, std::size_t moof_n, uint32_t track) {
  std::size_t const tfdt = child(b, traf_at(b, moof_n, track), "tfdt");
  return {tfdt + 12, b[tfdt + 8] == 1};
}
inline uint64_t decode_time(bytes_v const& b, std::size_t moof_n, uint32_t track) {
  tfdt_at_t const t = tfdt_of(b, moof_n, track);
  return t.wide ? uint64_t(u32_at(b, t.at)) << 32 | u32_at(b, t.at + 4) : u32_at(b, t.at);
}
inline bytes_v with_decode_time(bytes_v b, std::size_t moof_n, uint32_t track, uint64_t time) {
  tfdt_at_t const t = tfdt_of(b, moof_n, track);
  if (t.wide) {
    put_u32(b, t.at, time >> 32);
    put_u32(b, t.at + 4, time & 0xFFFFFFFF);
  } else {
    put_u32(b, t.at, time);
  }
  return b;
}

// Track `track`'s traf in the n-th moof without its tfdt, as muxers that
// leave the optional box out write it: the box becomes a free box of its
// size, which readers pass over, so that no size or offset moves. The
// fragment then starts where the one before ended.
inline bytes_v without_tfdt(bytes_v b, std::size_t moof_n, uint32_t track) {
  std::size_t const tfdt = child(b, traf_at(b, moof_n, track), "tfdt");
  std::copy_n("free", 4, b.begin() + std::ptrdiff_t(tfdt + 4));
  return b;
}

// The tfhd default duration of track `track` in the n-th moof.
inline uint32_t default_duration(bytes_v const& b, std::size_t moof_n, uint32_t track) {
  std::size_t const at = tfhd_field(b, traf_of(b, moof_n, track).tfhd, 0x08);
  EXPECT_NE(at, 0u) << "a tfhd default duration expected";
  return at ? u32_at(b, at) : 0;
}

// The last sample of track `track` in the n-th moof lasting 0 ticks, and
// the next moof starting `back` ticks before the true time (the tfdt as
// written): 0 keeps the true time; the last duration as written starts the
// next fragment at the 0-tick sample's own decode time.
inline bytes_v with_last_zero_then(bytes_v const& b, std::size_t moof_n, uint32_t track, uint64_t back) {
  bytes_v const out = with_last_zero(b, moof_n, track);
  return with_decode_time(out, moof_n + 1, track, decode_time(out, moof_n + 1, track) - back);
}

// The last stts entry of the n-th trak (from 0) of a file whose movie box
// follows its media data made to give its last sample delta 0: split in
// two when it counts more than one (the boxes that hold it grow by 8; no
// chunk offset moves).
inline bytes_v with_last_delta_zero(bytes_v b, std::size_t trak_n) {
  top_box_t const moov = nth(b, "moov", 0);
  EXPECT_GT(moov.at, nth(b, "mdat", 0).at) << "the movie box after the media data expected";
  std::vector<std::size_t> holders = {moov.at};
  std::size_t trak = 0;
  for (top_box_t const& c : children_of(b, moov.at))
    if (c.type == "trak" && trak_n-- == 0) trak = c.at;
  holders.push_back(trak);
  for (char const* type : {"mdia", "minf", "stbl"}) holders.push_back(child(b, holders.back(), type));
  std::size_t const stts = child(b, holders.back(), "stts");
  uint32_t const entries = u32_at(b, stts + 12);
  std::size_t const last = stts + 16 + 8 * std::size_t(entries - 1);
  uint32_t const count = u32_at(b, last);
  if (count == 1) {
    put_u32(b, last + 4, 0);
    return b;
  }
  put_u32(b, last, count - 1);
  bytes_v entry(8, 0);
  put_u32(entry, 0, 1);
  b.insert(b.begin() + std::ptrdiff_t(last + 8), entry.begin(), entry.end());
  put_u32(b, stts + 12, entries + 1);
  holders.push_back(stts);
  for (std::size_t at : holders) put_u32(b, at, u32_at(b, at) + 8);
  return b;
}

}  // namespace orvex_test::zero_tick_edits
