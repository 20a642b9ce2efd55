// Sign-on keys shared by several servers: from one secret file (signon_key_file) every node derives the same
// setup key and the same keys of the protected states, so a login may begin on one node and end on another.
// Without the file each start makes random keys, as a server on its own always has.
#pragma once

#include "signon/state.hpp"
#include "signon/state_protection.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

// The secret must hold at least the strength of the keys derived from it.
inline constexpr std::size_t kMinSignOnSecret = 32;
// A secret file is a few dozen bytes; anything far larger is the wrong file.
inline constexpr std::size_t kMaxSignOnSecret = 64 * 1024;

// HKDF-SHA256 of the secret, one distinct label per key; 32 bytes.
std::string DeriveSignOnKey(std::string_view secret, std::string_view label);

// Replaces encryptKey, mOidcKey and mSamlKey by keys derived from the file. The file must be a regular file of
// at least kMinSignOnSecret bytes that neither group nor others may read or write (mode 0600 or 0400); anything
// else gives the reason the server refuses to start.
std::optional<std::string> UseSignOnKeyFile(SignonState& state, const std::string& path);

}  // namespace bx::signon
