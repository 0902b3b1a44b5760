/*
 * Checks the policy type in isolation: its defaults, which templates, concurrency values and
 * capacities validate() accepts, and the error text it gives for the rest. It also covers how
 * expand_resource_key fills each placeholder, and how the registry picks an exact-name policy or
 * falls back to its default.
 */
#include "vantorel/tools/tool_execution_policy.hpp"

#include <gtest/gtest.h>

using vantorel::json;
using vantorel::ToolConcurrency;
using vantorel::ToolExecutionPolicy;
using vantorel::ToolPolicyError;

TEST(ToolExecutionPolicy, DefaultsSerializeOneToolAndValidate) {
  const ToolExecutionPolicy policy;
  // By default one call per tool runs at a time on tool:{tool}, up to 128 wait, and each waits at
  // most 60000 ms, one minute.
  EXPECT_EQ(policy.concurrency, ToolConcurrency::KeyedExclusive);
  EXPECT_EQ(policy.capacity, 1u);
  EXPECT_EQ(policy.max_pending, 128u);
  EXPECT_EQ(policy.resource_key_template, "tool:{tool}");
  EXPECT_EQ(policy.origin, "host-default");
  EXPECT_EQ(policy.max_wait_ms, 60000u);
  EXPECT_NO_THROW(policy.validate());
}

struct ValidationCase {
  std::string resource_key_template;
  ToolConcurrency concurrency;
  std::uint32_t capacity;
  const char* error;  // nullptr when valid
};

class PolicyValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(PolicyValidation, AcceptsOrNamesTheProblem) {
  const auto& c = GetParam();
  ToolExecutionPolicy policy;
  policy.resource_key_template = c.resource_key_template;
  policy.concurrency = c.concurrency;
  policy.capacity = c.capacity;
  if (!c.error) {
    EXPECT_NO_THROW(policy.validate());
    return;
  }
  try {
    policy.validate();
    // Reached only if validate() returned; the failure message names the template that got
    // through.
    FAIL() << "accepted " << c.resource_key_template;
  } catch (const ToolPolicyError& e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

// Capacity 0 passes for Reentrant and SingleFlight but fails for Capacity and ExternalLimited. {{
// and }} are literal braces, while an args path with an empty segment counts as an unknown
// placeholder.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyValidation,
    ::testing::Values(
        ValidationCase{"file:{args.path}", ToolConcurrency::KeyedExclusive, 1, nullptr},
        ValidationCase{"{tool}/{thread_id}/{args}", ToolConcurrency::Capacity, 3, nullptr},
        ValidationCase{"{{literal}}", ToolConcurrency::Reentrant, 0, nullptr},
        ValidationCase{"x:{args.a.b}", ToolConcurrency::SingleFlight, 0, nullptr},
        ValidationCase{"", ToolConcurrency::KeyedExclusive, 1, "is empty"},
        ValidationCase{"tool:{tool", ToolConcurrency::KeyedExclusive, 1, "without its '}'"},
        ValidationCase{"tool:}", ToolConcurrency::KeyedExclusive, 1, "without its '{'"},
        ValidationCase{"{user}", ToolConcurrency::KeyedExclusive, 1, "unknown placeholder {user}"},
        ValidationCase{"{args.}", ToolConcurrency::KeyedExclusive, 1, "unknown placeholder"},
        ValidationCase{"{args..a}", ToolConcurrency::KeyedExclusive, 1, "unknown placeholder"},
        ValidationCase{"tool:{tool}", ToolConcurrency::Capacity, 0, "capacity of at least 1"},
        ValidationCase{"tool:{tool}", ToolConcurrency::ExternalLimited, 0, "capacity"}));

TEST(ToolExecutionPolicy, ResourceKeysExpandEachPlaceholder) {
  const json args = {{"path", "/tmp/a"}, {"n", 3}, {"opts", {{"db", "main"}, {"z", 1}}}};
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  // A missing arg, or a path through a non-object, expands to nothing. {args.opts} gives the
  // object's compact JSON with its keys in order, and {{{tool}}} gives a literal brace, the tool
  // name, then another brace.
  const Case cases[] = {
      {"tool:{tool}", "tool:files"},
      {"{tool}@{thread_id}", "files@t-1"},
      {"file:{args.path}", "file:/tmp/a"},
      {"n={args.n}", "n=3"},
      {"db:{args.opts.db}", "db:main"},
      {"{args.opts}", R"({"db":"main","z":1})"},
      {"missing:{args.nope}|{args.path.deeper}", "missing:|"},
      {"{{{tool}}}", "{files}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantorel::expand_resource_key(c.tmpl, "files", "t-1", args), c.expected) << c.tmpl;
  }
  // Argument order does not change the key.
  EXPECT_EQ(vantorel::expand_resource_key("{args}", "t", "", json{{"b", 1}, {"a", 2}}),
            vantorel::expand_resource_key("{args}", "t", "", json{{"a", 2}, {"b", 1}}));
  // An unknown placeholder throws during expansion too, not only in validate().
  EXPECT_THROW(vantorel::expand_resource_key("{bad}", "t", "", args), ToolPolicyError);
}

TEST(ToolExecutionPolicyRegistry, ResolvesExactNamesElseTheDefault) {
  vantorel::ToolExecutionPolicyRegistry registry;
  ToolExecutionPolicy reentrant;
  reentrant.concurrency = ToolConcurrency::Reentrant;
  registry.upsert("search", reentrant);
  EXPECT_EQ(registry.resolve("search"), reentrant);
  // Names match exactly, so a difference in case or a suffix gets the default.
  EXPECT_EQ(registry.resolve("Search"), ToolExecutionPolicy{});
  EXPECT_EQ(registry.resolve("search2"), ToolExecutionPolicy{});

  ToolExecutionPolicy capacity;
  capacity.concurrency = ToolConcurrency::Capacity;
  capacity.capacity = 4;
  // set_default replaces the fallback for every name without its own entry.
  registry.set_default(capacity);
  EXPECT_EQ(registry.resolve("other"), capacity);

  registry.erase("search");
  // Erasing a name that was never set must not throw.
  registry.erase("never-there");
  // After the erase, search falls back to the replaced default.
  EXPECT_EQ(registry.resolve("search"), capacity);
}
