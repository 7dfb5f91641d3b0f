// Codecs strings of files that ffmpeg makes, checked against mp4box.js where
// the build could install it; the audio tag, the audio frame duration, the
// track description and the track predicates.
#include "ism_reader.hpp"

#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"

#include "independent_readers.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using namespace orvex;

// The tracks of a file's movie box.
std::vector<trak_t> tracks_of(std::string const& path) {
  std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(path);
  box_reader const file(bytes.data(), bytes.size());
  // The file's top-level boxes are searched for the movie box, and its result is dereferenced with
  // no check, so the path must name a file that holds one.
  moov_i const moov(*box_reader::find(file.begin(), file.end(), fourcc("moov")));
  std::vector<trak_t> traks;
  // Starts at the iterator held in `moov.trak_` and moves on with `next` given the trak code, so
  // only trak children become entries, in file order, each parsed whole into a `trak_t`.
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak"))) {
    traks.emplace_back(trak_i(*it));
  }
  return traks;
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps `tolower` defined for bytes above 127. Lowering lets hex
  // digits written in either case compare equal, as in "avc1.4D401F" against "avc1.4d401f".
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The "codec" of each track as mp4box.js reports it; empty without mp4box.js.
std::vector<std::string> mp4box_codecs(std::string const& path) {
  std::vector<std::string> codecs;
  std::optional<orvex_test::command_result_t> const r = orvex_test::mp4box_check(path);
  // When the check tool gives no result, the empty list makes callers skip the independent
  // comparison.
  if (!r) return codecs;
  std::string const& out = r->output;
  // Each match of `"codec":"` (9 characters) starts a value at `at + 9`, which runs to the next
  // quote. For example, `"codec":"avc1.42c01e"` yields avc1.42c01e. The search goes on from `at +
  // 1`, so every track's codec is collected in output order.
  for (size_t at = out.find("\"codec\":\""); at != std::string::npos; at = out.find("\"codec\":\"", at + 1)) {
    size_t const start = at + 9;
    codecs.push_back(out.substr(start, out.find('"', start) - start));
  }
  return codecs;
}

// One generated file per case: the name serves as both the file stem and the trace label, the
// arguments are appended to the source options, and `expected` is the codecs string.
struct case_t {
  char const* name;
  char const* args;
  char const* expected;
};

TEST(get_codecs_string, files_ffmpeg_makes) {
  orvex_test::temp_dir_t const dir;
  std::string const video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 -pix_fmt yuv420p ";
  std::string const tone = "-f lavfi -i sine=sample_rate=48000:duration=0.5 ";
  case_t const cases[] = {
      {"baseline", "-c:v libx264 -profile:v baseline -level 3.0", "avc1.42C01E"},
      {"main", "-c:v libx264 -profile:v main -level 3.1", "avc1.4D401F"},
      {"high", "-c:v libx264 -profile:v high -level 4.0", "avc1.640028"},
      {"avc3", "-c:v libx264 -profile:v high -level 4.0 -tag:v avc3", "avc3.640028"},
      {"hvc1", "-c:v libx265 -x265-params log-level=0 -tag:v hvc1", "hvc1.1.6.L30.90"},
      {"hev1", "-c:v libx265 -x265-params log-level=0 -tag:v hev1", "hev1.1.6.L30.90"},
      {"main10", "-c:v libx265 -x265-params log-level=0 -pix_fmt yuv420p10le -tag:v hvc1", "hvc1.2.4.L30.90"},
      {"av01", "-c:v libaom-av1 -cpu-used 8 -b:v 50k", "av01.0.00M.08.0.110"},
      {"av01_10", "-c:v libaom-av1 -cpu-used 8 -b:v 50k -pix_fmt yuv420p10le", "av01.0.00M.10.0.110"},
      {"vp09", "-c:v libvpx-vp9 -deadline realtime -b:v 50k", "vp09.00.10.08.01.02.02.02.00"},
      {"vp09_2", "-c:v libvpx-vp9 -deadline realtime -b:v 50k -pix_fmt yuv420p10le",
       "vp09.02.10.10.01.02.02.02.00"},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = dir.file(std::string(c.name) + ".mp4");
    // The path is single-quoted for the shell, and `-y` lets a rerun overwrite the file.
    std::string const command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + video + c.args + " '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<trak_t> const traks = tracks_of(path);
    ASSERT_EQ(traks.size(), 1u);
    // The last argument picks the form. With 4, profile and level are written in hex
    // (avc1.64001F); with 1, they are written in decimal (avc1.100.31), as the hand-built cases
    // show.
    std::string const codecs = get_codecs_string(get_sample_entry(traks[0], 1), 2, 4);
    EXPECT_EQ(lower(codecs), lower(c.expected));
    // The AV1 and VP9 bindings let a writer omit the trailing optional
    // fields, and mp4box.js does: its text must be ours up to a field end.
    std::vector<std::string> const independent = mp4box_codecs(path);
    if (!independent.empty()) {
      std::string const theirs = lower(independent[0]);
      // `rfind(..., 0) == 0` tests for a prefix that ends where a field ends. For example, ours
      // "av01.0.00M.08.0.110" passes against theirs "av01.0.00M.08", but it would fail against
      // "av01.0.00M.0", because the next character is not a dot.
      EXPECT_TRUE(lower(codecs) == theirs || lower(codecs).rfind(theirs + ".", 0) == 0)
          << codecs << " vs " << theirs;
    }
  }

  case_t const audio[] = {
      {"aac", "-c:a aac", "mp4a.40.2"},
      {"ac3", "-c:a ac3", "ac-3"},
      {"eac3", "-c:a eac3", "ec-3"},
      {"opus", "-c:a libopus", "Opus"},
      {"flac", "-c:a flac -strict -2", "fLaC"},
  };
  for (case_t const& c : audio) {
    SCOPED_TRACE(c.name);
    std::string const path = dir.file(std::string(c.name) + ".mp4");
    std::string const command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + tone + c.args + " '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<trak_t> const traks = tracks_of(path);
    ASSERT_EQ(traks.size(), 1u);
    std::string const codecs = get_codecs_string(get_sample_entry(traks[0], 1), 2, 4);
    // Audio strings are compared without lowering, because their case is part of the code (Opus,
    // fLaC). Only the independent comparison below ignores case, and it needs the whole string to
    // match, with no prefix rule.
    EXPECT_EQ(codecs, c.expected);
    std::vector<std::string> const independent = mp4box_codecs(path);
    if (!independent.empty()) {
      EXPECT_EQ(lower(codecs), lower(independent[0]));
    }
  }
}

TEST(get_codecs_string, hand_built_entries) {
  struct {
    std::vector<uint8_t> config;
    char const* expected;
  } const aac[] = {
      {{0x11, 0x90}, "mp4a.40.2"},                    // LC
      {{0x2B, 0x92, 0x08, 0x00}, "mp4a.40.5"},        // explicit SBR
      {{0xEB, 0x09, 0x88, 0x00}, "mp4a.40.29"},       // explicit PS
      {{}, "mp4a"},
  };
  for (auto const& c : aac) {
    // Only the codec private data is set, so the string depends on the configuration bytes alone.
    // With none, the string is the bare "mp4a".
    audio_sample_entry_t entry(fourcc("mp4a"));
    entry.codec_private_data_ = c.config;
    EXPECT_EQ(get_codecs_string(entry, 2, 4), c.expected);
  }
  video_sample_entry_t avc(fourcc("avc1"));
  avc.avcC_.reset(new avc::avcC_t());
  avc.avcC_.edit().profile_ = 0x64;
  avc.avcC_.edit().level_ = 0x1F;
  EXPECT_EQ(get_codecs_string(avc, 2, 4), "avc1.64001F");
  // In decimal form, profile 0x64 and level 0x1F become 100 and 31.
  EXPECT_EQ(get_codecs_string(avc, 2, 1), "avc1.100.31");
  avc.avcC_.edit().level_ = 0x15;
  // Level 0x15 is expected to come out as 30 in this form, not as its decimal value 21.
  EXPECT_EQ(get_codecs_string(avc, 2, 1), "avc1.100.30");
  // Entries with no codec configuration give just their four-character code. `create_sample_entry`
  // takes the handler type first and then the format.
  EXPECT_EQ(get_codecs_string(video_sample_entry_t(fourcc("jpeg")), 2, 4), "jpeg");
  EXPECT_EQ(get_codecs_string(*create_sample_entry(fourcc("subt"), fourcc("stpp")), 2, 4), "stpp");
  EXPECT_EQ(get_codecs_string(*create_sample_entry(fourcc("text"), fourcc("wvtt")), 2, 4), "wvtt");
}

TEST(get_audio_tag, table) {
  struct {
    char const* format;
    std::vector<uint8_t> config;
    uint16_t tag;
  } const cases[] = {
      {"mp4a", {0x12, 0x10}, 255}, {"mp4a", {}, 85}, {"mp4a", {0x1A, 0x10}, 85},
      {"ac-3", {}, 146},           {"ec-3", {}, 0xFFFE}, {"dtsc", {}, 0xFFFE},
      {"dtsx", {}, 0},             {"Opus", {}, 0},
  };
  for (auto const& c : cases) {
    // `read_32` turns the case's four characters into the format code, so the table can hold
    // formats as text.
    audio_sample_entry_t entry(read_32(reinterpret_cast<uint8_t const*>(c.format)));
    entry.codec_private_data_ = c.config;
    EXPECT_EQ(get_audio_tag(entry), c.tag) << c.format;
  }
  audio_sample_entry_t wma(fourcc("wma "));
  wma.codec_private_data_.assign(18, 0);
  wma.codec_private_data_[0] = 0x61;
  wma.codec_private_data_[1] = 0x01;
  // The expected tag 0x0161 shows that the first two private-data bytes (0x61, 0x01) are read low
  // byte first.
  EXPECT_EQ(get_audio_tag(wma), 0x0161);
}

TEST(get_audio_frame_duration, by_timescale) {
  trak_t trak(0, fourcc("soun"));
  auto entry = std::make_shared<audio_sample_entry_t>(fourcc("mp4a"));
  entry->set_codec_private_data(fourcc("mp4a"), {0x11, 0x90});  // AAC LC 48 kHz
  trak.mdia_.minf_.stbl_.stsd_.insert(fourcc("soun"), entry);
  trak.mdia_.mdhd_.timescale_ = 48000;
  // At timescale 48000, one 1024-sample AAC frame lasts 1024 units. At 10,000,000, it lasts 1024 ×
  // 10,000,000 / 48000 = 213333.3, and only the whole units are expected.
  EXPECT_EQ(get_audio_frame_duration(trak), 1024u);
  trak.mdia_.mdhd_.timescale_ = 10000000;
  EXPECT_EQ(get_audio_frame_duration(trak), 213333u);

  trak_t video(0, fourcc("vide"));
  // Asking a video track for an audio sample entry fails the handler check, which the call names
  // by its condition text and its function.
  expect_check_failure([&] { get_audio_sample_entry(video, 1); },
                       "trak.mdia_.hdlr_.handler_type_ == FOURCC_soun", "orvex::get_audio_sample_entry");
}

TEST(track_predicates, kinds_and_text_handlers) {
  trak_t trak(0, fourcc("sbtl"));
  EXPECT_FALSE(has_text_handler(trak));
  EXPECT_TRUE(has_text_handler(trak_t(0, fourcc("subt"))));
  EXPECT_TRUE(is_subtitle(trak_t(0, fourcc("text"))));
  trak.udta_.kinds_.insert({"urn:mpeg:dash:role:2011", "main"});
  EXPECT_TRUE(has_kind(trak, "urn:mpeg:dash:role:2011"));
  // A kind matches only by its whole scheme; a prefix of the scheme does not match.
  EXPECT_FALSE(has_kind(trak, "urn:mpeg:dash:role"));
}

TEST(describe_track, lines) {
  std::string const fixture = std::string(ORVEX_FIXTURES_DIR) + "/av_progressive.mp4";
  std::vector<trak_t> const traks = tracks_of(fixture);
  ASSERT_EQ(traks.size(), 2u);
  // The bitrates are read from the entry itself, so only the fixed fields of the line are checked
  // exactly.
  EXPECT_EQ(describe_track(get_sample_entry(traks[0], 1), traks[0]),
            "vide/avc1 dref=1 bitrate=" + std::to_string(get_sample_entry(traks[0], 1).avg_bitrate_) + "/" +
                std::to_string(get_sample_entry(traks[0], 1).max_bitrate_) +
                " size=320x180 sar=1:1 dar=16:9 codecs=avc1.4D400C");
  std::string const audio = describe_track(get_sample_entry(traks[1], 1), traks[1]);
  EXPECT_NE(audio.find("soun/mp4a dref=1 bitrate="), std::string::npos) << audio;
  EXPECT_NE(audio.find(" tag=255 samplerate=48000 channels=2 sample_size=16 packet_size="), std::string::npos)
      << audio;

  trak_t external(0, fourcc("data"));
  external.mdia_.minf_.dref_.table_[0] = data_entry_t(url_t("http://h/a/b/media.dat"));
  unknown_sample_entry_t entry(fourcc("abcd"));
  entry.avg_bitrate_ = 5;
  sinf_t sinf;
  sinf.schm_.scheme_type_ = fourcc("cbcs");
  entry.protection_schemes_.push_back(sinf);
  // The dref entry's URL shows as its last path part in parentheses. The maximum bitrate, never
  // set, shows as 0, and the scheme comes from the one `sinf` added.
  EXPECT_EQ(describe_track(entry, external), "data/0x00000000 dref=1 (media.dat) bitrate=5/0 scheme=cbcs");
}

}  // namespace
