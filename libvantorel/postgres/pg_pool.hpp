#pragma once
// A fixed pool of libpq connections. A caller leases one connection for one transaction; a
// connection found broken is replaced (counted) and the transaction retried once when that
// cannot apply it twice. Every connect, the first ones and each replacement, gives up after the
// connect_timeout libpq takes from the string, its service file or the environment (30 seconds
// when none sets one; see ConnectOptions), its name lookup included, and a replacement waits for
// a restarting server for as long in all: each attempt gets only the time left. Every wait (a
// connect, a statement being sent or answered, a free connection) ends early when the caller's
// wait is interrupted (vantorel/core/wait_interrupt.hpp), with CancelledException; a statement
// cut short that way closes its connection, so the server rolls its transaction back. Thread-safe.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect_options.hpp"
#include "password_redactor.hpp"
#include "pg_connect.hpp"

namespace vantorel::postgres {

using Param = std::optional<std::string_view>;  // nullopt is SQL NULL

class Result {
 public:
  explicit Result(PGresult* result) : result_(result, &PQclear) {}
  int rows() const { return PQntuples(result_.get()); }
  std::string text(int row, int column) const;
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

class Connection {
 public:
  Connection(PGconn* conn, const Redactor& redact) : conn_(conn), redact_(redact) {}
  // Runs one statement with text parameters. Throws ConnectionLost when the connection broke,
  // CheckpointIoError for any other failure.
  Result exec(const char* sql, std::initializer_list<Param> params = {});
  // Runs a parameterless script (several statements) in the simple protocol.
  void exec_script(const char* sql);
  // COMMIT; a break during it leaves the outcome unknown (ConnectionLost::commit_unknown).
  void commit();

 private:
  void check(PGresult* result, bool committing);
  // Sends what the connection still holds for the server.
  void flush();
  // The outcome of the statement sent last: its first failure, else its last result.
  PGresult* wait_result();
  PGconn* conn_;
  const Redactor& redact_;
};

struct ConnectionLost {
  bool commit_unknown = false;
  std::string message;
};

class Pool {
 public:
  Pool(const std::string& conn_str, std::size_t size, std::atomic<std::uint64_t>& reconnects);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Runs `work` on a leased connection. `idempotent` work is retried after a break even when the
  // break came during COMMIT; other work only when it certainly rolled back.
  void run(bool idempotent, const std::function<void(Connection&)>& work);
  const Redactor& redactor() const { return redact_; }

 private:
  PGconn* reopen_connection();
  std::size_t lease();
  void give_back(std::size_t slot);
  void replace(std::size_t slot);
  // Closes the slot's connection, left in an unknown state by an interrupted statement.
  void drop(std::size_t slot);

  Redactor redact_;
  ConnectOptions options_;
  std::chrono::milliseconds reconnect_window_;
  std::atomic<std::uint64_t>& reconnects_;
  std::mutex mutex_;
  std::condition_variable available_;
  // Guarded by mutex_ only while free; a leased slot is the lessee's. nullptr: dropped.
  std::vector<PGconn*> slots_;
  std::vector<std::size_t> free_;
};

}  // namespace vantorel::postgres
