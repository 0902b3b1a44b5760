/*
 * Measures how deeply predicate objects nest in a hook definition's JSON text by streaming the
 * parser's SAX events, without building a document. A stack records the role of each open
 * container, and the pending key decides the role of the next value. Parsing stops as soon as the
 * number of open predicates goes past the limit. Malformed text also stops the parse, with
 * too_deep_ left false.
 */
#include "predicate_depth.hpp"

#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::detail {

namespace {

// Follows the definition's shape through the parser's events: the member "predicate" of the
// outermost object is a predicate, the member "children" of a predicate is a list of them.
class PredicateDepthProbe {
 public:
  explicit PredicateDepthProbe(std::size_t max_depth) : max_depth_(max_depth) {}

  bool too_deep() const noexcept { return too_deep_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }

  // Only "predicate" directly under the outermost object and "children" directly under a predicate
  // give the next value a role; every other key resets it.
  bool key(json::string_t& name) {
    const Role parent = frames_.back();
    next_ = Role::None;
    if (parent == Role::Definition && name == "predicate") next_ = Role::Predicate;
    if (parent == Role::Predicate && name == "children") next_ = Role::Children;
    return true;
  }

  bool start_object(std::size_t) {
    Role role = Role::None;
    if (frames_.empty()) {
      role = Role::Definition;
    } else if (next_ == Role::Predicate || frames_.back() == Role::Children) {
      role = Role::Predicate;
    }
    // Example: with max_depth 1, a root predicate counts 1 and its child 2, but a grandchild makes
    // 3, which exceeds 2 and aborts the parse.
    if (role == Role::Predicate && ++predicates_ > max_depth_ + 1) {
      too_deep_ = true;
      return false;
    }
    frames_.push_back(role);
    next_ = Role::None;
    return true;
  }

  bool end_object() { return pop(); }

  bool start_array(std::size_t) {
    // Only the array that is the value of "children" gets that role; arrays nested inside it get
    // None, so objects in them are not counted.
    frames_.push_back(next_ == Role::Children ? Role::Children : Role::None);
    next_ = Role::None;
    return true;
  }

  bool end_array() { return pop(); }

  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  enum class Role { None, Definition, Predicate, Children };

  bool pop() {
    // Closing a predicate lowers the count, so siblings never add up; only predicates open at the
    // same time do.
    if (frames_.back() == Role::Predicate) --predicates_;
    frames_.pop_back();
    next_ = Role::None;
    return true;
  }

  std::size_t max_depth_;
  std::vector<Role> frames_;
  Role next_ = Role::None;
  std::size_t predicates_ = 0;  // predicate objects open now
  bool too_deep_ = false;
};

}  // namespace

bool predicate_nests_deeper(std::string_view text, std::size_t max_depth) {
  PredicateDepthProbe probe(max_depth);
  // The parser's return value is not used; the answer comes from the probe alone.
  json::sax_parse(text.begin(), text.end(), &probe);
  return probe.too_deep();
}

}  // namespace vantorel::detail
