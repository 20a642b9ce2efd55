/*
 * Checks Base32 encoding and decoding against the RFC 4648 test vectors, and the refusal of
 * malformed text.
 */
#include "support/base32.hpp"

#include <gtest/gtest.h>

namespace bx::support {
namespace {

TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "MY======"},         {"fo", "MZXQ===="},         {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base32Encode(plain), encoded);
    EXPECT_EQ(Base32Decode(encoded), std::string(plain));
  }
  // Refused in turn: padding that is missing, lower-case letters, and = inside a group.
  EXPECT_EQ(Base32Decode("MZXW6YQ"), std::nullopt);
  EXPECT_EQ(Base32Decode("mzxw6yq="), std::nullopt);
  EXPECT_EQ(Base32Decode("MZ=W6YQ="), std::nullopt);
}

}  // namespace
}  // namespace bx::support
