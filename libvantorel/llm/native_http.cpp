#include "native_http.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "idle_connections.hpp"
#include "native_session.hpp"
#include "native_websocket.hpp"
#include "process_loop.hpp"
#include "request_slots.hpp"

namespace vantorel::llm {

using native::exchange;
using native::http_form;
using native::parse_target;
using native::Session;
using native::Target;
using native::websocket_exchange;

namespace {

// One request's run on a loop: the deadline and the reason it was cut short, if it was.
struct Drive {
  enum Abort { kNone, kTimeout, kCancel, kAbandon };
  explicit Drive(asio::io_context& io) : deadline(io) {}
  asio::steady_timer deadline;
  Session* session = nullptr;  // while the work runs
  int abort = kNone;

  // Closing the session makes its pending step (lookup, connect, handshake, read or write) fail
  // at once, and keeps it from taking the next.
  void stop(int why) {
    if (!session || abort != kNone) return;
    abort = why;
    session->close();
  }
};

using Clock = std::chrono::steady_clock;

std::string abandoned(const HttpRequest& request) {
  return "request to " + redact_url(request.url) + " abandoned: its provider was closed while it was in flight";
}

// What the request ended with, as perform() reports it: null, or its error.
std::exception_ptr drive_outcome(const HttpRequest& request, int abort, std::exception_ptr error) {
  const std::string where = redact_url(request.url);
  if (abort == Drive::kCancel || (error && request.cancelled && request.cancelled())) {
    return std::make_exception_ptr(RequestCancelled("request to " + where + " cancelled"));
  }
  if (abort == Drive::kAbandon) return std::make_exception_ptr(HttpError(abandoned(request)));
  if (abort == Drive::kTimeout) {
    return std::make_exception_ptr(HttpError("request to " + where + " timed out after " +
                                             std::to_string(request.timeout_seconds) + " s (timeout_seconds)"));
  }
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return std::make_exception_ptr(HttpError("request to " + where + " failed: " + e.what()));
  } catch (...) {
    return std::current_exception();
  }
}

// Runs `work` on `io`, closing the session when `deadline` passes. `on_end` gets the outcome.
// `request` and `session` must outlive the run.
std::shared_ptr<Drive> start_drive(asio::io_context& io, const HttpRequest& request, Session& session,
                                   std::optional<Clock::time_point> deadline, asio::awaitable<void> work,
                                   std::function<void(std::exception_ptr)> on_end) {
  auto drive = std::make_shared<Drive>(io);
  drive->session = &session;
  if (deadline && *deadline <= Clock::now()) {
    drive->stop(Drive::kTimeout);  // never sent: it ends at once with its timeout
  } else if (deadline) {
    drive->deadline.expires_at(*deadline);
    drive->deadline.async_wait([drive](asio::error_code ec) {
      if (!ec) drive->stop(Drive::kTimeout);
    });
  }
  asio::co_spawn(io, std::move(work), [drive, &request, on_end = std::move(on_end)](std::exception_ptr e) {
    drive->deadline.cancel();
    drive->session = nullptr;
    on_end(drive_outcome(request, drive->abort, e));
  });
  return drive;
}

std::optional<Clock::time_point> deadline_of(const HttpRequest& request) {
  if (request.timeout_seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::seconds(request.timeout_seconds);
}

// Runs `work` on a private io_context on this thread, closing the session when the deadline
// passes or the request is cancelled.
void drive(const HttpRequest& request, Session& session, asio::io_context& io, asio::awaitable<void> work) {
  if (request.cancelled && request.cancelled()) throw RequestCancelled("request to " + redact_url(request.url) + " cancelled");
  std::exception_ptr outcome;
  auto run = start_drive(io, request, session, deadline_of(request), std::move(work),
                         [&](std::exception_ptr e) { outcome = std::move(e); });
  std::function<void()> unregister;
  if (request.on_wake) {
    unregister = request.on_wake([&io, &request, weak = std::weak_ptr<Drive>(run)] {
      asio::post(io, [&request, weak] {
        auto drive = weak.lock();
        if (drive && request.cancelled && request.cancelled()) drive->stop(Drive::kCancel);
      });
    });
  }
  io.run();
  if (unregister) unregister();
  if (outcome) std::rethrow_exception(outcome);
}

// A connection kept for the next request, with the event loop it is bound to when it has one of
// its own (blocking requests run each on the calling thread's loop).
struct KeptSession {
  KeptSession() = default;
  KeptSession(std::unique_ptr<asio::io_context> io, std::unique_ptr<Session> session)
      : io(std::move(io)), session(std::move(session)) {}
  KeptSession(KeptSession&&) noexcept = default;
  // The session this one held goes before its io_context does (a kept connection dropped from
  // the middle of the idle ones is overwritten by the next).
  KeptSession& operator=(KeptSession&& other) noexcept {
    session.reset();
    io = std::move(other.io);
    session = std::move(other.session);
    return *this;
  }

  std::unique_ptr<asio::io_context> io;  // null on the client's event loop
  std::unique_ptr<Session> session;      // before `io` goes
  bool alive() { return session->alive(); }
};

}  // namespace

// The client in one process: its asynchronous requests, each a coroutine on the shared loop, and
// the connections its requests left open. Everything but `parked` is touched on the loop only.
// Owned by the client and shared with what runs on the loop for it, so it outlives its requests.
struct NativeClient::Loop : std::enable_shared_from_this<NativeClient::Loop> {
  struct Job {
    std::uint64_t id = 0;
    std::uint64_t ticket = 0;
    bool keep_alive = false;  // an HTTP request, whose connection may serve the next
    HttpRequest request;
    std::string url;  // as reached: ws:// and wss:// in their http form
    std::function<asio::awaitable<void>(Job&)> work;
    HttpClient::BodySink sink;
    MessageSink on_message;
    WebSocketLimits limits;
    HttpResponse response;
    std::optional<Clock::time_point> deadline;
    std::unique_ptr<Session> session;
    std::shared_ptr<Drive> drive;
    HttpClient::Completion done;
    std::function<void()> unregister;

    ~Job() {
      if (unregister) unregister();
      // Only when the loop went away with the request unanswered.
      if (done) {
        done(std::make_exception_ptr(HttpError("request to " + redact_url(request.url) +
                                               " abandoned: its provider was closed while it was in flight")),
             {});
      }
    }
  };

  Loop(asio::io_context& io, std::size_t limit, Clock::duration max_idle_age)
      : io(io), slots(io, limit), idle(kMaxIdleConnectionsPerServer, max_idle_age), parked(kMaxIdleConnectionsPerServer, max_idle_age), sweeper(io) {}

  void start(std::unique_ptr<Job> job) {
    job->deadline = deadline_of(job->request);
    asio::post(io, [self = shared_from_this(), job = std::move(job)]() mutable { self->admit(std::move(job)); });
  }

  // The client is gone: its requests end with an error, its connections close.
  void shut_down() {
    {
      std::lock_guard lock(parked_mutex);
      parked.clear();
    }
    asio::post(io, [self = shared_from_this()] { self->close_all(); });
  }

  void close_all() {
    closed = true;
    sweeper.cancel();
    idle.clear();
    std::vector<std::uint64_t> ids;
    for (const auto& [id, job] : jobs) ids.push_back(id);
    for (const std::uint64_t id : ids) {
      auto it = jobs.find(id);
      if (it == jobs.end()) continue;
      Job& job = *it->second;
      if (job.drive) {
        job.drive->stop(Drive::kAbandon);  // its run ends with the error
      } else {
        slots.withdraw(job.ticket);
        complete(id, std::make_exception_ptr(HttpError(abandoned(job.request))));
      }
    }
  }

  // Keeps a timer set for when the oldest kept connection comes of age, so idle connections
  // close on time whether or not another request comes.
  void sweep_later() {
    if (closed || sweeping) return;
    std::optional<Clock::time_point> next = idle.next_expiry();
    {
      std::lock_guard lock(parked_mutex);
      const std::optional<Clock::time_point> blocking = parked.next_expiry();
      if (blocking && (!next || *blocking < *next)) next = blocking;
    }
    if (!next) return;
    sweeping = true;
    sweeper.expires_at(*next);
    sweeper.async_wait([self = shared_from_this()](asio::error_code ec) {
      self->sweeping = false;
      if (ec || self->closed) return;
      self->idle.drop_aged();
      {
        std::lock_guard lock(self->parked_mutex);
        self->parked.drop_aged();
      }
      self->sweep_later();
    });
  }

  // From any thread, after a blocking request parked its connection.
  void sweep_later_from_afar() {
    asio::post(io, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->sweep_later();
    });
  }

  void admit(std::unique_ptr<Job> owned) {
    Job& job = *owned;
    job.id = next_id++;
    const std::uint64_t id = job.id;
    jobs.emplace(id, std::move(owned));
    if (closed) {
      complete(id, std::make_exception_ptr(HttpError(abandoned(job.request))));
      return;
    }
    try {
      check_url(job.url, job.request.allow_insecure_loopback);
    } catch (...) {
      complete(id, std::current_exception());
      return;
    }
    if (job.request.on_wake) {
      // Runs on the cancelling thread: only the loop touches the job.
      job.unregister = job.request.on_wake([loop = &io, weak = weak_from_this(), id] {
        asio::post(*loop, [weak, id] {
          if (auto self = weak.lock()) self->cancel(id);
        });
      });
    }
    if (job.request.cancelled && job.request.cancelled()) {
      cancel(id);
      return;
    }
    const std::uint64_t ticket = slots.enter(
        job.deadline, [this, id] { begin(*jobs.at(id)); },
        [this, id] {
          const HttpRequest& late = jobs.at(id)->request;
          complete(id, std::make_exception_ptr(HttpError(
                           "request to " + redact_url(late.url) + " timed out after " +
                           std::to_string(late.timeout_seconds) + " s (timeout_seconds): all " +
                           std::to_string(slots.limit()) + " max_concurrent_requests were in flight the whole time")));
        });
    // A request that could not start is gone already.
    if (auto it = jobs.find(id); it != jobs.end()) it->second->ticket = ticket;
  }

  void begin(Job& job) {
    const std::uint64_t id = job.id;
    try {
      Target target = parse_target(job.url);
      std::optional<KeptSession> kept;
      if (job.keep_alive) kept = idle.take(target.server());
      if (kept) {
        job.session = std::move(kept->session);
        job.session->set_target(std::move(target));
      } else {
        job.session = std::make_unique<Session>(io, std::move(target));
      }
    } catch (...) {
      complete(id, std::current_exception());
      slots.give_back();
      return;
    }
    job.drive = start_drive(io, job.request, *job.session, job.deadline, job.work(job),
                            [self = shared_from_this(), id](std::exception_ptr error) {
                              self->keep_connection(id, error);
                              self->complete(id, std::move(error));
                              self->slots.give_back();
                            });
  }

  void keep_connection(std::uint64_t id, const std::exception_ptr& error) {
    auto it = jobs.find(id);
    if (closed || error || it == jobs.end() || !it->second->keep_alive) return;
    std::unique_ptr<Session>& session = it->second->session;
    if (!session || !session->reusable) return;
    const std::string server = session->target().server();
    const auto server_timeout = session->server_idle_timeout;
    idle.put(server, KeptSession{nullptr, std::move(session)}, server_timeout);
    sweep_later();
  }

  void cancel(std::uint64_t id) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    Job& job = *it->second;
    if (!job.request.cancelled || !job.request.cancelled()) return;
    if (job.drive) {
      job.drive->stop(Drive::kCancel);  // the run ends with RequestCancelled
      return;
    }
    slots.withdraw(job.ticket);
    complete(id, std::make_exception_ptr(RequestCancelled("request to " + redact_url(job.request.url) + " cancelled")));
  }

  void complete(std::uint64_t id, std::exception_ptr error) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    jobs.erase(it);
    HttpClient::Completion done = std::move(job->done);
    HttpResponse response = error ? HttpResponse{} : std::move(job->response);
    job.reset();
    done(std::move(error), std::move(response));
  }

  asio::io_context& io;  // the shared loop: never destroyed
  RequestSlots slots;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs;
  std::uint64_t next_id = 1;
  IdleConnections<KeptSession> idle;  // the asynchronous requests'
  std::mutex parked_mutex;
  IdleConnections<KeptSession> parked;  // the blocking requests', each with its own io_context; guarded by parked_mutex
  asio::steady_timer sweeper;
  bool sweeping = false;
  bool closed = false;  // the client is gone
};

NativeClient::NativeClient(std::size_t max_concurrent_requests, std::chrono::steady_clock::duration max_idle_age)
    : max_concurrent_requests_(max_concurrent_requests), max_idle_age_(max_idle_age) {}

NativeClient::~NativeClient() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(net::fork_guard());
    if (loop_ && generation_ != net::fork_generation()) net::abandon(std::move(loop_));
    loop = std::move(loop_);
  }
  if (loop) loop->shut_down();
}

std::shared_ptr<NativeClient::Loop> NativeClient::loop() {
  std::lock_guard lock(net::fork_guard());
  if (loop_ && generation_ != net::fork_generation()) {
    // The parent's: bound to its loop, holding its connections. Left as it is.
    net::abandon(std::move(loop_));
  }
  if (!loop_) {
    loop_ = std::make_shared<Loop>(net::shared_loop(), max_concurrent_requests_, max_idle_age_);
    generation_ = net::fork_generation();
  }
  return loop_;
}

std::shared_ptr<NativeClient::Loop> NativeClient::loop_or_fail(const HttpClient::Completion& done) {
  try {
    return loop();
  } catch (...) {
    done(std::current_exception(), {});
    return nullptr;
  }
}

void NativeClient::perform_async(HttpRequest request, HttpClient::BodySink sink, HttpClient::Completion done) {
  const std::shared_ptr<Loop> state = loop_or_fail(done);
  if (!state) return;
  auto job = std::make_unique<Loop::Job>();
  job->url = request.url;
  job->request = std::move(request);
  job->sink = std::move(sink);
  job->done = std::move(done);
  job->keep_alive = true;
  job->work = [](Loop::Job& j) { return exchange(*j.session, j.request, j.response, j.sink); };
  state->start(std::move(job));
}

void NativeClient::websocket_async(HttpRequest request, WebSocketLimits limits, MessageSink on_message,
                                   HttpClient::Completion done) {
  const std::shared_ptr<Loop> state = loop_or_fail(done);
  if (!state) return;
  auto job = std::make_unique<Loop::Job>();
  job->url = http_form(request.url);
  job->request = std::move(request);
  job->limits = limits;
  job->on_message = std::move(on_message);
  job->done = std::move(done);
  job->work = [](Loop::Job& j) {
    return websocket_exchange(*j.session, j.request, j.url, j.limits, j.response, j.on_message);
  };
  state->start(std::move(job));
}

HttpResponse NativeClient::perform(const HttpRequest& request, const HttpClient::BodySink& sink) {
  check_url(request.url, request.allow_insecure_loopback);
  Target target = parse_target(request.url);
  const std::string server = target.server();
  const std::shared_ptr<Loop> state = loop();
  std::optional<KeptSession> kept;
  {
    std::lock_guard lock(state->parked_mutex);
    kept = state->parked.take(server);
  }
  if (kept) {
    kept->io->restart();
    kept->session->set_target(std::move(target));
  } else {
    kept.emplace();
    kept->io = std::make_unique<asio::io_context>(1);
    kept->session = std::make_unique<Session>(*kept->io, std::move(target));
  }
  HttpResponse response;
  drive(request, *kept->session, *kept->io, exchange(*kept->session, request, response, sink));
  if (kept->session->reusable) {
    {
      std::lock_guard lock(state->parked_mutex);
      const auto server_timeout = kept->session->server_idle_timeout;
      state->parked.put(server, std::move(*kept), server_timeout);
    }
    state->sweep_later_from_afar();
  }
  return response;
}

HttpResponse NativeClient::websocket(const HttpRequest& request, const WebSocketLimits& limits,
                                     const MessageSink& on_message) {
  const std::string url = http_form(request.url);
  check_url(url, request.allow_insecure_loopback);
  asio::io_context io;
  Session session(io, parse_target(url));
  HttpResponse response;
  drive(request, session, io, websocket_exchange(session, request, url, limits, response, on_message));
  return response;
}

}  // namespace vantorel::llm
