// The Ajax relay: the browser application's one endpoint for business. It puts the session token and the
// client's address into the posted envelope, forwards it to the business tier, takes any new session token out
// of the answer into the cookie, and answers with the business tier's reply wrapped in a list of commands.
#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx::gateway {

namespace asio = boost::asio;

// The browser posts small envelopes; uploads go through their own routes. A body above this is refused with
// the relay's own error object.
inline constexpr std::uint64_t kAjaxRequestLimit = 16ull * 1024 * 1024;
// Business-tier answers carry result pages, never files; beyond this the answer is refused as undecodable.
inline constexpr std::uint64_t kAjaxAnswerLimit = 64ull * 1024 * 1024;

// The routes stream the body into the relay, which enforces kAjaxRequestLimit itself (the core would answer a
// plain 413 instead of the error object) and refuses a Content-Length above it before reading anything.
inline const http::RouteOptions kAjaxRouteOptions{.body_limit = kAjaxRequestLimit, .stream_body = true};

asio::awaitable<void> Ajax_handler(http::Request& req, http::Response& resp);

// prefix + "/api" and prefix + "/aj", both on Ajax_handler.
void RegisterAjaxRoutes(http::Router& router, std::string_view prefix);

// The host part of the client's address (an IPv4-mapped address as IPv4); none when it is unknown.
std::optional<std::string> ClientAddress(const http::Request& req);

// Adds ipAddress, forwardingipAddress and url to the parameter list's "params" (made an empty object when it is
// missing or not an object). Gives an error, and changes nothing, when the client's address is unknown.
std::optional<std::string> tagIpAddrs(const http::Request& req, boost::json::object& parameterList);

struct StrippedAnswer {
  std::optional<boost::json::object> answer;  // none on error
  std::string token;                          // the SessionToken taken out, or empty
  std::optional<std::string> error;
  // Which failure: the commands could not be found ("me8gyl24yy"), or the answer has a shape the relay
  // cannot take apart at all (a command or CustomObject that is not an object: "e0uxqpx3ty").
  std::string_view source_tag;
};

// The wrapped answer {"o": {..., "i": {"cmds": [command]}}} with the SessionToken removed from the CustomObject
// of each command's "i". Takes the answer over, so nothing is copied.
StrippedAnswer stripSessionToken(std::optional<boost::json::object> wrapped);

struct StrippedDoc {
  std::string token;
  std::optional<std::string> error;  // CustomObject is not an object
};
// Removes CustomObject.SessionToken from the document; the token is a string as it stands, any other value as
// its JSON text.
StrippedDoc stripSessionTokenFromDoc(boost::json::object& doc);

}  // namespace bx::gateway
