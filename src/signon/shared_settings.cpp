#include "signon/shared_settings.hpp"

#include "signon/openid.hpp"
#include "signon/saml_providers.hpp"
#include "signon/state.hpp"
#include "http/server.hpp"
#include "support/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bx::signon {

namespace asio = boost::asio;
using gateway::RedisReply;
using gateway::RedisResult;

namespace {

std::size_t Index(SettingsKind kind) { return kind == SettingsKind::openid ? 0 : 1; }

std::string_view Name(SettingsKind kind) { return kind == SettingsKind::openid ? "oidinfo" : "samlinfo"; }

std::string BlobKey(SettingsKind kind) { return std::string(kSettingsKeyPrefix) + std::string(Name(kind)); }

// Beside the blob, so a poll reads 64 characters instead of the whole blob.
std::string DigestKeyOf(SettingsKind kind) { return BlobKey(kind) + ":digest"; }

// SHA-256 of the sealed text: names it without saying anything of what it holds.
std::string Digest(std::string_view blob) { return gateway::DigestKey("", blob); }

}  // namespace

// The ticker on a strand of its own, as the grant store's purge.
struct SettingsShare::Poller : std::enable_shared_from_this<Poller> {
  Poller(asio::any_io_executor executor, std::chrono::milliseconds interval)
      : strand(asio::make_strand(std::move(executor))), ticker(strand), interval(interval) {}

  static asio::awaitable<void> Loop(std::shared_ptr<Poller> self, std::weak_ptr<const SignonState> weak) {
    while (!self->stopped) {
      if (std::shared_ptr<const SignonState> state = weak.lock()) {
        if (!state->settingsShare) co_return;
        co_await state->settingsShare->FetchAll(*state);
      } else {
        co_return;
      }
      self->ticker.expires_after(self->interval);
      co_await self->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer ticker;
  const std::chrono::milliseconds interval;
  bool stopped = false;
};

SettingsShare::SettingsShare(std::shared_ptr<gateway::RedisClient> store) : store_(std::move(store)) {}

SettingsShare::~SettingsShare() {
  if (!poller_) return;
  asio::post(poller_->strand, [poller = poller_] {
    poller->stopped = true;
    poller->ticker.cancel();
  });
}

void SettingsShare::StartPolling(std::weak_ptr<const SignonState> state, asio::any_io_executor executor,
                                 std::chrono::milliseconds poll) {
  poller_ = std::make_shared<Poller>(std::move(executor), poll);
  asio::co_spawn(poller_->strand, Poller::Loop(poller_, std::move(state)), asio::detached);
}

bool SettingsShare::Claim(SettingsKind kind, const std::string& digest) {
  std::lock_guard lock(mutex_);
  std::string& seen = seen_[Index(kind)];
  if (seen == digest) return false;
  seen = digest;
  return true;
}

asio::awaitable<std::optional<std::string>> SettingsShare::Share(SettingsKind kind, std::string blob) {
  if (blob.size() > kMaxSharedSettingsBytes)
    co_return "the settings are larger than " + std::to_string(kMaxSharedSettingsBytes) + " bytes";
  std::string digest = Digest(blob);
  if (digest.empty()) co_return std::string("the settings' digest could not be made");
  // Seen before it is written, so this node's own poll does not install it a second time.
  Claim(kind, digest);
  // One MSET: no node reads a digest without its blob.
  std::vector<std::string> command{"MSET", BlobKey(kind), std::move(blob), DigestKeyOf(kind), std::move(digest)};
  RedisResult result = co_await store_->Execute(std::move(command));
  if (result.failure) co_return "the store is not reachable: " + *result.failure;
  if (result.reply.type != RedisReply::Type::status) co_return std::string("the store refused the settings");
  co_return std::nullopt;
}

asio::awaitable<void> SettingsShare::Fetch(const SignonState& state, SettingsKind kind) {
  std::vector<std::string> readDigest{"GET", DigestKeyOf(kind)};
  RedisResult digest = co_await store_->Execute(std::move(readDigest));
  // Nothing shared yet, or an outage that the client logs once.
  if (digest.failure || digest.reply.type != RedisReply::Type::string) co_return;
  {
    std::lock_guard lock(mutex_);
    if (seen_[Index(kind)] == digest.reply.str) co_return;
  }
  std::vector<std::string> readBlob{"GET", BlobKey(kind)};
  RedisResult blob = co_await store_->Execute(std::move(readBlob));
  if (blob.failure || blob.reply.type != RedisReply::Type::string) co_return;
  // Claimed by the digest of what was read, which a newer write may have replaced since the first read. A blob
  // that is refused stays claimed: it is tried once, and a node still without settings asks the business tier.
  if (!Claim(kind, Digest(blob.reply.str))) co_return;
  support::DebugLog().Println("provider settings taken from the store:", Name(kind));
  if (kind == SettingsKind::openid)
    co_await SetOpenIdServerInfoFromStore(state, std::move(blob.reply.str));
  else
    co_await SetSamlServerInfoFromStore(state, std::move(blob.reply.str));
}

asio::awaitable<void> SettingsShare::FetchAll(const SignonState& state) {
  co_await Fetch(state, SettingsKind::openid);
  co_await Fetch(state, SettingsKind::saml);
}

void StartSettingsShare(const SignonState& state) {
  if (!state.settingsShare) return;
  auto self = std::static_pointer_cast<const SignonState>(state.shared_from_this());
  state.settingsShare->StartPolling(self, http::Runtime().get_executor());
}

}  // namespace bx::signon
