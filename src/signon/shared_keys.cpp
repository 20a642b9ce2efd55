/*
 * Derives the three sign-on keys from one secret file, so that nodes given the same file hold the
 * same keys. UseSignOnKeyFile opens and checks the file, reads it within size limits and calls
 * DeriveSignOnKey once per label. The state is written only after all three keys exist, so an
 * error return leaves it as it was.
 */
#include "signon/shared_keys.hpp"

#include "support/base32.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::signon {

namespace {

// One label per key: a key of one use never opens what another use sealed.
constexpr std::string_view kSetupKeyLabel = "bx_http setup key";
constexpr std::string_view kOidcKeyLabel = "bx_http openid connect state key";
constexpr std::string_view kSamlKeyLabel = "bx_http saml relay state key";

// The mask drops the file type bits: 0100644 becomes "0644".
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// HKDF with SHA-256, the label as its info and no salt: equal secret and label give an equal key,
// and a changed label gives another. Empty on failure.
std::string DeriveSignOnKey(std::string_view secret, std::string_view label) {
  std::string key(kSignOnKeySize, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return {};
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!context) return {};
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so digest, secret and label must live until the
  // derive call returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(key.data()), key.size(), params) == 1;
  EVP_KDF_CTX_free(context);
  return ok ? key : std::string();
}

std::optional<std::string> UseSignOnKeyFile(SignonState& state, const std::string& path) {
  const std::string what = "signon_key_file " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return what + " cannot be opened: " + std::strerror(errno);
  struct stat info;
  // Checks the open descriptor rather than the path, so the file judged is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    // The text is built before close, which may change errno.
    const std::string error = what + " cannot be read: " + std::strerror(errno);
    ::close(fd);
    return error;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return what + " is not a regular file";
  }
  // Refuses any group or other permission bit: 0640 leaves 040 and fails, while 0600 and 0400
  // pass.
  if ((info.st_mode & 077) != 0) {
    ::close(fd);
    return what + " may be read by others than its owner (mode " + ModeText(info.st_mode) + "): it must have mode 0600";
  }
  std::string secret;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = what + " cannot be read: " + std::strerror(errno);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    secret.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file that keeps growing cannot fill memory; exactly
    // kMaxSignOnSecret bytes still pass.
    if (secret.size() > kMaxSignOnSecret) {
      ::close(fd);
      return what + " is larger than " + std::to_string(kMaxSignOnSecret) + " bytes";
    }
  }
  ::close(fd);
  if (secret.size() < kMinSignOnSecret)
    return what + " holds " + std::to_string(secret.size()) + " bytes; it must hold at least " +
           std::to_string(kMinSignOnSecret) + " random bytes";

  std::string setup = DeriveSignOnKey(secret, kSetupKeyLabel);
  std::string oidc = DeriveSignOnKey(secret, kOidcKeyLabel);
  std::string saml = DeriveSignOnKey(secret, kSamlKeyLabel);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (setup.empty() || oidc.empty() || saml.empty()) return what + ": the keys could not be derived";
  // The setup key keeps its form: 32 bytes in Base32, 56 characters.
  state.encryptKey = support::Base32Encode(setup);
  // These two stay raw bytes; the setup key is text because InitSetupReq sends it in JSON.
  state.mOidcKey = std::move(oidc);
  state.mSamlKey = std::move(saml);
  return std::nullopt;
}

}  // namespace bx::signon
