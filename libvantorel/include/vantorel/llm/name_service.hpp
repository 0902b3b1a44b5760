#pragma once
// Where the engine's own HTTP client sends its name queries. By default that is the system's
// resolver configuration (resolv.conf); a test points it at a name server of its own. The hosts
// file is read first either way, as the system's configuration says.

#include <string>

namespace vantorel::llm {

// `servers`: "host:port" entries, comma-separated (IPv6 hosts in brackets); empty restores the
// system's. Lookups that start afterwards use it. Thread-safe. Throws std::invalid_argument for
// a list c-ares cannot read.
void use_name_servers(const std::string& servers);

}  // namespace vantorel::llm
