// A compiled graph with a hook runtime installed, driven from C++ alone: the tool calls of a
// tool_dispatch node pass their hooks in order, and a fail-closed hook stops the call before
// the tool runs.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "vantorel/graph/engine.hpp"
#include "vantorel/hooks/hook_runtime.hpp"
#include "vantorel/model/tool.hpp"

using namespace vantorel;

namespace {

using Log = std::vector<std::string>;

// Tool runs are written into the same log as hook events, so one sequence shows their
// interleaving; the log is held by reference and must outlive the engine.
class LoggingTool final : public Tool {
 public:
  explicit LoggingTool(Log& log) : log_(log) {}
  ChatTool get_definition() const override { return {"echo", "echo", json::object()}; }
  std::string execute(const json& args) override {
    log_.push_back("tool " + args.value("text", ""));
    return args.value("text", "");
  }
  std::string get_name() const override { return "echo"; }

 private:
  Log& log_;
};

// One definition per phase, all on target "t"; the target lookup ignores the id and returns the
// same contract for every target. With `refuse`, every BeforeToolExecution attempt fails and all
// other phases succeed.
std::shared_ptr<HookRuntime> runtime_logging_to(Log& log, bool refuse) {
  auto registry = std::make_shared<HookRegistry>(
      [](std::string_view) {
        return HookTargetContract{nullptr, {}, ToolEffectClass::ExternalWrite};
      },
      std::set<std::string>{});
  for (HookPhase phase : {HookPhase::BeforeToolExecution, HookPhase::AfterToolExecution,
                          HookPhase::BeforeTerminalPublication}) {
    HookDefinitionData data;
    data.definition_id = std::string(to_string(phase));
    data.target_id = "t";
    data.phase = phase;
    // Non-idempotent, so a refused attempt is not tried again; the blocking test expects the
    // before hook to appear in the log only once.
    data.idempotency = HookIdempotency::NonIdempotent;
    registry->admit(HookDefinition::create(std::move(data)));
  }
  HookExecutionBackend backend = [&log, refuse](const HookInvocation& invocation,
                                                const RuntimeEvent& event, std::uint32_t attempt,
                                                ToolExecutionContext)
      -> asio::awaitable<HookExecutionAttempt> {
    // An entry is the event type, plus the tool name when the event data carries "tool"; terminal
    // publication has none and is logged bare.
    const std::string tool = event.data.contains("tool") ? " " + event.data["tool"].get<std::string>() : "";
    log.push_back(event.type + tool);
    const bool ok = !(refuse && event.phase == HookPhase::BeforeToolExecution);
    HookExecutionReceiptData data;
    data.invocation_id = invocation.invocation_id;
    data.attempt = attempt;
    data.status = ok ? HookExecutionStatus::Completed : HookExecutionStatus::Failed;
    data.succeeded = ok;
    data.error = ok ? "" : "refused";
    co_return HookExecutionAttempt{HookExecutionReceipt::create(std::move(data)), {}};
  };
  auto runner = std::make_shared<MandatoryHookRunner>(std::make_shared<InMemoryHookJournal>(),
                                                      registry, std::move(backend),
                                                      HookObserver{}, "engine-test");
  // The 5000 ms timeout is far longer than any attempt here, so only refusal can block a call.
  return std::make_shared<HookRuntime>(runner, std::chrono::milliseconds(5000));
}

// There is no model node: tool_dispatch sits alone between start and end, so its calls come
// straight from the input message.
std::unique_ptr<graph::GraphEngine> tool_graph(Log& log) {
  graph::NodeContext context;
  context.tools.push_back(std::make_shared<LoggingTool>(log));
  return graph::GraphEngine::compile(parse_json(R"({
    "name": "tools-only",
    "channels": {"messages": {"reducer": "append"}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]
  })"), context);
}

graph::RunConfig two_calls() {
  graph::RunConfig config;
  config.thread_id = "t";
  // One assistant message carries two echo calls, id 1 with text "a" and id 2 with text "b".
  config.input = parse_json(R"({"messages": [{"role": "assistant", "content": "", "tool_calls": [
    {"id": "1", "name": "echo", "arguments": "{\"text\": \"a\"}"},
    {"id": "2", "name": "echo", "arguments": "{\"text\": \"b\"}"}]}]})");
  return config;
}

}  // namespace

TEST(EngineHooks, ToolCallsPassTheirHooksInOrder) {
  Log log;
  auto engine = tool_graph(log);
  engine->set_hook_runtime(runtime_logging_to(log, false));
  engine->run(two_calls());
  // Each call finishes its before hook, tool and after hook before the next call starts, and
  // terminal publication comes once, after both.
  EXPECT_EQ(log, (Log{"BeforeToolExecution echo", "tool a", "AfterToolExecution echo",
                      "BeforeToolExecution echo", "tool b", "AfterToolExecution echo",
                      "BeforeTerminalPublication"}));
}

TEST(EngineHooks, AFailClosedHookStopsTheCallBeforeTheToolRuns) {
  Log log;
  auto engine = tool_graph(log);
  engine->set_hook_runtime(runtime_logging_to(log, true));
  try {
    engine->run(two_calls());
    FAIL() << "the run should be blocked";
  } catch (const graph::NodeExecutionError& e) {
    EXPECT_EQ(e.node_name(), "tools");
    EXPECT_EQ(e.attempts(), 1);
    EXPECT_THROW(std::rethrow_exception(e.inner()), HookBoundaryBlocked);
  }
  // Only the first call's before hook ran: neither tool ran, and the second call was never
  // reached.
  EXPECT_EQ(log, (Log{"BeforeToolExecution echo"}));
}
