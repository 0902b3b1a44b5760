/*
 * Turns a captured exception into text: its what() when holds finds a std::exception, otherwise a
 * fixed fallback message.
 */
#include "vantorel/core/exception_text.hpp"

#include "vantorel/core/holds.hpp"

namespace vantorel {

std::string exception_text(const std::exception_ptr& error) {
  std::string text = "unknown error";
  holds<std::exception>(error, [&](const std::exception& e) { text = e.what(); });
  return text;
}

}  // namespace vantorel
