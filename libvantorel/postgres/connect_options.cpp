#include "connect_options.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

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

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;
using OptionList = std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)>;

// Stands in for the string's gssencmode in the probe below: libpq refuses it once it has filled
// in every other setting, before it connects.
constexpr std::string_view kProbeKeyword = "gssencmode";
constexpr const char* kProbeValue = "vantorel-resolving-settings";

Settings set_options(const PQconninfoOption* options) {
  Settings out;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) out.emplace_back(option->keyword, option->val);
  }
  return out;
}

const std::string* find_setting(const Settings& settings, std::string_view keyword) {
  for (const auto& [name, value] : settings) {
    if (name == keyword) return &value;
  }
  return nullptr;
}

// The settings libpq would connect with for `given` (the string's own): its service file, the
// PG* environment variables and its defaults filled in, in libpq's order of precedence, and its
// checks of them made (lists of hosts, addresses and ports that do not match, a service that is
// not defined). libpq is asked rather than imitated: a connection object is made from `given`
// with one setting it refuses, which stops it before any lookup or connect, and its settings are
// read back. That one setting, and the service that may set it, are passed on as given, for
// libpq to fill in again when it connects.
// The string goes to libpq whole, as psql hands it over (expanded from dbname), so that libpq
// keeps a setting written empty (connect_timeout='') as psql's libpq does; the probe setting
// after it overrides the string's own.
Settings effective(const std::string& conn_str, const Settings& given, const Redactor& redact) {
  const char* keywords[] = {"dbname", kProbeKeyword.data(), nullptr};
  const char* values[] = {conn_str.c_str(), kProbeValue, nullptr};
  std::unique_ptr<PGconn, void (*)(PGconn*)> probe(PQconnectStartParams(keywords, values, 1), &PQfinish);
  if (probe == nullptr) throw graph::CheckpointIoError("vantorel: PostgreSQL: out of memory");
  std::string message = PQerrorMessage(probe.get());
  if (PQstatus(probe.get()) != CONNECTION_BAD) return given;  // a libpq that takes any gssencmode
  if (message.find(kProbeValue) == std::string::npos) {
    trim_end(message);
    throw graph::CheckpointIoError("vantorel: PostgresCheckpointStore cannot use its connection string: " +
                                   redact(message) +
                                   "; check the connection string, the service file it names and the "
                                   "PG* environment variables");
  }
  OptionList read_back(PQconninfo(probe.get()), &PQconninfoFree);
  if (read_back == nullptr) throw graph::CheckpointIoError("vantorel: PostgreSQL: out of memory");
  Settings out;
  for (auto& [keyword, value] : set_options(read_back.get())) {
    if (keyword != kProbeKeyword) out.emplace_back(std::move(keyword), std::move(value));
  }
  for (std::string_view keyword : {kProbeKeyword, std::string_view("service")}) {
    const std::string* value = find_setting(given, keyword);
    if (value != nullptr && find_setting(out, keyword) == nullptr) out.emplace_back(keyword, *value);
  }
  return out;
}

graph::CheckpointIoError invalid_integer(const std::string& text, std::string_view keyword, const Redactor& redact) {
  return graph::CheckpointIoError(redact("vantorel: PostgresCheckpointStore cannot use its connection string: "
                                         "invalid integer value \"" + text + "\" for connection option \"" +
                                         std::string(keyword) + "\"") +
                                  "; check the connection string, the service file it names and the PG* "
                                  "environment variables");
}

}  // namespace

std::optional<int> libpq_integer(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(start, &end, 10);  // skips leading white space, takes a sign
  if (end == start || errno != 0 || number != static_cast<int>(number)) return std::nullopt;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return std::nullopt;
  return static_cast<int>(number);
}

ConnectOptions::ConnectOptions(const std::string& conn_str, const Redactor& redact) : redact_(redact) {
  char* error = nullptr;
  OptionList options(PQconninfoParse(conn_str.c_str(), &error), &PQconninfoFree);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    if (error != nullptr) PQfreemem(error);
    trim_end(message);
    throw graph::CheckpointIoError("vantorel: PostgresCheckpointStore cannot read its connection string: " +
                                   redact(message) +
                                   "; write it as a postgresql:// URI or as key=value pairs");
  }
  settings_ = effective(conn_str, set_options(options.get()), redact);
  // libpq reads these numbers only once it connects (the connect_timeout only in its blocking
  // connect, which the store does not use): they are judged here by its rule, so that a value
  // psql refuses is refused before any lookup or connect, never read as another.
  if (const std::string* timeout = find_setting(settings_, kConnectTimeout)) {
    if (!libpq_integer(*timeout)) throw invalid_integer(*timeout, kConnectTimeout, redact);
  }
  for (const std::string& port : split_list(value("port"))) {
    if (!port.empty() && !libpq_integer(port)) throw invalid_integer(port, "port", redact);
  }
  if (find_setting(settings_, kConnectTimeout) == nullptr) {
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
  // The constructor refused a value libpq would not read.
  const int seconds = libpq_integer(value(kConnectTimeout)).value_or(kDefaultConnectTimeoutSeconds);
  if (seconds <= 0) return 0;
  // libpq's own floor.
  return seconds < 2 ? 2 : std::min(seconds, 24 * 3600);
}

std::string ConnectOptions::server(std::string host, const std::string& port) const {
  if (host.empty()) {
    return port.empty() ? "the default server" : "the default server at port " + redact_.name(port);
  }
  host = redact_.name(std::move(host));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return port.empty() ? host : host + ":" + redact_.name(port);
}

std::string ConnectOptions::server() const {
  std::string hosts = value("host");
  if (hosts.empty()) hosts = value("hostaddr");
  const std::string ports = value("port");
  if (hosts.empty()) return server("", ports);
  const std::vector<std::string> host_list = split_list(hosts);
  const std::vector<std::string> port_list = ports.empty() ? std::vector<std::string>{} : split_list(ports);
  std::string out;
  for (std::size_t i = 0; i < host_list.size(); ++i) {
    if (i != 0) out += ", ";
    // One port serves every host; a list gives each its own.
    out += server(host_list[i], port_list.size() == 1 ? port_list[0] : i < port_list.size() ? port_list[i] : "");
  }
  return out;
}

}  // namespace vantorel::postgres
