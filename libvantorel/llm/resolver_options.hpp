#pragma once
// How long a name lookup waits for the name servers, as glibc's resolver decides it: resolv.conf's
// `options timeout:N attempts:N`, then the RES_OPTIONS environment variable, which overrides it.

#include <chrono>
#include <string>
#include <string_view>

namespace vantorel::llm::net {

struct ResolverOptions {
  std::chrono::seconds timeout{5};  // per question sent to one name server
  int attempts = 2;                 // rounds over the name servers
};

// `options` with the words of one options line (or RES_OPTIONS) applied; glibc's bounds hold.
ResolverOptions apply_resolver_options(ResolverOptions options, std::string_view words);

// The system's: /etc/resolv.conf's options lines in order, then RES_OPTIONS.
ResolverOptions system_resolver_options(const std::string& resolv_conf = "/etc/resolv.conf");

}  // namespace vantorel::llm::net
