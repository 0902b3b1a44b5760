#pragma once
// What every connection of a PostgreSQL store is opened with: the settings libpq itself derives
// from the connection string (URI or key=value form), the service file it names and the PG*
// environment variables, and a connect_timeout of 30 seconds where none of them sets one. libpq
// waits for ever without one, so a server that accepts connections and never answers would hold
// the constructor, or a reconnect, for good. Internal to the PostgreSQL library.

#include <optional>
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

// A number of a connection option (port, connect_timeout) as libpq reads it: decimal, white
// space around it and a sign allowed (" 5432", "+5432", "05432"), nothing else, within int.
// None for a text libpq refuses.
std::optional<int> libpq_integer(const std::string& text);

class ConnectOptions {
 public:
  // Throws CheckpointIoError (its text passed through `redact`) when `conn_str` does not parse, or
  // libpq refuses what it comes to (lists that do not match, a service that is not defined, a
  // port or connect_timeout that is not a number, wherever it was set).
  ConnectOptions(const std::string& conn_str, const Redactor& redact);
  ConnectOptions(const ConnectOptions&) = delete;
  ConnectOptions& operator=(const ConnectOptions&) = delete;

  // For PQconnectdbParams (expand_dbname 0): keywords and values, each list ended by nullptr.
  const char* const* keywords() const { return keyword_list_.data(); }
  const char* const* values() const { return value_list_.data(); }
  // The settings, in libpq's order, the added connect_timeout included.
  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }
  // The value of `keyword`, empty when it is not set.
  std::string value(std::string_view keyword) const;
  // Seconds one connection attempt may take, as libpq applies them (from the string, the service
  // file or the environment), else the default; 0 when they ask to wait without a bound.
  int connect_timeout_seconds() const;
  // The server as errors name it: host (or hostaddr) and port, each of a list, as libpq read
  // them; never a password, nor any piece of one.
  std::string server() const;
  // One host (or hostaddr) and port as errors name them.
  std::string server(std::string host, const std::string& port) const;

 private:
  Redactor redact_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::vector<const char*> keyword_list_;
  std::vector<const char*> value_list_;
};

}  // namespace vantorel::postgres
