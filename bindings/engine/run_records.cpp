// The run records: configuration, metadata, retry policy, usage and results. JSON members are
// engine values converted at every access.

#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "engine/engine.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/graph/retry_policy.hpp"
#include "vantorel/graph/run_types.hpp"

namespace vantorel::pybind {

namespace {

using graph::CacheScope;
using graph::RetryPolicy;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;

// The fields are plain read-write members of a default-constructed policy. Python assigns them
// directly, and no range check happens in this binding.
void register_retry_policy(py::module_& m) {
  py::class_<RetryPolicy>(m, "RetryPolicy",
                          "Runtime retry policy. It can be installed after compile and overridden "
                          "per node; graph-definition retry_policy remains the declarative default.")
      .def(py::init<>())
      .def_readwrite("max_retries", &RetryPolicy::max_retries)
      .def_readwrite("initial_delay_ms", &RetryPolicy::initial_delay_ms)
      .def_readwrite("backoff_multiplier", &RetryPolicy::backoff_multiplier)
      .def_readwrite("max_delay_ms", &RetryPolicy::max_delay_ms)
      .def_readwrite("jitter_pct", &RetryPolicy::jitter_pct);
}

void register_cache_scope(py::module_& m) {
  // Only these two scope values are exposed to Python.
  py::enum_<CacheScope>(m, "CacheScope")
      .value("Execution", CacheScope::Execution)
      .value("Reusable", CacheScope::Reusable);
}

void register_run_metadata(py::module_& m) {
  py::class_<RunMetadata>(m, "RunMetadata",
                          "Invocation metadata copied into RunContext. timeout_ms becomes an "
                          "absolute monotonic deadline when assigned.")
      .def(py::init([](py::object timeout_ms, std::string trace_id, std::string run_id,
                       std::string owner_scope, std::shared_ptr<graph::CancelToken> token) {
             // The metadata is built field by field so that a timeout goes through set_timeout_ms,
             // which the class docstring says turns it into a deadline. A None timeout leaves no
             // deadline set.
             RunMetadata metadata;
             // A negative or non-integer timeout fails the cast to std::uint64_t and raises a
             // Python error before any field is set.
             if (!timeout_ms.is_none()) metadata.set_timeout_ms(timeout_ms.cast<std::uint64_t>());
             metadata.trace_id = std::move(trace_id);
             metadata.run_id = std::move(run_id);
             metadata.owner_scope = std::move(owner_scope);
             // A None token arrives here as an empty shared_ptr, so the metadata then carries no
             // budget token.
             metadata.budget_cancel_token = std::move(token);
             return metadata;
           }),
           py::arg("timeout_ms") = py::none(), py::arg("trace_id") = "", py::arg("run_id") = "",
           py::arg("owner_scope") = "", py::arg("budget_cancel_token") = py::none())
      .def_readwrite("trace_id", &RunMetadata::trace_id)
      .def_readwrite("run_id", &RunMetadata::run_id)
      .def_readwrite("owner_scope", &RunMetadata::owner_scope)
      .def_readwrite("budget_cancel_token", &RunMetadata::budget_cancel_token)
      .def("has_deadline", &RunMetadata::has_deadline)
      .def("set_timeout_ms", &RunMetadata::set_timeout_ms, py::arg("timeout_ms"))
      .def("clear_deadline", &RunMetadata::clear_deadline);
}

void register_usage_accumulator(py::module_& m) {
  // The shared_ptr holder lets Python and RunConfig.usage hold the same accumulator. This is how
  // one accumulator totals the tokens of several runs.
  py::class_<UsageAccumulator, std::shared_ptr<UsageAccumulator>>(
      m, "UsageAccumulator",
      "Running token total. Pass to RunConfig.usage to accumulate across runs; read "
      "RunResult.usage for a single run's cost.")
      .def(py::init<>())
      .def("snapshot", &UsageAccumulator::snapshot, "Current totals as a ChatCompletion.Usage.")
      .def("__repr__", [](const UsageAccumulator& self) {
        // The repr takes a snapshot at the moment it is called and shows only total_tokens from
        // it.
        return "<UsageAccumulator total=" + std::to_string(self.snapshot().total_tokens) + ">";
      });
}

void register_run_config(py::module_& m) {
  py::class_<RunConfig>(m, "RunConfig",
                        "Per-run configuration: thread_id, input dict, max_steps, stream_mode for "
                        "run_stream(), and resume_if_exists for multi-turn chat semantics.")
      .def(py::init([](std::string thread_id, py::handle input, std::int32_t max_steps,
                       graph::StreamMode stream_mode, bool resume_if_exists) {
             RunConfig config;
             config.thread_id = std::move(thread_id);
             // The input is converted to JSON once, at construction. Later changes to the Python
             // dict that was passed in do not reach the config.
             config.input = python_to_json(input);
             config.max_steps = max_steps;
             config.stream_mode = stream_mode;
             config.resume_if_exists = resume_if_exists;
             return config;
           }),
           py::arg("thread_id") = "", py::arg("input") = py::dict(), py::arg("max_steps") = 50,
           py::arg("stream_mode") = graph::StreamMode::ALL, py::arg("resume_if_exists") = false)
      .def_readwrite("thread_id", &RunConfig::thread_id)
      .def_property(
          "input", [](const RunConfig& self) { return json_to_python(self.input); },
          [](RunConfig& self, py::handle value) { self.input = python_to_json(value); })
      .def_readwrite("max_steps", &RunConfig::max_steps)
      .def_readwrite("stream_mode", &RunConfig::stream_mode)
      .def_readwrite("model_token_budget", &RunConfig::model_token_budget,
                     "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.")
      .def_readwrite(
          "resume_if_exists", &RunConfig::resume_if_exists,
          "Opt-in: when True and a checkpoint store is configured, engine.run/run_async/"
          "run_stream loads the latest checkpoint for thread_id (if any) and applies input on "
          "top before running. Default False preserves the historical fresh-start semantics. "
          "For HITL resume from an interrupted run, use engine.resume() instead.")
      .def_readwrite("usage", &RunConfig::usage,
                     "Optional UsageAccumulator. Leave None and the engine makes one per run; "
                     "supply one to total the tokens of several runs on the same conversation.")
      .def_readwrite("cancel_token", &RunConfig::cancel_token,
                     "Optional cooperative cancellation handle. Construct a CancelToken, assign "
                     "it here, and call token.cancel() from another thread to stop engine.run() "
                     "at the next cancellation point.");
}

}  // namespace

// The record types are registered in this order: RetryPolicy, CacheScope, RunMetadata,
// UsageAccumulator, then RunConfig. UsageAccumulator, the type of RunConfig's usage field, is
// registered before RunConfig.
void init_run_config_records(py::module_& m) {
  register_retry_policy(m);
  register_cache_scope(m);
  register_run_metadata(m);
  register_usage_accumulator(m);
  register_run_config(m);
}

void init_run_result(py::module_& m) {
  py::class_<RunResult>(m, "RunResult",
                        "Run completion record: serialized final state, interrupt info, "
                        "checkpoint id, and execution trace.")
      .def(py::init<>())
      .def_property_readonly("output",
                             [](const RunResult& self) { return json_to_python(self.output); })
      .def_property_readonly("max_steps_exhausted", &RunResult::max_steps_exhausted,
                             "True when max_steps stopped execution while runnable work remained.")
      .def_readonly("interrupted", &RunResult::interrupted)
      .def_readonly("interrupt_node", &RunResult::interrupt_node)
      .def_property_readonly(
          "interrupt_value", [](const RunResult& self) { return json_to_python(self.interrupt_value); })
      .def_readonly("checkpoint_id", &RunResult::checkpoint_id)
      .def_property_readonly("execution_trace",
                             [](const RunResult& self) { return self.execution_trace; })
      .def_property_readonly(
          "usage", [](RunResult& self) -> ChatCompletion::Usage& { return self.usage; },
          py::return_value_policy::reference_internal,
          "Token usage for the whole run, subgraphs included; zero when the graph made no LLM "
          "calls.");
}

}  // namespace vantorel::pybind
