// Assertions already used: each (IdP entity ID, assertion ID) logs in once, for as long as the assertion could
// pass the checks at all. Per process: after a restart every older RelayState fails anyway. Several servers
// with a shared store check and mark in the store instead, so an assertion used on one is a replay on all.
#pragma once

#include "gateway/redis_client.hpp"
#include "signon/saml_time.hpp"

#include <boost/asio/awaitable.hpp>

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
  unreachable,  // not checked: the shared store did not answer
};

// Key names in the shared store: this, then the SHA-256 of the pair, so no assertion ID stands in a key list.
inline constexpr std::string_view kSamlReplayKeyPrefix = "bx_http:saml_replay:";
// No assertion is usable for this long; the store's expiry must stay within its range whatever the IdP wrote.
inline constexpr std::chrono::milliseconds kSamlReplayLongest{std::chrono::hours(24 * 366)};

// The shared store's check: one SET NX PX, so the test and the mark are one step on the store whichever node
// asks. A store that does not answer (or answers with an error) gives unreachable, never first_use.
boost::asio::awaitable<SamlReplayOutcome> UseSamlAssertionInStore(gateway::RedisClient& store,
                                                                  std::string_view idpEntityId,
                                                                  std::string_view assertionId,
                                                                  SamlClock::time_point expires,
                                                                  SamlClock::time_point now);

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
