/*
 * Checks the native HTTP response parser by driving it the way a connection would: bytes arrive in
 * pieces, the parser takes what it can, and it keeps the rest for the next feed. `parse` records
 * everything the parser reports into a `Parsed`. The first test compares that record for every
 * possible piece size against one expected result per case. The second test checks that refused or
 * cut-off responses throw an `HttpError` whose message names the cause. The last test checks that
 * an exception thrown by the body handler reaches the caller of `feed` unchanged.
 */
#include "llm/http_response_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vantorel::llm::HttpError;
using vantorel::llm::native::ResponseParser;

namespace {

// The fields are compared as a whole for each case. `body` collects what the handler received,
// while `kept` is the body stored in the response. In "error-status-kept", for example, the 429
// body "slow" lands in `kept` and `body` stays empty.
struct Parsed {
  long status = 0;
  std::string body;      // through the handler
  std::string kept;      // collected in the response
  std::string headers;   // "name=value;" each
  std::string left;      // the bytes after the response
  bool done = false;
  bool keep_alive = false;
};

// Feeds `bytes` `piece` bytes at a time, as a connection would deliver them, then ends the
// connection when `eof`.
Parsed parse(const std::string& bytes, size_t piece, bool eof, std::uint64_t body_limit = 0) {
  Parsed out;
  ResponseParser parser("http://server", 4096, "", body_limit, [&](std::string_view b) { out.body.append(b); });
  std::string pending;  // what the parser has not used yet
  size_t next = 0;
  // Feeding stops once the response is done, so bytes after it are never handed to the parser.
  while (next < bytes.size() && !parser.done()) {
    // `substr` clamps at the end, so the last piece may be short. Ten bytes in pieces of 4 arrive
    // as 4, 4 and 2, and `next` then passes the size.
    pending += bytes.substr(next, piece);
    next += piece;
    // `feed` returns how many bytes it used. The unused tail, such as half a header line, stays
    // pending and is fed again with the next piece.
    pending.erase(0, parser.feed(pending));
  }
  // `finish` is called only on an unfinished response. It either ends a body that runs to the
  // connection's end or reports a truncation.
  if (eof && !parser.done()) parser.finish();
  // What is left over is the unused pending bytes plus any bytes never fed. In "content-length"
  // with pieces of 1, "NEXT" is entirely unfed. With one whole piece, it is entirely unused
  // pending input.
  out.left = pending + (next < bytes.size() ? bytes.substr(next) : std::string());
  out.status = parser.status();
  out.kept = parser.response().body;
  // Headers keep their order, and values lose surrounding spaces, so "X-A:  padded " is recorded
  // as "X-A=padded;".
  for (const auto& [name, value] : parser.response().headers) out.headers += name + "=" + value + ";";
  out.done = parser.done();
  out.keep_alive = parser.keep_alive();
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  bool eof;
  Parsed want;
};

}  // namespace

// The network splits bytes anywhere: at every split the same response, the same body and the
// same bytes left over after it.
TEST(HttpResponseParser, SameResponseWhateverTheSplit) {
  // The 103 response is skipped for the final 201. The 204 response ignores its Content-Length of
  // 9, leaving "NEXT". The 101 response leaves the frame bytes after its head untouched.
  const std::vector<Case> cases = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  padded \r\nX-Empty:\r\nX-B: b\r\n\r\nhelloNEXT",
       false, {200, "hello", "", "Content-Length=5;X-A=padded;X-Empty=;X-B=b;", "NEXT", true, true}},
      {"chunked-with-trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n",
       false, {200, "abcde", "", "Transfer-Encoding=chunked;", "", true, true}},
      {"interim-then-final", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       false, {201, "", "", "Content-Length=0;", "", true, true}},
      {"no-content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nNEXT", false,
       {204, "", "", "Content-Length=9;", "NEXT", true, true}},
      {"error-status-kept", "HTTP/1.1 429 Too Many\r\nContent-Length: 4\r\nConnection: close\r\n\r\nslow", false,
       {429, "", "slow", "Content-Length=4;Connection=close;", "", true, false}},
      {"to-the-end", "HTTP/1.0 200 OK\r\n\r\nall of it", true, {200, "all of it", "", "", "", true, false}},
      {"switching", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi",
       false, {101, "", "", "Upgrade=websocket;Connection=Upgrade;", "\x81\x02hi", true, true}},
  };
  for (const Case& c : cases) {
    // Every split from one byte at a time up to the whole response in one piece must give the same
    // result.
    for (size_t piece = 1; piece <= c.bytes.size(); ++piece) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      const Parsed got = parse(c.bytes, piece, c.eof);
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.body, c.want.body);
      EXPECT_EQ(got.kept, c.want.kept);
      EXPECT_EQ(got.headers, c.want.headers);
      EXPECT_EQ(got.left, c.want.left);
      EXPECT_EQ(got.done, c.want.done);
      EXPECT_EQ(got.keep_alive, c.want.keep_alive);
    }
  }
}

// Refused framing, exceeded limits and a connection that ends too soon are errors that say so.
TEST(HttpResponseParser, RefusalsAreErrors) {
  // The chunked cases share this head, so each one differs only in its chunk lines.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    bool eof;
    std::uint64_t body_limit;
    const char* message;
  } cases[] = {
      {"negative-chunk", head + "-1\r\n", false, 0, "Invalid character in chunk size"},
      {"chunk-overflow", head + "10000000000000000\r\n", false, 0, "Chunk size overflow"},
      {"chunk-over-limit", head + "ffffffffffffffff\r\n", false, 1 << 20, "max_stream_response_bytes (1048576 bytes)"},
      {"chunks-add-up-over-limit", head + "3\r\nabc\r\nfffffffffffffffe\r\n", false, 5,
       "max_stream_response_bytes (5 bytes)"},
      {"xchunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n", false, 0, "\"xchunked\" is not chunked"},
      {"bare-lf", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", false, 0, "malformed HTTP response from http://server"},
      {"two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, 0,
       "Duplicate Content-Length"},
      {"head-too-big", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a'), false, 0, "exceed 4096 bytes"},
      {"cut-in-head", "HTTP/1.1 200 OK\r\nContent-Len", true, 0, "before the response headers were complete"},
      {"cut-in-body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, 0, "(truncated)"},
      {"cut-in-chunk", head + "ffffffffffffffff\r\nabc", true, 0, "(truncated)"},
  };
  // Each case is fed whole and must throw an `HttpError` whose message contains the expected text.
  // Returning without an error fails the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.bytes, c.bytes.size(), c.eof, c.body_limit);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// What the body handler throws ends the response with that very error.
TEST(HttpResponseParser, TheBodyHandlersErrorPassesThrough) {
  // Here the head limit is 0, and the handler refuses every body byte.
  ResponseParser parser("http://server", 0, "", 0, [](std::string_view) { throw std::out_of_range("sink says no"); });
  // The handler's own exception type arrives at the caller rather than an `HttpError`.
  EXPECT_THROW(parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"), std::out_of_range);
}
