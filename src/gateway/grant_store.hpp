// The grant store: which business-tier session token each OAuth2 grant id stands for, until the client assertion
// that earned it expires, and which assertion ids (jti) are still taken. GrantStore is what the token endpoint
// and the bearer lookup use; JwtService is the in-process store, where one strand owns the state and requesters
// reach it only through Add and Lookup, which run their work on that strand and hand the reply back. The store
// shared by several servers is in redis_grant_store.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bx::gateway {

namespace asio = boost::asio;

inline constexpr std::size_t kGrantIdLength = 16;
// Expired grants linger at most this long before the purge removes them.
inline constexpr std::chrono::seconds kGrantPurgeInterval{60};

inline constexpr std::string_view kInvalidJwtFormat = "Invalid JWT format";
inline constexpr std::string_view kJtiReuse = "Reuse of jti is not allowed";
inline constexpr std::string_view kMissingExp = "Missing exp";
inline constexpr std::string_view kGrantNotFound = "GrantId was not found";
inline constexpr std::string_view kGrantExpired = "Grant has expired";

struct jwtAddReply {
  std::string GrantId;               // empty on error
  std::optional<std::string> Error;  // none on success
};

struct jwtLookupReply {
  std::string SessionId;             // empty on error
  std::optional<std::string> Error;  // none on success
};

// An add or lookup that the store could not carry out (a shared store out of reach, or too slow to answer).
inline constexpr std::string_view kGrantStoreUnavailable = "Grant store is not reachable";

class GrantStore {
 public:
  virtual ~GrantStore() = default;
  // jwt: the whole three-part assertion (neither its signature nor its "exp" is checked here).
  virtual asio::awaitable<jwtAddReply> Add(std::string jwt, std::string sessionId) = 0;
  virtual asio::awaitable<jwtLookupReply> Lookup(std::string grantId) = 0;
};

struct JwtServiceHooks {
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
  bool manual_ticks = false;  // no 60-second ticker: the test calls Tick()
  std::chrono::steady_clock::duration purge_interval = kGrantPurgeInterval;
};

class JwtService : public GrantStore {
 public:
  using Hooks = JwtServiceHooks;

  // Starts the service on a strand of `executor` (bx::http::Runtime() in the server); the executor's context
  // must outlive the service.
  static std::shared_ptr<JwtService> NewJwtService(asio::any_io_executor executor, Hooks hooks = {});
  ~JwtService() override;
  JwtService(const JwtService&) = delete;
  JwtService& operator=(const JwtService&) = delete;

  asio::awaitable<jwtAddReply> Add(std::string jwt, std::string sessionId) override;
  asio::awaitable<jwtLookupReply> Lookup(std::string grantId) override;

  // Test seam: one firing of the ticker at the injected clock's time; returns when the purge is done.
  asio::awaitable<void> Tick();

  struct State;

 private:
  explicit JwtService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The claims an add reads from an assertion, with the first refusal of its format (steps 1 to 4 and 6 of an
// add); both stores use it, so they refuse the same assertions with the same texts.
struct AssertionClaims {
  std::string jti;                   // empty when missing or not a string
  std::int64_t exp = 0;              // 0 when missing or not an integer
  std::optional<std::string> error;  // a format refusal; "Missing exp" is left to the store, after its jti check
};
AssertionClaims ReadAssertionClaims(std::string_view jwt);

// The process's grant figures, counted by both stores.
void CountGrantAdd(const jwtAddReply& reply);
void CountGrantLookup(const jwtLookupReply& reply);

struct Base64UrlDecoded {
  std::string bytes;
  std::optional<std::string> error;  // the decoder's message
};

// One JWT segment: base64url without padding; "=" and characters outside the URL-safe alphabet are errors.
Base64UrlDecoded Base64UrlDecode(std::string_view text);

}  // namespace bx::gateway
