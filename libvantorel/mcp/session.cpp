#include "mcp/session.hpp"

#include "vantorel/core/per_process.hpp"

namespace vantorel::mcp {

namespace {
constexpr const char* kProtocolVersion = "2025-06-18";
}

std::string timeout_message(const std::string& what, std::chrono::milliseconds timeout, const std::string& hint) {
  return "MCP request timed out after " + std::to_string(timeout.count()) + " ms waiting for " + what + "; " +
         hint;
}

std::optional<json> answer_server_request(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end() || id == message.end() || id->is_null()) return std::nullopt;
  json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
  if (*method == "ping") {
    reply["result"] = json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

Session::Session(std::unique_ptr<Transport> transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout), made_in_(process_generation()) {}

Session::~Session() {
  if (made_in_ != process_generation()) static_cast<void>(transport_.release());
}

void Session::check_process() const {
  if (made_in_ != process_generation()) {
    throw MCPError(
        "this MCP client was made before fork(); its server connection belongs to the parent "
        "process and does not cross fork, so make a new MCPClient in this process");
  }
}

json Session::call(const std::string& method, json params) {
  check_process();
  json message = {{"jsonrpc", "2.0"}, {"id", next_id_.fetch_add(1)}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  json response = transport_->request(message, timeout_);
  if (auto error = response.find("error"); error != response.end()) {
    std::string text = "MCP server answered " + method + " with an error";
    if (error->is_object()) {
      if (auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
        text += " " + std::to_string(code->get<long long>());
      }
      if (auto msg = error->find("message"); msg != error->end() && msg->is_string()) {
        text += ": " + msg->get<std::string>();
      }
    }
    throw MCPError(transport_->redact(std::move(text)));
  }
  auto result = response.find("result");
  if (result == response.end()) {
    throw MCPError("MCP server's answer to " + method + " has neither result nor error");
  }
  return *result;
}

bool Session::initialize(const std::string& client_name) {
  check_process();
  std::lock_guard lock(init_mutex_);
  if (init_result_) return true;
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", client_name}, {"version", "0.1.0"}}}};
  InitializeResult result = parse_initialize_result(call("initialize", std::move(params)));
  transport_->set_protocol_version(result.protocol_version);
  transport_->notify({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  init_result_ = std::move(result);
  return true;
}

void Session::ensure_initialized() {
  if (!is_initialized()) initialize("vantorel");
}

bool Session::is_initialized() const {
  check_process();
  std::lock_guard lock(init_mutex_);
  return init_result_.has_value();
}

InitializeResult Session::initialize_result() const {
  check_process();
  std::lock_guard lock(init_mutex_);
  if (!init_result_) {
    throw MCPError("the MCP client is not initialized yet: call initialize() first");
  }
  return *init_result_;
}

}  // namespace vantorel::mcp
