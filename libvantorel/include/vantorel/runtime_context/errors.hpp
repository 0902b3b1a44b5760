#pragma once
// Exceptions of the runtime-context layer. Every message names what was refused and how to
// mend it.

#include <stdexcept>

namespace vantorel {

// A record, canonical text, epoch or receipt that does not hold: a field out of its rules, an id
// or digest that does not match the content, a window or artifact the context does not have.
class ContextRecordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The mandatory context of a turn does not fit its input-token budget, even with every optional
// artifact left out.
class ContextBudgetBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A context or dispatch-receipt store could not do its work (database unavailable or failing).
class ContextStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A store's contents cannot be read back: a file that is not a store of this kind, a schema of
// another version, or a stored record whose id no longer matches its text.
class ContextStoreCorruptError : public ContextStoreError {
 public:
  using ContextStoreError::ContextStoreError;
};

}  // namespace vantorel
