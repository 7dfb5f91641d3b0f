// Preloaded into a test server: glibc's malloc_trim, each call first
// counted as one byte appended to the file MALLOC_TRIM_COUNT_FILE names. A
// trim holds the allocator's lock while it walks the heap, and with it every
// thread of the process that allocates: the count shows whether serving a
// request ever does that.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int malloc_trim(std::size_t pad) {
  if (char const* path = std::getenv("MALLOC_TRIM_COUNT_FILE"); path != nullptr) {
    int const fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, "t", 1);
      close(fd);
    }
  }
  static auto* const real = reinterpret_cast<int (*)(std::size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
  return real != nullptr ? real(pad) : 0;
}
