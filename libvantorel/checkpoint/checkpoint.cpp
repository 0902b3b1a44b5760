#include "vantorel/checkpoint/checkpoint.hpp"

#include <array>
#include <chrono>

#include "vantorel/core/fresh_random.hpp"

namespace vantorel::graph {

std::int64_t checkpoint_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Checkpoint::generate_id() {
  // Within one thread a millisecond can hold many ids: keep them increasing by counting in the
  // 12 bits after the time stamp when the clock has not moved.
  thread_local std::uint64_t last_ms = 0;
  thread_local std::uint64_t sequence = 0;
  auto ms = static_cast<std::uint64_t>(checkpoint_now_ms());
  if (ms <= last_ms) {
    ms = last_ms;
    if (++sequence > 0xFFF) {
      ++ms;
      sequence = 0;
    }
  } else {
    sequence = fresh_random() & 0x7FF;  // leaves room to count up within the millisecond
  }
  last_ms = ms;

  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  bytes[6] = static_cast<std::uint8_t>(0x70 | ((sequence >> 8) & 0x0F));
  bytes[7] = static_cast<std::uint8_t>(sequence & 0xFF);
  // Drawn afresh in a fork child, so parent and children never share the tail.
  const std::uint64_t tail = fresh_random();
  for (int i = 8; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(tail >> (8 * (i - 8)));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace vantorel::graph
