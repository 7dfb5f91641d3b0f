// What the stages of an audio chain share: the block of interleaved 16-bit
// sound they pass (buffer_t), the pull interface of decoder and filters
// (filter_t), the chain's session, and the run-time loading of the codec
// libraries (dynamic_library_t), which no request without audio ever loads.
#pragma once

#include "mp4_full_sample.hpp"
#include "mp4_io.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex::audio {

// The sample blocks a chain's buffers give back when they go, taken again
// by its next buffers: a chain allocates its few blocks once, not one per
// frame (a block of 8 channels is 512 KiB; allocating and freeing one per
// 1024-sample frame costs more than the conversion it carries).
struct sample_pool_t {
  static constexpr std::size_t kept = 8;  // more are freed
  std::vector<std::vector<int16_t>> free_;
};

using sample_pool_ptr_t = std::shared_ptr<sample_pool_t>;

// The audio session of one chain: the processing context, for the stages'
// log lines and their verbosity, and the chain's sample blocks.
struct session_impl_t {
  explicit session_impl_t(mp4_process_context_t& context)
      : context_(context), pool_(std::make_shared<sample_pool_t>()) {}

  mp4_process_context_t& context_;
  sample_pool_ptr_t pool_;
};

using session_t = std::shared_ptr<session_impl_t>;

// Interleaved signed 16-bit samples, room for 32768 frames of every channel.
// A buffer holding no frames ends a stream. Buffers are moved, never shared.
// Made from a pool, a buffer takes its block from it and gives it back when
// it goes; a reused block is not cleared (only held frames are ever read).
struct buffer_t {
  static constexpr uint32_t capacity = 0x8000;

  explicit buffer_t(uint32_t num_channels);
  buffer_t(uint32_t num_channels, sample_pool_ptr_t pool);
  buffer_t(buffer_t&& other) noexcept = default;
  buffer_t& operator=(buffer_t&& other) noexcept;
  ~buffer_t();

  // Drops n frames from the front; the rest moves to the start.
  void consume_samples(uint32_t num_samples);

  int16_t* data() { return samples_.data(); }
  int16_t const* data() const { return samples_.data(); }
  // Held samples (frames x channels).
  uint32_t size() const { return num_samples_ * num_channels_; }
  int16_t* end() { return data() + size(); }
  int16_t const* end() const { return data() + size(); }
  // Free samples after end(), where a producer writes before it adds the
  // frames to num_samples_.
  uint32_t room() const { return (capacity - num_samples_) * num_channels_; }

  uint32_t num_channels_;
  uint32_t num_samples_;
  std::vector<int16_t> samples_;

private:
  void give_back() noexcept;
  sample_pool_ptr_t pool_;
};

// A buffer of the session's chain, its block from the chain's pool.
inline buffer_t make_buffer(session_t const& session, uint32_t num_channels) {
  return buffer_t(num_channels, session->pool_);
}

// Decoder and filters: each call gives the next buffer; after the last one
// an empty buffer. A filter owns the stage it pulls from.
struct filter_t {
  virtual ~filter_t() = default;
  virtual buffer_t operator()() = 0;
};

using filter_ptr_t = std::unique_ptr<filter_t>;

}  // namespace orvex::audio

namespace orvex {

class bucket_writer;

namespace audio {

// The track an audio encoder hands out: sound, track id 1, the target's
// sample rate as timescale, one self-contained data reference and `entry`
// as its only sample description.
// (Inline: only the encoders, which need the sample entries, link it.)
inline trak_t make_encoder_trak(audio_sample_entry_t const& target, sample_entry_ptr entry) {
  trak_t trak(0, fourcc("soun"));
  trak.tkhd_.track_id_ = 1;
  trak.mdia_.mdhd_.timescale_ = target.get_samplerate();
  entry->data_reference_index_ = trak.mdia_.minf_.dref_.insert(data_entry_t());
  trak.mdia_.minf_.stbl_.stsd_.insert(fourcc("soun"), std::move(entry));
  return trak;
}

// An encoded sample of `duration`: the bytes are copied once, through the
// writer over the (empty) list, into a list of their own.
full_sample_t make_encoded_sample(bucket_writer& writer, buckets_t* list, uint8_t const* first,
                                  uint8_t const* last, uint32_t duration);

// "name(title=version, ...)": the modules a codec library reports.
std::string library_versions_line(
    char const* name, std::vector<std::pair<std::string, std::string>> const& versions);

}  // namespace audio
}  // namespace orvex

// A shared library loaded by file name and unloaded when destroyed. Loading
// and lookup failures throw with the loader's own text.
class dynamic_library_t {
public:
  explicit dynamic_library_t(char const* file_name);
  dynamic_library_t(dynamic_library_t&&) noexcept = default;
  dynamic_library_t& operator=(dynamic_library_t&&) noexcept = default;
  ~dynamic_library_t();

  void* get_function(char const* function_name) const;

  // Typed lookup: get_function<decltype(&fn)>("fn").
  template <class Function>
  Function get(char const* function_name) const {
    return reinterpret_cast<Function>(get_function(function_name));
  }

  std::string const& file_name() const { return impl_->file_name_; }

private:
  struct impl {
    std::string file_name_;
    void* module_;
    ~impl();
  };
  std::unique_ptr<impl> impl_;
};

// The file names the codec stages load.
inline constexpr char const* fdk_aac_library_name = "libfdk-aac.so.2";
inline constexpr char const* samplerate_library_name = "libsamplerate.so.0";
