/*
 * Reads a 'dvc1' payload into dvc1_t and, for the advanced profile, parses the sequence header
 * kept in its stored header bytes to find the sample aspect ratio. get_sar drives the chain. It
 * calls get_sl, which checks the start code and strips emulation prevention from a copy, and then
 * read decodes the bit fields. Only the advanced path keeps header bytes, so the other profiles
 * always end at 1:1.
 */
#include "vc1_util.hpp"

#include "avc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"

#include <cstring>

namespace orvex::vc1 {

namespace {

constexpr uint32_t start_code_prefix = 0x000001;
constexpr uint8_t sequence_header = 0x0F;

}  // namespace

// The profile is the top four bits of the first byte and the level the next three. A profile that
// is none of the three enumerated values gets no other field filled.
void dvc1_read(dvc1_t& dvc1, uint8_t const* payload, std::size_t size) {
  ORVEX_PARSE_CHECK_IN(size >= 7, "Invalid dvc1 box");
  dvc1.profile_ = payload[0] >> 4;
  dvc1.level_ = (payload[0] >> 1) & 7;
  if (dvc1.profile_ == SIMPLE || dvc1.profile_ == MAIN) {
    // The short layouts keep 16 bytes after the first: all must be there.
    ORVEX_PARSE_CHECK_IN(size >= 17, "Invalid dvc1 box");
    std::memcpy(dvc1.struct_c_, payload + 1, sizeof dvc1.struct_c_);
  } else if (dvc1.profile_ == ADVANCED) {
    dvc1.advanced_level_ = payload[1] >> 5;
    dvc1.cbr_ = (payload[1] >> 4) & 1;
    dvc1.no_interlace_ = (payload[2] >> 5) & 1;
    dvc1.no_multiple_seq_ = (payload[2] >> 4) & 1;
    dvc1.no_multiple_entry_ = (payload[2] >> 3) & 1;
    dvc1.no_slice_code_ = (payload[2] >> 2) & 1;
    dvc1.no_bframe_ = (payload[2] >> 1) & 1;
    dvc1.framerate_ = read_32(payload + 3);
    // Everything past the seven fixed bytes is kept as the header bytes. A payload of exactly 7
    // bytes leaves this empty, and get_sl later rejects fewer than 5.
    dvc1.seqhdr_ephdr.assign(payload + 7, payload + size);
  }
}

int32_t get_sl(std::vector<uint8_t> const& seqhdr_ephdr, sequence_layer_t& sl) {
  ORVEX_PARSE_CHECK(seqhdr_ephdr.size() >= 5);
  uint8_t const* first = seqhdr_ephdr.data();
  ORVEX_PARSE_CHECK(read_24(first) == start_code_prefix);
  first += 3;
  ORVEX_PARSE_CHECK(read_8(first) == sequence_header);
  first += 1;
  // The copy holds the bytes after the four-byte start code and is rewritten in place:
  // remove_emulation_prevention gets the same buffer as source and destination and returns the new
  // end, where read then stops.
  std::vector<uint8_t> rbdu(seqhdr_ephdr.begin() + (first - seqhdr_ephdr.data()),
                            seqhdr_ephdr.end());
  uint32_t zero_run = 0;
  uint8_t* last = remove_emulation_prevention(rbdu.data(), rbdu.data(), rbdu.data() + rbdu.size(),
                                              zero_run);
  read(sl, rbdu.data(), last);
  return ORVEX_OK;
}

void read(sequence_layer_t& sl, uint8_t const* first, uint8_t const* last) {
  bitstream_t is(first, last);
  sl.profile_ = is.read_bits(2);
  // Only the advanced profile (value 3), levels 0 to 4 and colour difference format 1 are
  // accepted.
  ORVEX_PARSE_CHECK(sl.profile_ == 3);
  sl.level_ = is.read_bits(3);
  ORVEX_PARSE_CHECK(sl.level_ <= 4);
  sl.colordiff_format_ = is.read_bits(2);
  ORVEX_PARSE_CHECK(sl.colordiff_format_ == 1);
  sl.FRMRTQ_POSTPROC_ = is.read_bits(3);
  sl.BITRTQ_POSTPROC_ = is.read_bits(5);
  sl.POSTPROCFLAG_ = is.read_bit();
  sl.MAX_CODED_WIDTH_ = is.read_bits(12);
  sl.MAX_CODED_HEIGHT_ = is.read_bits(12);
  sl.PULLDOWN_ = is.read_bit();
  sl.INTERLACE_ = is.read_bit();
  sl.TFCNTRFLAG_ = is.read_bit();
  sl.FINTERPFLAG_ = is.read_bit();
  is.read_bit();  // reserved
  sl.PSF_ = is.read_bit();
  sl.DISPLAY_EXT_ = is.read_bit();
  if (sl.DISPLAY_EXT_) {
    sl.DISP_HORIZ_SIZE_ = is.read_bits(14);
    sl.DISP_VERT_SIZE_ = is.read_bits(14);
    sl.ASPECT_RATIO_FLAG_ = is.read_bit();
    if (sl.ASPECT_RATIO_FLAG_) {
      sl.ASPECT_RATIO_ = is.read_bits(4);
      if (sl.ASPECT_RATIO_ == 15) {
        sl.ASPECT_HORIZ_SIZE_ = is.read_bits(8);
        sl.ASPECT_VERT_SIZE_ = is.read_bits(8);
      }
    }
    sl.FRAMERATE_FLAG_ = is.read_bit();
    if (sl.FRAMERATE_FLAG_) {
      sl.FRAMERATEIND_ = is.read_bit();
      if (sl.FRAMERATEIND_) {
        sl.FRAMERATEEXP_ = is.read_bits(16);
      } else {
        sl.FRAMERATENR_ = is.read_bits(8);
        sl.FRAMERATEDR_ = is.read_bits(4);
      }
    }
    sl.COLOR_FORMAT_FLAG_ = is.read_bit();
    if (sl.COLOR_FORMAT_FLAG_) {
      sl.COLOR_PRIM_ = is.read_bits(8);
      sl.TRANSFER_CHAR_ = is.read_bits(8);
      sl.MATRIX_COEF_ = is.read_bits(8);
    }
  }
  sl.HRD_PARAM_FLAG_ = is.read_bit();
  // The leaky-bucket parameters are consumed, not stored. With 2 buckets this reads 5 + 8 + 2 × 32
  // = 77 bits, and nothing after them is read.
  if (sl.HRD_PARAM_FLAG_) {
    uint32_t HRD_NUM_LEAKY_BUCKETS = is.read_bits(5);
    is.read_bits(4 + 4);  // BIT_RATE_EXPONENT, BUFFER_SIZE_EXPONENT
    for (uint32_t n = 0; n != HRD_NUM_LEAKY_BUCKETS; ++n) is.read_bits(16 + 16);
  }
}

frac32_t get_sar(dvc1_t const& dvc1) {
  frac32_t sar(1, 1);
  // Only the advanced profile stores a sequence header to take it from.
  if (dvc1.profile_ != ADVANCED) return sar;
  sequence_layer_t sl;
  get_sl(dvc1.seqhdr_ephdr, sl);
  // Without a display extension that carries an aspect ratio flag, the default 1:1 stays.
  if (!sl.DISPLAY_EXT_ || !sl.ASPECT_RATIO_FLAG_) return sar;
  static constexpr frac32_t table[14] = {{1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11},
                                         {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                                         {18, 11}, {15, 11}, {64, 33}, {160, 99}};
  // Code 15 carries an explicit pair, which is reduced after the zero check, so 16 and 12 give
  // 4:3. Codes 1 to 13 index the table, so code 3 gives 10:11. Codes 0 and 14 keep 1:1, and
  // table[0] is never used.
  if (sl.ASPECT_RATIO_ == 15) {
    sar = frac32_t(sl.ASPECT_HORIZ_SIZE_, sl.ASPECT_VERT_SIZE_);
    ORVEX_PARSE_CHECK(sar.x_ && sar.y_ && "Invalid sample-aspect-ratio");
    sar.reduce();
  } else if (sl.ASPECT_RATIO_ >= 1 && sl.ASPECT_RATIO_ <= 13) {
    sar = table[sl.ASPECT_RATIO_];
  }
  return sar;
}

}  // namespace orvex::vc1
