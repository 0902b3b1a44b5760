#include "address_race.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vantorel::llm::net {

using asio::ip::tcp;

namespace {

// The addresses of the family `first_v6` says first, then the families in turn (RFC 8305,
// section 4), each in the order the lookup gave.
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& endpoints, bool first_v6) {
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

// The first address's family first.
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& endpoints) {
  return endpoints.empty() ? endpoints : interleaved(endpoints, endpoints.front().address().is_v6());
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
      last_start = std::chrono::steady_clock::now();
      if (next < endpoints.size()) wait_delay(kAttemptDelay);
      return;
    }
    if (in_flight == 0 && !more_coming) {
      end(last_error ? last_error : std::error_code(asio::error::host_not_found));
    }
  }

  // Starts the next attempt once `delay` has passed, unless an attempt's failure starts it first.
  void wait_delay(std::chrono::steady_clock::duration wait) {
    delay_pending = true;
    delay.expires_after(wait);
    delay.async_wait([self = shared_from_this(), serial = ++delay_serial](std::error_code ec) {
      if (ec || self->over || serial != self->delay_serial) return;
      self->delay_pending = false;
      self->launch();
    });
  }

  // The late family's addresses go in turn with the addresses not yet tried, first: that family
  // has had no attempt yet.
  void join(std::vector<tcp::endpoint> late) {
    if (over) return;
    more_coming = false;
    if (!late.empty()) {
      std::vector<tcp::endpoint> rest(endpoints.begin() + static_cast<std::ptrdiff_t>(next), endpoints.end());
      rest.insert(rest.begin(), late.begin(), late.end());
      rest = interleaved(rest, late.front().address().is_v6());
      endpoints.resize(next);
      endpoints.insert(endpoints.end(), rest.begin(), rest.end());
    }
    if (in_flight == 0) {
      launch();
    } else if (!delay_pending && next < endpoints.size()) {
      const auto since = std::chrono::steady_clock::now() - last_start;
      wait_delay(since >= kAttemptDelay ? std::chrono::steady_clock::duration::zero() : kAttemptDelay - since);
    }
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
    delay_pending = false;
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
  bool more_coming = false;  // addresses of a late family may still join
  bool delay_pending = false;
  std::chrono::steady_clock::time_point last_start;
};

AddressRace::~AddressRace() { abandon(); }

asio::awaitable<tcp::socket> AddressRace::run(std::vector<tcp::endpoint> endpoints, bool more_coming) {
  auto state = std::make_shared<State>(co_await asio::this_coro::executor, interleaved(endpoints));
  state->more_coming = more_coming;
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

void AddressRace::join(std::vector<tcp::endpoint> late) {
  if (state_) state_->join(std::move(late));
}

void AddressRace::abandon() {
  if (auto state = std::move(state_); state && !state->over) state->end(asio::error::operation_aborted);
}

}  // namespace vantorel::llm::net
