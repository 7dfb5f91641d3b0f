// The driver through its entry points: real fixtures in, the writer's bytes
// into a file, and that file checked by readers nobody here wrote.
#include "transcode/transcode_process.hpp"

#include "aac_util.hpp"
#include "http_test_servers.hpp"
#include "independent_readers.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_handler_io_cache.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_process_context.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_writer.hpp"
#include "output_bucket_url.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_scanner.hpp"
#include "mp4_sample_loader.hpp"
#include "reference_tables.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"
#include "transcode/codec_table.hpp"
#include "work_counts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

using namespace orvex;
using orvex_test::ffprobe_sections;

namespace {

std::string fixture(std::string const& name) { return std::string(ORVEX_FIXTURES_DIR "/") + name; }

// A path as it travels inside one path segment of a description.
std::string escaped(std::string const& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("~s") : std::string(1, c);
  return out;
}

// Collects what the engine writes; fails the call numbered fail_at (1-based).
struct collector_t {
  static int write(void* data, buckets_t* buckets) {
    auto* self = static_cast<collector_t*>(data);
    ++self->calls;
    if (self->calls == self->fail_at) return -1;
    std::vector<uint8_t> piece(buckets_size(buckets));
    if (!piece.empty()) buckets_flatten(buckets, piece.data());
    self->pieces.push_back(piece);
    self->bytes.insert(self->bytes.end(), piece.begin(), piece.end());
    return 0;
  }
  void save(std::string const& path) const {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  int calls = 0;
  int fail_at = 0;
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<uint8_t> bytes;
};

// The top-level box types of a byte run.
std::vector<std::string> box_types(std::vector<uint8_t> const& bytes) {
  std::vector<std::string> types;
  for (uint64_t pos = 0; pos + 8 <= bytes.size();) {
    uint64_t size = read_32(bytes.data() + pos);
    if (size == 1) size = read_64(bytes.data() + pos + 8);
    types.emplace_back(reinterpret_cast<char const*>(bytes.data() + pos + 4), 4);
    if (size < 8) break;
    pos += size;
  }
  return types;
}

// A request as the module makes it: a context with a global context, the
// description, and the writer's bytes.
struct request_t {
  explicit request_t(std::string description) : description_(std::move(description)) {
    request_.context_.global_context = &global_;
    request_.context_.pipeline_config_ = description_.c_str();
  }
  int get() { return transcode_process(&request_.context_, collector_t::write, &out_); }
  std::string text() const { return request_.context_.result_text_; }
  orvex_error_t result() const { return request_.context_.result_; }

  std::string description_;
  mp4_global_context_t global_;
  orvex_test::request_context_t request_;
  collector_t out_;
};

std::string pipeline(std::string const& decoder, std::string const& filters,
                     std::string const& encoder) {
  return "pipeline_v1(" + decoder + ",(" + filters + ")," + encoder + ")";
}

std::string decoder(std::string const& path, uint32_t track_id = 1, std::string const& span = "") {
  return "decoder((" + escaped(path) + "," + std::to_string(track_id) + ")" +
         (span.empty() ? "" : "," + span) + ")";
}

std::string encoder(std::string const& path, uint32_t index = 1) {
  return "encoder((" + escaped(path) + ",1)," + std::to_string(index) + ")";
}

// A reference file with one sound track of no samples whose only
// description is `entry`: all a target needs. `tables` may list samples.
std::string write_reference(orvex_test::temp_dir_t const& dir, std::string const& name,
                            sample_entry_ptr entry, uint32_t timescale, void (*tables)(stbl_t&) = nullptr) {
  moov_t movie(0);
  movie.mvhd_.timescale_ = timescale;
  movie.mvhd_.next_track_id_ = 2;
  trak_t trak(0, fourcc("soun"));
  trak.tkhd_.track_id_ = 1;
  trak.mdia_.mdhd_.timescale_ = timescale;
  trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(std::move(entry));
  if (tables) tables(trak.mdia_.minf_.stbl_);
  movie.traks_.push_back(std::move(trak));
  ftyp_t brands;
  std::vector<uint8_t> bytes(ftyp_size(brands, false) + moov_size(brands, movie));
  memory_writer writer(bytes.data(), bytes.size());
  ftyp_write(brands, writer, false);
  moov_write(brands, movie, writer);
  std::string const path = dir.file(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

sample_entry_ptr audio_entry(char const (&code)[5], uint32_t rate, uint16_t channels) {
  sample_entry_ptr entry = create_sample_entry(fourcc("soun"), fourcc(code));
  auto& audio = dynamic_cast<audio_sample_entry_t&>(*entry);
  audio.samplerate_ = rate;
  audio.channel_count_ = channels;
  return entry;
}

}  // namespace

// A video transcode: an init segment first (ftyp, free, moov), then
// fragments, and a file that ffprobe, ffmpeg, GStreamer and mp4box.js read
// without complaint, with the frames the span and filters give.
TEST(transcode_driver, get_video_is_fragmented_mp4_that_independent_readers_accept) {
  orvex_test::temp_dir_t dir;
  struct row_t {
    std::string span, filters, reference;
    char const* size;
    char const* frames;
  };
  // av_progressive.mp4: 4 s of 320x180 at 25 fps, video timescale 12800.
  // The reference fixes the output's picture size.
  row_t const rows[] = {
      {"", "", "video_only.mp4", "320x180", "100"},
      {"(12800,38400)", "resize(64,48)", "avc_main.mp4", "64x48", "50"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.filters);
    request_t r(pipeline(decoder(fixture("av_progressive.mp4"), 1, row.span), row.filters,
                         encoder(fixture(row.reference))));
    ASSERT_EQ(r.get(), 200) << r.text();
    ASSERT_GE(r.out_.pieces.size(), 2u);
    EXPECT_EQ(box_types(r.out_.pieces[0]), (std::vector<std::string>{"ftyp", "free", "moov"}));
    EXPECT_EQ(box_types(r.out_.pieces[1]).back(), "mdat");

    std::string const out = dir.file("out.mp4");
    r.out_.save(out);
    auto const streams = ffprobe_sections(out, "stream", "codec_name,width,height,nb_read_frames",
                                          {"-count_frames"});
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("width") + "x" + streams[0].at("height"), row.size);
    EXPECT_EQ(streams[0].at("nb_read_frames"), row.frames);
    auto const decoded = orvex_test::ffmpeg_decode(out);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
    auto const gst = orvex_test::gstreamer_decode_h264(out);
    EXPECT_EQ(gst.status, 0) << gst.output;
    if (auto const box = orvex_test::mp4box_check(out)) {
      EXPECT_EQ(box->status, 0) << box->output;
    }
  }
}

// JPEG pictures, at the quality the encoder clause gives (only the JPEG
// encoder reads it), described at their own size (320x180), not at the
// reference's (64x48).
TEST(transcode_driver, get_jpeg_pictures_at_the_clause_quality) {
  orvex_test::temp_dir_t dir;
  std::string const reference = escaped(fixture("sample_entries/jpeg.mov"));
  std::vector<std::size_t> sizes;
  for (char const* quality : {"100", "20"}) {
    SCOPED_TRACE(quality);
    request_t r(pipeline(decoder(fixture("av_progressive.mp4"), 1, "(0,6400)"), "",
                         "encoder((" + reference + "),1," + quality + ")"));
    ASSERT_EQ(r.get(), 200) << r.text();
    std::string const out = dir.file("out.mp4");
    r.out_.save(out);
    auto const streams =
        ffprobe_sections(out, "stream", "codec_name,width,height,nb_read_frames", {"-count_frames"});
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
    EXPECT_EQ(streams[0].at("width") + "x" + streams[0].at("height"), "320x180");
    EXPECT_EQ(streams[0].at("nb_read_frames"), "13");
    EXPECT_EQ(orvex_test::ffmpeg_decode(out).status, 0);
    sizes.push_back(r.out_.bytes.size());
  }
  EXPECT_LT(sizes[1], sizes[0]);
}

// Audio: AAC to AAC and to PCM by the reference's description, and a
// parametric-stereo target, whose mono core runs the chain at two channels.
TEST(transcode_driver, get_audio_by_the_reference_description) {
  orvex_test::temp_dir_t dir;
  sample_entry_ptr ps = audio_entry("mp4a", 48000, 1);
  dynamic_cast<audio_sample_entry_t&>(*ps).set_codec_private_data(
      fourcc("mp4a"), write_audio_specific_config(audio_specific_config_t(29, 24000, 1)));
  struct row_t {
    std::string reference;
    char const* codec;
    char const* profile;
    char const* channels;
  };
  row_t const rows[] = {
      {fixture("sample_entries/mp4a.mp4"), "aac", "LC", "2"},
      {write_reference(dir, "lpcm.mp4", audio_entry("lpcm", 48000, 2), 48000), "pcm_s16le", "", "2"},
      {write_reference(dir, "ps.mp4", ps, 48000), "aac", "HE-AACv2", "2"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.reference);
    request_t r(pipeline(decoder(fixture("av_progressive.mp4"), 2), "", encoder(row.reference)));
    ASSERT_EQ(r.get(), 200) << r.text();
    std::string const out = dir.file("out.mp4");
    r.out_.save(out);
    auto const streams = ffprobe_sections(out, "stream", "codec_name,profile,channels,duration");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), row.codec);
    if (*row.profile) {
      EXPECT_EQ(streams[0].at("profile"), row.profile);
    }
    EXPECT_EQ(streams[0].at("channels"), row.channels);
    // Encoder delay comes on top of the 4 s of input.
    EXPECT_NEAR(std::stod(streams[0].at("duration")), 4.0, 0.25);
    auto const decoded = orvex_test::ffmpeg_decode(out);
    EXPECT_EQ(decoded.status, 0) << decoded.output;
  }
}

// PCM output is what the encoder was given: ffmpeg takes the samples as
// little-endian at the input's rate and channels, its decode is the stored
// bytes unchanged (bytes it read as big-endian would come out swapped), and
// they play as loud as the input.
TEST(transcode_driver, pcm_output_decodes_as_its_stored_samples) {
  orvex_test::temp_dir_t dir;
  std::string const input = fixture("av_progressive.mp4");
  request_t r(pipeline(decoder(input, 2), "", encoder(fixture("ref_lpcm.mov"))));
  ASSERT_EQ(r.get(), 200) << r.text();
  std::string const out = dir.file("out.mp4");
  r.out_.save(out);
  auto const in = ffprobe_sections(input, "stream", "sample_rate,channels", {"-select_streams", "a"});
  auto const streams = ffprobe_sections(out, "stream", "codec_name,sample_rate,channels");
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s16le");
  EXPECT_EQ(streams[0].at("sample_rate"), in[0].at("sample_rate"));
  EXPECT_EQ(streams[0].at("channels"), in[0].at("channels"));

  auto const raw = [&](std::vector<std::string> const& codec) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", out};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.insert(argv.end(), {"-f", "s16le", "-"});
    return orvex_test::run_command(argv).output;
  };
  std::string const stored = raw({"-c:a", "copy"});
  std::string const decoded = raw({});
  EXPECT_GT(stored.size(), 4u * 48000 * 3);  // most of the 4 s of stereo
  EXPECT_EQ(decoded.size(), stored.size());
  EXPECT_TRUE(decoded == stored);
  EXPECT_NEAR(orvex_test::ffmpeg_rms_level({"-i", out}),
              orvex_test::ffmpeg_rms_level({"-i", input, "-map", "0:a"}), 1.0);
}

// Requests refused before or while the chain is built: the status of the
// code and the text, and nothing written.
TEST(transcode_driver, refusals) {
  orvex_test::temp_dir_t dir;
  // Parametric stereo is coded from a mono core only.
  sample_entry_ptr ps_stereo = audio_entry("mp4a", 48000, 2);
  dynamic_cast<audio_sample_entry_t&>(*ps_stereo)
      .set_codec_private_data(fourcc("mp4a"),
                              write_audio_specific_config(audio_specific_config_t(29, 48000, 2)));
  std::string const ps_stereo_reference = write_reference(dir, "ps2.mp4", ps_stereo, 48000);
  struct row_t {
    std::string description;
    int status;
    orvex_error_t code;
    char const* text;  // a part of the context's text
  };
  std::string const av = fixture("av_progressive.mp4");
  std::string const video = fixture("video_only.mp4");
  row_t const rows[] = {
      // An audio chain has no time span.
      {pipeline(decoder(av, 2, "(0,48000)"), "", encoder(fixture("sample_entries/mp4a.mp4"))), 400,
       ORVEX_400, "a decoder time span on the audio input \"mp4a\": spans cut video only"},
      // HEVC is refused by the driver's judgement, by its codec's name.
      {pipeline(decoder(fixture("sample_entries/hvc1.mp4")), "", encoder(video)), 501,
       ORVEX_NOT_IMPLEMENTED, "sample description 1 of the input's track 1 is 'hvc1': HEVC input is not decoded"},
      {pipeline(decoder(av), "", encoder(fixture("sample_entries/hev1.mp4"))), 501, ORVEX_NOT_IMPLEMENTED,
       "sample description 1 of the reference's track 1 is 'hev1': HEVC references are not encoded"},
      {pipeline(decoder(fixture("sample_entries/vp09.mp4")), "", encoder(video)), 501,
       ORVEX_NOT_IMPLEMENTED, "sample description 1 of the input's track 1 is 'vp09', not a codec this engine handles"},
      {pipeline(decoder(av), "", encoder(fixture("sample_entries/vp09.mp4"))), 501,
       ORVEX_NOT_IMPLEMENTED, "sample description 1 of the reference's track 1 is 'vp09', not a codec this engine handles"},
      // Input and reference of different kinds do not fit each other.
      {pipeline(decoder(av), "", encoder(fixture("sample_entries/mp4a.mp4"))), 400, ORVEX_400,
       "the input's \"avc1\" and the reference's \"mp4a\": a video track needs a video reference"},
      {pipeline(decoder(av, 2), "", encoder(video)), 400, ORVEX_400,
       "the input's \"mp4a\" and the reference's \"avc1\": an audio track needs an audio reference"},
      // Parametric stereo over a stereo core: the reference's bytes.
      {pipeline(decoder(av, 2), "", encoder(ps_stereo_reference)), 415, ORVEX_415,
       "mp4a reference: the AudioSpecificConfig is damaged: parametric stereo over channel configuration 2 "
       "(stereo): its core must be mono (1)"},
      // A sample description the reference does not hold: the request's index.
      {pipeline(decoder(av), "", encoder(video, 3)), 400, ORVEX_400,
       "the encoder asks for sample description 3 of a reference that has 1"},
      {pipeline(decoder(av, 2), "resize(16,16)", encoder(fixture("sample_entries/mp4a.mp4"))), 400,
       ORVEX_400, "Can't create resize filter for audio track"},
      {pipeline(decoder("/nonexistent/in.mp4"), "", encoder(video)), 404, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY, ""},
      // Filters known to make pictures larger than the AVC reference's
      // (320x180), found before any decoding.
      {pipeline(decoder(av), "resize(640,360)", encoder(video)), 400, ORVEX_400,
       "the filters make 640x360 pictures, larger than the reference's 320x180 picture"},
      {pipeline(decoder(av), "resize(320,180),keyframe((0)),tile(2,1)", encoder(video)), 400, ORVEX_400,
       "the filters make 640x180 pictures"},
      // The input's description gives its pictures' size (320x180): an
      // input larger than the reference, or a mosaic of it, is refused too.
      {pipeline(decoder(av), "", encoder(fixture("ref_avc_160x96.mp4"))), 400, ORVEX_400,
       "the input's 320x180 pictures are larger than the reference's 160x96 picture: an AVC output keeps "
       "the reference's picture size; resize them to fit it"},
      {pipeline(decoder(av), "keyframe((0)),tile(2,1)", encoder(video)), 400, ORVEX_400,
       "the filters make 640x180 pictures, larger than the reference's 320x180 picture"},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.description);
    request_t r(row.description);
    EXPECT_EQ(r.get(), row.status);
    EXPECT_EQ(r.result(), row.code);
    EXPECT_NE(r.text().find(row.text), std::string::npos) << r.text();
    EXPECT_EQ(r.out_.calls, 0);
  }
}

// The driver's judgement is the codec table's: every sample entry code,
// as input and as reference, is refused as a codec exactly when the table
// does not take it in that role, with the table's words.
TEST(transcode_driver, codec_verdicts_are_the_tables) {
  struct {
    char const* file;
    uint32_t code;
    bool audio;
  } const entries[] = {
      {"avc1.mp4", fourcc("avc1"), false}, {"avc3.mp4", fourcc("avc3"), false},
      {"hev1.mp4", fourcc("hev1"), false}, {"hvc1.mp4", fourcc("hvc1"), false},
      {"jpeg.mov", fourcc("jpeg"), false}, {"vp09.mp4", fourcc("vp09"), false},
      {"mp4a.mp4", fourcc("mp4a"), true},  {"ac-3.mp4", fourcc("ac-3"), true},
      {"sowt.mov", fourcc("sowt"), true},
  };
  std::string const video = fixture("video_only.mp4");
  std::string const av = fixture("av_progressive.mp4");
  for (auto const& e : entries) {
    SCOPED_TRACE(e.file);
    std::string const path = fixture(std::string("sample_entries/") + e.file);
    request_t as_input(pipeline(decoder(path), "", encoder(e.audio ? fixture("sample_entries/mp4a.mp4") : video)));
    int const input_status = as_input.get();
    std::string const not_decoded = "is " + not_decoded_reason(e.code);
    // A table of a sample per PCM frame is not loaded: that 501 comes
    // before the codec is judged.
    bool const frame_table = as_input.text().find("(one per PCM frame) is not loaded") != std::string::npos;
    bool const refused_input =
        input_status == 501 && (as_input.text().find(not_decoded) != std::string::npos || frame_table);
    EXPECT_EQ(refused_input, !codec_decoded(e.code)) << as_input.text();
    request_t as_reference(pipeline(e.audio ? decoder(av, 2) : decoder(av), "", encoder(path)));
    int const reference_status = as_reference.get();
    std::string const not_encoded = "is " + not_encoded_reason(e.code);
    bool const refused_reference =
        reference_status == 501 && as_reference.text().find(not_encoded) != std::string::npos;
    EXPECT_EQ(refused_reference, !codec_encoded(e.code)) << as_reference.text();
  }
}

// Only the reference's description is used, so its sample table is not
// loaded: a table that claims ten million one-byte samples the file cannot
// hold (a load refuses it) still gives the description, without the
// hundreds of MB its load would cost. Without a bit rate, the claimed
// samples are weighed from the tables alone and the request is served at
// their rate.
TEST(transcode_driver, a_reference_is_read_for_its_description_only) {
  orvex_test::temp_dir_t dir;
  uint32_t const claimed = 10000000;
  auto const claims = [&](bool rate) {
    return orvex_test::video_only_with([&](trak_t& trak) {
      sample_entry_t& entry = get_sample_entry(trak, 1);
      // With its bit rate no sample needs measuring; without, the
      // claimed samples are weighed from their tables.
      EXPECT_NE(entry.avg_bitrate_, 0u);
      if (!rate) entry.avg_bitrate_ = entry.max_bitrate_ = entry.buffer_size_ = 0;
      stbl_t& stbl = trak.mdia_.minf_.stbl_;
      stbl.stts_ = {{claimed, 512}};
      stbl.stsc_ = {{0, claimed, 1}};
      stbl.stsz_.sample_size_ = rate ? 1 : 1000;
      stbl.stsz_.sample_count_ = claimed;
      stbl.stco_.offsets_ = {0};
    });
  };
  auto const save = [&](std::string const& name, std::vector<uint8_t> const& bytes) {
    std::string const path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::string const path = save("claims.mp4", claims(true));
  std::string const unrated_path = save("unrated.mp4", claims(false));

  {
    // Its table as a load reads it: refused.
    orvex_test::request_context_t load;
    mp4_scanner_t const claims(load.context_,
                               buckets_file_create(load.context_, create_url_from_path(path), 0, UINT64_MAX));
    time_range_t span(0, UINT64_MAX);
    try {
      load_samples(load.context_, claims, 1, create_url_from_path(path), span);
      ADD_FAILURE() << "the claimed table loaded";
    } catch (exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_415);
      EXPECT_NE(std::string(e.what()).find("stsz box"), std::string::npos) << e.what();
    }
  }
  for (std::string const& reference : {path, unrated_path}) {
    SCOPED_TRACE(reference);
    request_t r(pipeline(decoder(fixture("video_only.mp4")), "", encoder(reference)));
    EXPECT_EQ(r.get(), 200) << r.text();
    std::string const out = dir.file("out.mp4");
    r.out_.save(out);
    auto const frames = ffprobe_sections(out, "stream", "nb_read_packets", {"-count_packets"});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].at("nb_read_packets"), "0");
  }
}

// A writer that fails on the initialisation segment ends the request there.
TEST(transcode_driver, writer_failure_on_the_init_segment) {
  request_t r(pipeline(decoder(fixture("av_progressive.mp4"), 2), "",
                       encoder(fixture("sample_entries/mp4a.mp4"))));
  r.out_.fail_at = 1;
  EXPECT_EQ(r.get(), 500);
  EXPECT_EQ(r.text(), "write_orvex(): transcode_writer failure");
  EXPECT_EQ(r.out_.calls, 1);
}

namespace {

// The body of a POST: a file handed out in pieces of at most 16384 bytes,
// failing once `fail_after` bytes have gone when that is set.
// A sine tone of `seconds` in AAC, fragments of `fragment_us` microseconds.
bool make_fragmented_sine(std::string const& path, char const* seconds, char const* fragment_us) {
  return orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  std::string("sine=frequency=440:duration=") + seconds, "-c:a", "aac", "-movflags",
                                  "frag_keyframe+empty_moov", "-frag_duration", fragment_us, path})
             .status == 0;
}

// `media` with a trailing mfra of `frees` free boxes of 1 MiB and its mfro:
// an index as large as a long recording's, indexing nothing.
std::string with_free_mfra(std::string media, int frees) {
  auto const u32 = [](uint64_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  constexpr uint64_t mib = 1 << 20;
  uint64_t const mfra_size = 8 + frees * mib + 16;
  media += u32(mfra_size) + "mfra";
  for (int i = 0; i != frees; ++i) media += u32(mib) + "free" + std::string(mib - 8, '\0');
  return media + u32(16) + "mfro" + u32(0) + u32(mfra_size);
}

struct body_t {
  static int read(void* data, uint8_t* buffer, int max_bytes) {
    auto* self = static_cast<body_t*>(data);
    if (self->fail_after && self->position >= self->fail_after) return -1;
    std::size_t const n = std::min<std::size_t>(
        {static_cast<std::size_t>(max_bytes), 16384, self->bytes.size() - self->position});
    std::copy_n(self->bytes.data() + self->position, n, buffer);
    self->position += n;
    return static_cast<int>(n);
  }
  std::vector<uint8_t> bytes;
  std::size_t position = 0;
  std::size_t fail_after = 0;
};

}  // namespace

// A request's own fault is judged on the input's movie box, before its
// samples are read. GET: an audio input whose table claims ten million
// samples the file cannot hold (its load refuses it) is refused for the
// span alone; a valid one makes no sample record. POST: a minute of
// one-second fragments is refused for the span with its first fragments read.
TEST(transcode_driver, a_request_fault_is_judged_before_the_input_is_read) {
  orvex_test::temp_dir_t dir;
  std::string const aac = fixture("sample_entries/mp4a.mp4");
  sample_entry_ptr aac_entry;
  {
    orvex_test::request_context_t read;
    mp4_scanner_t const scanner(read.context_,
                                buckets_file_create(read.context_, create_url_from_path(aac), 0, UINT64_MAX));
    buckets_ptr_t const moov_box = scanner.read_box(scanner.moov_);
    aac_entry = get_sample_entry(trak_t(moov_i(moov_box.get()).find_trak(1)), 1).clone();
  }
  std::string const claims = write_reference(dir, "claims.mp4", aac_entry, 48000, [](stbl_t& stbl) {
    stbl.stts_ = {{10000000, 1024}};
    stbl.stsc_ = {{0, 10000000, 1}};
    stbl.stsz_.sample_size_ = 1;
    stbl.stsz_.sample_count_ = 10000000;
    stbl.stco_.offsets_ = {0};
  });
  std::string const span_words = "a decoder time span on the audio input \"mp4a\": spans cut video only";
  {
    request_t r(pipeline(decoder(claims, 1, "(0,48000)"), "", encoder(aac)));
    EXPECT_EQ(r.get(), 400);
    EXPECT_EQ(r.text(), span_words);
  }
  {
    // Without the span the load is reached, and refuses the table.
    request_t r(pipeline(decoder(claims), "", encoder(aac)));
    EXPECT_EQ(r.get(), 415);
    EXPECT_NE(r.text().find("stsz box"), std::string::npos) << r.text();
  }
  {
    uint64_t const records = work_counts.movie_box_records_;
    request_t r(pipeline(decoder(fixture("av_progressive.mp4"), 2, "(0,48000)"), "", encoder(aac)));
    EXPECT_EQ(r.get(), 400);
    EXPECT_EQ(r.text(), span_words);
    EXPECT_EQ(work_counts.movie_box_records_, records);
  }
  {
    std::string const long_audio = dir.file("long.mp4");
    ASSERT_TRUE(make_fragmented_sine(long_audio, "60", "1000000"));
    request_t r("pipeline_v1(streaming_decoder(1,(0,48000)),(),encoder((" + escaped(aac) + ")))");
    body_t body{orvex_test::temp_dir_t::read_file(long_audio)};
    EXPECT_EQ(transcode_process_streaming(&r.request_.context_, body_t::read, &body, collector_t::write, &r.out_),
              400);
    EXPECT_EQ(r.text(), span_words);
    // The init segment and the first fragments, of sixty.
    EXPECT_LT(body.position, body.bytes.size() / 10);
  }
}

// The same fault on an input whose index is far larger than its movie box
// and at its end: refused on the movie box before any of the index is read,
// by file, by an origin with and without Range, and as a POST. The index is
// megabytes of free boxes inside an mfra (what a long recording of tiny
// fragments carries): 4 MiB, which a scan reads in one piece, and 24 MiB
// for the origin without Range, which sends all it has until the client
// closes: more than a socket's buffers take. A read of it shows in the
// bytes fetched.
TEST(transcode_driver, a_request_fault_is_judged_before_the_input_index_is_read) {
  orvex_test::temp_dir_t dir;
  std::string const aac = fixture("sample_entries/mp4a.mp4");
  std::string const media = dir.file("media.mp4");
  ASSERT_TRUE(make_fragmented_sine(media, "4", "100000"));
  constexpr uint64_t mib = 1 << 20;
  auto const indexed = [&](int frees) { return with_free_mfra(orvex_test::read_text_file(media), frees); };
  std::string const file = indexed(4);
  std::string const input = dir.file("indexed.mp4");
  orvex_test::write_text_file(input, file);
  std::string const span_words = "a decoder time span on the audio input \"mp4a\": spans cut video only";
  // Bytes of the input fetched, at most: its head, nowhere near its index.
  constexpr uint64_t bound = mib;
  auto const refuse = [&](std::string const& url) {
    request_t r(pipeline(decoder(url, 1, "(0,48000)"), "", encoder(aac)));
    EXPECT_EQ(r.get(), 400);
    EXPECT_EQ(r.text(), span_words);
  };
  {
    SCOPED_TRACE("file");
    request_t r(pipeline(decoder(input, 1, "(0,48000)"), "", encoder(aac)));
    // The input's handler, as the request opens it.
    static orvex_handler_io_t* handler;
    handler = nullptr;
    r.request_.context_.create_handler_io_ = [](mp4_process_context_t* context, char const* url, int32_t flags) {
      orvex_handler_io_t* const made = create_handler_io(context, url, flags);
      if (std::string_view(url).ends_with("indexed.mp4")) handler = made;
      return made;
    };
    EXPECT_EQ(r.get(), 400);
    EXPECT_EQ(r.text(), span_words);
    ASSERT_NE(handler, nullptr);
    std::string read;
    handler->get_property("total_read", read);
    EXPECT_LT(std::stoull(read), bound);
  }
  {
    SCOPED_TRACE("origin with Range");
    orvex_test::virtual_http_server_t origin(file.size(), {{0, file}}, true);
    refuse(origin.url("/indexed.mp4"));
    EXPECT_LT(origin.bytes_sent(), bound);
  }
  {
    SCOPED_TRACE("origin without Range");
    std::string const large = indexed(24);
    orvex_test::virtual_http_server_t origin(large.size(), {{0, large}}, false);
    refuse(origin.url("/indexed.mp4"));
    EXPECT_LT(origin.bytes_sent(), large.size() / 2);
  }
  {
    SCOPED_TRACE("POST");
    request_t r("pipeline_v1(streaming_decoder(1,(0,48000)),(),encoder((" + escaped(aac) + ")))");
    body_t body{orvex_test::temp_dir_t::read_file(input)};
    EXPECT_EQ(transcode_process_streaming(&r.request_.context_, body_t::read, &body, collector_t::write, &r.out_),
              400);
    EXPECT_EQ(r.text(), span_words);
    EXPECT_LT(body.position, bound);
  }
}

// A fragmented file whose trailing mfra is larger than a box of a stream
// may hold: a stream of the file stops before it (the scan judged it
// whole), one that meets it passes over it as it arrives; every answer
// succeeds, where a stream that read on into it refused it once the answer
// was made.
TEST(transcode_driver, a_large_trailing_mfra_is_left_out_of_every_stream) {
  orvex_test::temp_dir_t dir;
  std::string const media = dir.file("fragments.mp4");
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", fixture("video_only.mp4"), "-c",
                                     "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof", media})
                .status,
            0);
  std::string const input = dir.file("indexed.mp4");
  std::string const file = with_free_mfra(orvex_test::read_text_file(media), 33);
  orvex_test::write_text_file(input, file);
  // The same through an origin that honours Range, one that ignores it
  // (read forward once, the index passed over as it arrives), and as a
  // POSTed body, whole or cut inside the index.
  orvex_test::virtual_http_server_t origin(file.size(), {{0, file}}, true);
  orvex_test::virtual_http_server_t whole_only(file.size(), {{0, file}}, false);
  auto const frames_of = [&](request_t& r) {
    std::string const out = dir.file("out.mp4");
    r.out_.save(out);
    auto const streams = ffprobe_sections(out, "stream", "nb_read_frames", {"-count_frames"});
    return streams.size() == 1 ? streams[0].at("nb_read_frames") : std::string("no stream");
  };
  for (std::string const& url : {input, origin.url("/indexed.mp4"), whole_only.url("/indexed.mp4")}) {
    SCOPED_TRACE(url);
    request_t r(pipeline(decoder(url), "", encoder(fixture("video_only.mp4"))));
    EXPECT_EQ(r.get(), 200) << r.text();
    EXPECT_EQ(r.result(), ORVEX_OK);
    EXPECT_EQ(frames_of(r), "100");
  }
  for (std::size_t const cut : {file.size(), file.size() - (std::size_t{20} << 20)}) {
    SCOPED_TRACE("POST of " + std::to_string(cut) + " bytes");
    request_t r("pipeline_v1(streaming_decoder(1),(),encoder((" + escaped(fixture("video_only.mp4")) + ")))");
    body_t body{std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut))};
    int const status = transcode_process_streaming(&r.request_.context_, body_t::read, &body,
                                                   collector_t::write, &r.out_);
    EXPECT_EQ(status, 200) << r.text();
    EXPECT_EQ(frames_of(r), "100");
  }
}

TEST(transcode_driver, post_streams_a_fragmented_body) {
  orvex_test::temp_dir_t dir;
  struct row_t {
    std::size_t fail_after;
    int status;
  };
  for (row_t const row : {row_t{0, 200}, row_t{20000, 500}}) {
    request_t r("pipeline_v1(streaming_decoder(1),(),encoder((" + escaped(fixture("video_only.mp4")) + ")))");
    body_t body{orvex_test::temp_dir_t::read_file(fixture("av_fragmented.mp4"))};
    body.fail_after = row.fail_after;
    int const status = transcode_process_streaming(&r.request_.context_, body_t::read, &body,
                                                   collector_t::write, &r.out_);
    ASSERT_EQ(status, row.status) << r.text();
    if (row.fail_after) {
      EXPECT_EQ(r.text(), "transcode_stream_reader_t: transcode_reader failure");
      continue;
    }
    std::string const out = dir.file("post.mp4");
    r.out_.save(out);
    auto const streams =
        ffprobe_sections(out, "stream", "codec_name,nb_read_frames", {"-count_frames"});
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("nb_read_frames"), "100");
    EXPECT_EQ(orvex_test::ffmpeg_decode(out).status, 0);
  }
}

// A client that goes away stops the job at the input's next sample, with the
// error an HTTP input raises, however little the job writes. The question
// costs a system call in the module: it is asked at most every 100 ms. The
// input is a POSTed body of one-frame fragments that trickles in, so that
// the job lasts a while with samples flowing. Stopping is counted in body
// bytes read after the answer "gone", not timed: the sanitizers and a
// busy machine slow a sample's work, not the count.
TEST(transcode_driver, a_client_that_goes_away_stops_the_job_between_samples) {
  using clock = std::chrono::steady_clock;
  orvex_test::temp_dir_t dir;
  std::string const input = dir.file("frames.mp4");
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", fixture("av_progressive.mp4"),
                                     "-map", "0:v", "-c", "copy", "-movflags",
                                     "+frag_every_frame+empty_moov+default_base_moof", input})
                .status,
            0);
  auto const trickle = [](void* data, uint8_t* buffer, int max_bytes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return body_t::read(data, buffer, std::min(max_bytes, 256));
  };
  struct client_t {
    static int32_t ask(void* data) {
      auto* self = static_cast<client_t*>(data);
      self->asked.push_back(clock::now());
      if (self->asked.size() < self->gone_at) return 0;
      if (self->asked.size() == self->gone_at) self->read_when_gone = self->body->position;
      return 1;
    }
    std::size_t gone_at;  // the call that answers gone first
    body_t const* body;
    std::vector<clock::time_point> asked;
    std::size_t read_when_gone = 0;
  };
  std::size_t full_output = 0;
  for (std::size_t const gone_at : {SIZE_MAX, std::size_t(1), std::size_t(3)}) {
    SCOPED_TRACE(gone_at);
    request_t r("pipeline_v1(streaming_decoder(1),(),encoder((" + escaped(fixture("video_only.mp4")) + ")))");
    body_t body{orvex_test::temp_dir_t::read_file(input)};
    client_t client{gone_at, &body, {}};
    r.request_.context_.client_gone_callback_ = client_t::ask;
    r.request_.context_.client_gone_data_ = &client;
    auto const started = clock::now();
    int const status = transcode_process_streaming(&r.request_.context_, trickle, &body, collector_t::write, &r.out_);
    auto const ended = clock::now();
    ASSERT_FALSE(client.asked.empty());
    for (std::size_t i = 1; i < client.asked.size(); ++i)
      EXPECT_GE(client.asked[i] - client.asked[i - 1], std::chrono::milliseconds(100)) << i;
    if (gone_at == SIZE_MAX) {
      ASSERT_EQ(status, 200) << r.text();
      // Asked again and again while the job ran (over 100 reads of the
      // body, 5 ms each), not once per sample.
      EXPECT_GE(ended - started, std::chrono::milliseconds(500));
      EXPECT_GE(client.asked.size(), 3u);
      full_output = r.out_.bytes.size();
      continue;
    }
    EXPECT_EQ(status, 408);
    EXPECT_EQ(r.result(), ORVEX_408);
    EXPECT_EQ(r.text(), "client connection aborted");
    EXPECT_EQ(client.asked.size(), gone_at);
    // Not a byte of the body taken once the client has gone (the question
    // comes before the next sample is read), with some of it left: a job
    // that ran on would read the rest.
    EXPECT_EQ(body.position, client.read_when_gone);
    EXPECT_LT(client.read_when_gone, body.bytes.size());
    EXPECT_LT(r.out_.bytes.size(), full_output);
  }
}

// A request's span late in a long local file is decoded from near the span:
// watching for the client (as the module always asks) must not hide the
// loaded table from the seek, which then would read the file from its start.
TEST(transcode_driver, a_watched_span_late_in_a_file_reads_only_near_it) {
  orvex_test::temp_dir_t dir;
  std::string const input = dir.file("long.mp4");
  // 600 copies of a 4-second clip: 7.9 MB, read in 1 MiB pieces.
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "599", "-i",
                                     fixture("video_only.mp4"), "-map", "0:v", "-c", "copy", input})
                .status,
            0);
  for (bool const watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    // The last second of the 2400-second track (timescale 12800).
    request_t r(pipeline(decoder(input, 1, "(30707200,30720000)"), "", encoder(fixture("video_only.mp4"))));
    auto const never_gone = [](void*) -> int32_t { return 0; };
    if (watched) r.request_.context_.client_gone_callback_ = never_gone;
    // The input's handler, as the request opens it.
    static orvex_handler_io_t* handler;
    handler = nullptr;
    r.request_.context_.create_handler_io_ = [](mp4_process_context_t* context, char const* url, int32_t flags) {
      orvex_handler_io_t* const made = create_handler_io(context, url, flags);
      if (std::string_view(url).ends_with("long.mp4")) handler = made;
      return made;
    };
    ASSERT_EQ(r.get(), 200) << r.text();
    ASSERT_NE(handler, nullptr);
    std::string reads;
    handler->get_property("total_reads", reads);
    // The movie box, and the pieces of the last groups; not all eight.
    EXPECT_LE(std::stoull(reads), 4u);
    std::string const out = dir.file("span.mp4");
    r.out_.save(out);
    auto const streams = ffprobe_sections(out, "stream", "nb_read_frames", {"-count_frames"});
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), "25");
  }
}

// A clip trimmed by stream copy starts its edit list after its first
// pictures: they are decoded for the ones after the edit but not output, so
// the output has the pictures players show, at the track's own times (the
// edit's time first), and a span still selects by those times.
TEST(transcode_driver, a_trimmed_clip_starts_where_its_edit_list_says) {
  orvex_test::temp_dir_t dir;
  std::string const source = dir.file("source.mp4");
  std::string const clip = dir.file("clip.mp4");
  // 4 s at 25 fps (timescale 12800), a key frame every second, B pictures;
  // the copy from 1.6 s keeps the group from 1 s and edits 0.6 s of it away.
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=64x48:rate=25:duration=4", "-c:v", "libx264", "-g", "25",
                                     "-keyint_min", "25", "-sc_threshold", "0", "-bf", "2", "-pix_fmt",
                                     "yuv420p", source})
                .status,
            0);
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-ss", "1.6", "-i", source, "-c",
                                     "copy", clip})
                .status,
            0);
  auto const played = ffprobe_sections(clip, "stream", "nb_frames,nb_read_frames", {"-count_frames"});
  ASSERT_EQ(played.size(), 1u);
  ASSERT_EQ(played[0].at("nb_frames"), "75");       // stored
  ASSERT_EQ(played[0].at("nb_read_frames"), "60");  // shown
  uint64_t const edit = 7680;                       // 0.6 s
  struct row_t {
    std::string span;
    char const* frames;
    uint64_t first_pts;
  };
  row_t const rows[] = {
      {"", "60", edit},
      {"(0," + std::to_string(edit + 10 * 512) + ")", "10", edit},
      {"(" + std::to_string(edit + 5 * 512) + "," + std::to_string(edit + 10 * 512) + ")", "5", edit + 5 * 512},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.span);
    request_t r(pipeline(decoder(clip, 1, row.span), "", encoder(clip)));
    ASSERT_EQ(r.get(), 200) << r.text();
    std::string const out = dir.file("out.mp4");
    r.out_.save(out);
    auto const streams = ffprobe_sections(out, "stream", "nb_read_frames", {"-count_frames"});
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), row.frames);
    auto const frames = ffprobe_sections(out, "frame", "pts");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].at("pts"), std::to_string(row.first_pts));
  }
  // An edit past the track's end shows none of the media: the input's
  // fault, refused with the reason before any fragment.
  std::vector<uint8_t> bytes = orvex_test::temp_dir_t::read_file(clip);
  auto const elst = std::search(bytes.begin(), bytes.end(), std::begin("elst"), std::end("elst") - 1);
  ASSERT_NE(elst, bytes.end());
  ASSERT_EQ(read_32(&*elst + 8), 1u);  // one version-0 entry: duration, then media time
  std::fill_n(elst + 16, 4, 0x7f);
  std::string const late = dir.file("late.mp4");
  std::ofstream(late, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  request_t r(pipeline(decoder(late), "", encoder(clip)));
  EXPECT_EQ(r.get(), 415);
  EXPECT_EQ(r.text().rfind("edit list shows none of the media: every edit starts at or after its end at ", 0), 0u)
      << r.text();
}

// A NAL unit whose length runs past its sample is refused (415) with what
// is missing and where: the declared and the remaining bytes, the unit's
// offset, and the sample's decode time.
TEST(transcode_driver, a_nal_unit_past_its_sample_says_where) {
  orvex_test::temp_dir_t dir;
  std::vector<uint8_t> bytes = orvex_test::temp_dir_t::read_file(fixture("video_only.mp4"));
  // The one track's first chunk offset is its first sample's: its first
  // length prefix becomes 2^31 - 1.
  auto const stco = std::search(bytes.begin(), bytes.end(), std::begin("stco"), std::end("stco") - 1);
  ASSERT_NE(stco, bytes.end());
  uint64_t at = read_32(&*stco + 12);
  ASSERT_LT(at + 4, bytes.size());
  for (uint8_t const b : {0x7f, 0xff, 0xff, 0xff}) bytes[at++] = b;
  std::string const input = dir.file("broken.mp4");
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  request_t r(pipeline(decoder(input), "", encoder(fixture("video_only.mp4"))));
  EXPECT_EQ(r.get(), 415);
  EXPECT_EQ(r.result(), ORVEX_MISSING_NAL_DATA);
  EXPECT_NE(r.text().find("sample at decode time 0 (timescale 12800), "), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("a NAL unit at offset 0 of the sample declares 2147483647 bytes, but only "),
            std::string::npos)
      << r.text();
}

namespace {

}  // namespace

// A fragmented input with an index at its end, a fragment a picture, read
// through an origin for a span at its start, middle and end. An origin that
// ignores Range is read once, from its first byte on, in one request: no
// read of its end for the index (a jump would read through the bytes
// anyway), and the stream goes on with the transfer the scan started. One
// that honours Range is never asked for a byte twice: a stream's piece
// leaves out what the scan's blocks, the index's or a seek's look at a
// sample hold. A plain file whose movie box is at its end, through an
// origin that ignores Range, is read in one pass too: its samples come from
// what the scan's pass kept, past the 32 MiB memory holds on disk. So is a
// body sent without a length, read to its end for its size.
TEST(transcode_driver, an_origin_is_read_once_for_a_span) {
  using framing_t = orvex_test::virtual_http_server_t::framing_t;
  orvex_test::temp_dir_t dir;
  std::string const fragmented = dir.file("fragmented.mp4");
  std::string const plain = dir.file("plain.mp4");
  std::string const long_plain = dir.file("long_plain.mp4");
  // 150 copies of the 4-second clip (3.8 MB), a fragment a picture, with an
  // mfra; the same as one movie box after the media data (2 MB), and 3000
  // copies of that (40 MB).
  std::vector<std::string> const fragments = {"-frag_duration", "1", "-movflags", "+empty_moov+default_base_moof"};
  for (auto const& [path, copies, options] : {std::tuple(fragmented, "149", fragments),
                                              std::tuple(plain, "149", std::vector<std::string>()),
                                              std::tuple(long_plain, "2999", std::vector<std::string>())}) {
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v",   "error", "-stream_loop", copies, "-i",
                                        fixture("video_only.mp4"), "-map", "0:v", "-c", "copy"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(path);
    ASSERT_EQ(orvex_test::run_command(command).status, 0);
  }
  // Timescale 12800: one second at the start, the middle and the end.
  using spans_t = std::array<char const*, 3>;
  spans_t const short_spans = {"(25600,38400)", "(3840000,3852800)", "(7654400,7667200)"};
  spans_t const long_spans = {"(25600,38400)", "(76800000,76812800)", "(153574400,153587200)"};
  struct input_t {
    std::string path;
    bool ranges;
    framing_t framing;
    spans_t spans;
  } const inputs[] = {{fragmented, false, framing_t::length, short_spans},
                      {fragmented, true, framing_t::length, short_spans},
                      {plain, false, framing_t::length, short_spans},
                      {long_plain, false, framing_t::length, long_spans},
                      {plain, false, framing_t::close, short_spans},
                      {fragmented, false, framing_t::chunked, short_spans}};
  for (input_t const& input : inputs) {
    std::string const file = orvex_test::read_text_file(input.path);
    for (char const* span : input.spans) {
      SCOPED_TRACE(input.path + (input.ranges ? ", Range honoured, " : ", Range ignored, ") +
                   (input.framing == framing_t::length ? "" : "no length, ") + span);
      orvex_test::virtual_http_server_t origin(file.size(), {{0, file}}, input.ranges);
      origin.send_without_length(input.framing);
      request_t r(pipeline(decoder(origin.url("/input.mp4"), 1, span), "", encoder(fixture("video_only.mp4"))));
      ASSERT_EQ(r.get(), 200) << r.text();
      std::string const out = dir.file("span.mp4");
      r.out_.save(out);
      auto const streams = ffprobe_sections(out, "stream", "nb_read_frames", {"-count_frames"});
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].at("nb_read_frames"), "25");
      EXPECT_LE(origin.bytes_sent(), file.size());
      if (input.ranges) EXPECT_EQ(orvex_test::bytes_asked_twice(origin.asked()), 0u);
      else EXPECT_EQ(origin.requests(), 1);
    }
  }
}
