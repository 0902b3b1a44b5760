#include "address_race.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vantorel::llm::net {

using asio::ip::tcp;

namespace {

// The first address's family first, then the families in turn (RFC 8305, section 4), each in
// the order the lookup gave.
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& endpoints) {
  if (endpoints.empty()) return {};
  const bool first_v6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> same;
  std::vector<tcp::endpoint> other;
  for (const tcp::endpoint& e : endpoints) (e.address().is_v6() == first_v6 ? same : other).push_back(e);
  std::vector<tcp::endpoint> out;
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

}  // namespace

// Shared with the attempts' and the delay's handlers, which find the race over once it is.
struct AddressRace::State : std::enable_shared_from_this<AddressRace::State> {
  State(const asio::any_io_executor& executor, std::vector<tcp::endpoint> endpoints)
      : executor(executor), endpoints(std::move(endpoints)), delay(executor) {}

  // Starts the next address's attempt, if one is left, and the delay after which the one after
  // it starts; ends the race when nothing is left in flight.
  void launch() {
    while (next < endpoints.size()) {
      const tcp::endpoint endpoint = endpoints[next++];
      auto socket = std::make_unique<tcp::socket>(executor);
      std::error_code ec;
      socket->open(endpoint.protocol(), ec);
      if (ec) {
        last_error = ec;
        continue;
      }
      const std::size_t slot = attempts.size();
      attempts.push_back(std::move(socket));
      ++in_flight;
      attempts[slot]->async_connect(endpoint, [self = shared_from_this(), slot](std::error_code ec) {
        self->attempted(slot, ec);
      });
      if (next < endpoints.size()) {
        delay.expires_after(kAttemptDelay);
        delay.async_wait([self = shared_from_this(), serial = ++delay_serial](std::error_code ec) {
          if (!ec && !self->over && serial == self->delay_serial) self->launch();
        });
      }
      return;
    }
    if (in_flight == 0) end(last_error ? last_error : std::error_code(asio::error::host_not_found));
  }

  void attempted(std::size_t slot, std::error_code ec) {
    --in_flight;
    if (over) return;
    if (!ec) {
      winner.emplace(std::move(*attempts[slot]));
      end({});
      return;
    }
    last_error = ec;
    attempts[slot].reset();
    ++delay_serial;  // the next address goes now, not when the delay ends
    delay.cancel();
    launch();
  }

  // Closes every attempt still in flight and tells the waiting connection, on its executor.
  void end(std::error_code ec) {
    over = true;
    delay.cancel();
    attempts.clear();
    if (auto go = std::exchange(resume, nullptr)) go(ec);
  }

  asio::any_io_executor executor;
  std::vector<tcp::endpoint> endpoints;
  std::size_t next = 0;
  std::vector<std::unique_ptr<tcp::socket>> attempts;  // null once failed
  std::size_t in_flight = 0;
  asio::steady_timer delay;
  std::uint64_t delay_serial = 0;  // of the delay wait that may still start an attempt
  std::error_code last_error;
  std::optional<tcp::socket> winner;
  std::function<void(std::error_code)> resume;
  bool over = false;
};

AddressRace::~AddressRace() { abandon(); }

asio::awaitable<tcp::socket> AddressRace::run(std::vector<tcp::endpoint> endpoints) {
  auto state = std::make_shared<State>(co_await asio::this_coro::executor, interleaved(endpoints));
  state_ = state;
  auto initiate = [state](auto handler) {
    using Handler = decltype(handler);
    auto owned = std::make_shared<Handler>(std::move(handler));
    auto executor = asio::get_associated_executor(*owned, state->executor);
    state->resume = [owned, executor](std::error_code ec) {
      asio::post(executor, [owned, ec]() mutable { (*owned)(ec); });
    };
    state->launch();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(std::move(initiate),
                                                                                       asio::use_awaitable);
  state_.reset();
  co_return std::move(*state->winner);
}

void AddressRace::abandon() {
  if (auto state = std::move(state_); state && !state->over) state->end(asio::error::operation_aborted);
}

}  // namespace vantorel::llm::net
