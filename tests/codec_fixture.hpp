// Reading the video track of a small single-track fixture for the codec
// tests: its configuration box, its samples, and what ffprobe and ffmpeg's
// trace_headers report about it, so that our readers are compared with
// readers nobody here wrote.
#pragma once

#include "mp4_box_iterator.hpp"
#include "mp4_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string fixture_path(std::string const& name) {
  return std::string(ORVEX_FIXTURES_DIR) + "/" + name;
}

inline std::vector<uint8_t> read_fixture(std::string const& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first track of a progressive file whose samples lie one after another.
struct fixture_track_t {
  explicit fixture_track_t(std::string const& name) : file_(read_fixture(name)) {
    using orvex::fourcc;
    orvex::box_reader::box_t stbl = path({fourcc("moov"), fourcc("trak"), fourcc("mdia"),
                                          fourcc("minf"), fourcc("stbl")});
    orvex::box_reader stbl_reader(stbl);
    for (orvex::box_reader::box_t box : stbl_reader) {
      uint8_t const* p = box.get_payload_data();
      if (orvex::box_type(box) == fourcc("stsd")) {
        // version/flags and entry count, then the first sample entry, whose
        // visual fields take 78 bytes before its child boxes.
        uint8_t const* entry = p + 8;
        entry_type_ = orvex::read_32(entry + 4);
        orvex::box_reader children(entry + 86, orvex::read_32(entry) - 86);
        for (orvex::box_reader::box_t child : children) children_.push_back(child);
      } else if (orvex::box_type(box) == fourcc("stsz")) {
        uint32_t count = orvex::read_32(p + 8);
        for (uint32_t i = 0; i != count; ++i) sizes_.push_back(orvex::read_32(p + 12 + 4 * i));
      } else if (orvex::box_type(box) == fourcc("stco")) {
        first_offset_ = orvex::read_32(p + 8);
      }
    }
  }

  // The payload of the sample entry's child box of the type.
  std::vector<uint8_t> config(uint32_t type) const {
    for (auto const& child : children_)
      if (orvex::box_type(child) == type)
        return {child.get_payload_data(), child.get_payload_data() + child.get_payload_size()};
    ADD_FAILURE() << "no configuration box";
    return {};
  }

  std::vector<std::vector<uint8_t>> samples() const {
    std::vector<std::vector<uint8_t>> out;
    uint64_t offset = first_offset_;
    for (uint32_t size : sizes_) {
      out.emplace_back(file_.begin() + offset, file_.begin() + offset + size);
      offset += size;
    }
    return out;
  }

  orvex::box_reader::box_t path(std::vector<uint32_t> const& types) const {
    orvex::box_reader reader(file_.data(), file_.size());
    orvex::box_reader::box_t found{};
    for (uint32_t type : types) {
      auto it = orvex::box_reader::find(reader.begin(), reader.end(), type);
      EXPECT_FALSE(it == reader.end());
      found = *it;
      reader = orvex::box_reader(found);
    }
    return found;
  }

  std::vector<uint8_t> file_;
  uint32_t entry_type_ = 0;
  std::vector<orvex::box_reader::box_t> children_;
  std::vector<uint32_t> sizes_;
  uint64_t first_offset_ = 0;
};

// The output of a command line.
inline std::string run_command(std::string const& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) != 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// One ffprobe field of the first video stream ("profile", "level", ...).
inline std::string ffprobe_stream(std::string const& name, std::string const& field) {
  std::string out = run_command("ffprobe -v error -select_streams v:0 -show_entries stream=" + field +
                                " -of default=nw=1:nk=1 '" + fixture_path(name) + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ffmpeg's trace_headers over the file: for every syntax structure headed
// `heading` ("Slice Segment Header", "Frame"), the bit position just after
// its last element, counted as trace_headers counts (payload bits without
// emulation-prevention bytes, NAL header included).
inline std::vector<uint32_t> trace_header_ends(std::string const& name, std::string const& heading) {
  std::string out = run_command("ffmpeg -nostdin -hide_banner -nostats -loglevel info -i '" +
                                fixture_path(name) +
                                "' -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<uint32_t> ends;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    std::size_t close = line.find("] ");
    if (line.rfind("[trace_headers", 0) != 0 || close == std::string::npos) continue;
    std::string text = line.substr(close + 2);
    if (text.empty()) continue;
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
      inside = text == heading;
      if (inside) ends.push_back(0);
      continue;
    }
    if (!inside) continue;
    // "<position> <name> <bits> = <value>"; the bits may be absent.
    std::size_t eq = text.rfind(" = ");
    uint32_t position = static_cast<uint32_t>(std::stoul(text));
    std::size_t bits_end = text.find_last_not_of(' ', eq);
    std::size_t bits_begin = text.find_last_of(' ', bits_end) + 1;
    std::string bits = text.substr(bits_begin, bits_end + 1 - bits_begin);
    uint32_t count = bits.find_first_not_of("01") == std::string::npos ? static_cast<uint32_t>(bits.size()) : 0;
    ends.back() = std::max(ends.back(), position + count);
  }
  return ends;
}
