/*
 * Computes SHA-256 through OpenSSL's EVP interface: over several parts hashed as one concatenated
 * input, or as lowercase hex of a single text. Any OpenSSL failure throws std::runtime_error.
 */
#include "vantorel/core/sha256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vantorel::detail {

namespace {

[[noreturn]] void failed() { throw std::runtime_error("vantorel: SHA-256 digest failed"); }

}  // namespace

std::string sha256_hex(std::string_view text) {
  const std::array<unsigned char, 32> hash = sha256({text});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(hash.size() * 2);
  for (unsigned char byte : hash) {
    // Example: byte 0xA7 writes kHex[0xA] 'a' and then kHex[0x7] '7'.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts) {
  // Looking the algorithm up and making a context cost more than hashing a short text: each
  // thread keeps both, and reuses them.
  struct Digester {
    std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> method{EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  };
  thread_local Digester digester;
  EVP_MD_CTX* context = digester.context.get();
  // A failed fetch or allocation stays null in this thread's Digester, so every later call on the
  // thread fails here as well. EVP_DigestInit_ex resets the reused context for a fresh hash.
  if (digester.method == nullptr || context == nullptr ||
      EVP_DigestInit_ex(context, digester.method.get(), nullptr) != 1) {
    failed();
  }
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(context, part.data(), part.size()) != 1) failed();
  }
  std::array<unsigned char, 32> hash{};
  unsigned int size = 0;
  // The size check makes the returned array always hold exactly the 32 bytes written.
  if (EVP_DigestFinal_ex(context, hash.data(), &size) != 1 || size != hash.size()) failed();
  return hash;
}

}  // namespace vantorel::detail
