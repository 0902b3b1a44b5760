// Child programs nest on their parent's thread: every level must fit in the native stack that
// thread actually has, or be refused with a budget error. Run on threads with small stacks, in a
// child process, since a level that does not fit takes the process down.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "runtime_fixture.hpp"

namespace vantorel::program {
namespace {

struct Fixture : testing::RuntimeHost {
  Fixture() : RuntimeHost(testing::test_registry()) {}
};

// Each level recurses `frames` deep, then starts the next level from there, with arguments
// nested 500 deep that are read natively below that deepest frame.
const char* kNest = R"JS(
function down(n, input, run) {
  if (n > 0) return 1 + down(n - 1, input, run);
  let pad = 0;
  for (let i = 0; i < 500; i++) pad = [pad];
  return input.depth > 0
      ? run.child(input.self, { depth: input.depth - 1, self: input.self, frames: input.frames, pad })
      : 0;
}
program((input, run) => down(input.frames, input, run));
)JS";

void on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// 0 when the run completed or was refused for its stack; the process dies when a level overflows.
int nest_on_thread(std::size_t stack_bytes, int depth, int frames) {
  Fixture f;
  ProgramVersion version = f.admit(kNest);
  RunBudget budget;
  budget.max_child_depth = static_cast<std::uint32_t>(depth);
  budget.max_total_children = static_cast<std::uint64_t>(depth);
  json input{{"depth", depth}, {"self", version.id()}, {"frames", frames}};
  bool fits_or_refused = false;
  on_thread_with_stack(stack_bytes, [&] {
    ProgramResult result =
        f.runtime->run("owner", version, ProgramInvocation{input, budget, "t", {}, "", "", {}});
    fits_or_refused = result.status() == ProgramTerminalStatus::Completed ||
                      (result.status() == ProgramTerminalStatus::BudgetExhausted &&
                       result.failure() &&
                       result.failure()->message.find("stack limit") != std::string::npos);
  });
  return fits_or_refused ? 0 : 3;
}

TEST(ProgramNativeStack, NestedChildrenFitTheStackTheirThreadHasOrAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::size_t stack_bytes;
    int depth;
    int frames;
  };
  for (const Case& c : {Case{1u << 20, 16, 1500}, Case{2u << 20, 16, 3000},
                        Case{3u << 20, 40, 400}, Case{8u << 20, 64, 200}}) {
    SCOPED_TRACE(std::to_string(c.stack_bytes) + " bytes, " + std::to_string(c.depth) + " deep");
    EXPECT_EXIT(std::exit(nest_on_thread(c.stack_bytes, c.depth, c.frames)),
                ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vantorel::program
