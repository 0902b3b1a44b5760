// The registry snapshot builder refuses bad entries up front, and a refused build keeps every
// entry so that the real error is reported again on retry.

#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace vantorel::program {
namespace {

using testing::manifest;

// Each add_reducer call lacks one thing: a reducer, a name or a version, or it gives a Node kind
// for a reducer. empty() afterwards shows that no refused entry was kept.
TEST(RegistrySnapshot, RefusesIncompleteEntriesUpFront) {
  RegistrySnapshotBuilder builder;
  auto reducer = graph::ReducerRegistry::instance().get("append");
  EXPECT_THROW(builder.add_reducer(manifest(ExecutableKind::Reducer, "r", "1", "d"), nullptr),
               std::invalid_argument);
  EXPECT_THROW(builder.add_reducer(manifest(ExecutableKind::Reducer, "", "1", "d"), reducer),
               std::invalid_argument);
  EXPECT_THROW(builder.add_reducer(manifest(ExecutableKind::Reducer, "r", "", "d"), reducer),
               std::invalid_argument);
  EXPECT_THROW(builder.add_reducer(manifest(ExecutableKind::Node, "r", "1", "d"), reducer),
               std::invalid_argument);
  EXPECT_TRUE(builder.empty());
}

// The two entries share kind, name and version but differ in digest, which build refuses. The
// builder is read again after std::move because a refused build must leave it intact, so the
// second build throws the same way.
TEST(RegistrySnapshot, ARefusedBuildKeepsItsEntries) {
  RegistrySnapshotBuilder builder;
  auto reducer = graph::ReducerRegistry::instance().get("append");
  builder.add_reducer(manifest(ExecutableKind::Reducer, "r", "1.0.0", "d1"), reducer);
  builder.add_reducer(manifest(ExecutableKind::Reducer, "r", "1.0.0", "d2"), reducer);
  EXPECT_THROW(std::move(builder).build(), std::invalid_argument);
  EXPECT_FALSE(builder.empty());
  EXPECT_THROW(std::move(builder).build(), std::invalid_argument);
}

// Adding "a" and "b" in either order must give the same fingerprint and the same order of
// identities, with "a" first.
TEST(RegistrySnapshot, IsOrderedAndFingerprintedByContent) {
  auto build = [](bool reversed) {
    RegistrySnapshotBuilder builder;
    auto reducer = graph::ReducerRegistry::instance().get("append");
    std::vector<std::string> names{"a", "b"};
    if (reversed) std::swap(names[0], names[1]);
    for (const auto& n : names) {
      builder.add_reducer(manifest(ExecutableKind::Reducer, n, "1.0.0", "d"), reducer);
    }
    return std::move(builder).build();
  };
  RegistrySnapshot one = build(false), two = build(true);
  EXPECT_EQ(one.fingerprint(), two.fingerprint());
  EXPECT_EQ(one.identities()[0].name, "a");
  EXPECT_EQ(one.find(ExecutableKind::Reducer, "b")->name, "b");
  // Lookup is by kind and name together, so "b" asked for as a Node finds nothing.
  EXPECT_FALSE(one.find(ExecutableKind::Node, "b"));
  EXPECT_EQ(one.fingerprint().size(), 71u);
}

}  // namespace
}  // namespace vantorel::program
