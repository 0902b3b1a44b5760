// The resolver's wait, read as glibc reads it: resolv.conf's options lines in order, RES_OPTIONS
// last, and glibc's bounds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "llm/resolver_options.hpp"

using vantorel::llm::net::apply_resolver_options;
using vantorel::llm::net::ResolverOptions;
using vantorel::llm::net::system_resolver_options;

TEST(ResolverOptions, WordsAsGlibcReadsThem) {
  struct Case {
    const char* words;
    int timeout;
    int attempts;
  };
  const Case cases[] = {
      {"", 5, 2},
      {"timeout:1 attempts:1", 1, 1},
      {"  ndots:2\ttimeout:3 rotate  ", 3, 2},
      {"timeout:99 attempts:9", 30, 5},
      {"timeout:0 attempts:0", 1, 1},
      {"timeout: attempts:x timeout:-4 attempts", 5, 2},
      {"timeout:2 timeout:4", 4, 2},
  };
  for (const Case& c : cases) {
    const ResolverOptions got = apply_resolver_options({}, c.words);
    EXPECT_EQ(got.timeout.count(), c.timeout) << c.words;
    EXPECT_EQ(got.attempts, c.attempts) << c.words;
  }
}

TEST(ResolverOptions, TheEnvironmentOverridesTheFile) {
  const auto path = std::filesystem::temp_directory_path() / "resolver_options_test.conf";
  std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:2 attempts:4\noptionsx timeout:9\noptions timeout:3\n";
  ::unsetenv("RES_OPTIONS");
  ResolverOptions got = system_resolver_options(path.string());
  EXPECT_EQ(got.timeout.count(), 3);
  EXPECT_EQ(got.attempts, 4);
  ::setenv("RES_OPTIONS", "attempts:1", 1);
  got = system_resolver_options(path.string());
  ::unsetenv("RES_OPTIONS");
  EXPECT_EQ(got.timeout.count(), 3);
  EXPECT_EQ(got.attempts, 1);
  std::filesystem::remove(path);
}
