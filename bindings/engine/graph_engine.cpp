// GraphEngine: compilation from Python, the blocking runs (GIL released around the engine call
// only) and engine configuration.

#include "convert/callable.hpp"
#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "engine/async/async.hpp"
#include "engine/engine.hpp"
#include "engine/hold_py.hpp"
#include "engine/interruptible_wait.hpp"
#include "engine/state.hpp"
#include "engine/tools/tools.hpp"
#include "vantorel/checkpoint/checkpoint_store.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/hooks/hook_runtime.hpp"
#include "vantorel/graph/runtime_interposition.hpp"
#include "vantorel/model/tool.hpp"
#include "vantorel/tools/tool_execution_controller.hpp"

namespace vantorel::pybind {

namespace {

using graph::CheckpointStore;
using graph::GraphEngine;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;
using EngineClass = py::class_<GraphEngine, std::shared_ptr<GraphEngine>>;

// The event is copied into the Python object: the node's own event may be one object that it
// reuses for every token.
void invoke_stream_callback(const std::shared_ptr<py::object>& callback,
                            const graph::GraphEvent& event, CallStop& stop) {
  // Once the call has been stopped, later events are dropped here without taking the GIL or
  // calling into Python.
  if (stop.stopped()) return;
  // The GIL is taken before any Python object is made or called, because the sink may be invoked
  // from whichever thread the engine emits on.
  EngineGil gil;
  // A fresh GraphEvent is built from `event` and cast, so the Python side gets its own object
  // rather than a view of the node's.
  py::object copy = py::cast(graph::GraphEvent(event));
  try {
    (*callback)(copy);
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and SystemExit stop the run, and are raised once it has stopped.
    if (asks_to_stop(error)) {
      // CallStop keeps only the first such error and cancels the run's token; wait_interruptibly
      // raises it once the run has ended. The error is not restored here, so nothing is left
      // pending in the interpreter.
      stop.stop(std::move(error));
      return;
    }
    // Any other failing callback must not abort the run: report it as the interpreter reports
    // an uncaught exception, then carry on.
    error.restore();
    // PyErr_PrintEx(0) prints the restored error to stderr and clears it; the 0 keeps it from
    // being stored in sys.last_exc and the related variables.
    PyErr_PrintEx(0);
  }
}

// The configuration a blocking run works on: the caller's, with a token of the run's own when
// it carries none, so that Ctrl-C can stop the run.
RunConfig stoppable(const RunConfig& config) {
  // The copy is what gets the token, so the caller's RunConfig stays unchanged.
  RunConfig copy = config;
  // A caller-supplied token is kept as is, so cancelling it from outside still stops the run; only
  // a missing token is replaced.
  if (!copy.cancel_token) copy.cancel_token = std::make_shared<CancelToken>();
  return copy;
}

// The tools compilation hands the engine in place of the context's own, when the context
// carries Python tools in `_pytools`.
std::optional<std::vector<std::shared_ptr<vantorel::Tool>>> python_tools(py::handle ctx) {
  // Any result other than 1 counts as absent, and any error the lookup left pending is cleared
  // before returning.
  if (PyObject_HasAttrString(ctx.ptr(), "_pytools") != 1) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::shared_ptr<vantorel::Tool>> tools;
  py::object items = ctx.attr("_pytools");
  // `_pytools = None` gives an empty list rather than nullopt: the context's own tools are still
  // replaced, here by none at all.
  if (items.is_none()) return tools;
  // Each item is wrapped in a C++ tool adaptor; a non-iterable `_pytools` raises out of compile.
  for (py::handle item : py::iter(items)) tools.push_back(make_python_tool_adaptor(item));
  return tools;
}

py::object compile_from_python(py::object definition, py::object ctx, py::object store) {
  // None for ctx fails as a reference cast, which the dispatcher reports as incompatible
  // arguments (TypeError naming compile and its signature); any other class is a cast error.
  graph::NodeContext context = ctx.cast<const graph::NodeContext&>();
  // When `_pytools` exists, the adapted list overrides whatever tools the cast NodeContext
  // carried.
  auto tools = python_tools(ctx);
  if (tools) context.tools = *tools;
  std::shared_ptr<CheckpointStore> checkpoint_store;
  // A None store leaves the pointer null, so the engine compiles with no checkpoint store.
  if (!store.is_none()) checkpoint_store = store.cast<std::shared_ptr<CheckpointStore>>();
  // The definition is converted to JSON before compiling; a shape the engine rejects surfaces as
  // RuntimeError, as the compile docstring says.
  const json graph_definition = python_to_json(definition);

  std::shared_ptr<GraphEngine> engine =
      GraphEngine::compile(graph_definition, context, std::move(checkpoint_store));
  // The engine is handed the tool adaptors only when there is at least one; an empty list is moved
  // nowhere.
  if (tools && !tools->empty()) engine->own_tools(std::move(*tools));
  py::object result = py::cast(std::move(engine));
  // These attributes (allowed by py::dynamic_attr) keep the Python ctx and store referenced from
  // the engine's Python object.
  result.attr("_pycontext") = ctx;
  result.attr("_pycheckpointstore") = store;
  return result;
}

// --- runs ----------------------------------------------------------------------------------------

RunResult run(GraphEngine& self, const RunConfig& config, py::object metadata) {
  // None means default RunMetadata; anything else must cast, or the call fails before the run
  // starts.
  RunMetadata copy = metadata.is_none() ? RunMetadata{} : metadata.cast<RunMetadata>();
  // The input is read in place: the caller's configuration outlives this blocking call.
  RunConfig run_config = stoppable(graph::without_input(config));
  // CallStop shares the run's token, so a signal seen while waiting cancels exactly this run.
  CallStop stop(run_config.cancel_token);
  // The run's coroutine is driven on this thread with the GIL released until it ends; a stop
  // raised meanwhile wins over the run's own result.
  return wait_interruptibly(
      self.run_with_input(std::move(run_config), config.input, std::move(copy), {}), stop);
}

json resume_value_json(py::handle value) {
  // A None answer becomes a JSON null rather than going through the converter.
  return value.is_none() ? json() : python_to_json(value);
}

// resume takes no RunConfig, so it always makes its own token and passes an empty event sink:
// nothing is streamed.
RunResult resume(GraphEngine& self, const std::string& thread_id, py::object resume_value) {
  json value = resume_value_json(resume_value);
  const graph::EventSink no_events;
  auto token = std::make_shared<CancelToken>();
  CallStop stop(token);
  return wait_interruptibly(self.resume_async(thread_id, value, no_events, std::move(token)),
                            stop);
}

RunResult resume_from(GraphEngine& self, const RunConfig& config, std::string checkpoint_id,
                      py::object resume_value, py::object metadata) {
  // Unlike run, the whole configuration, input included, is copied into what the engine receives.
  RunConfig copy = stoppable(config);
  json value = resume_value_json(resume_value);
  // Same metadata rule as run: None gives the default, anything else must cast to RunMetadata.
  RunMetadata run_metadata = metadata.is_none() ? RunMetadata{} : metadata.cast<RunMetadata>();
  CallStop stop(copy.cancel_token);
  return wait_interruptibly(
      self.resume_from_async(std::move(copy), std::move(checkpoint_id), std::move(value), {},
                             std::move(run_metadata), {}),
      stop);
}

RunResult run_stream(GraphEngine& self, const RunConfig& config, py::function callback) {
  // The callback is boxed so that its last reference is dropped under the GIL, whatever thread the
  // engine lets go of it on.
  std::shared_ptr<py::object> holder = hold_py(std::move(callback));
  RunConfig run_config = stoppable(graph::without_input(config));
  CallStop stop(run_config.cancel_token);
  // `stop` is captured by reference; it lives on this frame until wait_interruptibly returns.
  graph::EventSink sink = [holder, &stop](const graph::GraphEvent& event) {
    invoke_stream_callback(holder, event, stop);
  };
  return wait_interruptibly(
      self.run_with_input(std::move(run_config), config.input, {}, std::move(sink)), stop);
}

void def_runs(EngineClass& cls) {
  // metadata defaults to None, which run() turns into default RunMetadata.
  cls.def("run", &run, py::arg("config"), py::arg("metadata") = py::none(),
          "Run the graph synchronously to completion (or interrupt).");
}

void def_resumes(EngineClass& cls) {
  cls.def("resume", &resume, py::arg("thread_id"), py::arg("resume_value") = py::none(),
          "Continue an interrupted run synchronously. resume_value is the human's answer; the "
          "resumed node reads it from input.ctx.resume_value, and graphs with a messages channel "
          "also receive it there as a user turn.");
  cls.def("resume_from", &resume_from, py::arg("config"), py::arg("checkpoint_id"),
          py::arg("resume_value") = py::none(), py::arg("metadata") = py::none(),
          "Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.");
  cls.def("run_stream", &run_stream, py::arg("config"), py::arg("callback"),
          "Run the graph and call callback(GraphEvent) for every event admitted by "
          "config.stream_mode. Exceptions raised from the Python callback are printed to stderr "
          "and swallowed; they do not abort the run.");
}

// --- configuration -------------------------------------------------------------------------------

void def_stores(EngineClass& cls) {
  cls.def(
      "set_store",
      [](py::object self, py::object store) {
        std::shared_ptr<graph::Store> share;
        // None clears the store: the engine receives a null pointer.
        if (!store.is_none()) share = store.cast<std::shared_ptr<graph::Store>>();
        self.cast<GraphEngine&>().set_store(std::move(share));
        // `_pystore` keeps a reference to the Python store object that was passed in, None
        // included.
        self.attr("_pystore") = store;
      },
      py::arg("store"),
      "Install the long-term memory the graph's nodes will see at ``input.ctx.store``.\n\n"
      "A checkpoint remembers one conversation; a Store remembers the user across all of them.");
  cls.def(
      "get_store",
      [](GraphEngine& self) -> py::object {
        std::shared_ptr<graph::Store> store = self.get_store();
        // A null store reads back as None, matching set_store(None).
        if (!store) return py::none();
        return py::cast(std::move(store));
      },
      "The Store installed with set_store(), or None.");
}

void def_controllers(EngineClass& cls) {
  cls.def(
      "set_tool_gate",
      [](GraphEngine& self, py::object gate) {
        // None installs an empty ToolGate; any other object is wrapped as a Python gate.
        self.set_tool_gate(gate.is_none() ? vantorel::ToolGate{}
                                          : make_python_tool_gate(std::move(gate)));
      },
      py::arg("gate"),
      "Intercept every tool call before it runs. gate(call, gctx) -> ToolDecision is consulted "
      "for every call in a batch before any tool runs, so an Interrupt has no side effects to "
      "undo and the resumed node cannot apply a sibling's effects twice. The gate lives on the "
      "engine rather than on RunConfig because resume() builds its own RunConfig: a per-run "
      "gate would vanish the moment a human answered the prompt it raised, and the dangerous "
      "tool would then run without a gate. Set it once and it holds for every run and resume; "
      "pass None to remove it.");
  cls.def(
      "set_tool_execution_controller",
      [](GraphEngine& self, std::shared_ptr<vantorel::ToolExecutionController> controller) {
        self.set_tool_execution_controller(std::move(controller));
      },
      py::arg("controller"),
      "Install the host-owned tool execution controller. Its policies survive run() and "
      "resume(); configure it before concurrent use. None restores the conservative "
      "process-default policy.");
  cls.def(
      "set_hook_runtime",
      [](GraphEngine& self, std::shared_ptr<vantorel::HookRuntime> runtime) {
        self.set_hook_runtime(std::move(runtime));
      },
      py::arg("runtime"),
      "Install the host-owned mandatory lifecycle hook runtime; its hooks run at the lifecycle "
      "points of every run and resume. None clears it.");
  // keep_alive<1, 2> keeps the controller's Python object alive for as long as the engine's, which
  // none of the other setters here request.
  cls.def(
      "set_runtime_interposition",
      [](GraphEngine& self, std::shared_ptr<vantorel::RuntimeInterpositionController> controller) {
        self.set_runtime_interposition(std::move(controller));
      },
      py::arg("controller"), py::keep_alive<1, 2>(),
      "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. "
      "Pass None to retain direct provider behavior.");
}

void def_worker_and_retry(EngineClass& cls) {
  // Bound straight to the engine method; the clamping and in-run checks described in the docstring
  // are done by GraphEngine.
  cls.def("set_worker_count", &GraphEngine::set_worker_count, py::arg("n"),
          "Resize or install the engine-owned worker pool for parallel fan-out. The default "
          "after compile() is one worker: no engine-owned pool, fan-out branches run inline on "
          "the run's own executor (cheap for sequential or single-Send work and safe for nodes "
          "holding non-thread-safe state). N >= 2 gives real parallelism for multi-Send fan-out "
          "or several outgoing edges. Call before any run(); values below 1 clamp to 1; "
          "resizing during a run is a hard error.");
  cls.def("set_worker_count_auto", &GraphEngine::set_worker_count_auto,
          "Install a pool of hardware_concurrency() workers (4 when the platform cannot tell); "
          "equivalent to set_worker_count(hardware_concurrency()). Fan-out stays serial until "
          "this or set_worker_count() is called. Call before any run().");
  cls.def("set_retry_policy", &GraphEngine::set_retry_policy, py::arg("policy"),
          "Install the runtime default retry policy after compile.");
  cls.def("set_node_retry_policy", &GraphEngine::set_node_retry_policy, py::arg("node_name"),
          py::arg("policy"), "Override the runtime retry policy for one node.");
}

void def_node_cache(EngineClass& cls) {
  cls.def(
      "set_node_cache_enabled",
      [](GraphEngine& self, const std::string& node_name, bool enabled, graph::CacheScope scope) {
        // Only the scope is set; every other field of the key policy keeps its default.
        graph::CacheKeyPolicy policy;
        policy.scope = scope;
        self.set_node_cache_enabled(node_name, enabled, std::move(policy));
      },
      py::arg("node_name"), py::arg("enabled"), py::arg("scope") = graph::CacheScope::Execution,
      "Opt a node into result caching: the executor hashes the input state and on a hit replays "
      "the cached NodeResult without calling the node's run(input). Off by default and meant "
      "only for pure nodes. Streaming runs (run_stream) bypass the cache for that node because "
      "a cached hit cannot replay LLM_TOKEN events. Entries are local to one execution unless "
      "CacheScope.Reusable is passed, which is only for nodes proven independent of tenant, "
      "provider, Store, tools, credentials and resume context.");
  cls.def("clear_node_cache", &GraphEngine::clear_node_cache,
          "Drop all cached NodeResults; per-node enable state is preserved. Useful between "
          "benchmark iterations or after outside changes the cached results would not reflect.");
  cls.def("set_node_cache_max_entries", &GraphEngine::set_node_cache_max_entries,
          py::arg("max_entries"),
          "Set the global cache entry bound; 0 means unbounded. Lowering the bound evicts "
          "least-recently-used entries at once.");
  cls.def(
      "node_cache_stats",
      [](const GraphEngine& self) {
        py::dict stats;
        // The stats are read from the engine's cache one counter at a time into a plain dict of
        // Python ints.
        const graph::NodeCache& cache = self.node_cache();
        stats["size"] = cache.size();
        stats["hits"] = cache.hit_count();
        stats["misses"] = cache.miss_count();
        stats["evictions"] = cache.eviction_count();
        stats["max_entries"] = cache.max_entries();
        return stats;
      },
      "Return cache size, hits, misses, evictions, and entry bound.");
}

void def_checkpoint_store(EngineClass& cls) {
  cls.def(
      "set_checkpoint_store",
      [](py::object self, py::object store) {
        std::shared_ptr<CheckpointStore> share;
        // None detaches any checkpoint store, so later update_state() and fork() raise, as the
        // docstring says.
        if (!store.is_none()) share = store.cast<std::shared_ptr<CheckpointStore>>();
        self.cast<GraphEngine&>().set_checkpoint_store(std::move(share));
        // Same reference-keeping as compile's `_pycheckpointstore`, so the attribute always
        // mirrors the last store set.
        self.attr("_pycheckpointstore") = store;
      },
      py::arg("store"),
      "Wire a checkpoint store into the engine. Required before update_state() and fork(), "
      "which raise without it; an InMemoryCheckpointStore() gives ephemeral in-process state. "
      "Call before any run().");
}

}  // namespace

void init_graph_engine(py::module_& m) {
  // py::dynamic_attr is what lets the bindings above attach `_pycontext`, `_pycheckpointstore` and
  // `_pystore` to the instance.
  EngineClass cls(m, "GraphEngine", py::dynamic_attr(),
                  "The compiled graph runtime. Construct it with GraphEngine.compile(), then call "
                  "run() or run_stream(). A single instance is safe to share across threads as "
                  "long as the threads use distinct thread ids.");
  // A static method: compile builds and returns the engine instead of constructing one through
  // __init__.
  cls.def_static("compile", &compile_from_python, py::arg("definition"), py::arg("ctx"),
                 py::arg("store") = py::none(),
                 "Compile a graph from a JSON-shaped Python dict.\n\n"
                 "definition: the JSON graph definition (nodes, edges, channels).\n"
                 "ctx: the NodeContext providing the LLM provider, tools, model and system "
                 "instructions.\n"
                 "store: optional CheckpointStore for human-in-the-loop, resume and multi-turn "
                 "use; the same as leaving it out and calling engine.set_checkpoint_store(...) "
                 "afterwards.\n\n"
                 "A definition of the wrong shape raises RuntimeError.");
  def_runs(cls);
  def_stores(cls);
  def_controllers(cls);
  def_resumes(cls);
  def_state_methods(cls);
  def_worker_and_retry(cls);
  def_node_cache(cls);
  def_checkpoint_store(cls);
  // The async run methods are added to the same class, next to the blocking ones.
  add_async_runs(cls);
  // name is read-only from Python; it reports the compiled graph's name.
  cls.def_property_readonly("name", &GraphEngine::get_graph_name);
}

}  // namespace vantorel::pybind
