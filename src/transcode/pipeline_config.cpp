/*
 * Parses the transcode pipeline description from a stream buffer by recursive descent, then
 * rejects descriptions that no filter chain could run. Lexical helpers (expect_char, read_token,
 * read_number) consume at most one character of lookahead and feed the productions for source,
 * decoder, encoder and filters. read_filter_config chooses a record type by keyword and wraps the
 * record in polymorphic_wrapper_t. read_pipeline reads decoder, filters and encoder in that order
 * and then runs visitor passes over the filters: argument checks, picture memory and span overlap.
 * Every refusal throws ORVEX_400 through syntax_error, so a by-reference config may be left partly
 * filled.
 */
#include "transcode/pipeline_config.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "mp4_error.hpp"
#include "transcode/transcode_process.hpp"
#include "transcode/video_base.hpp"

namespace orvex {
namespace {

using traits = std::streambuf::traits_type;

// Every refusal in this file goes through here. Because it is [[noreturn]], more_arguments and
// read_filter_config can end without a return statement.
[[noreturn]] void syntax_error(std::string const& text) { throw exception(ORVEX_400, text); }

// sgetc returns the current character without consuming it, or eof at the end of the input.
int peek(std::streambuf& in) { return in.sgetc(); }

// to_int_type makes a char with its high bit set compare equal to the non-negative int that sgetc
// returns.
bool at(std::streambuf& in, char c) { return peek(in) == traits::to_int_type(c); }

// Unsigned decimal number of type T; refuses a value that does not fit.
template <typename T>
T read_number(std::streambuf& in) {
  // The overflow test below works in T's own range. For uint16_t, value 6553 and digit 5 give
  // (65535 - 5) / 10 = 6553, so 65535 is accepted. Digit 6 gives 6552 < 6553, so 65536 is refused.
  constexpr T max = std::numeric_limits<T>::max();
  int c = peek(in);
  // At least one digit is required, so a sign or an empty argument is refused. Leading zeros are
  // accepted.
  if (c < '0' || c > '9') syntax_error("decimal digit expected");
  T value = 0;
  do {
    T const digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) syntax_error("integer overflow");
    value = static_cast<T>(value * 10 + digit);
    // snextc advances and peeks. The first character that is not a digit is left unconsumed for
    // the caller.
    c = in.snextc();
  } while (c >= '0' && c <= '9');
  return value;
}

// After an optional argument: ',' (consumed) announces another one, ')' (left
// for the caller) ends the list.
bool more_arguments(std::streambuf& in) {
  // Only the ',' is consumed here. The ')' stays so that the caller's expect_char closes the list.
  if (at(in, ',')) {
    in.sbumpc();
    return true;
  }
  if (at(in, ')')) return false;
  syntax_error("',' or ')' expected");
}

// "(" begin "," end ")"
template <typename X, typename Y>
void read_pair(std::streambuf& in, X& x, Y& y) {
  // Both numbers are required. Each is checked against the range of its own field type.
  expect_char(in, '(');
  x = read_number<X>(in);
  expect_char(in, ',');
  y = read_number<Y>(in);
  expect_char(in, ')');
}

// "(" [element {"," element}] ")"
template <typename F>
void read_list(std::streambuf& in, F&& read_element) {
  expect_char(in, '(');
  // An empty list "()" is allowed and yields no elements.
  if (at(in, ')')) {
    in.sbumpc();
    return;
  }
  do {
    read_element();
  } while (more_arguments(in));
  expect_char(in, ')');
}

// "(" u64-list ")"
std::vector<uint64_t> read_time_list(std::streambuf& in) {
  // The extra parentheses mean a time list is written inside doubled brackets, for example
  // "keyframe((0,90000))".
  expect_char(in, '(');
  std::vector<uint64_t> times = read_u64_list(in);
  expect_char(in, ')');
  return times;
}

// Adapts a by-reference reader to one that returns a value. The config is default-constructed, so
// arguments left out keep the member defaults.
template <typename Config>
Config read_returning(std::streambuf& in, void (*reader)(std::streambuf&, Config&)) {
  Config config;
  reader(in, config);
  return config;
}

// The record starts at its defaults, is filled by read_arguments, and is then moved into a shared
// record that copies of the wrapper share.
template <typename Config, typename F>
polymorphic_wrapper_t read_filter_arguments(F&& read_arguments) {
  Config config;
  read_arguments(config);
  return polymorphic_wrapper_t::make(std::move(config));
}

}  // namespace

void expect_char(std::streambuf& in, char c) {
  if (!at(in, c)) syntax_error(std::string("'") + c + "' expected");
  in.sbumpc();
}

// read_token stops before '(', so "decoder(" yields "decoder". The whole token must match, so a
// longer word is also refused.
void expect_keyword(std::streambuf& in, char const* keyword) {
  if (read_token(in) != keyword) syntax_error(std::string("'") + keyword + "' expected");
}

// Escapes are decoded as the token is read: "~smedia~sin.mp4" becomes "/media/in.mp4". Reaching
// eof ends the token without error, and the token may be empty.
std::string read_token(std::streambuf& in) {
  std::string token;
  for (int c = peek(in); c != traits::eof(); c = in.snextc()) {
    if (c == '(' || c == ')' || c == ',') break;
    if (c != '~') {
      token.push_back(traits::to_char_type(c));
      continue;
    }
    // snextc makes the escape letter current. The loop's own snextc then steps past it. A '~' at
    // the end of the input reaches the default case.
    switch (in.snextc()) {
      case '(': token.push_back('('); break;
      case ')': token.push_back(')'); break;
      case ',': token.push_back(','); break;
      case '~': token.push_back('~'); break;
      case 's': token.push_back('/'); break;
      // The 'e' is consumed here because returning skips the loop's advance. This lets a token end
      // without a delimiter.
      case 'e': in.sbumpc(); return token;
      default: syntax_error("unknown escape sequence");
    }
  }
  return token;
}

uint16_t read_u16(std::streambuf& in) { return read_number<uint16_t>(in); }
uint32_t read_u32(std::streambuf& in) { return read_number<uint32_t>(in); }
uint64_t read_u64(std::streambuf& in) { return read_number<uint64_t>(in); }

std::vector<uint64_t> read_u64_list(std::streambuf& in) {
  std::vector<uint64_t> list;
  read_list(in, [&] { list.push_back(read_u64(in)); });
  return list;
}

url_t read_url(std::streambuf& in) { return url_t(read_token(in)); }

// Form "(url[,track])". The track stays at 1 when it is not given.
void read_source_config(std::streambuf& in, source_config_t& config) {
  expect_char(in, '(');
  config.url_ = read_url(in);
  if (more_arguments(in)) config.track_id_ = read_u32(in);
  expect_char(in, ')');
}

source_config_t read_source_config(std::streambuf& in) {
  return read_returning<source_config_t>(in, read_source_config);
}

// Form "decoder((url[,track])[,(begin,end)])". The span defaults to the whole timeline.
void read_decoder_config(std::streambuf& in, decoder_config_t& config) {
  expect_keyword(in, "decoder");
  expect_char(in, '(');
  read_source_config(in, config);
  if (more_arguments(in)) read_pair(in, config.timespan_.first, config.timespan_.second);
  expect_char(in, ')');
}

decoder_config_t read_decoder_config(std::streambuf& in) {
  return read_returning<decoder_config_t>(in, read_decoder_config);
}

// Takes no URL. "streaming_decoder()" keeps track 1 and the whole timeline, and a span is accepted
// only after a track id.
void read_streaming_decoder_config(std::streambuf& in, streaming_decoder_config_t& config) {
  expect_keyword(in, "streaming_decoder");
  expect_char(in, '(');
  if (!at(in, ')')) {
    config.track_id_ = read_u32(in);
    if (more_arguments(in)) read_pair(in, config.timespan_.first, config.timespan_.second);
  }
  expect_char(in, ')');
}

streaming_decoder_config_t read_streaming_decoder_config(std::streambuf& in) {
  return read_returning<streaming_decoder_config_t>(in, read_streaming_decoder_config);
}

void read_encoder_config(std::streambuf& in, encoder_config_t& config) {
  expect_keyword(in, "encoder");
  expect_char(in, '(');
  read_source_config(in, config);
  // Quality can be given only after a sample entry index, because the arguments are positional.
  if (more_arguments(in)) {
    config.sample_entry_index_ = read_u32(in);
    if (more_arguments(in)) config.quality_ = read_u32(in);
  }
  expect_char(in, ')');
}

encoder_config_t read_encoder_config(std::streambuf& in) {
  return read_returning<encoder_config_t>(in, read_encoder_config);
}

// The URL, x and y are required. If only the luma key minimum is given, the maximum stays 256.
void read_logo_filter_config(std::streambuf& in, logo_filter_config_t& config) {
  expect_char(in, '(');
  config.url_ = read_url(in);
  expect_char(in, ',');
  config.x_ = read_u32(in);
  expect_char(in, ',');
  config.y_ = read_u32(in);
  if (more_arguments(in)) {
    config.luma_key_min_ = read_u16(in);
    if (more_arguments(in)) config.luma_key_max_ = read_u16(in);
  }
  expect_char(in, ')');
}

logo_filter_config_t read_logo_filter_config(std::streambuf& in) {
  return read_returning<logo_filter_config_t>(in, read_logo_filter_config);
}

void read_resize_filter_config(std::streambuf& in, resize_filter_config_t& config) {
  expect_char(in, '(');
  config.width_ = read_u32(in);
  expect_char(in, ',');
  config.height_ = read_u32(in);
  // Optional arguments fill these fields in order and stop at the first ')'. A fifth argument
  // leaves its ',' for the closing expect_char, which refuses it.
  uint32_t* const optional[] = {&config.x_, &config.y_, &config.crop_width_,
                                &config.crop_height_};
  for (uint32_t* field : optional) {
    if (!more_arguments(in)) break;
    *field = read_u32(in);
  }
  expect_char(in, ')');
}

resize_filter_config_t read_resize_filter_config(std::streambuf& in) {
  return read_returning<resize_filter_config_t>(in, read_resize_filter_config);
}

polymorphic_wrapper_t read_filter_config(std::streambuf& in) {
  // The keyword is read up to its '('. An empty or unknown keyword falls through to the final
  // refusal.
  std::string const keyword = read_token(in);
  if (keyword == "timespan") {
    return read_filter_arguments<timespan_filter_config_t>([&](auto& c) {
      expect_char(in, '(');
      // "timespan()" keeps begin 0 and end UINT64_MAX. "timespan((b,e))" sets both.
      if (at(in, '(')) read_pair(in, c.begin_, c.end_);
      expect_char(in, ')');
    });
  }
  if (keyword == "interval") {
    return read_filter_arguments<interval_filter_config_t>([&](auto& c) {
      expect_char(in, '(');
      // Form "interval((x,y))". read_pair deduces the number types from the fields of interval_.
      read_pair(in, c.interval_.x_, c.interval_.y_);
      expect_char(in, ')');
    });
  }
  if (keyword == "samplerate") {
    return read_filter_arguments<samplerate_filter_config_t>([&](auto& c) {
      expect_char(in, '(');
      read_pair(in, c.numerator_, c.denominator_);
      expect_char(in, ')');
      // libsamplerate converts by ratios from 1/256 to 256 only; it is not
      // handed another.
      uint64_t const n = c.numerator_, d = c.denominator_;
      // n and d are widened to 64 bits so that 256 * d cannot wrap. For example, (44100,48000)
      // passes, while (1,257) is refused because 257 > 256 * 1.
      if (n == 0 || d == 0 || n > 256 * d || d > 256 * n)
        syntax_error("samplerate((" + std::to_string(n) + "," + std::to_string(d) +
                     ")): the ratio must be from 1/256 to 256");
    });
  }
  if (keyword == "keyframe") {
    return read_filter_arguments<keyframe_filter_config_t>(
        [&](auto& c) { c.times_ = read_time_list(in); });
  }
  if (keyword == "color_logo") {
    return read_filter_arguments<color_logo_filter_config_t>(
        [&](auto& c) { read_logo_filter_config(in, c); });
  }
  if (keyword == "grayscale_logo") {
    return read_filter_arguments<grayscale_logo_filter_config_t>(
        [&](auto& c) { read_logo_filter_config(in, c); });
  }
  if (keyword == "resize") {
    return read_filter_arguments<resize_filter_config_t>(
        [&](auto& c) { read_resize_filter_config(in, c); });
  }
  if (keyword == "tile") {
    return read_filter_arguments<tile_filter_config_t>([&](auto& c) {
      expect_char(in, '(');
      c.columns_ = read_u32(in);
      expect_char(in, ',');
      c.rows_ = read_u32(in);
      // The third value is still parsed as a u32, so an overlong or non-numeric value is refused.
      if (more_arguments(in)) read_u32(in);  // accepted for compatibility, not used
      expect_char(in, ')');
    });
  }
  if (keyword == "pts") {
    return read_filter_arguments<pts_filter_config_t>(
        [&](auto& c) { c.times_ = read_time_list(in); });
  }
  syntax_error("unknown filter type '" + keyword + "'");
}

void read_filter_configs(std::streambuf& in, filter_configs_t& configs) {
  // Appends to configs without clearing it first.
  read_list(in, [&] { configs.push_back(read_filter_config(in)); });
}

filter_configs_t read_filter_configs(std::streambuf& in) {
  return read_returning<filter_configs_t>(in, read_filter_configs);
}

namespace {

// The picture bytes the video filters of a chain hold at once: each resize
// its input surface and four pictures of its output size (its surfaces, the
// runtime's scaling buffers and the frame it hands on: about what one takes
// when measured), each tile the frame it waits with and its mosaic, each logo
// its picture. Each stage counts at the frame size known where it stands (a
// resize's or a tile's output); the input's size, not known before decoding,
// counts as the largest picture. A logo counts at the frame it is drawn on
// until the input's description gives its own size.
class filter_memory_t final : public filter_config_visitor_t {
 public:
  // logo_pixels is empty when the logo's size is not yet known. A grayscale logo is then counted
  // at the frame's area.
  explicit filter_memory_t(std::optional<uint64_t> logo_pixels) : logo_pixels_(logo_pixels) {}

  uint64_t bytes() const { return bytes_; }

  // Example: after a resize to 1920x1080 the area is 2073600. A resize to 640x360 then gives out =
  // 230400 and adds 2073600 + 921600 pixels, which is 4492800 bytes.
  void visit(resize_filter_config_t const& c) override {
    // A size beyond the largest is the resize filter's own refusal.
    uint64_t const out = std::min(uint64_t{c.width_} * c.height_, largest);
    add(area_ + 4 * out);
    area_ = out;
  }
  void visit(tile_filter_config_t const& c) override {
    uint64_t const tiles = uint64_t{c.columns_} * c.rows_;
    // The division test caps the mosaic at largest without overflowing. Example: area 230400 with
    // a 2x2 tile gives 921600. Zero tiles give an output of 0.
    uint64_t const out = tiles == 0 || area_ <= largest / tiles ? area_ * tiles : largest;
    add(area_ + out);
    area_ = out;
  }
  void visit(grayscale_logo_filter_config_t const&) override {
    // A known logo size is capped at largest, just as a resize output is.
    add(logo_pixels_ ? std::min(*logo_pixels_, largest) : area_);
  }
  void visit(color_logo_filter_config_t const&) override { add(area_); }
  // Filters that hold no pictures add nothing and leave area_ unchanged.
  void visit(pts_filter_config_t const&) override {}
  void visit(keyframe_filter_config_t const&) override {}
  void visit(samplerate_filter_config_t const&) override {}
  void visit(interval_filter_config_t const&) override {}
  void visit(timespan_filter_config_t const&) override {}

 private:
  // Each macroblock is counted as 16x16 = 256 pixels.
  static constexpr uint64_t largest = video::max_picture_macroblocks * 256;

  // NV12: a byte a pixel and half as much again for the chroma.
  void add(uint64_t pixels) { bytes_ += pixels * 3 / 2; }

  std::optional<uint64_t> logo_pixels_;
  // Starts at the largest picture because the input's size is unknown until decoding. Each resize
  // and tile replaces it with its output area.
  uint64_t area_ = largest;
  uint64_t bytes_ = 0;
};

}  // namespace

// The filters are visited in chain order because area_ carries from stage to stage. A tile before
// a resize therefore weighs differently from a tile after it.
uint64_t filter_picture_bytes(filter_configs_t const& filters,
                              std::optional<uint64_t> logo_pixels) {
  filter_memory_t memory(logo_pixels);
  for (auto const& filter : filters) filter.accept(memory);
  return memory.bytes();
}

void check_filter_memory(filter_configs_t const& filters, std::optional<uint64_t> logo_pixels) {
  // read_pipeline passes no logo size, so logos there are counted at the frame they are drawn on.
  uint64_t const bytes = filter_picture_bytes(filters, logo_pixels);
  if (bytes > max_filter_picture_bytes)
    syntax_error("the filters would hold " + std::to_string(bytes) +
                 " bytes of pictures, more than the " + std::to_string(max_filter_picture_bytes) +
                 " a description may");
}

namespace {

std::string span_text(timespan_pair_t const& span) {
  return "(" + std::to_string(span.first) + "," + std::to_string(span.second) + ")";
}

// Reproduces the filter as it is written, for example "timespan((0,90000))", for use in messages.
std::string timespan_text(timespan_filter_config_t const& c) {
  return "timespan(" + span_text({c.begin_, c.end_}) + ")";
}

// A span that selects no time is the request's words not fitting: nothing
// could ever be output for it.
void check_span(std::string const& what, timespan_pair_t const& span) {
  if (span.first > span.second) syntax_error(what + " ends before it begins: it selects nothing");
  // Equal bounds count as empty, so a span selects times from begin up to, but not including, end.
  if (span.first == span.second) syntax_error(what + " is empty: it selects nothing");
}

// Refuses argument values that parse but no chain can take. Each filter is checked on its own,
// without looking at its neighbours.
class filter_argument_check_t final : public filter_config_visitor_t {
 public:
  void visit(resize_filter_config_t const& c) override {
    // Example: resize(641,360) and resize(0,2) are refused.
    if (c.width_ < 2 || c.height_ < 2 || c.width_ % 2 != 0 || c.height_ % 2 != 0)
      syntax_error("resize(" + std::to_string(c.width_) + "," + std::to_string(c.height_) +
                   "): width and height must be even and at least 2");
  }
  void visit(tile_filter_config_t const& c) override {
    if (c.columns_ == 0 || c.rows_ == 0)
      syntax_error("tile(" + std::to_string(c.columns_) + "," + std::to_string(c.rows_) +
                   "): columns and rows must be at least 1");
  }
  void visit(grayscale_logo_filter_config_t const& c) override {
    // Both values default to 256, so a logo without keying passes. A minimum of 300 given alone is
    // refused against the default maximum of 256.
    if (c.luma_key_min_ > c.luma_key_max_)
      syntax_error("grayscale_logo: luma key minimum " + std::to_string(c.luma_key_min_) +
                   " is above the maximum " + std::to_string(c.luma_key_max_));
  }
  void visit(color_logo_filter_config_t const&) override {}  // refused when the chain is built
  void visit(pts_filter_config_t const&) override {}
  void visit(keyframe_filter_config_t const&) override {}
  void visit(samplerate_filter_config_t const&) override {}
  void visit(interval_filter_config_t const& c) override {
    // Only the denominator is checked. A numerator of 0 passes here.
    if (c.interval_.y_ == 0)
      syntax_error("interval((" + std::to_string(c.interval_.x_) + ",0)): a denominator of 0 is no length of time");
  }
  void visit(timespan_filter_config_t const& c) override { check_span(timespan_text(c), {c.begin_, c.end_}); }
};

// The spans in the order they cut (the decoder's, then each timespan
// filter's, all on the frames' times): one that shares no time with those
// before it leaves nothing to output.
class span_overlap_check_t final : public filter_config_visitor_t {
 public:
  // named_ starts empty when the decoder's span is the whole timeline. A message then names only
  // timespan filters.
  explicit span_overlap_check_t(timespan_pair_t const& decoder)
      : selected_(decoder), named_(decoder == default_decoder_timespan() ? "" : "the decoder's span " + span_text(decoder)) {}

  void visit(timespan_filter_config_t const& c) override {
    // Intersects with the running selection. Example: decoder (0,1000) and timespan (500,2000)
    // give (500,1000). A next timespan (1000,1500) gives (1000,1000), which is refused because the
    // two spans only touch.
    timespan_pair_t const both(std::max(selected_.first, c.begin_), std::min(selected_.second, c.end_));
    if (both.first >= both.second) {
      syntax_error(timespan_text(c) + " shares no time with " + named_ + ": together they select nothing");
    }
    // Accumulates a phrase such as "the decoder's span (0,1000) and timespan((500,2000))" for the
    // next message.
    named_ = (named_.empty() ? "" : named_ + " and ") + timespan_text(c);
    selected_ = both;
  }
  void visit(pts_filter_config_t const&) override {}
  void visit(tile_filter_config_t const&) override {}
  void visit(resize_filter_config_t const&) override {}
  void visit(grayscale_logo_filter_config_t const&) override {}
  void visit(color_logo_filter_config_t const&) override {}
  void visit(keyframe_filter_config_t const&) override {}
  void visit(samplerate_filter_config_t const&) override {}
  void visit(interval_filter_config_t const&) override {}

 private:
  timespan_pair_t selected_;
  std::string named_;  // what selected_ comes from
};

}  // namespace

void check_spans(timespan_pair_t const& decoder, filter_configs_t const& filters) {
  // The default span is skipped because it is the whole timeline and needs no check.
  if (decoder != default_decoder_timespan()) check_span("the decoder's span " + span_text(decoder), decoder);
  span_overlap_check_t check(decoder);
  for (auto const& filter : filters) filter.accept(check);
}

void check_filter_arguments(filter_configs_t const& filters) {
  filter_argument_check_t check;
  for (auto const& filter : filters) filter.accept(check);
}

namespace {

std::string const& versioned_pipeline_keyword() {
  // Built once on first use, as pipeline_keyword() with "_v1" appended. Returning a reference
  // keeps the c_str() passed to expect_keyword valid.
  static std::string const keyword = std::string(pipeline_keyword()) + "_v1";
  return keyword;
}

// The pipeline's closing ')' ends the description: text after it would
// otherwise be dropped unseen, and the client answered as if it had not
// written it. The refusal quotes the start of that text.
void expect_end(std::streambuf& in) {
  // Nothing follows the closing ')' in an accepted description.
  if (peek(in) == traits::eof()) return;
  constexpr std::size_t quoted_max = 32;
  std::string tail;
  // Copies at most 32 characters. If more remain, "..." marks the quote as cut.
  for (int c = peek(in); c != traits::eof() && tail.size() != quoted_max; c = in.snextc())
    tail.push_back(traits::to_char_type(c));
  if (peek(in) != traits::eof()) tail += "...";
  syntax_error("nothing may follow the pipeline's closing ')': '" + tail + "'");
}

template <typename Config, typename ReadDecoder>
void read_pipeline(std::streambuf& in, Config& config, ReadDecoder read_decoder) {
  // The order fixes which refusal a client sees. Argument checks run before the memory estimate,
  // so a zero-column tile or an odd resize gets its own message. Both run before the encoder is
  // read. Spans are checked last, once the whole text has been accepted.
  expect_keyword(in, versioned_pipeline_keyword().c_str());
  expect_char(in, '(');
  read_decoder(in, config.decoder_config_);
  expect_char(in, ',');
  read_filter_configs(in, config.filter_configs_);
  check_filter_arguments(config.filter_configs_);
  check_filter_memory(config.filter_configs_);
  expect_char(in, ',');
  read_encoder_config(in, config.encoder_config_);
  expect_char(in, ')');
  expect_end(in);
  check_spans(config.decoder_config_.timespan_, config.filter_configs_);
}

}  // namespace

void read_pipeline_config(std::streambuf& in, pipeline_config_t& config) {
  // The lambda picks one overload. An overloaded function name cannot be deduced as the
  // ReadDecoder template argument.
  read_pipeline(in, config, [](std::streambuf& s, decoder_config_t& c) { read_decoder_config(s, c); });
}

pipeline_config_t read_pipeline_config(std::streambuf& in) {
  return read_returning<pipeline_config_t>(in, read_pipeline_config);
}

void read_streaming_pipeline_config(std::streambuf& in, streaming_pipeline_config_t& config) {
  // Same sequence as read_pipeline_config. Only the decoder production differs, and it takes no
  // URL.
  read_pipeline(in, config, [](std::streambuf& s, streaming_decoder_config_t& c) {
    read_streaming_decoder_config(s, c);
  });
}

streaming_pipeline_config_t read_streaming_pipeline_config(std::streambuf& in) {
  // Each call starts from default-constructed configs, so nothing carries over from an earlier
  // description.
  return read_returning<streaming_pipeline_config_t>(in, read_streaming_pipeline_config);
}

}  // namespace orvex
