#include "audio_decoder_aac.hpp"

#include "aac_util.hpp"
#include "mp4_error.hpp"
#include "mp4_sample_stream.hpp"
#include "mp4_time.hpp"
#include "transcode/edit_windows.hpp"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <array>
#include <cstring>
#include <deque>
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

namespace {

// What a result of the library says of the media, in words of our own for
// refusals and warnings: the library's sentences speak of itself ("Output
// buffer is invalid", "or the system crashed").
std::string result_words(AAC_DECODER_ERROR result) {
  switch (result) {
    case AAC_DEC_TRANSPORT_SYNC_ERROR:
    case AAC_DEC_NOT_ENOUGH_BITS: return "it ends before its frame does";
    case AAC_DEC_UNSUPPORTED_AOT: return "its audio object type is not decoded";
    case AAC_DEC_UNSUPPORTED_FORMAT: return "its bitstream format is not decoded";
    case AAC_DEC_UNSUPPORTED_ER_FORMAT: return "its error resilience tools are not decoded";
    case AAC_DEC_UNSUPPORTED_EPCONFIG: return "its error protection is not decoded";
    case AAC_DEC_UNSUPPORTED_MULTILAYER: return "its scalable layers are not decoded";
    case AAC_DEC_UNSUPPORTED_CHANNELCONFIG: return "its channel layout is not decoded";
    case AAC_DEC_UNSUPPORTED_SAMPLINGRATE: return "its sampling rate is not decoded";
    case AAC_DEC_INVALID_SBR_CONFIG: return "its SBR configuration is not decoded";
    case AAC_DEC_NEED_TO_RESTART: return "its configuration changes within the track";
    case AAC_DEC_TRANSPORT_ERROR: return "its framing is damaged";
    case AAC_DEC_PARSE_ERROR: return "its bitstream is damaged";
    case AAC_DEC_UNSUPPORTED_EXTENSION_PAYLOAD: return "it carries an extension payload of an unknown type";
    case AAC_DEC_DECODE_FRAME_ERROR: return "a value in it is out of range";
    case AAC_DEC_CRC_ERROR: return "its CRC does not match";
    case AAC_DEC_INVALID_CODE_BOOK: return "it names an invalid codebook";
    case AAC_DEC_UNSUPPORTED_PREDICTION: return "it uses prediction, which AAC LC has not";
    case AAC_DEC_UNSUPPORTED_CCE: return "it carries a coupling channel element";
    case AAC_DEC_UNSUPPORTED_LFE: return "it carries an LFE element where none is decoded";
    case AAC_DEC_UNSUPPORTED_GAIN_CONTROL_DATA: return "it carries gain control data";
    case AAC_DEC_UNSUPPORTED_SBA: return "it uses BSAC";
    case AAC_DEC_TNS_READ_ERROR: return "its TNS data is damaged";
    case AAC_DEC_RVLC_ERROR: return "its error resilient data is damaged";
    default: {
      char code[8];
      std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(result) & 0xFFFF);
      return std::string("its elements do not match its configuration (fdk-aac result 0x") + code + ")";
    }
  }
}

[[noreturn]] void refuse_config(orvex_error_t code, std::string const& text) {
  throw exception(code, "audio_decoder_aac: " + text);
}

}  // namespace

std::string long_run_refusal(uint64_t samples, uint64_t dts, uint32_t timescale, bool charged) {
  return "audio_decoder_aac: " + std::to_string(samples) + " samples in a row from decode time " +
         std::to_string(dts) + " (timescale " + std::to_string(timescale) + ") do not decode, more than " +
         std::to_string(conceal_bound_seconds) + " s of the track" +
         (charged ? " at a frame or more for each the decoder tried" : "") + ": too long a run to conceal";
}

aac_decoder_setup_t aac_decoder_setup(std::vector<uint8_t> const& bytes, uint32_t channels) {
  auto const damaged = [](std::string const& why) {
    refuse_config(ORVEX_415, "the AudioSpecificConfig is damaged: " + why);
  };
  auto const unsupported = [](std::string const& what) {
    refuse_config(ORVEX_NOT_IMPLEMENTED, what + " is not decoded (AAC LC, HE-AAC and HE-AACv2 only)");
  };
  if (bytes.empty()) damaged("it is empty");
  aac_decoder_setup_t setup;
  try {
    setup.config_ = get_audio_specific_config(bytes);
  } catch (exception const&) {
    damaged("it ends inside its fields (" + std::to_string(bytes.size()) + " bytes)");
  }
  audio_specific_config_t const& config = setup.config_;
  if (std::string const why = aac_config_damage(config); !why.empty()) damaged(why);
  if (config.audio_object_type_ != 2) unsupported("audio object type " + std::to_string(config.audio_object_type_));
  if (config.channel_configuration_ == 13) unsupported("channel configuration 13 (22.2)");
  // The library decodes such frames, but a stream of 1024-sample frames
  // that says 960 would come out short without a word.
  if (config.frame_length_flag_ == 1)
    refuse_config(ORVEX_NOT_IMPLEMENTED, "960-sample frames (frameLengthFlag 1) are not decoded");

  // What the library offers: a mix down to 1, 2 or 6 channels, an extension
  // to 2 (from mono), 6 or 8, neither past 8 coded channels. Left alone it
  // mixes more than 6 channels down to 6: 8 keeps them. It fails on every
  // frame of a layout a program config element names when asked to mix it
  // down: such a layout is mixed to mono or stereo here, after the library.
  uint32_t const coded = config.ps_present_flag_ == 1 ? 2 : config.get_coded_channel_count();
  setup.coded_channels_ = coded;
  int const unmixed = coded > 6 && coded <= 8 ? 8 : -1;
  if (channels == coded) {
    setup.max_output_channels_ = unmixed;
    return setup;
  }
  if (coded <= 8 && channels < coded && config.has_program_config_ && (channels == 1 || channels == 2)) {
    setup.own_mix_ = true;
    setup.max_output_channels_ = unmixed;
    return setup;
  }
  if (coded <= 8 && channels < coded && !config.has_program_config_ &&
      (channels == 1 || channels == 2 || channels == 6)) {
    setup.max_output_channels_ = static_cast<int>(channels);
    return setup;
  }
  if (coded <= 8 && channels > coded && (channels == 2 || channels == 6 || channels == 8)) {
    setup.min_output_channels_ = static_cast<int>(channels);
    return setup;
  }
  refuse_config(ORVEX_NOT_IMPLEMENTED,
                config.describe_layout() + " (" + std::to_string(coded) + " channels) is not mixed to " +
                    std::to_string(channels) +
                    " channels (fdk-aac mixes down to 1, 2 or 6 channels and out to 2, 6 or 8; a layout a "
                    "program config element names is mixed down to 1 or 2)");
}

namespace {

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
  // What one input sample gave: nothing (before the first frame that
  // decodes); the library's decoded frames at the output's end; its frames
  // of a sample that does not decode, to be replaced by that sample's
  // silence; or silence alone (gap_frames_ of it, for the last two).
  enum class took_t { nothing, library, replaced, silence };
  took_t decode_sample(buffer_t& output);
  uint32_t library_frames(buffer_t& output);
  uint32_t flush(buffer_t& output, uint32_t gathered = 0);
  uint64_t sample_frames(uint64_t dts, uint32_t duration) const;
  void conceal(uint64_t dts, uint64_t frames, uint64_t charged);
  void dropout(uint64_t dts, uint32_t duration, uint32_t frames);
  void add_gap(uint64_t silence, uint64_t drop);
  void silence_held();
  void route(buffer_t& output, uint32_t frames);
  void present(buffer_t& output, uint32_t frames, bool from_library);
  void prepare_mix(CStreamInfo const& info);
  void mix(int16_t* samples, uint32_t frames) const;
  [[noreturn]] void refuse_mix(std::string const& why) const;
  void present_edits(INT sample_rate);
  mp4_process_context_t& context() const { return session_->context_; }

  session_t session_;
  sample_stream_t stream_;
  std::unique_ptr<libfdk_aac_t> libfdk_aac_;
  std::unique_ptr<AAC_DECODER_INSTANCE, decoder_closer_t> handle_;
  uint32_t channels_;
  aac_decoder_setup_t setup_;
  // For a mix made here: each decoded channel's gain to the left and the
  // right, and the sums they are normalised by.
  std::vector<std::array<float, 2>> gains_;
  std::array<float, 2> gain_sums_{};
  bool first_frame_decoded_ = false;
  uint32_t frame_size_ = 0;  // of the library's frames, known with the first
  // Concealment of samples that do not decode, in decoded frames: the
  // current run of such samples (from the decode time of its first), and
  // all of it against all that decoded. A sample the library was given
  // counts at least one frame: its cost is a frame's work, however short
  // it says it is.
  uint64_t run_frames_ = 0;       // counted
  uint64_t run_real_frames_ = 0;  // as long as the samples last
  uint64_t run_samples_ = 0;
  uint64_t run_dts_ = 0;
  uint64_t concealed_frames_ = 0;
  uint64_t decoded_frames_ = 0;
  uint64_t gap_frames_ = 0;  // of the sample just taken, for took_t
  // Silence given for dropouts (a sample lasting past its frame), within
  // what concealment leaves of the same allowance; past it they close up,
  // said once.
  uint64_t dropout_frames_ = 0;
  bool dropout_cut_ = false;
  // The library was given a sample that does not decode: the next is
  // decoded from a clean state (AACDEC_CLRHIST), as a track's first frame.
  bool restart_ = false;
  // The frames carry SBR, whose part of the library's delay its next frame
  // still shapes (known with the first frame).
  bool sbr_ = false;
  // The library gives each frame back output_delay_ frames late. Silence
  // for samples that do not decode goes where they are on that time line:
  // at the library's output frame `at` (counted from its first, 0, delay
  // included), `silence` frames go in, and the `drop` frames it made of
  // such samples are left out. A gap's silence waits until its run of
  // samples ends, so that a run judged too long leaves nothing of itself.
  struct gap_t {
    uint64_t at;
    uint64_t silence;
    uint64_t drop;
  };
  std::deque<gap_t> gaps_;
  bool gap_open_ = false;     // the last gap's run goes on
  uint64_t library_in_ = 0;   // frames the library has made
  uint64_t library_out_ = 0;  // of them, handed on or left out
  std::vector<int16_t> held_;  // made, behind a gap not yet handed out
  // Frames before the first that decodes: dropped, the track plays from
  // the first that does.
  uint64_t undecoded_start_ = 0;
  std::string first_failure_;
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
  setup_ = aac_decoder_setup(config_bytes, channels_);
  // Until the first frame says what the library makes, samples that do not
  // decode are measured in frames of the core's rate.
  sample_rate_ = setup_.config_.sampling_frequency_;
  frame_size_ = 1024;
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
  // Spectral muting: the library's frame for a sample that does not decode
  // is what it holds of the sound before (its limiter's delay) followed by
  // that sound's fade-out, nothing of its own.
  libfdk_aac_->aacDecoder_SetParam(handle_.get(), AAC_CONCEAL_METHOD, 0);

  ORVEX_CHECK(config_bytes.size() <= std::numeric_limits<UINT>::max());
  UCHAR* buffers[1] = {const_cast<UCHAR*>(config_bytes.data())};
  UINT lengths[1] = {static_cast<UINT>(config_bytes.size())};
  AAC_DECODER_ERROR const configured = libfdk_aac_->aacDecoder_ConfigRaw(handle_.get(), buffers, lengths);
  if (configured != AAC_DEC_OK) {
    // Past our check the library refuses what it does not support (501)
    // or cannot read (415): either way the track's, never the server's.
    bool const unsupported = configured >= AAC_DEC_UNSUPPORTED_AOT && configured <= AAC_DEC_UNSUPPORTED_SBA;
    throw exception(unsupported ? ORVEX_NOT_IMPLEMENTED : ORVEX_415,
                    "audio_decoder_aac: fdk-aac does not take the AudioSpecificConfig: " + result_words(configured));
  }

  // Only the values the policy chose, each one the library takes.
  for (auto const& [param, value] : {std::pair{AAC_PCM_MAX_OUTPUT_CHANNELS, setup_.max_output_channels_},
                                    std::pair{AAC_PCM_MIN_OUTPUT_CHANNELS, setup_.min_output_channels_}}) {
    if (value < 0) continue;
    AAC_DECODER_ERROR const result = libfdk_aac_->aacDecoder_SetParam(handle_.get(), param, value);
    if (result != AAC_DEC_OK) refuse_mix("fdk-aac does not take " + std::to_string(value) + " output channels for it");
  }
}

void aac_decoder_t::refuse_mix(std::string const& why) const {
  throw exception(ORVEX_NOT_IMPLEMENTED, "audio_decoder_aac: " + setup_.config_.describe_layout() + " (" +
                                             std::to_string(setup_.coded_channels_) + " channels) is not mixed to " +
                                             std::to_string(channels_) + " channels: " + why);
}

// What is left out is said whatever the verbosity: the server's own level
// decides whether the line is written.
aac_decoder_t::~aac_decoder_t() {
  if (concealed_ > 1)
    log_warning(context(), "audio_decoder_aac: " + std::to_string(concealed_) + " frames concealed in all");
}

// A channel goes to the left or the right by its index among those of its
// kind (front, side, back): a centre (index 0 of an odd count) to both at
// -3 dB, the sides at -3 dB; LFE and channels of no kind are left out. Each
// output is normalised by the sum of its gains, so that nothing clips.
void aac_decoder_t::prepare_mix(CStreamInfo const& info) {
  ORVEX_CHECK(info.pChannelType != nullptr && info.pChannelIndices != nullptr);
  uint32_t const n = static_cast<uint32_t>(info.numChannels);
  std::array<uint32_t, 256> of_kind{};
  for (uint32_t c = 0; c != n; ++c) ++of_kind[info.pChannelType[c] & 0xFF];
  gains_.assign(n, {0.0f, 0.0f});
  gain_sums_ = {0.0f, 0.0f};
  for (uint32_t c = 0; c != n; ++c) {
    AUDIO_CHANNEL_TYPE const kind = info.pChannelType[c];
    if (kind == ACT_NONE || kind == ACT_LFE) continue;
    float const level = (kind & 0x0F) == ACT_FRONT ? 1.0f : 0.7071f;
    uint32_t const count = of_kind[kind & 0xFF];
    uint32_t const index = info.pChannelIndices[c];
    bool const centre = count % 2 == 1 && index == 0;
    uint32_t const side = (index - count % 2) % 2;  // 0 left, 1 right
    if (centre)
      gains_[c] = {0.7071f * level, 0.7071f * level};
    else
      gains_[c][side] = level;
    gain_sums_[0] += gains_[c][0];
    gain_sums_[1] += gains_[c][1];
  }
  // A side no channel reaches takes the other's.
  for (int side : {0, 1})
    if (gain_sums_[side] == 0.0f) {
      for (auto& g : gains_) g[side] = g[1 - side];
      gain_sums_[side] = gain_sums_[1 - side];
    }
  if (gain_sums_[0] == 0.0f) refuse_mix("no channel of the layout is mixed");
}

// In place: a frame of the mix is never longer than the frame it is made of.
void aac_decoder_t::mix(int16_t* samples, uint32_t frames) const {
  std::size_t const n = gains_.size();
  for (uint32_t f = 0; f != frames; ++f) {
    int16_t const* in = samples + std::size_t(f) * n;
    float left = 0, right = 0;
    for (std::size_t c = 0; c != n; ++c) {
      left += gains_[c][0] * in[c];
      right += gains_[c][1] * in[c];
    }
    left /= gain_sums_[0];
    right /= gain_sums_[1];
    auto const sample = [](float v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); };
    if (channels_ == 2) {
      samples[2 * std::size_t(f)] = sample(left);
      samples[2 * std::size_t(f) + 1] = sample(right);
    } else {
      samples[f] = sample((left + right) / 2);
    }
  }
}

// The edit list in decoded frames: its times are in the track's timescale.
void aac_decoder_t::present_edits(INT sample_rate) {
  ORVEX_CHECK(sample_rate > 0);
  sample_rate_ = static_cast<uint32_t>(sample_rate);
  windows_ = edit_windows(stream_.trak_.edts_, 0, stream_.trak_.mdia_.mdhd_.timescale_, sample_rate_);
  if (windows_.empty()) windows_.push_back({0, UINT64_MAX, 0});
}

// The decoded frames a sample lasts: its span on the track's time line at
// the rate the library decodes at, as the difference of where it ends and
// where it starts, so that short samples add up to what they last together.
uint64_t aac_decoder_t::sample_frames(uint64_t dts, uint32_t duration) const {
  using wide_t = unsigned __int128;
  uint32_t const timescale = stream_.trak_.mdia_.mdhd_.timescale_;
  ORVEX_CHECK(timescale != 0 && sample_rate_ != 0);
  auto const at = [&](wide_t t) { return t * sample_rate_ / timescale; };
  wide_t const frames = at(wide_t{dts} + duration) - at(dts);
  return frames > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(frames);
}

// What the library holds back at the end (its output delay) comes out with
// flushes, a frame each: its limiter alone holds more than a frame at 88.2
// and 96 kHz. When one fails, the rest of the tail is concealed as silence.
// The frames they give, at the output's front after the `gathered` it
// holds (none at the track's end, a frame before the library starts again).
uint32_t aac_decoder_t::flush(buffer_t& output, uint32_t gathered) {
  while (gathered < output_delay_) {
    output.num_samples_ = gathered;
    AAC_DECODER_ERROR const result =
        libfdk_aac_->aacDecoder_DecodeFrame(handle_.get(), output.end(), static_cast<INT>(output.room()), AACDEC_FLUSH);
    if (result != AAC_DEC_OK) {
      log_warning(context(), "audio_decoder_aac: the last " + std::to_string(output_delay_ - gathered) +
                                 " frames, which the decoder holds back" +
                                 (gathered == 0 ? " to the track's end" : " before a frame that does not decode") +
                                 ", do not decode: " + result_words(result) + "; concealed");
      std::fill_n(output.end(), std::size_t(output_delay_ - gathered) * channels_, int16_t{0});
      gathered = output_delay_;
      break;
    }
    uint32_t const frames = library_frames(output);
    ORVEX_CHECK(frames != 0);
    gathered += std::min(frames, output_delay_ - gathered);
  }
  output.num_samples_ = 0;
  return gathered;
}

// Concealment mends damage within a stream; a long run of samples that do
// not decode, or a track more damage than sound, would cost the encoding of
// all its silence (and a library call for each sample it was given). The
// output's time follows from its frame count, so such a run cannot be left
// out as a gap without moving what follows: refused. Judged on what the
// samples carry as they are taken, before any of the run is handed out.
// Before the first frame that decodes, only the run is judged (nothing is
// concealed there), in frames of the configuration's rate.
void aac_decoder_t::conceal(uint64_t dts, uint64_t frames, uint64_t charged) {
  auto const add = [](uint64_t& sum, uint64_t n) { sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n; };
  if (run_samples_++ == 0) run_dts_ = dts;
  add(run_frames_, charged);
  add(run_real_frames_, frames);
  if (first_frame_decoded_) add(concealed_frames_, charged);
  uint64_t const bound = conceal_bound_seconds * sample_rate_;
  auto const at = [&](uint64_t t) {
    return "decode time " + std::to_string(t) + " (timescale " + std::to_string(stream_.trak_.mdia_.mdhd_.timescale_) +
           ")";
  };
  auto const seconds = [&](uint64_t n) {
    return to_seconds_string(static_cast<uint64_t>((unsigned __int128){n} * 1000000 / sample_rate_));
  };
  if (run_frames_ > bound)
    throw exception(ORVEX_415, long_run_refusal(run_samples_, run_dts_, stream_.trak_.mdia_.mdhd_.timescale_,
                                                run_real_frames_ <= bound));
  if (concealed_frames_ > decoded_frames_ + bound)
    throw exception(ORVEX_415, "audio_decoder_aac: up to " + at(dts) + ", " + seconds(concealed_frames_) +
                                   " s of the track's samples do not decode against " + seconds(decoded_frames_) +
                                   " s that do (a frame or more for each the decoder tried): more damage than "
                                   "sound to conceal");
}

// A decoded sample that lasts more than a frame past its own frame spans a
// dropout in the input's decode times (the next fragment starts later): the
// excess is silence, placed as a lost sample's is, so that the sound after
// it sits at its own decode time. A frame or less is durations' rounding,
// which must not move a clean track's sound. A dropout costs no input bytes:
// its silence shares the concealment's allowance (what decoded plus
// conceal_bound_seconds), and past it the rest of the dropout is closed up.
void aac_decoder_t::dropout(uint64_t dts, uint32_t duration, uint32_t frames) {
  uint64_t const lasts = sample_frames(dts, duration);
  if (lasts <= uint64_t{frames} * 2) return;
  uint64_t const excess = lasts - frames;
  uint64_t const allowance = decoded_frames_ + conceal_bound_seconds * sample_rate_;
  uint64_t const spent = concealed_frames_ + dropout_frames_;  // neither passes what decodes by much
  uint64_t const given = std::min(excess, allowance > spent ? allowance - spent : 0);
  if (given != excess && !dropout_cut_) {
    dropout_cut_ = true;
    uint32_t const timescale = stream_.trak_.mdia_.mdhd_.timescale_;
    log_warning(context(), "audio_decoder_aac: the dropout up to decode time " + std::to_string(dts + duration) +
                               " (timescale " + std::to_string(timescale) + ") is closed up by " +
                               to_seconds_string(static_cast<uint64_t>((unsigned __int128){excess - given} * 1000000 /
                                                                       sample_rate_)) +
                               " s: silence past what decodes by more than " +
                               std::to_string(conceal_bound_seconds) + " s is not given");
  }
  dropout_frames_ += given;
  add_gap(given, 0);
}

// Silence for the sample just taken, where the library's time line has it:
// `delay` after all it was given so far. A run of such samples makes one gap.
void aac_decoder_t::add_gap(uint64_t silence, uint64_t drop) {
  if (silence == 0 && drop == 0) return;
  uint64_t const at = library_in_ + output_delay_;
  if (gap_open_ && !gaps_.empty() && gaps_.back().at + gaps_.back().drop == at) {
    gaps_.back().silence += silence;
    gaps_.back().drop += drop;
  } else {
    gaps_.push_back({at, silence, drop});
  }
  gap_open_ = true;
}

// What the library holds of the sound before a frame it cannot decode, when
// its next frame still shapes it (SBR): silence too, in front of that
// frame's own (an open gap of samples it was not given just before, at the
// same place, takes it in). Not into what an earlier gap leaves out: a delay
// longer than a frame may reach back past the last frame that decoded.
void aac_decoder_t::silence_held() {
  uint64_t const at = library_in_ + output_delay_;
  bool const extend = gap_open_ && !gaps_.empty() && gaps_.back().at == at && gaps_.back().drop == 0;
  std::size_t const earlier = gaps_.size() - (extend ? 1 : 0);
  uint64_t const from =
      earlier == 0 ? library_in_ : std::max(library_in_, gaps_[earlier - 1].at + gaps_[earlier - 1].drop);
  if (from >= at) return;
  if (extend) {
    gaps_.back().at = from;
    gaps_.back().silence += at - from;
    gaps_.back().drop = at - from;
  } else {
    gaps_.push_back({from, at - from, at - from});
  }
  gap_open_ = true;
}

// Hands the current sample to the library and decodes it into output; a
// sample that does not decode is concealed as silence for its own duration.
// Before the first frame that decodes there is nothing to conceal from:
// such a sample is dropped.
aac_decoder_t::took_t aac_decoder_t::decode_sample(buffer_t& output) {
  uint64_t const dts = stream_.dts_;
  full_sample_t& sample = stream_.current_sample();
  buckets_t* data = sample.data_.get();
  uint64_t size = buckets_size(data);
  ORVEX_CHECK(size <= std::numeric_limits<UINT>::max());
  // A frame of sound holds a channel element and its end, 32 bits at least:
  // a shorter sample is a frame lost, not handed to the library (whose
  // concealment of each is a whole frame's work), and owed silence.
  bool const too_short = size < min_frame_bytes;
  AAC_DECODER_ERROR result = AAC_DEC_NOT_ENOUGH_BITS;
  if (!too_short) {
    UCHAR* buffers[1] = {const_cast<UCHAR*>(buckets_flatten(data))};
    UINT sizes[1] = {static_cast<UINT>(size)};
    UINT len = sizes[0];
    result = libfdk_aac_->aacDecoder_Fill(handle_.get(), buffers, sizes, &len);
    // A frame larger than the library's buffer is no AAC frame.
    if (result == AAC_DEC_OK && len != 0) result = AAC_DEC_PARSE_ERROR;
  }
  bool const restarted = restart_;
  if (result == AAC_DEC_OK) {
    result = libfdk_aac_->aacDecoder_DecodeFrame(handle_.get(), output.end(), static_cast<INT>(output.room()),
                                                 restart_ ? AACDEC_CLRHIST : 0);
    restart_ = false;
  }
  if (result == AAC_DEC_OK) {
    run_frames_ = run_real_frames_ = run_samples_ = 0;
    decoded_frames_ += frame_size_;
    return took_t::library;
  }
  auto const what = [&] {
    return "the frame at decode time " + std::to_string(dts) + " (timescale " +
           std::to_string(stream_.trak_.mdia_.mdhd_.timescale_) + "), " + std::to_string(size) +
           " bytes, does not decode: " + (too_short ? "it is shorter than any frame of sound" : result_words(result));
  };
  uint64_t const frames = sample_frames(dts, sample.duration_);
  conceal(dts, frames, too_short ? frames : std::max<uint64_t>(frames, frame_size_));
  if (!too_short) {
    libfdk_aac_->aacDecoder_SetParam(handle_.get(), AAC_TPDEC_CLEAR_BUFFER, 1);
    restart_ = true;
  }
  if (!first_frame_decoded_) {
    if (undecoded_start_++ == 0) first_failure_ = what();
    return took_t::nothing;
  }
  if (concealed_++ == 0) log_warning(context(), "audio_decoder_aac: " + what() + "; concealed");
  gap_frames_ = frames;
  if (too_short) return took_t::silence;
  // The library's frame of it (made while decoding or when asked) carries
  // the end of the sound before, held in its delay: handed on, the rest
  // left out for the sample's own silence. The library's concealment of
  // the frames after one it could not decode would fade them in; the
  // restart gives them as a clean decode does from there. Without a frame
  // of it, the held end is lost to silence.
  if (sbr_ && !restarted) silence_held();
  if (!IS_OUTPUT_VALID(result))
    result = libfdk_aac_->aacDecoder_DecodeFrame(handle_.get(), output.end(), static_cast<INT>(output.room()),
                                                 AACDEC_CONCEAL);
  return IS_OUTPUT_VALID(result) ? took_t::replaced : took_t::silence;
}

// The frames the library just wrote at the output's end, made the chain's
// channel count (mixed here, or a later frame of another count concealed
// as silence). The first sets what the rest is measured by.
uint32_t aac_decoder_t::library_frames(buffer_t& output) {
  CStreamInfo const* info = libfdk_aac_->aacDecoder_GetStreamInfo(handle_.get());
  ORVEX_CHECK(info != nullptr);
  ORVEX_CHECK(info->frameSize >= 0 && static_cast<uint32_t>(info->frameSize) <= buffer_t::capacity);
  uint32_t const frames = static_cast<uint32_t>(info->frameSize);
  // The frames carry the channels the configuration names (its core's,
  // before parametric stereo and before the library's mix), or the library
  // fails on them later: a program config element may name more.
  uint32_t const core = setup_.config_.get_coded_channel_count();
  if (!first_frame_decoded_ && info->aacNumChannels != static_cast<INT>(core))
    throw exception(ORVEX_415, "audio_decoder_aac: the first frame decodes to " +
                                   std::to_string(info->aacNumChannels) + " channels, not the " +
                                   std::to_string(core) + " of " + setup_.config_.describe_layout());
  // Every buffer of the chain is labelled with its channel count: a first
  // frame of another count is a mix the library does not make; a later
  // one (a program config element in band) is concealed as silence.
  uint32_t const decoded_channels = setup_.own_mix_ ? setup_.coded_channels_ : channels_;
  if (setup_.own_mix_ && info->numChannels == static_cast<INT>(decoded_channels)) {
    if (!first_frame_decoded_) prepare_mix(*info);
    mix(output.end(), frames);
  } else if (info->numChannels != static_cast<INT>(channels_)) {
    // Unmixed, the frames do not have the channels the configuration
    // says (the media's fault); mixed, the library did not make the mix.
    if (!first_frame_decoded_ && setup_.coded_channels_ == decoded_channels)
      throw exception(ORVEX_415, "audio_decoder_aac: the first frame decodes to " +
                                     std::to_string(info->numChannels) + " channels, not the " +
                                     std::to_string(channels_) + " of " + setup_.config_.describe_layout());
    if (!first_frame_decoded_) refuse_mix("fdk-aac gives " + std::to_string(info->numChannels) + " channels");
    if (concealed_++ == 0)
      log_warning(context(), "audio_decoder_aac: a frame of " + std::to_string(info->numChannels) +
                                 " channels, not " + std::to_string(channels_) + "; concealed");
    ORVEX_CHECK(uint64_t(frames) * channels_ <= output.room());
    std::fill_n(output.end(), std::size_t(frames) * channels_, int16_t{0});
    // What follows is decoded as after junk, not from the library's switch
    // back (the end of the sound before, in its delay, goes silent too).
    restart_ = true;
  }
  if (!first_frame_decoded_) {
    // The flushes at the end bring it out in the buffer after a frame.
    ORVEX_CHECK(uint64_t{info->outputDelay} + frames <= buffer_t::capacity);
    output_delay_ = static_cast<uint32_t>(info->outputDelay);
    delay_left_ = output_delay_;
    sbr_ = info->aacSamplesPerFrame != info->frameSize;
    first_frame_decoded_ = true;
    frame_size_ = frames;
    present_edits(info->sampleRate);
    // The frames dropped before this one keep their place on the track's
    // time line, so that the edits still fall where they are written.
    position_ = undecoded_start_ * frames;
    if (undecoded_start_ != 0)
      log_warning(context(), "audio_decoder_aac: the track's first " + std::to_string(undecoded_start_) +
                                 " frames do not decode (the first: " + first_failure_ +
                                 "); it plays from the first that does");
  }
  return frames;
}

// Frames at the output's front from `from_library` (its priming delay is
// dropped first) or silence, cut to what the edits present: one pass, an
// edit that goes back shows only what is ahead of it.
void aac_decoder_t::present(buffer_t& output, uint32_t frames, bool from_library) {
  uint32_t const delay = from_library ? static_cast<uint32_t>(std::min<uint64_t>(frames, delay_left_)) : 0;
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

// The library's frames at the output's front, from library_out_ on: those
// a gap leaves out are dropped, those before the next gap handed on, the
// rest held until its silence is out.
void aac_decoder_t::route(buffer_t& output, uint32_t frames) {
  uint32_t skip = 0;
  if (!gaps_.empty() && gaps_.front().at == library_out_ && gaps_.front().drop != 0) {
    gap_t& gap = gaps_.front();
    skip = static_cast<uint32_t>(std::min<uint64_t>(frames, gap.drop));
    gap.drop -= skip;
    gap.at += skip;
    library_out_ += skip;
    if (gap.silence == 0 && gap.drop == 0) gaps_.pop_front();
  }
  uint32_t pass = frames - skip;
  if (!gaps_.empty()) {
    ORVEX_CHECK(gaps_.front().at >= library_out_);
    pass = static_cast<uint32_t>(std::min<uint64_t>(pass, gaps_.front().at - library_out_));
  }
  std::size_t const n = channels_;
  held_.assign(output.data() + (skip + pass) * n, output.data() + std::size_t(frames) * n);
  if (skip != 0) std::memmove(output.data(), output.data() + skip * n, pass * n * sizeof(int16_t));
  library_out_ += pass;
  present(output, pass, true);
}

buffer_t aac_decoder_t::operator()() {
  buffer_t output = make_buffer(session_, channels_);
  while (output.num_samples_ == 0) {
    // Past the last edit nothing more is presented.
    if (first_frame_decoded_ && window_ == windows_.size()) return output;
    // A gap's silence once the library's frames before it are out and its
    // run has ended (or frames after it wait, none of them to be dropped);
    // past the library's last frame, whatever is left.
    if (!gaps_.empty()) {
      gap_t& gap = gaps_.front();
      bool const due = gap.at == library_out_ || (flushed_ && held_.empty());
      bool const closed = !gap_open_ || gaps_.size() > 1 || (!held_.empty() && gap.drop == 0);
      if (due && closed && gap.silence != 0) {
        uint32_t const n = static_cast<uint32_t>(std::min<uint64_t>(gap.silence, buffer_t::capacity));
        std::fill_n(output.data(), std::size_t(n) * channels_, int16_t{0});
        gap.silence -= n;
        if (gap.silence == 0 && gap.drop == 0) gaps_.pop_front();
        present(output, n, false);
        continue;
      }
      if (flushed_ && held_.empty() && gap.silence == 0) {
        gaps_.pop_front();
        continue;
      }
    }
    if (!held_.empty()) {
      std::size_t const before = held_.size();
      uint32_t const frames = static_cast<uint32_t>(before / channels_);
      std::copy(held_.begin(), held_.end(), output.data());
      route(output, frames);
      ORVEX_CHECK(held_.size() < before);
      continue;
    }
    if (stream_.at_end()) {
      // A track none of whose frames decodes is no sound: refused, not an
      // empty answer.
      if (!first_frame_decoded_ && undecoded_start_ != 0)
        throw exception(ORVEX_415, "audio_decoder_aac: none of the track's " + std::to_string(undecoded_start_) +
                                       " frames decodes; the first: " + first_failure_);
      if (!first_frame_decoded_) return output;
      gap_open_ = false;
      if (!flushed_) {
        // Every unit was decoded whole; what the library still holds back
        // (its output delay) comes out with the flushes.
        flushed_ = true;
        uint32_t const frames = flush(output);
        library_in_ += frames;
        route(output, frames);
        continue;
      }
      // The media's end is known: edits past it show nothing.
      if (!judged_) {
        judged_ = true;
        check_edits_reach_media(context(), windows_, position_, sample_rate_);
      }
      return output;
    }
    uint64_t const dts = stream_.dts_;
    uint32_t const duration = stream_.current_sample().duration_;
    bool const track_first = !first_frame_decoded_ && undecoded_start_ == 0;
    took_t const took = decode_sample(output);
    stream_.bump_sample();
    if (took == took_t::nothing) continue;
    if (took == took_t::silence) {
      add_gap(gap_frames_, 0);
      continue;
    }
    uint32_t frames = library_frames(output);
    // As many frames as it made are left out: its own from the held end on,
    // then the restarted library's first (its delay, again). A delay
    // longer than a frame is flushed out whole before the library starts
    // again, which would clear it.
    if (took == took_t::replaced) {
      if (frames < output_delay_) frames = flush(output, frames);
      add_gap(gap_frames_, frames);
    }
    else
      gap_open_ = false;
    library_in_ += frames;
    route(output, frames);
    // A dropout is silence before the sample after it; a last sample that
    // lasts long has none after it to place. A track's first sample is the
    // encoder's priming, which a muxer without an edit list lengthens to
    // line the track up with the others (ffmpeg's fragments): no dropout.
    if (took == took_t::library && !track_first && !stream_.at_end()) dropout(dts, duration, frames);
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
