#include "thread_cpu_time.hpp"

#include <pthread.h>

namespace vantorel::graph::detail {

std::optional<clockid_t> this_thread_cpu_clock() noexcept {
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return std::nullopt;
  return clock;
}

std::optional<std::chrono::nanoseconds> cpu_time_of(clockid_t clock) noexcept {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::nullopt;
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace vantorel::graph::detail
