// Thin bindings of the engine's tool execution policies: every method keeps the GIL and calls
// straight into the engine, which does its own locking.

#include <pybind11/stl.h>

#include "engine/tools/tools.hpp"
#include "vantorel/tools/tool_execution_controller.hpp"
#include "vantorel/tools/tool_execution_policy.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::ToolConcurrency;
using vantorel::ToolExecutionController;
using vantorel::ToolExecutionPolicy;
using vantorel::ToolExecutionPolicyRegistry;

// Binds the six ToolConcurrency values under their C++ names. Without export_values, Python
// reaches them only as ToolConcurrency.Exclusive and the like, never at module level.
void register_concurrency(py::module_& m) {
  py::enum_<ToolConcurrency>(m, "ToolConcurrency",
                             "Host-declared concurrency contract for one named tool.")
      .value("Reentrant", ToolConcurrency::Reentrant)
      .value("KeyedExclusive", ToolConcurrency::KeyedExclusive)
      .value("Exclusive", ToolConcurrency::Exclusive)
      .value("Capacity", ToolConcurrency::Capacity)
      .value("SingleFlight", ToolConcurrency::SingleFlight)
      .value("ExternalLimited", ToolConcurrency::ExternalLimited);
}

// Each def_readwrite field reads and writes the C++ struct directly. Nothing is checked on
// assignment, so an out-of-range capacity or a malformed template is only caught when Python calls
// validate(), or by whatever the engine checks later.
void register_policy(py::module_& m) {
  py::class_<ToolExecutionPolicy>(
      m, "ToolExecutionPolicy",
      "Host-owned execution policy. The default is keyed-exclusive: repeated calls to one tool "
      "serialize until the host explicitly widens it.")
      .def(py::init<>())
      .def_readwrite("concurrency", &ToolExecutionPolicy::concurrency)
      .def_readwrite("capacity", &ToolExecutionPolicy::capacity)
      .def_readwrite("max_pending", &ToolExecutionPolicy::max_pending)
      .def_readwrite("resource_key_template", &ToolExecutionPolicy::resource_key_template)
      .def("validate", &ToolExecutionPolicy::validate);
}

// A shared_ptr holder lets one Python registry object be handed to several ToolExecutionController
// instances, which then hold the same C++ registry. Python keeps it alive as long as any of them
// needs it.
void register_registry(py::module_& m) {
  py::class_<ToolExecutionPolicyRegistry, std::shared_ptr<ToolExecutionPolicyRegistry>>(
      m, "ToolExecutionPolicyRegistry", "Thread-safe host-owned policies keyed by exact tool name.")
      .def(py::init<>())
      .def("upsert", &ToolExecutionPolicyRegistry::upsert, py::arg("tool_name"), py::arg("policy"),
           "Replace the host policy for one exact tool name.")
      .def(
          "erase",
          [](ToolExecutionPolicyRegistry& self, const std::string& tool_name) {
            // Whatever erase returns is dropped here, so the Python call always returns None.
            self.erase(tool_name);
          },
          py::arg("tool_name"))
      .def("set_default", &ToolExecutionPolicyRegistry::set_default, py::arg("policy"))
      .def(
          "resolve",
          [](const ToolExecutionPolicyRegistry& self, const std::string& tool_name) {
            // Looks up by the exact name string. The policy that comes back is converted by
            // pybind11's usual return rules for ToolExecutionPolicy.
            return self.resolve(tool_name);
          },
          py::arg("tool_name"));
}

// The controller uses a shared_ptr holder, so the registry it holds and any Python references to
// it stay alive together.
void register_controller(py::module_& m) {
  py::class_<ToolExecutionController, std::shared_ptr<ToolExecutionController>>(
      m, "ToolExecutionController",
      "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool "
      "invocation.")
      .def(py::init([](std::shared_ptr<ToolExecutionPolicyRegistry> policies) {
             // With the default argument None, `policies` arrives here as an empty shared_ptr and
             // is placed unchanged in the config. What an empty registry means is left to
             // ToolExecutionController.
             return std::make_shared<ToolExecutionController>(
                 vantorel::ToolExecutionControllerConfig{.policies = std::move(policies)});
           }),
           py::arg("policies") = py::none(),
           "Create a controller. Pass one registry to share resource limits across engines.")
      .def_property_readonly("policies", &ToolExecutionController::policies);
}

}  // namespace

// Registered in dependency order. ToolConcurrency comes before the policy that has a field of that
// type, and the registry comes before the controller that takes one, so pybind11 can name these
// types in the generated signatures.
void init_tool_policies(py::module_& m) {
  register_concurrency(m);
  register_policy(m);
  register_registry(m);
  register_controller(m);
}

}  // namespace vantorel::pybind
