// The H.264 fixtures of tests/fixtures (avc_*.mp4, single-track files that
// ffmpeg wrote with libx264): their avcC payload and the NAL units of all
// samples in order, found with a small box walk of the test's own.
#pragma once

#include "avc_util.hpp"
#include "mp4_box_iterator.hpp"
#include "mp4_io.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string avc_fixture_path(std::string const& name) {
  return std::string(ORVEX_FIXTURES_DIR "/") + name;
}

inline char const* const avc_fixture_names[] = {
    "avc_baseline.mp4",      "avc_main.mp4",       "avc_high_slices.mp4", "avc_high422_intra.mp4",
    "avc_high444_intra.mp4", "avc_hrd_sar_cqm.mp4", "avc_mbaff.mp4",       "avc_1080.mp4",
    "avc_1366.mp4",          "avc_odd_crop.mp4"};

struct avc_fixture_t {
  explicit avc_fixture_t(std::string const& name) {
    std::ifstream in(avc_fixture_path(name), std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    orvex::box_reader top(file.data(), file.size());
    orvex::box_reader::box_t stbl = child(child(child(child(child(top, "moov"), "trak"), "mdia"), "minf"), "stbl");
    orvex::box_reader::box_t stsd = child(stbl, "stsd");
    orvex::box_reader entries(stsd.get_payload_data() + 8, stsd.get_payload_size() - 8);
    orvex::box_reader::box_t entry = *entries.begin();
    // The visual sample entry's fixed fields take 78 bytes before its boxes.
    orvex::box_reader boxes(entry.get_payload_data() + 78, entry.get_payload_size() - 78);
    orvex::box_reader::box_t avcC_box = child(boxes, "avcC");
    avcC.assign(avcC_box.get_payload_data(), avcC_box.get_payload_data() + avcC_box.get_payload_size());
    // One track, so the mdat holds every sample's length-prefixed NAL units
    // one after another.
    orvex::box_reader::box_t mdat = child(top, "mdat");
    uint8_t const* p = mdat.get_payload_data();
    uint8_t const* const end = p + mdat.get_payload_size();
    while (p != end) {
      uint32_t const size = orvex::read_32(p);
      nals.emplace_back(p + 4, p + 4 + size);
      p += 4 + size;
    }
  }

  static orvex::box_reader::box_t child(orvex::box_reader const& parent, char const (&type)[5]) {
    auto it = orvex::box_reader::find(parent.begin(), parent.end(), orvex::fourcc(type));
    EXPECT_FALSE(it == parent.end()) << "no " << type;
    return *it;
  }
  static orvex::box_reader::box_t child(orvex::box_reader::box_t const& parent, char const (&type)[5]) {
    return child(orvex::box_reader(parent), type);
  }

  std::vector<uint8_t> file;
  std::vector<uint8_t> avcC;
  std::vector<std::vector<uint8_t>> nals;
};

// A record read from an avcC payload.
inline orvex::avc::avcC_t read_record(std::vector<uint8_t> const& payload) {
  orvex::avc::avcC_t avcC;
  orvex::avc::avcC_read(avcC, payload.data(), payload.size());
  return avcC;
}
