#pragma once
// GCC 12 reports -Wmismatched-new-delete for asio coroutine frames when it inlines one
// coroutine's ramp into another; asio's frame operator new and delete do match. Include this
// first in a source file whose coroutines call each other.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
