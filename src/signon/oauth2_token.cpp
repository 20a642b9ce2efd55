#include "signon/oauth2_token.hpp"

#include "bt/catch_all.hpp"
#include "bt/doc_request.hpp"
#include "bt/envelope.hpp"
#include "bt/errors.hpp"
#include "bt/ezjson.hpp"
#include "bt/fields.hpp"
#include "gateway/ajax.hpp"
#include "gateway/grant_store.hpp"
#include "http/form.hpp"
#include "signon/state.hpp"
#include "support/ascii.hpp"
#include "support/cloud_ezjson.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace bx::signon {

namespace {

namespace json = boost::json;
namespace cloud = support::cloud;
using Clock = std::chrono::system_clock;

std::atomic<std::shared_ptr<const TokenClock>> tokenClock;

Clock::time_point Now() {
  std::shared_ptr<const TokenClock> clock = tokenClock.load();
  return clock ? (*clock)() : Clock::now();
}

// The whole second of a time point (rounded down) and the nanoseconds past it.
struct SplitTime {
  std::int64_t second;
  std::int64_t nanos;  // [0, 1e9)
};

SplitTime Split(Clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const auto second = std::chrono::floor<std::chrono::seconds>(since);
  return {second.count(), (since - second).count()};
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// now > claim, compared without making the claim a time point (an extreme claim would overflow it).
bool After(const SplitTime& now, std::int64_t claim) {
  return now.second > claim || (now.second == claim && now.nanos > 0);
}

// |now - iat| <= kIatSkew, exactly: the claim is first placed against the current second with a margin, so
// the exact difference is only taken when it is small.
bool IatWithinSkew(const SplitTime& now, std::int64_t iat) {
  constexpr std::int64_t margin = kIatSkew.count() + 1;
  if (iat < now.second - margin || iat > now.second + margin) return false;
  const std::int64_t diff = (now.second - iat) * kNanosPerSecond + now.nanos;
  const std::int64_t bound = kIatSkew.count() * kNanosPerSecond;
  return diff >= -bound && diff <= bound;
}

// exp - iat <= kMaxAssertionWindow; a difference beyond int64 is beyond the window.
bool WithinWindow(std::int64_t exp, std::int64_t iat) {
  std::int64_t window = 0;
  if (__builtin_sub_overflow(exp, iat, &window)) return exp < iat;
  return window <= kMaxAssertionWindow.count();
}

// Seconds from now until the claim, fractions kept; the claim is at most a few minutes ahead here.
double SecondsUntil(const SplitTime& now, std::int64_t claim) {
  return static_cast<double>(claim - now.second) - static_cast<double>(now.nanos) / kNanosPerSecond;
}

std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The one-key paths of the members read, made once instead of a vector per lookup.
const cloud::Path kAlg{"alg"}, kTyp{"typ"}, kAud{"aud"}, kExp{"exp"}, kIat{"iat"}, kNbf{"nbf"}, kIss{"iss"},
    kSub{"sub"};

// A member that is a non-zero integer, or 0.
std::int64_t NonZeroInt(const cloud::Object& object, const cloud::Path& name) {
  auto read = cloud::GetInt64(object, name);
  return read.err ? 0 : read.value;
}

std::string StringMember(const cloud::Object& object, const cloud::Path& name) {
  auto read = cloud::GetString(object, name);
  return read.err ? std::string() : std::move(read.value);
}

TokenCheck Fail(std::string_view tag, std::string message) { return {TokenCheckFailure{tag, std::move(message)}, 0}; }

template <class Name>
std::string_view FirstValue(const http::Request& req, Name name) {
  auto found = req.header.find(name);
  if (found == req.header.end()) return {};
  return std::string_view(found->value().data(), found->value().size());
}

// RFC 6749 §5.1: no cache may keep an access token, nor an answer about one.
void SetNoStore(http::Response& resp) {
  resp.header.set(bhttp::field::cache_control, "no-store");
  resp.header.set(bhttp::field::pragma, "no-cache");
}

void AnswerTokenError(http::Response& resp, std::string_view tag, std::string_view message,
                      std::string_view detail = {}) {
  SetNoStore(resp);
  resp.PlainText(bhttp::status::bad_request, bt::Map_to_json(bt::Make_err(tag, message, detail)));
}

struct FormRead {
  TokenForm form;
  std::string cause;  // why the form counts as empty, for the log
};

// A form that cannot be read whole counts as holding no values: step 1 then refuses it, with the cause.
asio::awaitable<FormRead> ReadTokenForm(http::Request& req) {
  http::Form form = co_await http::ReadForm(req, http::FormLimits{.body_limit = kTokenFormLimit});
  FormRead read;
  if (form.error == http::FormError::too_large) {
    read.cause = "form body above " + std::to_string(kTokenFormLimit) + " bytes";
    co_return read;
  }
  if (!form.ok()) {
    read.cause = form.error_text;
    co_return read;
  }
  if (form.query.FirstBroken() || form.body.FirstBroken()) {
    read.cause = "broken percent-escape in form";
    co_return read;
  }
  auto value = [&form](std::string_view name) { return std::string(form.Value(name).value_or("")); };
  read.form = {value("grant_type"), value("client_assertion_type"), value("client_assertion")};
  co_return read;
}

asio::awaitable<void> Token(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  SetNoStore(resp);

  FormRead read = co_await ReadTokenForm(req);
  const TokenCheck check =
      CheckTokenRequest(read.form, {FirstValue(req, bhttp::field::host), state.settings.Tls, state.Prefix, Now()});
  if (check.failure) {
    const bool formCause = !read.cause.empty() && check.failure->tag == "yb0dv12mvs";
    co_return AnswerTokenError(resp, check.failure->tag, check.failure->message, formCause ? read.cause : "");
  }
  const std::string& assertion = read.form.client_assertion;

  json::object verify = Oauth_VerifyJWT_request(assertion, state.settings.BtInstanceId);
  gateway::tagIpAddrs(req, verify);
  bt::RequestReply reply = co_await bt::docReqNoQueue(state, std::move(verify));
  if (reply.Has_error) co_return AnswerTokenError(resp, "bkz9biova9", "unable to verify jwt");

  // The reply's "o"/"i" document read in place (an empty one unless both are objects, as with Split_oi, which
  // would copy the whole reply to hand it back).
  const auto document = bt::ezjson::KnownMap(reply.Reply, "o/i");
  auto sessionToken = bt::StrFieldFromDoc(0, "SessionToken", document.value);
  if (!sessionToken.ok() || sessionToken.value.empty())
    co_return AnswerTokenError(resp, "g612nvku1n", "unable to obtain session id");

  // The business tier may have taken longer than the assertion lives: a grant that is dead on arrival
  // would be a failure answered as success, so the clock is read again here and its reading gives expires_in.
  const SplitTime answered = Split(Now());
  if (After(answered, check.exp)) co_return AnswerTokenError(resp, "j0jrkpuaiu", "exp has expired");

  if (!state.jwtSrv) co_return AnswerTokenError(resp, "frbel0to5r", "Grant store is not running");
  gateway::jwtAddReply added = co_await state.jwtSrv->Add(assertion, std::move(sessionToken.value));
  if (added.Error) co_return AnswerTokenError(resp, "frbel0to5r", *added.Error);

  json::object answer;
  answer["access_token"] = std::move(added.GrantId);
  answer["expires_in"] = SecondsUntil(answered, check.exp);
  // RFC 6749 §5.1 requires token_type; standard client libraries refuse an answer without it.
  answer["token_type"] = "Bearer";
  resp.set_status(bhttp::status::ok);
  bt::SendJSON(support::WriteJson(json::value(std::move(answer))), resp);
}

}  // namespace

void SetTokenClock(TokenClock clock) {
  tokenClock.store(clock ? std::make_shared<const TokenClock>(std::move(clock)) : nullptr);
}

TokenCheck CheckTokenRequest(const TokenForm& form, const TokenCheckContext& context) {
  if (form.grant_type != kClientCredentials) return Fail("yb0dv12mvs", "Invalid grant type");
  if (form.client_assertion_type != kJwtBearerAssertionType)
    return Fail("mzdyw9t26o", "Invalid client assertion type");
  const std::string& assertion = form.client_assertion;
  if (assertion.size() > kMaxAssertionBytes) return Fail("rlwd3tozpm", "JWT length exceeds 3000 chars");
  const std::vector<std::string_view> parts = SplitDots(assertion);
  if (parts.size() != 3) return Fail("vsf6macc4m", "Invalid JWT format");

  gateway::Base64UrlDecoded headerBytes = gateway::Base64UrlDecode(parts[0]);
  if (headerBytes.error) return Fail("sxe8gdanwt", *headerBytes.error);
  auto header = cloud::DecodeStr(headerBytes.bytes);
  if (header.err) return Fail("cr501hfjdc", header.err->text);
  // The signature (the third part) is the business tier's to check, under the client's registered key.
  if (StringMember(header.value, kAlg) != "RS384") return Fail("ixu1ywvp8z", "Invalid alg");
  if (StringMember(header.value, kTyp) != "JWT") return Fail("ohvtpuxzd0", "Invalid typ");

  gateway::Base64UrlDecoded payloadBytes = gateway::Base64UrlDecode(parts[1]);
  if (payloadBytes.error) return Fail("x9spdf8r61", *payloadBytes.error);
  auto payload = cloud::DecodeStr(payloadBytes.bytes);
  if (payload.err) return Fail("iiiqm9ikd0", payload.err->text);
  const cloud::Object& claims = payload.value;

  const std::string aud = StringMember(claims, kAud);
  if (aud.empty()) return Fail("f5gx0lspxl", "Invalid aud");
  const std::string lowerAud = support::AsciiLower(aud);
  auto url = boost::urls::parse_uri_reference(lowerAud);
  if (!url) return Fail("d2e19qgt6w", url.error().message());
  if (context.tls && url->scheme() != "https") return Fail("x5i6felc07", "aud mus begin with https");
  if (url->encoded_host_and_port() != support::AsciiLower(context.host))
    return Fail("lh51a1ss6d", "aud host must be " + std::string(context.host));
  if (url->encoded_path() != std::string(context.prefix) + "/aj")
    return Fail("gurqmhsajh", "aud path must be " + std::string(context.prefix) + "/aj");

  const SplitTime now = Split(context.now);
  const std::int64_t exp = NonZeroInt(claims, kExp);
  if (exp == 0) return Fail("rn7y5i0jkg", "Invalid exp");
  if (After(now, exp)) return Fail("j0jrkpuaiu", "exp has expired");
  const std::int64_t iat = NonZeroInt(claims, kIat);
  if (iat == 0) return Fail("j0jrkpuaiu", "Invalid iat");
  if (!IatWithinSkew(now, iat)) return Fail("br06qw35nx", "iat must be within 5 seconds from now.");
  const std::int64_t nbf = NonZeroInt(claims, kNbf);
  if (nbf == 0) return Fail("o1ipkk6d6c", "Invalid nbf");
  if (nbf > now.second) return Fail("jebu5f2zg6", "nbf too early");
  if (iat > nbf) return Fail("ctumfdovws", "nbf is before iat");
  if (!WithinWindow(exp, iat)) return Fail("j8mzsqew22", "Maximum exp time window is 5 mins after 1at");
  if (StringMember(claims, kIss).empty()) return Fail("ahzl2yg99d", "iss is required");
  if (StringMember(claims, kSub).empty()) return Fail("v69wrhrcky", "sub is required");
  return {std::nullopt, exp};
}

json::object Oauth_VerifyJWT_request(std::string_view assertion, std::string_view BtInstanceId) {
  json::object params;
  params["requestedDocumentID"] = "VerifyJWT";
  params["Token"] = assertion;
  params["BTID"] = BtInstanceId;
  json::object list;
  list["T>"] = "jParameterList";
  list["params"] = std::move(params);
  return list;
}

asio::awaitable<void> OAuth2Token(http::Request& req, http::Response& resp) {
  support::DebugLog().Println("IN OAUTH2 TOKEN");
  co_await bt::CatchAll(Token(req, resp), [&resp](std::string_view failure) {
    AnswerTokenError(resp, "q0a2tkn9fx", "Panic in OAuth2Token", failure);
  });
}

}  // namespace bx::signon
