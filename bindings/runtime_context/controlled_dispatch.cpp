// ControlledProvider, RuntimeInterpositionController and StrictRuntimeProfile.
//
// Every engine call that may reach a provider runs with the GIL released and hears Ctrl-C: the
// provider, the stores, hooks and chunk callbacks may be Python code that the engine calls on its
// own threads, and each of their adaptors takes the GIL for itself.

#include "convert/callable.hpp"
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine_gil.hpp"
#include "engine/hold_py.hpp"
#include "engine/interruptible_wait.hpp"
#include "runtime_context/completion_request.hpp"
#include "runtime_context/runtime_context.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/hooks/hook_runtime.hpp"
#include "vantorel/model/provider.hpp"
#include "vantorel/graph/runtime_interposition.hpp"
#include "vantorel/runtime_context/controlled_dispatch.hpp"

namespace vantorel::pybind {

namespace {

using ChunkFn = std::function<void(const std::string&)>;

// Needs the GIL. Invokes `controller` for a direct call that Ctrl-C (or a chunk callback's
// KeyboardInterrupt) cancels like a run's call.
ChatCompletion invoke_interruptibly(RuntimeInterpositionController& controller, CompletionParams params,
                                    ChunkFn on_chunk) {
  if (!params.cancel_token) params.cancel_token = std::make_shared<CancelToken>();
  InterposedCall call;
  call.cancel_token = params.cancel_token;
  CallStop stop(params.cancel_token);
  return wait_interruptibly(controller.invoke_async(std::move(params), std::move(on_chunk), std::move(call)), stop);
}

// The chunk callback handed to the engine: copies share one box holding the callable, let go of
// as engine/hold_py.hpp says.
ChunkFn chunk_callback(const py::object& on_chunk) {
  if (on_chunk.is_none()) return {};
  if (!PyCallable_Check(on_chunk.ptr())) {
    throw py::type_error("Object of type '" + std::string(Py_TYPE(on_chunk.ptr())->tp_name) +
                         "' is not an instance of 'function'");
  }
  std::shared_ptr<py::object> held = hold_py(on_chunk);
  return [held](const std::string& chunk) {
    EngineGil gil;
    py::str text(chunk.data(), chunk.size());
    (*held)(text);
  };
}

void register_controlled_provider(py::module_& m) {
  py::class_<ControlledProvider>(m, "ControlledProvider")
      .def(py::init<std::shared_ptr<Provider>, std::shared_ptr<ProviderDispatchReceiptStore>, std::string>(),
           py::arg("provider"), py::arg("receipts"), py::arg("provider_binding_identity"),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
      .def(
          "dispatch",
          [](ControlledProvider& self, std::string dispatch_id, const ContextAssemblyReceipt& assembly,
             const CompletionParams& params, bool stream, ChunkFn on_chunk) {
            CompletionRequest request = make_completion_request(params, stream, std::move(on_chunk));
            if (!request.params.cancel_token) request.params.cancel_token = std::make_shared<CancelToken>();
            CallStop stop(request.params.cancel_token);
            // Released for the whole journaled call: a network provider must not stall every
            // Python thread, and a Python provider, store or chunk callback on another thread
            // would wait for the GIL forever.
            return wait_interruptibly(self.dispatch_async(std::move(dispatch_id), assembly, std::move(request)),
                                      stop);
          },
          py::arg("dispatch_id"), py::arg("assembly"), py::arg("params"), py::arg("stream") = false,
          py::arg("on_chunk") = py::none());
}

void register_interposition_controller(py::module_& m) {
  py::class_<RuntimeInterpositionController, std::shared_ptr<RuntimeInterpositionController>>(
      m, "RuntimeInterpositionController")
      .def(py::init<std::shared_ptr<Provider>, std::shared_ptr<ContextStore>,
                    std::shared_ptr<ProviderDispatchReceiptStore>, std::string, unsigned long,
                    std::vector<std::string>>(),
           py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"),
           py::arg("provider_binding_identity"), py::arg("max_input_tokens") = 0,
           py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{},
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::keep_alive<1, 4>())
      .def("activate",
           [](RuntimeInterpositionController& self, std::string owner_id, const ContextEpoch& epoch) {
             self.activate(std::move(owner_id), epoch);
           })
      .def("clear", &RuntimeInterpositionController::clear)
      .def_property_readonly("active", &RuntimeInterpositionController::active)
      .def("set_hook_runtime", &RuntimeInterpositionController::set_hook_runtime, py::arg("runtime"),
           py::keep_alive<1, 2>())
      .def(
          "invoke",
          [](RuntimeInterpositionController& self, const CompletionParams& params, const py::object& on_chunk) {
            return invoke_interruptibly(self, params, chunk_callback(on_chunk));
          },
          py::arg("params"), py::arg("on_chunk") = py::none());
}

void register_strict_profile(py::module_& m) {
  py::class_<StrictRuntimeProfile, std::shared_ptr<StrictRuntimeProfile>>(m, "StrictRuntimeProfile")
      .def(py::init([](std::shared_ptr<Provider> provider, std::shared_ptr<DurableContextStore> context_store,
                       std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store,
                       std::shared_ptr<HookRuntime> hook_runtime, std::string identity,
                       std::uint64_t max_input_tokens, std::vector<std::string> context_ids,
                       std::vector<std::string> skill_ids) {
             StrictRuntimeProfileConfig config;
             config.provider = std::move(provider);
             config.context_store = std::move(context_store);
             config.dispatch_store = std::move(dispatch_store);
             config.hook_runtime = std::move(hook_runtime);
             config.provider_binding_identity = std::move(identity);
             config.max_input_tokens = max_input_tokens;
             config.required_context_artifact_ids = std::move(context_ids);
             config.required_skill_artifact_ids = std::move(skill_ids);
             return std::make_shared<StrictRuntimeProfile>(std::move(config));
           }),
           py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"), py::arg("hook_runtime"),
           py::arg("provider_binding_identity"), py::arg("max_input_tokens"),
           py::arg("required_context_artifact_ids") = std::vector<std::string>{},
           py::arg("required_skill_artifact_ids") = std::vector<std::string>{}, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>())
      .def("activate",
           [](StrictRuntimeProfile& self, std::string owner_id, const ContextEpoch& epoch) {
             self.activate(std::move(owner_id), epoch);
           })
      .def("clear", &StrictRuntimeProfile::clear)
      .def_property_readonly("active", &StrictRuntimeProfile::active)
      .def("attach", &StrictRuntimeProfile::attach, py::arg("engine"), py::keep_alive<2, 1>())
      .def(
          "invoke",
          [](const StrictRuntimeProfile& self, const CompletionParams& params) {
            std::shared_ptr<RuntimeInterpositionController> controller = self.interposition();
            if (!controller) {
              throw std::logic_error("vantorel: this StrictRuntimeProfile has no interposition controller");
            }
            return invoke_interruptibly(*controller, params, {});
          },
          py::arg("params"), "Invoke through this profile's strict context, Hook, and receipt boundary.")
      // The controller calls the profile's provider and stores, which may be Python objects kept
      // alive only by the profile's ties: a controller handed out keeps the profile's Python
      // object, and so those ties, for as long as it lives.
      .def_property_readonly("interposition",
                             py::cpp_function(&StrictRuntimeProfile::interposition, py::keep_alive<0, 1>()))
      .def_property_readonly("hooks", &StrictRuntimeProfile::hooks)
      .def_property_readonly("context_store", &StrictRuntimeProfile::context_store)
      .def_property_readonly("dispatch_store", &StrictRuntimeProfile::dispatch_store);
}

}  // namespace

void register_controlled_dispatch(py::module_& m) {
  register_controlled_provider(m);
  register_interposition_controller(m);
  register_strict_profile(m);
}

}  // namespace vantorel::pybind
