// The request reader as the connection runs it: one empty line skipped, the version settled, Beast's parser
// with the field limit, then the router's decision on the target. A redirect must lead to a target that is
// not redirected again, and every path the router hands out is clean.
#include "fuzz_input.hpp"

#include "http/field_limited_parser.hpp"
#include "http/request_line.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/beast/http/string_body.hpp>

#include <string>

namespace {

using namespace bx;
namespace bhttp = boost::beast::http;

const http::Router& Routes() {
  static const http::Router router = [] {
    http::Router r;
    auto none = [](http::Request&, http::Response&) -> boost::asio::awaitable<void> { co_return; };
    r.Handle("/brindlex/aj", none);
    r.Handle("/brindlex/", none);
    r.Handle("/brindlex/dn/", none);
    return r;
  }();
  return router;
}

void CheckTarget(std::string_view target) {
  const http::RouteDecision decision = Routes().Decide(target);
  using Kind = http::RouteDecision::Kind;
  if (decision.kind == Kind::bad_request) return;
  fuzz::Require(http::IsCleanPath(decision.path), "the router hands out a clean path");
  if (decision.kind == Kind::redirect) {
    const http::RouteDecision again = Routes().Decide(decision.location);
    fuzz::Require(again.kind != Kind::redirect && again.kind != Kind::bad_request,
                  "a redirect's location is served without another redirect");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  std::string bytes(fuzz::Text(data, size));
  if (bytes.starts_with("\r\n")) bytes.erase(0, 2);
  const std::size_t line_end = bytes.find("\r\n");
  if (line_end != std::string::npos) http::SettleRequestLineVersion(bytes.data(), line_end);

  http::FieldLimitedParser<true, bhttp::string_body> parser;
  parser.header_limit(8 * 1024);  // smaller than the server's so the fuzzer reaches it
  parser.field_limit(http::kMaxFieldSize);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  std::string_view rest = bytes;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;
      continue;
    }
    if (ec) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (parser.is_header_done()) CheckTarget(parser.get().target());

  // The cleaning on its own, over the raw bytes as a path.
  const std::string clean = http::CleanPath(fuzz::Text(data, size));
  fuzz::Require(http::IsCleanPath(clean), "CleanPath gives a clean path");
  fuzz::Require(http::CleanPath(clean) == clean, "CleanPath leaves a clean path alone");
  return 0;
}
