#pragma once
// The shared, immutable body behind every runtime-context record: the validated data, its
// content address and its canonical text. Records are values whose copies share one body, so
// copying a record costs a reference count and a record may be read from any thread.

#include <memory>
#include <string>

namespace vantorel {

template <typename Data>
struct RecordBody {
  Data data;
  std::string id;    // "sha256:" + 64 lowercase hex digits of the canonical body
  std::string text;  // the canonical text that parse() reads
  std::string content_digest;  // a digest derived from the content (artifacts), else empty
};

template <typename Data>
using RecordBodyPtr = std::shared_ptr<const RecordBody<Data>>;

}  // namespace vantorel
