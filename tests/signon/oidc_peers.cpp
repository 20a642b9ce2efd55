/*
 * Runs the Node scripts that act as identity provider and browser for the tests, and talks to them
 * mostly through lines on their output. A provider's first line is its issuer, which the
 * constructor takes; later lines are JSON records of requests, which ReadSeen collects for both
 * provider classes. WalkLogin instead runs a short-lived driver and turns its single line into a
 * LoginWalk. The URL helpers at the end report a URL they cannot parse through their return value.
 */
#include "signon/oidc_peers.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace bx::signon::testing {

namespace json = boost::json;

namespace {

// env looks node up on the PATH and then replaces itself with it, so the child's pid is node's
// own. This is why each command line has "node" as its second element.
const std::string kNode = "/usr/bin/env";

std::string IdpScript(const char* name) { return std::string(BX_IDP_DIR) + "/" + name; }

}  // namespace

std::vector<IdentityProvider::Seen> ReadSeen(testkit::Child& child, std::chrono::milliseconds settle);

IdentityProvider::IdentityProvider(json::array clients, json::array post_only, std::string alg) {
  // The file must exist before the child starts, since its path is the script's argument. dir_ is
  // declared before child_ and so is destroyed after it.
  const auto config = dir_.path() / "provider.json";
  testkit::WriteFile(config, json::serialize(json::object{{"port", 0}, {"clients", std::move(clients)},
                                                          {"post_only_clients", std::move(post_only)},
                                                          {"alg", alg}}));
  child_ = std::make_unique<testkit::Child>(
      std::vector<std::string>{kNode, "node", IdpScript("provider.mjs"), config.string()},
      std::map<std::string, std::string>{});
  // If no line comes within a minute, issuer_ stays empty and ready() returns false; the
  // constructor itself reports nothing.
  if (auto line = child_->ReadLine(std::chrono::seconds(60))) issuer_ = *line;
}

std::vector<IdentityProvider::Seen> ReadSeen(testkit::Child& child, std::chrono::milliseconds settle) {
  std::vector<IdentityProvider::Seen> seen;
  // settle is granted anew for each line, so reading ends at the first gap that long, not after a
  // fixed total. Lines read here are consumed, which is why the next call returns only newer
  // requests.
  while (auto line = child.ReadLine(settle)) {
    boost::system::error_code ec;
    json::value value = json::parse(*line, ec);
    if (ec || !value.is_object()) continue;
    const json::object& object = value.get_object();
    // at() throws when path or basic is missing, while the two tokens are optional.
    IdentityProvider::Seen entry{std::string(object.at("path").as_string()), object.at("basic").as_bool(), {}, {}};
    if (auto* token = object.if_contains("access_token")) entry.access_token = std::string(token->as_string());
    if (auto* token = object.if_contains("id_token")) entry.id_token = std::string(token->as_string());
    seen.push_back(std::move(entry));
  }
  return seen;
}

std::vector<IdentityProvider::Seen> IdentityProvider::Requests(std::chrono::milliseconds settle) {
  return ReadSeen(*child_, settle);
}

ScriptedProvider::ScriptedProvider() {
  child_ = std::make_unique<testkit::Child>(std::vector<std::string>{kNode, "node", IdpScript("scripted.mjs"), "0"},
                                            std::map<std::string, std::string>{});
  if (auto line = child_->ReadLine(std::chrono::seconds(60))) {
    issuer_ = *line;
    // Script() posts to this port, so it depends on the issuer line having arrived with an
    // explicit port.
    port_ = PortOf(issuer_);
  }
}

bool ScriptedProvider::Script(const json::object& script) {
  auto answer = testkit::HttpRequest(port_, "POST", "/script", {{"Content-Type", "application/json"}},
                                     json::serialize(script));
  return answer.status == 200;
}

std::vector<IdentityProvider::Seen> ScriptedProvider::Requests(std::chrono::milliseconds settle) {
  return ReadSeen(*child_, settle);
}

LoginWalk WalkLogin(const std::string& oidreq_url, const std::string& account) {
  testkit::Child walker({kNode, "node", IdpScript("login.mjs"), oidreq_url, account}, {});
  LoginWalk walk;
  auto line = walker.ReadLine(std::chrono::seconds(60));
  if (!line) {
    walk.error = "the login driver printed nothing";
    return walk;
  }
  boost::system::error_code ec;
  json::value value = json::parse(*line, ec);
  if (ec || !value.is_object()) {
    walk.error = "the login driver printed " + *line;
    return walk;
  }
  const json::object& result = value.get_object();
  // The members are read independently, so a walk that failed midway can carry an error together
  // with the URLs it had reached.
  if (auto* error = result.if_contains("error")) walk.error = std::string(error->as_string());
  if (auto* authorize = result.if_contains("authorize")) walk.authorize = std::string(authorize->as_string());
  if (auto* callback = result.if_contains("callback")) walk.callback = std::string(callback->as_string());
  walker.Wait();
  return walk;
}

// A malformed URL and an absent parameter both give none. With duplicates the first value wins.
std::optional<std::string> QueryParam(const std::string& url, const std::string& name) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  auto params = parsed->params();
  auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return std::string((*found).value);
}

unsigned short PortOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  return parsed ? parsed->port_number() : 0;
}

std::string Target(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return url;
  std::string target(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  return target;
}

}  // namespace bx::signon::testing
