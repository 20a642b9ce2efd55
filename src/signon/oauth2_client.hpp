// The OAuth2 side of a login: the authorisation URL, the code exchange at the token endpoint (client
// secret by Basic or in the body, the working one remembered) and the user-info request.
#pragma once

#include "http/client.hpp"
#include "signon/oidc_provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

namespace asio = boost::asio;

// application/x-www-form-urlencoded: unreserved bytes kept, a blank as "+", the rest %XX.
std::string FormEscape(std::string_view text);
// RFC 6749 2.3.1 for Basic credentials: every byte outside A-Z, a-z, 0-9 and "-._~" as %XX (a blank "%20").
std::string CredentialEscape(std::string_view text);

// The authorisation endpoint with client_id, code_challenge, code_challenge_method, nonce, redirect_uri,
// response_type, scope and state, in that order.
std::string AuthCodeURL(const OAuth2Config& config, std::string_view redirect_uri, std::string_view state,
                        std::string_view code_challenge, std::string_view nonce);

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  bool id_token_is_text = false;
  std::string id_token;
};

struct Exchanged {
  TokenResponse token;
  std::string error;  // empty on success; never holds the answer's body
};

asio::awaitable<Exchanged> ExchangeCode(std::shared_ptr<http::Client> client, const OAuth2Config& config,
                                        const Provider& provider, std::string code, std::string redirect_uri,
                                        std::string verifier);

struct UserInfo {
  std::string sub;
  std::string profile;
  std::string email;
  bool email_verified = false;
};

struct UserInfoRead {
  std::optional<UserInfo> info;
  std::string error;
};

// A JSON object, or an application/jwt answer whose signature the provider's keys check.
asio::awaitable<UserInfoRead> FetchUserInfo(std::shared_ptr<http::Client> client, const Provider& provider,
                                            std::string access_token);

}  // namespace bx::signon
