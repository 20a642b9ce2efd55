#include "gateway/grant_store.hpp"

#include "bt/errors.hpp"
#include "support/base64.hpp"
#include "support/cloud_ezjson.hpp"
#include "support/log.hpp"
#include "support/metrics.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bx::gateway {

namespace {

using Clock = std::chrono::system_clock;

struct grant {
  std::string sessionId;
  std::string jwt;  // kept for the grant's life; nothing reads it
  std::int64_t expires = 0;  // whole seconds since 1970-01-01 00:00 UTC
  std::string jti;
  std::int64_t use = 0;
};

}  // namespace

// Touched only by code running on `strand`.
struct JwtService::State {
  using Strand = asio::strand<asio::any_io_executor>;

  State(asio::any_io_executor executor, Hooks hooks)
      : strand(asio::make_strand(std::move(executor))), ticker(strand), hooks(std::move(hooks)) {
    if (!this->hooks.now) this->hooks.now = [] { return Clock::now(); };
  }

  // The clock cut to whole seconds, so a lookup in the very second of "exp" still succeeds.
  std::int64_t NowSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(hooks.now().time_since_epoch()).count();
  }

  // What is read from the assertion and the new grant's id come made: only the tables' steps run on the strand.
  jwtAddReply DoAdd(AssertionClaims claims, std::string grantId, std::string jwt, std::string sessionId);
  jwtLookupReply DoLookup(const std::string& grantId);
  void Purge(std::int64_t firedAt);

  Strand strand;
  asio::steady_timer ticker;
  Hooks hooks;
  bool stopped = false;
  std::unordered_map<std::string, grant> grants;
  std::unordered_map<std::string, std::string> jtiIndex;  // jti -> grant id
};

namespace {

jwtAddReply AddError(std::string text) { return {{}, std::move(text)}; }

// The service's ticker: a purge every interval, the first one interval after start. A failed purge (memory for
// its log line) is logged once and the ticker goes on: the next purge removes what this one left.
asio::awaitable<void> jwtLoop(std::shared_ptr<JwtService::State> state) {
  bool failure_logged = false;
  for (;;) {
    state->ticker.expires_after(state->hooks.purge_interval);
    boost::system::error_code ec;
    co_await state->ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped) co_return;
    if (ec) continue;
    try {
      state->Purge(state->NowSeconds());
    } catch (const std::exception& failure) {
      if (!std::exchange(failure_logged, true)) support::StdLog().Println("grant store: purge failed:", failure.what());
    }
  }
}

// Runs fn on the state's strand and completes the caller's wait with fn's result on the caller's executor.
// A plain initiation instead of a nested coroutine: no second frame per request.
template <class Result, class Fn>
asio::awaitable<Result> OnStrand(const std::shared_ptr<JwtService::State>& state, Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, std::shared_ptr<JwtService::State> state, Fn fn) {
        asio::post(state->strand, [state, handler = std::move(handler), fn = std::move(fn)]() mutable {
          Result result = fn(*state);
          auto executor = asio::get_associated_executor(handler, state->strand);
          asio::post(executor, asio::append(std::move(handler), std::move(result)));
        });
      },
      asio::use_awaitable, state, std::move(fn));
}

}  // namespace

AssertionClaims ReadAssertionClaims(std::string_view jwt) {
  std::vector<std::string_view> parts;
  std::string_view rest = jwt;
  for (;;) {
    std::size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return {{}, 0, std::string(kInvalidJwtFormat)};

  Base64UrlDecoded payload = Base64UrlDecode(parts[1]);
  if (payload.error) return {{}, 0, std::move(*payload.error)};

  auto decoded = support::cloud::DecodeStr(payload.bytes);
  if (decoded.err) return {{}, 0, decoded.err->text};
  const support::cloud::Object& claims = decoded.value;
  return {support::cloud::GetString(claims, {"jti"}).value, support::cloud::GetInt64(claims, {"exp"}).value,
          std::nullopt};
}

jwtAddReply JwtService::State::DoAdd(AssertionClaims claims, std::string grantId, std::string jwt,
                                     std::string sessionId) {
  if (claims.error) return AddError(std::move(*claims.error));
  std::string& jti = claims.jti;
  if (jtiIndex.contains(jti)) return AddError(std::string(kJtiReuse));

  const std::int64_t exp = claims.exp;
  if (exp == 0) return AddError(std::string(kMissingExp));

  // make_key gives the empty text when the random source fails; a guessable grant id must never be issued.
  if (grantId.size() != kGrantIdLength) return AddError("Grant id could not be made");
  if (grants.contains(grantId)) return AddError("Grant id could not be made");

  grants.emplace(grantId, grant{std::move(sessionId), std::move(jwt), exp, jti, 0});
  jtiIndex.emplace(std::move(jti), grantId);
  support::DebugLog().Println("New OAuth2 grant issued.");
  return {std::move(grantId), std::nullopt};
}

jwtLookupReply JwtService::State::DoLookup(const std::string& grantId) {
  auto found = grants.find(grantId);
  if (found == grants.end()) return {{}, std::string(kGrantNotFound)};
  if (NowSeconds() > found->second.expires) return {{}, std::string(kGrantExpired)};
  ++found->second.use;
  return {found->second.sessionId, std::nullopt};
}

void JwtService::State::Purge(std::int64_t firedAt) {
  for (auto it = grants.begin(); it != grants.end();) {
    if (it->second.expires < firedAt) {
      support::DebugLog().Println("Grant with", it->second.use, "uses removed.");
      jtiIndex.erase(it->second.jti);
      it = grants.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<JwtService> JwtService::NewJwtService(asio::any_io_executor executor, Hooks hooks) {
  auto state = std::make_shared<State>(std::move(executor), std::move(hooks));
  if (!state->hooks.manual_ticks) asio::co_spawn(state->strand, jwtLoop(state), asio::detached);
  return std::shared_ptr<JwtService>(new JwtService(std::move(state)));
}

JwtService::~JwtService() {
  // The ticker's coroutine holds the state; stopping it lets the state go once pending requests are served.
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    state->ticker.cancel();
  });
}

asio::awaitable<jwtAddReply> JwtService::Add(std::string jwt, std::string sessionId) {
  // Every add of the process meets on the one strand: the assertion's decoding and the random id are done
  // before, on the caller's thread.
  AssertionClaims claims = ReadAssertionClaims(jwt);
  std::string grantId = claims.error ? std::string() : bt::make_key(kGrantIdLength);
  return OnStrand<jwtAddReply>(state_, [claims = std::move(claims), grantId = std::move(grantId), jwt = std::move(jwt),
                                        sessionId = std::move(sessionId)](State& state) mutable {
    jwtAddReply reply = state.DoAdd(std::move(claims), std::move(grantId), std::move(jwt), std::move(sessionId));
    CountGrantAdd(reply);
    return reply;
  });
}

asio::awaitable<jwtLookupReply> JwtService::Lookup(std::string grantId) {
  return OnStrand<jwtLookupReply>(state_, [grantId = std::move(grantId)](State& state) {
    jwtLookupReply reply = state.DoLookup(grantId);
    CountGrantLookup(reply);
    return reply;
  });
}

asio::awaitable<void> JwtService::Tick() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [](auto handler, std::shared_ptr<State> state) {
        asio::post(state->strand, [state, handler = std::move(handler)]() mutable {
          state->Purge(state->NowSeconds());
          auto executor = asio::get_associated_executor(handler, state->strand);
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable, state_);
}

void CountGrantAdd(const jwtAddReply& reply) {
  auto& figures = support::metrics::Process();
  if (!reply.Error) return figures.grants_issued.Add();
  (*reply.Error == kGrantStoreUnavailable ? figures.grant_store_errors : figures.grant_refusals).Add();
}

void CountGrantLookup(const jwtLookupReply& reply) {
  auto& figures = support::metrics::Process();
  if (!reply.Error) return figures.grant_lookups.Add();
  (*reply.Error == kGrantStoreUnavailable ? figures.grant_store_errors : figures.grant_refusals).Add();
}

Base64UrlDecoded Base64UrlDecode(std::string_view text) {
  support::Base64Decoded decoded = support::Base64Decode(text, support::kBase64RawUrl);
  return {std::move(decoded.bytes), std::move(decoded.error)};
}

}  // namespace bx::gateway
