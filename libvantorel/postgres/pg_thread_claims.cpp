#include "pg_thread_claims.hpp"

#include <utility>

#include "vantorel/core/sha256.hpp"

namespace vantorel::postgres {

namespace {

std::string key_of(const std::string& thread_id) {
  const auto digest = detail::sha256({"vantorel thread claim", thread_id});
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return std::to_string(static_cast<std::int64_t>(value));
}

class HeldLock final : public graph::ProcessClaim {
 public:
  HeldLock(Pool& connection, std::string key) : connection_(connection), key_(std::move(key)) {}
  ~HeldLock() override {
    // Unlocked on the session that took it; a session that broke since took the lock with it.
    try {
      connection_.run(true, [&](Connection& conn) {
        conn.exec("SELECT pg_advisory_unlock($1::bigint)", {key_});
      });
    } catch (...) {
    }
  }

 private:
  Pool& connection_;
  std::string key_;
};

}  // namespace

ClaimSession::ClaimSession(std::string conn_str)
    : connection_([this, conn_str = std::move(conn_str)] {
        return std::make_unique<Pool>(conn_str, 1, reconnects_);
      }) {}

std::unique_ptr<graph::ProcessClaim> ClaimSession::claim(const std::string& thread_id) {
  Pool& connection = connection_.get();
  const std::string key = key_of(thread_id);
  bool taken = false;
  // Retried after a break: a lock taken on a session that then broke went with it.
  connection.run(true, [&](Connection& conn) {
    auto row = conn.exec("SELECT pg_try_advisory_lock($1::bigint)", {key});
    taken = row.rows() == 1 && row.text(0, 0) == "t";
  });
  if (!taken) return nullptr;
  return std::make_unique<HeldLock>(connection, key);
}

}  // namespace vantorel::postgres
