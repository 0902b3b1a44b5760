#pragma once
// A thin RAII layer over one libsqlite3 connection: prepared statements cached by their text,
// typed binding and reading, and transactions that roll back unless committed. Not thread-safe:
// the owner serialises access.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::sqlite {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();  // resets the cached statement for its next use

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  // Steps once; true while a row is available.
  bool step();
  void run();  // steps to completion
  std::string text(int column) const;
  std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens `path` read-write, creating it when missing. `label` names the database in errors.
  Database(const std::string& path, std::string label);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Statement prepare(const std::string& sql);
  void exec(const char* sql);
  // Switches the file to write-ahead logging. Another process that is opening the same new file
  // can make the switch fail with SQLITE_BUSY without the busy handler being consulted, so the
  // switch is retried until `timeout_ms` has passed.
  void enable_wal(int timeout_ms);
  // Throws the store's error for a failed call: corrupt/not-a-database codes become
  // CheckpointCorruptError, everything else CheckpointIoError.
  [[noreturn]] void fail(int code, std::string_view what) const;
  const std::string& label() const { return label_; }

 private:
  sqlite3* db_ = nullptr;
  std::string label_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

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

}  // namespace vantorel::sqlite
