/*
 * Checks the two local-file handlers. create_handler_io_file maps file ranges, widening a request
 * to a larger window and reusing any cached range that covers a later request.
 * create_handler_io_file_posix reads into buffers and writes them back on flush. The checks follow
 * views from get_io_buf through flush, the release of an idle mapping's resident pages as measured
 * in /proc/self/smaps, write-back on destruction, open errors, the regular-files-only policy,
 * device paths and a file that shrinks after opening. handler_context_t collects trace lines of
 * the form MAP(url,mode) offset,size.
 */
#include "mp4_handler_io_file.hpp"
#include "mp4_handler_io_file_posix.hpp"

#include "handler_test_context.hpp"
#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvex_test::handler_context_t;
using orvex_test::temp_dir_t;

using handler_ptr = std::unique_ptr<orvex_handler_io_t>;
using create_t = orvex_handler_io_t* (*)(mp4_process_context_t*, orvex::url_t const&, int32_t);

handler_ptr open(handler_context_t& c, std::string const& path, int32_t flags,
                 create_t create = orvex::create_handler_io_file) {
  return handler_ptr(create(&c.context_, orvex::url_t("file://" + path), flags));
}

std::string trace(std::string const& path, char const* mode, std::string const& range) {
  return "MAP(file://" + path + "," + mode + ") " + range;
}

TEST(mp4_handler_io_file, maps_the_whole_of_a_small_file) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.make_file("small", 1000);
  auto handler = open(c, path, 0);
  EXPECT_EQ(handler->size_, 1000u);
  auto view = handler->get_io_buf(0, UINT64_MAX);
  // The trace shows the size clipped to the file's 1000 bytes, and the whole file becomes the
  // single cached range.
  EXPECT_EQ(c.take_lines(), std::vector<std::string>{trace(path, "R", "0,1000")});
  EXPECT_EQ(view->offset_, 0u);
  EXPECT_EQ(view->size_, 1000u);
  ASSERT_EQ(handler->io_cached_ranges_.size(), 1u);
  EXPECT_EQ(handler->io_cached_ranges_.front()->offset_, 0u);
  EXPECT_EQ(handler->io_cached_ranges_.front()->size_, 1000u);
  EXPECT_EQ(std::memcmp(view->get(), temp_dir_t::read_file(path).data(), 1000), 0);
}

TEST(mp4_handler_io_file, nearby_requests_share_one_view) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.make_file("big", 200000);
  auto handler = open(c, path, 0);
  // The trace records the request as it was asked, but the mapped range is widened to offset 65536
  // and size 65536, which covers 70000..70100.
  auto first = handler->get_io_buf(70000, 100);
  EXPECT_EQ(c.take_lines(), std::vector<std::string>{trace(path, "R", "70000,100")});
  auto const& range = handler->io_cached_ranges_.front();
  EXPECT_EQ(range->offset_, 65536u);
  EXPECT_EQ(range->size_, 65536u);

  // Covered by the widened view: nothing is mapped or logged.
  auto second = handler->get_io_buf(100000, 5000);
  EXPECT_TRUE(c.take_lines().empty());
  EXPECT_EQ(handler->io_cached_ranges_.size(), 1u);
  EXPECT_EQ(second->range_, first->range_);
  EXPECT_EQ(second->get(), first->get() + 30000);
  EXPECT_EQ(second->get()[0], temp_dir_t::pattern(100000));
  EXPECT_EQ(second->get()[4999], temp_dir_t::pattern(104999));

  std::string reads;
  handler->get_property("total_reads", reads);
  EXPECT_EQ(reads, "1");
  handler->get_property("total_read", reads);
  // total_read counts the 65536 mapped bytes, not the 100 that were requested.
  EXPECT_EQ(reads, "65536");
}

TEST(mp4_handler_io_file, a_view_into_a_widened_range) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.make_file("hundred", 100);
  auto handler = open(c, path, 0);
  // From offset 10 the view runs to the end, 90 bytes, inside a range that starts at 0.
  auto view = handler->get_io_buf(10, UINT64_MAX);
  EXPECT_EQ(view->offset_, 10u);
  EXPECT_EQ(view->size_, 90u);
  EXPECT_EQ(view->range_->offset_, 0u);
  EXPECT_EQ(view->get(), view->range_->get() + 10);
  EXPECT_EQ(view->get()[0], temp_dir_t::pattern(10));
  // Offset 100 equals the file size, so even a one-byte request is outside the file.
  expect_error([&] { handler->get_io_buf(100, 1); }, ORVEX_500, "Invalid range");
}

// Resident KiB of the mapping that starts at address, from /proc/self/smaps.
uint64_t resident_kib(void const* address) {
  // smaps header lines begin with "start-end" in lower-case hex, so the address followed by '-'
  // identifies the mapping. stoull skips the spaces after "Rss:" and stops before " kB".
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its address in lower-case hex;
    // its fields start with a capital.
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(static_cast<unsigned char>(line[0])))
      inside = line.rfind(start, 0) == 0;
    else if (inside && line.rfind("Rss:", 0) == 0)
      return std::stoull(line.substr(4));
  }
  ADD_FAILURE() << "no mapping at " << address;
  return 0;
}

// Reading one byte from each 4096-byte page makes every page resident; the sum is then used to
// compare contents after the pages have been dropped.
uint64_t touch(orvex::io_buf const& view) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < view.size_; i += 4096) sum += view.get()[i];
  return sum;
}

TEST(mp4_handler_io_file, an_idle_view_gives_back_its_pages_and_stays_cached) {
  temp_dir_t dir;
  handler_context_t c;
  // The file is 2 MiB, and the first view maps its first MiB. The second view lies inside the same
  // range and holds it as well.
  std::string path = dir.make_file("long", 2 << 20);
  auto handler = open(c, path, 0);
  auto view = handler->get_io_buf(0, 1 << 20);
  auto again = handler->get_io_buf(4096, 100);
  uint64_t const sum = touch(*view);
  uint8_t* const address = view->range_->get();
  EXPECT_GE(resident_kib(address), 1024u);
  view.reset();
  EXPECT_GE(resident_kib(address), 1024u) << "a view still holds the range";
  again.reset();
  // Once the last view is released, the range's pages are given back (Rss 0), but the range stays
  // cached.
  EXPECT_EQ(resident_kib(address), 0u);

  // Still cached: the same view, read again from the file.
  c.take_lines();
  // No trace line and the same address show a cache hit; the matching sum shows the pages were
  // read back from the file.
  view = handler->get_io_buf(0, 1 << 20);
  EXPECT_TRUE(c.take_lines().empty());
  EXPECT_EQ(view->range_->get(), address);
  EXPECT_EQ(touch(*view), sum);
  EXPECT_EQ(view->get()[123456], temp_dir_t::pattern(123456));
}

TEST(mp4_handler_io_file, written_views_keep_their_pages) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.file("written");
  auto handler = open(c, path, 2 | 0x200);
  auto view = handler->get_io_buf(0, 1 << 20);
  std::memset(view->get(), 'w', view->size_);
  uint8_t* const address = view->range_->get();
  view.reset();
  // Pages that were written stay resident after their view is dropped, and the data reaches the
  // file by the time the handler is destroyed.
  EXPECT_GE(resident_kib(address), 1024u);
  handler.reset();
  EXPECT_EQ(temp_dir_t::read_file(path), std::vector<uint8_t>(1 << 20, 'w'));
}

TEST(mp4_handler_io_file, last_modified) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.make_file("t", 10);
  // Sets both timestamps to 1600000000 s. last_modified reports microseconds: 1600000000 × 10^6 =
  // 1600000000000000.
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::string value;
  EXPECT_EQ(open(c, path, 0)->get_property("last_modified", value), 0);
  EXPECT_EQ(value, "1600000000000000");

  // Asking a mapped handler opened with these flags for last_modified fails the is_read_only()
  // check.
  expect_check_failure([&] { open(c, path, 2)->get_property("last_modified", value); }, "is_read_only()",
                       "orvex::file_t::impl::last_modified");

  // The read/write handler has no such property.
  value = "kept";
  auto posix = open(c, path, 0x400, orvex::create_handler_io_file_posix);
  EXPECT_EQ(posix->get_property("last_modified", value), ORVEX_NOP);
  EXPECT_EQ(value, "kept");
}

TEST(mp4_handler_io_file, files_that_cannot_be_opened) {
  temp_dir_t dir;
  handler_context_t c;
  // Each open error must be reported the same way by both factories: errno 2 for a missing file, a
  // permission error for a directory, and a 500 for flags 3.
  for (create_t create : {orvex::create_handler_io_file, orvex::create_handler_io_file_posix}) {
    std::string missing = dir.file("missing");
    expect_error([&] { open(c, missing, 0, create); }, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY,
                 "Error statting file " + missing + " err=2 No such file or directory");
    expect_error([&] { open(c, dir.path_, 0, create); }, ORVEX_IO_PERMISSION_DENIED, "Can't open " + dir.path_);
    expect_error([&] { open(c, dir.file("x"), 3, create); }, ORVEX_500,
                 "Invalid open flags for " + dir.file("x"));

    // A path with a NUL never reaches the operating system, which would open
    // the existing file before it.
    orvex::url_t url("file://" + dir.make_file("a", 10));
    // Appends a NUL and one more character to a path that names an existing file.
    url.path_ += std::string(1, '\0') + "b";
    expect_error([&] { handler_ptr(create(&c.context_, url, 0)); }, ORVEX_415,
                 "Invalid escape sequence");
  }
}

// Where clients name the paths, only regular files of ordinary file systems
// open: anything else is refused as a missing file is (404), by name and
// cause, before it is opened (a pipe's open would block, a device's could
// act). Regular files and links to them still open.
TEST(mp4_handler_io_file, only_regular_files_where_clients_name_the_paths) {
  temp_dir_t dir;
  std::string const fifo = dir.file("fifo");
  // The fixtures are a FIFO and a link to it, a link to itself, a link to nothing, a directory, a
  // bound socket, devices, /proc and /sys entries, and a regular file reached directly and through
  // one or two links.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string const to_fifo = dir.file("to_fifo");
  ASSERT_EQ(symlink(fifo.c_str(), to_fifo.c_str()), 0);
  std::string const loop = dir.file("loop");
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  std::string const dangling = dir.file("dangling");
  ASSERT_EQ(symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
  std::string const media = dir.make_file("media.mp4", 100);
  std::string const to_media = dir.file("to_media");
  ASSERT_EQ(symlink(media.c_str(), to_media.c_str()), 0);
  std::string const to_to_media = dir.file("to_to_media");
  ASSERT_EQ(symlink(to_media.c_str(), to_to_media.c_str()), 0);
  std::string const socket_path = dir.file("socket");
  int const listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL; binding creates the socket file at that
  // path.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // An open descriptor of a regular file: its /proc link leads to a file,
  // but not one the path names.
  int const held = ::open(media.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string const held_link = "/proc/self/fd/" + std::to_string(held);
  std::string const held_dev_link = "/dev/fd/" + std::to_string(held);

  char const* const through_proc = "a link through /proc to a process's own file or descriptor";
  struct row_t {
    std::string path;
    char const* why;
  } const rows[] = {
      {fifo, "a pipe"},
      {to_fifo, "a pipe"},
      {loop, "a loop of symbolic links"},
      {dangling, "a symbolic link to a missing file"},
      {dir.path_, "a directory"},
      {socket_path, "a socket"},
      {"/dev/null", "a character device"},
      {"/dev/zero", "a character device"},
      {"/proc/self/fd/0", through_proc},
      {held_link, through_proc},
      {held_dev_link, through_proc},
      {"/proc/self/root" + media, through_proc},
      {"/proc/self/environ", "a file of the kernel's proc file system"},
      {"/proc/version", "a file of the kernel's proc file system"},
      {"/sys/kernel/notes", "a file of the kernel's sysfs file system"},
  };
  handler_context_t c;
  // This switch turns the policy on. With it off, as in the device test below, a device path does
  // open.
  c.context_.regular_files_only_ = 1;
  for (create_t create : {orvex::create_handler_io_file, orvex::create_handler_io_file_posix}) {
    for (auto const& r : rows) {
      SCOPED_TRACE(r.path);
      expect_error([&] { open(c, r.path, 0, create); }, ORVEX_404,
                   "Can't open " + r.path + ": not a regular file (" + r.why + ")");
    }
    // A path that names nothing is reported as missing, as ever.
    expect_error([&] { open(c, dir.file("missing"), 0, create); }, ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY,
                 "Error statting file " + dir.file("missing") + " err=2 No such file or directory");
    // Links of either depth to the regular file open normally, and their last byte matches the
    // pattern.
    for (std::string const& path : {media, to_media, to_to_media}) {
      auto handler = open(c, path, 0, create);
      EXPECT_EQ(handler->size_, 100u);
      EXPECT_EQ(handler->get_io_buf(99, 1)->get()[0], temp_dir_t::pattern(99));
    }
  }
  ::close(held);
  ::close(listener);
}

TEST(mp4_handler_io_file, writes_through_a_mapped_view) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.file("mapped-out");
  {
    auto handler = open(c, path, 2 | 0x200);
    EXPECT_EQ(handler->size_, 0u);
    auto view = handler->get_io_buf(0, 10);
    // The new file starts at size 0. Mapping 0,10 logs RW, flush writes the bytes and nulls the
    // caller's view, and the file holds them once the handler is gone.
    EXPECT_EQ(c.take_lines(), std::vector<std::string>{trace(path, "RW", "0,10")});
    std::memcpy(view->get(), "0123456789", 10);
    handler->flush(view);
    EXPECT_EQ(view, nullptr);
  }
  auto bytes = temp_dir_t::read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
}

TEST(mp4_handler_io_file, the_read_write_handler_writes_views_back) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.file("posix-out");
  {
    auto handler = open(c, path, 1 | 0x200, orvex::create_handler_io_file_posix);
    auto view = handler->get_io_buf(0, 10);
    // The write-only buffer is not read from the file, so it starts zeroed. The W trace appears
    // once flush has run.
    EXPECT_EQ(view->get()[0], 0);  // write-only buffers start zero-filled
    std::memcpy(view->get(), "0123456789", 10);
    handler->flush(view);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(c.take_lines(), std::vector<std::string>{trace(path, "W", "0,10")});
  }
  {
    // Read-write: the buffer is read first, so untouched bytes survive.
    auto handler = open(c, path, 2 | 0x400, orvex::create_handler_io_file_posix);
    // In read-write mode, bytes 4..7 are read first. Changing only offset 5 to 'x' leaves the rest
    // untouched when the view is written back.
    auto view = handler->get_io_buf(4, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view->get()), 4), "4567");
    view->get()[1] = 'x';
    handler->flush(view);
  }
  auto bytes = temp_dir_t::read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "01234x6789");
}

TEST(mp4_handler_io_file, device_names_are_sinks) {
  handler_context_t c;
  auto sink = handler_ptr(orvex::create_handler_io_file_posix(
      &c.context_, orvex::url_t("file:///dev/null"), 1));
  // The null device has size 0, yet a 100-byte buffer can still be written and flushed into it.
  EXPECT_EQ(sink->size_, 0u);
  auto view = sink->get_io_buf(0, 100);
  std::memset(view->get(), 'x', 100);
  sink->flush(view);
  EXPECT_EQ(view, nullptr);

  auto source = handler_ptr(orvex::create_handler_io_file_posix(
      &c.context_, orvex::url_t("file:///dev/zero"), 0x400));
  EXPECT_EQ(source->size_, 0u);
  // The zero device also reports size 0, so reading from it is refused as empty media.
  expect_error([&] { source->get_io_buf(0, 10); }, ORVEX_415, "file:///dev/zero is empty: 0 bytes hold no media");
}

TEST(mp4_handler_io_file, a_file_that_shrank_gives_a_read_error) {
  temp_dir_t dir;
  handler_context_t c;
  std::string path = dir.make_file("shrinks", 1000);
  auto posix = open(c, path, 0x400, orvex::create_handler_io_file_posix);
  auto mapped = open(c, path, 0);
  // Both handlers opened at 1000 bytes, and the file is then cut to 500.
  ASSERT_EQ(truncate(path.c_str(), 500), 0);

  // The POSIX read expects the recorded 1000 bytes, gets 500, fails and caches nothing.
  expect_error([&] { posix->get_io_buf(0, UINT64_MAX); }, ORVEX_IO_READ_ERROR,
               "Error reading from file " + path + " offset=0 size=1000 read=500");
  EXPECT_TRUE(posix->io_cached_ranges_.empty());

  // The mapped request 400..600 runs past the new size of 500 and fails, while a range that is
  // still inside the file is served.
  expect_error([&] { mapped->get_io_buf(400, 200); }, ORVEX_IO_READ_ERROR,
               "Error reading from file " + path + " offset=400 size=200 filesize=500");
  // What is still there is served.
  EXPECT_EQ(mapped->get_io_buf(0, 100)->get()[99], temp_dir_t::pattern(99));
}

}  // namespace
