#pragma once
// One connection to the server of a PostgreSQL store, made within the connect bound: for each
// host of the connection string in turn (libpq's failover order), its name lookup and its
// connection together get the connect_timeout, so a slow name service counts against the bound
// rather than adding to it. The name is resolved by the engine's own resolver and libpq is given
// the addresses as hostaddr, keeping host for TLS verification, .pgpass and its messages. Every
// wait here runs in short steps and ends early when the caller's wait is interrupted
// (vantorel/core/wait_interrupt.hpp). Internal to the PostgreSQL library.

#include <libpq-fe.h>

#include <chrono>
#include <optional>

#include "connect_options.hpp"
#include "password_redactor.hpp"

namespace vantorel::postgres {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // none: no bound

// An open connection, or throws CheckpointIoError saying which part ran out (the lookup or the
// server's answer) and naming host and port, never the password; CancelledException when
// interrupted. `give_up_by` bounds the whole call on top of each host's connect_timeout.
PGconn* connect_within_bound(const ConnectOptions& options, const Redactor& redact, Deadline give_up_by);

enum class SocketWait { ready, timed_out, interrupted };

// Waits until `conn`'s socket can be read (or written, when `write`), `deadline` passes or the
// caller's wait is interrupted.
SocketWait wait_for_socket(PGconn* conn, bool write, Deadline deadline);

// Waits until `conn`'s socket can be read or written, or the caller's wait is interrupted (no
// bound of its own). Sets `readable` when the server has sent something.
SocketWait wait_for_either(PGconn* conn, bool& readable);

}  // namespace vantorel::postgres
