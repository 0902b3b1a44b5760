#include "vantorel/core/run_to_completion.hpp"

namespace vantorel {

namespace {

// Marks an io_context as a blocking call's. Execution contexts are not polymorphic, so the mark
// is a service; its id lives here, once, so that every library sees the same mark.
class BlockingCallMark : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingCallMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

asio::execution_context::id BlockingCallMark::id;

}  // namespace

BlockingCallContext::BlockingCallContext() { asio::make_service<BlockingCallMark>(*this); }

bool is_blocking_call(const asio::any_io_executor& executor) {
  return asio::has_service<BlockingCallMark>(asio::query(executor, asio::execution::context));
}

}  // namespace vantorel
