#include <gtest/gtest.h>

#include <string>

#include "vantorel/checkpoint/checkpoint_codec.hpp"

namespace vantorel::graph {
namespace {

// Stored blobs are addressed by these digests, so they must stay plain SHA-256 in lowercase hex
// for databases written by earlier builds to read back.
TEST(CheckpointCodec, DigestIsLowercaseHexSha256) {
  const struct {
    std::string text;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkpoint_codec::digest(c.text), c.hex) << c.text.size();
}

}  // namespace
}  // namespace vantorel::graph
