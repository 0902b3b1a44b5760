#pragma once
// The caster of std::function for every binding, in place of the binding library's own (which
// must never be included): a Python callable becomes a function whose copies share one
// reference, let go of as engine/python_drops.hpp says, never by taking the GIL on a thread
// that does not hold it. Each call takes the GIL as an engine thread's call into Python does.

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/engine_gil.hpp"
#include "engine/hold_py.hpp"

namespace vantorel::pybind {

template <typename Return, typename... Args>
class HeldCallable {
 public:
  explicit HeldCallable(pybind11::function callable) : callable_(hold_py(std::move(callable))) {}

  Return operator()(Args... args) const {
    EngineGil gil;
    pybind11::object result = (*callable_)(std::forward<Args>(args)...);
    if constexpr (std::is_void_v<Return>) {
      return;
    } else {
      return std::move(result).template cast<Return>();
    }
  }

 private:
  std::shared_ptr<pybind11::object> callable_;
};

}  // namespace vantorel::pybind

namespace pybind11::detail {

template <typename Return, typename... Args>
struct type_caster<std::function<Return(Args...)>> {
  using type = std::function<Return(Args...)>;
  using retval_type = conditional_t<std::is_same<Return, void>::value, void_type, Return>;
  using function_type = Return (*)(Args...);

  bool load(handle src, bool convert) {
    if (src.is_none()) return convert;  // None for another overload first, then an empty function
    if (!isinstance<function>(src)) return false;
    value = vantorel::pybind::HeldCallable<Return, Args...>(reinterpret_borrow<function>(src));
    return true;
  }

  template <typename Func>
  static handle cast(Func&& f, return_value_policy policy, handle /* parent */) {
    if (!f) return none().release();
    if (auto* plain = f.template target<function_type>()) {
      return cpp_function(*plain, policy).release();
    }
    return cpp_function(std::forward<Func>(f), policy).release();
  }

  PYBIND11_TYPE_CASTER(type, const_name("collections.abc.Callable[[") +
                                 concat(make_caster<Args>::name...) + const_name("], ") +
                                 make_caster<retval_type>::name + const_name("]"));
};

}  // namespace pybind11::detail
