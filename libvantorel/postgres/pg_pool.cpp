#include "pg_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "vantorel/checkpoint/checkpoint_codec.hpp"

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

Result Connection::exec(const char* sql, std::initializer_list<Param> params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  lengths.reserve(params.size());
  for (const Param& param : params) {
    values.push_back(param ? param->data() : nullptr);
    lengths.push_back(param ? static_cast<int>(param->size()) : 0);
  }
  // Text parameters are passed with their lengths, so none needs a terminating NUL.
  std::vector<int> formats(params.size(), 0);
  PGresult* result = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                  values.data(), lengths.data(), formats.data(), 0);
  check(result, false);
  return Result(result);
}

void Connection::exec_script(const char* sql) {
  PGresult* result = PQexec(conn_, sql);
  check(result, false);
  PQclear(result);
}

void Connection::commit() {
  PGresult* result = PQexec(conn_, "COMMIT");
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
      slots_.push_back(open_connection());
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

PGconn* Pool::open_connection() {
  PGconn* conn = PQconnectdbParams(options_.keywords(), options_.values(), 0);
  if (conn == nullptr) throw CheckpointIoError("vantorel: PostgreSQL: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    trim_end(message);
    const bool timed_out = message.find("timeout expired") != std::string::npos;
    const int seconds = options_.connect_timeout_seconds();
    std::string advice = timed_out ? "; the server did not answer within " + std::to_string(seconds) +
                                         " seconds (the connection string's connect_timeout, " +
                                         std::to_string(kDefaultConnectTimeoutSeconds) +
                                         " when it sets none): check that the server is up and "
                                         "reachable"
                                   : "; check the host, port, database name and credentials of the "
                                     "connection string";
    // The whole text is redacted: a password with an unencoded '@' can end up in a host name.
    throw CheckpointIoError(redact_("vantorel: PostgresCheckpointStore cannot connect to " +
                                    options_.server() + ": " + message + advice));
  }
  // The server's notices (such as "relation already exists, skipping") are not errors.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return conn;
}

std::size_t Pool::lease() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !free_.empty(); });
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

// A restarting server refuses connections for a while; a run waits for it rather than failing.
PGconn* Pool::reopen_connection() {
  const auto deadline = std::chrono::steady_clock::now() + reconnect_window_;
  std::chrono::milliseconds pause(50);
  for (;;) {
    try {
      return open_connection();
    } catch (const CheckpointIoError&) {
      if (std::chrono::steady_clock::now() + pause >= deadline) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

void Pool::replace(std::size_t slot) {
  PGconn* fresh = reopen_connection();
  PQfinish(slots_[slot]);
  slots_[slot] = fresh;
  reconnects_.fetch_add(1, std::memory_order_relaxed);
}

void Pool::run(bool idempotent, const std::function<void(Connection&)>& work) {
  std::size_t slot = lease();
  struct Return {
    Pool& pool;
    std::size_t slot;
    ~Return() { pool.give_back(slot); }
  } give_back_on_exit{*this, slot};

  if (PQstatus(slots_[slot]) != CONNECTION_OK) replace(slot);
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
    } catch (...) {
      // Leave no aborted transaction behind on a connection that goes back to the pool.
      PQclear(PQexec(slots_[slot], "ROLLBACK"));
      throw;
    }
  }
}

}  // namespace vantorel::postgres
