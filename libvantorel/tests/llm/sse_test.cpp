#include "vantorel/llm/sse.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using vantorel::llm::SseEvent;
using vantorel::llm::SseParser;

namespace {

std::vector<SseEvent> parse_in_pieces(const std::string& text, size_t piece) {
  SseParser parser(1024);
  std::vector<SseEvent> events;
  auto sink = [&](const SseEvent& e) { events.push_back(e); };
  for (size_t i = 0; i < text.size(); i += piece) parser.feed(std::string_view(text).substr(i, piece), sink);
  parser.finish(sink);
  return events;
}

}  // namespace

// Servers end lines with LF, CRLF or CR, and the network splits bytes anywhere (a CRLF pair
// included): every split must give the same events.
TEST(Sse, SameEventsWhateverTheSplitAndLineEnding) {
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    const std::string text = ": keep-alive" + eol + "event: delta" + eol + "data: {\"a\":1}" + eol + eol +
                             "data:first" + eol + "data: second" + eol + "id: 7" + eol + eol +
                             "event: ignored-without-data" + eol + eol + "data: [DONE]" + eol + eol;
    for (size_t piece : {1, 2, 3, 7, 1000}) {
      auto events = parse_in_pieces(text, piece);
      ASSERT_EQ(events.size(), 3u) << "eol=" << (int)eol.back() << " piece=" << piece;
      EXPECT_EQ(events[0].event, "delta");
      EXPECT_EQ(events[0].data, "{\"a\":1}");
      EXPECT_EQ(events[1].event, "");
      EXPECT_EQ(events[1].data, "first\nsecond");
      EXPECT_EQ(events[2].data, "[DONE]");
    }
  }
}

TEST(Sse, FinishDispatchesAnEventCutBeforeItsBlankLine) {
  auto events = parse_in_pieces("data: a\n\ndata: tail", 4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data, "tail");
}

TEST(Sse, LineLongerThanTheLimitIsRefusedEvenWhenSplit) {
  SseParser parser(16);
  auto sink = [](const SseEvent&) {};
  EXPECT_NO_THROW(parser.feed("data: 0123456789\n", sink));  // exactly 16 bytes
  EXPECT_THROW(parser.feed("data: 0123456789X\n", sink), std::length_error);
  SseParser split(16);
  split.feed("data: 0123", sink);
  EXPECT_THROW(split.feed("456789X", sink), std::length_error);
}

// One byte-order mark at the very start is dropped, however the network splits it; a second one,
// a mark later in the stream or the start of one that turns out to be something else is text.
TEST(Sse, OneLeadingByteOrderMarkIsDropped) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string two_events = "data: first\n\ndata: [DONE]\n\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {bom + two_events, {"first", "[DONE]"}},
      {bom + bom + two_events, {"[DONE]"}},  // the line is "\xEF\xBB\xBF" "data: first", no data field
      {"\xEF\xBB" + two_events, {"[DONE]"}},
      {"data: first\n\n" + bom + "data: [DONE]\n\n", {"first"}},
      {bom, {}},
      {"\xEF", {}},
  };
  for (const auto& [text, expected] : cases) {
    for (size_t piece : {1, 2, 3, 1000}) {
      std::vector<std::string> data;
      for (const SseEvent& e : parse_in_pieces(text, piece)) data.push_back(e.data);
      EXPECT_EQ(data, expected) << "piece=" << piece << " text=" << text;
    }
  }
}

// An event whose blank line never comes grows line by line: its data is bounded on its own.
TEST(Sse, EventLongerThanTheLimitIsRefusedLineByLine) {
  SseParser parser(0, 8);
  std::vector<SseEvent> events;
  auto sink = [&](const SseEvent& e) { events.push_back(e); };
  parser.feed("data: 0123\ndata: 456\n\n", sink);  // "0123\n456": exactly 8 bytes
  ASSERT_EQ(events.size(), 1u);
  parser.feed("data: 0123\n", sink);
  EXPECT_THROW(parser.feed("data: 4567\n", sink), std::length_error);
}
