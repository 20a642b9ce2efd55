#include "signon/saml_replay.hpp"

namespace bx::signon {

namespace {

// Length-prefixed, so no pair of texts can make another pair's key.
std::string Key(std::string_view idpEntityId, std::string_view assertionId) {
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
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    entries_.erase(expiries_.begin()->second);
    expiries_.erase(expiries_.begin());
  }
  if (entries_.contains(key)) return SamlReplayOutcome::replayed;
  if (entries_.size() >= capacity_) return SamlReplayOutcome::full;
  if (expires <= now) return SamlReplayOutcome::first_use;  // dead already: nothing could replay it
  auto expiry = expiries_.emplace(expires, key);
  entries_.emplace(std::move(key), expiry);
  return SamlReplayOutcome::first_use;
}

std::size_t SamlReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace bx::signon
