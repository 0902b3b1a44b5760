// vantorel_mcp_stdio_guard PROGRAM [ARG...]
//
// Runs an MCP stdio server for the client and ends it, with everything it started, once the
// client lets go. The client starts this program with the server's end of the channel as stdin
// and stdout, a control socket as descriptor 3 and the client's end of the channel as descriptor
// 4. The server gets its end and a process group of its own; this program keeps only the
// client's end, so the client sees end of file as soon as the server and its children have
// closed theirs.
//
// The client lets go by closing or shutting down its end of the control socket, which also
// happens when the client's process dies in any way (SIGKILL, os._exit). A fork child of the
// client holds copies of both sockets: once the client process (this program's parent) has
// ended, that counts as letting go too, and this program ends the server's input on the client's
// end itself, which the copies would otherwise keep open. A parent-death signal would follow the
// thread that started the server rather than the process, and would reach the server alone.
//
// On the control socket this program writes lines: "started PID" once the server runs, "failed
// ERRNO" when it could not be started, and "exited WAIT-STATUS" when it exits. It reaps the
// server at once, and, as the subreaper of the server's descendants, whatever the server left
// behind when that ends too: no exited process lingers as a zombie, and an empty group is seen
// to be empty.
//
// What the server started may have left its process group or session (setpgid, a daemon's
// setsid and double fork): such a process is still below this one, re-parented here when its
// parent ended, so the end signals every process below this one as well as the server's group.
//
// A number names a process only while it is not reaped; after that another process may get it.
// So the server's group is signalled by its id only until this program reaps the server (its
// PID is the group's id); what is left of the group then is below this one and found there. A
// child of this program keeps its PID until this program reaps it, and is signalled by it; a
// process further down is signalled through a pidfd taken after it was found, and only once its
// parent, still alive, is seen to be the one it was found under.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kControl = 3;
constexpr int kClientEnd = 4;
// Without pidfds (Linux before 5.3) the parent is looked at this often.
constexpr int kParentPollMs = 100;
// How long the server has to leave after end of input, and its group after SIGTERM.
constexpr auto kGrace = std::chrono::milliseconds(2000);
// How long the killed are given to be reaped before the next SIGKILL.
constexpr auto kKillRound = std::chrono::milliseconds(100);

void report(const char* what, long value) {
  const std::string line = std::string(what) + " " + std::to_string(value) + "\n";
  // The client may be gone already; there is nothing to do about that here.
  static_cast<void>(::write(kControl, line.data(), line.size()));
}

// From /proc/PID/stat: false for a process that is gone.
bool parent_of(pid_t pid, pid_t& parent) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command name in parentheses may hold anything, ')' included: the fields follow the last.
  const std::string line(text, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return false;
  if (line[close + 2] == 'X') return false;
  parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return true;
}

// A handle on one process: signalled through it, a signal reaches that process or, once it has
// ended, none.
class ProcessFd {
 public:
  explicit ProcessFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessFd(ProcessFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProcessFd& operator=(ProcessFd&&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool ended() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
  void signal(int signal) const { ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0); }

 private:
  int fd_;
};

class Server {
 public:
  explicit Server(pid_t pid) : pid_(pid) {}

  bool running() const { return running_; }

  // Reaps every child that has exited; tells the client how the server ended.
  void poll_exit() {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid_) {
        running_ = false;
        report("exited", status);
      }
      if (r <= 0) return;
    }
  }

  // Once the server is reaped its id may name another process's group, and is not used again.
  bool group_left() const { return !running_ || (::kill(-pid_, 0) != 0 && errno == ESRCH); }

  // Every process below this one, by parent. One that has exited counts until it is reaped: its
  // parent is killed in turn, and then this program reaps it, so none is left behind as a zombie.
  static std::multimap<pid_t, pid_t> tree() {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        pid_t parent = 0;
        if (parent_of(static_cast<pid_t>(pid), parent)) children.emplace(parent, static_cast<pid_t>(pid));
      }
      ::closedir(proc);
    }
    std::multimap<pid_t, pid_t> below;
    std::vector<pid_t> next{::getpid()};
    while (!next.empty()) {
      const pid_t pid = next.back();
      next.pop_back();
      for (auto [it, last] = children.equal_range(pid); it != last; ++it) {
        below.emplace(pid, it->second);
        next.push_back(it->second);
      }
    }
    return below;
  }

  bool everything_left() const { return group_left() && tree().empty(); }

  // The group is signalled as a whole while its id is the server's (a fork inside it cannot slip
  // past), then every process below this one.
  void signal_all(int signal) const {
    if (!group_left()) ::kill(-pid_, signal);
    const auto below = tree();
    // Held by pidfd: a process whose parent is checked for its children's sake.
    std::map<pid_t, ProcessFd> held;
    std::vector<pid_t> next{::getpid()};
    while (!next.empty()) {
      const pid_t parent = next.back();
      next.pop_back();
      for (auto [it, last] = below.equal_range(parent); it != last; ++it) {
        const pid_t pid = it->second;
        if (parent == ::getpid()) {
          // Not reaped yet, so still this child's own number.
          ::kill(pid, signal);
          next.push_back(pid);
          continue;
        }
        ProcessFd process(pid);
        pid_t now = 0;
        // Found under `parent`, the number may have been reaped and taken since: the handle names
        // a process of ours if, after it was taken, the number's parent is still `parent` and
        // `parent` (ours, and alive, so its number is its own) has not ended meanwhile. Without
        // pidfds (Linux before 5.3) a process down here is reached once its parents have ended
        // and it has come up to this one.
        if (!process.valid() || !parent_of(pid, now) || now != parent) continue;
        if (auto up = held.find(parent); up != held.end() && up->second.ended()) continue;
        process.signal(signal);
        held.emplace(pid, std::move(process));
        next.push_back(pid);
      }
    }
  }

  // Waits up to `limit` for `done`, reaping the server meanwhile.
  template <class Done>
  bool wait_for(std::chrono::milliseconds limit, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      poll_exit();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_;
  bool running_ = true;
};

// The client's process, this program's parent, watched for its end: a pidfd of it, taken while
// it is surely the parent (and so not reaped, its number its own), or else its number compared
// with the parent's now.
class Parent {
 public:
  Parent() : pid_(::getppid()), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))) {
    if (::getppid() != pid_ && fd_ >= 0) {
      ::close(fd_);  // the parent ended before the handle was taken: it may name another process
      fd_ = -1;
    }
  }
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  // What poll() watches for the parent's end; -1 when only ended() can tell.
  int fd() const { return fd_; }
  bool ended() const {
    if (::getppid() != pid_) return true;
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  pid_t pid_;
  int fd_;
};

// Returns once the client has let go, reaping children as they exit.
void watch(Server& server, int child_exits, const Parent& parent) {
  const bool polled = child_exits < 0 || parent.fd() < 0;
  while (!parent.ended()) {
    pollfd fds[3] = {{kControl, POLLIN, 0}, {child_exits, POLLIN, 0}, {parent.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 3, polled ? (child_exits < 0 ? 50 : kParentPollMs) : -1);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && fds[1].revents != 0) {
      signalfd_siginfo info[8];
      static_cast<void>(::read(child_exits, info, sizeof info));
    }
    server.poll_exit();
    if (r > 0 && fds[0].revents != 0) {
      char bytes[64];
      const ssize_t n = ::read(kControl, bytes, sizeof bytes);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

// End of input has reached the server as the client let go; what is left of everything it
// started after the grace period gets SIGTERM, and whatever is still there after another,
// SIGKILL, until nothing is left. A group found empty is not signalled: its id may already name
// another process's group.
void end(Server& server) {
  const auto gone = [&] { return !server.running() && server.everything_left(); };
  server.wait_for(kGrace, [&] { return !server.running(); });
  if (gone()) return;
  server.signal_all(SIGTERM);
  if (server.wait_for(kGrace, gone)) return;
  // A process forked in the meantime gets the next round.
  do {
    server.signal_all(SIGKILL);
  } while (!server.wait_for(kKillRound, gone));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vantorel_mcp_stdio_guard PROGRAM [ARG...] (started by the MCP client)\n",
               stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap the server behind our back
  ::fcntl(kControl, F_SETFD, FD_CLOEXEC);
  ::fcntl(kClientEnd, F_SETFD, FD_CLOEXEC);
  const Parent parent;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Child exits are read from a descriptor (without one, watch() polls); the server gets the
  // signal mask unblocked again.
  sigset_t child_exit;
  sigemptyset(&child_exit);
  sigaddset(&child_exit, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_exit, nullptr);
  const int child_exits = ::signalfd(-1, &child_exit, SFD_CLOEXEC | SFD_NONBLOCK);
  int exec_failed[2];
  if (::pipe2(exec_failed, O_CLOEXEC) != 0) {
    report("failed", errno);
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[1], argv + 1);
    const int error = errno;
    static_cast<void>(::write(exec_failed[1], &error, sizeof error));
    ::_exit(127);
  }
  ::close(exec_failed[1]);
  if (pid < 0) {
    report("failed", errno);
    return 1;
  }
  // Set from both sides, so that the group exists whichever runs first.
  ::setpgid(pid, pid);
  int error = 0;
  ssize_t n;
  while ((n = ::read(exec_failed[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_failed[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    report("failed", error);
    return 1;
  }
  // The channel is the server's alone from here on.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  report("started", pid);
  Server server(pid);
  watch(server, child_exits, parent);
  // End of input, whoever else holds the client's end (the client did the same if it let go).
  ::shutdown(kClientEnd, SHUT_WR);
  ::close(kClientEnd);
  end(server);
  return 0;
}
