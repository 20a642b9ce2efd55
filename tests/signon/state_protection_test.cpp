// Opening business-tier blobs (fixtures made by the openssl command line, blobs of the test sealer) and
// sealing and opening protected states.
#include "signon/state_protection.hpp"

#include "fakes/log_capture.hpp"
#include "fakes/seal_blob.hpp"
#include "fakes/testkit.hpp"
#include "support/base64.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bx::signon {
namespace {

namespace cloud = support::cloud;

constexpr const char* kFixtureId = "fixture-bt-instance-id";
// The value of member "m" in valid.txt; the log test at the end searches the captured lines for
// it.
constexpr const char* kMarker = "MARKER-q7zx";

std::string Fixture(const char* name) {
  return testkit::ReadFile(std::filesystem::path(BX_TEST_DATA) / "signon" / name);
}

// A fresh start's sign-on state with the fixtures' instance id.
struct FixtureState : SignonState {
  FixtureState() { settings.BtInstanceId = kFixtureId; }
};

std::string Text(const cloud::Object& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || !member->second.get_if<std::string>()) return "<none>";
  return *member->second.get_if<std::string>();
}

std::string SealText(std::string_view plaintext, std::string_view key) {
  Opened<std::string> sealed = Encrypt(plaintext, key);
  EXPECT_FALSE(sealed.error) << *sealed.error;
  return support::Base64Encode(sealed.value, support::kBase64RawUrl);
}

// Reverses SealText. A Base64 fault is returned as an error of its own, so a caller that only
// checks for an error counts a refused text and a failed authentication alike.
Opened<std::string> OpenText(std::string_view text, std::string_view key) {
  support::Base64Decoded decoded = support::Base64Decode(text, support::kBase64SignOn);
  if (decoded.error) return {{}, *decoded.error};
  return Decrypt(decoded.bytes, key);
}

std::string Key0To31() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// The text "hello protected state" sealed under Key0To31 with the nonce of NonceA0ToAf. A change
// in the nonce size, the layout or the text form shows up as a mismatch with it.
constexpr const char* kKnownAnswer = "oKGio6SlpqeoqaqrrK2ur0LGT9B37b0ErOp60plx6bDxMSING-gsfLcTDbGBKiSgko__Pno";

// Stands in for the random source and returns 1 for success. The 16 nonce bytes become a0 to af,
// so sealing gives the same text each time.
int NonceA0ToAf(unsigned char* buffer, int count) {
  for (int i = 0; i < count; ++i) buffer[i] = static_cast<unsigned char>(0xa0 + i);
  return 1;
}
int FailingSource(unsigned char*, int) { return 0; }

// ---- opening business-tier blobs ----

constexpr const char* kLength = "gzt4l728ls k722wjpuvy ciphertext is not a multiple of the block size";
constexpr const char* kSamlBase64 = "The encrypted SAML state is not valid URL-safe Base64.";
constexpr const char* kSamlLength = "The encrypted SAML state has an invalid length.";
constexpr const char* kSamlPadding = "The encrypted SAML state has invalid padding.";
constexpr const char* kSamlJson = "The encrypted SAML state does not contain valid JSON.";
constexpr const char* kOpens = "";

TEST(UnpackageStateMap, FixturesOpenOrFailUnderBothOpeners) {
  struct Case {
    const char* file;
    const char* oidc;  // "" opens; a text ending in a blank is a prefix
    const char* saml;
  };
  // The rows follow the steps of the openers: Base64, length, padding, JSON. A blob stops at the
  // first step that refuses it, so each error also shows that the earlier steps passed.
  const Case cases[] = {
      {"valid.txt", kOpens, kOpens},
      {"wrapped.txt", kOpens, kOpens},
      {"block32.txt", kOpens, kOpens},
      {"padded.txt", "gzt4l728ls tmoqgoyse7 illegal base64 data at input byte 107", kSamlBase64},
      {"standard.txt", "gzt4l728ls tmoqgoyse7 illegal base64 data at input byte 0", kSamlBase64},
      {"len16.txt", kLength, kSamlLength},
      {"len17.txt", kLength, kSamlLength},
      {"len40.txt", kLength, kSamlLength},
      {"pad0.txt", "gzt4l728ls k722wjpuvy j2c6ahbj5j ErrInvalidPKCS7Padding", kSamlPadding},
      {"pad4_third_wrong.txt", "gzt4l728ls k722wjpuvy tut4e96twn i=2 ErrInvalidPKCS7Padding", kSamlPadding},
      {"pad32.txt", "rzjs7rj553 ", kSamlJson},
      {"array.txt", "rzjs7rj553 ", kSamlJson},
      {"bad_utf8.txt", "rzjs7rj553 ", kSamlJson},
  };
  const FixtureState state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = Fixture(c.file);
    Opened<cloud::Object> oidc = UnpackageStateMap(state, text);
    Opened<cloud::Object> saml = unpackageSamlStateMap(state, text);
    if (*c.oidc == '\0') {
      ASSERT_FALSE(oidc.error) << *oidc.error;
      ASSERT_FALSE(saml.error) << *saml.error;
      EXPECT_EQ(oidc.value, saml.value);
      continue;
    }
    ASSERT_TRUE(oidc.error);
    ASSERT_TRUE(saml.error);
    std::string_view expected = c.oidc;
    // The JSON errors carry further text after the code, so only the prefix is fixed, and the size
    // check insists that something follows it.
    if (expected.ends_with(' ')) {
      EXPECT_TRUE(oidc.error->starts_with(expected)) << *oidc.error;
      EXPECT_GT(oidc.error->size(), expected.size());
    } else {
      EXPECT_EQ(*oidc.error, expected);
    }
    EXPECT_EQ(*saml.error, c.saml);
  }
}

TEST(UnpackageStateMap, ValidBlobGivesItsMembersAndNumbersAsWritten) {
  const FixtureState state;
  Opened<cloud::Object> valid = UnpackageStateMap(state, Fixture("valid.txt"));
  ASSERT_FALSE(valid.error) << *valid.error;
  EXPECT_EQ(Text(valid.value, "PrvPk"), "p-1");
  EXPECT_EQ(Text(valid.value, "BaseUrl"), "https://bx.test/b");
  EXPECT_EQ(Text(valid.value, "m"), kMarker);

  Opened<cloud::Object> small = UnpackageStateMap(state, Fixture("block32.txt"));
  ASSERT_FALSE(small.error) << *small.error;
  // The number is held as its text: 12.50 keeps its last zero, which a conversion to floating
  // point would lose.
  EXPECT_EQ(small.value.at("n"), cloud::Value(cloud::Number{"12.50"}));
}

// Decrypting CBC with a wrong key changes the bytes but not their count, so the length check still
// passes. The garbled last byte usually breaks the padding; when it happens to form valid padding,
// such as a final 01, the JSON step refuses the rest. Both outcomes are therefore allowed. One of
// the ids differs from the right one only in the case of its last letter.
TEST(UnpackageStateMap, AWrongInstanceIdFailsInThePaddingOrJsonStepNeverTheLength) {
  for (const char* id : {"", "fixture-bt-instance-iD", "another id"}) {
    SignonState state;
    state.settings.BtInstanceId = id;
    for (const char* file : {"valid.txt", "wrapped.txt", "block32.txt", "pad32.txt"}) {
      SCOPED_TRACE(std::string(id) + " " + file);
      Opened<cloud::Object> oidc = UnpackageStateMap(state, Fixture(file));
      ASSERT_TRUE(oidc.error);
      EXPECT_TRUE(oidc.error->starts_with("gzt4l728ls k722wjpuvy ") || oidc.error->starts_with("rzjs7rj553 "))
          << *oidc.error;
      EXPECT_EQ(oidc.error->find("ciphertext"), std::string::npos) << *oidc.error;
      Opened<cloud::Object> saml = unpackageSamlStateMap(state, Fixture(file));
      ASSERT_TRUE(saml.error);
      EXPECT_TRUE(*saml.error == kSamlPadding || *saml.error == kSamlJson) << *saml.error;
    }
  }
}

TEST(UnpackageStateMap, BlobsOfTheTestSealerOpen) {
  const FixtureState state;
  const std::string plain = R"({"PrvPk":"k","BaseUrl":"u","n":-0.0e5,"deep":{"a":[1,true,null]}})";
  const std::string blob = testkit::SealBtBlob(plain, kFixtureId);
  Opened<cloud::Object> opened = UnpackageStateMap(state, blob);
  ASSERT_FALSE(opened.error) << *opened.error;
  EXPECT_EQ(opened.value.at("n"), cloud::Value(cloud::Number{"-0.0e5"}));
  Opened<std::string> text = DecryptBtUrlBase64Cbc(blob, BtBlobKey(kFixtureId));
  ASSERT_FALSE(text.error);
  EXPECT_EQ(text.value, plain);
  // Only the first JSON value is read.
  EXPECT_FALSE(UnpackageStateMap(state, testkit::SealBtBlob(R"({"a":"b"} trailing [)", kFixtureId)).error);
  // The fixed IV makes the blob of the committed fixture again.
  const std::string iv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  // The count of 16 given to iv is needed because its first byte is zero and would otherwise end
  // the text at once. A match ties the test sealer to a blob made by openssl.
  EXPECT_EQ(testkit::SealBtBlob(R"({"PrvPk":"p-1","BaseUrl":"https://bx.test/b","m":"MARKER-q7zx"})", kFixtureId, iv),
            Fixture("valid.txt"));
}

TEST(UnpackageStateMap, NoLengthFromZeroUpCrashesOrOpens) {
  const FixtureState state;
  const std::string key = BtBlobKey(kFixtureId);
  std::string bytes;
  for (std::size_t size = 0; size <= 80; ++size) {
    SCOPED_TRACE(size);
    Opened<std::string> opened = AesDecryptPKCS7(bytes, key);
    // A blob needs 16 bytes of IV and at least one 16-byte block. Sizes 32, 48, 64 and 80 pass
    // this check and go on to decryption, where no particular error is expected; all that counts
    // is that they do not open as a state below.
    if (size < 32 || size % 16 != 0) {
      EXPECT_EQ(opened.error.value_or(""), "k722wjpuvy ciphertext is not a multiple of the block size");
    }
    EXPECT_TRUE(UnpackageStateMap(state, support::Base64Encode(bytes, support::kBase64RawUrl)).error);
    bytes.push_back(static_cast<char>(size * 7));
  }
}

TEST(AesDecryptPKCS7, ARefusedKeyLengthIsACipherFailure) {
  // 32 bytes are a valid length, so the refusal can only come from the five-byte key.
  const std::string bytes(32, 'x');
  EXPECT_EQ(AesDecryptPKCS7(bytes, "short").error.value_or(""), "k722wjpuvy unable to set up AES-256-CBC");
}

// Pins the order of the checks: block size, empty input, whole blocks, the last byte c against 0
// and the length, and last the c padding bytes from the front. An input with several faults is
// reported by the first check it fails.
TEST(Pkcs7Unpad, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    int blockSize;
    const char* result;  // null when refused
    const char* error;
  };
  const std::string data13(13, 'd');
  // With data13 each tail fills one block of 16. In "first wrong byte i=0" the last byte asks for
  // 3 bytes of padding and the tail is 09 09 03, so index 0 is wrong; a tail of 04 04 05 04 fails
  // at index 2. The value 11 hex is 17, more than the 16 bytes present. Padding is bounded by the
  // length and not by the block size, which is why 32 bytes of 20 hex unpad to nothing.
  const Case cases[] = {
      {"block size 0", "x", 0, nullptr, "fri9hwg9yc ErrInvalidBlockSize"},
      {"block size -1", "x", -1, nullptr, "fri9hwg9yc ErrInvalidBlockSize"},
      {"empty", "", 16, nullptr, "igozghmzy2 ErrInvalidPKCS7Data"},
      {"not a multiple", "abc\x01", 16, nullptr, "ubtofo3aqo ErrInvalidPKCS7Padding"},
      {"c = 0", data13 + std::string("\x01\x01\x00", 3), 16, nullptr, "j2c6ahbj5j ErrInvalidPKCS7Padding"},
      {"c > length", data13 + "\x11\x11\x11", 16, nullptr, "j2c6ahbj5j ErrInvalidPKCS7Padding"},
      {"first wrong byte i=0", data13 + "\x09\x09\x03", 16, nullptr, "tut4e96twn i=0 ErrInvalidPKCS7Padding"},
      {"first wrong byte i=2", "dddddddddddd\x04\x04\x05\x04", 16, nullptr, "tut4e96twn i=2 ErrInvalidPKCS7Padding"},
      {"pad 3", data13 + "\x03\x03\x03", 16, "ddddddddddddd", nullptr},
      {"pad 16", std::string(16, '\x10'), 16, "", nullptr},
      {"pad 32 over 32 bytes", std::string(32, '\x20'), 16, "", nullptr},
      {"block size 4", "ab\x02\x02", 4, "ab", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened<std::string> unpadded = pkcs7Unpad(c.bytes, c.blockSize);
    if (c.result) {
      ASSERT_FALSE(unpadded.error) << *unpadded.error;
      EXPECT_EQ(unpadded.value, c.result);
    } else {
      ASSERT_TRUE(unpadded.error);
      EXPECT_EQ(*unpadded.error, c.error);
    }
  }
}

// ---- protected states ----

TEST(ProtectedState, TheKnownAnswerOpensAndIsReproduced) {
  const std::string key = Key0To31();
  Opened<std::string> opened = OpenText(kKnownAnswer, key);
  ASSERT_FALSE(opened.error) << *opened.error;
  EXPECT_EQ(opened.value, "hello protected state");

  // The fixed source is removed before the next ASSERT, which could leave the test early and keep
  // the nonce fixed for the tests after it.
  SetSealNonceRandomSource(&NonceA0ToAf);
  Opened<std::string> sealed = Encrypt("hello protected state", key);
  SetSealNonceRandomSource(nullptr);
  ASSERT_FALSE(sealed.error) << *sealed.error;
  const std::string text = support::Base64Encode(sealed.value, support::kBase64RawUrl);
  EXPECT_EQ(text, kKnownAnswer);
  EXPECT_EQ(text.size(), 71u);  // ceil(4 * (21 + 32) / 3)

  std::string changed = kKnownAnswer;
  // 53 bytes leave two for the last group, so its third character has two spare bits. o is 40,
  // 101000 in binary, and p is 41: only a spare bit changes, the bytes stay the same, and it is
  // the Base64 step that refuses the text.
  changed.back() = 'p';
  EXPECT_TRUE(OpenText(changed, key).error);
}

TEST(ProtectedState, EveryOneCharacterChangeFails) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string key = Key0To31();
  const std::string original = kKnownAnswer;
  // Without this, a wrong key or constant would make each change below fail for the wrong reason
  // and the test would pass.
  ASSERT_FALSE(OpenText(original, key).error);
  // 71 places with 63 other characters each give 4473 texts. A change that alters a byte fails the
  // authentication; one that alters only the spare bits of the last character fails the decoding.
  for (std::size_t at = 0; at < original.size(); ++at) {
    for (char c : kAlphabet) {
      if (c == original[at]) continue;
      std::string changed = original;
      changed[at] = c;
      ASSERT_TRUE(OpenText(changed, key).error) << "position " << at << " as " << c;
    }
  }
}

TEST(ProtectedState, TwoSealsOfOnePlaintextDifferAndBothOpen) {
  const std::string key = Key0To31();
  const std::string blob = Fixture("valid.txt");
  const std::string first = SealText(blob, key);
  const std::string second = SealText(blob, key);
  // Each seal draws a fresh nonce; equal texts would mean a repeated nonce, which GCM must not
  // have under one key.
  EXPECT_NE(first, second);
  // Adding 2 before dividing by 3 rounds up: 53 sealed bytes give 214 / 3 = 71 characters.
  EXPECT_EQ(first.size(), (4 * (blob.size() + 32) + 2) / 3);
  EXPECT_EQ(OpenText(first, key).value, blob);
  EXPECT_EQ(OpenText(second, key).value, blob);
}

TEST(ProtectedState, TheTwoKeysOfAStartAreApartAndOpenOnlyTheirOwn) {
  SignonState state;
  MakeSignOnKeys(state);
  ASSERT_EQ(state.mOidcKey.size(), 32u);
  ASSERT_EQ(state.mSamlKey.size(), 32u);
  EXPECT_NE(state.mOidcKey, state.mSamlKey);
  const std::string oidc = SealText("login state", state.mOidcKey);
  const std::string saml = SealText("login state", state.mSamlKey);
  EXPECT_EQ(OpenText(oidc, state.mSamlKey).error.value_or(""), "message authentication failed");
  EXPECT_EQ(OpenText(saml, state.mOidcKey).error.value_or(""), "message authentication failed");
  EXPECT_EQ(OpenText(oidc, state.mOidcKey).value, "login state");
  EXPECT_EQ(OpenText(saml, state.mSamlKey).value, "login state");

  SignonState restarted;
  MakeSignOnKeys(restarted);
  EXPECT_TRUE(OpenText(oidc, restarted.mOidcKey).error);
}

TEST(ProtectedState, AFailingRandomSourceAtStartLeavesNoKeyAndNothingCanBeSealed) {
  testkit::LogCapture log;
  FixtureState state;
  // MakeSignOnKeys draws from the same replaceable source as the nonces, so one switch makes both
  // fail.
  SetSealNonceRandomSource(&FailingSource);
  MakeSignOnKeys(state);
  SetSealNonceRandomSource(nullptr);
  EXPECT_TRUE(state.mOidcKey.empty());
  EXPECT_TRUE(state.mSamlKey.empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "sign-on keys could not be made: the random source failed; no login can be sealed"});
  // The source works again by now, so the refusal comes from the empty key: a failed start cannot
  // end in sealing under a key of no bytes.
  EXPECT_EQ(Encrypt("login state", state.mOidcKey).error.value_or(""), "unable to set up AES-256-GCM");
  EXPECT_EQ(Encrypt("login state", state.mSamlKey).error.value_or(""), "unable to set up AES-256-GCM");
}

TEST(ProtectedState, ShortInputsBadKeysAndAFailingRandomSourceAreRefused) {
  const std::string key = Key0To31();
  // Nonce and tag alone take 32 bytes. Shorter input gets the same error as a forged one, so the
  // message does not tell the two apart.
  for (std::size_t size : {0u, 15u, 16u, 31u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Decrypt(std::string(size, '\xa5'), key).error.value_or(""), "message authentication failed");
  }
  Opened<std::string> empty = Encrypt("", key);
  ASSERT_FALSE(empty.error);
  // An empty text seals to 16 bytes of nonce and 16 of tag, the shortest input Decrypt can open.
  EXPECT_EQ(empty.value.size(), 32u);
  Opened<std::string> reopened = Decrypt(empty.value, key);
  ASSERT_FALSE(reopened.error);
  EXPECT_TRUE(reopened.value.empty());

  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(size);
    const std::string bad_key(size, 'k');
    EXPECT_EQ(Encrypt("x", bad_key).error.value_or(""), "unable to set up AES-256-GCM");
    EXPECT_EQ(Decrypt(empty.value, bad_key).error.value_or(""), "unable to set up AES-256-GCM");
  }

  SetSealNonceRandomSource(&FailingSource);
  Opened<std::string> unsealed = Encrypt("x", key);
  SetSealNonceRandomSource(nullptr);
  EXPECT_EQ(unsealed.error.value_or(""), "random source failed");
  EXPECT_FALSE(Encrypt("x", key).error);
}

TEST(ProtectedState, DecryptWritesTheNonceSizeDebugLine) {
  testkit::LogCapture log(testkit::Logs::Debug);
  Decrypt(std::string(40, 'x'), Key0To31());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"nonce size: 16 16"});
}

// ---- SAML RelayState and the OpenID Connect login state ----

TEST(RecoverSamlRelayState, OpensDownToTheObjectOrSaysWhereItStopped) {
  FixtureState state;
  MakeSignOnKeys(state);
  const std::string blob = Fixture("valid.txt");

  Opened<LoginState> opened = recoverSamlRelayState(state, SealText(blob, state.mSamlKey));
  ASSERT_FALSE(opened.error) << *opened.error;
  EXPECT_EQ(opened.value.blob, blob);
  EXPECT_EQ(Text(opened.value.object, "PrvPk"), "p-1");

  struct Case {
    const char* name;
    std::string text;
    const char* error;
    bool decrypts;  // reaches Decrypt, which writes its debug line
  };
  // 31 bytes cannot hold nonce and tag and are refused before Decrypt; 32 bytes reach it. A
  // properly sealed empty text also counts as a decryption failure, although Decrypt itself opens
  // it. Once a text has been recovered, trouble with the blob inside is reported as a decoding
  // failure.
  const Case cases[] = {
      {"31 bytes", support::Base64Encode(std::string(31, 'x'), support::kBase64RawUrl), "invalid protected RelayState",
       false},
      {"not Base64", "a+b/", "invalid protected RelayState", false},
      {"empty", "", "invalid protected RelayState", false},
      {"32 bytes not authentic", support::Base64Encode(std::string(32, 'x'), support::kBase64RawUrl),
       "unable to decrypt RelayState", true},
      {"empty plaintext", SealText("", state.mSamlKey), "unable to decrypt RelayState", true},
      {"sealed with the OpenID Connect key", SealText(blob, state.mOidcKey), "unable to decrypt RelayState", true},
      {"sealed non-blob", SealText("not a blob", state.mSamlKey), "unable to decode RelayState", true},
      {"sealed array blob", SealText(Fixture("array.txt"), state.mSamlKey), "unable to decode RelayState", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a debug line of an earlier row cannot satisfy the check below.
    testkit::LogCapture log(testkit::Logs::Debug);
    Opened<LoginState> failed = recoverSamlRelayState(state, c.text);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(*failed.error, c.error);
    EXPECT_EQ(log.Contains("nonce size:"), c.decrypts);
  }
}

TEST(GetProvPkAndBaseUrl, RequiresBothTextsAndGivesThemUnchanged) {
  const FixtureState state;
  Opened<ProvPkAndBaseUrl> valid = GetProvPkAndBaseUrl(state, Fixture("valid.txt"));
  ASSERT_FALSE(valid.error) << *valid.error;
  EXPECT_EQ(valid.value.PrvPk, "p-1");
  EXPECT_EQ(valid.value.BaseUrl, "https://bx.test/b");

  Opened<ProvPkAndBaseUrl> blanks =
      GetProvPkAndBaseUrl(state, testkit::SealBtBlob(R"({"PrvPk":" k ","BaseUrl":"not a url"})", kFixtureId));
  ASSERT_FALSE(blanks.error) << *blanks.error;
  EXPECT_EQ(blanks.value.PrvPk, " k ");
  EXPECT_EQ(blanks.value.BaseUrl, "not a url");

  struct Case {
    const char* name;
    const char* plaintext;
    const char* error;
  };
  // Missing, empty and non-text values get the same error. PrvPk is looked at first, so an object
  // with neither member names only that one.
  const Case cases[] = {
      {"no PrvPk", R"({"BaseUrl":"u"})", "me37rm2n58 ProvPk is required."},
      {"empty PrvPk", R"({"PrvPk":"","BaseUrl":"u"})", "me37rm2n58 ProvPk is required."},
      {"numeric PrvPk", R"({"PrvPk":5,"BaseUrl":"u"})", "me37rm2n58 ProvPk is required."},
      {"object PrvPk", R"({"PrvPk":{"a":"b"},"BaseUrl":"u"})", "me37rm2n58 ProvPk is required."},
      {"no BaseUrl", R"({"PrvPk":"k"})", "ab3pfhvl0a BaseUrl is required."},
      {"boolean BaseUrl", R"({"PrvPk":"k","BaseUrl":true})", "ab3pfhvl0a BaseUrl is required."},
      {"neither", R"({})", "me37rm2n58 ProvPk is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened<ProvPkAndBaseUrl> failed = GetProvPkAndBaseUrl(state, testkit::SealBtBlob(c.plaintext, kFixtureId));
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(*failed.error, c.error);
  }
  // An opener's error keeps its own text behind one more code in front, so the step that failed
  // can still be read.
  EXPECT_EQ(GetProvPkAndBaseUrl(state, Fixture("len16.txt")).error.value_or(""), std::string("jd4mp2xe66 ") + kLength);
  Opened<ProvPkAndBaseUrl> array = GetProvPkAndBaseUrl(state, Fixture("array.txt"));
  EXPECT_TRUE(array.error && array.error->starts_with("jd4mp2xe66 rzjs7rj553 ")) << array.error.value_or("");
}

// ---- helpers ----

// Runs bx_seal_blob with the plaintext on its standard input; its standard output.
std::string RunSealProgram(const std::string& plaintext, const std::string& arguments) {
  testkit::TempDir dir;
  const auto input = dir.path() / "plain";
  testkit::WriteFile(input, plaintext);
  // The arguments stay unquoted, so one string can carry both the id and the --iv option, while
  // the path is quoted against blanks.
  const std::string command = std::string(BX_SEAL_BLOB_EXE) + " " + arguments + " < '" + input.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

TEST(SealProgram, ItsBlobsOpenAndAFixedIvGivesTheOpensslFixture) {
  const FixtureState state;
  const std::string plain = R"({"PrvPk":"p-1","BaseUrl":"https://bx.test/b","m":"MARKER-q7zx"})";
  const std::string blob = RunSealProgram(plain, kFixtureId);
  ASSERT_TRUE(blob.ends_with('\n'));
  // The blob goes in with its line feed, which the openers pass over.
  Opened<ProvPkAndBaseUrl> opened = GetProvPkAndBaseUrl(state, blob);
  ASSERT_FALSE(opened.error) << *opened.error;
  EXPECT_EQ(opened.value.PrvPk, "p-1");
  EXPECT_EQ(RunSealProgram(plain, std::string(kFixtureId) + " --iv 000102030405060708090A0B0C0D0E0F"),
            Fixture("valid.txt") + "\n");
}

TEST(FakeBtProgram, HandsOutTheSealedValuesOfItsAnswersFile) {
  testkit::TempDir dir;
  const auto answers = dir.path() / "answers.json";
  testkit::WriteFile(answers, R"({"bt_instance_id": "fixture-bt-instance-id", "documents": {"LoginState":
      {"body": {"i": {"blob": {"$seal": {"PrvPk": "p-9", "BaseUrl": "http://127.0.0.1/brindlex"}}}}}}})");
  const unsigned short port = testkit::FreePort();
  const std::string port_text = std::to_string(port);
  const std::string answers_text = answers.string();
  // posix_spawn wants pointers to non-const char. port_text and answers_text are named variables
  // so that these pointers stay valid until the call.
  char* argv[] = {const_cast<char*>(BX_FAKE_BT_EXE), const_cast<char*>(port_text.c_str()),
                  const_cast<char*>(answers_text.c_str()), nullptr};
  // The program says on standard output when its answers are in place.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, BX_FAKE_BT_EXE, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the writing end must go: while it is open, read would never report the
  // end of the pipe, and the loop below would hang if the program died silently.
  close(out[1]);
  ASSERT_EQ(spawned, 0);
  std::string said;
  char buffer[256];
  // read may deliver part of a line, so pieces are gathered until a line feed arrives. The request
  // goes out only after that, when the program has said that it is ready.
  for (ssize_t got; said.find('\n') == std::string::npos && (got = read(out[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  EXPECT_TRUE(said.starts_with("fake business tier at ")) << said;
  testkit::HttpAnswer answer = testkit::HttpRequest(
      port, "POST", "/getDocument", {{"Content-Type", "application/json"}},
      R"({"o":{"i":{"T>":"jParameterList","params":{"requestedDocumentID":"LoginState"}}}})");
  // The program is stopped and reaped before the ASSERT on the answer, which would return and
  // leave it running.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  ASSERT_TRUE(answer.ok);
  boost::json::value body = boost::json::parse(answer.body);
  const FixtureState state;
  Opened<ProvPkAndBaseUrl> opened = GetProvPkAndBaseUrl(state, body.at("i").at("blob").as_string());
  ASSERT_FALSE(opened.error) << *opened.error;
  EXPECT_EQ(opened.value.PrvPk, "p-9");
  EXPECT_EQ(opened.value.BaseUrl, "http://127.0.0.1/brindlex");
}

TEST(SealMarkedValues, SealsEveryMarkedValueAtAnyDepth) {
  const FixtureState state;
  boost::json::value body = boost::json::parse(
      R"({"a":{"$seal":{"PrvPk":"x","BaseUrl":"y"}},"b":[1,{"$seal":"s"}],"c":{"$seal":1,"other":2}})");
  EXPECT_EQ(testkit::SealMarkedValues(body, kFixtureId), 2u);
  Opened<ProvPkAndBaseUrl> a = GetProvPkAndBaseUrl(state, body.at("a").as_string());
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.value.PrvPk, "x");
  // What is sealed is the JSON text of the value, so a string comes back with its quotation marks.
  EXPECT_EQ(DecryptBtUrlBase64Cbc(body.at("b").at(1).as_string(), BtBlobKey(kFixtureId)).value, "\"s\"");
  EXPECT_TRUE(body.at("c").is_object());  // not a marker: it has another member
}

TEST(SamlAuthnRequestIdPattern, MatchesWholeIdsOnly) {
  struct Case {
    const char* text;
    bool matches;
  };
  // The digits stand in groups of 8, 4, 4, 4 and 12 and may be of either case, but the id- in
  // front must be lower case. An added blank or line feed is enough for a refusal, since
  // regex_match takes the whole text.
  const Case cases[] = {
      {"id-0123abcd-4567-89ef-0a1b-23456789abcd", true},
      {"id-0123ABCD-4567-89EF-0A1B-23456789ABCD", true},
      {"ID-0123abcd-4567-89ef-0a1b-23456789abcd", false},
      {"id-0123abcd456789ef0a1b23456789abcd", false},
      {"0123abcd-4567-89ef-0a1b-23456789abcd", false},
      {" id-0123abcd-4567-89ef-0a1b-23456789abcd", false},
      {"id-0123abcd-4567-89ef-0a1b-23456789abcd ", false},
      {"id-0123abcd-4567-89ef-0a1b-23456789abcd\n", false},
      {"id-0123abcg-4567-89ef-0a1b-23456789abcd", false},
      {"id-0123abcd-4567-89ef-0a1b-23456789abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::regex_match(c.text, samlAuthnRequestIdPattern), c.matches);
  }
}

// ---- logs ----

TEST(StateProtectionLogs, NoPlaintextReachesALogLine) {
  testkit::LogCapture log(testkit::Logs::Both);
  FixtureState state;
  MakeSignOnKeys(state);
  // The return values are dropped, as only the log lines count here. The files are also sealed as
  // protected states, so the path through Decrypt and then the blob opener runs as well.
  for (const char* file : {"valid.txt", "wrapped.txt", "block32.txt", "padded.txt", "pad0.txt", "pad4_third_wrong.txt",
                           "pad32.txt", "array.txt", "bad_utf8.txt"}) {
    const std::string text = Fixture(file);
    UnpackageStateMap(state, text);
    unpackageSamlStateMap(state, text);
    GetProvPkAndBaseUrl(state, text);
    recoverSamlRelayState(state, SealText(text, state.mSamlKey));
  }
  // These plaintexts carry the marker into error paths: no BaseUrl, an object that is not closed,
  // a bare word as a value, and no JSON at all. A parser message that quoted its input would show
  // it here.
  GetProvPkAndBaseUrl(state, testkit::SealBtBlob(R"({"PrvPk":"MARKER-q7zx"})", kFixtureId));
  UnpackageStateMap(state, testkit::SealBtBlob(R"({"a":"MARKER-q7zx")", kFixtureId));
  UnpackageStateMap(state, testkit::SealBtBlob(R"({"a":MARKER-q7zx})", kFixtureId));
  UnpackageStateMap(state, testkit::SealBtBlob("MARKER-q7zx", kFixtureId));
  EXPECT_TRUE(log.Contains("rzjs7rj553"));  // the debug log was on
  EXPECT_TRUE(log.Contains("nonce size: 16 16"));
  EXPECT_FALSE(log.Contains(kMarker)) << log.text();
  EXPECT_FALSE(log.Contains("MARKER")) << log.text();
}

}  // namespace
}  // namespace bx::signon
