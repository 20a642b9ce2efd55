/*
 * Turns a login's parameters into form-encoded requests and the provider's replies into plain
 * structs. AuthCodeURL and PostToken both build their pairs through AddPair, so the query and the
 * body share one escaping. ExchangeCode posts the code, may post it once more with the other way
 * of sending the client secret, and keeps the way that worked in config.auth_method for later
 * logins. FetchUserInfo spends an access token and, for a signed answer, checks it with the keys
 * that ProviderKeySet hands out. Foreseen failures come back as text in the result's error, to be
 * looked at before the rest.
 */
#include "signon/oauth2_client.hpp"

#include "support/ascii.hpp"
#include "support/base64.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace bx::signon {

namespace {

namespace json = boost::json;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: C3 A9 gives "%C3%A9". A
// literal plus sign becomes "%2B" in both modes, so it cannot be mistaken for a blank.
std::string Escape(std::string_view text, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high half of the byte gives the first digit, the low half the second: "/" is 0x2F, so
      // "2" then "F". c is unsigned, which keeps the index within 0 to 15 for bytes above 0x7F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The separator is written only when form already holds something, so a caller starts from an
// empty string and adds pairs in the wanted order. A "&" inside a value cannot start a new pair:
// "state" with "a&b" adds "state=a%26b".
void AddPair(std::string& form, std::string_view name, std::string_view value) {
  if (!form.empty()) form.push_back('&');
  form.append(FormEscape(name)).push_back('=');
  form.append(FormEscape(value));
}

// A missing member and one of another type both give empty text, so callers test for empty and
// cannot tell the two apart.
std::string Member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// expires_in as an integer: a number or a numeric string; anything else 0.
std::int64_t ExpiresIn(const json::object& object) {
  const json::value* value = object.if_contains("expires_in");
  if (!value) return 0;
  if (value->is_int64()) return value->get_int64();
  // The parser yields uint64 only for integers too large for int64; the clamp keeps the cast from
  // turning them negative.
  if (value->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get_uint64(), INT64_MAX));
  if (value->is_double()) {
    double seconds = value->get_double();
    // The bounds keep the cast defined, and NaN fails them too. Fractions are cut off: 3599.9
    // gives 3599, 0.5 gives 0.
    return seconds >= 1 && seconds < 9e18 ? static_cast<std::int64_t>(seconds) : 0;
  }
  if (value->is_string()) {
    std::string_view text = value->get_string();
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars stops at the first byte that does not fit, hence the test of end: "3600" gives
    // 3600, but "3600s" and "" give 0.
    return ec == std::errc() && end == text.data() + text.size() ? seconds : 0;
  }
  return 0;
}

// Decides whether ExchangeCode tries the other way of sending the secret. A 400 with
// "invalid_grant" is false: there the code was refused, not the client's credentials.
bool AuthFailure(const http::ClientReply& reply) {
  if (reply.ec) return false;
  if (reply.status == 401) return true;
  if (reply.status != 400) return false;
  boost::system::error_code ec;
  json::value body = json::parse(reply.body, ec);
  return !ec && body.is_object() && Member(body.get_object(), "error") == "invalid_client";
}

// The failure's text: transport, status with error and error_description, never the body itself.
std::string TokenFailure(const http::ClientReply& reply) {
  if (reply.body_too_large) return "the token answer is too large";
  if (reply.ec) return reply.error_text.empty() ? reply.ec.message() : reply.error_text;
  if (reply.status == 200) return {};
  std::string text = "oauth2: status " + std::to_string(reply.status);
  boost::system::error_code ec;
  json::value body = json::parse(reply.body, ec);
  // A 400 with error "invalid_grant" and description "Code expired" gives "oauth2: status 400
  // error invalid_grant: Code expired"; a body that is not a JSON object leaves the status alone.
  if (!ec && body.is_object()) {
    std::string error = Member(body.get_object(), "error");
    std::string description = Member(body.get_object(), "error_description");
    if (!error.empty()) text += " error " + error;
    if (!description.empty()) text += ": " + description;
  }
  return text;
}

// The references stay valid because ExchangeCode awaits the call at once and holds the strings in
// its own frame. Nothing is moved out of them, so the same arguments serve a second post.
asio::awaitable<http::ClientReply> PostToken(std::shared_ptr<http::Client> client, const OAuth2Config& config,
                                             ClientAuth auth, const std::string& code,
                                             const std::string& redirect_uri, const std::string& verifier) {
  std::string form;
  if (auth == ClientAuth::post) {
    AddPair(form, "client_id", config.ClientID);
    AddPair(form, "client_secret", config.ClientSecret);
  }
  AddPair(form, "code", code);
  // The provider hashes the verifier and compares it with the code_challenge of AuthCodeURL, so
  // both must belong to the same login; redirect_uri must likewise match the one sent there.
  AddPair(form, "code_verifier", verifier);
  AddPair(form, "grant_type", "authorization_code");
  AddPair(form, "redirect_uri", redirect_uri);
  http::bhttp::fields headers;
  headers.set(http::bhttp::field::content_type, "application/x-www-form-urlencoded");
  headers.set(http::bhttp::field::accept, "application/json");
  // Each half is escaped before the join, so the only bare colon is the separator: id "a:b" and
  // secret "c d" give "a%3Ab:c%20d" before Base64.
  if (auth == ClientAuth::basic)
    headers.set(http::bhttp::field::authorization,
                "Basic " + support::Base64Encode(CredentialEscape(config.ClientID) + ":" +
                                                 CredentialEscape(config.ClientSecret)));
  co_return co_await client->Send(http::bhttp::verb::post, config.TokenURL, std::move(headers), std::move(form));
}

// The view points into the reply's headers, so the reply must outlive it. "application/json ;
// charset=utf-8" gives "application/json"; letter case is left for the caller to fold.
std::string_view MediaType(const http::ClientReply& reply) {
  auto found = reply.headers.find(http::bhttp::field::content_type);
  if (found == reply.headers.end()) return {};
  std::string_view type(found->value().data(), found->value().size());
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

UserInfo ReadUserInfo(const json::object& object) {
  UserInfo info;
  info.sub = Member(object, "sub");
  info.profile = Member(object, "profile");
  info.email = Member(object, "email");
  // The flag may come as a boolean or as text; anything but true or exactly "true" leaves it
  // false.
  if (const json::value* verified = object.if_contains("email_verified")) {
    if (verified->is_bool()) info.email_verified = verified->get_bool();
    else if (verified->is_string()) info.email_verified = verified->get_string() == "true";
  }
  return info;
}

}  // namespace

std::string FormEscape(std::string_view text) { return Escape(text, true); }
std::string CredentialEscape(std::string_view text) { return Escape(text, false); }

// The provider copies the nonce into the id token and returns state on the redirect, so the caller
// has to keep both, with the verifier, until the login comes back.
std::string AuthCodeURL(const OAuth2Config& config, std::string_view redirect_uri, std::string_view state,
                        std::string_view code_challenge, std::string_view nonce) {
  std::string query;
  AddPair(query, "client_id", config.ClientID);
  AddPair(query, "code_challenge", code_challenge);
  AddPair(query, "code_challenge_method", "S256");
  AddPair(query, "nonce", nonce);
  AddPair(query, "redirect_uri", redirect_uri);
  AddPair(query, "response_type", "code");
  AddPair(query, "scope", "openid profile email");
  AddPair(query, "state", state);
  std::string url = config.AuthURL;
  // An AuthURL that already has a query is extended: "/auth?t=1" goes on with "&client_id=",
  // "/auth" with "?client_id=".
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  return url + query;
}

// config and provider are used after suspensions, so the caller must keep them alive until the
// coroutine ends.
asio::awaitable<Exchanged> ExchangeCode(std::shared_ptr<http::Client> client, const OAuth2Config& config,
                                        const Provider& provider, std::string code, std::string redirect_uri,
                                        std::string verifier) {
  Exchanged out;
  if (!client) {
    out.error = "the provider client is not built";
    co_return out;
  }
  // While the stored number is negative, the provider's advertised preference decides; otherwise
  // it is the ClientAuth saved below.
  const int remembered = config.auth_method->load();
  ClientAuth first = remembered >= 0 ? static_cast<ClientAuth>(remembered)
                                     : (provider.post_first ? ClientAuth::post : ClientAuth::basic);
  ClientAuth used = first;
  http::ClientReply reply = co_await PostToken(client, config, first, code, redirect_uri, verifier);
  // One retry at most. The second reply replaces the first, so if both fail, the error speaks of
  // the second attempt.
  if (AuthFailure(reply)) {
    used = first == ClientAuth::basic ? ClientAuth::post : ClientAuth::basic;
    reply = co_await PostToken(client, config, used, code, redirect_uri, verifier);
  }
  if (std::string failure = TokenFailure(reply); !failure.empty()) {
    out.error = failure;
    co_return out;
  }
  // Reached only after a 200, so a refused way is not remembered. A stale choice costs one extra
  // post: the retry finds the other way and it is saved here.
  config.auth_method->store(static_cast<int>(used));
  boost::system::error_code ec;
  json::value body = json::parse(reply.body, ec);
  if (ec || !body.is_object()) {
    out.error = "oauth2: the token answer is not a JSON object";
    co_return out;
  }
  const json::object& object = body.get_object();
  TokenResponse& token = out.token;
  token.access_token = Member(object, "access_token");
  if (token.access_token.empty()) {
    out.error = "oauth2: server response missing access_token";
    co_return out;
  }
  token.token_type = Member(object, "token_type");
  token.refresh_token = Member(object, "refresh_token");
  token.expires_in = ExpiresIn(object);
  // The flag tells an id_token that is empty text from one that is missing or not text; the string
  // alone is empty in both cases.
  if (const json::value* id_token = object.if_contains("id_token"); id_token && id_token->is_string()) {
    token.id_token_is_text = true;
    token.id_token = std::string(id_token->get_string());
  }
  co_return out;
}

asio::awaitable<UserInfoRead> FetchUserInfo(std::shared_ptr<http::Client> client, const Provider& provider,
                                            std::string access_token) {
  UserInfoRead read;
  if (provider.userinfo_endpoint.empty()) {
    read.error = "the provider has no user-info endpoint";
    co_return read;
  }
  if (!client) {
    read.error = "the provider client is not built";
    co_return read;
  }
  http::bhttp::fields headers;
  headers.set(http::bhttp::field::authorization, "Bearer " + access_token);
  headers.set(http::bhttp::field::accept, "application/json, application/jwt");
  http::ClientReply reply =
      co_await client->Send(http::bhttp::verb::get, provider.userinfo_endpoint, std::move(headers), {});
  if (reply.body_too_large) {
    read.error = "the user-info answer is too large";
    co_return read;
  }
  if (reply.ec) {
    read.error = reply.error_text.empty() ? reply.ec.message() : reply.error_text;
    co_return read;
  }
  if (reply.status != 200) {
    read.error = "status " + std::to_string(reply.status);
    co_return read;
  }
  std::string_view type = MediaType(reply);
  std::string document;
  if (support::AsciiLower(type) == "application/jwt") {
    // Trailing line ends and blanks would otherwise count as part of the last segment, the
    // signature.
    std::string token = reply.body;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    SplitJws split = SplitCompactJws(token);
    if (!split.error.empty()) {
      read.error = "signed user info: " + split.error;
      co_return read;
    }
    KeySetRead keys = co_await ProviderKeySet(client, provider, false);
    SignatureCheck check = CheckSignature(split.jws, keys.keys);
    // The provider may have changed its keys, so a refresh is asked for. ProviderKeySet can
    // decline it or fail; the generation then stays the same, and checking against the same keys
    // again would change nothing.
    if (check == SignatureCheck::unknown_kid || check == SignatureCheck::none_verified) {
      const std::uint64_t tried = keys.generation;
      keys = co_await ProviderKeySet(client, provider, true);
      if (keys.generation != tried) check = CheckSignature(split.jws, keys.keys);
    }
    if (check != SignatureCheck::verified) {
      read.error = "signed user info: the signature does not verify";
      co_return read;
    }
    document = std::move(split.jws.payload);
  } else if (support::AsciiLower(type) == "application/json") {
    document = std::move(reply.body);
  } else {
    read.error = "the user-info answer is neither JSON nor a JWT";
    co_return read;
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(document, ec);
  if (ec || !parsed.is_object()) {
    read.error = "the user info is not a JSON object";
    co_return read;
  }
  // info is set only here, past the last failure return, so its presence means success.
  read.info = ReadUserInfo(parsed.get_object());
  co_return read;
}

}  // namespace bx::signon
