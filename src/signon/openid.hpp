// The OpenID Connect routes: provider settings pushed by the business tier (/oidinfo), the login start
// (/oidreq), the provider's callback (/oidrsp) that hands the verified identity to the business tier, and
// the provider's front-channel logout (/oidlogout).
#pragma once

#include "http/message.hpp"
#include "signon/oauth2_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

namespace asio = boost::asio;

asio::awaitable<void> SetOpenIdServerInfo(http::Request& req, http::Response& resp);
struct SignonState;
// A blob that another node took, read from the shared store: installed by the same steps as a push to
// /oidinfo, each refusal a log line.
asio::awaitable<void> SetOpenIdServerInfoFromStore(const SignonState& state, std::string blob);
asio::awaitable<void> OidInitiate(http::Request& req, http::Response& resp);
asio::awaitable<void> OpenIdResponse(http::Request& req, http::Response& resp);
asio::awaitable<void> Oidc_logout_handler(http::Request& req, http::Response& resp);

// BaseUrl with the path cleaned after the relative path is appended ("oidrsp", "rs/index.htm"); none when
// BaseUrl is not an absolute http(s) URL without query or fragment.
std::optional<std::string> JoinBaseUrl(std::string_view BaseUrl, std::string_view relative);

struct LoginClaims {
  TokenResponse token;
  std::string id_token_payload;      // the claims as issued
  std::optional<UserInfo> user_info;  // none when the user-info request failed
};

// The login result as the business tier reads it: claims (when given), error, state; four blanks per level.
// An empty text with error set when the claims cannot be written.
struct LoginResultText {
  std::string text;
  std::string error;
};
LoginResultText WriteLoginResult(const std::optional<LoginClaims>& claims, std::string_view error,
                                 std::string_view state, std::chrono::system_clock::time_point now);

}  // namespace bx::signon
