// RS384 JWS signatures for the token endpoint's tests, on OpenSSL's EVP alone (RSA PKCS#1 v1.5 with SHA-384),
// so the signatures share nothing with the code under test; and a fake business-tier answer to "VerifyJWT" that
// verifies the posted assertion with them.
#pragma once

#include "fakes/fake_bt.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bx::signon::testing {

class Rs384Key {
 public:
  // A PEM private key file (tests/data/tls/rsa_key.pem).
  explicit Rs384Key(const std::filesystem::path& pem);
  ~Rs384Key();
  Rs384Key(const Rs384Key&) = delete;
  Rs384Key& operator=(const Rs384Key&) = delete;

  // The signature bytes over the text.
  std::string Sign(std::string_view signing_input) const;
  bool Verify(std::string_view signing_input, std::string_view signature) const;

  // header.payload.signature with the two JSON texts base64url-encoded as given.
  std::string SignedJwt(std::string_view header_json, std::string_view payload_json) const;
  // The signature of a whole three-part JWS checks out under this key.
  bool VerifyJwt(std::string_view jwt) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The fake's answer to "VerifyJWT": when Token verifies under the key, a jDocument whose row 0 holds
// session_token in the column "SessionToken"; otherwise an error reply without rows. Other documents: none.
testkit::FakeBt::Responder VerifyJwtResponder(const Rs384Key& key, std::string session_token);

// A jDocument reply envelope with one column "SessionToken" and one row holding the cell (JSON text).
std::string SessionTokenReply(std::string_view cell_json);

}  // namespace bx::signon::testing
