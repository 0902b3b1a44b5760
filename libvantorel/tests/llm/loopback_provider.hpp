#pragma once
// A provider of the transport a parametrised test names ("libcurl", "native" or "websocket"),
// pointed at a loopback server of the test's. The 30 s timeout is a backstop: a test whose call
// should end some other way fails instead of hanging.

#include <memory>
#include <string>

#include "vantorel/llm/providers.hpp"

namespace vantorel::llm::test_support {

inline std::shared_ptr<Provider> loopback_provider(const std::string& transport, const std::string& url) {
  if (transport == "libcurl") {
    OpenAIProvider::Config c;
    c.base_url = url;
    c.allow_insecure_loopback = true;
    c.timeout_seconds = 30;
    return OpenAIProvider::create(c);
  }
  SchemaProvider::Config c;
  c.schema_path = "openai-responses";
  c.base_url_override = url;
  c.allow_insecure_loopback = true;
  c.timeout_seconds = 30;
  c.use_websocket = transport == "websocket";
  return SchemaProvider::create(c);
}

}  // namespace vantorel::llm::test_support
