#include "audio_decoder_aac.hpp"

#include "aac_util.hpp"
#include "mp4_error.hpp"
#include "mp4_sample_stream.hpp"
#include "transcode/edit_windows.hpp"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvex::audio {

// The texts of the library's own header (aacdecoder_lib.h), for log lines.
char const* aac_decoder_error_string(int error) {
  switch (error) {
    case 0x0000: return "No error occurred. Output buffer is valid and error free.";
    case 0x0002: return "Heap returned NULL pointer. Output buffer is invalid.";
    case 0x0005:
      return "Error condition is of unknown reason, or from a another module. Output buffer is invalid.";
    case 0x1001:
      return "The transport decoder had synchronization problems. Do not exit decoding. Just feed new "
             "bitstream data.";
    case 0x1002: return "The input buffer ran out of bits.";
    case 0x2001: return "The handle passed to the function call was invalid (NULL).";
    case 0x2002: return "The AOT found in the configuration is not supported.";
    case 0x2003: return "The bitstream format is not supported.";
    case 0x2004: return "The error resilience tool format is not supported.";
    case 0x2005: return "The error protection format is not supported.";
    case 0x2006: return "More than one layer for AAC scalable is not supported.";
    case 0x2007: return "The channel configuration (either number or arrangement) is not supported.";
    case 0x2008: return "The sample rate specified in the configuration is not supported.";
    case 0x2009: return "The SBR configuration is not supported.";
    case 0x200A:
      return "The parameter could not be set. Either the value was out of range or the parameter does not "
             "exist.";
    case 0x200B:
      return "The decoder needs to be restarted, since the required configuration change cannot be "
             "performed.";
    case 0x200C: return "The provided output buffer is too small.";
    case 0x4001: return "The transport decoder encountered an unexpected error.";
    case 0x4002: return "Error while parsing the bitstream. Most probably it is corrupted, or the system crashed.";
    case 0x4003:
      return "Error while parsing the extension payload of the bitstream. The extension payload type found "
             "is not supported.";
    case 0x4004:
      return "The parsed bitstream value is out of range. Most probably the bitstream is corrupt, or the "
             "system crashed.";
    case 0x4005: return "The embedded CRC did not match.";
    case 0x4006:
      return "An invalid codebook was signaled. Most probably the bitstream is corrupt, or the system "
             "crashed.";
    case 0x4007:
      return "Predictor found, but not supported in the AAC Low Complexity profile. Most probably the "
             "bitstream is corrupt, or has a wrong format.";
    case 0x4008:
      return "A CCE element was found which is not supported. Most probably the bitstream is corrupt, or "
             "has a wrong format.";
    case 0x4009:
      return "A LFE element was found which is not supported. Most probably the bitstream is corrupt, or "
             "has a wrong format.";
    case 0x400A:
      return "Gain control data found but not supported. Most probably the bitstream is corrupt, or has a "
             "wrong format.";
    case 0x400B: return "SBA found, but currently not supported in the BSAC profile.";
    case 0x400C:
      return "Error while reading TNS data. Most probably the bitstream is corrupt or the system crashed.";
    case 0x400D: return "Error while decoding error resilient data.";
    case 0x8001: return "Non severe error concerning the ancillary data handling.";
    case 0x8002: return "The registered ancillary data buffer is too small to receive the parsed data.";
    case 0x8003: return "More than the allowed number of ancillary data elements should be written to buffer.";
    case 0x1000: case 0x1FFF: case 0x2000: case 0x2FFF:
    case 0x4000: case 0x4FFF: case 0x8000: case 0x8FFF:
      return "";
    default: return "Unkown Error";
  }
}

void check_aac_decoder_config(std::vector<uint8_t> const& bytes) {
  struct refusal_t {
    orvex_error_t code;
    std::string text;
  };
  auto const damaged = [](std::string const& why) {
    throw refusal_t{ORVEX_415, "audio_decoder_aac: the AudioSpecificConfig is damaged: " + why};
  };
  auto const unsupported = [](std::string const& why) {
    throw refusal_t{ORVEX_NOT_IMPLEMENTED,
                    "audio_decoder_aac: " + why + " is not decoded (AAC LC, HE-AAC and HE-AACv2 only)"};
  };
  try {
    if (bytes.empty()) damaged("it is empty");
    bitstream_t is(bytes.data(), bytes.data() + bytes.size());
    auto const object_type = [&] {
      uint32_t const type = is.read_bits(5);
      return type == 31 ? 32 + is.read_bits(6) : type;
    };
    auto const frequency = [&] {
      uint32_t const index = is.read_bits(4);
      if (index == 13 || index == 14) damaged("sampling frequency index " + std::to_string(index) + " is reserved");
      if (index == 15 && is.read_bits(24) == 0) damaged("its explicit sampling frequency is 0");
    };
    auto const check_type = [&](uint32_t type) {
      // 0, 18 and those past 45 are reserved; 31 is the escape itself.
      if (type == 0 || type == 18 || type == 31 || type > 45)
        damaged("audio object type " + std::to_string(type) + " is reserved");
      if (type != 2) unsupported("audio object type " + std::to_string(type));
    };
    uint32_t type = object_type();
    frequency();
    uint32_t const channels = is.read_bits(4);
    if (type == 5 || type == 29) {  // SBR (and PS) signalled first, the core after
      frequency();
      type = object_type();
    }
    check_type(type);
    if ((channels >= 8 && channels <= 10) || channels == 15)
      damaged("channel configuration " + std::to_string(channels) + " is reserved");
    if (channels == 13) unsupported("channel configuration 13 (22.2)");
    is.read_bits(1);  // frameLengthFlag
    if (is.read_bits(1) == 1) is.read_bits(14);  // coreCoderDelay
    is.read_bits(1);  // extensionFlag
    if (channels == 0) {
      // The channels are given by a program config element, which must be
      // there whole and name at least one channel.
      is.read_bits(4 + 2 + 4);  // element_instance_tag, object_type, sampling_frequency_index
      uint32_t const front = is.read_bits(4), side = is.read_bits(4), back = is.read_bits(4);
      uint32_t const lfe = is.read_bits(2), assoc = is.read_bits(3), cc = is.read_bits(4);
      for (int mixdown = 0; mixdown != 2; ++mixdown)
        if (is.read_bits(1) == 1) is.read_bits(4);
      if (is.read_bits(1) == 1) is.read_bits(3);
      for (uint32_t i = 0; i != front + side + back; ++i) is.read_bits(5);
      for (uint32_t i = 0; i != lfe + assoc; ++i) is.read_bits(4);
      for (uint32_t i = 0; i != cc; ++i) is.read_bits(5);
      is.index_ = (is.index_ + 7) & ~7u;
      uint32_t const comment = is.read_bits(8);
      for (uint32_t i = 0; i != comment; ++i) is.read_bits(8);
      if (front + side + back + lfe == 0) damaged("its program config element names no channel");
    }
  } catch (refusal_t const& refusal) {
    throw exception(refusal.code, refusal.text);
  } catch (exception const&) {  // the bits ran out
    throw exception(ORVEX_415, "audio_decoder_aac: the AudioSpecificConfig is damaged: it ends inside its fields (" +
                                   std::to_string(bytes.size()) + " bytes)");
  }
}

namespace {

void check_result(AAC_DECODER_ERROR result) {
  if (result != AAC_DEC_OK) [[unlikely]]
    throw exception(ORVEX_FDK_AAC_ERROR, aac_decoder_error_string(result));
}

struct libfdk_aac_t {
  explicit libfdk_aac_t(dynamic_library_t library)
      : library_(std::move(library)),
        aacDecoder_GetLibInfo(library_.get<decltype(&::aacDecoder_GetLibInfo)>("aacDecoder_GetLibInfo")),
        aacDecoder_Open(library_.get<decltype(&::aacDecoder_Open)>("aacDecoder_Open")),
        aacDecoder_GetStreamInfo(
            library_.get<decltype(&::aacDecoder_GetStreamInfo)>("aacDecoder_GetStreamInfo")),
        aacDecoder_Close(library_.get<decltype(&::aacDecoder_Close)>("aacDecoder_Close")),
        aacDecoder_ConfigRaw(library_.get<decltype(&::aacDecoder_ConfigRaw)>("aacDecoder_ConfigRaw")),
        aacDecoder_DecodeFrame(library_.get<decltype(&::aacDecoder_DecodeFrame)>("aacDecoder_DecodeFrame")),
        aacDecoder_Fill(library_.get<decltype(&::aacDecoder_Fill)>("aacDecoder_Fill")),
        aacDecoder_SetParam(library_.get<decltype(&::aacDecoder_SetParam)>("aacDecoder_SetParam")) {}

  dynamic_library_t library_;
  decltype(&::aacDecoder_GetLibInfo) aacDecoder_GetLibInfo;
  decltype(&::aacDecoder_Open) aacDecoder_Open;
  decltype(&::aacDecoder_GetStreamInfo) aacDecoder_GetStreamInfo;
  decltype(&::aacDecoder_Close) aacDecoder_Close;
  decltype(&::aacDecoder_ConfigRaw) aacDecoder_ConfigRaw;
  decltype(&::aacDecoder_DecodeFrame) aacDecoder_DecodeFrame;
  decltype(&::aacDecoder_Fill) aacDecoder_Fill;
  decltype(&::aacDecoder_SetParam) aacDecoder_SetParam;
};

// Closes the decoder through the table, before the table (and with it the
// library) goes, also when construction fails half-way.
struct decoder_closer_t {
  decltype(&::aacDecoder_Close) close;
  void operator()(AAC_DECODER_INSTANCE* handle) const { close(handle); }
};

class aac_decoder_t final : public filter_t {
public:
  aac_decoder_t(session_t session, sample_source_ptr_t source, uint32_t channels);
  ~aac_decoder_t() override;

  buffer_t operator()() override;

private:
  void decode_sample(buffer_t& output);
  void present_edits(INT sample_rate);
  mp4_process_context_t& context() const { return session_->context_; }

  session_t session_;
  sample_stream_t stream_;
  std::unique_ptr<libfdk_aac_t> libfdk_aac_;
  std::unique_ptr<AAC_DECODER_INSTANCE, decoder_closer_t> handle_;
  uint32_t channels_;
  bool first_frame_decoded_ = false;
  bool flushed_ = false;
  uint64_t concealed_ = 0;  // frames that did not decode
  uint32_t output_delay_ = 0;  // frames the library holds back
  // What the edit list presents, in decoded frames from the track's first
  // (edit_windows; without an edit list, all). Known with the first frame:
  // the track's timescale need not be the rate the library decodes at.
  std::vector<edit_window_t> windows_;
  std::size_t window_ = 0;  // the first not yet passed
  // The track's frame that the next decoded frame is, once the library's
  // delay is known (its delay frames come before frame 0).
  uint64_t position_ = 0;
  uint64_t delay_left_ = 0;
  uint32_t sample_rate_ = 0;  // of the decoded frames
  bool judged_ = false;       // the edits against the media's end
};

aac_decoder_t::aac_decoder_t(session_t session, sample_source_ptr_t source, uint32_t channels)
    : session_(std::move(session)), stream_(std::move(source)), channels_(channels) {
  trak_t const& trak = stream_.trak_;
  auto const* entry = dynamic_cast<audio_sample_entry_t const*>(trak.mdia_.minf_.stbl_.stsd_[1].get());
  ORVEX_CHECK(entry != nullptr);
  std::vector<uint8_t> const& config_bytes = entry->codec_private_data_;
  check_aac_decoder_config(config_bytes);
  libfdk_aac_ = std::make_unique<libfdk_aac_t>(dynamic_library_t(fdk_aac_library_name));

  std::array<LIB_INFO, FDK_MODULE_LAST> infos{};
  FDKinitLibInfo(infos.data());
  if (libfdk_aac_->aacDecoder_GetLibInfo(infos.data()) != 0)
    throw exception(ORVEX_FDK_AAC_ERROR, "aacDecoder_GetLibInfo()");
  if (context().verbose_ >= 3) {
    std::vector<std::pair<std::string, std::string>> versions;
    for (LIB_INFO const& info : infos)
      if (info.title != nullptr) versions.emplace_back(info.title, info.versionStr);
    log_info(context(), library_versions_line("audio_decoder_aac", versions));
  }

  handle_ = {libfdk_aac_->aacDecoder_Open(TT_MP4_RAW, 1), {libfdk_aac_->aacDecoder_Close}};
  ORVEX_CHECK(handle_);
  libfdk_aac_->aacDecoder_SetParam(handle_.get(), AAC_CONCEAL_METHOD, 1);

  ORVEX_CHECK(config_bytes.size() <= std::numeric_limits<UINT>::max());
  UCHAR* buffers[1] = {const_cast<UCHAR*>(config_bytes.data())};
  UINT lengths[1] = {static_cast<UINT>(config_bytes.size())};
  AAC_DECODER_ERROR const configured = libfdk_aac_->aacDecoder_ConfigRaw(handle_.get(), buffers, lengths);
  if (configured != AAC_DEC_OK) {
    // Past our check the library refuses what it does not support (501)
    // or cannot read (415): either way the track's, never the server's.
    bool const unsupported = configured >= AAC_DEC_UNSUPPORTED_AOT && configured <= AAC_DEC_UNSUPPORTED_SBA;
    throw exception(unsupported ? ORVEX_NOT_IMPLEMENTED : ORVEX_415,
                    std::string("audio_decoder_aac: the AudioSpecificConfig is refused by the decoder: ") +
                        aac_decoder_error_string(configured));
  }

  audio_specific_config_t config = get_audio_specific_config(config_bytes);
  uint32_t natural = config.ps_present_flag_ == 1 ? 2 : config.get_channel_count();
  if (channels_ > natural)
    check_result(libfdk_aac_->aacDecoder_SetParam(handle_.get(), AAC_PCM_MIN_OUTPUT_CHANNELS, static_cast<INT>(channels_)));
  else if (channels_ < natural)
    check_result(libfdk_aac_->aacDecoder_SetParam(handle_.get(), AAC_PCM_MAX_OUTPUT_CHANNELS, static_cast<INT>(channels_)));
}

aac_decoder_t::~aac_decoder_t() {
  if (concealed_ > 1 && context().verbose_ >= 1)
    log_warning(context(), "audio_decoder_aac: " + std::to_string(concealed_) + " frames concealed in all");
}

// The edit list in decoded frames: its times are in the track's timescale.
void aac_decoder_t::present_edits(INT sample_rate) {
  ORVEX_CHECK(sample_rate > 0);
  sample_rate_ = static_cast<uint32_t>(sample_rate);
  windows_ = edit_windows(stream_.trak_.edts_, 0, stream_.trak_.mdia_.mdhd_.timescale_, sample_rate_);
  if (windows_.empty()) windows_.push_back({0, UINT64_MAX, 0});
}

// Hands the current frame to the library and decodes it into output; a
// frame that does not decode is concealed.
void aac_decoder_t::decode_sample(buffer_t& output) {
  uint64_t const dts = stream_.dts_;
  buckets_t* data = stream_.current_sample().data_.get();
  uint64_t size = buckets_size(data);
  ORVEX_CHECK(size <= std::numeric_limits<UINT>::max());
  UCHAR* buffers[1] = {const_cast<UCHAR*>(size != 0 ? buckets_flatten(data) : nullptr)};
  UINT sizes[1] = {static_cast<UINT>(size)};
  UINT len = sizes[0];
  AAC_DECODER_ERROR result = libfdk_aac_->aacDecoder_Fill(handle_.get(), buffers, sizes, &len);
  // A frame larger than the library's buffer is no AAC frame.
  if (result == AAC_DEC_OK && len != 0) result = AAC_DEC_PARSE_ERROR;
  if (result == AAC_DEC_OK)
    result = libfdk_aac_->aacDecoder_DecodeFrame(handle_.get(), output.end(), static_cast<INT>(output.room()), 0);
  if (result == AAC_DEC_OK) return;
  std::string const what = "the frame at decode time " + std::to_string(dts) + " (timescale " +
                           std::to_string(stream_.trak_.mdia_.mdhd_.timescale_) + "), " + std::to_string(size) +
                           " bytes, does not decode: " + aac_decoder_error_string(result);
  // Without a frame decoded before it the library has nothing to conceal
  // from: the configuration does not fit the stream, or its start is damaged.
  if (!first_frame_decoded_) throw exception(ORVEX_415, "audio_decoder_aac: " + what);
  if (concealed_++ == 0 && context().verbose_ >= 1)
    log_warning(context(), "audio_decoder_aac: " + what + "; concealed");
  if (IS_OUTPUT_VALID(result)) return;  // the library concealed it while decoding
  libfdk_aac_->aacDecoder_SetParam(handle_.get(), AAC_TPDEC_CLEAR_BUFFER, 1);
  result = libfdk_aac_->aacDecoder_DecodeFrame(handle_.get(), output.end(), static_cast<INT>(output.room()),
                                               AACDEC_CONCEAL);
  if (IS_OUTPUT_VALID(result)) return;
  // No substitute from the library: a frame of silence keeps the duration.
  CStreamInfo const* info = libfdk_aac_->aacDecoder_GetStreamInfo(handle_.get());
  ORVEX_CHECK(info != nullptr);
  ORVEX_CHECK(info->frameSize >= 0 && uint64_t(info->frameSize) * channels_ <= output.room());
  std::fill_n(output.end(), std::size_t(info->frameSize) * channels_, int16_t{0});
}

buffer_t aac_decoder_t::operator()() {
  buffer_t output(channels_);
  while (output.num_samples_ == 0) {
    // Past the last edit nothing more is presented.
    if (first_frame_decoded_ && window_ == windows_.size()) return output;
    if (stream_.at_end()) {
      // Every unit was decoded whole; what the library still holds back
      // (its output delay) comes out with one flush. Then the media's end
      // is known, and edits past it show nothing.
      if (flushed_ && !judged_) {
        judged_ = true;
        check_edits_reach_media(context(), windows_, position_, sample_rate_);
      }
      if (flushed_ || !first_frame_decoded_) return output;
      flushed_ = true;
      check_result(libfdk_aac_->aacDecoder_DecodeFrame(handle_.get(), output.end(), static_cast<INT>(output.room()),
                                                       AACDEC_FLUSH));
    } else {
      decode_sample(output);
      stream_.bump_sample();
    }
    CStreamInfo const* info = libfdk_aac_->aacDecoder_GetStreamInfo(handle_.get());
    ORVEX_CHECK(info != nullptr);
    // Every buffer of the chain is labelled with its channel count.
    ORVEX_CHECK(info->numChannels == static_cast<INT>(channels_));
    ORVEX_CHECK(info->frameSize >= 0 && static_cast<uint32_t>(info->frameSize) <= buffer_t::capacity);
    uint32_t frames = static_cast<uint32_t>(info->frameSize);
    if (flushed_) frames = std::min(frames, output_delay_);
    output.num_samples_ += frames;
    if (!first_frame_decoded_) {
      output_delay_ = info->outputDelay;
      delay_left_ = info->outputDelay;
      first_frame_decoded_ = true;
      present_edits(info->sampleRate);
    }
    // The library's delay first, then the frames outside the edits; what
    // the edits present moves to the buffer's front. One pass: an edit
    // that goes back shows only what is ahead of it.
    uint32_t const delay = static_cast<uint32_t>(std::min<uint64_t>(frames, delay_left_));
    delay_left_ -= delay;
    uint64_t const first = position_;
    uint64_t const last = first + (frames - delay);
    position_ = last;
    uint32_t kept = 0;
    while (window_ != windows_.size()) {
      uint64_t const begin = windows_[window_].begin_;
      uint64_t const end = windows_[window_].end_;
      uint64_t const from = std::max(begin, first);
      uint64_t const to = std::min(end, last);
      if (from < to) {
        std::memmove(output.data() + std::size_t(kept) * channels_,
                     output.data() + std::size_t(delay + (from - first)) * channels_,
                     std::size_t(to - from) * channels_ * sizeof(int16_t));
        kept += static_cast<uint32_t>(to - from);
      }
      if (end > last) break;
      ++window_;
    }
    if (kept != frames && context().verbose_ >= 3)
      log_info(context(), "audio_decoder_aac: discarding " + std::to_string(frames - kept) + " samples");
    output.num_samples_ = kept;
  }
  if (output.num_samples_ != 1024 && context().verbose_ >= 4)
    log_debug(context(), "audio_decoder_aac: output " + std::to_string(output.num_samples_) + " samples");
  return output;
}

}  // namespace

filter_ptr_t make_aac_decoder(session_t session, sample_source_ptr_t source, uint32_t channels) {
  return std::make_unique<aac_decoder_t>(std::move(session), std::move(source), channels);
}

}  // namespace orvex::audio
