// The processor time the calling thread has used, as a std::chrono clock.
// A test that bounds the cost of a pathological input (a walk that must
// stay linear) measures it with this clock rather than the wall clock:
// other work on the machine does not count, so the verdict holds on a
// loaded or small machine.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace orvex_test {

struct thread_cpu_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<thread_cpu_clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(duration(int64_t(t.tv_sec) * 1000000000 + t.tv_nsec));
  }
};

}  // namespace orvex_test
