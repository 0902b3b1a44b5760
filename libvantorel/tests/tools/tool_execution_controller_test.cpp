// The controller is driven on io_contexts with tool bodies that hold until the test releases
// them, so every test sees calls actually overlapping (or actually queued) rather than
// finishing before the next one starts.
#include "vantorel/tools/tool_execution_controller.hpp"

#include "vantorel/core/cancel_token.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using vantorel::CancelToken;
using vantorel::json;
using vantorel::ToolConcurrency;
using vantorel::ToolExecutionController;
using vantorel::ToolExecutionPolicy;
using vantorel::ToolExecutionPolicyRegistry;
using vantorel::ToolInvocation;

namespace {

// Filled in by the coroutine that start() spawns. done turns true only after execute() has
// returned or thrown; result then holds its return value, or error holds what() of what it threw.
struct Outcome {
  bool done = false;
  std::string result;
  std::string error;
};

// Owns a single-threaded io_context, a controller backed by its own registry, and tool bodies that
// park on timers. Tests advance everything by hand with settle, release and drain, so the test
// alone fixes the order of admissions.
class Harness {
 public:
  Harness() : registry_(std::make_shared<ToolExecutionPolicyRegistry>()) {
    controller_ = std::make_shared<ToolExecutionController>(
        vantorel::ToolExecutionControllerConfig{registry_});
  }

  void set(const std::string& tool, ToolExecutionPolicy policy) { registry_->upsert(tool, policy); }
  ToolExecutionController& controller() { return *controller_; }

  // Spawns one call through the controller and settles at once, so on return the call is running,
  // queued, refused or finished. The Outcome is also kept in outcomes_ so that drain waits for it.
  std::shared_ptr<Outcome> start(const std::string& tool, json args = json::object(),
                                 std::shared_ptr<CancelToken> token = nullptr,
                                 std::string fail_with = {}) {
    auto out = std::make_shared<Outcome>();
    outcomes_.push_back(out);
    ToolInvocation call{tool, "thread-1", std::move(args), std::move(token)};
    asio::co_spawn(
        io_,
        [this, call, out, fail_with]() -> asio::awaitable<void> {
          try {
            // What the controller runs once it admits the call; each admitted run adds to the
            // counters and then holds.
            ToolExecutionController::Body run = [this, call, fail_with]() {
              return body(call.args, fail_with);
            };
            auto execution = controller_->execute(call, std::move(run));
            out->result = co_await std::move(execution);
          } catch (const std::exception& e) {
            out->error = e.what();
          }
          out->done = true;
        },
        asio::detached);
    settle();
    return out;
  }

  // Runs every ready handler, including the starts and resumptions they trigger.
  void settle() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more until restart().
    io_.restart();
    io_.poll();
  }

  // Lets every body that is holding finish, then settles.
  void release() {
    // Taking holds_ first releases only the bodies holding now. Bodies admitted during this settle
    // push new timers into the fresh holds_ and wait for the next round, so each round finishes
    // one wave of admissions.
    auto holding = std::move(holds_);
    for (auto& timer : holding) timer->cancel();
    settle();
  }

  void drain() {
    // The round bound turns a call that never finishes into a failed assertion rather than a hung
    // test.
    for (int round = 0; round < 1000 && !all_done(); ++round) release();
    ASSERT_TRUE(all_done());
  }

  bool all_done() const {
    for (const auto& out : outcomes_) {
      if (!out->done) return false;
    }
    return true;
  }

  // Kept by body(): active counts bodies currently inside, peak its highest value, and executions
  // every body start, so merged or refused calls add nothing.
  int active = 0;
  int peak = 0;
  int executions = 0;
  asio::io_context& io() { return io_; }

 private:
  // Waits on a timer set to the latest time point, so only cancel() from release() ends the wait,
  // as a system_error that is swallowed. fail_with then picks the exit: "cancelled" throws the
  // library's cancellation, any other non-empty text a runtime_error, and empty returns "result "
  // plus the dumped args, e.g. "result {}".
  asio::awaitable<std::string> body(json args, std::string fail_with) {
    ++executions;
    ++active;
    peak = std::max(peak, active);
    auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    holds_.push_back(timer);
    try {
      co_await timer->async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      // released
    }
    // active drops before the exit is chosen, so a failing body still leaves the count right.
    --active;
    if (fail_with == "cancelled") throw vantorel::CancelledException("vantorel: run cancelled");
    if (!fail_with.empty()) throw std::runtime_error(fail_with);
    co_return "result " + vantorel::dump_json(args);
  }

  asio::io_context io_;
  std::shared_ptr<ToolExecutionPolicyRegistry> registry_;
  std::shared_ptr<ToolExecutionController> controller_;
  std::vector<std::shared_ptr<asio::steady_timer>> holds_;
  std::vector<std::shared_ptr<Outcome>> outcomes_;
};

// Builds a policy with its other fields at their defaults; the default template gives every call
// of a tool the same key.
ToolExecutionPolicy policy(ToolConcurrency concurrency, std::uint32_t capacity = 1,
                           std::string tmpl = "tool:{tool}") {
  ToolExecutionPolicy p;
  p.concurrency = concurrency;
  p.capacity = capacity;
  p.resource_key_template = std::move(tmpl);
  return p;
}

// One row of the contract table: four calls to tool t, started back to back and then drained, with
// the expected overlap, body runs and refusals.
struct ContractCase {
  const char* name;
  ToolExecutionPolicy policy;
  bool distinct_args;   // each call gets its own {"k": i}
  int expected_peak;    // bodies running at once
  int expected_runs;    // bodies run in total
  int expected_errors;  // calls refused
};

class Contracts : public ::testing::TestWithParam<ContractCase> {};

}  // namespace

TEST_P(Contracts, FourConcurrentCallsOverlapAsTheContractAllows) {
  const auto& c = GetParam();
  Harness h;
  h.set("t", c.policy);
  std::vector<std::shared_ptr<Outcome>> outs;
  for (int i = 0; i < 4; ++i) {
    // With distinct_args a template like k:{args.k} gives each call its own key, k:0 to k:3.
    // Without it every call has args {"k":0}, which single flight merges into one run.
    outs.push_back(h.start("t", c.distinct_args ? json{{"k", i}} : json{{"k", 0}}));
  }
  h.drain();
  EXPECT_EQ(h.peak, c.expected_peak);
  EXPECT_EQ(h.executions, c.expected_runs);
  int errors = 0;
  for (int i = 0; i < 4; ++i) {
    if (!outs[i]->error.empty()) {
      ++errors;
      // Only ExternalLimited refuses here, citing its external limit. Every other call must get
      // its own args echoed back, which shows that a merged call still receives the shared result.
      EXPECT_NE(outs[i]->error.find("external limit"), std::string::npos) << outs[i]->error;
    } else {
      EXPECT_EQ(outs[i]->result,
                "result " + vantorel::dump_json(json{{"k", c.distinct_args ? i : 0}}));
    }
  }
  EXPECT_EQ(errors, c.expected_errors);
}

// Exclusive keys on the tool name, so its k:{args.k} template changes nothing and peak stays 1.
// ExternalLimited with capacity 2 admits the first two calls and refuses the rest instead of
// queueing them, hence two runs and two errors.
INSTANTIATE_TEST_SUITE_P(
    Table, Contracts,
    ::testing::Values(
        ContractCase{"Reentrant", policy(ToolConcurrency::Reentrant), false, 4, 4, 0},
        ContractCase{"KeyedExclusiveOneKey", policy(ToolConcurrency::KeyedExclusive), true, 1, 4,
                     0},
        ContractCase{"KeyedExclusivePerArgKey",
                     policy(ToolConcurrency::KeyedExclusive, 1, "k:{args.k}"), true, 4, 4, 0},
        ContractCase{"ExclusiveIgnoresTheKey",
                     policy(ToolConcurrency::Exclusive, 1, "k:{args.k}"), true, 1, 4, 0},
        ContractCase{"CapacityTwo", policy(ToolConcurrency::Capacity, 2), true, 2, 4, 0},
        ContractCase{"SingleFlightIdentical", policy(ToolConcurrency::SingleFlight), false, 1, 1,
                     0},
        ContractCase{"SingleFlightDistinct", policy(ToolConcurrency::SingleFlight), true, 4, 4, 0},
        ContractCase{"ExternalLimitedRefuses", policy(ToolConcurrency::ExternalLimited, 2), true, 2,
                     2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolExecutionController, DefaultPolicySerializesOneToolButNotTwo) {
  ToolExecutionController bare;  // no registry: every tool gets the default policy
  EXPECT_EQ(bare.policies(), nullptr);
  // The bare controller's fallback equals a default-constructed policy, which the Harness's empty
  // registry also hands out below.
  EXPECT_EQ(bare.policy_for("x"), ToolExecutionPolicy{});

  Harness h;
  h.start("a");
  h.start("a");
  h.start("b");
  EXPECT_EQ(h.active, 2);  // one "a" and the "b"
  // The default template puts both a calls on key tool:a, so the second waits behind the first,
  // while b runs at once on tool:b.
  EXPECT_EQ((h.controller().load("tool:a").running), 1u);
  EXPECT_EQ((h.controller().load("tool:a").waiting), 1u);
  h.drain();
  // After the drain the idle slot is gone, and load of an absent key reports zero.
  EXPECT_EQ(h.controller().load("tool:a").running, 0u);
}

// A fork child (a helper started while a parent's call held its tool) starts with none of the
// parent's calls: the slot the parent's running call holds is not taken in the child.
TEST(ToolExecutionController, AForkChildStartsWithNoSlotsOfItsParent) {
  Harness h;
  h.start("a");
  h.start("a");
  // The first call holds tool:a and the second waits, so the parent's state is busy at the moment
  // of the fork.
  ASSERT_EQ(h.controller().load("tool:a").running, 1u);
  const pid_t child = ::fork();
  if (child == 0) {
    // _exit ends the child without the test framework's teardown or destructors and reports the
    // check only through the exit status.
    const auto load = h.controller().load("tool:a");
    ::_exit(load.running == 0 && load.waiting == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(h.controller().load("tool:a").running, 1u);  // the parent's own are untouched
  h.drain();
}

TEST(ToolExecutionController, FullPendingQueueRefusesWithAClearError) {
  Harness h;
  auto p = policy(ToolConcurrency::KeyedExclusive);
  p.max_pending = 1;
  h.set("t", p);
  // With max_pending 1 the first call runs and the second takes the one queue place. The third
  // finds the queue full and is refused at once, before any body of its own starts.
  auto first = h.start("t");
  auto second = h.start("t");
  auto third = h.start("t");
  EXPECT_TRUE(third->done);
  EXPECT_NE(third->error.find("max_pending 1"), std::string::npos) << third->error;
  EXPECT_NE(third->error.find("tool 't'"), std::string::npos) << third->error;
  h.drain();
  EXPECT_TRUE(first->error.empty());
  EXPECT_TRUE(second->error.empty());

  // max_pending 0: nobody may wait.
  p.max_pending = 0;
  h.set("t", p);
  // The drain has emptied the key. With max_pending 0 this call runs, and the next is refused
  // because an empty queue already reaches the limit.
  h.start("t");
  auto refused = h.start("t");
  EXPECT_NE(refused->error.find("max_pending 0"), std::string::npos);
  h.drain();
}

TEST(ToolExecutionController, InvalidPolicyFailsTheCallBeforeItRuns) {
  Harness h;
  // {nope} is not a known placeholder, so validate() inside execute throws before any admission or
  // body run.
  h.set("t", policy(ToolConcurrency::KeyedExclusive, 1, "{nope}"));
  auto out = h.start("t");
  h.drain();
  EXPECT_NE(out->error.find("unknown placeholder {nope}"), std::string::npos) << out->error;
  EXPECT_EQ(h.executions, 0);
}

TEST(ToolExecutionController, CancelledWaiterLeavesTheQueueAndOthersProceed) {
  Harness h;
  auto token = std::make_shared<CancelToken>();
  auto running = h.start("t");
  auto cancelled = h.start("t", json::object(), token);
  auto behind = h.start("t");
  // running holds tool:t, so both later calls queue behind it.
  EXPECT_EQ(h.controller().load("tool:t").waiting, 2u);
  token->cancel();
  // Only the cancelled waiter wakes; running still holds the key, so behind stays queued.
  h.settle();
  ASSERT_TRUE(cancelled->done);
  EXPECT_NE(cancelled->error.find("vantorel: run cancelled — while waiting to run tool 't'"),
            std::string::npos)
      << cancelled->error;
  EXPECT_EQ(h.controller().load("tool:t").waiting, 1u);
  h.drain();
  EXPECT_TRUE(running->error.empty());
  EXPECT_TRUE(behind->error.empty());
  // Two runs, because the cancelled call never ran its body.
  EXPECT_EQ(h.executions, 2);

  // A token cancelled before the call has to wait ends the wait at once.
  auto early = std::make_shared<CancelToken>();
  early->cancel();
  h.start("t");
  // The first call holds tool:t, so this one must queue; its token is already cancelled, so the
  // wait ends within start's own settle.
  auto out = h.start("t", json::object(), early);
  EXPECT_TRUE(out->done);
  EXPECT_NE(out->error.find("run cancelled"), std::string::npos);
  h.drain();
}

TEST(ToolExecutionController, WaitLongerThanMaxWaitFailsWithLimitError) {
  Harness h;
  auto p = policy(ToolConcurrency::KeyedExclusive);
  p.max_wait_ms = 1;
  h.set("t", p);
  auto holder = h.start("t");
  // The holder keeps tool:t, so the waiter's only way out is its 1 ms limit. The loop below blocks
  // in run_one until that timer fires and the waiter fails.
  auto waiter = h.start("t");
  while (!waiter->done) h.io().run_one();
  EXPECT_NE(waiter->error.find("waited 1 ms"), std::string::npos) << waiter->error;
  EXPECT_EQ(h.controller().load("tool:t").waiting, 0u);
  h.drain();
  EXPECT_TRUE(holder->error.empty());
  // Only the holder ran its body.
  EXPECT_EQ(h.executions, 1);
}

TEST(ToolExecutionController, SingleFlightSharesErrorsButNotCancellation) {
  Harness h;
  h.set("t", policy(ToolConcurrency::SingleFlight));
  // Both calls have args {} and so share one flight key. The leader's body fails with boom, and
  // the follower gets that error without running.
  auto leader = h.start("t", json::object(), nullptr, "boom");
  auto follower = h.start("t");
  h.drain();
  EXPECT_EQ(leader->error, "boom");
  EXPECT_EQ(follower->error, "boom");
  EXPECT_EQ(h.executions, 1);

  // A cancelled leader makes a follower run the tool itself.
  auto cancelled_leader = h.start("t", json::object(), nullptr, "cancelled");
  auto survivor = h.start("t");
  h.drain();
  EXPECT_NE(cancelled_leader->error.find("cancelled"), std::string::npos);
  EXPECT_EQ(survivor->result, "result {}");
  // Three runs: one for boom, one for the cancelled leader, and one for the survivor, which
  // started over and led a new flight.
  EXPECT_EQ(h.executions, 3);
}

class ControllerThreads : public ::testing::TestWithParam<int> {};

TEST_P(ControllerThreads, CapacityHoldsUnderRealThreads) {
  auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
  auto capacity = policy(ToolConcurrency::Capacity, 3);
  capacity.max_pending = 1000;  // every call may wait, however the threads interleave
  registry->upsert("t", capacity);
  auto controller =
      std::make_shared<ToolExecutionController>(vantorel::ToolExecutionControllerConfig{registry});
  // GetParam is the pool's thread count; each call's coroutine runs on the pool, so admission and
  // release race across threads.
  asio::thread_pool pool(static_cast<std::size_t>(GetParam()));
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          ToolExecutionController::Body body = [&]() -> asio::awaitable<std::string> {
            // The compare-exchange loop raises peak to now unless another thread already recorded
            // more; yield widens the window in which bodies overlap.
            const int now = ++active;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --active;
            co_return "";
          };
          auto execution =
              controller->execute(ToolInvocation{"t", "", json::object(), nullptr}, body);
          co_await std::move(execution);
          ++finished;
        },
        asio::detached);
  }
  // join returns once every spawned call has finished and the pool has no work left.
  pool.join();
  EXPECT_EQ(finished.load(), kCalls);
  EXPECT_LE(peak.load(), 3);
  // The idle key's slot has been erased, so load reports zero running.
  EXPECT_EQ(controller->load("tool:t").running, 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, ControllerThreads, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });
