// A second extension module for the tests, standing in for the other components of the product
// that share the binding library's type registry:
//   - engine artifact providers reach Python only from such components; this module makes one,
//     with a simulated service behind it;
//   - engine code calls providers on threads of its own; complete_on_native_thread does that;
//   - engine code may fail with a system error, directly or inside a graph node;
//   - the engine's own HTTP client asks the name servers a test runs (use_name_servers).
//
// The simulated artifact service answers from the request's `input`:
//   "polls": the number of polls after which a long-running operation succeeds (default 1;
//            a negative number never finishes);
//   "events": the number of progress events a streamed operation emits (default 2).

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "vantorel/artifacts/artifacts.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/graph/node.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/llm/name_service.hpp"
#include "vantorel/model/provider.hpp"
#include "vantorel/model/tool.hpp"
#include "vantorel/runtime_context/dispatch_receipt_store.hpp"

namespace py = pybind11;

namespace {

class SimulatedArtifactProvider : public vantorel::ArtifactProvider {
 public:
  std::atomic<int> submitted{0};
  std::atomic<int> polls{0};
  std::atomic<int> cancels{0};

  std::string get_name() const override { return "simulated"; }

  asio::awaitable<vantorel::ArtifactOperation> generate(const vantorel::ArtifactRequest& request) override {
    co_return finished(request);
  }

  asio::awaitable<vantorel::ArtifactOperation> stream(const vantorel::ArtifactRequest& request,
                                                      vantorel::ArtifactEventCallback emit) override {
    const auto count = request.input.value("events", 2);
    for (int i = 0; i < count; ++i) {
      vantorel::ArtifactEvent event;
      event.operation_id = "op-" + request.operation;
      event.sequence = static_cast<std::uint64_t>(i);
      if (emit) emit(event);
    }
    co_return finished(request);
  }

  asio::awaitable<vantorel::ArtifactOperation> submit(const vantorel::ArtifactRequest& request) override {
    ++submitted;
    vantorel::ArtifactOperation op;
    op.id = "op-" + request.operation;
    co_return op;
  }

  asio::awaitable<vantorel::ArtifactOperation> poll(const vantorel::ArtifactRequest& request,
                                                    const vantorel::ArtifactOperation& latest) override {
    const int needed = request.input.value("polls", 1);
    const int seen = ++polls;
    if (needed >= 0 && seen >= needed) co_return finished(request);
    auto op = latest;
    op.status = vantorel::ArtifactOperationStatus::Running;
    co_return op;
  }

  asio::awaitable<vantorel::ArtifactOperation> cancel(const vantorel::ArtifactRequest& request,
                                                      const vantorel::ArtifactOperation& latest) override {
    ++cancels;
    co_return co_await ArtifactProvider::cancel(request, latest);
  }

 private:
  static vantorel::ArtifactOperation finished(const vantorel::ArtifactRequest& request) {
    vantorel::ArtifactOperation op;
    op.id = "op-" + request.operation;
    op.status = vantorel::ArtifactOperationStatus::Succeeded;
    vantorel::Artifact artifact;
    artifact.identity = request.idempotency_key;
    artifact.uri = "memory://" + request.operation;
    op.artifacts.push_back(artifact);
    op.output = request.input;
    return op;
  }
};

// An engine tool, as the protocol clients make them: echoes its arguments and counts its calls.
// Given a token, it cancels that token while it runs, as a run cancelled mid-call would.
class EchoEngineTool : public vantorel::Tool {
 public:
  EchoEngineTool(std::string name, std::shared_ptr<vantorel::CancelToken> cancel_while_running)
      : name_(std::move(name)), cancel_while_running_(std::move(cancel_while_running)) {}

  std::atomic<int> calls{0};

  vantorel::ChatTool get_definition() const override {
    return vantorel::ChatTool{name_, "echoes its arguments", vantorel::json::object()};
  }
  std::string execute(const vantorel::json& args) override {
    ++calls;
    if (cancel_while_running_) cancel_while_running_->cancel();
    return vantorel::dump_json(args);
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<vantorel::CancelToken> cancel_while_running_;
};

// A category whose name holds a tab and a non-ASCII letter, as a library's own category may.
class OddCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "odd\tcat\xC3\xA9"; }
  std::string message(int) const override { return "odd failure"; }
};

const std::error_category& category_named(const std::string& name) {
  static const OddCategory odd;
  return name == "generic" ? std::generic_category() : odd;
}

// A native node that fails with a system error, as an engine node doing I/O would.
class SystemErrorNode : public vantorel::graph::GraphNode {
 public:
  explicit SystemErrorNode(std::string name) : name_(std::move(name)) {}

  asio::awaitable<vantorel::graph::NodeResult> run(vantorel::graph::NodeInput) override {
    throw std::system_error(std::error_code(2, std::generic_category()), "open");
    co_return vantorel::graph::NodeResult{};
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

PYBIND11_MODULE(_testing, m) {
  py::module_::import("vantorel_engine._vantorel");  // registers ArtifactProvider
  py::class_<SimulatedArtifactProvider, vantorel::ArtifactProvider,
             std::shared_ptr<SimulatedArtifactProvider>>(m, "SimulatedArtifactProvider")
      .def_property_readonly("submitted", [](const SimulatedArtifactProvider& p) { return p.submitted.load(); })
      .def_property_readonly("polls", [](const SimulatedArtifactProvider& p) { return p.polls.load(); })
      .def_property_readonly("cancels", [](const SimulatedArtifactProvider& p) { return p.cancels.load(); });
  m.def("make_provider", [] { return std::make_shared<SimulatedArtifactProvider>(); });
  py::class_<EchoEngineTool, vantorel::Tool, std::shared_ptr<EchoEngineTool>>(m, "EchoEngineTool")
      .def(py::init<std::string, std::shared_ptr<vantorel::CancelToken>>(), py::arg("name"),
           py::arg("cancel_while_running") = nullptr)
      .def_property_readonly("calls", [](const EchoEngineTool& t) { return t.calls.load(); });
  // Calls the provider from a new native thread, with the caller's GIL released meanwhile.
  m.def(
      "complete_on_native_thread",
      [](std::shared_ptr<vantorel::Provider> provider, const vantorel::CompletionParams& params) {
        vantorel::ChatCompletion result;
        std::exception_ptr failure;
        std::thread worker([&] {
          try {
            result = provider->complete(params);
          } catch (...) {
            failure = std::current_exception();
          }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
        return result;
      },
      py::call_guard<py::gil_scoped_release>());
  // What the engine asks a dispatch receipt store when it reconciles, from a native thread.
  m.def(
      "reconcile_on_native_thread",
      [](std::shared_ptr<vantorel::ProviderDispatchReceiptStore> store, const vantorel::ProviderDispatchReceipt& receipt,
         const std::string& binding) {
        int persisted = -1;
        int state = -1;
        int state_of = -1;
        std::exception_ptr failure;
        std::thread worker([&] {
          try {
            persisted = static_cast<int>(store->persist_receipt(binding, receipt));
            state = static_cast<int>(store->state(receipt.dispatch_id()));
            state_of = static_cast<int>(store->state_of(binding, receipt.dispatch_id()));
          } catch (...) {
            failure = std::current_exception();
          }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
        return std::make_tuple(persisted, state, state_of);
      },
      py::call_guard<py::gil_scoped_release>());
  m.def("raise_system_error", [](const std::string& category, int code, const std::string& what) {
    throw std::system_error(std::error_code(code, category_named(category)), what);
  });
  m.def("register_system_error_node", [](const std::string& type) {
    vantorel::graph::NodeFactory::instance().register_type(
        type, [](const std::string& name, const vantorel::json&, const vantorel::graph::NodeContext&) {
          return std::make_unique<SystemErrorNode>(name);
        });
  });
  m.def("use_name_servers", &vantorel::llm::use_name_servers, py::arg("servers"));
  // Operations whose output comes from engine-side JSON, as a service's response would.
  m.def("operation_from_json", [](const std::string& text) {
    vantorel::ArtifactOperation op;
    op.output = vantorel::parse_json(text);
    return op;
  });
  m.def("operation_with_raw_text", [](const py::bytes& raw) {
    vantorel::ArtifactOperation op;
    op.output = vantorel::json{{"text", std::string(raw)}};
    return op;
  });
}
