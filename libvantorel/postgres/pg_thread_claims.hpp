#pragma once
// Claims of a PostgreSQL store's threads across processes: a session-level advisory lock per
// claimed thread, held on a session of the store's own that nothing else uses. The server drops
// a session's locks when the session ends, so a claim lasts no longer than the process that
// holds it. The lock's key is drawn from the SHA-256 of the thread id (64 bits); two thread ids
// that share it would exclude each other while both run, never lose a write.
//
// The session is a claim's lifeline, so it is kept and watched by a thread of its own:
//   - it asks the server not to end it when idle (idle_session_timeout, whatever the database
//     or role sets) and to probe a silent client (TCP keepalives on both ends);
//   - a session the server ends anyway (an operator's pg_terminate_backend, a pooler's idle
//     cut) is noticed as it goes, and its claims are taken again on a new session at once;
//     a claim another process took in between is marked lost, and its claimant stops at its
//     next confirm() instead of running a side effect beside the new holder (confirm() makes
//     a round trip on the session, so an end not yet seen on the socket is found too);
//   - releasing a claim queues its unlock for that thread: it never opens a connection (a lock
//     whose session is gone is released already) and never touches another claim; a run's end
//     waits for the unlock only until its stop, Ctrl-C or a second on a silent server;
//   - a caller waiting for a claim gives up at its run's stop or Ctrl-C without disturbing the
//     session; a lock granted after it gave up is released.
// A fork child closes its inherited copy of the session's socket as it starts (the parent's
// session is untouched) and opens a session of its own at its first claim. Internal to the
// PostgreSQL library.
//
// Thread-safety: claim() may be called from any thread.

#include <memory>
#include <string>

#include "vantorel/checkpoint/thread_claim.hpp"
#include "vantorel/core/per_process.hpp"

namespace vantorel::postgres {

class ClaimWorker;

class ClaimSession {
 public:
  // Connects at the first claim, with the store's connection string.
  explicit ClaimSession(std::string conn_str);
  ~ClaimSession();
  ClaimSession(const ClaimSession&) = delete;
  ClaimSession& operator=(const ClaimSession&) = delete;

  // The claim of `thread_id`, or nullptr when another session holds it. Throws
  // CheckpointIoError when the server cannot be reached, CancelledException when the caller's
  // wait is interrupted (vantorel/core/wait_interrupt.hpp).
  std::unique_ptr<graph::ProcessClaim> claim(const std::string& thread_id);

 private:
  PerProcess<ClaimWorker> worker_;  // one session and its thread per process
};

}  // namespace vantorel::postgres
