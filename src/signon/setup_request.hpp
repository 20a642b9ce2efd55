// The setup key and the setup request: the first resource request of the process asks the business tier to push
// its sign-on provider settings, which must carry the setup key back as RecordPk.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <string>

namespace bx::signon {

// 32 random bytes; empty when the random source fails.
std::string NewEncryptionKey();
// The key in standard Base32 with padding: 56 characters, the last four "=".
std::string NewEncryptionKeyAsBase32();

// Made once before the first request (MakeSetupKey at start-up); read without locks afterwards.
inline std::string encryptKey;
void MakeSetupKey();

// Set by the first request that wins the test-and-set; never cleared.
inline std::atomic_flag idInitiated;

// Sends "OidInfoRequest" and waits for the answer or the failure; the answer is discarded, failures logged.
boost::asio::awaitable<void> InitSetupReq();

}  // namespace bx::signon
