// create_hook_runtime: a mandatory hook runtime whose targets are Python callables. The engine's
// runner calls python_hook_backend for every hook attempt; the backend takes the GIL itself, so
// it serves any engine thread, and turns every Python error into a failed attempt, except an
// interrupt or exit request, which ends the run.

#include <pybind11/stl.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/json.hpp"
#include "engine/hold_py.hpp"
#include "engine/python_stop_request.hpp"
#include "hooks/hooks.hpp"
#include "vantorel/hooks/hook_runtime.hpp"

namespace vantorel::pybind {

namespace {

// Gives each hook target id a Tool with a name and a minimal object schema for the registry's
// contracts. The real call goes to the Python callable through python_hook_backend, so execute
// only throws.
class PythonHookTarget final : public Tool {
 public:
  explicit PythonHookTarget(std::string target_id) : target_id_(std::move(target_id)) {}

  ChatTool get_definition() const override {
    ChatTool tool;
    tool.name = target_id_;
    tool.description = "Python lifecycle Hook target";
    tool.parameters = json::object();
    tool.parameters["type"] = "object";
    return tool;
  }
  std::string execute(const json& /*args*/) override {
    throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
  }
  std::string get_name() const override { return target_id_; }

 private:
  std::string target_id_;
};

// Puts the targets and the runtime in one shared block, so whoever owns the runtime also keeps
// every target it points at alive.
struct PythonHookRuntimeOwner {
  std::vector<std::unique_ptr<PythonHookTarget>> targets;
  std::shared_ptr<HookRuntime> runtime;  // destroyed first: the registry points at the targets
};

using ContractTable = std::map<std::string, HookTargetContract, std::less<>>;

// Copies the contract out of the table; an unknown id yields nullopt, and the registry decides
// what that means.
std::optional<HookTargetContract> resolve_hook_target(const ContractTable& table,
                                                      std::string_view target_id) {
  auto it = table.find(std::string(target_id));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// An awaitable result means the target did its work in a coroutine nobody will drive: the hook
// did not run. The coroutine is closed so that it is not reported as never awaited.
std::optional<std::string> refuse_awaitable(py::handle returned, const std::string& target_id) {
  // Any type with an am_await slot counts as awaitable, so coroutines and objects defining
  // __await__ are refused alike. Only exact coroutines are closed.
  const PyAsyncMethods* async = Py_TYPE(returned.ptr())->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) return std::nullopt;
  if (PyCoro_CheckExact(returned.ptr())) returned.attr("close")();
  return "TypeError: hook target '" + target_id + "' returned an awaitable (" +
         std::string(Py_TYPE(returned.ptr())->tp_name) +
         ") that is never awaited; hook targets must be plain callables, not async def "
         "functions";
}

asio::awaitable<HookExecutionAttempt> python_hook_backend(std::shared_ptr<py::object> callbacks,
                                                          const HookInvocation& invocation,
                                                          const RuntimeEvent& event,
                                                          std::uint32_t attempt,
                                                          ToolExecutionContext /*context*/) {
  // Starts as completed; a Python error or a refused awaitable sets it to false with a message in
  // error.
  bool completed = true;
  std::string error;
  {
    // The GIL is held only for this block and is released before the receipt is built and before
    // co_return.
    EngineGil gil;
    try {
      // The callback is looked up by target id on every attempt. A missing key raises KeyError,
      // which the catch below records as a failed attempt.
      py::object callback = py::reinterpret_borrow<py::dict>(*callbacks)[py::str(invocation.target_id)];
      py::object input = json_to_python(invocation.input);
      py::object type = py::str(event.type);
      py::object data = json_to_python(event.data);
      // Called as callback(input, event_type, event_data); the return value is ignored unless it
      // is awaitable.
      py::object returned = callback(input, type, data);
      if (std::optional<std::string> refused = refuse_awaitable(returned, invocation.target_id)) {
        completed = false;
        error = std::move(*refused);
      }
    } catch (py::error_already_set& e) {
      // Stop requests leave the coroutine and end the run instead of being recorded as a failed
      // attempt.
      if (is_stop_request(e)) throw PythonStopRequest(std::move(e));
      completed = false;
      error = e.what();
    }
  }
  HookExecutionReceiptData data;
  data.invocation_id = invocation.invocation_id;
  data.attempt = attempt;
  data.status = completed ? HookExecutionStatus::Completed : HookExecutionStatus::Failed;
  // The invocation id is also the idempotency key, so every attempt of one invocation carries the
  // same key.
  data.idempotency_key = invocation.invocation_id;
  // Set true for every outcome, including a failed callback lookup.
  data.target_reached = true;
  data.succeeded = completed;
  // On failure the summary and the error both carry the message; on success the error stays empty.
  data.summary = completed ? "python hook completed" : error;
  data.error = completed ? std::string() : error;
  co_return HookExecutionAttempt{HookExecutionReceipt::create(std::move(data)), {}};
}

std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions,
                                                      const py::dict& callbacks,
                                                      std::uint64_t timeout_ms) {
  // Zero is rejected here; values too large for a signed count are clamped further down.
  if (timeout_ms == 0) throw std::invalid_argument("Hook timeout_ms must be positive");

  auto owner = std::make_shared<PythonHookRuntimeOwner>();
  auto table = std::make_shared<ContractTable>();
  std::map<std::string, std::set<std::string>, std::less<>> capabilities;
  std::map<std::string, ToolEffectClass, std::less<>> effects;
  // First pass: every target needs a callback. Definitions sharing a target are merged:
  // capabilities are unioned, and the effect keeps the highest enum value. For example, effects
  // with values 1 and 3 give 3.
  for (const HookDefinition& definition : definitions) {
    const HookDefinitionData& data = definition.data();
    py::str key(data.target_id);
    // PyDict_Contains returns -1 when hashing or comparing the key fails, with the Python error
    // already set, and that error is raised again here.
    const int found = PyDict_Contains(callbacks.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) {
      throw std::invalid_argument("Missing Python Hook callback for target: " + data.target_id);
    }
    capabilities[data.target_id].insert(data.required_capabilities.begin(),
                                        data.required_capabilities.end());
    auto effect = effects.try_emplace(data.target_id, ToolEffectClass::Unknown).first;
    if (static_cast<int>(data.effect) > static_cast<int>(effect->second)) effect->second = data.effect;
  }
  // One PythonHookTarget per distinct id, however many definitions name it; the map visits ids in
  // sorted order.
  for (auto& [target_id, target_capabilities] : capabilities) {
    owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
    (*table)[target_id] = HookTargetContract{.tool = owner->targets.back().get(),
                                             .capabilities = std::move(target_capabilities),
                                             .effect = effects[target_id]};
  }

  // The resolver shares ownership of the table, so lookups stay valid for as long as the registry
  // keeps the lambda.
  auto registry = std::make_shared<HookRegistry>(
      [table](std::string_view target_id) { return resolve_hook_target(*table, target_id); },
      std::set<std::string>{});
  // Definitions are admitted only after every contract is in the table the resolver reads.
  for (const HookDefinition& definition : definitions) registry->admit(definition);

  // The same dict object is held, not a copy, so entries changed later in Python are what later
  // attempts call.
  std::shared_ptr<py::object> held = hold_py(py::reinterpret_borrow<py::object>(callbacks));
  HookExecutionBackend backend = [held](const HookInvocation& invocation, const RuntimeEvent& event,
                                        std::uint32_t attempt, ToolExecutionContext context) {
    return python_hook_backend(held, invocation, event, attempt, std::move(context));
  };
  auto journal = std::make_shared<InMemoryHookJournal>();
  auto runner = std::make_shared<MandatoryHookRunner>(journal, registry, std::move(backend),
                                                      HookObserver{}, "hook-backend-runner");
  // Beyond the signed range the timeout is as good as infinite.
  const auto millis = static_cast<std::int64_t>(
      std::min<std::uint64_t>(timeout_ms, std::numeric_limits<std::int64_t>::max()));
  // Example: timeout_ms = 18446744073709551615 exceeds the int64 maximum and becomes
  // 9223372036854775807 ms.
  owner->runtime = std::make_shared<HookRuntime>(runner, std::chrono::milliseconds(millis));
  // Aliasing constructor: the pointer addresses the runtime but shares ownership of the whole
  // owner, so the targets outlive every Python reference to the runtime.
  return std::shared_ptr<HookRuntime>(owner, owner->runtime.get());
}

}  // namespace

void register_hook_runtime(py::module_& m) {
  py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime");
  // A HookBoundaryBlocked thrown from C++ reaches Python as this exception type, derived from
  // Exception.
  py::register_exception<HookBoundaryBlocked>(m, "HookBoundaryBlocked", PyExc_Exception);
  // timeout_ms defaults to 30000, i.e. 30 seconds per hook.
  m.def("create_hook_runtime", &make_python_hook_runtime, py::arg("definitions"),
        py::arg("callbacks"), py::arg("timeout_ms") = 30000,
        "Create a mandatory lifecycle Hook runtime backed by Python callbacks.");
}

}  // namespace vantorel::pybind
