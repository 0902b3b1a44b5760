#include "vantorel/core/coroutine_warnings.hpp"

#include "mcp/session.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "vantorel/core/per_process.hpp"
#include "vantorel/llm/json_rpc_id.hpp"

namespace vantorel::mcp {

namespace {
constexpr const char* kProtocolVersion = "2025-06-18";
}

std::string timeout_message(const std::string& what, std::chrono::milliseconds timeout, const std::string& hint) {
  return "MCP request timed out after " + std::to_string(timeout.count()) + " ms waiting for " + what + "; " +
         hint;
}

std::optional<json> answer_server_request(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end() || id == message.end() || id->is_null()) return std::nullopt;
  json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
  if (*method == "ping") {
    reply["result"] = json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

std::optional<json> cancel_notice(const json& id, const std::string& method) {
  if (method == "initialize") return std::nullopt;
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "the client stopped waiting for " + method}}}};
}

namespace {

// One request's wait on the caller's side: its reply, its deadline and a cancel race, and the
// first ends it; what comes later finds it ended. The timer is touched under the lock only, as
// the caller's executor may run on several threads, and goes when the wait ends: the thread that
// drops this object last may do so after the caller's io_context is gone.
class Wait : public std::enable_shared_from_this<Wait> {
 public:
  using Resume = std::function<void(std::exception_ptr, json)>;

  Wait(const asio::any_io_executor& executor, Resume resume)
      : timer_(std::in_place, executor), resume_(std::move(resume)) {}

  // Call once, after the request was started. `give_up` runs once if the deadline or the cancel
  // ends the wait, before the caller resumes.
  void arm(std::chrono::milliseconds timeout, const std::shared_ptr<CancelToken>& cancel,
           std::exception_ptr timed_out, std::exception_ptr cancelled,
           std::function<void()> give_up) {
    {
      std::lock_guard lock(mutex_);
      give_up_ = std::move(give_up);
      if (resume_ && timeout.count() > 0) {
        timer_->expires_after(timeout);
        timer_->async_wait([self = shared_from_this(), timed_out](std::error_code error) {
          if (!error) self->stop(timed_out);
        });
      }
    }
    if (!cancel) return;
    // Weak: the registration lives in this object, and must not keep it alive.
    CancelToken::Registration registration =
        cancel->on_cancel([weak = weak_from_this(), cancelled] {
          if (auto self = weak.lock()) self->stop(cancelled);
        });
    std::lock_guard lock(mutex_);
    if (resume_) registration_ = std::move(registration);
  }

  // The reply came: ends the wait unless it has ended.
  void end(std::exception_ptr error, json response) {
    if (Resume resume = take()) resume(std::move(error), std::move(response));
  }

 private:
  void stop(std::exception_ptr error) {
    Resume resume = take();
    if (!resume) return;
    if (give_up_) give_up_();
    resume(std::move(error), json());
  }

  Resume take() {
    // Dropped with no lock held: dropping it waits for a cancel callback running elsewhere,
    // which may be waiting for the lock.
    CancelToken::Registration registration;
    std::lock_guard lock(mutex_);
    Resume resume = std::move(resume_);
    resume_ = nullptr;
    if (resume) {
      registration = std::move(registration_);
      timer_.reset();
    }
    return resume;
  }

  std::mutex mutex_;
  std::optional<asio::steady_timer> timer_;  // guarded by mutex_
  Resume resume_;                           // empty once the wait ended; guarded by mutex_
  CancelToken::Registration registration_;  // guarded by mutex_
  std::function<void()> give_up_;           // set before the wait can end
};

}  // namespace

Session::Session(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout), made_in_(process_generation()) {}

Session::~Session() {
  if (made_in_ != process_generation()) {
    static_cast<void>(std::make_unique<std::shared_ptr<Transport>>(std::move(transport_)).release());
  }
}

void Session::check_process() const {
  if (made_in_ != process_generation()) {
    throw MCPError(
        "this MCP client was made before fork(); its server connection belongs to the parent "
        "process and does not cross fork, so make a new MCPClient in this process");
  }
}

asio::awaitable<json> Session::exchange(json message, std::shared_ptr<CancelToken> cancel) {
  const std::string method = message.value("method", std::string("a request"));
  const json id = message.value("id", json());
  const auto cancelled = [&] {
    return CancelledException("vantorel: run cancelled — while waiting for the MCP server to answer " + method);
  };
  if (cancel && cancel->is_cancelled()) throw cancelled();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The initiation takes what it needs by reference: the frame outlives the suspension, while
  // asio may copy and destroy the initiation object itself more than once.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, json)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        // One owner for the handler, however the resume function is copied: it is called once.
        auto pending = std::make_shared<std::optional<std::pair<Handler, decltype(guard)>>>(
            std::in_place, std::move(handler), std::move(guard));
        auto wait = std::make_shared<Wait>(executor, [pending](std::exception_ptr error, json response) {
          auto [handler, guard] = std::move(**pending);
          pending->reset();
          auto resume_on = guard.get_executor();
          asio::post(resume_on, [handler = std::move(handler), error = std::move(error),
                                 response = std::move(response), guard = std::move(guard)]() mutable {
            std::move(handler)(std::move(error), std::move(response));
          });
        });
        std::shared_ptr<Transport> transport = transport_;
        transport->start(message, timeout_, executor,
                        [wait](std::exception_ptr error, json response) { wait->end(error, std::move(response)); });
        std::function<void()> give_up;
        if (!id.is_null()) {
          // The transport tells the server, if the request went out, as the MCP specification
          // asks: the server may stop the work. Weak: the transport may hold this wait, as a
          // pending request's reply.
          give_up = [weak = std::weak_ptr<Transport>(transport), id, method] {
            if (auto transport = weak.lock()) transport->abandon(id, method);
          };
        }
        wait->arm(
            timeout_, cancel,
            std::make_exception_ptr(MCPError(transport->timeout_text(method, timeout_))),
            std::make_exception_ptr(cancelled()), std::move(give_up));
      },
      asio::use_awaitable);
}

asio::awaitable<json> Session::call(std::string method, json params, std::shared_ptr<CancelToken> cancel) {
  check_process();
  json message = {{"jsonrpc", "2.0"}, {"id", llm::json_rpc_id()}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  json response = co_await exchange(std::move(message), std::move(cancel));
  if (auto error = response.find("error"); error != response.end()) {
    std::string text = "MCP server answered " + method + " with an error";
    if (error->is_object()) {
      if (auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
        text += " " + std::to_string(code->get<long long>());
      }
      if (auto msg = error->find("message"); msg != error->end() && msg->is_string()) {
        text += ": " + msg->get<std::string>();
      }
    }
    throw MCPError(transport_->redact(std::move(text)));
  }
  auto result = response.find("result");
  if (result == response.end()) {
    throw MCPError("MCP server's answer to " + method + " has neither result nor error");
  }
  co_return *result;
}

asio::awaitable<void> Session::initialize(std::string client_name, std::shared_ptr<CancelToken> cancel) {
  check_process();
  for (bool mine = false; !mine;) {
    {
      std::lock_guard lock(init_mutex_);
      if (init_result_) co_return;
      mine = !initializing_;
      initializing_ = true;
    }
    if (mine) break;
    // Another call is making the handshake; its end is this call's too (or this call's turn).
    if (cancel && cancel->is_cancelled()) {
      throw CancelledException("vantorel: run cancelled — while waiting for the MCP handshake");
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::exception_ptr failure;
  try {
    // Named before each co_await: GCC 12 cannot keep string literals of a co_await expression.
    std::string method = "initialize";
    json params = {{"protocolVersion", kProtocolVersion},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", client_name}, {"version", "0.1.0"}}}};
    InitializeResult result = parse_initialize_result(co_await call(std::move(method), std::move(params), cancel));
    transport_->set_protocol_version(result.protocol_version);
    json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    co_await exchange(std::move(initialized), cancel);
    std::lock_guard lock(init_mutex_);
    init_result_ = std::move(result);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(init_mutex_);
    initializing_ = false;
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Session::ensure_initialized(std::shared_ptr<CancelToken> cancel) {
  std::string name = "vantorel";
  if (!is_initialized()) co_await initialize(std::move(name), std::move(cancel));
}

bool Session::is_initialized() const {
  check_process();
  std::lock_guard lock(init_mutex_);
  return init_result_.has_value();
}

InitializeResult Session::initialize_result() const {
  check_process();
  std::lock_guard lock(init_mutex_);
  if (!init_result_) {
    throw MCPError("the MCP client is not initialized yet: call initialize() first");
  }
  return *init_result_;
}

}  // namespace vantorel::mcp
