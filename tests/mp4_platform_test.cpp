/*
 * Tests the POSIX platform layer. It covers how errno values map to library codes and error text,
 * and how file_t opens in read, write and read-write modes with optional truncation. It also
 * covers reads and writes at offsets, the modification time, and mapped views aligned to the
 * allocation granularity. An empty path stands for standard input or standard output. Files are
 * made in a temp_dir_t, whose pattern gives the expected byte at each offset of a file from
 * make_file.
 */
#include "mp4_platform.hpp"

#include "test_checks.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using orvex_test::temp_dir_t;

// Several errno values share one code, and EEXIST and EISDIR count as permission errors. Any
// unlisted number, 0 included, falls back to ORVEX_500.
TEST(mp4_platform, system_errors_map_onto_library_codes) {
  struct row_t {
    int error;
    orvex_error_t code;
  } const rows[] = {
      {ENOENT, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY},
      {ENOTDIR, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY},
      {ELOOP, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY},
      {EMFILE, ORVEX_IO_TOO_MANY_OPEN_FILES},
      {ENFILE, ORVEX_IO_TOO_MANY_OPEN_FILES},
      {EACCES, ORVEX_IO_PERMISSION_DENIED},
      {EPERM, ORVEX_IO_PERMISSION_DENIED},
      {EEXIST, ORVEX_IO_PERMISSION_DENIED},
      {ETXTBSY, ORVEX_IO_PERMISSION_DENIED},
      {EBADF, ORVEX_IO_BADF},
      {ENOMEM, ORVEX_OUT_OF_MEMORY},
      {ENAMETOOLONG, ORVEX_IO_FILENAME_TOO_LONG},
      {EISDIR, ORVEX_IO_PERMISSION_DENIED},
      {ESPIPE, ORVEX_500},
      {0, ORVEX_500},
      {123456, ORVEX_500},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(orvex::error_code_from_system_error(r.error), r.code);
  }
}

TEST(mp4_platform, system_error_text) {
  // system_error_string puts "err=" and the number before the system text; system_error_text gives
  // the text alone, or nothing for an unknown number.
  EXPECT_EQ(orvex::system_error_string(ENOENT), "err=2 No such file or directory");
  EXPECT_EQ(orvex::system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(orvex::system_error_text(123456), "");
  // No text for a number the system does not know.
  EXPECT_EQ(orvex::system_error_string(4000), "err=4000");
  // -1 is printed as an unsigned 32-bit number.
  EXPECT_EQ(orvex::system_error_string(-1), "err=4294967295");

  // throw_system_error appends the errno string to the message and maps the errno to the code.
  expect_error([] { orvex::throw_system_error("Error reading from file x", EACCES); },
               ORVEX_IO_PERMISSION_DENIED, "Error reading from file x err=13 Permission denied");

  errno = EBADF;
  EXPECT_EQ(orvex::get_last_error(), EBADF);
}

TEST(mp4_platform, invalid_open_flags_are_refused_before_the_file_system) {
  temp_dir_t dir;
  std::string path = dir.file("never-made");
  orvex::file_t file;
  // Mode 3 with 0x200 fails the flag check before any file is made, so the path stays absent.
  expect_error([&] { file.open(path.c_str(), 3 | 0x200); }, ORVEX_500, "Invalid open flags for " + path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(mp4_platform, missing_files_fail_the_status_call) {
  temp_dir_t dir;
  // A path below a regular file gives ENOTDIR.
  std::string below_a_file = dir.make_file("plain", 10) + "/below";
  // Links that never reach a file name none.
  std::string const loop = dir.file("loop");
  // A link that points at itself never resolves, so it gives ELOOP.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  struct row_t {
    std::string path;
    char const* error;
  } const rows[] = {
      {dir.file("missing"), " err=2 No such file or directory"},
      {below_a_file, " err=20 Not a directory"},
      {loop, " err=40 Too many levels of symbolic links"},
      {loop + "/below", " err=40 Too many levels of symbolic links"},
  };
  for (auto const& r : rows) {
    orvex::file_t file;
    // All three errnos map to ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY, while the message keeps each
    // system text.
    expect_error([&] { file.open(r.path.c_str(), 0); }, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY,
                 "Error statting file " + r.path + r.error);
  }
}

TEST(mp4_platform, a_directory_is_not_opened) {
  temp_dir_t dir;
  for (int32_t mode : {0, 2}) {
    orvex::file_t file;
    // Opening a directory returns the permission code, which is HTTP 403, and the handle stays
    // invalid in both modes.
    EXPECT_EQ(file.open(dir.path_.c_str(), mode), ORVEX_IO_PERMISSION_DENIED);
    EXPECT_EQ(error_code_http_status(ORVEX_IO_PERMISSION_DENIED), 403);
    EXPECT_EQ(file->fd_, orvex::file_t::impl::INVALID_HANDLE_VALUE);
  }
}

TEST(mp4_platform, open_modes_create_and_truncate) {
  temp_dir_t dir;
  std::string path = dir.make_file("a", 300);
  {
    orvex::file_t file;  // read-write keeps what is there
    ASSERT_EQ(file.open(path.c_str(), 2), 0);
    EXPECT_EQ(file.size(), 300u);
  }
  {
    orvex::file_t file;  // 0x200 empties it
    ASSERT_EQ(file.open(path.c_str(), 1 | 0x200), 0);
    EXPECT_EQ(file.size(), 0u);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  std::string fresh = dir.file("fresh");
  orvex::file_t file;  // write mode makes a missing file
  ASSERT_EQ(file.open(fresh.c_str(), 1), 0);
  EXPECT_TRUE(std::filesystem::exists(fresh));
  // Opening a file_t that is already open fails a check, and so does closing it a second time.
  expect_check_failure([&] { file.open(fresh.c_str(), 1); }, "fd_ == INVALID_HANDLE_VALUE",
                       "orvex::file_t::impl::open");
  EXPECT_EQ(file->close(), 0);
  expect_check_failure([&] { file->close(); }, "fd_ != INVALID_HANDLE_VALUE", "orvex::file_t::impl::close");
}

TEST(mp4_platform, read_and_write_at_offsets) {
  temp_dir_t dir;
  std::string path = dir.file("rw");
  orvex::file_t file;
  ASSERT_EQ(file.open(path.c_str(), 2), 0);
  std::string const text = "0123456789";
  // Writing at 1000 extends the file to 1010. Writing at 0 afterwards does not shrink it.
  file->write(text.data(), 1000, 10);
  EXPECT_EQ(file.size(), 1010u);
  file->write(text.data(), 0, 4);
  EXPECT_EQ(file.size(), 1010u);

  char buffer[32] = {};
  // read returns how many bytes it read, so it can be short near the end and is 0 at or past the
  // end.
  EXPECT_EQ(file->read(buffer, 1000, 10), 10u);
  EXPECT_EQ(std::string(buffer, 10), text);
  EXPECT_EQ(file->read(buffer, 1005, 20), 5u);  // short at the end
  EXPECT_EQ(std::string(buffer, 5), "56789");
  EXPECT_EQ(file->read(buffer, 1010, 20), 0u);
  EXPECT_EQ(file->read(buffer, 5000, 20), 0u);
  // Offsets the system cannot address fail instead of wrapping.
  expect_error([&] { file->read(buffer, UINT64_MAX - 4, 10); }, ORVEX_500,
               "Error reading from file " + path + " offset=18446744073709551611 size=10 err=22 Invalid argument");
}

// The time is read when the file opens, so changing it later does not change the result. The
// result is 1600000000 s in microseconds, without the nanoseconds that were set.
TEST(mp4_platform, last_modified_is_the_time_at_open) {
  temp_dir_t dir;
  std::string path = dir.make_file("t", 10);
  timespec times[2] = {{1600000000, 0}, {1600000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  orvex::file_t file;
  ASSERT_EQ(file.open(path.c_str(), 0), 0);
  timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(file->last_modified(), 1600000000000000u);

  orvex::file_t writer;
  ASSERT_EQ(writer.open(path.c_str(), 2), 0);
  // last_modified is only allowed on a file opened read-only.
  expect_check_failure([&] { writer->last_modified(); }, "is_read_only()",
                       "orvex::file_t::impl::last_modified");
}

struct mapped_t {
  void* view;
  uint64_t offset;
  uint32_t size;
};

// map can move the offset down and change the size, and this helper returns the view with the
// adjusted values.
mapped_t map(orvex::file_t& file, uint64_t offset, uint32_t size) {
  mapped_t m{nullptr, offset, size};
  m.view = file->map(m.offset, m.size);
  return m;
}

// The start rounds down to 65536 and the end rounds up, then the end is cut at the file size.
// 70000+100 becomes 65536..131072, and 199999+1 becomes 196608..200000, which is 3392 bytes.
TEST(mp4_platform, read_only_views_are_aligned_and_clipped_to_the_file) {
  ASSERT_EQ(orvex::allocation_granularity(), 65536u);
  temp_dir_t dir;
  std::string path = dir.make_file("m", 200000);
  orvex::file_t file;
  ASSERT_EQ(file.open(path.c_str(), 0), 0);

  struct row_t {
    uint64_t offset;
    uint32_t size;
    uint64_t view_offset;
    uint32_t view_size;
  } const rows[] = {
      {70000, 100, 65536, 65536},
      {131072, 68928, 131072, 68928},  // exactly to the end
      {0, 1, 0, 65536},
      {65535, 2, 0, 131072},
      {199999, 1, 196608, 3392},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.offset);
    mapped_t m = map(file, r.offset, r.size);
    EXPECT_EQ(m.offset, r.view_offset);
    EXPECT_EQ(m.size, r.view_size);
    auto const* bytes = static_cast<uint8_t const*>(m.view);
    // The requested byte and the last byte of the view must both match the file's pattern.
    EXPECT_EQ(bytes[r.offset - m.offset], temp_dir_t::pattern(r.offset));
    EXPECT_EQ(bytes[m.size - 1], temp_dir_t::pattern(m.offset + m.size - 1));
    EXPECT_TRUE(orvex::unmap_view(m.view, m.size));
  }

  struct bad_t {
    uint64_t offset;
    uint32_t size;
  } const bad[] = {{199990, 20}, {200000, 1}, {UINT64_MAX, 2}};
  for (auto const& b : bad) {
    SCOPED_TRACE(b.offset);
    expect_error([&] { map(file, b.offset, b.size); }, ORVEX_IO_READ_ERROR,
                 "Error reading from file " + path + " offset=" + std::to_string(b.offset) +
                     " size=" + std::to_string(b.size) + " filesize=200000");
  }
}

TEST(mp4_platform, a_view_never_exceeds_32_bits) {
  temp_dir_t dir;
  std::string path = dir.file("sparse");
  { std::ofstream touch(path); }
  // truncate makes an empty file 5000000000 bytes long, which is more than 32 bits can address.
  ASSERT_EQ(truncate(path.c_str(), 5000000000), 0);
  orvex::file_t file;
  ASSERT_EQ(file.open(path.c_str(), 0), 0);
  // Widening would make it 65536 bytes longer than a view can be: not widened.
  mapped_t m = map(file, 65536, UINT32_MAX);
  EXPECT_EQ(m.offset, 65536u);
  EXPECT_EQ(m.size, UINT32_MAX);
  EXPECT_TRUE(orvex::unmap_view(m.view, m.size));
  // Aligning the start alone makes it too long.
  expect_error([&] { map(file, 1, UINT32_MAX); }, ORVEX_403, "Range too large to map");
}

TEST(mp4_platform, a_file_that_shrank_is_not_mapped_past_its_end) {
  temp_dir_t dir;
  std::string path = dir.make_file("s", 200000);
  orvex::file_t file;
  ASSERT_EQ(file.open(path.c_str(), 0), 0);
  // The range is checked against the file's size now, not its size at open. After the shrink to
  // 1000, 70000 fails, while 10+10 still widens to the whole 1000 bytes.
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  expect_error([&] { map(file, 70000, 100); }, ORVEX_IO_READ_ERROR,
               "Error reading from file " + path + " offset=70000 size=100 filesize=1000");
  // What is still there maps as before.
  mapped_t m = map(file, 10, 10);
  EXPECT_EQ(m.size, 1000u);
  EXPECT_TRUE(orvex::unmap_view(m.view, m.size));
}

// A write view grows the file to its end. At 70000+10 the view starts at 65536 and spans 4474
// bytes, so byte 70000 is at index 4464. The gap between 1000 and 70000 reads back as zeros.
TEST(mp4_platform, write_views_grow_the_file) {
  temp_dir_t dir;
  std::string path = dir.file("w");
  {
    orvex::file_t file;
    ASSERT_EQ(file.open(path.c_str(), 1 | 0x200), 0);
    mapped_t m = map(file, 0, 1000);
    EXPECT_EQ(file.size(), 1000u);
    EXPECT_EQ(m.offset, 0u);
    EXPECT_EQ(m.size, 1000u);
    std::memset(m.view, 'x', 1000);
    EXPECT_TRUE(orvex::unmap_view(m.view, m.size));

    m = map(file, 70000, 10);  // the view starts at the granularity
    EXPECT_EQ(m.offset, 65536u);
    EXPECT_EQ(m.size, 4474u);
    EXPECT_EQ(file.size(), 70010u);
    std::memcpy(static_cast<char*>(m.view) + 4464, "0123456789", 10);
    EXPECT_TRUE(orvex::unmap_view(m.view, m.size));
  }
  auto bytes = temp_dir_t::read_file(path);
  ASSERT_EQ(bytes.size(), 70010u);
  EXPECT_EQ(bytes[999], 'x');
  EXPECT_EQ(bytes[1000], 0);
  EXPECT_EQ(std::string(bytes.end() - 10, bytes.end()), "0123456789");
}

// Puts the read end of a pipe holding `text` on the standard input for the
// lifetime of the object.
struct stdin_pipe_t {
  // Writes all of the text and closes the write end, so reads see end of file after it. The real
  // standard input is kept with dup and restored by the destructor.
  explicit stdin_pipe_t(std::string const& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  ~stdin_pipe_t() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  int saved_;
};

TEST(mp4_platform, the_standard_input_is_read_in_sequence) {
  std::string text(300, 'a');
  text[100] = 'b';
  stdin_pipe_t input(text);
  orvex::file_t file;
  // An empty path in mode 0 opens standard input. position_ counts the bytes consumed, so a read
  // at 100 straight after 100 bytes needs no seek. The second read starts at the 'b' placed at
  // index 100.
  ASSERT_EQ(file.open("", 0), 0);
  EXPECT_EQ(file->fd_, STDIN_FILENO);
  EXPECT_EQ(file.size(), 0u);  // a pipe has no size

  char buffer[100];
  EXPECT_EQ(file->read(buffer, 0, 100), 100u);
  EXPECT_EQ(file->read(buffer, 100, 100), 100u);  // no seek: the pipe could not
  EXPECT_EQ(buffer[0], 'b');
  EXPECT_EQ(file->position_, 200u);
  // Going back needs a seek, which a pipe refuses.
  expect_error([&] { file->read(buffer, 50, 10); }, ORVEX_500, "SetFilePointer  err=29 Illegal seek");

  EXPECT_EQ(file->close(), 0);
  EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);  // the standard handle stays open
}

TEST(mp4_platform, destroying_a_standard_handle_file_leaves_the_handle_open) {
  stdin_pipe_t input("x");
  int saved_out = dup(STDOUT_FILENO);
  // Mode 0 and mode 2 each wrap a standard handle, and destroying the file_t without close leaves
  // that handle open.
  for (int32_t mode : {0, 2}) {
    orvex::file_t file;
    ASSERT_EQ(file.open("", mode), 0);
  }  // destroyed without close()
  EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
  // The next open must not be handed descriptor 0 or 1.
  int fd = ::open("/dev/null", O_RDONLY);
  EXPECT_GT(fd, STDOUT_FILENO);
  close(fd);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_out);
}

TEST(mp4_platform, the_empty_path_writes_to_the_standard_output) {
  temp_dir_t dir;
  std::string path = dir.file("out");
  int saved = dup(STDOUT_FILENO);
  // Standard output is pointed at a file, so the empty-path write mode lands there. The writes at
  // 0 and 5 follow each other to make "hello world".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  {
    orvex::file_t file;
    ASSERT_EQ(file.open("", 1), 0);
    file->write("hello", 0, 5);
    file->write(" world", 5, 6);
    EXPECT_EQ(file->close(), 0);
  }
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  auto bytes = temp_dir_t::read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello world");
}

TEST(mp4_platform, aligned_blocks_and_sleep) {
  // For each size, 0 included, the address is a multiple of 16.
  for (std::size_t size : {0u, 1u, 17u, 4096u}) {
    void* p = aligned_malloc(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    aligned_free(p);
  }
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  orvex::sleep_milliseconds(20);
  clock_gettime(CLOCK_MONOTONIC, &after);
  double elapsed = double(after.tv_sec - before.tv_sec) * 1e3 + double(after.tv_nsec - before.tv_nsec) / 1e6;
  // One millisecond of slack is allowed below the 20 asked for.
  EXPECT_GE(elapsed, 19.0);
}

}  // namespace
