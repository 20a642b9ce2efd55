#include "server/routes.hpp"

#include "files/download.hpp"
#include "files/upload.hpp"
#include "gateway/ajax.hpp"
#include "report/report_handler.hpp"
#include "server/instance.hpp"
#include "server/static_resource.hpp"
#include "signon/oauth2_token.hpp"
#include "signon/openid.hpp"

namespace bx::server {

namespace {

asio::awaitable<void> redirectToStart(http::Request& req, http::Response& resp) {
  resp.Redirect(http::bhttp::status::found, State(req).Prefix + "/rs/index.htm");
  co_return;
}

// Routes whose handlers are not built yet answer as an unknown path does.
asio::awaitable<void> notBuilt(http::Request&, http::Response& resp) {
  resp.NotFound();
  co_return;
}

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
  router.Handle(Prefix + "/aj", gateway::Ajax_handler, gateway::kAjaxRouteOptions);
  router.Handle(Prefix + "/up", files::Aj_handle_upload, http::RouteOptions{.stream_body = true});
  router.Handle(Prefix + "/dn/", files::Aj_handle_download);
  router.Handle(Prefix + "/rp/", report::Aj_handle_report);
  router.Handle(Prefix + "/oauth2/token", signon::OAuth2Token, signon::kTokenRouteOptions);
  router.Handle(Prefix + "/oidreq", signon::OidInitiate);
  router.Handle(Prefix + "/oidrsp", signon::OpenIdResponse);
  router.Handle(Prefix + "/oidinfo", signon::SetOpenIdServerInfo);
  router.Handle(Prefix + "/oidlogout", signon::Oidc_logout_handler);
  router.Handle(Prefix + "/samlreq", notBuilt);
  router.Handle(Prefix + "/samlacs", notBuilt);
  router.Handle(Prefix + "/samlmetadata", notBuilt);
  router.Handle(Prefix + "/samlinfo", notBuilt);
  router.Handle(Prefix + "/samllogout", notBuilt);
  router.Handle("/", notFound);
  return router;
}

}  // namespace bx::server
