#include "mp4_platform.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

namespace orvex {

namespace {

// Stored by whichever thread maps first; every store writes the same value.
std::atomic<uint32_t> granularity{0};

constexpr uint64_t max_file_offset = static_cast<uint64_t>(INT64_MAX);

std::string range_text(std::string const& path, uint64_t offset, uint64_t size) {
  return path + " offset=" + std::to_string(offset) + " size=" + std::to_string(size);
}

}  // namespace

int get_last_error() { return errno; }

orvex_error_t error_code_from_system_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // links that never reach a file name none
      return ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY;
    case EMFILE:
    case ENFILE:
      return ORVEX_IO_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:  // a directory is not media: refused as access is
    case EEXIST:
    case ETXTBSY:
      return ORVEX_IO_PERMISSION_DENIED;
    case EBADF:
      return ORVEX_IO_BADF;
    case ENOMEM:
      return ORVEX_OUT_OF_MEMORY;
    case ENAMETOOLONG:
      return ORVEX_IO_FILENAME_TOO_LONG;
    default:
      return ORVEX_500;
  }
}

std::string system_error_text(int error) {
  // Numbers the C library has no description for have no text. strerror_r
  // (GNU form), unlike strerror, is safe on the server's request threads.
  if (strerrordesc_np(error) == nullptr) return {};
  char buffer[256];
  std::string_view m(strerror_r(error, buffer, sizeof buffer));
  while (!m.empty() && (m.back() == '\r' || m.back() == '\n')) m.remove_suffix(1);
  return std::string(m);
}

std::string system_error_string(int error) {
  std::string text = "err=" + std::to_string(static_cast<unsigned>(error));
  if (std::string const description = system_error_text(error); !description.empty()) {
    text += ' ';
    text += description;
  }
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

void throw_system_error(std::string const& message, int error) {
  throw exception(error_code_from_system_error(error),
                  message + " " + system_error_string(error));
}

void sleep_milliseconds(uint32_t count) {
  timespec left{static_cast<time_t>(count / 1000), static_cast<long>(count % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t allocation_granularity() {
  uint32_t g = granularity.load(std::memory_order_relaxed);
  if (g == 0) {
    long page = sysconf(_SC_PAGESIZE);
    g = page > 65536 ? static_cast<uint32_t>(page) : 65536u;
    granularity.store(g, std::memory_order_relaxed);
  }
  return g;
}

bool unmap_view(void* address, std::size_t size) noexcept {
  return munmap(address, size) == 0;
}

bool release_view_pages(void* address, std::size_t size) noexcept {
  return madvise(address, size, MADV_DONTNEED) == 0;
}

namespace {

// The kernel's own file systems: what their files state as a size is not
// what a read gives (0 under /proc, a page under /sys), and some of them
// refuse to be mapped.
struct kernel_file_system_t {
  uint32_t magic;
  char const* name;
};
constexpr kernel_file_system_t kernel_file_systems[] = {
    {PROC_SUPER_MAGIC, "proc"},       {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},       {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"}, {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"}, {BPF_FS_MAGIC, "bpf"},
    {EFIVARFS_MAGIC, "efivarfs"},     {PSTOREFS_MAGIC, "pstore"},
    {SELINUX_MAGIC, "selinuxfs"},     {SMACK_MAGIC, "smackfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
};

// A handle on what the path names, for its status only: nothing is opened
// for reading. The magic links of /proc (a process's descriptors, its root,
// its executable) are not followed: they reach files the path does not name.
int open_path_only(char const* path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long const fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  // Kernels before 5.6 have no openat2, and some sandboxes refuse system
  // calls they do not know: magic links are followed there.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return ::open(path, O_PATH | O_CLOEXEC);
  return static_cast<int>(fd);
}

}  // namespace

std::string why_not_regular_file(char const* path) {
  struct stat st {};
  int const fd = open_path_only(path);
  if (fd < 0) {
    int const error = errno;
    if (error == ELOOP)
      return ::stat(path, &st) == 0 ? "a link through /proc to a process's own file or descriptor"
                                    : "a loop of symbolic links";
    if (error == ENOENT && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
      return "a symbolic link to a missing file";
    return {};
  }
  struct statfs fs {};
  bool const known = fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0;
  ::close(fd);
  if (!known) return {};
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  for (auto const& kernel : kernel_file_systems) {
    if (static_cast<uint32_t>(fs.f_type) == kernel.magic)
      return std::string("a file of the kernel's ") + kernel.name + " file system";
  }
  return {};
}

file_t::impl::~impl() {
  // The standard handles belong to the process: closing one would hand its
  // number to the next file any request opens.
  if (fd_ != INVALID_HANDLE_VALUE && !path_.empty()) ::close(fd_);
}

int file_t::impl::open(char const* path, int32_t flags) {
  ORVEX_CHECK(fd_ == INVALID_HANDLE_VALUE);
  flags_ = flags;
  path_ = path;

  int access = 0;
  switch (flags & 3) {
    case 0:
      access = O_RDONLY;
      break;
    case 1:
    case 2:
      access = O_RDWR | O_CREAT | ((flags & 0x200) ? O_TRUNC : 0);
      break;
    default:
      throw exception(ORVEX_500, "Invalid open flags for " + path_);
  }

  int open_error = 0;
  if (!path_.empty()) {
    do {
      fd_ = ::open(path_.c_str(), access | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    open_error = errno;
    // A missing file is reported by the status call, whether or not the
    // open succeeded.
    update_stat();
    if (fd_ != INVALID_HANDLE_VALUE && S_ISDIR(stat_.st_mode)) {
      ::close(fd_);
      fd_ = INVALID_HANDLE_VALUE;
      open_error = EISDIR;
    }
  } else {
    fd_ = is_read_only() ? STDIN_FILENO : STDOUT_FILENO;
  }
  if (fd_ == INVALID_HANDLE_VALUE) return error_code_from_system_error(open_error);

  // Pipes and terminals have no size.
  struct stat st {};
  size_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return 0;
}

void file_t::impl::update_stat() {
  ORVEX_CHECK(!path_.empty());
  int result = fd_ != INVALID_HANDLE_VALUE ? fstat(fd_, &stat_) : ::stat(path_.c_str(), &stat_);
  if (result != 0) throw_system_error("Error statting file " + path_, errno);
}

int file_t::impl::close() {
  ORVEX_CHECK(fd_ != INVALID_HANDLE_VALUE);
  // The standard handles stay open for the process.
  if (!path_.empty()) ::close(fd_);
  fd_ = INVALID_HANDLE_VALUE;
  return 0;
}

uint64_t file_t::impl::last_modified() const {
  ORVEX_CHECK(is_read_only());
  return static_cast<uint64_t>(stat_.st_mtim.tv_sec) * 1000000u;
}

uint32_t file_t::impl::read(void* buffer, uint64_t offset, uint32_t size) {
  auto* out = static_cast<char*>(buffer);
  if (path_.empty()) {
    // The standard input may be a pipe: read in sequence from the position.
    seek(offset);
    ssize_t n;
    do {
      n = ::read(fd_, out, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_system_error("Error reading from file " + range_text(path_, offset, size), errno);
    position_ = offset + static_cast<uint64_t>(n);
    return static_cast<uint32_t>(n);
  }
  if (offset > max_file_offset - size)
    throw_system_error("Error reading from file " + range_text(path_, offset, size), EINVAL);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system_error("Error reading from file " + range_text(path_, offset, size), errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

void file_t::impl::write(void const* buffer, uint64_t offset, uint32_t size) {
  auto const* in = static_cast<char const*>(buffer);
  if (path_.empty()) seek(offset);
  else if (offset > max_file_offset - size)
    throw_system_error("Error writing to file " + range_text(path_, offset, size), EINVAL);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = path_.empty()
                    ? ::write(fd_, in + done, size - done)
                    : ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system_error("Error writing to file " + range_text(path_, offset, size), errno);
    }
    if (n == 0)
      throw exception(ORVEX_IO_WRITE_ERROR, "Error writing to file " + range_text(path_, offset, size) +
                                                " written=" + std::to_string(done));
    done += static_cast<uint32_t>(n);
  }
  if (path_.empty()) position_ = offset + size;
  if (offset + size > size_) size_ = offset + size;
}

void file_t::impl::seek(uint64_t offset) {
  if (offset == position_) return;
  if (offset > max_file_offset || lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    throw_system_error("SetFilePointer " + path_, offset > max_file_offset ? EINVAL : errno);
  position_ = offset;
}

void* file_t::impl::map(uint64_t& offset, uint32_t& size) {
  uint64_t const g = allocation_granularity();
  bool const read_only = is_read_only();
  bool const wraps = offset > UINT64_MAX - size;
  uint64_t const end = offset + size;

  uint64_t view_end;
  if (read_only) {
    if (wraps || end > size_)
      throw exception(ORVEX_IO_READ_ERROR, "Error reading from file " + range_text(path_, offset, size) +
                                               " filesize=" + std::to_string(size_));
    // end <= size_ < 2^63, so rounding up cannot wrap.
    view_end = std::min(size_, (end + g - 1) / g * g);
  } else {
    if (wraps || end > max_file_offset)
      throw_system_error("Error creating file mapping " + path_, EFBIG);
    view_end = end;
    if (end > size_) size_ = end;
  }

  struct stat st {};
  if (fstat(fd_, &st) != 0) throw_system_error("Error creating file mapping " + path_, errno);
  uint64_t const actual = static_cast<uint64_t>(st.st_size);
  if (read_only) {
    // A file that shrank since it was opened: bytes of a view past its end
    // would fault on first touch, so they are not mapped.
    if (actual < end)
      throw exception(ORVEX_IO_READ_ERROR, "Error reading from file " + range_text(path_, offset, size) +
                                               " filesize=" + std::to_string(actual));
    view_end = std::min(view_end, actual);
  } else if (actual < size_ && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    // The mapping extends the file to the recorded size.
    throw_system_error("Error creating file mapping " + path_, errno);
  }

  uint64_t const start = offset / g * g;
  // A view holds at most 4294967295 bytes: give up the rounding up first.
  if (view_end - start > UINT32_MAX) view_end = end;
  if (view_end - start > UINT32_MAX) throw exception(ORVEX_403, "Range too large to map");
  uint32_t const view_size = static_cast<uint32_t>(view_end - start);

  int const protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void* view = mmap(nullptr, view_size, protection, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (view == MAP_FAILED)
    throw_system_error("Unable to MapViewOfFile " + path_ + " [" + std::to_string(start) + "," +
                           std::to_string(view_size) + "> filesize=" + std::to_string(size_),
                       errno);
  offset = start;
  size = view_size;
  return view;
}

file_t::file_t() : impl_(std::make_unique<impl>()) {}

file_t::~file_t() = default;

}  // namespace orvex

void* aligned_malloc(std::size_t size) {
  void* pointer = nullptr;
  if (posix_memalign(&pointer, 16, size ? size : 1) != 0) throw std::bad_alloc();
  return pointer;
}

void aligned_free(void* pointer) { std::free(pointer); }
