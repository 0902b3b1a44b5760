#pragma once
// Builds a JSON value as nlohmann's own parser does, but stops at the first array or object
// nested deeper than a limit. The parser itself does not recurse; the limit keeps the values it
// builds shallow enough for the recursive copies, comparisons and dumps done on them later.

#include "vantorel/core/json.hpp"

namespace vantorel::detail {

class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

  DepthLimitedBuilder(json& root, int max_depth, bool allow_exceptions)
      : Base(root, allow_exceptions), max_depth_(max_depth) {}

  // json::sax_parse() calls these by name on the most derived type.
  bool start_object(std::size_t size) { return enter() && Base::start_object(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t size) { return enter() && Base::start_array(size); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
};

// Runs the parser over `text` into `builder`; true when it built a complete value.
template <class Builder>
bool build_json(std::string_view text, Builder& builder) {
  return json::sax_parse(text.begin(), text.end(), &builder) && !builder.is_errored();
}

}  // namespace vantorel::detail
