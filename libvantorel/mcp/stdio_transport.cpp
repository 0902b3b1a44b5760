// JSON-RPC over the stdin and stdout of a subprocess, one message per line. Both are one end of
// a socket pair: a send to a server that exited fails with EPIPE instead of raising SIGPIPE, and
// shutting the socket down wakes the reader thread.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "mcp/session.hpp"

namespace vantorel::mcp {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// What a server inherits of the caller's environment: enough to run a program, and none of the
// API keys and tokens the caller may hold. Values that are shell functions are left out too.
std::vector<std::string> server_environment() {
  static constexpr const char* kInherited[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};
  std::vector<std::string> env;
  for (const char* name : kInherited) {
    const char* value = std::getenv(name);
    if (value == nullptr || std::string_view(value).substr(0, 2) == "()") continue;
    env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(std::vector<std::string> argv) : program_(argv.empty() ? "" : argv[0]) {
    if (argv.empty() || argv[0].empty()) {
      throw MCPError("an MCP stdio server needs a non-empty argv: the program and its arguments");
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw MCPError("could not create the pipes for MCP server '" + program_ +
                     "': " + errno_text(errno));
    }
    fd_ = fds[0];
    const int child_fd = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_fd, STDOUT_FILENO);
    // Descriptors the caller opened without close-on-exec stay with the caller.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that ending the server also ends what it started itself.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> env = server_environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(child_fd);
    if (rc != 0) {
      ::close(fd_);
      throw MCPError("could not start MCP server '" + program_ + "': " + errno_text(rc));
    }
    reader_ = std::thread([this] { read_loop(); });
  }

  ~StdioTransport() override {
    ::shutdown(fd_, SHUT_WR);  // end of input: a well-behaved server exits now
    if (!wait_exit(std::chrono::milliseconds(2000))) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(std::chrono::milliseconds(2000))) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  json request(const json& message, std::chrono::milliseconds timeout) override {
    const std::string key = dump_json(message.at("id"));
    auto future = [&] {
      std::lock_guard lock(mutex_);
      if (closed_) throw MCPError(closed_message());
      return pending_[key].get_future();
    }();
    try {
      send(message);
    } catch (...) {
      forget(key);
      throw;
    }
    if (future.wait_for(timeout) != std::future_status::ready) {
      forget(key);
      throw MCPError(timeout_message("MCP server '" + program_ + "' to answer " +
                                         message.value("method", std::string("a request")),
                                     timeout));
    }
    return future.get();
  }

  void notify(const json& message) override { send(message); }

 private:
  std::string closed_message() const {
    return "MCP server '" + program_ + "' closed its output (the process exited or failed)";
  }

  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    pending_.erase(key);
  }

  void send(const json& message) {
    std::string line = dump_json(message);
    line += '\n';
    std::lock_guard lock(write_mutex_);
    std::size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A server that has gone away shows up here or on the read side, whichever comes first;
        // report it the same way either way.
        if (errno == EPIPE || errno == ECONNRESET) throw MCPError(closed_message());
        throw MCPError("could not write to MCP server '" + program_ + "': " + errno_text(errno));
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  void handle_line(const std::string& line) {
    json message;
    try {
      message = parse_json(line);
    } catch (const std::exception&) {
      return;  // servers may print non-protocol lines; they carry nothing for us
    }
    if (!message.is_object()) return;
    if (message.contains("method")) {
      if (auto reply = answer_server_request(message)) {
        try {
          send(*reply);
        } catch (const MCPError&) {
          // the server went away; the reader sees that next
        }
      }
      return;
    }
    auto id = message.find("id");
    if (id == message.end()) return;
    std::lock_guard lock(mutex_);
    auto it = pending_.find(dump_json(*id));
    if (it == pending_.end()) return;  // its caller gave up waiting
    it->second.set_value(std::move(message));
    pending_.erase(it);
  }

  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        handle_line(buffer.substr(start, end - start));
      }
      buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, promise] : pending_) {
      promise.set_exception(std::make_exception_ptr(MCPError(closed_message())));
    }
    pending_.clear();
  }

  bool wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string program_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::mutex mutex_;
  std::mutex write_mutex_;
  bool closed_ = false;
  std::map<std::string, std::promise<json>> pending_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(std::vector<std::string> argv) {
  return std::make_unique<StdioTransport>(std::move(argv));
}

}  // namespace vantorel::mcp
