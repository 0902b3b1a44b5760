#pragma once
// Raising Python errors from engine messages, which may hold bytes that are not UTF-8 (a path, a
// server's reply, a stored record). Callers hold the GIL.

#include <pybind11/pybind11.h>

namespace vantorel::pybind {

// Sets `type` as the current Python error with `text` decoded as UTF-8, each invalid byte
// replaced by U+FFFD, where PyErr_SetString would raise an empty exception instead.
void set_python_error(PyObject* type, const char* text);

// Registers the translator that gives engine exceptions with such messages their text. Call it
// before registering any other translator: it is then tried last, after every more specific one.
void register_undecodable_message_translator();

}  // namespace vantorel::pybind
