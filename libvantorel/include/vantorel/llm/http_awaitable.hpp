#pragma once
// HttpClient::perform_async as an awaitable, for clients whose calls are coroutines: the request
// runs on the process's shared event loop with every other request in flight, so a call that
// waits for its answer holds no thread, and the awaiting coroutine resumes on its own executor.

#include <asio/awaitable.hpp>

#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

// The response, or the request's error as HttpClient::perform throws it. `client` must outlive
// the request.
asio::awaitable<HttpResponse> perform_awaitable(HttpClient& client, HttpRequest request,
                                                HttpClient::BodySink sink = {});

}  // namespace vantorel::llm
