/*
 * Reads a Linux thread's processor time and whether it is sleeping. Each thread looks up its own
 * processor-time clock and system id once and caches them. clock_gettime reads the clock, and the
 * sleep state comes from the thread's stat file under /proc/self/task.
 */
#include "thread_cpu_time.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vantorel::graph::detail {

namespace {

std::optional<ThreadProbe> probe_this_thread() noexcept {
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return std::nullopt;
  return ThreadProbe{clock, gettid()};
}

}  // namespace

std::optional<ThreadProbe> this_thread_probe() noexcept {
  // Computed on each thread's first call and kept for that thread's lifetime, so later calls make
  // no system call.
  thread_local const std::optional<ThreadProbe> probe = probe_this_thread();
  return probe;
}

std::optional<std::chrono::nanoseconds> cpu_time_of(clockid_t clock) noexcept {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::nullopt;
  // Seconds and nanoseconds are summed into one duration; for example 2 s and 500000000 ns give
  // 2500000000 ns.
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool is_asleep(pid_t id) noexcept {
  // The state follows the command name, which is in parentheses and may hold any character.
  const std::string path = "/proc/self/task/" + std::to_string(id) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return false;
  text[size] = '\0';
  // Searched from the end because the name may itself contain ')'. The state letter is the second
  // character after the last one: 'S' is the kernel's interruptible sleep and 'D' its
  // uninterruptible sleep.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return false;
  const char state = close[2];
  return state == 'S' || state == 'D';
}

}  // namespace vantorel::graph::detail
