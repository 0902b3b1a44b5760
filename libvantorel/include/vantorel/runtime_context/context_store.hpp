#pragma once
// Context stores: append-only history feeds and per-owner context artifacts.
//
// A feed is named by an owner id and a feed id. Its records carry sequences 1, 2, 3, ... with no
// gap, each naming the id of the record before it (the first names none), and a record's feed_id
// is the feed's. Nothing stored is ever overwritten: appending the record already held at its
// sequence answers AlreadyPresent, a different record at a taken sequence Conflict.
//
// A history range is a digested snapshot of records from..through of a feed: its digest is
// context_window_digest() of the records, the same value a ContextEpoch states as its
// raw_window_digest. hydrate_history() gives the range's records back as text (see
// parse_hydrated_history) after checking that the feed still holds exactly those records.
//
// Artifacts are stored per owner under their id; storing the same artifact again answers
// AlreadyPresent.
//
// Thread-safety: every store is safe for concurrent use from any number of threads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantorel/runtime_context/context_artifact.hpp"
#include "vantorel/runtime_context/errors.hpp"
#include "vantorel/runtime_context/history_record.hpp"
#include "vantorel/runtime_context/runtime_enums.hpp"

namespace vantorel {

struct ContextStoreFeed {
  std::string owner_id;
  std::string feed_id;
};

struct ContextStoreHead {
  std::uint64_t sequence = 0;            // 0 for an empty feed
  std::optional<std::string> record_id;  // the id of the record at `sequence`
};

struct ContextHistoryRange {
  std::string owner_id;
  std::string feed_id;
  std::uint64_t from_sequence = 0;
  std::uint64_t through_sequence = 0;
  std::string digest;
  std::string artifact_uri;  // "vantorel-history:" owner "/" feed "/" from "-" through, percent-encoded
};

class ContextStore {
 public:
  virtual ~ContextStore();

  // Appends `record` to `feed`. `expected_head_id`, when given, is the record id the caller
  // believes is the feed's head: if the head moved on, nothing is written and the answer is
  // Conflict. Throws ContextRecordError for a record that cannot extend the feed: another feed_id,
  // sequence 0, a gap after the head, or a predecessor_id that is not the head's id.
  virtual ContextStoreAppendResult append_history(const ContextStoreFeed& feed,
                                                  const RuntimeHistoryRecord& record,
                                                  std::optional<std::string> expected_head_id) = 0;
  virtual ContextStoreHead history_head(const ContextStoreFeed& feed) = 0;
  // Throws ContextRecordError unless 1 <= from <= through <= the head's sequence.
  virtual ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                               std::uint64_t through_sequence) = 0;
  // Throws ContextRecordError when the feed no longer holds the range's records (digest differs).
  virtual std::string hydrate_history(const ContextHistoryRange& range) = 0;
  virtual ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) = 0;
  virtual std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) = 0;
};

// The base of the stores whose contents outlive the process.
class DurableContextStore : public ContextStore {};

// Keeps everything in memory for the life of the store.
class InMemoryContextStore final : public ContextStore {
 public:
  InMemoryContextStore();
  ~InMemoryContextStore() override;

  ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                          std::optional<std::string> expected_head_id) override;
  ContextStoreHead history_head(const ContextStoreFeed& feed) override;
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                       std::uint64_t through_sequence) override;
  std::string hydrate_history(const ContextHistoryRange& range) override;
  ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
  std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;

 private:
  using Key = std::pair<std::string, std::string>;
  std::shared_mutex mutex_;
  std::map<Key, std::vector<RuntimeHistoryRecord>> feeds_;
  std::map<Key, ContextArtifact, std::less<>> artifacts_;
};

// The digest of a window of a feed: "sha256:" + SHA-256 of the canonical JSON of
// {"feed_id": ..., "from_sequence": ..., "record_ids": [...], "through_sequence": ...}.
std::string context_window_digest(std::string_view feed_id, std::uint64_t from_sequence,
                                  std::uint64_t through_sequence, const std::vector<std::string>& record_ids);

// The records of a hydrated range, each read with RuntimeHistoryRecord::parse. The text is the
// canonical JSON of {"digest", "feed_id", "from_sequence", "owner_id", "records": [<canonical
// record texts>], "through_sequence"}. Throws ContextRecordError when the text is not such a
// range, its records are not the window from..through of its feed, or their digest differs.
std::vector<RuntimeHistoryRecord> parse_hydrated_history(std::string_view text);

// Rules the store implementations share; each throws ContextRecordError.
namespace context_store_rules {
void check_feed(const ContextStoreFeed& feed);
// The record belongs to `feed` and has a sequence of at least 1.
void check_record_for(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record);
// The record is the next one after `head`: sequence head + 1, naming the head as predecessor.
void check_extends(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                   const ContextStoreHead& head);
void check_range(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence,
                 std::uint64_t head_sequence);
std::string artifact_uri(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence);
// The snapshot of a checked range whose records have `ids`, in sequence order.
ContextHistoryRange range_of(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                             std::uint64_t through_sequence, const std::vector<std::string>& ids);
// The hydrated text of `records`, which must be the range's window.
std::string hydrated_text(const ContextHistoryRange& range, const std::vector<std::string>& record_texts);
}  // namespace context_store_rules

}  // namespace vantorel
