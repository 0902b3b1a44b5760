/*
 * Builds, checks, serializes and reads back JavaScript program sources. A source is held as one
 * JSON document (text, imports, source map and sealed modules), and its canonical JSON text is
 * hashed into source_hash. from_javascript assembles the document from its parts. from_record and
 * parse rebuild it from a stored record and recompute the hash to detect any change. Both paths
 * call check_document, so a source accepted either way has the same shape.
 */
#include "vantorel/program/source.hpp"

#include <stdexcept>

#include "canonical_record.hpp"

namespace vantorel::program {

namespace {

constexpr std::string_view kFormat = "vantorel.program.source/1";
constexpr std::string_view kWhat = "program source";

json document_of(const std::string& source_id, const std::string& text,
                 const std::vector<ImportRef>& imports, const std::vector<SourceMapEntry>& map,
                 const std::vector<SealedJavaScriptModule>& modules) {
  json import_list = json::array();
  for (const auto& ref : imports) {
    import_list.push_back(json{{"specifier", ref.specifier}, {"source_hash", ref.source_hash}});
  }
  json map_list = json::array();
  for (const auto& entry : map) {
    map_list.push_back(json{{"generated_line", entry.generated_line},
                            {"original_source_id", entry.original_source_id},
                            {"original_line", entry.original_line}});
  }
  json module_list = json::array();
  for (const auto& module : modules) {
    module_list.push_back(json{
        {"specifier", module.specifier}, {"source_hash", module.source_hash}, {"text", module.text}});
  }
  return json{{"language", "javascript"}, {"source_id", source_id},
              {"text", text},             {"imports", std::move(import_list)},
              {"source_map", std::move(map_list)}, {"sealed_modules", std::move(module_list)}};
}

// Checks the document's shape and its sealed modules' hashes.
void check_document(const json& document) {
  detail::Fields f(document, "program source document");
  f.expect_exactly({"language", "source_id", "text", "imports", "source_map", "sealed_modules"});
  if (f.text("language") != "javascript") detail::refuse(kWhat, "language must be \"javascript\"");
  if (f.text("source_id").empty()) detail::refuse(kWhat, "source_id must not be empty");
  // This read only checks that text is a string; its value is not needed here.
  f.text("text");
  for (const json& item : f.array("imports")) {
    detail::Fields i(item, "program import");
    i.expect_exactly({"specifier", "source_hash"});
    i.text("specifier");
    i.text("source_hash");
  }
  for (const json& item : f.array("source_map")) {
    detail::Fields m(item, "source map entry");
    m.expect_exactly({"generated_line", "original_source_id", "original_line"});
    // The u32 reads check each line number's type and range; the values themselves are not kept.
    m.u32("generated_line");
    m.text("original_source_id");
    m.u32("original_line");
  }
  for (const json& item : f.array("sealed_modules")) {
    detail::Fields m(item, "sealed module");
    m.expect_exactly({"specifier", "source_hash", "text"});
    // Each sealed module's text must hash to its own stated source_hash. A module edited after
    // sealing is therefore refused, even though from_javascript would compute a fresh document
    // hash that fits the edit.
    if (m.text("source_hash") != detail::sha256_tag(m.text("text"))) {
      detail::refuse(kWhat, "sealed module '" + m.text("specifier") +
                                "' does not match its source_hash");
    }
  }
}

}  // namespace

ProgramSource ProgramSource::from_javascript(std::string source_id, std::string source_text,
                                             std::vector<ImportRef> imports,
                                             std::vector<SourceMapEntry> source_map,
                                             std::vector<SealedJavaScriptModule> sealed_modules) {
  if (source_id.empty()) {
    throw std::invalid_argument(
        "vantorel: a program source needs a non-empty source_id (a file name such as "
        "'main.js'); diagnostics refer to it");
  }
  ProgramSource source;
  source.kind_ = SourceKind::JavaScript;
  source.document_ = document_of(source_id, source_text, imports, source_map, sealed_modules);
  check_document(source.document_);
  std::string canonical;
  // canonical_json throws json::exception on text that is not valid UTF-8, and that is reported
  // here as invalid_argument naming the source.
  try {
    canonical = canonical_json(source.document_);
  } catch (const json::exception&) {
    throw std::invalid_argument("vantorel: program source '" + source_id +
                                "' is not valid UTF-8 text");
  }
  // source_id is moved only after the error message above may have used it.
  source.source_id_ = std::move(source_id);
  source.source_hash_ = detail::sha256_tag(canonical);
  return source;
}

const std::string& ProgramSource::text() const {
  // The text is stored only inside the document, so this returns a reference into it rather than a
  // separate copy.
  return document_.at("text").get_ref<const std::string&>();
}

json ProgramSource::to_record() const {
  return json{{"format", kFormat},
              {"kind", to_string(kind_)},
              {"source_id", source_id_},
              {"source_hash", source_hash_},
              {"document", document_}};
}

std::string ProgramSource::serialize_canonical() const { return canonical_json(to_record()); }

ProgramSource ProgramSource::from_record(const json& record) {
  detail::Fields f(record, kWhat);
  f.expect_exactly({"format", "kind", "source_id", "source_hash", "document"});
  if (f.text("format") != kFormat) detail::refuse(kWhat, "\"format\" must be \"" + std::string(kFormat) + "\"");
  if (source_kind_from_string(f.text("kind")) != SourceKind::JavaScript) {
    detail::refuse(kWhat, "only JavaScript sources are supported");
  }
  const json& document = f.object("document");
  check_document(document);
  ProgramSource source;
  source.kind_ = SourceKind::JavaScript;
  source.source_id_ = f.text("source_id");
  // The record repeats source_id outside the document, and the two must agree, since the hash
  // covers only the document.
  if (source.source_id_ != document.at("source_id").get<std::string>()) {
    detail::refuse(kWhat, "source_id differs from the document's");
  }
  source.source_hash_ = f.text("source_hash");
  // The hash is recomputed over the document alone, the same input from_javascript hashed, so any
  // edit to the text, imports, map or modules is refused.
  if (source.source_hash_ != detail::sha256_tag(canonical_json(document))) {
    detail::refuse(kWhat, "source_hash does not match the document (the text was changed)");
  }
  source.document_ = document;
  return source;
}

ProgramSource ProgramSource::parse(std::string_view text) {
  // read_canonical is given the expected format and the name to use in errors; from_record then
  // does every content check.
  return from_record(detail::read_canonical(text, kFormat, kWhat));
}

}  // namespace vantorel::program
