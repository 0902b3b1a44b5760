#pragma once
// How the SQLite store writes one checkpoint: a single record text (a JSON array) holding every
// field, with each channel's value either inside it (small values) or named by the integer id
// of a content-addressed blob (large ones). Internal to the SQLite store.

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

// A channel to write: its stored value text, or the id of the blob holding the value.
struct ChannelOut {
  std::string name;
  std::string value_text;  // when blob is 0
  std::int64_t blob = 0;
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
};

struct Decoded {
  Checkpoint checkpoint;  // id and thread_id empty; channel_values set only when kept whole
  std::vector<ChannelIn> channels;
  bool whole = false;
};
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

}  // namespace vantorel::graph::sqlite_record
