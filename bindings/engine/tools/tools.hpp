#pragma once
// Tool-side registration helpers of the graph-engine area (called by init_graph in its order)
// and the adaptors that compilation and the engine's setters use.

#include <pybind11/pybind11.h>

#include <memory>

#include "vantorel/tools/tool_gate.hpp"

namespace vantorel {
class Tool;
}

namespace vantorel::pybind {

namespace py = ::pybind11;

// ToolGateContext and ToolDecision with ToolDecision.Kind.
void init_tool_gate_types(py::module_& m);
// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry, ToolExecutionController.
void init_tool_policies(py::module_& m);

// The engine tool that serves one item of a NodeContext's `_pytools`: a SharedToolRef for an
// engine Tool, else a PyToolOwner that runs the object's execute() inline or, for an AsyncTool,
// on the tool thread pool. Needs the GIL.
std::shared_ptr<vantorel::Tool> make_python_tool_adaptor(py::handle item);

// The engine tool gate that calls the Python callable `gate`, held GIL-safely, for every gated
// tool call. Needs the GIL.
vantorel::ToolGate make_python_tool_gate(py::object gate);

// Stops the tool thread pool of this process, if one was built: calls already running end,
// calls queued never start. For the interpreter's exit step.
void stop_tool_threads_at_exit();

}  // namespace vantorel::pybind
