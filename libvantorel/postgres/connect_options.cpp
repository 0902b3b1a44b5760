#include "connect_options.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "vantorel/checkpoint/checkpoint_codec.hpp"

namespace vantorel::postgres {

namespace {

constexpr std::string_view kConnectTimeout = "connect_timeout";

}  // namespace

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

ConnectOptions::ConnectOptions(const std::string& conn_str, const Redactor& redact) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(conn_str.c_str(), &error), &PQconninfoFree);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    if (error != nullptr) PQfreemem(error);
    trim_end(message);
    throw graph::CheckpointIoError("vantorel: PostgresCheckpointStore cannot read its connection string: " +
                                   redact(message) +
                                   "; write it as a postgresql:// URI or as key=value pairs");
  }
  bool timeout_set = false;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    settings_.emplace_back(option->keyword, option->val);
    timeout_set = timeout_set || option->keyword == kConnectTimeout;
  }
  const char* from_environment = std::getenv("PGCONNECT_TIMEOUT");
  if (!timeout_set && (from_environment == nullptr || *from_environment == '\0')) {
    settings_.emplace_back(kConnectTimeout, std::to_string(kDefaultConnectTimeoutSeconds));
  }
  for (const auto& [keyword, value] : settings_) {
    keyword_list_.push_back(keyword.c_str());
    value_list_.push_back(value.c_str());
  }
  keyword_list_.push_back(nullptr);
  value_list_.push_back(nullptr);
}

std::string ConnectOptions::value(std::string_view keyword) const {
  for (const auto& [name, value] : settings_) {
    if (name == keyword) return value;
  }
  return {};
}

int ConnectOptions::connect_timeout_seconds() const {
  std::string text = value(kConnectTimeout);
  if (text.empty()) {
    const char* from_environment = std::getenv("PGCONNECT_TIMEOUT");
    text = from_environment != nullptr ? from_environment : "";
  }
  if (text.empty()) return kDefaultConnectTimeoutSeconds;
  const long seconds = std::strtol(text.c_str(), nullptr, 10);
  if (seconds <= 0) return 0;
  // libpq's own floor.
  return seconds < 2 ? 2 : static_cast<int>(std::min<long>(seconds, 24L * 3600));
}

std::string ConnectOptions::server() const {
  std::string hosts = value("host");
  if (hosts.empty()) hosts = value("hostaddr");
  if (hosts.empty()) return "the default server";
  const std::vector<std::string> host_list = split_list(hosts);
  const std::string ports = value("port");
  const std::vector<std::string> port_list = ports.empty() ? std::vector<std::string>{} : split_list(ports);
  std::string out;
  for (std::size_t i = 0; i < host_list.size(); ++i) {
    if (i != 0) out += ", ";
    const std::string& host = host_list[i];
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // One port serves every host; a list gives each its own.
    const std::string port = port_list.size() == 1 ? port_list[0] : i < port_list.size() ? port_list[i] : "";
    if (!port.empty()) out += ":" + port;
  }
  return out;
}

}  // namespace vantorel::postgres
