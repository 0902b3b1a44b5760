#include "http_response_parser.hpp"

#include <llhttp.h>

#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

namespace vantorel::llm::native {

namespace {

enum class Phase { kHead, kBody, kDone };

bool interim(long status) { return status >= 100 && status < 200 && status != 101; }

// Statuses whose answer has no body, whatever its headers say.
bool bodiless(long status) { return status < 200 || status == 204 || status == 304; }

// Every Transfer-Encoding header's value, as one list.
std::string transfer_codings(const HttpHeaders& headers) {
  std::string all;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "transfer-encoding")) continue;
    all += (all.empty() ? "" : ", ") + value;
  }
  return all;
}

bool only_chunked(const HttpHeaders& headers) {
  const std::string all = transfer_codings(headers);
  std::string_view codings = all;
  while (!codings.empty() && (codings.front() == ' ' || codings.front() == '\t')) codings.remove_prefix(1);
  return iequals(codings, "chunked");
}

}  // namespace

struct ResponseParser::State {
  llhttp_t llhttp{};
  llhttp_settings_t settings{};
  std::string server;
  std::uint64_t head_limit;
  std::string head_limit_name;
  std::uint64_t head_bytes = 0;
  std::uint64_t body_limit;
  std::uint64_t body_bytes = 0;
  BodyHandler body_handler;
  HttpResponse response;
  std::string field;
  std::string value;
  Phase phase = Phase::kHead;
  bool body_done = false;
  bool keep_alive = false;
  // What a callback threw: llhttp is C, so it is carried across and rethrown after it returns.
  std::exception_ptr error;

  static State& of(llhttp_t* p) { return *static_cast<State*>(p->data); }

  HttpError malformed(const std::string& what) const {
    return HttpError("malformed HTTP response from " + server + ": " + what +
                     "; the connection is closed and not used again");
  }

  HttpError body_too_big() const {
    return HttpError("response exceeds max_stream_response_bytes (" + std::to_string(body_limit) + " bytes)");
  }

  // Runs `step` and turns what it throws into a callback failure llhttp passes on.
  template <class Step>
  int guarded(Step&& step) {
    try {
      return step();
    } catch (...) {
      error = std::current_exception();
      return HPE_USER;
    }
  }

  static int on_message_begin(llhttp_t* p) {
    State& s = of(p);
    s.response = HttpResponse{};
    s.field.clear();
    s.value.clear();
    return 0;
  }

  static int on_header_field(llhttp_t* p, const char* at, size_t n) {
    State& s = of(p);
    return s.guarded([&] {
      s.field.append(at, n);
      return 0;
    });
  }

  static int on_header_value(llhttp_t* p, const char* at, size_t n) {
    State& s = of(p);
    return s.guarded([&] {
      s.value.append(at, n);
      return 0;
    });
  }

  // Called for every header, an empty value included (which has no value data at all). A chunked
  // body's trailers are dropped: nothing here uses them.
  static int on_header_value_complete(llhttp_t* p) {
    State& s = of(p);
    return s.guarded([&] {
      if (s.phase != Phase::kHead) {
        s.field.clear();
        s.value.clear();
        return 0;
      }
      while (!s.value.empty() && (s.value.back() == ' ' || s.value.back() == '\t')) s.value.pop_back();
      s.response.headers.emplace_back(std::move(s.field), std::move(s.value));
      s.field.clear();
      s.value.clear();
      return 0;
    });
  }

  static int on_headers_complete(llhttp_t* p) {
    State& s = of(p);
    return s.guarded([&]() -> int {
      s.response.status = p->status_code;
      if (interim(s.response.status)) return 0;
      // llhttp reads a body in any other transfer coding to the connection's end, undecoded,
      // and takes a list ending in chunked ("gzip, chunked", "chunked, chunked") as chunked;
      // this client asks for no coding, so only chunked alone can be read.
      if ((p->flags & F_TRANSFER_ENCODING) && !bodiless(s.response.status) && !only_chunked(s.response.headers)) {
        throw s.malformed("Transfer-Encoding \"" + transfer_codings(s.response.headers) +
                          "\" is not chunked, and no other transfer coding is accepted");
      }
      s.phase = Phase::kBody;
      // Paused, so feed() learns where the head ends and can bound it.
      return HPE_PAUSED;
    });
  }

  static int on_chunk_header(llhttp_t* p) {
    State& s = of(p);
    return s.guarded([&] {
      if (p->content_length == 0) {
        s.body_done = true;
      } else if (s.body_limit && p->content_length > s.body_limit - s.body_bytes) {
        throw s.body_too_big();
      }
      return 0;
    });
  }

  static int on_body(llhttp_t* p, const char* at, size_t n) {
    State& s = of(p);
    if (n == 0) return 0;
    return s.guarded([&] {
      s.body_bytes += n;
      if (s.body_limit && s.body_bytes > s.body_limit) throw s.body_too_big();
      const bool ok = s.response.status >= 200 && s.response.status < 300;
      if (ok && s.body_handler) {
        s.body_handler(std::string_view(at, n));
      } else {
        s.response.body.append(at, n);
      }
      return 0;
    });
  }

  static int on_message_complete(llhttp_t* p) {
    State& s = of(p);
    if (interim(s.response.status)) return 0;  // the answer that counts follows
    s.keep_alive = llhttp_should_keep_alive(p) != 0;
    s.phase = Phase::kDone;
    return HPE_PAUSED;  // what follows is not this response's
  }

  void rethrow_callback_error() {
    if (!error) return;
    std::exception_ptr thrown = std::exchange(error, nullptr);
    std::rethrow_exception(thrown);
  }

  // One llhttp run over `bytes`; how many it used.
  std::size_t execute(std::string_view bytes) {
    if (llhttp_get_errno(&llhttp) == HPE_PAUSED) llhttp_resume(&llhttp);
    const bool in_head = phase == Phase::kHead;
    llhttp_errno_t status = llhttp_execute(&llhttp, bytes.data(), bytes.size());
    rethrow_callback_error();
    std::size_t used = bytes.size();
    if (status == HPE_PAUSED || status == HPE_PAUSED_UPGRADE) {
      used = static_cast<std::size_t>(llhttp_get_error_pos(&llhttp) - bytes.data());
    } else if (status != HPE_OK) {
      throw malformed(std::string(llhttp_get_error_reason(&llhttp)) + " (" + llhttp_errno_name(status) + ")");
    }
    if (in_head) {
      head_bytes += used;
      if (head_limit && head_bytes > head_limit) {
        throw HttpError("response headers from " + server + " exceed " +
                        (head_limit_name.empty() ? std::to_string(head_limit) + " bytes"
                                                 : head_limit_name + " (" + std::to_string(head_limit) + " bytes)"));
      }
      if (phase != Phase::kHead) {
        // Past the head, llhttp decides how the body is framed before it needs a byte of it: an
        // answer with no body ends here, not when more bytes come.
        llhttp_resume(&llhttp);
        status = llhttp_execute(&llhttp, bytes.data() + used, 0);
        rethrow_callback_error();
        if (status != HPE_OK && status != HPE_PAUSED && status != HPE_PAUSED_UPGRADE) {
          throw malformed(std::string(llhttp_get_error_reason(&llhttp)) + " (" + llhttp_errno_name(status) + ")");
        }
      }
    }
    return used;
  }
};

ResponseParser::ResponseParser(std::string server, std::uint64_t head_limit, std::string head_limit_name,
                               std::uint64_t body_limit, BodyHandler on_body)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server = std::move(server);
  s.head_limit = head_limit;
  s.head_limit_name = std::move(head_limit_name);
  s.body_limit = body_limit;
  s.body_handler = std::move(on_body);
  llhttp_settings_init(&s.settings);
  s.settings.on_message_begin = &State::on_message_begin;
  s.settings.on_header_field = &State::on_header_field;
  s.settings.on_header_value = &State::on_header_value;
  s.settings.on_header_value_complete = &State::on_header_value_complete;
  s.settings.on_headers_complete = &State::on_headers_complete;
  s.settings.on_chunk_header = &State::on_chunk_header;
  s.settings.on_body = &State::on_body;
  s.settings.on_message_complete = &State::on_message_complete;
  // Strict: no lenient flag is set.
  llhttp_init(&s.llhttp, HTTP_RESPONSE, &s.settings);
  s.llhttp.data = &s;
}

ResponseParser::~ResponseParser() = default;

std::size_t ResponseParser::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && state_->phase != Phase::kDone) {
    const std::size_t step = state_->execute(bytes.substr(used));
    if (step == 0) break;  // llhttp stopped without a reason to; never spin on it
    used += step;
  }
  return used;
}

void ResponseParser::finish() {
  State& s = *state_;
  if (s.phase == Phase::kHead) {
    throw HttpError("connection closed before the response headers were complete (" + s.server + ")");
  }
  if (s.phase == Phase::kDone) return;
  if (llhttp_get_errno(&s.llhttp) == HPE_PAUSED) llhttp_resume(&s.llhttp);
  llhttp_finish(&s.llhttp);
  s.rethrow_callback_error();
  if (s.phase != Phase::kDone) {
    throw HttpError("connection closed in the middle of the response (truncated) from " + s.server);
  }
}

bool ResponseParser::head_done() const { return state_->phase != Phase::kHead; }
bool ResponseParser::body_done() const { return state_->body_done || state_->phase == Phase::kDone; }
bool ResponseParser::done() const { return state_->phase == Phase::kDone; }
long ResponseParser::status() const { return state_->response.status; }
HttpResponse& ResponseParser::response() { return state_->response; }
bool ResponseParser::keep_alive() const { return state_->keep_alive; }

}  // namespace vantorel::llm::native
