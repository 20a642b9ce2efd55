/*
 * Runs the OpenID Connect sign-on between the browser, the provider and the business tier. A
 * settings push, or a blob another node stored, fills the provider tables and flags in
 * SignonState. OidInitiate then redirects the browser to the provider with a state sealed under
 * mOidcKey, and OpenIdResponse opens that state, exchanges the code, verifies the ID token and
 * posts the result to the business tier before sending the browser on. The nonce and PKCE verifier
 * travel inside the sealed state, so the callback needs no per-login record here. The public
 * handlers wrap inner coroutines in bt::CatchAll, which turns an escaped failure into a tagged
 * error.
 */
#include "signon/openid.hpp"

#include "bt/bt_client.hpp"
#include "bt/bt_interface.hpp"
#include "bt/catch_all.hpp"
#include "bt/doc_request.hpp"
#include "bt/envelope.hpp"
#include "bt/errors.hpp"
#include "bt/redact.hpp"
#include "http/form.hpp"
#include "http/router.hpp"
#include "signon/id_token.hpp"
#include "signon/oidc_provider.hpp"
#include "signon/oidc_state.hpp"
#include "signon/setup_request.hpp"
#include "signon/shared_settings.hpp"
#include "signon/state.hpp"
#include "signon/state_protection.hpp"
#include "support/base32.hpp"
#include "support/base64.hpp"
#include "support/cloud_ezjson.hpp"
#include "support/errs.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace bx::signon {

namespace {

namespace json = boost::json;
namespace cloud = support::cloud;
using support::DebugLog;
using bt::AnswerError;

constexpr std::string_view kBadBaseUrl = "BaseUrl is not an absolute URL of the prefix";
constexpr std::string_view kNoProvider = "No OpenID Connect provider for key ";
// Stands as the expiry of a token whose expires_in is zero or negative.
constexpr std::string_view kNoExpiry = "0001-01-01T00:00:00Z";
// The expiry instant is computed in nanoseconds; a longer expires_in (none is real) is dated this far ahead.
constexpr std::int64_t kMaxExpirySeconds = 100LL * 366 * 24 * 3600;

// A missing parameter and an empty one read the same, so callers need just one test for empty.
std::string Param(const http::FormValues& query, std::string_view name) {
  return std::string(query.First(name).value_or(""));
}

// A field that cannot be read as a string becomes empty, so the required-field checks below catch
// it together with a field that was sent empty.
std::string Text(const cloud::Object& object, const char* name) {
  auto read = cloud::GetString(object, {name});
  return read.err ? std::string() : std::move(read.value);
}

void AnswerEmpty(http::Response& resp) {
  resp.set_status(http::bhttp::status::ok);
  resp.body.clear();
}

// Only shows that a secret is there: the secret itself never reaches a log.
std::string_view SecretShown(const std::string& secret) { return secret.empty() ? "(none)" : "(present)"; }

// Steps 3 to 11, for a push and for settings another node took: true when the blob was accepted. path stands
// where the push's request path would.
asio::awaitable<bool> InstallOpenIdSettings(const SignonState& state, std::string info, std::string path,
                                            const SettingsRefusal& refuse) {
  // Reports through the caller's refuse and yields false, so one co_return both reports and ends
  // the install. It holds refuse by reference, as the coroutine itself does: the caller must keep
  // the callback alive until the install has been awaited to its end.
  auto Refused = [&refuse](std::string_view tag, std::string_view cause, std::string_view detail) {
    refuse(tag, cause, detail);
    return false;
  };
  Opened<cloud::Object> opened = UnpackageStateMap(state, info);
  if (opened.error) co_return Refused("kfhwe4u8ry", "Unable to decode info", *opened.error);
  const cloud::Object& settings = opened.value;

  const std::string sentId = Text(settings, "BtInstanceId");
  const std::string& configuredId = state.settings.BtInstanceId;
  // The instance ID and then RecordPk are checked before any flag or table changes, so a push
  // meant for another installation leaves the current settings as they were.
  if (sentId != configuredId)
    co_return Refused("otfqstlml2",
                      "An unknown business tier attempted to configure OpenID Connect Settings or "
                      "the business tier ID is configured incorrectly. ID from business tier was: " +
                          sentId + ", ID configured on http server: " + configuredId,
                      path);
  DebugLog().Println("Sent BT ID " + sentId);

  if (Text(settings, "RecordPk") != state.encryptKey)
    co_return Refused("nkvpqhsu2g", "RecordPk does not match encryption key", path);

  auto useOpenId = cloud::GetBool(settings, {"UseOpenId"});
  // A missing or unreadable UseOpenId counts as false. The flag is set before the providers are
  // read, so a refusal further down does not put the former value back.
  state.useOpenId.store(!useOpenId.err && useOpenId.value, std::memory_order_release);
  // Turning OpenID off is an accepted push: it ends here with true and leaves the tables and
  // oidSetupComplete untouched.
  if (!state.useOpenId.load(std::memory_order_acquire)) co_return true;

  auto providerInfo = cloud::GetMap(settings, {"ProviderInfo"});
  if (providerInfo.err)
    co_return Refused("i254uzadmg", "Unable to get provider info:", providerInfo.err->text);

  // Each provider is stored before the next one is looked at. When the third of three is refused,
  // the first two stay stored and oidSetupComplete keeps the value it had.
  for (const auto& [key, value] : *providerInfo.value) {
    auto single = cloud::GetMap(*providerInfo.value, {key});
    if (single.err)
      co_return Refused("bmfnri6aak", "Unable to unmarshal single provider info:", single.err->text);
    const cloud::Object& provider = *single.value;
    const std::string ProviderUrl = Text(provider, "ProviderUrl");
    const std::string ClientId = Text(provider, "ClientId");
    const std::string ClientSecret = Text(provider, "ClientSecret");
    DebugLog().Println("provider key:", key, "ProviderUrl:", ProviderUrl, "ClientId:", ClientId,
                       "ClientSecret:", SecretShown(ClientSecret));
    if (ProviderUrl.empty()) co_return Refused("dkne43h2ao", "ProviderUrl is required.", path);
    if (ClientId.empty()) co_return Refused("o6i9eiajzn", "ClientId is required.", path);
    if (ClientSecret.empty()) co_return Refused("iar2vpo66o", "ClientSecret is required.", path);

    // Discovery is a network call, so it is awaited before StoreProvider takes the table lock;
    // that lock must not be held across a co_await.
    Discovered discovered = co_await Discover(state.OidcClient, ProviderUrl);
    if (!discovered.provider)
      co_return Refused("s6b6ll4mv8", "OpenID Connect discovery failed for " + ProviderUrl, discovered.error);
    std::shared_ptr<const Provider> found = std::move(discovered.provider);
    DebugLog().Println("authorization endpoint:", found->authorization_endpoint,
                       "token endpoint:", found->token_endpoint);

    ProviderEntry entry;
    entry.provider = found;
    entry.oidcConfig = std::make_shared<const OidcConfig>(OidcConfig{ClientId});
    // The verifier holds the same Provider object as the entry, and so the same ProviderKeys: one
    // fetched key set serves both. The issuer a token is judged against comes from discovery, the
    // client ID from the push.
    entry.verifier = std::make_shared<const IDTokenVerifier>(
        IDTokenVerifier{found, IdTokenSettings{found->issuer, ClientId, found->algs}});
    // Built as a mutable object and handed over as a pointer to const. Its auth_method starts at
    // -1, so a new push also forgets which client authentication worked last.
    auto oauth2 = std::make_shared<OAuth2Config>();
    oauth2->ClientID = ClientId;
    oauth2->ClientSecret = ClientSecret;
    oauth2->AuthURL = found->authorization_endpoint;
    oauth2->DeviceAuthURL = found->device_authorization_endpoint;
    oauth2->TokenURL = found->token_endpoint;
    oauth2->Scopes = {"openid", "profile", "email"};
    entry.oauth2Config = std::move(oauth2);
    // Replaces the key's four entries together. A callback already running keeps the entries it
    // looked up, through its own shared pointers.
    StoreProvider(state, key, std::move(entry));
    DebugLog().Println("stored provider", key, "in providers, oidcConfigs, idTokenVerifiers and oauth2Configs");
  }

  // Set after the loop, so a handler that reads true with acquire finds the providers of this push
  // already stored.
  state.oidSetupComplete.store(true, std::memory_order_release);
  DebugLog().Println("Finished SetOpenIdServerInfo.");
  co_return true;
}

// Installs the settings here first and shares them afterwards, so a blob this node refuses does
// not reach the other servers.
asio::awaitable<void> ServerInfo(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  DebugLog().Println("IN OIDC SERVERINFO");
  const http::FormValues query = http::QueryValues(req);
  std::string info = Param(query, "info");
  if (info.empty()) co_return AnswerError(resp, "kk6541lmga", "Missing info query var:", req.path);
  const SettingsRefusal refuse = [&resp](std::string_view tag, std::string_view cause, std::string_view detail) {
    AnswerError(resp, tag, cause, detail);
  };
  // info is passed as a copy because the same text is moved into Share below.
  if (!co_await InstallOpenIdSettings(state, info, req.path, refuse)) co_return;
  // Without a settingsShare the push ends with the local install. When sharing fails, the business
  // tier gets an error although this node already uses the new settings.
  if (state.settingsShare) {
    std::optional<std::string> unshared = co_await state.settingsShare->Share(SettingsKind::openid, std::move(info));
    if (unshared)
      co_return AnswerError(resp, "o7shq2ndx5", "Unable to share the provider settings with the other servers:",
                            *unshared);
  }
  AnswerEmpty(resp);
}

// Settings another node took, from the store: refusals are log lines, as no one waits for an answer.
asio::awaitable<void> InstallFromStore(const SignonState& state, std::string blob) {
  const SettingsRefusal refuse = [](std::string_view tag, std::string_view cause, std::string_view detail) {
    bt::Make_err(tag, cause, detail);
  };
  // The path stands in for a request path in the refusal texts. This route does not call Share, so
  // a blob taken from the store is not shared again.
  co_await InstallOpenIdSettings(state, std::move(blob), state.Prefix + "/oidinfo", refuse);
}

// Opens the state before anything is sent to the provider, since the provider key, the base URL,
// the nonce and the verifier all come out of it. A failure up to the business tier's answer is
// reported with its own tag, and the redirect happens once the tier has confirmed the claims.
asio::awaitable<void> Response(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  if (!state.useOpenId.load(std::memory_order_acquire))
    co_return AnswerError(resp, "ul0dum2lk2", "useOpenId is set to false", req.path);
  DebugLog().Println("IN OPENID RESPONSE");
  const http::FormValues query = http::QueryValues(req);
  const std::string stateParam = Param(query, "state");
  const std::string providerError = Param(query, "error");

  // Undoes OidInitiate's steps in reverse order: Base64, decryption with mOidcKey, the login
  // header, then the browser's blob that the header was put in front of.
  support::Base64Decoded sealed = support::Base64Decode(stateParam, support::kBase64SignOn);
  if (sealed.error) co_return AnswerError(resp, "ul0gfsd2lk2", *sealed.error, req.path);
  Opened<std::string> plaintext = Decrypt(sealed.bytes, state.mOidcKey);
  if (plaintext.error) co_return AnswerError(resp, "c7ygrmg1ydq", *plaintext.error, req.path);
  // This one instant judges the age of the state and later dates the token's expiry; the ID token
  // check below is not given it and uses its own default.
  const auto now = std::chrono::system_clock::now();
  OpenedOidcState login = OpenOidcStatePlaintext(plaintext.value, now);
  if (!login.error.empty()) co_return AnswerError(resp, "fizttyfl4o", login.error, req.path);
  Opened<ProvPkAndBaseUrl> blob = GetProvPkAndBaseUrl(state, login.blob);
  if (blob.error) co_return AnswerError(resp, "qmf0sb1qyj", *blob.error, req.path);
  // The token request must repeat the redirect URI of the authorization request, so it is built
  // from the same BaseUrl by the same call as in OidInitiate. Both URLs are checked here, before
  // the one-time code is spent.
  const std::optional<std::string> redirectUri = JoinBaseUrl(blob.value.BaseUrl, "oidrsp");
  const std::optional<std::string> finalUrl = JoinBaseUrl(blob.value.BaseUrl, "rs/index.htm");
  if (!redirectUri || !finalUrl) co_return AnswerError(resp, "gitn15fdu2", kBadBaseUrl, req.path);

  std::optional<LoginClaims> claims;
  // An error reported by the provider skips the exchange but does not end the login: it goes to
  // the business tier as the result, without claims.
  std::string resultError = providerError;
  if (providerError.empty()) {
    // The entry's shared pointers keep this provider alive across the awaits below, even if a push
    // replaces it meanwhile.
    ProviderEntry entry = LookupProvider(state, blob.value.PrvPk);
    if (!entry) co_return AnswerError(resp, "elur8tkdl3", std::string(kNoProvider) + blob.value.PrvPk, req.path);
    const OAuth2Config& oauth2 = *entry.oauth2Config;
    DebugLog().Println("provider endpoint:", oauth2.AuthURL, oauth2.DeviceAuthURL, oauth2.TokenURL);
    // RFC 9207: a callback that names another issuer was meant for another provider.
    if (auto iss = query.First("iss"); iss && *iss != entry.provider->issuer)
      co_return AnswerError(resp, "xrplauh5qg", "The callback's iss is not the provider's issuer", req.path);

    // Sends the verifier whose challenge went out with the authorization request, so the provider
    // can tie the code to this login.
    Exchanged exchanged = co_await ExchangeCode(state.OidcClient, oauth2, *entry.provider, Param(query, "code"),
                                                *redirectUri, login.login.verifier);
    if (!exchanged.error.empty())
      co_return AnswerError(resp, "a0344ekilf", "Failed to exchange token: " + exchanged.error, "");
    if (!exchanged.token.id_token_is_text)
      co_return AnswerError(resp, "i8170cmvib", "No id_token field in oauth2 token.", "");
    // The nonce ties the ID token to the state this login started with: a token issued for another
    // login carries a different one.
    IdTokenResult verified = co_await VerifyWithProvider(state.OidcClient, *entry.verifier,
                                                         exchanged.token.id_token, login.login.nonce);
    if (!verified.error.empty())
      co_return AnswerError(resp, "nezey8cenr", "Failed to verify ID Token: " + verified.error, "");

    // Unlike the exchange and the ID token check, a failed user-info read does not end the login.
    // The claims are still posted, with UserInfo null and the reason in the error field.
    UserInfoRead userInfo =
        co_await FetchUserInfo(state.OidcClient, *entry.provider, exchanged.token.access_token);
    if (userInfo.info) {
      // OpenID Connect Core 5.3.2: user information about another user is not this login's.
      if (!verified.sub || *verified.sub != userInfo.info->sub) {
        // Dropping the info sends this case through the check below, which gives "Failed to get
        // userinfo: sub does not match the ID token".
        userInfo.info.reset();
        userInfo.error = "sub does not match the ID token";
      }
    }
    if (!userInfo.info) resultError = "Failed to get userinfo: " + userInfo.error;
    // FetchUserInfo was the last use of the access token, so it is masked before the token is
    // written into the result for the business tier. Moving this line up would break the user-info
    // request.
    exchanged.token.access_token = std::string(bt::kRedacted);
    claims = LoginClaims{std::move(exchanged.token), std::move(verified.payload), std::move(userInfo.info)};
  }

  // The blob goes back as the browser first sent it, without the login header, which lets the
  // business tier match the result to its own state.
  LoginResultText result = WriteLoginResult(claims, resultError, login.blob, now);
  if (!result.error.empty()) {
    // WriteClaims puts "claims: " in front of a replay error, and that prefix picks the tag here;
    // the two texts must change together.
    const bool claimsFailed = result.error.rfind("claims: ", 0) == 0;
    co_return AnswerError(resp, claimsFailed ? "ybk18loquf" : "jyageyy4qe", result.error, "");
  }

  // The whole result text travels Base32-encoded in the RecordPK parameter.
  json::object params{{"sessionToken", ""},
                      {"requestedDocumentID", bt::kDocOidLoginResult},
                      {"RecordPK", support::Base32Encode(result.text)}};
  auto envelope = bt::Combine_oi(json::object{}, json::object{{"T>", "jParameterList"}, {"params", std::move(params)}});
  DebugLog().Println("Sending login request");
  // A missing envelope and one that gives no text both end up as an empty string, so one test
  // covers the two failures.
  std::string envelopeText = envelope ? support::WriteJson(*envelope) : std::string();
  if (envelopeText.empty()) co_return AnswerError(resp, "wm61k3pc7h", "Can't marshal buff", "the envelope");

  DebugLog().Println("Posting to bt");
  http::ClientReply reply = co_await bt::PostDocument(state, std::move(envelopeText));
  if (reply.ec) {
    // A cut or oversized answer is a decoding failure, as for any other document.
    if (reply.answer_cut || reply.body_too_large) co_return AnswerError(resp, "jwhehrhi", reply.error_text, "");
    co_return AnswerError(resp, "irtr848rj", reply.error_text, "");
  }
  bt::DecodedObject decoded = bt::DecodeObject(reply.body);
  if (!decoded.object) co_return AnswerError(resp, "jwhehrhi", decoded.error, "");
  // The guard spares the work of redacting and formatting the answer when debug logging is off.
  if (DebugLog().enabled())
    DebugLog().Println("Response:", bt::RedactedJson(*decoded.object, support::JsonStyle{.indent = true}));

  bt::OiParts parts = bt::Split_oi(*decoded.object);
  if (!parts.o || !parts.i) co_return AnswerError(resp, "fxx7wv246c", "o/i JSON format is required", "");
  if (DebugLog().enabled()) DebugLog().Println(bt::RedactedJson(*parts.i));

  // The inner object is written out and decoded again because cloud::GetBool reads the cloud form,
  // not the one Split_oi returned.
  auto inner = cloud::DecodeStr(support::WriteJson(*parts.i));
  // Starts with the decoding error, if there was one, so the check below handles an undecodable
  // object and an unreadable flag alike.
  cloud::Result<bool> received{false, inner.err};
  if (!inner.err)
    received = cloud::GetBool(inner.value, {std::string(bt::kCustomObject), std::string(bt::kClaimsReceived)});
  if (received.err) {
    DebugLog().Println("error:", received.err->text);
    co_return AnswerError(resp, "kjasuk", received.err->text, "");
  }
  if (!received.value) {
    DebugLog().Println("error: claims not received by business tier");
    co_return AnswerError(resp, "gwsa0l976t", "claims not received by business tier", "");
  }
  // JoinBaseUrl refuses a base URL that has a query, so "?" can start one here.
  const std::string target = *finalUrl + "?claimsRecvd=true";
  DebugLog().Println("claims recieved: true");
  DebugLog().Println("Final Opend ID redirect.");
  DebugLog().Println("Redirecting:", target);
  resp.Redirect(http::bhttp::status::found, target);
}

// Passes the sid parameter to the business tier as RecordPK. The browser gets an empty 200
// whatever the tier replied; the reply itself is just logged.
asio::awaitable<void> Logout(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  const http::FormValues query = http::QueryValues(req);
  json::object params{{"requestedDocumentID", bt::kDocOidcLogout}, {"RecordPK", Param(query, "sid")}};
  json::object envelope{
      {"o", json::object{{"page_id", bt::kPageOidcLogout},
                         {"i", json::object{{"T>", "jParameterList"}, {"params", std::move(params)}}}}}};
  bt::doc_request_no_queue request(state, std::move(envelope));
  std::string peek = co_await request.Peek();
  // The full reply is awaited only when the peek gives an empty object; other text is logged and
  // the reply is left unread.
  if (peek != "{}") {
    DebugLog().Println("Oidc_logout_handler: peekStr has weird value:", peek);
  } else {
    bt::RequestReply reply = co_await request.Reply();
    DebugLog().Println("Oidc_logout_handler: got reply");
    if (DebugLog().enabled())
      DebugLog().Println("Oidc_logout_handler: got logout reply:", bt::RedactedJson(reply.Reply));
  }
  // A cached logout answer could satisfy a later logout call without the request reaching this
  // server.
  resp.header.set(http::bhttp::field::cache_control, "no-cache, no-store");
  resp.header.set(http::bhttp::field::pragma, "no-cache");
  AnswerEmpty(resp);
}

// Writes the login's claims; the ID token's claims are replayed from their text as issued.
std::string WriteClaims(support::JsonWriter& out, const LoginClaims& claims,
                        std::chrono::system_clock::time_point now) {
  out.BeginObject();
  out.Key("OAuth2Token");
  out.BeginObject();
  out.Key("access_token");
  out.String(claims.token.access_token);
  // Empty token_type and refresh_token are left out, whereas access_token is written even when
  // empty.
  if (!claims.token.token_type.empty()) {
    out.Key("token_type");
    out.String(claims.token.token_type);
  }
  if (!claims.token.refresh_token.empty()) {
    out.Key("refresh_token");
    out.String(claims.token.refresh_token);
  }
  out.Key("expiry");
  // The cap is 3,162,240,000 seconds, about 3.2e18 nanoseconds. Added to a present time of about
  // 1.8e18 it stays below the signed 64-bit limit of about 9.2e18.
  const std::int64_t expires_in = std::min(claims.token.expires_in, kMaxExpirySeconds);
  out.String(expires_in > 0 ? support::Rfc3339Local(now + std::chrono::seconds(expires_in)) : std::string(kNoExpiry));
  // Writes the provider's own number, not the capped one. A negative value therefore appears here
  // while expiry shows kNoExpiry.
  if (claims.token.expires_in != 0) {
    out.Key("expires_in");
    out.Int64(claims.token.expires_in);
  }
  out.EndObject();
  out.Key("IDTokenClaims");
  // An error leaves the writer in the middle of an object; WriteLoginResult then drops the
  // unfinished text.
  if (std::string error = ReplayJson(claims.id_token_payload, out); !error.empty()) return "claims: " + error;
  // The key is written even without user information, with null as its value.
  out.Key("UserInfo");
  if (claims.user_info) {
    out.BeginObject();
    out.Key("sub");
    out.String(claims.user_info->sub);
    out.Key("profile");
    out.String(claims.user_info->profile);
    out.Key("email");
    out.String(claims.user_info->email);
    out.Key("email_verified");
    out.Bool(claims.user_info->email_verified);
    out.EndObject();
  } else {
    out.Null();
  }
  out.EndObject();
  return {};
}

}  // namespace

// Appends relative to the base URL's path, for the redirect URI and for the final page. A base
// path of "/app" with "oidrsp" gives "/app/oidrsp"; "/app/" gives "/app//oidrsp" before
// http::CleanPath sees it.
std::optional<std::string> JoinBaseUrl(std::string_view BaseUrl, std::string_view relative) {
  auto parsed = boost::urls::parse_absolute_uri(BaseUrl);
  // A query or fragment would stay behind the new path, so a base URL with either is refused.
  if (!parsed || !IsHttpUrl(BaseUrl) || parsed->has_query() || parsed->has_fragment()) return std::nullopt;
  boost::urls::url url(*parsed);
  // Works on the encoded path, so existing percent escapes are carried over instead of being
  // encoded a second time.
  std::string path = std::string(url.encoded_path()) + "/" + std::string(relative);
  url.set_encoded_path(http::CleanPath(path));
  return std::string(url.buffer());
}

// Leaves out the claims key when there are no claims, as after an error from the provider. On
// failure the text is empty and just the error is set.
LoginResultText WriteLoginResult(const std::optional<LoginClaims>& claims, std::string_view error,
                                 std::string_view state, std::chrono::system_clock::time_point now) {
  support::JsonWriter out(support::JsonStyle{.indent = true, .indent_text = "    ", .sort_keys = false});
  out.BeginObject();
  if (claims) {
    out.Key("claims");
    if (std::string failed = WriteClaims(out, *claims, now); !failed.empty()) return {{}, failed};
  }
  out.Key("error");
  out.String(error);
  out.Key("state");
  out.String(state);
  out.EndObject();
  return {out.take(), {}};
}

// Awaiting ServerInfo inside this frame keeps req, resp and the failure callback alive until it
// has ended.
asio::awaitable<void> SetOpenIdServerInfo(http::Request& req, http::Response& resp) {
  co_await bt::CatchAll(ServerInfo(req, resp), [&resp](std::string_view failure) {
    AnswerError(resp, "vqrsptdrqp", "Panic in SetOpenIdServerInfo", failure);
  });
}

// Failures end as log entries because this path has no response to write to. state is held by
// reference and must outlive the coroutine.
asio::awaitable<void> SetOpenIdServerInfoFromStore(const SignonState& state, std::string blob) {
  co_await bt::CatchAll(InstallFromStore(state, std::move(blob)), [](std::string_view failure) {
    bt::Make_err("vqrsptdrqp", "Panic in SetOpenIdServerInfo", failure);
  });
}

asio::awaitable<void> OidInitiate(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  DebugLog().Println("IN OPENID REQUEST");
  DebugLog().Println("useOpenId:", state.useOpenId.load() ? "true" : "false");
  if (state.settings.BtInstanceId.empty())
    co_return AnswerError(resp, "st4220fxmc", "The business tier id is not set", req.path);
  // Waits only when the setup has not finished yet, as for a browser that arrives before the
  // business tier's first push.
  if (!state.oidSetupComplete.load(std::memory_order_acquire) &&
      !co_await WaitForSetup(state, state.oidSetupComplete))
    co_return AnswerError(resp, "nbe1uf37fy", "Failed to configure OpenID Connect setup.", req.path);
  // Read after the wait, because the push that was waited for may itself have changed the flag.
  if (!state.useOpenId.load(std::memory_order_acquire))
    co_return AnswerError(resp, "q786bdc60w", "useOpenId is set to false", req.path);
  const http::FormValues query = http::QueryValues(req);
  const std::string blob = Param(query, "state");
  if (blob.empty()) co_return AnswerError(resp, "kk6541lmga", "Missing state query var:", req.path);
  // The blob is opened here for its provider key and base URL; it is the unopened blob that goes
  // into the sealed state.
  Opened<ProvPkAndBaseUrl> opened = GetProvPkAndBaseUrl(state, blob);
  if (opened.error) co_return AnswerError(resp, "xgdr4g1ydq", *opened.error, req.path);
  const std::optional<std::string> redirectUri = JoinBaseUrl(opened.value.BaseUrl, "oidrsp");
  if (!redirectUri) co_return AnswerError(resp, "uc3upzt5ih", kBadBaseUrl, req.path);
  ProviderEntry entry = LookupProvider(state, opened.value.PrvPk);
  if (!entry) co_return AnswerError(resp, "hfl6cbu0f3", std::string(kNoProvider) + opened.value.PrvPk, req.path);

  OidcLogin login = NewOidcLogin();
  // NewOidcLogin empties both fields when either draw fails, so testing the nonce covers the
  // verifier too.
  if (login.nonce.empty()) co_return AnswerError(resp, "c7ygrmg1ydq", "the random source failed", req.path);
  // The sealed text holds the verifier, while the redirect URL shows the provider just its
  // challenge. Response must decrypt with the same mOidcKey, so a key changed in between makes
  // running logins fail.
  Opened<std::string> sealed =
      Encrypt(MakeOidcStatePlaintext(login, blob, std::chrono::system_clock::now()), state.mOidcKey);
  if (sealed.error) co_return AnswerError(resp, "c7ygrmg1ydq", *sealed.error, req.path);
  const std::string protectedState = support::Base64Encode(sealed.value, support::kBase64RawUrl);
  const std::string url =
      AuthCodeURL(*entry.oauth2Config, *redirectUri, protectedState, CodeChallenge(login.verifier), login.nonce);
  DebugLog().Println("Sending initial Open ID redirect", url);
  resp.Redirect(http::bhttp::status::found, url);
}

asio::awaitable<void> OpenIdResponse(http::Request& req, http::Response& resp) {
  co_await bt::CatchAll(Response(req, resp), [&resp](std::string_view failure) {
    AnswerError(resp, "idbdu2daz9", "Panic in OpenIdResponse", failure);
  });
}

asio::awaitable<void> Oidc_logout_handler(http::Request& req, http::Response& resp) {
  // The destructor writes the exit line when the coroutine's scope ends, after Logout has finished
  // or failed, whichever way it went.
  struct ExitLine {
    ~ExitLine() { DebugLog().Println("exit Oidc_logout_handler"); }
  } exitLine;
  co_await bt::CatchAll(Logout(req, resp), [&resp](std::string_view failure) {
    AnswerError(resp, "sd95vlcfju", failure, "");
  });
}

}  // namespace bx::signon
