#pragma once
// One attempt of one program run: evaluates the program in a fresh sandbox and serves its run
// commands, replaying the journal of an earlier attempt first. Internal to the program library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_heap.hpp"
#include "js_sandbox.hpp"
#include "run_budget.hpp"
#include "run_control.hpp"
#include "vantorel/graph/engine.hpp"
#include "vantorel/program/runtime.hpp"

namespace vantorel::program {

namespace detail {

// The heap a run's program gets; its journal may hold as much again.
inline constexpr std::size_t kRunHeapBytes = std::size_t{32} << 20;
// What the programs and journals of one runtime's runs may hold together: eight full heaps.
inline constexpr std::size_t kHostHeapBytes = std::size_t{256} << 20;

}  // namespace detail

struct ProgramRuntime::Shared {
  RuntimeConfig config;
  detail::HostHeap heap{detail::kHostHeapBytes};  // shared by the runs, children included
  std::mutex mutex;
  // The controls of started runs, so that a runtime going away stops what it started.
  std::vector<std::weak_ptr<detail::RunControl>> started;  // guarded by mutex
};

namespace detail {

// What the runs of one tree of child programs share: how many children were started in all.
struct ChildScope {
  std::uint32_t depth = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> started =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Thrown out of a run command to end the run with a failure the program cannot catch away.
struct RunFailure {
  ProgramFailure failure;
  ProgramTerminalStatus status = ProgramTerminalStatus::Failed;
};

class Execution {
 public:
  Execution(std::shared_ptr<ProgramRuntime::Shared> shared, ProgramVersion version,
            ProgramTransition transition, std::shared_ptr<RunControl> control, ChildScope scope);

  ProgramResult execute();

 private:
  struct GraphRun;
  ProgramResult finish(ProgramResultFields fields);
  json serve(const std::string& command, const json& args);
  void keep_in_journal(const std::string& op, const std::string& command, const json& result);
  [[noreturn]] void fail(std::string code, const std::string& op, std::string message,
                         ProgramTerminalStatus status = ProgramTerminalStatus::Failed,
                         std::string node = "", std::uint32_t attempts = 1,
                         json witness = json());
  const SealedCoreDefinition& definition_of(const json& graph, const std::string& op);
  std::shared_ptr<graph::GraphEngine> engine_for(const SealedCoreDefinition& sealed,
                                                 const std::string& op);
  // What is left of a limit, failing the run with `code` once nothing is.
  std::uint64_t left_or_fail(std::uint64_t limit, std::uint64_t used, const char* code,
                             const std::string& op, const char* unit);
  std::uint64_t core_steps_left(const std::string& op);
  std::uint64_t tokens_left(const std::string& op);
  graph::RunResult run_on_engine(graph::GraphEngine& engine, const std::string& thread_id,
                                 json channels, std::uint64_t steps_left,
                                 std::uint64_t tokens_left, GraphRun& run);
  bool effectful(const SealedCoreDefinition& sealed) const;
  void account(const GraphRun& run, const graph::RunResult* result);
  void check_stop(const std::string& op, const std::vector<const GraphRun*>& runs, bool failed);
  [[noreturn]] void settle(const std::string& op, const std::vector<const GraphRun*>& runs,
                           const std::exception_ptr& error);
  [[noreturn]] void graph_failed(const std::string& op, const std::vector<const GraphRun*>& runs,
                                 const std::exception_ptr& error);
  json graph_output(graph::RunResult& result, const GraphRun& run, const std::string& op);
  json run_graph(const json& graph, json channels, const std::string& op);
  json run_parallel(const json& runs, const std::string& op);
  json interrupt(const json& payload, const std::string& id);
  json run_child(const json& args, const std::string& op);
  // Adds what `child` used to this run's usage, however the child ended.
  void charge_child(const Execution& child);
  std::uint64_t wall_time_used() const;

  std::shared_ptr<ProgramRuntime::Shared> shared_;
  ProgramVersion version_;
  ProgramTransition state_;
  std::shared_ptr<RunControl> control_;
  ChildScope scope_;
  std::chrono::steady_clock::time_point started_at_;
  std::chrono::steady_clock::time_point deadline_;
  JsSandbox* sandbox_ = nullptr;  // while execute() runs
  // What each sealed definition used so far names, by definition hash.
  struct Known {
    std::vector<ExecutableIdentity> pinned;
    bool effectful = false;  // has a node with effects: its graph runs are watched
    std::shared_ptr<graph::GraphEngine> engine;
  };
  std::map<std::string, Known> known_;
  std::deque<SealedCoreDefinition> dynamic_;  // graphs sealed while running; stable addresses
  std::size_t next_op_ = 0;
  std::string last_op_;
  std::vector<std::string> trace_;
  std::size_t journal_bytes_ = 0;  // held_bytes() of the journal's results
  HeapShare journal_share_;        // what the journal takes of the host heap
  ProgramUsage usage_;
  Spent spent_;
  json pending_payload_;
  std::optional<RunFailure> failure_;
  std::exception_ptr stop_;  // a node's request to stop the whole run, thrown out of execute()
};

}  // namespace detail
}  // namespace vantorel::program
