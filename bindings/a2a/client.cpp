// A2AClient: the four network calls wait with the GIL released, and Ctrl-C ends them at once.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "a2a/a2a.hpp"
#include "engine/interruptible_wait.hpp"
#include "vantorel/a2a/client.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::a2a::A2AClient;

// Whole seconds, truncated toward zero; values with no 32-bit whole-second form are refused
// rather than wrapped.
std::int32_t whole_seconds(double seconds) {
  // Truncation comes before the range check, so 2147483647.9 is accepted as 2147483647 and -0.7
  // becomes 0. NaN and the infinities stay non-finite after std::trunc and are refused.
  const double truncated = std::trunc(seconds);
  // Both int32 limits are exactly representable as doubles, so the comparison is exact. A value
  // such as 3e9 throws std::invalid_argument, which pybind11 raises in Python as ValueError.
  if (!std::isfinite(truncated) ||
      truncated < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      truncated > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    throw std::invalid_argument(
        "A2A timeout must be a finite number of seconds between -2147483648 and 2147483647");
  // The value is already whole and inside the int32 range here, so this cast cannot overflow.
  return static_cast<std::int32_t>(truncated);
}

}  // namespace

// Only base_url is exposed as a property; every other member goes through the bound methods below.
void register_a2a_client(py::module_& m) {
  py::class_<A2AClient, std::shared_ptr<A2AClient>>(
      m, "A2AClient",
      "Client for an A2A endpoint. Thread-safe: its calls run on the process's shared HTTP event "
      "loop over the client's kept-alive connections, at most 32 of which stay open between calls.")
      .def(py::init([](std::string base_url) { return std::make_shared<A2AClient>(std::move(base_url)); }),
           py::arg("base_url"),
           "Construct a client against an agent's base URL (e.g. 'https://agent.example.com'). The "
           "/.well-known card path is appended automatically on discovery.")
      .def(
          "set_timeout",
          [](A2AClient& client, double seconds) {
            // Fractional seconds are dropped, so set_timeout(2.9) sets 2 s. Negative whole values
            // pass the check and reach set_timeout unchanged. The int32 is widened to int64 for
            // std::chrono::seconds.
            client.set_timeout(std::chrono::seconds(static_cast<std::int64_t>(whole_seconds(seconds))));
          },
          py::arg("seconds"), "Override the default 30 s per-request timeout.")
      .def(
          "fetch_agent_card",
          [](A2AClient& client, bool force) {
            // wait_cancellably passes the lambda its cancellation token and waits on the
            // asynchronous result the lambda returns.
            return wait_cancellably([&](auto token) { return client.fetch_agent_card_async(force, token); });
          },
          py::arg("force") = false, "GET /.well-known/agent-card.json. Cached after first call unless `force=True`.")
      .def(
          "send_message",
          [](A2AClient& client, std::string text, std::string task_id, std::string context_id) {
            return wait_cancellably([&](auto token) {
              // The three strings are moved into the asynchronous call, so the lambda relies on
              // being invoked once. Empty task_id and context_id come from the Python defaults and
              // are passed as they are.
              return client.send_message_async(std::move(text), std::move(task_id), std::move(context_id), token);
            });
          },
          py::arg("text"), py::arg("task_id") = "", py::arg("context_id") = "",
          "Send `text` as a single TextPart; returns the resulting Task. Pass `task_id`/`context_id` "
          "to continue an existing conversation.")
      .def(
          "get_task",
          [](A2AClient& client, std::string task_id, int history_length) {
            // history_length defaults to 0 on the Python side and is forwarded without any check.
            return wait_cancellably(
                [&](auto token) { return client.get_task_async(std::move(task_id), history_length, token); });
          },
          py::arg("task_id"), py::arg("history_length") = 0, "Fetch a snapshot of an existing task by id.")
      .def(
          "cancel_task",
          [](A2AClient& client, std::string task_id) {
            // This follows the same pattern as send_message: task_id is moved into the call, which
            // is then awaited with the token.
            return wait_cancellably([&](auto token) { return client.cancel_task_async(std::move(task_id), token); });
          },
          py::arg("task_id"), "Request cancellation of a running task.")
      .def_property_readonly("base_url",
                             [](const A2AClient& client) { return client.base_url(); });
}

}  // namespace vantorel::pybind
