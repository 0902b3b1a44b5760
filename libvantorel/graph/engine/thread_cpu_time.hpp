#pragma once
// What one thread can tell about another: the processor time it has used, and whether it is
// waiting (on I/O, a timer, a lock another thread holds) rather than running or ready to run.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>

namespace vantorel::graph::detail {

struct ThreadProbe {
  clockid_t clock;  // the thread's processor-time clock
  pid_t id;         // the thread's system id
};

// The calling thread's; empty where the platform cannot tell.
std::optional<ThreadProbe> this_thread_probe() noexcept;

// The processor time the thread of `clock` has used so far; empty once that thread has ended.
std::optional<std::chrono::nanoseconds> cpu_time_of(clockid_t clock) noexcept;

// Whether thread `id` of this process is asleep; false when it cannot tell.
bool is_asleep(pid_t id) noexcept;

}  // namespace vantorel::graph::detail
