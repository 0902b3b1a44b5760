// The node-authoring views: what a Python node reads during run(input), the NodeResult it may
// answer with, and the cancellation token.

#include <pybind11/stl.h>

#include <chrono>
#include <string>

#include "convert/borrowed_views.hpp"
#include "convert/channel_values.hpp"
#include "convert/json.hpp"
#include "convert/opaque_lists.hpp"
#include "convert/stable_views.hpp"
#include "node/node.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/graph/state.hpp"

namespace vantorel::pybind {

namespace {

using graph::CancelToken;
using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

// Binds GraphStateView as GraphState; each method reaches the engine state through v.get() and
// converts what it finds into Python values.
void bind_graph_state(py::module_& m) {
  py::class_<GraphStateView>(
      m, "GraphState",
      "Read-only view of graph state during node execution. Nodes communicate state changes by "
      "returning ChannelWrite objects \xE2\x80\x94 do not look for setters here.")
      .def(
          "get",
          [](const GraphStateView& v, const std::string& channel) {
            // A channel missing from the map reads as None rather than raising KeyError; only a
            // found value goes through channel_to_python.
            const auto& channels = v.get().channels();
            auto it = channels.find(channel);
            return it == channels.end() ? py::none() : channel_to_python(it->second);
          },
          py::arg("channel"), "Read a channel's current value. Returns None for missing channels.")
      .def(
          "get_last",
          [](const GraphStateView& v, const std::string& channel, py::ssize_t count) {
            // Refused before the cast to std::size_t below, where a negative count such as -1
            // would turn into the largest size_t value.
            if (count < 0) {
              throw py::value_error("GraphState.get_last: count must be 0 or more, not " +
                                    std::to_string(count));
            }
            // find gives a null pointer for a missing channel. That None is wrapped as py::object
            // so that both returns share the lambda's deduced return type. With count 1 and a list
            // of 500 messages, only the last message is converted.
            const json* value = v.get().find(channel);
            if (value == nullptr) return py::object(py::none());
            return tail_to_python(*value, channel, static_cast<std::size_t>(count));
          },
          py::arg("channel"), py::arg("count") = 1,
          "Read the last ``count`` items of a list channel as a new list (fewer when the list is "
          "shorter), converting only those items, so reading the newest message of a long "
          "conversation costs the same as reading it from a short one: "
          "``state.get_last(\"messages\")[0]``. The items are what ``get`` would return for them. "
          "Returns None for missing channels and for a channel holding None; raises TypeError "
          "for a channel holding anything else that is not a list.")
      .def(
          "get_messages",
          [](const GraphStateView& v) { return v.get().get_messages(); },
          "Convenience: parse the 'messages' channel as a list of ChatMessage objects.")
      .def(
          "serialize", [](const GraphStateView& v) { return json_to_python(v.get().serialize()); },
          "Whole-state JSON snapshot (channels + global version). Mostly useful for debugging "
          "custom nodes.")
      .def(
          "channel_names",
          [](const GraphStateView& v) {
            // Built as a py::list of py::str, so Python gets the names copied, in the order
            // channel_names() yields them.
            py::list out;
            for (const std::string& name : v.get().channel_names()) out.append(py::str(name));
            return out;
          },
          "List of all channel names declared by the graph definition.")
      .def(
          "channel_version",
          [](const GraphStateView& v, const std::string& channel) {
            return v.get().channel_version(channel);
          },
          py::arg("channel"), "Per-channel version counter (incremented on each write).")
      .def(
          "global_version", [](const GraphStateView& v) { return v.get().global_version(); },
          "Sum of all channel versions; useful for detecting any change since a given snapshot.");
}

// Python builds a NodeResult with keywords that all default to empty. The writes and sends getters
// hand out the stored vectors by reference under reference_internal, and their setters go through
// assign_storage rather than plain assignment.
void bind_node_result(py::module_& m) {
  py::class_<NodeResult>(
      m, "NodeResult",
      "Full node return shape: writes + optional Command (routing override) + optional Sends "
      "(dynamic fan-out). Construct one explicitly when emitting Command/Send; for writes-only "
      "nodes, just return a list of ChannelWrite from run(input).")
      .def(py::init([](const std::vector<ChannelWrite>& writes, py::object command,
                       const std::vector<Send>& sends) {
             NodeResult result;
             result.writes = writes;
             // None leaves command empty. Any other object must cast to Command, or pybind11
             // raises a cast error and no NodeResult is made.
             if (!command.is_none()) result.command = command.cast<Command>();
             result.sends = sends;
             return result;
           }),
           py::arg("writes") = std::vector<ChannelWrite>(), py::arg("command") = py::none(),
           py::arg("sends") = std::vector<Send>())
      .def_property(
          "writes", [](NodeResult& r) -> std::vector<ChannelWrite>& { return r.writes; },
          [](NodeResult& r, const std::vector<ChannelWrite>& writes) {
            assign_storage(r.writes, writes);
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "command",
          [](const NodeResult& r) -> py::object {
            // An empty optional reads as None, matching the constructor's default.
            if (!r.command) return py::none();
            return py::cast(*r.command);
          },
          [](NodeResult& r, py::object command) {
            // Assigning None clears the routing override. Anything else must convert to Command,
            // or the cast throws before the assignment and the old command stays.
            if (command.is_none()) {
              r.command.reset();
            } else {
              r.command = command.cast<Command>();
            }
          })
      .def_property(
          "sends", [](NodeResult& r) -> std::vector<Send>& { return r.sends; },
          [](NodeResult& r, const std::vector<Send>& sends) { assign_storage(r.sends, sends); },
          py::return_value_policy::reference_internal);
}

// Held by std::shared_ptr, the same holder RunContext hands out, so Python and the run context can
// own one token together: cancel() through either handle sets the flag that the other reads.
void bind_cancel_token(py::module_& m) {
  py::class_<CancelToken, std::shared_ptr<CancelToken>>(
      m, "CancelToken",
      "Cooperative cancel handle for an in-flight run. Callers may attach one to "
      "``RunConfig.cancel_token``; nodes read ``input.ctx.cancel_token`` and either pass it to "
      "``provider.complete(params)`` (so an LLM HTTP socket aborts on cancel) or poll "
      "``is_cancelled()`` for their own loops.")
      .def(py::init([] { return std::make_shared<CancelToken>(); }))
      .def("is_cancelled", &CancelToken::is_cancelled, "Lock-free polling read of the cancel flag.")
      .def("cancel", &CancelToken::cancel, "Request cancellation. Thread-safe, idempotent.");
}

// A null token, meaning the caller did not attach one, becomes None. Otherwise the shared_ptr is
// cast through the holder, so the Python object shares ownership.
py::object optional_token(const std::shared_ptr<CancelToken>& token) {
  return token ? py::cast(token) : py::none();
}

// Binds RunContextView. Every property is read-only and calls v.get() on each access rather than
// copying fields when ctx is fetched.
void bind_run_context(py::module_& m) {
  using View = RunContextView;
  py::class_<View>(m, "RunContext",
                   "Per-run dispatch metadata threaded by the engine. New nodes read this from "
                   "``input.ctx`` inside their ``run(input)`` override. Read-only \xE2\x80\x94 the "
                   "engine constructs and owns it.")
      .def_property_readonly(
          "cancel_token", [](const View& v) { return optional_token(v.get().cancel_token); },
          "The active CancelToken for this run, or None when the caller didn't opt in. Hand it "
          "on to ``provider.complete`` through ``CompletionParams.cancel_token`` so that a "
          "cancelled run also aborts the model call in flight.")
      .def_property_readonly(
          "step", [](const View& v) { return v.get().step; },
          "Current super-step index, updated by the engine at the top of each super-step "
          "iteration.")
      .def_property_readonly(
          "thread_id", [](const View& v) { return v.get().thread_id; },
          "Mirrors ``RunConfig.thread_id``.")
      .def_property_readonly(
          "run_id", [](const View& v) { return v.get().run_id; },
          "Durable Program run identity supplied through RunMetadata.")
      .def_property_readonly(
          "trace_id", [](const View& v) { return v.get().trace_id; },
          "Trace correlator supplied through RunMetadata.")
      .def_property_readonly("model_token_budget",
                             [](const View& v) { return v.get().model_token_budget; })
      .def_property_readonly(
          "budget_cancel_token",
          [](const View& v) { return optional_token(v.get().budget_cancel_token); })
      .def_property_readonly("has_deadline",
                             [](const View& v) { return v.get().deadline.has_value(); })
      .def_property_readonly(
          "deadline_remaining_ms",
          [](const View& v) -> py::object {
            // No deadline gives None. Otherwise the nanoseconds left are floored to whole
            // milliseconds, and anything under 1 ms, a passed deadline included, reports 0. For
            // example, 2.5 ms left is 2500000 ns, which gives 2, and a deadline 3 ms past gives
            // -3000000, which gives 0.
            const auto& deadline = v.get().deadline;
            if (!deadline) return py::none();
            const std::int64_t remaining_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    *deadline - std::chrono::steady_clock::now())
                    .count();
            return py::int_(remaining_ns < 1000000 ? 0 : remaining_ns / 1000000);
          })
      .def_property_readonly(
          "stream_mode",
          [](const View& v) { return static_cast<unsigned>(v.get().stream_mode); },
          "Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.")
      .def_property_readonly(
          "store",
          [](const View& v) -> py::object {
            // A null store pointer reads as None.
            const auto& store = v.get().store;
            return store ? py::cast(store) : py::none();
          },
          "The engine's Store, or None when none was installed. This is how a node body "
          "remembers something across conversations, e.g. "
          "``seen = input.ctx.store.get([\"users\", uid], \"prefs\")``.")
      .def_property_readonly(
          "resume_value",
          [](const View& v) -> py::object {
            // An empty optional means a fresh run and reads as None. A present value is converted
            // from JSON again on each access.
            const auto& value = v.get().resume_value;
            return value ? json_to_python(*value) : py::none();
          },
          "The value passed to ``engine.resume(thread_id, value)`` \xE2\x80\x94 the human's "
          "answer to a NodeInterrupt. None on a fresh run, so a node can tell a question nobody "
          "has answered yet from an answer that says no.");
}

// Each NodeInput property calls v.scope->check before touching state, ctx or stream_cb. It then
// passes the same scope to what it builds, so the views and the sink wrapper it returns come under
// the same lifetime rule as the NodeInput.
void bind_node_input(py::module_& m) {
  py::class_<NodeInputView>(
      m, "NodeInput",
      "Per-call input bundle for the v0.4 unified ``run()`` override. New Python nodes "
      "override ``def run(self, input)`` and read ``input.state`` / ``input.ctx`` / "
      "``input.stream_cb``.")
      .def_property_readonly(
          "state",
          [](const NodeInputView& v) {
            v.scope->check("NodeInput");
            return GraphStateView{v.state, v.scope};
          },
          "Read-only ``GraphState`` for this dispatch.")
      .def_property_readonly(
          "ctx",
          [](const NodeInputView& v) {
            v.scope->check("NodeInput");
            return RunContextView{v.ctx, v.scope};
          },
          "``RunContext`` carrying cancel_token, step, thread_id, etc.")
      .def_property_readonly(
          "stream_cb",
          [](const NodeInputView& v) -> py::object {
            v.scope->check("NodeInput");
            if (v.stream_cb == nullptr) return py::none();
            // A copy of the sink, refused once the call has returned: the sink may refer to
            // the engine objects of its run.
            return py::cpp_function(
                [sink = *v.stream_cb, scope = v.scope](const graph::GraphEvent* event) {
                  // Taken by pointer so that None arrives here and is refused as a failed
                  // cast (RuntimeError), while any other wrong type stays a TypeError.
                  if (event == nullptr) {
                    throw py::cast_error("stream_cb takes a GraphEvent, not None");
                  }
                  // Checked at each call, not only when the property was read. After the check, an
                  // empty sink copy makes the call a no-op.
                  scope->check("stream_cb");
                  if (sink) sink(*event);
                },
                py::arg("event"));
          },
          "Streaming sink \xE2\x80\x94 a callable that takes a GraphEvent, or None when the "
          "caller used a non-streaming ``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events "
          "through this when non-null.");
}

}  // namespace

// GraphState and RunContext are bound before NodeInput, whose state and ctx properties return
// them, so pybind11 names the Python classes in those signatures rather than the C++ view types.
void init_node_views(py::module_& m) {
  bind_graph_state(m);
  bind_node_result(m);
  bind_cancel_token(m);
  bind_run_context(m);
  bind_node_input(m);
}

}  // namespace vantorel::pybind
