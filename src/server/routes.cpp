/*
 * Binds URL patterns to the handlers of the gateway, files, report, sign-on and server layers.
 * MakeRouteTable builds a fresh router for the Prefix it is given, and the start task passes that
 * router to the public listener. Two small handlers defined here cover the patterns that carry no
 * Prefix.
 */
#include "server/routes.hpp"

#include "files/download.hpp"
#include "files/upload.hpp"
#include "gateway/ajax.hpp"
#include "report/report_handler.hpp"
#include "server/instance.hpp"
#include "server/static_resource.hpp"
#include "signon/oauth2_token.hpp"
#include "signon/openid.hpp"
#include "signon/saml_acs.hpp"
#include "signon/saml_logout.hpp"
#include "signon/saml_metadata.hpp"
#include "signon/saml_providers.hpp"
#include "signon/saml_request.hpp"

namespace bx::server {

namespace {

// Sends the bare address on to the prefixed one: with Prefix "/brindlex", /rs/index.htm leads to
// /brindlex/rs/index.htm. Prefix comes from the state the request began with.
asio::awaitable<void> redirectToStart(http::Request& req, http::Response& resp) {
  resp.Redirect(http::bhttp::status::found, State(req).Prefix + "/rs/index.htm");
  co_return;
}

// The co_return matters although nothing is awaited: without it this would be an ordinary function
// that returns no awaitable.
asio::awaitable<void> notFound(http::Request&, http::Response& resp) {
  resp.NotFound();
  co_return;
}

}  // namespace

http::Router MakeRouteTable(const std::string& Prefix) {
  http::Router router;
  router.Handle("/rs/index.htm", redirectToStart);
  router.Handle(Prefix + "/api", gateway::Ajax_handler, gateway::kAjaxRouteOptions);
  router.Handle(Prefix + "/rs/", rs_handler);
  // Same handler and options as /api, so a change to either affects both addresses.
  router.Handle(Prefix + "/aj", gateway::Ajax_handler, gateway::kAjaxRouteOptions);
  router.Handle(Prefix + "/up", files::Aj_handle_upload, http::RouteOptions{.stream_body = true});
  router.Handle(Prefix + "/dn/", files::Aj_handle_download);
  router.Handle(Prefix + "/rp/", report::Aj_handle_report);
  router.Handle(Prefix + "/oauth2/token", signon::OAuth2Token, signon::kTokenRouteOptions);
  router.Handle(Prefix + "/oidreq", signon::OidInitiate);
  router.Handle(Prefix + "/oidrsp", signon::OpenIdResponse);
  router.Handle(Prefix + "/oidinfo", signon::SetOpenIdServerInfo);
  router.Handle(Prefix + "/oidlogout", signon::Oidc_logout_handler);
  router.Handle(Prefix + "/samlreq", signon::SamlInitiate);
  router.Handle(Prefix + "/samlacs", signon::SamlResponse, signon::kSamlAcsRouteOptions);
  router.Handle(Prefix + "/samlmetadata", signon::SamlMetadata);
  router.Handle(Prefix + "/samlinfo", signon::SetSamlServerInfo);
  router.Handle(Prefix + "/samllogout", signon::SamlLogoutHandler);
  router.Handle("/", notFound);
  return router;
}

}  // namespace bx::server
