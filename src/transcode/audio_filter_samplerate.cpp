#include "audio_filter_samplerate.hpp"

#include "mp4_error.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace orvex::audio {
namespace {

// The library's functions, looked up in this order; the library goes with
// the table.
struct libsamplerate_t {
  explicit libsamplerate_t(dynamic_library_t library)
      : library_(std::move(library)),
        src_new(library_.get<decltype(&::src_new)>("src_new")),
        src_delete(library_.get<decltype(&::src_delete)>("src_delete")),
        src_process(library_.get<decltype(&::src_process)>("src_process")),
        src_strerror(library_.get<decltype(&::src_strerror)>("src_strerror")),
        src_is_valid_ratio(library_.get<decltype(&::src_is_valid_ratio)>("src_is_valid_ratio")),
        src_float_to_short_array(
            library_.get<decltype(&::src_float_to_short_array)>("src_float_to_short_array")),
        src_short_to_float_array(
            library_.get<decltype(&::src_short_to_float_array)>("src_short_to_float_array")) {}

  dynamic_library_t library_;
  decltype(&::src_new) src_new;
  decltype(&::src_delete) src_delete;
  decltype(&::src_process) src_process;
  decltype(&::src_strerror) src_strerror;
  decltype(&::src_is_valid_ratio) src_is_valid_ratio;
  decltype(&::src_float_to_short_array) src_float_to_short_array;
  decltype(&::src_short_to_float_array) src_short_to_float_array;
};

// SRC_SINC_MEDIUM_QUALITY
constexpr int converter_type = 1;

// One input buffer is converted whole: what the converter does not take in
// one call stays for the next, and an output buffer is handed on once the
// input buffer is used up (or the output is full). At the end of the input
// the converter is drained, so its held-back tail is not lost.
class samplerate_t final : public filter_t {
public:
  samplerate_t(session_t session, filter_ptr_t input, uint32_t channels,
               samplerate_filter_config_t const& config);
  ~samplerate_t() override;

  buffer_t operator()() override;

private:
  // Converts and appends to out; false once the converter is drained.
  bool process(buffer_t& out);
  void pull();

  session_t session_;
  filter_ptr_t input_;
  std::unique_ptr<libsamplerate_t> libsamplerate_;
  SRC_STATE* state_ = nullptr;
  SRC_DATA src_data_{};
  uint32_t channels_;
  // Frames x channels each, so that any buffer fits whole.
  std::vector<float> input_array_;
  std::vector<float> output_array_;
  uint32_t input_frames_ = 0;  // frames of input_array_ not yet taken
  uint32_t input_used_ = 0;    // frames of input_array_ taken
  bool end_of_input_ = false;
  bool drained_ = false;
};

samplerate_t::samplerate_t(session_t session, filter_ptr_t input, uint32_t channels,
                           samplerate_filter_config_t const& config)
    : session_(std::move(session)), channels_(channels) {
  ORVEX_CHECK(input != nullptr);
  input_ = std::move(input);
  ORVEX_CHECK(channels_ != 0);
  libsamplerate_ = std::make_unique<libsamplerate_t>(dynamic_library_t(samplerate_library_name));
  input_array_.resize(std::size_t(buffer_t::capacity) * channels_);
  output_array_.resize(std::size_t(buffer_t::capacity) * channels_);

  int error = 0;
  state_ = libsamplerate_->src_new(converter_type, static_cast<int>(channels_), &error);
  if (error != 0 || state_ == nullptr)
    throw exception(ORVEX_LIBSAMPLERATE_ERROR, libsamplerate_->src_strerror(error));

  src_data_.src_ratio = static_cast<double>(config.numerator_) / static_cast<double>(config.denominator_);
  src_data_.data_in = input_array_.data();
  src_data_.data_out = output_array_.data();
  // A failure below leaves this constructor: the converter state goes with it.
  // The library takes 0/0 (not a number) for a valid ratio.
  if (!libsamplerate_->src_is_valid_ratio(src_data_.src_ratio) || std::isnan(src_data_.src_ratio)) {
    libsamplerate_->src_delete(state_);
    state_ = nullptr;
    ORVEX_CHECK(libsamplerate_->src_is_valid_ratio(src_data_.src_ratio));
    ORVEX_CHECK(!std::isnan(src_data_.src_ratio));
  }
}

samplerate_t::~samplerate_t() {
  if (state_ != nullptr) libsamplerate_->src_delete(state_);
}

void samplerate_t::pull() {
  buffer_t in = (*input_)();
  if (in.num_samples_ == 0) {
    end_of_input_ = true;
    return;
  }
  ORVEX_CHECK(in.num_channels_ == channels_);
  libsamplerate_->src_short_to_float_array(in.data(), input_array_.data(), static_cast<int>(in.size()));
  input_frames_ = in.num_samples_;
  input_used_ = 0;
}

bool samplerate_t::process(buffer_t& out) {
  src_data_.data_in = input_array_.data() + std::size_t(input_used_) * channels_;
  src_data_.input_frames = input_frames_;
  src_data_.output_frames = buffer_t::capacity - out.num_samples_;
  src_data_.end_of_input = end_of_input_ ? 1 : 0;
  int error = libsamplerate_->src_process(state_, &src_data_);
  if (error != 0) throw exception(ORVEX_LIBSAMPLERATE_ERROR, libsamplerate_->src_strerror(error));

  auto used = static_cast<uint32_t>(src_data_.input_frames_used);
  auto generated = static_cast<uint32_t>(src_data_.output_frames_gen);
  ORVEX_CHECK(used <= input_frames_ && generated <= buffer_t::capacity - out.num_samples_);
  // A converter that neither takes nor gives before the end would spin.
  ORVEX_CHECK(used != 0 || generated != 0 || end_of_input_);
  input_used_ += used;
  input_frames_ -= used;
  libsamplerate_->src_float_to_short_array(output_array_.data(), out.end(),
                                           static_cast<int>(generated * channels_));
  out.num_samples_ += generated;
  return !(end_of_input_ && generated == 0);
}

buffer_t samplerate_t::operator()() {
  buffer_t out = make_buffer(session_, channels_);
  while (!drained_ && out.num_samples_ < buffer_t::capacity) {
    if (input_frames_ == 0 && !end_of_input_) {
      // The buffer before is used up: hand on what it gave, then pull.
      if (out.num_samples_ != 0) break;
      pull();
      continue;
    }
    drained_ = !process(out);
  }
  return out;
}

}  // namespace

filter_ptr_t create_samplerate_filter(session_t session, filter_ptr_t input, uint32_t channels,
                                      samplerate_filter_config_t const& config) {
  return std::make_unique<samplerate_t>(std::move(session), std::move(input), channels, config);
}

}  // namespace orvex::audio
