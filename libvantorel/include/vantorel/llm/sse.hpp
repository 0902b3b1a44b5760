#pragma once
// Incremental parser for server-sent events (the text/event-stream format that chat services
// stream their answers in). Bytes go in as they arrive, split anywhere; each complete event comes
// out as soon as its terminating blank line has been seen. One byte-order mark at the start of
// the stream is dropped, as the format says.
//
// A parser belongs to one stream and is not safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantorel::llm {

struct SseEvent {
  std::string event;  // the "event:" field, empty when the server sent none
  std::string data;   // the "data:" lines joined with "\n"
};

class SseParser {
 public:
  using Sink = std::function<void(const SseEvent&)>;

  // `max_line_bytes` bounds one line and `max_event_bytes` the data of one event (0 means no
  // bound); a longer one throws std::length_error before it is buffered in full.
  explicit SseParser(std::uint64_t max_line_bytes = 0, std::uint64_t max_event_bytes = 0)
      : max_line_bytes_(max_line_bytes), max_event_bytes_(max_event_bytes) {}

  // Parses `bytes` and calls `sink` for every event they complete. Exceptions from `sink`
  // propagate; the parser must not be fed again after one.
  void feed(std::string_view bytes, const Sink& sink);

  // Ends the stream: an event whose blank line never came is dispatched, as a server that
  // closes right after its last "data:" line means it.
  void finish(const Sink& sink);

 private:
  void line(std::string_view text, const Sink& sink);
  void dispatch(const Sink& sink);

  std::string_view skip_byte_order_mark(std::string_view bytes);

  std::uint64_t max_line_bytes_;
  std::size_t bom_bytes_ = 0;  // of a leading byte-order mark seen so far; 3 once past the start
  std::uint64_t max_event_bytes_;
  std::string partial_;  // a line split across feeds
  bool skip_lf_ = false; // the last byte seen was a CR, so a leading LF belongs to it
  bool has_data_ = false;
  SseEvent current_;
};

}  // namespace vantorel::llm
