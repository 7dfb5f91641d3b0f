// The engine's two entry points and the driver behind them: the pipeline
// description, the input and reference media, one pull chain of decoder,
// filters and encoder, the serializer that pulls it into the writer, and the
// mapping of every failure onto the context's result.
#include "transcode/transcode_process.hpp"

#include "aac_util.hpp"
#include "avc_util.hpp"
#include "mp4_box_stream.hpp"
#include "mp4_chunk_stream.hpp"
#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_io.hpp"
#include "mp4_options.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_fragment_serializer.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_scanner.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_streambuf.hpp"
#include "output_bucket.hpp"
#include "output_bucket_url.hpp"
#include "transcode/audio_decoder_aac.hpp"
#include "transcode/audio_factory.hpp"
#include "transcode/codec_table.hpp"
#include "transcode/edit_windows.hpp"
#include "transcode/pipeline_config.hpp"
#include "transcode/reference_rate.hpp"
#include "transcode/video_encoder_avc_mfx.hpp"
#include "transcode/video_factory.hpp"
#include "transcode/video_timespan_filter.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace orvex {

// The request body as the pull source of a stream bucket.
struct transcode_stream_reader_t final : bucket_stream_reader_t {
  transcode_stream_reader_t(transcode_reader_t reader, void* data) : reader_(reader), data_(data) {}

  uint64_t read(uint8_t* buffer, uint64_t length) override {
    int const max_bytes = static_cast<int>(std::min<uint64_t>(length, INT_MAX));
    int const n = reader_(data_, buffer, max_bytes);
    if (n < 0) throw exception(ORVEX_500, "transcode_stream_reader_t: transcode_reader failure");
    // A reader cannot deliver more than it was given room for.
    ORVEX_CHECK(n <= max_bytes);
    return static_cast<uint64_t>(n);
  }

  transcode_reader_t reader_;
  void* data_;
};

namespace {

constexpr uint32_t FOURCC_mp4a = fourcc("mp4a");

// The media a refusal found fault with, named before its reason: the
// library's readers say which box and field, only the driver knows whose.
constexpr char const* input_role = "input";
constexpr char const* reference_role = "reference";

template <typename Work>
auto reading(char const* role, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (exception const& e) {
    rethrow_within(e, role);
  }
}

// The samples of a request body, or of a file loaded a page at a time, each
// read under the input's name: their fragments are read while the decoder
// pulls.
class named_source_t final : public sample_source_t {
 public:
  explicit named_source_t(sample_source_ptr_t input) : input_(std::move(input)) {}

  trak_t const& trak() const override { return input_->trak(); }
  uint64_t get_base_media_decode_time() const override { return input_->get_base_media_decode_time(); }
  optional<full_sample_t> read_sample() override {
    return reading(input_role, [this] { return input_->read_sample(); });
  }
  optional<uint64_t> skip_toward(uint64_t time) override {
    return reading(input_role, [&] { return input_->skip_toward(time); });
  }

 private:
  sample_source_ptr_t input_;
};

// The AAC decoder's bound on a run of samples that do not decode, held to
// the input's sample table as it is loaded: a sample too short to hold a
// frame never decodes, so a run of them lasting longer than the decoder
// conceals is refused from the table, before the answer it would otherwise
// cut short. The run goes on across the batches of a load (pages,
// fragments), in decode order. Runs that only decoding finds are still the
// decoder's to judge.
class undecodable_run_watch_t {
 public:
  void operator()(trak_t const& trak, std::span<sample_t const> records) {
    if (!decoded_as_aac(trak)) return;
    uint32_t const timescale = trak.mdia_.mdhd_.timescale_;
    uint64_t const bound = audio::conceal_bound_seconds * timescale;
    for (sample_t const& sample : records) {
      if (sample.size_ >= audio::min_frame_bytes) {
        samples_ = 0;
        continue;
      }
      if (samples_++ == 0) {
        dts_ = sample.dts_;
        ticks_ = 0;
      }
      // At most the bound and one sample's duration: no wrap.
      ticks_ += sample.duration_;
      if (ticks_ > bound) throw exception(ORVEX_415, audio::long_run_refusal(samples_, dts_, timescale, false));
    }
  }

 private:
  // The track's samples go to the AAC decoder (its first description's
  // code, as the decoder is chosen); a timescale of 0 is the load's to
  // refuse.
  static bool decoded_as_aac(trak_t const& trak) {
    auto const& entries = trak.mdia_.minf_.stbl_.stsd_.sample_entries_;
    if (trak.mdia_.mdhd_.timescale_ == 0 || entries.empty() || entries.front() == nullptr) return false;
    if (dynamic_cast<audio_sample_entry_t const*>(entries.front().get()) == nullptr) return false;
    codec_row_t const* const row = find_codec(entries.front()->fourcc_);
    return row != nullptr && row->kind == codec_kind_t::audio && row->decoder == codec_decoder_t::aac;
  }

  uint64_t samples_ = 0;  // of the current run
  uint64_t dts_ = 0;      // its first sample's
  uint64_t ticks_ = 0;    // its duration so far
};

table_watch_t undecodable_runs() { return undecodable_run_watch_t(); }

// Whether a description is of its track's kind: a visual entry under a
// video handler, an audio entry under a sound handler. Other handlers hold
// nothing this engine transcodes and are judged by their codes.
char const* kind_mismatch(uint32_t handler_type, sample_entry_t const& entry) {
  if (handler_type == FOURCC_vide && dynamic_cast<video_sample_entry_t const*>(&entry) == nullptr)
    return "a visual sample entry";
  if (handler_type == FOURCC_soun && dynamic_cast<audio_sample_entry_t const*>(&entry) == nullptr)
    return "an audio sample entry";
  return nullptr;
}

std::string description_name(uint32_t index, char const* role, trak_t const& trak) {
  return "sample description " + std::to_string(index) + " of the " + role + "'s track " +
         std::to_string(trak.tkhd_.track_id_);
}

// One description of a track judged before anything takes it for its kind:
// of another kind than its track (415), or a code the codec table does not
// take in this role (501), it is named with its index.
void judge_description(trak_t const& trak, uint32_t index, char const* role) {
  sample_entry_t const& entry = get_sample_entry(trak, index);
  std::string const code = "'" + fourcc_to_string(entry.fourcc_) + "'";
  if (char const* const kind = kind_mismatch(trak.mdia_.hdlr_.handler_type_, entry))
    throw exception(ORVEX_415, description_name(index, role, trak) + " is " + code + ", not " + kind);
  bool const input = role == input_role;  // the role is one of the two constants
  if (!(input ? codec_decoded(entry.fourcc_) : codec_encoded(entry.fourcc_))) {
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    description_name(index, role, trak) + " is " +
                        (input ? not_decoded_reason(entry.fourcc_) : not_encoded_reason(entry.fourcc_)));
  }
}

// Every description of the input's track: the decoder takes each sample's
// own, so none may reach it unjudged.
void judge_input_descriptions(trak_t const& trak) {
  uint32_t const count = static_cast<uint32_t>(trak.mdia_.minf_.stbl_.stsd_.sample_entries_.size());
  uint32_t const first = get_sample_entry(trak, 1).fourcc_;
  for (uint32_t index = 1; index <= count; ++index) {
    judge_description(trak, index, input_role);
    // One decoder, made for the first description, reads them all.
    uint32_t const code = get_sample_entry(trak, index).fourcc_;
    if (code != first) {
      throw exception(ORVEX_NOT_IMPLEMENTED, description_name(index, input_role, trak) + " is '" +
                                                 fourcc_to_string(code) + "', and description 1 is '" +
                                                 fourcc_to_string(first) + "': a track that changes codec is not "
                                                 "handled");
    }
  }
}

// The input's samples, with the question whether the client has gone asked
// before each one hands out: a job whose output is small (an interval
// filter, a small picture) otherwise runs to its end for nobody.
class client_watch_source_t final : public sample_source_t {
 public:
  client_watch_source_t(mp4_process_context_t& context, sample_source_ptr_t input)
      : poll_(context), input_(std::move(input)) {}

  trak_t const& trak() const override { return input_->trak(); }
  uint64_t get_base_media_decode_time() const override { return input_->get_base_media_decode_time(); }
  optional<full_sample_t> read_sample() override {
    poll_();
    return input_->read_sample();
  }

 private:
  client_gone_poll_t poll_;
  sample_source_ptr_t input_;
};

// The input with its first sample pulled before a decoder is made: a track
// that holds no sample (an input cut off before its first, a movie box
// listing none), or a span past its end, is the input's fault, answered
// before the response starts.
class first_sample_source_t final : public sample_source_t {
 public:
  explicit first_sample_source_t(sample_source_ptr_t input)
      : input_(std::move(input)), first_(input_->read_sample()) {
    if (!first_) throw exception(ORVEX_415, "the input track holds no sample");
  }

  trak_t const& trak() const override { return input_->trak(); }
  uint64_t get_base_media_decode_time() const override { return input_->get_base_media_decode_time(); }
  optional<full_sample_t> read_sample() override {
    if (!first_) return input_->read_sample();
    optional<full_sample_t> sample = std::move(first_);
    first_ = optional<full_sample_t>();
    return sample;
  }

 private:
  sample_source_ptr_t input_;
  optional<full_sample_t> first_;
};

// The source a decoder pulls from, watched when the context can tell that
// the client has gone. It goes right under the decoder, above any seek: a
// seek must see the loaded table it starts from.
sample_source_ptr_t watched(mp4_process_context_t& context, sample_source_ptr_t input) {
  if (context.client_gone_callback_ == nullptr) return input;
  return std::make_unique<client_watch_source_t>(context, std::move(input));
}

// The channel count the audio chain runs at. A parametric-stereo target is
// coded from a mono core but played out as stereo, so its chain runs at two.
uint32_t get_playout_channels(audio_sample_entry_t const& target) {
  uint32_t const channel_count = target.get_channel_count();
  if (target.get_original_fourcc() == FOURCC_mp4a &&
      get_audio_specific_config(target.codec_private_data_).ps_present_flag_ == 1) {
    ORVEX_CHECK_IN(channel_count == 1, "orvex::get_playout_channels");
    return 2;
  }
  return channel_count;
}

sample_source_ptr_t transcoded_audio_samples(mp4_process_context_t& context,
                                             sample_source_ptr_t input,
                                             timespan_pair_t const& timespan,
                                             sample_entry_t const& target_entry,
                                             filter_configs_t const& filters) {
  // Audio has no time-span stage: a span would be silently ignored.
  ORVEX_CHECK_IN(timespan == default_decoder_timespan(), "orvex::transcoded_audio_samples");
  auto const session = std::make_shared<audio::session_impl_t>(context);
  auto const& target = dynamic_cast<audio_sample_entry_t const&>(target_entry);
  uint32_t const channels = get_playout_channels(target);
  input = std::make_unique<first_sample_source_t>(std::move(input));
  audio::filter_ptr_t chain =
      audio::create_decoder(session, watched(context, std::move(input)), static_cast<int>(channels));
  chain = append_audio_filters(std::move(chain), session, channels, filters);
  return audio::create_encoder(session, std::move(chain), target);
}

struct picture_size_t {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The pictures an AVC input's description says its decoder makes (its first
// sequence parameter set's), or 0 x 0 where it does not say.
picture_size_t described_picture_size(sample_entry_t const& entry) {
  auto const* video = dynamic_cast<video_sample_entry_t const*>(&entry);
  picture_size_t size;
  if (video == nullptr || !video->avcC_ || video->avcC_->sps_.empty()) return size;
  avc::get_width_height(*video->avcC_, size.width, size.height);
  return size;
}

sample_source_ptr_t transcoded_video_samples(mp4_process_context_t& context,
                                             sample_source_ptr_t input,
                                             timespan_pair_t const& timespan,
                                             sample_entry_t const& target_entry, uint32_t quality,
                                             filter_configs_t const& filters) {
  char const* const function = "orvex::transcoded_video_samples";
  // The session comes first, so that a device failure is reported before
  // any input is read.
  std::shared_ptr<mfx_session_impl_t> const session =
      video::create_mfx_session(context, video::get_mfx_implementation(*context.options_));
  ORVEX_CHECK_IN(input != nullptr, function);
  trak_t const trak = input->trak();
  // An AVC output keeps the reference's picture: an input or filters known
  // to make larger pictures are the request's fault, found before any
  // decoding.
  auto const& target_video_sample_entry = dynamic_cast<video_sample_entry_t const&>(target_entry);
  if (target_video_sample_entry.fourcc_ == FOURCC_avc1 && target_video_sample_entry.avcC_ &&
      !target_video_sample_entry.avcC_->sps_.empty()) {
    uint32_t width = target_video_sample_entry.width_;
    uint32_t height = target_video_sample_entry.height_;
    avc::get_width_height(*target_video_sample_entry.avcC_, width, height);
    picture_size_t const input_size = described_picture_size(get_sample_entry(trak, 1));
    check_filtered_picture_size(filters, input_size.width, input_size.height, width, height);
  }

  std::unique_ptr<video::frame_source_t> chain =
      create_span_decoder(session, std::move(input), timespan);

  auto const& input_sample_entry =
      dynamic_cast<video_sample_entry_t const&>(get_sample_entry(trak, 1));
  ORVEX_CHECK_IN(codec_decoded(input_sample_entry.fourcc_), function);
  // The filters see the input picture (the default logo is scaled for it).
  chain = append_video_filters(std::move(chain), session, input_sample_entry, filters);

  ORVEX_CHECK_IN(codec_encoded(target_video_sample_entry.fourcc_), function);
  return video::create_encoder(session, std::move(chain), target_video_sample_entry, quality);
}

// The handler a description's code is read under: an "avc1" under any
// other handler is not read as video (nor an "mp4a" as audio), and the
// track's bytes are at fault, whichever of the two it is.
void check_handler_type(trak_t const& trak, sample_entry_t const& entry, uint32_t index, char const* track) {
  codec_row_t const* const row = find_codec(entry.fourcc_);
  if (row == nullptr) return;
  uint32_t const expected = row->kind == codec_kind_t::video ? FOURCC_vide : FOURCC_soun;
  bool const video = dynamic_cast<video_sample_entry_t const*>(&entry) != nullptr;
  bool const audio = dynamic_cast<audio_sample_entry_t const*>(&entry) != nullptr;
  if ((expected == FOURCC_vide && video) || (expected == FOURCC_soun && audio)) return;
  throw exception(ORVEX_415, std::string(track) + " track's handler type \"" +
                                 fourcc_to_string(trak.mdia_.hdlr_.handler_type_) + "\" does not hold its \"" +
                                 fourcc_to_string(entry.fourcc_) + "\" samples (sample description " +
                                 std::to_string(index) + "; they need \"" + fourcc_to_string(expected) + "\")");
}

// The lowest average rate the AVC encoder aims at (1 kbps, the smallest its
// fields hold): a lower measure is taken up to it. The highest is the
// encoder's rule for the reference (video::avc_max_average_bitrate).
constexpr uint64_t min_avc_bitrate = 1000;

// An AVC reference without a bit rate (no btrt box, or one of zeros, as
// fragmented files and their init segments are written) is aimed at the
// rate its own samples of that description show: their bytes over their
// duration. One that has no such samples cannot say what to aim at.
void measure_reference_bitrate(description_weight_t const& weight, uint32_t timescale, sample_entry_t& entry) {
  if (entry.avg_bitrate_ != 0 || entry.max_bitrate_ != 0 || entry.buffer_size_ != 0) return;
  std::string const code = fourcc_to_string(entry.fourcc_);
  unsigned __int128 const bytes = weight.bytes;
  unsigned __int128 const duration = weight.duration;
  if (bytes == 0 || duration == 0 || timescale == 0)
    throw exception(ORVEX_NOT_IMPLEMENTED, code + " reference: no bit rate to aim at: it has no btrt box, and no "
                                                  "samples of its description to measure one from");
  using u128 = unsigned __int128;
  // Exact while the product fits; beyond that (sums of billions of
  // fragments' runs) near enough to tell a rate far out of range.
  u128 const fits = ~u128{0} / (u128{8} * timescale);
  long double const approximate =
      static_cast<long double>(bytes) * 8 * timescale / static_cast<long double>(duration);
  u128 const rate = bytes <= fits                                         ? bytes * 8 * timescale / duration
                    : approximate > static_cast<long double>(UINT64_MAX) ? ~u128{0}
                                                                         : static_cast<u128>(approximate);
  uint64_t const max_avc_bitrate =
      std::min<uint64_t>(video::avc_max_average_bitrate(dynamic_cast<video_sample_entry_t const&>(entry)), UINT32_MAX);
  if (rate > max_avc_bitrate) {
    std::string const shown = rate > UINT64_MAX ? std::string("more than 2^64") : std::to_string(uint64_t(rate));
    throw exception(ORVEX_NOT_IMPLEMENTED,
                    code + " reference: no btrt box, and the rate its samples show, " + shown +
                        " bits a second, is above the " + std::to_string(max_avc_bitrate / 1000) +
                        " kbps the encoder aims at");
  }
  entry.avg_bitrate_ = static_cast<uint32_t>(std::max<u128>(rate, min_avc_bitrate));
}

// The reference's track, its chosen description in it ready for the
// encoder. Only that description is used; the copy keeps it alive while
// the encoder takes what it needs from it. The track is read from the
// movie box alone; an AVC description without a bit rate has its samples
// weighed from the tables that list them (no record per sample), so a
// reference costs the same memory however many samples it claims.
trak_t reference_track(mp4_process_context_t& context, encoder_config_t const& encoder_config) {
  auto const open = [&] {
    return mp4_scanner_t(context, buckets_file_create(context, encoder_config.url_, 0, UINT64_MAX));
  };
  trak_t trak = reading(reference_role, [&] {
    mp4_scanner_t const scanner = open();
    ORVEX_CHECK_IN(scanner.moov_ != scanner.end() && "mp4_scanner.moov_ != mp4_scanner.end()",
                   "orvex::reference_track");
    buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
    return trak_t(moov_i(moov_box.get()).find_trak(encoder_config.track_id_));
  });
  uint32_t const index = encoder_config.sample_entry_index_;
  sample_entry_t const& entry = reference_sample_entry(trak, index);
  check_handler_type(trak, entry, index, "the reference");
  judge_description(trak, index, reference_role);
  bool const has_rate = entry.avg_bitrate_ != 0 || entry.max_bitrate_ != 0 || entry.buffer_size_ != 0;
  if (!has_rate && entry.fourcc_ == FOURCC_avc1 && dynamic_cast<video_sample_entry_t const*>(&entry) != nullptr) {
    std::shared_ptr<sample_entry_t> measured = entry.clone();
    description_weight_t const weight = reading(reference_role, [&] {
      mp4_scanner_t const scanner = open();
      return description_weight(scanner, encoder_config.track_id_, index);
    });
    measure_reference_bitrate(weight, trak.mdia_.mdhd_.timescale_, *measured);
    trak.mdia_.minf_.stbl_.stsd_[index] = std::move(measured);
  }
  return trak;
}

// The input's descriptions: a code the engine does not handle under its
// own handler is the engine's limit; under another, the track's bytes are
// at fault.
void judge_input(trak_t const& input_trak) {
  check_handler_type(input_trak, get_sample_entry(input_trak, 1), 1, "the input");
  judge_input_descriptions(input_trak);
}

// Whether a request's input and reference fit each other and the engine:
// the request's own words against both (a time span on an audio input, an
// input of one kind with a reference of the other: ORVEX_400), then what
// the reference's encoder needs. No reading.
void judge_request(trak_t const& input_trak, trak_t const& target_trak, timespan_pair_t const& timespan,
                   encoder_config_t const& encoder_config) {
  sample_entry_t const& input_entry = get_sample_entry(input_trak, 1);
  sample_entry_t const& target_entry =
      reference_sample_entry(target_trak, encoder_config.sample_entry_index_);
  check_transcode_request(input_entry, target_entry, timespan);
  if (auto const* video = dynamic_cast<video_sample_entry_t const*>(&target_entry))
    video::check_encoder_quality(*video, encoder_config.quality_);
}

// The chain of a judged request over its input.
sample_source_ptr_t transcoded_judged(mp4_process_context_t& context, sample_source_ptr_t input,
                                      timespan_pair_t const& timespan, filter_configs_t const& filters,
                                      encoder_config_t const& encoder_config, trak_t const& target_trak) {
  sample_entry_t const& target_entry =
      reference_sample_entry(target_trak, encoder_config.sample_entry_index_);
  if (handler_type_of(get_sample_entry(input->trak(), 1)) == FOURCC_soun) {
    return transcoded_audio_samples(context, std::move(input), timespan, target_entry, filters);
  }
  return transcoded_video_samples(context, std::move(input), timespan, target_entry,
                                  encoder_config.quality_, filters);
}

// The input's track as its movie box describes it, before any sample is
// loaded: read once, for the judgement before the load and for the choice
// of how the input is read. Nothing without a movie box or such a track,
// or where its boxes are damaged: the load judges those as any input's.
optional<trak_t> movie_track(mp4_scanner_t const& scanner, uint32_t track_id) {
  if (scanner.moov_ == scanner.end()) return {};
  try {
    buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
    return trak_t(moov_i(moov_box.get()).find_trak(track_id));
  } catch (exception const&) {
    return {};
  }
}

// Whether the track's data all lie in the input its movie box is read
// from: every data reference is self-contained.
bool data_in_input(optional<trak_t> const& trak) {
  if (!trak) return false;
  for (data_entry_t const& entry : trak->mdia_.minf_.dref_.table_)
    if (!(entry.flags_ & 1)) return false;
  return true;
}

// Whether the track's first description is plainly of its track's kind,
// audio or video: only then is the request judged before the load, and
// otherwise the load and the judgement after it answer as for any input.
bool plainly_described(trak_t const& trak) {
  if (trak.mdia_.minf_.stbl_.stsd_.sample_entries_.empty()) return false;
  uint32_t const handler = trak.mdia_.hdlr_.handler_type_;
  try {
    return (handler == FOURCC_vide || handler == FOURCC_soun) && !kind_mismatch(handler, get_sample_entry(trak, 1));
  } catch (exception const&) {
    return false;
  }
}

sample_source_ptr_t transcoded_samples(mp4_process_context_t& context, sample_source_ptr_t input,
                                       timespan_pair_t const& timespan,
                                       filter_configs_t const& filters,
                                       encoder_config_t const& encoder_config) {
  ORVEX_CHECK_IN(input != nullptr, "orvex::transcoded_samples");
  // The input's own descriptions are judged before the reference is read.
  trak_t const& input_trak = input->trak();
  judge_input(input_trak);
  trak_t const target_trak = reference_track(context, encoder_config);
  judge_request(input_trak, target_trak, timespan, encoder_config);
  return transcoded_judged(context, std::move(input), timespan, filters, encoder_config, target_trak);
}

sample_source_ptr_t transcode_local(mp4_process_context_t& context, sample_source_ptr_t input,
                                    streaming_pipeline_config_t const& pipeline_config) {
  char const* const function = "orvex::transcode_local";
  ORVEX_CHECK_IN(input != nullptr, function);
  ORVEX_CHECK_IN(pipeline_config.decoder_config_.track_id_ == input->trak().tkhd_.track_id_,
                 function);
  return transcoded_samples(context, std::move(input), pipeline_config.decoder_config_.timespan_,
                            pipeline_config.filter_configs_, pipeline_config.encoder_config_);
}

// The result of a failure in flight, mapped into the context.
int fail(mp4_process_context_t& context) {
  try {
    return exception_to_context(context);
  } catch (...) {
    // Not even a standard exception: no text to keep.
    context.result_ = ORVEX_STD_EXCEPTION;
    context.result_text_[0] = '\0';
    return error_code_http_status(ORVEX_STD_EXCEPTION);
  }
}

// The frame of both entry points: the preconditions (named after the entry
// point), a cleared result, the work, and every failure mapped into the
// context; the HTTP status of the result is returned.
template <typename Work>
int run_entry_point(mp4_process_context_t* context, char const* entry_point, Work work) {
  // With no context there is nowhere to report to.
  if (context == nullptr) return error_code_http_status(ORVEX_500);
  try {
    ORVEX_CHECK_IN(context->log_error_callback_, entry_point);
    ORVEX_CHECK_IN(context->global_context, entry_point);
    ORVEX_CHECK_IN(context->pipeline_config_, entry_point);
    context->result_ = ORVEX_OK;
    context->result_text_[0] = '\0';
    viewbuf description(context->pipeline_config_);
    work(description);
  } catch (...) {
    return fail(*context);
  }
  return error_code_http_status(context->result_);
}

// The track time of the first picture at or after output time `t` that
// the windows present (t itself without windows or when none does).
uint64_t track_time(std::vector<edit_window_t> const& windows, uint64_t t) {
  bool found = false;
  uint64_t first = t;
  for (edit_window_t const& w : windows) {
    uint64_t const end = w.start_ + (w.end_ - w.begin_);
    if (end <= t) continue;
    uint64_t const at = t > w.start_ ? w.begin_ + (t - w.start_) : w.begin_;
    if (!found || at < first) first = at;
    found = true;
  }
  return first;
}

}  // namespace

uint32_t handler_type_of(sample_entry_t const& entry) {
  if (dynamic_cast<video_sample_entry_t const*>(&entry)) return FOURCC_vide;
  if (dynamic_cast<audio_sample_entry_t const*>(&entry)) return FOURCC_soun;
  throw exception(ORVEX_500, "Unsupported sample entry type");
}

std::unique_ptr<video::frame_source_t> create_span_decoder(
    std::shared_ptr<mfx_session_impl_t> const& session, sample_source_ptr_t input,
    timespan_pair_t const& timespan) {
  mp4_process_context_t& context = session->context();
  bool const whole = timespan == default_decoder_timespan();
  // Frames carry the track's timescale: the windows need no rescaling.
  uint32_t const timescale = input->trak().mdia_.mdhd_.timescale_;
  std::vector<edit_window_t> const windows =
      edit_windows(input->trak().edts_, input->get_base_media_decode_time(), timescale, timescale);
  // A span far into the track would otherwise decode everything before it.
  std::shared_ptr<optional<uint64_t>> input_end;
  if (!whole && timespan.first != 0) {
    input_end = std::make_shared<optional<uint64_t>>();
    input = create_seeking_source(context, std::move(input), track_time(windows, timespan.first), input_end);
  }
  // The first sample is checked above any seek: a seek must see the loaded
  // table it starts from.
  auto decoder =
      video::create_decoder(session, watched(context, std::make_unique<first_sample_source_t>(std::move(input))));
  // The pictures outside the edits are decoded for the ones inside but not
  // output, as the AAC decoder drops audio before its edit; the span selects
  // by the times the edits give.
  if (!windows.empty()) {
    decoder = video::create_edit_filter(context, std::move(decoder), windows, std::exchange(input_end, nullptr));
  }
  if (whole) return decoder;
  return video::create_timespan_filter(
      std::move(decoder), timespan.first, timespan.second, input_end,
      [&context](std::string const& text) { log_warning(context, text); }, "decoder span");
}

namespace {

// The samples of a scanned input, loaded whole or a page at a time, each
// record seen by `watch` before any is handed out.
sample_source_ptr_t load_scanned(mp4_process_context_t& context, std::unique_ptr<mp4_scanner_t const> scanner,
                                 source_config_t const& source_config, table_watch_t watch) {
  return reading(input_role, [&]() -> sample_source_ptr_t {
    // A table loaded whole is handed on as it is: a seek finds its start in
    // it. A track of more records than a page is held a page at a time.
    paged_table_t table = load_samples_paged(context, std::move(scanner), source_config.track_id_,
                                             source_config.url_, page_records, std::move(watch));
    if (!table.rest_) return create_fragment_samples_source(std::move(table.first_));
    return std::make_unique<named_source_t>(create_paged_samples_source(context, std::move(table)));
  });
}

// Whether the input is read as a request body is, a fragment at a time,
// from its start: a movie box that declares fragments, within what a chunk
// may hold, then fragments with at most a chunk's media data before them,
// and the track's data all in the input (`in_input`, data_in_input; a chunk
// holds no other resource's bytes). The movie box counts as stored, free
// boxes and all: every chunk of such a stream repeats it whole, as a request
// body brings it. The road for a movie box that lists samples of its own
// (their positions count the bytes before them as stored); any other
// starts from the scan (scanned_start).
bool reads_as_stream(mp4_scanner_t const& scanner, bool in_input) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  if (!in_input || scanner.moov_ == last || !scanner.preamble().mvex_) return false;
  // The scan stops at the first fragment, or at an index before it.
  uint64_t const fragments = std::min(scanner.moof_.offset_, scanner.sidx_.offset_);
  if (fragments == last.offset_) return false;
  uint64_t const moov_size = scanner.moov_->size_;
  if (moov_size == 0 || moov_size > max_stream_box_size) return false;
  uint64_t const moov_end = scanner.moov_.offset_ + moov_size;
  return fragments >= moov_end && fragments - moov_end <= max_stream_box_size;
}

// Whether the movie box lists samples of the track itself (chunks in its
// sample table), or may: damage there is the load's to judge.
bool lists_own_samples(mp4_scanner_t const& scanner, uint32_t track_id) {
  try {
    buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
    moov_i const moov(moov_box.get());
    stbl_i const stbl(*minf_i(*mdia_i(*moov.find_trak(track_id).mdia_).minf_).stbl_);
    return stbl.stco_ != stbl.end() && stco_i(*stbl.stco_).size() != 0;
  } catch (exception const&) {
    return true;
  }
}

// Where a GET's stream of a fragmented input starts when the movie box
// lists no samples of the track: its preamble is what the scan holds (the
// boxes before the movie box, and the movie box without its free boxes,
// however large they are), and the input is read from the movie box's end
// on, as a stream reads it; more than a chunk holds before the first
// fragment (or the index before it, or a box that leads it), all free
// boxes and the like, is passed over unread. Media data there (or before
// the movie box, which hide any there from the scan's record) keep the
// road of the bytes as stored. Then a file padded past what a chunk holds
// streams as any fragmented file, its answer starting after its first
// fragment. None where the input is not such a stream, or the preamble is
// larger than a chunk may hold.
optional<scanned_start_t> scanned_start(mp4_scanner_t const& scanner, uint32_t track_id, bool in_input) {
  mp4_scanner_t::const_iterator const last = scanner.end();
  if (!in_input || scanner.moov_ == last || !scanner.preamble().mvex_) return {};
  uint64_t fragments = std::min(scanner.moof_.offset_, scanner.sidx_.offset_);
  if (fragments == last.offset_) return {};
  uint64_t const moov_size = scanner.moov_->size_;
  uint64_t const moov_at = scanner.moov_.offset_;
  // A movie box to the input's end holds no fragment after it.
  if (moov_size == 0 || moov_size > scanner.filesize_ - moov_at) return {};
  uint64_t const moov_end = moov_at + moov_size;
  if (fragments < moov_end) return {};
  fragments = std::min(fragments, std::max(scanner.leading_, moov_end));
  uint64_t offset = moov_end;
  if (fragments - moov_end > max_stream_box_size) {
    if (scanner.mdat_ != last && scanner.mdat_.offset_ < fragments) return {};
    offset = fragments;
  }
  if (lists_own_samples(scanner, track_id)) return {};
  buckets_ptr_t movie = scanner.read_box(scanner.moov_);
  if (moov_at > max_stream_box_size - std::min(max_stream_box_size, buckets_size(movie.get()))) return {};
  scanned_start_t start{buckets_create(), moov_end, offset};
  if (moov_at != 0) {
    // The boxes before the movie box (a few small ones), as stored.
    auto const before = std::make_unique<uint8_t[]>(moov_at);
    scanner.read_bytes(0, moov_at, before.get());
    buckets_push_back(start.preamble_.get(), bucket_heap_create(before.get(), moov_at).release());
  }
  bucket_list_splice(splice_source(movie.get()), splice_target(start.preamble_.get()));
  return start;
}

// The input as a stream reads it: in pieces of 1 MiB, each fetched on its
// own as the stream reaches it. The buckets cut from one file bucket share
// its payload, which the first read fetches whole: from an origin, that
// would be the whole input, held before the first fragment is read.
// The stream ends at `end` (UINT64_MAX: the input's end). The pieces start
// at `begin`, where a stream that passes over the bytes before it starts
// reading (scanned_start): those are one bucket, never read.
buckets_ptr_t input_in_pieces(mp4_process_context_t& context, url_t const& url, uint64_t end, uint64_t begin = 0) {
  constexpr uint64_t piece = 1 << 20;
  buckets_ptr_t whole = buckets_file_create(context, url, 0, UINT64_MAX);
  uint64_t const size = std::min(buckets_size(whole.get()), end);
  // A data URL is one bucket, cut by nothing (the stream passes its bytes).
  if (size == buckets_size(whole.get()) && (url.is_data() || (size <= piece && begin == 0))) return whole;
  buckets_ptr_t pieces = buckets_create();
  ORVEX_CHECK(begin <= size);
  if (begin != 0) {
    buckets_ptr_t passed = buckets_file_create(context, url, 0, begin);
    bucket_list_splice(splice_source(passed.get()), splice_target(pieces.get()));
  }
  for (uint64_t at = begin; at < size; at += piece) {
    buckets_ptr_t one = buckets_file_create(context, url, at, std::min(piece, size - at));
    bucket_list_splice(splice_source(one.get()), splice_target(pieces.get()));
  }
  return pieces;
}

// The samples of a scanned input, whose track's data lie all in it or not
// (`in_input`, data_in_input). A fragmented one is read fragment by fragment as a
// request body is, so that the answer starts after its first fragment
// however many follow, and a seek (`seeks`) jumps by its index where it
// has one; any other is loaded. `watch` sees the track's records as they
// are loaded (a stream's a fragment at a time), before any is handed out.
sample_source_ptr_t open_scanned(mp4_process_context_t& context, std::unique_ptr<mp4_scanner_t> scanner,
                                 source_config_t const& source_config, bool seeks, bool in_input,
                                 table_watch_t watch = {}) {
  uint32_t const track_id = source_config.track_id_;
  optional<scanned_start_t> start = scanned_start(*scanner, track_id, in_input);
  if (!start && !reads_as_stream(*scanner, in_input)) {
    // A load reads the whole input, its trailer included.
    scanner->judge_trailer();
    return load_scanned(context, std::move(scanner), source_config, std::move(watch));
  }
  // A trailing mfra larger than a stream's box, which the scan judged, is
  // left out of the stream: reading on into it, the stream would refuse it
  // once the answer was made.
  uint64_t end = UINT64_MAX;
  if (scanner->mfra_ != scanner->end()) {
    uint64_t const rest = scanner->filesize_ - scanner->mfra_.offset_;
    uint64_t const size = scanner->mfra_->size_;
    if ((size == 0 || size == rest) && rest > max_stream_box_size) end = scanner->mfra_.offset_;
  }
  fragment_index_t index;
  if (seeks) index = scanned_fragment_index(context, std::move(scanner), track_id);
  scanner.reset();
  return reading(input_role, [&]() -> sample_source_ptr_t {
    buckets_ptr_t input = input_in_pieces(context, source_config.url_, end, start ? start->offset_ : 0);
    if (start) {
      return std::make_unique<named_source_t>(create_streaming_buckets_source(
          context, std::move(input), std::move(*start), track_id, std::move(index), std::move(watch)));
    }
    return std::make_unique<named_source_t>(
        create_streaming_buckets_source(context, std::move(input), track_id, std::move(index), std::move(watch)));
  });
}

// The input scanned up to its first fragment; its index, at its end, is
// left for find_index.
std::unique_ptr<mp4_scanner_t> scan_movie(mp4_process_context_t& context, source_config_t const& source_config) {
  return reading(input_role, [&] {
    return std::make_unique<mp4_scanner_t>(context, buckets_file_create(context, source_config.url_, 0, UINT64_MAX),
                                           mp4_scanner_t::movie_first);
  });
}

// A stream of the input judges its trailer where it reads it.
void find_index(mp4_scanner_t& scanner) {
  reading(input_role, [&] { scanner.find_index(mp4_scanner_t::trailer_t::hint); });
}

// Whether the input's origin ignores Range (its scan's first request came
// back whole): every read before where its transfer stands costs a pass
// from the first byte, so the input is read forward only, in the pass the
// scan began. Its index, at the end, would cost one pass to reach and is
// worth nothing there: a jump still reads through the bytes before it.
bool read_forward_only(mp4_process_context_t& context, url_t const& url) {
  if (!url.is_http() && !url.is_https()) return false;
  std::string ignored;
  return get_handler_io(*context.handler_io_cache_, url)->get_property("ranges_ignored", ignored) == 0 &&
         ignored == "1";
}

std::unique_ptr<mp4_scanner_t> scan_input(mp4_process_context_t& context, source_config_t const& source_config) {
  std::unique_ptr<mp4_scanner_t> scanner = scan_movie(context, source_config);
  find_index(*scanner);
  return scanner;
}

}  // namespace

sample_source_ptr_t open_sample_source(mp4_process_context_t& context,
                                       source_config_t const& source_config) {
  std::unique_ptr<mp4_scanner_t> scanner = scan_input(context, source_config);
  bool const in_input = data_in_input(movie_track(*scanner, source_config.track_id_));
  return open_scanned(context, std::move(scanner), source_config, true, in_input);
}

namespace {

sample_source_ptr_t transcode_input_url(mp4_process_context_t& context, pipeline_config_t const& pipeline_config) {
  decoder_config_t const& decoder = pipeline_config.decoder_config_;
  encoder_config_t const& encoder = pipeline_config.encoder_config_;
  std::unique_ptr<mp4_scanner_t> scanner = scan_movie(context, decoder);
  // The request's own words are judged on the input's movie box and the
  // reference first: such a fault costs no read of the input's index (at
  // its end, and maybe far larger than the movie box) nor a load of its
  // samples, however long the input is. The rest is judged on the loaded
  // track, which is what the chain decodes.
  optional<trak_t> described = movie_track(*scanner, decoder.track_id_);
  optional<trak_t> target_trak;
  if (described && plainly_described(*described)) {
    target_trak = reference_track(context, encoder);
    check_request_fits(get_sample_entry(*described, 1),
                       reference_sample_entry(*target_trak, encoder.sample_entry_index_), decoder.timespan_);
  }
  bool const forward_only = read_forward_only(context, decoder.url_);
  if (!forward_only) find_index(*scanner);
  // The load makes its own track: this one is not held beside it.
  bool const in_input = data_in_input(described);
  described.reset();
  bool const seeks = decoder.timespan_.first != 0 && !forward_only;
  sample_source_ptr_t input =
      open_scanned(context, std::move(scanner), decoder, seeks, in_input, undecodable_runs());
  judge_input(input->trak());
  if (!target_trak) target_trak = reference_track(context, encoder);
  judge_request(input->trak(), *target_trak, decoder.timespan_, encoder);
  return transcoded_judged(context, std::move(input), decoder.timespan_, pipeline_config.filter_configs_, encoder,
                           *target_trak);
}

}  // namespace

}  // namespace orvex

orvex::sample_source_ptr_t transcode_url(mp4_process_context_t& context,
                                         orvex::pipeline_config_t const& pipeline_config) {
  return orvex::transcode_input_url(context, pipeline_config);
}

void write_orvex(transcode_writer_t writer, void* writer_data, orvex::sample_source_ptr_t source) {
  auto write = [&](buckets_ptr_t const& buckets) {
    if (writer(writer_data, buckets.get()) == -1) {
      throw orvex::exception(ORVEX_500, "write_orvex(): transcode_writer failure");
    }
  };
  orvex::fragment_serializer_t serializer(std::move(source), orvex::frac64_t(2, 1));
  write(serializer.init_segment());
  while (buckets_ptr_t fragment = serializer.next_fragment()) write(fragment);
}

int transcode_process(mp4_process_context_t* context, transcode_writer_t writer, void* writer_data) {
  using namespace orvex;
  return run_entry_point(context, "transcode_process", [&](std::streambuf& description) {
    pipeline_config_t const config = read_pipeline_config(description);
    write_orvex(writer, writer_data, transcode_url(*context, config));
  });
}

int transcode_process_streaming(mp4_process_context_t* context, transcode_reader_t reader,
                                void* reader_data, transcode_writer_t writer, void* writer_data) {
  using namespace orvex;
  return run_entry_point(context, "transcode_process_streaming", [&](std::streambuf& description) {
    streaming_pipeline_config_t const config = read_streaming_pipeline_config(description);
    buckets_ptr_t input =
        buckets_stream_create(std::make_unique<transcode_stream_reader_t>(reader, reader_data));
    sample_source_ptr_t source = reading(input_role, [&]() -> sample_source_ptr_t {
      return std::make_unique<named_source_t>(
          create_streaming_buckets_source(*context, std::move(input), config.decoder_config_.track_id_, {},
                                          undecodable_runs()));
    });
    write_orvex(writer, writer_data, transcode_local(*context, std::move(source), config));
  });
}
