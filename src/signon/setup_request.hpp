// The setup key and the setup request: the first resource request of the process asks the business tier to push
// its sign-on provider settings, which must carry the setup key back as RecordPk.
#pragma once

#include "signon/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace bx::signon {

// 32 random bytes; empty when the random source fails.
std::string NewEncryptionKey();
// The key in standard Base32 with padding: 56 characters, the last four "=".
std::string NewEncryptionKeyAsBase32();

// Makes the state's encryptKey; start-up calls it before the listener exists.
void MakeSetupKey(SignonState& state);

// Sends "OidInfoRequest" and waits for the answer or the failure; the answer is discarded, failures logged.
boost::asio::awaitable<void> InitSetupReq(const SignonState& state);

// A sign-on request that finds no provider settings yet: the business tier pushes them on another task once
// asked. One setup request, then the flag is checked before each of at most kSetupWaits waits of
// kSetupWaitStep on a timer (no thread sleeps). True once the flag is set. With a settings share the store is
// read first, and the setup request is sent only when it held no settings for the flag.
inline constexpr int kSetupWaits = 11;
inline constexpr std::chrono::milliseconds kSetupWaitStep{100};
boost::asio::awaitable<bool> WaitForSetup(const SignonState& state, const std::atomic<bool>& flag);

}  // namespace bx::signon
