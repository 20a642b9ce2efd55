/*
 * Two seals meet here: blobs opened with AES-256-CBC, and protected states that Encrypt seals and
 * Decrypt opens with AES-256-GCM. A RelayState passes through both: its Base64 text opens under
 * mSamlKey to the text of a blob, which then opens under the hash of BtInstanceId to a JSON
 * object. The functions return failures as texts in Opened instead of throwing them.
 * MakeSignOnKeys must have filled the keys before anything is sealed or recovered, as an empty key
 * is refused when the cipher is set up.
 */
#include "signon/state_protection.hpp"

#include "support/base64.hpp"
#include "support/log.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace bx::signon {

namespace cloud = support::cloud;

// The header's extern declaration gives this const external linkage; without it the definition
// would be private to this file.
const std::regex samlAuthnRequestIdPattern(
    "^id-[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$", std::regex::ECMAScript);

namespace {

// Also the length of the IV that stands before the ciphertext in a blob.
constexpr int kAesBlock = 16;
constexpr std::string_view kGcmSetUpFailed = "unable to set up AES-256-GCM";
constexpr std::string_view kCbcSetUpFailed = "unable to set up AES-256-CBC";
// The same text for a short input as for a failed tag: neither says more than the other.
constexpr std::string_view kAuthFailed = "message authentication failed";

// Atomic, so a test may swap the source while another thread draws from it.
std::atomic<NonceBytesFn> nonce_source{&RAND_bytes};

// Fetched once: fetching per call costs a provider look-up, and a fetched cipher is safe to share.
const EVP_CIPHER* Cbc() {
  // A failed fetch is kept as null for the life of the process, so callers check for null before
  // use.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}
const EVP_CIPHER* Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Lets each early return release the context, and the free also wipes the key material in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Every call makes its own context: no cipher state is shared between requests.
Ctx GcmContext(std::string_view key, const unsigned char* nonce, bool encrypt) {
  // OpenSSL takes the key as a bare pointer and would read 32 bytes whatever its length, so the
  // size is checked first. The empty keys left by a failed MakeSignOnKeys stop here too. A null
  // nonce leaves it unset, for the caller to give in a later init.
  if (key.size() != kSignOnKeySize || Gcm() == nullptr) return nullptr;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The nonce length must be set between choosing the cipher and giving key and nonce: initialised with a
  // 16-byte buffer without it, OpenSSL would read only the first 12 bytes.
  if (EVP_CipherInit_ex2(ctx.get(), Gcm(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, Bytes(key), nonce, -1, nullptr) != 1)
    return nullptr;
  return ctx;
}

// Where opening a business-tier blob stopped, so each opener can give its own text.
enum class BlobStep { none, base64, length, cipher, padding };

// The plaintext counts only while step is none; otherwise error holds the detail, which a caller
// may pass on or replace.
struct CbcOpened {
  std::string plaintext;
  BlobStep step = BlobStep::none;
  std::string error;
};

// The input is a 16-byte IV and then the ciphertext. PKCS#7 adds at least one byte, so even an
// empty plaintext fills a block and 32 bytes is the least accepted. An input of 40 bytes leaves 24
// after the IV, not a multiple of 16, and stops at the length step.
CbcOpened CbcOpen(std::string_view bytes, std::string_view key) {
  if (bytes.size() < 2 * kAesBlock || (bytes.size() - kAesBlock) % kAesBlock != 0)
    return {{}, BlobStep::length, "ciphertext is not a multiple of the block size"};
  if (key.size() != kSignOnKeySize || Cbc() == nullptr) return {{}, BlobStep::cipher, std::string(kCbcSetUpFailed)};
  std::string_view iv = bytes.substr(0, kAesBlock);
  std::string_view ciphertext = bytes.substr(kAesBlock);
  Ctx ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's own padding check is off: it would refuse pads above 16 and give texts of its own.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), Cbc(), Bytes(key), Bytes(iv), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return {{}, BlobStep::cipher, std::string(kCbcSetUpFailed)};
  // With padding off the plaintext is as long as the ciphertext, pad included; pkcs7Unpad takes
  // the pad away below.
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), Bytes(plain), &written, Bytes(ciphertext), static_cast<int>(ciphertext.size())) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + written, &tail) != 1)
    return {{}, BlobStep::cipher, std::string(kCbcSetUpFailed)};
  plain.resize(static_cast<std::size_t>(written + tail));
  Opened<std::string> unpadded = pkcs7Unpad(plain, kAesBlock);
  if (unpadded.error) return {{}, BlobStep::padding, std::move(*unpadded.error)};
  return {std::move(unpadded.value), BlobStep::none, {}};
}

// Takes the same path as DecryptBtUrlBase64Cbc but keeps the step that failed, which the SAML
// opener turns into its own texts.
CbcOpened OpenBlob(std::string_view text, std::string_view key) {
  support::Base64Decoded decoded = support::Base64Decode(text, support::kBase64SignOn);
  if (decoded.error) return {{}, BlobStep::base64, std::move(*decoded.error)};
  return CbcOpen(decoded.bytes, key);
}

}  // namespace

void MakeSignOnKeys(SignonState& state) {
  auto draw = [](std::string& key) {
    // The buffer must have its full size before the source writes into it through a bare pointer.
    key.assign(kSignOnKeySize, '\0');
    return nonce_source.load()(Bytes(key), static_cast<int>(kSignOnKeySize)) == 1;
  };
  if (!draw(state.mOidcKey) || !draw(state.mSamlKey)) {
    // Both keys go, even if only one draw failed. A buffer left by a failed draw still has 32
    // bytes and would pass GcmContext's size check; an empty one does not.
    state.mOidcKey.clear();
    state.mSamlKey.clear();
    support::StdLog().Println("sign-on keys could not be made: the random source failed; no login can be sealed");
  }
}

std::string BtBlobKey(std::string_view btInstanceId) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  // On failure the empty key makes CbcOpen stop at its cipher step.
  if (EVP_Digest(btInstanceId.data(), btInstanceId.size(), Bytes(digest), &size, EVP_sha256(), nullptr) != 1)
    return {};
  // The buffer was sized for the longest digest; SHA-256 fills 32 bytes of it, just
  // kSignOnKeySize.
  digest.resize(size);
  return digest;
}

// The last byte c gives the pad's length, and the last c bytes must all equal c. The limit is the
// whole input, not the block size: 32 bytes ending in twenty bytes of value 20 give 12 bytes of
// plaintext. The block size is checked before it is used as a divisor.
Opened<std::string> pkcs7Unpad(std::string_view bytes, int blockSize) {
  if (blockSize <= 0) return {{}, "fri9hwg9yc ErrInvalidBlockSize"};
  if (bytes.empty()) return {{}, "igozghmzy2 ErrInvalidPKCS7Data"};
  if (bytes.size() % static_cast<std::size_t>(blockSize) != 0) return {{}, "ubtofo3aqo ErrInvalidPKCS7Padding"};
  // Read as unsigned, or a byte from 0x80 up could turn negative and then into a huge size.
  const std::size_t c = static_cast<unsigned char>(bytes.back());
  if (c == 0 || c > bytes.size()) return {{}, "j2c6ahbj5j ErrInvalidPKCS7Padding"};
  const std::size_t from = bytes.size() - c;
  // Runs from the pad's start, so the text names the first wrong place: with c = 4 and a last
  // block ending 04 03 04 04, i is 1.
  for (std::size_t i = 0; i < c; ++i)
    if (static_cast<unsigned char>(bytes[from + i]) != c)
      return {{}, "tut4e96twn i=" + std::to_string(i) + " ErrInvalidPKCS7Padding"};
  return {std::string(bytes.substr(0, from)), {}};
}

Opened<std::string> AesDecryptPKCS7(std::string_view bytes, std::string_view key) {
  CbcOpened opened = CbcOpen(bytes, key);
  if (opened.step != BlobStep::none) return {{}, "k722wjpuvy " + opened.error};
  return {std::move(opened.plaintext), {}};
}

Opened<std::string> DecryptBtUrlBase64Cbc(std::string_view text, std::string_view key) {
  support::Base64Decoded decoded = support::Base64Decode(text, support::kBase64SignOn);
  if (decoded.error) return {{}, "tmoqgoyse7 " + *decoded.error};
  return AesDecryptPKCS7(decoded.bytes, key);
}

// Each layer puts its own code before the cause, so an error reads from the outer call inwards:
// bad Base64 met through GetProvPkAndBaseUrl begins "jd4mp2xe66 gzt4l728ls tmoqgoyse7".
Opened<cloud::Object> UnpackageStateMap(const bt::BtState& state, std::string_view text) {
  Opened<std::string> plain = DecryptBtUrlBase64Cbc(text, BtBlobKey(state.settings.BtInstanceId));
  if (plain.error) return {{}, "gzt4l728ls " + *plain.error};
  cloud::Result<cloud::Object> decoded = cloud::DecodeStr(plain.value);
  if (decoded.err) {
    // The decoder's texts name what was wrong, never the input, so this line holds no plaintext.
    support::DebugLog().Println("rzjs7rj553", decoded.err->text);
    return {{}, "rzjs7rj553 " + decoded.err->text};
  }
  return {std::move(decoded.value), {}};
}

// Opens the same format as UnpackageStateMap, but answers with one fixed sentence per step and
// drops the inner detail.
Opened<cloud::Object> unpackageSamlStateMap(const bt::BtState& state, std::string_view text) {
  CbcOpened opened = OpenBlob(text, BtBlobKey(state.settings.BtInstanceId));
  switch (opened.step) {
    case BlobStep::none:
      break;
    case BlobStep::base64:
      return {{}, "The encrypted SAML state is not valid URL-safe Base64."};
    case BlobStep::length:
      return {{}, "The encrypted SAML state has an invalid length."};
    case BlobStep::cipher:
      return {{}, "Unable to initialize SAML state decryption."};
    case BlobStep::padding:
      return {{}, "The encrypted SAML state has invalid padding."};
  }
  cloud::Result<cloud::Object> decoded = cloud::DecodeStr(opened.plaintext);
  if (decoded.err) return {{}, "The encrypted SAML state does not contain valid JSON."};
  return {std::move(decoded.value), {}};
}

Opened<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  unsigned char nonce[nonceSize];
  // Set up first, as the cipher is chosen before the nonce is drawn; the nonce is given to it afterwards.
  Ctx ctx = GcmContext(key, nullptr, true);
  if (!ctx) return {{}, std::string(kGcmSetUpFailed)};
  if (nonce_source.load()(nonce, nonceSize) != 1) return {{}, "random source failed"};
  // Null cipher and key keep those already set; this call adds only the nonce.
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr) != 1) return {{}, std::string(kGcmSetUpFailed)};
  // GCM's ciphertext is as long as its plaintext, so 100 bytes seal to 16 + 100 + 16 = 132.
  std::string sealed(nonceSize + plaintext.size() + kTagSize, '\0');
  std::copy(nonce, nonce + nonceSize, sealed.begin());
  unsigned char* out = Bytes(sealed) + nonceSize;
  int written = 0;
  int tail = 0;
  // The tag exists only after the final call, and is written right behind the ciphertext.
  if (EVP_EncryptUpdate(ctx.get(), out, &written, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + written + tail) != 1)
    return {{}, std::string(kGcmSetUpFailed)};
  return {std::move(sealed), {}};
}

Opened<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  Ctx ctx = GcmContext(key, nullptr, false);
  if (!ctx) return {{}, std::string(kGcmSetUpFailed)};
  // AES's block size: OpenSSL reports 1 for GCM, a stream mode.
  support::DebugLog().Println("nonce size:", nonceSize, kAesBlock);
  // Must come before the subtraction below, which would wrap round for a shorter input. Exactly 32
  // bytes is a sealed empty plaintext.
  if (sealed.size() < static_cast<std::size_t>(nonceSize + kTagSize)) return {{}, std::string(kAuthFailed)};
  std::string_view ciphertext = sealed.substr(nonceSize, sealed.size() - nonceSize - kTagSize);
  // Copied because the control call takes a pointer to writable memory.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  // The nonce length set in GcmContext makes OpenSSL read just the first 16 bytes of the sealed
  // text.
  if (EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, Bytes(sealed), nullptr) != 1)
    return {{}, std::string(kGcmSetUpFailed)};
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  int tail = 0;
  // The update writes plaintext before anything is verified; only the final call checks the tag,
  // so on failure the buffer is dropped and never returned.
  if (EVP_DecryptUpdate(ctx.get(), Bytes(plain), &written, Bytes(ciphertext), static_cast<int>(ciphertext.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + written, &tail) != 1)
    return {{}, std::string(kAuthFailed)};
  plain.resize(static_cast<std::size_t>(written + tail));
  return {std::move(plain), {}};
}

Opened<LoginState> recoverSamlRelayState(const SignonState& state, std::string_view text) {
  support::Base64Decoded decoded = support::Base64Decode(text, support::kBase64SignOn);
  // Decrypt checks this length as well; testing it here reports a short input as an invalid
  // RelayState, not as a failed decryption.
  if (decoded.error || decoded.bytes.size() < static_cast<std::size_t>(nonceSize + kTagSize))
    return {{}, "invalid protected RelayState"};
  Opened<std::string> plain = Decrypt(decoded.bytes, state.mSamlKey);
  // An empty plaintext can pass the tag check but holds no blob, so it counts as a failure.
  if (plain.error || plain.value.empty()) return {{}, "unable to decrypt RelayState"};
  Opened<cloud::Object> object = unpackageSamlStateMap(state, plain.value);
  if (object.error) return {{}, "unable to decode RelayState"};
  return {{std::move(plain.value), std::move(object.value)}, {}};
}

Opened<ProvPkAndBaseUrl> GetProvPkAndBaseUrl(const bt::BtState& state, std::string_view text) {
  Opened<cloud::Object> object = UnpackageStateMap(state, text);
  if (object.error) return {{}, "jd4mp2xe66 " + *object.error};
  // A missing or non-text member reads as empty.
  auto text_member = [&](std::string_view name) {
    auto member = object.value.find(name);
    if (member == object.value.end()) return std::string();
    const std::string* value = member->second.get_if<std::string>();
    return value ? *value : std::string();
  };
  ProvPkAndBaseUrl result{text_member("PrvPk"), text_member("BaseUrl")};
  // Missing, non-text and empty members all end here alike; when both are unusable only the key is
  // reported.
  if (result.PrvPk.empty()) return {{}, "me37rm2n58 ProvPk is required."};
  if (result.BaseUrl.empty()) return {{}, "ab3pfhvl0a BaseUrl is required."};
  return {std::move(result), {}};
}

// The source is shared by the whole process, so a replacement stays until the next call.
void SetSealNonceRandomSource(NonceBytesFn source) { nonce_source.store(source ? source : &RAND_bytes); }

}  // namespace bx::signon
