#pragma once

#include <exception>
#include <string>

namespace vantorel {

// The message of the exception `error` holds, or "unknown error" for one not derived from
// std::exception. For events, receipts and logs that carry a failure as text.
std::string exception_text(const std::exception_ptr& error);

}  // namespace vantorel
