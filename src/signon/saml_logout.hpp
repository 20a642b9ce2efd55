// SAML logout (/samllogout): the browser goes to the IdP's logout page when the provider asks for front-channel
// logout, otherwise back to the start page. No SAML message is sent, and the business tier is not told.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace bx::signon {

// Always a 302.
boost::asio::awaitable<void> SamlLogoutHandler(http::Request& req, http::Response& resp);

}  // namespace bx::signon
