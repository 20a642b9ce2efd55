#include "gateway/session.hpp"

#include "bt/settings.hpp"
#include "gateway/gateway_testing.hpp"
#include "gateway/grant_store.hpp"
#include "gateway/state.hpp"
#include "support/console.hpp"

#include <gtest/gtest.h>

namespace bx::gateway {
namespace {

using std::chrono::system_clock;

http::Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers,
                          std::string address = "203.0.113.7") {
  http::Request req;
  for (auto& [name, value] : headers) req.header.insert(name, value);
  req.remote_address = asio::ip::make_address(address);
  return req;
}

std::vector<std::string> SetCookies(const http::Response& resp) {
  std::vector<std::string> values;
  for (const auto& field : resp.header)
    if (field.name() == bhttp::field::set_cookie) values.emplace_back(field.value());
  return values;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    state.jwtSrv = JwtService::NewJwtService(io.get_executor(), {.manual_ticks = true});
    jwtAddReply added = testing::RunSync(
        io, state.jwtSrv->Add(testing::Assertion(R"({"exp": 4102444800, "jti": "one"})"), "grant-session"));
    ASSERT_FALSE(added.Error) << *added.Error;
    grant_id = added.GrantId;
  }
  void TearDown() override { state.jwtSrv.reset(); }
  asio::io_context io;
  GatewayState state;
  std::string grant_id;
};

TEST_F(Session, ReadSessIdPrefersTheGrantThenTheFirstCookie) {
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string token;
    bool from_cookie;
    std::optional<std::string> error;
  };
  const std::string bearer = "Bearer " + grant_id;
  const std::string cookie = "BRINDLEX-SESSION-ID=plain";
  const Case cases[] = {
      {"no cookie", false, {}, "", true, std::nullopt},
      {"cookie", false, {{"Cookie", "a=1; BRINDLEX-SESSION-ID=plain; b=2"}}, "plain", true, std::nullopt},
      {"first of two cookies", false, {{"Cookie", "BRINDLEX-SESSION-ID=first"}, {"Cookie", cookie}}, "first", true,
       std::nullopt},
      {"quoted value", false, {{"Cookie", "BRINDLEX-SESSION-ID=\"a b\""}}, "a b", true, std::nullopt},
      {"tls name", true, {{"Cookie", cookie + "; __Host-BRINDLEX-SESSION-ID=secure"}}, "secure", true, std::nullopt},
      {"tls ignores the plain name", true, {{"Cookie", cookie}}, "", true, std::nullopt},
      {"grant wins over the cookie", false, {{"Authorization", bearer}, {"Cookie", cookie}}, "grant-session", false,
       std::nullopt},
      {"15 characters", false, {{"Authorization", bearer.substr(0, bearer.size() - 1)}, {"Cookie", cookie}}, "",
       false, "Grant ID must be 16 chars"},
      {"17 characters", false, {{"Authorization", bearer + "x"}}, "", false, "Grant ID must be 16 chars"},
      {"unknown grant", false, {{"Authorization", "Bearer abcdefghijklmnop"}}, "", false, "GrantId was not found"},
      {"bearer and two characters", false, {{"Authorization", "Bearer xy"}, {"Cookie", cookie}}, "", false,
       "Grant ID must be 16 chars"},
      {"bearer and one character", false, {{"Authorization", "Bearer x"}, {"Cookie", cookie}}, "plain", true,
       std::nullopt},
      {"lower-case bearer", false, {{"Authorization", "bearer " + grant_id}, {"Cookie", cookie}}, "plain", true,
       std::nullopt},
      {"basic", false, {{"Authorization", "Basic dXNlcjpwYXNz"}, {"Cookie", cookie}}, "plain", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.settings.Tls = c.tls;
    http::Request req = MakeRequest(c.headers);
    SessionRead read = testing::RunSync(io, readSessId(state, req));
    EXPECT_EQ(read.token, c.token);
    EXPECT_EQ(read.fromCookie, c.from_cookie);
    EXPECT_EQ(read.error, c.error);
  }
}

TEST_F(Session, SetCookieNamesSecuresAndRemovesTheOtherNaming) {
  struct Case {
    const char* name;
    bool tls;
    std::string address;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> set_cookies;
  };
  const std::string attributes = "; Path=/; Expires=Sun, 06 Nov 1994 16:49:37 GMT; HttpOnly";
  const std::string plain = "BRINDLEX-SESSION-ID=tok" + attributes;
  const std::string secure = plain + "; Secure; SameSite=Strict";
  const Case cases[] = {
      {"plain http", false, "203.0.113.7", {}, {plain + "; SameSite=Strict"}},
      {"tls", true, "203.0.113.7", {}, {"__Host-BRINDLEX-SESSION-ID=tok" + attributes + "; Secure; SameSite=Strict"}},
      {"tls removes the plain cookie first", true, "203.0.113.7",
       {{"Cookie", "BRINDLEX-SESSION-ID=old; BRINDLEX-SESSION-ID=older"}},
       {"BRINDLEX-SESSION-ID=old; Max-Age=0; Path=/",
        "__Host-BRINDLEX-SESSION-ID=tok" + attributes + "; Secure; SameSite=Strict"}},
      {"plain removes the tls cookie", false, "203.0.113.7", {{"Cookie", "__Host-BRINDLEX-SESSION-ID=old"}},
       {"__Host-BRINDLEX-SESSION-ID=old; Max-Age=0; Path=/; Secure", plain + "; SameSite=Strict"}},
      {"local proxy, HTTPS in capitals", false, "127.0.0.1", {{"X-Forwarded-Proto", "HTTPS"}}, {secure}},
      {"local proxy on another loopback address", false, "127.0.0.2", {{"X-Forwarded-Proto", "https"}}, {secure}},
      {"local proxy over IPv6", false, "::1", {{"X-ARR-SSL", "1"}}, {secure}},
      {"mapped IPv4 loopback", false, "::ffff:127.0.0.1", {{"X-Forwarded-Proto", "https"}}, {secure}},
      {"remote proxy", false, "203.0.113.7", {{"X-Forwarded-Proto", "HTTPS"}, {"X-ARR-SSL", "1"}},
       {plain + "; SameSite=Strict"}},
      {"local, empty X-ARR-SSL", false, "127.0.0.1", {{"X-ARR-SSL", ""}, {"X-Forwarded-Proto", "http"}},
       {plain + "; SameSite=Strict"}},
  };
  const auto now = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.settings.Tls = c.tls;
    http::Request req = MakeRequest(c.headers, c.address);
    http::Response resp;
    ::testing::internal::CaptureStdout();
    SetCookie(state.settings, "tok", req, resp, now);
    ASSERT_TRUE(support::Console().Flush(std::chrono::seconds(30)));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(SetCookies(resp), c.set_cookies);
    EXPECT_EQ(out, c.set_cookies.size() == 2 ? "Cookie Deleted " + c.set_cookies[0].substr(0, c.set_cookies[0].find('=')) + "\n"
                                             : "");
  }
}

TEST(CookieValue, TokenCannotSplitTheHeader) {
  EXPECT_EQ(CookieValueText("abc-123_XYZ.~"), "abc-123_XYZ.~");
  EXPECT_EQ(CookieValueText("a\r\nSet-Cookie: x=1; Domain=evil"), "\"aSet-Cookie: x=1 Domain=evil\"");
  EXPECT_EQ(CookieValueText("a,b"), "\"a,b\"");
  EXPECT_EQ(CookieValueText("q\"\\\x01\x7f\xc3\xa9z"), "qz");
}

TEST(CookieValue, HttpDate) {
  EXPECT_EQ(HttpDate(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace bx::gateway
