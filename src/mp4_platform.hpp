// The platform file layer: files opened by path or as the standard handles,
// reads and writes at offsets, size and modification time, memory mapping at
// the allocation granularity; system error numbers as library codes and text;
// sleeping and 16-byte-aligned allocation.
#pragma once

#include "mp4_error.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvex {

// The calling thread's last system error number (errno).
int get_last_error();

// Not found, too many open files, permission refused, bad handle, out of
// memory and invalid name keep codes of their own; anything else is 13.
orvex_error_t error_code_from_system_error(int error);

// "err=" and the number, then a blank and the system's text when it has one.
std::string system_error_string(int error);
// The C library's description of a system error number alone (empty when it
// has none), thread-safe.
std::string system_error_text(int error);

// Throws the mapped code with message + " " + system_error_string(error).
[[noreturn]] void throw_system_error(std::string const& message, int error);

void sleep_milliseconds(uint32_t count);

// The granularity that mapped views are aligned to (65536, or the page size
// where that is coarser). Found on first use; every thread stores the same.
uint32_t allocation_granularity();

// Releases a view made by file_t::impl::map; false with errno set on failure.
bool unmap_view(void* address, std::size_t size) noexcept;

// Gives back the resident pages of a read-only view made by
// file_t::impl::map; the view stays valid and a later read maps its pages
// again from the file. False with errno set on failure.
bool release_view_pages(void* address, std::size_t size) noexcept;

// Why a local path is not a regular file whose bytes are its stated size,
// in words: "a directory", "a pipe", "a socket", "a character device", "a
// block device", "a loop of symbolic links", "a symbolic link to a missing
// file", a link through /proc to a process's own file or descriptor (such
// as /dev/fd/N), or a file of one of the kernel's own file systems (/proc,
// /sys: sizes that are not their content, views that cannot be mapped).
// Empty for a regular file, and for a path that names nothing or may not be
// looked at: opening it reports that. Nothing is opened for reading, so no
// device is woken and no pipe waited on.
std::string why_not_regular_file(char const* path);

struct file_t {
  struct impl {
    // A closed file, in the spelling the checks print.
    static constexpr int INVALID_HANDLE_VALUE = -1;

    int fd_ = INVALID_HANDLE_VALUE;
    uint64_t size_ = 0;
    std::string path_;
    int32_t flags_ = 0;
    struct stat stat_ {};
    uint64_t position_ = 0;

    impl() = default;
    impl(impl const&) = delete;
    impl& operator=(impl const&) = delete;
    ~impl();

    // 0, or the mapped code of a file that exists but could not be opened.
    int open(char const* path, int32_t flags);
    int close();
    bool is_read_only() const { return (flags_ & 3) == 0; }
    // Microseconds since 1970 of the modification time taken at open.
    uint64_t last_modified() const;
    // Bytes read: short at the end of the file, 0 at or past it.
    uint32_t read(void* buffer, uint64_t offset, uint32_t size);
    // Writes every byte or throws.
    void write(void const* buffer, uint64_t offset, uint32_t size);
    void seek(uint64_t offset);
    // Maps [offset, offset + size); both come back widened to the view.
    void* map(uint64_t& offset, uint32_t& size);

   private:
    void update_stat();
  };

  file_t();
  file_t(file_t const&) = delete;
  file_t& operator=(file_t const&) = delete;
  ~file_t();

  // The empty path is the standard input in access mode 0, else the
  // standard output.
  int open(char const* path, int32_t flags) { return impl_->open(path, flags); }
  uint64_t size() const { return impl_->size_; }
  impl* operator->() const { return impl_.get(); }

  std::unique_ptr<impl> impl_;
};

}  // namespace orvex

// 16-byte-aligned heap blocks; throws std::bad_alloc when none is left.
void* aligned_malloc(std::size_t size);
void aligned_free(void* pointer);
