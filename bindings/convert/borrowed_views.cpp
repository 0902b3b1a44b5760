/*
 * Implements the check every borrowed view runs before reaching its engine object, and the two
 * factories that wrap a GraphState, or a NodeInput's parts, in a view carrying the callback's
 * scope.
 */
#include "convert/borrowed_views.hpp"

#include <stdexcept>
#include <string>

namespace vantorel::pybind {

void BorrowScope::check(const char* what) const {
  // While the scope is open, the check passes silently; after close() every access throws.
  if (open_) return;
  throw std::runtime_error(std::string("vantorel: this ") + what +
                           " was lent to a node or condition call that has returned; the "
                           "engine objects behind it are gone. Read what you need inside "
                           "run(input) (or the condition) and keep the values, not the view");
}

py::object borrow_state(const graph::GraphState& state,
                        const std::shared_ptr<BorrowScope>& scope) {
  return py::cast(GraphStateView{&state, scope});
}

py::object borrow_input(const graph::NodeInput& input,
                        const std::shared_ptr<BorrowScope>& scope) {
  // Only the addresses of the input's state and context are stored, along with its stream_cb as
  // given, so the view must not outlive the input once the scope closes.
  return py::cast(NodeInputView{&input.state, &input.ctx, input.stream_cb, scope});
}

}  // namespace vantorel::pybind
