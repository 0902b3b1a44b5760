#pragma once
// The one conversion path between Python objects and vantorel::json. Both directions are deep:
// the result never aliases the argument. Callers hold the GIL; neither function releases it.

#include <pybind11/pybind11.h>

#include "vantorel/core/json.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

// Values that nest lists and dicts more than vantorel::kMaxJsonDepth levels deep raise
// RecursionError instead of exhausting the native stack (a list that contains itself ends here
// too): the engine's own readers refuse such text, so nothing deeper is accepted. Values going
// the other way may sit inside records of the engine's making, a few levels deeper.
inline constexpr int kMaxJsonDepth = vantorel::kMaxJsonDepth;
inline constexpr int kMaxJsonDepthToPython = vantorel::kMaxJsonDepth + kStoredJsonHeadroom;

// None, bool, int (int64, or the nearest double outside that range), float, str, dict (keys made
// text with str()), list and tuple convert structurally; anything else becomes str(obj).
vantorel::json python_to_json(py::handle obj);

// New Python objects: integers keep their exact signed or unsigned value, strings decode as
// strict UTF-8 (UnicodeDecodeError otherwise).
py::object json_to_python(const vantorel::json& value);

}  // namespace vantorel::pybind
