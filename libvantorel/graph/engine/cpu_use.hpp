#pragma once
// What one thread can tell about the process's use of the processor: the time all its threads
// have used, and whether one thread is running or ready to run rather than asleep (on I/O, a
// timer, a lock another thread holds).

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace vantorel::graph::detail {

// The processor time every thread of the process has used so far; empty where the platform
// cannot tell.
std::optional<std::chrono::nanoseconds> process_cpu_time() noexcept;

// The calling thread's system id.
pid_t this_thread_id() noexcept;

// Whether thread `id` of this process is running or ready to run; false when it cannot tell.
bool is_running(pid_t id) noexcept;

}  // namespace vantorel::graph::detail
