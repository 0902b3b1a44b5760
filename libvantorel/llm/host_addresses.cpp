/*
 * Resolves one host on a private io_context that runs a NameLookup coroutine. It runs the loop in
 * steps of at most kWaitStep, so an interrupt or the deadline is noticed between steps. It returns
 * each distinct address once, in the order found, rethrows the lookup's own failure, or throws
 * operation_canceled or timed_out.
 */
#include "vantorel/llm/host_addresses.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

#include "name_lookup.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel::llm {

std::vector<std::string> host_addresses(const std::string& host,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::io_context io;
  net::NameLookup lookup;
  bool done = false;
  std::exception_ptr error;
  net::NameLookup::Endpoints found;
  // Only the addresses are used; c-ares refuses a service of 0, so any other number will do.
  asio::co_spawn(io, lookup.run(host, "1"), [&](std::exception_ptr failure, net::NameLookup::Endpoints endpoints) {
    done = true;
    error = std::move(failure);
    found = std::move(endpoints);
  });
  while (!done) {
    std::chrono::steady_clock::duration step = kWaitStep;
    // Once the deadline has passed the step is zero or negative. run_one_for is then skipped and
    // the timeout branch below fires.
    if (deadline) step = std::min(step, *deadline - std::chrono::steady_clock::now());
    // A run that found no work leaves the context stopped, and it must be restarted before it runs
    // again.
    if (io.stopped()) io.restart();
    if (step > std::chrono::steady_clock::duration::zero()) io.run_one_for(step);
    if (done) break;
    const bool interrupted = wait_interrupted();
    if (interrupted || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
      // Lets the lookup's coroutine end here, with nothing of it left on the loop.
      lookup.abandon();
      // Drains the abandoned coroutine, so nothing still refers to these locals when they go out
      // of scope.
      io.run();
      throw std::system_error(std::make_error_code(interrupted ? std::errc::operation_canceled : std::errc::timed_out),
                              "looking up " + host);
    }
  }
  if (error) std::rethrow_exception(error);
  std::vector<std::string> addresses;
  for (const auto& endpoint : found) {
    std::string text = endpoint.address().to_string();
    // Several endpoints can carry the same address. Only its first occurrence is kept.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
  }
  return addresses;
}

}  // namespace vantorel::llm
