/*
 * Exposes three ready-made LLM providers to Python, each built by a factory that fills a config
 * record and hands back a provider held by shared_ptr. RateLimitedProvider wraps another Provider
 * and keeps that provider's Python object alive. OpenAIProvider and SchemaProvider copy their
 * keyword arguments into a Config and convert an optional provider_routing object to JSON. Every
 * construction goes through shared_or_fail, whose deleter releases the GIL while a Python thread
 * destroys the provider. Each class names Provider as its base, so Provider must be registered
 * before these.
 */
#include "llm/builtin_providers.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include "convert/json.hpp"
#include "engine/engine_gil.hpp"
#include "vantorel/llm/providers.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::llm::OpenAIProvider;
using vantorel::llm::RateLimitedProvider;
using vantorel::llm::SchemaProvider;

// Class docstring shown by Python's help; the keyword names it mentions match the constructor
// arguments below.
constexpr const char* kRateLimitedDoc = R"doc(Wrap a provider so a 429 backs off and retries THE CALL — not the whole graph.

Example::

    provider = vt.RateLimitedProvider(
        vt.OpenAIProvider(api_key=os.environ["OPENAI_API_KEY"]),
        max_retries=5,
    )
    engine = vt.GraphEngine.compile(graph, vt.NodeContext(provider=provider))

Retrying at the graph level re-runs every node that already succeeded; this wrapper retries
only the one HTTP request that failed.

Waiting rule: it honours the upstream's Retry-After when one is sent, falls back to
``default_wait_seconds`` when not, caps any single sleep at ``max_wait_seconds``, and gives up
once ``max_total_wait_seconds`` of sleeping has accumulated (0 means no total cap).)doc";

constexpr const char* kRateLimitedInitDoc =
    "Wrap ``provider``. The defaults mirror the engine's rate-limit configuration record.";

constexpr const char* kOpenAIDoc =
    "OpenAI-compatible HTTP provider. Works with OpenAI, Groq, Together, vLLM, Ollama — anything "
    "serving the /v1/chat/completions shape.";

constexpr const char* kSchemaDoc =
    "Schema-driven multi-vendor provider. Built-in schemas: \"openai\", \"openai-responses\", "
    "\"claude\", \"gemini\". Pass a file path to use a custom schema.";

// The factories hand back sole ownership; the Python object holds it shared. A provider joins its
// event loop's thread when it goes, and one of them may be waiting for the GIL to let go of a Python
// callback, so the GIL is released while the last share is dropped by a Python thread.
template <typename T>
std::shared_ptr<T> shared_or_fail(std::unique_ptr<T> made) {
  // A null factory result becomes a TypeError carrying pybind11's own factory message, as py::init
  // would raise for a null return.
  if (!made) throw py::type_error("pybind11::init(): factory function returned nullptr");
  // The raw pointer moves into a shared_ptr whose deleter takes it back into a unique_ptr, so the
  // provider is freed on every path out of the deleter.
  return std::shared_ptr<T>(made.release(), [](T* provider) {
    std::unique_ptr<T> owned(provider);
    // The GIL is released only when the calling thread holds it and python_usable() allows it;
    // otherwise, as when the last share drops on a thread without the GIL, the provider is
    // destroyed directly.
    if (PyGILState_Check() != 0 && python_usable()) {
      // Stays released across the reset, so a provider thread waiting for the GIL inside a Python
      // callback can finish and be joined.
      ReleasedGil released;
      owned.reset();
    }
  });
}

// Defaults: 3 retries, a 30 s fallback wait, a 120 s cap per sleep and 0 for the total cap.
void register_rate_limited(py::module_& m) {
  py::class_<RateLimitedProvider, Provider, std::shared_ptr<RateLimitedProvider>>(m, "RateLimitedProvider",
                                                                                  kRateLimitedDoc)
      .def(py::init([](std::shared_ptr<Provider> provider, std::int32_t max_retries,
                       std::int32_t default_wait_seconds, std::int32_t max_wait_seconds,
                       std::int32_t max_total_wait_seconds) {
             // Python None arrives as an empty shared_ptr, so it is caught here with a TypeError
             // naming the problem.
             if (!provider) {
               throw py::type_error("RateLimitedProvider needs a provider to wrap, got None");
             }
             // Designated initializers map each keyword to the Config field of the same name.
             return shared_or_fail(RateLimitedProvider::create(
                 std::move(provider), RateLimitedProvider::Config{
                                    .max_retries = max_retries,
                                    .default_wait_seconds = default_wait_seconds,
                                    .max_wait_seconds = max_wait_seconds,
                                    .max_total_wait_seconds = max_total_wait_seconds}));
           }),
           // The wrapper keeps a Python-written provider alive: the engine's share does not.
           py::keep_alive<1, 2>(), py::arg("provider"), py::arg("max_retries") = 3,
           py::arg("default_wait_seconds") = 30, py::arg("max_wait_seconds") = 120,
           py::arg("max_total_wait_seconds") = 0, kRateLimitedInitDoc);
}

void register_openai(py::module_& m) {
  // The stream limits default to 65536 bytes per line (64 KiB) and 16777216 bytes per response (16
  // MiB).
  py::class_<OpenAIProvider, Provider, std::shared_ptr<OpenAIProvider>>(m, "OpenAIProvider", kOpenAIDoc)
      .def(py::init([](std::string api_key, std::string base_url, std::string default_model,
                       std::int32_t timeout_seconds, py::object provider_routing, bool allow_insecure_loopback,
                       std::uint64_t max_stream_line_bytes, std::uint64_t max_stream_response_bytes,
                       std::size_t max_concurrent_requests) {
             // Starts from the Config defaults and sets every field from the keywords, so the
             // Python defaults below are the values in effect.
             OpenAIProvider::Config config;
             config.api_key = std::move(api_key);
             config.base_url = std::move(base_url);
             config.default_model = std::move(default_model);
             config.timeout_seconds = timeout_seconds;
             // None leaves provider_routing at its Config default; any other object goes through
             // python_to_json and must be convertible to JSON.
             if (!provider_routing.is_none()) config.provider_routing = python_to_json(provider_routing);
             config.allow_insecure_loopback = allow_insecure_loopback;
             config.max_stream_line_bytes = max_stream_line_bytes;
             config.max_stream_response_bytes = max_stream_response_bytes;
             config.max_concurrent_requests = max_concurrent_requests;
             // The config is passed whole to the engine's factory; a null result raises TypeError
             // through shared_or_fail.
             return shared_or_fail(OpenAIProvider::create(config));
           }),
           py::arg("api_key") = "", py::arg("base_url") = std::string(llm::kOpenAIBaseUrl),
           py::arg("default_model") = "gpt-4o-mini", py::arg("timeout_seconds") = 60,
           py::arg("provider_routing") = py::none(), py::arg("allow_insecure_loopback") = false,
           py::arg("max_stream_line_bytes") = std::uint64_t{65536},
           py::arg("max_stream_response_bytes") = std::uint64_t{16777216},
           py::arg("max_concurrent_requests") = llm::kDefaultMaxConcurrentRequests);
}

void register_schema(py::module_& m) {
  // Same pattern as OpenAIProvider, with schema_path required. The WebSocket limits default to
  // 65536 bytes for the handshake and 16777216 bytes per frame and per message.
  py::class_<SchemaProvider, Provider, std::shared_ptr<SchemaProvider>>(m, "SchemaProvider", kSchemaDoc)
      .def(py::init([](std::string schema_path, std::string api_key, std::string default_model,
                       std::int32_t timeout_seconds, std::string base_url_override, bool use_websocket,
                       bool prefer_libcurl, py::object provider_routing, std::string auth_header_override,
                       std::string auth_prefix_override, bool allow_insecure_loopback,
                       std::uint64_t max_stream_line_bytes, std::uint64_t max_stream_response_bytes,
                       std::uint64_t ws_max_handshake_bytes, std::uint64_t ws_max_frame_payload_bytes,
                       std::uint64_t ws_max_message_payload_bytes, std::size_t max_concurrent_requests) {
             // Every keyword is copied onto a default Config, so only the Python defaults decide
             // what an omitted argument means.
             SchemaProvider::Config config;
             config.schema_path = std::move(schema_path);
             config.api_key = std::move(api_key);
             config.default_model = std::move(default_model);
             config.timeout_seconds = timeout_seconds;
             config.base_url_override = std::move(base_url_override);
             config.auth_header_override = std::move(auth_header_override);
             config.auth_prefix_override = std::move(auth_prefix_override);
             config.use_websocket = use_websocket;
             // As in OpenAIProvider, routing is set only when it is not None, and otherwise keeps
             // the Config default.
             if (!provider_routing.is_none()) config.provider_routing = python_to_json(provider_routing);
             config.prefer_libcurl = prefer_libcurl;
             config.allow_insecure_loopback = allow_insecure_loopback;
             config.max_stream_line_bytes = max_stream_line_bytes;
             config.max_stream_response_bytes = max_stream_response_bytes;
             config.ws_max_handshake_bytes = ws_max_handshake_bytes;
             config.ws_max_frame_payload_bytes = ws_max_frame_payload_bytes;
             config.ws_max_message_payload_bytes = ws_max_message_payload_bytes;
             config.max_concurrent_requests = max_concurrent_requests;
             // Construction failures inside the engine's factory propagate as C++ exceptions
             // before any shared ownership exists.
             return shared_or_fail(SchemaProvider::create(config));
           }),
           py::arg("schema_path"), py::arg("api_key") = "", py::arg("default_model") = "gpt-4o-mini",
           py::arg("timeout_seconds") = 60, py::arg("base_url_override") = "", py::arg("use_websocket") = false,
           py::arg("prefer_libcurl") = false, py::arg("provider_routing") = py::none(),
           py::arg("auth_header_override") = "", py::arg("auth_prefix_override") = "",
           py::arg("allow_insecure_loopback") = false, py::arg("max_stream_line_bytes") = std::uint64_t{65536},
           py::arg("max_stream_response_bytes") = std::uint64_t{16777216},
           py::arg("ws_max_handshake_bytes") = std::uint64_t{65536},
           py::arg("ws_max_frame_payload_bytes") = std::uint64_t{16777216},
           py::arg("ws_max_message_payload_bytes") = std::uint64_t{16777216},
           py::arg("max_concurrent_requests") = llm::kDefaultMaxConcurrentRequests);
}

}  // namespace

// Each class lists Provider as its base, so register_provider must have run before this call.
void register_builtin_providers(py::module_& m) {
  register_rate_limited(m);
  register_openai(m);
  register_schema(m);
}

}  // namespace vantorel::pybind
