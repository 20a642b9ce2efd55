/*
 * Checks that a shared secret file gives several nodes the same sign-on keys. The derivation is
 * first compared with the openssl program's own HKDF. Later tests build states in start order and
 * pass sealed values between two states with one file and a third with another. The last test
 * feeds in files with unfit modes or sizes and expects refusals that leave the state's key as it
 * was.
 */
#include "signon/shared_keys.hpp"

#include "fakes/testkit.hpp"
#include "signon/setup_request.hpp"
#include "signon/state_protection.hpp"
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace bx::signon {
namespace {

namespace fs = std::filesystem;

// Reads each byte as unsigned char, because a negative char would shift to a negative index into
// kHex. The high half comes first: 0xa5 gives "a5".
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return text;
}

std::string Secret(char fill) { return std::string(40, fill); }

// The mode is set after the writing, since an ordinary owner could not open a file of mode 0400
// for writing. The default 0600 is a mode UseSignOnKeyFile accepts.
fs::path SecretFile(const testkit::TempDir& dir, const std::string& name, const std::string& content,
                    mode_t mode = 0600) {
  fs::path path = dir.path() / name;
  testkit::WriteFile(path, content);
  ::chmod(path.c_str(), mode);
  return path;
}

// A state as a start makes it: random keys first, then the key file's.
std::shared_ptr<SignonState> Started(const fs::path& key_file) {
  auto state = std::make_shared<SignonState>();
  MakeSetupKey(*state);
  MakeSignOnKeys(*state);
  // The file's keys replace the random ones; in the other order two nodes with one file would end
  // with different keys.
  auto refused = UseSignOnKeyFile(*state, key_file.string());
  EXPECT_FALSE(refused) << *refused;
  return state;
}

// The openssl program's HKDF, to check ours against an implementation that is not the code under test.
std::string OpensslHkdf(std::string_view secret, std::string_view label) {
  // The secret goes in as hex, so any byte survives the shell; the label is quoted because it
  // contains blanks.
  const std::string command = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + Hex(secret) +
                              " -kdfopt 'info:" + std::string(label) + "' HKDF 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> chunk;
  while (pipe && std::fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
  std::string hex;
  // Only hex digits are kept, in lower case, so separators such as colons and the line end drop
  // out and the text compares directly with Hex.
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  return hex;
}

TEST(SharedSignOnKeys, HkdfSha256WithOneLabelPerKey) {
  const std::string secret = Secret('k');
  const std::string setup = DeriveSignOnKey(secret, "bx_http setup key");
  const std::string oidc = DeriveSignOnKey(secret, "bx_http openid connect state key");
  const std::string saml = DeriveSignOnKey(secret, "bx_http saml relay state key");
  EXPECT_EQ(Hex(setup), OpensslHkdf(secret, "bx_http setup key"));
  EXPECT_EQ(Hex(oidc), OpensslHkdf(secret, "bx_http openid connect state key"));
  EXPECT_EQ(Hex(saml), OpensslHkdf(secret, "bx_http saml relay state key"));
  EXPECT_EQ(oidc.size(), kSignOnKeySize);
  EXPECT_NE(oidc, saml);
  EXPECT_NE(oidc, setup);
}

TEST(SharedSignOnKeys, TwoNodesWithOneFileHaveTheSameKeysAndAnotherFileOthers) {
  testkit::TempDir dir;
  const auto shared = SecretFile(dir, "shared", Secret('a'));
  const auto other = SecretFile(dir, "other", Secret('b'));
  auto a = Started(shared);
  auto b = Started(shared);
  auto c = Started(other);

  EXPECT_EQ(a->encryptKey, b->encryptKey);
  // 32 bytes are 256 bits, which Base32 writes as 52 characters of five bits, padded with four =
  // to 56.
  EXPECT_EQ(a->encryptKey.size(), 56u);
  EXPECT_TRUE(a->encryptKey.ends_with("===="));
  EXPECT_EQ(a->mOidcKey, b->mOidcKey);
  EXPECT_EQ(a->mSamlKey, b->mSamlKey);
  EXPECT_NE(a->mOidcKey, a->mSamlKey);
  EXPECT_NE(a->encryptKey, c->encryptKey);
  EXPECT_NE(a->mOidcKey, c->mOidcKey);

  // A protected state sealed on A opens on B, not on the node with another file, and not with the other use's key.
  const std::string login = "bG9naW4tc3RhdGUtYmxvYg";
  Opened<std::string> sealed = Encrypt(login, a->mOidcKey);
  ASSERT_FALSE(sealed.error);
  Opened<std::string> opened = Decrypt(sealed.value, b->mOidcKey);
  ASSERT_FALSE(opened.error) << *opened.error;
  EXPECT_EQ(opened.value, login);
  EXPECT_TRUE(Decrypt(sealed.value, c->mOidcKey).error);
  EXPECT_TRUE(Decrypt(sealed.value, b->mSamlKey).error);

  Opened<std::string> relay = Encrypt(login, a->mSamlKey);
  ASSERT_FALSE(relay.error);
  const std::string relay_text = support::Base64Encode(relay.value, support::kBase64RawUrl);
  // B gets past the decryption; the plaintext is no business-tier blob here, so the opening stops one step later.
  EXPECT_EQ(recoverSamlRelayState(*b, relay_text).error, std::string("unable to decode RelayState"));
  EXPECT_EQ(recoverSamlRelayState(*c, relay_text).error, std::string("unable to decrypt RelayState"));
}

TEST(SharedSignOnKeys, WithoutTheFileEachStartMakesItsOwnKeys) {
  SignonState a, b;
  for (SignonState* state : {&a, &b}) {
    MakeSetupKey(*state);
    MakeSignOnKeys(*state);
  }
  EXPECT_NE(a.encryptKey, b.encryptKey);
  EXPECT_NE(a.mOidcKey, b.mOidcKey);
}

TEST(SharedSignOnKeys, FilesThatAreRefused) {
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    std::string error_part;  // empty: accepted
  };
  // The rows sit at the limits: 32 bytes pass and 31 do not, and one permission bit for group or
  // others, as in 0640 or 0602, is enough for a refusal.
  const std::vector<Case> cases{
      {"owner only", Secret('x'), 0600, ""},
      {"owner read only", Secret('x'), 0400, ""},
      {"exactly 32 bytes", std::string(32, 'x'), 0600, ""},
      {"readable by all", Secret('x'), 0644,
       "may be read by others than its owner (mode 0644): it must have mode 0600"},
      {"readable by the group", Secret('x'), 0640, "(mode 0640)"},
      {"writable by others", Secret('x'), 0602, "(mode 0602)"},
      {"31 bytes", std::string(31, 'x'), 0600, "holds 31 bytes; it must hold at least 32 random bytes"},
      {"empty", "", 0600, "holds 0 bytes"},
      {"far too large", std::string(kMaxSignOnSecret + 1, 'x'), 0600, "is larger than"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto path = SecretFile(dir, "key", row.content, row.mode);
    SignonState state;
    MakeSignOnKeys(state);
    // Kept to show both outcomes: an accepted file must change the key, a refused one must leave
    // it.
    const std::string before = state.mOidcKey;
    auto refused = UseSignOnKeyFile(state, path.string());
    if (row.error_part.empty()) {
      EXPECT_FALSE(refused) << *refused;
      EXPECT_NE(state.mOidcKey, before);
    } else {
      ASSERT_TRUE(refused);
      EXPECT_NE(refused->find("signon_key_file " + path.string()), std::string::npos) << *refused;
      EXPECT_NE(refused->find(row.error_part), std::string::npos) << *refused;
      // Looks for the first eight bytes of the secret in the message. An empty text would be found
      // in any string, so the row with the empty file searches for the byte 01 instead.
      EXPECT_EQ(refused->find(row.content.substr(0, 8).empty() ? "\x01" : row.content.substr(0, 8)), std::string::npos)
          << "the secret in the message";
      EXPECT_EQ(state.mOidcKey, before);
    }
    // All rows share one file name, and the row with mode 0400 would leave a file that an ordinary
    // user could not write in the next row.
    fs::remove(path);
  }
  SignonState state;
  EXPECT_NE(UseSignOnKeyFile(state, (dir.path() / "missing").string())->find("cannot be opened"), std::string::npos);
  EXPECT_NE(UseSignOnKeyFile(state, dir.path().string())->find("is not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace bx::signon
