#include "vantorel/core/cancel_token.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace vantorel::graph {

CancelToken::~CancelToken() = default;

void CancelToken::cancel() {
  if (cancelled_.exchange(true, std::memory_order_seq_cst)) return;

  // An entry for the token itself is its keep-alive: the posted emission touches signal_ after
  // this call returns.
  std::shared_ptr<CancelToken> keep_alive;
  {
    std::lock_guard lock(children_mutex_);
    for (const auto& entry : children_) {
      auto strong = entry.lock();
      if (strong && strong.get() == this) {
        keep_alive = std::move(strong);
        break;
      }
    }
  }
  if (!keep_alive) keep_alive = weak_from_this().lock();

  {
    std::lock_guard lock(handler_mutex_);
    if (executor_) {
      asio::post(executor_, [self = this, hold = std::move(keep_alive)]() mutable {
        self->signal_.emit(asio::cancellation_type::all);
        hold.reset();
      });
    }
  }

  // Wakes blocked waits on this thread; runs before the children so a caller that polls a
  // child sees its parent's callbacks done.
  stop_source_.request_stop();

  std::vector<std::shared_ptr<CancelToken>> live;
  {
    std::lock_guard lock(children_mutex_);
    live.reserve(children_.size());
    for (const auto& entry : children_) {
      auto strong = entry.lock();
      if (strong && strong.get() != this) live.push_back(std::move(strong));
    }
  }
  for (auto& child : live) child->cancel();
}

void CancelToken::bind_executor(asio::any_io_executor executor) {
  {
    std::lock_guard lock(handler_mutex_);
    executor_ = std::move(executor);
  }
  // A shared token keeps itself alive through its own child entry until the emission has run.
  auto self = weak_from_this();
  if (self.expired()) return;
  std::lock_guard lock(children_mutex_);
  const bool present = std::any_of(children_.begin(), children_.end(), [this](const auto& entry) {
    auto strong = entry.lock();
    return strong && strong.get() == this;
  });
  if (!present) children_.push_back(std::move(self));
}

void CancelToken::unbind_executor() {
  std::lock_guard lock(handler_mutex_);
  executor_ = asio::any_io_executor();
}

std::shared_ptr<CancelToken> CancelToken::make_child() {
  auto child = std::make_shared<CancelToken>();
  add_child(child);
  return child;
}

void CancelToken::add_child(const std::shared_ptr<CancelToken>& child) {
  if (!child) return;
  {
    std::lock_guard lock(children_mutex_);
    std::erase_if(children_, [](const auto& entry) { return entry.expired(); });
    children_.push_back(child);
  }
  // Checked after registering: a concurrent first cancel() either sees the entry or has set
  // the flag before this load, so the child is never missed.
  if (is_cancelled()) child->cancel();
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) {
  return Registration(std::make_unique<std::stop_callback<std::function<void()>>>(
      stop_source_.get_token(), std::move(callback)));
}

}  // namespace vantorel::graph
