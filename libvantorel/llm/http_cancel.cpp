/*
 * Lets a cancel token stop a request: the request polls the token, and can register a wake that
 * runs on cancellation, getting back a function that drops that registration.
 */
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

void cancel_with(HttpRequest& request, std::shared_ptr<graph::CancelToken> token) {
  // Without a token, the request is left as it was.
  if (!token) return;
  request.cancelled = [token] { return token->is_cancelled(); };
  request.on_wake = [token](std::function<void()> wake) -> std::function<void()> {
    auto registration = std::make_shared<graph::CancelToken::Registration>(token->on_cancel(std::move(wake)));
    return [registration]() mutable { registration.reset(); };
  };
}

}  // namespace vantorel::llm
