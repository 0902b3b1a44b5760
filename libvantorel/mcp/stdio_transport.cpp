// JSON-RPC over the stdin and stdout of a subprocess, one message per line. Both are one end of
// a socket pair: a send to a server that exited fails with EPIPE instead of raising SIGPIPE, and
// shutting the socket down wakes the transport's thread. That one thread reads and writes: a
// caller queues its line and waits for its answer, so a server that stops reading holds up no
// caller past its deadline, and a line not begun when its caller gave up is never sent. What
// waits to be written is bounded, so a server that stops reading cannot grow the client: a call
// past the bound fails at once, and the server's own requests past a smaller one go unanswered.
// The server runs under a small guard program (see mcp_stdio_guard/main.cpp) that tells of its
// exit on a control socket the thread watches too.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "mcp/session.hpp"

namespace vantorel::mcp {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

constexpr const char* kGuardName = "vantorel_mcp_stdio_guard";
constexpr int kGuardControlFd = 3;
// The guard holds the client's end of the channel too, to end the server's input itself when this
// process dies: a fork child that inherited the end would otherwise keep the input open.
constexpr int kGuardClientEndFd = 4;
// The guard's grace periods (two of 2 s) with room to spare; past this it is killed, and the
// server's group with it if the server is not reaped yet (end_stuck_guard).
constexpr auto kGuardLimit = std::chrono::milliseconds(10000);
// How long a guard that did not end in time is given to stop.
constexpr auto kGuardStopLimit = std::chrono::milliseconds(1000);
// What may wait to be written to a server that is slow to read: the largest message and a few
// MiB besides. Replies to the server's own requests (pings) get a small part of it, so that a
// server that asks and does not read the answers leaves room for the calls.
constexpr std::size_t kMaxWaitingBytes = kMaxMessageBytes + (std::size_t{4} << 20);
constexpr std::size_t kMaxWaitingReplyBytes = std::size_t{1} << 20;

// `message` as one line, held in no more memory than it takes.
std::string line_of(const json& message) {
  const std::string text = dump_json(message);
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  return line;
}

// The parent named in a /proc/PID/stat, read through the process's /proc directory; -1 once
// the process is reaped.
pid_t parent_in(int proc_dir) {
  const int fd = ::openat(proc_dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  const std::string line(text, static_cast<std::size_t>(n));
  // The command name in parentheses may hold anything, ')' included: the fields follow the last.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return -1;
  return static_cast<pid_t>(std::atol(line.c_str() + close + 4));
}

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

// The program every server runs under (mcp_stdio_guard/main.cpp), installed beside this library.
std::string guard_path() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&make_stdio_transport), &info) == 0 ||
      info.dli_fname == nullptr) {
    throw MCPError("could not find where libvantorel_mcp is installed, so MCP stdio servers "
                   "cannot be started; reinstall vantorel");
  }
  std::string path = info.dli_fname;
  path.erase(path.rfind('/') + 1);  // npos + 1 == 0: a bare file name is in the working folder
  path += kGuardName;
  if (::access(path.c_str(), X_OK) != 0) {
    throw MCPError("MCP stdio servers cannot be started: " + path +
                   " is missing or not executable; reinstall vantorel");
  }
  return path;
}

// "exited with status 3", "was killed by signal 9", from a wait status.
std::string ending_text(int status) {
  if (WIFSIGNALED(status)) {
    return "was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// What a parse error says about the text, without the text: an answer's bytes may be huge or
// not UTF-8, and an error message carries neither well.
std::string parse_problem(const std::exception& error) {
  if (auto* depth = dynamic_cast<const JsonDepthError*>(&error)) return depth->detail();
  std::string text = error.what();
  if (auto bracket = text.find("] "); text.rfind("[json.exception", 0) == 0 &&
                                       bracket != std::string::npos) {
    text.erase(0, bracket + 2);
  }
  for (const char* cut : {"; last read", " parsing '"}) {
    if (auto at = text.find(cut); at != std::string::npos) text.erase(at);
  }
  if (text.size() > 200) text.resize(200);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return text;
}

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(std::vector<std::string> argv) : program_(argv.empty() ? "" : argv[0]) {
    if (argv.empty() || argv[0].empty()) {
      throw MCPError("an MCP stdio server needs a non-empty argv: the program and its arguments");
    }
    std::string guard = guard_path();
    int io[2];
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io) != 0) {
      throw MCPError("could not create the pipes for MCP server '" + program_ +
                     "': " + errno_text(errno));
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
      const int error = errno;
      ::close(io[0]);
      ::close(io[1]);
      throw MCPError("could not create the pipes for MCP server '" + program_ +
                     "': " + errno_text(error));
    }
    fd_ = io[0];
    control_fd_ = control[0];
    // Above the descriptors the guard's are made at: io[0] may be 3, which the control socket
    // takes before the client's end is copied.
    const int client_end = ::fcntl(io[0], F_DUPFD_CLOEXEC, kGuardClientEndFd + 1);
    if (client_end < 0) {
      const int error = errno;
      for (int fd : {io[0], io[1], control[0], control[1]}) ::close(fd);
      throw MCPError("could not create the pipes for MCP server '" + program_ + "': " + errno_text(error));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, io[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, io[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, control[1], kGuardControlFd);
    posix_spawn_file_actions_adddup2(&actions, client_end, kGuardClientEndFd);
    // Descriptors the caller opened without close-on-exec stay with the caller.
    posix_spawn_file_actions_addclosefrom_np(&actions, kGuardClientEndFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so that the terminal's Ctrl-C reaches the client, which ends
    // the server, rather than the server directly.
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

    std::vector<char*> args{guard.data()};
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> env = server_environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&guard_pid_, guard.c_str(), &actions, &attr, args.data(),
                                 envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(io[1]);
    ::close(control[1]);
    ::close(client_end);
    if (rc != 0) {
      close_fds();
      throw MCPError("could not start MCP server '" + program_ + "': " + errno_text(rc));
    }
    const std::string first = read_control_line();
    if (first.rfind("started ", 0) != 0) {
      ::waitpid(guard_pid_, nullptr, 0);
      close_fds();
      if (first.rfind("failed ", 0) == 0) {
        throw MCPError("could not start MCP server '" + program_ +
                       "': " + errno_text(std::atoi(first.c_str() + 7)));
      }
      throw MCPError("could not start MCP server '" + program_ + "': " + guard +
                     " ended unexpectedly");
    }
    server_pid_ = static_cast<pid_t>(std::atol(first.c_str() + 8));
    open_server_dir();
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || ::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
      const int error = errno;
      ::shutdown(fd_, SHUT_RDWR);
      ::shutdown(control_fd_, SHUT_RDWR);
      if (!wait_guard(kGuardLimit)) ::kill(guard_pid_, SIGKILL);
      ::waitpid(guard_pid_, nullptr, 0);
      close_fds();
      throw MCPError("could not set up the pipes for MCP server '" + program_ + "': " + errno_text(error));
    }
    io_ = std::thread([this] { io_loop(); });
  }

  ~StdioTransport() override {
    // End of input, and the guard's cue to end the server and what it started after the grace
    // period.
    ::shutdown(fd_, SHUT_WR);
    ::shutdown(control_fd_, SHUT_WR);
    if (!wait_guard(kGuardLimit)) end_stuck_guard();
    ::shutdown(fd_, SHUT_RDWR);
    ::shutdown(control_fd_, SHUT_RDWR);
    io_.join();
    close_fds();
  }

  void start(const json& message, std::chrono::milliseconds /*timeout*/, const asio::any_io_executor& /*executor*/,
             Reply done) override {
    auto id = message.find("id");
    Outgoing out{id == message.end() ? std::string() : dump_json(*id), line_of(message), {}, false, 0};
    std::string refused;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !write_error_.empty()) {
        refused = closed_ ? closed_message_locked() : write_error_;
      } else if (!fits_locked(out)) {
        refused = "MCP server '" + program_ + "' is not reading what the client sends: " +
                  std::to_string((waiting_bytes_ + (1 << 20) - 1) >> 20) +
                  " MiB of earlier messages still wait to be written to it, so " +
                  message.value("method", std::string("this message")) +
                  " was not sent; restart the server if it stays stuck";
      } else {
        if (out.key.empty()) {
          out.sent = std::move(done);
        } else if (done) {
          pending_[out.key] = std::move(done);
        }
        enqueue_locked(std::move(out));
      }
    }
    if (!refused.empty()) {
      if (done) done(std::make_exception_ptr(MCPError(refused)), json());
      return;
    }
    wake();
  }

  void abandon(const json& id, const std::string& method) override {
    const std::string key = dump_json(id);
    const std::optional<json> notice = cancel_notice(id, method);
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      // Answered already, or failed with the rest: there is nothing to cancel.
      if (pending_.erase(key) == 0) return;
      bool went_out = true;
      for (auto it = outbox_.begin(); it != outbox_.end();) {
        // A line partly written is finished, or the server would read the next one as its rest.
        if (it->key == key && !(it == outbox_.begin() && written_ > 0)) {
          went_out = false;
          forget_locked(*it);
          it = outbox_.erase(it);
        } else {
          ++it;
        }
      }
      // Past the bound too: a call gets one notice at most, and the line it follows may be the
      // very one that holds the queue past its bound.
      if (went_out && notice) {
        enqueue_locked(Outgoing{{}, line_of(*notice), {}, false, 0});
        queued = true;
      }
    }
    if (queued) wake();
  }

  std::string timeout_text(const std::string& method, std::chrono::milliseconds timeout) const override {
    // The stdio client has no setting for this; the message says so rather than naming one.
    return timeout_message("MCP server '" + program_ + "' to answer " + method, timeout,
                           "a stdio server gets this long for every request");
  }

 private:
  // A line to send; `key` names the request it carries (empty for a notification or a reply),
  // `sent` is a notification's caller, told once it went out, and `reply` marks a reply to the
  // server's own request.
  struct Outgoing {
    std::string key;
    std::string line;
    Reply sent;
    bool reply;
    // What enqueue_locked counted for it: moves within the outbox (an erase shifts the rest) may
    // change a string's capacity, and the count given back must be the one taken.
    std::size_t counted = 0;

    std::size_t bytes() const { return sizeof(Outgoing) + key.capacity() + line.capacity(); }
  };

  // Whether `out` may wait to be written. One line alone always may: it is in memory already.
  bool fits_locked(const Outgoing& out) const {
    if (waiting_bytes_ > 0 && waiting_bytes_ + out.bytes() > kMaxWaitingBytes) return false;
    return !out.reply || waiting_reply_bytes_ + out.bytes() <= kMaxWaitingReplyBytes;
  }

  void enqueue_locked(Outgoing out) {
    out.counted = out.bytes();
    waiting_bytes_ += out.counted;
    if (out.reply) waiting_reply_bytes_ += out.counted;
    outbox_.push_back(std::move(out));
  }

  // Before `out` leaves the outbox.
  void forget_locked(const Outgoing& out) {
    waiting_bytes_ -= out.counted;
    if (out.reply) waiting_reply_bytes_ -= out.counted;
  }

  // A reply to a request of the server; past the bound for replies it goes unsent, as the server
  // does not read them.
  void reply_to_server(const json& reply) {
    Outgoing out{{}, line_of(reply), {}, true, 0};
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !write_error_.empty() || !fits_locked(out)) return;
      enqueue_locked(std::move(out));
    }
    wake();
  }

  std::string closed_message_locked() const {
    return "MCP server '" + program_ + "' closed its output (the process " +
           (ending_.empty() ? std::string("exited or failed") : ending_) + ")";
  }

  // Every call waiting for an answer fails with `error`: an answer that cannot be read may be
  // any of theirs.
  void fail_pending(const std::string& error) {
    std::lock_guard lock(mutex_);
    fail_pending_locked(error);
  }

  void fail_pending_locked(const std::string& error) {
    for (auto& [key, done] : pending_) done(std::make_exception_ptr(MCPError(error)), json());
    pending_.clear();
    // Their lines not begun are not sent: no one waits for the answers.
    for (auto it = outbox_.begin(); it != outbox_.end();) {
      if (!it->key.empty() && !(it == outbox_.begin() && written_ > 0)) {
        forget_locked(*it);
        it = outbox_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Queued lines are not sent either; their callers fail with `error`.
  void fail_outbox_locked(const std::string& error) {
    for (auto& out : outbox_) {
      if (out.sent) out.sent(std::make_exception_ptr(MCPError(error)), json());
    }
    outbox_.clear();
    written_ = 0;
    waiting_bytes_ = 0;
    waiting_reply_bytes_ = 0;
  }

  void wake() {
    const char byte = 1;
    static_cast<void>(::write(wake_[1], &byte, 1));  // a full pipe has woken the thread already
  }

  bool has_output() {
    std::lock_guard lock(mutex_);
    return !outbox_.empty();
  }

  // Writes what the socket takes without waiting. A server that went away fails every call, as
  // its answers will not come.
  void write_some() {
    std::vector<Reply> sent;
    {
      std::lock_guard lock(mutex_);
      while (!outbox_.empty()) {
        Outgoing& next = outbox_.front();
        const ssize_t n = ::send(fd_, next.line.data() + written_, next.line.size() - written_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // A server that has gone away shows up here or on the read side, whichever comes
          // first; report it the same way either way.
          write_error_ = errno == EPIPE || errno == ECONNRESET
                             ? closed_message_locked()
                             : "could not write to MCP server '" + program_ + "': " + errno_text(errno);
          fail_outbox_locked(write_error_);
          fail_pending_locked(write_error_);
          break;
        }
        written_ += static_cast<std::size_t>(n);
        if (written_ < next.line.size()) break;
        written_ = 0;
        if (next.sent) sent.push_back(std::move(next.sent));
        forget_locked(next);
        outbox_.pop_front();
      }
    }
    for (auto& done : sent) done(nullptr, json());
  }

  void handle_line(std::string_view line) {
    // Some servers' runtimes start what they print with a byte order mark; HTTP answers lose it too.
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
    const auto first = line.find_first_not_of(" \t\r");
    // Servers may print lines that are no messages (logs, banners); they carry nothing for us.
    // A line that starts as a message but cannot be read was meant for some waiting call.
    if (first == std::string_view::npos || (line[first] != '{' && line[first] != '[')) return;
    json message;
    try {
      message = parse_json(line);
    } catch (const std::exception& error) {
      fail_pending("MCP server '" + program_ + "' sent an answer that is not valid JSON (" +
                   parse_problem(error) + ")");
      return;
    }
    if (!message.is_object()) return;
    if (message.contains("method")) {
      if (auto reply = answer_server_request(message)) reply_to_server(*reply);
      return;
    }
    auto id = message.find("id");
    if (id == message.end()) return;
    Reply done;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(dump_json(*id));
      if (it == pending_.end()) return;  // its caller gave up waiting
      done = std::move(it->second);
      pending_.erase(it);
    }
    done(nullptr, std::move(message));
  }

  // Splits the server's output into lines. Each byte is scanned once, and no more than one
  // line of at most kMaxMessageBytes is held: the rest of a longer line is dropped unread.
  void feed(std::string_view bytes) {
    if (skipping_) {
      const auto end = bytes.find('\n');
      if (end == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(end + 1);
    }
    const std::size_t scanned = line_.size();
    line_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = line_.find('\n', std::max(start, scanned))) != std::string::npos;
         start = end + 1) {
      handle_line(std::string_view(line_).substr(start, end - start));
    }
    line_.erase(0, start);
    if (line_.capacity() > (std::size_t{1} << 20) && line_.capacity() > 4 * line_.size()) {
      line_.shrink_to_fit();  // a long message that was read leaves no long buffer behind
    }
    if (line_.size() > kMaxMessageBytes) {
      line_ = std::string();
      skipping_ = true;
      fail_pending("MCP server '" + program_ + "' sent a line longer than " +
                   std::to_string(kMaxMessageBytes >> 20) +
                   " MiB, more than the client reads as one message");
    }
  }

  // Reads what the server wrote before it exited; a helper it left behind may go on writing,
  // so no more than the socket can have held is taken.
  void drain() {
    char chunk[65536];
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }

  // Lines from the guard; false once it has closed its end.
  bool read_control() {
    char bytes[256];
    const ssize_t n = ::recv(control_fd_, bytes, sizeof bytes, 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    control_.append(bytes, static_cast<std::size_t>(n));
    bool exited = false;
    for (std::size_t end; (end = control_.find('\n')) != std::string::npos;
         control_.erase(0, end + 1)) {
      if (control_.rfind("exited ", 0) == 0) {
        std::lock_guard lock(mutex_);
        ending_ = ending_text(std::atoi(control_.c_str() + 7));
        exited = true;
      }
    }
    return !exited;
  }

  std::string read_control_line() {
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = ::recv(control_fd_, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return line;
      line += c;
    }
  }

  void io_loop() {
    char chunk[65536];
    for (;;) {
      const short out = has_output() ? POLLOUT : 0;
      pollfd fds[3] = {{fd_, static_cast<short>(POLLIN | out), 0}, {control_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) {
        while (::read(wake_[0], chunk, sizeof chunk) > 0) {
        }
      }
      if (fds[1].revents != 0 && !read_control()) {
        drain();  // the server is gone: what it wrote is all there will be
        break;
      }
      if (fds[0].revents & (POLLOUT | POLLERR)) write_some();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    line_ = std::string();
    fail_outbox_locked(closed_message_locked());
    fail_pending_locked(closed_message_locked());
  }

  // The server's /proc directory, in which nothing opens once the guard has reaped it, whoever
  // takes its number then. Found by number, it is the server's only if its parent is the guard,
  // which is this process's child and not reaped.
  void open_server_dir() {
    const std::string path = "/proc/" + std::to_string(server_pid_);
    server_dir_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (server_dir_ >= 0 && parent_in(server_dir_) != guard_pid_) {
      ::close(server_dir_);
      server_dir_ = -1;
    }
  }

  // The guard did not end the server in time. Stopped, it reaps nothing more: a server it has not
  // reaped keeps its PID, which names the server's group; one it has reaped is not signalled, as
  // its number may name another process's group by now.
  void end_stuck_guard() {
    ::kill(guard_pid_, SIGSTOP);
    if (guard_stopped() && server_dir_ >= 0 && parent_in(server_dir_) == guard_pid_) {
      ::kill(-server_pid_, SIGKILL);
    }
    ::kill(guard_pid_, SIGKILL);
    ::waitpid(guard_pid_, nullptr, 0);
  }

  bool guard_stopped() {
    const auto deadline = std::chrono::steady_clock::now() + kGuardStopLimit;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(guard_pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
        continue;
      }
      if (info.si_pid == guard_pid_) return info.si_code == CLD_STOPPED;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool wait_guard(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pid_t r = ::waitpid(guard_pid_, nullptr, WNOHANG);
      if (r == guard_pid_ || (r < 0 && errno != EINTR)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void close_fds() {
    ::close(fd_);
    ::close(control_fd_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    if (server_dir_ >= 0) ::close(server_dir_);
  }

  std::string program_;
  int fd_ = -1;
  int control_fd_ = -1;
  pid_t guard_pid_ = -1;
  pid_t server_pid_ = -1;
  int server_dir_ = -1;  // the server's /proc directory, while it is the server's
  int wake_[2] = {-1, -1};  // a pipe that wakes the thread for new output
  std::mutex mutex_;
  bool closed_ = false;        // guarded by mutex_
  std::string ending_;         // guarded by mutex_: how the server ended, once known
  std::string write_error_;    // guarded by mutex_: why the server cannot be written to, once so
  std::map<std::string, Reply> pending_;  // guarded by mutex_
  std::deque<Outgoing> outbox_;           // guarded by mutex_
  std::size_t written_ = 0;               // of outbox_.front(); guarded by mutex_
  std::size_t waiting_bytes_ = 0;         // held by outbox_; guarded by mutex_
  std::size_t waiting_reply_bytes_ = 0;   // held by its replies to the server; guarded by mutex_
  // The thread's alone.
  std::string line_;
  bool skipping_ = false;
  std::string control_;
  std::thread io_;
};

}  // namespace

std::shared_ptr<Transport> make_stdio_transport(std::vector<std::string> argv) {
  return std::make_shared<StdioTransport>(std::move(argv));
}

}  // namespace vantorel::mcp
