// Seals text the way the business tier does (IV, then AES-256-CBC under SHA-256 of BtInstanceId, in URL-safe
// Base64 without padding), for the fake business tier, bx_seal_blob and the tests. Written on OpenSSL alone, so
// the sealer and the server's opener share nothing but OpenSSL.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace bx::testkit {

// Blob text of the plaintext; an empty iv draws 16 random bytes. Throws std::runtime_error when OpenSSL fails
// or the iv is not 16 bytes.
std::string SealBtBlob(std::string_view plaintext, std::string_view btInstanceId, std::string_view iv = {});

// For fixtures with hand-made padding: pad false encrypts the bytes as they are (their length must then be a
// whole number of blocks). key is the 32-byte key itself.
std::string SealBtBytes(std::string_view bytes, std::string_view key, std::string_view iv, bool pad);

// SHA-256 of the text, as the business tier derives its key.
std::string BtKey(std::string_view btInstanceId);

// Replaces every object {"$seal": X} inside the value, at any depth, by the blob text of X's compact JSON
// (a fresh IV each). Gives how many were sealed.
std::size_t SealMarkedValues(boost::json::value& value, std::string_view btInstanceId);

}  // namespace bx::testkit
