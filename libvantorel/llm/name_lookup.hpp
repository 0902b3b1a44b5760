#pragma once
// One host name lookup of the engine's own client, awaited by one connection and run on the
// process's lookup threads (no thread per client). A lookup can be abandoned: the awaiting
// connection goes on at once, and the lookup thread drops the answer when it comes. Used on the
// connection's thread only.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vantorel::llm::net {

class NameLookup {
 public:
  using Endpoints = std::vector<asio::ip::tcp::endpoint>;

  // The addresses of `host` (an IP literal needs no lookup). Throws std::system_error when the
  // name does not resolve, or asio::error::operation_aborted when abandoned first.
  asio::awaitable<Endpoints> run(std::string host, std::string port);
  // Ends the lookup in progress, if any, with operation_aborted.
  void abandon();

 private:
  struct Pending;
  std::shared_ptr<Pending> pending_;
};

}  // namespace vantorel::llm::net
