// libFuzzer harness over the pipeline description grammar: the input is read
// as a GET and as a POST description, and every filter record it yields is
// visited. ORVEX_400 (and the URL parser's own errors) are the expected answer
// to bad text; a crash, a sanitizer report or a hang is a fault.
#include "mp4_error.hpp"
#include "transcode/pipeline_config.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using namespace orvex;

namespace {

volatile uint64_t sink;

struct touch_t : filter_config_visitor_t {
  void visit(pts_filter_config_t const& c) override { sink = sink + c.times_.size(); }
  void visit(tile_filter_config_t const& c) override { sink = sink + c.columns_ + c.rows_; }
  void visit(resize_filter_config_t const& c) override { sink = sink + c.width_ + c.crop_height_; }
  void visit(grayscale_logo_filter_config_t const& c) override { sink = sink + c.url_.to_string().size(); }
  void visit(color_logo_filter_config_t const& c) override { sink = sink + c.luma_key_max_; }
  void visit(keyframe_filter_config_t const& c) override { sink = sink + c.times_.size(); }
  void visit(samplerate_filter_config_t const& c) override { sink = sink + c.denominator_; }
  void visit(interval_filter_config_t const& c) override { sink = sink + c.interval_.y_; }
  void visit(timespan_filter_config_t const& c) override { sink = sink + c.end_; }
};

template <typename Config, typename Read>
void parse(std::string const& text, Read read) {
  std::stringbuf in(text, std::ios::in);
  try {
    Config const config = read(in);
    touch_t touch;
    for (auto const& filter : config.filter_configs_) filter.accept(touch);
    sink = sink + config.encoder_config_.url_.to_string().size();
  } catch (orvex::exception const&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  parse<pipeline_config_t>(text, [](std::streambuf& in) { return read_pipeline_config(in); });
  parse<streaming_pipeline_config_t>(
      text, [](std::streambuf& in) { return read_streaming_pipeline_config(in); });
  return 0;
}
