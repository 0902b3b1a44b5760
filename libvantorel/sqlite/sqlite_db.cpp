/*
 * Wraps one SQLite connection for the stores. Database opens the file, keeps every prepared
 * statement in a cache keyed by its SQL text, and routes failing result codes to the ErrorKinds
 * callbacks: corrupt for damage codes, io for the rest. Statement borrows a cached handle, so two
 * live Statements for the same SQL share one handle. Transaction opens in its constructor and
 * rolls back in its destructor unless commit ran. read_layout, layout_difference and
 * has_foreign_tables compare the tables a file holds with the tables a layout expects.
 */
#include "sqlite_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel::sqlite {

namespace {

// These adapters let kCheckpointErrors hold plain function pointers; as noreturn they must always
// throw.
[[noreturn]] void throw_checkpoint_corrupt(const std::string& message) {
  throw graph::CheckpointCorruptError(message);
}
[[noreturn]] void throw_checkpoint_io(const std::string& message) {
  throw graph::CheckpointIoError(message);
}

// Masking keeps the primary code, so an extended code such as SQLITE_CORRUPT_VTAB (267, and 267 &
// 0xFF = 11) counts as SQLITE_CORRUPT.
bool is_corrupt(int code) { return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB; }

// SQLite reports a header whose schema format number no release of it writes as a plain error;
// it is a damaged header.
int code_of(int code, std::string_view message) {
  // The match is on SQLite's exact message text, so any other wording keeps the code as it came.
  return message == "unsupported file format" ? SQLITE_CORRUPT : code;
}

// A file SQLite reads as damaged, as against one that is not a database at all.
std::string damage_advice(int code) {
  // SQLITE_NOTADB gets an empty suffix, since restoring a backup over a file that was never a
  // database is not the advice.
  return (code & 0xFF) == SQLITE_CORRUPT ? ". Restore the file from a backup" : "";
}

// SQLite creates a missing database file with the process's default mode; creating it first
// decides the mode, which SQLite then gives its journal and WAL files too.
void create_owner_only(const std::string& path) {
  // Empty names, ":memory:" and URI names do not name a plain file, so there is nothing to create.
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  // With O_EXCL the call fails on an existing file, so an existing file's mode is never changed.
  // The failure is ignored because the open that follows reports any real problem.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

const ErrorKinds kCheckpointErrors{"checkpoint database", &throw_checkpoint_corrupt, &throw_checkpoint_io};

// The message says the file was left untouched, so call this only before anything is written.
// errors().corrupt is expected to throw.
void damaged(const Database& db, const std::string& difference) {
  db.errors().corrupt("vantorel: " + std::string(db.errors().noun) + " " + db.label() + " is damaged: " +
                      difference + "; it was left untouched. Restore the file from a backup");
}

Statement::Statement(const Database& owner, sqlite3_stmt* stmt)
    : owner_(owner), db_(owner.handle()), stmt_(stmt) {}

Statement::~Statement() {
  // The handle stays in the Database's cache and is not finalized. Resetting ends any read it was
  // in, and clearing drops the old bindings before the next prepare of the same SQL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the bind.
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) owner_.errors().io(std::string("vantorel: sqlite bind failed: ") + sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) owner_.errors().io(std::string("vantorel: sqlite bind failed: ") + sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) owner_.errors().io(std::string("vantorel: sqlite bind failed: ") + sqlite3_errmsg(db_));
  return *this;
}

// The function returns only on SQLITE_ROW or SQLITE_DONE. Every other code must end in a throw
// from corrupt or io, since no value follows.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = sqlite3_errmsg(db_);
  int code = code_of(sqlite3_extended_errcode(db_), message);
  const std::string noun = owner_.errors().noun;
  if (is_corrupt(code)) owner_.errors().corrupt("vantorel: " + noun + " is corrupt: " + message + damage_advice(code));
  owner_.errors().io("vantorel: " + noun + " error: " + message);
}

// Any rows the statement yields are stepped past and dropped.
void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column reads as an empty string, the same as empty text; use is_null to tell them
  // apart.
  if (data == nullptr) return {};
  // The length comes from sqlite3_column_bytes, so text with embedded NULs is kept whole.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::is_blob(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_BLOB; }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Database::Database(const std::string& path, std::string label, const ErrorKinds& errors, bool owner_only)
    : label_(std::move(label)), errors_(errors) {
  if (owner_only) create_owner_only(path);
  // NOMUTEX leaves the connection unserialized by SQLite, so callers must not use one Database
  // from two threads at once. SQLITE_OPEN_URI lets "file:" names through.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_URI,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that needs closing. sqlite3_close_v2 accepts null.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    errors_.io("vantorel: cannot open " + std::string(errors_.noun) + " " + label_ + ": " + message +
               "; check that the folder exists and is writable");
  }
  // The extended codes are what is_corrupt and fail then mask.
  sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
  // Cached statements are finalized first, so the close does not have to wait on them.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

void Database::fail(int code, std::string_view what) const {
  code = code_of(code, sqlite3_errmsg(db_));
  const std::string message = std::string(what) + " on " + label_ + ": " + sqlite3_errmsg(db_);
  const std::string noun = errors_.noun;
  if (is_corrupt(code)) {
    errors_.corrupt("vantorel: " + noun + " is corrupt or not a SQLite database: " + message + damage_advice(code));
  }
  errors_.io("vantorel: " + noun + " error: " + message);
}

Statement Database::prepare(std::string_view sql) {
  // Each SQL text is prepared once per connection. For example, run_cached("BEGIN") compiles on
  // its first call and reuses the handle after that.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the handle lives as long as the connection.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc, "preparing a statement");
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  return Statement(*this, it->second);
}

void Database::enable_wal(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    // Only a lock held by someone else is worth a retry; any other code fails at once.
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) {
      fail(rc, "switching to write-ahead logging");
    }
    // With timeout_ms 5000, the loop retries every 5 ms for about five seconds, or until an
    // interrupt is pending.
    if (std::chrono::steady_clock::now() >= deadline || wait_interrupted()) {
      fail(rc, "switching to write-ahead logging (another process kept the file locked)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Database::set_busy_timeout(int timeout_ms) {
  busy_timeout_ms_ = timeout_ms;
  sqlite3_busy_handler(db_, &Database::on_busy, this);
}

// SQLite calls this with count 0 on the first busy wait of a statement, which starts the clock.
// Returning 0 makes the statement fail with SQLITE_BUSY.
int Database::on_busy(void* self, int count) {
  auto& db = *static_cast<Database*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) db.busy_since_ = now;
  const auto left = db.busy_since_ + std::chrono::milliseconds(db.busy_timeout_ms_) - now;
  if (left <= std::chrono::steady_clock::duration::zero() || wait_interrupted()) return 0;
  // Short first steps, as SQLite's own handler takes them: most locks are held for an instant.
  const auto step = std::min<std::chrono::steady_clock::duration>(
      {left, std::chrono::milliseconds(count + 1), kWaitStep});
  std::this_thread::sleep_for(step);
  return 1;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

void Database::exec(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (error != nullptr) sqlite3_free(error);
  if (rc != SQLITE_OK) fail(rc, std::string("running \"") + sql + "\"");
}

void Database::run_cached(std::string_view sql) {
  // Prepared once and kept: BEGIN and COMMIT run for every operation, and sqlite3_exec would
  // parse them again each time.
  Statement statement = prepare(sql);
  sqlite3_stmt* stmt = statement.handle();
  const int rc = sqlite3_step(stmt);
  // SQLITE_ROW counts as success too, so statements that yield a row do not fail here.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fail(sqlite3_extended_errcode(db_), "running \"" + std::string(sql) + "\"");
  }
}

Transaction::Transaction(Database& db, bool write) : db_(db) {
  // BEGIN IMMEDIATE takes the write lock at once, so a writer waits through the busy handler at
  // the start rather than failing later when its read would have to turn into a write.
  db_.run_cached(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // Any exit before commit, an exception included, rolls the transaction back.
  if (open_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
      // A failed rollback leaves SQLite to roll back when the connection next runs a statement.
    }
  }
}

void Transaction::commit() {
  // open_ is cleared only after COMMIT succeeds; if COMMIT throws, the destructor still rolls
  // back.
  db_.run_cached("COMMIT");
  open_ = false;
}

void configure_durable(Database& db, int busy_timeout_ms) {
  db.set_busy_timeout(busy_timeout_ms);
  db.enable_wal(busy_timeout_ms);
  // FULL syncs the WAL at each commit, so a committed transaction survives power loss.
  db.exec("PRAGMA synchronous = FULL");
  db.exec("PRAGMA foreign_keys = OFF");
}

LayoutFound read_layout(Database& db, const std::string& meta_table, const std::vector<std::string>& names) {
  LayoutFound found;
  // The names are the layout's own, never outside input.
  for (const std::string& name : names) {
    auto columns = db.prepare("SELECT name FROM pragma_table_info(?)");
    columns.bind(1, name);
    std::vector<std::string> listed;
    while (columns.step()) listed.push_back(columns.text(0));
    if (!listed.empty()) found.tables.emplace(name, std::move(listed));
  }
  if (found.has(meta_table)) {
    // A table name cannot be bound as a parameter, so it is spliced into the SQL.
    auto rows = db.prepare("SELECT key, value FROM " + meta_table);
    while (rows.step()) found.meta[rows.text(0)] = rows.text(1);
  }
  return found;
}

// This returns the first difference it finds as text, and an empty string when the file matches.
// For example, a version-1 file checked against the version-2 tables yields "it lacks table
// vantorel_context_heads".
std::string layout_difference(const LayoutFound& found, const std::vector<Table>& tables,
                              const std::vector<std::string>& names) {
  for (const Table& table : tables) {
    auto it = found.tables.find(table.name);
    if (it == found.tables.end()) return "it lacks table " + table.name;
    for (const std::string& column : table.columns) {
      if (std::find(it->second.begin(), it->second.end(), column) == it->second.end()) {
        return "table " + table.name + " lacks column " + column;
      }
    }
    for (const std::string& column : it->second) {
      if (std::find(table.columns.begin(), table.columns.end(), column) == table.columns.end()) {
        return "table " + table.name + " has column " + column + ", which it should not";
      }
    }
  }
  for (const std::string& name : names) {
    // names lists every table the store knows in any version. One that exists in the file but is
    // not in tables is reported.
    const bool expected = std::any_of(tables.begin(), tables.end(), [&](const Table& t) { return t.name == name; });
    if (!expected && found.has(name)) return "it has table " + name + ", which it should not";
  }
  return {};
}

bool has_foreign_tables(Database& db) {
  // The prefixes are compared by length, 9 characters for 'vantorel_' and 7 for 'sqlite_', so
  // SQLite's own tables such as sqlite_sequence do not count.
  auto rows = db.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 9) != 'vantorel_' "
      "AND substr(name, 1, 7) != 'sqlite_' LIMIT 1");
  return rows.step();
}

}  // namespace vantorel::sqlite
