/*
 * Builds the filter chains between a decoder and an encoder from a request's filter records, and
 * refuses requests whose parts cannot work together. Each list is walked in order by a visitor
 * whose every stage takes the current tail and becomes the new one, so the returned tail is the
 * last record's stage. A separate visitor predicts the picture size before decoding, to compare it
 * with the AVC reference's picture. Helpers size the built-in logo from the input width and pixel
 * aspect ratio, and that size also feeds the memory check made before the video chain is built.
 */
#include "transcode/transcode_process.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include "mp4_error.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"
#include "transcode/audio_factory.hpp"
#include "transcode/audio_filter_samplerate.hpp"
#include "transcode/mfx_internal.hpp"
#include "transcode/video_factory.hpp"
#include "transcode/video_keyframe_filter.hpp"
#include "transcode/video_logo.hpp"
#include "transcode/video_pts_filter.hpp"
#include "transcode/video_resize_mfx.hpp"
#include "transcode/video_tile_filter.hpp"
#include "transcode/video_timespan_filter.hpp"

// A string literal has static storage, so the returned pointer stays valid for the whole program.
char const* pipeline_keyword() { return "pipeline"; }

namespace orvex {
namespace {

using video::frame_source_t;

// Every refusal of the request's own words goes out as ORVEX_400 with the given text.
[[noreturn]] void refuse(std::string const& text) { throw exception(ORVEX_400, text); }

// Only sample-rate records build an audio stage. Any other record throws in the middle of the
// walk, and the stages built so far, held in tail_, are destroyed with the appender.
class audio_filter_appender_t final : public filter_config_visitor_t {
 public:
  audio_filter_appender_t(audio::filter_ptr_t tail, audio::session_t session, uint32_t channels)
      : session_(std::move(session)), channels_(channels) {
    // The chain must start from a decoder; an empty tail is a programming error, not the
    // request's.
    ORVEX_CHECK(tail);
    tail_ = std::move(tail);
  }

  audio::filter_ptr_t extract_tail() {
    ORVEX_CHECK(tail_);
    return std::move(tail_);
  }

  void visit(samplerate_filter_config_t const& c) override {
    // The new stage takes ownership of the previous tail, at the channel count the chain runs at.
    tail_ = audio::create_samplerate_filter(session_, std::move(tail_), channels_, c);
  }
  void visit(pts_filter_config_t const&) override { refuse_for_audio("pts"); }
  void visit(tile_filter_config_t const&) override { refuse_for_audio("tile"); }
  void visit(resize_filter_config_t const&) override { refuse_for_audio("resize"); }
  void visit(grayscale_logo_filter_config_t const&) override {
    refuse_for_audio("grayscale_logo");
  }
  void visit(color_logo_filter_config_t const&) override { refuse_for_audio("color_logo"); }
  void visit(keyframe_filter_config_t const&) override { refuse_for_audio("keyframe"); }
  void visit(interval_filter_config_t const&) override { refuse_for_audio("interval"); }
  void visit(timespan_filter_config_t const&) override { refuse_for_audio("timespan"); }

 private:
  [[noreturn]] static void refuse_for_audio(char const* filter) {
    refuse(std::string("Can't create ") + filter + " filter for audio track");
  }

  audio::filter_ptr_t tail_;
  audio::session_t session_;
  uint32_t channels_;
};

class video_filter_appender_t final : public filter_config_visitor_t {
 public:
  video_filter_appender_t(std::unique_ptr<frame_source_t> tail,
                          std::shared_ptr<mfx_session_impl_t> session,
                          video_sample_entry_t const& entry)
      : session_(std::move(session)), entry_(entry) {
    ORVEX_CHECK(tail);
    tail_ = std::move(tail);
  }

  std::unique_ptr<frame_source_t> extract_tail() {
    ORVEX_CHECK(tail_);
    return std::move(tail_);
  }

  void visit(pts_filter_config_t const& c) override {
    // The filter's warnings go to the request's log through warning().
    tail_ = video::create_pts_filter(std::move(tail_), c.times_, warning());
  }
  void visit(tile_filter_config_t const& c) override {
    tail_ = video::create_tile_filter(std::move(tail_), c.columns_, c.rows_);
  }
  void visit(resize_filter_config_t const& c) override {
    tail_ = video::create_resize_filter(session_, std::move(tail_), c.width_, c.height_, c.x_,
                                        c.y_, c.crop_width_, c.crop_height_);
  }
  void visit(grayscale_logo_filter_config_t const& c) override {
    // The record's URL is only logged. The logo drawn is the built-in one, scaled for the input
    // description's width and pixel aspect ratio, not for the frame it lands on.
    log_warning(video::mfx_session_context(session_),
                "logo URL " + c.url_.to_string() + " ignored. Using default grayscale logo.");
    frac32_t const aspect = entry_.get_pixel_aspect_ratio();
    // A spacing of 0 in the description throws ORVEX_415 here, before any stage is added.
    video::frame_t logo = make_scaled_default_logo(session_, entry_.get_width(),
                                                   entry_.get_height(), aspect.x_, aspect.y_);
    tail_ = video::create_logo_filter(std::move(tail_), std::move(logo), c.x_, c.y_,
                                      c.luma_key_min_, c.luma_key_max_);
  }
  void visit(color_logo_filter_config_t const&) override {
    refuse("color logo filtering not implemented");
  }
  void visit(keyframe_filter_config_t const& c) override {
    tail_ = video::create_keyframe_filter(std::move(tail_), c.times_, warning());
  }
  void visit(samplerate_filter_config_t const&) override {
    refuse("Can't create samplerate filter for video track");
  }
  void visit(interval_filter_config_t const& c) override {
    tail_ = video::create_interval_filter(std::move(tail_), c.interval_);
  }
  void visit(timespan_filter_config_t const& c) override {
    // No input end is known at this point, so nullptr is passed, unlike the decoder span in
    // create_span_decoder, which gets the seeking source's end.
    tail_ = video::create_timespan_filter(std::move(tail_), c.begin_, c.end_, nullptr, warning());
  }

 private:
  // A filter's warning goes to the request's log.
  video::filter_warning_t warning() const {
    // The lambda holds a raw pointer, so the session's context must outlive every filter that
    // keeps this callback.
    mp4_process_context_t* const context = &video::mfx_session_context(session_);
    return [context](std::string const& text) { log_warning(*context, text); };
  }

  std::unique_ptr<frame_source_t> tail_;
  std::shared_ptr<mfx_session_impl_t> session_;
  // A reference only: the caller's entry must outlive the appender, which lives only within
  // append_video_filters.
  video_sample_entry_t const& entry_;
};

// The picture size a filter list makes, where it is known before decoding:
// a resize sets it, a mosaic multiplies a known one, the other filters keep
// it. Before the first resize it is the decoded pictures', known only when
// the input's description gives it.
class filtered_size_visitor_t final : public filter_config_visitor_t {
 public:
  // A 0 on either side (described_picture_size's "does not say") leaves the size unknown until a
  // resize.
  filtered_size_visitor_t(uint32_t width, uint32_t height)
      : known_(width != 0 && height != 0), width_(width), height_(height) {}

  // Saturates instead of wrapping. An overflow gives UINT64_MAX, which exceeds any 32-bit
  // reference size and so is refused rather than passing as a small number. For example, 1920 wide
  // times 4 columns is 7680.
  static uint64_t times(uint64_t x, uint32_t y) {
    uint64_t product = 0;
    return __builtin_mul_overflow(x, y, &product) ? UINT64_MAX : product;
  }

  void visit(pts_filter_config_t const&) override {}
  void visit(tile_filter_config_t const& c) override {
    // An unknown size stays unknown through a mosaic, but changed_ is still set, because the
    // pictures are no longer the decoded ones.
    if (known_) {
      width_ = times(width_, c.columns_);
      height_ = times(height_, c.rows_);
    }
    changed_ = true;
  }
  void visit(resize_filter_config_t const& c) override {
    // A resize fixes the size whatever came before it, so the pictures are known from here on even
    // if the input's size was not.
    known_ = true;
    changed_ = true;
    width_ = c.width_;
    height_ = c.height_;
  }
  void visit(grayscale_logo_filter_config_t const&) override {}
  void visit(color_logo_filter_config_t const&) override {}
  void visit(keyframe_filter_config_t const&) override {}
  void visit(samplerate_filter_config_t const&) override {}
  void visit(interval_filter_config_t const&) override {}
  void visit(timespan_filter_config_t const&) override {}

  // False until a size is known: either the input's description gave both sides, or a resize set
  // them.
  bool known_;
  // Whether a filter sizes the pictures, or they are the decoded ones.
  bool changed_ = false;
  // 64 bits, held there: mosaics of mosaics multiply past any picture.
  uint64_t width_;
  uint64_t height_;
};

// x / y rounded to the nearest even number, halves going up. 128 bits: the
// products of a picture size and two spacings exceed 64.
uint32_t even_quotient(unsigned __int128 x, unsigned __int128 y) {
  // y must not be 0. For example, x = 3 and y = 1 gives (3 + 1) / 2 = 2, so 4: the half-way 3 goes
  // up. x = 5 and y = 2 gives (5 + 2) / 4 = 1, so 2, since 2.5 is nearer 2 than 4.
  return static_cast<uint32_t>(2 * ((x + y) / (2 * y)));
}

struct logo_size_t {
  uint32_t width;
  uint32_t height;
};

// Pictures about as wide as the logo was drawn for, with square pixels, take
// it as it is.
bool keeps_logo_size(uint32_t width, uint32_t h_spacing, uint32_t v_spacing) {
  // Widths from 1152 to 1408 inclusive, that is within a tenth of 1280. Multiplying by 10 keeps
  // the test in integers, and the 64 bits cannot overflow.
  uint64_t const w10 = uint64_t{width} * 10;
  return w10 >= 11520 && w10 <= 14080 && h_spacing == v_spacing;
}

// The size of the built-in logo for a picture width and pixel aspect ratio;
// the spacings are not 0.
logo_size_t scaled_logo_size(uint32_t width, uint32_t h_spacing, uint32_t v_spacing) {
  uint32_t const lw = video::default_logo_width;
  uint32_t const lh = video::default_logo_height;
  if (keeps_logo_size(width, h_spacing, v_spacing)) return {lw, lh};
  using u128 = unsigned __int128;
  u128 const a = h_spacing;
  u128 const b = v_spacing;
  // Both sides first scale by width / 1280; a 640-wide picture with square pixels gets half the
  // built-in logo on each side, rounded to even. Wider pixels (a > b) then narrow the width by b /
  // a, and taller ones (a < b) lower the height by a / b, so the logo looks undistorted once the
  // pixels are shown.
  uint32_t new_width = even_quotient(u128{lw} * width, 1280);
  uint32_t new_height = even_quotient(u128{lh} * width, 1280);
  if (a > b) new_width = even_quotient(u128{lw} * width * b, 1280 * a);
  if (a < b) new_height = even_quotient(u128{lh} * width * a, 1280 * b);
  // A picture under 14 pixels wide (or one of extreme pixels) rounds a side
  // to 0, which nothing can scale into: the logo keeps one 2x2 block.
  return {std::max(new_width, uint32_t{2}), std::max(new_height, uint32_t{2})};
}

}  // namespace

audio::filter_ptr_t append_audio_filters(audio::filter_ptr_t tail, audio::session_t const& session,
                                         uint32_t channels, filter_configs_t const& filters) {
  audio_filter_appender_t appender(std::move(tail), session, channels);
  // Records are applied in list order, so the first record's stage sits nearest the decoder.
  for (auto const& filter : filters) filter.accept(appender);
  return appender.extract_tail();
}

std::unique_ptr<frame_source_t> append_video_filters(
    std::unique_ptr<frame_source_t> tail, std::shared_ptr<mfx_session_impl_t> const& session,
    video_sample_entry_t const& entry, filter_configs_t const& filters) {
  // The logo is scaled for the input's width, not for the frame it is drawn
  // on: now that the description gives its size, the filters count again
  // with it (a description's width need not be its pictures').
  frac32_t const aspect = entry.get_pixel_aspect_ratio();
  // With a 0 spacing the memory check is skipped here. A grayscale logo record then refuses the
  // request with ORVEX_415 during the walk.
  if (aspect.x_ != 0 && aspect.y_ != 0) {
    logo_size_t const size = scaled_logo_size(entry.get_width(), aspect.x_, aspect.y_);
    // The logo's pixel count, at most about 2^64, given two 32-bit sides.
    check_filter_memory(filters, uint64_t{size.width} * size.height);
  }
  video_filter_appender_t appender(std::move(tail), session, entry);
  for (auto const& filter : filters) filter.accept(appender);
  return appender.extract_tail();
}

void check_filtered_picture_size(filter_configs_t const& filters, uint32_t input_width,
                                 uint32_t input_height, uint32_t width, uint32_t height) {
  filtered_size_visitor_t size(input_width, input_height);
  for (auto const& filter : filters) filter.accept(size);
  // A list passes when its size is unknown, or when both sides fit; one side too large is enough
  // to refuse.
  if (!size.known_ || (size.width_ <= width && size.height_ <= height)) return;
  std::string const made = std::to_string(size.width_) + "x" + std::to_string(size.height_);
  std::string const reference = std::to_string(width) + "x" + std::to_string(height);
  // No filter sized the pictures, so the input itself is too large, and the text suggests a
  // resize.
  if (!size.changed_)
    refuse("the input's " + made + " pictures are larger than the reference's " + reference +
           " picture: an AVC output keeps the reference's picture size; resize them to fit it");
  refuse("the filters make " + made + " pictures, larger than the reference's " + reference +
         " picture: an AVC output keeps the reference's picture size");
}

sample_entry_t const& reference_sample_entry(trak_t const& reference, uint32_t index) {
  std::size_t const count = reference.mdia_.minf_.stbl_.stsd_.sample_entries_.size();
  // Indices are 1-based: 0 and anything past the count are refused before get_sample_entry is
  // reached.
  if (index == 0 || index > count)
    refuse("the encoder asks for sample description " + std::to_string(index) +
           " of a reference that has " + std::to_string(count));
  return get_sample_entry(reference, index);
}

void check_request_fits(sample_entry_t const& input, sample_entry_t const& reference,
                        timespan_pair_t const& timespan) {
  auto const* const audio_input = dynamic_cast<audio_sample_entry_t const*>(&input);
  bool const audio_reference = dynamic_cast<audio_sample_entry_t const*>(&reference) != nullptr;
  bool const video_reference = dynamic_cast<video_sample_entry_t const*>(&reference) != nullptr;
  std::string const codes =
      "the input's \"" + fourcc_to_string(input.fourcc_) + "\" and the reference's \"" +
      fourcc_to_string(reference.fourcc_) + "\"";
  // Any input that is not audio is taken as video here, and then only needs a video reference.
  if (audio_input != nullptr) {
    if (!audio_reference) refuse(codes + ": an audio track needs an audio reference");
    // Audio has no time-span stage: a span would be silently ignored.
    if (timespan != default_decoder_timespan())
      refuse("a decoder time span on the audio input \"" + fourcc_to_string(input.fourcc_) +
             "\": spans cut video only");
    return;
  }
  if (!video_reference) refuse(codes + ": a video track needs a video reference");
}

void check_transcode_request(sample_entry_t const& input, sample_entry_t const& reference,
                             timespan_pair_t const& timespan) {
  check_request_fits(input, reference, timespan);
  // When the input is audio, check_request_fits has already ensured an audio reference, so
  // audio_reference is not null here. Otherwise it has ensured a video reference, so the reference
  // cast below cannot throw.
  if (auto const* audio_reference = dynamic_cast<audio_sample_entry_t const*>(&reference);
      dynamic_cast<audio_sample_entry_t const*>(&input) != nullptr)
    audio::check_encoder_target(*audio_reference);
  else
    video::check_encoder_target(dynamic_cast<video_sample_entry_t const&>(reference));
}

video::frame_t make_scaled_default_logo(std::shared_ptr<mfx_session_impl_t> const& session,
                                        uint32_t width, uint32_t /*height*/, uint32_t h_spacing,
                                        uint32_t v_spacing) {
  // A spacing of 0 comes only from a broken file; it would divide by zero.
  if (h_spacing == 0 || v_spacing == 0) {
    throw exception(ORVEX_415, "Invalid pixel aspect ratio " + std::to_string(h_spacing) + ":" +
           std::to_string(v_spacing));
  }
  video::frame_t logo = video::make_default_logo();
  // Near 1280 wide with square pixels the logo is used as it is, and no resize stage is made.
  if (keeps_logo_size(width, h_spacing, v_spacing)) return logo;

  logo_size_t const size = scaled_logo_size(width, h_spacing, v_spacing);

  std::deque<video::frame_t> frames;
  frames.push_back(std::move(logo));
  // The resize stage pulls from a queue that holds just the one logo frame, with no crop.
  auto resize = video::create_resize_filter(session, video::create_frame_queue(std::move(frames)),
                                            size.width, size.height, 0, 0, 0, 0);
  // A single pull yields the scaled logo.
  return (*resize)();
}

}  // namespace orvex
