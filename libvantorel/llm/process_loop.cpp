#include "process_loop.hpp"

#include <ares.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/core/per_process.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::llm::net {

namespace {

// How long exit waits for the loop's thread to finish the handler it is in.
constexpr std::chrono::seconds kExitWait{2};

// What one process (the one that loaded the library, or a fork child) runs.
struct Generation {
  Generation() {
    loop_thread = std::thread([this] {
      {
        auto work = asio::make_work_guard(io);
        io.run();
      }
      // The thread's own OpenSSL state (its random generator, for one) goes with it: nothing
      // frees it at exit, as OpenSSL's own cleanup is off.
      OPENSSL_thread_stop();
      std::lock_guard lock(mutex);
      looping = false;
      stopped.notify_all();
    });
  }

  asio::io_context io{1};
  std::mutex mutex;
  std::condition_variable stopped;
  bool looping = true;      // guarded by mutex
  std::thread loop_thread;  // never joined: exit waits on `stopped`, bounded

  std::mutex tls_mutex;
  std::map<std::string, std::unique_ptr<asio::ssl::context>> tls;  // by trust configuration; guarded by tls_mutex
};

struct Process {
  std::mutex guard;
  std::atomic<bool> exiting{false};
  std::unique_ptr<Generation> current;           // guarded by guard
  std::vector<std::shared_ptr<void>> abandoned;  // guarded by guard
  bool exit_handler = false;                     // guarded by guard
  int ares_status = ARES_SUCCESS;  // of c-ares's own set-up, done once with this struct's
  std::mutex resolver_mutex;  // held across fork() as guard is
  std::string name_servers;   // guarded by resolver_mutex
};

Process& process();

void before_fork() {
  process().guard.lock();
  process().resolver_mutex.lock();
}

void after_fork_in_parent() {
  process().resolver_mutex.unlock();
  process().guard.unlock();
}

void after_fork_in_child() {
  Process& p = process();
  // The guard is a plain mutex: unlocked here, in the child, by the thread that forked (a
  // recursive one would refuse, its owner now having another thread id). The parent's threads
  // are not here. Their loop, and everything bound to it, stays as it was:
  // destroying it would unregister descriptors the parent still watches.
  static_cast<void>(p.current.release());
  p.resolver_mutex.unlock();
  p.guard.unlock();
}

void stop_at_exit() {
  Process& p = process();
  Generation* g = nullptr;
  {
    std::lock_guard lock(p.guard);
    p.exiting = true;
    g = p.current.get();
  }
  if (!g) return;
  g->io.stop();
  if (std::this_thread::get_id() == g->loop_thread.get_id()) return;
  std::unique_lock lock(g->mutex);
  g->stopped.wait_for(lock, kExitWait, [g] { return !g->looping; });
}

Process& process() {
  // Never destroyed: threads use it until the process ends.
  static Process* const p = [] {
    auto made = std::make_unique<Process>();
    // c-ares's own set-up is not thread-safe: done here, once. Its cleanup never runs, as
    // lookups may run until the process ends.
    made->ares_status = ares_library_init(ARES_LIB_INIT_ALL);
    process_generation();  // its fork handler in place before any state is tagged
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made.release();
  }();
  return *p;
}

Generation& current_locked(Process& p) {
  if (!p.current) {
    if (!p.exit_handler) {
      // OpenSSL registers its exit cleanup when it is first set up (unless this call is the
      // first, which asks it not to); the handler registered after it runs before it, so the
      // loop stops before OpenSSL's state goes.
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
      std::atexit(stop_at_exit);
      p.exit_handler = true;
    }
    p.current = std::make_unique<Generation>();
  }
  return *p.current;
}

Generation& current() {
  Process& p = process();
  std::lock_guard lock(p.guard);
  return current_locked(p);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::uint64_t fork_generation() { return process_generation(); }

std::mutex& fork_guard() { return process().guard; }

void abandon(std::shared_ptr<void> state) { process().abandoned.push_back(std::move(state)); }

bool exiting() { return process().exiting; }

asio::io_context& shared_loop() {
  Process& p = process();
  if (p.exiting) throw HttpError("no new request is started: the process is exiting");
  return current_locked(p).io;
}

void ensure_name_resolution() {
  const int status = process().ares_status;
  if (status != ARES_SUCCESS) throw HttpError(std::string("name lookups are unavailable: ") + ares_strerror(status));
}

std::string name_servers() {
  Process& p = process();
  std::lock_guard lock(p.resolver_mutex);
  return p.name_servers;
}

void set_name_servers(std::string servers) {
  Process& p = process();
  std::lock_guard lock(p.resolver_mutex);
  p.name_servers = std::move(servers);
}

asio::ssl::context& shared_tls() {
  Generation& g = current();
  const std::string trust = environment("SSL_CERT_FILE") + '\n' + environment("SSL_CERT_DIR");
  std::lock_guard lock(g.tls_mutex);
  std::unique_ptr<asio::ssl::context>& context = g.tls[trust];
  if (!context) {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
  }
  return *context;
}

}  // namespace vantorel::llm::net
