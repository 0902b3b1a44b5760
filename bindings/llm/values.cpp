// ToolCall, ChatMessage, ChatTool, CompletionParams, ChatCompletion and ChatCompletion.Usage.
// Each Python instance owns one record; attributes of a bound class or list type are live views
// that keep their owner alive, everything else is copied or converted on each access.

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "convert/json.hpp"
#include "llm/llm.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::ChatCompletion;
using vantorel::ChatMessage;
using vantorel::ChatTool;
using vantorel::CompletionParams;
using vantorel::ToolCall;

constexpr auto kView = py::return_value_policy::reference_internal;

// The three-argument constructor fills id, name and arguments only; every other ToolCall field
// keeps its default, and Python has no attribute to set one later.
void register_tool_call(py::module_& m) {
  py::class_<ToolCall>(m, "ToolCall", "A single tool invocation requested by the LLM.")
      .def(py::init<>())
      .def(py::init([](std::string id, std::string name, std::string arguments) {
             // The record is built in C++ and returned by value, so each keyword default ("" for
             // all three) lands in its own field, and the new Python instance owns the result.
             ToolCall call;
             call.id = std::move(id);
             call.name = std::move(name);
             call.arguments = std::move(arguments);
             return call;
           }),
           py::arg("id") = "", py::arg("name") = "", py::arg("arguments") = "")
      .def_readwrite("id", &ToolCall::id)
      .def_readwrite("name", &ToolCall::name)
      .def_readwrite("arguments", &ToolCall::arguments)
      .def("__repr__", [](const ToolCall& c) { return "<ToolCall id=" + c.id + " name=" + c.name + ">"; });
}

// ChatMessage has no field that Python can only read; the constructor covers role, content,
// tool_calls, tool_call_id, tool_name and image_urls, and the rest keep their defaults.
void register_chat_message(py::module_& m) {
  py::class_<ChatMessage>(m, "ChatMessage", "A message in the conversation history.")
      .def(py::init<>())
      .def(py::init([](std::string role, std::string content, const std::vector<ToolCall>& tool_calls,
                       std::string tool_call_id, std::string tool_name,
                       std::vector<std::string> image_urls) {
             ChatMessage message;
             message.role = std::move(role);
             message.content = std::move(content);
             // tool_calls arrives as a const reference and is copied, while the strings and
             // image_urls arrive by value and are moved in.
             message.tool_calls = tool_calls;
             message.tool_call_id = std::move(tool_call_id);
             message.tool_name = std::move(tool_name);
             message.image_urls = std::move(image_urls);
             return message;
           }),
           py::arg("role") = "", py::arg("content") = "",
           py::arg("tool_calls") = std::vector<ToolCall>(), py::arg("tool_call_id") = "",
           py::arg("tool_name") = "", py::arg("image_urls") = py::list())
      .def_readwrite("role", &ChatMessage::role)
      .def_readwrite("content", &ChatMessage::content)
      .def_property(
          "tool_calls", [](ChatMessage& message) -> std::vector<ToolCall>& { return message.tool_calls; },
          [](ChatMessage& message, const std::vector<ToolCall>& value) {
            // Assigning a whole new list goes through assign_storage instead of a plain `=`, the
            // same route used for the other list views in this file.
            assign_storage(message.tool_calls, value);
          },
          kView)
      .def_readwrite("tool_call_id", &ChatMessage::tool_call_id)
      .def_readwrite("tool_name", &ChatMessage::tool_name)
      .def_readwrite("image_urls", &ChatMessage::image_urls)
      .def("__repr__", [](const ChatMessage& message) {
        return "<ChatMessage role=" + message.role + " content=" + message.content + ">";
      });
}

// Here parameters is a JSON field and not a view.
void register_chat_tool(py::module_& m) {
  py::class_<ChatTool>(m, "ChatTool", "Tool definition metadata sent to the LLM.")
      .def(py::init<>())
      .def(py::init([](std::string name, std::string description, const py::object& parameters) {
             // The Python parameters object is turned into JSON once, at construction; the getter
             // below builds a new Python object from that JSON on each read.
             json converted = python_to_json(parameters);
             return ChatTool{.name = std::move(name), .description = std::move(description), .parameters = std::move(converted)};
           }),
           py::arg("name") = "", py::arg("description") = "", py::arg("parameters") = py::dict())
      .def_readwrite("name", &ChatTool::name)
      .def_readwrite("description", &ChatTool::description)
      .def_property(
          "parameters", [](const ChatTool& tool) { return json_to_python(tool.parameters); },
          [](ChatTool& tool, const py::object& value) { tool.parameters = python_to_json(value); });
}

void register_completion_params(py::module_& m) {
  py::class_<CompletionParams>(m, "CompletionParams", "Parameters for a sync LLM completion request.")
      .def(py::init<>())
      .def(py::init([](std::string model, const std::vector<ChatMessage>& messages,
                       const std::vector<ChatTool>& tools, float temperature, std::int32_t max_tokens,
                       std::int32_t timeout_seconds) {
             CompletionParams params;
             params.model = std::move(model);
             params.messages = messages;
             params.tools = tools;
             // A NaN temperature leaves params.temperature at the record's default, and any other
             // value replaces it.
             if (!std::isnan(temperature)) params.temperature = temperature;
             params.max_tokens = max_tokens;
             params.timeout_seconds = timeout_seconds;
             return params;
           }),
           py::arg("model") = "", py::arg("messages") = std::vector<ChatMessage>(),
           py::arg("tools") = std::vector<ChatTool>(), unchosen_temperature("0.699999988079071"),
           py::arg("max_tokens") = -1, py::arg("timeout_seconds") = -1)
      .def_readwrite("model", &CompletionParams::model)
      .def_property(
          "messages",
          [](CompletionParams& params) -> std::vector<ChatMessage>& { return params.messages; },
          [](CompletionParams& params, const std::vector<ChatMessage>& value) {
            assign_storage(params.messages, value);
          },
          kView)
      .def_property(
          "tools", [](CompletionParams& params) -> std::vector<ChatTool>& { return params.tools; },
          [](CompletionParams& params, const std::vector<ChatTool>& value) {
            assign_storage(params.tools, value);
          },
          kView)
      .def_property(
          "temperature", [](const CompletionParams& params) { return static_cast<float>(params.temperature); },
          [](CompletionParams& params, float value) { params.temperature = value; })
      .def_readwrite("max_tokens", &CompletionParams::max_tokens)
      .def_readwrite("timeout_seconds", &CompletionParams::timeout_seconds);
}

void register_chat_completion(py::module_& m) {
  // The class object is kept in `completion` so that Usage can be registered inside it further
  // down.
  py::class_<ChatCompletion> completion(m, "ChatCompletion",
                                        "LLM completion response: message + token usage.");
  completion.def(py::init<>())
      .def_property(
          "message", [](ChatCompletion& c) -> ChatMessage& { return c.message; },
          [](ChatCompletion& c, const ChatMessage& value) {
            // The copy is taken before retire() touches c.message. A value that aliases it, such
            // as `c.message = c.message` where the getter hands out a view, is therefore read
            // while still intact.
            ChatMessage copy = value;
            NestedStorage<ChatMessage>::retire(c.message);
            c.message = std::move(copy);
          },
          kView)
      .def_readwrite("stop_reason", &ChatCompletion::stop_reason)
      .def_property(
          "usage", [](ChatCompletion& c) -> ChatCompletion::Usage& { return c.usage; },
          [](ChatCompletion& c, const ChatCompletion::Usage& value) { c.usage = value; }, kView);

  // Using `completion` as the scope makes the class reachable from Python as ChatCompletion.Usage,
  // not as a module-level name.
  py::class_<ChatCompletion::Usage>(completion, "Usage", "Token usage statistics.")
      .def(py::init<>())
      .def_readwrite("prompt_tokens", &ChatCompletion::Usage::prompt_tokens)
      .def_readwrite("completion_tokens", &ChatCompletion::Usage::completion_tokens)
      .def_readwrite("total_tokens", &ChatCompletion::Usage::total_tokens);
}

}  // namespace

// The order follows how the records nest: ChatMessage holds ToolCalls, CompletionParams holds
// messages and tools, and ChatCompletion holds a message.
void register_llm_values(py::module_& m) {
  register_tool_call(m);
  register_chat_message(m);
  register_chat_tool(m);
  register_completion_params(m);
  register_chat_completion(m);
}

}  // namespace vantorel::pybind
