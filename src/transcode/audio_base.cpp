/*
 * Implements the shared audio pieces: sample buffers that borrow and return pooled blocks, an
 * encoded sample built from raw bytes, a version line for logs, and shared-library loading through
 * dlopen and dlsym, whose failures become library exceptions carrying the loader's text.
 */
#include "audio_base.hpp"

#include "bucket_writer.hpp"
#include "mp4_error.hpp"
#include "mp4_platform.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace orvex::audio {

buffer_t::buffer_t(uint32_t num_channels)
    : num_channels_(num_channels), num_samples_(0), samples_(std::size_t(num_channels) * capacity) {}

buffer_t::buffer_t(uint32_t num_channels, sample_pool_ptr_t pool)
    : num_channels_(num_channels), num_samples_(0), pool_(std::move(pool)) {
  ORVEX_CHECK(pool_ != nullptr);
  // A reused block is the last one returned; resize fits it to this buffer's channel count times
  // capacity, so a block from a buffer with another channel count still works.
  std::size_t const size = std::size_t(num_channels) * capacity;
  std::vector<std::vector<int16_t>>& free = pool_->free_;
  if (!free.empty()) {
    samples_ = std::move(free.back());
    free.pop_back();
  }
  samples_.resize(size);
}

buffer_t& buffer_t::operator=(buffer_t&& other) noexcept {
  if (this != &other) {
    // The old block goes back to the pool, or is freed, before the other buffer's block and pool
    // replace it.
    give_back();
    num_channels_ = other.num_channels_;
    num_samples_ = other.num_samples_;
    samples_ = std::move(other.samples_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

buffer_t::~buffer_t() { give_back(); }

void buffer_t::give_back() noexcept {
  if (pool_ == nullptr || samples_.empty()) return;
  // Past kept blocks, or when push_back throws, the block is freed by clearing samples_; resetting
  // pool_ makes a later give_back do nothing.
  if (pool_->free_.size() < sample_pool_t::kept) {
    try {
      pool_->free_.push_back(std::move(samples_));
    } catch (...) {  // no room to keep it: it is freed
    }
  }
  samples_ = {};
  pool_.reset();
}

void buffer_t::consume_samples(uint32_t num_samples) {
  ORVEX_CHECK(num_samples_ >= num_samples);
  std::size_t from = std::size_t(num_samples) * num_channels_;
  // With 2 channels, 10 frames held and 3 consumed, from is 6 and count is 14 samples moved to the
  // front.
  std::size_t count = std::size_t(num_samples_ - num_samples) * num_channels_;
  if (from != 0 && count != 0) std::memmove(samples_.data(), samples_.data() + from, count * sizeof(int16_t));
  num_samples_ -= num_samples;
}

full_sample_t make_encoded_sample(bucket_writer& writer, buckets_t* list, uint8_t const* first,
                                  uint8_t const* last, uint32_t duration) {
  writer.reset();
  writer.write_bytes(first, last);
  // The writer appends the bytes to list, then exactly that many bytes are split off the list's
  // front into the sample's own data list.
  buckets_ptr_t data = buckets_split(list, static_cast<uint64_t>(last - first));
  return full_sample_t(duration, 0, 1, SAMPLE_FLAGS_NON_VIDEO, {}, std::move(data), buckets_create());
}

std::string library_versions_line(
    char const* name, std::vector<std::pair<std::string, std::string>> const& versions) {
  std::string line = std::string(name) + "(";
  for (std::size_t i = 0; i != versions.size(); ++i) {
    if (i != 0) line += ", ";
    line += versions[i].first + "=" + versions[i].second;
  }
  return line + ")";
}

}  // namespace orvex::audio

namespace {

// The loader reports through dlerror(), not errno: the number says what
// kind of failure it was (and picks the code), the text is the loader's.
[[noreturn]] void throw_loader_error(std::string const& text, int error) {
  char const* reason = dlerror();
  throw orvex::exception(orvex::error_code_from_system_error(error),
                         text + " err=" + std::to_string(error) + " " +
                             (reason != nullptr ? reason : std::strerror(error)));
}

}  // namespace

dynamic_library_t::dynamic_library_t(char const* file_name) : impl_(std::make_unique<impl>()) {
  impl_->file_name_ = file_name;
  // Clearing dlerror() first means any text read on failure comes from this call, not from an
  // earlier one.
  dlerror();
  impl_->module_ = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (impl_->module_ == nullptr)
    throw_loader_error("Cannot load dynamic library " + impl_->file_name_ + ":", ELIBACC);
}

dynamic_library_t::impl::~impl() {
  if (module_ != nullptr) dlclose(module_);
}

dynamic_library_t::~dynamic_library_t() = default;

void* dynamic_library_t::get_function(char const* function_name) const {
  dlerror();
  void* address = dlsym(impl_->module_, function_name);
  if (address == nullptr)
    throw_loader_error(std::string("Cannot find function ") + function_name + " in dynamic library " +
                           impl_->file_name_ + ":",
                       ENOSYS);
  return address;
}
