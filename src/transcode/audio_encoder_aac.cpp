/*
 * Pulls 16-bit buffers from the chain, feeds them to fdk-aac, and hands out one encoded access
 * unit per read_sample call as the output track's samples. The constructor checks the target
 * through aac_encoder_setup before loading the library. It then opens and configures the encoder
 * and requires the library's own AudioSpecificConfig to equal the target's byte for byte. Once the
 * input runs dry, read_sample flushes the encoder until it reports end of file. Encoded bytes go
 * through one bucket_writer into output_, from which each sample is split off.
 */
#include "audio_encoder_aac.hpp"

#include "aac_util.hpp"
#include "bucket_writer.hpp"
#include "mp4_error.hpp"

#include <fdk-aac/aacenc_lib.h>

#include <array>
#include <cstring>

namespace orvex::audio {

// Any value not listed here gets the default text.
char const* aac_encoder_error_string(int error) {
  switch (error) {
    case 0x00: return "No error happened. All fine.";
    case 0x20: return "Handle passed to function call was invalid.";
    case 0x21: return "Memory allocation failed.";
    case 0x22: return "Parameter not available.";
    case 0x23: return "Configuration not provided.";
    case 0x40: return "General initialization error.";
    case 0x41: return "AAC library initialization error.";
    case 0x42: return "SBR library initialization error.";
    case 0x43: return "Transport library initialization error.";
    case 0x44: return "Meta data library initialization error.";
    case 0x60: return "The encoding process was interrupted by an unexpected error.";
    case 0x80: return "End of file reached.";
    default: return "Unkown Error";
  }
}

namespace {

// A library call that does not return AACENC_OK fails with code 91; the
// expression is the call as written, ": " and the result's text.
#define FDK_AAC_CHECK(call)                                                            \
  do {                                                                                 \
    AACENC_ERROR result_ = (call);                                                     \
    if (result_ != AACENC_OK) [[unlikely]]                                             \
      ::orvex::throw_check_failed_in(                                                  \
          ORVEX_FDK_AAC_ERROR, __FILE__, __LINE__, __PRETTY_FUNCTION__,                \
          (std::string(#call) + ": " + aac_encoder_error_string(result_)).c_str());    \
  } while (0)

// A library refusal while the encoder is set up from a checked target: valid
// AAC the library does not encode, named by what of the reference it is.
#define FDK_AAC_SETUP_CHECK(call, what)                                                   \
  do {                                                                                    \
    AACENC_ERROR result_ = (call);                                                        \
    if (result_ != AACENC_OK) [[unlikely]]                                                \
      throw ::orvex::exception(ORVEX_NOT_IMPLEMENTED,                                     \
                               std::string("mp4a reference: fdk-aac does not encode ") + (what)); \
  } while (0)

// The rates the encoder takes (those of the table, 7350 Hz aside), each
// written as its index.
bool is_encoder_rate(uint32_t index) { return index <= 11; }

// Refusals caused by the target's own bytes are ORVEX_415, with the text prefixed by the
// reference's name.
[[noreturn]] void refuse_target(std::string const& text) {
  throw exception(ORVEX_415, "mp4a reference: " + text);
}

// library_ is declared first, so it is initialized before the lookups that read it and destroyed
// after every pointer taken from it.
struct libfdk_aac_t {
  explicit libfdk_aac_t(dynamic_library_t library)
      : library_(std::move(library)),
        aacEncGetLibInfo(library_.get<decltype(&::aacEncGetLibInfo)>("aacEncGetLibInfo")),
        aacEncOpen(library_.get<decltype(&::aacEncOpen)>("aacEncOpen")),
        aacEncClose(library_.get<decltype(&::aacEncClose)>("aacEncClose")),
        aacEncEncode(library_.get<decltype(&::aacEncEncode)>("aacEncEncode")),
        aacEncInfo(library_.get<decltype(&::aacEncInfo)>("aacEncInfo")),
        aacEncoder_SetParam(library_.get<decltype(&::aacEncoder_SetParam)>("aacEncoder_SetParam")) {}

  dynamic_library_t library_;
  decltype(&::aacEncGetLibInfo) aacEncGetLibInfo;
  decltype(&::aacEncOpen) aacEncOpen;
  decltype(&::aacEncClose) aacEncClose;
  decltype(&::aacEncEncode) aacEncEncode;
  decltype(&::aacEncInfo) aacEncInfo;
  decltype(&::aacEncoder_SetParam) aacEncoder_SetParam;
};

// Closes the encoder through the table, before the table (and with it the
// library) goes, also when construction fails half-way.
struct encoder_closer_t {
  decltype(&::aacEncClose) close;
  void operator()(AACENCODER* handle) const { close(&handle); }
};

class aac_encoder_t final : public sample_source_t {
public:
  aac_encoder_t(session_t session, filter_ptr_t input, audio_sample_entry_t const& target);
  ~aac_encoder_t() override;

  trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return 0; }
  optional<full_sample_t> read_sample() override;

private:
  full_sample_t make_encoded_sample(uint32_t size);
  mp4_process_context_t& context() const { return session_->context_; }

  session_t session_;
  filter_ptr_t input_;
  trak_t trak_;
  std::unique_ptr<libfdk_aac_t> libfdk_aac_;
  // Declared after libfdk_aac_, so members are destroyed in reverse order and the handle is closed
  // while aacEncClose is still loaded.
  std::unique_ptr<AACENCODER, encoder_closer_t> handle_owner_;
  HANDLE_AACENCODER handle_ = nullptr;  // the owner's, named as the calls name it
  AACENC_InfoStruct info_{};
  std::vector<uint8_t> output_buffer_;
  buffer_t current_frame_{0};
  uint64_t sample_count_ = 0;
  buckets_ptr_t output_;
  std::unique_ptr<bucket_writer> writer_;
};

aac_encoder_t::aac_encoder_t(session_t session, filter_ptr_t upstream, audio_sample_entry_t const& target)
    : session_(std::move(session)), input_(std::move(upstream)), trak_(make_encoder_trak(target, target.clone())) {
  filter_ptr_t const& input = input_;
  ORVEX_CHECK(input);
  // The setup runs before the library is loaded, so a refused target never loads fdk-aac.
  aac_encoder_setup_t const setup = aac_encoder_setup(target);
  libfdk_aac_ = std::make_unique<libfdk_aac_t>(dynamic_library_t(fdk_aac_library_name));
  // The first buffer is pulled here; read_sample's loop starts from whatever is current.
  current_frame_ = (*input_)();
  output_ = buckets_create();
  writer_ = std::make_unique<bucket_writer>(output_.get(), 65536);

  std::array<LIB_INFO, FDK_MODULE_LAST> infos{};
  // The array is initialized first; the library fills only the modules it has, so entries with a
  // null title are skipped when logging.
  FDKinitLibInfo(infos.data());
  FDK_AAC_CHECK(libfdk_aac_->aacEncGetLibInfo(infos.data()));
  if (context().verbose_ >= 3) {
    std::vector<std::pair<std::string, std::string>> versions;
    for (LIB_INFO const& info : infos)
      if (info.title != nullptr) versions.emplace_back(info.title, info.versionStr);
    log_info(context(), library_versions_line("audio_encoder_aac", versions));
  }

  // The configuration the library must reproduce, in the form it writes.
  std::vector<uint8_t> data = write_audio_specific_config(setup.config_);
  audio_sample_entry_t const& audio_sample_entry = target;

  {
    HANDLE_AACENCODER handle = nullptr;
    AACENC_ERROR opened = libfdk_aac_->aacEncOpen(&handle, 0, 0);
    // The owner takes the handle before the result is checked, so a handle returned with a failure
    // is still closed when the check throws.
    handle_owner_ = {handle, {libfdk_aac_->aacEncClose}};
    handle_ = handle;
    FDK_AAC_CHECK(opened);
  }
  // Settings taken from the target use the setup check and become ORVEX_NOT_IMPLEMENTED naming
  // what was refused; the fixed settings below use the plain check, since their refusal says
  // nothing about the target.
  FDK_AAC_SETUP_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_AOT, setup.audio_object_type_),
                      "audio object type " + std::to_string(setup.audio_object_type_));
  FDK_AAC_SETUP_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_BITRATE, audio_sample_entry.avg_bitrate_),
                      "an average bit rate of " + std::to_string(audio_sample_entry.avg_bitrate_) + " bit/s");
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_BITRATEMODE, 0));
  FDK_AAC_SETUP_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_SAMPLERATE, setup.sample_rate_),
                      "a sampling frequency of " + std::to_string(setup.sample_rate_) + " Hz");
  FDK_AAC_SETUP_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_CHANNELMODE, static_cast<UINT>(setup.channel_mode_)),
                      setup.config_.describe_layout());
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_CHANNELORDER, 1));
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_AFTERBURNER, 1));
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_TRANSMUX, 0));
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_SIGNALING_MODE, 1));
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_TPSUBFRAMES, 1));
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_PROTECTION, 0));
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_ANCILLARY_BITRATE, 0));
  FDK_AAC_CHECK(libfdk_aac_->aacEncoder_SetParam(handle_, AACENC_METADATA_MODE, 0));
  // A call with no buffers applies the parameters set above; a refusal here means the library
  // rejects the combination as a whole.
  FDK_AAC_SETUP_CHECK(libfdk_aac_->aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr),
                      "the reference's configuration (" + setup.config_.describe_layout() + " at " +
                          std::to_string(setup.sample_rate_) + " Hz, " +
                          std::to_string(audio_sample_entry.avg_bitrate_) + " bit/s)");
  // info_ supplies the configuration bytes compared below, the output size bound, the delay, the
  // frame length that is each sample's duration, and the input channel count read_sample requires.
  FDK_AAC_CHECK(libfdk_aac_->aacEncInfo(handle_, &info_));

  // Output whose configuration differs from its sample description would be
  // decoded wrongly: valid AAC this encoder does not make.
  if (info_.confSize != data.size() || std::memcmp(data.data(), info_.confBuf, info_.confSize) != 0)
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "mp4a reference: the AAC encoder does not reproduce the reference's AudioSpecificConfig (" +
                        setup.config_.describe_layout() + ")");

  // Sized to the most the library writes in one call, which is the bound checked after each
  // encode.
  output_buffer_.resize(info_.maxOutBufBytes);

  if (info_.nDelay != 0) {
    // An edit whose media time is nDelay makes playback skip the encoder's priming samples; no
    // edit is added when there is no delay.
    trak_.edts_.edits_.push_back({0, static_cast<int64_t>(info_.nDelay), 1, 0});
    if (context().verbose_ >= 3)
      log_info(context(), "audio_encoder_aac: nDelay=" + std::to_string(info_.nDelay) +
                              " coreDelay=" + std::to_string(info_.nDelayCore));
  }
}

aac_encoder_t::~aac_encoder_t() = default;

full_sample_t aac_encoder_t::make_encoded_sample(uint32_t size) {
  if (context().verbose_ >= 4)
    log_debug(context(), "audio_encoder_aac: sample=" + std::to_string(sample_count_) + " duration= " +
                             std::to_string(info_.frameLength) + " size= " + std::to_string(size));
  ++sample_count_;
  // Every sample lasts frameLength ticks; sample_count_ is only used in the logs.
  return audio::make_encoded_sample(*writer_, output_.get(), output_buffer_.data(),
                                    output_buffer_.data() + size, info_.frameLength);
}

optional<full_sample_t> aac_encoder_t::read_sample() {
  void* out_ptr = output_buffer_.data();
  INT out_id = OUT_BITSTREAM_DATA;
  INT out_size = static_cast<INT>(output_buffer_.size());
  INT out_element_size = 1;
  // A single output description is shared by the feeding calls and the flush call, all writing to
  // output_buffer_.
  AACENC_BufDesc out_buf{1, &out_ptr, &out_id, &out_size, &out_element_size};
  AACENC_OutArgs out_args{};

  while (current_frame_.num_samples_ != 0) {
    // The chain must deliver exactly the channel count the library's mode expects.
    ORVEX_CHECK(info_.inputChannels == current_frame_.num_channels_);
    void* in_ptr = current_frame_.data();
    INT in_id = IN_AUDIO_DATA;
    // size() counts 16-bit values across channels. For example, 1024 stereo frames are 2048
    // values, so 4096 bytes are offered.
    INT in_size = static_cast<INT>(current_frame_.size() * 2);
    INT in_element_size = 2;
    AACENC_BufDesc in_buf{1, &in_ptr, &in_id, &in_size, &in_element_size};
    AACENC_InArgs in_args{static_cast<INT>(current_frame_.size()), 0};
    out_args = {};
    FDK_AAC_CHECK(libfdk_aac_->aacEncEncode( handle_, &in_buf, &out_buf, &in_args, &out_args));
    // A library that neither takes sound nor gives bytes would spin here.
    ORVEX_CHECK(out_args.numInSamples > 0 || out_args.numOutBytes > 0);
    ORVEX_CHECK(out_args.numOutBytes >= 0 && static_cast<uint32_t>(out_args.numOutBytes) <= output_buffer_.size());
    // The library reports values taken across channels; dividing by the channel count gives
    // frames. For example, 2048 taken in stereo consumes 1024 frames.
    current_frame_.consume_samples(static_cast<uint32_t>(out_args.numInSamples) / current_frame_.num_channels_);
    // The next buffer is pulled before any return, so the following call resumes with input ready.
    // A call that takes sound but gives no bytes loops on.
    if (current_frame_.num_samples_ == 0) current_frame_ = (*input_)();
    if (out_args.numOutBytes != 0) return make_encoded_sample(static_cast<uint32_t>(out_args.numOutBytes));
  }

  AACENC_BufDesc in_buf{};
  // A count of -1 with no input buffer asks the library to flush what it still holds. Each later
  // call repeats this, returning one sample per call while bytes come out.
  AACENC_InArgs in_args{-1, 0};
  out_args = {};
  AACENC_ERROR err = libfdk_aac_->aacEncEncode(handle_, &in_buf, &out_buf, &in_args, &out_args);
  // End of file is the normal finish, not an error.
  if (err != AACENC_ENCODE_EOF) {
    FDK_AAC_CHECK(err);
    ORVEX_CHECK(out_args.numOutBytes >= 0 && static_cast<uint32_t>(out_args.numOutBytes) <= output_buffer_.size());
    if (out_args.numOutBytes != 0) return make_encoded_sample(static_cast<uint32_t>(out_args.numOutBytes));
  }
  if (context().verbose_ >= 3)
    log_info(context(), "audio_encoder_aac: encoded " + std::to_string(sample_count_) + " samples");
  // Returned on end of file, and also when a flush gives no bytes; callers take either as the end
  // of the track.
  return {};
}

}  // namespace

aac_encoder_setup_t aac_encoder_setup(audio_sample_entry_t const& target) {
  aac_encoder_setup_t setup;
  std::vector<uint8_t> const& bytes = target.codec_private_data_;
  try {
    // A configuration that fails to parse is reported as damaged with its byte count, instead of
    // as the parser's own error.
    setup.config_ = get_audio_specific_config(bytes);
  } catch (exception const&) {
    refuse_target("the AudioSpecificConfig is damaged: it ends inside its fields (" + std::to_string(bytes.size()) +
                  " bytes)");
  }
  audio_specific_config_t const& config = setup.config_;
  if (std::string const why = aac_config_damage(config); !why.empty())
    refuse_target("the AudioSpecificConfig is damaged: " + why);
  // Checks run in order: damage first, then unsupported features (ORVEX_NOT_IMPLEMENTED), then
  // rates (ORVEX_415). A target with several problems is reported by the first one.
  uint32_t const type = config.get_audio_object_type();
  if (type != 2 && type != 5 && type != 29)
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    "mp4a reference: audio object type " + std::to_string(type) +
                        " not implemented (the encoder writes AAC LC, HE-AAC and HE-AACv2)");
  if (config.frame_length_flag_ == 1)
    throw exception(ORVEX_NOT_IMPLEMENTED, "mp4a reference: 960-sample frames (frameLengthFlag 1) are not encoded");
  // The library's channel modes of configurations 1 to 7 (its mode numbers
  // are not configuration numbers past 7); no other mode is offered.
  static constexpr CHANNEL_MODE modes[8] = {MODE_INVALID, MODE_1,     MODE_2,       MODE_1_2,
                                            MODE_1_2_1,   MODE_1_2_2, MODE_1_2_2_1, MODE_1_2_2_2_1};
  uint32_t const channels = config.channel_configuration_;
  // Configuration 0 (layout in a program config element) and 8 or above are refused, so
  // modes[channels] below never reads MODE_INVALID or past the end of the table.
  if (channels == 0 || channels >= 8)
    throw exception(ORVEX_NOT_IMPLEMENTED, "mp4a reference: " + config.describe_layout() +
                                               " is not encoded (the encoder writes channel configurations 1 to 7)");
  // Index 12 (7350 Hz) and the escape index 15 are refused here; the text marks an escape-coded
  // rate.
  if (!is_encoder_rate(config.sampling_frequency_index_))
    refuse_target("sampling frequency " + std::to_string(config.sampling_frequency_) +
                  (config.sampling_frequency_index_ == 15 ? " escape-coded" : "") +
                  " (the encoder takes the rates of the table, 8000 to 96000 Hz, by index)");
  if (config.sbr_present_flag_ == 1 &&
      (!is_encoder_rate(config.extension_sampling_frequency_index_) ||
       config.extension_sampling_frequency_ != 2 * uint64_t{config.sampling_frequency_}))
    refuse_target("SBR sampling frequency " + std::to_string(config.extension_sampling_frequency_) +
                  " over a core of " + std::to_string(config.sampling_frequency_) +
                  " (the encoder writes twice the core rate, by index)");
  setup.audio_object_type_ = type;
  setup.sample_rate_ = config.get_sample_rate();
  // Parametric stereo is encoded from stereo sound over a mono core.
  setup.channel_mode_ = type == 29 ? MODE_2 : modes[channels];
  return setup;
}

// The target is checked inside the constructor by aac_encoder_setup, so refusals are thrown from
// here.
sample_source_ptr_t make_aac_encoder(session_t session, filter_ptr_t input, audio_sample_entry_t const& target) {
  return std::make_unique<aac_encoder_t>(std::move(session), std::move(input), target);
}

}  // namespace orvex::audio
