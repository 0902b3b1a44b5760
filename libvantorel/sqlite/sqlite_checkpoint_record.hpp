#pragma once
// How the SQLite store writes one checkpoint: a single record text (a JSON array) holding every
// field, with each channel's value either inside it (small values) or named by the integer id
// of a content-addressed blob and the start of the blob's digest (large ones); and the checksums
// that bind a record to its row. Internal to the SQLite store.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/checkpoint/checkpoint.hpp"

namespace vantorel::graph::sqlite_record {

// A value whose stored text is at most this long lives inside the record: a reference to a blob
// would cost about as much, and the blob's own row and index entry more.
inline constexpr std::size_t kInlineLimit = 64;

// A channel to write: its stored value text, or the id and digest mark of the blob holding it.
struct ChannelOut {
  std::string name;
  std::string value_text;  // when blob is 0
  std::int64_t blob = 0;
  std::string mark;  // digest_mark() of the blob's digest
};

// The record of `checkpoint`. `channels` are its channels in order when its values are a channel
// map; a checkpoint whose values are not a map (no channels) keeps them whole in the record.
std::string encode(const Checkpoint& checkpoint, const std::vector<ChannelOut>& channels,
                   bool whole);

// A channel read back.
struct ChannelIn {
  std::string name;
  std::string version;  // the version's text, empty when there is none (as version_text())
  json value;           // when blob is 0
  std::int64_t blob = 0;
  std::string mark;  // the blob's digest mark; empty in records of the layout before checksums
};

struct Decoded {
  Checkpoint checkpoint;  // id and thread_id empty; channel_values set only when kept whole
  std::vector<ChannelIn> channels;
  bool whole = false;
  // A run saved it (versions_follow_values): its blobs hold the values its versions name. A
  // checkpoint saved by hand, also one saved again in place over a run's, may not.
  bool saved_by_run = false;
};
// Reads records of this layout and of the one before checksums.
// Throws CheckpointCorruptError naming `where` when the text is not a record of this layout.
Decoded decode(std::string_view text, std::string_view where);

// The stored text of a channel value (JSON, with NaN and the infinities as bare words).
std::string value_text(const json& value);

// True when `value` surely stores within kInlineLimit, judged without encoding it.
bool surely_inline(const json& value);

// The key an id is stored under: the 16 bytes of an id in the canonical lowercase UUID form (as
// generate_id() makes them), else the id's own text.
struct IdKey {
  std::string bytes;
  bool binary = false;
};
IdKey id_key(std::string_view id);
// The inverse of id_key for a stored key.
std::string id_text(std::string_view bytes, bool binary);

// The content address of a large value's stored text: the first 16 bytes of its SHA-256.
std::string blob_digest(std::string_view text);
// What a record names a blob's digest by: its first 8 bytes in hexadecimal. A record naming its
// blob by id alone would take any other blob found under that id for its own.
std::string digest_mark(std::string_view digest);

// The checksum of a checkpoint's row (8 bytes): its record bound to the row's key (the thread's
// key and the place in its history), the thread's name and the checkpoint's id, so that a record
// changed, or found under another key, thread or id, does not match.
std::string row_sum(std::int64_t seq, std::string_view thread_id, std::string_view id,
                    std::string_view record);
// True for a record that was written with a checksum: one of its row that has none lost it.
bool needs_sum(std::string_view record);
// The checksum of a blob's row: its data bound to its digest. Checked in place of the digest,
// which would cost SHA-256 over every large value read; blobs written before checksums have
// their digest checked.
std::string blob_sum(std::string_view digest, std::string_view data);
// The checksum of a pending write's row in layout 3: its record bound to its thread and
// checkpoint. Checked once, when such a file is upgraded.
std::string write_sum(std::string_view thread_id, std::string_view checkpoint_id,
                      std::string_view record);
// The checksum of a pending write's row: its record bound to its thread, its checkpoint and its
// place in the checkpoint's set of writes (1, 2, ...).
std::string member_sum(std::string_view thread_id, std::string_view checkpoint_id, std::int64_t ord,
                       std::string_view record);
// The checksum of the count of a checkpoint's pending writes.
std::string write_set_sum(std::string_view thread_id, std::string_view checkpoint_id, std::int64_t count);

}  // namespace vantorel::graph::sqlite_record
