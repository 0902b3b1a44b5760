// Reducers and conditions written in Python. The engine registries hold adaptors that capture
// only a name and look the Python callable up in the module's dictionaries at every call, so
// replacing a dictionary entry takes effect at once and the registries hold no Python object.

#include "engine/registries.hpp"

#include "convert/borrowed_views.hpp"
#include "convert/json.hpp"
#include "engine/engine_gil.hpp"
#include "vantorel/graph/registry.hpp"

namespace vantorel::pybind {

namespace {

// The dictionary `name` of `module`; a non-dict value is copied into a new (temporary) dict.
py::dict module_dict(py::handle module, const char* name) {
  // The attribute is read anew at each call. A dict is returned borrowed, so the registrars below
  // write straight into the module's own dict. Any other mapping is copied into a new dict, which
  // is not the module attribute.
  py::object value = module.attr(name);
  if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
  return py::dict(value);
}

// The module, from sys.modules when it is there: a condition runs at every step, and the import
// machinery's lookup costs more than many a condition. Needs the GIL.
py::object loaded_module() {
  // PyImport_GetModule returns a new reference or null. Null with no error set means the module is
  // not in sys.modules yet. Null with an error set is a real failure and is re-raised. Only the
  // first case falls back to a full import.
  if (PyObject* module = PyImport_GetModule(py::str("vantorel_engine._vantorel").ptr()))
    return py::reinterpret_steal<py::object>(module);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import("vantorel_engine._vantorel");
}

// Looks the Python callable registered as `name` up at call time. Needs the GIL.
py::object lookup(const char* dict_name, const char* kind, const std::string& name) {
  py::object module = loaded_module();
  py::dict entries = module_dict(module, dict_name);
  py::str key(name);
  // A missing key means the native registry holds an adaptor for `name` while the Python dict does
  // not, for example after the entry was deleted from the dict. It is reported as
  // std::runtime_error rather than as a Python exception type.
  if (!entries.contains(key)) {
    // The kind string picks the registry named in the message: "reducer" gives ReducerRegistry,
    // and any other kind gives ConditionRegistry.
    throw std::runtime_error(std::string("vantorel: ") + kind + " '" + name +
                             "' is registered with the native " +
                             (std::string(kind) == "reducer" ? "ReducerRegistry"
                                                             : "ConditionRegistry") +
                             " but missing from the Python " + kind +
                             " registry \xE2\x80\x94 did you call register_" + kind +
                             " from a different interpreter?");
  }
  py::object entry = entries[key];
  // A non-callable entry, such as a number assigned straight into the dict, is stopped here with a
  // TypeError naming the entry, before any call is tried.
  if (!PyCallable_Check(entry.ptr())) {
    throw py::type_error(std::string("vantorel: the Python ") + kind + " '" + name +
                         "' is not callable");
  }
  return entry;
}

vantorel::json call_python_reducer(const std::string& name, const vantorel::json& current,
                                   const vantorel::json& incoming) {
  // The GIL is taken before the lookup, because everything below touches Python objects. It is
  // held until the converted result has been built.
  EngineGil gil;
  py::object reducer = lookup("_python_reducers", "reducer", name);
  // Both engine values are converted to Python objects at every call. The reducer's return value
  // is converted back into the engine's JSON, so it has to be something python_to_json can take.
  return python_to_json(reducer(json_to_python(current), json_to_python(incoming)));
}

std::string call_python_condition(const std::string& name, const graph::GraphState& state) {
  EngineGil gil;
  py::object condition = lookup("_python_conditions", "condition", name);
  BorrowGuard borrow;
  // cast<std::string> raises a cast error when the condition returns anything other than a str,
  // for example None or a bool.
  return condition(borrow_state(state, borrow.scope())).cast<std::string>();
}

void register_reducer_adaptor(const std::string& name) {
  // Each registration installs a new adaptor under `name`. The adaptor never holds the callable,
  // so it only reaches whatever `_python_reducers[name]` contains when the engine calls it.
  graph::ReducerRegistry::instance().register_reducer(
      name, [name](const vantorel::json& current, const vantorel::json& incoming) {
        return call_python_reducer(name, current, incoming);
      });
}

void register_condition_adaptor(const std::string& name) {
  graph::ConditionRegistry::instance().register_condition(
      name, graph::ConditionRegistry::Condition([name](const graph::GraphState& state) {
        return call_python_condition(name, state);
      }));
}

}  // namespace

// The schema is converted from engine JSON at each call, so each call returns a new dict.
void init_export_schema(py::module_& m) {
  m.def(
      "export_schema",
      [] { return json_to_python(graph::NodeFactory::instance().export_schema()); },
      "Return the engine's topology JSON Schema (Draft 2020-12) as a dict: every field of a "
      "graph definition and the config schema of every registered node type. A source for "
      "editors and outside tooling that cannot drift from the engine.");
}

void init_python_registries(py::module_& m) {
  // Both dicts start empty at module initialisation. The register_* statics fill them, and lookup
  // reads them at every engine call.
  m.attr("_python_reducers") = py::dict();
  m.attr("_python_conditions") = py::dict();

  m.def("_register_python_reducer_internal", &register_reducer_adaptor, py::arg("name"),
        "Internal: wires the engine ReducerRegistry's entry for ``name`` to the callable in "
        "``_python_reducers[name]``. Called by ReducerRegistry.register_reducer.");
  m.def("_register_python_condition_internal", &register_condition_adaptor, py::arg("name"),
        "Internal: wires the engine ConditionRegistry's entry for ``name`` to the callable in "
        "``_python_conditions[name]``. Called by ConditionRegistry.register_condition.");

  // The py::nodelete holder means Python wrappers never delete the singleton. instance() returns
  // it with the reference policy, so Python sees the one registry and not a copy.
  py::class_<graph::ReducerRegistry, std::unique_ptr<graph::ReducerRegistry, py::nodelete>>(
      m, "ReducerRegistry",
      "Singleton registry mapping reducer names to merge functions. Built-in reducers: "
      "\"overwrite\" (the default) and \"append\" (list append), plus \"merge\" (shallow object "
      "merge). Python reducers added with register_reducer() are invoked as "
      "``fn(current, incoming) -> merged`` on Python values (dict, list or scalar) decoded from "
      "the channel's JSON.")
      .def_static(
          "instance", [] { return &graph::ReducerRegistry::instance(); },
          py::return_value_policy::reference, "Return the singleton ReducerRegistry instance.")
      .def_static(
          "register_reducer",
          [module = py::object(m)](const std::string& name, const py::function& reducer) {
            // The callable goes into the dict first, and only then is the native adaptor
            // installed. That way, once the engine can reach the adaptor, its lookup finds an
            // entry. The internal registrar is called through the module attribute.
            module_dict(module, "_python_reducers")[py::str(name)] = reducer;
            module.attr("_register_python_reducer_internal")(name);
          },
          py::arg("name"), py::arg("reducer"),
          "Register a Python callable as a reducer. It is called as ``reducer(current, "
          "incoming)`` with both values decoded from JSON into Python objects and must return "
          "a JSON-serialisable result. Registering an existing name again replaces the earlier "
          "reducer.\n\n"
          "    ReducerRegistry.register_reducer(\"sum\", lambda current, incoming: "
          "(current or 0) + incoming)\n\n"
          "after which a channel may declare ``{\"reducer\": \"sum\"}``.");

  py::class_<graph::ConditionRegistry,
             std::unique_ptr<graph::ConditionRegistry, py::nodelete>>(
      m, "ConditionRegistry",
      "Singleton registry mapping conditional-edge condition names to predicates. Built-in "
      "conditions: \"has_tool_calls\" (\"true\" when the last message asks for tool calls, else "
      "\"false\") and \"route_channel\" (the text in the channel named by the edge's "
      "options.channel, \"route\" by default). Python conditions added with "
      "register_condition() are invoked as ``fn(state) -> str`` and return one of the keys of "
      "the edge's ``routes`` map.")
      .def_static(
          "instance", [] { return &graph::ConditionRegistry::instance(); },
          py::return_value_policy::reference, "Return the singleton ConditionRegistry instance.")
      .def_static(
          "register_condition",
          [module = py::object(m)](const std::string& name, const py::function& condition) {
            // This follows the same order as register_reducer: the dict entry first, then the
            // native adaptor that looks it up.
            module_dict(module, "_python_conditions")[py::str(name)] = condition;
            module.attr("_register_python_condition_internal")(name);
          },
          py::arg("name"), py::arg("condition"),
          "Register a Python callable as a condition. It is called as ``condition(state)`` with "
          "a GraphState (read it with ``get(channel)`` and ``get_messages()``) and must return a "
          "string key matching one of the routes of the conditional edge.\n\n"
          "    ConditionRegistry.register_condition(\n"
          "        \"length\", lambda state: \"long\" if len(state.get_messages()) > 10 else "
          "\"short\")");
}

}  // namespace vantorel::pybind
