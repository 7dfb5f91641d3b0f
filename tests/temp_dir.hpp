// A private temporary folder for tests, with a patterned file maker.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvex_test {

// Removed with everything in it.
struct temp_dir_t {
  temp_dir_t() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~temp_dir_t() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  temp_dir_t(temp_dir_t const&) = delete;
  temp_dir_t& operator=(temp_dir_t const&) = delete;

  std::string file(std::string const& name) const { return path_ + "/" + name; }

  // A file of `size` bytes whose byte i is i * 7 + (i >> 16), so that views at
  // different offsets hold different bytes.
  std::string make_file(std::string const& name, uint64_t size) const {
    std::string path = file(name);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t i = 0; i < size; ++i) out.put(static_cast<char>(pattern(i)));
    return path;
  }

  static uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 16)); }

  static std::vector<uint8_t> read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string path_;
};

}  // namespace orvex_test
