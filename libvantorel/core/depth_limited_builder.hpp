#pragma once
// Builds a JSON value from the parser's events, as nlohmann's own builder does, with two
// differences: it stops at the first array or object nested deeper than a limit, and an object
// that grows moves its earlier members' values instead of copying them. The parser itself does not
// recurse; the limit keeps the values it builds shallow enough for the recursive copies,
// comparisons and dumps done on them later.

#include <cstddef>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::detail {

// Makes room for one more member without copying any member's value (the vector's own growth
// copies them: their keys are const).
void make_room_for_member(json::object_t& members);

class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(json& root, int max_depth, bool allow_exceptions)
      : root_(root), max_depth_(max_depth), allow_exceptions_(allow_exceptions) {}

  // json::sax_parse() calls these by name on the most derived type.
  bool null() { return place(json()); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) { return place(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const std::string& /*text*/) {
    return place(json(value));
  }
  // The parser clears its token after each event, so the text can be taken rather than copied.
  bool string(std::string& text) { return place(json(std::move(text))); }
  bool binary(json::binary_t& bytes) { return place(json(std::move(bytes))); }

  bool start_object(std::size_t /*size*/) { return enter(json::object()); }
  bool key(std::string& name);
  bool end_object() { return leave(); }
  bool start_array(std::size_t /*size*/) { return enter(json::array()); }
  bool end_array() { return leave(); }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    errored_ = true;
    if (allow_exceptions_) throw error;
    return false;
  }

  bool is_errored() const { return errored_; }
  bool too_deep() const { return too_deep_; }

 private:
  // Puts `value` where the parser is: the root, the end of the open array, or the member whose
  // key came last. Returns where it went.
  json* put(json value);
  bool place(json value) {
    put(std::move(value));
    return true;
  }
  bool enter(json container);
  bool leave() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> open_;      // the arrays and objects being built, innermost last
  json* member_ = nullptr;       // the value of the object member whose key came last
  int max_depth_;
  bool allow_exceptions_;
  bool errored_ = false;
  bool too_deep_ = false;
};

// Runs the parser over `text` into `builder`; true when it built a complete value.
template <class Builder>
bool build_json(std::string_view text, Builder& builder) {
  return json::sax_parse(text.begin(), text.end(), &builder) && !builder.is_errored();
}

}  // namespace vantorel::detail
