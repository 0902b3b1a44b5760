#pragma once
// Connections kept alive between requests, by the server they reach ("https://host:port"). The
// newest is handed out first, as it is the likeliest to be still open; one idle for longer than
// `max_age` (or than the server said it keeps it), or that `Connection::alive()` finds closed, is
// dropped instead. The owner calls
// drop_aged() at next_expiry(), so idle connections close on time, not only when the next
// request comes. Not thread-safe: the owner serialises access.

#include <algorithm>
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

  // `server_timeout`: how long the server keeps it idle, when it said. The connection goes a
  // little before, so that a request rarely meets the server's close on its way.
  void put(const std::string& server, Connection connection,
           std::optional<Clock::duration> server_timeout = std::nullopt) {
    Clock::duration keep = max_age_;
    if (server_timeout) {
      keep = std::min(keep, *server_timeout - std::min<Clock::duration>(std::chrono::seconds(1), *server_timeout / 2));
      if (keep <= Clock::duration::zero()) return;
    }
    auto& idle = servers_[server];
    drop_aged(idle);
    if (per_server_ && idle.size() >= per_server_) idle.pop_front();
    idle.emplace_back(Clock::now() + keep, std::move(connection));
  }

  // Closes every connection idle for longer than it may be kept.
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
      for (const auto& [due, connection] : idle) {
        if (!next || due < *next) next = due;
      }
    }
    return next;
  }

  void clear() { servers_.clear(); }

 private:
  // Each with when it comes of age, oldest first.
  using Parked = std::deque<std::pair<Clock::time_point, Connection>>;

  void drop_aged(Parked& idle) {
    const auto now = Clock::now();
    std::erase_if(idle, [now](const auto& parked) { return parked.first <= now; });
  }

  std::size_t per_server_;
  Clock::duration max_age_;
  std::map<std::string, Parked> servers_;
};

}  // namespace vantorel::llm
