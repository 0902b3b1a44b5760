#include "sqlite_checkpoint_layout.hpp"

#include <map>
#include <string_view>
#include <vector>

#include "vantorel/checkpoint/checkpoint_codec.hpp"

namespace vantorel::graph::sqlite_layout {

namespace {

namespace codec = checkpoint_codec;
using sqlite::Database;

// Every table name either layout uses, for telling our tables from another program's.
constexpr std::string_view kTableNames =
    "'vantorel_checkpoint_meta', 'vantorel_checkpoints', 'vantorel_checkpoint_blobs', "
    "'vantorel_checkpoint_channels', 'vantorel_checkpoint_writes', 'vantorel_checkpoint_threads', "
    "'vantorel_checkpoint_blob_refs'";

constexpr const char* kCreate = R"sql(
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
  db.exec(kCreate);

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

// Layout 2 had no checksums: their columns are added, and the rows there are keep none.
void upgrade_from_layout_2(Database& db) {
  db.exec("ALTER TABLE vantorel_checkpoints ADD COLUMN sum BLOB");
  db.exec("ALTER TABLE vantorel_checkpoint_writes ADD COLUMN sum BLOB");
  db.exec("ALTER TABLE vantorel_checkpoint_blobs ADD COLUMN sum BLOB");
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

// The tables of the current layout and their columns, as kCreate makes them.
std::vector<sqlite::Table> current_tables() {
  return {
      {"vantorel_checkpoint_meta", {"key", "value"}},
      {"vantorel_checkpoint_threads", {"id", "name"}},
      {"vantorel_checkpoints", {"seq", "id", "record", "sum"}},
      {"vantorel_checkpoint_blobs", {"id", "digest", "data", "sum"}},
      {"vantorel_checkpoint_blob_refs", {"checkpoint", "blob"}},
      {"vantorel_checkpoint_writes", {"seq", "thread", "checkpoint", "record", "sum"}}};
}

enum class Step { create, upgrade_1, upgrade_2, open };

// Throws CheckpointCorruptError for a file of another program or version.
Step decide(Database& db, Found found) {
  if (found.have_meta && found.meta["schema_format"] == codec::kSchemaFormat) {
    if (found.meta["schema_version"] == "1") return Step::upgrade_1;
    if (found.meta["schema_version"] == "2") return Step::upgrade_2;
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
  switch (decide(db, read(db))) {
    case Step::upgrade_1:
      upgrade_from_layout_1(db, writer);
      break;
    case Step::upgrade_2:
      upgrade_from_layout_2(db);
      break;
    case Step::create:
      db.exec(kCreate);
      set_version(db);
      break;
    case Step::open:
      db.exec(kCreate);
      break;
  }
  txn.commit();
}

}  // namespace vantorel::graph::sqlite_layout
