// Helpers of the runtime's tests and benchmark: a temporary folder, ffmpeg
// runs, access units of an Annex B stream, and surfaces and bitstreams in
// plain memory, all used through the dispatcher's C interface.
#pragma once

#include <mfx/mfxvideo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mfxsw_test {

// A folder under the system's temporary folder, removed with its content.
class temp_dir_t {
public:
  temp_dir_t() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mfxsw-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~temp_dir_t() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

// Runs a shell command and returns its standard output; a failing command
// throws with the command line.
inline std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr)
    throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  if (pclose(p) != 0)
    throw std::runtime_error("failed: " + command);
  return out;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f)
    throw std::runtime_error("cannot write " + path);
}

// The lines of a text, without empty ones.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      out.push_back(line);
  return out;
}

// Cuts an Annex B stream whose access units each begin with an access unit
// delimiter into those access units.
inline std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9)
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t const end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(starts[k]),
                       stream.begin() + static_cast<ptrdiff_t>(end));
  }
  return units;
}

// An NV12 surface over its own memory, pitch = Width unless given.
struct surface_t {
  mfxFrameSurface1 s_{};
  std::vector<uint8_t> mem_;

  explicit surface_t(const mfxFrameInfo& info, uint8_t luma = 16, uint8_t chroma = 128,
                     mfxU16 row_pitch = 0) {
    s_.Info = info;
    size_t const pitch = row_pitch != 0 ? row_pitch : info.Width;
    mem_.assign(pitch * info.Height * 3 / 2, luma);
    std::fill(mem_.begin() + static_cast<ptrdiff_t>(pitch * info.Height), mem_.end(), chroma);
    s_.Data.Pitch = static_cast<mfxU16>(pitch);
    s_.Data.Y = mem_.data();
    s_.Data.UV = mem_.data() + pitch * info.Height;
    s_.Data.V = s_.Data.UV + 1;
  }
  size_t pitch() const { return s_.Data.Pitch; }
  uint8_t* y(size_t row) { return s_.Data.Y + row * pitch(); }
  uint8_t* uv(size_t row) { return s_.Data.UV + row * pitch(); }

  // Writes a packed NV12 picture (w x h) at the crop origin.
  void put(const uint8_t* nv12, uint32_t w, uint32_t h) {
    for (uint32_t r = 0; r < h; ++r)
      std::copy_n(nv12 + size_t{r} * w, w, y(s_.Info.CropY + r) + s_.Info.CropX);
    for (uint32_t r = 0; r < h / 2; ++r)
      std::copy_n(nv12 + size_t{w} * h + size_t{r} * w, w, uv(s_.Info.CropY / 2 + r) + s_.Info.CropX);
  }
  // The crop rectangle as a packed NV12 picture.
  std::vector<uint8_t> crop() {
    uint32_t const w = s_.Info.CropW, h = s_.Info.CropH;
    std::vector<uint8_t> out;
    out.reserve(size_t{w} * h * 3 / 2);
    for (uint32_t r = 0; r < h; ++r)
      out.insert(out.end(), y(s_.Info.CropY + r) + s_.Info.CropX, y(s_.Info.CropY + r) + s_.Info.CropX + w);
    for (uint32_t r = 0; r < h / 2; ++r)
      out.insert(out.end(), uv(s_.Info.CropY / 2 + r) + s_.Info.CropX,
                 uv(s_.Info.CropY / 2 + r) + s_.Info.CropX + w);
    return out;
  }
};

// A bitstream over its own memory.
struct bitstream_t {
  mfxBitstream b_{};
  std::vector<uint8_t> mem_;

  explicit bitstream_t(size_t capacity) : mem_(capacity) {
    b_.Data = mem_.data();
    b_.MaxLength = static_cast<mfxU32>(capacity);
  }
  void assign(const std::vector<uint8_t>& bytes) {
    if (bytes.size() > mem_.size()) {
      mem_.resize(bytes.size());
      b_.Data = mem_.data();
      b_.MaxLength = static_cast<mfxU32>(mem_.size());
    }
    std::copy(bytes.begin(), bytes.end(), mem_.begin());
    b_.DataOffset = 0;
    b_.DataLength = static_cast<mfxU32>(bytes.size());
  }
  // Adds bytes behind the valid ones, moving those to the front first.
  void append(const std::vector<uint8_t>& bytes) {
    std::copy(b_.Data + b_.DataOffset, b_.Data + b_.DataOffset + b_.DataLength, mem_.begin());
    b_.DataOffset = 0;
    if (b_.DataLength + bytes.size() > mem_.size()) {
      mem_.resize(b_.DataLength + bytes.size());
      b_.Data = mem_.data();
      b_.MaxLength = static_cast<mfxU32>(mem_.size());
    }
    std::copy(bytes.begin(), bytes.end(), mem_.begin() + b_.DataLength);
    b_.DataLength += static_cast<mfxU32>(bytes.size());
  }
  std::vector<uint8_t> take() {
    std::vector<uint8_t> out(b_.Data + b_.DataOffset, b_.Data + b_.DataOffset + b_.DataLength);
    b_.DataOffset = b_.DataLength = 0;
    return out;
  }
};

inline mfxFrameInfo nv12_info(uint16_t w, uint16_t h) {
  mfxFrameInfo fi{};
  fi.FourCC = MFX_FOURCC_NV12;
  fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  fi.Width = static_cast<mfxU16>((w + 15) & ~15);
  fi.Height = static_cast<mfxU16>((h + 15) & ~15);
  fi.CropW = w;
  fi.CropH = h;
  fi.FrameRateExtN = 30;
  fi.FrameRateExtD = 1;
  fi.AspectRatioW = fi.AspectRatioH = 1;
  return fi;
}

// A session through the dispatcher.
struct session_t {
  mfxSession s_ = nullptr;
  mfxStatus status_;

  explicit session_t(mfxIMPL impl = MFX_IMPL_SOFTWARE, mfxU16 minor = 19) {
    mfxInitParam par{};
    par.Implementation = impl;
    par.Version.Major = 1;
    par.Version.Minor = minor;
    par.GPUCopy = MFX_GPUCOPY_OFF;
    status_ = MFXInitEx(par, &s_);
  }
  ~session_t() {
    if (s_ != nullptr)
      MFXClose(s_);
  }
  session_t(const session_t&) = delete;
  session_t& operator=(const session_t&) = delete;
  operator mfxSession() const { return s_; }
};

}  // namespace mfxsw_test
