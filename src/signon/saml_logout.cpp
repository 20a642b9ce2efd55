#include "signon/saml_logout.hpp"

#include "http/form.hpp"
#include "signon/saml_urls.hpp"
#include "signon/state.hpp"
#include "support/guid.hpp"

#include <string>

namespace bx::signon {

namespace {

std::string_view Trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// SloUrl is an IdP page that logs the user out when opened; a single-logout endpoint would refuse the unsigned
// request this server could send.
std::string LogoutTarget(const http::Request& req) {
  const SignonState& state = State(req);
  std::string target = state.Prefix + "/rs/index.htm";
  if (req.method() != http::bhttp::verb::get) return target;
  http::FormValues query;
  if (!http::ParseUrlEncoded(req.query, http::kMaxFormFields, query)) return target;
  const std::string_view provider = Trim(query.First("provider").value_or(""));
  const std::optional<support::Guid> guid = support::ParseGuid(provider);
  if (provider.empty() || !guid) return target;
  const std::shared_ptr<const SamlProviderTable> providers = state.samlProviders.load();
  const auto found = providers->find(support::FormatGuid(*guid));
  if (found == providers->end() || !found->second.UseFrontChannelLogout || IsBlank(found->second.SloUrl))
    return target;
  const SamlUrlResult slo = parseSamlHttpUrl(found->second.SloUrl);
  return slo.error ? target : slo.value.text();
}

}  // namespace

boost::asio::awaitable<void> SamlLogoutHandler(http::Request& req, http::Response& resp) {
  resp.header.set(http::bhttp::field::cache_control, "no-cache, no-store");
  resp.header.set(http::bhttp::field::pragma, "no-cache");
  std::string target;
  try {
    target = LogoutTarget(req);
  } catch (...) {
    // Logout never fails: whatever went wrong, the browser goes to the start page.
    target = State(req).Prefix + "/rs/index.htm";
  }
  resp.Redirect(http::bhttp::status::found, target);
  co_return;
}

}  // namespace bx::signon
