// AVC (ISO/IEC 14496-10) below the sample entry: the colour description that
// every visual codec reports, NAL length prefixes, the reader over a NAL
// unit's payload and emulation prevention both ways.
//
// Everything here reads bytes that anyone may have written: sizes are
// checked against the bytes that are really there before they are used.
#pragma once

#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// ---- colour information ----

// The colour description of a visual sample entry: the 'colr' colour type
// and, for 'nclx', the coding-independent code points. The default is
// 'nclx' with everything unspecified (2) and limited range, which is also
// what a codec configuration without colour signalling yields.
struct colr_t {
  uint32_t colour_type_ = fourcc("nclx");
  uint32_t colour_primaries_ = 2;
  uint32_t transfer_characteristics_ = 2;
  uint32_t matrix_coefficients_ = 2;
  bool full_range_flag_ = false;

  friend bool operator==(colr_t const&, colr_t const&) = default;
};

// ---- NAL units ----

// The length of the NAL unit whose big-endian length prefix of
// `length_size` bytes (0, 1, 2, 3, 4 or 8) starts at p; the sample ends at
// last. Does not advance. Fails with ORVEX_MISSING_NAL_SIZE when the prefix
// does not fit, ORVEX_INVALID_NAL_SIZE for a length of 0 and
// ORVEX_MISSING_NAL_DATA when the unit runs past the sample; an unknown
// prefix size throws std::runtime_error("read_n").
uint32_t read_nal_size(uint8_t const* p, uint8_t const* last, uint32_t length_size);

// The end of [first, last) without its trailing zero bytes (never before first).
uint8_t const* strip_trailing_zeros(uint8_t const* first, uint8_t const* last);

// Copies [first, last) to out without its emulation-prevention bytes and
// returns the end of the output. `zero_run` carries the count of zero bytes
// just seen, so that a payload can be fed in pieces; start it at 0. The
// output may be the input itself (it never runs ahead of it).
uint8_t* remove_emulation_prevention(uint8_t* out, uint8_t const* first, uint8_t const* last,
                                     uint32_t& zero_run);

// One unsigned or signed Exp-Golomb value.
inline uint32_t read_ue(rbsp_bitstream_t& is) { return is.read_ue(); }
inline int32_t read_se(rbsp_bitstream_t& is) { return is.read_se(); }

namespace avc {

// The NAL header length of the unit at nal: 4 bytes for types 14 and 20,
// for type 21 3 bytes with avc_3d_extension_flag set and 4 without, 1
// otherwise. A unit that cannot hold its own header fails with ORVEX_415
// "Error parsing bitstream".
std::size_t nal_header_size(uint8_t const* nal, std::size_t size);

// A reader over the payload of a NAL unit: the bytes after its header,
// without trailing zero bytes.
rbsp_bitstream_t nal_rbsp_reader(uint8_t const* nal, std::size_t size);

// [first, last) with emulation-prevention bytes inserted.
std::vector<uint8_t> insert_emulation_prevention(uint8_t const* first, uint8_t const* last);

// The decimal text of the low 8 bits of value (ids are 8-bit).
std::string to_string(uint32_t value);

}  // namespace avc
}  // namespace orvex
