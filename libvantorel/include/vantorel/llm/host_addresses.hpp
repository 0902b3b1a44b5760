#pragma once
// A host name lookup for code that blocks rather than awaits (a database client that hands its
// library addresses instead of names): the same resolver as the engine's own HTTP client
// (c-ares: the hosts file first, then the name servers in force), on the calling thread, within
// a deadline, and ended early by the calling thread's wait-interrupt check
// (vantorel/core/wait_interrupt.hpp). A lookup that gives up holds nothing afterwards.
// Thread-safe: each call has a resolver of its own.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::llm {

// The addresses of `host` as text, best first; an IP literal is returned as it is. Throws
// std::system_error: std::errc::timed_out when `deadline` (if any) passes first,
// std::errc::operation_canceled when the wait was interrupted, another code when the name does
// not resolve.
std::vector<std::string> host_addresses(const std::string& host,
                                        std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vantorel::llm
