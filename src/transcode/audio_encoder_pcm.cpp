/*
 * Collects the interleaved 16-bit values it pulls into chunks of 1024 frames and writes each chunk
 * little-endian as one output sample, with a duration equal to its frame count. The output track's
 * sample description is made new from the target's code, channel count and rate. make_pcm_encoder
 * checks the target before the constructor runs. At the end of input, the frames still held are
 * emitted as one shorter sample.
 */
#include "audio_encoder_pcm.hpp"

#include "bucket_writer.hpp"
#include "mp4_error.hpp"

#include <algorithm>

namespace orvex::audio {
namespace {

// For example, stereo gives 2048 values per sample, which is 4096 bytes lasting 1024 ticks.
constexpr uint32_t frames_per_sample = 1024;
// The most channels a decoder of ours gives (AAC's channel configuration 7).
constexpr unsigned max_channels = 8;

// A new entry of the target's code that carries the stream's channel count
// and rate, and says the samples are signed 16-bit integers stored least
// significant byte first, so that the output describes what it holds.
sample_entry_ptr make_pcm_entry(audio_sample_entry_t const& target) {
  sample_entry_ptr entry = create_sample_entry(fourcc("soun"), target.fourcc_);
  // If the created entry is not an audio entry, it is returned without these fields set.
  if (auto* audio = dynamic_cast<audio_sample_entry_t*>(entry.get())) {
    audio->channel_count_ = static_cast<uint16_t>(target.get_channel_count());
    audio->sample_size_ = 16;
    audio->samplerate_ = target.get_samplerate();
    audio->pcm_flags_ = PCM_FLAG_SIGNED_INTEGER | PCM_FLAG_PACKED;
  }
  return entry;
}

class pcm_encoder_t final : public sample_source_t {
public:
  pcm_encoder_t(session_t session, filter_ptr_t input, audio_sample_entry_t const& target);

  trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return 0; }
  optional<full_sample_t> read_sample() override;

private:
  full_sample_t make_encoded_sample();

  session_t session_;
  filter_ptr_t input_;
  trak_t trak_;
  uint32_t num_channels_;
  uint64_t samples_per_output_sample_;
  std::vector<int16_t> pending_;
  buffer_t current_frame_{0};
  buckets_ptr_t output_;
  std::unique_ptr<bucket_writer> writer_;
};

pcm_encoder_t::pcm_encoder_t(session_t session, filter_ptr_t upstream, audio_sample_entry_t const& target)
    : session_(std::move(session)),
      input_(std::move(upstream)),
      trak_(make_encoder_trak(target, make_pcm_entry(target))),
      num_channels_(target.get_channel_count()),
      samples_per_output_sample_(uint64_t(num_channels_) * frames_per_sample) {
  filter_ptr_t const& input = input_;
  ORVEX_CHECK(input);
  // No channels would make every sample empty, and the cutting endless.
  ORVEX_CHECK(num_channels_ != 0);
  // Reserving one full sample's values avoids reallocation while a sample fills.
  pending_.reserve(samples_per_output_sample_);
  current_frame_ = (*input_)();
  output_ = buckets_create();
  writer_ = std::make_unique<bucket_writer>(output_.get(), 65536);
}

full_sample_t pcm_encoder_t::make_encoded_sample() {
  // The last sample can hold fewer than 1024 frames, so the duration is computed from what is
  // pending.
  auto duration = static_cast<uint32_t>(pending_.size() / num_channels_);
  writer_->reset();
  // Bytes are written low byte first by hand, so the output does not depend on the host's byte
  // order. buckets_split then takes exactly these bytes out of output_.
  uint8_t* out = writer_->reserve(pending_.size() * 2);
  for (int16_t sample : pending_) {
    auto v = static_cast<uint16_t>(sample);
    *out++ = static_cast<uint8_t>(v);
    *out++ = static_cast<uint8_t>(v >> 8);
  }
  buckets_ptr_t data = buckets_split(output_.get(), pending_.size() * 2);
  pending_.clear();
  return full_sample_t(duration, 0, 1, SAMPLE_FLAGS_NON_VIDEO, {}, std::move(data), buckets_create());
}

optional<full_sample_t> pcm_encoder_t::read_sample() {
  while (current_frame_.num_samples_ != 0) {
    ORVEX_CHECK(current_frame_.num_channels_ == num_channels_);
    // Both the buffer's size and the remaining room are multiples of the channel count, so n is
    // too, and n / num_channels_ below loses no value.
    std::size_t n = std::min<std::size_t>(current_frame_.size(), samples_per_output_sample_ - pending_.size());
    pending_.insert(pending_.end(), current_frame_.data(), current_frame_.data() + n);
    current_frame_.consume_samples(static_cast<uint32_t>(n / num_channels_));
    if (current_frame_.num_samples_ == 0) current_frame_ = (*input_)();
    if (pending_.size() == samples_per_output_sample_) return make_encoded_sample();
  }
  // After the shorter final sample is emitted, pending_ stays empty, so every later call returns
  // nothing.
  if (pending_.empty()) return {};
  return make_encoded_sample();
}

}  // namespace

void check_pcm_encoder_target(audio_sample_entry_t const& target) {
  unsigned const channels = target.get_channel_count();
  // Checks run in this order: a zero count, then too many channels, then a zero rate.
  if (channels == 0) throw exception(ORVEX_415, "lpcm reference: a channel count of 0");
  if (channels > max_channels)
    throw exception(ORVEX_NOT_IMPLEMENTED, "lpcm reference: " + std::to_string(channels) +
                                               " channels; the decoders give at most " +
                                               std::to_string(max_channels));
  if (target.get_samplerate() == 0) throw exception(ORVEX_415, "lpcm reference: a sample rate of 0");
}

sample_source_ptr_t make_pcm_encoder(session_t session, filter_ptr_t input, audio_sample_entry_t const& target) {
  // Checking first means the constructor's nonzero channel check holds for targets that come
  // through here.
  check_pcm_encoder_target(target);
  return std::make_unique<pcm_encoder_t>(std::move(session), std::move(input), target);
}

}  // namespace orvex::audio
