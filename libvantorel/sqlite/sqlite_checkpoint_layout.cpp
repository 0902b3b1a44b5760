#include "sqlite_checkpoint_layout.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <string_view>
#include <vector>

#include "sqlite_checkpoint_record.hpp"
#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/checkpoint/checkpoint_id.hpp"

namespace vantorel::graph::sqlite_layout {

namespace {

namespace codec = checkpoint_codec;
using sqlite::Database;

// Every table name either layout uses, for telling our tables from another program's.
constexpr std::string_view kTableNames =
    "'vantorel_checkpoint_meta', 'vantorel_checkpoints', 'vantorel_checkpoint_blobs', "
    "'vantorel_checkpoint_channels', 'vantorel_checkpoint_writes', 'vantorel_checkpoint_threads', "
    "'vantorel_checkpoint_blob_refs', 'vantorel_checkpoint_write_sets'";

// The tables as layout 3 created them. A file's definitions are checked against the texts
// SQLite keeps of these statements (see check_definitions), so they stay as they were written;
// later layouts change them by statements of their own, which files of layout 3 are given too.
constexpr const char* kCreateLayout3 = R"sql(
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_threads (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS vantorel_checkpoints (
  seq INTEGER PRIMARY KEY,
  id BLOB NOT NULL UNIQUE,
  record TEXT NOT NULL,
  sum BLOB);
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_blobs (
  id INTEGER PRIMARY KEY,
  digest BLOB NOT NULL UNIQUE,
  data TEXT NOT NULL,
  sum BLOB);
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_blob_refs (
  checkpoint INTEGER NOT NULL,
  blob INTEGER NOT NULL,
  PRIMARY KEY (checkpoint, blob)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS vantorel_checkpoint_blob_refs_by_blob
  ON vantorel_checkpoint_blob_refs (blob);
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_writes (
  seq INTEGER PRIMARY KEY,
  thread INTEGER NOT NULL,
  checkpoint BLOB NOT NULL,
  record TEXT NOT NULL,
  sum BLOB);
CREATE INDEX IF NOT EXISTS vantorel_checkpoint_writes_by_checkpoint
  ON vantorel_checkpoint_writes (thread, checkpoint);
)sql";

// Layout 2's tables, whose definitions files of that layout keep with the columns layout 3
// added to them (kUpgradeFrom2).
constexpr const char* kCreateLayout2 = R"sql(
CREATE TABLE vantorel_checkpoint_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE vantorel_checkpoint_threads (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE);
CREATE TABLE vantorel_checkpoints (
  seq INTEGER PRIMARY KEY,
  id BLOB NOT NULL UNIQUE,
  record TEXT NOT NULL);
CREATE TABLE vantorel_checkpoint_blobs (
  id INTEGER PRIMARY KEY,
  digest BLOB NOT NULL UNIQUE,
  data TEXT NOT NULL);
CREATE TABLE vantorel_checkpoint_blob_refs (
  checkpoint INTEGER NOT NULL,
  blob INTEGER NOT NULL,
  PRIMARY KEY (checkpoint, blob)) WITHOUT ROWID;
CREATE INDEX vantorel_checkpoint_blob_refs_by_blob
  ON vantorel_checkpoint_blob_refs (blob);
CREATE TABLE vantorel_checkpoint_writes (
  seq INTEGER PRIMARY KEY,
  thread INTEGER NOT NULL,
  checkpoint BLOB NOT NULL,
  record TEXT NOT NULL);
CREATE INDEX vantorel_checkpoint_writes_by_checkpoint
  ON vantorel_checkpoint_writes (thread, checkpoint);
)sql";

// Layout 2 had no checksums: their columns are added, and the rows there are keep none.
constexpr const char* kUpgradeFrom2 = R"sql(
ALTER TABLE vantorel_checkpoints ADD COLUMN sum BLOB;
ALTER TABLE vantorel_checkpoint_writes ADD COLUMN sum BLOB;
ALTER TABLE vantorel_checkpoint_blobs ADD COLUMN sum BLOB;
)sql";

// Layout 4 counts a checkpoint's pending writes: each write keeps its place in its checkpoint's
// set (1, 2, ...), bound into its checksum, and the set its count, under a checksum of its own,
// so a write that a damaged index no longer finds is missed, not read as never written.
constexpr const char* kLayout4 = R"sql(
ALTER TABLE vantorel_checkpoint_writes ADD COLUMN ord INTEGER;
CREATE TABLE vantorel_checkpoint_write_sets (
  thread INTEGER NOT NULL,
  checkpoint BLOB NOT NULL,
  count INTEGER NOT NULL,
  sum BLOB NOT NULL,
  PRIMARY KEY (thread, checkpoint)) WITHOUT ROWID;
)sql";

void create(Database& db) {
  db.exec(kCreateLayout3);
  db.exec(kLayout4);
}

void set_version(Database& db) {
  db.prepare("INSERT OR REPLACE INTO vantorel_checkpoint_meta (key, value) VALUES (?, ?)")
      .bind(1, "schema_format")
      .bind(2, codec::kSchemaFormat)
      .run();
  db.prepare("INSERT OR REPLACE INTO vantorel_checkpoint_meta (key, value) VALUES (?, ?)")
      .bind(1, "schema_version")
      .bind(2, std::to_string(kVersion))
      .run();
}

// Layout 1 read back checkpoint by checkpoint, in save order, and written again through
// `writer`; then its tables go. Runs inside the opening transaction, so a failure leaves the
// file as it was.
void upgrade_from_layout_1(Database& db, const Writer& writer) {
  for (const char* table : {"vantorel_checkpoints", "vantorel_checkpoint_blobs",
                            "vantorel_checkpoint_channels", "vantorel_checkpoint_writes"}) {
    // The names are ours, never outside input.
    db.exec(("ALTER TABLE " + std::string(table) + " RENAME TO " + table + "_layout1").c_str());
  }
  create(db);

  const std::string label = db.label();
  {
    auto rows = db.prepare("SELECT id, thread_id, record FROM vantorel_checkpoints_layout1 ORDER BY seq");
    while (rows.step()) {
      const std::string id = rows.text(0);
      const std::string where = "checkpoint " + id + " in " + label + ", while upgrading its layout";
      Checkpoint checkpoint = codec::decode_record(rows.text(2), where);
      checkpoint.id = id;
      checkpoint.thread_id = rows.text(1);
      if (checkpoint.channel_values.is_object() && checkpoint.channel_values.empty()) {
        auto channels = db.prepare(
            "SELECT c.channel, b.data, b.digest IS NULL, c.digest FROM vantorel_checkpoint_channels_layout1 c "
            "LEFT JOIN vantorel_checkpoint_blobs_layout1 b ON b.digest = c.digest "
            "WHERE c.checkpoint_id = ? ORDER BY c.ord");
        channels.bind(1, id);
        while (channels.step()) {
          if (channels.integer(2) != 0) throw codec::missing_value_error(where, channels.text(0));
          const std::string data = channels.text(1);
          if (codec::digest(data) != channels.text(3)) {
            sqlite::damaged(db, "the value of channel \"" + channels.text(0) + "\" of checkpoint " + id +
                                    " of thread \"" + checkpoint.thread_id + "\" does not match its digest");
          }
          append_new_member(checkpoint.channel_values, channels.text(0), codec::decode_value(data, where));
        }
      }
      writer.save(checkpoint);
    }
  }
  {
    auto rows = db.prepare(
        "SELECT thread_id, checkpoint_id, record FROM vantorel_checkpoint_writes_layout1 ORDER BY seq");
    while (rows.step()) writer.put_write(rows.text(0), rows.text(1), rows.text(2));
  }
  for (const char* table : {"vantorel_checkpoints_layout1", "vantorel_checkpoint_blobs_layout1",
                            "vantorel_checkpoint_channels_layout1", "vantorel_checkpoint_writes_layout1"}) {
    db.exec(("DROP TABLE " + std::string(table)).c_str());
  }
  set_version(db);
}

// Every pending write becomes a member of its checkpoint's set, in the order it was written, its
// checksum checked first (rows of layout 2 have none) and made afresh with its place.
void upgrade_from_layout_3(Database& db) {
  db.exec(kLayout4);
  struct Write {
    std::int64_t seq;
    std::int64_t thread;
    std::string thread_id;
    std::string checkpoint;  // as stored
    bool binary;
    std::string record;
  };
  std::vector<Write> writes;
  {
    auto rows = db.prepare(
        "SELECT w.seq, w.thread, t.name, w.checkpoint, w.record, w.sum FROM vantorel_checkpoint_writes w "
        "LEFT JOIN vantorel_checkpoint_threads t ON t.id = w.thread ORDER BY w.seq");
    while (rows.step()) {
      Write write{rows.integer(0), rows.integer(1), rows.is_null(2) ? std::string() : rows.text(2),
                  rows.bytes(3), rows.is_blob(3), rows.text(4)};
      const std::string checkpoint_id = sqlite_record::id_text(write.checkpoint, write.binary);
      const bool lost_sum = !rows.is_null(5) &&
                            rows.bytes(5) != sqlite_record::write_sum(write.thread_id, checkpoint_id, write.record);
      if (rows.is_null(2) || lost_sum) {
        sqlite::damaged(db, "a pending write of checkpoint " + printable_id(checkpoint_id) +
                                (rows.is_null(2) ? " belongs to no thread" : " does not match its checksum"));
      }
      writes.push_back(std::move(write));
    }
  }
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> counts;
  for (const Write& write : writes) {
    const std::string checkpoint_id = sqlite_record::id_text(write.checkpoint, write.binary);
    const std::int64_t ord = ++counts[{write.thread, write.checkpoint}];
    db.prepare("UPDATE vantorel_checkpoint_writes SET ord = ?, sum = ? WHERE seq = ?")
        .bind(1, ord)
        .bind_blob(2, sqlite_record::member_sum(write.thread_id, checkpoint_id, ord, write.record))
        .bind(3, write.seq)
        .run();
  }
  for (const Write& write : writes) {
    const auto it = counts.find({write.thread, write.checkpoint});
    if (it == counts.end()) continue;
    const std::string checkpoint_id = sqlite_record::id_text(write.checkpoint, write.binary);
    auto insert = db.prepare(
        "INSERT INTO vantorel_checkpoint_write_sets (thread, checkpoint, count, sum) VALUES (?, ?, ?, ?)");
    insert.bind(1, write.thread).bind(3, it->second);
    insert.bind_blob(4, sqlite_record::write_set_sum(write.thread_id, checkpoint_id, it->second));
    (write.binary ? insert.bind_blob(2, write.checkpoint) : insert.bind(2, write.checkpoint)).run();
    counts.erase(it);
  }
  set_version(db);
}

// What the file holds of the layout, read without writing.
struct Found {
  bool have_meta = false;
  bool have_tables = false;
  std::map<std::string, std::string> meta;
};

Found read(Database& db) {
  Found found;
  {
    auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN (" +
                             std::string(kTableNames) + ")");
    while (tables.step()) {
      (tables.text(0) == "vantorel_checkpoint_meta" ? found.have_meta : found.have_tables) = true;
    }
  }
  if (found.have_meta) {
    const std::vector<std::string> names = {"vantorel_checkpoint_meta"};
    const std::string difference = sqlite::layout_difference(
        sqlite::read_layout(db, "", names), {{"vantorel_checkpoint_meta", {"key", "value"}}}, names);
    if (!difference.empty()) sqlite::damaged(db, difference);
    auto rows = db.prepare("SELECT key, value FROM vantorel_checkpoint_meta");
    while (rows.step()) found.meta[rows.text(0)] = rows.text(1);
  }
  return found;
}

// The tables of the current layout and their columns, as create() makes them.
std::vector<sqlite::Table> current_tables() {
  return {
      {"vantorel_checkpoint_meta", {"key", "value"}},
      {"vantorel_checkpoint_threads", {"id", "name"}},
      {"vantorel_checkpoints", {"seq", "id", "record", "sum"}},
      {"vantorel_checkpoint_blobs", {"id", "digest", "data", "sum"}},
      {"vantorel_checkpoint_blob_refs", {"checkpoint", "blob"}},
      {"vantorel_checkpoint_writes", {"seq", "thread", "checkpoint", "record", "sum", "ord"}},
      {"vantorel_checkpoint_write_sets", {"thread", "checkpoint", "count", "sum"}}};
}

// The definitions SQLite keeps of the layout's tables and indexes, by name: kind and text (none
// for the indexes it makes itself).
using Definitions = std::map<std::string, std::pair<std::string, std::string>>;

Definitions read_definitions(Database& db) {
  Definitions out;
  auto rows = db.prepare("SELECT type, name, sql FROM sqlite_master WHERE tbl_name IN (" +
                         std::string(kTableNames) + ")");
  while (rows.step()) {
    out[rows.text(1)] = {rows.text(0), rows.is_null(2) ? std::string() : rows.text(2)};
  }
  return out;
}

// The definitions `scripts` make, run in a database of their own.
Definitions made_by(std::initializer_list<const char*> scripts) {
  Database made(":memory:", "'layout'");
  for (const char* script : scripts) made.exec(script);
  return read_definitions(made);
}

// The definitions of a file created in this layout, and of one brought to it from layout 2.
// Made once per process and never destroyed: a store may be opened while the process exits.
const Definitions& created_definitions() {
  static const Definitions& made = *new Definitions(made_by({kCreateLayout3, kLayout4}));
  return made;
}
const Definitions& upgraded_definitions() {
  static const Definitions& made = *new Definitions(made_by({kCreateLayout2, kUpgradeFrom2, kLayout4}));
  return made;
}

// A flipped bit in a definition can leave it readable with another meaning (`seq INTEOER
// PRIMARY KEY` is no longer the row's key, and every key then reads as NULL): the definitions
// must be exactly those of a file created in this layout or brought to it from layout 2.
void check_definitions(Database& db) {
  const Definitions found = read_definitions(db);
  const Definitions& fresh = created_definitions();
  if (found == fresh || found == upgraded_definitions()) return;
  for (const auto& [name, definition] : fresh) {
    if (found.count(name) == 0) sqlite::damaged(db, "it lacks the " + definition.first + " " + name);
  }
  for (const auto& [name, definition] : found) {
    if (fresh.count(name) == 0) {
      sqlite::damaged(db, "it holds the " + definition.first + " " + name + ", which its layout does not");
    }
  }
  for (const auto& [name, definition] : fresh) {
    if (found.at(name) != definition) {
      sqlite::damaged(db, "the definition of the " + definition.first + " " + name + " is not the one written");
    }
  }
}

enum class Step { create, upgrade_1, upgrade_2, upgrade_3, open };

// Throws CheckpointCorruptError for a file of another program or version.
Step decide(Database& db, Found found) {
  if (found.have_meta && found.meta["schema_format"] == codec::kSchemaFormat) {
    if (found.meta["schema_version"] == "1") return Step::upgrade_1;
    if (found.meta["schema_version"] == "2") return Step::upgrade_2;
    if (found.meta["schema_version"] == "3") return Step::upgrade_3;
  }
  if (codec::check_schema(found.have_meta, found.have_tables, found.meta, db.label(),
                         "Use another database file", kVersion)) {
    return Step::create;
  }
  // A table or column lost to damage is not made afresh, empty, by the opening step.
  const std::vector<sqlite::Table> tables = current_tables();
  std::vector<std::string> names;
  for (const sqlite::Table& table : tables) names.push_back(table.name);
  const std::string difference =
      sqlite::layout_difference(sqlite::read_layout(db, "vantorel_checkpoint_meta", names), tables, names);
  if (!difference.empty()) sqlite::damaged(db, difference);
  check_definitions(db);
  return Step::open;
}

}  // namespace

void check(Database& db) {
  sqlite::Transaction look(db, false);
  (void)decide(db, read(db));
  look.commit();
}

void open(Database& db, const Writer& writer) {
  sqlite::Transaction txn(db, true);
  const Step step = decide(db, read(db));
  switch (step) {
    case Step::upgrade_1:
      upgrade_from_layout_1(db, writer);
      break;
    case Step::upgrade_2:
      db.exec(kUpgradeFrom2);
      upgrade_from_layout_3(db);
      break;
    case Step::upgrade_3:
      upgrade_from_layout_3(db);
      break;
    case Step::create:
      create(db);
      set_version(db);
      break;
    case Step::open:
      break;
  }
  // What an upgrade built on is checked once it stands (decide() checked a file it opens as
  // it is): a damaged definition it carried over fails the upgrade, which leaves the file as it
  // was.
  if (step != Step::open) check_definitions(db);
  txn.commit();
}

}  // namespace vantorel::graph::sqlite_layout
