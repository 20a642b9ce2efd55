/*
 * Makes encrypted blob texts for test data. SealBtBlob derives the key, draws an IV when none is
 * given and hands both to SealBtBytes, which encrypts, puts the IV in front and encodes the
 * result. SealMarkedValues walks a JSON value and puts such a blob in place of each marked object.
 */
#include "fakes/seal_blob.hpp"

#include "support/json_writer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace bx::testkit {

namespace {

constexpr std::size_t kIvSize = 16;

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// OpenSSL's standard Base64, then made URL-safe by hand: nothing of the server's codec is used.
std::string UrlBase64(std::string_view bytes) {
  // Every 3 bytes begun become 4 characters, and EVP_EncodeBlock adds a NUL: 16 bytes need 4 * 6 +
  // 1 = 25. The returned size leaves the NUL out, so the resize below drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int size =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), Bytes(bytes), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '=') continue;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

}  // namespace

std::string BtKey(std::string_view btInstanceId) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(btInstanceId.data(), btInstanceId.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string SealBtBytes(std::string_view bytes, std::string_view key, std::string_view iv, bool pad) {
  if (iv.size() != kIvSize || key.size() != 32) throw std::runtime_error("the key must be 32 bytes, the iv 16");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string sealed(iv);
  // CBC padding adds 1 to 16 bytes, so one spare block is enough: 5 bytes encrypt to 16, and 16
  // bytes to 32. The pointer below is taken after this resize because resizing may move the
  // buffer.
  sealed.resize(kIvSize + bytes.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kIvSize;
  int written = 0;
  int tail = 0;
  // The chain stops at the first failure and keeps OpenSSL's call order. With pad false,
  // EVP_EncryptFinal_ex fails unless the input is a multiple of 16 bytes, and that ends in the
  // exception.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &written, Bytes(bytes), static_cast<int>(bytes.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &tail) != 1)
    throw std::runtime_error("AES-256-CBC sealing failed");
  sealed.resize(kIvSize + static_cast<std::size_t>(written + tail));
  return UrlBase64(sealed);
}

std::string SealBtBlob(std::string_view plaintext, std::string_view btInstanceId, std::string_view iv) {
  std::string drawn;
  if (iv.empty()) {
    drawn.resize(kIvSize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(drawn.data()), static_cast<int>(kIvSize)) != 1)
      throw std::runtime_error("random source failed");
    // The view points into drawn, which is declared outside this block so that the bytes outlive
    // it.
    iv = drawn;
  }
  return SealBtBytes(plaintext, BtKey(btInstanceId), iv, true);
}

std::size_t SealMarkedValues(boost::json::value& value, std::string_view btInstanceId) {
  std::size_t sealed = 0;
  if (auto* object = value.if_object()) {
    // The marker must be the sole member: {"$seal": 1, "a": 2} is walked as an ordinary object.
    if (object->size() == 1 && object->contains("$seal")) {
      // The blob is finished before the assignment destroys the old object, so the pointer must
      // not be used afterwards. Markers inside X are sealed as plain text.
      value = SealBtBlob(support::WriteJson(object->at("$seal")), btInstanceId);
      return 1;
    }
    for (auto& member : *object) sealed += SealMarkedValues(member.value(), btInstanceId);
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) sealed += SealMarkedValues(element, btInstanceId);
  }
  return sealed;
}

}  // namespace bx::testkit
