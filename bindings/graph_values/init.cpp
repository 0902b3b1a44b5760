// The graph value types: NodeContext, ChannelWrite, Send, Command, StreamMode and GraphEvent,
// and the names of a graph's virtual start and end nodes.

#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "convert/opaque_lists.hpp"
#include "convert/stable_views.hpp"
#include "module/module.hpp"
#include "vantorel/graph/types.hpp"
#include "vantorel/model/provider.hpp"
#include "vantorel/model/tool.hpp"

namespace vantorel::pybind {

namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::GraphEvent;
using graph::NodeContext;
using graph::Send;
using graph::StreamMode;

// py::dynamic_attr lets an instance carry extra Python attributes, such as the _pyprovider the
// provider setter stores. On the constructor, keep_alive<1, 2> ties the provider argument's Python
// object to the new context.
void bind_node_context(py::module_& m) {
  py::class_<NodeContext>(m, "NodeContext",
                          "Dependency-injection container for graph nodes: provider, tools, "
                          "model, system instructions, plus an extra_config dict for "
                          "node-type-specific settings.",
                          py::dynamic_attr())
      .def(py::init([](std::shared_ptr<Provider> provider,
                       std::vector<std::shared_ptr<Tool>> tools, std::string model,
                       std::string instructions, py::object extra_config) {
             // A None inside the tools list converts to an empty shared_ptr, so each entry is
             // checked. For example, tools=[t, None] fails with "tools[1] is None" before any
             // field is set.
             for (std::size_t i = 0; i < tools.size(); ++i) {
               if (!tools[i]) {
                 throw py::type_error("NodeContext: tools[" + std::to_string(i) +
                                      "] is None; pass Tool objects only");
               }
             }
             NodeContext ctx;
             ctx.provider = std::move(provider);
             ctx.tools = std::move(tools);
             ctx.model = std::move(model);
             ctx.instructions = std::move(instructions);
             // extra_config is converted to JSON once, here. Later reads through the property
             // build new Python objects from it, so changing the returned dict in place does not
             // change the context.
             ctx.extra_config = python_to_json(extra_config);
             return ctx;
           }),
           py::keep_alive<1, 2>(), py::arg("provider") = py::none(),
           py::arg("tools") = std::vector<std::shared_ptr<Tool>>(), py::arg("model") = "",
           py::arg("instructions") = "", py::arg("extra_config") = py::dict())
      .def_property(
          "provider",
          [](const NodeContext& ctx) -> py::object {
            // An empty provider is returned as None rather than as a cast of a null pointer.
            return ctx.provider ? py::cast(ctx.provider) : py::none();
          },
          [](py::object self, py::object value) {
            // The cast comes before setattr and the field assignment. A value of the wrong type
            // therefore throws while _pyprovider and the provider are both still unchanged.
            std::shared_ptr<Provider> provider;
            if (!value.is_none()) provider = value.cast<std::shared_ptr<Provider>>();
            // Keeps the Python object of the current provider alive with this context.
            py::setattr(self, "_pyprovider", value);
            // Replacing _pyprovider drops the attribute's hold on the previous provider's Python
            // object. keep_alive from the constructor still holds the first one.
            self.cast<NodeContext&>().provider = std::move(provider);
          })
      .def_readwrite("model", &NodeContext::model)
      .def_readwrite("instructions", &NodeContext::instructions)
      .def_property(
          "extra_config", [](const NodeContext& ctx) { return json_to_python(ctx.extra_config); },
          [](NodeContext& ctx, py::object value) { ctx.extra_config = python_to_json(value); });
}

// Mode is nested in ChannelWrite, and export_values also exposes it as ChannelWrite.REDUCE and
// ChannelWrite.OVERWRITE.
void bind_channel_write(py::module_& m) {
  py::class_<ChannelWrite> cls(m, "ChannelWrite", "A write to a named state channel.");
  py::enum_<ChannelWrite::Mode>(cls, "Mode", "What a write means for the channel's current value.")
      .value("REDUCE", ChannelWrite::Mode::REDUCE,
             "Feed the value through the channel's reducer. The default.")
      .value("OVERWRITE", ChannelWrite::Mode::OVERWRITE,
             "Replace the channel's value outright, ignoring the reducer \xE2\x80\x94 the only "
             "way to shrink an accumulating channel such as messages.")
      .export_values();
  cls.def(py::init([](std::string channel, py::object value, ChannelWrite::Mode mode) {
            // The value is stored as JSON, so the Python object given is not kept. Reading w.value
            // returns a new conversion each time, and editing it in place does not change the
            // write.
            return ChannelWrite{.channel = std::move(channel), .value = python_to_json(value), .mode = mode};
          }),
          py::arg("channel"), py::arg("value"), py::arg("mode") = ChannelWrite::Mode::REDUCE)
      .def_readwrite("channel", &ChannelWrite::channel)
      .def_readwrite("mode", &ChannelWrite::mode)
      .def_property(
          "value", [](const ChannelWrite& w) { return json_to_python(w.value); },
          [](ChannelWrite& w, py::object value) { w.value = python_to_json(value); })
      .def("__repr__", [](const ChannelWrite& w) {
        // The value is never shown, and mode is shown only for OVERWRITE. For example,
        // ChannelWrite("messages", [], OVERWRITE) prints as "<ChannelWrite channel=messages
        // mode=OVERWRITE>", while a REDUCE write to "messages" prints as "<ChannelWrite
        // channel=messages>".
        return "<ChannelWrite channel=" + w.channel +
               (w.mode == ChannelWrite::Mode::OVERWRITE ? " mode=OVERWRITE" : "") + ">";
      });
}

void bind_send_and_command(py::module_& m) {
  py::class_<Send>(m, "Send",
                   "Dynamic fan-out request. Returning Sends from run(input) dispatches the "
                   "target node N times in parallel with distinct input dicts.")
      .def(py::init([](std::string target_node, py::object input) {
             Send send;
             send.target_node = std::move(target_node);
             // The input is converted to JSON when the Send is built. The default empty dict gives
             // each Send its own value, since a new object is converted on every call.
             send.input = python_to_json(input);
             return send;
           }),
           py::arg("target_node"), py::arg("input") = py::dict())
      .def_readwrite("target_node", &Send::target_node)
      .def_property(
          "input", [](const Send& s) { return json_to_python(s.input); },
          [](Send& s, py::object value) { s.input = python_to_json(value); });

  py::class_<Command>(m, "Command",
                      "Routing override: simultaneously update state and pick the next node, "
                      "bypassing edge-based routing.")
      .def(py::init([](std::string goto_node, const std::vector<ChannelWrite>& updates) {
             // The updates are copied in from the converted list. Later changes to the Python list
             // passed in do not reach the Command.
             return Command{.goto_node = std::move(goto_node), .updates = updates};
           }),
           py::arg("goto_node"), py::arg("updates") = std::vector<ChannelWrite>())
      .def_readwrite("goto_node", &Command::goto_node)
      .def_property(
          "updates", [](Command& c) -> std::vector<ChannelWrite>& { return c.updates; },
          [](Command& c, const std::vector<ChannelWrite>& updates) {
            // The getter returns c.updates by reference with reference_internal, so the object it
            // returns keeps this Command alive. Assigning a whole list goes through assign_storage
            // instead of plain assignment.
            assign_storage(c.updates, updates);
          },
          py::return_value_policy::reference_internal);
}

void bind_stream_mode(py::module_& m) {
  // py::arithmetic together with the explicit __or__ and __and__ keeps the results typed as
  // StreamMode. For example, EVENTS | TOKENS yields a StreamMode holding both bits, even though no
  // member is named for that combination.
  py::enum_<StreamMode>(m, "StreamMode",
                        "Bitfield selecting which event types to emit during run_stream(). "
                        "Combine with bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.",
                        py::arithmetic())
      .value("EVENTS", StreamMode::EVENTS)
      .value("TOKENS", StreamMode::TOKENS)
      .value("VALUES", StreamMode::VALUES)
      .value("UPDATES", StreamMode::UPDATES)
      .value("DEBUG", StreamMode::DEBUG)
      .value("ALL", StreamMode::ALL)
      .def("__or__", [](StreamMode a, StreamMode b) { return a | b; })
      .def("__and__", [](StreamMode a, StreamMode b) { return a & b; });
}

void bind_graph_event(py::module_& m) {
  py::class_<GraphEvent> cls(m, "GraphEvent",
                             "An event emitted during run_stream(). The `type` field selects "
                             "interpretation of `data`.");
  cls.def(py::init<>())
      .def_readwrite("type", &GraphEvent::type)
      .def_readwrite("node_name", &GraphEvent::node_name)
      .def_property(
          "data", [](const GraphEvent& e) { return json_to_python(e.data); },
          [](GraphEvent& e, py::object value) { e.data = python_to_json(value); });
  // Type is nested in the class, and without export_values its members are reached only as
  // GraphEvent.Type.NODE_START and the like.
  py::enum_<GraphEvent::Type>(cls, "Type")
      .value("NODE_START", GraphEvent::Type::NODE_START)
      .value("NODE_END", GraphEvent::Type::NODE_END)
      .value("LLM_TOKEN", GraphEvent::Type::LLM_TOKEN)
      .value("CHANNEL_WRITE", GraphEvent::Type::CHANNEL_WRITE)
      .value("INTERRUPT", GraphEvent::Type::INTERRUPT)
      .value("ERROR", GraphEvent::Type::ERROR);
}

}  // namespace

// ChannelWrite is bound before Send and Command, because Command's constructor and its updates
// property take lists of ChannelWrite.
void init_graph_types(py::module_& m) {
  bind_node_context(m);
  bind_channel_write(m);
  bind_send_and_command(m);
  bind_stream_mode(m);
  bind_graph_event(m);
  // The node names are copied into Python str objects once, when the module is initialised.
  m.attr("START_NODE") = py::str(graph::START_NODE);
  m.attr("END_NODE") = py::str(graph::END_NODE);
}

}  // namespace vantorel::pybind
