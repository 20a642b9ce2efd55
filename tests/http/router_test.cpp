/*
 * Checks how a request target is turned into a routing decision, without a socket or a running
 * server. MakeRouter registers a fixed set of patterns, Decide is asked about one target at a
 * time, and the returned kind shows which other field is worth reading: the route for a handler,
 * the location for a redirect. CleanPath, which normalises dots and slashes, is also tested
 * directly with its own table.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace bx::http {
namespace {

using Kind = RouteDecision::Kind;

// A handler that finishes at once; these tests look at the decision, so it only gives a pattern
// something to be registered with.
asio::awaitable<void> Nothing(Request&, Response&) { co_return; }

// "/brindlex/dn/" goes in before the longer "/brindlex/dn/deep/", and "/" goes in last, so neither
// a first-match nor a last-match router could pass the table below.
Router MakeRouter() {
  Router router;
  for (const char* pattern : {"/rs/index.htm", "/brindlex/api", "/brindlex/rs/", "/brindlex/aj", "/brindlex/dn/",
                              "/brindlex/dn/deep/", "/"}) {
    router.Handle(pattern, Nothing);
  }
  return router;
}

struct Case {
  const char* name;
  const char* target;
  Kind kind;
  const char* expected;  // the matched pattern, or the Location of a redirect
  const char* path = "";  // the decoded clean path handed to the handler, where it matters
};

TEST(Router, DecidesByPatternAndCleaning) {
  // A target is decoded, then cleaned, and a changed path is redirected. For example
  // "/brindlex/x%2f..%2faj" decodes to "/brindlex/x/../aj" and cleans to "/brindlex/aj".
  // "/brindlex/dn%2fx" is already clean once decoded, so it goes straight to its handler.
  const Case cases[] = {
      {"exact", "/brindlex/api", Kind::handler, "/brindlex/api"},
      {"exact is not a subtree", "/brindlex/aj/x", Kind::handler, "/"},
      {"exact with final slash is another path", "/brindlex/api/", Kind::handler, "/"},
      {"subtree below", "/brindlex/dn/anything", Kind::handler, "/brindlex/dn/"},
      {"subtree root itself", "/brindlex/rs/", Kind::handler, "/brindlex/rs/"},
      {"longest subtree wins", "/brindlex/dn/deep/x", Kind::handler, "/brindlex/dn/deep/"},
      {"catch-all", "/index.html", Kind::handler, "/"},
      {"query is not part of the path", "/brindlex/aj?x=1", Kind::handler, "/brindlex/aj"},
      {"decoded path is matched", "/brindlex/%61j", Kind::handler, "/brindlex/aj", "/brindlex/aj"},
      {"decoded slash is a separator", "/brindlex/dn%2fx", Kind::handler, "/brindlex/dn/", "/brindlex/dn/x"},
      {"subtree root without slash", "/brindlex/rs", Kind::redirect, "/brindlex/rs/"},
      {"subtree redirect keeps query", "/brindlex/rs?a=1&b", Kind::redirect, "/brindlex/rs/?a=1&b"},
      {"dot element", "/brindlex/./aj", Kind::redirect, "/brindlex/aj"},
      {"dot-dot element", "/brindlex/x/../aj?q=%20", Kind::redirect, "/brindlex/aj?q=%20"},
      {"repeated slashes", "//brindlex//aj", Kind::redirect, "/brindlex/aj"},
      {"final slash kept", "/brindlex/./rs/", Kind::redirect, "/brindlex/rs/"},
      {"final dot loses its slash", "/brindlex/aj/.", Kind::redirect, "/brindlex/aj"},
      {"subtree root by final dot", "/brindlex/rs/.", Kind::redirect, "/brindlex/rs/"},
      {"dot-dot above root", "/../../brindlex/aj", Kind::redirect, "/brindlex/aj"},
      {"encoded dots", "/brindlex/%2e%2E/brindlex/aj", Kind::redirect, "/brindlex/aj"},
      {"encoded slash and dots", "/brindlex/x%2f..%2faj", Kind::redirect, "/brindlex/aj"},
      {"cleaned into a subtree root", "/brindlex/x/../rs", Kind::redirect, "/brindlex/rs/"},
      {"location re-encoded", "/a%20b/./c%3Fd%25e", Kind::redirect, "/a%20b/c%3Fd%25e"},
      {"location keeps path characters", "/a/./b:c@d;e", Kind::redirect, "/a/b:c@d;e"},
      {"absolute form", "http://example.com/brindlex/api?x", Kind::handler, "/brindlex/api"},
      {"broken escape", "/brindlex/%zz", Kind::bad_request, ""},
      {"asterisk form", "*", Kind::bad_request, ""},
  };
  Router router = MakeRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteDecision decision = router.Decide(c.target);
    // Fatal, because the checks below read a field that belongs to the expected kind.
    ASSERT_EQ(decision.kind, c.kind);
    if (c.kind == Kind::handler) {
      ASSERT_NE(decision.route, nullptr);
      EXPECT_EQ(decision.route->pattern, c.expected);
    }
    if (c.kind == Kind::redirect) {
      EXPECT_EQ(decision.location, c.expected);
    }
    // The default empty string means the row makes no claim about the decoded path.
    if (*c.path) {
      EXPECT_EQ(decision.path, c.path);
    }
  }
}

TEST(Router, NoMatchWithoutCatchAll) {
  Router router;
  router.Handle("/brindlex/aj", Nothing);
  router.Handle("/brindlex/rs/", Nothing);
  // "/brindlex" has no "/brindlex/" beside it to redirect to, and "/brindlex/ajx" shares only a
  // prefix with an exact pattern, so both stay unmatched.
  for (const char* target : {"/", "/brindlex", "/brindlex/aj/", "/brindlex/ajx", "/other/rs/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(router.Decide(target).kind, Kind::not_found);
  }
  RouteDecision decision = router.Decide("/brindlex/aj?k=v");
  // The query comes back without its question mark.
  EXPECT_EQ(decision.query, "k=v");
}

// The redirect to the slash form applies only when the bare path has no pattern of its own.
TEST(Router, ExactPatternWithoutSlashIsNotRedirected) {
  Router router;
  router.Handle("/a", Nothing);
  router.Handle("/a/", Nothing);
  RouteDecision decision = router.Decide("/a");
  ASSERT_EQ(decision.kind, Kind::handler);
  EXPECT_EQ(decision.route->pattern, "/a");
}

TEST(CleanPath, Table) {
  // A final slash survives ("/a/b/../" gives "/a/"), ".." stops at the root, and names that merely
  // begin with dots, such as ".b" and "..c", are left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},         {"a/b", "/a/b"},     {"/a/b/../", "/a/"},
      {"/a/..", "/"},      {"/a/../", "/"},    {"/a//b//", "/a/b/"}, {"/./.././", "/"},
      {"/a/b/c/../../d", "/a/d"}, {"/a/.b/..c", "/a/.b/..c"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace bx::http
