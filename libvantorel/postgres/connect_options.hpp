#pragma once
// What every connection of a PostgreSQL store is opened with: the connection string's own
// settings (URI or key=value form), and a connect_timeout of 30 seconds where neither the
// string nor the environment (PGCONNECT_TIMEOUT) sets one. libpq waits for ever without one, so
// a server that accepts connections and never answers would hold the constructor, or a
// reconnect, for good. Internal to the PostgreSQL library.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "password_redactor.hpp"

namespace vantorel::postgres {

// libpq's messages end in a line break (and sometimes spaces); ours go on after them.
inline void trim_end(std::string& message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
}

inline constexpr int kDefaultConnectTimeoutSeconds = 30;

// The items of one of libpq's comma-separated lists (host, hostaddr, port).
std::vector<std::string> split_list(const std::string& text);

class ConnectOptions {
 public:
  // Throws CheckpointIoError (its text passed through `redact`) when `conn_str` does not parse.
  ConnectOptions(const std::string& conn_str, const Redactor& redact);
  ConnectOptions(const ConnectOptions&) = delete;
  ConnectOptions& operator=(const ConnectOptions&) = delete;

  // For PQconnectdbParams (expand_dbname 0): keywords and values, each list ended by nullptr.
  const char* const* keywords() const { return keyword_list_.data(); }
  const char* const* values() const { return value_list_.data(); }
  // The options set, in libpq's order, the added connect_timeout included.
  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }
  // The value of `keyword`, empty when it is not set.
  std::string value(std::string_view keyword) const;
  // Seconds one connection attempt may take, as libpq applies them: the string's, else the
  // environment's, else the default; 0 when the string asks to wait without a bound.
  int connect_timeout_seconds() const;
  // The server as errors name it: host (or hostaddr) and port, each of a list; never a password.
  std::string server() const;

 private:
  std::vector<std::pair<std::string, std::string>> settings_;
  std::vector<const char*> keyword_list_;
  std::vector<const char*> value_list_;
};

}  // namespace vantorel::postgres
