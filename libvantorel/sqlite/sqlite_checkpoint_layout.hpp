#pragma once
// The SQLite checkpoint store's tables, and the opening step that creates them, checks them or
// upgrades a file of the first layout. Internal to the SQLite store.
//
// Layout 4 (tables prefixed `vantorel_checkpoint`):
//   meta        key/value: schema_format, schema_version
//   threads     thread ids as small integers
//   checkpoints one row per checkpoint: its key (the thread's key in the high 32 bits, its
//               place in the thread's history in the low 32, so a thread's checkpoints sit
//               together in save order and no thread index is needed), its id (16 bytes for a
//               UUID), one record holding every field and the small channel values, and the
//               record's checksum (sqlite_record::row_sum)
//   blobs       large channel values by content (16-byte digest), shared by every checkpoint
//               that holds the same value, each with a checksum of its data and digest
//   blob_refs   which checkpoint holds which blob, so a blob goes with its last checkpoint
//   writes      pending writes, by thread and checkpoint id, each with its place in its
//               checkpoint's set and its checksum
//   write_sets  the count of each checkpoint's pending writes, with its checksum
// Layout 3 was layout 4 without the counts; opening such a file numbers its writes and counts
// them. Layout 2 was layout 3 without the checksums; opening such a file adds their columns in
// place, and its checkpoint rows, which have none, read as before. Layout 1 kept a text row per
// channel per checkpoint naming a blob by its hex digest, every value in a blob; opening such a
// file rewrites it in the current layout in one transaction. Every opening checks the tables'
// definitions as SQLite keeps them.

#include <functional>
#include <string>

#include "sqlite_db.hpp"
#include "vantorel/checkpoint/checkpoint.hpp"

namespace vantorel::graph::sqlite_layout {

inline constexpr int kVersion = 4;

// What an upgrade writes through: the store's own save, and its pending-write append (the
// write's record text as stored).
struct Writer {
  std::function<void(const Checkpoint&)> save;
  std::function<void(const std::string& thread_id, const std::string& checkpoint_id,
                     const std::string& record)>
      put_write;
};

// In one write transaction: creates the layout where the database has none, upgrades layout 1
// through `writer` or layouts 2 and 3 in place, or checks that the file holds layout 4. Throws
// CheckpointCorruptError for a file of another program or version, for a damaged definition of
// a table or index, and for older data that cannot be read or is damaged (the file is then left
// as it was).
void open(sqlite::Database& db, const Writer& writer);

// The refusals of open(), decided on reads alone, for use before any setting of the file is
// changed: a refused file is left as it was.
void check(sqlite::Database& db);

}  // namespace vantorel::graph::sqlite_layout
