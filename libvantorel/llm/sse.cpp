/*
 * Parses Server-Sent Events incrementally. feed() takes bytes in whatever pieces the network
 * delivers and skips a leading UTF-8 byte order mark. It splits lines on LF, CR or CRLF, including
 * a CRLF split across two feeds, and passes each line to line(), which builds the current event
 * from its data and event fields. A blank line, or finish(), dispatches the event to the sink when
 * it holds data. partial_ carries an unterminated line between feeds, bounded by max_line_bytes_.
 */
#include "vantorel/llm/sse.hpp"

#include <cstring>
#include <stdexcept>

namespace vantorel::llm {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// The mark may arrive split across feeds. What began like one and then differs is text: it holds
// no line break, so it starts the first line.
std::string_view SseParser::skip_byte_order_mark(std::string_view bytes) {
  while (bom_bytes_ < kByteOrderMark.size() && !bytes.empty()) {
    if (bytes.front() != kByteOrderMark[bom_bytes_]) {
      // Example: a first feed holding two bytes of the mark, then a feed starting with 'd', leaves
      // those two bytes in partial_ and 'd' appended after them as text of the same line.
      partial_.assign(kByteOrderMark.substr(0, bom_bytes_));
      bom_bytes_ = kByteOrderMark.size();
      break;
    }
    bytes.remove_prefix(1);
    ++bom_bytes_;
  }
  return bytes;
}

void SseParser::feed(std::string_view bytes, const Sink& sink) {
  if (bom_bytes_ < kByteOrderMark.size()) bytes = skip_byte_order_mark(bytes);
  size_t pos = 0;
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    // A CR that ended the previous feed already closed its line. An LF opening this feed belongs
    // to that CR and must not form an empty line, which would dispatch the event early.
    if (bytes[0] == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    const char* start = bytes.data() + pos;
    const size_t left = bytes.size() - pos;
    // memchr for '\n' first: nearly every server ends lines with LF alone.
    const void* lf = std::memchr(start, '\n', left);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : left;
    // A CR before the first LF ends the line earlier; searching only up to `end` keeps the scan
    // within the line.
    const void* cr = std::memchr(start, '\r', end);
    if (cr) end = static_cast<size_t>(static_cast<const char*>(cr) - start);
    if (end == left) {  // no terminator in this feed
      if (max_line_bytes_ && partial_.size() + left > max_line_bytes_) {
        throw std::length_error("stream line exceeds max_stream_line_bytes (" +
                                std::to_string(max_line_bytes_) + " bytes)");
      }
      partial_.append(start, left);
      return;
    }
    if (max_line_bytes_ && partial_.size() + end > max_line_bytes_) {
      throw std::length_error("stream line exceeds max_stream_line_bytes (" +
                              std::to_string(max_line_bytes_) + " bytes)");
    }
    if (partial_.empty()) {
      line(std::string_view(start, end), sink);
    } else {
      partial_.append(start, end);
      // Clearing the moved-from string guarantees an empty partial_ for the next line.
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, sink);
    }
    pos += end + 1;
    // After a CR, a following LF in this feed is skipped too; at the feed's end, skip_lf_ defers
    // that check to the next feed.
    if (start[end] == '\r') {
      if (pos < bytes.size()) {
        if (bytes[pos] == '\n') ++pos;
      } else {
        skip_lf_ = true;
      }
    }
  }
}

void SseParser::finish(const Sink& sink) {
  if (bom_bytes_ < kByteOrderMark.size()) {
    // A stream that held only part of the mark treats those bytes as text, as skip_byte_order_mark
    // does.
    partial_.assign(kByteOrderMark.substr(0, bom_bytes_));  // a stream that ended inside it
    bom_bytes_ = kByteOrderMark.size();
  }
  if (!partial_.empty()) {
    std::string whole = std::move(partial_);
    partial_.clear();
    line(whole, sink);
  }
  // A final event with no closing blank line is still delivered.
  dispatch(sink);
}

void SseParser::line(std::string_view text, const Sink& sink) {
  if (text.empty()) {
    dispatch(sink);
    return;
  }
  if (text[0] == ':') return;  // comment, often a keep-alive
  std::string_view field = text;
  std::string_view value;
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    // Only one leading space is dropped, so "data:  x" yields " x".
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The limit counts the LF that will join this value to earlier data lines.
    if (max_event_bytes_ && current_.data.size() + value.size() + (has_data_ ? 1 : 0) > max_event_bytes_) {
      throw std::length_error("stream event exceeds " + std::to_string(max_event_bytes_) + " bytes");
    }
    if (has_data_) current_.data += '\n';
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  }
  // "id" and "retry" steer browser reconnection, which a completion stream never does.
}

void SseParser::dispatch(const Sink& sink) {
  // An event that has an event field but no data is dropped; its fields are still reset.
  if (has_data_) sink(current_);
  current_.event.clear();
  current_.data.clear();
  has_data_ = false;
}

}  // namespace vantorel::llm
