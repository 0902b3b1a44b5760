#include "vantorel/core/coroutine_warnings.hpp"

#include "pg_thread_claims.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pg_connect.hpp"
#include "pg_pool.hpp"
#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/checkpoint/checkpoint_store.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/core/run_to_completion.hpp"
#include "vantorel/core/sha256.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel::postgres {

namespace {

using graph::CheckpointConflictError;
using graph::CheckpointIoError;
using Clock = std::chrono::steady_clock;

std::string key_of(const std::string& thread_id) {
  const auto digest = detail::sha256({"vantorel thread claim", thread_id});
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return std::to_string(static_cast<std::int64_t>(value));
}

// Where a claimed key stands on this process's session.
enum class Standing {
  held,         // locked on the current session
  retaking,     // its session ended; being taken again on a new one
  lost,         // another session took it in between
  unreachable,  // its session ended and the server could not be reached again
};

struct Entry {
  int count = 0;  // locks taken on the session (two thread ids may share a key)
  Standing standing = Standing::held;
  std::string why;  // for lost and unreachable
};

struct Ticket {
  bool done = false;
  bool taken = false;
  bool abandoned = false;  // its caller stopped waiting: a lock granted later is given back
  std::string error;
  std::function<void()> wake;  // a coroutine's, waiting for it (wait_for_ticket)
};

struct Request {
  enum class Kind { lock, unlock, check } kind;
  std::string key;
  std::shared_ptr<Ticket> ticket;  // for lock; for unlock when its claimant waits for it
};

// What the worker, the claimants and the waiting callers share. Outlives the worker: a claim
// released after its store went only queues an unlock that nobody serves (its session is gone).
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Request> queue;          // guarded by mutex
  std::map<std::string, Entry> held;  // guarded by mutex
  bool stopping = false;              // guarded by mutex
  int wake[2] = {-1, -1};             // a pipe: one byte written per request

  void submit(Request request) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(request));
    }
    const char byte = 1;
    static_cast<void>(::write(wake[1], &byte, 1));
  }
};

// Marks `ticket` done and wakes a coroutine waiting for it. Requires the mutex, whose lock the
// caller gives up before calling the returned function.
std::function<void()> settle(Shared& shared, Ticket& ticket) {
  ticket.done = true;
  shared.changed.notify_all();
  return std::move(ticket.wake);
}

// Waits until the worker has served `ticket`, without holding the coroutine's thread: inside a
// blocking call the caller's thread waits (Ctrl-C and the run's stop end it); elsewhere the
// worker or the run's stop resumes the coroutine. Throws the run's stop error, or
// CancelledException, when the wait was interrupted first.
asio::awaitable<void> wait_for_ticket(const std::shared_ptr<Shared>& shared,
                                      const std::shared_ptr<Ticket>& ticket) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  bool done = false;
  if (is_blocking_call(executor)) {
    std::unique_lock lock(shared->mutex);
    while (!(done = ticket->done)) {
      if (shared->changed.wait_for(lock, kWaitStep, [&] { return ticket->done; })) continue;
      lock.unlock();
      const bool interrupted = wait_interrupted();
      lock.lock();
      if (interrupted) break;
    }
  } else {
    const std::shared_ptr<RunStop>& stop = current_run_stop();
    CancelToken::Registration registration;
    auto initiate = [&](auto handler) {
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume_on = asio::prefer(asio::get_associated_executor(*held),
                                    asio::execution::outstanding_work.tracked);
      auto fired = std::make_shared<std::atomic<bool>>(false);
      std::function<void()> wake = [held, resume_on, fired] {
        if (fired->exchange(true)) return;
        asio::post(resume_on, [held]() mutable { (*held)(); });
      };
      bool already = false;
      {
        std::lock_guard lock(shared->mutex);
        already = ticket->done;
        if (!already) ticket->wake = wake;
      }
      if (already) return wake();
      if (stop) registration = stop->token()->on_cancel(wake);
    };
    auto woken = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                              asio::use_awaitable);
    co_await std::move(woken);
    std::lock_guard lock(shared->mutex);
    done = ticket->done;
  }
  if (done) co_return;
  if (const auto& run = current_run_stop(); run && run->stopped()) {
    throw run->error("while it waited for the PostgreSQL server to confirm its claim of the thread");
  }
  throw CancelledException("vantorel: the wait for the PostgreSQL server to confirm a claim was interrupted");
}

class HeldLock final : public graph::ProcessClaim {
 public:
  HeldLock(std::shared_ptr<Shared> shared, std::string key)
      : shared_(std::move(shared)), key_(std::move(key)) {}
  ~HeldLock() override {
    if (released_) return;
    try {
      shared_->submit({Request::Kind::unlock, key_, nullptr});
    } catch (...) {
    }
  }

  asio::awaitable<void> release() override {
    if (released_) co_return;
    auto ticket = std::make_shared<Ticket>();
    try {
      shared_->submit({Request::Kind::unlock, key_, ticket});
    } catch (...) {
      co_return;  // the destructor tries again
    }
    released_ = true;
    // The unlock is a statement on the idle session; a server that went silent holds it, and
    // then the run goes on without waiting for it.
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (ticket->done) co_return;
      }
      if (wait_interrupted() || Clock::now() >= give_up) co_return;
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (...) {
        co_return;
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  // A round trip on the claims session: once it is answered, the session, and with it the lock,
  // was there; a session that ended is found so even before its end reached the socket's watch.
  asio::awaitable<void> confirm() override {
    for (;;) {
      auto ticket = std::make_shared<Ticket>();
      shared_->submit({Request::Kind::check, key_, ticket});
      co_await wait_for_ticket(shared_, ticket);
      Standing standing;
      std::string why;
      {
        std::lock_guard lock(shared_->mutex);
        const Entry& entry = shared_->held.at(key_);
        standing = entry.standing;
        why = entry.why;
      }
      if (standing == Standing::held) co_return;
      if (standing == Standing::lost) throw CheckpointConflictError(why);
      if (standing == Standing::unreachable) throw CheckpointIoError(why);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string key_;
  bool released_ = false;
};

// Ends the worker's own waits (a connect, a statement) when the session is being closed.
class StoppingCheck final : public WaitInterruptCheck {
 public:
  explicit StoppingCheck(Shared& shared) : shared_(shared) {}
  bool interrupted() noexcept override {
    std::lock_guard lock(shared_.mutex);
    return shared_.stopping;
  }

 private:
  Shared& shared_;
};

void keep_alive(int fd) {
  // On a Unix socket these fail and change nothing; the server then sees the process end at once.
  const int on = 1, idle = 30, interval = 10, count = 3;
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on));
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle));
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval));
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count));
}

}  // namespace

class ClaimWorker {
 public:
  explicit ClaimWorker(const std::string& conn_str)
      : redact_(conn_str), options_(conn_str, redact_), shared_(std::make_shared<Shared>()) {
    const int seconds = options_.connect_timeout_seconds();
    window_ = std::chrono::seconds(seconds > 0 ? seconds : kDefaultConnectTimeoutSeconds);
    if (::pipe2(shared_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw CheckpointIoError("vantorel: cannot make the pipe that wakes the PostgreSQL claims session's thread");
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~ClaimWorker() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
      shared_->changed.notify_all();
    }
    const char byte = 1;
    static_cast<void>(::write(shared_->wake[1], &byte, 1));
    thread_.join();
    ::close(shared_->wake[0]);
    ::close(shared_->wake[1]);
  }

  ClaimWorker(const ClaimWorker&) = delete;
  ClaimWorker& operator=(const ClaimWorker&) = delete;

  std::unique_ptr<graph::ProcessClaim> claim(const std::string& thread_id) {
    const std::string key = key_of(thread_id);
    auto ticket = std::make_shared<Ticket>();
    shared_->submit({Request::Kind::lock, key, ticket});
    std::unique_lock lock(shared_->mutex);
    while (!ticket->done) {
      if (shared_->changed.wait_for(lock, kWaitStep, [&] { return ticket->done; })) break;
      // Consulted without the lock: the check may take the GIL.
      lock.unlock();
      const bool interrupted = wait_interrupted();
      lock.lock();
      if (interrupted && !ticket->done) {
        ticket->abandoned = true;
        throw CancelledException("vantorel: the wait for the PostgreSQL server to grant the thread's claim was interrupted");
      }
    }
    if (!ticket->error.empty()) throw CheckpointIoError(ticket->error);
    if (!ticket->taken) return nullptr;
    return std::make_unique<HeldLock>(shared_, key);
  }

 private:
  void serve() {
    StoppingCheck check(*shared_);
    const WaitInterruptScope scope(check);
    while (!stopping()) {
      if (session_ended_) retake();
      std::optional<Request> next;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->queue.empty()) {
          next = std::move(shared_->queue.front());
          shared_->queue.pop_front();
        }
      }
      try {
        if (!next) {
          watch();
        } else if (next->kind == Request::Kind::lock) {
          serve_lock(*next);
        } else if (next->kind == Request::Kind::unlock) {
          serve_unlock(*next);
        } else {
          serve_check(*next);
        }
      } catch (const CancelledException&) {
        // Only the worker's own stop interrupts it.
        if (next && next->ticket) {
          std::function<void()> wake;
          {
            std::lock_guard lock(shared_->mutex);
            next->ticket->error = "vantorel: the PostgreSQL checkpoint store was closed while a claim waited";
            wake = settle(*shared_, *next->ticket);
          }
          if (wake) wake();
        }
      }
    }
    close_session();
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(shared_->mutex);
      for (Request& request : shared_->queue) {
        if (!request.ticket) continue;
        request.ticket->error = "vantorel: the PostgreSQL checkpoint store was closed while a claim waited";
        if (auto wake = settle(*shared_, *request.ticket)) wakes.push_back(std::move(wake));
      }
      shared_->queue.clear();
    }
    for (auto& wake : wakes) wake();
  }

  bool stopping() {
    std::lock_guard lock(shared_->mutex);
    return shared_->stopping;
  }

  // Waits for a request or for the server to say something on the idle session: only its end
  // (a FATAL message, then the socket closing) is expected there.
  void watch() {
    pollfd fds[2] = {{shared_->wake[0], POLLIN, 0}, {conn_ ? PQsocket(conn_) : -1, POLLIN, 0}};
    const int ready = ::poll(fds, conn_ ? 2 : 1, 1000);
    if (ready <= 0) return;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(shared_->wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (conn_ && fds[1].revents != 0) {
      if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) end_of_session();
    }
  }

  // The server ended the session: every lock on it went with it.
  void end_of_session() {
    close_session();
    std::lock_guard lock(shared_->mutex);
    for (auto& [key, entry] : shared_->held) {
      if (entry.standing == Standing::held) entry.standing = Standing::retaking;
    }
    session_ended_ = true;
  }

  void close_session() {
    if (!conn_) return;
    keep_across_fork(PQsocket(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
  }

  // A session of the claims' own, which the server is asked to keep however long it idles.
  PGconn* open_session(Deadline give_up_by) {
    PGconn* conn = connect_within_bound(options_, redact_, give_up_by);
    try {
      close_in_fork_child(PQsocket(conn));
    } catch (...) {
      PQfinish(conn);
      throw;
    }
    keep_alive(PQsocket(conn));
    // The server's farewell on an idle session is expected here, not worth a line on stderr.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    std::string settings =
        "SET idle_in_transaction_session_timeout = 0; SET tcp_keepalives_idle = 30; "
        "SET tcp_keepalives_interval = 10; SET tcp_keepalives_count = 3;";
    if (PQserverVersion(conn) >= 140000) settings += " SET idle_session_timeout = 0;";
    try {
      Connection(conn, redact_).exec_script(settings.c_str());
    } catch (...) {
      keep_across_fork(PQsocket(conn));
      PQfinish(conn);
      throw;
    }
    return conn;
  }

  // Takes every claim of the ended session again on a new one, within the reconnect window.
  void retake() {
    session_ended_ = false;
    std::vector<std::pair<std::string, int>> wanted;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [key, entry] : shared_->held) {
        if (entry.standing == Standing::retaking) wanted.emplace_back(key, entry.count);
      }
    }
    if (wanted.empty()) return;
    const auto give_up_by = Clock::now() + window_;
    std::string failure;
    auto pause = std::chrono::milliseconds(20);
    while (!conn_) {
      try {
        conn_ = open_session(give_up_by);
      } catch (const CheckpointIoError& error) {
        failure = error.what();
        if (Clock::now() + pause >= give_up_by) break;
        std::unique_lock lock(shared_->mutex);
        if (shared_->changed.wait_for(lock, pause, [&] { return shared_->stopping; })) return;
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
      }
    }
    std::map<std::string, bool> taken;
    if (conn_) {
      try {
        Connection connection(conn_, redact_);
        for (const auto& [key, count] : wanted) {
          bool got = try_lock(connection, key);
          for (int i = 1; got && i < count; ++i) got = try_lock(connection, key);
          taken[key] = got;
        }
      } catch (const ConnectionLost& lost) {
        failure = lost.message;
        close_session();
      } catch (const CheckpointIoError& error) {
        failure = error.what();
      }
    }
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, count] : wanted) {
      auto it = shared_->held.find(key);
      if (it == shared_->held.end() || it->second.standing != Standing::retaking) continue;
      auto got = taken.find(key);
      if (got != taken.end() && got->second) {
        it->second.standing = Standing::held;
      } else if (got != taken.end()) {
        it->second.standing = Standing::lost;
        it->second.why =
            "the PostgreSQL server ended the session that held the thread's claim, and another "
            "process claimed the thread before it could be taken again; nothing more was run or "
            "saved here, so let that process finish";
      } else {
        it->second.standing = Standing::unreachable;
        it->second.why =
            "vantorel: the PostgreSQL server ended the session that held the thread's claim, and "
            "the claim could not be taken again (" + failure +
            "); nothing more was run or saved, so run or resume the thread again once the server "
            "is reachable";
      }
    }
    shared_->changed.notify_all();
  }

  static bool try_lock(Connection& connection, const std::string& key) {
    auto row = connection.exec("SELECT pg_try_advisory_lock($1::bigint)", {key});
    return row.rows() == 1 && row.text(0, 0) == "t";
  }

  void serve_lock(const Request& request) {
    bool taken = false;
    std::string error;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!conn_) conn_ = open_session(Clock::now() + window_);
        Connection connection(conn_, redact_);
        taken = try_lock(connection, request.key);
        error.clear();
        break;
      } catch (const ConnectionLost& lost) {
        // The session ended before its end was seen: take its claims again first.
        error = "vantorel: PostgreSQL claims session: " + lost.message;
        end_of_session();
        retake();
      } catch (const CheckpointIoError& failure) {
        error = failure.what();
        break;
      }
    }
    bool give_back = false;
    {
      std::lock_guard lock(shared_->mutex);
      Ticket& ticket = *request.ticket;
      if (taken && ticket.abandoned) {
        give_back = true;
      } else if (taken) {
        Entry& entry = shared_->held[request.key];
        if (entry.count == 0) entry = Entry{};
        ++entry.count;
      }
      ticket.done = true;
      ticket.taken = taken;
      ticket.error = std::move(error);
      shared_->changed.notify_all();
    }
    if (give_back) release_on_session(request.key);
  }

  void serve_check(const Request& request) {
    bool on_session = false;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->held.find(request.key);
      on_session = it != shared_->held.end() && it->second.standing == Standing::held;
    }
    if (on_session && conn_) {
      try {
        Connection(conn_, redact_).exec("SELECT 1");
      } catch (const ConnectionLost&) {
        end_of_session();
      } catch (const CheckpointIoError&) {
      }
    }
    if (session_ended_) retake();
    std::function<void()> wake;
    {
      std::lock_guard lock(shared_->mutex);
      wake = settle(*shared_, *request.ticket);
    }
    if (wake) wake();
  }

  void serve_unlock(const Request& request) {
    bool on_session = false;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->held.find(request.key);
      if (it != shared_->held.end()) {
        on_session = it->second.standing == Standing::held;
        if (--it->second.count <= 0) shared_->held.erase(it);
      }
    }
    // A lock whose session ended was released with it.
    if (on_session) release_on_session(request.key);
    if (request.ticket) {
      std::function<void()> wake;
      {
        std::lock_guard lock(shared_->mutex);
        wake = settle(*shared_, *request.ticket);
      }
      if (wake) wake();
    }
  }

  void release_on_session(const std::string& key) {
    if (!conn_) return;
    try {
      Connection(conn_, redact_).exec("SELECT pg_advisory_unlock($1::bigint)", {key});
    } catch (const ConnectionLost&) {
      end_of_session();
    } catch (const CheckpointIoError&) {
    }
  }

  Redactor redact_;
  ConnectOptions options_;
  std::chrono::milliseconds window_{};
  std::shared_ptr<Shared> shared_;
  PGconn* conn_ = nullptr;       // the worker thread's alone
  bool session_ended_ = false;  // the worker thread's alone
  std::thread thread_;
};

ClaimSession::ClaimSession(std::string conn_str)
    : worker_([conn_str = std::move(conn_str)] { return std::make_unique<ClaimWorker>(conn_str); }) {}

ClaimSession::~ClaimSession() = default;

std::unique_ptr<graph::ProcessClaim> ClaimSession::claim(const std::string& thread_id) {
  return worker_.get().claim(thread_id);
}

}  // namespace vantorel::postgres
