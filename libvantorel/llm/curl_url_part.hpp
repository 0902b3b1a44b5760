#pragma once
// One part of a URL parsed by libcurl, or empty when it has none.

#include <curl/curl.h>

#include <string>

namespace vantorel::llm {

inline std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace vantorel::llm
