/*
 * Checks the security and caching headers that setAjaxHeaders and setUpDnRpHeaders put on a
 * response. The first is a coroutine and is run to its end by the SetAjaxHeaders wrapper; the
 * second is called directly. Values and NonceOf read the finished response back, and NonceOf
 * accepts the policy only if its whole text matches. The random source for nonces is shared state
 * outside the fixture, so TearDown resets it after each test.
 */
#include "gateway/headers.hpp"

#include "bt/settings.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"
#include "gateway/gateway_testing.hpp"
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace bx::gateway {
namespace {

// Ignores the case of the name and keeps the order of the fields, so front() and back() tell the
// first value from the last. A missing field gives an empty vector.
std::vector<std::string> Values(const http::Response& resp, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& field : resp.header)
    if (boost::beast::iequals(field.name_string(), name)) values.emplace_back(field.value());
  return values;
}

std::string NonceOf(const http::Response& resp) {
  // The final blank of the policy may go: a field value has no surrounding whitespace, and Beast trims it.
  static const std::regex policy(
      "script-src 'nonce-([A-Za-z0-9+/=]{24})' 'self' ; img-src 'self' ; frame-ancestors 'self' ; "
      "base-uri 'none' ; object-src 'none' ?");
  std::vector<std::string> values = Values(resp, "Content-Security-Policy");
  std::smatch match;
  // Looks at the last policy, since ours is added behind one already present. An empty result
  // means that no policy was found or that its text differs.
  if (values.empty() || !std::regex_match(values.back(), match, policy)) return {};
  // The match points into values, so the nonce is copied out before that vector goes.
  return match[1];
}

// The call as the relay makes it, from a coroutine on an io_context of its own.
bool SetAjaxHeaders(const bt::Settings& settings, http::Response& resp) {
  boost::asio::io_context io;
  return testing::RunSync(io, setAjaxHeaders(settings, resp));
}

class Headers : public ::testing::Test {
 protected:
  // Without this the failing source installed by one test would stay in place for the tests after
  // it.
  void TearDown() override { SetNonceRandomSource(nullptr); }
  bt::Settings settings;
};

TEST_F(Headers, AjaxHeadersOverPlainHttp) {
  http::Response resp;
  resp.header.set(bhttp::field::cache_control, "public");
  resp.header.insert("Content-Security-Policy", "default-src 'none'");
  ASSERT_TRUE(SetAjaxHeaders(settings, resp));
  EXPECT_TRUE(Values(resp, "Strict-Transport-Security").empty());
  // The policy is added after the value already there; the no-store set replaces.
  EXPECT_EQ(Values(resp, "Content-Security-Policy").front(), "default-src 'none'");
  EXPECT_FALSE(NonceOf(resp).empty());
  EXPECT_EQ(Values(resp, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(Values(resp, "Content-Type"), std::vector<std::string>{"application/json"});
  // The single value shows that the earlier "public" was replaced and not joined by a second
  // field.
  EXPECT_EQ(Values(resp, "Cache-Control"),
            std::vector<std::string>{"no-store, no-cache, must-revalidate, proxy-revalidate"});
  EXPECT_EQ(Values(resp, "Pragma"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(Values(resp, "Expires"), std::vector<std::string>{"0"});
}

TEST_F(Headers, TlsAddsTransportSecurityAndUploadHeadersLeaveContentType) {
  settings.Tls = true;
  http::Response resp;
  ASSERT_TRUE(setUpDnRpHeaders(settings, resp));
  // Transport security comes first, ahead of the other headers.
  EXPECT_EQ(resp.header.begin()->name_string(), "Strict-Transport-Security");
  // The max-age is in seconds: 63072000 / 86400 = 730 days.
  EXPECT_EQ(Values(resp, "Strict-Transport-Security"),
            std::vector<std::string>{"max-age=63072000; includeSubDomains"});
  EXPECT_FALSE(NonceOf(resp).empty());
  EXPECT_TRUE(Values(resp, "Content-Type").empty());
  EXPECT_EQ(Values(resp, "Pragma"), std::vector<std::string>{"no-cache"});
}

TEST_F(Headers, EveryAnswerGetsAFreshNonce) {
  http::Response first, second;
  ASSERT_TRUE(SetAjaxHeaders(settings, first));
  ASSERT_TRUE(SetAjaxHeaders(settings, second));
  EXPECT_NE(NonceOf(first), NonceOf(second));
  // The nonce is checked by its decoded size: 16 bytes, for instance, take 24 base64 characters
  // with padding, the length NonceOf asks for.
  support::Base64Decoded bytes = support::Base64Decode(NonceOf(first));
  ASSERT_FALSE(bytes.error);
  EXPECT_EQ(bytes.bytes.size(), kNonceBytes);
}

TEST_F(Headers, FailingRandomSourceAnswersNonceError) {
  // A return value of 0 means failure here, and the buffer is left untouched.
  SetNonceRandomSource([](unsigned char*, int) { return 0; });
  http::Response ajax, upload;
  EXPECT_FALSE(SetAjaxHeaders(settings, ajax));
  EXPECT_FALSE(setUpDnRpHeaders(settings, upload));
  for (http::Response* resp : {&ajax, &upload}) {
    EXPECT_EQ(resp->header.result(), bhttp::status::internal_server_error);
    EXPECT_EQ(resp->body, "nonce error\n");
    // No policy is set without a nonce; the caller learns of the failure from the false result and
    // finds the 500 answer already filled in.
    EXPECT_TRUE(Values(*resp, "Content-Security-Policy").empty());
  }
}

TEST_F(Headers, AjaxHeadersAreLoggedWhenAsked) {
  testkit::TempDir dir;
  settings.LogHeaders = true;
  settings.HeaderLogPath = dir.path().string();
  testkit::LogCapture log(testkit::Logs::Both);
  http::Response resp;
  ASSERT_TRUE(SetAjaxHeaders(settings, resp));
  EXPECT_EQ(log.lines().front(), "z8o0q3ctbd Ajax header with 6 elements");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ajax_header.txt"));
}

}  // namespace
}  // namespace bx::gateway
