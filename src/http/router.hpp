// The route table: a pattern ending in "/" is a subtree, any other is exact, the longest match wins;
// unclean paths and a subtree's own path without its final "/" are redirected (301).
#pragma once

#include "http/message.hpp"
#include "support/metrics.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::http {

// A request body above this is answered 413 unless the route raises it; one MiB as nginx's
// client_max_body_size default.
inline constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;

struct RouteOptions {
  std::uint64_t body_limit = kDefaultBodyLimit;  // for a buffered body
  bool stream_body = false;                      // the handler reads the body itself, no limit
};

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

struct Route {
  std::string pattern;
  Handler handler;
  RouteOptions options;
  support::metrics::RouteStats* stats = nullptr;  // the pattern's counters, kept for the process's life
};

struct RouteDecision {
  // bad_request: the target is no path (not origin or absolute form) or holds a broken percent-escape.
  enum class Kind { handler, redirect, not_found, bad_request } kind = Kind::not_found;
  const Route* route = nullptr;  // Kind::handler
  std::string location;          // Kind::redirect: path and query, percent-encoded
  std::string path;              // the decoded clean path
  std::string query;
};

class Router {
 public:
  // Patterns begin with "/"; others are ignored. Registering a pattern again replaces its route.
  // All routes are registered before serving starts.
  void Handle(std::string pattern, Handler handler, RouteOptions options = {});
  // Decides from the raw request target ("/a%2fb/../c?x=1").
  RouteDecision Decide(std::string_view target) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  const Route* Match(std::string_view path) const;
  bool HasPattern(std::string_view pattern) const;

  std::vector<Route> routes_;
  std::vector<std::size_t> longest_first_;  // indices into routes_, longest pattern first
};

// The cleaned form of a decoded path: "." and ".." elements resolved, repeated slashes folded,
// a final slash kept.
std::string CleanPath(std::string_view path);
bool IsCleanPath(std::string_view path);

}  // namespace bx::http
