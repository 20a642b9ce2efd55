// Provider settings shared by several servers: a blob that /oidinfo or /samlinfo accepts on one node is kept in
// the shared store, still sealed, and every other node takes it from there through the same steps as a push,
// opening and checking it itself. Only with a store and a shared key file: without the file no other node has
// the setup key that the blob's RecordPk must match.
#pragma once

#include "gateway/redis_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

struct SignonState;

// How often each node looks for settings that another node took. A node that needs settings it lacks (a login
// start, the metadata, the consumer) looks at once, so this only bounds how long a node keeps replaced ones.
inline constexpr std::chrono::milliseconds kSettingsPollInterval{1000};
// The store's reply carrying a blob back must fit the client's reply limit, with room for its framing.
inline constexpr std::size_t kMaxSharedSettingsBytes = gateway::kRedisMaxReplyBytes - 1024;
// Key names: the kind's name after this; they hold no secret.
inline constexpr std::string_view kSettingsKeyPrefix = "bx_http:signon:";

enum class SettingsKind { openid, saml };

// What refuses a blob: an error object as a push's answer, a log line for settings taken from the store.
using SettingsRefusal = std::function<void(std::string_view tag, std::string_view cause, std::string_view detail)>;

class SettingsShare {
 public:
  explicit SettingsShare(std::shared_ptr<gateway::RedisClient> store);
  ~SettingsShare();
  SettingsShare(const SettingsShare&) = delete;
  SettingsShare& operator=(const SettingsShare&) = delete;

  // After a push was installed here: keeps the blob for the other nodes. The reason it could not (never the
  // blob), or nullopt.
  boost::asio::awaitable<std::optional<std::string>> Share(SettingsKind kind, std::string blob);
  // Installs the kind's blob from the store unless this node has already installed, shared or tried it.
  boost::asio::awaitable<void> Fetch(const SignonState& state, SettingsKind kind);
  // Both kinds.
  boost::asio::awaitable<void> FetchAll(const SignonState& state);

  // Looks every kSettingsPollInterval (poll: the interval, for tests) on the executor's context until the share
  // or the state goes; the first look at once.
  void StartPolling(std::weak_ptr<const SignonState> state, boost::asio::any_io_executor executor,
                    std::chrono::milliseconds poll = kSettingsPollInterval);

  struct Poller;

 private:
  // True when the digest was not yet seen for the kind; it counts as seen from then on.
  bool Claim(SettingsKind kind, const std::string& digest);

  std::shared_ptr<gateway::RedisClient> store_;
  std::shared_ptr<Poller> poller_;
  std::mutex mutex_;  // never held across a wait
  std::array<std::string, 2> seen_;  // per kind: the digest of the last blob installed, shared or tried
};

// The start task's step once the sign-on clients exist: polling begins when the state has a share.
void StartSettingsShare(const SignonState& state);

}  // namespace bx::signon
