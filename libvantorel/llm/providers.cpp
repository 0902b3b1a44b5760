#include "vantorel/llm/providers.hpp"

#include "chat_endpoint.hpp"

namespace vantorel::llm {

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
  return std::make_unique<OpenAIProvider>(config);
}

OpenAIProvider::OpenAIProvider(const Config& config)
    : endpoint_(std::make_shared<ChatEndpoint>(endpoint_config(config), nullptr)) {}

OpenAIProvider::~OpenAIProvider() = default;

ChatCompletion OpenAIProvider::complete(const CompletionParams& params) {
  return endpoint_->complete(params, nullptr);
}

asio::awaitable<ChatCompletion> OpenAIProvider::complete_async(const CompletionParams& params) {
  return endpoint_->complete_async(params, {}, false);
}

ChatCompletion OpenAIProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  return endpoint_->complete(params, &on_chunk);
}

asio::awaitable<ChatCompletion> OpenAIProvider::complete_stream_async(const CompletionParams& params,
                                                                      const ChunkCallback& on_chunk) {
  return endpoint_->complete_async(params, on_chunk, true);
}

std::string OpenAIProvider::get_name() const { return "openai"; }

std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
  return std::make_unique<SchemaProvider>(config);
}

SchemaProvider::SchemaProvider(const Config& config)
    : endpoint_(std::make_shared<ChatEndpoint>(endpoint_config(config), config.http_client)) {}

SchemaProvider::~SchemaProvider() = default;

ChatCompletion SchemaProvider::complete(const CompletionParams& params) {
  return endpoint_->complete(params, nullptr);
}

asio::awaitable<ChatCompletion> SchemaProvider::complete_async(const CompletionParams& params) {
  return endpoint_->complete_async(params, {}, false);
}

ChatCompletion SchemaProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  return endpoint_->complete(params, &on_chunk);
}

asio::awaitable<ChatCompletion> SchemaProvider::complete_stream_async(const CompletionParams& params,
                                                                      const ChunkCallback& on_chunk) {
  return endpoint_->complete_async(params, on_chunk, true);
}

std::string SchemaProvider::get_name() const { return endpoint_->config().schema.name; }

}  // namespace vantorel::llm
