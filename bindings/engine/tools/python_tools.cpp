// PyToolOwner and SharedToolRef, the engine tools that compilation makes of a NodeContext's
// `_pytools`, and the thread pool on which AsyncTool objects execute.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "convert/cast_value.hpp"
#include "convert/json.hpp"
#include "convert/returned_value.hpp"
#include "engine/hold_py.hpp"
#include "engine/python_stop_request.hpp"
#include "engine/tools/tools.hpp"
#include "module/process_wide.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/pending_resume.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/model/tool.hpp"

namespace vantorel::pybind {

namespace {

// The text a tool method returned: str (as UTF-8), bytes or bytearray; anything else is the
// binding library's cast error.
std::string tool_text(const py::object& result) { return result.cast<std::string>(); }

constexpr const char* kTextAdvice =
    " must return the result text (str or bytes); for structured data return json.dumps(...) "
    "of it";
constexpr const char* kAsyncTextAdvice =
    " is an async def method, whose work never runs: the engine calls it as a plain function. "
    "Define it with def and return the result text; for work that blocks, subclass "
    "vantorel_engine.AsyncTool so that it runs on the tool thread pool; to use an asyncio "
    "library there, run its coroutine to the end with asyncio.run(...)";

// What `tool.execute(args)` returned, as text. Needs the GIL.
std::string execute_result(const py::object& tool, const py::object& result) {
  py::detail::make_caster<std::string> text;
  if (text.load(result, true)) return py::detail::cast_op<std::string&&>(std::move(text));
  // A str that UTF-8 cannot encode keeps the library's own error.
  if (PyUnicode_Check(result.ptr())) return tool_text(result);
  throw wrong_return(tool, "execute", result, "str", kTextAdvice, kAsyncTextAdvice);
}

// Pool size from VANTOREL_TOOL_THREADS: strtol-style parsing (leading blanks, one sign, digits
// up to the first non-digit), accepted from 1 to 1024, else 32.
std::size_t tool_thread_count() {
  const char* text = std::getenv("VANTOREL_TOOL_THREADS");
  if (text == nullptr) return 32;
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || value < 1 || value > 1024) return 32;
  return static_cast<std::size_t>(value);
}

}  // namespace

// The process-wide pool of AsyncTool threads. Never destroyed (see ProcessState): at exit a task
// may be inside Python, from where it would not come back for a join.
class ToolThreadPool {
 public:
  explicit ToolThreadPool(std::size_t threads) : pool_(threads) {}
  ToolThreadPool(const ToolThreadPool&) = delete;
  ToolThreadPool& operator=(const ToolThreadPool&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // What is queued stays queued, never run and never destroyed.
  void stop() { pool_.stop(); }

 private:
  asio::thread_pool pool_;
};

namespace {

ToolThreadPool& tool_thread_pool() {
  return process_wide(process_state().tool_threads, "the tool thread pool",
                      [] { return std::make_unique<ToolThreadPool>(tool_thread_count()); });
}

// One AsyncTool call: the argument copy the pool thread converts, what it produced, and who
// gets told. The awaiting coroutine is resumed exactly once: by the pool task when it ends, or
// earlier by asio cancellation of the awaiting coroutine, in which case the task still runs to
// its end (a Python call cannot be interrupted) and its result is dropped.
class PoolCall : public std::enable_shared_from_this<PoolCall> {
 public:
  PoolCall(std::shared_ptr<py::object> tool, json args)
      : tool_(std::move(tool)), args_(std::move(args)), run_(current_run_stop()) {}
  // The last share may be the pool thread's, when the call was abandoned.
  ~PoolCall() { release_error_with_gil(std::move(error_)); }

  // Once this returns the call may have ended and the awaiting coroutine gone on: nothing of
  // the initiation may be used after it.
  template <typename Handler>
  void start(Handler handler) {
    ToolThreadPool& pool = tool_thread_pool();
    auto slot = asio::get_associated_cancellation_slot(handler);
    bool abandoned_early = false;
    {
      std::lock_guard lock(mutex_);
      asio::any_io_executor own = asio::get_associated_executor(handler);
      resume_ = make_pending_resume(std::move(handler), own);
      abandoned_early = abandon_requested_;
    }
    if (abandoned_early) {
      finish(true);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->finish(true);
      });
    }
    asio::post(pool.executor(), [self = shared_from_this()] {
      self->run();
      self->finish(false);
    });
  }

  // Resumes the awaiting coroutine at once, as cancelled; the task still runs to its end.
  void abandon() { finish(true); }

  bool abandoned() const { return abandoned_; }
  std::string take_result() {
    // Moved out: the pool thread's share of this call may go last, and a Python error must not
    // go with it, off the GIL, while the interpreter exits.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(result_);
  }

 private:
  // The exit does not wait for the tool: a call blocked for long would hold the process up
  // after its run is over.
  void run() {
    // The tool's own waits (our clients' blocking calls inside it) end with the run.
    const RunStopScope scope(run_);
    try {
      EngineGil gil;
      py::object execute = tool_->attr("execute");
      py::tuple args = py::make_tuple(json_to_python(args_));
      result_ = execute_result(*tool_, call_not_holding_exit(execute, args));
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  void finish(bool abandoned) {
    std::unique_ptr<PendingResume> resume;
    {
      std::lock_guard lock(mutex_);
      if (!resume_) {
        // Abandoned before start(): it resumes the coroutine at once instead of running.
        if (abandoned) abandon_requested_ = true;
        return;
      }
      abandoned_ = abandoned;
      resume = std::move(resume_);
    }
    resume->resume();
  }

  std::shared_ptr<py::object> tool_;  // shared: an abandoned call may outlive its engine
  json args_;
  std::shared_ptr<RunStop> run_;  // the run the call works for, if any
  std::string result_;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::unique_ptr<PendingResume> resume_;  // guarded by mutex_; empty once resumed
  bool abandoned_ = false;        // written under mutex_ before the resumption is posted
  bool abandon_requested_ = false;  // guarded by mutex_
};

class PyToolOwner final : public vantorel::Tool, public vantorel::ContextualAsyncTool {
 public:
  PyToolOwner(py::object tool, bool is_async)
      : tool_(hold_py(std::move(tool))), is_async_(is_async) {}

  vantorel::ChatTool get_definition() const override {
    EngineGil gil;
    return cast_value<vantorel::ChatTool>(tool_->attr("get_definition")(), "ChatTool");
  }

  // The exit does not wait for the call, as for an AsyncTool.
  std::string execute(const json& args) override {
    EngineGil gil;
    py::tuple arguments = py::make_tuple(json_to_python(args));
    try {
      return execute_result(*tool_, call_not_holding_exit(tool_->attr("execute"), arguments));
    } catch (py::error_already_set& error) {
      // Ctrl-C heard by a blocking call inside the tool ends the run, as it does elsewhere.
      if (is_stop_request(error)) throw PythonStopRequest(std::move(error));
      throw;
    }
  }

  std::string get_name() const override {
    EngineGil gil;
    return tool_text(tool_->attr("get_name")());
  }

  asio::awaitable<std::string> execute_async(const json& args) override {
    return execute_with_context(args, {});
  }

  // The run's token abandons a call on the pool when it is cancelled: the run goes on (or
  // stops) at once, and the Python call, which cannot be interrupted, ends on its own.
  asio::awaitable<std::string> execute_with_context(const json& args,
                                                    vantorel::ToolExecutionContext context) override {
    if (!is_async_) co_return execute(args);
    tool_thread_pool();  // built here, so a failure to start its threads fails this call
    const std::shared_ptr<CancelToken>& token = context.cancel_token;
    if (token && token->is_cancelled()) {
      throw vantorel::CancelledException("vantorel: run cancelled — before tool execution");
    }
    auto call = std::make_shared<PoolCall>(tool_, args);
    CancelToken::Registration registration;
    // Raw pointer captures only: this compiler destroys a use_awaitable initiation object twice,
    // which only a trivially destructible one survives.
    PoolCall* raw = call.get();
    CancelToken* raw_token = token.get();
    CancelToken::Registration* raw_registration = &registration;
    // The cancellation is registered before the call starts: a call that ends at once resumes
    // this coroutine, perhaps on another thread, before the initiation returns.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [raw, raw_token, raw_registration](auto handler) {
          if (raw_token != nullptr) {
            *raw_registration = raw_token->on_cancel([weak = raw->weak_from_this()] {
              if (auto running = weak.lock()) running->abandon();
            });
          }
          raw->start(std::move(handler));
        },
        asio::use_awaitable);
    if (call->abandoned()) {
      throw vantorel::CancelledException("vantorel: run cancelled — during tool execution");
    }
    co_return call->take_result();
  }

 private:
  std::shared_ptr<py::object> tool_;  // let go of as engine/hold_py.hpp says
  bool is_async_;
};

class SharedToolRef final : public vantorel::Tool, public vantorel::ContextualAsyncTool {
 public:
  explicit SharedToolRef(std::shared_ptr<vantorel::Tool> inner) : inner_(std::move(inner)) {}

  vantorel::ChatTool get_definition() const override { return inner_->get_definition(); }
  std::string execute(const json& args) override { return inner_->execute(args); }
  std::string get_name() const override { return inner_->get_name(); }
  asio::awaitable<std::string> execute_async(const json& args) override {
    return inner_->execute_async(args);
  }

  asio::awaitable<std::string> execute_with_context(const json& args,
                                                    vantorel::ToolExecutionContext context) override {
    if (auto* contextual = dynamic_cast<vantorel::ContextualAsyncTool*>(inner_.get())) {
      auto handed_on = contextual->execute_with_context(args, std::move(context));
      co_return co_await std::move(handed_on);
    }
    const auto& token = context.cancel_token;
    if (token && token->is_cancelled()) {
      throw vantorel::CancelledException("vantorel: run cancelled — before tool execution");
    }
    auto running = inner_->execute_async(args);
    std::string result = co_await std::move(running);
    if (token && token->is_cancelled()) {
      throw vantorel::CancelledException("vantorel: run cancelled — after tool execution");
    }
    co_return result;
  }

 private:
  std::shared_ptr<vantorel::Tool> inner_;
};

bool is_engine_tool(py::handle item) {
  py::handle tool_type = py::detail::get_type_handle(typeid(vantorel::Tool), false);
  if (!tool_type) return false;
  const int result = PyObject_IsInstance(item.ptr(), tool_type.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// Whether `item` is a vantorel_engine.AsyncTool; any Python error on the way means no.
bool is_async_tool(py::handle item) {
  try {
    py::object async_tool = py::module_::import("vantorel_engine").attr("AsyncTool");
    const int result = PyObject_IsInstance(item.ptr(), async_tool.ptr());
    if (result < 0) {
      PyErr_Clear();
      return false;
    }
    return result == 1;
  } catch (py::error_already_set&) {
    return false;
  }
}

}  // namespace

void stop_tool_threads_at_exit() {
  if (ToolThreadPool* pool = process_state().tool_threads.load()) pool->stop();
}

std::shared_ptr<vantorel::Tool> make_python_tool_adaptor(py::handle item) {
  if (is_engine_tool(item)) {
    return std::make_shared<SharedToolRef>(item.cast<std::shared_ptr<vantorel::Tool>>());
  }
  return std::make_shared<PyToolOwner>(py::reinterpret_borrow<py::object>(item),
                                       is_async_tool(item));
}

}  // namespace vantorel::pybind
