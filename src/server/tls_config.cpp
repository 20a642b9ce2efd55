/*
 * Turns PEM files and the suite setting into a ready server context in two steps. LoadKeyPair
 * reads both files into memory, parses them through memory BIOs and hands back reference-counted
 * OpenSSL objects or one line of error text; tlsConfig then puts these into a new SSL_CTX together
 * with protocol, group and cipher rules. One suite table serves both the lookup by name and the
 * translation to OpenSSL's spelling. OpenSSL reports through an error queue that belongs to the
 * thread, so both steps empty it at the start and on the ways out where entries may remain.
 */
#include "server/tls_config.hpp"

#include "support/log.hpp"
#include "support/whole_file.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <new>

namespace bx::server {
namespace {

// A certificate chain is a few kilobytes; a larger file is not the key pair the setting meant.
constexpr std::size_t kMaxPemFileBytes = 1 << 20;

// Level 2 keeps every named suite this OpenSSL can offer, RSA key exchange included (only level 3
// demands forward secrecy), and refuses keys weaker than 112 bits.
constexpr int kSecurityLevel = 2;

// Server preference picks the first of these that the client also offers; nothing else is allowed.
constexpr const char* kGroups = "P-521:P-384:P-256";

// The order is the server's preference, so 0xC02C is tried first. Each number here needs a row in
// kSuites, because tlsConfig dereferences the result of OpenSslCipherName without a check.
constexpr std::uint16_t kDefaultCipherSuites[] = {0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC02B, 0xC02F};

struct SuiteRow {
  const char* name;
  std::uint16_t number;
  const char* openSslName;
};

// The numbers are unique, so a search by number has at most one match. A new row makes its name
// known to makeCipherSuiteLookup and its number to OpenSslCipherName at once.
constexpr SuiteRow kSuites[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Takes over the reference that the PEM reader returned. Copies of a KeyPair share the
// certificate, and the last owner calls X509_free.
std::shared_ptr<X509> OwnCertificate(X509* certificate) { return {certificate, X509_free}; }

// The most specific reason OpenSSL left in this thread's error queue; the queue is emptied.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  // Null comes from an empty queue (code 0) as well as from a code without a registered text; both
  // end as "unknown OpenSSL error".
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : "unknown OpenSSL error";
  ERR_clear_error();
  return text;
}

// The PEM reader reports the end of its input as "no start line". After the first read that means
// a file without a certificate, after a later one simply the end of the chain. The queue is left
// as it is; clearing it is up to the caller.
bool LastErrorIsNoPemData() {
  unsigned long code = ERR_peek_last_error();
  return code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

// The BIO reads the string's own bytes without copying them, so content must outlive it. The cast
// to int fits because ReadPemFile passes a limit of 1 MiB. Null means the BIO could not be
// allocated.
BioPtr MemoryBio(const std::string& content) {
  return BioPtr(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// OpenSSL's decoder gives no distinct reason for a file without any key, so look at the block names.
bool HasPrivateKeyBlock(const std::string& content) {
  BioPtr bio = MemoryBio(content);
  if (!bio) return false;
  bool found = false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (!found && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    std::string_view blockName(name);
    // Compares the last 11 characters, so "PRIVATE KEY", "EC PRIVATE KEY" and "ENCRYPTED PRIVATE
    // KEY" all count as a key block, while "CERTIFICATE" does not.
    found = blockName.size() >= 11 && blockName.substr(blockName.size() - 11) == "PRIVATE KEY";
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return found;
}

// A service must never stop to ask for a pass phrase on a console: encrypted keys simply fail.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// The whole file, or false with the reason in error.
bool ReadPemFile(const std::string& path, const char* what, std::string& content, std::string& error) {
  support::WholeFile file = support::ReadWholeFile(path, kMaxPemFileBytes);
  if (file.error) {
    error = std::string(what) + " file " + path + ": " + file.error->Reason();
    if (file.error->kind == support::WholeFileError::Kind::too_large) error += ", not a PEM file";
    return false;
  }
  content = std::move(file.bytes);
  return true;
}

}  // namespace

// Every number in this map has a row in kSuites, which tlsConfig relies on when it translates a
// suite it found. A map filled in another way must keep to these numbers.
CipherSuiteLookup makeCipherSuiteLookup() {
  CipherSuiteLookup lookup;
  for (const SuiteRow& row : kSuites) lookup.emplace(row.name, row.number);
  return lookup;
}

// The view points to a string literal and stays valid for the whole run. For example, 0xC02F gives
// "ECDHE-RSA-AES128-GCM-SHA256".
std::optional<std::string_view> OpenSslCipherName(std::uint16_t number) {
  for (const SuiteRow& row : kSuites) {
    if (row.number == number) return row.openSslName;
  }
  return std::nullopt;
}

// The pair is built in a local variable and moved into the result as the last step, so each early
// return leaves result.pair empty and the result false. Exceptions, such as a failed allocation,
// become error text too.
KeyPairResult LoadKeyPair(const std::string& crtFile, const std::string& keyFile) {
  KeyPairResult result;
  try {
    // LastErrorIsNoPemData judges by the newest queue entry, so an entry left by earlier work in
    // this thread could be mistaken for the outcome of a read here.
    ERR_clear_error();
    std::string crtPem;
    std::string keyPem;
    if (!ReadPemFile(crtFile, "certificate", crtPem, result.error)) return result;
    if (!ReadPemFile(keyFile, "key", keyPem, result.error)) return result;

    KeyPair pair;
    BioPtr crtBio = MemoryBio(crtPem);
    if (!crtBio) throw std::bad_alloc();
    X509* first = PEM_read_bio_X509(crtBio.get(), nullptr, NoPassPhrase, nullptr);
    if (first == nullptr) {
      if (LastErrorIsNoPemData()) {
        ERR_clear_error();
        result.error = "certificate file " + crtFile + ": no PEM certificate found";
      } else {
        result.error = "certificate file " + crtFile + ": unreadable certificate: " + OpenSslReason();
      }
      return result;
    }
    // The reader skips blocks of other types, so a key in the same file does no harm. With three
    // certificates in the file, this one is the server's own and the chain gets two.
    pair.certificate = OwnCertificate(first);
    // Further certificates in the same file form the chain sent after it.
    while (X509* next = PEM_read_bio_X509(crtBio.get(), nullptr, NoPassPhrase, nullptr)) {
      pair.chain.push_back(OwnCertificate(next));
    }
    // The loop ends in the same way at the end of the text and at a damaged certificate; the queue
    // tells them apart. A damaged one rejects the whole file instead of leaving a shortened chain.
    if (!LastErrorIsNoPemData()) {
      result.error = "certificate file " + crtFile + ": unreadable certificate in chain: " + OpenSslReason();
      return result;
    }
    ERR_clear_error();

    BioPtr keyBio = MemoryBio(keyPem);
    if (!keyBio) throw std::bad_alloc();
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassPhrase, nullptr);
    if (key == nullptr) {
      if (!HasPrivateKeyBlock(keyPem)) {
        ERR_clear_error();
        result.error = "key file " + keyFile + ": no PEM private key found";
      } else {
        result.error = "key file " + keyFile + ": unreadable private key: " + OpenSslReason();
      }
      return result;
    }
    pair.privateKey = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);

    // Compares the certificate's public key with that of the private key, so a mixed-up pair is
    // reported with both file names before any context is built.
    if (X509_check_private_key(pair.certificate.get(), pair.privateKey.get()) != 1) {
      ERR_clear_error();
      result.error = "key file " + keyFile + ": private key does not match the certificate in " + crtFile;
      return result;
    }
    result.pair = std::move(pair);
  } catch (const std::exception& failure) {
    ERR_clear_error();
    result.pair.reset();
    result.error = std::string("loading the key pair failed: ") + failure.what();
  }
  return result;
}

std::shared_ptr<boost::asio::ssl::context> tlsConfig(const KeyPair& loaded, const CipherSuiteLookup& cipherSuiteLookup,
                                                     const std::string& AddtlCipherSuite, std::string* error) {
  // The reason is already a finished string when fail runs, so emptying the queue here loses
  // nothing. The SSL_CTX is freed by its unique_ptr on return.
  auto fail = [&](const std::string& reason) -> std::shared_ptr<boost::asio::ssl::context> {
    if (error != nullptr) *error = "TLS settings: " + reason;
    ERR_clear_error();
    return nullptr;
  };
  try {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> owned(SSL_CTX_new(TLS_server_method()));
    if (!owned) return fail(OpenSslReason());
    SSL_CTX* ctx = owned.get();

    // No maximum: TLS 1.3 comes with OpenSSL's own suites.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
      return fail("protocol versions: " + OpenSslReason());
    }
    // Without the server preference flag the client's order would decide and the order of the
    // cipher list would not matter.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Must come before the certificate is installed: SSL_CTX_use_certificate checks the key
    // against the level in force, and level 2 refuses an RSA key under 2048 bits.
    SSL_CTX_set_security_level(ctx, kSecurityLevel);
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return fail("groups: " + OpenSslReason());
    SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);

    std::string cipherList;
    for (std::uint16_t number : kDefaultCipherSuites) {
      if (!cipherList.empty()) cipherList += ':';
      cipherList += *OpenSslCipherName(number);
    }
    std::optional<std::uint16_t> additional;
    const std::string& addtl = AddtlCipherSuite;
    if (!addtl.empty()) {
      auto found = cipherSuiteLookup.find(addtl);
      if (found != cipherSuiteLookup.end()) {
        support::DebugLog().Println("Adding cipher suite", found->second, "for key", addtl);
        additional = found->second;
        // Appended last, the extra suite ranks behind the six defaults. If it is one of them
        // already, OpenSSL keeps the earlier position. An unknown name is logged and is not an
        // error.
        cipherList += ':';
        cipherList += *OpenSslCipherName(found->second);
      } else {
        support::DebugLog().Println("72p01u3rif Additional cipher suite not found, key was:", addtl);
      }
    }
    if (SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) != 1) return fail("cipher suites: " + OpenSslReason());

    if (!loaded.certificate || !loaded.privateKey) return fail("no certificate loaded");
    if (SSL_CTX_use_certificate(ctx, loaded.certificate.get()) != 1) {
      return fail("certificate: " + OpenSslReason());
    }
    for (const auto& link : loaded.chain) {
      // The add1 form takes a reference of its own; add0 would take over the one that the
      // shared_ptr still releases. The chain belongs to the context's current certificate, so
      // SSL_CTX_use_certificate has to run first.
      if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) return fail("certificate chain: " + OpenSslReason());
    }
    if (SSL_CTX_use_PrivateKey(ctx, loaded.privateKey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return fail("private key: " + OpenSslReason());
    }

    // OpenSSL drops a name it cannot enable without a word (RC4 and 3DES are not built in here).
    if (additional) {
      // Looks for the suite's number in the list OpenSSL really built. A missing suite is only
      // logged, and the context is still returned.
      bool enabled = false;
      STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)) == *additional) enabled = true;
      }
      if (!enabled) {
        support::DebugLog().Println("Cipher suite", *additional, "for key", addtl,
                                    "is not available on this platform; the six default suites stay");
      }
    }

    ERR_clear_error();
    // The asio context takes over the SSL_CTX and frees it; release() keeps the unique_ptr from
    // freeing it a second time.
    return std::make_shared<boost::asio::ssl::context>(owned.release());
  } catch (const std::exception& failure) {
    return fail(failure.what());
  }
}

}  // namespace bx::server
