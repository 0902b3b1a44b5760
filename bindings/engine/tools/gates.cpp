// ToolGateContext, ToolDecision and the adaptor that makes a Python callable the engine's tool
// gate.

#include "convert/json.hpp"
#include "convert/returned_value.hpp"
#include "engine/hold_py.hpp"
#include "engine/tools/tools.hpp"
#include "vantorel/tools/tool_gate.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::ToolDecision;
using vantorel::ToolGateContext;

// None becomes nullopt, meaning no value at all. Any other object is converted to JSON and must be
// something python_to_json accepts.
std::optional<json> optional_json(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return python_to_json(value);
}

void register_gate_context(py::module_& m) {
  py::class_<ToolGateContext>(m, "ToolGateContext",
                              "What a tool gate is told about the run it is gating.")
      .def_property_readonly(
          "resume_value",
          [](const ToolGateContext& context) -> py::object {
            return context.resume_value ? json_to_python(*context.resume_value) : py::none();
          },
          "The human's answer from engine.resume(); None until someone has actually answered. "
          "That is how a gate tells 'nobody has been asked yet' from an answer of no, and so "
          "avoids interrupting forever.")
      .def_readonly("thread_id", &ToolGateContext::thread_id)
      .def_readonly("step", &ToolGateContext::step);
}

void register_decision(py::module_& m) {
  py::class_<ToolDecision> cls(
      m, "ToolDecision",
      "A gate's verdict on one tool call: Allow (optionally with rewritten arguments), Deny (the "
      "model is told why), or Interrupt (pause and ask a human).");
  // Kind is nested under the ToolDecision class, so Python names its values
  // ToolDecision.Kind.Allow, ToolDecision.Kind.Deny and ToolDecision.Kind.Interrupt.
  py::enum_<ToolDecision::Kind>(cls, "Kind")
      .value("Allow", ToolDecision::Kind::Allow)
      .value("Deny", ToolDecision::Kind::Deny)
      .value("Interrupt", ToolDecision::Kind::Interrupt);
  cls.def_readonly("kind", &ToolDecision::kind)
      .def_readonly("reason", &ToolDecision::reason)
      .def_static(
          "allow",
          [](const py::object& args) { return ToolDecision::allow(optional_json(args)); },
          py::arg("args") = py::none(),
          "Run the tool. Pass a dict to rewrite its arguments \xE2\x80\x94 that is how ambient "
          "values (tenant, thread, credentials) get injected without every tool having to know "
          "about them.")
      .def_static("deny", &ToolDecision::deny, py::arg("reason"),
                  "Do not run the tool. The reason goes back to the model as the tool's result, "
                  "so it can react instead of asking for the same tool again next turn.")
      .def_static(
          "interrupt",
          [](std::string reason, const py::object& payload) {
            return ToolDecision::interrupt(std::move(reason), optional_json(payload));
          },
          py::arg("reason"), py::arg("payload") = py::none(),
          "Do not run the tool, and pause the whole run for a human. The payload surfaces at "
          "RunResult.interrupt_value[\"value\"] to render a prompt from; answer with "
          "engine.resume(thread_id, ...), which the gate reads back on "
          "ToolGateContext.resume_value.");
}

// These advice strings are passed to wrong_return and end up in the error message. The second one
// is for a gate written as async def.
constexpr const char* kDecisionAdvice =
    " must return a ToolDecision: ToolDecision.allow(), ToolDecision.deny(reason) or "
    "ToolDecision.interrupt(reason); no tool call of the batch it was asked about ran";
constexpr const char* kAsyncDecisionAdvice =
    " is an async def function, whose work never runs: the engine calls a gate as a plain "
    "function. Define it with def and return a ToolDecision; no tool call of the batch it was "
    "asked about ran";

// Needs the GIL.
std::string gate_name(const py::object& gate) {
  // A function or lambda has its own string __qualname__. A callable instance usually has none, so
  // the name falls back to its class's qualified name, which gives for example "the tool gate
  // MyGate".
  py::object name = py::getattr(gate, "__qualname__", py::none());
  if (!py::isinstance<py::str>(name)) name = py::type::of(gate).attr("__qualname__");
  return "the tool gate " + name.cast<std::string>();
}

ToolDecision ask_gate(const py::object& gate, const ToolCall& call,
                      const ToolGateContext& context) {
  // The GIL is taken before the call and the context are converted into Python objects. It is held
  // until the verdict has been copied out.
  EngineGil gil;
  py::object call_object = py::cast(call);
  py::object context_object = py::cast(context);
  py::object verdict = gate(call_object, context_object);
  // Any return value that is not a ToolDecision is rejected here, including the coroutine object
  // an async def gate returns.
  if (!py::isinstance<ToolDecision>(verdict)) {
    throw wrong_return(gate_name(gate), verdict, "ToolDecision", kDecisionAdvice,
                       kAsyncDecisionAdvice);
  }
  return verdict.cast<ToolDecision>();
}

// Holds its own share of the gate, so replacing the gate while a call is being gated is
// harmless.
asio::awaitable<ToolDecision> gate_call(std::shared_ptr<py::object> gate, ToolCall call,
                                        ToolGateContext context) {
  // There is no co_await, so the whole gate call runs in one go on the thread that resumes the
  // coroutine. That thread blocks while it waits for the GIL and while the Python gate runs.
  co_return ask_gate(*gate, call, context);
}

}  // namespace

void init_tool_gate_types(py::module_& m) {
  register_gate_context(m);
  register_decision(m);
}

vantorel::ToolGate make_python_tool_gate(py::object gate) {
  // Each call gives gate_call its own copy of the holder. The Python callable therefore stays
  // alive until every gating already started has finished.
  return [holder = hold_py(std::move(gate))](ToolCall call, ToolGateContext context) {
    return gate_call(holder, std::move(call), std::move(context));
  };
}

}  // namespace vantorel::pybind
