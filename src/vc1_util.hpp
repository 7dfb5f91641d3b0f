// VC-1 below the sample entry: the 'dvc1' configuration record and the
// advanced-profile sequence header it stores, from which the sample aspect
// ratio comes.
#pragma once

#include "mp4_util.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::vc1 {

enum profile_t : uint32_t {
  SIMPLE = 0,
  MAIN = 4,
  ADVANCED = 12,
};

// The 'dvc1' record: profile and level, then either the 16 bytes of the
// simple and main profiles or the advanced profile's fields and headers.
struct dvc1_t {
  uint32_t profile_ = ADVANCED;
  uint32_t level_ = 0;
  uint8_t struct_c_[16] = {};  // simple and main profiles, as stored
  uint32_t advanced_level_ = 0;
  uint32_t cbr_ = 1;
  uint32_t no_interlace_ = 1;
  uint32_t no_multiple_seq_ = 1;
  uint32_t no_multiple_entry_ = 1;
  uint32_t no_slice_code_ = 1;
  uint32_t no_bframe_ = 0;
  uint32_t framerate_ = 0xFFFFFFFF;
  std::vector<uint8_t> seqhdr_ephdr;  // sequence and entry-point headers, stored form
};

// The advanced-profile sequence header (SMPTE 421M) under its element names.
struct sequence_layer_t {
  uint32_t profile_ = 0;
  uint32_t level_ = 0;
  uint32_t colordiff_format_ = 0;
  uint32_t FRMRTQ_POSTPROC_ = 0;
  uint32_t BITRTQ_POSTPROC_ = 0;
  uint32_t POSTPROCFLAG_ = 0;
  uint32_t MAX_CODED_WIDTH_ = 0;
  uint32_t MAX_CODED_HEIGHT_ = 0;
  uint32_t PULLDOWN_ = 0;
  uint32_t INTERLACE_ = 0;
  uint32_t TFCNTRFLAG_ = 0;
  uint32_t FINTERPFLAG_ = 0;
  uint32_t PSF_ = 0;
  uint32_t DISPLAY_EXT_ = 0;
  uint32_t DISP_HORIZ_SIZE_ = 0;
  uint32_t DISP_VERT_SIZE_ = 0;
  uint32_t ASPECT_RATIO_FLAG_ = 0;
  uint32_t ASPECT_RATIO_ = 0;
  uint32_t ASPECT_HORIZ_SIZE_ = 0;
  uint32_t ASPECT_VERT_SIZE_ = 0;
  uint32_t FRAMERATE_FLAG_ = 0;
  uint32_t FRAMERATEIND_ = 0;
  uint32_t FRAMERATENR_ = 0;
  uint32_t FRAMERATEDR_ = 0;
  uint32_t FRAMERATEEXP_ = 0;
  uint32_t COLOR_FORMAT_FLAG_ = 0;
  uint32_t COLOR_PRIM_ = 0;
  uint32_t TRANSFER_CHAR_ = 0;
  uint32_t MATRIX_COEF_ = 0;
  uint32_t HRD_PARAM_FLAG_ = 0;
};

// Fills the record from a 'dvc1' payload (box header excluded).
void dvc1_read(dvc1_t& dvc1, uint8_t const* payload, std::size_t size);

// Parses the sequence header at the start of the stored header bytes.
int32_t get_sl(std::vector<uint8_t> const& seqhdr_ephdr, sequence_layer_t& sl);

// The sequence header syntax after its start code, emulation prevention removed.
void read(sequence_layer_t& sl, uint8_t const* first, uint8_t const* last);

// 1:1 unless the sequence header signals an aspect ratio.
frac32_t get_sar(dvc1_t const& dvc1);

}  // namespace orvex::vc1
