#include "curl_multi_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <optional>
#include <utility>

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
  bool added = false;        // to the multi handle
  std::uint64_t lookup = 0;  // its ticket with the lookups while its host is looked up
  std::optional<asio::steady_timer> lookup_deadline;
  std::uint64_t rest = 0;    // its ticket for the whole answer, while a family is still asked
  std::optional<CURLcode> parked;  // its connect failed before sending: it waits for the rest
  std::shared_ptr<CurlLookups> lookups;
  std::function<void()> unregister;

  ~Job() {
    if (rest && lookups) lookups->leave_rest(rest);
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

CurlMultiLoop::CurlMultiLoop(asio::io_context& io, std::size_t max_concurrent_requests,
                             std::shared_ptr<CurlLookups> lookups)
    : io_(io), lookups_(std::move(lookups)), timer_(io), slots_(io, max_concurrent_requests) {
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
  job.transfer = std::make_unique<CurlTransfer>(job.easy, job.request, job.sink, sockets_);
  curl_easy_setopt(job.easy, CURLOPT_PRIVATE, &job);
  // A connection keeps the close function of the transfer that opened it and may outlive that
  // transfer: it closes through the loop, which outlives the multi handle and so every connection.
  curl_easy_setopt(job.easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(job.easy, CURLOPT_CLOSESOCKETDATA, this);
  if (std::optional<std::string> host = CurlLookups::host_to_find(job.request)) {
    look_up(job, std::move(*host));
    return;
  }
  send(job);
}

void CurlMultiLoop::look_up(Job& job, std::string host) {
  const std::uint64_t id = job.id;
  job.lookup = lookups_->find(host, [weak = weak_from_this(), id, host](std::exception_ptr error,
                                                                        CurlLookups::Addresses found) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    auto it = self->jobs_.find(id);
    if (it == self->jobs_.end() || !it->second->lookup) return;
    Job& looked_up = *it->second;
    looked_up.lookup = 0;
    looked_up.lookup_deadline.reset();
    if (error) {
      std::string why = "the lookup failed";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        why = e.what();
      }
      self->give_slot_back();
      self->complete(id, std::make_exception_ptr(HttpError("request to " + redact_url(looked_up.request.url) +
                                                            " failed: " + why)),
                     {});
      return;
    }
    looked_up.transfer->use_addresses(host, found);
    self->send(looked_up);
    if (auto again = self->jobs_.find(id); again != self->jobs_.end()) self->follow_rest(*again->second, host, found.size());
  });
  if (!job.deadline) return;
  job.lookup_deadline.emplace(io_, *job.deadline);
  job.lookup_deadline->async_wait([weak = weak_from_this(), id, host](asio::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    auto it = self->jobs_.find(id);
    if (it == self->jobs_.end() || !it->second->lookup) return;
    self->lookups_->leave(std::exchange(it->second->lookup, 0));
    self->give_slot_back();
    self->complete(id, std::make_exception_ptr(HttpError(lookup_timed_out(it->second->request, host))), {});
  });
}

// A family still unanswered joins while nothing was sent: the transfer starts over with every
// address (libcurl cannot add one to a connect under way), or, parked after its connect failed,
// goes again with them.
void CurlMultiLoop::follow_rest(Job& job, const std::string& host, std::size_t used) {
  job.lookups = lookups_;
  job.rest = lookups_->rest(host, [weak = weak_from_this(), id = job.id, host, used](CurlLookups::Addresses whole) {
    if (auto self = weak.lock(); self && !self->closed_) self->whole_answer(id, host, used, std::move(whole));
  });
}

void CurlMultiLoop::whole_answer(std::uint64_t id, const std::string& host, std::size_t used,
                                 CurlLookups::Addresses whole) {
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !it->second->rest) return;
  Job& job = *it->second;
  job.rest = 0;
  const bool more = whole.size() > used;
  if (job.parked) {
    const CURLcode code = *std::exchange(job.parked, std::nullopt);
    job.lookup_deadline.reset();
    if (!more) {
      std::exception_ptr error;
      try {
        job.transfer->outcome(code);
      } catch (...) {
        error = std::current_exception();
      }
      complete(id, error ? error : std::make_exception_ptr(HttpError("request to " + redact_url(job.request.url) + " failed")),
               {});
      give_slot_back();
      return;
    }
    job.transfer->use_addresses(host, whole);
    send(job);
    return;
  }
  if (!more || !job.added || job.transfer->sent()) return;
  curl_multi_remove_handle(multi_, job.easy);
  job.added = false;
  --transfers_;
  job.transfer->use_addresses(host, whole);
  send(job);
}

// After the transfer's connect failed with nothing sent, while a family is still asked: the job
// waits for it, within its deadline.
bool CurlMultiLoop::park(Job& job, CURLcode code) {
  if (!job.rest || job.transfer->sent() || code != CURLE_COULDNT_CONNECT) return false;
  take_out(job);
  job.parked = code;
  if (job.deadline) {
    job.lookup_deadline.emplace(io_, *job.deadline);
    job.lookup_deadline->async_wait([weak = weak_from_this(), id = job.id](asio::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      auto it = self->jobs_.find(id);
      if (it == self->jobs_.end() || !it->second->parked) return;
      const HttpRequest& request = it->second->request;
      self->complete(id, std::make_exception_ptr(HttpError(
                             "request to " + redact_url(request.url) + " timed out after " +
                             std::to_string(request.timeout_seconds) +
                             " s (timeout_seconds) while connecting: no address of its host answered")),
                     {});
      self->give_slot_back();
    });
  }
  return true;
}

void CurlMultiLoop::send(Job& job) {
  limit_time(job);
  if (curl_multi_add_handle(multi_, job.easy) != CURLM_OK) {
    give_slot_back();
    complete(job.id, std::make_exception_ptr(HttpError("request to " + redact_url(job.request.url) +
                                                       " failed: could not start the transfer")),
             {});
    return;
  }
  job.added = true;
  ++transfers_;
  size_connection_cache();
}

void CurlMultiLoop::limit_time(Job& job) {
  if (job.deadline) {
    job.transfer->limit_time(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*job.deadline - Clock::now()).count()));
  }
}

void CurlMultiLoop::cancel(std::uint64_t id) {
  auto it = jobs_.find(id);
  if (closed_ || it == jobs_.end()) return;
  Job& job = *it->second;
  if (!job.request.cancelled || !job.request.cancelled()) return;
  if (job.lookup) {
    lookups_->leave(std::exchange(job.lookup, 0));
    give_slot_back();
  } else if (job.easy) {
    // Removing a transfer midway closes its connection: the server sees the abort at once.
    take_out(job);
    give_slot_back();
  } else {
    slots_.withdraw(job.ticket);
  }
  complete(id, std::make_exception_ptr(RequestCancelled("request to " + redact_url(job.request.url) + " cancelled")),
           {});
}

void CurlMultiLoop::give_slot_back() { slots_.give_back(); }

void CurlMultiLoop::take_out(Job& job) {
  if (!job.added) return;
  curl_multi_remove_handle(multi_, job.easy);
  job.added = false;
  --transfers_;
  size_connection_cache();
}

// libcurl's cache counts the connections in use too, and is trimmed to its size when a transfer
// ends and gives its connection back, before that transfer leaves the multi handle: sized for
// the connections the other transfers hold and kMaxIdleConnectionsPerServer idle ones besides
// (a client's requests mostly go to one server). After a burst the rest close as their requests
// end, rather than staying open until they age out.
void CurlMultiLoop::size_connection_cache() {
  const std::size_t others = transfers_ > 0 ? transfers_ - 1 : 0;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(others + kMaxIdleConnectionsPerServer));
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
    if (job->transfer->start_over_fresh()) {
      // Nothing was sent: the request goes on a connection of its own.
      curl_multi_remove_handle(multi_, easy);
      limit_time(*job);
      if (curl_multi_add_handle(multi_, easy) == CURLM_OK) continue;
    }
    if (park(*job, code)) continue;
    std::exception_ptr error;
    HttpResponse response;
    try {
      response = job->transfer->outcome(code);
    } catch (...) {
      error = std::current_exception();
    }
    take_out(*job);
    const std::uint64_t id = job->id;
    complete(id, std::move(error), std::move(response));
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
  static_cast<CurlMultiLoop*>(self)->sockets_.closed(fd);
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
