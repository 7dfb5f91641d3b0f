/*
 * Tests the reader of pipeline_v1 descriptions: a decoder or streaming decoder, a list of filters,
 * and an encoder. printer_t and the print overloads render the parsed records, defaults included,
 * as text that the tests compare against. Other tests check each syntax error with the stream
 * position where it is raised, the number widths, and token escapes. They also cover refusals of
 * arguments no chain can take, spans that select nothing, and filter chains whose pictures exceed
 * 402653184 bytes. Most refusals are checked through expect_both_roads, on the file and the
 * streaming reader alike.
 */
#include "transcode/pipeline_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "mp4_process_context.hpp"
#include "mp4_streambuf.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"
#include "transcode/transcode_process.hpp"

namespace orvex {
namespace {

// Renders every filter record with all its fields, defaults included.
struct printer_t : filter_config_visitor_t {
  // Formats a list of times as "(a,b,c)", or "()" when empty.
  static std::string list(std::vector<uint64_t> const& v) {
    std::string s = "(";
    for (size_t i = 0; i != v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + ")";
  }
  // Both logo records share one layout: the URL, the position, then the luma key minimum and
  // maximum.
  void logo(char const* name, logo_filter_config_t const& c) {
    out_ << name << "(" << c.url_.to_string() << "," << c.x_ << "," << c.y_ << ","
         << c.luma_key_min_ << "," << c.luma_key_max_ << ")";
  }
  void visit(pts_filter_config_t const& c) override { out_ << "pts" << list(c.times_); }
  void visit(tile_filter_config_t const& c) override {
    out_ << "tile(" << c.columns_ << "," << c.rows_ << ")";
  }
  void visit(resize_filter_config_t const& c) override {
    out_ << "resize(" << c.width_ << "," << c.height_ << "," << c.x_ << "," << c.y_ << ","
         << c.crop_width_ << "," << c.crop_height_ << ")";
  }
  void visit(grayscale_logo_filter_config_t const& c) override { logo("grayscale_logo", c); }
  void visit(color_logo_filter_config_t const& c) override { logo("color_logo", c); }
  void visit(keyframe_filter_config_t const& c) override { out_ << "keyframe" << list(c.times_); }
  void visit(samplerate_filter_config_t const& c) override {
    out_ << "samplerate(" << c.numerator_ << "/" << c.denominator_ << ")";
  }
  void visit(interval_filter_config_t const& c) override {
    out_ << "interval(" << c.interval_.x_ << "/" << c.interval_.y_ << ")";
  }
  void visit(timespan_filter_config_t const& c) override {
    out_ << "timespan(" << c.begin_ << "," << c.end_ << ")";
  }
  std::ostringstream out_;
};

std::string print(filter_configs_t const& filters) {
  printer_t p;
  for (auto const& f : filters) {
    // Filters are separated by single spaces, so an empty list prints as an empty string.
    if (&f != &filters.front()) p.out_ << " ";
    f.accept(p);
  }
  return p.out_.str();
}

// Prints the URL, the track id and both ends of the span. An end of UINT64_MAX prints as the
// decimal text in all.
std::string print(decoder_config_t const& d) {
  return "decoder(" + d.url_.to_string() + "," + std::to_string(d.track_id_) + "," +
         std::to_string(d.timespan_.first) + "," + std::to_string(d.timespan_.second) + ")";
}

std::string print(streaming_decoder_config_t const& d) {
  return "streaming_decoder(" + std::to_string(d.track_id_) + "," +
         std::to_string(d.timespan_.first) + "," + std::to_string(d.timespan_.second) + ")";
}

std::string print(encoder_config_t const& e) {
  return "encoder(" + e.url_.to_string() + "," + std::to_string(e.track_id_) + "," +
         std::to_string(e.sample_entry_index_) + "," + std::to_string(e.quality_) + ")";
}

template <typename Config>
std::string print_pipeline(Config const& c) {
  return print(c.decoder_config_) + " [" + print(c.filter_configs_) + "] " +
         print(c.encoder_config_);
}

// The decimal form of UINT64_MAX, which is the default end of a span and prints for an open-ended
// one.
std::string const all = "18446744073709551615";

std::string parse(std::string const& text) {
  // The viewbuf reads straight from text's characters, so text must outlive the parse.
  viewbuf in(text.c_str());
  return print_pipeline(read_pipeline_config(in));
}

std::string parse_streaming(std::string const& text) {
  viewbuf in(text.c_str());
  return print_pipeline(read_streaming_pipeline_config(in));
}

// Missing decoder arguments default to track 1 and the span (0, UINT64_MAX). Missing encoder
// arguments default to sample entry 1 and quality 100. In these tests "~s" stands for '/' inside a
// URL.
TEST(pipeline_config, valid_descriptions) {
  std::string const enc = " encoder(/r.mp4,1,1,100)";
  struct case_t {
    std::string text, expected;
  } const cases[] = {
      {"pipeline_v1(decoder((~smedia~sin.mp4)),(),encoder((~smedia~sref.mp4)))",
       "decoder(/media/in.mp4,1,0," + all + ") [] encoder(/media/ref.mp4,1,1,100)"},
      {"pipeline_v1(decoder((~smedia~sin.mp4,2),(0,90000)),(),encoder((~smedia~sref.mp4,1),2,75))",
       "decoder(/media/in.mp4,2,0,90000) [] encoder(/media/ref.mp4,1,2,75)"},
      // Every filter, with the defaults of its optional arguments.
      {"pipeline_v1(decoder((~si.mp4)),(timespan(),timespan((5,7)),interval((3,2)),"
       "samplerate((48000,44100)),keyframe(()),keyframe((0,9,3,9)),pts((7)),"
       "color_logo(~sl.png,1,2),grayscale_logo(~slogo.png,10,20),"
       "grayscale_logo(~slogo.png,10,20,16),grayscale_logo(~sl.png,1,2,16,235),"
       "resize(640,360),resize(2,4,3),resize(2,4,3,4,5,6),tile(2,2,9),tile(3,1)),"
       "encoder((~sr.mp4)))",
       "decoder(/i.mp4,1,0," + all + ") [timespan(0," + all + ") timespan(5,7) interval(3/2) "
       "samplerate(48000/44100) keyframe() keyframe(0,9,3,9) pts(7) "
       "color_logo(/l.png,1,2,256,256) grayscale_logo(/logo.png,10,20,256,256) "
       "grayscale_logo(/logo.png,10,20,16,256) grayscale_logo(/l.png,1,2,16,235) "
       "resize(640,360,0,0,0,0) resize(2,4,3,0,0,0) resize(2,4,3,4,5,6) tile(2,2) tile(3,1)]" + enc},
      // Limits of each width, leading zeros.
      {"pipeline_v1(decoder((~si.mp4,4294967295),(18446744073709551614," + all + ")),"
       "(grayscale_logo(~sl.png,0,0,65535,00065535),resize(008,2,4294967295)),encoder((~sr.mp4)))",
       "decoder(/i.mp4,4294967295,18446744073709551614," + all + ") "
       "[grayscale_logo(/l.png,0,0,65535,65535) resize(8,2,4294967295,0,0,0)]" + enc},
      // Escapes: "~(", "~)", "~,", "~~", "~e"; a URL with a scheme and a query.
      {"pipeline_v1(decoder((http:~s~sh~sa~(1~)~,b~~c.mp4?x=1)),(),encoder((~sr.mp4~e)))",
       "decoder(http://h/a(1),b~c.mp4?x=1,1,0," + all + ") []" + enc},
      // A data URL whose commas are escaped.
      {"pipeline_v1(decoder((data:text~splain;base64~,AAAA)),(),encoder((~sr.mp4)))",
       "decoder(data:text/plain;base64,AAAA,1,0," + all + ") []" + enc},
      // Duplicates kept in order.
      {"pipeline_v1(decoder((~si.mp4)),(pts((2)),pts((1))),encoder((~sr.mp4)))",
       "decoder(/i.mp4,1,0," + all + ") [pts(2) pts(1)]" + enc},
  };
  // Each failing case is reported together with its input text.
  for (auto const& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(pipeline_config, streaming_descriptions) {
  std::string const tail = ",(),encoder((~sr.mp4)))";
  // A streaming decoder takes no URL. It defaults to track 1 and an open span, and a plain decoder
  // is refused where a streaming decoder is expected.
  EXPECT_EQ(parse_streaming("pipeline_v1(streaming_decoder()" + tail),
            "streaming_decoder(1,0," + all + ") [] encoder(/r.mp4,1,1,100)");
  EXPECT_EQ(parse_streaming("pipeline_v1(streaming_decoder(3)" + tail),
            "streaming_decoder(3,0," + all + ") [] encoder(/r.mp4,1,1,100)");
  EXPECT_EQ(parse_streaming("pipeline_v1(streaming_decoder(2,(10,20))" + tail),
            "streaming_decoder(2,10,20) [] encoder(/r.mp4,1,1,100)");
  expect_error([&] { parse_streaming("pipeline_v1(decoder((~si.mp4))" + tail); }, ORVEX_400,
               "'streaming_decoder' expected");
}

// Each syntax error, and how many characters were consumed when it was raised.
TEST(pipeline_config, syntax_errors) {
  std::string const dec = "pipeline_v1(decoder((~si.mp4)),";
  std::string const enc = ",encoder((~sr.mp4)))";
  struct case_t {
    std::string text, message;
    size_t position;
  } const cases[] = {
      {"", "'pipeline_v1' expected", 0},
      {" pipeline_v1(", "'pipeline_v1' expected", 12},
      {"pipeline_v2(", "'pipeline_v1' expected", 11},
      {"Pipeline_v1(", "'pipeline_v1' expected", 11},
      {"pipeline_v1", "'(' expected", 11},
      {"pipeline_v1(decode((~si.mp4)))", "'decoder' expected", 18},
      {"pipeline_v1(decoder(~si.mp4))", "'(' expected", 20},
      {"pipeline_v1(decoder((~si.mp4;", "',' or ')' expected", 29},
      {"pipeline_v1(decoder((~si.mp4,x)))", "decimal digit expected", 29},
      {"pipeline_v1(decoder((~si.mp4, 1)))", "decimal digit expected", 29},
      {"pipeline_v1(decoder((~si.mp4,4294967296)))", "integer overflow", 38},
      {"pipeline_v1(decoder((~si.mp4),(0,18446744073709551616)))", "integer overflow", 52},
      {"pipeline_v1(decoder((~si.mp4),(0)))", "',' expected", 32},
      {"pipeline_v1(decoder((~si.mp4,1,2)))", "')' expected", 30},
      {"pipeline_v1(decoder((~si~x.mp4)))", "unknown escape sequence", 25},
      {"pipeline_v1(decoder((~si.mp4~", "unknown escape sequence", 29},
      {dec + "(Resize(1,2))" + enc, "unknown filter type 'Resize'", 38},
      {dec + "(resize (1,2))" + enc, "unknown filter type 'resize '", 39},
      {dec + "(,)" + enc, "unknown filter type ''", 32},
      {dec + "(resize(1))" + enc, "',' expected", 40},
      {dec + "(resize(1,2;" + enc, "',' or ')' expected", 42},
      {dec + "(resize(1,2,3,4,5,6,7))" + enc, "')' expected", 50},
      {dec + "(pts((1;2)))" + enc, "',' or ')' expected", 38},
      {dec + "(pts((1),(2)))" + enc, "')' expected", 39},
      {dec + "(pts(1))" + enc, "'(' expected", 36},
      {dec + "(timespan(1))" + enc, "')' expected", 41},
      {dec + "(tile(2,2,9,9))" + enc, "')' expected", 42},
      {dec + "(grayscale_logo(~sl,1,2,65536))" + enc, "integer overflow", 59},
      {dec + "(interval((1,4294967296)))" + enc, "integer overflow", 53},
      {dec + "(samplerate((4294967296,1)))" + enc, "integer overflow", 53},
      {dec + "()" + ",encode((~sr.mp4)))", "'encoder' expected", 40},
      {dec + "()" + ",encoder((~sr.mp4),1,2,3))", "')' expected", 55},
      {dec + "()" + ",encoder((~sr.mp4))", "')' expected", 52},
  };
  for (auto const& c : cases) {
    // A stringbuf is used so that pubseekoff can report how many characters the reader consumed
    // before raising the error.
    std::stringbuf in(c.text, std::ios::in);
    expect_error([&] { read_pipeline_config(in); }, ORVEX_400, c.message);
    // For example, "pipeline_v1" ends at 11 with '(' expected. A leading space becomes part of the
    // first token, so " pipeline_v1(" stops at 12 with the keyword refused.
    EXPECT_EQ(in.pubseekoff(0, std::ios::cur, std::ios::in), std::streamoff(c.position)) << c.text;
  }
}

// The closing ')' ends a description: whatever follows it is refused by
// both readers, quoted (its first 32 bytes), never dropped unseen.
TEST(pipeline_config, nothing_may_follow_the_closing_parenthesis) {
  std::string const whole = "pipeline_v1(decoder((~si.mp4)),(),encoder((~sr.mp4)))";
  std::string const streaming = "pipeline_v1(streaming_decoder(),(),encoder((~sr.mp4)))";
  EXPECT_EQ(parse(whole), "decoder(/i.mp4,1,0," + all + ") [] encoder(/r.mp4,1,1,100)");
  EXPECT_EQ(parse_streaming(streaming), "streaming_decoder(1,0," + all + ") [] encoder(/r.mp4,1,1,100)");
  struct case_t {
    std::string tail, quoted;
  } const cases[] = {
      {"garbage(((", "garbage((("},
      {")", ")"},
      {"(", "("},
      {",", ","},
      {" ", " "},
      {"~e", "~e"},
      {".x", ".x"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), std::string(32, 'a') + "..."},
  };
  for (auto const& c : cases) {
    std::string const message = "nothing may follow the pipeline's closing ')': '" + c.quoted + "'";
    expect_error([&] { parse(whole + c.tail); }, ORVEX_400, message);
    expect_error([&] { parse_streaming(streaming + c.tail); }, ORVEX_400, message);
  }
}

TEST(pipeline_config, number_widths) {
  struct case_t {
    std::string text;
    uint64_t u16, u32, u64;  // 0: overflow
  } const cases[] = {
      {"65535", 65535, 65535, 65535},
      {"65536", 0, 65536, 65536},
      {"4294967295", 0, 4294967295u, 4294967295u},
      {"4294967296", 0, 0, 4294967296u},
      {"18446744073709551615", 0, 0, UINT64_MAX},
      {"18446744073709551616", 0, 0, 0},
      {"99999999999999999999", 0, 0, 0},
  };
  auto check = [](std::string const& text, uint64_t expected, auto read) {
    // A ')' is appended so that a successful read can be shown to stop before it without consuming
    // it.
    std::stringbuf in(text + ")", std::ios::in);
    // An expected value of 0 stands for overflow, so that width must raise "integer overflow".
    if (expected != 0) {
      EXPECT_EQ(read(in), expected) << text;
      EXPECT_EQ(in.sgetc(), ')');
    } else {
      expect_error([&] { read(in); }, ORVEX_400, "integer overflow");
    }
  };
  for (auto const& c : cases) {
    check(c.text, c.u16, [](std::streambuf& in) -> uint64_t { return read_u16(in); });
    check(c.text, c.u32, [](std::streambuf& in) -> uint64_t { return read_u32(in); });
    check(c.text, c.u64, [](std::streambuf& in) -> uint64_t { return read_u64(in); });
  }
}

TEST(pipeline_config, tokens_stop_at_delimiters_and_escape_end) {
  std::stringbuf in("a~sb~e(c", std::ios::in);
  // "~s" yields '/', "~e" yields nothing, and the token ends before '(' without consuming it. An
  // empty input gives an empty token.
  EXPECT_EQ(read_token(in), "a/b");
  EXPECT_EQ(in.sgetc(), '(');
  std::stringbuf empty("", std::ios::in);
  EXPECT_EQ(read_token(empty), "");
}

TEST(pipeline_config, url_errors_pass_through) {
  // A URL that is badly percent-encoded keeps the URL parser's code and message, ORVEX_415. A
  // drive-letter path fails with ORVEX_500.
  expect_error(
      [] { parse("pipeline_v1(decoder((~si%zz.mp4)),(),encoder((~sr.mp4)))"); },
      ORVEX_415, "Invalid escape sequence");
  try {
    parse("pipeline_v1(decoder((C:~sx.mp4)),(),encoder((~sr.mp4)))");
    ADD_FAILURE() << "a drive path was accepted";
  } catch (exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_500);
  }
}

// NV12 pictures are whole 2x2 blocks: a resize to an odd or empty side, and a
// tile of no columns or rows, are refused as the description is read, in both
// forms of description; the smallest and the largest sizes pass. So is a
// logo's luma key range that is empty.
// A description for a file and one for a stream: both parse, or both are
// refused (400) with `refusal`.
void expect_both_roads(std::string const& whole, std::string const& streaming, std::string const& refusal) {
  // An empty refusal means both descriptions must parse. Otherwise both must fail with ORVEX_400
  // and that message.
  if (refusal.empty()) {
    EXPECT_NO_THROW(parse(whole)) << whole;
    EXPECT_NO_THROW(parse_streaming(streaming)) << streaming;
    return;
  }
  expect_error([&] { parse(whole); }, ORVEX_400, refusal);
  expect_error([&] { parse_streaming(streaming); }, ORVEX_400, refusal);
}

TEST(pipeline_config, filter_arguments_no_chain_can_take_are_refused) {
  // Widths and heights must be even and at least 2, so 0, 1 and any odd side are refused, while
  // 2x2 up to 8192x4320 pass.
  std::string const odd = "width and height must be even and at least 2";
  struct {
    std::string filter, refusal;  // "" where the size passes
  } const cases[] = {
      {"resize(3,5)", "resize(3,5): " + odd},       {"resize(2,1)", "resize(2,1): " + odd},
      {"resize(5,3)", "resize(5,3): " + odd},       {"resize(17,1)", "resize(17,1): " + odd},
      {"resize(33,17)", "resize(33,17): " + odd},   {"resize(4097,3)", "resize(4097,3): " + odd},
      {"resize(1,4320)", "resize(1,4320): " + odd}, {"resize(8192,1)", "resize(8192,1): " + odd},
      {"resize(0,2)", "resize(0,2): " + odd},       {"resize(2,0)", "resize(2,0): " + odd},
      {"resize(4294967295,2)", "resize(4294967295,2): " + odd},
      {"resize(2,2)", ""},
      {"resize(2,4320)", ""},
      {"resize(8192,2)", ""},
      {"resize(8192,4320)", ""},
      // Larger than any picture: the resize filter's own refusal, still 400.
      {"resize(4294967294,4294967294)", ""},
      // Odd placements are the filter's to round.
      {"resize(640,360,1,1,1,1)", ""},
      {"tile(0,1)", "tile(0,1): columns and rows must be at least 1"},
      {"tile(1,0)", "tile(1,0): columns and rows must be at least 1"},
      {"tile(1,1,0)", ""},
      {"grayscale_logo(~sl.png,0,0,20,10)", "grayscale_logo: luma key minimum 20 is above the maximum 10"},
      {"grayscale_logo(~sl.png,0,0,20,20)", ""},
      {"grayscale_logo(~sl.png,0,0,300)", "grayscale_logo: luma key minimum 300 is above the maximum 256"},
      {"interval((1,0))", "interval((1,0)): a denominator of 0 is no length of time"},
      {"interval((0,1))", ""},
      {"interval((1,4294967295))", ""},
      {"timespan((25600,0))", "timespan((25600,0)) ends before it begins: it selects nothing"},
      {"timespan((12800,12800))", "timespan((12800,12800)) is empty: it selects nothing"},
      {"timespan((12800,12801))", ""},
      // Spans cut one after another: together they must keep some time.
      {"timespan((0,12800)),timespan((25600,38400))",
       "timespan((25600,38400)) shares no time with timespan((0,12800)): together they select nothing"},
      {"timespan((0,12800)),timespan((12800,38400))",
       "timespan((12800,38400)) shares no time with timespan((0,12800)): together they select nothing"},
      {"timespan((0,12801)),timespan((12800,38400))", ""},
      {"timespan((0,25600)),timespan((12800,38400)),timespan((25599,30000))", ""},
      {"timespan((0,25600)),timespan((12800,38400)),timespan((25600,30000))",
       "timespan((25600,30000)) shares no time with timespan((0,25600)) and timespan((12800,38400)): together "
       "they select nothing"},
  };
  for (auto const& c : cases) {
    // Every case follows a pts((0)) filter and is tried behind both a file decoder and a streaming
    // decoder.
    std::string const filters = "(pts((0))," + c.filter + "),encoder((~sr.mp4)))";
    expect_both_roads("pipeline_v1(decoder((~si.mp4))," + filters, "pipeline_v1(streaming_decoder()," + filters,
                      c.refusal);
  }
}

// A decoder span that selects nothing, alone or with the timespans after
// it, is the request's words not fitting; the whole timeline is no span.
TEST(pipeline_config, decoder_spans_that_select_nothing_are_refused) {
  struct {
    std::string span, filters, refusal;  // "" where the description passes
  } const cases[] = {
      {"(25600,12800)", "", "the decoder's span (25600,12800) ends before it begins: it selects nothing"},
      {"(12800,12800)", "", "the decoder's span (12800,12800) is empty: it selects nothing"},
      {"(" + all + "," + all + ")", "",
       "the decoder's span (" + all + "," + all + ") is empty: it selects nothing"},
      {"(12800,12801)", "", ""},
      {"(0," + all + ")", "", ""},
      {"(0,12800)", "timespan((25600,38400))",
       "timespan((25600,38400)) shares no time with the decoder's span (0,12800): together they select nothing"},
      {"(0,12800)", "timespan((12799,38400))", ""},
  };
  for (auto const& c : cases) {
    std::string const tail = ",(" + c.filters + "),encoder((~sr.mp4)))";
    expect_both_roads("pipeline_v1(decoder((~si.mp4)," + c.span + ")" + tail,
                      "pipeline_v1(streaming_decoder(1," + c.span + ")" + tail, c.refusal);
  }
}

// Each resize holds pictures of its size: a chain of them is refused before
// anything is read, not after gigabytes (20 resizes to 8192 x 4320 took 4.3 GB).
TEST(pipeline_config, filter_chains_are_bounded_by_their_pictures) {
  auto repeat = [](std::string const& filter, int n) {
    std::string out;
    for (int i = 0; i != n; ++i) out += (i ? "," : "") + filter;
    return out;
  };
  std::string const logo = "grayscale_logo(~sl.png,0,0)";
  struct {
    std::string filters;
    bool accepted;
  } const cases[] = {
      {"resize(8192,4320)," + logo, true},
      {repeat("resize(8192,4320)", 2), false},
      {repeat("resize(8192,4320)", 20), false},
      {repeat("resize(1920,1080)", 10), true},
      {"resize(1920,1080),tile(4,4),timespan(),pts((1))," + logo, true},
      // Tiles of a known picture grow to the largest one at most.
      {"resize(2048,1080),tile(4,4),tile(1,1)", true},
      {"resize(2048,1080)," + repeat("tile(4,4)", 4), false},
      {repeat("tile(2,2)", 4), false},  // of an input whose size is not known yet
      {repeat(logo, 4), true},
      {repeat(logo, 8), false},
      // Logos count at the frame they are drawn on once a resize or a tile
      // has fixed it; before that, as the largest picture.
      {"resize(1920,1080)," + repeat(logo, 7), true},
      {repeat(logo, 7) + ",resize(1920,1080)", false},
      {"resize(480,270),tile(4,4)," + repeat(logo, 7), true},
      {"resize(1920,1080),tile(4,4)," + repeat(logo, 7), false},
  };
  for (auto const& c : cases) {
    // Each chain is tried in both forms of description. Any refusal must be ORVEX_400 and mention
    // the 402653184-byte limit.
    std::string const text = "pipeline_v1(decoder((~si.mp4)),(" + c.filters + "),encoder((~sr.mp4)))";
    for (bool streaming : {false, true}) {
      try {
        if (streaming)
          parse_streaming("pipeline_v1(streaming_decoder(),(" + c.filters + "),encoder((~sr.mp4)))");
        else
          parse(text);
        EXPECT_TRUE(c.accepted) << c.filters;
      } catch (exception const& e) {
        EXPECT_FALSE(c.accepted) << c.filters << ": " << e.what();
        EXPECT_EQ(e.code_, ORVEX_400);
        EXPECT_NE(std::string(e.what()).find("bytes of pictures, more than the 402653184 a description may"),
                  std::string::npos) << e.what();
      }
    }
  }
  // Through the entry point: refused before the (missing) input is opened.
  mp4_global_context_t global;
  orvex_test::request_context_t request;
  // The request is given a global context and a description whose input and reference files do not
  // exist.
  request.context_.global_context = &global;
  std::string const chain = "pipeline_v1(decoder((~snowhere~smissing.mp4)),(" +
                            repeat("resize(8192,4320)", 20) + "),encoder((~snowhere~sref.mp4)))";
  request.context_.pipeline_config_ = chain.c_str();
  // transcode_process must return 400 and name the picture bytes, which shows that the chain was
  // refused before the missing input file was opened.
  EXPECT_EQ(transcode_process(&request.context_, [](void*, buckets_t*) { return 0; }, nullptr), 400);
  EXPECT_NE(std::string(request.context_.result_text_).find("bytes of pictures"), std::string::npos)
      << request.context_.result_text_;
}

// The figures behind the refusals, as NV12 bytes: each stage at the frame
// size where it stands, the input at the largest picture (8192 x 4352).
TEST(pipeline_config, filter_picture_bytes_follow_the_frame_size) {
  // 8192 x 4352 = 35651584 pixels, and 1920 x 1080 = 2073600 pixels.
  uint64_t const largest = 8192 * 4352;
  uint64_t const hd = 1920 * 1080;
  std::string const logo = "grayscale_logo(~sl.png,0,0)";
  struct {
    std::string filters;
    std::optional<uint64_t> logo_pixels;
    // Pixels are the luma count. The expected NV12 bytes are pixels x 3/2, as checked below.
    uint64_t pixels;
  } const cases[] = {
      {"resize(1920,1080)", {}, largest + 4 * hd},
      {"resize(1920,1080)," + logo + "," + logo, {}, largest + 4 * hd + 2 * hd},
      {logo + ",resize(1920,1080)", {}, largest + largest + 4 * hd},
      {"resize(480,270),tile(4,4),color_logo(~sl.png,0,0)", {}, largest + 4 * 480 * 270 + 480 * 270 + hd + hd},
      // Once the input's description gives the logo's size, wherever it stands.
      {logo + ",resize(1920,1080)," + logo, 460 * 138, 2 * 460 * 138 + largest + 4 * hd},
      {"pts((0)),keyframe((0)),interval((1,1)),timespan()", {}, 0},
  };
  for (auto const& c : cases) {
    std::string const text = "(" + c.filters + ")";
    viewbuf in(text.c_str());
    EXPECT_EQ(filter_picture_bytes(read_filter_configs(in), c.logo_pixels), c.pixels * 3 / 2) << c.filters;
  }
}

TEST(pipeline_config, copies_share_the_record) {
  // The copied filter list prints the same record as the original, with the resize defaults filled
  // in.
  viewbuf in("(resize(2,4))");
  filter_configs_t const configs = read_filter_configs(in);
  filter_configs_t const copy = configs;
  EXPECT_EQ(print(copy), "resize(2,4,0,0,0,0)");
}

}  // namespace
}  // namespace orvex
