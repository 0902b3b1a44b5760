#pragma once
// Connecting to a server that has several addresses, as RFC 8305 ("Happy Eyeballs") does: the
// addresses are tried in turn, alternating address families, each once the attempt before it
// has had kAttemptDelay to connect (at once when it fails); the first to connect wins and the
// others are closed. An address that drops connection attempts without a word thus costs the
// delay, not the call's deadline. Addresses of a family that the lookup gives late join the
// attempts while the race lasts (RFC 8305, section 3). Used on the socket's thread only.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace vantorel::llm::net {

inline constexpr std::chrono::milliseconds kAttemptDelay{250};

class AddressRace {
 public:
  AddressRace() = default;
  ~AddressRace();
  AddressRace(const AddressRace&) = delete;
  AddressRace& operator=(const AddressRace&) = delete;

  // The socket connected to the first of `endpoints` to answer. Throws std::system_error with
  // the last attempt's error when none connects, or operation_aborted once abandoned. With
  // `more_coming`, a race whose attempts all failed waits for join() instead of ending.
  asio::awaitable<asio::ip::tcp::socket> run(std::vector<asio::ip::tcp::endpoint> endpoints,
                                             bool more_coming = false);
  // The late addresses of a race run with `more_coming` (none when the lookup found no more);
  // no more come after them. Ignored once the race is over.
  void join(std::vector<asio::ip::tcp::endpoint> late);
  // Ends the race in progress, if any, closing every attempt.
  void abandon();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantorel::llm::net
