#pragma once
// The content address of runtime-context records and of the ids derived from them: "sha256:"
// followed by the 64 lowercase hex digits of the SHA-256 of the bytes.

#include <string>
#include <string_view>

namespace vantorel::record_codec {

inline constexpr std::string_view kAddressPrefix = "sha256:";

// "sha256:" + hex SHA-256 of `bytes`.
std::string content_address(std::string_view bytes);
bool is_content_address(std::string_view text) noexcept;

}  // namespace vantorel::record_codec
