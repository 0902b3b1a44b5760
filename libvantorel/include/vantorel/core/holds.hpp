#pragma once

#include <exception>

namespace vantorel {

// Whether `error` holds an exception of type E (or of a type derived from it); false for an
// empty pointer. `seen` is called with the exception while it is caught, for a caller that
// needs more of it than its type; whatever `seen` throws propagates.
template <class E, class Seen>
bool holds(const std::exception_ptr& error, Seen&& seen) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E& held) {
    seen(held);
    return true;
  } catch (...) {
    return false;
  }
}

template <class E>
bool holds(const std::exception_ptr& error) {
  return holds<E>(error, [](const E&) {});
}

}  // namespace vantorel
