/*
 * Tests holds<T>, which reports whether an exception_ptr holds a T or a class derived from it and,
 * on a match, can pass the held exception to a callback. It also tests exception_text, which gives
 * the held message or the text "unknown error".
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "vantorel/core/exception_text.hpp"
#include "vantorel/core/holds.hpp"

namespace vantorel {
namespace {

TEST(Holds, MatchesTheTypeAndItsBasesOnly) {
  const auto range = std::make_exception_ptr(std::out_of_range("past the end"));
  EXPECT_TRUE(holds<std::out_of_range>(range));
  EXPECT_TRUE(holds<std::logic_error>(range));
  EXPECT_TRUE(holds<std::exception>(range));
  EXPECT_FALSE(holds<std::runtime_error>(range));
  // A thrown int has no class type, and an empty pointer holds nothing, so neither matches even
  // std::exception.
  EXPECT_FALSE(holds<std::exception>(std::make_exception_ptr(42)));
  EXPECT_FALSE(holds<std::exception>(std::exception_ptr()));
}

TEST(Holds, ShowsTheHeldExceptionOnlyWhenItMatches) {
  std::string seen;
  auto note = [&](const std::exception& e) { seen = e.what(); };
  // On a mismatch the callback is never called, so seen stays empty.
  EXPECT_FALSE(holds<std::exception>(std::make_exception_ptr(42), note));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(holds<std::exception>(std::make_exception_ptr(std::runtime_error("boom")), note));
  EXPECT_EQ(seen, "boom");
  // What the callback throws is the caller's, not swallowed as a mismatch.
  EXPECT_THROW(holds<std::exception>(std::make_exception_ptr(std::runtime_error("x")),
                                     [](const std::exception&) { throw std::logic_error("mine"); }),
               std::logic_error);
}

TEST(Holds, ExceptionTextNamesAnEmptyOrForeignErrorUnknown) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  // An int carries no what() and an empty pointer carries nothing, so both give the same fixed
  // text.
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(exception_text(std::exception_ptr()), "unknown error");
}

}  // namespace
}  // namespace vantorel
