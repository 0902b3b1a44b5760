/*
 * Defines the rules a context history store applies, and an in-memory store that applies them. A
 * feed, keyed by owner and feed id, is an append-only chain of history records numbered from 1,
 * each naming the one before it. Appends are checked against the current head. A range of a feed
 * can be snapshot into a ContextHistoryRange that carries a digest over its record ids and an
 * artifact URI. hydrate_history turns such a range into one JSON text holding the records, and
 * parse_hydrated_history reads that text back, re-checking numbering, chaining and the digest. The
 * in-memory store keeps feeds and artifacts in maps under one shared mutex.
 */
#include "vantorel/runtime_context/context_store.hpp"

#include <mutex>

#include "record_codec.hpp"

namespace vantorel {

namespace codec = record_codec;

namespace {

constexpr std::string_view kStore = "context store request";
constexpr std::string_view kHydrated = "hydrated history";

// Keeps only letters, digits and -, _, . and ~ as they are, and writes every other byte as % with
// two upper-case hex digits. Each byte of a multi-byte UTF-8 character is encoded separately.
// Example: "a/b c" becomes "a%2Fb%20c", so a / inside an id stays distinct from the URI's
// separators.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string feed_name(const ContextStoreFeed& feed) {
  return "feed \"" + feed.feed_id + "\" of owner \"" + feed.owner_id + "\"";
}

}  // namespace

ContextStore::~ContextStore() = default;

// The digest covers the feed id, the bounds and the ordered record ids, but not the owner or the
// record texts. Members are set in alphabetical order, and the canonical text is
// content-addressed.
std::string context_window_digest(std::string_view feed_id, std::uint64_t from_sequence,
                                  std::uint64_t through_sequence, const std::vector<std::string>& record_ids) {
  json window = json::object();
  window["feed_id"] = std::string(feed_id);
  window["from_sequence"] = from_sequence;
  window["record_ids"] = record_ids;
  window["through_sequence"] = through_sequence;
  return codec::content_address(canonical_json(window));
}

namespace context_store_rules {

void check_feed(const ContextStoreFeed& feed) {
  codec::check_non_empty(feed.owner_id, "the feed's owner_id", kStore);
  codec::check_non_empty(feed.feed_id, "the feed's feed_id", kStore);
}

void check_extends(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                   const ContextStoreHead& head) {
  // Example: with head sequence 4, only sequence 5 may follow. An empty feed has head 0, so its
  // first record must be 1.
  if (record.sequence() != head.sequence + 1) {
    codec::reject(kStore, "record " + std::to_string(record.sequence()) + " cannot follow the head " +
                              std::to_string(head.sequence) + " of " + feed_name(feed) +
                              "; append sequence " + std::to_string(head.sequence + 1) + " next");
  }
  // An empty feed has no head record_id, so the first record must name no predecessor_id. After
  // that, each record must name the head exactly.
  if (record.predecessor_id() != head.record_id) {
    codec::reject(kStore, "record " + std::to_string(record.sequence()) + " of " + feed_name(feed) +
                              " must name " +
                              (head.record_id ? "the head " + *head.record_id : std::string("no record")) +
                              " as its predecessor_id");
  }
}

void check_record_for(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) {
  check_feed(feed);
  if (record.feed_id() != feed.feed_id) {
    codec::reject(kStore, "the record belongs to feed \"" + record.feed_id() + "\", not to " + feed_name(feed));
  }
  if (record.sequence() == 0) codec::reject(kStore, "feed sequences start at 1; the record has sequence 0");
}

void check_range(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence,
                 std::uint64_t head_sequence) {
  // head_sequence is the feed's record count. With 0, every range is rejected, since from must be
  // at least 1. Example: with 7 records, 3 to 7 passes and 3 to 8 fails.
  if (from_sequence == 0 || through_sequence < from_sequence || through_sequence > head_sequence) {
    codec::reject(kStore, "the range " + std::to_string(from_sequence) + " to " +
                              std::to_string(through_sequence) + " is not inside " + feed_name(feed) +
                              ", which holds sequences 1 to " + std::to_string(head_sequence));
  }
}

// Example: owner "o", feed "f/1" and sequences 2 to 5 give "vantorel-history:o/f%2F1/2-5".
std::string artifact_uri(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence) {
  return "vantorel-history:" + percent_encode(feed.owner_id) + "/" + percent_encode(feed.feed_id) + "/" +
         std::to_string(from_sequence) + "-" + std::to_string(through_sequence);
}

std::string hydrated_text(const ContextHistoryRange& range, const std::vector<std::string>& record_texts) {
  // Written by hand in canonical member order: the record texts are large and already canonical.
  json head = json::object();
  head["digest"] = range.digest;
  head["feed_id"] = range.feed_id;
  head["from_sequence"] = range.from_sequence;
  head["owner_id"] = range.owner_id;
  // canonical_json ends the object with '}'. Dropping it lets records and through_sequence follow
  // owner_id, so all six members stay in alphabetical order.
  std::string out = canonical_json(head);
  out.pop_back();
  out += ",\"records\":[";
  for (std::size_t i = 0; i < record_texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    // Each record text is embedded as a JSON string, not as a nested object. The strict handler
    // makes invalid UTF-8 fail instead of being replaced.
    out += json(record_texts[i]).dump(-1, ' ', false, json::error_handler_t::strict);
  }
  out += "],\"through_sequence\":" + std::to_string(range.through_sequence) + "}";
  return out;
}

// The digest depends on the ids read from the feed. The URI depends only on owner, feed and
// bounds.
ContextHistoryRange range_of(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                             std::uint64_t through_sequence, const std::vector<std::string>& ids) {
  ContextHistoryRange range;
  range.owner_id = feed.owner_id;
  range.feed_id = feed.feed_id;
  range.from_sequence = from_sequence;
  range.through_sequence = through_sequence;
  range.digest = context_window_digest(feed.feed_id, from_sequence, through_sequence, ids);
  range.artifact_uri = artifact_uri(feed, from_sequence, through_sequence);
  return range;
}

}  // namespace context_store_rules

std::vector<RuntimeHistoryRecord> parse_hydrated_history(std::string_view text) {
  json value;
  try {
    value = parse_json(text);
  } catch (const json::exception& e) {
    codec::reject(kHydrated, std::string("the text is not JSON: ") + e.what());
  }
  if (!value.is_object()) codec::reject(kHydrated, "the text must be a JSON object");
  codec::BodyReader reader(value, kHydrated, false);
  const std::string digest = reader.text("digest");
  const std::string feed_id = reader.text("feed_id");
  const std::uint64_t from = reader.u64("from_sequence");
  (void)reader.text("owner_id");
  // owner_id must be present but is not compared with anything, and the digest does not cover it.
  const std::vector<std::string> texts = reader.texts("records");
  const std::uint64_t through = reader.u64("through_sequence");
  reader.finish();
  // Example: from 3 through 5 needs exactly 3 record texts. A from of 0, or a through below from,
  // fails before the subtraction is reached, so it cannot wrap.
  if (from == 0 || through < from || through - from + 1 != texts.size()) {
    codec::reject(kHydrated, "it must hold the records " + std::to_string(from) + " to " +
                                 std::to_string(through) + ", but holds " + std::to_string(texts.size()));
  }
  std::vector<RuntimeHistoryRecord> records;
  std::vector<std::string> ids;
  records.reserve(texts.size());
  ids.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    RuntimeHistoryRecord record = RuntimeHistoryRecord::parse(texts[i]);
    // Each record must belong to the stated feed and carry sequence from + i, so the texts must
    // come in order with no gaps.
    if (record.feed_id() != feed_id || record.sequence() != from + i) {
      codec::reject(kHydrated, "record " + std::to_string(i) + " is not sequence " +
                                   std::to_string(from + i) + " of feed \"" + feed_id + "\"");
    }
    // Only links inside the range are checked. The first record's predecessor lies before from and
    // is not examined.
    if (i != 0 && record.predecessor_id() != records.back().id()) {
      codec::reject(kHydrated, "record " + std::to_string(record.sequence()) + " does not follow the one before it");
    }
    ids.push_back(record.id());
    records.push_back(std::move(record));
  }
  // The digest is recomputed from the parsed record ids. Text whose records were replaced by
  // others with the same numbering fails here.
  codec::check_stated(digest, context_window_digest(feed_id, from, through, ids), "digest", kHydrated);
  return records;
}

// --- in-memory store ---------------------------------------------------------------------------

InMemoryContextStore::InMemoryContextStore() = default;
InMemoryContextStore::~InMemoryContextStore() = default;

ContextStoreAppendResult InMemoryContextStore::append_history(const ContextStoreFeed& feed,
                                                              const RuntimeHistoryRecord& record,
                                                              std::optional<std::string> expected_head_id) {
  context_store_rules::check_record_for(feed, record);
  std::unique_lock lock(mutex_);
  std::vector<RuntimeHistoryRecord>& records = feeds_[Key(feed.owner_id, feed.feed_id)];
  // A sequence already held is compared rather than appended: the same record id gives
  // AlreadyPresent and any other id gives Conflict. Example: with 3 records, a record of sequence
  // 2 is compared with records[1].
  if (record.sequence() <= records.size()) {
    return records[record.sequence() - 1].id() == record.id() ? ContextStoreAppendResult::AlreadyPresent
                                                               : ContextStoreAppendResult::Conflict;
  }
  ContextStoreHead head;
  head.sequence = records.size();
  if (!records.empty()) head.record_id = records.back().id();
  // With an empty feed, value_or("") means only an expected id of "" matches. A mismatch returns
  // Conflict rather than rejecting.
  if (expected_head_id && expected_head_id != head.record_id.value_or("")) {
    return ContextStoreAppendResult::Conflict;
  }
  // Past the checks above, the record is newer than the head. check_extends still rejects a gap,
  // such as sequence 6 on a 4-record feed, or a wrong predecessor.
  context_store_rules::check_extends(feed, record, head);
  records.push_back(record);
  return ContextStoreAppendResult::Appended;
}

ContextStoreHead InMemoryContextStore::history_head(const ContextStoreFeed& feed) {
  std::shared_lock lock(mutex_);
  ContextStoreHead head;
  auto it = feeds_.find(Key(feed.owner_id, feed.feed_id));
  if (it == feeds_.end() || it->second.empty()) return head;
  head.sequence = it->second.size();
  head.record_id = it->second.back().id();
  return head;
}

ContextHistoryRange InMemoryContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                           std::uint64_t through_sequence) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mutex_);
    auto it = feeds_.find(Key(feed.owner_id, feed.feed_id));
    const std::uint64_t head = it == feeds_.end() ? 0 : it->second.size();
    context_store_rules::check_range(feed, from_sequence, through_sequence, head);
    ids.reserve(through_sequence - from_sequence + 1);
    // check_range has already rejected every range of an unknown feed, so it is a found entry
    // here, and s - 1 stays below its size.
    for (std::uint64_t s = from_sequence; s <= through_sequence; ++s) ids.push_back(it->second[s - 1].id());
  }
  return context_store_rules::range_of(feed, from_sequence, through_sequence, ids);
}

std::string InMemoryContextStore::hydrate_history(const ContextHistoryRange& range) {
  const ContextStoreFeed feed{range.owner_id, range.feed_id};
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  {
    std::shared_lock lock(mutex_);
    auto it = feeds_.find(Key(range.owner_id, range.feed_id));
    const std::uint64_t head = it == feeds_.end() ? 0 : it->second.size();
    context_store_rules::check_range(feed, range.from_sequence, range.through_sequence, head);
    for (std::uint64_t s = range.from_sequence; s <= range.through_sequence; ++s) {
      ids.push_back(it->second[s - 1].id());
      texts.push_back(it->second[s - 1].canonical_text());
    }
  }
  // The stated digest must match the ids of the records held, so a range whose digest does not
  // describe these records is refused instead of hydrated.
  codec::check_stated(range.digest,
                      context_window_digest(range.feed_id, range.from_sequence, range.through_sequence, ids),
                      "range digest", kStore);
  return context_store_rules::hydrated_text(range, texts);
}

ContextArtifactPutResult InMemoryContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
  codec::check_non_empty(owner_id, "owner_id", kStore);
  std::unique_lock lock(mutex_);
  // try_emplace stores only when the owner and artifact id pair is new. A repeated put gives
  // AlreadyPresent if the canonical text is identical and Conflict otherwise, so a stored artifact
  // is never overwritten.
  auto [it, inserted] = artifacts_.try_emplace(Key(std::string(owner_id), artifact.id()), artifact);
  if (inserted) return ContextArtifactPutResult::Stored;
  return it->second.canonical_text() == artifact.canonical_text() ? ContextArtifactPutResult::AlreadyPresent
                                                                  : ContextArtifactPutResult::Conflict;
}

std::optional<ContextArtifact> InMemoryContextStore::get_artifact(std::string_view owner_id,
                                                                  std::string_view artifact_id) {
  std::shared_lock lock(mutex_);
  auto it = artifacts_.find(Key(std::string(owner_id), std::string(artifact_id)));
  if (it == artifacts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantorel
