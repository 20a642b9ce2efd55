// Opening what sign-on receives from outside: the business tier's sealed blobs (AES-CBC, no integrity, so the
// fuzzer reaches the JSON inside) and the protected states (AES-GCM) of the logins, under fixed keys. A
// protected state sealed here must open to its plaintext.
#include "fuzz_input.hpp"

#include "signon/state.hpp"
#include "signon/state_protection.hpp"

#include <string>

namespace {

using namespace bx;

const signon::SignonState& FixedState() {
  static const signon::SignonState* state = [] {
    auto* made = new signon::SignonState();
    made->settings.BtInstanceId = "fixture-bt-instance-id";  // the one tests/data/signon is sealed under
    made->mOidcKey = std::string(signon::kSignOnKeySize, '\x11');
    made->mSamlKey = std::string(signon::kSignOnKeySize, '\x22');
    return made;
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  const std::string_view text = fuzz::Text(data, size);
  const signon::SignonState& state = FixedState();

  signon::UnpackageStateMap(state, text);
  signon::unpackageSamlStateMap(state, text);
  signon::GetProvPkAndBaseUrl(state, text);
  signon::recoverSamlRelayState(state, text);
  signon::Decrypt(text, state.mOidcKey);
  signon::pkcs7Unpad(text, 16);

  const signon::Opened<std::string> sealed = signon::Encrypt(text, state.mOidcKey);
  fuzz::Require(!sealed.error, "a plaintext can be sealed");
  const signon::Opened<std::string> opened = signon::Decrypt(sealed.value, state.mOidcKey);
  fuzz::Require(!opened.error && opened.value == text, "a sealed protected state opens to its plaintext");
  return 0;
}
