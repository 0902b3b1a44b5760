#include "vantorel/llm/http_awaitable.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "hand_over.hpp"

namespace vantorel::llm {

asio::awaitable<HttpResponse> perform_awaitable(HttpClient& client, HttpRequest request,
                                                HttpClient::BodySink sink) {
  // The initiation takes what it needs by reference: the coroutine frame that holds it outlives
  // the suspension, while asio may copy and destroy the initiation object itself more than once.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, HttpResponse)>(
      [&client, &request, &sink](auto handler) {
        using Handler = decltype(handler);
        // Keeps the awaiting side's executor running until the answer is handed over.
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        // One owner for the handler, however the completion is copied: it is called once.
        auto pending = std::make_shared<std::optional<std::pair<Handler, decltype(guard)>>>(
            std::in_place, std::move(handler), std::move(guard));
        client.perform_async(std::move(request), std::move(sink),
                             [pending](std::exception_ptr error, HttpResponse response) {
                               auto [handler, guard] = std::move(**pending);
                               pending->reset();
                               hand_over(std::move(guard), [handler = std::move(handler), error = std::move(error),
                                                            response = std::move(response)]() mutable {
                                 std::move(handler)(std::move(error), std::move(response));
                               });
                             });
      },
      asio::use_awaitable);
}

}  // namespace vantorel::llm
