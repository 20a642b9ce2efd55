// Assertions already used: each (IdP entity ID, assertion ID) logs in once, for as long as the assertion could
// pass the checks at all. Per process: after a restart every older RelayState fails anyway.
#pragma once

#include "signon/saml_time.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bx::signon {

// Logins within one validity window (under ten minutes); at this many a new one is refused rather than an
// entry forgotten, which bounds the memory to some tens of MiB.
inline constexpr std::size_t kSamlReplayCapacity = 100'000;

enum class SamlReplayOutcome {
  first_use,  // recorded now
  replayed,   // already recorded and still alive
  full,       // not recorded: the cache holds its capacity of live entries
};

// Thread-safe: the test and the insertion are one step under the mutex, which is never held across a wait.
class SamlReplayCache {
 public:
  explicit SamlReplayCache(std::size_t capacity = kSamlReplayCapacity) : capacity_(capacity) {}

  // Entries whose expiry is not after now are purged first; an entry lives until its expiry.
  SamlReplayOutcome Use(std::string_view idpEntityId, std::string_view assertionId, SamlClock::time_point expires,
                        SamlClock::time_point now);

  std::size_t size() const;

 private:
  using Expiries = std::multimap<SamlClock::time_point, std::string>;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Expiries::iterator> entries_;
  Expiries expiries_;  // oldest first, for the purge
};

}  // namespace bx::signon
