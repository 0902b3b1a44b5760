// The blocking forms of the engine's runs: each drives its asynchronous form to completion on a
// private io_context on the calling thread.

#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/graph/engine.hpp"

namespace vantorel::graph {

// These block until the run ends, so the coroutine may read the caller's configuration in place.
RunResult GraphEngine::run(const RunConfig& config) {
  return run_to_completion(run_from_start(config, {}, {}));
}

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
  return run_to_completion(run_from_start(config, metadata, {}));
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventSink& on_event) {
  return run_to_completion(run_from_start(config, {}, on_event));
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value,
                              const EventSink& on_event) {
  return run_to_completion(resume_async(thread_id, resume_value, on_event));
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id,
                                   json resume_value, EventSink on_event, RunMetadata metadata,
                                   RunResources resources) {
  return run_to_completion(resume_from_async(std::move(config), std::move(checkpoint_id),
                                        std::move(resume_value), std::move(on_event),
                                        std::move(metadata), resources));
}

}  // namespace vantorel::graph
