// Provider with its Python adaptor PyProvider, and the opaque Tool class.

#include "convert/callable.hpp"

#include <asio/this_coro.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "convert/json.hpp"
#include "convert/returned_value.hpp"
#include "engine/engine_gil.hpp"
#include "engine/interruptible_wait.hpp"
#include "engine/lent_callback.hpp"
#include "llm/llm.hpp"
#include "llm/provider_text.hpp"
#include "llm/provider_threads.hpp"
#include "llm/reused_messages.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/model/provider.hpp"
#include "vantorel/model/tool.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::ChatCompletion;
using vantorel::ChatMessage;
using vantorel::ChatTool;
using vantorel::ChunkCallback;
using vantorel::CompletionParams;
using vantorel::Provider;

constexpr const char* kProviderDoc =
    "Abstract LLM provider.\n"
    "\n"
    "Subclass it and override ``complete(params: CompletionParams) -> ChatCompletion`` and\n"
    "``get_name() -> str`` to plug an LLM client library of your own choice into Vantorel\n"
    "graphs. To use Vantorel's built-in asynchronous HTTP path instead, construct a concrete\n"
    "built-in subclass directly, for example ``vantorel_engine.llm.OpenAIProvider``.\n"
    "\n"
    "``complete`` is a plain function, not ``async def``; a blocking client is fine there. Calls\n"
    "awaited by asynchronous runs or engine workers run on provider threads (at most\n"
    "``VANTOREL_PROVIDER_THREADS``, 1024 by default, started as needed), so they overlap while\n"
    "the client waits with the GIL released.";

constexpr const char* kToolDoc =
    "Abstract callable tool. Opaque to Python for now: only engine-side tools (for example\n"
    "vantorel::mcp::MCPTool) can populate NodeContext.tools.";

// Called with the GIL held while `error` is being handled. Turns the package's RateLimitError
// into the engine's, so the engine's retry logic sees the delay; anything else is rethrown.
[[noreturn]] void rethrow_translated(py::error_already_set& error) {
  py::object rate_limit_class;
  try {
    rate_limit_class = py::module_::import("vantorel_engine").attr("RateLimitError");
  } catch (py::error_already_set&) {
    throw error;
  }
  if (!error.matches(rate_limit_class)) throw error;
  const py::object value = error.value();
  std::string message = py::str(value).cast<std::string>();
  std::int32_t retry_after = -1;
  if (py::hasattr(value, "retry_after_seconds")) {
    py::object seconds = value.attr("retry_after_seconds");
    if (!seconds.is_none()) retry_after = seconds.cast<std::int32_t>();
  }
  throw vantorel::RateLimitError(message, retry_after);
}

constexpr const char* kCompletionAdvice = " must return a vantorel_engine.ChatCompletion";
constexpr const char* kAsyncCompletionAdvice =
    " is an async def method, whose work never runs: the engine calls it as a plain function. "
    "Define it with def and return a vantorel_engine.ChatCompletion (a blocking client call is "
    "fine: other runs go on meanwhile); to use an asyncio client there, run its coroutine to "
    "the end with asyncio.run(...)";

// `result` is what the override `method` (named `name`) returned. Needs the GIL.
ChatCompletion take_completion(const py::function& method, const char* name, py::object result) {
  if (!py::isinstance<ChatCompletion>(result)) {
    throw wrong_return(method.attr("__self__"), name, result, "ChatCompletion", kCompletionAdvice,
                       kAsyncCompletionAdvice);
  }
  // Sole reference: the record can be moved out instead of copied.
  if (result.ref_count() == 1) return std::move(result.cast<ChatCompletion&>());
  return result.cast<ChatCompletion>();
}

// Every field but the messages, which the caller fills.
CompletionParams copy_without_messages(const CompletionParams& params) {
  // Binding every member turns a member added to the record into a compile error here until it
  // is copied too.
  const auto& [model, messages, tools, temperature, max_tokens, cancel_token, extra,
               timeout_seconds] = params;
  static_cast<void>(messages);
  CompletionParams copy;
  copy.model = model;
  copy.tools = tools;
  copy.temperature = temperature;
  copy.max_tokens = max_tokens;
  copy.cancel_token = cancel_token;
  copy.extra = extra;
  copy.timeout_seconds = timeout_seconds;
  return copy;
}

// The provider on whose behalf the calling thread runs the base class's complete() or
// complete_stream(), called from Python (super().complete(...) in an override among others).
thread_local const Provider* base_call_of = nullptr;

class BaseCall {
 public:
  explicit BaseCall(const Provider& provider) : outer_(base_call_of) { base_call_of = &provider; }
  ~BaseCall() { base_call_of = outer_; }
  BaseCall(const BaseCall&) = delete;
  BaseCall& operator=(const BaseCall&) = delete;

 private:
  const Provider* outer_;
};

// Whether the innermost Python frame runs the method `name` of `self`. Needs the GIL.
bool inside_own_method(py::handle self, const char* name) {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (frame == nullptr) return false;
  py::object code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  if (code.attr("co_argcount").cast<int>() < 1 || code.attr("co_name").cast<std::string>() != name) {
    return false;
  }
  py::object first = py::tuple(code.attr("co_varnames"))[0];
  py::dict locals = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame))
                        .attr("f_locals");
  return locals.contains(first) && py::object(locals[first]).is(self);
}

class PyProvider : public Provider {
 public:
  using Provider::Provider;

  ChatCompletion complete(const CompletionParams& params) override {
    {
      EngineGil gil;
      try {
        if (py::function override = python_override("complete")) {
          py::object copy = python_copy(params);
          py::object result = call_not_holding_exit(override, py::make_tuple(copy));
          ChatCompletion completion = take_completion(override, "complete", std::move(result));
          take_back(std::move(copy));
          if (auto field = non_utf8_field(completion)) refuse_non_utf8(label(), *field);
          return completion;
        }
      } catch (py::error_already_set& error) {
        rethrow_translated(error);
      }
    }
    return Provider::complete(params);
  }

  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override {
    EngineGil gil;
    if (py::function override = python_override("complete_stream")) {
      // The callable goes inert when the override returns: the engine's callback may refer to
      // state of this call only.
      auto target = std::make_shared<std::optional<ChunkCallback>>(on_chunk);
      py::cpp_function chunk([this, target](const std::string& text) {
        if (!*target || !**target) return;
        if (!is_utf8_text(text)) refuse_non_utf8(label(), "a streamed chunk");
        (**target)(text);
      });
      struct Disarm {
        std::shared_ptr<std::optional<ChunkCallback>>& target;
        ~Disarm() { target->reset(); }
      } disarm{target};
      py::object copy = python_copy(params);
      py::object result = call_not_holding_exit(override, py::make_tuple(copy, chunk));
      ChatCompletion completion = take_completion(override, "complete_stream", std::move(result));
      take_back(std::move(copy));
      if (auto field = non_utf8_field(completion)) refuse_non_utf8(label(), *field);
      return completion;
    }
    ChatCompletion completion = complete(params);
    if (on_chunk && !completion.message.content.empty()) on_chunk(completion.message.content);
    return completion;
  }

  // Awaited by an asynchronous run or an engine worker, the blocking call runs on a provider
  // thread; inside a blocking call the caller's thread waits anyway and runs it in place.
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override {
    if (is_blocking_call(co_await asio::this_coro::executor)) {
      co_return co_await Provider::complete_async(params);
    }
    co_return co_await on_provider_threads([this, &params] { return complete(params); },
                                           params.cancel_token);
  }

  asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                        const ChunkCallback& on_chunk) override {
    if (is_blocking_call(co_await asio::this_coro::executor)) {
      co_return co_await Provider::complete_stream_async(params, on_chunk);
    }
    co_return co_await on_provider_threads(
        [this, &params, &on_chunk] { return complete_stream(params, on_chunk); },
        params.cancel_token);
  }

  std::string get_name() const override {
    EngineGil entered;
    PYBIND11_OVERRIDE_PURE(std::string, vantorel::Provider, get_name, );
  }

 private:
  // The provider's own copy of `params` as a new Python object; never the caller's object, which
  // casting `params` itself would find. Needs the GIL.
  py::object python_copy(const CompletionParams& params) {
    CompletionParams copy = copy_without_messages(params);
    copy.messages = reused_.copy_of(params.messages);
    return py::cast(std::move(copy));
  }

  // Keeps the messages of a copy that Python no longer references (no view into it is alive
  // either: views keep their owner alive) for the next call. Needs the GIL.
  void take_back(py::object copy) {
    if (copy.ref_count() != 1) return;
    reused_.keep(std::move(copy.cast<CompletionParams&>().messages));
  }

  // The subclass's method `name`, or an empty function when it has none. Needs the GIL. Found on
  // re-entrant calls too (an override that runs a graph using this very provider): only the
  // base class's method called from the override itself is kept from calling the override
  // again, as the binding library's own lookup does; that one also skips an override that runs
  // a graph directly, whose frame is then the innermost one.
  py::function python_override(const char* name) const {
    const auto* type = py::detail::get_type_info(typeid(Provider));
    py::handle self = py::detail::get_object_handle(static_cast<const Provider*>(this), type);
    if (!self) return {};
    py::object method = py::getattr(self, name, py::none());
    if (!PyCallable_Check(method.ptr())) return {};
    auto function = py::reinterpret_borrow<py::function>(method);
    // The base class's own method is a C++ function: the subclass does not override it.
    if (function.is_cpp_function()) return {};
    if (base_call_of == this && inside_own_method(self, name)) return {};
    return function;
  }

  // The provider as an error names it: its get_name(), else its class's name. Needs the GIL.
  std::string label() const {
    try {
      return get_name();
    } catch (const std::exception&) {
      const auto* type = py::detail::get_type_info(typeid(Provider));
      py::handle self = py::detail::get_object_handle(static_cast<const Provider*>(this), type);
      return self ? py::str(py::type::of(self).attr("__qualname__")).cast<std::string>()
                  : std::string("Provider");
    }
  }

  ReusedMessages reused_;  // guarded by the GIL
};

// A direct call from Python. On the main thread the call is driven from here, with the GIL
// released, so that Ctrl-C stops it at once instead of when the service answers. The chunk
// callback is lent to the engine for the call only (engine/lent_callback.hpp).
ChatCompletion complete_from_python(Provider& provider, const CompletionParams& params,
                                    const ChunkCallback* on_chunk) {
  BaseCall base_call(provider);
  CompletionParams copy = params;
  if (const auto& run = current_run_stop()) {
    // Made inside a run (by a Python tool or provider): the run's cancel and deadline end it too.
    auto token = std::make_shared<CancelToken>();
    if (copy.cancel_token) copy.cancel_token->add_child(token);
    run->token()->add_child(token);
    copy.cancel_token = std::move(token);
  }
  std::optional<LentCallback<const std::string&>> lent;
  ChunkCallback engine_chunk;
  if (on_chunk) engine_chunk = lent.emplace(*on_chunk).engine_side();
  auto call = [&]() -> ChatCompletion {
    if (!detail::on_main_thread()) {
      ReleasedGil released;
      return on_chunk ? provider.complete_stream(copy, engine_chunk) : provider.complete(copy);
    }
    if (!copy.cancel_token) copy.cancel_token = std::make_shared<CancelToken>();
    CallStop stop(copy.cancel_token);
    if (on_chunk) return wait_interruptibly(provider.complete_stream_async(copy, engine_chunk), stop);
    return wait_interruptibly(provider.complete_async(copy), stop);
  };
  try {
    ChatCompletion completion = call();
    engine_chunk = nullptr;
    lent.reset();
    return completion;
  } catch (...) {
    engine_chunk = nullptr;
    if (lent) lent->end_and_raise();  // the callback's own error, which caused this one
    throw;
  }
}

std::string text_item(const py::dict& item, const char* key) {
  return item[key].cast<std::string>();
}

py::dict as_dict(py::handle item) {
  if (PyDict_Check(item.ptr())) return py::reinterpret_borrow<py::dict>(item);
  return py::dict(py::reinterpret_borrow<py::object>(item));
}

CompletionParams params_from_sequences(const py::sequence& messages, const std::string& model,
                                       double temperature, std::int32_t max_tokens,
                                       const py::sequence& tools) {
  CompletionParams params;
  params.model = model;
  if (!std::isnan(temperature)) params.temperature = static_cast<float>(temperature);
  params.max_tokens = max_tokens;

  const auto message_count = py::len(messages);
  params.messages.reserve(message_count);
  for (std::size_t i = 0; i < message_count; ++i) {
    py::object item = messages[i];
    if (py::isinstance<ChatMessage>(item)) {
      params.messages.push_back(item.cast<const ChatMessage&>());
      continue;
    }
    py::dict fields = as_dict(item);
    ChatMessage message;
    if (fields.contains("role")) message.role = text_item(fields, "role");
    if (fields.contains("content")) message.content = text_item(fields, "content");
    if (fields.contains("tool_call_id")) message.tool_call_id = text_item(fields, "tool_call_id");
    if (fields.contains("tool_name")) message.tool_name = text_item(fields, "tool_name");
    params.messages.push_back(std::move(message));
  }

  const auto tool_count = py::len(tools);
  params.tools.reserve(tool_count);
  for (std::size_t i = 0; i < tool_count; ++i) {
    py::object item = tools[i];
    if (py::isinstance<ChatTool>(item)) {
      const auto& tool = item.cast<const ChatTool&>();
      params.tools.push_back(ChatTool{.name = tool.name, .description = tool.description, .parameters = tool.parameters});
      continue;
    }
    py::dict fields = as_dict(item);
    ChatTool tool;
    if (fields.contains("name")) tool.name = text_item(fields, "name");
    if (fields.contains("description")) tool.description = text_item(fields, "description");
    if (fields.contains("parameters")) tool.parameters = python_to_json(fields["parameters"]);
    params.tools.push_back(std::move(tool));
  }
  return params;
}

}  // namespace

void register_provider(py::module_& m) {
  py::class_<Provider, PyProvider, std::shared_ptr<Provider>>(m, "Provider", kProviderDoc)
      .def(py::init_alias<>())
      .def(
          "complete",
          [](Provider& provider, const CompletionParams& params) {
            return complete_from_python(provider, params, nullptr);
          },
          py::arg("params"))
      .def(
          "complete",
          [](Provider& provider, const py::sequence& messages, const std::string& model,
             double temperature, std::int32_t max_tokens, const py::sequence& tools) {
            CompletionParams params = params_from_sequences(messages, model, temperature, max_tokens, tools);
            return complete_from_python(provider, params, nullptr);
          },
          py::arg("messages"), py::arg("model") = "", unchosen_temperature("0.7"),
          py::arg("max_tokens") = -1, py::arg("tools") = py::list())
      .def(
          "complete_stream",
          [](Provider& provider, const CompletionParams& params, const ChunkCallback& on_chunk) {
            return complete_from_python(provider, params, &on_chunk);
          },
          py::arg("params"), py::arg("on_chunk"))
      .def("get_name", [](const Provider& provider) { return provider.get_name(); });
}

void register_tool(py::module_& m) {
  py::class_<vantorel::Tool, std::shared_ptr<vantorel::Tool>>(m, "Tool", kToolDoc);
}

}  // namespace vantorel::pybind
