// The audio configurations of tests/fixtures/audio_configs.mp4 (AAC, AC-3
// and E-AC-3 tracks that ffmpeg wrote), read with a small box walk of the
// test's own, and what ffprobe says about each track.
#pragma once

#include "mp4_box_iterator.hpp"
#include "mp4_io.hpp"
#include "mp4_util.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// The fixture path is the build's fixtures directory macro joined to the file name by literal
// concatenation.
inline std::string audio_configs_path() { return ORVEX_FIXTURES_DIR "/audio_configs.mp4"; }

struct audio_track_config_t {
  std::string entry_type;       // mp4a, ac-3, ec-3
  std::vector<uint8_t> config;  // AudioSpecificConfig, or the dac3/dec3 payload
};

namespace audio_config_detail {

// The first box of `type` directly under `parent`; when none is found the test records a failure
// naming the type.
inline orvex::box_reader::box_t child(orvex::box_reader const& parent, char const (&type)[5]) {
  auto it = orvex::box_reader::find(parent.begin(), parent.end(), orvex::fourcc(type));
  EXPECT_FALSE(it == parent.end()) << "no " << type;
  return *it;
}

// The payload of the DecoderSpecificInfo inside an esds payload.
inline std::vector<uint8_t> decoder_specific_info(uint8_t const* p, uint8_t const* end) {
  // Checks the tag byte, then reads the size as 7-bit groups, most significant first, while the
  // high bit is set: 0x80 0x80 0x80 0x22 gives 34. It leaves `p` at the descriptor's payload.
  auto descriptor = [&](uint8_t tag) {
    EXPECT_EQ(*p++, tag);
    uint32_t size = 0;
    uint8_t b;
    do {
      b = *p++;
      size = (size << 7) | (b & 0x7F);
    } while (b & 0x80);
    return size;
  };
  p += 4;  // version and flags
  descriptor(3);
  // The ES descriptor's flags byte follows its 2-byte ES_ID; each set flag adds a field to skip: a
  // dependsOn ES_ID, a length-prefixed URL, or an OCR ES_ID.
  uint8_t flags = p[2];
  p += 3;
  if (flags & 0x80) p += 2;
  if (flags & 0x40) p += 1 + *p;
  if (flags & 0x20) p += 2;
  descriptor(4);
  // Skips the decoder config descriptor's fixed fields: object type, stream type, buffer size (3
  // bytes), and maximum and average bitrate (4 each).
  p += 13;
  uint32_t size = descriptor(5);
  // The decoder specific info must lie wholly inside the esds payload.
  EXPECT_LE(p + size, end);
  return {p, p + size};
}

}  // namespace audio_config_detail

// One record per track, in track order.
inline std::vector<audio_track_config_t> read_audio_configs() {
  using namespace audio_config_detail;
  // Reads the whole file into memory so the box readers can walk it by pointer.
  std::ifstream in(audio_configs_path(), std::ios::binary);
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<audio_track_config_t> tracks;
  orvex::box_reader top(file.data(), file.size());
  orvex::box_reader moov(child(top, "moov"));
  // Visits every trak under moov in file order; find_next resumes after the current one.
  for (auto it = orvex::box_reader::find(moov.begin(), moov.end(), orvex::fourcc("trak"));
       !(it == moov.end()); it = orvex::find_next(it, moov.end(), orvex::fourcc("trak"))) {
    // Descends trak, mdia, minf, stbl, each step through `child`.
    orvex::box_reader stbl(child(orvex::box_reader(child(orvex::box_reader(child(
                                     orvex::box_reader(*it), "mdia")), "minf")), "stbl"));
    orvex::box_reader::box_t stsd = child(stbl, "stsd");
    // The stsd payload starts with 4 bytes of version and flags and a 4-byte entry count; only the
    // first sample entry is read.
    orvex::box_reader entries(stsd.get_payload_data() + 8, stsd.get_payload_size() - 8);
    orvex::box_reader::box_t entry = *entries.begin();
    // The audio sample entry's fixed fields take 28 bytes before its boxes.
    orvex::box_reader boxes(entry.get_payload_data() + 28, entry.get_payload_size() - 28);
    audio_track_config_t track;
    track.entry_type = fourcc_to_string(orvex::box_type(entry));
    if (track.entry_type == "mp4a") {
      orvex::box_reader::box_t esds = child(boxes, "esds");
      track.config = decoder_specific_info(esds.get_payload_data(),
                                           esds.get_payload_data() + esds.get_payload_size());
    } else {
      // Any entry type other than mp4a and ac-3 is read for a dec3 box.
      orvex::box_reader::box_t config = child(boxes, track.entry_type == "ac-3" ? "dac3" : "dec3");
      track.config.assign(config.get_payload_data(),
                          config.get_payload_data() + config.get_payload_size());
    }
    tracks.push_back(track);
  }
  return tracks;
}

struct probed_stream_t {
  std::string codec_name;
  std::string profile;
  uint32_t sample_rate;
  uint32_t channels;
  std::string channel_layout;
};

// ffprobe's view of every stream, in stream order.
inline std::vector<probed_stream_t> probe_audio_configs() {
  // Compact output without section names or keys, comma-separated, so each stream's line is parsed
  // by position below.
  std::string command =
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels,channel_layout"
      " -of compact=p=0:nk=1:s=, '" + audio_configs_path() + "'";
  std::vector<probed_stream_t> streams;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  // Without a pipe no streams are returned.
  if (pipe == nullptr) return streams;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (line[0] == '\n') continue;  // an empty section after AC-3 streams
    std::stringstream fields(line);
    probed_stream_t s;
    std::string rate, channels;
    std::getline(fields, s.codec_name, ',');
    std::getline(fields, s.profile, ',');
    std::getline(fields, rate, ',');
    std::getline(fields, channels, ',');
    std::getline(fields, s.channel_layout, ',');
    // Strips the newline that fgets keeps, and any other trailing space.
    while (!s.channel_layout.empty() && std::isspace(static_cast<unsigned char>(s.channel_layout.back())))
      s.channel_layout.pop_back();
    // stoul throws when a rate or channel field is empty or not a number.
    s.sample_rate = static_cast<uint32_t>(std::stoul(rate));
    s.channels = static_cast<uint32_t>(std::stoul(channels));
    streams.push_back(s);
  }
  // A non-zero exit status from ffprobe fails the test.
  EXPECT_EQ(pclose(pipe), 0);
  return streams;
}
