#include "mp4_handler_io_file.hpp"

#include "mp4_platform.hpp"
#include "mp4_process.hpp"

#include <cerrno>
#include <cstring>

namespace orvex {

void open_handler_file(file_t& file, std::string const& path, int32_t flags, bool regular_files_only) {
  // The operating system would silently stop at a NUL: "a\0b" would open "a".
  if (path.find('\0') != std::string::npos) throw exception(ORVEX_415, "Invalid escape sequence");
  if (regular_files_only) {
    // Refused as a missing file is: such a path names no media.
    if (std::string const why = why_not_regular_file(path.c_str()); !why.empty())
      throw exception(ORVEX_404, "Can't open " + path + ": not a regular file (" + why + ")");
  }
  if (int code = file.open(path.c_str(), flags); code != 0)
    throw exception(code, "Can't open " + path);
}

namespace {

class io_cached_range_file final : public io_cached_range {
 public:
  io_cached_range_file(mp4_process_context_t* context, uint64_t offset, uint32_t size, void* view,
                       bool read_only)
      : io_cached_range(offset, size), context_(context), view_(view), read_only_(read_only) {}

  // Runs while buckets and views are released, often during unwinding, so a
  // failed unmapping is logged rather than thrown.
  ~io_cached_range_file() override {
    if (unmap_view(view_, size_)) return;
    int const error = errno;
    std::string text = std::string(error_code_name(ORVEX_403)) +
                       " file_range: UnmapViewOfFile err=" + system_error_text(error);
    try {
      log_error(*context_, text);
    } catch (...) {
    }
  }

  uint8_t* get() override { return static_cast<uint8_t*>(view_); }

  // The pages a reader has passed would otherwise stay resident as long as
  // the range stays cached; the file still holds them. Written views keep
  // theirs until unmapped.
  void idle() override {
    if (read_only_ && size_ >= min_released_size) release_view_pages(view_, size_);
  }

 private:
  // Box headers come in views of a few KiB, read and dropped in turn: what
  // they hold is too little to be worth a system call each.
  static constexpr uint32_t min_released_size = 0x40000;

  mp4_process_context_t* context_;
  void* view_;
  bool read_only_;
};

struct file_handler_t final : orvex_handler_io_t {
  file_handler_t(mp4_process_context_t* context, url_t const& url, int32_t flags)
      : orvex_handler_io_t(context, url, flags), path_(create_path_from_url(url)) {
    open_handler_file(file_, path_, flags, context->regular_files_only_ != 0);
    size_ = file_.size();
  }

  ~file_handler_t() override { file_->close(); }

  int get_property(char const* name, std::string& value) override {
    if (std::string_view(name) != "last_modified") return orvex_handler_io_t::get_property(name, value);
    value = std::to_string(file_->last_modified());
    return 0;
  }

  // Bytes written into a view reach the file through the mapping.
  void flush(std::shared_ptr<io_buf>& buf) override { buf.reset(); }

  uint64_t max_payload_size() const override { return file_payload_size; }

  io_cached_ranges_t create_io_cached_ranges(io_ranges_t const& io_ranges) override {
    io_cached_ranges_t ranges;
    for (auto const& r : io_ranges) {
      uint64_t offset = r.first;
      uint32_t size = r.second;
      void* view = file_->map(offset, size);
      try {
        ranges.push_back(std::make_shared<io_cached_range_file>(
            context_, offset, size, view, (flags_ & ORVEX_OPEN_ACCESS_MASK) == ORVEX_OPEN_READ));
      } catch (...) {
        unmap_view(view, size);
        throw;
      }
    }
    return ranges;
  }

  std::string path_;
  file_t file_;
};

}  // namespace

orvex_handler_io_t* create_handler_io_file(mp4_process_context_t* context, url_t const& url,
                                           int32_t flags) {
  return new file_handler_t(context, url, flags);
}

}  // namespace orvex
