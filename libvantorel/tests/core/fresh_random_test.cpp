// Random numbers and checkpoint ids made in fork children: a thread that drew before the fork
// draws, in each child, numbers of its own, so ids made by the parent and its children in the
// same millisecond never repeat.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/core/fresh_random.hpp"

namespace vantorel {
namespace {

constexpr int kChildren = 4;
constexpr int kDraws = 64;

// Checkpoint ids, then random numbers as text, made by this process at once.
std::vector<std::string> draws() {
  std::vector<std::string> out;
  for (int i = 0; i < kDraws; ++i) out.push_back(graph::Checkpoint::generate_id());
  for (int i = 0; i < kDraws; ++i) out.push_back(std::to_string(fresh_random()));
  return out;
}

TEST(FreshRandom, ForkChildrenAndTheirParentNeverDrawTheSame) {
  // This thread's generators are in use before the fork, as after a graph run.
  std::set<std::string> seen;
  for (const std::string& drawn : draws()) ASSERT_TRUE(seen.insert(drawn).second);

  std::vector<std::pair<pid_t, int>> children;
  for (int n = 0; n < kChildren; ++n) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_ends[0]);
      std::string text;
      for (const std::string& drawn : draws()) text += drawn + "\n";
      const bool written = write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    children.emplace_back(pid, pipe_ends[0]);
  }
  std::vector<std::string> all = draws();
  for (const auto& [pid, read_end] : children) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(read_end, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(read_end);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      all.push_back(text.substr(start, end - start));
    }
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(2 * kDraws * (kChildren + 1)));
  for (const std::string& drawn : all) EXPECT_TRUE(seen.insert(drawn).second) << drawn << " repeats";
}

}  // namespace
}  // namespace vantorel
