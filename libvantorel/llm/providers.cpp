/*
 * Adapts ChatEndpoint to the Provider interface. Each call on an EndpointProvider forwards to the
 * endpoint it holds, in both the blocking and the coroutine form. OpenAIProvider and
 * SchemaProvider differ only in how they build that endpoint and in the name they report:
 * SchemaProvider hands its config's http_client to the endpoint, while OpenAIProvider passes
 * nullptr.
 */
#include "vantorel/llm/providers.hpp"

#include "chat_endpoint.hpp"

namespace vantorel::llm {

EndpointProvider::EndpointProvider(std::shared_ptr<ChatEndpoint> endpoint)
    : endpoint_(std::move(endpoint)) {}

EndpointProvider::~EndpointProvider() = default;

ChatCompletion EndpointProvider::complete(const CompletionParams& params) {
  // A null callback pointer asks the endpoint for a non-streamed completion; complete_stream
  // passes the callback's address instead.
  return endpoint_->complete(params, nullptr);
}

asio::awaitable<ChatCompletion> EndpointProvider::complete_async(const CompletionParams& params) {
  // The last argument is false here and true in complete_stream_async, and that flag alone marks
  // the streamed form.
  return endpoint_->complete_async(params, {}, false);
}

ChatCompletion EndpointProvider::complete_stream(const CompletionParams& params,
                                                 const ChunkCallback& on_chunk) {
  return endpoint_->complete(params, &on_chunk);
}

asio::awaitable<ChatCompletion> EndpointProvider::complete_stream_async(
    const CompletionParams& params, const ChunkCallback& on_chunk) {
  return endpoint_->complete_async(params, on_chunk, true);
}

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
  return std::make_unique<OpenAIProvider>(config);
}

OpenAIProvider::OpenAIProvider(const Config& config)
    : EndpointProvider(std::make_shared<ChatEndpoint>(endpoint_config(config), nullptr)) {}

OpenAIProvider::~OpenAIProvider() = default;

std::string OpenAIProvider::get_name() const { return "openai"; }

std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
  return std::make_unique<SchemaProvider>(config);
}

SchemaProvider::SchemaProvider(const Config& config)
    : EndpointProvider(
          std::make_shared<ChatEndpoint>(endpoint_config(config), config.http_client)) {}

SchemaProvider::~SchemaProvider() = default;

std::string SchemaProvider::get_name() const { return endpoint().config().schema.name; }

}  // namespace vantorel::llm
