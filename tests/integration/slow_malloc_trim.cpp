// Preloaded into a test server: glibc's malloc_trim, each call taking
// SLOW_TRIM_SECONDS longer, as a trim of a large, fragmented heap may on a
// loaded machine. It shows which thread a request's memory release holds.
#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>

extern "C" __attribute__((visibility("default"))) int malloc_trim(std::size_t pad) {
  if (char const* seconds = std::getenv("SLOW_TRIM_SECONDS"); seconds != nullptr)
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
  static auto* const real = reinterpret_cast<int (*)(std::size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
  return real != nullptr ? real(pad) : 0;
}
