/*
 * Checks the hex rendering and the digests against fixed texts, hashing each input both in one
 * call and in pieces.
 */
#include "support/digest/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltane::digest {
namespace {

TEST(AppendHexBytes, AppendsTwoLowerCaseDigitsPerByteHighHalfFirst) {
  std::string out = "x";
  // The explicit length keeps the leading NUL, where a C string would end.
  append_hex_bytes(std::string_view("\x00\xff\x0a", 3), out);
  EXPECT_EQ(out, "x00ff0a");
}

TEST(Sha256, KnownDigestsAndIncrementalUpdatesAgree) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    Sha256 hasher;
    // The empty input skips the loop, so finish runs without an update; the million bytes take 245
    // pieces, the last one shorter.
    for (std::size_t i = 0; i < c.input.size(); i += 4093) hasher.update(std::string_view(c.input).substr(i, 4093));
    std::string hex;
    append_hex_bytes(hasher.finish(), hex);
    EXPECT_EQ(hex, c.hex);
  }
}

}  // namespace
}  // namespace veltane::digest
