#include "gateway/redis_grant_store.hpp"

#include "bt/errors.hpp"
#include "support/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace bx::gateway {

namespace {

using Clock = std::chrono::system_clock;

// A grant's keys also carry a store expiry this long after the grant's own: the purge removes them first and
// writes its line, and the expiry only cleans up when no node has purged (all of them stopped).
constexpr std::int64_t kBackstopSeconds = 3 * kGrantPurgeInterval.count();
// "exp" beyond this (year 30 000 and later) is stored as it is but expires from the store at this time, since
// the store's expiry must fit in milliseconds of 64 bits.
constexpr std::int64_t kLatestExpiry = 900'000'000'000;

// jti taken (1), "Missing exp" after the jti check as in the in-process store (2), grant id already used (3),
// stored (0). The grant, its jti and its place in the purge's order are written together or not at all.
constexpr std::string_view kAddScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 1 end
if ARGV[2] == '0' then return 2 end
if redis.call('EXISTS', KEYS[2]) == 1 then return 3 end
redis.call('HSET', KEYS[2], 's', ARGV[1], 'e', ARGV[2], 'u', 0, 'j', KEYS[1])
redis.call('SET', KEYS[1], KEYS[2])
redis.call('EXPIREAT', KEYS[2], ARGV[3])
redis.call('EXPIREAT', KEYS[1], ARGV[3])
redis.call('ZADD', KEYS[3], ARGV[2], KEYS[2])
return 0
)";

// Not found ({0}), expired ({1}), found ({2, session token}); a found grant counts the use.
constexpr std::string_view kLookupScript = R"(
local g = redis.call('HMGET', KEYS[1], 's', 'e')
if not g[1] then return {0} end
if tonumber(ARGV[1]) > tonumber(g[2]) then return {1} end
redis.call('HINCRBY', KEYS[1], 'u', 1)
return {2, g[1]}
)";

// Removes up to ARGV[2] grants that expired before ARGV[1], with their jtis; gives each one's use count.
constexpr std::string_view kPurgeScript = R"(
local keys = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[1], 'LIMIT', 0, tonumber(ARGV[2]))
local uses = {}
for _, k in ipairs(keys) do
  local g = redis.call('HMGET', k, 'u', 'j')
  if g[1] then
    uses[#uses + 1] = g[1]
    redis.call('DEL', k)
    if g[2] then redis.call('DEL', g[2]) end
  end
  redis.call('ZREM', KEYS[1], k)
end
return {#keys, uses}
)";

// A script by its SHA-1, as EVALSHA names it: the store then neither receives nor hashes the script's text
// per command.
struct Script {
  explicit Script(std::string_view body) : text(body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
      sha.push_back(kHex[digest[i] >> 4]);
      sha.push_back(kHex[digest[i] & 15]);
    }
  }
  std::string text;
  std::string sha;  // empty when it could not be made: EVAL then
};

const Script& AddScript() {
  static const Script script(kAddScript);
  return script;
}
const Script& LookupScript() {
  static const Script script(kLookupScript);
  return script;
}
const Script& PurgeScript() {
  static const Script script(kPurgeScript);
  return script;
}

// EVALSHA, and EVAL once when the store does not know the script yet (a new or restarted store), which also
// keeps it for the next EVALSHA. args: the number of keys, the keys, the arguments.
asio::awaitable<RedisResult> RunScript(RedisClient& client, const Script& script, std::vector<std::string> args) {
  std::vector<std::string> command;
  command.reserve(args.size() + 2);
  command.push_back(script.sha.empty() ? "EVAL" : "EVALSHA");
  command.push_back(script.sha.empty() ? script.text : script.sha);
  command.insert(command.end(), args.begin(), args.end());
  RedisResult result = co_await client.Execute(std::move(command));
  if (result.failure || script.sha.empty() || result.reply.type != RedisReply::Type::error ||
      !result.reply.str.starts_with("NOSCRIPT"))
    co_return result;
  std::vector<std::string> again;
  again.reserve(args.size() + 2);
  again.push_back("EVAL");
  again.push_back(script.text);
  again.insert(again.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  co_return co_await client.Execute(std::move(again));
}

// Grant ids and jtis never stand in a key name as they are: a key list (SCAN, MONITOR, a slow log) must not
// show a bearer token.
std::string KeyFor(std::string_view kind, std::string_view secret) {
  return DigestKey(std::string(kGrantKeyPrefix) + std::string(kind), secret);
}

std::string ExpiryIndexKey() { return std::string(kGrantKeyPrefix) + "grants_by_expiry"; }

std::int64_t SecondsOf(Clock::time_point when) {
  return std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
}

// A fault of the store's answer (a script error, an unexpected shape) is a store that does not work for this
// request; its text reaches the debug log only, since it may echo arguments.
void LogStoreFault(std::string_view operation, const RedisReply& reply) {
  support::DebugLog().Println("grant store:", operation, "answered",
                              reply.type == RedisReply::Type::error ? reply.str : "an unexpected reply");
}

asio::awaitable<std::size_t> PurgeOnce(std::shared_ptr<RedisClient> client, std::int64_t firedAt) {
  std::size_t removed = 0;
  for (;;) {
    // Named first: GCC 12 miscompiles a braced list built inside co_await.
    std::vector<std::string> args{"1", ExpiryIndexKey(), std::to_string(firedAt), std::to_string(kPurgeBatch)};
    RedisResult result = co_await RunScript(*client, PurgeScript(), std::move(args));
    if (result.failure) co_return removed;  // the outage is logged by the client; the next purge goes on
    const RedisReply& reply = result.reply;
    if (reply.type != RedisReply::Type::array || reply.elements.size() != 2 ||
        reply.elements[1].type != RedisReply::Type::array) {
      LogStoreFault("purge", reply);
      co_return removed;
    }
    for (const RedisReply& use : reply.elements[1].elements) {
      long long count = 0;
      std::from_chars(use.str.data(), use.str.data() + use.str.size(), count);
      support::DebugLog().Println("Grant with", count, "uses removed.");
      ++removed;
    }
    if (reply.elements[0].integer < kPurgeBatch) co_return removed;
  }
}

}  // namespace

// The ticker: a purge every interval, the first one interval after start, on a strand of its own.
struct RedisGrantStore::Purger : std::enable_shared_from_this<Purger> {
  Purger(std::shared_ptr<RedisClient> client, asio::any_io_executor executor, JwtServiceHooks hooks)
      : client(std::move(client)),
        strand(asio::make_strand(std::move(executor))),
        ticker(strand),
        hooks(std::move(hooks)) {}

  static asio::awaitable<void> Loop(std::shared_ptr<Purger> self) {
    for (;;) {
      self->ticker.expires_after(self->hooks.purge_interval);
      co_await self->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->stopped) co_return;
      co_await PurgeOnce(self->client, SecondsOf(self->hooks.now()));
    }
  }

  std::shared_ptr<RedisClient> client;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer ticker;
  JwtServiceHooks hooks;
  bool stopped = false;
};

RedisGrantStore::RedisGrantStore(std::shared_ptr<RedisClient> client, JwtServiceHooks hooks)
    : client_(std::move(client)), hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
}

std::shared_ptr<RedisGrantStore> RedisGrantStore::Make(std::shared_ptr<RedisClient> client,
                                                       asio::any_io_executor purge_executor, JwtServiceHooks hooks) {
  std::shared_ptr<RedisGrantStore> store(new RedisGrantStore(std::move(client), std::move(hooks)));
  if (!store->hooks_.manual_ticks) {
    store->purger_ = std::make_shared<Purger>(store->client_, std::move(purge_executor), store->hooks_);
    asio::co_spawn(store->purger_->strand, Purger::Loop(store->purger_), asio::detached);
  }
  return store;
}

RedisGrantStore::~RedisGrantStore() {
  if (!purger_) return;
  asio::post(purger_->strand, [purger = purger_] {
    purger->stopped = true;
    purger->ticker.cancel();
  });
}

std::int64_t RedisGrantStore::NowSeconds() const { return SecondsOf(hooks_.now()); }

asio::awaitable<jwtAddReply> RedisGrantStore::Add(std::string jwt, std::string sessionId) {
  jwtAddReply reply = co_await DoAdd(std::move(jwt), std::move(sessionId));
  CountGrantAdd(reply);
  co_return reply;
}

asio::awaitable<jwtLookupReply> RedisGrantStore::Lookup(std::string grantId) {
  jwtLookupReply reply = co_await DoLookup(std::move(grantId));
  CountGrantLookup(reply);
  co_return reply;
}

asio::awaitable<jwtAddReply> RedisGrantStore::DoAdd(std::string jwt, std::string sessionId) {
  AssertionClaims claims = ReadAssertionClaims(jwt);
  if (claims.error) co_return jwtAddReply{{}, std::move(claims.error)};

  std::string grantId = bt::make_key(kGrantIdLength);
  // make_key gives the empty text when the random source fails; a guessable grant id must never be issued.
  if (grantId.size() != kGrantIdLength) co_return jwtAddReply{{}, "Grant id could not be made"};
  const std::string jtiKey = KeyFor("jti:", claims.jti);
  const std::string grantKey = KeyFor("grant:", grantId);
  if (jtiKey.empty() || grantKey.empty()) co_return jwtAddReply{{}, "Grant id could not be made"};
  const std::int64_t expireAt = std::max(std::min(claims.exp, kLatestExpiry), NowSeconds()) + kBackstopSeconds;

  std::vector<std::string> args{"3",
                                jtiKey,
                                grantKey,
                                ExpiryIndexKey(),
                                std::move(sessionId),
                                std::to_string(claims.exp),
                                std::to_string(expireAt)};
  RedisResult result = co_await RunScript(*client_, AddScript(), std::move(args));
  if (result.failure) co_return jwtAddReply{{}, std::string(kGrantStoreUnavailable)};
  if (result.reply.type != RedisReply::Type::integer) {
    LogStoreFault("add", result.reply);
    co_return jwtAddReply{{}, std::string(kGrantStoreUnavailable)};
  }
  switch (result.reply.integer) {
    case 0:
      support::DebugLog().Println("New OAuth2 grant issued.");
      co_return jwtAddReply{std::move(grantId), std::nullopt};
    case 1:
      co_return jwtAddReply{{}, std::string(kJtiReuse)};
    case 2:
      co_return jwtAddReply{{}, std::string(kMissingExp)};
    default:
      co_return jwtAddReply{{}, "Grant id could not be made"};
  }
}

asio::awaitable<jwtLookupReply> RedisGrantStore::DoLookup(std::string grantId) {
  const std::string grantKey = KeyFor("grant:", grantId);
  if (grantKey.empty()) co_return jwtLookupReply{{}, std::string(kGrantStoreUnavailable)};
  std::vector<std::string> args{"1", grantKey, std::to_string(NowSeconds())};
  RedisResult result = co_await RunScript(*client_, LookupScript(), std::move(args));
  if (result.failure) co_return jwtLookupReply{{}, std::string(kGrantStoreUnavailable)};
  const RedisReply& reply = result.reply;
  if (reply.type != RedisReply::Type::array || reply.elements.empty() ||
      reply.elements[0].type != RedisReply::Type::integer) {
    LogStoreFault("lookup", reply);
    co_return jwtLookupReply{{}, std::string(kGrantStoreUnavailable)};
  }
  switch (reply.elements[0].integer) {
    case 0:
      co_return jwtLookupReply{{}, std::string(kGrantNotFound)};
    case 1:
      co_return jwtLookupReply{{}, std::string(kGrantExpired)};
    default:
      if (reply.elements.size() != 2) {
        LogStoreFault("lookup", reply);
        co_return jwtLookupReply{{}, std::string(kGrantStoreUnavailable)};
      }
      co_return jwtLookupReply{reply.elements[1].str, std::nullopt};
  }
}

asio::awaitable<void> RedisGrantStore::Tick() { co_await PurgeOnce(client_, NowSeconds()); }

MadeGrantStore MakeGrantStore(const std::string& url, const std::string& password_file,
                              std::vector<asio::any_io_executor> executors, asio::any_io_executor service_executor,
                              const std::string& ca_file) {
  if (url.empty()) return {JwtService::NewJwtService(std::move(service_executor)), nullptr, {}};
  ParsedRedisUrl parsed = ParseRedisUrl(url);
  if (!parsed.endpoint) return {nullptr, nullptr, "grant_store_url: " + parsed.error};
  RedisEndpoint endpoint = std::move(*parsed.endpoint);
  if (endpoint.tls) {
    StoreTls tls = MakeStoreTlsContext(ca_file);
    if (!tls.context) return {nullptr, nullptr, "grant_store_url: " + tls.error};
    endpoint.tls_context = std::move(tls.context);
  }
  if (!password_file.empty()) {
    std::ifstream in(password_file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return {nullptr, nullptr, "grant_store_password_file " + password_file + " cannot be read"};
    endpoint.password = content.str();
    // A file written by "echo" ends in a line feed that is not part of the password.
    while (!endpoint.password.empty() && (endpoint.password.back() == '\n' || endpoint.password.back() == '\r'))
      endpoint.password.pop_back();
    if (endpoint.password.empty())
      return {nullptr, nullptr, "grant_store_password_file " + password_file + " is empty"};
  }
  const std::size_t pool = executors.size();
  auto client = std::make_shared<RedisClient>(std::move(endpoint), std::move(executors), pool);
  return {RedisGrantStore::Make(client, std::move(service_executor)), client, {}};
}

}  // namespace bx::gateway
