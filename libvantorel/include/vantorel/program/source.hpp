#pragma once
// A program source: the program text with its identifier, content hash and canonical text.
// A value: copies are independent; concurrent reads are safe.

#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/program/types.hpp"

namespace vantorel::program {

// A module the program imports, pinned by the hash of its text.
struct ImportRef {
  std::string specifier;
  std::string source_hash;
};

// Maps a line of the program text back to a line of an original file it was generated from.
struct SourceMapEntry {
  std::uint32_t generated_line = 0;
  std::string original_source_id;
  std::uint32_t original_line = 0;
};

// A module's text sealed into the source together with its hash.
struct SealedJavaScriptModule {
  std::string specifier;
  std::string source_hash;
  std::string text;
};

class ProgramSource {
 public:
  // Wraps JavaScript program text. Throws std::invalid_argument for an empty `source_id`, text
  // that is not valid UTF-8, or a sealed module whose hash does not match its text.
  static ProgramSource from_javascript(std::string source_id, std::string source_text,
                                       std::vector<ImportRef> imports,
                                       std::vector<SourceMapEntry> source_map,
                                       std::vector<SealedJavaScriptModule> sealed_modules);

  // Reads a canonical text made by serialize_canonical(). Recomputes the content hash and
  // refuses (std::invalid_argument) text that is not canonical, truncated, or whose hash does
  // not match its content.
  static ProgramSource parse(std::string_view text);

  SourceKind kind() const noexcept { return kind_; }
  const std::string& source_id() const noexcept { return source_id_; }
  // "sha256:" and the SHA-256 of the canonical document.
  const std::string& source_hash() const noexcept { return source_hash_; }
  // {"language", "source_id", "text", "imports", "source_map", "sealed_modules"}.
  const json& document() const noexcept { return document_; }
  // The program text itself.
  const std::string& text() const;

  std::string serialize_canonical() const;
  // The canonical record as a JSON value (embedded in bundles), and its checked inverse.
  json to_record() const;
  static ProgramSource from_record(const json& record);

 private:
  ProgramSource() = default;
  SourceKind kind_ = SourceKind::JavaScript;
  std::string source_id_;
  std::string source_hash_;
  json document_;
};

}  // namespace vantorel::program
