/*
 * Signs and checks RS384 compact JWS texts with one private key read from a PEM file. SignedJwt
 * encodes both JSON texts and hands the joined result to Sign; VerifyJwt cuts a text at its last
 * dot and hands both sides to Verify. The responder runs VerifyJwt on the posted Token and picks
 * its reply by the result.
 */
#include "signon/rs384.hpp"

#include "support/base64.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace bx::signon::testing {

struct Rs384Key::Impl {
  EVP_PKEY* key = nullptr;
};

// If either check throws, the destructor does not run, but key is still null then, so there is
// nothing to free.
Rs384Key::Rs384Key(const std::filesystem::path& pem) : impl_(std::make_unique<Impl>()) {
  FILE* file = std::fopen(pem.c_str(), "r");
  if (!file) throw std::runtime_error("cannot open " + pem.string());
  impl_->key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!impl_->key) throw std::runtime_error("no private key in " + pem.string());
}

Rs384Key::~Rs384Key() { EVP_PKEY_free(impl_->key); }

// The first EVP_DigestSign has no buffer and gives the largest size; the second writes the bytes
// and sets the real length, 256 for a 2048-bit key. An empty string marks a failed step until the
// context is freed.
std::string Rs384Key::Sign(std::string_view signing_input) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature;
  std::size_t length = 0;
  // RSA keys sign PKCS#1 v1.5 by default.
  if (EVP_DigestSignInit(context, nullptr, EVP_sha384(), nullptr, impl_->key) == 1 &&
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1)
      signature.resize(length);
    else
      signature.clear();
  }
  EVP_MD_CTX_free(context);
  if (signature.empty()) throw std::runtime_error("RS384 signing failed");
  return signature;
}

// A mismatch and an OpenSSL error both give false, since just the return value 1 counts.
bool Rs384Key::Verify(std::string_view signing_input, std::string_view signature) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha384(), nullptr, impl_->key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

std::string Rs384Key::SignedJwt(std::string_view header_json, std::string_view payload_json) const {
  // The signature covers the encoded text with its dot, not the raw JSON.
  const std::string input = support::Base64Encode(header_json, support::kBase64RawUrl) + "." +
                            support::Base64Encode(payload_json, support::kBase64RawUrl);
  return input + "." + support::Base64Encode(Sign(input), support::kBase64RawUrl);
}

bool Rs384Key::VerifyJwt(std::string_view jwt) const {
  const std::size_t last = jwt.rfind('.');
  // In "a.b" both searches stop at index 1, so a text with a single dot is refused.
  if (last == std::string_view::npos || jwt.find('.') == last) return false;
  support::Base64Decoded signature = support::Base64Decode(jwt.substr(last + 1), support::kBase64RawUrl);
  if (signature.error) return false;
  return Verify(jwt.substr(0, last), signature.bytes);
}

// The cell goes in as it is, so a text must come with its own quotes.
std::string SessionTokenReply(std::string_view cell_json) {
  return std::string(R"({"o":{"i":{"T>":"jDocument","Columns":[{"columnName":"SessionToken"}],"Complete":true,)") +
         R"("Rows":[[)" + std::string(cell_json) +
         R"(]],"Success":true,"currentPage":1,"totalPages":1,"totalRecords":1}}})";
}

testkit::FakeBt::Responder VerifyJwtResponder(const Rs384Key& key, std::string session_token) {
  // The key is held by reference and must outlive the responder.
  return [&key, session_token](const testkit::ReceivedRequest& request) -> std::optional<testkit::FakeAnswer> {
    if (request.document_id != "VerifyJWT") return std::nullopt;
    std::string token;
    try {
      // A missing or non-text Token throws and leaves token empty, which VerifyJwt refuses for
      // want of a dot.
      token = request.envelope.at("o").at("i").at("params").at("Token").as_string();
    } catch (const std::exception&) {
    }
    testkit::FakeAnswer answer;
    if (key.VerifyJwt(token)) {
      answer.body = SessionTokenReply("\"" + session_token + "\"");
    } else {
      answer.body = R"({"o":{"i":{"T>":"jDocument","Columns":[],"Rows":[],"documentError":"bad signature"}}})";
    }
    return answer;
  };
}

}  // namespace bx::signon::testing
