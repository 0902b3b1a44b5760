// _CallbackThreadProvider: answers with a fixed completion and, when streaming, calls the chunk
// callback from a native thread Python has never seen and that does not hold the GIL. Tests use
// it to check that a wrapped Python callable takes the GIL by itself for every call, copy and
// release.

#include "convert/callable.hpp"

#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "llm/llm.hpp"
#include "vantorel/model/provider.hpp"

namespace vantorel::pybind {

namespace {

class CallbackThreadProvider : public vantorel::Provider {
 public:
  bool worker_started_without_gil = false;
  bool worker_finished_without_gil = false;

  vantorel::ChatCompletion complete(const vantorel::CompletionParams&) override { return fixed(); }

  vantorel::ChatCompletion complete_stream(const vantorel::CompletionParams&,
                                           const vantorel::ChunkCallback& on_chunk) override {
    std::exception_ptr failure;
    std::thread worker([this, callback = on_chunk, &failure]() mutable {
      worker_started_without_gil = PyGILState_Check() == 0;
      auto second = std::make_unique<vantorel::ChunkCallback>(callback);
      // A raising Python callback must not end the process: the first failure stops the calls
      // and is raised again in the caller after the join.
      try {
        if (callback) {
          callback("one");
          (*second)("-");
          callback("two");
        }
      } catch (...) {
        failure = std::current_exception();
      }
      second.reset();
      callback = nullptr;
      worker_finished_without_gil = PyGILState_Check() == 0;
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return fixed();
  }

  std::string get_name() const override { return "callback-thread-test"; }

 private:
  static vantorel::ChatCompletion fixed() {
    vantorel::ChatCompletion completion;
    completion.message.role = "assistant";
    completion.message.content = "one-two";
    return completion;
  }
};

}  // namespace

void register_callback_thread_provider(py::module_& m) {
  py::class_<CallbackThreadProvider, vantorel::Provider, std::shared_ptr<CallbackThreadProvider>>(
      m, "_CallbackThreadProvider")
      .def(py::init<>())
      .def_property_readonly("worker_started_without_gil",
                             [](const CallbackThreadProvider& p) { return p.worker_started_without_gil; })
      .def_property_readonly("worker_finished_without_gil",
                             [](const CallbackThreadProvider& p) { return p.worker_finished_without_gil; });
}

}  // namespace vantorel::pybind
