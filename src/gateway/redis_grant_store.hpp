// The grant store shared by several servers, kept in Redis: every node sees every grant and every jti taken,
// and a grant outlives a restart of the node that issued it. The rules are the in-process store's; each rule
// that reads and then writes runs as one server-side script, so two nodes can never both win a jti. Key names
// hold digests of grant ids and jtis, never the ids themselves.
#pragma once

#include "gateway/grant_store.hpp"
#include "gateway/redis_client.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace bx::gateway {

// Key names begin with this, so the store can share a database with other data.
inline constexpr std::string_view kGrantKeyPrefix = "bx_http:";
// Removals per purge script: the script holds the store for its run, so a large backlog goes in slices.
inline constexpr int kPurgeBatch = 1000;

class RedisGrantStore : public GrantStore {
 public:
  // purge_executor: where the purge's ticker runs (bx::http::Runtime() in the server).
  static std::shared_ptr<RedisGrantStore> Make(std::shared_ptr<RedisClient> client,
                                               asio::any_io_executor purge_executor, JwtServiceHooks hooks = {});
  ~RedisGrantStore() override;

  asio::awaitable<jwtAddReply> Add(std::string jwt, std::string sessionId) override;
  asio::awaitable<jwtLookupReply> Lookup(std::string grantId) override;
  // One purge at the injected clock's time: every grant expired before it is removed, by whichever node's purge
  // comes first, and that node writes its debug line. Returns when done.
  asio::awaitable<void> Tick();

  const RedisClient& client() const { return *client_; }

  struct Purger;

 private:
  RedisGrantStore(std::shared_ptr<RedisClient> client, JwtServiceHooks hooks);
  asio::awaitable<jwtAddReply> DoAdd(std::string jwt, std::string sessionId);
  asio::awaitable<jwtLookupReply> DoLookup(std::string grantId);
  std::int64_t NowSeconds() const;

  std::shared_ptr<RedisClient> client_;
  JwtServiceHooks hooks_;
  std::shared_ptr<Purger> purger_;
};

// The grant store the settings ask for: the in-process one without grant_store_url, else the Redis one, its
// password read from grant_store_password_file. A fault of the settings gives its reason (never the password).
// ca_file: extra roots for a rediss:// store (the business tier's local_ca_cert_file_path).
struct MadeGrantStore {
  std::shared_ptr<GrantStore> store;
  std::shared_ptr<RedisClient> client;  // the shared store's client, none for the in-process store
  std::string error;
};
MadeGrantStore MakeGrantStore(const std::string& url, const std::string& password_file,
                              std::vector<asio::any_io_executor> executors, asio::any_io_executor service_executor,
                              const std::string& ca_file = {});

}  // namespace bx::gateway
