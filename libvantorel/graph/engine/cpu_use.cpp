/*
 * Reads the process's processor time from its clock and a thread's scheduling state from its Linux
 * /proc stat file.
 */
#include "cpu_use.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

namespace vantorel::graph::detail {

std::optional<std::chrono::nanoseconds> process_cpu_time() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::nullopt;
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

pid_t this_thread_id() noexcept {
  // gettid() runs once per thread; later calls return the stored id.
  thread_local const pid_t id = gettid();
  return id;
}

bool is_running(pid_t id) noexcept {
  if (id < 0) return false;
  // The state follows the command name, which is in parentheses and may hold any character.
  const std::string path = "/proc/self/task/" + std::to_string(id) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return false;
  text[size] = '\0';
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return false;
  const char state = close[2];
  // An open, read or parse failure returns false, as does any state other than 'R', such as 'S'
  // for sleeping.
  return state == 'R';
}

}  // namespace vantorel::graph::detail
