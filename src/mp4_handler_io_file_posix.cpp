/*
 * Serves files through private buffers: each cached range owns a vector of its size, filled by a
 * read from the file unless the handler is write-only, and flush writes a view's bytes back at its
 * offset. The two device paths are never opened or written to, unless the context allows regular
 * files only; in that case they go through open_handler_file like any other path.
 */
#include "mp4_handler_io_file_posix.hpp"

#include "mp4_handler_io_file.hpp"
#include "mp4_platform.hpp"
#include "mp4_process.hpp"

#include <vector>

namespace orvex {

namespace {

class io_cached_range_file final : public io_cached_range {
 public:
  // The vector starts zero-filled, and that is what a write-only range holds until it is written.
  io_cached_range_file(uint64_t offset, uint32_t size) : io_cached_range(offset, size), bytes_(size) {}

  uint8_t* get() override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Sinks and zero sources that are never opened.
bool is_device(std::string const& path) { return path == "/dev/null" || path == "/dev/zero"; }

struct file_handler_t final : orvex_handler_io_t {
  file_handler_t(mp4_process_context_t* context, url_t const& url, int32_t flags)
      : orvex_handler_io_t(context, url, flags), path_(create_path_from_url(url)) {
    bool const regular_only = context->regular_files_only_ != 0;
    if (regular_only || !is_device(path_)) open_handler_file(file_, path_, flags, regular_only);
    size_ = file_.size();
  }

  ~file_handler_t() override {
    // A device path leaves the file unopened, so close is called only when the descriptor is
    // valid.
    if (file_->fd_ != file_t::impl::INVALID_HANDLE_VALUE) file_->close();
  }

  void flush(std::shared_ptr<io_buf>& buf) override {
    // The whole view is written at its own offset, and the view is released either way.
    if (!is_device(path_)) file_->write(buf->get(), buf->offset_, buf->size_);
    buf.reset();
  }

  uint64_t max_payload_size() const override { return file_payload_size; }

  io_cached_ranges_t create_io_cached_ranges(io_ranges_t const& io_ranges) override {
    io_cached_ranges_t ranges;
    for (auto const& [offset, size] : io_ranges) {
      auto range = std::make_shared<io_cached_range_file>(offset, size);
      // Read-write views are read first, so flush keeps the bytes they leave alone.
      if (!is_writable()) {
        uint32_t count = file_->read(range->get(), offset, size);
        // A short read fails the request and reports the offset, the size and the count actually
        // read.
        if (count != size)
          throw exception(ORVEX_IO_READ_ERROR, "Error reading from file " + path_ + " offset=" +
                                                   std::to_string(offset) + " size=" + std::to_string(size) +
                                                   " read=" + std::to_string(count));
      }
      ranges.push_back(std::move(range));
    }
    return ranges;
  }

  std::string path_;
  file_t file_;
};

}  // namespace

orvex_handler_io_t* create_handler_io_file_posix(mp4_process_context_t* context, url_t const& url,
                                                 int32_t flags) {
  return new file_handler_t(context, url, flags);
}

}  // namespace orvex
