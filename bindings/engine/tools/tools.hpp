#pragma once
// Tool-side registration helpers of the graph-engine area (called by init_graph in its order)
// and the adaptors that compilation and the engine's setters use.

#include <pybind11/pybind11.h>

#include <memory>


namespace vantorel {
class Tool;
}

namespace vantorel::pybind {

namespace py = ::pybind11;

// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry, ToolExecutionController.
void init_tool_policies(py::module_& m);

// The engine tool that serves one item of a NodeContext's `_pytools`: a SharedToolRef for an
// engine Tool, else a PyToolOwner that runs the object's execute() inline or, for an AsyncTool,
// on the tool thread pool. Needs the GIL.
std::shared_ptr<vantorel::Tool> make_python_tool_adaptor(py::handle item);

}  // namespace vantorel::pybind
