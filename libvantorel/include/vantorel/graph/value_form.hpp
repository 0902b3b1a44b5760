#pragma once
// A form of a channel value made by a reader outside the engine, kept beside the value so that
// later reads of the same value, unchanged or grown by appends, reuse it. The Python bindings
// keep a value's Python objects here, so that a node reading a long list converts only the
// items appended since the previous read.
//
// A slot belongs to the states that hold one channel value and follows that value as
// ConversationCache does: it describes exactly one value, its source, which changes only by
// appends in place, and moves on to the copy when the append reducer copies the source.
//
// Thread-safety: the operations are safe from several threads at once. The form is used only
// under the slot's lock.

#include <memory>
#include <mutex>

#include "vantorel/core/json.hpp"

namespace vantorel::graph {

class ValueForm {
 public:
  virtual ~ValueForm() = default;
};

class ValueFormSlot {
 public:
  explicit ValueFormSlot(const json* source) : source_(source) {}
  ValueFormSlot(const ValueFormSlot&) = delete;
  ValueFormSlot& operator=(const ValueFormSlot&) = delete;

  // Calls `use(form)` under the slot's lock with the slot's form when `value` is its source,
  // else with a form of its own that is dropped afterwards. `form` may be null, and `use` may
  // replace it. The form describes the value as it was when the form was last made or updated;
  // only appends can have happened since.
  template <class Use>
  void with(const json& value, Use&& use) {
    std::unique_lock lock(mutex_);
    if (source_ == &value) {
      use(form_);
      return;
    }
    lock.unlock();
    std::unique_ptr<ValueForm> scratch;
    use(scratch);
  }

  // Makes `to` the source when `from` is, for an append that copied `from` into `to`; false when
  // the slot describes another value.
  bool follow(const json* from, const json* to) {
    std::lock_guard lock(mutex_);
    if (source_ != from) return false;
    source_ = to;
    return true;
  }

 private:
  std::mutex mutex_;
  const json* source_;               // guarded by mutex_
  std::unique_ptr<ValueForm> form_;  // guarded by mutex_
};

}  // namespace vantorel::graph
