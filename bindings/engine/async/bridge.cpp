// run_async, run_stream_async and resume_async: each returns an asyncio future at once and runs
// the engine's coroutine on the AsyncRuntime thread without the GIL; the result, the error and
// streamed events come back to the loop only through loop.call_soon_threadsafe.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "convert/json.hpp"
#include "engine/async/async.hpp"
#include "engine/async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/hold_py.hpp"
#include "llm/provider_threads.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/graph/engine.hpp"

namespace vantorel::pybind {

namespace {

using graph::GraphEngine;
using graph::GraphEvent;
using graph::RunConfig;
using graph::RunResult;
using PyHolder = std::shared_ptr<py::object>;

// Whether `loop` still takes callbacks. Needs the GIL; Python errors propagate.
bool loop_closed(const py::object& loop) { return loop.attr("is_closed")().cast<bool>(); }

// Holds the loop back until the bridge thread has let go of Python. Handing a callback to
// call_soon_threadsafe releases the GIL inside (the wake-up write), so without it the loop could
// resolve the future, the program end and the interpreter finalise while this thread still has
// Python work to finish, which the interpreter answers by ending the thread mid-call.
class LoopLatch {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

struct LatchOpener {
  std::shared_ptr<LoopLatch> latch;
  ~LatchOpener() { latch->open(); }
};

// Hands the run's outcome to the loop. Python errors met here cannot reach anyone (no Python
// caller waits on this thread), so they are cleared; but an awaiting task must not hang on a
// future nobody resolves: when posting the result itself fails while the loop is open, the
// failure is posted as the future's exception instead.
// Needs the GIL.
void resolve_future_threadsafe(PyHolder future, PyHolder loop, std::exception_ptr error,
                               RunResult result, const std::shared_ptr<LoopLatch>& latch) {
  try {
    if (loop_closed(*loop)) return;
    py::object module = py::module_::import("vantorel_engine._vantorel");
    // Queued first, so the loop reaches the result only after this thread is done.
    loop->attr("call_soon_threadsafe")(py::cpp_function([latch] {
      ReleasedGil released;
      latch->wait();
    }));
    try {
      if (error) {
        py::object exception = exception_ptr_to_py(error);
        loop->attr("call_soon_threadsafe")(module.attr("_safe_set_future_exception"), *future,
                                           exception);
      } else {
        py::object value = py::cast(std::move(result));
        loop->attr("call_soon_threadsafe")(module.attr("_safe_set_future_result"), *future, value);
      }
    } catch (py::error_already_set& failure) {
      if (loop_closed(*loop)) return;
      loop->attr("call_soon_threadsafe")(module.attr("_safe_set_future_exception"), *future,
                                         failure.value());
    }
  } catch (py::error_already_set&) {
    // Dropped, indicator cleared: the loop closed meanwhile or cannot take the call.
  }
}

// Calls the stream callback on the loop. KeyboardInterrupt or SystemExit from it stops the run
// before going on to the loop, which ends with it: no run is left going on without its caller.
void deliver_stream_event(const py::object& callback, const py::object& event,
                          const std::shared_ptr<CancelToken>& token) {
  try {
    callback(event);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit)) token->cancel();
    throw;
  }
}

void post_stream_event(const PyHolder& callback, const PyHolder& loop, const GraphEvent& event) {
  PythonEntry entry;
  if (!entry.admitted() || !python_usable()) return;
  py::gil_scoped_acquire gil;
  try {
    if (loop_closed(*loop)) return;
    py::object copy = py::cast(GraphEvent(event));
    loop->attr("call_soon_threadsafe")(*callback, copy);
  } catch (py::error_already_set&) {
    // This event is lost; the run goes on.
  }
}

// What every start shares: the engine, its Python object, the future and the loop.
struct Start {
  std::shared_ptr<GraphEngine> engine;
  PyHolder self;
  PyHolder future;
  PyHolder loop;
};

Start begin(py::object self) {
  Start start;
  start.engine = self.cast<std::shared_ptr<GraphEngine>>();
  start.self = hold_py(self);
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  start.future = hold_py(std::move(future));
  start.loop = hold_py(std::move(loop));
  return start;
}

// Creates the run's token when the caller gave none and cancels it when the future is
// cancelled.
void link_cancellation(const Start& start, RunConfig& config) {
  if (!config.cancel_token) config.cancel_token = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> token = config.cancel_token;
  py::cpp_function cancel_if_future_cancelled(
      [token](py::object future) {
        bool cancelled = false;
        try {
          cancelled = future.attr("cancelled")().cast<bool>();
        } catch (py::error_already_set&) {
          return;
        }
        if (cancelled) token->cancel();
      },
      py::arg("future"));
  start.future->attr("add_done_callback")(cancel_if_future_cancelled);
}

// Owns everything the run needs until its outcome has been handed to the loop.
struct Completion {
  Start start;
  std::shared_ptr<RunConfig> config;
  std::shared_ptr<std::string> thread_id;
  std::shared_ptr<json> resume_value;
  std::shared_ptr<graph::EventSink> sink;

  // Posts the outcome and lets go of every Python object under one hold of the GIL: once it
  // is released the loop may finish and the interpreter exit, and no Python work of this run
  // may be left on this thread to race the finalisation.
  //
  // `error` is the run's only reference to its exception, which may hold a Python exception
  // that takes the GIL to go: it goes with the GIL held here too, or is leaked.
  void operator()(std::exception_ptr error, RunResult result) {
    // Counted as inside Python from here, so an exit that begins meanwhile waits for the handler
    // to let go of Python; once it has begun, the holders are leaked instead.
    PythonEntry entry;
    if (!entry.admitted() || !python_usable()) {
      release_error_with_gil(std::move(error));
      return;
    }
    auto latch = std::make_shared<LoopLatch>();
    LatchOpener opener{latch};  // opens after the GIL below has been released
    py::gil_scoped_acquire gil;
    resolve_future_threadsafe(start.future, start.loop, std::move(error), std::move(result),
                              latch);
    sink.reset();
    start.engine.reset();  // the Python engine object's share, dropped next, may be the last
    start.self.reset();
    start.future.reset();
    start.loop.reset();
  }
};

// Runs the run and hands its outcome to the completion from inside the coroutine. Spawned with
// the run itself, its error would reach the completion as one of several copies that asio keeps
// and drops after the completion has let the loop go on: the interpreter could then be
// finalising while this thread drops the last one, taking the GIL from a destructor, where the
// interpreter's ending of the thread aborts the process.
asio::awaitable<void> run_to_completion(asio::awaitable<RunResult> run, Completion completion) {
  std::exception_ptr error;
  RunResult result;
  try {
    result = co_await std::move(run);
  } catch (...) {
    error = std::current_exception();
  }
  completion(std::move(error), std::move(result));
}

py::object spawn(asio::awaitable<RunResult> run, Completion completion) {
  py::object future = *completion.start.future;
  auto whole = run_to_completion(std::move(run), std::move(completion));
  if (AsyncRuntime::on_run_thread()) {
    // Started by a callback of a run, which holds this thread while it waits for the new run.
    LentRunThread lent;
    asio::co_spawn(lent.executor(), std::move(whole), asio::detached);
    lent.start();
    return future;
  }
  AsyncRuntime& runtime = AsyncRuntime::instance();
  // A provider calling this usually waits for the run, which may need a provider thread itself.
  lend_provider_thread_to_run();
  asio::co_spawn(runtime.executor(), std::move(whole), asio::detached);
  return future;
}

py::object spawn_run_async(py::object self, RunConfig config) {
  Start start = begin(std::move(self));
  link_cancellation(start, config);
  auto shared = std::make_shared<RunConfig>(std::move(config));
  // The input is read in place: the completion keeps the configuration until the run is over.
  auto run = start.engine->run_with_input(graph::without_input(*shared), shared->input,
                                          graph::RunMetadata{}, {});
  return spawn(std::move(run), Completion{std::move(start), shared, {}, {}, {}});
}

py::object spawn_run_stream_async(py::object self, RunConfig config, py::function callback) {
  Start start = begin(std::move(self));
  link_cancellation(start, config);
  auto shared = std::make_shared<RunConfig>(std::move(config));
  py::cpp_function deliver(
      [callback = hold_py(std::move(callback)), token = shared->cancel_token](py::object event) {
        deliver_stream_event(*callback, event, token);
      });
  auto sink = std::make_shared<graph::EventSink>(
      [deliver = hold_py(std::move(deliver)), loop = start.loop](const GraphEvent& event) {
        post_stream_event(deliver, loop, event);
      });
  auto run = start.engine->run_with_input(graph::without_input(*shared), shared->input,
                                          graph::RunMetadata{}, *sink);
  return spawn(std::move(run), Completion{std::move(start), shared, {}, {}, sink});
}

py::object spawn_resume_async(py::object self, std::string thread_id, py::object resume_value) {
  Start start = begin(std::move(self));
  auto shared_thread = std::make_shared<std::string>(std::move(thread_id));
  auto value = std::make_shared<json>(resume_value.is_none() ? json() : python_to_json(resume_value));
  auto sink = std::make_shared<graph::EventSink>();
  auto run = start.engine->resume_async(*shared_thread, *value, *sink);
  return spawn(std::move(run), Completion{std::move(start), {}, shared_thread, value, sink});
}

void safe_set(const py::object& future, const char* setter, const py::object& value) {
  if (!future.attr("done")().cast<bool>()) future.attr(setter)(value);
}

constexpr const char* kRunAsyncDoc = R"doc(Awaitable peer of run(), for use under an asyncio loop.

    async def main():
        result = await engine.run_async(cfg)
    asyncio.run(main())

Several concurrent run_async() calls overlap on the module's internal asio worker; combine
them with asyncio.gather to fan out across thread ids. Cancelling the returned future (its
cancel(), cancelling the asyncio task, or a web framework cancelling when the client
disconnects) propagates through the engine's super-step loop into in-flight LLM HTTP requests
through asio cancellation, so a cancelled run stops spending LLM tokens instead of running
until the upstream call finishes.)doc";

constexpr const char* kRunStreamAsyncDoc =
    R"doc(Awaitable peer of run_stream(). callback(GraphEvent) is invoked for each event; events are
hopped onto the asyncio loop, so the callback runs on your Python thread, not on the engine
worker. Cancelling the returned future propagates into in-flight LLM HTTP requests, so a
cancelled stream stops billable token generation.)doc";

constexpr const char* kResumeAsyncDoc =
    R"doc(Awaitable peer of resume(): restart an interrupted run from the most recent checkpoint,
optionally injecting a value (typically the human's response in human-in-the-loop flows).)doc";

void add_method(py::object& cls, const char* name, py::cpp_function method) {
  py::setattr(cls, name, method);
}

}  // namespace

void init_async_functions(py::module_& m) {
  m.def(
      "_safe_set_future_result",
      [](py::object future, py::object value) { safe_set(future, "set_result", value); },
      py::arg("future"), py::arg("value"),
      "Internal: cancel-safe Future.set_result. Does nothing when the future is already done or "
      "cancelled, where setting it directly would raise InvalidStateError.");
  m.def(
      "_safe_set_future_exception",
      [](py::object future, py::object exception) {
        safe_set(future, "set_exception", exception);
      },
      py::arg("future"), py::arg("exception"),
      "Internal: cancel-safe Future.set_exception. Does nothing when the future is already done "
      "or cancelled.");
}

void add_async_runs(py::object cls) {
  add_method(cls, "run_async",
             py::cpp_function(&spawn_run_async, py::name("run_async"), py::is_method(cls),
                              py::arg("config"), kRunAsyncDoc));
  add_method(cls, "run_stream_async",
             py::cpp_function(&spawn_run_stream_async, py::name("run_stream_async"),
                              py::is_method(cls), py::arg("config"), py::arg("callback"),
                              kRunStreamAsyncDoc));
  add_method(cls, "resume_async",
             py::cpp_function(&spawn_resume_async, py::name("resume_async"), py::is_method(cls),
                              py::arg("thread_id"), py::arg("resume_value") = py::none(),
                              kResumeAsyncDoc));
}

}  // namespace vantorel::pybind
