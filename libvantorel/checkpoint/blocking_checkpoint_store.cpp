#include "vantorel/checkpoint/blocking_checkpoint_store.hpp"

#include <type_traits>
#include <utility>

#include <asio/this_coro.hpp>

#include "vantorel/core/pool_call.hpp"
#include "vantorel/core/run_to_completion.hpp"

namespace vantorel::graph {

namespace {

// Runs `fn` on `pool` and awaits it (vantorel/core/pool_call.hpp), resuming on the awaiting
// coroutine's executor. Inside a blocking call `fn` runs in place: the caller's thread waits
// anyway, and the hand-off there and back would cost two thread wake-ups. On the pool the
// caller's run stays current, so the store's waits end with the run, and a call still queued
// behind another run's is given up at this run's stop.
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  if (is_blocking_call(co_await asio::this_coro::executor)) co_return fn();
  // Named before the co_await: GCC 12 can destroy a co_await expression's temporaries twice.
  auto call = call_on_pool(pool.get_executor(), std::move(fn));
  co_return co_await std::move(call);
}

}  // namespace

asio::awaitable<void> BlockingCheckpointStore::save_async(const Checkpoint& checkpoint) {
  co_await run_blocking(io_pool(), [&] { save(checkpoint); });
}
asio::awaitable<std::optional<Checkpoint>> BlockingCheckpointStore::load_latest_async(
    const std::string& thread_id) {
  co_return co_await run_blocking(io_pool(), [&] { return load_latest(thread_id); });
}
asio::awaitable<std::optional<Checkpoint>> BlockingCheckpointStore::load_by_id_async(
    const std::string& checkpoint_id) {
  co_return co_await run_blocking(io_pool(), [&] { return load_by_id(checkpoint_id); });
}
asio::awaitable<std::vector<Checkpoint>> BlockingCheckpointStore::list_async(
    const std::string& thread_id, int limit) {
  co_return co_await run_blocking(io_pool(), [&] { return list(thread_id, limit); });
}
asio::awaitable<void> BlockingCheckpointStore::delete_thread_async(const std::string& thread_id) {
  co_await run_blocking(io_pool(), [&] { delete_thread(thread_id); });
}
asio::awaitable<void> BlockingCheckpointStore::put_writes_async(const std::string& thread_id,
                                                                const std::string& checkpoint_id,
                                                                const PendingWrite& write) {
  co_await run_blocking(io_pool(), [&] { put_writes(thread_id, checkpoint_id, write); });
}
asio::awaitable<std::vector<PendingWrite>> BlockingCheckpointStore::get_writes_async(
    const std::string& thread_id, const std::string& checkpoint_id) {
  co_return co_await run_blocking(io_pool(),
                                  [&] { return get_writes(thread_id, checkpoint_id); });
}
asio::awaitable<void> BlockingCheckpointStore::clear_writes_async(
    const std::string& thread_id, const std::string& checkpoint_id) {
  co_await run_blocking(io_pool(), [&] { clear_writes(thread_id, checkpoint_id); });
}
asio::awaitable<void> BlockingCheckpointStore::save_with_writes_async(
    const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes) {
  co_await run_blocking(io_pool(), [&] { save_with_writes(checkpoint, writes); });
}

asio::awaitable<std::string> BlockingCheckpointStore::latest_id_async(
    const std::string& thread_id) {
  co_return co_await run_blocking(io_pool(), [&] { return latest_id(thread_id); });
}
asio::awaitable<void> BlockingCheckpointStore::save_if_latest_async(
    const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
    const std::string& expected_latest) {
  co_await run_blocking(io_pool(), [&] { save_if_latest(checkpoint, writes, expected_latest); });
}
asio::awaitable<std::unique_ptr<ProcessClaim>> BlockingCheckpointStore::claim_across_processes_async(
    const std::string& thread_id) {
  co_return co_await run_blocking(io_pool(), [&] { return claim_across_processes(thread_id); });
}

}  // namespace vantorel::graph
