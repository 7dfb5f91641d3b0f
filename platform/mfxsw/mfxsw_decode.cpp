// AVC decoding on libavcodec. Every call does its work at once: an access
// unit goes into the codec, and a picture the codec has ready is written into
// the caller's work surface, which becomes the output surface. The codec's
// messages go to the caller of each decoder, never unbounded to stderr.
#include "mfxsw_ext.h"
#include "mfxsw_h264.hpp"
#include "mfxsw_params.hpp"
#include "mfxsw_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <numeric>

namespace mfxsw {

namespace {

// Pictures of more macroblocks than the largest level allows are refused.
constexpr uint32_t max_picture_mbs = 139264;

// Every profile whose streams may be 8-bit 4:2:0 (High 10, 4:2:2 and 4:4:4
// streams are often tagged so while holding 8-bit 4:2:0 pictures: x264
// writes 244 for lossless). Whether a stream decodes is decided by its
// sequence header, which DecodeHeader and the decoder check.
bool profile_ok(mfxU16 profile) {
  switch (profile & 0xff) {
  case 0:
  case 44:  // CAVLC 4:4:4 Intra
  case MFX_PROFILE_AVC_BASELINE:
  case MFX_PROFILE_AVC_MAIN:
  case MFX_PROFILE_AVC_EXTENDED:
  case MFX_PROFILE_AVC_HIGH:
  case MFX_PROFILE_AVC_HIGH10:
  case MFX_PROFILE_AVC_HIGH_422:
  case 244:  // High 4:4:4 Predictive
    return true;
  default:
    return false;
  }
}

// What the runtime can decode: 8-bit 4:2:0 pictures of a size it accepts.
bool sps_supported(const sps_t& sps) {
  return sps.chroma_format_idc_ == 1 && sps.bit_depth_luma_ == 8 && sps.bit_depth_chroma_ == 8 &&
         sps.width() <= max_picture_side && sps.height() <= max_picture_side &&
         sps.width_mbs_ * sps.height_mbs_ <= max_picture_mbs;
}

// The video signal type of a sequence, as the Media SDK reports it.
void fill_signal_info(const sps_t& sps, mfxExtVideoSignalInfo& info) {
  info.VideoFormat = static_cast<mfxU16>(sps.video_format_);
  info.VideoFullRange = sps.full_range_ ? 1 : 0;
  info.ColourDescriptionPresent = sps.colour_description_ ? 1 : 0;
  info.ColourPrimaries = static_cast<mfxU16>(sps.colour_primaries_);
  info.TransferCharacteristics = static_cast<mfxU16>(sps.transfer_characteristics_);
  info.MatrixCoefficients = static_cast<mfxU16>(sps.matrix_coefficients_);
}

// Copies the fields of a signal information buffer, not its header.
void copy_signal_info(const mfxExtVideoSignalInfo& from, mfxExtVideoSignalInfo& to) {
  to.VideoFormat = from.VideoFormat;
  to.VideoFullRange = from.VideoFullRange;
  to.ColourDescriptionPresent = from.ColourDescriptionPresent;
  to.ColourPrimaries = from.ColourPrimaries;
  to.TransferCharacteristics = from.TransferCharacteristics;
  to.MatrixCoefficients = from.MatrixCoefficients;
}

// The messages of the codec for one decoder. The codec writes them on the
// caller's thread and, with frame threads, on its own; they are gathered
// here (under the one lock of the decoder, for those threads) and handed
// over on the caller's thread at the end of each call into the decoder.
class message_sink_t {
public:
  explicit message_sink_t(const mfxswExtDecoderMessages* route) {
    if (route != nullptr && route->Callback != nullptr) {
      callback_ = route->Callback;
      user_data_ = route->UserData;
    }
  }
  message_sink_t(const message_sink_t&) = delete;
  message_sink_t& operator=(const message_sink_t&) = delete;

  // Any thread; a message may come in pieces, a line ends at a line feed.
  void add(int level, const char* format, va_list args) noexcept {
    char text[max_line];
    int const n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0)
      return;
    std::string_view rest(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      while (!rest.empty()) {
        size_t const end = rest.find('\n');
        std::string_view const piece = rest.substr(0, end);
        partial_.append(piece.substr(0, max_line - std::min(max_line, partial_.size())));
        partial_level_ = std::min(partial_level_, level);
        if (end == std::string_view::npos)
          break;
        finish_line();
        rest.remove_prefix(end + 1);
      }
    } catch (...) {  // no memory for the text: the message still counts
      partial_.clear();
      ++dropped_;
    }
  }

  // The caller's thread: hands over the lines gathered so far, and at the
  // end a line still without its line feed.
  void deliver(bool last) noexcept {
    std::vector<line_t> lines;
    uint32_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (last && !partial_.empty()) {
        try {
          finish_line();
        } catch (...) {
          ++dropped_;
        }
      }
      lines.swap(lines_);
      std::swap(dropped, dropped_);
    }
    for (auto const& line : lines)
      emit(line.level_, line.text_.c_str(), 1);
    if (dropped != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "%u further messages dropped", dropped);
      emit(AV_LOG_WARNING, text, dropped);
    }
  }

private:
  // A line longer than this is cut; at most this many lines wait between
  // two calls into the decoder, the others are counted.
  static constexpr size_t max_line = 512;
  static constexpr size_t max_waiting = 1024;
  // Without a callback, the first lines go to stderr.
  static constexpr unsigned max_shown = 16;

  struct line_t {
    int level_;
    std::string text_;
  };

  void finish_line() {
    while (!partial_.empty() && (partial_.back() == '\r' || partial_.back() == ' '))
      partial_.pop_back();
    if (!partial_.empty()) {
      if (lines_.size() < max_waiting)
        lines_.push_back({partial_level_, partial_});
      else
        ++dropped_;
    }
    partial_.clear();
    partial_level_ = no_level;
  }

  void emit(int level, const char* text, uint32_t count) noexcept {
    if (callback_ != nullptr) {
      int const ours = level <= AV_LOG_ERROR     ? MFXSW_MESSAGE_ERROR
                       : level <= AV_LOG_WARNING ? MFXSW_MESSAGE_WARNING
                                                 : MFXSW_MESSAGE_INFO;
      callback_(user_data_, ours, text, count);
    } else if (shown_ < max_shown) {
      std::fprintf(stderr, "mfxsw: h264: %s\n", text);
      if (++shown_ == max_shown)
        std::fprintf(stderr, "mfxsw: h264: further messages of this decoder are not shown\n");
    }
  }

  mfxswMessageCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  unsigned shown_ = 0;

  std::mutex mutex_;
  std::string partial_;
  // The most severe level of a line's pieces (the library's levels fall as
  // severity rises); starts above every level, so the pieces alone decide.
  static constexpr int no_level = std::numeric_limits<int>::max();
  int partial_level_ = no_level;
  std::vector<line_t> lines_;
  uint32_t dropped_ = 0;
};

// The decoder whose call runs on this thread: messages that come without a
// codec context of ours go to it.
thread_local message_sink_t* calling_sink = nullptr;

// Our codec contexts carry this format choice (the library's default), so
// the message callback knows that their opaque pointer is a message sink.
AVPixelFormat choose_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
  return avcodec_default_get_format(ctx, formats);
}

message_sink_t* sink_of(void* avcl) {
  if (avcl != nullptr && *static_cast<const AVClass* const*>(avcl) == avcodec_get_class()) {
    auto const* ctx = static_cast<const AVCodecContext*>(avcl);
    if (ctx->get_format == choose_format && ctx->opaque != nullptr)
      return static_cast<message_sink_t*>(ctx->opaque);
  }
  return calling_sink;
}

// The process's one message callback of the codec library: the messages of
// our decoders go to their sinks, all others where the library sends them.
void on_codec_message(void* avcl, int level, const char* format, va_list args) {
  if (level > av_log_get_level())
    return;
  message_sink_t* const sink = sink_of(avcl);
  if (sink != nullptr)
    sink->add(level, format, args);
  else
    av_log_default_callback(avcl, level, format, args);
}

// Marks the decoder whose call runs on this thread, and hands its messages
// over when the call ends.
class calling_t {
public:
  explicit calling_t(message_sink_t& sink) : sink_(sink), outer_(calling_sink) {
    calling_sink = &sink;
  }
  ~calling_t() {
    calling_sink = outer_;
    sink_.deliver(false);
  }
  calling_t(const calling_t&) = delete;
  calling_t& operator=(const calling_t&) = delete;

private:
  message_sink_t& sink_;
  message_sink_t* outer_;
};

void fill_frame_info(const sps_t& sps, mfxFrameInfo& info) {
  info = mfxFrameInfo{};
  info.BitDepthLuma = 8;
  info.BitDepthChroma = 8;
  info.FourCC = MFX_FOURCC_NV12;
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  info.Width = static_cast<mfxU16>(sps.width());
  info.Height = static_cast<mfxU16>(sps.height());
  info.CropX = static_cast<mfxU16>(sps.crop_left_);
  info.CropY = static_cast<mfxU16>(sps.crop_top_);
  info.CropW = static_cast<mfxU16>(sps.width() - sps.crop_left_ - sps.crop_right_);
  info.CropH = static_cast<mfxU16>(sps.height() - sps.crop_top_ - sps.crop_bottom_);
  if (sps.timing_ && sps.num_units_in_tick_ != 0 && sps.time_scale_ != 0) {
    uint64_t n = sps.time_scale_, d = uint64_t{2} * sps.num_units_in_tick_;
    uint64_t const g = std::gcd(n, d);
    n /= g;
    d /= g;
    while (d > 0xffffffff) {  // keep the rate representable in 32 bits
      n = (n + 1) / 2;
      d /= 2;
    }
    info.FrameRateExtN = static_cast<mfxU32>(n);
    info.FrameRateExtD = static_cast<mfxU32>(d);
  }
  if (sps.sar_width_ <= 0xffff && sps.sar_height_ <= 0xffff) {
    info.AspectRatioW = static_cast<mfxU16>(sps.sar_width_);
    info.AspectRatioH = static_cast<mfxU16>(sps.sar_height_);
  }
}

// What the codec says of a picture's damage, in the Media SDK's terms.
// Major: macroblocks that no slice gave were filled in while every slice
// decoded whole, what a sequence header shows that claims more picture than
// its slices hold; minor: damage inside the slices (also when the codec
// concealed what followed it); a reference frame: the picture was decoded
// from references the stream did not give, or before its recovery point.
mfxU16 corruption(const AVFrame& f) {
  int const flags = f.decode_error_flags;
  if (flags == FF_DECODE_ERROR_CONCEALMENT_ACTIVE)
    return MFX_CORRUPTION_MAJOR;
  if (flags & (FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_DECODE_SLICES |
               FF_DECODE_ERROR_CONCEALMENT_ACTIVE))
    return MFX_CORRUPTION_MINOR;
  if (flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT))
    return MFX_CORRUPTION_REFERENCE_FRAME;
  return 0;
}

// Writes count U, V pairs: the chroma row of an NV12 picture from the two
// planar rows of a YUV 4:2:0 one, 16 pairs at a time where SSE2 is there.
void interleave_uv(const uint8_t* u, const uint8_t* v, uint8_t* uv, uint32_t count) {
  uint32_t c = 0;
#ifdef __SSE2__
  for (; c + 16 <= count; c += 16) {
    __m128i const us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + c));
    __m128i const vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * c), _mm_unpacklo_epi8(us, vs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * c + 16), _mm_unpackhi_epi8(us, vs));
  }
#endif
  for (; c < count; ++c) {
    uv[2 * c] = u[c];
    uv[2 * c + 1] = v[c];
  }
}

struct codec_deleter_t {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
  void operator()(AVFrame* p) const { av_frame_free(&p); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

template <class T>
using av_ptr = std::unique_ptr<T, codec_deleter_t>;

class avc_decoder_t final : public decoder_t {
public:
  explicit avc_decoder_t(const mfxVideoParam& par)
      : par_(par),
        messages_(find_ext<mfxswExtDecoderMessages>(par, MFXSW_EXTBUFF_DECODER_MESSAGES)) {
    par_.ExtParam = nullptr;
    par_.NumExtParam = 0;
    signal_ = make_ext<mfxExtVideoSignalInfo>(MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
    fill_signal_info(sps_t{}, signal_);
    if (auto const* given = find_ext<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO))
      copy_signal_info(*given, signal_);
  }

  // The codec's threads end (and write their last messages) before the sink
  // that takes them goes.
  ~avc_decoder_t() override {
    {
      calling_t const calling(messages_);
      parser_.reset();
      parser_ctx_.reset();
      ctx_.reset();
    }
    messages_.deliver(true);
  }

  mfxStatus open() {
    calling_t const calling(messages_);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr)
      return MFX_ERR_UNSUPPORTED;
    ctx_.reset(avcodec_alloc_context3(codec));
    parser_ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    parser_.reset(av_parser_init(AV_CODEC_ID_H264));
    if (!ctx_ || !parser_ctx_ || !frame_ || !packet_ || !parser_)
      return MFX_ERR_MEMORY_ALLOC;
    // The codec is given length-prefixed units (a record of no parameter
    // set: they come in the stream). Fed a start-code stream, it sizes a
    // table for each unit of an access unit by the bytes that follow the
    // unit, some kilobytes a slice, and keeps them; the parser, which finds
    // access units in a start-code stream, has a context of its own without
    // the record.
    static uint8_t const record[] = {1, 66, 0, 30, 0xff, 0xe0, 0};
    ctx_->extradata = static_cast<uint8_t*>(av_mallocz(sizeof record + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx_->extradata == nullptr)
      return MFX_ERR_MEMORY_ALLOC;
    std::memcpy(ctx_->extradata, record, sizeof record);
    ctx_->extradata_size = sizeof record;
    ctx_->thread_count = par_.mfx.NumThread ? par_.mfx.NumThread : codec_threads();
    ctx_->apply_cropping = 0;  // the crop goes into the surface's Info instead
    ctx_->opaque = &messages_;
    ctx_->get_format = choose_format;
    if (avcodec_open2(ctx_.get(), codec, nullptr) < 0)
      return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
  }

  mfxStatus decode(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out) override {
    calling_t const calling(messages_);
    if (work->Data.Locked != 0)
      return MFX_ERR_MORE_SURFACE;
    if (pending_ || receive())
      return output(*work, out);
    // Access units the codec could not take yet go first; new bytes are
    // taken only once they are all in.
    if (!queue_.empty()) {
      mfxStatus const st = pump();
      if (st != MFX_ERR_NONE)
        return st;
    } else if (bs != nullptr && bs->DataLength > 0) {
      if (bs->Data == nullptr)
        return MFX_ERR_NULL_PTR;
      if (uint64_t{bs->DataOffset} + bs->DataLength > bs->MaxLength)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
      if (draining_) {  // new data after a drain starts the stream again
        avcodec_flush_buffers(ctx_.get());
        draining_ = false;
      }
      mfxStatus const st = take(*bs);
      if (st != MFX_ERR_NONE)
        return st;
    } else if (bs == nullptr && !draining_) {
      mfxStatus st = flush_parser();
      if (st == MFX_ERR_NONE)
        st = pump();
      if (st != MFX_ERR_NONE)
        return st;
      if (queue_.empty()) {
        draining_ = true;
        avcodec_send_packet(ctx_.get(), nullptr);
      }
    }
    if (receive())
      return output(*work, out);
    // Units still queued are sent on the next call, whatever it brings.
    return MFX_ERR_MORE_DATA;
  }

  void get_param(mfxVideoParam& par) const override {
    copy_params(par_, par);
    if (auto* signal = find_ext<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO))
      copy_signal_info(signal_, *signal);
  }

  void get_stat(mfxDecodeStat& stat) const override {
    stat.NumFrame = frames_;
    stat.NumSkippedFrame = 0;
    stat.NumError = errors_;
    stat.NumCachedFrame = pending_ ? 1 : 0;
  }

private:
  // Consumes the caller's bytes: a complete access unit at once, anything
  // else through the parser that finds the access units.
  mfxStatus take(mfxBitstream& bs) {
    std::span<const uint8_t> const bytes(bs.Data + bs.DataOffset, bs.DataLength);
    int64_t const pts = bs.TimeStamp == static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN)
                          ? AV_NOPTS_VALUE
                          : static_cast<int64_t>(bs.TimeStamp);
    mfxStatus st = MFX_ERR_NONE;
    if (bs.DataFlag & MFX_BITSTREAM_COMPLETE_FRAME) {
      st = check_sequence(bytes);
      if (st != MFX_ERR_NONE)
        return st;  // nothing consumed: the caller drains and starts again
      st = submit(bytes, pts);
    } else {
      // The parser reads a little past its input: give it a padded copy.
      parse_buffer_.assign(bytes.begin(), bytes.end());
      parse_buffer_.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      const uint8_t* p = parse_buffer_.data();
      size_t left = bytes.size();
      while (left > 0 && st == MFX_ERR_NONE) {
        uint8_t* au = nullptr;
        int au_size = 0;
        int const chunk = static_cast<int>(std::min<size_t>(left, 1 << 30));
        int const used = av_parser_parse2(parser_.get(), parser_ctx_.get(), &au, &au_size, p, chunk, pts,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0)
          return MFX_ERR_UNKNOWN;
        p += used;
        left -= static_cast<size_t>(used);
        if (au_size > 0)
          st = send_parsed(au, au_size);
      }
      if (st == MFX_ERR_NONE && (bs.DataFlag & MFX_BITSTREAM_EOS))
        st = flush_parser();
    }
    bs.DataOffset += bs.DataLength;
    bs.DataLength = 0;
    return st;
  }

  mfxStatus flush_parser() {
    uint8_t* au = nullptr;
    int au_size = 0;
    av_parser_parse2(parser_.get(), parser_ctx_.get(), &au, &au_size, nullptr, 0, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    return au_size > 0 ? send_parsed(au, au_size) : MFX_ERR_NONE;
  }

  mfxStatus send_parsed(const uint8_t* au, int size) {
    std::span<const uint8_t> const bytes(au, static_cast<size_t>(size));
    mfxStatus const st = check_sequence(bytes);
    return st != MFX_ERR_NONE ? st : submit(bytes, parser_->pts);
  }

  // Sends an access unit, or queues a copy when the codec cannot take it now.
  mfxStatus submit(std::span<const uint8_t> bytes, int64_t pts) {
    int rc = AVERROR(EAGAIN);
    if (queue_.empty()) {
      mfxStatus const st = send(bytes, pts, rc);
      if (st != MFX_ERR_NONE)
        return st;
    }
    if (rc == AVERROR(EAGAIN))
      queue_.push_back({{bytes.begin(), bytes.end()}, pts});
    return MFX_ERR_NONE;
  }

  // Sends queued access units until the codec wants its output read first
  // (EAGAIN): what it did not take stays queued for the next call.
  mfxStatus pump() {
    while (!queue_.empty()) {
      int rc = 0;
      mfxStatus const st = send(queue_.front().bytes_, queue_.front().pts_, rc);
      if (st != MFX_ERR_NONE)
        return st;
      if (rc == AVERROR(EAGAIN))
        break;
      queue_.pop_front();
    }
    return MFX_ERR_NONE;
  }

  // A sequence for pictures that the surfaces cannot hold, or that the
  // runtime cannot decode, ends the sequence for this decoder. A slice is
  // judged by the sequence parameter set it activates (a stream may give
  // sets for other pictures ahead of their use, as a record's many sets
  // are), a set behind the last slice of the access unit as soon as it
  // comes (the codec would take it for the next picture). Sets are read by
  // their size fields alone (the codec takes one whose later fields are
  // damaged); a whole one that a slice activates gives the signal type of
  // the pictures that follow. Nothing of a refused access unit is kept.
  mfxStatus check_sequence(std::span<const uint8_t> bytes) {
    auto const units = split_annexb(bytes);
    size_t slices_end = 0;
    for (size_t i = 0; i < units.size(); ++i)
      if (units[i].type() == NAL_SLICE || units[i].type() == NAL_IDR)
        slices_end = i + 1;
    auto fits = [&](const sps_t& sps) {
      return sps_supported(sps) && sps.width() <= par_.mfx.FrameInfo.Width &&
             sps.height() <= par_.mfx.FrameInfo.Height;
    };
    sets_t sets = sets_;
    const sequence_t* signal = nullptr;
    for (size_t i = 0; i < units.size(); ++i) {
      auto const& nal = units[i];
      uint32_t pps_id = 0, sps_id = 0;
      switch (nal.type()) {
      case NAL_SPS: {
        sequence_t seq;
        if (!parse_sps_size(nal.bytes_, seq.sps_))
          break;
        if (i >= slices_end && !fits(seq.sps_))
          return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
        sequence_t whole;
        seq.whole_ = parse_sps(nal.bytes_, whole.sps_);
        if (seq.whole_)
          seq.sps_ = whole.sps_;
        sets.sps_[seq.sps_.id_] = seq;
        if (i >= slices_end && seq.whole_)
          signal = &*sets.sps_[seq.sps_.id_];
        break;
      }
      case NAL_PPS:
        if (parse_pps_ids(nal.bytes_, pps_id, sps_id))
          sets.pps_sps_[pps_id] = static_cast<int8_t>(sps_id);
        break;
      case NAL_SLICE:
      case NAL_IDR: {
        if (!parse_slice_pps_id(nal.bytes_, pps_id) || sets.pps_sps_[pps_id] < 0)
          break;
        auto const& seq = sets.sps_[static_cast<size_t>(sets.pps_sps_[pps_id])];
        if (!seq)
          break;
        if (!fits(seq->sps_))
          return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
        if (seq->whole_)
          signal = &*seq;
        break;
      }
      default:
        break;
      }
    }
    sets_ = sets;
    if (signal != nullptr)
      fill_signal_info(signal->sps_, signal_);
    return MFX_ERR_NONE;
  }

  // The access unit's units, each behind its 4-byte length.
  mfxStatus send(std::span<const uint8_t> bytes, int64_t pts, int& rc) {
    auto const units = split_annexb(bytes);
    if (units.empty()) {  // an empty packet would end the stream
      rc = 0;
      return MFX_ERR_NONE;
    }
    uint64_t size = 0;
    for (auto const& nal : units)
      size += 4 + nal.bytes_.size();
    if (size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
      return MFX_ERR_UNSUPPORTED;
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0)
      return MFX_ERR_MEMORY_ALLOC;
    uint8_t* out = packet_->data;
    for (auto const& nal : units) {
      auto const n = static_cast<uint32_t>(nal.bytes_.size());
      out[0] = static_cast<uint8_t>(n >> 24);
      out[1] = static_cast<uint8_t>(n >> 16);
      out[2] = static_cast<uint8_t>(n >> 8);
      out[3] = static_cast<uint8_t>(n);
      std::memcpy(out + 4, nal.bytes_.data(), n);
      out += 4 + n;
    }
    packet_->pts = pts;
    rc = avcodec_send_packet(ctx_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (rc == AVERROR(ENOMEM))
      return MFX_ERR_MEMORY_ALLOC;
    if (rc < 0 && rc != AVERROR(EAGAIN))
      ++errors_;  // damaged data is skipped, as a decoder of a live stream does
    return MFX_ERR_NONE;
  }

  bool receive() {
    int const rc = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (rc == 0)
      pending_ = true;
    else if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
      ++errors_;
    return pending_;
  }

  mfxStatus output(mfxFrameSurface1& work, mfxFrameSurface1** out) {
    AVFrame const& f = *frame_;
    auto const w = static_cast<uint32_t>(f.width), h = static_cast<uint32_t>(f.height);
    bool const yuv420 = f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P;
    if (!yuv420 || w > par_.mfx.FrameInfo.Width || h > par_.mfx.FrameInfo.Height ||
        f.crop_left + f.crop_right >= w || f.crop_top + f.crop_bottom >= h) {
      av_frame_unref(frame_.get());
      pending_ = false;
      return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    }
    if (!nv12_surface_holds(work, 0, 0, w, h))
      return work.Data.Y == nullptr || work.Data.UV == nullptr ? MFX_ERR_NULL_PTR
                                                               : MFX_ERR_UNDEFINED_BEHAVIOR;
    size_t const pitch = surface_pitch(work.Data);
    for (uint32_t r = 0; r < h; ++r)
      std::memcpy(work.Data.Y + r * pitch, f.data[0] + r * static_cast<ptrdiff_t>(f.linesize[0]), w);
    uint32_t const cw = (w + 1) / 2;
    for (uint32_t r = 0; r < (h + 1) / 2; ++r) {
      const uint8_t* u = f.data[1] + r * static_cast<ptrdiff_t>(f.linesize[1]);
      const uint8_t* v = f.data[2] + r * static_cast<ptrdiff_t>(f.linesize[2]);
      interleave_uv(u, v, work.Data.UV + r * pitch, cw);
    }
    work.Info.CropX = static_cast<mfxU16>(f.crop_left);
    work.Info.CropY = static_cast<mfxU16>(f.crop_top);
    work.Info.CropW = static_cast<mfxU16>(w - f.crop_left - f.crop_right);
    work.Info.CropH = static_cast<mfxU16>(h - f.crop_top - f.crop_bottom);
    work.Info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    if (f.pts == AV_NOPTS_VALUE) {
      work.Data.TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
      work.Data.DataFlag = 0;
    } else {
      work.Data.TimeStamp = static_cast<mfxU64>(f.pts);
      work.Data.DataFlag = MFX_FRAMEDATA_ORIGINAL_TIMESTAMP;
    }
    work.Data.FrameOrder = frames_;
    work.Data.Corrupted = corruption(f);
    av_frame_unref(frame_.get());
    pending_ = false;
    ++frames_;
    *out = &work;
    return MFX_ERR_NONE;
  }

  mfxVideoParam par_;
  mfxExtVideoSignalInfo signal_;
  // The parameter sets the codec has been given, as far as the checks of
  // the sequence read them: each sequence by id, and the sequence each
  // picture parameter set names (-1: none).
  struct sequence_t {
    sps_t sps_;
    bool whole_ = false;
  };
  struct sets_t {
    std::array<std::optional<sequence_t>, 32> sps_;
    std::array<int8_t, 256> pps_sps_;
    sets_t() { pps_sps_.fill(-1); }
  };
  sets_t sets_;
  message_sink_t messages_;  // outlives the codec, whose threads write to it
  av_ptr<AVCodecContext> ctx_;
  av_ptr<AVCodecContext> parser_ctx_;
  av_ptr<AVFrame> frame_;
  av_ptr<AVPacket> packet_;
  av_ptr<AVCodecParserContext> parser_;
  std::vector<uint8_t> parse_buffer_;
  // Access units found but not yet taken by the codec; at most what one
  // call's bitstream held.
  struct unit_t {
    std::vector<uint8_t> bytes_;
    int64_t pts_;
  };
  std::deque<unit_t> queue_;
  bool pending_ = false;   // frame_ holds a picture not yet handed out
  bool draining_ = false;  // the codec was told that the stream ended
  mfxU32 frames_ = 0;
  mfxU32 errors_ = 0;
};

// The whole sequence parameter set that the first slice of units activates
// through its picture parameter set, the latest of each id before it; sps
// is left alone when there is no such slice or set.
void activated_sequence(const std::vector<nal_unit_t>& units, sps_t& sps) {
  std::array<const nal_unit_t*, 32> sequences{};
  std::array<int8_t, 256> pps_sps;
  pps_sps.fill(-1);
  for (auto const& nal : units) {
    uint32_t pps_id = 0, sps_id = 0;
    sps_t read;
    if (nal.type() == NAL_SPS && parse_sps(nal.bytes_, read)) {
      sequences[read.id_] = &nal;
    } else if (nal.type() == NAL_PPS && parse_pps_ids(nal.bytes_, pps_id, sps_id)) {
      pps_sps[pps_id] = static_cast<int8_t>(sps_id);
    } else if (parse_slice_pps_id(nal.bytes_, pps_id)) {
      if (pps_sps[pps_id] >= 0 && sequences[static_cast<size_t>(pps_sps[pps_id])] != nullptr)
        parse_sps(sequences[static_cast<size_t>(pps_sps[pps_id])]->bytes_, sps);
      return;
    }
  }
}

}  // namespace

mfxStatus decode_query(const mfxVideoParam* in, mfxVideoParam& out) {
  if (in == nullptr) {
    clear_params(out);
    out.mfx.CodecId = MFX_CODEC_AVC;
    out.mfx.CodecProfile = out.mfx.CodecLevel = out.mfx.NumThread = 1;
    mark_frame_info(out.mfx.FrameInfo);
    return MFX_ERR_NONE;
  }
  copy_params(*in, out);
  query_answer_t answer;
  if (in->mfx.CodecId != MFX_CODEC_AVC)
    answer.refuse(out.mfx.CodecId);
  if (in->IOPattern & ~MFX_IOPATTERN_OUT_SYSTEM_MEMORY)
    answer.refuse(out.IOPattern);
  if (!profile_ok(in->mfx.CodecProfile))
    answer.refuse(out.mfx.CodecProfile);
  // A stream's level is a claim the decoder does not rely on: pictures are
  // judged by their own sizes, so a level_idc the standard does not define
  // (as DecodeHeader reports it) decodes. Only what no level_idc can say
  // is refused.
  if (in->mfx.CodecLevel > 0xff)
    answer.refuse(out.mfx.CodecLevel);
  mfxFrameInfo const& fi = in->mfx.FrameInfo;
  mfxFrameInfo& fo = out.mfx.FrameInfo;
  if (fi.FourCC != 0 && fi.FourCC != MFX_FOURCC_NV12)
    answer.refuse(fo.FourCC);
  if (fi.ChromaFormat != 0 && fi.ChromaFormat != MFX_CHROMAFORMAT_YUV420)
    answer.refuse(fo.ChromaFormat);
  if (fi.PicStruct != MFX_PICSTRUCT_UNKNOWN && fi.PicStruct != MFX_PICSTRUCT_PROGRESSIVE)
    answer.refuse(fo.PicStruct);
  if ((fi.BitDepthLuma != 0 && fi.BitDepthLuma != 8) ||
      (fi.BitDepthChroma != 0 && fi.BitDepthChroma != 8))
    answer.refuse(fo.BitDepthLuma);
  if (fi.Width != 0 || fi.Height != 0) {
    mfxFrameInfo probe = fi;
    probe.FourCC = MFX_FOURCC_NV12;
    probe.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    if (!nv12_info_ok(probe)) {
      answer.refuse(fo.Width);
      fo.Height = 0;
    }
  }
  return answer.status_;
}

mfxStatus decode_header(mfxBitstream& bs, mfxVideoParam& par) {
  if (par.mfx.CodecId != MFX_CODEC_AVC)
    return MFX_ERR_UNSUPPORTED;
  if (bs.DataLength == 0)
    return MFX_ERR_MORE_DATA;
  if (bs.Data == nullptr)
    return MFX_ERR_NULL_PTR;
  if (uint64_t{bs.DataOffset} + bs.DataLength > bs.MaxLength)
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  std::span<const uint8_t> const bytes(bs.Data + bs.DataOffset, bs.DataLength);
  auto const units = split_annexb(bytes);
  const nal_unit_t* header = nullptr;
  sps_t sps;
  for (auto const& nal : units) {
    if (header == nullptr && nal.type() == NAL_SPS && parse_sps(nal.bytes_, sps)) {
      header = &nal;
      continue;
    }
    if (header == nullptr || nal.type() != NAL_PPS)
      continue;
    // The sequence header and the picture header are there: the bytes before
    // them are skipped, and they stay for the decoder.
    bs.DataOffset += static_cast<mfxU32>(header->start_code_offset_);
    bs.DataLength -= static_cast<mfxU32>(header->start_code_offset_);
    // Of several sets, the pictures are those of the sequence that the first
    // slice activates, when it is there.
    activated_sequence(units, sps);
    if (!sps_supported(sps))
      return MFX_ERR_UNSUPPORTED;
    fill_frame_info(sps, par.mfx.FrameInfo);
    if (auto* signal = find_ext<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO))
      fill_signal_info(sps, *signal);
    par.mfx.CodecProfile = codec_profile(sps);
    par.mfx.CodecLevel = codec_level(sps);
    par.mfx.MaxDecFrameBuffering = static_cast<mfxU16>(sps.max_dec_frame_buffering_);
    return MFX_ERR_NONE;
  }
  // Keep what may be the start of a header that is still arriving: the
  // sequence header found, a sequence header that the end of the buffer may
  // have cut off, or what may begin a start code.
  size_t keep = std::min<size_t>(bytes.size(), 3);
  if (header != nullptr)
    keep = bytes.size() - header->start_code_offset_;
  else if (!units.empty() && units.back().type() == NAL_SPS)
    keep = bytes.size() - units.back().start_code_offset_;
  bs.DataOffset += static_cast<mfxU32>(bytes.size() - keep);
  bs.DataLength = static_cast<mfxU32>(keep);
  return MFX_ERR_MORE_DATA;
}

mfxStatus decode_query_io_surf(const mfxVideoParam& par, mfxFrameAllocRequest& request) {
  mfxVideoParam checked = par;
  if (decode_query(&par, checked) < MFX_ERR_NONE ||
      par.IOPattern != MFX_IOPATTERN_OUT_SYSTEM_MEMORY || !nv12_info_ok(par.mfx.FrameInfo))
    return MFX_ERR_INVALID_VIDEO_PARAM;
  // Decoded pictures are held inside the codec; a surface is written only
  // when a picture is handed out.
  request = one_surface(par.mfx.FrameInfo, MFX_MEMTYPE_FROM_DECODE);
  return MFX_ERR_NONE;
}

mfxStatus create_decoder(const mfxVideoParam& par, std::unique_ptr<decoder_t>& decoder) {
  mfxVideoParam checked = par;
  if (decode_query(&par, checked) < MFX_ERR_NONE ||
      par.IOPattern != MFX_IOPATTERN_OUT_SYSTEM_MEMORY || !nv12_info_ok(par.mfx.FrameInfo))
    return MFX_ERR_INVALID_VIDEO_PARAM;
  static std::once_flag routed;
  std::call_once(routed, [] { av_log_set_callback(on_codec_message); });
  auto d = std::make_unique<avc_decoder_t>(par);
  mfxStatus const st = d->open();
  if (st != MFX_ERR_NONE)
    return st;
  decoder = std::move(d);
  return MFX_ERR_NONE;
}

}  // namespace mfxsw
