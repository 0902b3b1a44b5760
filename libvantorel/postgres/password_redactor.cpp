#include "password_redactor.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>
#include <string_view>

namespace vantorel::postgres {

namespace {

constexpr std::string_view kMask = "****";
// Where a connection string is cut into parts: URI delimiters, key=value syntax and quoting.
constexpr std::string_view kDelimiters = "@/:?&=,%#;[]'\"\\ \t\r\n";
// Pieces this long are masked wherever they stand; a shorter one only as a whole word inside a
// quoted part of a message, where it is no coincidence.
constexpr std::size_t kLongPiece = 4;

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape stays as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(kDelimiters, start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// The password as libpq reads the string; `parsed` tells whether it could read it at all.
std::optional<std::string> parsed_password(const std::string& conn_str, bool& parsed) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conn_str.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  parsed = options != nullptr;
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> password;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr) {
      password = option->val;
    }
  }
  PQconninfoFree(options);
  return password;
}

// The password of a URI's user part as written. libpq ends the user part at the first '@' or
// '/'; an unencoded '@' or '/' more likely belongs to the password than to a host name, so this
// reads up to the last '@'.
std::optional<std::string> uri_password(std::string_view conn_str) {
  const std::string lower = lowercase(conn_str.substr(0, 16));
  std::size_t scheme = 0;
  if (lower.rfind("postgresql://", 0) == 0) {
    scheme = 13;
  } else if (lower.rfind("postgres://", 0) == 0) {
    scheme = 11;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = conn_str.substr(scheme);
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user_part = rest.substr(0, at);
  const std::size_t colon = user_part.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(user_part.substr(colon + 1));
}

// The values written after "password=" (a URI query parameter, a key=value pair, or a variant
// such as PGPASSWORD=). When the string does not parse, where a value ends is unknown, so
// everything after it counts.
std::vector<std::string> written_passwords(std::string_view conn_str, bool parsed) {
  std::vector<std::string> out;
  const std::string lower = lowercase(conn_str);
  for (std::size_t found = lower.find("password"); found != std::string::npos;
       found = lower.find("password", found + 1)) {
    std::size_t i = found + 8;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (!parsed) {
      out.emplace_back(conn_str.substr(i));
      continue;
    }
    if (i < conn_str.size() && conn_str[i] == '\'') {
      std::string value;
      std::size_t j = i + 1;
      for (; j < conn_str.size() && conn_str[j] != '\''; ++j) {
        if (conn_str[j] == '\\' && j + 1 < conn_str.size()) ++j;
        value += conn_str[j];
      }
      out.push_back(std::move(value));
      out.emplace_back(conn_str.substr(i + 1, j - i - 1));
      continue;
    }
    std::size_t end = i;
    while (end < conn_str.size() && conn_str[end] != '&' &&
           !std::isspace(static_cast<unsigned char>(conn_str[end]))) {
      ++end;
    }
    out.emplace_back(conn_str.substr(i, end - i));
  }
  return out;
}

bool shares_a_piece(std::string_view quoted, const std::set<std::string>& pieces) {
  for (const std::string& piece : pieces_of(quoted)) {
    if (pieces.count(piece) != 0) return true;
  }
  return false;
}

}  // namespace

Redactor::Redactor(const std::string& conn_str) {
  bool parsed = false;
  if (std::optional<std::string> password = parsed_password(conn_str, parsed)) {
    add_secret(*password);
  }
  if (std::optional<std::string> written = uri_password(conn_str)) add_secret(*written);
  for (const std::string& written : written_passwords(conn_str, parsed)) add_secret(written);
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

void Redactor::add_secret(const std::string& secret) {
  for (const std::string& form : {secret, percent_decoded(secret)}) {
    if (form.empty()) continue;
    secrets_.push_back(form);
    for (std::string& piece : pieces_of(form)) pieces_.insert(std::move(piece));
  }
}

std::string Redactor::name(std::string name) const {
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t end = std::min(name.find_first_of(kDelimiters, start), name.size());
    if (end > start && pieces_.count(name.substr(start, end - start)) != 0) {
      name.replace(start, end - start, kMask);
      start += kMask.size();
    } else {
      start = end;
    }
    ++start;
  }
  return (*this)(std::move(name));
}

std::string Redactor::operator()(std::string text) const {
  for (const std::string& secret : secrets_) replace_all(text, secret, kMask);

  // libpq quotes the parts of a string it could not use: a host name, a port, a token.
  for (std::size_t open = text.find('"'); open != std::string::npos;) {
    std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) close = text.size();
    const std::string_view quoted = std::string_view(text).substr(open + 1, close - open - 1);
    if (shares_a_piece(quoted, pieces_)) {
      text.replace(open + 1, close - open - 1, kMask);
      close = open + 1 + kMask.size();
    }
    open = close < text.size() ? text.find('"', close + 1) : std::string::npos;
  }

  std::vector<std::string_view> long_pieces;
  for (const std::string& piece : pieces_) {
    if (piece.size() >= kLongPiece) long_pieces.push_back(piece);
  }
  std::sort(long_pieces.begin(), long_pieces.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view piece : long_pieces) replace_all(text, piece, kMask);

  // Also a connection string other than this one: user:password@ in a URI, password=... pairs.
  static const std::regex uri_password_pattern(R"((://[^:/@\s]*:)\S*@)");
  static const std::regex pair_password_pattern(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'?|[^\s&]+))",
                                                std::regex::icase);
  text = std::regex_replace(text, uri_password_pattern, "$1****@");
  return std::regex_replace(text, pair_password_pattern, "$1****");
}

}  // namespace vantorel::postgres
