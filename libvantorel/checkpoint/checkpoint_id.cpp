/*
 * Rejects ids that contain a NUL byte before any store reads or writes them, and renders ids with
 * control bytes escaped so the error message stays readable. check_stored_ids applies the check to
 * a checkpoint's thread id, its own id and its parent id, in that order.
 */
#include "vantorel/checkpoint/checkpoint_id.hpp"

#include <stdexcept>
#include <string>

namespace vantorel::graph {

// Escapes bytes below 0x20 and 0x7F as \x plus two lowercase hex digits, so byte 0x1B becomes
// "\x1b". Every other byte, including bytes at 0x80 and above, is copied unchanged.
std::string printable_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

void check_stored_id(std::string_view id, std::string_view what) {
  if (id.find('\0') == std::string_view::npos) return;
  throw std::invalid_argument("vantorel: the " + std::string(what) + " \"" + printable_id(id) +
                              "\" holds a NUL character, which no checkpoint store keeps (PostgreSQL "
                              "text cannot); nothing was read or stored. Use ids without NUL "
                              "characters, for example by encoding binary ids as hex");
}

void check_stored_ids(const Checkpoint& checkpoint) {
  check_stored_id(checkpoint.thread_id, "thread id");
  check_stored_id(checkpoint.id, "checkpoint id");
  check_stored_id(checkpoint.parent_id, "parent checkpoint id");
}

}  // namespace vantorel::graph
