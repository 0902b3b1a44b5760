// The program compiler and the text of its compile error.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/engine_gil.hpp"
#include "program/program.hpp"
#include "program/waiting.hpp"
#include "vantorel/program/compiler.hpp"

namespace vantorel::pybind {

namespace {

using program::ProgramBundle;
using program::ProgramCompiler;
using program::ProgramCompilerConfig;
using program::ProgramSource;
using program::RunBudget;

// Has the same text as the default in host.cpp, which keeps its own copy.
constexpr const char* kDefaultBuildId = "vantorel-python-program/v1";

// Every limit and version field gets a fixed value here. Only the build id comes from the caller,
// and the engine digest comes from program::engine_digest().
ProgramCompilerConfig compiler_config(std::string build_id) {
  ProgramCompilerConfig config;
  config.compiler_build_id = std::move(build_id);
  config.max_heap_bytes = 33554432;
  config.max_stack_bytes = 524288;
  config.max_operations = 1000000;
  config.max_wall_time_ms = 60000;
  config.max_source_bytes = 16777216;
  config.config_version = "2026-06-04";
  config.engine_digest = program::engine_digest();
  config.runtime_configuration =
      "CONFIG_VERSION=2026-06-04;QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";
  config.sealing_scheme = "sealed-v1";
  config.program_schema_version = 1;
  config.bundle_format_version = 1;
  return config;
}

// As for waiting on a run: short against a person's Ctrl-C, long against the cost of taking the
// GIL.
constexpr auto kSignalCheck = std::chrono::milliseconds(50);

// The program's top level runs while compiling: it goes without the GIL, on copies made under
// it.
ProgramBundle compile(const ProgramCompiler& compiler, ProgramSource source, py::object budget) {
  // Passing None leaves a default-constructed RunBudget. Any other object must cast to RunBudget,
  // or pybind11 raises a cast error.
  RunBudget record;
  if (!budget.is_none()) record = budget.cast<RunBudget>();
  return compile_watching_signals(compiler, source, record);
}

}  // namespace

ProgramBundle compile_watching_signals(const ProgramCompiler& compiler, const ProgramSource& source,
                                       const RunBudget& budget) {
  try {
    // Off the watching path, the compile blocks right here with the GIL released.
    if (!waits_watch_signals()) {
      ReleasedGil released;
      return compiler.compile(source, budget);
    }
    // Handed to compile as its cancel flag. It is set only after a signal handler has raised.
    std::atomic<bool> cancelled{false};
    // The task captures this frame's locals by reference, so the worker must be joined on every
    // path out of the function, including the interrupt path.
    std::packaged_task<ProgramBundle()> task(
        [&] { return compiler.compile(source, budget, &cancelled); });
    std::future<ProgramBundle> bundle = task.get_future();
    std::thread worker(std::move(task));
    // Joins without the GIL, so other Python threads keep running while the compile finishes.
    auto join = [&] {
      ReleasedGil released;
      worker.join();
    };
    for (;;) {
      bool ended;
      {
        ReleasedGil released;
        // Each turn of the loop gives up the GIL for at most one kSignalCheck interval.
        ended = bundle.wait_for(kSignalCheck) == std::future_status::ready;
      }
      if (ended) break;
      // A non-zero result means a handler raised, such as KeyboardInterrupt from Ctrl-C. That
      // Python error is captured before the compile is cancelled, and it is what gets thrown.
      if (PyErr_CheckSignals() == 0) continue;
      py::error_already_set raised;
      cancelled.store(true);
      join();
      throw raised;
    }
    join();
    // A ProgramCompileError thrown on the worker comes back through get() and is turned into the
    // runtime_error below.
    return bundle.get();
  } catch (const program::ProgramCompileError& error) {
    throw compile_error_to_runtime_error(error);
  }
}

std::runtime_error compile_error_to_runtime_error(const program::ProgramCompileError& error) {
  std::string text = "Program compilation failed";
  for (const auto& d : error.diagnostics()) text += "\n" + d.code + " " + d.path + ": " + d.message;
  return std::runtime_error(text);
}

void register_program_compiler(py::module_& m) {
  py::class_<ProgramCompiler>(m, "ProgramCompiler")
      .def(py::init([](const program::RegistrySnapshot& registry, std::string build_id) {
             return std::make_unique<ProgramCompiler>(registry, compiler_config(std::move(build_id)));
           }),
           py::arg("registry"), py::arg("compiler_build_id") = kDefaultBuildId)
      .def("compile", &compile, py::arg("source"), py::arg("budget") = py::none());
}

}  // namespace vantorel::pybind
