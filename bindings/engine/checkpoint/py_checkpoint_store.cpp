#include "engine/checkpoint/py_checkpoint_store.hpp"

#include <mutex>
#include <stdexcept>

#include "module/process_state.hpp"
#include "vantorel/core/per_process.hpp"

namespace vantorel::pybind {

// One thread per store: stores do not wait on one another, so a store whose call waits on a run
// of another engine's store finds that store's thread free.
struct PyCheckpointStore::Lane {
  explicit Lane(std::uint64_t generation) : generation(generation) {}
  asio::thread_pool pool{1};
  const std::uint64_t generation;  // the process's fork generation when built
};

PyCheckpointStore::~PyCheckpointStore() {
  Lane* lane = lane_.load();
  // A lane built before a fork is the parent's: its thread is not in this process.
  if (lane == nullptr || lane->generation != process_generation()) return;
  lane->pool.stop();
  // Let go of from a call on the lane itself, the thread cannot be joined: it is left to end.
  if (lane->pool.get_executor().running_in_this_thread()) return;
  if (PyGILState_Check() != 0) {
    ReleasedGil released;
    lane->pool.join();
  } else {
    lane->pool.join();
  }
  delete lane;
}

asio::thread_pool& PyCheckpointStore::io_pool() {
  ProcessState& state = process_state();
  const std::uint64_t generation = process_generation();
  Lane* lane = lane_.load(std::memory_order_acquire);
  if (lane != nullptr && lane->generation == generation) return lane->pool;
  std::lock_guard lock(*state.build_mutex);
  lane = lane_.load(std::memory_order_acquire);
  if (lane != nullptr && lane->generation == generation) return lane->pool;
  if (state.exiting.load()) {
    throw std::runtime_error("vantorel: the Python interpreter is exiting; the checkpoint store "
                             "takes no new work");
  }
  // An older lane is the parent's, left as it is.
  lane = new Lane(generation);
  lane_.store(lane, std::memory_order_release);
  return lane->pool;
}

}  // namespace vantorel::pybind
