// The pipeline description grammar: the last path segment of a transcode
// request names the input, the filters and the reference for the output, e.g.
//   pipeline_v1(decoder((~smedia~sin.mp4)),(resize(640,360)),encoder((~sref.mp4)))
// Readers parse from a character stream buffer, never skip white space and
// look ahead one character at most. Every syntax error is ORVEX_400.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "mp4_uri.hpp"
#include "mp4_util.hpp"

namespace orvex {

// (begin, end) in the timescale of the frames or samples it is applied to.
using timespan_pair_t = std::pair<uint64_t, uint64_t>;

// 0 to UINT64_MAX: everything.
constexpr timespan_pair_t default_decoder_timespan() { return {0, UINT64_MAX}; }

struct source_config_t {
  url_t url_;
  uint32_t track_id_ = 1;
};

struct decoder_config_t : source_config_t {
  timespan_pair_t timespan_ = default_decoder_timespan();
};

struct streaming_decoder_config_t {
  uint32_t track_id_ = 1;
  timespan_pair_t timespan_ = default_decoder_timespan();
};

struct encoder_config_t : source_config_t {
  // 1-based sample description index in the reference track.
  uint32_t sample_entry_index_ = 1;
  // JPEG quality; the other encoders ignore it.
  uint32_t quality_ = 100;
};

struct timespan_filter_config_t {
  uint64_t begin_ = 0;
  uint64_t end_ = UINT64_MAX;
};

// One frame per interval; the interval is a length in seconds.
struct interval_filter_config_t {
  frac64_t interval_;
};

// The conversion ratio handed to the sample-rate filter.
struct samplerate_filter_config_t {
  uint32_t numerator_ = 0;
  uint32_t denominator_ = 0;
};

struct keyframe_filter_config_t {
  std::vector<uint64_t> times_;
};

struct pts_filter_config_t {
  std::vector<uint64_t> times_;
};

struct logo_filter_config_t {
  url_t url_;
  uint32_t x_ = 0;
  uint32_t y_ = 0;
  // 256 is outside the 8-bit luma range: no keying unless given.
  uint16_t luma_key_min_ = 256;
  uint16_t luma_key_max_ = 256;
};

struct color_logo_filter_config_t : logo_filter_config_t {};
struct grayscale_logo_filter_config_t : logo_filter_config_t {};

struct resize_filter_config_t {
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t x_ = 0;
  uint32_t y_ = 0;
  uint32_t crop_width_ = 0;
  uint32_t crop_height_ = 0;
};

struct tile_filter_config_t {
  uint32_t columns_ = 0;
  uint32_t rows_ = 0;
};

struct filter_config_visitor_t {
  virtual void visit(pts_filter_config_t const& config) = 0;
  virtual void visit(tile_filter_config_t const& config) = 0;
  virtual void visit(resize_filter_config_t const& config) = 0;
  virtual void visit(grayscale_logo_filter_config_t const& config) = 0;
  virtual void visit(color_logo_filter_config_t const& config) = 0;
  virtual void visit(keyframe_filter_config_t const& config) = 0;
  virtual void visit(samplerate_filter_config_t const& config) = 0;
  virtual void visit(interval_filter_config_t const& config) = 0;
  virtual void visit(timespan_filter_config_t const& config) = 0;
  virtual ~filter_config_visitor_t() = default;
};

// A filter record of any type; copies share the record.
struct polymorphic_wrapper_t {
  struct impl_base_t {
    virtual void accept(filter_config_visitor_t& visitor) const = 0;
    virtual ~impl_base_t() = default;
  };

  template <typename Config>
  struct impl_instance_t final : impl_base_t {
    explicit impl_instance_t(Config config) : config_(std::move(config)) {}
    void accept(filter_config_visitor_t& visitor) const override { visitor.visit(config_); }
    Config config_;
  };

  template <typename Config>
  static polymorphic_wrapper_t make(Config config) {
    return polymorphic_wrapper_t(std::make_shared<impl_instance_t<Config>>(std::move(config)));
  }

  void accept(filter_config_visitor_t& visitor) const { impl_->accept(visitor); }

 private:
  explicit polymorphic_wrapper_t(std::shared_ptr<impl_base_t const> impl)
      : impl_(std::move(impl)) {}
  std::shared_ptr<impl_base_t const> impl_;
};

using filter_configs_t = std::vector<polymorphic_wrapper_t>;

struct pipeline_config_t {
  decoder_config_t decoder_config_;
  filter_configs_t filter_configs_;
  encoder_config_t encoder_config_;
};

struct streaming_pipeline_config_t {
  streaming_decoder_config_t decoder_config_;
  filter_configs_t filter_configs_;
  encoder_config_t encoder_config_;
};

// The picture memory the video filters of one description may hold at once
// (surfaces and frames of its resize, tile and logo stages, each counted at
// the frame size known where it stands, the largest picture before any resize
// or tile): one resize to 8192 x 4320 and a logo fit, a second such resize is
// refused with ORVEX_400 before anything is read.
inline constexpr uint64_t max_filter_picture_bytes = uint64_t{384} << 20;

// The picture bytes the video filters would hold. A grayscale logo counts at
// logo_pixels once the input's description gives the logo's size, else at the
// frame it is drawn on.
uint64_t filter_picture_bytes(filter_configs_t const& filters,
                              std::optional<uint64_t> logo_pixels = std::nullopt);
// Refuses filters beyond max_filter_picture_bytes with ORVEX_400.
void check_filter_memory(filter_configs_t const& filters,
                         std::optional<uint64_t> logo_pixels = std::nullopt);

// Refuses (ORVEX_400) filter arguments no chain can take: a resize whose
// width or height is odd or below 2 (NV12 pictures are whole 2x2 blocks), a
// tile of no columns or no rows, a grayscale logo whose luma key minimum is
// above its maximum, an interval of denominator 0, a timespan that ends
// where or before it begins.
void check_filter_arguments(filter_configs_t const& filters);

// Refuses (ORVEX_400) spans that select no time: a decoder span (other than
// the whole timeline) that ends where or before it begins, and a timespan
// filter that shares no time with the spans before it.
void check_spans(timespan_pair_t const& decoder, filter_configs_t const& filters);

// Whole descriptions, which end at their closing ')'. Refused (ORVEX_400):
// any text after it, and filters that exceed max_filter_picture_bytes or
// fail check_filter_arguments or check_spans.
void read_pipeline_config(std::streambuf& in, pipeline_config_t& config);
pipeline_config_t read_pipeline_config(std::streambuf& in);
void read_streaming_pipeline_config(std::streambuf& in, streaming_pipeline_config_t& config);
streaming_pipeline_config_t read_streaming_pipeline_config(std::streambuf& in);

// The productions.
void read_decoder_config(std::streambuf& in, decoder_config_t& config);
decoder_config_t read_decoder_config(std::streambuf& in);
void read_streaming_decoder_config(std::streambuf& in, streaming_decoder_config_t& config);
streaming_decoder_config_t read_streaming_decoder_config(std::streambuf& in);
void read_encoder_config(std::streambuf& in, encoder_config_t& config);
encoder_config_t read_encoder_config(std::streambuf& in);
void read_source_config(std::streambuf& in, source_config_t& config);
source_config_t read_source_config(std::streambuf& in);
void read_filter_configs(std::streambuf& in, filter_configs_t& configs);
filter_configs_t read_filter_configs(std::streambuf& in);
// One filter, keyword and arguments.
polymorphic_wrapper_t read_filter_config(std::streambuf& in);
// The arguments of color_logo and grayscale_logo.
void read_logo_filter_config(std::streambuf& in, logo_filter_config_t& config);
logo_filter_config_t read_logo_filter_config(std::streambuf& in);
void read_resize_filter_config(std::streambuf& in, resize_filter_config_t& config);
resize_filter_config_t read_resize_filter_config(std::streambuf& in);

// Lexical level.
url_t read_url(std::streambuf& in);
// Up to an unescaped '(', ')', ',' or the end; "~(", "~)", "~,", "~~" and
// "~s" ('/') escape, "~e" ends the token.
std::string read_token(std::streambuf& in);
uint16_t read_u16(std::streambuf& in);
uint32_t read_u32(std::streambuf& in);
uint64_t read_u64(std::streambuf& in);
std::vector<uint64_t> read_u64_list(std::streambuf& in);
void expect_keyword(std::streambuf& in, char const* keyword);
void expect_char(std::streambuf& in, char c);

}  // namespace orvex
