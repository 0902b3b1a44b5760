// Run outcomes only native nodes can bring about: a node cut short by cancellation or time while
// its effect may be half done, model tokens spent, a journal that the program no longer fits,
// bundles forged to slip past admission, and stopping every run of the process.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "runtime_fixture.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/graph/run_services.hpp"
#include "vantorel/program/runtime.hpp"

namespace vantorel::program {
namespace {

// Counts PatientNode runs that have begun, across every test in the process. Callers read it
// before starting a run and wait for it to rise to know a node is running.
std::atomic<int> g_waiting{0};

// Waits until its run is cancelled or out of time, then gives up half way, as a node that
// honours cancellation does in the middle of a call to the outside.
class PatientNode final : public graph::GraphNode {
 public:
  explicit PatientNode(std::string name) : name_(std::move(name)) {}
  // Polls the cancel token and deadline every 2 ms, and an absent token or deadline never fires.
  // The loop ends only by throwing CancelledException, so the co_return is never reached.
  asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
    ++g_waiting;
    for (;;) {
      bool cancelled = input.ctx.cancel_token && input.ctx.cancel_token->is_cancelled();
      bool late = input.ctx.deadline && std::chrono::steady_clock::now() >= *input.ctx.deadline;
      if (cancelled || late) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw graph::CancelledException("gave up half way");
    co_return graph::NodeResult{};
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

// Spends 40 model tokens a call.
class TokenNode final : public graph::GraphNode {
 public:
  explicit TokenNode(std::string name) : name_(std::move(name)) {}
  // Reports usage through the run services on each call, so every graph run adds 40 tokens.
  asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
    ChatCompletion::Usage usage;
    usage.prompt_tokens = 30;
    usage.completion_tokens = 10;
    usage.total_tokens = 40;
    input.ctx.services->add_usage(usage);
    co_return graph::NodeResult{};
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

// Registers both node types in the process-wide factory on each call, then snapshots
// outcome_patient at 1.0.0 Strict and 2.0.0 Recorded with the same factory, so the versions differ
// only in guarantee. outcome_tokens is added at 1.0.0 Strict.
RegistrySnapshot outcome_registry() {
  auto& factory = graph::NodeFactory::instance();
  factory.register_type("outcome_patient", [](const std::string& name, const json&,
                                              const graph::NodeContext&) {
    return std::make_unique<PatientNode>(name);
  });
  factory.register_type("outcome_tokens", [](const std::string& name, const json&,
                                             const graph::NodeContext&) {
    return std::make_unique<TokenNode>(name);
  });
  RegistrySnapshotBuilder builder;
  builder.add_node(testing::manifest(ExecutableKind::Node, "outcome_patient", "1.0.0",
                                     "sha256:strict"),
                   testing::builtin_factory("outcome_patient"), json::object(), json::object(),
                   {}, factory.registration("outcome_patient"));
  builder.add_node(testing::manifest(ExecutableKind::Node, "outcome_patient", "2.0.0",
                                     "sha256:effect", ExecutionGuarantee::Recorded),
                   testing::builtin_factory("outcome_patient"), json::object(), json::object(),
                   {}, factory.registration("outcome_patient"));
  builder.add_node(testing::manifest(ExecutableKind::Node, "outcome_tokens", "1.0.0", "sha256:t"),
                   testing::builtin_factory("outcome_tokens"), json::object(), json::object(),
                   {}, factory.registration("outcome_tokens"));
  return std::move(builder).build();
}

struct Host : testing::RuntimeHost {
  Host() : RuntimeHost(outcome_registry()) {}

  // Null JSON input with the given budget and "t"; the remaining fields are left empty.
  ProgramInvocation invocation(RunBudget budget = {}) {
    return ProgramInvocation{json(), budget, "t", {}, "", "", {}};
  }
};

// Pins the patient node with "@version", so the program chooses between the Strict and the
// Recorded manifest.
std::string patient_program(const std::string& version) {
  return "const g = graph('g').channel('n').node('call', 'outcome_patient@" + version +
         "').edge(START, 'call').edge('call', END).seal();\n"
         "program((input, run) => run.graph(g, {}));";
}

TEST(ProgramRunOutcomes, AStopWhileAnEffectfulNodeRunsIsAmbiguous) {
  Host host;
  struct Case {
    std::string version;
    bool cancel;
    ProgramTerminalStatus expected;
  };
  for (const Case& c : {Case{"1.0.0", true, ProgramTerminalStatus::Cancelled},
                        Case{"2.0.0", true, ProgramTerminalStatus::AmbiguousEffect},
                        Case{"1.0.0", false, ProgramTerminalStatus::TimedOut},
                        Case{"2.0.0", false, ProgramTerminalStatus::AmbiguousEffect}}) {
    SCOPED_TRACE(c.version + (c.cancel ? " cancelled" : " timed out"));
    ProgramVersion version = host.admit(patient_program(c.version));
    RunBudget budget;
    // The 60 s limit leaves the cancel cases to end by cancel, while 100 ms makes the others time
    // out.
    budget.wall_time_ms = c.cancel ? 60000 : 100;
    int before = g_waiting;
    ProgramHandle handle = host.runtime->start("owner", version, host.invocation(budget));
    if (c.cancel) {
      while (g_waiting == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(handle.cancel());
    }
    ProgramResult result = handle.wait();
    EXPECT_EQ(result.status(), c.expected);
    ASSERT_TRUE(result.failure());
    if (c.expected == ProgramTerminalStatus::AmbiguousEffect) {
      EXPECT_EQ(result.failure()->code, "ambiguous_effect");
      EXPECT_EQ(result.failure()->core_node, "call");
      EXPECT_EQ(result.failure()->operation_id, "op-1");
      EXPECT_EQ(result.failure()->witness["stopped_by"], c.cancel ? "cancelled" : "wall_time_limit");
    }
  }
}

// The program runs the token graph in an endless loop, so only the 100-token budget can end it. At
// 40 tokens a run, the third run passes 100.
TEST(ProgramRunOutcomes, ModelTokensAreCountedAndBounded) {
  Host host;
  ProgramVersion version = host.admit(
      "const g = graph('g').channel('n').node('llm', 'outcome_tokens').edge(START, 'llm')"
      ".edge('llm', END).seal();\n"
      "program((input, run) => { let calls = 0; for (;;) { run.graph(g, {}); calls++; } });");
  RunBudget budget;
  budget.model_tokens = 100;
  ProgramResult result = host.runtime->run("owner", version, host.invocation(budget));
  EXPECT_EQ(result.status(), ProgramTerminalStatus::BudgetExhausted);
  ASSERT_TRUE(result.failure());
  EXPECT_EQ(result.failure()->code, "model_token_limit");
  // Used and remaining tokens must add up to the 100 granted, with none left over.
  EXPECT_EQ(result.usage().model_tokens + result.remaining_budget().model_tokens, 100u);
  EXPECT_EQ(result.remaining_budget().model_tokens, 0u);
}

// The first interrupt suspends the run. Its stored transition is then rewritten so that resuming
// at "second" replays a journal the program does not fit.
TEST(ProgramRunOutcomes, AJournalTheProgramNoLongerFitsIsIncompatible) {
  Host host;
  ProgramVersion version = host.admit(
      "program((input, run) => run.interrupt(1, { id: 'first' }) + run.interrupt(2, { id: 'second' }));");
  ProgramResult suspended = host.runtime->run("owner", version, host.invocation());
  ASSERT_EQ(suspended.status(), ProgramTerminalStatus::Interrupted);
  auto stored = host.transitions->get("owner", suspended.run_id());
  ASSERT_TRUE(stored);

  struct Case {
    json entry;
    std::string code;
  };
  // An entry claiming op-1 was a graph call conflicts with the interrupt the program makes first,
  // giving nondeterministic_program. A bare string gives checkpoint_incompatible. Both fail at
  // op-1.
  for (const Case& c : {Case{json{{"op", "op-1"}, {"command", "graph"}, {"result", 1}}, "nondeterministic_program"},
                        Case{json("garbage"), "checkpoint_incompatible"}}) {
    ProgramTransition altered = *stored;
    altered.journal = json::array({c.entry});
    // Moving the pending id to "second" and answering "first" with 1 forces replay through op-1
    // before the pending interrupt is reached.
    altered.pending_id = "second";
    altered.resumes["first"] = 1;
    host.transitions->put(altered);
    ProgramResult result =
        host.runtime->resume("owner", suspended.run_id(), ProgramResume{json(5), "t", {}, "second"}).wait();
    EXPECT_EQ(result.status(), ProgramTerminalStatus::CheckpointIncompatible);
    ASSERT_TRUE(result.failure());
    EXPECT_EQ(result.failure()->code, c.code);
    EXPECT_EQ(result.failure()->operation_id, "op-1");
  }
}

// Each forged bundle reuses the honest source, fingerprint and compiler but lies in one way.
// `reason` is text the refusal must contain.
TEST(ProgramRunOutcomes, AdmissionChecksWhatTheSealedGraphsRunNotWhatTheBundleSays) {
  Host host;
  ProgramBundle honest = host.compile(patient_program("2.0.0"));
  ASSERT_EQ(honest.execution_guarantee(), ExecutionGuarantee::Recorded);
  auto forge = [&](std::vector<ExecutableIdentity> executables, ExecutionGuarantee guarantee,
                   json definition) {
    std::vector<SealedCoreDefinition> sealed = honest.sealed_core_definitions();
    sealed[0].definition = std::move(definition);
    return ProgramBundle(honest.source(), honest.registry_fingerprint(), honest.compiler(),
                         guarantee, std::move(executables), std::move(sealed), {});
  };
  const json definition = honest.sealed_core_definitions()[0].definition;
  json unpinned = definition;
  unpinned["nodes"]["call"]["type"] = "outcome_tokens";
  json stripped = definition;
  stripped.erase("x-executables");

  struct Case {
    ProgramBundle bundle;
    std::string reason;
  };
  for (const Case& c : {
           // The forgeries empty the executables list, claim Strict for a graph using the Recorded
           // node, switch the node to outcome_tokens which no pin covers, and strip the pins
           // altogether.
           Case{forge({}, ExecutionGuarantee::Recorded, definition), "leaves out"},
           Case{forge(honest.executables(), ExecutionGuarantee::Strict, definition), "claims"},
           Case{forge(honest.executables(), ExecutionGuarantee::Recorded, unpinned), "outcome_tokens"},
           Case{forge(honest.executables(), ExecutionGuarantee::Recorded, stripped), "pinned"},
       }) {
    try {
      host.admit(c.bundle);
      ADD_FAILURE() << "admitted a forged bundle; expected a refusal naming " << c.reason;
    } catch (const ProgramAdmissionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
  // The honest bundle must still be admitted, which shows the refusals came from the forgeries.
  EXPECT_NO_THROW(host.admit(honest));
}

// Stopping every run leaves the process refusing new ones, so it happens in a process of its own.
void stop_everything() {
  Host host;
  ProgramVersion loop = host.admit("program(() => { for (;;) {} });");
  ProgramVersion waiting = host.admit(patient_program("1.0.0"));
  RunBudget endless;
  // 2^62 operations keeps the looping program from running out of its operation budget before the
  // stop.
  endless.max_program_operations = std::uint64_t(1) << 62;
  std::vector<ProgramHandle> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(host.runtime->start("owner", loop, host.invocation(endless)));
    handles.push_back(host.runtime->start("owner", waiting, host.invocation(endless)));
  }
  int before = g_waiting;
  ProgramTerminalStatus in_caller = ProgramTerminalStatus::Completed;
  std::thread caller([&] {
    in_caller = host.runtime->run("owner", waiting, host.invocation(endless)).status();
  });
  while (g_waiting < before + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool all_ended = stop_all_program_runs(std::chrono::seconds(30));
  caller.join();
  bool all_cancelled = in_caller == ProgramTerminalStatus::Cancelled;
  for (auto& handle : handles) {
    auto result = handle.try_result();  // ended, not merely asked to
    all_cancelled = all_cancelled && result && result->status() == ProgramTerminalStatus::Cancelled;
  }
  bool refused = false;
  try {
    // After the stop, any new start is expected to throw runtime_error.
    host.runtime->start("owner", loop, host.invocation());
  } catch (const std::runtime_error&) {
    refused = true;
  }
  std::exit(all_ended && all_cancelled && refused ? 0 : 1);
}

TEST(ProgramRunOutcomes, StoppingEveryRunOfTheProcessJoinsThem) {
  // The threadsafe style re-runs the test binary for the child, so threads already running in the
  // parent do not carry over into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_everything(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorel::program
