#pragma once
// The mandatory lifecycle-hook runtime.
//
// A HookRegistry holds admitted definitions and the contracts of their targets. A
// MandatoryHookRunner, given a RuntimeEvent, runs every admitted hook of the event's phase whose
// predicate matches, in priority order, through an execution backend, and records every attempt
// and receipt in a HookJournal. A HookRuntime adds the per-attempt timeout and is what a
// GraphEngine consults at its lifecycle points.
//
// Failure and delivery: a blocking mandatory hook whose last attempt fails (or times out) blocks
// the boundary with HookBoundaryBlocked when its failure mode is FailClosed, and is recorded and
// passed over when it is Continue. Durable observational hooks are journaled and never block.
// Idempotent hooks get a second attempt after a failure; non-idempotent ones are attempted once.
// An invocation the journal already holds a completed receipt for is not executed again, and a
// non-idempotent invocation that was started but never settled is not repeated (its outcome is
// unknown, so it counts as failed). A backend exception that is also a RunStopRequested is not
// a failed attempt: it ends the run whatever the failure mode.
//
// Thread-safety: registries are read-only after construction; the journal, the runner and the
// runtime may be used from several threads at once. Ownership: each holds its collaborators in
// shared ownership.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/hooks/hook_definition.hpp"
#include "vantorel/model/tool.hpp"
#include "vantorel/runtime_context/context_artifact.hpp"

namespace vantorel {

// What a hook target offers: the tool that serves it (not owned), the capabilities it provides
// and how far its effects reach.
struct HookTargetContract {
  Tool* tool = nullptr;
  std::set<std::string> capabilities;
  ToolEffectClass effect = ToolEffectClass::Unknown;
};

using HookTargetResolver = std::function<std::optional<HookTargetContract>(std::string_view)>;

class HookRegistry {
 public:
  // `host_mappers`: the ids that HostMapper input mappers may name.
  HookRegistry(HookTargetResolver resolver, std::set<std::string> host_mappers);

  // Admits a definition. Throws HookDefinitionError when it no longer passes create()'s
  // validation (it was changed in place), its id is taken, its target is unknown, the target
  // lacks a required capability or is classified below the definition's effect, or its host
  // mapper is not offered.
  void admit(HookDefinition definition);

  // The admitted hooks of `phase`, lowest priority first, then by id.
  std::vector<HookDefinition> hooks_for(HookPhase phase) const;
  bool watches(HookPhase phase) const noexcept;
  std::optional<HookTargetContract> contract_for(std::string_view target_id) const;
  std::size_t size() const noexcept { return definitions_.size(); }

 private:
  HookTargetResolver resolver_;
  std::set<std::string> host_mappers_;
  std::map<std::string, HookDefinition> definitions_;
};

// One delivery of one event to one hook target.
struct HookInvocation {
  std::string invocation_id;  // digest of the definition id and the event; stable across replays
  std::string definition_id;
  std::string target_id;
  json input;
  HookPhase phase = HookPhase::MessageAdmitted;
  HookIdempotency idempotency = HookIdempotency::Idempotent;
};

enum class HookExecutionStatus : std::uint8_t { Pending, Started, Skipped, Completed, Failed, TimedOut };
std::string_view to_string(HookExecutionStatus value) noexcept;

struct HookExecutionReceiptData {
  std::string invocation_id;
  std::uint32_t attempt = 0;
  HookExecutionStatus status = HookExecutionStatus::Pending;
  std::string idempotency_key;
  bool target_reached = false;
  bool succeeded = false;
  std::string summary;
  std::string error;
};

class HookExecutionReceipt {
 public:
  // Throws std::invalid_argument for an empty invocation id, attempt 0, a status that is not a
  // settled one (Completed, Failed, TimedOut, Skipped) or success that contradicts the status.
  static HookExecutionReceipt create(HookExecutionReceiptData data);
  const std::string& id() const noexcept { return id_; }
  const HookExecutionReceiptData& data() const noexcept { return data_; }

 private:
  HookExecutionReceipt(HookExecutionReceiptData data, std::string id)
      : data_(std::move(data)), id_(std::move(id)) {}
  HookExecutionReceiptData data_;
  std::string id_;
};

struct HookExecutionAttempt {
  HookExecutionReceipt receipt;
  std::vector<ContextArtifact> artifacts;
};

class HookJournal {
 public:
  virtual ~HookJournal();
  virtual void record_started(const HookInvocation& invocation, std::uint32_t attempt) = 0;
  virtual void record_receipt(const HookExecutionReceipt& receipt) = 0;
  // The number of attempts started for an invocation, and its last receipt.
  virtual std::uint32_t attempts_started(std::string_view invocation_id) const = 0;
  virtual std::optional<HookExecutionReceipt> last_receipt(std::string_view invocation_id) const = 0;
};

// Thread-safe. Remembers the most recent `capacity` invocations; older ones are forgotten, so a
// replay of an invocation that old is delivered again.
class InMemoryHookJournal final : public HookJournal {
 public:
  static constexpr std::size_t kDefaultCapacity = 100000;
  explicit InMemoryHookJournal(std::size_t capacity = kDefaultCapacity);

  void record_started(const HookInvocation& invocation, std::uint32_t attempt) override;
  void record_receipt(const HookExecutionReceipt& receipt) override;
  std::uint32_t attempts_started(std::string_view invocation_id) const override;
  std::optional<HookExecutionReceipt> last_receipt(std::string_view invocation_id) const override;
  // The last receipt of every remembered invocation, oldest invocation first.
  std::vector<HookExecutionReceipt> receipts() const;

 private:
  struct Entry {
    std::uint32_t started = 0;
    std::optional<HookExecutionReceipt> last;
  };
  Entry& entry_for(const std::string& invocation_id);  // caller holds mutex_

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;  // invocation ids, oldest first
};

using HookExecutionBackend = std::function<asio::awaitable<HookExecutionAttempt>(
    const HookInvocation&, const RuntimeEvent&, std::uint32_t, ToolExecutionContext)>;
// Sees the artifacts a completed attempt produced.
using HookObserver = std::function<void(const HookInvocation&, const RuntimeEvent&,
                                        const std::vector<ContextArtifact>&)>;

class MandatoryHookRunner {
 public:
  // Throws std::invalid_argument for a missing journal, registry or backend.
  MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                      std::shared_ptr<const HookRegistry> registry, HookExecutionBackend backend,
                      HookObserver observer, std::string name);

  // Runs the hooks of `event.phase` (see the file comment); each attempt that outlasts `timeout`
  // counts as timed out. Throws HookBoundaryBlocked when a fail-closed mandatory hook fails.
  asio::awaitable<void> run(RuntimeEvent event, ToolExecutionContext context,
                            std::chrono::milliseconds timeout) const;

  const std::string& name() const noexcept { return name_; }
  const std::shared_ptr<HookJournal>& journal() const noexcept { return journal_; }
  const std::shared_ptr<const HookRegistry>& registry() const noexcept { return registry_; }

 private:
  asio::awaitable<HookExecutionReceipt> deliver(const HookDefinition& definition,
                                                const RuntimeEvent& event,
                                                const ToolExecutionContext& context,
                                                std::chrono::milliseconds timeout) const;

  std::shared_ptr<HookJournal> journal_;
  std::shared_ptr<const HookRegistry> registry_;
  HookExecutionBackend backend_;
  HookObserver observer_;
  std::string name_;
};

class HookRuntime {
 public:
  // Throws std::invalid_argument for a missing runner or a timeout that is not positive.
  HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout);

  // Runs the hooks of one lifecycle point; throws HookBoundaryBlocked when they block it.
  asio::awaitable<void> enforce(RuntimeEvent event, ToolExecutionContext context = {}) const;
  // True when some admitted hook fires at `phase` (lets callers skip building the event).
  bool watches(HookPhase phase) const;

  const std::shared_ptr<MandatoryHookRunner>& runner() const noexcept { return runner_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  std::shared_ptr<MandatoryHookRunner> runner_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vantorel
