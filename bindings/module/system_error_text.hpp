#pragma once
// Text of a std::system_error as Python sees it. Free of Python so that it can be tested alone.

#include <string>
#include <system_error>

namespace vantorel::pybind {

// Copies printable ASCII (0x20..0x7E) and writes every other byte as \xNN (lower-case hex), up
// to the first NUL. A null pointer gives the empty string.
std::string escape_nonprintable(const char* text);

// "system error [category=<name>, code=<value>]: <message>", name and message escaped.
std::string system_error_text(const std::system_error& error);

}  // namespace vantorel::pybind
