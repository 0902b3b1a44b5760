#include "curl_multi_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <optional>

#include "curl_transfer.hpp"

namespace vantorel::llm {

struct CurlMultiLoop::Job {
  std::uint64_t id = 0;
  HttpRequest request;
  HttpClient::BodySink sink;
  HttpClient::Completion done;
  std::optional<Clock::time_point> deadline;
  std::uint64_t ticket = 0;  // its place with the slots
  CURL* easy = nullptr;
  std::unique_ptr<CurlTransfer> transfer;
  std::function<void()> unregister;

  ~Job() {
    if (unregister) unregister();
    transfer.reset();
    if (easy) curl_easy_cleanup(easy);
    // Only when the loop went away with the request unanswered.
    if (done) {
      done(std::make_exception_ptr(HttpError("request to " + redact_url(request.url) +
                                             " abandoned: its provider was closed while it was in flight")),
           {});
    }
  }
};

struct CurlMultiLoop::Watch {
  Watch(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;  // watches the socket; curl owns and closes it
  int want = 0;                               // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

CurlMultiLoop::CurlMultiLoop(asio::io_context& io, std::size_t max_concurrent_requests)
    : io_(io), timer_(io), slots_(io, max_concurrent_requests) {
  curl_global_setup();
  multi_ = curl_multi_init();
  if (!multi_) throw HttpError("could not create an HTTP handle (out of memory?)");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  size_connection_cache();
}

// Runs on the loop, or where the last share went (which, once shut_down() ran, is the loop too).
CurlMultiLoop::~CurlMultiLoop() { close_all(); }

void CurlMultiLoop::shut_down() {
  asio::post(io_, [self = shared_from_this()] { self->close_all(); });
}

void CurlMultiLoop::close_all() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, job] : jobs_) {
    if (job->easy) curl_multi_remove_handle(multi_, job->easy);
  }
  jobs_.clear();  // each job answers its caller with an error as it goes
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  timer_.cancel();
  for (auto& [fd, w] : watches_) {
    w->gone = true;
    w->descriptor.release();
  }
  watches_.clear();
}

void CurlMultiLoop::start(HttpRequest request, HttpClient::BodySink sink, HttpClient::Completion done) {
  auto job = std::make_unique<Job>();
  if (request.timeout_seconds > 0) job->deadline = Clock::now() + std::chrono::seconds(request.timeout_seconds);
  job->request = std::move(request);
  job->sink = std::move(sink);
  job->done = std::move(done);
  asio::post(io_, [self = shared_from_this(), job = std::move(job)]() mutable { self->admit(std::move(job)); });
}

void CurlMultiLoop::admit(std::unique_ptr<Job> owned) {
  if (closed_) return;  // the job answers its caller with an error as it goes
  Job& job = *owned;
  job.id = next_id_++;
  jobs_.emplace(job.id, std::move(owned));
  try {
    check_url(job.request.url, job.request.allow_insecure_loopback);
  } catch (...) {
    complete(job.id, std::current_exception(), {});
    return;
  }
  if (job.request.on_wake) {
    // Runs on the cancelling thread: only the loop touches the job.
    job.unregister = job.request.on_wake([loop = &io_, weak = weak_from_this(), id = job.id] {
      asio::post(*loop, [weak, id] {
        if (auto self = weak.lock()) self->cancel(id);
      });
    });
  }
  if (job.request.cancelled && job.request.cancelled()) {
    cancel(job.id);
    return;
  }
  const std::uint64_t id = job.id;
  const std::uint64_t ticket = slots_.enter(
      job.deadline, [this, id] { begin(*jobs_.at(id)); },
      [this, id] {
        const HttpRequest& late = jobs_.at(id)->request;
        complete(id,
                 std::make_exception_ptr(HttpError(
                     "request to " + redact_url(late.url) + " timed out after " +
                     std::to_string(late.timeout_seconds) + " s (timeout_seconds): all " +
                     std::to_string(slots_.limit()) + " max_concurrent_requests were in flight the whole time")),
                 {});
      });
  // A request that could not start is gone already.
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second->ticket = ticket;
}

void CurlMultiLoop::begin(Job& job) {
  if (job.deadline && *job.deadline <= Clock::now()) {
    // Its time ran out as it waited for the slot: it is never sent.
    give_slot_back();
    complete(job.id,
             std::make_exception_ptr(HttpError("request to " + redact_url(job.request.url) + " timed out after " +
                                               std::to_string(job.request.timeout_seconds) +
                                               " s (timeout_seconds) before it could be sent")),
             {});
    return;
  }
  job.easy = curl_easy_init();
  if (!job.easy) {
    give_slot_back();
    complete(job.id, std::make_exception_ptr(HttpError("could not create an HTTP handle (out of memory?)")), {});
    return;
  }
  job.transfer = std::make_unique<CurlTransfer>(job.easy, job.request, job.sink);
  if (job.deadline) {
    job.transfer->limit_time(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*job.deadline - Clock::now()).count()));
  }
  curl_easy_setopt(job.easy, CURLOPT_PRIVATE, &job);
  // A connection keeps the close function of the transfer that opened it and may outlive that
  // transfer: it closes through the loop, which outlives the multi handle and so every connection.
  curl_easy_setopt(job.easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(job.easy, CURLOPT_CLOSESOCKETDATA, this);
  size_connection_cache();
  if (curl_multi_add_handle(multi_, job.easy) != CURLM_OK) {
    give_slot_back();
    complete(job.id, std::make_exception_ptr(HttpError("request to " + redact_url(job.request.url) +
                                                       " failed: could not start the transfer")),
             {});
  }
}

void CurlMultiLoop::cancel(std::uint64_t id) {
  auto it = jobs_.find(id);
  if (closed_ || it == jobs_.end()) return;
  Job& job = *it->second;
  if (!job.request.cancelled || !job.request.cancelled()) return;
  if (job.easy) {
    // Removing a transfer midway closes its connection: the server sees the abort at once.
    curl_multi_remove_handle(multi_, job.easy);
    give_slot_back();
  } else {
    slots_.withdraw(job.ticket);
  }
  complete(id, std::make_exception_ptr(RequestCancelled("request to " + redact_url(job.request.url) + " cancelled")),
           {});
}

void CurlMultiLoop::give_slot_back() { slots_.give_back(); }

// libcurl's cache counts the connections in use too: it holds one for each request in flight,
// so that the next reuses it, and no more than kMaxIdleConnectionsPerServer idle ones besides
// (a client's requests mostly go to one server). After a burst the rest close as their requests
// end, rather than staying open until they age out.
void CurlMultiLoop::size_connection_cache() {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(jobs_.size() + kMaxIdleConnectionsPerServer));
}

void CurlMultiLoop::complete(std::uint64_t id, std::exception_ptr error, HttpResponse response) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  std::unique_ptr<Job> job = std::move(it->second);
  jobs_.erase(it);
  HttpClient::Completion done = std::move(job->done);
  job.reset();
  done(std::move(error), std::move(response));
}

void CurlMultiLoop::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  reap();
}

void CurlMultiLoop::reap() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    Job* job = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
    std::exception_ptr error;
    HttpResponse response;
    try {
      response = job->transfer->outcome(code);
    } catch (...) {
      error = std::current_exception();
    }
    curl_multi_remove_handle(multi_, easy);
    const std::uint64_t id = job->id;
    complete(id, std::move(error), std::move(response));
    size_connection_cache();
    give_slot_back();
  }
}

int CurlMultiLoop::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<CurlMultiLoop*>(self)->watch(fd, what);
  return 0;
}

void CurlMultiLoop::watch(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    // libcurl 7.88 may say so only after it closed the socket; on_close_socket let go of it then.
    forget(fd);
    return;
  }
  auto it = watches_.find(fd);
  if (it == watches_.end()) {
    it = watches_.emplace(fd, std::make_shared<Watch>(io_, fd)).first;
  }
  it->second->want = what;
  arm(it->second);
}

// Letting go takes the socket out of the loop's epoll set, which must happen while the number
// is still curl's socket: once closed it may name another.
void CurlMultiLoop::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->gone = true;
  it->second->descriptor.release();
  watches_.erase(it);
}

int CurlMultiLoop::on_close_socket(void* self, curl_socket_t fd) {
  static_cast<CurlMultiLoop*>(self)->forget(fd);
  return ::close(fd);
}

void CurlMultiLoop::arm(const std::shared_ptr<Watch>& w) {
  if ((w->want & CURL_POLL_IN) && !w->reading) wait_for(w, true);
  if ((w->want & CURL_POLL_OUT) && !w->writing) wait_for(w, false);
}

void CurlMultiLoop::wait_for(const std::shared_ptr<Watch>& w, bool read) {
  (read ? w->reading : w->writing) = true;
  auto ready = [this, w, read](asio::error_code ec) {
    (read ? w->reading : w->writing) = false;
    if (ec || w->gone) return;
    act(w->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (!w->gone) arm(w);
  };
  // The loop's watches fire on changes; a socket that is ready already (curl left data unread)
  // would not change again, so readiness is looked at first.
  pollfd probe{w->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
  if (::poll(&probe, 1, 0) > 0) {
    asio::post(io_, [ready = std::move(ready)]() mutable { ready({}); });
    return;
  }
  w->descriptor.async_wait(read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                           std::move(ready));
}

int CurlMultiLoop::on_timer(CURLM*, long ms, void* self) {
  static_cast<CurlMultiLoop*>(self)->set_timer(ms);
  return 0;
}

void CurlMultiLoop::set_timer(long ms) {
  if (ms < 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(ms));
  timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (!ec && self && !self->closed_) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

}  // namespace vantorel::llm
