/*
 * Validates, parses, serializes and evaluates hook definitions. Each enum maps to names through a
 * fixed array indexed by the enum's numeric value. The same array drives to_string, the range
 * checks in validate and enum_member's lookup when text is read, so its order must follow the
 * enum's values. create validates a HookDefinitionData. parse reads exactly the member set that
 * serialize_canonical writes, rebuilds the data and passes it through create, so parsed and built
 * definitions meet the same rules. At run time HookPredicate::matches tests an event, and
 * HookInputMapper::map builds the hook's input from it.
 */
#include "vantorel/hooks/hook_definition.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "predicate_depth.hpp"

namespace vantorel {

namespace {

// Index i holds the name of the enum value whose numeric value is i; to_string, is_member and
// enum_member all rely on that.
constexpr std::array<std::string_view, 9> kPhases = {
    "MessageAdmitted",   "BeforeProviderRequest",     "AfterProviderResponse",
    "BeforeToolExecution", "AfterToolExecution",      "CheckpointPublished",
    "BeforeTerminalPublication", "RunFailed",         "RunCancelled"};
constexpr std::array<std::string_view, 2> kDeliveries = {"BlockingMandatory", "DurableObservational"};
constexpr std::array<std::string_view, 2> kFailureModes = {"FailClosed", "Continue"};
constexpr std::array<std::string_view, 2> kIdempotencies = {"Idempotent", "NonIdempotent"};
constexpr std::array<std::string_view, 6> kPredicateKinds = {"True",   "All",    "Any",
                                                             "Not",    "Equals", "Exists"};
constexpr std::array<std::string_view, 4> kFields = {"Type", "OwnerScope", "RunId", "DataPointer"};
constexpr std::array<std::string_view, 3> kMapperKinds = {"JsonPointer", "Template", "HostMapper"};
constexpr std::array<std::string_view, 5> kEffects = {"Unknown", "ReadOnly", "ExternalRead",
                                                      "WorkspaceWrite", "ExternalWrite"};

// Bounds both predicates built in code and predicates parsed from text.
constexpr std::size_t kMaxPredicateDepth = 64;
// serialize_canonical writes this as "format", and parse requires it verbatim.
constexpr std::string_view kFormat = "vantorel.hook-definition/1";

template <typename Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) noexcept {
  // An out-of-range value, for example a cast 9 against the nine phase names, prints as "?"
  // instead of reading past the array.
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

template <typename Enum, std::size_t N>
bool is_member(Enum value, const std::array<std::string_view, N>& /*names*/) noexcept {
  // Only the array's size matters: any value from 0 to N-1 is a member.
  return static_cast<std::size_t>(value) < N;
}

[[noreturn]] void reject(const std::string& message) {
  throw HookDefinitionError("vantorel: invalid hook definition: " + message);
}

// Dumping the string as JSON throws on invalid UTF-8, so a successful dump is the test.
bool valid_utf8(std::string_view text) {
  try {
    (void)json(std::string(text)).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::optional<json::json_pointer> pointer_of(const std::string& text) {
  try {
    // The constructor throws on text that is not a JSON pointer, for example "tool" without a
    // leading slash; "" points at the whole document.
    return json::json_pointer(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

const json* find_at(const json& data, const std::string& pointer) {
  auto parsed = pointer_of(pointer);
  if (!parsed) return nullptr;
  try {
    // A missing path yields nullptr instead of an exception, so callers treat it as absent.
    if (!data.contains(*parsed)) return nullptr;
    return &data.at(*parsed);
  } catch (const json::exception&) {
    return nullptr;  // an array index that is not a number
  }
}

std::optional<json> field_value(const RuntimeEvent& event, RuntimeEventField field,
                                const std::string& pointer) {
  switch (field) {
    case RuntimeEventField::Type:
      return json(event.type);
    case RuntimeEventField::OwnerScope:
      return json(event.owner_scope);
    case RuntimeEventField::RunId:
      return json(event.run_id);
    case RuntimeEventField::DataPointer:
      // Only DataPointer consults the pointer; the other fields come straight from the event and
      // are always present.
      if (const json* found = find_at(event.data, pointer)) return *found;
      return std::nullopt;
  }
  // Reached only for a value outside the enum.
  return std::nullopt;
}

void check_text(const std::string& text, const std::string& what, bool required) {
  // An optional text may be empty but must still be valid UTF-8.
  if (required && text.empty()) reject(what + " must not be empty");
  if (!valid_utf8(text)) reject(what + " must be valid UTF-8");
}

void check_predicate(const HookPredicate& predicate, const std::string& where, std::size_t depth) {
  // depth is 0 at the root, so 65 nested levels (up to depth 64) pass and one more is rejected.
  if (depth > kMaxPredicateDepth) {
    reject(where + " nests deeper than " + std::to_string(kMaxPredicateDepth) + " levels");
  }
  if (!is_member(predicate.kind, kPredicateKinds)) reject(where + ".kind is not a HookPredicateKind");
  if (!is_member(predicate.field, kFields)) reject(where + ".field is not a RuntimeEventField");
  check_text(predicate.pointer, where + ".pointer", false);
  // The pointer must parse only for DataPointer; the other fields ignore it.
  if (predicate.field == RuntimeEventField::DataPointer && !pointer_of(predicate.pointer)) {
    reject(where + ".pointer '" + predicate.pointer +
           "' is not a JSON pointer (use \"\" or a path such as \"/tool\")");
  }
  // Producing canonical text now checks that serialize_canonical will be able to write the value
  // later.
  try {
    (void)canonical_json(predicate.value);
  } catch (const std::exception&) {
    reject(where + ".value has no JSON text (NaN, infinity or invalid UTF-8)");
  }
  // Leaf kinds take no children and Not takes exactly one; All and Any accept any number of
  // children, including none.
  switch (predicate.kind) {
    case HookPredicateKind::True:
    case HookPredicateKind::Equals:
    case HookPredicateKind::Exists:
      if (!predicate.children.empty()) {
        reject(where + " of kind " + std::string(to_string(predicate.kind)) + " takes no children");
      }
      break;
    case HookPredicateKind::Not:
      if (predicate.children.size() != 1) reject(where + " of kind Not takes exactly one child");
      break;
    case HookPredicateKind::All:
    case HookPredicateKind::Any:
      break;
  }
  // Children are checked after their parent, with paths such as predicate.children[0].children[1]
  // in the messages.
  for (std::size_t i = 0; i < predicate.children.size(); ++i) {
    check_predicate(predicate.children[i], where + ".children[" + std::to_string(i) + "]", depth + 1);
  }
}

void check_mapper(const HookInputMapper& mapper) {
  if (!is_member(mapper.kind, kMapperKinds)) reject("input_mapper.kind is not a HookInputMapperKind");
  check_text(mapper.json_pointer, "input_mapper.json_pointer", false);
  check_text(mapper.host_mapper_id, "input_mapper.host_mapper_id", false);
  try {
    (void)canonical_json(mapper.value_template);
  } catch (const std::exception&) {
    reject("input_mapper.value_template has no JSON text (NaN, infinity or invalid UTF-8)");
  }
  // Only the member that the kind uses must be well formed; the others have already been checked
  // for UTF-8 and JSON text.
  switch (mapper.kind) {
    case HookInputMapperKind::JsonPointer:
      if (!pointer_of(mapper.json_pointer)) {
        reject("input_mapper.json_pointer '" + mapper.json_pointer +
               "' is not a JSON pointer (use \"\" for the whole event data)");
      }
      break;
    case HookInputMapperKind::HostMapper:
      if (mapper.host_mapper_id.empty()) reject("input_mapper.host_mapper_id must name a host mapper");
      break;
    case HookInputMapperKind::Template:
      break;
  }
}

// The checks run in a fixed order and the first failure throws, so a definition with several
// problems reports only the first.
void validate(const HookDefinitionData& data) {
  check_text(data.definition_id, "definition_id", true);
  check_text(data.target_id, "target_id", true);
  if (!is_member(data.phase, kPhases)) reject("phase is not a HookPhase");
  if (!is_member(data.delivery, kDeliveries)) reject("delivery is not a HookDelivery");
  if (!is_member(data.failure_mode, kFailureModes)) reject("failure_mode is not a HookFailureMode");
  if (!is_member(data.idempotency, kIdempotencies)) reject("idempotency is not a HookIdempotency");
  if (!is_member(data.effect, kEffects)) reject("effect is not a ToolEffectClass");
  for (const std::string& capability : data.required_capabilities) {
    check_text(capability, "a required capability", true);
  }
  check_predicate(data.predicate, "predicate", 0);
  check_mapper(data.input_mapper);
}

// --- canonical text ----------------------------------------------------------------------------

json predicate_to_json(const HookPredicate& predicate) {
  // Children are converted recursively, and a leaf gets an empty array. Every member is always
  // written, matching the set that predicate_from_json requires.
  json children = json::array();
  for (const HookPredicate& child : predicate.children) children.push_back(predicate_to_json(child));
  json out = json::object();
  out["children"] = std::move(children);
  out["field"] = std::string(to_string(predicate.field));
  out["kind"] = std::string(to_string(predicate.kind));
  out["pointer"] = predicate.pointer;
  out["value"] = predicate.value;
  return out;
}

json mapper_to_json(const HookInputMapper& mapper) {
  json out = json::object();
  out["host_mapper_id"] = mapper.host_mapper_id;
  out["json_pointer"] = mapper.json_pointer;
  out["kind"] = std::string(to_string(mapper.kind));
  out["value_template"] = mapper.value_template;
  return out;
}

// reject never returns, so a missing key never reaches the dereference.
const json& member(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) reject(where + " has no member \"" + key + "\"");
  return *it;
}

void expect_members(const json& object, std::initializer_list<const char*> keys,
                    const std::string& where) {
  // Only unknown members are rejected here; missing ones are caught when member() reads them.
  if (!object.is_object()) reject(where + " must be a JSON object");
  for (const auto& [key, value] : object.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) {
      reject(where + " has an unknown member \"" + key + "\"");
    }
  }
}

std::string text_member(const json& object, const char* key, const std::string& where) {
  const json& value = member(object, key, where);
  if (!value.is_string()) reject(where + "." + key + " must be a string");
  return value.get<std::string>();
}

template <typename Enum, std::size_t N>
Enum enum_member(const json& object, const char* key, const std::array<std::string_view, N>& names,
                 const std::string& where) {
  const std::string text = text_member(object, key, where);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  // reject is [[noreturn]], so no return is needed after the loop. Names match case-sensitively:
  // "true" is not "True".
  reject(where + "." + key + " '" + text + "' is not a member name");
}

HookPredicate predicate_from_json(const json& object, const std::string& where, std::size_t depth) {
  // The same depth rule as check_predicate, applied while reading so that deep input stops the
  // recursion.
  if (depth > kMaxPredicateDepth) {
    reject(where + " nests deeper than " + std::to_string(kMaxPredicateDepth) + " levels");
  }
  expect_members(object, {"children", "field", "kind", "pointer", "value"}, where);
  HookPredicate predicate;
  predicate.kind = enum_member<HookPredicateKind>(object, "kind", kPredicateKinds, where);
  predicate.field = enum_member<RuntimeEventField>(object, "field", kFields, where);
  predicate.pointer = text_member(object, "pointer", where);
  // Any JSON value is accepted, null included; check_predicate later requires that it has JSON
  // text.
  predicate.value = member(object, "value", where);
  const json& children = member(object, "children", where);
  if (!children.is_array()) reject(where + ".children must be an array");
  for (std::size_t i = 0; i < children.size(); ++i) {
    predicate.children.push_back(predicate_from_json(
        children[i], where + ".children[" + std::to_string(i) + "]", depth + 1));
  }
  return predicate;
}

HookInputMapper mapper_from_json(const json& object) {
  const std::string where = "input_mapper";
  expect_members(object, {"host_mapper_id", "json_pointer", "kind", "value_template"}, where);
  HookInputMapper mapper;
  mapper.kind = enum_member<HookInputMapperKind>(object, "kind", kMapperKinds, where);
  mapper.json_pointer = text_member(object, "json_pointer", where);
  mapper.value_template = member(object, "value_template", where);
  mapper.host_mapper_id = text_member(object, "host_mapper_id", where);
  return mapper;
}

json fill_template(const json& value, const RuntimeEvent& event) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Only a string that is exactly {{name}} is replaced, and it is replaced by the raw value, not
    // by text. "{{data}}" yields the whole data object, while "id: {{run_id}}" is left as written.
    if (text.size() < 4 || text.compare(0, 2, "{{") != 0 || text.compare(text.size() - 2, 2, "}}") != 0) {
      return value;
    }
    const std::string name = text.substr(2, text.size() - 4);
    if (name == "type") return event.type;
    if (name == "owner_scope") return event.owner_scope;
    if (name == "run_id") return event.run_id;
    if (name == "data") return event.data;
    // The rest after "data" is used as a JSON pointer: "{{data/tool}}" reads /tool, and a missing
    // path gives null.
    if (name.rfind("data/", 0) == 0) {
      const json* found = find_at(event.data, name.substr(4));
      return found != nullptr ? *found : json();
    }
    // An unknown name leaves the template string unchanged.
    return value;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(fill_template(item, event));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Arrays and objects are filled member by member, so placeholders may sit at any depth.
    for (const auto& [key, item] : value.items()) append_new_member(out, key, fill_template(item, event));
    return out;
  }
  return value;
}

}  // namespace

std::string_view to_string(HookPhase value) noexcept { return name_of(value, kPhases); }
std::string_view to_string(HookDelivery value) noexcept { return name_of(value, kDeliveries); }
std::string_view to_string(HookFailureMode value) noexcept { return name_of(value, kFailureModes); }
std::string_view to_string(HookIdempotency value) noexcept { return name_of(value, kIdempotencies); }
std::string_view to_string(HookPredicateKind value) noexcept { return name_of(value, kPredicateKinds); }
std::string_view to_string(RuntimeEventField value) noexcept { return name_of(value, kFields); }
std::string_view to_string(HookInputMapperKind value) noexcept { return name_of(value, kMapperKinds); }
std::string_view to_string(ToolEffectClass value) noexcept { return name_of(value, kEffects); }

bool HookPredicate::matches(const RuntimeEvent& event) const {
  switch (kind) {
    case HookPredicateKind::True:
      return true;
    case HookPredicateKind::All:
      // An All without children matches every event, and an Any without children matches none.
      return std::all_of(children.begin(), children.end(),
                         [&](const HookPredicate& child) { return child.matches(event); });
    case HookPredicateKind::Any:
      return std::any_of(children.begin(), children.end(),
                         [&](const HookPredicate& child) { return child.matches(event); });
    case HookPredicateKind::Not:
      // A Not without exactly one child never matches.
      return children.size() == 1 && !children.front().matches(event);
    case HookPredicateKind::Equals: {
      std::optional<json> found = field_value(event, field, pointer);
      // The comparison is between JSON values, so the string "1" and the number 1 differ; a
      // missing data path never matches.
      return found && *found == value;
    }
    case HookPredicateKind::Exists: {
      std::optional<json> found = field_value(event, field, pointer);
      if (!found) return false;
      // For the string fields, Exists means not empty; for DataPointer, any value at the path
      // counts, null included.
      return field == RuntimeEventField::DataPointer || !found->get_ref<const std::string&>().empty();
    }
  }
  return false;
}

json HookInputMapper::map(const RuntimeEvent& event) const {
  switch (kind) {
    case HookInputMapperKind::JsonPointer: {
      const json* found = find_at(event.data, json_pointer);
      // A missing path maps to null.
      return found != nullptr ? *found : json();
    }
    case HookInputMapperKind::Template:
      return fill_template(value_template, event);
    case HookInputMapperKind::HostMapper: {
      // HostMapper builds no input here; it packs the mapper id and the whole event for the host
      // to map.
      json out = json::object();
      out["host_mapper_id"] = host_mapper_id;
      out["type"] = event.type;
      out["owner_scope"] = event.owner_scope;
      out["run_id"] = event.run_id;
      out["data"] = event.data;
      return out;
    }
  }
  return json();
}

HookDefinition HookDefinition::create(HookDefinitionData data) {
  // Every HookDefinition passes validate, whether it is built in code or parsed.
  validate(data);
  return HookDefinition(std::move(data));
}

HookDefinition HookDefinition::parse(std::string_view text) {
  // The raw text is screened by detail::predicate_nests_deeper before parse_json runs, and is
  // rejected with the same depth message as check_predicate.
  if (detail::predicate_nests_deeper(text, kMaxPredicateDepth)) {
    reject("predicate nests deeper than " + std::to_string(kMaxPredicateDepth) + " levels");
  }
  json object;
  try {
    object = parse_json(text);
  } catch (const json::exception& e) {
    reject(std::string("the text is not JSON (") + e.what() + ")");
  }
  const std::string where = "the definition";
  // Unknown members are refused here and missing ones through member(); the set is exactly what
  // serialize_canonical writes.
  expect_members(object,
                 {"definition_id", "delivery", "effect", "failure_mode", "format", "idempotency",
                  "input_mapper", "phase", "predicate", "priority", "required_capabilities",
                  "target_id"},
                 where);
  if (text_member(object, "format", where) != kFormat) {
    reject("format must be \"" + std::string(kFormat) + "\"");
  }
  HookDefinitionData data;
  data.definition_id = text_member(object, "definition_id", where);
  const json& priority = member(object, "priority", where);
  // A negative number fails the first test before the unsigned read, and 4294967296 fails the
  // second. A float such as 1.0 is not an integer and is rejected.
  if (!priority.is_number_integer() || priority.get<std::int64_t>() < 0 ||
      priority.get<std::uint64_t>() > UINT32_MAX) {
    reject("priority must be an integer from 0 to 4294967295");
  }
  data.priority = priority.get<std::uint32_t>();
  data.phase = enum_member<HookPhase>(object, "phase", kPhases, where);
  data.delivery = enum_member<HookDelivery>(object, "delivery", kDeliveries, where);
  data.failure_mode = enum_member<HookFailureMode>(object, "failure_mode", kFailureModes, where);
  data.idempotency = enum_member<HookIdempotency>(object, "idempotency", kIdempotencies, where);
  data.effect = enum_member<ToolEffectClass>(object, "effect", kEffects, where);
  data.target_id = text_member(object, "target_id", where);
  const json& capabilities = member(object, "required_capabilities", where);
  if (!capabilities.is_array()) reject("required_capabilities must be an array of strings");
  for (const json& capability : capabilities) {
    if (!capability.is_string()) reject("required_capabilities must be an array of strings");
    data.required_capabilities.insert(capability.get<std::string>());
  }
  data.predicate = predicate_from_json(member(object, "predicate", where), "predicate", 0);
  data.input_mapper = mapper_from_json(member(object, "input_mapper", where));
  // Going through create applies every rule of validate to the parsed data, for example a
  // non-empty definition_id.
  return create(std::move(data));
}

std::string HookDefinition::serialize_canonical() const {
  json capabilities = json::array();
  for (const std::string& capability : data_.required_capabilities) capabilities.push_back(capability);
  json out = json::object();
  out["definition_id"] = data_.definition_id;
  out["delivery"] = std::string(to_string(data_.delivery));
  out["effect"] = std::string(to_string(data_.effect));
  out["failure_mode"] = std::string(to_string(data_.failure_mode));
  out["format"] = std::string(kFormat);
  out["idempotency"] = std::string(to_string(data_.idempotency));
  out["input_mapper"] = mapper_to_json(data_.input_mapper);
  out["phase"] = std::string(to_string(data_.phase));
  out["predicate"] = predicate_to_json(data_.predicate);
  out["priority"] = data_.priority;
  out["required_capabilities"] = std::move(capabilities);
  out["target_id"] = data_.target_id;
  // The member names are exactly those parse expects, so parse(serialize_canonical()) accepts the
  // result.
  return canonical_json(out);
}

}  // namespace vantorel
