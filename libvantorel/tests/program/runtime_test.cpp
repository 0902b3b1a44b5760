// The program runtime: runs, suspensions replayed on resume, and several runs started, waited
// for and cancelled on one runtime from several threads at once.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <thread>

#include "runtime_fixture.hpp"

namespace vantorel::program {
namespace {

// Counts AddNode runs across every test in the process and is never reset, so tests compare a
// value taken before with one taken after; it is atomic because runs on several threads bump it.
std::atomic<int> g_runs{0};

// Adds config "by" to the channel "n".
class AddNode final : public graph::GraphNode {
 public:
  AddNode(std::string name, std::int64_t by) : name_(std::move(name)), by_(by) {}
  // A missing or non-numeric "n" counts as 0, so with by 1 an input of 1 writes 2 and an absent
  // channel writes 1.
  asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
    ++g_runs;
    json n = input.state.get("n");
    graph::NodeResult result;
    result.writes.push_back({"n", json((n.is_number() ? n.get<std::int64_t>() : 0) + by_)});
    co_return result;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  std::int64_t by_;
};

// Registers the node type in the process-wide factory on every call, with "by" defaulting to 1,
// then builds a registry holding that one node's manifest.
RegistrySnapshot add_registry() {
  graph::NodeFactory::instance().register_type(
      "runtime_test_add", [](const std::string& name, const json& config, const graph::NodeContext&) {
        return std::make_unique<AddNode>(name, config.value("by", 1));
      });
  RegistrySnapshotBuilder builder;
  builder.add_node(testing::manifest(ExecutableKind::Node, "runtime_test_add", "1.0.0", "sha256:a"),
                   testing::builtin_factory("runtime_test_add"), json::object(), json::object(), {});
  return std::move(builder).build();
}

struct Fixture : testing::RuntimeHost {
  Fixture() : RuntimeHost(add_registry()) {}
};

// With input 1 the graph yields first = 2, the interrupt "ask" suspends with payload {first: 2},
// and a resume value of 40 makes the program return 2 + 40 = 42.
const char* kAsk = R"JS(
const add = graph("add").channel("n").node("a", "runtime_test_add", { by: 1 })
  .edge(START, "a").edge("a", END).seal();
program((input, run) => {
  const first = run.graph(add, { n: input }).n;
  const answer = run.interrupt({ first }, { id: "ask" });
  return first + answer;
});
)JS";

TEST(ProgramRuntime, ResumeReplaysTheJournalInsteadOfRunningAgain) {
  Fixture f;
  ProgramVersion version = f.admit(kAsk);
  int before = g_runs;
  ProgramResult suspended = f.runtime->run("owner", version, ProgramInvocation{json(1), {}, "t", {}, "", "", {}});
  ASSERT_EQ(suspended.status(), ProgramTerminalStatus::Interrupted);
  EXPECT_EQ(suspended.output()["payload"], (json{{"first", 2}}));
  ProgramHandle handle = f.runtime->resume("owner", suspended.run_id(), ProgramResume{json(40), "t", {}, "ask"});
  ProgramResult done = handle.wait();
  ASSERT_EQ(done.status(), ProgramTerminalStatus::Completed);
  EXPECT_EQ(done.output(), json(42));
  // One node run over both halves: on resume the graph call before the interrupt is replayed from
  // the journal, not run again.
  EXPECT_EQ(g_runs - before, 1);
  // Versions are admitted for "owner", so another owner is refused.
  EXPECT_THROW(f.runtime->run("someone-else", version, ProgramInvocation{}), std::invalid_argument);
}

// Starts, waits and cancels from several threads at once; every run ends with its own result.
TEST(ProgramRuntime, ManyRunsOnSeveralThreads) {
  Fixture f;
  ProgramVersion adder = f.admit(R"JS(
const add = graph("add").channel("n").node("a", "runtime_test_add", { by: 1 })
  .edge(START, "a").edge("a", END).seal();
program((input, run) => run.parallel([[add, { n: input }], [add, { n: input * 10 }]]));
)JS");
  ProgramVersion loop = f.admit("program(() => { for (;;) {} });");
  // A limit of 2^62 operations keeps the endless loop going until it is cancelled rather than
  // ending on the budget.
  RunBudget endless;
  endless.max_program_operations = std::uint64_t(1) << 62;
  std::atomic<int> completed{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        ProgramHandle running = f.runtime->start("owner", loop, ProgramInvocation{json(), endless, "t", {}, "", "", {}});
        ProgramHandle quick = f.runtime->start("owner", adder, ProgramInvocation{json(t), {}, "t", {}, "", "", {}});
        ProgramResult result = quick.wait();
        if (result.status() == ProgramTerminalStatus::Completed &&
            result.output() == json::array({{{"n", t + 1}}, {{"n", t * 10 + 1}}})) {
          ++completed;
        }
        // Cancelled only after the quick run finished, so the two runs overlap on the runtime.
        running.cancel();
        if (running.wait().status() == ProgramTerminalStatus::Cancelled) ++cancelled;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads × 3 rounds = 12 runs of each kind.
  EXPECT_EQ(completed.load(), 12);
  EXPECT_EQ(cancelled.load(), 12);
}

}  // namespace
}  // namespace vantorel::program

namespace vantorel::program {
namespace {

// A runtime going away cancels what it started; the handle still gives the result.
TEST(ProgramRuntime, DestroyingTheRuntimeCancelsItsStartedRuns) {
  Fixture f;
  ProgramVersion loop = f.admit("program(() => { for (;;) {} });");
  RunBudget endless;
  endless.max_program_operations = std::uint64_t(1) << 62;
  std::vector<ProgramHandle> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(f.runtime->start("owner", loop, ProgramInvocation{json(), endless, "t", {}, "", "", {}}));
  }
  // The reset runs on its own thread while this one waits, so the handles must give results that
  // outlive the runtime.
  std::thread destroyer([&] { f.runtime.reset(); });
  for (auto& handle : handles) EXPECT_EQ(handle.wait().status(), ProgramTerminalStatus::Cancelled);
  destroyer.join();
}


// Graphs sealed while running belong to their run: however the run ends, the catalog's shared
// engine cache keeps only the bundle's graphs, so runs that seal graph after graph leave nothing.
TEST(ProgramRuntime, GraphsSealedWhileRunningAreNotKeptInTheSharedCache) {
  Fixture f;
  ProgramVersion version = f.admit(R"JS(
const add = graph("add").channel("n").node("a", "runtime_test_add", { by: 1 })
  .edge(START, "a").edge("a", END).seal();
program((input, run) => {
  let n = run.graph(add, { n: 0 }).n;
  for (let i = 0; i < input.graphs; i++) {
    const g = graph("made-" + input.seed + "-" + i).channel("n")
      .node("a", "runtime_test_add", { by: input.seed }).edge(START, "a").edge("a", END).seal();
    n = run.graph(g, { n }).n;
  }
  if (input.fail) throw new Error("after the graphs");
  return n;
});
)JS");
  // After admission the cache holds the bundle's graph "add", so a size of 1 after each run means
  // no run-sealed graph stayed.
  const auto& cache = f.catalog->config().engine_cache;
  struct Case {
    json input;
    std::uint64_t max_dynamic_compiles;
    ProgramTerminalStatus status;
  };
  // Seed 1 completes, so a limit of 0 does not stop its three seals; the second case throws after
  // sealing three; a limit of 2 against three seals ends the third as BudgetExhausted.
  const Case cases[] = {
      {{{"graphs", 3}, {"seed", 1}}, 0, ProgramTerminalStatus::Completed},
      {{{"graphs", 3}, {"seed", 2}, {"fail", true}}, 0, ProgramTerminalStatus::Failed},
      {{{"graphs", 3}, {"seed", 3}}, 2, ProgramTerminalStatus::BudgetExhausted},
  };
  for (const Case& c : cases) {
    RunBudget budget;
    budget.max_dynamic_compiles = c.max_dynamic_compiles;
    ProgramResult result =
        f.runtime->run("owner", version, ProgramInvocation{c.input, budget, "t", {}, "", "", {}});
    EXPECT_EQ(result.status(), c.status) << c.input.dump();
    EXPECT_EQ(cache->size(), 1u) << c.input.dump();
  }
  // A started run too.
  ProgramHandle handle = f.runtime->start(
      "owner", version, ProgramInvocation{json{{"graphs", 2}, {"seed", 4}}, {}, "t", {}, "", "", {}});
  // Seed 4 over two graphs: 0 + 1 = 1, then 1 + 4 = 5, then 5 + 4 = 9.
  EXPECT_EQ(handle.wait().output(), json(9));
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace vantorel::program
