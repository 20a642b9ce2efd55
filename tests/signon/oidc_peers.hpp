// The peers of the OpenID Connect tests: the real provider (tests/idp/provider.mjs, oidc-provider on Node)
// and the login driver that walks its pages (tests/idp/login.mjs), each a child process ended by its pid.
#pragma once

#include "fakes/child.hpp"
#include "fakes/testkit.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bx::signon::testing {

class IdentityProvider {
 public:
  // clients: oidc-provider client metadata. Starts the provider on a free port and waits for its issuer.
  // post_only: client ids whose Basic credentials the provider refuses with 401 invalid_client.
  explicit IdentityProvider(boost::json::array clients, boost::json::array post_only = {},
                            std::string alg = "RS256");
  const std::string& issuer() const { return issuer_; }
  bool ready() const { return !issuer_.empty(); }
  // The requests that reached the provider since the last call: path and whether Basic credentials came.
  struct Seen {
    std::string path;
    bool basic = false;
    std::string access_token;  // for "/token (issued)": what the token endpoint issued
    std::string id_token;
  };
  std::vector<Seen> Requests(std::chrono::milliseconds settle = std::chrono::milliseconds(300));

 private:
  testkit::TempDir dir_;
  std::unique_ptr<testkit::Child> child_;
  std::string issuer_;
};

// tests/idp/scripted.mjs: discovery, key set, token and user-info endpoints answering as the test scripts.
class ScriptedProvider {
 public:
  ScriptedProvider();
  const std::string& issuer() const { return issuer_; }
  bool ready() const { return !issuer_.empty(); }
  // Replaces the script (see scripted.mjs); true when the provider took it.
  bool Script(const boost::json::object& script);
  std::vector<IdentityProvider::Seen> Requests(std::chrono::milliseconds settle = std::chrono::milliseconds(300));

 private:
  std::unique_ptr<testkit::Child> child_;
  unsigned short port_ = 0;
  std::string issuer_;
};

struct LoginWalk {
  std::string authorize;  // where /oidreq sent the browser
  std::string callback;   // where the provider sent it back
  std::string error;
};

// From the /oidreq URL through the provider's login and consent pages as the account.
LoginWalk WalkLogin(const std::string& oidreq_url, const std::string& account);

// The value of a query parameter of a URL (percent-decoded), or none.
std::optional<std::string> QueryParam(const std::string& url, const std::string& name);
// The port of an absolute URL, 0 without one.
unsigned short PortOf(const std::string& url);
// The path and query of an absolute URL.
std::string Target(const std::string& url);

}  // namespace bx::signon::testing
