// A resume of a thread with nothing left to run is refused before anything runs or is written,
// in the blocking, streaming and asynchronous forms alike.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <stdexcept>
#include <string>

#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/registry.hpp"

using namespace vantorel;
using namespace vantorel::graph;

namespace {

// Counts every run of AskNode; it is reset before each attempt, so a node run during a refused
// resume shows up as nonzero.
std::atomic<int> node_runs{0};

// Pauses for an answer unless one was given.
class AskNode final : public GraphNode {
 public:
  explicit AskNode(std::string name) : name_(std::move(name)) {}
  asio::awaitable<NodeResult> run(NodeInput input) override {
    ++node_runs;
    // With no answer the node pauses the run; with one it writes the answer to the "answer"
    // channel and finishes.
    if (!input.ctx.resume_value) throw NodeInterrupt("approve?", json::object());
    NodeResult result;
    result.writes.push_back({"answer", *input.ctx.resume_value});
    co_return result;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

enum class Form { Blocking, Streaming, Async };

// Resumes `thread` with the answer "yes" in the chosen form. The streaming and async forms count
// events into `events`, while the blocking form passes an empty sink.
RunResult resume(GraphEngine& engine, Form form, const std::string& thread, int& events) {
  const json answer = "yes";
  EventSink count = [&events](const GraphEvent&) { ++events; };
  switch (form) {
    case Form::Blocking:
      return engine.resume(thread, answer, {});
    case Form::Streaming:
      return engine.resume(thread, answer, count);
    case Form::Async: {
      asio::io_context io;
      // done.get rethrows whatever the coroutine threw, so a refusal reaches the caller in the
      // same way as in the other two forms.
      auto done = asio::co_spawn(io, engine.resume_async(thread, answer, count), asio::use_future);
      io.run();
      return done.get();
    }
  }
  // Reached only for a value outside the three forms; it also gives the function a way out after
  // the switch.
  throw std::logic_error("unknown form");
}

}  // namespace

TEST(NothingToResume, FinishedAndUnknownThreadsAreRefusedInEveryFormAndNothingIsWritten) {
  NodeFactory::instance().register_type(
      "resume_ask", [](const std::string& name, const json&, const NodeContext&) {
        return std::make_unique<AskNode>(name);
      });
  auto store = std::make_shared<InMemoryCheckpointStore>();
  auto engine = GraphEngine::compile(
      {{"nodes", {{"ask", {{"type", "resume_ask"}}}}},
       {"edges", {{{"from", "__start__"}, {"to", "ask"}}, {{"from", "ask"}, {"to", "__end__"}}}}},
      NodeContext{}, store);
  RunConfig config;
  config.thread_id = "done";
  // The first run pauses at ask and the blocking resume then finishes it, so "done" has
  // checkpoints but no interrupted run left.
  ASSERT_TRUE(engine->run(config).interrupted);
  int events = 0;
  EXPECT_EQ(resume(*engine, Form::Blocking, "done", events).output["answer"], "yes");
  // The refused attempts below must leave this count of checkpoints unchanged.
  const std::size_t saved = store->list("done", -1).size();

  for (const Form form : {Form::Blocking, Form::Streaming, Form::Async}) {
    // "never-ran" has no checkpoints at all, while "done" has only finished ones; both must be
    // refused.
    for (const std::string thread : {"done", "never-ran"}) {
      SCOPED_TRACE(thread + " form " + std::to_string(static_cast<int>(form)));
      node_runs = 0;
      events = 0;
      try {
        resume(*engine, form, thread, events);
        ADD_FAILURE() << "the resume passed for one that happened";
      } catch (const std::runtime_error& e) {
        // The message must name the thread and state that it has nothing interrupted, whatever
        // form was used.
        EXPECT_NE(std::string(e.what()).find("thread '" + thread + "' has no interrupted run to resume: "),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(node_runs.load(), 0);
      EXPECT_EQ(events, 0);
    }
  }
  EXPECT_EQ(store->list("done", -1).size(), saved);
  EXPECT_TRUE(store->list("never-ran", -1).empty());
}
