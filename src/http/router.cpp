/*
 * Turns a raw request target into a decision: run a handler, redirect, not found or bad request.
 * Decide splits off the query, decodes the path, cleans it, and looks up a route only when
 * cleaning changed nothing; otherwise the client is sent to the clean path. Handle fills two
 * tables together, the routes in registration order and their indices sorted by pattern length,
 * and Match walks the second, so its first hit is the longest match.
 */
#include "http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>

namespace bx::http {

namespace urls = boost::urls;

namespace {

// A Location path keeps "/" as separator and the characters a path segment allows; everything else,
// including a decoded "?" or "%", is escaped again.
constexpr auto kLocationPathChars = urls::pchars + '/';

std::string Location(std::string_view path, std::string_view query) {
  std::string location = urls::encode(path, kLocationPathChars);
  // The query goes in as it came, still encoded; encoding it again would turn "%20" into "%2520".
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  return location;
}

}  // namespace

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;  // first character of the current element
  // Runs one step past the end so that the last element is checked too; an empty element there is
  // just a final "/" and is allowed.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view element = path.substr(start, i - start);
    if (element == "." || element == "..") return false;
    if (element.empty() && i < path.size()) return false;  // "//"
    start = i + 1;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  if (IsCleanPath(path)) return std::string(path);
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    // With "/a/b/" built so far, the "/" is dropped and the cut after the previous one leaves
    // "/a/". At the root there is nothing to remove, so ".." cannot climb above "/".
    if (element == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the "/" that ends the last element
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(element).push_back('/');
  }
  // The loop leaves a final "/"; it stays only where the input had one.
  if (out.size() > 1 && path.back() != '/') out.pop_back();
  return out;
}

void Router::Handle(std::string pattern, Handler handler, RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') return;
  for (Route& route : routes_) {
    if (route.pattern == pattern) {
      route.handler = std::move(handler);
      route.options = options;
      return;
    }
  }
  // Must come before the push, which moves pattern away.
  support::metrics::RouteStats* stats = support::metrics::RouteStatsFor(pattern);
  routes_.push_back(Route{std::move(pattern), std::move(handler), options, stats});
  longest_first_.push_back(routes_.size() - 1);
  std::stable_sort(longest_first_.begin(), longest_first_.end(), [this](std::size_t a, std::size_t b) {
    return routes_[a].pattern.size() > routes_[b].pattern.size();
  });
}

bool Router::HasPattern(std::string_view pattern) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
}

const Route* Router::Match(std::string_view path) const {
  for (std::size_t index : longest_first_) {
    const Route& route = routes_[index];
    // "/a/" takes "/a/" and "/a/b", while "/a" takes only itself. back() needs a non-empty
    // pattern, which Handle ensures.
    if (route.pattern.back() == '/' ? path.starts_with(route.pattern) : path == route.pattern) return &route;
  }
  return nullptr;
}

RouteDecision Router::Decide(std::string_view target) const {
  RouteDecision decision;
  std::string_view raw_path;
  std::string_view query;
  if (!target.empty() && target.front() == '/') {
    std::size_t mark = target.find('?');
    raw_path = target.substr(0, mark);
    if (mark != std::string_view::npos) query = target.substr(mark + 1);
  } else {
    // Absolute form, as a proxy client sends it.
    auto uri = urls::parse_absolute_uri(target);
    if (!uri) {
      decision.kind = RouteDecision::Kind::bad_request;
      return decision;
    }
    // Both views point into target's characters, so they stay valid after uri is gone.
    raw_path = uri->encoded_path();
    query = uri->encoded_query();
    if (raw_path.empty()) raw_path = "/";
  }

  std::string decoded;
  // Decoding comes after the split at "?", so an escaped "%3F" stays part of the path.
  if (raw_path.find('%') == std::string_view::npos) {
    decoded.assign(raw_path);
  } else {
    auto escaped = urls::make_pct_string_view(raw_path);
    if (!escaped) {
      decision.kind = RouteDecision::Kind::bad_request;
      return decision;
    }
    decoded = escaped->decode();
  }

  std::string clean = CleanPath(decoded);
  // A subtree's own path without its final "/" goes to the subtree, unless it is a pattern itself.
  if (clean.back() != '/' && !HasPattern(clean)) {
    clean.push_back('/');
    if (HasPattern(clean)) {
      decision.kind = RouteDecision::Kind::redirect;
      decision.location = Location(clean, query);
      decision.path = std::move(clean);
      decision.query.assign(query);
      return decision;
    }
    // No such subtree: takes the trial "/" off again before the comparison below.
    clean.pop_back();
  }
  // Compared with the decoded path, not the raw one, so escapes alone cause no redirect: "/a%20b"
  // goes on to Match, while "/a%2fb/../c?x=1" decodes to "/a/b/../c" and is redirected to
  // "/a/c?x=1".
  if (clean != decoded) {
    decision.kind = RouteDecision::Kind::redirect;
    decision.location = Location(clean, query);
    decision.path = std::move(clean);
    decision.query.assign(query);
    return decision;
  }

  decision.route = Match(clean);
  decision.kind = decision.route ? RouteDecision::Kind::handler : RouteDecision::Kind::not_found;
  decision.path = std::move(clean);
  decision.query.assign(query);
  return decision;
}

}  // namespace bx::http
