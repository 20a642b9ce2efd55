// bx_seal_blob: seals standard input as the business tier seals a blob and writes the blob text and a line feed.
//
//   bx_seal_blob BT_INSTANCE_ID [--iv HEX] < plaintext > blob
//
// --iv takes 32 hexadecimal digits (16 bytes); without it the IV is 16 random bytes.
#include "fakes/seal_blob.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string iv;
  if (argc == 4 && std::string_view(argv[2]) == "--iv") {
    auto bytes = FromHex(argv[3]);
    if (!bytes || bytes->size() != 16) {
      std::fprintf(stderr, "bx_seal_blob: --iv needs 32 hexadecimal digits\n");
      return 2;
    }
    iv = *bytes;
  } else if (argc != 2) {
    std::fprintf(stderr, "usage: %s BT_INSTANCE_ID [--iv HEX] < plaintext > blob\n", argv[0]);
    return 2;
  }
  try {
    std::string plaintext(std::istreambuf_iterator<char>(std::cin), {});
    std::cout << bx::testkit::SealBtBlob(plaintext, argv[1], iv) << '\n';
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bx_seal_blob: %s\n", e.what());
    return 1;
  }
  return 0;
}
