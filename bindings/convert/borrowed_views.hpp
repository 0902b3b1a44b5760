#pragma once
// Python views of engine objects that the engine lends to one Python callback (a node's run, a
// condition): the run's GraphState, RunContext and NodeInput, and the stream sink.
//
// The engine objects live only until the callback returns. A view kept beyond that (stored on
// the node object, captured in a closure) must not reach them: every view carries the callback's
// BorrowScope, which the BorrowGuard closes when the callback returns or throws, and a view of a
// closed scope raises RuntimeError instead of touching the engine object. Views are made, used
// and closed under the GIL, which guards the scope's flag.

#include <pybind11/pybind11.h>

#include <memory>

#include "vantorel/graph/node.hpp"
#include "vantorel/graph/state.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

class BorrowScope {
 public:
  bool is_open() const noexcept { return open_; }
  void close() noexcept { open_ = false; }
  // Throws std::runtime_error naming `what` when the callback has returned.
  void check(const char* what) const;

 private:
  bool open_ = true;
};

// Opens a scope for one callback and closes it on every way out.
class BorrowGuard {
 public:
  BorrowGuard() : scope_(std::make_shared<BorrowScope>()) {}
  ~BorrowGuard() { scope_->close(); }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  const std::shared_ptr<BorrowScope>& scope() const noexcept { return scope_; }

 private:
  std::shared_ptr<BorrowScope> scope_;
};

struct GraphStateView {
  const graph::GraphState* state;
  std::shared_ptr<BorrowScope> scope;
  const graph::GraphState& get() const {
    scope->check("GraphState");
    return *state;
  }
};

struct RunContextView {
  const graph::RunContext* ctx;
  std::shared_ptr<BorrowScope> scope;
  const graph::RunContext& get() const {
    scope->check("RunContext");
    return *ctx;
  }
};

struct NodeInputView {
  const graph::GraphState* state;
  const graph::RunContext* ctx;
  const graph::EventSink* stream_cb;
  std::shared_ptr<BorrowScope> scope;
};

// A new Python GraphState (or NodeInput) view valid while `scope` is open. The classes are
// registered by init_node; these need the GIL.
py::object borrow_state(const graph::GraphState& state, const std::shared_ptr<BorrowScope>& scope);
py::object borrow_input(const graph::NodeInput& input, const std::shared_ptr<BorrowScope>& scope);

}  // namespace vantorel::pybind
