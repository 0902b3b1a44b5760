// The node cache answers an input only with that input's own result: not when two keys hash
// alike, not across owner scopes, not across key extras.

#include "vantorel/graph/node_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/graph/engine.hpp"
#include "vantorel/graph/registry.hpp"

using namespace vantorel;
using namespace vantorel::graph;

namespace {

NodeResult result_of(const std::string& key) {
  NodeResult result;
  result.writes.push_back({"out", key});
  return result;
}

json out_of(const std::optional<NodeResult>& result) {
  return result ? result->writes.at(0).value : json("<miss>");
}

}  // namespace

TEST(NodeCache, KeysWhoseHashesCollideKeepTheirOwnEntries) {
  // Every key lands in one bucket: a cache that trusted the hash would answer them all alike.
  NodeCache cache([](std::string_view) { return std::size_t{7}; });
  const std::vector<std::string> keys = {"a", "b", "ab", "a\nb", std::string("a\0b", 3), ""};
  for (const std::string& key : keys) cache.insert(key, result_of(key));
  for (const std::string& key : keys) EXPECT_EQ(out_of(cache.lookup(key)), key) << key;
  EXPECT_EQ(out_of(cache.lookup("c")), "<miss>");
  EXPECT_EQ(cache.size(), keys.size());
  EXPECT_EQ(cache.hit_count(), keys.size());
  EXPECT_EQ(cache.miss_count(), 1u);

  // Replacing and evicting one colliding key leaves the others' entries as they were.
  cache.insert("ab", result_of("ab again"));
  EXPECT_EQ(out_of(cache.lookup("ab")), "ab again");
  cache.set_max_entries(2);  // keeps the two most recently used: "ab", then "" (looked up last)
  EXPECT_EQ(cache.eviction_count(), keys.size() - 2);
  EXPECT_EQ(out_of(cache.lookup("ab")), "ab again");
  EXPECT_EQ(out_of(cache.lookup("")), "");
  EXPECT_EQ(out_of(cache.lookup("a")), "<miss>");
  cache.insert("a", result_of("a"));
  EXPECT_EQ(out_of(cache.lookup("a")), "a");
  EXPECT_EQ(out_of(cache.lookup("ab")), "<miss>");  // evicted as least recently used
  EXPECT_EQ(out_of(cache.lookup("")), "");
}

TEST(NodeCache, RacingLookupsInsertsAndEvictionsOfCollidingKeysAnswerEachKeyWithItsOwn) {
  // Entries are found through views of their own keys; evictions and replacements racing
  // lookups must never leave a view of a key that is gone, nor answer with another key's result.
  NodeCache cache([](std::string_view key) { return key.size() % 2; });
  cache.set_max_entries(3);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "k" + std::to_string((i * 7 + t) % 11);
        if (const auto hit = cache.lookup(key); hit && out_of(hit) != key) ++wrong;
        cache.insert(key, result_of(key));
        if (i % 97 == 0) cache.set_max_entries(static_cast<std::uint64_t>(1 + i % 4));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 4u);
}

TEST(NodeCache, ErasingARunsGroupRacingOtherRunsLeavesTheirEntriesAnswering) {
  // Runs end (and drop their group) while other runs look up and insert, in groups and in none.
  NodeCache cache([](std::string_view key) { return key.size() % 3; });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int run = 0; run < 200; ++run) {
        const std::string group = "run" + std::to_string(t) + ":" + std::to_string(run);
        for (int i = 0; i < 5; ++i) {
          const std::string mine = group + "/k" + std::to_string(i);
          cache.insert(mine, result_of(mine), group);
          if (out_of(cache.lookup(mine)) != mine) ++wrong;
          const std::string shared = "shared" + std::to_string(i);
          if (const auto hit = cache.lookup(shared); hit && out_of(hit) != shared) ++wrong;
          cache.insert(shared, result_of(shared));
        }
        if (cache.erase_group(group) != 5) ++wrong;
        if (cache.lookup(group + "/k0")) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.size(), 5u);  // the shared entries alone
  EXPECT_EQ(cache.erase_group(""), 0u);
}

namespace {

std::atomic<int> probe_calls{0};

class ProbeNode final : public GraphNode {
 public:
  explicit ProbeNode(std::string name) : name_(std::move(name)) {}
  asio::awaitable<NodeResult> run(NodeInput input) override {
    ++probe_calls;
    NodeResult result;
    result.writes.push_back({"out", json::array({input.ctx.owner_scope, input.state.get("in")})});
    co_return result;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

TEST(NodeCache, ReusableEntriesServeOnlyTheirOwnOwnerExtraAndInput) {
  NodeFactory::instance().register_type(
      "cache_probe", [](const std::string& name, const json&, const NodeContext&) {
        return std::make_unique<ProbeNode>(name);
      });
  auto engine = GraphEngine::compile(
      {{"nodes", {{"p", {{"type", "cache_probe"}}}}},
       {"edges", {{{"from", "__start__"}, {"to", "p"}}, {{"from", "p"}, {"to", "__end__"}}}}},
      NodeContext{});
  CacheKeyPolicy policy;
  policy.scope = CacheScope::Reusable;
  // A tenant read from the input, as a caller's key extra would; parts that run together when
  // written one after another must still make different keys.
  policy.key_extra = [](const NodeInput& input) { return input.state.get("tenant").dump(); };
  engine->set_node_cache_enabled("p", true, policy);

  struct Case {
    std::string owner;
    json input;
  };
  const std::vector<Case> cases = {
      {"acme", {{"in", 1}, {"tenant", "t"}}},
      {"acme2", {{"in", 1}, {"tenant", "t"}}},
      {"acm", {{"in", 1}, {"tenant", "t"}}},
      {"", {{"in", 1}, {"tenant", "t"}}},
      {"acme", {{"in", 2}, {"tenant", "t"}}},
      {"acme", {{"in", 1}, {"tenant", "u"}}},
      {"acme", {{"in", "1"}, {"tenant", "t"}}},
      {"acme\n", {{"in", 1}, {"tenant", "t"}}},
      // Values that JSON cannot hold but a run can: each is its own key, and "NaN" text is not NaN.
      {"acme", {{"in", std::nan("")}, {"tenant", "t"}}},
      {"acme", {{"in", HUGE_VAL}, {"tenant", "t"}}},
      {"acme", {{"in", -HUGE_VAL}, {"tenant", "t"}}},
      {"acme", {{"in", "NaN"}, {"tenant", "t"}}},
      {"acme", {{"in", json::array({1.0, std::nan("")})}, {"tenant", "t"}}},
  };
  for (int round = 0; round < 2; ++round) {
    probe_calls = 0;
    for (const Case& c : cases) {
      RunConfig config;
      config.thread_id = "t";
      config.input = c.input;
      RunMetadata metadata;
      metadata.owner_scope = c.owner;
      const RunResult result = engine->run(config, metadata);
      // Compared as stored text: NaN equals nothing, itself included.
      EXPECT_EQ(dump_stored_json(result.output["out"]), dump_stored_json(json::array({c.owner, c.input["in"]})))
          << c.owner;
    }
    // Every case runs the node once; the second round is served wholly from the cache.
    EXPECT_EQ(probe_calls.load(), round == 0 ? static_cast<int>(cases.size()) : 0);
  }
  EXPECT_EQ(engine->node_cache().size(), cases.size());
}
