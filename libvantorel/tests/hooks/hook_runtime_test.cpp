// The hook runner is driven with C++ backends on a private io_context: backends that suspend
// show that the timeout is a race rather than a check afterwards, and a shared journal shows
// which invocations a replay runs again.
#include "vantorel/hooks/hook_runtime.hpp"
#include "vantorel/core/stop_request.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <vector>

using namespace vantorel;
using std::chrono::milliseconds;

namespace {

// Only id, phase, target and priority are set; every other field keeps its default, which the
// tests below treat as fail-closed and retried once on failure.
HookDefinition make_definition(std::string id, HookPhase phase, std::string target = "t",
                               std::uint32_t priority = 0) {
  HookDefinitionData data;
  data.definition_id = std::move(id);
  data.target_id = std::move(target);
  data.phase = phase;
  data.priority = priority;
  return HookDefinition::create(std::move(data));
}

// The type string mirrors the phase name, and owner "owner" and run "run" are fixed, so predicates
// and templates can be checked against known values.
RuntimeEvent event_for(HookPhase phase, json data = json::object()) {
  RuntimeEvent event;
  event.phase = phase;
  event.type = std::string(to_string(phase));
  event.owner_scope = "owner";
  event.run_id = "run";
  event.data = std::move(data);
  return event;
}

HookPredicate leaf(HookPredicateKind kind, RuntimeEventField field, std::string pointer = "",
                   json value = json()) {
  HookPredicate p;
  p.kind = kind;
  p.field = field;
  p.pointer = std::move(pointer);
  p.value = std::move(value);
  return p;
}

HookPredicate combine(HookPredicateKind kind, std::vector<HookPredicate> children) {
  HookPredicate p;
  p.kind = kind;
  p.children = std::move(children);
  return p;
}

// Status and succeeded always agree (Completed with true, Failed with false), the pairing that
// receipt creation demands; the idempotency key reuses the invocation id.
HookExecutionAttempt attempt_with(const HookInvocation& invocation, std::uint32_t attempt,
                                  bool ok) {
  HookExecutionReceiptData data;
  data.invocation_id = invocation.invocation_id;
  data.attempt = attempt;
  data.status = ok ? HookExecutionStatus::Completed : HookExecutionStatus::Failed;
  data.idempotency_key = invocation.invocation_id;
  data.target_reached = true;
  data.succeeded = ok;
  data.summary = ok ? "done" : "refused";
  data.error = ok ? "" : "refused";
  return HookExecutionAttempt{HookExecutionReceipt::create(std::move(data)), {}};
}

// A registry whose single target "t" provides capability "cap" and reaches WorkspaceWrite.
struct Fixture {
  // Shared by every runtime built from this fixture, so calls from several enforce rounds pile up
  // in one list.
  std::vector<std::string> calls;  // definition ids, in execution order
  std::shared_ptr<InMemoryHookJournal> journal = std::make_shared<InMemoryHookJournal>();
  // Any target other than "t" is unknown, and "known-mapper" is the only host mapper the registry
  // accepts.
  std::shared_ptr<HookRegistry> registry = std::make_shared<HookRegistry>(
      [](std::string_view id) -> std::optional<HookTargetContract> {
        if (id != "t") return std::nullopt;
        return HookTargetContract{nullptr, {"cap"}, ToolEffectClass::WorkspaceWrite};
      },
      std::set<std::string>{"known-mapper"});

  // `fail`: definitions whose attempts fail; `sleep`: how long every attempt suspends.
  HookRuntime runtime(std::set<std::string> fail = {}, milliseconds sleep = milliseconds(0),
                      milliseconds timeout = milliseconds(5000)) {
    // The backend captures `this`, so the fixture must outlive the runtime and every run of it;
    // `fail` and `sleep` are captured by value.
    HookExecutionBackend backend =
        [this, fail, sleep](const HookInvocation& invocation, const RuntimeEvent&,
                            std::uint32_t attempt,
                            ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
      calls.push_back(invocation.definition_id);
      if (sleep.count() > 0) {
        // A timer suspends the coroutine instead of blocking the thread, so the runtime's timeout
        // can race it on the same io_context.
        asio::steady_timer timer(co_await asio::this_coro::executor, sleep);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // An attempt fails only when its definition id is listed in `fail`.
      co_return attempt_with(invocation, attempt, fail.count(invocation.definition_id) == 0);
    };
    auto runner = std::make_shared<MandatoryHookRunner>(journal, registry, std::move(backend),
                                                        HookObserver{}, "test-runner");
    // Runtime construction checks the timeout, so a non-positive one throws here.
    return HookRuntime(runner, timeout);
  }
};

// Each call gets its own io_context; run() returns once the coroutine ends, and get() rethrows
// whatever enforce threw, such as HookBoundaryBlocked.
void enforce(const HookRuntime& runtime, RuntimeEvent event) {
  asio::io_context io;
  auto done = asio::co_spawn(io, runtime.enforce(std::move(event)), asio::use_future);
  io.run();
  done.get();
}

}  // namespace

TEST(HookPredicate, EvaluatesFieldsAndCombinators) {
  const RuntimeEvent event = event_for(HookPhase::BeforeToolExecution,
                                       {{"tool", "add"}, {"args", {{"a", 1}}}, {"list", {1, 2}}});
  using K = HookPredicateKind;
  using F = RuntimeEventField;
  const HookPredicate tool_is_add = leaf(K::Equals, F::DataPointer, "/tool", "add");
  const HookPredicate tool_is_sub = leaf(K::Equals, F::DataPointer, "/tool", "sub");
  const struct {
    const char* name;
    HookPredicate predicate;
    bool expected;
  } cases[] = {
      {"true", HookPredicate{}, true},
      {"type", leaf(K::Equals, F::Type, "", "BeforeToolExecution"), true},
      {"owner", leaf(K::Equals, F::OwnerScope, "", "other"), false},
      {"run id", leaf(K::Equals, F::RunId, "", "run"), true},
      {"nested pointer", leaf(K::Equals, F::DataPointer, "/args/a", 1), true},
      {"number kinds differ", leaf(K::Equals, F::DataPointer, "/args/a", 1.5), false},
      {"exists", leaf(K::Exists, F::DataPointer, "/list/1"), true},
      {"missing", leaf(K::Exists, F::DataPointer, "/list/7"), false},
      {"array index that is no number", leaf(K::Exists, F::DataPointer, "/list/x"), false},
      {"missing never equals null", leaf(K::Equals, F::DataPointer, "/none", json()), false},
      {"all", combine(K::All, {tool_is_add, HookPredicate{}}), true},
      {"empty all", combine(K::All, {}), true},
      {"any", combine(K::Any, {tool_is_sub, tool_is_add}), true},
      {"empty any", combine(K::Any, {}), false},
      {"not", combine(K::Not, {tool_is_sub}), true},
  };
  // The case name is printed with any failure, so a broken row can be found.
  for (const auto& c : cases) EXPECT_EQ(c.predicate.matches(event), c.expected) << c.name;
}

TEST(HookInputMapper, PointersTemplatesAndHostMappers) {
  const RuntimeEvent event = event_for(HookPhase::AfterToolExecution, {{"output", "5"}});
  HookInputMapper mapper;
  // A pointer to a key that is absent maps to null rather than throwing.
  EXPECT_EQ(mapper.map(event), event.data);  // the empty pointer: the whole data
  mapper.json_pointer = "/absent";
  EXPECT_TRUE(mapper.map(event).is_null());

  mapper.kind = HookInputMapperKind::Template;
  // Placeholders such as {{data/output}} and {{run_id}} are filled from the event, also inside
  // arrays, while an unknown one such as {{x}} stays as written.
  mapper.value_template = parse_json(R"({"out": "{{data/output}}", "run": ["{{run_id}}", "{{x}}"]})");
  EXPECT_EQ(mapper.map(event), parse_json(R"({"out": "5", "run": ["run", "{{x}}"]})"));

  mapper.kind = HookInputMapperKind::HostMapper;
  mapper.host_mapper_id = "m";
  // The result names the mapper and carries the event data; no mapper is called.
  EXPECT_EQ(mapper.map(event)["host_mapper_id"], "m");
  EXPECT_EQ(mapper.map(event)["data"], event.data);
}

TEST(HookRegistry, AdmitsOnlyWhatTheTargetCovers) {
  Fixture f;
  // Each rejected definition starts from the valid "d" and changes one field, so every throw comes
  // from that single change.
  auto with = [](auto change) {
    HookDefinitionData data = make_definition("d", HookPhase::RunFailed).data();
    change(data);
    return HookDefinition::create(data);
  };
  f.registry->admit(make_definition("ok", HookPhase::RunFailed));
  // A repeated id is refused even though its phase differs.
  EXPECT_THROW(f.registry->admit(make_definition("ok", HookPhase::RunCancelled)),
               HookDefinitionError);
  EXPECT_THROW(f.registry->admit(with([](auto& d) { d.target_id = "nobody"; })),
               HookDefinitionError);
  EXPECT_THROW(f.registry->admit(with([](auto& d) { d.required_capabilities = {"cap", "x"}; })),
               HookDefinitionError);
  // The three rejections in turn: an unknown target, a capability "x" that "t" does not provide,
  // and an ExternalWrite effect beyond the target's WorkspaceWrite.
  EXPECT_THROW(f.registry->admit(with([](auto& d) { d.effect = ToolEffectClass::ExternalWrite; })),
               HookDefinitionError);
  EXPECT_THROW(f.registry->admit(with([](auto& d) {
                 d.input_mapper.kind = HookInputMapperKind::HostMapper;
                 d.input_mapper.host_mapper_id = "unknown";
               })),
               HookDefinitionError);
  f.registry->admit(with([](auto& d) {
    d.input_mapper.kind = HookInputMapperKind::HostMapper;
    d.input_mapper.host_mapper_id = "known-mapper";
  }));
  // Two definitions got in: "ok" and "d" with the known mapper.
  EXPECT_EQ(f.registry->size(), 2u);
}

TEST(HookRegistry, ValidatesADefinitionChangedAfterItWasCreated) {
  Fixture f;
  const std::vector<void (*)(HookDefinitionData&)> changes = {
      [](HookDefinitionData& d) { d.phase = static_cast<HookPhase>(200); },
      [](HookDefinitionData& d) { d.definition_id.clear(); },
      [](HookDefinitionData& d) { d.delivery = static_cast<HookDelivery>(7); },
      [](HookDefinitionData& d) { d.predicate.kind = HookPredicateKind::Not; },
  };
  for (auto change : changes) {
    HookDefinition definition = make_definition("guard", HookPhase::BeforeToolExecution);
    // mutable_data changes a definition after create has checked it, so admit must validate again:
    // an out-of-range phase, an empty id, an out-of-range delivery, and a Not with no child.
    change(mutable_data(definition));
    EXPECT_THROW(f.registry->admit(definition), HookDefinitionError);
  }
  EXPECT_EQ(f.registry->size(), 0u);
}

TEST(MandatoryHookRunner, RunsMatchingHooksInPriorityOrder) {
  Fixture f;
  f.registry->admit(make_definition("late", HookPhase::RunFailed, "t", 9));
  f.registry->admit(make_definition("b-early", HookPhase::RunFailed, "t", 1));
  f.registry->admit(make_definition("a-early", HookPhase::RunFailed, "t", 1));
  f.registry->admit(make_definition("other-phase", HookPhase::RunCancelled));
  enforce(f.runtime(), event_for(HookPhase::RunFailed));
  // Lower priority runs first and equal priorities go by id, so "a-early" precedes "b-early"
  // whatever the admission order; the RunCancelled hook does not match.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"a-early", "b-early", "late"}));
}

TEST(MandatoryHookRunner, FailClosedBlocksAndContinuePasses) {
  Fixture f;
  HookDefinitionData lenient = make_definition("lenient", HookPhase::RunFailed).data();
  lenient.failure_mode = HookFailureMode::Continue;
  f.registry->admit(HookDefinition::create(lenient));
  f.registry->admit(make_definition("strict", HookPhase::RunFailed, "t", 5));
  // Both hooks fail; the Continue hook does not stop the round, and the strict one blocks the
  // boundary.
  HookRuntime runtime = f.runtime({"lenient", "strict"});
  EXPECT_THROW(enforce(runtime, event_for(HookPhase::RunFailed)), HookBoundaryBlocked);
  // Idempotent hooks get a second attempt; the lenient one still did not stop the strict one.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"lenient", "lenient", "strict", "strict"}));
}

TEST(MandatoryHookRunner, ATimeoutEndsASuspendedAttempt) {
  Fixture f;
  HookDefinitionData once = make_definition("slow", HookPhase::RunFailed).data();
  once.idempotency = HookIdempotency::NonIdempotent;
  f.registry->admit(HookDefinition::create(once));
  // The attempt would sleep for a minute; the race ends it at the timeout instead.
  HookRuntime runtime = f.runtime({}, milliseconds(60000), milliseconds(20));
  try {
    enforce(runtime, event_for(HookPhase::RunFailed));
    FAIL() << "the boundary should be blocked";
  } catch (const HookBoundaryBlocked& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  const auto receipts = f.journal->receipts();
  ASSERT_EQ(receipts.size(), 1u);
  // Exactly one receipt, marked TimedOut: the non-idempotent hook got no second attempt.
  EXPECT_EQ(receipts[0].data().status, HookExecutionStatus::TimedOut);
}

TEST(MandatoryHookRunner, ReplaysSkipCompletedAndInDoubtInvocations) {
  Fixture f;
  f.registry->admit(make_definition("audit", HookPhase::RunFailed));
  HookDefinitionData charge = make_definition("charge", HookPhase::RunCancelled).data();
  charge.idempotency = HookIdempotency::NonIdempotent;
  f.registry->admit(HookDefinition::create(charge));
  HookRuntime runtime = f.runtime();

  enforce(runtime, event_for(HookPhase::RunFailed, {{"n", 1}}));
  enforce(runtime, event_for(HookPhase::RunFailed, {{"n", 1}}));  // the same event again
  enforce(runtime, event_for(HookPhase::RunFailed, {{"n", 2}}));
  // Repeating an event whose invocation already completed is skipped, while n=2 is a new
  // invocation; "charge" is on RunCancelled and never matches these events.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"audit", "audit"}));

  // An attempt that started but never settled (a crash mid-call) is not repeated.
  const RuntimeEvent event = event_for(HookPhase::RunCancelled);
  HookInvocation earlier;
  // A probe runner with its own journal but the same registry discovers the invocation id the main
  // runner will compute for this event; the test relies on that id being the same despite the
  // different runner name.
  earlier.invocation_id = [&] {
    std::string id;
    HookExecutionBackend spy = [&id](const HookInvocation& invocation, const RuntimeEvent&,
                                     std::uint32_t attempt,
                                     ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
      id = invocation.invocation_id;
      co_return attempt_with(invocation, attempt, true);
    };
    auto probe = std::make_shared<MandatoryHookRunner>(std::make_shared<InMemoryHookJournal>(),
                                                       f.registry, spy, HookObserver{}, "probe");
    enforce(HookRuntime(probe, milliseconds(1000)), event);
    return id;
  }();
  // A start with no receipt leaves the invocation in doubt, so the runner blocks instead of
  // running the non-idempotent "charge" again, and calls stays at two.
  f.journal->record_started(earlier, 1);
  EXPECT_THROW(enforce(runtime, event), HookBoundaryBlocked);
  EXPECT_EQ(f.calls.size(), 2u);
}

// Being both a runtime_error and a RunStopRequested lets the runner tell a stop request apart from
// an ordinary backend failure.
struct StopRequest : std::runtime_error, RunStopRequested {
  StopRequest() : std::runtime_error("stop") {}
};

TEST(MandatoryHookRunner, AStopRequestEndsTheRunWhateverTheFailureMode) {
  Fixture f;
  HookDefinitionData lenient = make_definition("lenient", HookPhase::RunFailed).data();
  lenient.failure_mode = HookFailureMode::Continue;
  lenient.delivery = HookDelivery::DurableObservational;
  f.registry->admit(HookDefinition::create(lenient));
  f.registry->admit(make_definition("later", HookPhase::RunFailed, "t", 5));
  int calls = 0;
  HookExecutionBackend backend =
      [&calls](const HookInvocation&, const RuntimeEvent&, std::uint32_t,
               ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
    ++calls;
    throw StopRequest();
    // Never reached; the co_return only makes the lambda a coroutine.
    co_return attempt_with({}, 1, true);
  };
  auto runner = std::make_shared<MandatoryHookRunner>(f.journal, f.registry, std::move(backend),
                                                      HookObserver{}, "stopping");
  EXPECT_THROW(enforce(HookRuntime(runner, milliseconds(5000)), event_for(HookPhase::RunFailed)),
               StopRequest);
  // Neither Continue nor observational delivery swallows the stop: there is no retry, and the
  // fail-closed "later" hook never runs.
  EXPECT_EQ(calls, 1);  // no second attempt, and the later hook never ran
  ASSERT_EQ(f.journal->receipts().size(), 1u);
  // The stopped attempt is still journalled, as Failed.
  EXPECT_EQ(f.journal->receipts()[0].data().status, HookExecutionStatus::Failed);
}

TEST(MandatoryHookRunner, AThrowingBackendFailsItsAttemptWithoutWaitingForTheTimeout) {
  Fixture f;
  HookDefinitionData once = make_definition("broken", HookPhase::RunFailed).data();
  once.idempotency = HookIdempotency::NonIdempotent;
  f.registry->admit(HookDefinition::create(once));
  HookExecutionBackend backend = [](const HookInvocation&, const RuntimeEvent&, std::uint32_t,
                                    ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
    throw std::runtime_error("backend down");
    co_return attempt_with({}, 1, true);
  };
  auto runner = std::make_shared<MandatoryHookRunner>(f.journal, f.registry, std::move(backend),
                                                      HookObserver{}, "broken");
  EXPECT_THROW(enforce(HookRuntime(runner, milliseconds(2000)), event_for(HookPhase::RunFailed)),
               HookBoundaryBlocked);
  ASSERT_EQ(f.journal->receipts().size(), 1u);
  const HookExecutionReceiptData receipt = f.journal->receipts()[0].data();
  EXPECT_EQ(receipt.status, HookExecutionStatus::Failed);
  // The backend's message is kept behind a fixed prefix, and the attempt fails at once rather than
  // after 2000 ms.
  EXPECT_EQ(receipt.error, "the execution backend failed: backend down");
}

TEST(HookExecutionReceipt, RejectsContradictions) {
  HookExecutionReceiptData data;
  data.invocation_id = "i";
  data.attempt = 1;
  data.status = HookExecutionStatus::Completed;
  data.succeeded = true;
  EXPECT_NO_THROW(HookExecutionReceipt::create(data));
  data.succeeded = false;
  // Status and succeeded must agree, Started is refused as a receipt's status, and attempt 0 is
  // refused even when Failed.
  EXPECT_THROW(HookExecutionReceipt::create(data), std::invalid_argument);
  data.status = HookExecutionStatus::Started;
  EXPECT_THROW(HookExecutionReceipt::create(data), std::invalid_argument);
  data.status = HookExecutionStatus::Failed;
  data.attempt = 0;
  EXPECT_THROW(HookExecutionReceipt::create(data), std::invalid_argument);
}

TEST(HookRuntime, RejectsATimeoutThatIsNotPositive) {
  Fixture f;
  // A zero timeout is refused at construction.
  EXPECT_THROW(f.runtime({}, milliseconds(0), milliseconds(0)), std::invalid_argument);
}

TEST(InMemoryHookJournal, ForgetsTheOldestInvocationsBeyondItsCapacity) {
  Fixture f;
  // The journal is replaced before runtime() is called, so the runner is built with the one-entry
  // journal.
  f.journal = std::make_shared<InMemoryHookJournal>(1);
  f.registry->admit(make_definition("audit", HookPhase::RunFailed));
  HookRuntime runtime = f.runtime();
  enforce(runtime, event_for(HookPhase::RunFailed, {{"n", 1}}));
  enforce(runtime, event_for(HookPhase::RunFailed, {{"n", 2}}));
  enforce(runtime, event_for(HookPhase::RunFailed, {{"n", 2}}));  // remembered: skipped
  enforce(runtime, event_for(HookPhase::RunFailed, {{"n", 1}}));  // forgotten: delivered again
  // Trace: n=1 runs, n=2 runs and evicts n=1, n=2 is remembered and skipped, n=1 was forgotten and
  // runs again, which makes three calls with a single receipt kept.
  EXPECT_EQ(f.calls.size(), 3u);
  EXPECT_EQ(f.journal->receipts().size(), 1u);
}
