#pragma once
// The processor time of a thread, read from any thread: what tells a thread that works from one
// that waits (on I/O, a timer, a lock another thread holds).

#include <chrono>
#include <ctime>
#include <optional>

namespace vantorel::graph::detail {

// The calling thread's processor-time clock; empty where the platform offers none.
std::optional<clockid_t> this_thread_cpu_clock() noexcept;

// The processor time the thread of `clock` has used so far; empty once that thread has ended.
std::optional<std::chrono::nanoseconds> cpu_time_of(clockid_t clock) noexcept;

}  // namespace vantorel::graph::detail
