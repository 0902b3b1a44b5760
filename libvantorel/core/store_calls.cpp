#include "vantorel/core/store_calls.hpp"

namespace vantorel {

StoreCalls::~StoreCalls() {
  // Joining without stopping first lets every call already handed to the pool finish.
  if (asio::thread_pool* pool = pool_.here()) pool->join();
}

}  // namespace vantorel
