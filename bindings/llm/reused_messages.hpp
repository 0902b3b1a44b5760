#pragma once
// The messages a Python provider was handed on its previous call, kept so that the next call of
// the same conversation, which repeats them and adds a few, copies only what was added.
//
// A Python provider gets its own copy of each call's parameters, so that nothing it does to them
// reaches the caller or a later call. Copying the whole conversation at every model turn would
// make each turn dearer than the last; instead the copy is taken back after the call when Python
// no longer holds it (nothing can change it any more), and the next copy starts from it. The
// provider may have changed that copy while it held it, so only the leading items that still
// equal the caller's messages are reused; comparing costs no allocation, copying costs one or
// more per message.
//
// Not synchronised: it is used under the GIL only, and copy_of() empties it, so calls that
// overlap (Python gives up the GIL while it runs) each start from the kept messages or from
// nothing, never from the same ones.

#include <vector>

#include "vantorel/model/llm_types.hpp"

namespace vantorel::pybind {

// Every field, engine-only ones included.
bool same_message(const ChatMessage& a, const ChatMessage& b);

class ReusedMessages {
 public:
  // A copy of `messages`, made of the kept messages as far as they equal the first items of
  // `messages` and copies of the rest. Leaves nothing kept.
  std::vector<ChatMessage> copy_of(const std::vector<ChatMessage>& messages);

  // Keeps `messages` for the next copy_of(); they must be referenced from nowhere else.
  void keep(std::vector<ChatMessage> messages) { kept_ = std::move(messages); }

 private:
  std::vector<ChatMessage> kept_;
};

}  // namespace vantorel::pybind
