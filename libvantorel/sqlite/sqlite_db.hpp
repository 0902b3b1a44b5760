#pragma once
// A thin RAII layer over one libsqlite3 connection: prepared statements cached by their text,
// typed binding and reading, transactions that roll back unless committed, and the opening steps
// every durable store shares (busy waiting, write-ahead logging, a versioned layout). Not
// thread-safe: the owner serialises access.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorel::sqlite {

// How a store reports database failures: which exceptions it throws and what it calls its
// database in messages.
struct ErrorKinds {
  const char* noun;  // "checkpoint database"
  [[noreturn]] void (*corrupt)(const std::string& message);
  [[noreturn]] void (*io)(const std::string& message);
};
extern const ErrorKinds kCheckpointErrors;

class Database;

class Statement {
 public:
  Statement(const Database& owner, sqlite3_stmt* stmt);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();  // resets the cached statement for its next use

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_blob(int index, std::string_view bytes);
  // Steps once; true while a row is available.
  bool step();
  void run();  // steps to completion
  std::string text(int column) const;
  std::int64_t integer(int column) const;
  // The column's bytes as stored, for a blob or a text.
  std::string bytes(int column) const;
  bool is_blob(int column) const;
  bool is_null(int column) const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  const Database& owner_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens `path` read-write, creating it when missing (readable by its owner only when
  // `owner_only`). `label` names the database in errors, which are thrown as `errors` says.
  Database(const std::string& path, std::string label, const ErrorKinds& errors = kCheckpointErrors,
           bool owner_only = false);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Statement prepare(std::string_view sql);
  void exec(const char* sql);
  // Runs one statement without parameters through the statement cache; errors as fail().
  void run_cached(std::string_view sql);
  // The rowid of the row the last INSERT on this connection added.
  std::int64_t last_insert_rowid() const;
  // The rows the last INSERT, UPDATE or DELETE on this connection changed.
  std::int64_t changes() const;
  // Switches the file to write-ahead logging. Another process that is opening the same new file
  // can make the switch fail with SQLITE_BUSY without the busy handler being consulted, so the
  // switch is retried until `timeout_ms` has passed.
  void enable_wal(int timeout_ms);
  // Waits up to `timeout_ms` for another connection's lock, in short steps that end early when
  // the caller's wait is interrupted (vantorel/core/wait_interrupt.hpp): then the statement fails
  // as busy and its transaction rolls back whole.
  void set_busy_timeout(int timeout_ms);
  // Throws the store's error for a failed call: corrupt/not-a-database codes become its corrupt
  // error (CheckpointCorruptError for checkpoints), everything else its I/O error.
  [[noreturn]] void fail(int code, std::string_view what) const;
  const std::string& label() const { return label_; }
  const ErrorKinds& errors() const { return errors_; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string label_;
  const ErrorKinds& errors_;
  static int on_busy(void* self, int count);
  int busy_timeout_ms_ = 0;
  std::chrono::steady_clock::time_point busy_since_;  // of the wait in progress
  // Looked up for every statement run, so hashed, and by the caller's text without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// Throws the store's corrupt error for damage found in the database: `difference` says what no
// longer holds what was written. Every store words it alike, so that "Restore the file from a
// backup" in a message tells damage from a passing failure.
[[noreturn]] void damaged(const Database& db, const std::string& difference);

// BEGIN IMMEDIATE (writers) or BEGIN (readers); rolls back on destruction unless committed.
class Transaction {
 public:
  Transaction(Database& db, bool write);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

// Prepares a connection for several processes writing one file: waits up to `busy_timeout_ms`
// for another's lock, logs ahead (WAL) and syncs every commit (synchronous=FULL), so a process
// killed at any point leaves each transaction whole or absent.
void configure_durable(Database& db, int busy_timeout_ms);

// A table of a layout: its name and the names of its columns.
struct Table {
  std::string name;
  std::vector<std::string> columns;
};

// A versioned table layout kept in one database: the meta table holding the layout's
// `schema_format` and `schema_version`, its tables (meta table included) and the statements
// creating them (and whatever keeps them in step) where missing.
struct Layout {
  std::string meta_table;
  std::vector<Table> tables;
  std::string create_sql;
  std::string format;
  int version = 0;
};

// What a database holds of a layout, read without writing anything: which of the named tables
// exist with which columns, and the meta table's rows.
struct LayoutFound {
  std::map<std::string, std::vector<std::string>> tables;  // present tables, their columns
  std::map<std::string, std::string> meta;
  bool has(const std::string& table) const { return tables.count(table) != 0; }
};

// Reads what the database holds of the tables named in `names` and of the meta table.
LayoutFound read_layout(Database& db, const std::string& meta_table, const std::vector<std::string>& names);

// The first way in which `found` does not hold exactly `tables` with their columns (tables of
// `names` that are not among `tables` must be absent); empty when it holds them.
std::string layout_difference(const LayoutFound& found, const std::vector<Table>& tables,
                              const std::vector<std::string>& names);

// Reads, without writing anything, whether the database holds tables that are not vantorel's:
// a database of another program is refused before it is switched to write-ahead logging.
bool has_foreign_tables(Database& db);

}  // namespace vantorel::sqlite
