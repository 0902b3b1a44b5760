#pragma once

namespace vantorel {

// A second base for exceptions that carry the host's request to stop the whole run, such as an
// interrupt or an exit request raised inside a host callback. The engine never turns such an
// exception into a failed hook attempt or a node retry: it ends the run and reaches the caller
// as it was thrown.
class RunStopRequested {
 public:
  virtual ~RunStopRequested() = default;

 protected:
  RunStopRequested() = default;
  RunStopRequested(const RunStopRequested&) = default;
  RunStopRequested& operator=(const RunStopRequested&) = default;
};

}  // namespace vantorel
