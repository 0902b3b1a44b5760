#pragma once
// One part of a URL parsed by libcurl, or empty when it has none.

#include <curl/curl.h>

#include <string>

namespace vantorel::llm {

inline std::string url_part(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

// The URL's host as libcurl connects to it: an internationalised name in its ASCII form (IDNA,
// converted by libcurl's own libidn2), which is what the name servers, the TLS server name and
// the Host header get. A name that does not convert stays as written, and fails its lookup.
inline std::string url_host(CURLU* u) {
  std::string ascii = url_part(u, CURLUPART_HOST, CURLU_PUNYCODE);
  return ascii.empty() ? url_part(u, CURLUPART_HOST) : ascii;
}

}  // namespace vantorel::llm
