#pragma once
// Claims of a PostgreSQL store's threads across processes: a session-level advisory lock per
// claimed thread, held on a connection of the store's own that nothing else uses. The server
// drops a session's locks when the session ends, so a claim lasts no longer than the process
// that holds it. The lock's key is drawn from the SHA-256 of the thread id (64 bits); two thread
// ids that share it would exclude each other while both run, never lose a write. A claims
// connection found broken is replaced; the claims it held are gone with it, and the stores'
// conditional save still keeps the thread's history from forking. Internal to the PostgreSQL
// library.
//
// Thread-safety: claim() may be called from any thread; claims take turns on the connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pg_pool.hpp"
#include "vantorel/checkpoint/thread_claim.hpp"
#include "vantorel/core/per_process.hpp"

namespace vantorel::postgres {

class ClaimSession {
 public:
  // Connects at the first claim, with the store's connection string.
  explicit ClaimSession(std::string conn_str);

  // The claim of `thread_id`, or nullptr when another session holds it. Throws
  // CheckpointIoError when the server cannot be reached.
  std::unique_ptr<graph::ProcessClaim> claim(const std::string& thread_id);

 private:
  std::atomic<std::uint64_t> reconnects_{0};
  PerProcess<Pool> connection_;  // one connection; a fork child opens its own
};

}  // namespace vantorel::postgres
