#include "transcode/video_decoder_avc_mfx.hpp"

#include "avc_util.hpp"
#include "ism_reader.hpp"
#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_platform.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_stream.hpp"
#include "transcode/codec_table.hpp"

#include "mfxsw_ext.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::video {

namespace {


// Calls that bring neither input nor a picture (a busy device, a request
// for another surface) before the Media SDK counts as stuck: with the
// 1 millisecond pause on a busy device, about a second.
constexpr int max_idle_calls = 1000;

// The times handed to the Media SDK: decode times from the first sample
// decoded, and presentation times above them by a bias larger than any
// composition offset, since the pictures of an open group that decoding
// starts in (after a seek) are presented before the sample it starts at.
constexpr uint64_t time_bias = uint64_t{1} << 32;
constexpr uint64_t max_decode_span = uint64_t{1} << 60;

// The presentation times of samples sent whose pictures have not come out
// that are kept for pictures that come out of order: more than the 16
// frames a decoder holds and the few in flight, so only the times of
// samples that never gave a picture are let go.
constexpr std::size_t max_pending_times = 64;

// The largest picture side the software runtime decodes.
constexpr uint64_t max_decoded_side = 8192;

// MaxFS of the standard's table of levels (macroblocks a picture) by
// level_idc (11 as level 1.1, the larger of the two it may name); 0 for a
// level_idc the table does not define.
uint64_t level_max_frame_macroblocks(uint32_t level_idc) {
  switch (level_idc) {
    case 9: case 10: return 99;
    case 11: case 12: case 13: case 20: return 396;
    case 21: return 792;
    case 22: case 30: return 1620;
    case 31: return 3600;
    case 32: return 5120;
    case 40: case 41: return 8192;
    case 42: return 8704;
    case 50: return 22080;
    case 51: case 52: return 36864;
    case 60: case 61: case 62: return 139264;
    default: return 0;
  }
}

// The longest side, in macroblocks, a level of that MaxFS allows: the
// largest n with n x n <= 8 x MaxFS.
uint64_t level_max_side(uint64_t max_fs) {
  uint64_t n = 0;
  while ((n + 1) * (n + 1) <= 8 * max_fs) ++n;
  return n;
}

// The AVC levels the Media SDK names (level 1b as its own value).
bool media_sdk_avc_level(mfxU16 level) {
  switch (level) {
    case MFX_LEVEL_UNKNOWN:
    case MFX_LEVEL_AVC_1: case MFX_LEVEL_AVC_1b: case MFX_LEVEL_AVC_11: case MFX_LEVEL_AVC_12:
    case MFX_LEVEL_AVC_13: case MFX_LEVEL_AVC_2: case MFX_LEVEL_AVC_21: case MFX_LEVEL_AVC_22:
    case MFX_LEVEL_AVC_3: case MFX_LEVEL_AVC_31: case MFX_LEVEL_AVC_32: case MFX_LEVEL_AVC_4:
    case MFX_LEVEL_AVC_41: case MFX_LEVEL_AVC_42: case MFX_LEVEL_AVC_5: case MFX_LEVEL_AVC_51:
    case MFX_LEVEL_AVC_52: case MFX_LEVEL_AVC_6: case MFX_LEVEL_AVC_61: case MFX_LEVEL_AVC_62:
      return true;
    default:
      return false;
  }
}

// The SEI units of a sample that reach the decoder: streams carry a few a
// picture.
constexpr uint64_t max_sei_units = 64;

// The messages of one SEI unit that the decoder is given: an encoder writes
// one to a few a unit, while the decoding library spends some hundred bytes
// and microseconds on each, which a unit of 16-byte messages multiplies
// without a bound and which nothing can stop once it is handed over.
constexpr uint64_t max_sei_messages = 64;

// The most slices of one picture the decoding library decodes: it numbers
// them in 16 bits and refuses those past, after it has spent some kilobytes
// on each.
constexpr uint64_t max_decoded_slices = 65534;

// The units of a sample that the decoder has no use for and leaves out
// without a word: a delimiter, an end of sequence or of stream, filler.
constexpr uint64_t max_quiet_units = 16;

uint8_t const start_code4[] = {0, 0, 0, 1};
uint8_t const start_code3[] = {0, 0, 1};

// The decoding library writes for its own developers; a user reads what a
// message means for the stream, in our words. A text not listed here is
// only counted, and written at debug level like every other.
struct message_meaning_t {
  char const* starts;  // the library's text begins so
  char const* means;
};
constexpr message_meaning_t message_meanings[] = {
    {"Possibly too many slices", "a picture of more than 32 slices, whose edges between slices may show"},
    {"non-existing PPS", "a slice naming a picture parameter set the stream has not given"},
    {"non-existing SPS", "a picture parameter set naming a sequence parameter set the stream has not given"},
    {"pps_id", "a parameter set id out of range"},
    {"sps_id", "a parameter set id out of range"},
    {"decode_slice_header error", "a slice header that does not decode"},
    {"no frame!", "a picture that refers to pictures the stream has not given"},
    {"Missing reference picture", "a picture that refers to pictures the stream has not given"},
    {"reference picture missing", "a picture that refers to pictures the stream has not given"},
    {"Frame num gap", "pictures missing from the stream (a gap in frame numbers)"},
    {"mmco", "reference picture marking that names pictures the decoder does not hold"},
    {"concealing", "damaged slice data, concealed"},
    {"error while decoding MB", "damaged slice data"},
    {"Invalid NAL unit", "a NAL unit of a type the decoder does not take, skipped"},
    {"data partitioning", "data-partitioned slices, which are not decoded"},
    {"FMO", "slice groups, which are not decoded"},
    {"SEI", "an SEI message that does not decode"},
    {"sei", "an SEI message that does not decode"},
};

std::string in_our_words(char const* line) {
  std::string_view const text(line);
  for (message_meaning_t const& m : message_meanings)
    if (text.starts_with(m.starts))
      return m.means;
  return "damage the decoder does not name in our words (its text is written at debug level)";
}

// The messages of the software runtime's decoding library for one decoder
// (one line or more per damaged slice), which the runtime hands over on the
// request's thread instead of writing them to the server's standard error:
// each one at debug level when the context logs debug, named with the
// library's own level, and how many there were once, when the decoder goes.
class decoder_messages_t {
public:
  explicit decoder_messages_t(mp4_process_context_t& context) : context_(context) {
    route_.Callback = &take;
    route_.UserData = this;
  }
  decoder_messages_t(decoder_messages_t const&) = delete;
  decoder_messages_t& operator=(decoder_messages_t const&) = delete;

  mfxExtBuffer* route() { return &route_.Header; }
  std::string const& first() const { return first_; }

  void log_summary() {
    if (count_ != 0)
      log_warning(context_, "video_decoder_avc_mfx: the decoder reported " + std::to_string(count_) +
                                " messages about the stream, the first: " + first_);
  }

private:
  static char const* level_name(int level) {
    switch (level) {
      case MFXSW_MESSAGE_ERROR: return "error";
      case MFXSW_MESSAGE_WARNING: return "warning";
      default: return "info";
    }
  }

  static void take(void* user_data, int level, char const* line, mfxU32 count) noexcept {
    auto& self = *static_cast<decoder_messages_t*>(user_data);
    self.count_ += count;
    try {
      if (self.first_.empty())
        self.first_ = in_our_words(line);
      if (self.context_.verbose_ >= 3)
        log_debug(self.context_,
                  std::string("video_decoder_avc_mfx: decoder: ") + level_name(level) + ": " + line);
    } catch (...) {  // a log line must not end the decoder
    }
  }

  mp4_process_context_t& context_;
  mfxswExtDecoderMessages route_ =
      make_ext_buffer<mfxswExtDecoderMessages>(MFXSW_EXTBUFF_DECODER_MESSAGES);
  uint64_t count_ = 0;
  std::string first_;
};

// A NAL unit of a sample, without its length.
struct unit_t {
  uint8_t const* nal;
  uint32_t size;
};

// What makes a sample's slices undecodable, or nothing: a slice header
// that ends before its picture parameter set id, or an id past the 256 a
// stream may have (the decoding library would drop the picture unsaid).
// The ids the slices name go into pps_ids; intra_only tells whether every
// slice is an I or SI slice (a picture that needs no other).
std::string slice_damage(std::vector<unit_t> const& units, std::vector<uint32_t>& pps_ids, bool& intra_only) {
  intra_only = true;
  for (unit_t const& unit : units) {
    uint32_t const type = unit.nal[0] & 0x1fu;
    if (type != 1 && type != 5)
      continue;
    uint32_t pps_id = 0;
    try {
      rbsp_bitstream_t is = avc::nal_rbsp_reader(unit.nal, unit.size);
      read_ue(is);  // first_mb_in_slice
      uint32_t const slice_type = read_ue(is) % 5;
      intra_only &= slice_type == 2 || slice_type == 4;
      pps_id = read_ue(is);
    } catch (exception const&) {
      return "holds a slice header of " + std::to_string(unit.size) + " bytes that ends before its picture "
             "parameter set id";
    }
    if (pps_id > 255)
      return "holds a slice naming picture parameter set " + std::to_string(pps_id) + ", out of range (0 to 255)";
    if (std::find(pps_ids.begin(), pps_ids.end(), pps_id) == pps_ids.end())
      pps_ids.push_back(pps_id);
  }
  return {};
}

// The parameter sets a track has given, by id, as a decoder keeps them:
// the record's of each sample description as it comes into use and those
// met in the samples, the latest for an id winning. Each is read by our own
// parser and reaches the Media SDK as our writer writes it, so that what is
// kept is bounded: 32 sequence and 256 picture parameter sets, each of at
// most the 65535 bytes a record holds. Beside them, the bytes of each that
// the decoder holds.
class parameter_sets_t {
public:
  void take(avc::sps_t const& sps) {
    uint32_t const id = sps.seq_parameter_set_id_;
    // Our parser bounds the ids it reads.
    ORVEX_CHECK(id <= avc::max_sps_id);
    std::vector<uint8_t> nal = avc::sps_to_nal(sps);
    if (nal == sps_nal_[id])
      return;
    avc::update_sps(sps_, sps);
    sps_nal_[id] = std::move(nal);
    checked_[id] = false;
    // The picture parameter sets on it are written anew, and sent again
    // after it.
    for (avc::pps_t const& pps : pps_)
      if (pps.seq_parameter_set_id_ == id)
        pps_nal_[pps.pic_parameter_set_id_] = avc::pps_to_nal(pps, sps);
    dirty_ = true;
  }
  // Its sequence parameter set is known (our parser read it against them).
  void take(avc::pps_t const& pps) {
    ORVEX_CHECK(pps.seq_parameter_set_id_ <= avc::max_sps_id);
    std::vector<uint8_t> nal = avc::pps_to_nal(pps, avc::find_sps(sps_, pps.seq_parameter_set_id_));
    uint32_t const id = pps.pic_parameter_set_id_;
    if (nal == pps_nal_[id])
      return;
    avc::update_pps(pps_, pps);
    pps_nal_[id] = std::move(nal);
    groups_[id] = pps.num_slice_groups_minus1_ != 0;
    dirty_ = true;
  }
  void take_record(avc::avcC_t const& avcC) {
    for (avc::sps_t const& sps : avcC.sps_)
      take(sps);
    for (avc::pps_t const& pps : avcC.pps_)
      take(pps);
  }

  std::vector<avc::sps_t> const& sequences() const { return sps_; }
  bool has_pps(uint32_t id) const { return id < pps_nal_.size() && !pps_nal_[id].empty(); }
  // A known picture parameter set; the sequence parameter set that a slice
  // naming one decodes with, and whether it was checked since it came.
  avc::pps_t const& picture(uint32_t pps_id) const { return avc::find_pps(pps_, pps_id); }
  avc::sps_t const& sequence_of(uint32_t pps_id) const {
    return avc::find_sps(sps_, avc::find_pps(pps_, pps_id).seq_parameter_set_id_);
  }
  bool checked(avc::sps_t const& sps) const { return checked_[sps.seq_parameter_set_id_]; }
  void set_checked(avc::sps_t const& sps) { checked_[sps.seq_parameter_set_id_] = true; }

  // Every set the decoder does not hold as it is now, sequences first, as
  // Annex B units.
  template <typename Append>
  void send_unsent(Append append) {
    if (!std::exchange(dirty_, false))
      return;
    for (std::size_t id = 0; id != sps_nal_.size(); ++id) {
      if (sps_nal_[id].empty() || sent_sps_[id] == sps_nal_[id])
        continue;
      append(sps_nal_[id]);
      sent_sps_[id] = sps_nal_[id];
      for (avc::pps_t const& pps : pps_)
        if (pps.seq_parameter_set_id_ == id)
          sent_pps_[pps.pic_parameter_set_id_].clear();
    }
    // One of slice groups serves no picture sent (they are left out), and
    // the decoding library only complains of it.
    for (std::size_t id = 0; id != pps_nal_.size(); ++id) {
      if (pps_nal_[id].empty() || groups_[id] || sent_pps_[id] == pps_nal_[id])
        continue;
      append(pps_nal_[id]);
      sent_pps_[id] = pps_nal_[id];
    }
  }
  // A new decoder holds none.
  void forget_sent() {
    for (auto& nal : sent_sps_)
      nal.clear();
    for (auto& nal : sent_pps_)
      nal.clear();
    dirty_ = true;
  }

private:
  std::vector<avc::sps_t> sps_;  // in id order
  std::vector<avc::pps_t> pps_;
  std::array<std::vector<uint8_t>, 32> sps_nal_;
  std::array<std::vector<uint8_t>, 256> pps_nal_;
  std::array<std::vector<uint8_t>, 32> sent_sps_;
  std::array<std::vector<uint8_t>, 256> sent_pps_;
  std::array<bool, 32> checked_{};
  std::array<bool, 256> groups_{};
  bool dirty_ = false;
};

// What the decoder passes over: the first one is named in a warning, the
// others only counted, so that a long run of them adds one line more. What
// an answer leaves out is said at warning level whatever the request's
// verbosity: the server's own level decides whether it is written.
class tally_t {
public:
  void add(mp4_process_context_t& context, std::string const& text) {
    if (count_++ == 0) {
      first_ = text;
      log_warning(context, text);
    }
  }
  void log_summary(mp4_process_context_t& context, char const* what) const {
    if (count_ > 1)
      log_warning(context, "video_decoder_avc_mfx: " + std::to_string(count_) + " " + what + " in all");
  }
  uint64_t count() const { return count_; }
  // The first warning, without the stage's name.
  std::string first() const { return first_.substr(first_.find(": ") + 2); }

private:
  uint64_t count_ = 0;
  std::string first_;
};

class mfx_avc1_decoder_t final : public frame_source_t {
public:
  mfx_avc1_decoder_t(std::shared_ptr<mfx_session_impl_t> const& session, sample_source_ptr_t input)
      : session_(session),
        bitstream_(0),
        sample_stream_(std::move(input)),
        decode_offset_(sample_stream_.base_media_decode_time_) {
    ORVEX_CHECK(!sample_stream_.at_end());
  }

  // Closing the Media SDK decoder hands over its last messages.
  ~mfx_avc1_decoder_t() override {
    decoder_.reset();
    messages_.log_summary();
    left_out_.log_summary(context(), "samples left out");
    cut_tails_.log_summary(context(), "samples with bytes after their last NAL unit");
    reordered_.log_summary(context(), "output frames out of order given later times");
    sei_floods_.log_summary(context(), "samples with SEI units left out");
    sei_message_floods_.log_summary(context(), "SEI units of too many messages left out");
    unused_floods_.log_summary(context(), "samples with NAL units the decoder does not use left out");
  }

  frame_t operator()() override;
  // Decodes up to the first picture and holds it: a track from which no
  // picture comes is refused before the answer starts.
  void decode_first_picture();
  void read_input();

private:
  mp4_process_context_t& context() const { return session_->context(); }
  uint32_t timescale() const { return sample_stream_.trak_.mdia_.mdhd_.timescale_; }
  void start();
  void open_decoder();
  bool append_sample();
  void take_set(unit_t const& unit);
  void resend_sets();
  void check_sequence(avc::sps_t const& sps) const;
  std::string sample_name(uint64_t dts) const;
  void log_decoded_summary();
  frame_t map_pts(frame_t frame);
  uint64_t free_time();
  frame_t decode();
  [[noreturn]] void refuse_no_picture() const;
  void refuse_unhandled() const;
  std::string left_out_summary() const {
    return std::to_string(left_out_.count()) + " samples left out, the first: " + left_out_.first();
  }
  void append(uint8_t const* start, std::size_t start_size, uint8_t const* data, std::size_t size);

  std::shared_ptr<mfx_session_impl_t> session_;
  mfx_bitstream_t bitstream_;
  decoder_messages_t messages_{session_->context()};  // outlives the Media SDK decoder
  std::unique_ptr<mfx_decoder_session_t> decoder_;
  parameter_sets_t sets_;
  // The description whose record's sets were taken last.
  optional<uint32_t> record_index_;
  uint64_t output_count_ = 0;
  // Pictures decoded and left out (damaged before the first that decodes,
  // or presented before time 0).
  uint64_t dropped_count_ = 0;
  bool ended_ = false;
  // No picture came out of the decoder last opened yet.
  bool check_filled_ = false;
  // Samples sent to the Media SDK, and the first one's picture: an IDR
  // picture or not (what a decoder can start from).
  uint64_t sent_count_ = 0;
  optional<bool> first_sent_idr_;
  uint64_t first_sent_dts_ = 0;
  optional<frame_t> first_picture_;
  sample_stream_t sample_stream_;
  uint64_t decode_offset_;
  optional<uint32_t> description_index_;
  uint64_t description_samples_ = 0;
  optional<uint64_t> last_pts_;
  // The presentation times of the samples sent, after the last picture's:
  // the times a picture that comes out of order takes, in order.
  std::multiset<__int128> pending_times_;
  // The decoder is handing out the pictures it holds before it starts again
  // on a sequence whose pictures its surfaces cannot hold.
  bool restarting_ = false;
  // The composition offset of the first sample decoded (the stream's own,
  // unless samples were left out before the first sync sample): the end of
  // stream's time, with the decode times' end, only before any sample.
  int32_t first_cto_ = sample_stream_.first_cto_;
  // The end of stream's time: the last picture keeps its own duration.
  presentation_end_t presentation_end_;
  tally_t left_out_;
  tally_t cut_tails_;
  tally_t reordered_;
  tally_t sei_floods_;
  tally_t sei_message_floods_;
  tally_t unused_floods_;
  // Samples left out for what the decoder does not decode (slice groups,
  // data partitions), and the first one's reason: a track of which no
  // picture decodes for these is valid media the engine does not handle.
  uint64_t unhandled_count_ = 0;
  std::string first_unhandled_;
  // The buffers of the pictures handed out come back here once the next
  // stage is done with them.
  std::shared_ptr<frame_buffer_pool_t> frame_buffers_ = std::make_shared<frame_buffer_pool_t>();
  // Whether the request's client has gone, asked within a long sample.
  client_gone_poll_t client_gone_{session_->context()};
};

void mfx_avc1_decoder_t::append(uint8_t const* start, std::size_t start_size, uint8_t const* data,
                                std::size_t size) {
  bitstream_.append(start, start_size);
  bitstream_.append(data, size);
}

void mfx_avc1_decoder_t::log_decoded_summary() {
  if (description_index_ && context().verbose_ >= 3)
    log_info(context(), "video_decoder_avc_mfx: decoded " + std::to_string(description_samples_) +
                            " samples with description index " +
                            std::to_string(*description_index_));
}

std::string mfx_avc1_decoder_t::sample_name(uint64_t dts) const {
  return "sample at decode time " + std::to_string(dts) + " (timescale " + std::to_string(timescale()) + ")";
}

// The runtime decodes 8-bit 4:2:0 pictures up to the largest size a video
// stage makes; it is never handed a picture of a sequence outside that.
void mfx_avc1_decoder_t::check_sequence(avc::sps_t const& sps) const {
  if (sps.chroma_format_idc_ != 1 || sps.bit_depth_luma_minus8_ != 0 || sps.bit_depth_chroma_minus8_ != 0) {
    static char const* const formats[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "video_decoder_avc_mfx: AVC profile " + std::to_string(sps.profile_idc_) + " with " +
                        formats[sps.chroma_format_idc_ & 3] + " pictures of " +
                        std::to_string(sps.bit_depth_luma_minus8_ + 8) +
                        " bits is not decoded (8-bit 4:2:0 only)");
  }
  uint64_t const width_mbs = uint64_t{sps.pic_width_in_mbs_minus1_} + 1;
  uint64_t const height_mbs =
      (2 - uint64_t{sps.frame_mbs_only_flag_ != 0}) * (uint64_t{sps.pic_height_in_map_units_minus1_} + 1);
  uint64_t const width = width_mbs * 16;
  uint64_t const height = height_mbs * 16;
  if (width <= max_decoded_side && height <= max_decoded_side && picture_fits(width, height))
    return;
  // The level decides whose fault it is: a picture its own level allows (or
  // one of a level_idc the standard does not define, which limits nothing)
  // is valid AVC the runtime does not decode; one beyond it is damaged.
  std::string const pictures = "video_decoder_avc_mfx: a sequence parameter set of level_idc " +
                               std::to_string(sps.level_idc_) + " gives pictures of " + std::to_string(width) +
                               "x" + std::to_string(height);
  uint64_t const max_fs = level_max_frame_macroblocks(sps.level_idc_);
  using u128 = unsigned __int128;
  if (max_fs != 0 && (u128{width_mbs} * height_mbs > max_fs || u128{width_mbs} * width_mbs > 8 * max_fs ||
                      u128{height_mbs} * height_mbs > 8 * max_fs))
    throw exception(ORVEX_415, pictures + ", larger than its level allows (" + std::to_string(max_fs) +
                                   " macroblocks, sides up to " + std::to_string(level_max_side(max_fs) * 16) + ")");
  throw exception(ORVEX_NOT_IMPLEMENTED, pictures + ", larger than the largest picture decoded (" +
                                             std::to_string(max_picture_macroblocks) + " macroblocks, sides up to " +
                                             std::to_string(max_decoded_side) + ")" +
                                             (max_fs == 0 ? "; its level_idc is no level of the standard" : ""));
}

void mfx_avc1_decoder_t::read_input() {
  while (!sample_stream_.at_end() && !append_sample()) {
  }
  if (sample_stream_.at_end())
    bitstream_.set_end_of_stream();
}

// A set of a sample, read by our own parser, whose failures are the
// stream's (ids past the 32 sequence and 256 picture parameter sets a
// stream may have, which the parser bounds, or a picture parameter set
// naming a sequence it has not given).
void mfx_avc1_decoder_t::take_set(unit_t const& unit) {
  uint32_t const type = unit.nal[0] & 0x1fu;
  char const* const what = type == 7 ? "sequence" : "picture";
  std::string const name = "video_decoder_avc_mfx: a " + std::string(what) + " parameter set of " +
                           std::to_string(unit.size) + " bytes";
  try {
    rbsp_bitstream_t is = avc::nal_rbsp_reader(unit.nal, unit.size);
    if (type == 7)
      sets_.take(avc::read_sps(is));
    else
      sets_.take(avc::read_pps(is, sets_.sequences()));
  } catch (exception const& e) {
    throw exception(ORVEX_415, name + " does not parse: " + e.what());
  }
}

// A decoder opened anew holds no parameter set: every one the track has
// given goes before the bytes it has yet to decode.
void mfx_avc1_decoder_t::resend_sets() {
  std::vector<uint8_t> const rest(bitstream_.Data + bitstream_.DataOffset,
                                  bitstream_.Data + bitstream_.DataOffset + bitstream_.DataLength);
  bitstream_.DataOffset = 0;
  bitstream_.DataLength = 0;
  sets_.forget_sent();
  sets_.send_unsent([&](std::vector<uint8_t> const& nal) { append(start_code4, sizeof start_code4, nal.data(), nal.size()); });
  bitstream_.append(rest.data(), rest.size());
}

// Appends the current sample's picture, with the parameter sets it needs,
// and moves to the next sample; false when the sample holds no picture and
// was left out.
bool mfx_avc1_decoder_t::append_sample() {
  full_sample_t& sample = sample_stream_.current_sample();
  uint64_t const dts = sample_stream_.dts_;
  uint64_t const pts = dts + static_cast<uint64_t>(static_cast<int64_t>(sample.cto_));
  trak_t const& trak = sample_stream_.trak_;
  uint32_t const index = sample.sample_description_index_;
  auto const& entry = dynamic_cast<video_sample_entry_t const&>(*trak.mdia_.minf_.stbl_.stsd_[index]);
  uint32_t const length_size = entry.get_nal_unit_length();

  uint64_t const size = buckets_size(sample.data_.get());
  uint8_t const* const first = size != 0 ? buckets_flatten(sample.data_.get()) : nullptr;
  uint8_t const* const last = first + size;

  // The record's sets when its description comes into use, then the
  // sample's own as they come: what a left-out sample gives is kept too.
  if (uint32_t const fourcc = entry.get_original_fourcc(); !codec_decoded(fourcc, codec_kind_t::video))
    throw exception(ORVEX_NOT_IMPLEMENTED, "sample description " + std::to_string(index) + " is " + not_decoded_reason(fourcc));
  if (!record_index_ || *record_index_ != index) {
    if (entry.avcC_)
      sets_.take_record(*entry.avcC_);
    record_index_ = index;
  }

  // The units of the sample that reach the decoder: its slices and its
  // first SEI units. The decoding library keeps a few kilobytes for every
  // unit of a picture, whatever its size, so nothing else goes: delimiters,
  // ends of sequence and of stream, filler, the reserved and unspecified
  // types carry nothing it decodes, and data partitions (types 2 to 4) it
  // does not decode. They are counted, not kept; slices are kept up to the
  // most a picture may have, since more are the sample's damage anyway.
  // One to length_size - 1 bytes after the last unit cannot start another:
  // a writer's padding, left out. A length that runs past the sample is
  // damage.
  std::vector<unit_t> units;
  uint64_t all_units = 0;
  uint64_t slices = 0;
  uint64_t sei_units = 0;
  uint64_t partitions = 0;
  uint64_t unused = 0;
  uint32_t unused_types = 0;  // a bit per type
  bool recovery_point = false;  // in an SEI unit that goes to the decoder
  for (uint8_t const* p = first; p != last;) {
    std::size_t const remaining = static_cast<std::size_t>(last - p);
    if (remaining < length_size) {
      cut_tails_.add(context(), "video_decoder_avc_mfx: " + sample_name(dts) + ", " + std::to_string(size) +
                                    " bytes: the last " + std::to_string(remaining) +
                                    " bytes are shorter than a NAL unit's " + std::to_string(length_size) +
                                    "-byte length, left out");
      break;
    }
    uint32_t nal_size = 0;
    try {
      nal_size = read_nal_size(p, last, length_size, first);
    } catch (exception const& e) {
      throw exception(e.code_, "video_decoder_avc_mfx: " + sample_name(dts) + ", " + std::to_string(size) +
                                   " bytes: " + e.what());
    }
    uint8_t const* const nal = p + length_size;
    unit_t const unit{nal, nal_size};
    uint32_t const type = nal[0] & 0x1fu;
    // A sample may hold any number of units: the client is asked within
    // a long one (at most once per interval), while the stages around the
    // decoder ask between samples.
    if ((++all_units & 4095) == 0)
      client_gone_();
    if (type == 1 || type == 5) {
      if (++slices <= max_picture_macroblocks)
        units.push_back(unit);
    } else if (type == 6) {
      avc::sei_summary_t const sei = avc::read_sei_summary(unit.nal, unit.size);
      if (sei.messages_ > max_sei_messages) {
        sei_message_floods_.add(context(), "video_decoder_avc_mfx: " + sample_name(dts) + " holds an SEI unit of " +
                                               std::to_string(sei.messages_) + " messages (" +
                                               std::to_string(unit.size) + " bytes), more than the " +
                                               std::to_string(max_sei_messages) +
                                               " a unit is given to the decoder with: left out");
      } else if (++sei_units <= max_sei_units) {
        units.push_back(unit);
        recovery_point |= sei.recovery_point_;
      }
    } else if (type == 7 || type == 8) {
      take_set(unit);
    } else {
      partitions += type >= 2 && type <= 4;
      ++unused;
      unused_types |= uint32_t{1} << type;
    }
    p = nal + nal_size;
  }
  presentation_end_.add(dts, sample.cto_, sample.duration_);
  std::vector<uint32_t> pps_ids;
  // What the decoder does not decode, apart from damage.
  std::string unhandled;
  bool intra_only = true;
  std::string damage = slice_damage(units, pps_ids, intra_only);
  if (slices == 0 && partitions != 0)
    unhandled = "holds only data-partitioned slices (NAL unit types 2 to 4), which are not decoded";
  else if (slices == 0)
    damage = "holds no slice (" + std::to_string(size) + " bytes)";
  for (uint32_t const id : pps_ids)
    if (damage.empty() && !sets_.has_pps(id))
      damage = "holds a slice naming picture parameter set " + std::to_string(id) + ", which the track has not given";
  uint64_t macroblocks = 0;
  for (uint32_t const id : pps_ids) {
    if (!damage.empty())
      break;
    avc::sps_t const& sps = sets_.sequence_of(id);
    macroblocks = std::max(macroblocks, (uint64_t{sps.pic_width_in_mbs_minus1_} + 1) *
                                            (uint64_t{sps.pic_height_in_map_units_minus1_} + 1) *
                                            (2 - uint64_t{sps.frame_mbs_only_flag_ != 0}));
    uint32_t const groups = sets_.picture(id).num_slice_groups_minus1_ + 1;
    if (groups > 1 && unhandled.empty())
      unhandled = "uses slice groups (its picture parameter set " + std::to_string(id) + " gives " +
                  std::to_string(groups) + "), which are not decoded";
  }
  // At most one slice a macroblock (a picture larger than the largest
  // decoded is refused below).
  macroblocks = std::min(macroblocks, max_picture_macroblocks);
  if (damage.empty() && unhandled.empty() && slices > macroblocks)
    damage = "holds " + std::to_string(slices) + " slices, more than the " + std::to_string(macroblocks) +
             " macroblocks of its picture";
  if (damage.empty() && unhandled.empty() && slices > max_decoded_slices)
    unhandled = "holds " + std::to_string(slices) + " slices, more than the " + std::to_string(max_decoded_slices) +
                " of a picture that are decoded";
  if (damage.empty() && !unhandled.empty()) {
    if (unhandled_count_++ == 0)
      first_unhandled_ = sample_name(dts) + " " + unhandled;
    damage = unhandled;
  }
  // Until a picture has gone to the decoder, one that it cannot start from
  // (a P or B picture of a sample marked sync) is left out here: the
  // decoding library would take it, keep its state and give nothing.
  bool const startable = intra_only || recovery_point ||
                         std::any_of(units.begin(), units.end(), [](unit_t const& u) { return (u.nal[0] & 0x1f) == 5; });
  if (damage.empty() && sent_count_ == 0 && !startable)
    damage = "starts no picture the decoder can start from (no IDR picture, recovery point or picture of intra "
             "slices only)";
  if (!damage.empty()) {
    left_out_.add(context(), "video_decoder_avc_mfx: " + sample_name(dts) + " " + damage + ", left out");
    sample_stream_.bump_sample();
    // A long run of samples left out is one call: the client is asked
    // within it.
    client_gone_();
    return false;
  }
  // The sequences the slices decode with, each judged once.
  for (uint32_t const id : pps_ids) {
    avc::sps_t const& sps = sets_.sequence_of(id);
    if (!sets_.checked(sps)) {
      check_sequence(sps);
      sets_.set_checked(sps);
    }
  }
  if (sent_count_++ == 0) {
    first_sent_idr_ = std::any_of(units.begin(), units.end(), [](unit_t const& u) { return (u.nal[0] & 0x1f) == 5; });
    first_sent_dts_ = dts;
  }

  ORVEX_CHECK(dts >= decode_offset_);
  uint64_t const since = dts - decode_offset_;
  if (since >= max_decode_span)
    throw exception(ORVEX_415, "video_decoder_avc_mfx: " + sample_name(dts) + " comes " + std::to_string(since) +
                                   " after the first sample decoded, more than the decoder's times hold");
  bitstream_.DecodeTimeStamp = static_cast<mfxI64>(since);
  bitstream_.TimeStamp = since + time_bias + static_cast<uint64_t>(static_cast<int64_t>(sample.cto_));
  if (__int128 const time = static_cast<__int128>(dts) + sample.cto_;
      time >= 0 && time <= static_cast<__int128>(UINT64_MAX) && (!last_pts_ || time > *last_pts_)) {
    pending_times_.insert(time);
    if (pending_times_.size() > max_pending_times)
      pending_times_.erase(std::prev(pending_times_.end()));
  }
  if (context().verbose_ >= 4) {
    std::string line = "video_decoder_avc_mfx: in [" + std::to_string(sample_stream_.sample_count_) +
                       "] dts=" + std::to_string(dts) + " (" +
                       std::to_string(bitstream_.DecodeTimeStamp) + ")";
    if (pts != dts)
      line += " pts=" + std::to_string(pts) + " (" + std::to_string(bitstream_.TimeStamp) + ")";
    log_debug(context(), line);
  }

  uint64_t n = 0;
  if (description_index_ && *description_index_ == index) {
    n = description_samples_;
  } else {
    log_decoded_summary();
    if (context().verbose_ >= 3) {
      std::string line = "video_decoder_avc_mfx: switching to sample description index " +
                         std::to_string(index) + ": " + describe_track(entry, trak);
      if (entry.fourcc_ == FOURCC_avc1 && entry.avcC_)
        line += " avc profile=" + std::to_string(entry.avcC_->profile_) +
                " compatibility=" + std::to_string(entry.avcC_->profile_compatibility_) +
                " level=" + std::to_string(entry.avcC_->level_);
      log_info(context(), line);
    }
    description_index_ = index;
  }
  description_samples_ = n + 1;

  // Every set the decoder does not hold yet goes before the picture.
  sets_.send_unsent(
      [&](std::vector<uint8_t> const& nal) { append(start_code4, sizeof start_code4, nal.data(), nal.size()); });
  for (unit_t const& unit : units)
    append(start_code3, sizeof start_code3, unit.nal, unit.size);
  if (sei_units > max_sei_units)
    sei_floods_.add(context(), "video_decoder_avc_mfx: " + sample_name(dts) + " holds " + std::to_string(sei_units) +
                                   " SEI units: those past the first " + std::to_string(max_sei_units) +
                                   " are left out");
  if (unused > max_quiet_units) {
    std::string types;
    for (uint32_t type = 0; type != 32; ++type)
      if ((unused_types >> type) & 1)
        types += (types.empty() ? "" : ", ") + std::to_string(type);
    unused_floods_.add(context(), "video_decoder_avc_mfx: " + sample_name(dts) + " holds " + std::to_string(unused) +
                                      " NAL units the decoder does not use (of type" +
                                      (std::popcount(unused_types) > 1 ? "s " : " ") + types + "), left out");
  }
  bitstream_.set_complete_frame();
  sample_stream_.bump_sample();
  return true;
}

void mfx_avc1_decoder_t::start() {
  // A recording joined mid-group (a live capture) starts with pictures
  // that refer to ones it lacks: decoding starts at the first sync sample.
  uint64_t skipped = 0;
  uint64_t const first_dts = sample_stream_.dts_;
  uint64_t last_dts = first_dts;
  while (!sample_stream_.at_end() && !sample_stream_.current_sample().is_sync_sample()) {
    last_dts = sample_stream_.dts_;
    sample_stream_.bump_sample();
    ++skipped;
  }
  if (sample_stream_.at_end())
    throw exception(ORVEX_415, "video_decoder_avc_mfx: the track's " + std::to_string(skipped) +
                                   " samples hold no sync sample to start decoding from");
  first_cto_ = sample_stream_.current_sample().cto_;
  if (skipped != 0)
    log_warning(context(), "video_decoder_avc_mfx: left out the " + std::to_string(skipped) +
                               " pictures before the first sync sample (decode times " +
                               std::to_string(first_dts) + " to " + std::to_string(last_dts) + ", timescale " +
                               std::to_string(timescale()) + ")");
  open_decoder();
}

// Reads samples until the bitstream holds a sequence header and a picture
// header, and opens the Media SDK decoder on them.
void mfx_avc1_decoder_t::open_decoder() {
  mfx_video_param_t par;
  par.AsyncDepth = 1;
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  // The header's video signal type gives the range of the pictures; a
  // Media SDK that leaves it alone leaves video range.
  auto signal = make_ext_buffer<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  par.add_ext_buffer(&signal.Header);
  mfxStatus status = MFX_ERR_MORE_DATA;
  for (;;) {
    if (bitstream_.empty())
      read_input();
    if (bitstream_.empty())
      refuse_unhandled();
    if (bitstream_.empty())
      throw exception(ORVEX_415, "video_decoder_avc_mfx: the track holds no picture to decode" +
                                     (left_out_.count() == 0 ? std::string()
                                                             : " (" + left_out_summary() + ")"));
    status = session_->decode_header(&bitstream_, &par);
    if (status != MFX_ERR_MORE_DATA)
      break;
    if (sample_stream_.at_end())
      throw exception(ORVEX_415, "video_decoder_avc_mfx: the track's pictures come without a sequence and a "
                                 "picture parameter set");
    read_input();
  }
  mfx_check(status, "video_decoder_avc_mfx: Can't decode AVC1 header");
  session_->set_video_full_range(signal.VideoFullRange == 1);
  // A level_idc the standard does not define is a claim nothing checks:
  // the pictures' sizes were judged against the runtime's (check_sequence),
  // and the Media SDK is told of no level rather than one it may refuse.
  mfxU16 const level = par.mfx.CodecLevel;
  if (!media_sdk_avc_level(level))
    par.mfx.CodecLevel = MFX_LEVEL_UNKNOWN;
  // Only our software runtime knows the buffer that routes its decoding
  // library's messages to the request.
  if (session_->implementation() == MFX_IMPL_SOFTWARE)
    par.add_ext_buffer(messages_.route());
  // The stream passed our checks: what the runtime still says it does not
  // support is valid AVC it does not decode; any other failure is ours.
  mfxStatus const queried = session_->decode_query(&par, &par);
  if (queried == MFX_ERR_UNSUPPORTED)
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "video_decoder_avc_mfx: the Media SDK does not decode AVC profile " +
                        std::to_string(par.mfx.CodecProfile) + " level " + std::to_string(level) + " at " +
                        std::to_string(par.mfx.FrameInfo.CropW) + "x" + std::to_string(par.mfx.FrameInfo.CropH) +
                        ": " + mfx_status_string(queried));
  mfx_check(queried, "video_decoder_avc_mfx: Can't validate decoding parameters");
  mfxFrameAllocRequest request{};
  mfx_check(session_->decode_query_io_surf(&par, &request),
            "video_decoder_avc_mfx: Can't query I/O surfaces for decoding");
  decoder_ = std::make_unique<mfx_decoder_session_t>(session_, par, request);
  check_filled_ = true;
}

// A picture that comes out at or before the last one's time comes from a
// track whose times are not presentation times (B pictures without
// composition offsets: each sample's time is its decode time). The pictures
// come out in presentation order, so it takes the earliest time of a sample
// sent that no picture has taken: every picture keeps a time of the track's
// own, and the one whose time it took, when it comes, takes the next. The
// end of stream only has to stay after the last picture.
frame_t mfx_avc1_decoder_t::map_pts(frame_t frame) {
  if (last_pts_ && frame.pts_ <= *last_pts_) {
    uint64_t const to = frame.empty() ? *last_pts_ + 1 : free_time();
    reordered_.add(context(), "video_decoder_avc_mfx: output frame pts out of order: mapping " +
                                  std::to_string(frame.pts_) + " to " + std::to_string(to));
    frame.pts_ = to;
    frame.retimed_ = true;
  }
  last_pts_ = frame.pts_;
  pending_times_.erase(pending_times_.begin(), pending_times_.upper_bound(*last_pts_));
  return frame;
}

// The time for a picture that came out of order, after the last picture's.
// Where every time sent is taken (the first pictures took times ahead of
// the ones the reorder delay left behind), the next sample's; after the
// last sample, the pictures still to come share what is left before the
// end of the presentation evenly.
uint64_t mfx_avc1_decoder_t::free_time() {
  uint64_t const last = *last_pts_;
  auto const free = pending_times_.upper_bound(last);
  if (free != pending_times_.end())
    return static_cast<uint64_t>(*free);
  if (!sample_stream_.at_end()) {
    __int128 const next = static_cast<__int128>(sample_stream_.dts_) + sample_stream_.current_sample().cto_;
    if (next > last && next <= static_cast<__int128>(UINT64_MAX))
      return static_cast<uint64_t>(next);
    return last + 1;
  }
  optional<uint64_t> const end = presentation_end_.end();
  if (!end || *end <= last)
    return last + 1;
  uint64_t const pictures = output_count_ + dropped_count_;
  uint64_t const to_come = sent_count_ > pictures ? sent_count_ - pictures : 0;
  return last + std::max<uint64_t>((*end - last) / (to_come + 2), 1);
}

void mfx_avc1_decoder_t::decode_first_picture() {
  start();
  first_picture_ = decode();
}

frame_t mfx_avc1_decoder_t::operator()() {
  if (first_picture_) {
    frame_t frame = std::move(*first_picture_);
    first_picture_ = optional<frame_t>();
    return frame;
  }
  return decode();
}

// No picture decodes, and samples were left out for what the decoder does
// not decode: that is the reason given.
void mfx_avc1_decoder_t::refuse_unhandled() const {
  if (unhandled_count_ == 0)
    return;
  std::string text = "video_decoder_avc_mfx: no picture of the track decodes: the " + first_unhandled_;
  if (unhandled_count_ > 1)
    text += " (" + std::to_string(unhandled_count_) + " samples left out for what is not decoded)";
  if (left_out_.count() > unhandled_count_)
    text += "; " + left_out_summary();
  throw exception(ORVEX_NOT_IMPLEMENTED, text);
}

// Nothing came out of the samples sent: what is known of why.
void mfx_avc1_decoder_t::refuse_no_picture() const {
  refuse_unhandled();
  std::string text = "video_decoder_avc_mfx: no picture decodes from the " + std::to_string(sent_count_) +
                     " samples sent to the decoder";
  if (first_sent_idr_ && !*first_sent_idr_)
    text += ": no sync sample starts a picture the decoder can decode (the first, " +
            sample_name(first_sent_dts_) + ", holds no IDR picture)";
  if (left_out_.count() != 0)
    text += "; " + left_out_summary();
  if (!messages_.first().empty())
    text += "; the decoder's first message: " + messages_.first();
  throw exception(ORVEX_415, text);
}

frame_t mfx_avc1_decoder_t::decode() {
  for (int idle = 0;;) {
    bool const drain = restarting_ || (bitstream_.empty() && sample_stream_.at_end());
    mfxBitstream* bs = drain ? nullptr : &bitstream_;
    mfx_frame_surface1_t& work = find_free_surface(decoder_->pool_);
    mfxFrameSurface1* outsurf = nullptr;
    mfxSyncPoint sync = nullptr;
    mfxStatus const status = session_->decode_frame_async(bs, &work, &outsurf, &sync);
    if (status == MFX_ERR_MORE_DATA) {
      if (bs == nullptr && restarting_) {
        // Every picture of the old sequence is out: a decoder for the new
        // one takes the bytes it refused.
        restarting_ = false;
        decoder_.reset();
        resend_sets();
        open_decoder();
        idle = 0;
        continue;
      }
      if (bs == nullptr) {
        optional<uint64_t> const end = presentation_end_.end();
        uint64_t const pts =
            end ? *end : sample_stream_.dts_ + static_cast<uint64_t>(static_cast<int64_t>(first_cto_));
        if (context().verbose_ >= 4)
          log_debug(context(), "video_decoder_avc_mfx: flush [" + std::to_string(output_count_) +
                                   "] pts=" + std::to_string(pts));
        if (output_count_ == 0)
          refuse_no_picture();
        // Pictures the library could not decode (ones that refer to pictures
        // the stream lacks) are dropped there without a word.
        uint64_t const pictures = output_count_ + dropped_count_;
        if (pictures < sent_count_ && !std::exchange(ended_, true))
          log_warning(context(), "video_decoder_avc_mfx: " + std::to_string(sent_count_ - pictures) +
                                     " of the " + std::to_string(sent_count_) +
                                     " samples sent to the decoder gave no picture, left out");
        log_decoded_summary();
        return map_pts(frame_t(pts, timescale()));
      }
      if (sample_stream_.at_end()) {
        // No sample will come to complete what the Media SDK left: drop it
        // and drain, instead of offering the same bytes again forever.
        bitstream_.DataOffset = 0;
        bitstream_.DataLength = 0;
      } else {
        read_input();
      }
      idle = 0;
      continue;
    }
    if (status == MFX_ERR_MORE_SURFACE || status == MFX_WRN_DEVICE_BUSY ||
        (status >= MFX_ERR_NONE && sync == nullptr)) {
      if (++idle == max_idle_calls)
        throw exception(ORVEX_500,
                        "video_decoder_avc_mfx: failed to decode frame: " + mfx_status_string(status));
      if (status == MFX_WRN_DEVICE_BUSY) {
        sleep_milliseconds(1);
      } else if (status >= MFX_ERR_NONE) {
        ORVEX_CHECK(outsurf == nullptr);
        if (context().verbose_ >= 4)
          log_debug(context(), "video_decoder_avc_mfx: no frame output yet");
      }
      continue;
    }
    if (status == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM && bs != nullptr && !bitstream_.empty()) {
      // A sequence of larger pictures than the decoder's surfaces hold
      // (pictures that grow within the stream): what the decoder holds
      // comes out first, then it starts again on the new sequence.
      if (context().verbose_ >= 3)
        log_info(context(), "video_decoder_avc_mfx: a new sequence of larger pictures: restarting the decoder");
      restarting_ = true;
      idle = 0;
      continue;
    }
    if (status < MFX_ERR_NONE)
      throw exception(ORVEX_500,
                      "video_decoder_avc_mfx: failed to decode frame: " + mfx_status_string(status));
    mfx_check(session_->sync_operation(sync), "video_decoder_avc_mfx: Can't synchronize operation");
    ORVEX_CHECK(outsurf != nullptr);
    ORVEX_CHECK(outsurf->Data.TimeStamp != static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN));
    ORVEX_CHECK((outsurf->Data.DataFlag & MFX_FRAMEDATA_ORIGINAL_TIMESTAMP) != 0);
    // The surface handed back must be one of ours: only those are read.
    mfx_frame_surface1_t* surface = nullptr;
    for (auto& s : decoder_->pool_)
      if (s.get() == outsurf)
        surface = s.get();
    ORVEX_CHECK(surface != nullptr);
    __int128 const time = static_cast<__int128>(outsurf->Data.TimeStamp) + decode_offset_ - time_bias;
    ORVEX_CHECK(time <= static_cast<__int128>(UINT64_MAX));
    std::string const presented = "presented at " + std::to_string(static_cast<int64_t>(time)) + " (timescale " +
                                  std::to_string(timescale()) + ")";
    // Until a picture of the decoder last opened is whole. A sequence header
    // can claim a picture far larger than its slices fill, at the cost of
    // the whole picture in every stage for every sample: the decoder tells
    // it from other damage (macroblocks that no slice gave while every slice
    // decoded), and it refuses the track. A picture damaged otherwise is
    // left out: playing starts from the first picture that decodes.
    if (check_filled_) {
      if ((surface->Data.Corrupted & MFX_CORRUPTION_MAJOR) != 0)
        throw exception(ORVEX_415, "video_decoder_avc_mfx: the slices do not fill the first picture of the " +
                                       std::to_string(surface->Info.Width) + "x" +
                                       std::to_string(surface->Info.Height) +
                                       " pictures their sequence parameter set claims (the decoder concealed "
                                       "the macroblocks they lack)");
      if ((surface->Data.Corrupted & MFX_CORRUPTION_MINOR) != 0) {
        ++dropped_count_;
        left_out_.add(context(), "video_decoder_avc_mfx: a damaged picture " + presented +
                                     ", before any picture that decodes whole, left out");
        continue;
      }
      check_filled_ = false;
    }
    if (time < 0) {
      ++dropped_count_;
      left_out_.add(context(), "video_decoder_avc_mfx: a picture " + presented + ", before the track's time 0, left out");
      continue;
    }
    uint64_t const pts = static_cast<uint64_t>(time);
    if (context().verbose_ >= 4)
      log_debug(context(), "video_decoder_avc_mfx: out [" + std::to_string(output_count_) +
                               "] pts=" + std::to_string(pts) + " (" +
                               std::to_string(outsurf->Data.TimeStamp) + ")");
    surface->Data.TimeStamp = pts;
    ++output_count_;
    frame_t frame = frame_from_mfx_surface(*session_, *surface, timescale(), false, frame_buffers_);
    // The pictures keep the header's range; each stage after us reads it here.
    frame.full_range_ = session_->video_full_range();
    return map_pts(std::move(frame));
  }
}

}  // namespace

frame_source_ptr make_mfx_avc1_decoder(std::shared_ptr<mfx_session_impl_t> const& session,
                                       sample_source_ptr_t input) {
  auto decoder = std::make_unique<mfx_avc1_decoder_t>(session, std::move(input));
  decoder->decode_first_picture();
  return decoder;
}

}  // namespace orvex::video
