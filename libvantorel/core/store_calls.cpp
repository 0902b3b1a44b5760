#include "vantorel/core/store_calls.hpp"

namespace vantorel {

StoreCalls::~StoreCalls() {
  // Joining without stopping first lets every call already handed to the pool finish.
  if (pool_) pool_->join();
}

asio::thread_pool& StoreCalls::pool() {
  // One thread: the stores serialise their own work (a connection's mutex, the GIL), so more
  // threads would only wait on one another.
  std::call_once(started_, [this] { pool_.emplace(1); });
  return *pool_;
}

}  // namespace vantorel
