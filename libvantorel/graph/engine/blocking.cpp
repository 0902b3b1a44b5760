// The blocking forms of the engine's runs: each drives its asynchronous form to completion on a
// private io_context on the calling thread.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "vantorel/graph/engine.hpp"

namespace vantorel::graph {

namespace {

// Runs an engine coroutine to completion on a private io_context on this thread.
RunResult run_blocking(asio::awaitable<RunResult> run) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(run), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace

// These block until the run ends, so the coroutine may read the caller's configuration in place.
RunResult GraphEngine::run(const RunConfig& config) {
  return run_blocking(run_from_start(config, {}, {}));
}

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
  return run_blocking(run_from_start(config, metadata, {}));
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventSink& on_event) {
  return run_blocking(run_from_start(config, {}, on_event));
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value,
                              const EventSink& on_event) {
  return run_blocking(resume_async(thread_id, resume_value, on_event));
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id,
                                   json resume_value, EventSink on_event, RunMetadata metadata,
                                   RunResources resources) {
  return run_blocking(resume_from_async(std::move(config), std::move(checkpoint_id),
                                        std::move(resume_value), std::move(on_event),
                                        std::move(metadata), resources));
}

}  // namespace vantorel::graph
