/*
 * Checks that system_error_text writes the category, the signed code and the message in a fixed
 * format, and that escape_nonprintable hex-escapes every byte outside printable ASCII and returns
 * an empty string for null.
 */
#include "module/system_error_text.hpp"

#include <gtest/gtest.h>

#include <system_error>

using vantorel::pybind::escape_nonprintable;
using vantorel::pybind::system_error_text;

TEST(SystemErrorText, GenericCategory) {
  const std::system_error error(std::error_code(2, std::generic_category()), "open");
  EXPECT_EQ(system_error_text(error),
            "system error [category=generic, code=2]: open: No such file or directory");
}

TEST(SystemErrorText, NegativeCodeKeepsItsSign) {
  const std::system_error error(std::error_code(-1, std::generic_category()), "x");
  EXPECT_NE(system_error_text(error).find("code=-1]"), std::string::npos);
}

TEST(SystemErrorText, EscapesEveryByteOutsidePrintableAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The embedded \0 ends the C string, so only "stop" reaches the function. Space and tilde are
  // the two ends of the printable range and pass through unchanged.
  const Case cases[] = {
      {"a\tb", "a\\x09b"},
      {"caf\xC3\xA9", "caf\\xc3\\xa9"},
      {"del\x7F", "del\\x7f"},
      {"stop\0hidden", "stop"},
      {" ~", " ~"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_nonprintable(c.in), c.out) << c.in;
  EXPECT_EQ(escape_nonprintable(nullptr), "");
}
