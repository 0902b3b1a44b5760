#include "engine/hold_py.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <new>
#include <thread>

// Allocation failures on demand: the n-th operator new from now on this thread throws.
namespace {
thread_local int fail_countdown = 0;
}  // namespace

// Not inlined, so that the compiler does not pair a new expression with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (fail_countdown > 0 && --fail_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace py = pybind11;
using vantorel::pybind::hold_py;

TEST(HoldPy, DropsTheReferenceOnceWhenTheLastShareGoes) {
  py::scoped_interpreter python;
  py::list value;
  const auto before = value.ref_count();
  auto held = hold_py(value);
  EXPECT_EQ(value.ref_count(), before + 1);
  auto second = held;
  held.reset();
  EXPECT_EQ(value.ref_count(), before + 1);
  second.reset();
  EXPECT_EQ(value.ref_count(), before);
}

TEST(HoldPy, ALastShareLetGoOfWithoutTheGilWaitsForAThreadThatHoldsIt) {
  py::scoped_interpreter python;
  py::list value;
  const auto before = value.ref_count();
  auto held = hold_py(value);
  {
    py::gil_scoped_release released;
    // The thread never takes the GIL: at exit the interpreter would end it there.
    std::thread([share = std::move(held)]() mutable { share.reset(); }).join();
  }
  EXPECT_EQ(value.ref_count(), before + 1);
  vantorel::pybind::drop_handed_over();
  EXPECT_EQ(value.ref_count(), before);
}

TEST(HoldPy, AFailedShareDropsTheReferenceOnceAndPropagates) {
  py::scoped_interpreter python;
  py::list value;
  const auto before = value.ref_count();
  py::object handed = value;
  fail_countdown = 2;  // the box is the first allocation, the shared count the second
  EXPECT_THROW(static_cast<void>(hold_py(std::move(handed))), std::bad_alloc);
  fail_countdown = 0;
  EXPECT_EQ(value.ref_count(), before);
}

}  // namespace
