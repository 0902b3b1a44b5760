// Folded writes stand for the writes they fold: applied through the enclosing graph's reducer,
// they give the channel the value the writes one by one would have, whatever it held before (a
// refusal included), while a reducer that folds keeps a bounded number of them, however many
// came; a reducer that does not (a registered one) keeps each.

#include "graph/engine/folded_writes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vantorel/graph/registry.hpp"
#include "vantorel/graph/state.hpp"

using namespace vantorel;
using namespace vantorel::graph;

namespace {

using Mode = ChannelWrite::Mode;

ChannelWrite reduce(json value) { return {"c", std::move(value), Mode::REDUCE}; }
ChannelWrite overwrite(json value) { return {"c", std::move(value), Mode::OVERWRITE}; }

// The channel's value after `writes`, or the refusal's text.
json applied(const json& start, const std::vector<ChannelWrite>& writes,
             const std::string& reducer) {
  GraphState state;
  state.set("c", start);
  try {
    for (const ChannelWrite& write : writes) state.apply(write, reducer);
  } catch (const std::invalid_argument&) {
    return "refused";
  }
  return state.get("c");
}

struct Case {
  const char* name;
  std::string reducer;
  std::vector<json> starts;
  std::vector<ChannelWrite> writes;
  std::size_t kept;
};

std::vector<Case> cases() {
  const json object_a = {{"a", 1}};
  const json object_ab = {{"b", 2}, {"a", 3}};
  return {
      {"overwrite", "overwrite", {nullptr, 5}, {reduce(1), reduce("a"), reduce(nullptr), reduce(object_a)}, 1},
      {"append", "append", {nullptr, json::array(), json::array({0}), 7},
       {reduce(1), reduce(json::array({2, 3})), reduce(nullptr), reduce(json::array({json::array({4})})), reduce("s")},
       1},
      {"merge", "merge", {nullptr, json::object(), {{"z", 0}}, json::array({1})},
       {reduce(object_a), reduce(nullptr), reduce(object_ab), reduce(json::object())}, 1},
      {"merge of a non-object", "merge", {nullptr, json::object()},
       {reduce(object_a), reduce(5), reduce(object_ab)}, 3},
      {"overwrite mode", "append", {nullptr, json::array({0})},
       {reduce(1), reduce(2), overwrite(json::array({9})), reduce(3), reduce(json::array({4, 5}))}, 2},
      {"registered reducer", "folded_writes_concat", {""},
       {reduce("a"), reduce("b"), overwrite("o"), reduce("c"), reduce("d")}, 3},
  };
}

TEST(FoldedWrites, StandForTheWritesTheyFold) {
  ReducerRegistry::instance().register_reducer(
      "folded_writes_concat", [](const json& current, const json& incoming) {
        return json(current.get<std::string>() + incoming.get<std::string>());
      });
  for (const Case& c : cases()) {
    detail::FoldedWrites folded;
    for (const ChannelWrite& write : c.writes) folded.add(write, c.reducer);
    const std::vector<ChannelWrite> kept = folded.writes();
    EXPECT_EQ(kept.size(), c.kept) << c.name;
    for (const json& start : c.starts) {
      EXPECT_EQ(applied(start, kept, c.reducer), applied(start, c.writes, c.reducer))
          << c.name << " from " << start.dump();
    }
    EXPECT_EQ(folded.take().size(), c.kept) << c.name;
    EXPECT_TRUE(folded.writes().empty()) << c.name;
  }
}

TEST(FoldedWrites, KeepChannelsApartInTheOrderTheyCame) {
  detail::FoldedWrites folded;
  for (int n = 0; n < 10000; ++n) {
    folded.add({"b", n}, "overwrite");
    folded.add({"a", json::array({n})}, "append");
  }
  const std::vector<ChannelWrite> kept = folded.writes();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].channel, "b");
  EXPECT_EQ(kept[0].value, 9999);
  EXPECT_EQ(kept[1].channel, "a");
  EXPECT_EQ(kept[1].value.size(), 10000u);
}

// Runs fold while other threads register reducers: a registration never disturbs a fold
// through a built-in it leaves alone.
TEST(FoldedWrites, FoldWhileReducersAreRegistered) {
  std::thread registering([] {
    for (int n = 0; n < 2000; ++n) {
      ReducerRegistry::instance().register_reducer(
          "folded_writes_raced_" + std::to_string(n % 50),
          [](const json&, const json& incoming) { return incoming; });
    }
  });
  detail::FoldedWrites folded;
  for (int n = 0; n < 2000; ++n) folded.add({"c", json::array({n})}, "append");
  registering.join();
  const std::vector<ChannelWrite> kept = folded.writes();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].value.size(), 2000u);
}

}  // namespace
