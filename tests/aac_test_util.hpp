// AAC helpers for the codec tests: ffmpeg runs, ADTS framing both ways, a
// sample source over raw access units, and an mp4a target entry.
#pragma once

#include "aac_util.hpp"
#include "bucket_writer.hpp"
#include "mp4_full_sample.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvex_test {

inline bool run(std::string const& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

inline std::vector<uint8_t> read_bytes(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(std::string const& path, std::vector<uint8_t> const& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<int16_t> read_s16le(std::string const& path) {
  std::vector<uint8_t> b = read_bytes(path);
  std::vector<int16_t> s(b.size() / 2);
  for (std::size_t i = 0; i != s.size(); ++i)
    s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

// The access units of an ADTS stream and the configuration its first
// header gives (object type, rate index, channel configuration).
struct adts_stream_t {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> config;
};

inline adts_stream_t read_adts(std::string const& path) {
  std::vector<uint8_t> b = read_bytes(path);
  adts_stream_t s;
  std::size_t p = 0;
  while (p + 7 <= b.size()) {
    EXPECT_EQ(b[p], 0xFF);
    bool crc = (b[p + 1] & 1) == 0;
    uint32_t length = ((b[p + 3] & 3u) << 11) | (b[p + 4] << 3) | (b[p + 5] >> 5);
    uint32_t header = crc ? 9 : 7;
    if (s.units.empty()) {
      uint32_t type = (b[p + 2] >> 6) + 1;
      uint32_t index = (b[p + 2] >> 2) & 0xF;
      uint32_t channels = ((b[p + 2] & 1u) << 2) | (b[p + 3] >> 6);
      s.config = orvex::write_audio_specific_config(
          orvex::audio_specific_config_t(type, orvex::aac_sampling_frequency(index), channels));
    }
    if (p + length > b.size() || length < header) break;
    s.units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(p + header),
                         b.begin() + static_cast<std::ptrdiff_t>(p + length));
    p += length;
  }
  return s;
}

// Access units framed as ADTS for ffmpeg, from their AudioSpecificConfig
// (the core object type, rate and channels; SBR and PS stay implicit).
inline std::vector<uint8_t> write_adts(std::vector<std::vector<uint8_t>> const& units,
                                       std::vector<uint8_t> const& config) {
  orvex::audio_specific_config_t c = orvex::get_audio_specific_config(config);
  std::vector<uint8_t> out;
  for (auto const& u : units) {
    uint32_t length = static_cast<uint32_t>(u.size()) + 7;
    uint8_t header[7] = {0xFF, 0xF1,
                         static_cast<uint8_t>(((c.audio_object_type_ - 1) << 6) |
                                              (c.sampling_frequency_index_ << 2) | (c.channel_configuration_ >> 2)),
                         static_cast<uint8_t>(((c.channel_configuration_ & 3) << 6) | (length >> 11)),
                         static_cast<uint8_t>(length >> 3), static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                         0xFC};
    out.insert(out.end(), header, header + 7);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// An mp4a entry whose decoder configuration is `config`.
inline std::shared_ptr<orvex::audio_sample_entry_t> make_mp4a_entry(std::vector<uint8_t> const& config,
                                                                    uint32_t avg_bitrate = 0) {
  orvex::sample_entry_ptr entry = orvex::create_sample_entry(orvex::fourcc("soun"), orvex::fourcc("mp4a"));
  auto audio = std::dynamic_pointer_cast<orvex::audio_sample_entry_t>(entry);
  orvex::audio_specific_config_t c = orvex::get_audio_specific_config(config);
  audio->set_codec_private_data(orvex::fourcc("mp4a"), config);
  audio->samplerate_ = c.get_sample_rate();
  audio->channel_count_ = static_cast<uint16_t>(c.get_channel_count());
  audio->avg_bitrate_ = avg_bitrate;
  return audio;
}

// Raw access units as the samples of an AAC track.
struct units_source_t final : orvex::sample_source_t {
  // With a media time, the track gets one edit that starts there.
  units_source_t(std::vector<std::vector<uint8_t>> units, std::vector<uint8_t> const& config,
                 std::optional<int64_t> first_media_time = {})
      : units_(std::move(units)), trak_(0, orvex::fourcc("soun")) {
    auto entry = make_mp4a_entry(config);
    trak_.mdia_.mdhd_.timescale_ = entry->samplerate_;
    trak_.mdia_.minf_.stbl_.stsd_.insert(orvex::fourcc("soun"), entry);
    if (first_media_time) trak_.edts_.edits_.push_back({0, *first_media_time, 1, 0});
  }

  orvex::trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return 0; }
  orvex::optional<orvex::full_sample_t> read_sample() override {
    if (next_ == units_.size()) return {};
    auto data = buckets_create();
    std::vector<uint8_t> const& u = units_[next_++];
    orvex::bucket_writer writer(data.get(), 0);
    writer.write_bytes(u.data(), u.data() + u.size());
    uint32_t const duration = next_ <= durations_.size() ? durations_[next_ - 1] : 1024;
    return orvex::full_sample_t(duration, 0, 1, orvex::SAMPLE_FLAGS_NON_VIDEO, {}, std::move(data),
                                buckets_create());
  }

  std::vector<std::vector<uint8_t>> units_;
  std::vector<uint32_t> durations_;  // of the first units; the rest last 1024
  orvex::trak_t trak_;
  std::size_t next_ = 0;
};

// Signal-to-noise ratio of b against a, in dB, over their common length.
inline double snr_db(std::vector<int16_t> const& a, std::vector<int16_t> const& b) {
  double signal = 0, noise = 0;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i != n; ++i) {
    signal += double(a[i]) * a[i];
    noise += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

}  // namespace orvex_test
