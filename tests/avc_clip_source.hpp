// AVC samples for the decoder's tests: an H.264 clip that ffmpeg makes,
// served by a sample source as length-prefixed samples of one "avc1" track
// whose record holds the clip's first parameter sets.
#pragma once

#include "avc_util.hpp"
#include "bucket_writer.hpp"
#include "independent_readers.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_source.hpp"
#include "temp_dir.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex_test {

// The NAL units of an Annex B stream, without their start codes.
inline std::vector<std::vector<uint8_t>> annexb_units(std::vector<uint8_t> const& stream) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
      starts.push_back(i + 3);
  std::vector<std::vector<uint8_t>> units;
  for (std::size_t k = 0; k != starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (k + 1 < starts.size() && end > starts[k] && stream[end - 1] == 0)
      --end;  // the zero of a four-byte start code
    units.emplace_back(stream.begin() + std::ptrdiff_t(starts[k]), stream.begin() + std::ptrdiff_t(end));
  }
  return units;
}

// A slice unit naming another picture parameter set (of CAVLC slices: a
// CABAC slice's data may start elsewhere under a longer id).
inline std::vector<uint8_t> with_pps_id(std::vector<uint8_t> const& slice, uint32_t pps_id) {
  buckets_ptr_t out = buckets_create();
  {
    orvex::bucket_writer writer(out.get(), 0);
    writer.write_bytes(slice.data(), slice.data() + 1);
    orvex::avc::rewrite_pps_id(slice.data() + 1, slice.data() + slice.size(), pps_id, writer);
  }
  uint8_t const* const bytes = orvex::buckets_flatten(out.get());
  return std::vector<uint8_t>(bytes, bytes + buckets_size(out.get()));
}

// The first parameter sets of an Annex B stream as a record.
inline orvex::avc::avcC_t record_of(std::vector<uint8_t> const& stream) {
  orvex::avc::avcC_t avcC;
  avcC.configuration_version_ = 1;
  avcC.nal_unit_length_ = 4;
  for (auto const& nal : annexb_units(stream)) {
    orvex::rbsp_bitstream_t is = orvex::avc::nal_rbsp_reader(nal.data(), nal.size());
    if ((nal[0] & 0x1f) == 7 && avcC.sps_.empty()) {
      avcC.sps_.push_back(orvex::avc::read_sps(is));
      avcC.profile_ = avcC.sps_.back().profile_idc_;
      avcC.profile_compatibility_ = avcC.sps_.back().constraint_flags_;
      avcC.level_ = avcC.sps_.back().level_idc_;
    } else if ((nal[0] & 0x1f) == 8 && avcC.pps_.empty()) {
      avcC.pps_.push_back(orvex::avc::read_pps(is, avcC.sps_));
    }
  }
  return avcC;
}

struct avc_clip_t {
  struct packet_t {
    std::vector<uint8_t> annexb_;  // one access unit, delimiter first
    int64_t pts_, dts_;            // 90 kHz
    bool key_;
  };
  std::vector<packet_t> packets_;
  orvex::avc::avcC_t avcC_;
  uint32_t width_ = 0, height_ = 0;
};

// Runs ffmpeg with the arguments that make an MP4 at out (input, codec and
// options), then reads the clip's access units and times.
inline avc_clip_t make_avc_clip(std::string const& args) {
  temp_dir_t dir;
  std::string const mp4 = dir.file("clip.mp4"), h264 = dir.file("clip.h264");
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  std::istringstream words(args);
  for (std::string word; words >> word;)
    argv.push_back(word);
  argv.insert(argv.end(), {"-video_track_timescale", "90000", mp4});
  if (run_command(argv).status != 0)
    throw std::runtime_error("ffmpeg failed: " + args);
  if (run_command({"ffmpeg", "-v", "error", "-y", "-i", mp4, "-c", "copy", "-bsf:v",
                   "h264_mp4toannexb,h264_metadata=aud=insert", "-f", "h264", h264})
          .status != 0)
    throw std::runtime_error("ffmpeg could not remux " + args);
  std::vector<uint8_t> const stream = temp_dir_t::read_file(h264);
  avc_clip_t clip;
  clip.avcC_ = record_of(stream);
  auto const streams = ffprobe_sections(mp4, "stream", "width,height");
  clip.width_ = static_cast<uint32_t>(std::stoul(streams.at(0).at("width")));
  clip.height_ = static_cast<uint32_t>(std::stoul(streams.at(0).at("height")));
  // Access units begin at their delimiters.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9)
      starts.push_back(i);
  auto const packets = ffprobe_sections(mp4, "packet", "pts,dts,flags");
  if (packets.size() != starts.size())
    throw std::runtime_error("access units and packets differ");
  for (std::size_t k = 0; k != starts.size(); ++k) {
    std::size_t const end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    clip.packets_.push_back({{stream.begin() + std::ptrdiff_t(starts[k]), stream.begin() + std::ptrdiff_t(end)},
                             std::stoll(packets[k].at("pts")), std::stoll(packets[k].at("dts")),
                             packets[k].at("flags").find('K') != std::string::npos});
  }
  return clip;
}

// Serves the clip's access units as samples whose times start at base (the
// first decode time), each with the given description index (1 if none).
class avc_clip_source_t : public orvex::sample_source_t {
public:
  avc_clip_source_t(avc_clip_t const& clip, uint64_t base, std::vector<orvex::sample_entry_ptr> entries = {})
      : trak_(0, orvex::fourcc("vide")), base_(base) {
    trak_.mdia_.mdhd_.timescale_ = 90000;
    if (entries.empty()) {
      auto entry = std::make_shared<orvex::video_sample_entry_t>(orvex::fourcc("avc1"));
      entry->width_ = static_cast<uint16_t>(clip.width_);
      entry->height_ = static_cast<uint16_t>(clip.height_);
      entry->avcC_.reset(new orvex::avc::avcC_t(clip.avcC_));
      entries.push_back(entry);
    }
    for (auto& e : entries)
      trak_.mdia_.minf_.stbl_.stsd_.sample_entries_.push_back(e);
    for (std::size_t k = 0; k != clip.packets_.size(); ++k) {
      auto const& p = clip.packets_[k];
      int64_t const next = k + 1 < clip.packets_.size() ? clip.packets_[k + 1].dts_ : p.dts_ + 3600;
      packet_t out;
      for (auto const& nal : annexb_units(p.annexb_)) {
        uint32_t const n = static_cast<uint32_t>(nal.size());
        out.bytes_.insert(out.bytes_.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.bytes_.insert(out.bytes_.end(), nal.begin(), nal.end());
      }
      out.duration_ = static_cast<uint32_t>(next - p.dts_);
      out.cto_ = static_cast<int32_t>(p.pts_ - p.dts_);
      out.flags_ = p.key_ ? orvex::SAMPLE_FLAGS_I : orvex::SAMPLE_FLAGS_P;
      packets_.push_back(std::move(out));
    }
  }

  // Later samples take these description indexes, in order.
  void set_description_indexes(std::vector<uint32_t> indexes) { indexes_ = std::move(indexes); }

  orvex::trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return base_; }
  orvex::optional<orvex::full_sample_t> read_sample() override {
    if (next_ == packets_.size())
      return {};
    packet_t const& p = packets_[next_];
    uint32_t const index = next_ < indexes_.size() ? indexes_[next_] : 1;
    ++next_;
    buckets_ptr_t data = buckets_create();
    {
      orvex::bucket_writer writer(data.get(), 0);
      writer.write_bytes(p.bytes_);
    }
    return orvex::full_sample_t(p.duration_, p.cto_, index, p.flags_, {}, std::move(data),
                                buckets_create());
  }

private:
  struct packet_t {
    std::vector<uint8_t> bytes_;
    uint32_t duration_;
    int32_t cto_;
    uint32_t flags_;
  };
  orvex::trak_t trak_;
  uint64_t base_;
  std::vector<packet_t> packets_;
  std::vector<uint32_t> indexes_;
  std::size_t next_ = 0;
};

}  // namespace orvex_test
