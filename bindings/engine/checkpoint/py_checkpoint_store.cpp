#include "engine/checkpoint/py_checkpoint_store.hpp"

namespace vantorel::pybind {

// One thread for every store written in Python: the asynchronous runs call such stores one call
// at a time, as they did when those calls ran on the asynchronous runtime's thread. Never
// destroyed: at exit the thread may be inside Python, from where it would not come back for a
// join.
asio::thread_pool& PyCheckpointStore::io_pool() {
  static asio::thread_pool* const pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace vantorel::pybind
