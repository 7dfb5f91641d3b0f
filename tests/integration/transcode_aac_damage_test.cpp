// AAC inputs and references that are damaged or unusual in ways ffmpeg does
// not write, built here byte by byte around frames ffmpeg encodes, through a
// real Apache: samples that do not decode are concealed for their own
// duration, a long run of them is refused by name before the answer
// (wherever it starts, when the sample table shows it: progressive and
// fragmented, by a file, an origin and a POST), a program config element naming channels the frames do not carry is the
// input's fault, and an AudioSpecificConfig of any length a descriptor holds
// is written at its own size in the answer's sample description.
#include "integration/transcode_server.hpp"

#include "aac_test_util.hpp"
#include "audio_config_fixture.hpp"
#include "bit_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::description_token;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

using bytes_t = std::vector<uint8_t>;

void put(bytes_t& b, uint64_t v, int n) {
  for (int i = n; i-- > 0;) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
bytes_t box(char const* type, bytes_t const& payload) {
  bytes_t b;
  put(b, 8 + payload.size(), 4);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
bytes_t full_box(char const* type, uint32_t flags, bytes_t payload) {
  bytes_t b;
  put(b, flags, 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return box(type, b);
}
bytes_t descriptor(uint8_t tag, bytes_t const& payload) {
  bytes_t b{tag};
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>((payload.size() >> (7 * i) & 0x7F) | (i ? 0x80 : 0)));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
bytes_t operator+(bytes_t a, bytes_t const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How an AAC track's samples are laid out: the movie box after the media
// or before it, or fragments after a movie box that lists none (each
// fragment one moof and its mdat, starting at the sample numbers given).
enum class layout_t { moov_last, moov_first, fragmented };

// An MP4 of one AAC track at 48 kHz under the AudioSpecificConfig `config`:
// the samples `samples`, each lasting its `ticks`; one chunk, no edit list.
bytes_t aac_track_mp4(std::vector<bytes_t> const& samples, std::vector<uint32_t> const& ticks, bytes_t const& config,
                      layout_t layout, std::vector<std::size_t> const& fragment_starts = {0}) {
  uint32_t const rate = 48000;
  bool const fragmented = layout == layout_t::fragmented;
  bytes_t payload;
  for (bytes_t const& u : samples) payload.insert(payload.end(), u.begin(), u.end());
  bytes_t const ftyp = box("ftyp", bytes_t{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'});
  bytes_t mdat_header;
  put(mdat_header, 1, 4);
  mdat_header.insert(mdat_header.end(), {'m', 'd', 'a', 't'});
  put(mdat_header, 16 + payload.size(), 8);
  uint64_t total = 0;
  for (uint32_t t : ticks) total += t;
  bytes_t matrix;
  for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) put(matrix, v, 4);
  bytes_t mvhd, tkhd, mdhd, hdlr, es, mp4a, stts, stsz, stco, dref;
  put(mvhd, 0, 8);
  put(mvhd, rate, 4);
  put(mvhd, fragmented ? 0 : total, 4);
  put(mvhd, 0x10000, 4);
  put(mvhd, 0x100, 2);
  mvhd.resize(mvhd.size() + 10);
  mvhd = mvhd + matrix;
  mvhd.resize(mvhd.size() + 24);
  put(mvhd, 2, 4);
  put(tkhd, 0, 8);
  put(tkhd, 1, 4);
  put(tkhd, 0, 4);
  put(tkhd, fragmented ? 0 : total, 4);
  tkhd.resize(tkhd.size() + 12);
  put(tkhd, 0x100, 2);
  put(tkhd, 0, 2);
  tkhd = tkhd + matrix;
  tkhd.resize(tkhd.size() + 8);
  put(mdhd, 0, 8);
  put(mdhd, rate, 4);
  put(mdhd, fragmented ? 0 : total, 4);
  put(mdhd, 0x55c4, 4);
  put(hdlr, 0, 4);
  hdlr.insert(hdlr.end(), {'s', 'o', 'u', 'n'});
  hdlr.resize(hdlr.size() + 12);
  hdlr.insert(hdlr.end(), {'s', 0});
  bytes_t decoder_config{0x40, 0x15, 0, 0, 0};
  put(decoder_config, 128000, 4);
  put(decoder_config, 128000, 4);
  put(es, 1, 3);
  es = es + descriptor(4, decoder_config + descriptor(5, config)) + descriptor(6, {2});
  mp4a.resize(6);
  put(mp4a, 1, 2);
  mp4a.resize(mp4a.size() + 8);
  put(mp4a, 2, 2);
  put(mp4a, 16, 2);
  put(mp4a, 0, 4);
  put(mp4a, uint64_t{rate} << 16, 4);
  mp4a = mp4a + full_box("esds", 0, descriptor(3, es));
  bytes_t stsd;
  put(stsd, 1, 4);
  stsd = stsd + box("mp4a", mp4a);
  // The movie box's tables list the samples, or none in a fragmented file.
  std::size_t const listed = fragmented ? 0 : samples.size();
  bytes_t stts_entries;
  uint32_t stts_count = 0;
  for (std::size_t i = 0; i != listed;) {
    std::size_t j = i;
    while (j != listed && ticks[j] == ticks[i]) ++j;
    put(stts_entries, j - i, 4);
    put(stts_entries, ticks[i], 4);
    ++stts_count;
    i = j;
  }
  put(stts, stts_count, 4);
  stts = stts + stts_entries;
  bytes_t stsc;
  put(stsc, listed != 0 ? 1 : 0, 4);
  if (listed != 0)
    for (uint64_t v : {uint64_t{1}, uint64_t{listed}, uint64_t{1}}) put(stsc, v, 4);
  put(stsz, 0, 4);
  put(stsz, listed, 4);
  for (std::size_t i = 0; i != listed; ++i) put(stsz, samples[i].size(), 4);
  put(stco, listed != 0 ? 1 : 0, 4);
  if (listed != 0) put(stco, ftyp.size() + mdat_header.size(), 8);
  put(dref, 1, 4);
  dref = dref + full_box("url ", 1, {});
  bytes_t const stbl = box("stbl", full_box("stsd", 0, stsd) + full_box("stts", 0, stts) + full_box("stsc", 0, stsc) +
                                       full_box("stsz", 0, stsz) + full_box("co64", 0, stco));
  bytes_t const minf = box("minf", full_box("smhd", 0, bytes_t(4)) + box("dinf", full_box("dref", 0, dref)) + stbl);
  bytes_t const trak = box("trak", full_box("tkhd", 3, tkhd) + box("mdia", full_box("mdhd", 0, mdhd) +
                                                                       full_box("hdlr", 0, hdlr) + minf));
  if (fragmented) {
    bytes_t trex;
    for (uint32_t v : {1u, 1u, 0u, 0u, 0u}) put(trex, v, 4);
    bytes_t out = ftyp + box("moov", full_box("mvhd", 0, mvhd) + trak + box("mvex", full_box("trex", 0, trex)));
    uint64_t dts = 0;
    for (std::size_t f = 0; f != fragment_starts.size(); ++f) {
      std::size_t const first = fragment_starts[f];
      std::size_t const last = f + 1 != fragment_starts.size() ? fragment_starts[f + 1] : samples.size();
      bytes_t mfhd, tfhd, tfdt, trun, data;
      put(mfhd, f + 1, 4);
      put(tfhd, 1, 4);
      put(tfdt, dts, 8);
      put(trun, last - first, 4);
      put(trun, 0, 4);  // the data offset, once the moof's size is known
      for (std::size_t i = first; i != last; ++i) {
        put(trun, ticks[i], 4);
        put(trun, samples[i].size(), 4);
        data.insert(data.end(), samples[i].begin(), samples[i].end());
        dts += ticks[i];
      }
      bytes_t moof = box("moof", full_box("mfhd", 0, mfhd) +
                                     box("traf", full_box("tfhd", 0x020000, tfhd) + full_box("tfdt", 0x01000000, tfdt) +
                                                     full_box("trun", 0x000301, trun)));
      std::size_t const offset_at = moof.size() - (last - first) * 8 - 4;
      bytes_t const offset_bytes = [&] {
        bytes_t b;
        put(b, moof.size() + 8, 4);
        return b;
      }();
      std::copy(offset_bytes.begin(), offset_bytes.end(), moof.begin() + static_cast<std::ptrdiff_t>(offset_at));
      out = out + moof + box("mdat", data);
    }
    return out;
  }
  bytes_t const moov = box("moov", full_box("mvhd", 0, mvhd) + trak);
  if (layout == layout_t::moov_last) return ftyp + mdat_header + payload + moov;
  // The chunk's offset, the movie box's last 8 bytes, moves past the box.
  bytes_t first(moov.begin(), moov.end() - 8);
  put(first, ftyp.size() + moov.size() + mdat_header.size(), 8);
  return ftyp + first + mdat_header + payload;
}

// An MP4 of one AAC track at 48 kHz: `units` of 1024 ticks under the
// AudioSpecificConfig `config`, then `count` samples of `size` zero bytes
// lasting `ticks` each; one chunk, no edit list; the movie box after the
// media, or before it.
bytes_t aac_mp4(std::vector<bytes_t> const& units, bytes_t const& config, std::size_t count = 0, std::size_t size = 0,
                uint32_t ticks = 0, bool moov_first = false) {
  std::vector<bytes_t> samples = units;
  samples.resize(units.size() + count, bytes_t(size));
  std::vector<uint32_t> durations(units.size(), 1024);
  durations.resize(samples.size(), ticks);
  return aac_track_mp4(samples, durations, config, moov_first ? layout_t::moov_first : layout_t::moov_last);
}

// Two seconds of a stereo tone as ffmpeg encodes it (AAC LC, 48 kHz), as
// raw access units, and its configuration. Without noise substitution,
// whose noise is random: decodes of it match only where the decoder's
// noise has been drawn alike.
struct media_t {
  temp_dir_t dir;
  orvex_test::adts_stream_t stereo;
  bool made = false;

  media_t() {
    std::string const adts = dir.file("stereo.aac");
    made = orvex_test::run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2:r=48000", "-ac", "2", "-c:a", "aac", "-b:a",
                                   "128k", "-aac_pns", "0", adts});
    if (made) stereo = orvex_test::read_adts(adts);
    made = made && stereo.units.size() > 90;
  }

  // The file `bytes` as `name`, readable by the server.
  std::string file(std::string const& name, bytes_t const& bytes) const {
    std::string const path = dir.file(name + ".mp4");
    orvex_test::write_bytes(path, bytes);
    orvex_test::make_world_readable(dir.path_);
    return path;
  }
};

media_t const& media() {
  static media_t const m;
  return m;
}

std::vector<bytes_t> first_units(std::size_t n) {
  auto const& all = media().stereo.units;
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

// `n` access units of the tone, its two seconds over and over.
std::vector<bytes_t> tone_units(std::size_t n) {
  auto const& all = media().stereo.units;
  std::vector<bytes_t> units;
  for (std::size_t i = 0; i != n; ++i) units.push_back(all[i % all.size()]);
  return units;
}

// A track of tone and runs of one-byte samples (one frame's duration each,
// 1024 ticks at 48 kHz): each part `units` access units of the tone, or
// `run` such samples. A fragmented layout starts a fragment at each part
// that says so.
struct part_t {
  std::size_t units = 0;
  std::size_t run = 0;
  bool new_fragment = false;
};

bytes_t damaged_track(std::vector<part_t> const& parts, layout_t layout) {
  std::vector<bytes_t> samples;
  std::vector<std::size_t> fragment_starts;
  for (part_t const& part : parts) {
    if (samples.empty() || part.new_fragment) fragment_starts.push_back(samples.size());
    std::vector<bytes_t> const units = tone_units(part.units);
    samples.insert(samples.end(), units.begin(), units.end());
    samples.resize(samples.size() + part.run, bytes_t(1));
  }
  return aac_track_mp4(samples, std::vector<uint32_t>(samples.size(), 1024), media().stereo.config, layout,
                       fragment_starts);
}

struct answer_t {
  http_answer_t http;
  std::string log;
};

class aac_damage_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(media().made);
    server_ = new transcode_server_t(media().dir.path_, {}, {}, orvex_test::default_log_level);
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos);
    }
    delete server_;
    server_ = nullptr;
  }

  static answer_t transcode(std::string const& input, std::string const& reference) {
    std::string const pipeline = "pipeline_v1(decoder((" + description_token(input) + ")),(),encoder((" +
                                 description_token(reference) + ")))";
    std::size_t const before = server_->error_log().size();
    answer_t a;
    a.http = curl(server_->url("/t/" + pipeline + ".mp4"));
    a.log = server_->error_log().substr(before);
    return a;
  }

  // The same by POST: `input`'s bytes as the request's body.
  static answer_t post(std::string const& input, std::string const& reference) {
    std::string const pipeline =
        "pipeline_v1(streaming_decoder(1),(),encoder((" + description_token(reference) + ")))";
    std::size_t const before = server_->error_log().size();
    answer_t a;
    a.http = curl(server_->url("/t/" + pipeline + ".mp4"),
                  {"--data-binary", "@" + input, "-H", "Content-Type: application/octet-stream"});
    a.log = server_->error_log().substr(before);
    return a;
  }

  // ffprobe's duration of a file, or of an answer's body.
  static double duration(std::string const& path) {
    auto const format = orvex_test::ffprobe_sections(path, "format", "duration");
    return format.size() == 1 ? std::stod(format[0].at("duration")) : -1;
  }
  static double duration(answer_t const& a) {
    temp_dir_t out;
    std::string const file = out.file("out.mp4");
    orvex_test::write_text_file(file, a.http.body);
    return duration(file);
  }

  // The answer for the same frames undamaged, made once: the encoder's
  // rounding to whole frames is in it.
  static std::string const& plain_input() {
    static std::string const path = media().file("plain", aac_mp4(first_units(40), media().stereo.config));
    return path;
  }
  static double plain_duration() {
    static double const seconds = duration(transcode(plain_input(), plain_input()));
    return seconds;
  }

  // An answer lasts what the undamaged one does, and what the input lasts
  // beyond the undamaged input, as ffprobe reads both (within one frame of
  // the encoder's rounding).
  static void expect_lasts_as_the_input(answer_t const& a, std::string const& input) {
    EXPECT_NEAR(duration(a), plain_duration() + duration(input) - duration(plain_input()), 1024 / 48000.0);
  }

  // Track 1 of the file at `input` by `road`: a GET of the file, a GET
  // through the server as an origin, or a POST of its bytes.
  static answer_t by_road(std::string const& road, std::string const& input) {
    if (road == "POST") return post(input, input);
    if (road == "file") return transcode(input, input);
    std::string const name = input.substr(input.rfind('/') + 1);
    return transcode(server_->url("/" + name), input);
  }

  static transcode_server_t* server_;
};

char const* const roads[] = {"file", "origin", "POST"};

transcode_server_t* aac_damage_test::server_ = nullptr;

// Samples that do not decode last what the track says they last: 20,000
// one-byte samples of one tick after real frames add under half a second,
// as ffprobe reads the input, not 20,000 frames of the library's.
TEST_F(aac_damage_test, concealed_samples_keep_their_own_duration) {
  struct {
    std::size_t count;
    std::size_t size;
    uint32_t ticks;
  } const rows[] = {{20000, 1, 1}, {20000, 0, 1}, {3, 1, 3000}, {2, 0, 1024}};
  for (auto const& row : rows) {
    SCOPED_TRACE(testing::Message() << row.count << " samples of " << row.size << " bytes, " << row.ticks << " ticks");
    std::string const input =
        media().file("ticks", aac_mp4(first_units(40), media().stereo.config, row.count, row.size, row.ticks));
    answer_t const a = transcode(input, input);
    ASSERT_EQ(a.http.status, 200) << a.log;
    EXPECT_EQ(a.http.curl_status, 0) << a.log;
    EXPECT_NE(a.log.find("does not decode: "), std::string::npos) << a.log;
    expect_lasts_as_the_input(a, input);
  }
}

// A run of samples that do not decode past a minute of the track is refused
// by name before any of the answer leaves: 415 and no media, by GET (the
// movie box after the media or before it) and by POST. Samples too short
// to hold a frame are known from the sample table; junk the library is
// given counts a frame each, so that a run of one-tick samples is refused
// alike. A shorter run plays whole.
TEST_F(aac_damage_test, a_long_run_of_damage_is_refused_before_the_answer) {
  struct {
    char const* name;
    std::size_t size;
    uint32_t ticks;
    char const* refusal;
  } const runs[] = {
      {"empty, a frame each", 0, 1024,
       "audio_decoder_aac: 2813 samples in a row from decode time 20480 (timescale 48000) do not decode, more than "
       "60 s of the track: too long a run to conceal"},
      {"one byte, a second each", 1, 48000,
       "audio_decoder_aac: 61 samples in a row from decode time 20480 (timescale 48000) do not decode, more than 60 s "
       "of the track: too long a run to conceal"},
      {"16 bytes of junk, a tick each", 16, 1,
       "audio_decoder_aac: 2813 samples in a row from decode time 20480 (timescale 48000) do not decode, more than "
       "60 s of the track at a frame or more for each the decoder tried: too long a run to conceal"},
  };
  for (auto const& run : runs) {
    for (bool const moov_first : {false, true}) {
      std::string const input = media().file(
          "long_run", aac_mp4(first_units(20), media().stereo.config, 100000, run.size, run.ticks, moov_first));
      answer_t const get = transcode(input, input);
      std::vector<std::pair<char const*, answer_t>> answers{{"GET", get}};
      // The streamed input needs its movie box first.
      if (moov_first) answers.emplace_back("POST", post(input, input));
      for (auto const& [road, a] : answers) {
        SCOPED_TRACE(testing::Message() << run.name << ", " << road << (moov_first ? ", movie box first" : ""));
        EXPECT_EQ(a.http.status, 415) << a.log;
        EXPECT_EQ(a.http.body.find("moof"), std::string::npos);
        EXPECT_NE(a.log.find(run.refusal), std::string::npos) << a.log;
        EXPECT_EQ(a.log.find("precondition"), std::string::npos) << a.log;
      }
    }
  }

  std::string const short_run = media().file("short_run", aac_mp4(first_units(20), media().stereo.config, 50, 0, 48000));
  answer_t const b = transcode(short_run, short_run);
  ASSERT_EQ(b.http.status, 200) << b.log;
  EXPECT_EQ(b.http.curl_status, 0) << b.log;
  expect_lasts_as_the_input(b, short_run);
}

// Frames of junk (each of its frame's own size, which the decoder is given
// and cannot decode) play as silence for as long as they last, and the
// sound around them is the clean answer's, as ffmpeg decodes both answers
// to the sample (PCM, so that no encoder stands between): up to the damage,
// and from a frame after it on; the frame just after fades in, as a
// track's first frame does. By GET and by POST.
TEST_F(aac_damage_test, junk_frames_play_as_silence_and_the_sound_around_them_is_the_clean_answer) {
  std::string const pcm = orvex_test::served_fixture("ref_lpcm.mov");
  auto const samples = [](answer_t const& a) {
    temp_dir_t out;
    std::string const file = out.file("out.mp4"), raw = out.file("out.raw");
    orvex_test::write_text_file(file, a.http.body);
    EXPECT_TRUE(orvex_test::run_ffmpeg({"-i", file, "-f", "s16le", raw}));
    return orvex_test::read_s16le(raw);
  };
  std::size_t const at = 20;
  std::vector<int16_t> const clean = samples(transcode(plain_input(), pcm));
  ASSERT_EQ(clean.size(), 2u * 40 * 1024);
  for (std::size_t const count : {1, 3}) {
    std::vector<bytes_t> units = first_units(40);
    for (std::size_t i = at; i != at + count; ++i)
      for (std::size_t b = 0; b != units[i].size(); ++b) units[i][b] = static_cast<uint8_t>(b * 151 + i);
    std::string const input = media().file("junk", aac_mp4(units, media().stereo.config, 0, 0, 0, true));
    for (bool const by_post : {false, true}) {
      SCOPED_TRACE(testing::Message() << count << " frames of junk by " << (by_post ? "POST" : "GET"));
      answer_t const a = by_post ? post(input, pcm) : transcode(input, pcm);
      ASSERT_EQ(a.http.status, 200) << a.log;
      EXPECT_NE(a.log.find("audio_decoder_aac: the frame at decode time 20480 (timescale 48000), "), std::string::npos)
          << a.log;
      std::vector<int16_t> const ours = samples(a);
      ASSERT_EQ(ours.size(), clean.size());
      auto const frame = [](std::size_t i) { return std::ptrdiff_t(2 * 1024 * i); };
      EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + frame(at), clean.begin()));
      EXPECT_TRUE(std::all_of(ours.begin() + frame(at), ours.begin() + frame(at + count),
                              [](int16_t v) { return v == 0; }));
      EXPECT_TRUE(std::equal(ours.begin() + frame(at + count + 1), ours.end(), clean.begin() + frame(at + count + 1)));
    }
  }
}

// A run of samples the sample table shows cannot decode (sizes under 4
// bytes), longer than a minute of the track, is refused before the answer
// wherever it starts in a 20 s tone: 415 with no media and the reason in
// the log, by a file, an origin and a POST, with the movie box listing the
// samples or a fragment holding the run (the first fragment: a stream shows
// a fragment's table only when it reaches it).
TEST_F(aac_damage_test, a_long_run_the_table_shows_is_refused_before_the_answer_wherever_it_starts) {
  std::size_t const run = 3000;  // 64 s
  struct {
    char const* where;
    std::vector<part_t> parts;
    uint64_t dts;
  } const positions[] = {
      {"start", {{0, run}, {940, 0, true}}, 0},
      {"middle", {{235, run}, {705, 0, true}}, 235 * 1024},
      {"end", {{940, run}}, 940 * 1024},
  };
  for (auto const& position : positions) {
    for (layout_t const layout : {layout_t::moov_first, layout_t::fragmented}) {
      bool const fragmented = layout == layout_t::fragmented;
      std::string const input =
          media().file(std::string("run_") + position.where + (fragmented ? "_fragmented" : "_progressive"),
                       damaged_track(position.parts, layout));
      std::string const refusal = "audio_decoder_aac: 2813 samples in a row from decode time " +
                                  std::to_string(position.dts) +
                                  " (timescale 48000) do not decode, more than 60 s of the track: too long a run to "
                                  "conceal";
      for (char const* road : roads) {
        SCOPED_TRACE(testing::Message() << position.where << ", " << (fragmented ? "fragmented" : "progressive")
                                        << ", " << road);
        answer_t const a = by_road(road, input);
        EXPECT_EQ(a.http.status, 415) << a.log;
        EXPECT_EQ(a.http.body.find("ftyp"), std::string::npos);
        EXPECT_EQ(a.http.body.find("moof"), std::string::npos);
        EXPECT_NE(a.log.find(refusal), std::string::npos) << a.log;
      }
    }
  }
}

// What the table's runs leave playing, whole, by every road and layout: a
// run just under the bound (split over two fragments where fragmented), and
// runs that together last more than the bound, each shorter (and all of them
// within what the decoder conceals against the sound before them).
TEST_F(aac_damage_test, runs_within_the_bound_play_by_every_road) {
  struct {
    char const* name;
    std::vector<part_t> parts;
  } const tracks[] = {
      {"a run just under the bound", {{235, 1500}, {0, 1312, true}, {705, 0, true}}},
      {"three runs of 21.3 s", {{235, 1000}, {235, 1000, true}, {235, 1000, true}, {235, 0, true}}},
  };
  for (auto const& track : tracks) {
    for (layout_t const layout : {layout_t::moov_first, layout_t::fragmented}) {
      bool const fragmented = layout == layout_t::fragmented;
      std::string const input = media().file(std::string("plays_") + (fragmented ? "fragmented" : "progressive"),
                                             damaged_track(track.parts, layout));
      for (char const* road : roads) {
        SCOPED_TRACE(testing::Message() << track.name << ", " << (fragmented ? "fragmented" : "progressive") << ", "
                                        << road);
        answer_t const a = by_road(road, input);
        ASSERT_EQ(a.http.status, 200) << a.log;
        EXPECT_EQ(a.http.curl_status, 0) << a.log;
        expect_lasts_as_the_input(a, input);
      }
    }
  }
}

// A stream shows a later fragment's table only when it reaches it: a long
// run there, after the answer began, ends the answer early, named in the
// log.
TEST_F(aac_damage_test, a_long_run_in_a_later_fragment_ends_the_answer_named) {
  std::string const input =
      media().file("run_later_fragment", damaged_track({{235, 0}, {0, 3000, true}, {705, 0, true}}, layout_t::fragmented));
  for (char const* road : roads) {
    SCOPED_TRACE(road);
    answer_t const a = by_road(road, input);
    EXPECT_EQ(a.http.status, 200) << a.log;
    EXPECT_NE(a.http.curl_status, 0) << a.log;
    EXPECT_NE(a.log.find("2813 samples in a row from decode time 240640 (timescale 48000) do not decode"),
              std::string::npos)
        << a.log;
  }
}

// A configuration of channel configuration 0 whose program config element
// names a front pair, a back pair and an LFE, over frames that carry one
// pair: the input's fault, said in words.
TEST_F(aac_damage_test, a_program_config_element_naming_channels_the_frames_lack_is_refused_in_words) {
  bytes_t const pce = bits_to_bytes(
      "00010 0011 0000 000  0000 01 0011 0001 0000 0001 01 000 0000 0 0 0  1 0000  1 0001  0000  00000000");
  std::string const input = media().file("pce_mismatch", aac_mp4(first_units(40), pce));
  answer_t const a = transcode(input, plain_input());
  EXPECT_EQ(a.http.status, 415) << a.log;
  EXPECT_NE(a.log.find("audio_decoder_aac: "), std::string::npos) << a.log;
  for (char const* never : {"precondition", "ORVEX_FDK_AAC_ERROR", "Output buffer is invalid"})
    EXPECT_EQ(a.log.find(never), std::string::npos) << a.log;
}

// The reference's AudioSpecificConfig, a stereo LC configuration followed by
// zero bytes up to each size, is written at its own size in the answer; one
// whose head is damaged is still refused by name, whatever its length.
TEST_F(aac_damage_test, a_long_reference_configuration_is_written_at_its_own_size) {
  std::string const& input = plain_input();
  bytes_t const lc{0x11, 0x90};
  struct {
    bytes_t head;
    std::size_t size;
    int status;
    char const* refusal;
  } const rows[] = {
      {lc, 2, 200, ""},
      {lc, 200, 200, ""},
      {lc, 255, 200, ""},
      {lc, 1000, 200, ""},
      {lc, 20000, 200, ""},
      {{0x11, 0x80}, 1000, 415,
       "mp4a reference: the AudioSpecificConfig is damaged: its program config element names no channel"},
      {{0x01, 0x90}, 255, 415, "mp4a reference: the AudioSpecificConfig is damaged: audio object type 0 is reserved"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(testing::Message() << row.size << " bytes from " << int(row.head[0]) << "," << int(row.head[1]));
    bytes_t config = row.head;
    config.resize(row.size, 0);
    std::string const reference = media().file("reference", aac_mp4(first_units(40), config));
    answer_t const a = transcode(input, reference);
    EXPECT_EQ(a.http.status, row.status) << a.log;
    EXPECT_EQ(a.log.find("precondition"), std::string::npos) << a.log;
    if (row.status != 200) {
      EXPECT_NE(a.log.find(row.refusal), std::string::npos) << a.log;
      continue;
    }
    EXPECT_EQ(a.http.curl_status, 0) << a.log;
    EXPECT_NEAR(duration(a), plain_duration(), 0.001);
    std::string const& body = a.http.body;
    std::size_t const esds = body.find("esds");
    ASSERT_NE(esds, std::string::npos);
    uint8_t const* p = reinterpret_cast<uint8_t const*>(body.data()) + esds + 4;
    uint8_t const* end = reinterpret_cast<uint8_t const*>(body.data()) + body.size();
    EXPECT_EQ(audio_config_detail::decoder_specific_info(p, end), config);
  }
}

}  // namespace
