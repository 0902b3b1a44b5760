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
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) failed();
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) failed();
  }
  std::array<unsigned char, 32> hash{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), hash.data(), &size) != 1 || size != hash.size()) failed();
  return hash;
}

}  // namespace vantorel::detail
