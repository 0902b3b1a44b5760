/*
 * Runs one WebSocket call over a Session. websocket_exchange connects and sends an upgrade request
 * carrying a fresh random key. It reads the answer with read_response and checks a 101 against
 * that key with handshake_fault. It then sends the request body as one masked text frame and
 * parses the server's frames straight from session.buffer, erasing each once handled. Text
 * fragments build a message for on_message, pings get pongs, and a failure sends a close frame
 * with a code before HttpError is thrown.
 */
#include "native_websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel::llm::native {

namespace {

std::string base64(const unsigned char* data, size_t size) {
  // Sized for padded base64, four characters per started group of three bytes: 16 nonce bytes give
  // 4 * 6 = 24 characters, then resize keeps the count EVP_EncodeBlock reports.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The value a correct server returns in Sec-WebSocket-Accept: SHA-1 of the key followed by the
// GUID the WebSocket standard fixes, base64-encoded, so 20 digest bytes become 28 characters.
std::string websocket_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// Frame opcodes.
constexpr unsigned kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// Close codes the client answers with.
constexpr unsigned kNormalClosure = 1000, kProtocolError = 1002, kUnacceptableData = 1003, kMessageTooBig = 1009;

// What a peer may put in a close frame: 1005, 1006 and 1015 only ever stand for "no frame" or "no
// code" inside an endpoint, and the rest of 0-2999 is unassigned or reserved.
bool sendable_close_code(unsigned code) {
  // For example 1000 and 3000 pass, while 1005, 1006, 1015 and 2999 do not.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string close_body(unsigned code) {
  // Two bytes, high byte first: 1000 becomes 0x03 then 0xE8.
  return {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

// Whether a comma-separated header value lists `token`, in any case.
bool lists_token(std::string_view value, std::string_view token) {
  // Splits on commas and trims spaces and tabs: "keep-alive, Upgrade" matches "upgrade" on its
  // second item; an empty value lists nothing.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Why a 101 does not open the WebSocket the client asked for, or empty. The client offers no
// extension and no subprotocol, so a server that names one would speak a framing (compressed
// frames, for one) that the client cannot read.
std::string handshake_fault(const HttpHeaders& headers, const std::string& key) {
  // Both checks ignore case: Upgrade must be exactly websocket, and Connection must list upgrade
  // among its items.
  if (!iequals(find_header(headers, "upgrade"), "websocket") ||
      !lists_token(find_header(headers, "connection"), "upgrade")) {
    return "bad Upgrade or Connection";
  }
  // Compared exactly, as base64 is case-sensitive, so a server that hashed another key fails here.
  if (find_header(headers, "sec-websocket-accept") != websocket_accept(key)) return "bad Sec-WebSocket-Accept";
  for (const auto& [name, value] : headers) {
    // A header holding only spaces or tabs does not count as naming anything.
    if ((iequals(name, "sec-websocket-extensions") || iequals(name, "sec-websocket-protocol")) &&
        value.find_first_not_of(" \t") != std::string::npos) {
      return "the server named " + name + " \"" + value.substr(0, 100) + "\", which the client did not offer";
    }
  }
  return {};
}

std::string client_frame(unsigned opcode, std::string_view payload) {
  std::string frame;
  // FIN is set, so each frame the client sends is a whole message.
  frame += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  // Length in three forms: under 126 in the second byte, up to 0xFFFF after a 126 marker in two
  // bytes, larger after 127 in eight bytes; e.g. 300 bytes give 0xFE, 0x01, 0x2C. The mask bit
  // 0x80 is set in each form.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
  }
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);  // clients mask every frame
  frame.append(reinterpret_cast<char*>(mask), 4);
  const size_t start = frame.size();
  frame.append(payload);
  // Each payload byte is XORed with mask byte i mod 4, after the payload was copied past the mask.
  for (size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
  return frame;
}

}  // namespace

asio::awaitable<void> websocket_exchange(Session& session, const HttpRequest& request, const std::string& url,
                                         WebSocketLimits limits, HttpResponse& response,
                                         const NativeClient::MessageSink& on_message) {
  co_await session.connect();
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  // A new key per handshake, so an accept value computed for another request cannot match.
  const std::string key = base64(nonce, sizeof nonce);
  HttpHeaders headers;
  for (const auto& header : request.headers) {
    if (!iequals(header.first, "content-type") && !iequals(header.first, "accept")) headers.push_back(header);
  }
  // Content-Type and Accept of the request are left out of the upgrade request; its other headers
  // pass through.
  std::string head = request_head("GET", session.target(), headers);
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
          "\r\n\r\n";
  co_await session.write(head);
  // A refusal's body is read for the error message; the frames after a 101 stay in the buffer.
  ResponseParser handshake(session.target().origin(), limits.max_handshake_bytes, "ws_max_handshake_bytes", 65536, {});
  // Head first, leaving any frames after a 101 unread; only a refusal goes on to read its body for
  // the error message.
  co_await read_response(session, handshake, true);
  if (handshake.status() != 101) co_await read_response(session, handshake, false);
  response = std::move(handshake.response());
  // A refusal is returned as the response, not thrown, so the caller sees its status and body.
  if (response.status != 101) co_return;
  if (const std::string fault = handshake_fault(response.headers, key); !fault.empty()) {
    throw HttpError("WebSocket handshake with " + redact_url(url) + " failed: " + fault);
  }
  const std::string request_frame = client_frame(kText, request.body);
  co_await session.write(request_frame);

  // A frame that breaks the protocol, or that the client will not take, ends the call; the
  // server is told why with a close frame of this code first.
  struct Failure {
    unsigned code;
    std::string message;
  };
  std::optional<Failure> failure;
  std::string message;
  bool in_message = false;
  while (!failure) {
    co_await session.need(2);
    // The buffer starts at a frame boundary, as each handled frame is erased before the next pass.
    const auto b0 = static_cast<unsigned char>(session.buffer[0]);
    const auto b1 = static_cast<unsigned char>(session.buffer[1]);
    const bool fin = b0 & 0x80;
    const unsigned opcode = b0 & 0x0F;
    // The three reserved bits may be set only by a negotiated extension, and none was offered.
    if (b0 & 0x70) {
      failure = {kProtocolError, "WebSocket frame uses an extension that was not negotiated"};
      break;
    }
    if (b1 & 0x80) {
      failure = {kProtocolError, "WebSocket server sent a masked frame"};
      break;
    }
    // The seven-bit length, or a marker that a longer field follows: 126 for two bytes, 127 for
    // eight.
    std::uint64_t length = b1 & 0x7F;
    size_t header = 2;
    if (length == 126) {
      co_await session.need(4);
      // For example bytes 0x01 0x2C give 300 with a four-byte header.
      length = (static_cast<unsigned char>(session.buffer[2]) << 8) | static_cast<unsigned char>(session.buffer[3]);
      header = 4;
    } else if (length == 127) {
      co_await session.need(10);
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(session.buffer[2 + i]);
      header = 10;
      if (length >> 63) {
        failure = {kProtocolError, "WebSocket frame length has its most significant bit set"};
        break;
      }
    }
    // Limits near 2^64 must not let header + length wrap.
    if (length > session.buffer.max_size() - header) {
      failure = {kMessageTooBig, "WebSocket frame of " + std::to_string(length) +
                                     " bytes is larger than this process can hold; lower ws_max_frame_payload_bytes"};
      break;
    }
    if (length > limits.max_frame_payload_bytes) {
      failure = {kMessageTooBig, "WebSocket frame of " + std::to_string(length) +
                                     " bytes exceeds ws_max_frame_payload_bytes (" +
                                     std::to_string(limits.max_frame_payload_bytes) + ")"};
      break;
    }
    // Opcodes 0x8 and up are control frames: at most 125 payload bytes and never fragmented.
    if (opcode >= 0x8 && (length > 125 || !fin)) {
      failure = {kProtocolError, "malformed WebSocket control frame"};
      break;
    }
    // Waits for the whole frame; payload then points into the buffer and stays valid until the
    // erase below.
    co_await session.need(header + length);
    std::string_view payload(session.buffer.data() + header, static_cast<size_t>(length));
    if (opcode == kClose) {
      // The answer carries the server's code back, or nothing when it gave none.
      if (payload.size() == 1) {
        failure = {kProtocolError, "WebSocket server sent a close frame with a 1-byte body"};
        break;
      }
      if (payload.size() >= 2) {
        const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        if (!sendable_close_code(code)) {
          failure = {kProtocolError, "WebSocket server closed with code " + std::to_string(code) +
                                         ", which no endpoint may send"};
          break;
        }
      }
      // Echoes the server's code but not its reason text, and an empty body when the server gave
      // no code.
      co_await session.write_control(client_frame(kClose, payload.substr(0, std::min<size_t>(payload.size(), 2))));
      co_return;
    }
    if (opcode == kPing) {
      co_await session.write_control(client_frame(kPong, payload));
    } else if (opcode == kPong) {
      // unsolicited pongs are allowed and mean nothing
    } else if (opcode == kBinary) {
      failure = {kUnacceptableData, "WebSocket server sent a binary message; answers are read as text messages"};
      break;
    } else if (opcode == kText || opcode == kContinuation) {
      // A continuation is allowed only inside a message, a new text frame only outside one.
      if ((opcode == kContinuation) != in_message) {
        failure = {kProtocolError, "WebSocket message fragments out of order"};
        break;
      }
      if (opcode == kText) message.clear();
      // The limit counts the whole message across its fragments, not one frame.
      if (message.size() + payload.size() > limits.max_message_payload_bytes) {
        failure = {kMessageTooBig, "WebSocket message exceeds ws_max_message_payload_bytes (" +
                                       std::to_string(limits.max_message_payload_bytes) + ")"};
        break;
      }
      message.append(payload);
      in_message = !fin;
      // When on_message returns true, the call ends with a normal closure; the frame is erased
      // first so the buffer holds only what came after it.
      if (fin && on_message(message)) {
        session.buffer.erase(0, header + static_cast<size_t>(length));
        co_await session.write_control(client_frame(kClose, close_body(kNormalClosure)));
        co_return;
      }
    } else {
      failure = {kProtocolError, "WebSocket frame with unknown opcode " + std::to_string(opcode)};
      break;
    }
    session.buffer.erase(0, header + static_cast<size_t>(length));
  }
  // Reached only by a break that set failure, so the server hears the code before the error is
  // thrown.
  co_await session.write_control(client_frame(kClose, close_body(failure->code)));
  throw HttpError(failure->message);
}

}  // namespace vantorel::llm::native
