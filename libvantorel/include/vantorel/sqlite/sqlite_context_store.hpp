#pragma once
// A durable context store in one SQLite file, shared safely by several store objects and
// several processes.
//
// Layout 2 (tables prefixed `vantorel_context_`): a meta table with the schema format and
// version, the history records (one row per record: owner, feed, sequence, id and canonical
// text), the artifacts (one row per owner and artifact id, with the canonical text), and second
// copies of each feed's head and of the artifact keys, kept by triggers in the file so that a
// process of the layout-1 release still writing to an upgraded file keeps them in step. The file
// is created readable and writable by its owner only. Opening a file of layout 1 upgrades it in
// the opening transaction. A file is checked (tables, columns, schema record) on reads alone
// before any of its settings is changed, so a refused file is left byte for byte as it was.
//
// Durability: WAL journal with synchronous=FULL; every append or put is one transaction that
// checks the feed and writes one record or artifact, so a process killed at any point leaves
// each feed ending at its last committed record. Writers take the write lock up front (BEGIN IMMEDIATE)
// and wait up to the busy timeout for other processes.
//
// Thread-safety: every operation may be called from any thread; one connection per store,
// guarded by a mutex. Errors: ContextStoreError when the database fails, ContextStoreCorruptError
// when the file is not a SQLite database, holds tables of another program, has another schema
// version, lacks a table or column of its version, or holds a record whose text no longer matches
// its id; such a file is left untouched.
// Damage never reads as absence: a feed that does not end at its recorded head, or an artifact
// whose key was stored but whose row cannot be found, is ContextStoreCorruptError naming it,
// never a shorter history or None.

#include <memory>
#include <string>

#include "vantorel/runtime_context/context_store.hpp"

namespace vantorel {

class SQLiteContextStore final : public DurableContextStore {
 public:
  // Opens (creating when missing) the database at `database_path`. Throws instead of returning
  // a store that cannot work.
  explicit SQLiteContextStore(std::string database_path);
  ~SQLiteContextStore() override;

  ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                          std::optional<std::string> expected_head_id) override;
  ContextStoreHead history_head(const ContextStoreFeed& feed) override;
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                       std::uint64_t through_sequence) override;
  std::string hydrate_history(const ContextHistoryRange& range) override;
  ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
  std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
