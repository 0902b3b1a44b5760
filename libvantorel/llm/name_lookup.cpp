#include "name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include "process_loop.hpp"

namespace vantorel::llm::net {

using asio::ip::tcp;

// Shared by the awaiting connection and the lookup thread: whichever ends the wait first takes
// `resume`.
struct NameLookup::Pending {
  std::mutex mutex;
  std::function<void(std::error_code, Endpoints)> resume;  // guarded by mutex

  void finish(std::error_code ec, Endpoints found) {
    std::function<void(std::error_code, Endpoints)> go;
    {
      std::lock_guard lock(mutex);
      go.swap(resume);
    }
    if (go) go(ec, std::move(found));
  }
};

namespace {

std::error_code lookup_error(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_MEMORY:
      return asio::error::no_memory;
    default:
      return asio::error::no_recovery;
  }
}

NameLookup::Endpoints look_up(const std::string& host, const std::string& port, std::error_code& ec) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  NameLookup::Endpoints endpoints;
  if (code != 0) {
    ec = lookup_error(code);
    return endpoints;
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    endpoint.resize(a->ai_addrlen);
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) ec = asio::error::host_not_found;
  return endpoints;
}

}  // namespace

asio::awaitable<NameLookup::Endpoints> NameLookup::run(std::string host, std::string port) {
  asio::error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (end != port.c_str() && *end == '\0' && number <= 65535) {
      co_return Endpoints{tcp::endpoint(literal, static_cast<unsigned short>(number))};
    }
  }
  auto pending = std::make_shared<Pending>();
  pending_ = pending;
  auto initiate = [pending, host = std::move(host), port = std::move(port)](auto handler) {
    using Handler = decltype(handler);
    auto work = std::make_shared<asio::executor_work_guard<asio::associated_executor_t<Handler>>>(
        asio::get_associated_executor(handler));
    auto owned = std::make_shared<Handler>(std::move(handler));
    {
      std::lock_guard lock(pending->mutex);
      pending->resume = [owned, work](std::error_code ec, Endpoints found) {
        asio::post(work->get_executor(), [owned, work, ec, found = std::move(found)]() mutable {
          (*owned)(ec, std::move(found));
        });
      };
    }
    run_lookup([pending, host, port] {
      std::error_code ec;
      Endpoints found = look_up(host, port, ec);
      pending->finish(ec, std::move(found));
    });
  };
  Endpoints found = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, Endpoints)>(
      std::move(initiate), asio::use_awaitable);
  pending_.reset();
  co_return found;
}

void NameLookup::abandon() {
  if (auto pending = std::move(pending_)) pending->finish(asio::error::operation_aborted, {});
}

}  // namespace vantorel::llm::net
