/*
 * Checks MD5Hex against a table of known digests, comparing the whole hexadecimal string, so the
 * case of the letters counts too.
 */
#include "internal/common/md5.h"

#include <string>

#include <gtest/gtest.h>

namespace drumo {
namespace {

// The suite of RFC 1321, and lengths on each side of the padding's edges
// (55 bytes still fit the length in the last block, 56 need one more).
TEST(MD5Hex, KnownDigests) {
  // Padding adds at least one byte and an eight-byte length: 55 + 9 fills one 64-byte block
  // exactly, 56 + 9 spills into a second, and 120 + 9 = 129 into a third.
  static const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
      {"Gr\xc3\xbc\xc3\x9f" "e, \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\x89", "d0373c1126e2257a05e78bd954fea554"},
  };
  for (const auto& c : cases) {
    // An input over 20 bytes is named by its length, so a failure on the alphabet reads "26 bytes"
    // and long runs of one letter stay tellable apart.
    SCOPED_TRACE(c.in.size() > 20 ? std::to_string(c.in.size()) + " bytes" : c.in);
    EXPECT_EQ(MD5Hex(c.in), c.want);
  }
}

}  // namespace
}  // namespace drumo
