// The program compiler: what a program builds ends up sealed in the bundle, every executable
// it names is checked against the snapshot with the program position in the diagnostic, and
// the sandbox holds against hostile programs even with an all-zero budget.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "program_fixture.hpp"

namespace vantorel::program {
namespace {

using testing::js;
using testing::test_config;
using testing::test_registry;

const char* kAgent = R"JS(
const agent = graph("agent")
  .channel("messages", { reducer: "append", default: [] })
  .node("model", "llm_call", { temperature: 0.2 })
  .node("tools", "tool_dispatch@2.0.0")
  .edge(START, "model")
  .edge("tools", "model")
  .conditionalEdge("model", "has_tool_calls", { true: "tools", false: END })
  .seal();
const echo = graph("echo").node("only", { name: "tool_dispatch", version: "1.0.0" })
  .edge(START, "only").edge("only", END).seal();
program(function main(input, run) { return run.graph(agent, { messages: input.messages }); });
)JS";

std::vector<ProgramDiagnostic> diagnostics_of(const std::string& text,
                                              const RunBudget& budget = RunBudget{}) {
  ProgramCompiler compiler(test_registry(), test_config());
  try {
    compiler.compile(js(text), budget);
  } catch (const ProgramCompileError& error) {
    return error.diagnostics();
  }
  ADD_FAILURE() << "the program compiled:\n" << text;
  return {};
}

TEST(ProgramCompiler, SealsEveryGraphWithTheIdentitiesItNames) {
  ProgramCompiler compiler(test_registry(), test_config());
  ProgramBundle bundle = compiler.compile(js(kAgent));
  ASSERT_EQ(bundle.sealed_core_definitions().size(), 2u);
  const auto& agent = bundle.sealed_core_definitions()[0];
  EXPECT_EQ(agent.name, "agent");
  EXPECT_EQ(agent.definition["nodes"]["tools"]["type"], "tool_dispatch");
  EXPECT_EQ(agent.definition["conditional_edges"][0]["routes"]["false"], "__end__");
  EXPECT_EQ(agent.definition["x-executables"].size(), 4u);
  EXPECT_EQ(bundle.executables().size(), 5u);  // both tool_dispatch versions
  // llm_call only records its effects, so the whole program can promise no more.
  EXPECT_EQ(bundle.execution_guarantee(), ExecutionGuarantee::Recorded);
  EXPECT_TRUE(bundle.diagnostics().empty());
  // The same program compiles to the same bundle.
  EXPECT_EQ(compiler.compile(js(kAgent)).id(), bundle.id());
}

TEST(ProgramCompiler, ReportsEachUnknownExecutableAtItsPositionInTheText) {
  auto found = diagnostics_of(R"JS(const g = graph("g")
  .channel("log", { reducer: "concat" })
  .node("a", "no_such_type")
  .node("b", "tool_dispatch")
  .node("c", "tool_dispatch@9.9.9")
  .node("d", { name: "llm_call", digest: "sha256:other" })
  .edge(START, "a").seal();
program(() => 1);
)JS");
  ASSERT_GE(found.size(), 5u);
  std::vector<std::pair<std::string, std::string>> expected{
      {"P3", "main.js:2:4"}, {"P3", "main.js:3:4"}, {"P4", "main.js:4:4"},
      {"P4", "main.js:5:4"}, {"P5", "main.js:6:4"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].code, expected[i].first) << found[i].message;
    EXPECT_EQ(found[i].path, expected[i].second) << found[i].message;
  }
  EXPECT_NE(found[1].message.find("'no_such_type'"), std::string::npos);
  EXPECT_EQ(found[1].witness["name"], "no_such_type");
}

TEST(ProgramCompiler, ReportsTopologyErrorsAtTheCallThatMadeThem) {
  auto found = diagnostics_of(R"JS(graph("g").node("a", "llm_call")
  .edge(START, "a")
  .edge("a", "nowhere").seal();
program(() => 1);
)JS");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].code, "P6");
  EXPECT_EQ(found[0].path, "main.js:3:4");
  EXPECT_EQ(found[0].witness["topology_code"], "E3");
}

TEST(ProgramCompiler, NeedsExactlyOneEntryPointAndDistinctGraphNames) {
  EXPECT_EQ(diagnostics_of("graph('g').node('a','llm_call').edge(START,'a').seal();")[0].code,
            "P7");
  EXPECT_EQ(diagnostics_of("program(() => 1);\nprogram(() => 2);")[0].path, "main.js:2:1");
  auto twice = diagnostics_of(
      "graph('g').node('a','llm_call').edge(START,'a').seal();\n"
      "graph('g').node('a','llm_call').edge(START,'a').seal();\nprogram(() => 1);");
  EXPECT_EQ(twice[0].code, "P8");
}

TEST(ProgramCompiler, ScriptErrorsCarryTheirPosition) {
  auto syntax = diagnostics_of("program(() => 1);\nlet x = ;\n");
  ASSERT_EQ(syntax.size(), 1u);
  EXPECT_EQ(syntax[0].code, "P1");
  EXPECT_EQ(syntax[0].path.rfind("main.js:2:", 0), 0u) << syntax[0].path;
  auto misuse = diagnostics_of("program(() => 1);\n\ngraph('g').node('', 'llm_call');\n");
  EXPECT_EQ(misuse[0].code, "P1");
  EXPECT_EQ(misuse[0].path.rfind("main.js:3:", 0), 0u) << misuse[0].path;
}

TEST(ProgramCompiler, TheSandboxOffersNoHostObjects) {
  ProgramCompiler compiler(test_registry(), test_config());
  EXPECT_NO_THROW(compiler.compile(js(R"JS(
for (const name of ["std", "os", "require", "process", "fetch", "Date", "setTimeout",
                    "XMLHttpRequest", "WebSocket", "importScripts"]) {
  if (typeof globalThis[name] !== "undefined") throw new Error(name + " is reachable");
}
program(() => 1);
)JS")));
  // Without a module loader a dynamic import() yields a promise that never settles: no handler
  // of it runs, so neither the module nor anything built on it reaches the program.
  ProgramBundle waiting = compiler.compile(js(R"JS(
const p = import('os');
if (!(p instanceof Promise)) throw new Error("import() gave " + typeof p);
p.then(() => graph("loaded").node("a", "llm_call").edge(START, "a").seal(),
       () => graph("refused").node("a", "llm_call").edge(START, "a").seal());
program(() => 1);
)JS"));
  EXPECT_TRUE(waiting.sealed_core_definitions().empty());
  auto only_in_handlers = diagnostics_of(
      "import('os').then(() => program(() => 'loaded'), () => program(() => 'refused'));");
  ASSERT_EQ(only_in_handlers.size(), 1u);
  EXPECT_EQ(only_in_handlers[0].code, "P7") << only_in_handlers[0].message;
  for (const char* text : {"import * as os from 'os'; program(() => 1);",
                           "Math.random(); program(() => 1);",
                           "'use strict'; graph = null; program(() => 1);"}) {
    auto found = diagnostics_of(text);
    ASSERT_FALSE(found.empty()) << text;
    EXPECT_EQ(found[0].code, "P1") << text;
  }
}

// Every hostile program ends in a compile error naming the limit, whatever it catches, and
// with the all-zero budget (which sets no limit of its own) as well as a tight one.
TEST(ProgramCompiler, LimitsHoldAgainstProgramsThatCatchEverything) {
  struct Case {
    const char* name;
    const char* text;
    const char* limit;
  };
  const Case cases[] = {
      {"endless loop", "for (;;) { try { for (;;) {} } catch (e) {} finally { continue; } }",
       "operation"},
      {"memory bomb",
       "const keep = []; for (;;) { try { keep.push(new Float64Array(1 << 16)); } "
       "catch (e) {} }",
       "heap"},
      {"string bomb",
       "const parts = []; for (;;) { try { parts.push('x'.repeat(1 << 20) + parts.length); } "
       "catch (e) {} }",
       "heap"},
      {"recursion", "function f() { try { return f() + 1; } catch (e) { return f(); } } f();",
       "stack"},
      {"recursion caught once",
       "function f() { return f() + 1; } try { f(); } catch (e) {} program(() => 1);", "stack"},
  };
  for (const auto& c : cases) {
    auto found = diagnostics_of(c.text);
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].code, "P2") << c.name << ": " << found[0].message;
    EXPECT_EQ(found[0].witness["limit"], c.limit) << c.name << ": " << found[0].message;
  }
  RunBudget tight;
  tight.max_program_operations = 50000;
  auto found = diagnostics_of("for (;;) {}", tight);
  EXPECT_NE(found[0].message.find("50000"), std::string::npos) << found[0].message;
}

}  // namespace
}  // namespace vantorel::program

namespace vantorel::program {
namespace {

// Each compile has its own sandbox: compiles on several threads at once, hostile ones among
// them, neither interfere nor change what a good program compiles to.
TEST(ProgramCompiler, CompilesOnSeveralThreadsAtOnce) {
  ProgramCompiler compiler(testing::test_registry(), testing::test_config());
  const std::string expected = compiler.compile(testing::js(kAgent)).id();
  std::vector<std::thread> threads;
  std::atomic<int> good{0}, stopped{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (t % 2 == 0) {
          if (compiler.compile(testing::js(kAgent)).id() == expected) ++good;
        } else {
          try {
            compiler.compile(testing::js("function f() { return f(); } f();"));
          } catch (const ProgramCompileError&) {
            ++stopped;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(stopped.load(), 6);
}

}  // namespace
}  // namespace vantorel::program
