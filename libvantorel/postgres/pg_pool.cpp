#include "pg_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel::postgres {

using graph::CheckpointIoError;

std::string Result::text(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  return std::string(value, static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

namespace {

// How long a lost connection may take to come back: the connect_timeout, which already bounds
// each attempt, or the default when the string asks to wait without a bound.
std::chrono::milliseconds reconnect_window(const ConnectOptions& options) {
  const int seconds = options.connect_timeout_seconds();
  return std::chrono::seconds(seconds > 0 ? seconds : kDefaultConnectTimeoutSeconds);
}

bool failed(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
}

// Sleeps for `pause`, in steps that end early, with CancelledException, when the caller's wait
// is interrupted.
void pause_interruptibly(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (wait_interrupted()) throw CancelledException("vantorel: the wait for PostgreSQL to come back was interrupted");
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kWaitStep));
  }
}

}  // namespace

void Connection::check(PGresult* result, bool committing) {
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  std::string message = redact_(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  if (result != nullptr) PQclear(result);
  trim_end(message);
  if (PQstatus(conn_) == CONNECTION_BAD) throw ConnectionLost{committing, message};
  throw CheckpointIoError("vantorel: PostgreSQL checkpoint store: " + message);
}

// The connection does not block: what libpq could not hand to the kernel yet goes out here, in
// steps, so a server that stops reading holds the caller only until its wait is interrupted (the
// connection is then dropped with the rest unsent). What the server sends meanwhile is read, as
// libpq asks, so that a server answering early (an error) is not left waiting on us.
void Connection::flush() {
  for (;;) {
    const int rc = PQflush(conn_);
    if (rc <= 0) return;  // sent, or broken: PQgetResult reports it
    bool readable = false;
    if (wait_for_either(conn_, readable) == SocketWait::interrupted) {
      throw CancelledException("vantorel: sending a statement to the PostgreSQL server was interrupted");
    }
    if (readable && PQconsumeInput(conn_) == 0) return;
  }
}

PGresult* Connection::wait_result() {
  flush();
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (wait_for_socket(conn_, false, std::nullopt) == SocketWait::interrupted) {
        PQclear(kept);
        throw CancelledException("vantorel: the wait for the PostgreSQL server's answer was interrupted");
      }
      if (PQconsumeInput(conn_) == 0) break;  // broken: PQgetResult reports it
    }
    PGresult* next = PQgetResult(conn_);
    if (next == nullptr) return kept;
    if (kept != nullptr && failed(kept)) {
      PQclear(next);
    } else {
      PQclear(kept);
      kept = next;
    }
  }
}

Result Connection::exec(const char* sql, std::initializer_list<Param> params) {
  // libpq reads a text parameter up to its first NUL, whatever length it is given; one holding a
  // NUL would be sent cut short, and could name another row. The stores refuse such ids before
  // this; here it is refused rather than sent.
  std::vector<std::string> terminated;
  std::vector<const char*> values;
  terminated.reserve(params.size());
  values.reserve(params.size());
  for (const Param& param : params) {
    if (param && param->find('\0') != std::string_view::npos) {
      throw std::invalid_argument("vantorel: PostgreSQL text cannot hold a NUL character; nothing was stored");
    }
    values.push_back(param ? terminated.emplace_back(*param).c_str() : nullptr);
  }
  const bool sent = PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                      nullptr, nullptr, 0) != 0;
  PGresult* result = sent ? wait_result() : nullptr;
  check(result, false);
  return Result(result);
}

void Connection::exec_script(const char* sql) {
  PGresult* result = PQsendQuery(conn_, sql) != 0 ? wait_result() : nullptr;
  check(result, false);
  PQclear(result);
}

void Connection::commit() {
  PGresult* result = PQsendQuery(conn_, "COMMIT") != 0 ? wait_result() : nullptr;
  check(result, true);
  PQclear(result);
}

Pool::Pool(const std::string& conn_str, std::size_t size, std::atomic<std::uint64_t>& reconnects)
    : redact_(conn_str),
      options_(conn_str, redact_),
      reconnect_window_(reconnect_window(options_)),
      reconnects_(reconnects) {
  slots_.reserve(size);
  try {
    for (std::size_t i = 0; i < size; ++i) {
      slots_.push_back(connect_within_bound(options_, redact_, std::nullopt));
      free_.push_back(i);
    }
  } catch (...) {
    for (PGconn* conn : slots_) PQfinish(conn);
    throw;
  }
}

Pool::~Pool() {
  for (PGconn* conn : slots_) PQfinish(conn);
}

std::size_t Pool::lease() {
  std::unique_lock lock(mutex_);
  while (free_.empty()) {
    if (available_.wait_for(lock, kWaitStep) == std::cv_status::no_timeout || !free_.empty()) continue;
    // Consulted without the pool's lock: the check may take the GIL.
    lock.unlock();
    const bool interrupted = wait_interrupted();
    lock.lock();
    if (interrupted) throw CancelledException("vantorel: the wait for a free PostgreSQL connection was interrupted");
  }
  std::size_t slot = free_.back();
  free_.pop_back();
  return slot;
}

void Pool::give_back(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }
  available_.notify_one();
}

// A restarting server refuses connections for a while; a run waits for it rather than failing,
// within one window in all: an attempt gets only the time left, so a server that refuses and then
// goes silent cannot stretch the wait.
PGconn* Pool::reopen_connection() {
  const auto deadline = std::chrono::steady_clock::now() + reconnect_window_;
  std::chrono::milliseconds pause(50);
  for (;;) {
    try {
      return connect_within_bound(options_, redact_, deadline);
    } catch (const CheckpointIoError&) {
      if (std::chrono::steady_clock::now() + pause >= deadline) throw;
    }
    pause_interruptibly(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

void Pool::replace(std::size_t slot) {
  PGconn* fresh = reopen_connection();
  PQfinish(slots_[slot]);
  // An interrupted statement's connection was closed on purpose, not found broken.
  if (slots_[slot] != nullptr) reconnects_.fetch_add(1, std::memory_order_relaxed);
  slots_[slot] = fresh;
}

void Pool::drop(std::size_t slot) {
  PQfinish(slots_[slot]);
  slots_[slot] = nullptr;
}

void Pool::run(bool idempotent, const std::function<void(Connection&)>& work) {
  std::size_t slot = lease();
  struct Return {
    Pool& pool;
    std::size_t slot;
    ~Return() { pool.give_back(slot); }
  } give_back_on_exit{*this, slot};

  if (slots_[slot] == nullptr || PQstatus(slots_[slot]) != CONNECTION_OK) replace(slot);
  for (int attempt = 0;; ++attempt) {
    Connection connection(slots_[slot], redact_);
    try {
      work(connection);
      return;
    } catch (const ConnectionLost& lost) {
      replace(slot);
      if (attempt > 0) {
        throw CheckpointIoError("vantorel: PostgreSQL connection lost twice in a row: " +
                                lost.message);
      }
      if (lost.commit_unknown && !idempotent) {
        throw CheckpointIoError(
            "vantorel: PostgreSQL connection lost while committing; the write may or may not "
            "have been stored: " + lost.message);
      }
    } catch (const CancelledException&) {
      drop(slot);
      throw;
    } catch (...) {
      // Leave no aborted transaction behind on a connection that goes back to the pool; one
      // that cannot take the rollback (interrupted, or broken) is dropped instead.
      try {
        connection.exec_script("ROLLBACK");
      } catch (...) {
        drop(slot);
      }
      throw;
    }
  }
}

}  // namespace vantorel::postgres
