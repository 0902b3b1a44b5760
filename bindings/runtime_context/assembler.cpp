// ContextBudgetBlocked and RuntimeTurnAssembler. The assembler refers to its store without
// owning it, so every constructor ties the store's Python object to the assembler's.

#include <pybind11/stl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/interruptible_wait.hpp"
#include "runtime_context/completion_request.hpp"
#include "runtime_context/runtime_context.hpp"
#include "vantorel/runtime_context/turn_assembler.hpp"

namespace vantorel::pybind {

namespace {

// Python's None arrives here as an empty pointer, and this turns it into a TypeError before
// anything dereferences it. The assembler keeps the returned reference without owning the store,
// which is why both constructors add keep_alive<1, 2>.
ContextStore& require_store(const std::shared_ptr<ContextStore>& store) {
  if (!store) {
    throw py::type_error("RuntimeTurnAssembler needs a ContextStore (an InMemoryContextStore or "
                         "SQLiteContextStore), not None");
  }
  return *store;
}

}  // namespace

// request.on_chunk is left empty unless stream is true. Even a streamed request built by assemble
// below carries no callback, because assemble passes an empty one.
CompletionRequest make_completion_request(CompletionParams params, bool stream,
                                          std::function<void(const std::string&)> on_chunk) {
  CompletionRequest request;
  request.params = std::move(params);
  request.stream = stream;
  if (stream) request.on_chunk = std::move(on_chunk);
  return request;
}

void register_turn_assembler(py::module_& m) {
  // A ContextBudgetBlocked thrown out of a binding in this module reaches Python as this class,
  // which derives from Exception.
  py::register_exception<ContextBudgetBlocked>(m, "ContextBudgetBlocked", PyExc_Exception);

  py::class_<RuntimeTurnAssembler>(m, "RuntimeTurnAssembler")
      .def(py::init([](const std::shared_ptr<ContextStore>& store, std::vector<std::string> skill_ids,
                       std::uint64_t max_input_tokens) {
             // With the keyword defaults, the assembler has no static skill artifact ids and a
             // max_input_tokens of 0. What 0 means is left to the engine's assembler.
             return std::make_unique<RuntimeTurnAssembler>(require_store(store), std::move(skill_ids),
                                                           max_input_tokens);
           }),
           py::arg("store"), py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{},
           py::arg("max_input_tokens") = 0, py::keep_alive<1, 2>())
      .def(py::init([](const std::shared_ptr<ContextStore>& store, std::uint64_t max_input_tokens,
                       const RuntimeContextRequirements& requirements) {
             // In this overload max_input_tokens and requirements have no defaults, so Python
             // resolves to it only when requirements is given.
             return std::make_unique<RuntimeTurnAssembler>(require_store(store), max_input_tokens, requirements);
           }),
           py::arg("store"), py::arg("max_input_tokens"), py::arg("requirements"), py::keep_alive<1, 2>())
      .def(
          "assemble",
          [](const RuntimeTurnAssembler& self, std::string owner_id, const ContextEpoch& epoch,
             const CompletionParams& params, bool stream) {
            // The request is built with an empty callback, so a streamed assembly never forwards
            // chunks to Python.
            CompletionRequest asked = make_completion_request(params, stream, {});
            // The store may wait on its database.
            auto [request, receipt] =
                call_interruptibly([&] { return self.assemble(std::move(owner_id), epoch, std::move(asked)); });
            // Only the assembled params are returned, together with the receipt; the request's
            // stream flag and callback are dropped.
            return py::make_tuple(std::move(request.params), std::move(receipt));
          },
          py::arg("owner_id"), py::arg("epoch"), py::arg("params"), py::arg("stream") = false)
      .def_static("estimate_input_tokens",
                  [](const CompletionParams& params) { return RuntimeTurnAssembler::estimate_input_tokens(params); });
}

}  // namespace vantorel::pybind
