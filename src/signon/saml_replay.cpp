/*
 * Decides whether a SAML assertion was used before, from this process's memory or from a shared
 * Redis store. Both ways build the same pair key and report an assertion that has already expired
 * as a first use without recording it. SamlReplayCache keeps a hash map for lookups and a multimap
 * ordered by expiry for the purge, and one mutex guards both.
 */
#include "signon/saml_replay.hpp"

#include "support/log.hpp"

#include <algorithm>

namespace bx::signon {

namespace {

// Length-prefixed, so no pair of texts can make another pair's key.
std::string Key(std::string_view idpEntityId, std::string_view assertionId) {
  // "ab" with "c" gives "2:abc", while "a" with "bc" gives "1:abc".
  std::string key = std::to_string(idpEntityId.size());
  key += ':';
  key += idpEntityId;
  key += assertionId;
  return key;
}

}  // namespace

SamlReplayOutcome SamlReplayCache::Use(std::string_view idpEntityId, std::string_view assertionId,
                                       SamlClock::time_point expires, SamlClock::time_point now) {
  std::string key = Key(idpEntityId, assertionId);
  std::lock_guard lock(mutex_);
  // The map entry goes first, because its key is read from the expiry record that the next line
  // destroys.
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    entries_.erase(expiries_.begin()->second);
    expiries_.erase(expiries_.begin());
  }
  // Tested before the capacity, so a known assertion is reported as replayed even when the cache
  // is full.
  if (entries_.contains(key)) return SamlReplayOutcome::replayed;
  if (entries_.size() >= capacity_) return SamlReplayOutcome::full;
  if (expires <= now) return SamlReplayOutcome::first_use;  // dead already: nothing could replay it
  auto expiry = expiries_.emplace(expires, key);
  entries_.emplace(std::move(key), expiry);
  return SamlReplayOutcome::first_use;
}

boost::asio::awaitable<SamlReplayOutcome> UseSamlAssertionInStore(gateway::RedisClient& store,
                                                                  std::string_view idpEntityId,
                                                                  std::string_view assertionId,
                                                                  SamlClock::time_point expires,
                                                                  SamlClock::time_point now) {
  if (expires <= now) co_return SamlReplayOutcome::first_use;  // dead already, as in the local cache
  const std::string key = gateway::DigestKey(kSamlReplayKeyPrefix, Key(idpEntityId, assertionId));
  if (key.empty()) co_return SamlReplayOutcome::unreachable;
  // Rounded up so the mark does not lapse before the assertion does: 1500.3 ms becomes 1501. Redis
  // rejects an expiry of zero.
  const auto lifetime =
      std::clamp(std::chrono::ceil<std::chrono::milliseconds>(expires - now), std::chrono::milliseconds(1),
                 kSamlReplayLongest);
  // Named first: GCC 12 miscompiles a braced list built inside co_await.
  std::vector<std::string> command{"SET", key, "1", "NX", "PX", std::to_string(lifetime.count())};
  gateway::RedisResult result = co_await store.Execute(std::move(command));
  if (result.failure) co_return SamlReplayOutcome::unreachable;
  // With NX, OK means this call set the key; nil means it already existed.
  if (result.reply.type == gateway::RedisReply::Type::status && result.reply.str == "OK")
    co_return SamlReplayOutcome::first_use;
  if (result.reply.type == gateway::RedisReply::Type::nil) co_return SamlReplayOutcome::replayed;
  support::DebugLog().Println("SAML replay check: the store answered",
                              result.reply.type == gateway::RedisReply::Type::error ? result.reply.str
                                                                                    : "an unexpected reply");
  co_return SamlReplayOutcome::unreachable;
}

std::size_t SamlReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace bx::signon
