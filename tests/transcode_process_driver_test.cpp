// The driver through its entry points: real fixtures in, the writer's bytes
// into a file, and that file checked by readers nobody here wrote.
#include "transcode/transcode_process.hpp"

#include "aac_util.hpp"
#include "independent_readers.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_process_context.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_writer.hpp"
#include "request_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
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
// description is `entry`: all a target needs.
std::string write_reference(orvex_test::temp_dir_t const& dir, std::string const& name,
                            sample_entry_ptr entry, uint32_t timescale) {
  moov_t movie(0);
  movie.mvhd_.timescale_ = timescale;
  movie.mvhd_.next_track_id_ = 2;
  trak_t trak(0, fourcc("soun"));
  trak.tkhd_.track_id_ = 1;
  trak.mdia_.mdhd_.timescale_ = timescale;
  trak.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(std::move(entry));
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
      {pipeline(decoder(av, 2, "(0,48000)"), "", encoder(fixture("sample_entries/mp4a.mp4"))), 500,
       ORVEX_500, "timespan == default_decoder_timespan()"},
      {pipeline(decoder(fixture("sample_entries/vp09.mp4")), "", encoder(video)), 501,
       ORVEX_NOT_IMPLEMENTED, "Not implemented"},
      {pipeline(decoder(av), "", encoder(fixture("sample_entries/vp09.mp4"))), 501,
       ORVEX_NOT_IMPLEMENTED, "Not implemented"},
      // An audio input with a video target.
      {pipeline(decoder(av, 2), "", encoder(video)), 500, ORVEX_STD_EXCEPTION, ""},
      {pipeline(decoder(av, 2), "", encoder(ps_stereo_reference)), 500, ORVEX_500,
       "channel_count == 1"},
      {pipeline(decoder(av), "", encoder(video, 3)), 500, ORVEX_500,
       "stsd.sample_entries_.size() >= sample_description_index"},
      {pipeline(decoder(av, 2), "resize(16,16)", encoder(fixture("sample_entries/mp4a.mp4"))), 400,
       ORVEX_400, "Can't create resize filter for audio track"},
      {pipeline(decoder("/nonexistent/in.mp4"), "", encoder(video)), 404, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY, ""},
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

