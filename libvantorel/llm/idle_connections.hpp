#pragma once
// Connections kept alive between requests, by the server they reach ("https://host:port"). The
// newest is handed out first, as it is the likeliest to be still open; one idle for longer than
// `max_age`, or that `Connection::alive()` finds closed, is dropped instead. The owner calls
// drop_aged() at next_expiry(), so idle connections close on time, not only when the next
// request comes. Not thread-safe: the owner serialises access.

#include <chrono>
#include <cstddef>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vantorel::llm {

template <class Connection>
class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_server`: at most this many are kept for one server (0: no limit), the oldest going first.
  IdleConnections(std::size_t per_server, Clock::duration max_age)
      : per_server_(per_server), max_age_(max_age) {}

  std::optional<Connection> take(const std::string& server) {
    auto it = servers_.find(server);
    if (it == servers_.end()) return std::nullopt;
    auto& idle = it->second;
    drop_aged(idle);
    std::optional<Connection> found;
    while (!found && !idle.empty()) {
      if (idle.back().second.alive()) found = std::move(idle.back().second);
      idle.pop_back();
    }
    if (idle.empty()) servers_.erase(it);
    return found;
  }

  void put(const std::string& server, Connection connection) {
    auto& idle = servers_[server];
    drop_aged(idle);
    if (per_server_ && idle.size() >= per_server_) idle.pop_front();
    idle.emplace_back(Clock::now(), std::move(connection));
  }

  // Closes every connection idle for longer than `max_age`.
  void drop_aged() {
    for (auto it = servers_.begin(); it != servers_.end();) {
      drop_aged(it->second);
      it = it->second.empty() ? servers_.erase(it) : std::next(it);
    }
  }

  // When the oldest connection kept comes of age; none when nothing is kept.
  std::optional<Clock::time_point> next_expiry() const {
    std::optional<Clock::time_point> next;
    for (const auto& [server, idle] : servers_) {
      const Clock::time_point due = idle.front().first + max_age_;
      if (!next || due < *next) next = due;
    }
    return next;
  }

  void clear() { servers_.clear(); }

 private:
  using Parked = std::deque<std::pair<Clock::time_point, Connection>>;

  void drop_aged(Parked& idle) {
    const auto oldest = Clock::now() - max_age_;
    while (!idle.empty() && idle.front().first <= oldest) idle.pop_front();
  }

  std::size_t per_server_;
  Clock::duration max_age_;
  std::map<std::string, Parked> servers_;
};

}  // namespace vantorel::llm
