// Python node types: the registry entry that calls a Python factory, the engine node that
// forwards to a Python object, and the parsing of what its run(input) returns.

#include <Python.h>

#include <optional>

#include "convert/borrowed_views.hpp"
#include "convert/json.hpp"
#include "convert/opaque_lists.hpp"
#include "engine/engine_gil.hpp"
#include "engine/python_drops.hpp"
#include "engine/python_stop_request.hpp"
#include "node/node.hpp"
#include "vantorel/graph/registry.hpp"

namespace vantorel::pybind {

namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

// The engine node of a Python node object. Holds the one strong reference to the object and
// takes the GIL for every use of it, on whichever engine thread that happens.
class PyGraphNodeOwner final : public graph::GraphNode {
 public:
  explicit PyGraphNodeOwner(py::object node) : node_(std::move(node)) {}

  // A compiled graph may go on any thread: the node goes as engine/python_drops.hpp says.
  ~PyGraphNodeOwner() override { drop_python_reference(node_.release().ptr()); }

  asio::awaitable<NodeResult> run(graph::NodeInput input) override {
    co_return call_run(input);
  }

  std::string get_name() const override {
    EngineGil gil;
    return node_.attr("get_name")().cast<std::string>();
  }

  bool holds_process_lock() const override { return true; }

 private:
  NodeResult call_run(const graph::NodeInput& input) {
    std::optional<graph::NodeInterrupt> interrupt;
    NodeResult result;
    {
      EngineGil gil;
      BorrowGuard borrow;
      try {
        py::object py_input = borrow_input(input, borrow.scope());
        // The exit does not wait for a node blocked in Python, as for a provider or a tool.
        py::object out = call_not_holding_exit(node_.attr("run"), py::make_tuple(py_input));
        result = parse_node_result(out);
      } catch (py::error_already_set& error) {
        if (is_stop_request(error)) throw PythonStopRequest(std::move(error));
        interrupt = as_interrupt(error);
        if (!interrupt) throw;
      }
    }
    // Thrown without the GIL: the engine code that catches it may wait on other threads.
    if (interrupt) throw std::move(*interrupt);
    return result;
  }

  // The engine interrupt for a raised vantorel_engine.NodeInterrupt, or empty for any other
  // exception (or when the package cannot be consulted).
  static std::optional<graph::NodeInterrupt> as_interrupt(py::error_already_set& error) {
    py::object cls;
    try {
      cls = py::module_::import("vantorel_engine").attr("NodeInterrupt");
    } catch (py::error_already_set&) {
      return std::nullopt;
    }
    if (!error.matches(cls)) return std::nullopt;
    py::object exc = error.value();
    std::string reason;
    vantorel::json value;
    if (py::hasattr(exc, "reason")) reason = py::str(exc.attr("reason")).cast<std::string>();
    if (py::hasattr(exc, "value")) {
      py::object v = exc.attr("value");
      if (!v.is_none()) value = python_to_json(v);
    }
    return graph::NodeInterrupt(std::move(reason), std::move(value));
  }

  py::object node_;
};

std::unique_ptr<graph::GraphNode> python_node_factory(const std::string& type,
                                                      const std::string& name,
                                                      const vantorel::json& config,
                                                      const graph::NodeContext& ctx) {
  EngineGil gil;
  py::object factories = py::module_::import("vantorel_engine._vantorel").attr("_python_factories");
  py::str key(type);
  if (!factories.contains(key)) {
    throw std::runtime_error(
        "vantorel: node type '" + type +
        "' is registered with the native NodeFactory but missing from the Python factory "
        "registry \xE2\x80\x94 did you call register_type from a different interpreter?");
  }
  py::object factory = factories[key];
  if (!PyCallable_Check(factory.ptr())) {
    throw py::type_error("vantorel: the factory registered for node type '" + type +
                         "' is not callable; pass a function or class to "
                         "NodeFactory.register_type()");
  }
  py::object node = factory(py::str(name), json_to_python(config), py::cast(ctx));
  return std::make_unique<PyGraphNodeOwner>(std::move(node));
}

// A dict is iterated by its keys, so the message alone would name a key's type: the hint names
// the mistake and its fix.
[[noreturn]] void bad_item(py::handle item, py::handle result) {
  std::string message =
      "run(input) result list must contain ChannelWrite / Send / Command instances; got " +
      py::str(py::type::handle_of(item)).cast<std::string>();
  if (PyDict_Check(result.ptr())) {
    message +=
        " (run(input) returned a dict, whose keys were read as its items; a node does not "
        "return state as a dict: return a ChannelWrite per channel, e.g. "
        "[ChannelWrite(name, value) for name, value in updates.items()])";
  }
  throw py::type_error(message);
}

bool is_iterable(py::handle result) {
  if (PySequence_Check(result.ptr())) return true;
  PyObject* probe = PyObject_GetIter(result.ptr());
  if (probe == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(probe);
  return true;
}

}  // namespace

NodeResult parse_node_result(py::handle result) {
  NodeResult out;
  if (result.is_none()) return out;
  if (py::isinstance<NodeResult>(result)) return result.cast<NodeResult>();
  if (py::isinstance<Command>(result)) {
    out.command = result.cast<Command>();
    return out;
  }
  if (py::isinstance<Send>(result)) {
    out.sends.push_back(result.cast<Send>());
    return out;
  }
  if (py::isinstance<ChannelWrite>(result)) {
    out.writes.push_back(result.cast<ChannelWrite>());
    return out;
  }
  if (!is_iterable(result)) {
    throw py::type_error(
        "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, "
        "or None; got " + py::str(py::type::handle_of(result)).cast<std::string>());
  }
  for (py::handle item : py::iter(result)) {
    if (py::isinstance<ChannelWrite>(item)) {
      out.writes.push_back(item.cast<ChannelWrite>());
    } else if (py::isinstance<Send>(item)) {
      out.sends.push_back(item.cast<Send>());
    } else if (py::isinstance<Command>(item)) {
      if (out.command) {
        throw py::type_error(
            "run(input) returned multiple Command instances; only one is allowed per node.");
      }
      out.command = item.cast<Command>();
    } else {
      bad_item(item, result);
    }
  }
  return out;
}

void init_node_factory(py::module_& m) {
  m.attr("_python_factories") = py::dict();

  m.def(
      "_register_python_factory_internal",
      [](const std::string& type) {
        graph::NodeFactory::instance().register_type(
            type, [type](const std::string& name, const vantorel::json& config,
                         const graph::NodeContext& ctx) {
              return python_node_factory(type, name, config, ctx);
            });
      },
      py::arg("type"),
      "Internal: connects the engine registry's entry for ``type`` to the Python callable in "
      "``_python_factories[type]``. NodeFactory.register_type calls it after filling the "
      "dictionary slot.");

  py::class_<graph::NodeFactory, std::unique_ptr<graph::NodeFactory, py::nodelete>>(
      m, "NodeFactory",
      "Registry of node-type factories. GraphEngine.compile() uses it to instantiate nodes by "
      "their JSON \"type\". Built-in types: \"llm_call\", \"tool_dispatch\", "
      "\"intent_classifier\", \"subgraph\". Register Python node types with "
      "NodeFactory.register_type().")
      .def_static(
          "register_type",
          [module = py::object(m)](const std::string& type, const py::function& factory) {
            module.attr("_python_factories")[py::str(type)] = factory;
            module.attr("_register_python_factory_internal")(type);
          },
          py::arg("type"), py::arg("factory"),
          "Register a Python callable as the factory for a node type. The callable is invoked as "
          "`factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a "
          "vantorel.GraphNode subclass instance.")
      .def_static(
          "instance", [] { return &graph::NodeFactory::instance(); },
          py::return_value_policy::reference,
          "Return the singleton registry. Exists for parity with the engine's own interface; "
          "calling the static register_type directly is equivalent.");
}

}  // namespace vantorel::pybind
