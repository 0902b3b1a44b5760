/*
 * Turns a tool policy's resource key template into a concrete key and checks policies before use.
 * In a template, `{name}` is a placeholder and `{{`/`}}` are literal braces. `walk_template`
 * parses the template once and passes text and placeholders to callbacks. `validate` uses that
 * walk only to reject bad placeholders, while `expand_resource_key` uses it to build the key. The
 * registry keeps per-tool policies plus a default behind one mutex and hands out copies.
 */
#include "vantorel/tools/tool_execution_policy.hpp"

#include <functional>

namespace vantorel {

// Any value outside the listed enumerators, such as an integer cast to the enum, falls through to
// "unknown".
std::string_view to_string(ToolConcurrency concurrency) noexcept {
  switch (concurrency) {
    case ToolConcurrency::Reentrant: return "Reentrant";
    case ToolConcurrency::KeyedExclusive: return "KeyedExclusive";
    case ToolConcurrency::Exclusive: return "Exclusive";
    case ToolConcurrency::Capacity: return "Capacity";
    case ToolConcurrency::SingleFlight: return "SingleFlight";
    case ToolConcurrency::ExternalLimited: return "ExternalLimited";
  }
  return "unknown";
}

namespace {

// Follows the dotted path through nested objects only. A missing field or a non-object on the way
// yields an empty string, and arrays cannot be indexed. With args {"a":{"b":"x"}}, path "a.b"
// gives x without quotes, and path "a" gives the canonical JSON of {"b":"x"}.
std::string argument_text(const json& args, std::string_view path) {
  const json* node = &args;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string field(path.substr(0, dot));
    if (!node->is_object()) return {};
    auto it = node->find(field);
    if (it == node->end()) return {};
    node = &*it;
    // Once no dot remains, the path becomes empty and the loop ends on the last field.
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  }
  if (node->is_string()) return node->get<std::string>();
  return canonical_json(*node);
}

// Walks the template once; `emit_placeholder` receives each placeholder's name, `emit_text` the
// literal text between them.
void walk_template(std::string_view tmpl, const std::function<void(std::string_view)>& emit_text,
                   const std::function<void(std::string_view)>& emit_placeholder) {
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    // Escapes are checked before lone braces. So "{{tool}" emits "{", then the text "tool", then
    // meets a lone '}' at the end and throws.
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      emit_text("{");
      i += 2;
    } else if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      emit_text("}");
      i += 2;
    } else if (c == '{') {
      // The name runs to the first '}', so "{a{b}" yields the name "a{b", which check_placeholder
      // then rejects.
      const auto close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos) {
        throw ToolPolicyError("vantorel: resource_key_template \"" + std::string(tmpl) +
                              "\" has a '{' without its '}'; write \"{{\" for a literal brace");
      }
      emit_placeholder(tmpl.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '}') {
      throw ToolPolicyError("vantorel: resource_key_template \"" + std::string(tmpl) +
                            "\" has a '}' without its '{'; write \"}}\" for a literal brace");
    } else {
      const auto next = tmpl.find_first_of("{}", i);
      const auto end = next == std::string_view::npos ? tmpl.size() : next;
      emit_text(tmpl.substr(i, end - i));
      i = end;
    }
  }
}

// "args." with an empty path, a leading or trailing dot, or an empty middle segment such as
// "args.a..b" is refused.
bool known_placeholder(std::string_view name) {
  if (name == "tool" || name == "thread_id" || name == "args") return true;
  if (!name.starts_with("args.")) return false;
  const auto path = name.substr(5);
  // Every dotted segment must name a field.
  return !path.empty() && !path.starts_with('.') && !path.ends_with('.') &&
         path.find("..") == std::string_view::npos;
}

void check_placeholder(std::string_view tmpl, std::string_view name) {
  if (!known_placeholder(name)) {
    throw ToolPolicyError("vantorel: resource_key_template \"" + std::string(tmpl) +
                          "\" uses the unknown placeholder {" + std::string(name) +
                          "}; use {tool}, {thread_id}, {args} or {args.<field>}");
  }
}

}  // namespace

void ToolExecutionPolicy::validate() const {
  if (resource_key_template.empty()) {
    throw ToolPolicyError(
        "vantorel: resource_key_template is empty; use \"tool:{tool}\" to key calls by tool name");
  }
  // Literal text is ignored here; only placeholder names are checked, so an unused-looking
  // template still passes.
  walk_template(
      resource_key_template, [](std::string_view) {},
      [this](std::string_view name) { check_placeholder(resource_key_template, name); });
  // A zero capacity is accepted for the other concurrency modes.
  if (capacity == 0 && (concurrency == ToolConcurrency::Capacity ||
                        concurrency == ToolConcurrency::ExternalLimited)) {
    throw ToolPolicyError("vantorel: a " + std::string(to_string(concurrency)) +
                          " policy needs a capacity of at least 1");
  }
}

std::string expand_resource_key(std::string_view resource_key_template, std::string_view tool_name,
                                std::string_view thread_id, const json& args) {
  std::string key;
  key.reserve(resource_key_template.size() + tool_name.size());
  walk_template(
      resource_key_template, [&key](std::string_view text) { key.append(text); },
      [&](std::string_view name) {
        // Checking again here means an unvalidated template throws instead of producing a partial
        // key. For "tool:{tool}/{args.id}" with tool "fetch" and args {"id":7}, the key is
        // "tool:fetch/7".
        check_placeholder(resource_key_template, name);
        if (name == "tool") {
          key.append(tool_name);
        } else if (name == "thread_id") {
          key.append(thread_id);
        } else if (name == "args") {
          key.append(canonical_json(args));
        } else {
          // Dropping the first five characters strips "args."; check_placeholder above guarantees
          // that prefix.
          key.append(argument_text(args, name.substr(5)));
        }
      });
  return key;
}

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
  std::lock_guard lock(mutex_);
  // Registering the same tool name again replaces its earlier policy.
  policies_.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
  std::lock_guard lock(mutex_);
  // Erasing a name with no policy does nothing.
  if (auto it = policies_.find(tool_name); it != policies_.end()) policies_.erase(it);
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
  std::lock_guard lock(mutex_);
  default_ = std::move(policy);
}

// Returns a copy taken under the lock, so later upserts do not change a policy a caller already
// holds. Names without their own entry get the default.
ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
  std::lock_guard lock(mutex_);
  if (auto it = policies_.find(tool_name); it != policies_.end()) return it->second;
  return default_;
}

}  // namespace vantorel
