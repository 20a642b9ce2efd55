// The listener's TLS settings: the cipher-suite name table, the certificate and key from their PEM files,
// and the OpenSSL context built from them (TLS 1.2 and later, server order, NIST curves only).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::server {

// Sessions kept for resumption by session ID. Only TLS 1.2 clients that take no ticket need them (tickets need
// no server memory; TLS 1.3 resumes by ticket). A session is about 1.1 KiB and stays up to its 300 s lifetime
// after its connection ends: OpenSSL's default of 20,480 is 22 MiB kept after a burst of such clients.
inline constexpr long kSessionCacheSize = 1024;

// Cipher-suite name (as the setting AddtlCipherSuite spells it, case-sensitive) to its TLS number.
using CipherSuiteLookup = std::map<std::string, std::uint16_t, std::less<>>;

// The 22 names the setting AddtlCipherSuite accepts.
CipherSuiteLookup makeCipherSuiteLookup();

// OpenSSL's name for one of the 22 suite numbers; none for any other number.
std::optional<std::string_view> OpenSslCipherName(std::uint16_t number);

// A certificate with its private key: the first certificate of the PEM file, the further ones as its chain.
struct KeyPair {
  std::shared_ptr<X509> certificate;
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> privateKey;
};

// A loaded key pair, or the reason it could not be loaded (one line, fit for the standard log).
struct KeyPairResult {
  std::optional<KeyPair> pair;
  std::string error;
  explicit operator bool() const { return pair.has_value(); }
};

// Reads the certificate (chain) and the private key from two PEM files (they may be the same file) and
// checks that the key belongs to the certificate. The error text names the file, never its content.
KeyPairResult LoadKeyPair(const std::string& crtFile, const std::string& keyFile);

// The listener's TLS settings for the loaded key pair; the optional seventh suite comes from the setting
// AddtlCipherSuite (empty: none) looked up in cipherSuiteLookup. Null when OpenSSL refuses the settings; the
// reason is then written to *error when given.
std::shared_ptr<boost::asio::ssl::context> tlsConfig(const KeyPair& loaded, const CipherSuiteLookup& cipherSuiteLookup,
                                                     const std::string& AddtlCipherSuite,
                                                     std::string* error = nullptr);

}  // namespace bx::server
