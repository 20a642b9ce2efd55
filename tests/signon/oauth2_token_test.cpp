// The token endpoint over real sockets: the core's server with the token route and the relay, the real grant
// store, and the fake business tier; the clock of the claim checks is injected where a bound is tested.
#include "signon/oauth2_token.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"
#include "gateway/ajax.hpp"
#include "http/server.hpp"
#include "signon/rs384.hpp"
#include "signon/state.hpp"
#include "support/base64.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

namespace bx::signon {
namespace {

using testkit::FormEncode;

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace json = boost::json;

// One whole second of the real clock, so grants made under the injected clock are alive for the store too.
std::int64_t WholeSecondNow() {
  // Rounds down, so the result is not ahead of the clock it was read from. The claims hold whole
  // seconds, and the tests add milliseconds on their own.
  return std::chrono::floor<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// The time point of a whole second plus an offset, for bounds that fall inside a second: At(T,
// 999ms) is still before T + 1.
Clock::time_point At(std::int64_t second, std::chrono::milliseconds past = 0ms) {
  return Clock::time_point(std::chrono::seconds(second)) + past;
}

// Base64url without padding, as the parts of a compact JWT need.
std::string B64(std::string_view text) { return support::Base64Encode(text, support::kBase64RawUrl); }

// Header and payload members as JSON literals; a member set to std::nullopt is left out.
using Members = std::map<std::string, std::optional<std::string>>;

// Pastes each literal in unchanged, so a test can write numbers in forms that a serializer would
// normalise, such as 1.0 or 1e3. The map orders members by name: alg and typ give
// {"alg":"RS384","typ":"JWT"}.
std::string Object(const Members& members) {
  std::string text = "{";
  for (const auto& [name, literal] : members) {
    // A left-out member is passed over before the comma is written, so no stray comma remains.
    // With no member at all the result is {}.
    if (!literal) continue;
    // A length above 1 means that something follows the opening brace, so a comma is due.
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + *literal;
  }
  return text + "}";
}

// Adds the quotes and escapes nothing, so the text must hold no quote, backslash or control
// character.
std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The values are form-encoded because the assertion type has colons and a test may pass text with
// characters that would split the form.
std::string FormBody(std::string_view grant_type, std::string_view assertion_type, std::string_view assertion) {
  return "grant_type=" + FormEncode(grant_type) + "&client_assertion_type=" + FormEncode(assertion_type) +
         "&client_assertion=" + FormEncode(assertion);
}

// Default headers of Post. FormSources passes its own map instead, to vary or leave out the type.
const std::map<std::string, std::string> kUrlEncoded = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Each test calls Start, builds an assertion from GoodHeader and GoodClaims with one thing
// changed, posts it, and checks the answer together with the log. The fake business tier accepts
// whatever it is sent unless a test gives it another answer, so a refusal comes from the
// endpoint's own checks.
class TokenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    T = WholeSecondNow();
    clock_ = At(T);
    // The handler reads the time through this function. It captures the fixture, so it has to be
    // taken out again in TearDown.
    SetTokenClock([this] { return clock_.load(); });
    // The default reply to VerifyJWT carries a session, which lets a good assertion end in a
    // grant.
    fake_.SetAnswer("VerifyJWT", {.body = testing::SessionTokenReply(Quote(kSession))});
  }
  void TearDown() override {
    // No server exists when a test did not start one or failed before it was made.
    if (server_) {
      server_->Close();
      // Waits until Serve has returned, so the server is not destroyed under its own coroutine.
      serving_.wait();
    }
    // Drops the kept connections to the fake business tier while the fake is still alive.
    if (state_) state_->BtClient->CloseIdle();
    // Goes back to the real clock. It comes after the server has stopped, so requests still in
    // work keep a valid clock until then.
    SetTokenClock(nullptr);
  }

  // Builds the server for one test. It must run before Host or GoodClaims, since the port is not
  // known until Listen. An empty docUrl means the fake business tier. The tls flag changes the
  // setting that the aud check obeys, and the tests' requests are sent in the same way with either
  // value.
  void Start(bool tls = false, std::string docUrl = {}) {
    auto state = std::make_shared<SignonState>();
    state->settings.GetDocUrl = docUrl.empty() ? fake_.Url() : docUrl;
    state->settings.Tls = tls;
    state->settings.BtInstanceId = "bt-instance-7";
    state->Prefix = "/brindlex";
    state->BtClient = http::Client::Make(nullptr, true);
    // Manual ticks, so the grant service is not driven by a timer of its own during a test.
    state->jwtSrv = gateway::JwtService::NewJwtService(http::Runtime().get_executor(), {.manual_ticks = true});
    // Kept in the fixture as well, so that TearDown can reach the client.
    state_ = state;
    http::Router router;
    router.Handle("/brindlex/oauth2/token", OAuth2Token, kTokenRouteOptions);
    // The relay is served under the same prefix, for the test that spends a grant there.
    gateway::RegisterAjaxRoutes(router, "/brindlex");
    server_ = std::make_unique<http::Server>(std::move(router), nullptr, http::Limits{}, state);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. Listen
    // gives an error code, which is false on success.
    ASSERT_FALSE(server_->Listen(":0"));
    // Serve runs on the shared runtime, and the future lets TearDown wait for its end.
    serving_ = asio::co_spawn(http::Runtime(), server_->Serve(), asio::use_future);
  }

  // Address and port as the aud claim must name them; the port is part of the comparison.
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // A good assertion's members for the clock at T.
  Members GoodHeader() const { return {{"alg", Quote("RS384")}, {"typ", Quote("JWT")}}; }
  // Not const, because each call takes a new jti: the endpoint exchanges a jti once, and two
  // grants in one test need different ones. The aud names the relay's path /brindlex/aj and not
  // the token route. With iat at T and exp at T + 60 the window is well inside the 300 seconds
  // allowed.
  Members GoodClaims() {
    return {{"aud", Quote("http://" + Host() + "/brindlex/aj")},
            {"exp", std::to_string(T + 60)},
            {"iat", std::to_string(T)},
            {"nbf", std::to_string(T)},
            {"iss", Quote("client-1")},
            {"sub", Quote("client-1")},
            {"jti", Quote("jti-" + std::to_string(++jti_))}};
  }
  // The third part is a fixed text and no signature of these claims. The endpoint leaves
  // verification to the business tier, and the fake's default answer accepts it.
  static std::string Unsigned(const Members& header, const Members& claims) {
    return B64(Object(header)) + "." + B64(Object(claims)) + ".c2ln";
  }

  // Sends one request to the token route. The query is appended as given, so it must bring its own
  // question mark.
  testkit::HttpAnswer Post(const std::string& body, std::map<std::string, std::string> headers = kUrlEncoded,
                           const std::string& method = "POST", const std::string& query = {}) {
    return testkit::HttpRequest(server_->port(), method, "/brindlex/oauth2/token" + query, headers, body);
  }
  // The usual case: the correct grant type and assertion type, so that the assertion alone
  // decides.
  testkit::HttpAnswer PostAssertion(const std::string& assertion) {
    return Post(FormBody(kClientCredentials, kJwtBearerAssertionType, assertion));
  }

  std::size_t VerifyRequests() const {
    std::size_t count = 0;
    // The comparison adds 1 for each matching request, so relayed documents are not counted.
    for (const auto& request : fake_.Received()) count += request.document_id == "VerifyJWT";
    return count;
  }

  // A refusal: 400 in the plain-text form with an error object, and the tag and message in the log.
  void ExpectRefused(const testkit::HttpAnswer& answer, std::string_view tag, std::string_view message) {
    // An ASSERT here leaves this helper and not the calling test, so a table goes on with its next
    // row.
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.headers[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(answer.headers[bhttp::field::cache_control], "no-store");
    EXPECT_EQ(answer.headers[bhttp::field::pragma], "no-cache");
    // Neither a refusal nor a grant may set a cookie.
    EXPECT_EQ(answer.headers.count(bhttp::field::set_cookie), 0u);
    // Must come before back() below, which is undefined on an empty text.
    ASSERT_FALSE(answer.body.empty());
    EXPECT_EQ(answer.body.back(), '\n');
    json::value error = json::parse(answer.body);
    // The client gets the same text for every refusal; which check failed is told in the log
    // alone.
    EXPECT_EQ(error.at("err").as_string(), "Check http server log for error details");
    // An empty message leaves the line ending in "Err: ", which matches any text after the tag.
    // Rows whose message comes from an underlying error rely on this.
    const std::string line = "SourceId: " + std::string(tag) + " Err: " + std::string(message);
    EXPECT_TRUE(log_.Contains(line)) << line << "\n" << log_.text();
  }

  // A grant: 200 with the token answer.
  json::object ExpectGranted(const testkit::HttpAnswer& answer) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, 200u) << answer.body << log_.text();
    // An empty object tells the caller that there was no grant; a caller that reads members
    // further must test for it first.
    if (answer.status != 200) return {};
    EXPECT_EQ(answer.headers[bhttp::field::content_type], "application/json");
    EXPECT_EQ(answer.headers[bhttp::field::cache_control], "no-store");
    EXPECT_EQ(answer.headers[bhttp::field::pragma], "no-cache");
    EXPECT_EQ(answer.headers.count(bhttp::field::set_cookie), 0u);
    json::object token = json::parse(answer.body).as_object();
    // Three members and no more, so an added one would be noticed here.
    EXPECT_EQ(token.size(), 3u);
    EXPECT_EQ(token.at("access_token").as_string().size(), 16u);
    EXPECT_EQ(token.at("token_type").as_string(), "Bearer");
    EXPECT_TRUE(token.at("expires_in").is_number());
    return token;
  }

  // The session that the fake hands out. It must reach the business tier with relayed requests and
  // must not show in the log.
  static constexpr std::string_view kSession = "session-from-bt";
  // The second that the claims are built around, set in SetUp and read again by SignedTokens
  // before each signing.
  std::int64_t T = 0;
  // Atomic because the test's thread sets it while the server's threads read it.
  std::atomic<Clock::time_point> clock_;
  int jti_ = 0;
  // Members are destroyed in reverse order, so the server and its state are gone before the fake
  // business tier and the log capture that they use.
  testkit::LogCapture log_{testkit::Logs::Both};
  testkit::FakeBt fake_;
  std::shared_ptr<SignonState> state_;
  std::unique_ptr<http::Server> server_;
  std::future<boost::system::error_code> serving_;
};

// What a row changes in an otherwise good request. An unset function leaves the members as they
// are, and a set assertion replaces the one built from them.
struct Edit {
  std::string grant_type{kClientCredentials};
  std::string assertion_type{kJwtBearerAssertionType};
  std::function<void(Members& header, Members& claims)> members;
  std::optional<std::string> assertion;  // replaces the whole assertion
};

// Each row passes the checks numbered before it and fails its own, which pins both the tag and the
// order of the checks. The tag in the log is what tells the refusals apart.
TEST_F(TokenEndpoint, EachCheckRefusesTheSmallestChangeThatFailsItAndNoEarlierOne) {
  Start();
  struct Case {
    const char* name;
    Edit edit;
    std::string_view tag;
    std::string message;  // empty: the underlying error's text
  };
  // Gives an edit that sets one claim to a JSON literal, or removes it when passed std::nullopt.
  // The arguments are captured by value because the edit runs after this call has ended.
  auto claim = [](std::string name, std::optional<std::string> literal) {
    return [name, literal](Members&, Members& claims) { claims[name] = literal; };
  };
  auto head = [](std::string name, std::optional<std::string> literal) {
    return [name, literal](Members& header, Members&) { header[name] = literal; };
  };
  const std::string t = std::to_string(T);
  // Each value lies just past its bound. For example iat T - 6 is one second more than the 5
  // allowed, and exp T + 301 with iat T makes a window of 301 seconds against 300. Rows 17 and 18
  // share a tag, so there the message is what separates them. The 3001 letters hold no dot, yet
  // the length is named, as it is checked before the split.
  const Case cases[] = {
      {"1 grant type", {.grant_type = "password"}, "yb0dv12mvs", "Invalid grant type"},
      {"2 assertion type", {.assertion_type = "urn:ietf:params:oauth:client-assertion-type:saml2-bearer"},
       "mzdyw9t26o", "Invalid client assertion type"},
      {"3 length", {.assertion = std::string(3001, 'a')}, "rlwd3tozpm", "JWT length exceeds 3000 chars"},
      {"4 two parts", {.assertion = "e30.e30"}, "vsf6macc4m", "Invalid JWT format"},
      {"4 four parts", {.assertion = "e30.e30.c2ln.c2ln"}, "vsf6macc4m", "Invalid JWT format"},
      {"5 header not base64url", {.assertion = "e30=.e30.c2ln"}, "sxe8gdanwt", ""},
      {"6 header not an object", {.assertion = B64("[1]") + ".e30.c2ln"}, "cr501hfjdc", ""},
      {"7 alg", {.members = head("alg", Quote("RS256"))}, "ixu1ywvp8z", "Invalid alg"},
      {"8 typ", {.members = head("typ", std::nullopt)}, "ohvtpuxzd0", "Invalid typ"},
      {"9 payload not base64url",
       {.assertion = B64(R"({"alg":"RS384","typ":"JWT"})") + ".e3+9.c2ln"}, "x9spdf8r61", ""},
      {"10 payload not an object", {.assertion = B64(R"({"alg":"RS384","typ":"JWT"})") + "." + B64("\"x\"") + ".c2ln"},
       "iiiqm9ikd0", ""},
      {"11 aud", {.members = claim("aud", std::nullopt)}, "f5gx0lspxl", "Invalid aud"},
      {"12 aud no URL", {.members = claim("aud", Quote("http://a b/brindlex/aj"))}, "d2e19qgt6w", ""},
      {"14 aud host", {.members = claim("aud", Quote("http://other.example/brindlex/aj"))}, "lh51a1ss6d",
       "aud host must be " + Host()},
      {"15 aud path", {.members = claim("aud", Quote("http://" + Host() + "/brindlex/api"))}, "gurqmhsajh",
       "aud path must be /brindlex/aj"},
      {"16 exp", {.members = claim("exp", std::nullopt)}, "rn7y5i0jkg", "Invalid exp"},
      {"17 exp passed", {.members = claim("exp", std::to_string(T - 1))}, "j0jrkpuaiu", "exp has expired"},
      {"18 iat", {.members = claim("iat", std::nullopt)}, "j0jrkpuaiu", "Invalid iat"},
      {"19 iat", {.members = claim("iat", std::to_string(T - 6))}, "br06qw35nx",
       "iat must be within 5 seconds from now."},
      {"20 nbf", {.members = claim("nbf", std::nullopt)}, "o1ipkk6d6c", "Invalid nbf"},
      {"21 nbf ahead", {.members = claim("nbf", std::to_string(T + 1))}, "jebu5f2zg6", "nbf too early"},
      {"22 nbf before iat", {.members = claim("nbf", std::to_string(T - 1))}, "ctumfdovws", "nbf is before iat"},
      {"23 window", {.members = claim("exp", std::to_string(T + 301))}, "j8mzsqew22",
       "Maximum exp time window is 5 mins after 1at"},
      {"24 iss", {.members = claim("iss", Quote(""))}, "ahzl2yg99d", "iss is required"},
      {"25 sub", {.members = claim("sub", std::nullopt)}, "v69wrhrcky", "sub is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a line left by an earlier row could satisfy the search for this one.
    log_.Clear();
    Members header = GoodHeader();
    Members claims = GoodClaims();
    if (c.edit.members) c.edit.members(header, claims);
    // The header and claims still count when a row gives no assertion of its own; otherwise they
    // are built and dropped.
    const std::string assertion = c.edit.assertion.value_or(Unsigned(header, claims));
    auto answer = Post(FormBody(c.edit.grant_type, c.edit.assertion_type, assertion));
    if (c.message.empty()) {
      ExpectRefused(answer, c.tag, "");
    } else {
      ExpectRefused(answer, c.tag, c.message);
    }
    EXPECT_TRUE(log_.Contains("IN OAUTH2 TOKEN"));
    // The assertion is a credential, so a refusal must not copy it to the log.
    EXPECT_FALSE(log_.Contains(assertion));
  }
  // Not one row got as far as the business tier: all of these checks come before the VerifyJWT
  // request.
  EXPECT_EQ(fake_.requests_received(), 0u);
}

TEST_F(TokenEndpoint, TlsRequiresHttpsInAud) {
  Start(/*tls=*/true);
  struct Case {
    const char* name;
    std::string aud;
    std::string_view tag;  // empty: granted
  };
  // An aud without a scheme is refused with the same tag as http, so a missing scheme is not read
  // as https. Host and path are right in all three rows, which leaves the scheme to decide.
  const Case cases[] = {
      {"http", "http://" + Host() + "/brindlex/aj", "x5i6felc07"},
      {"no scheme", "//" + Host() + "/brindlex/aj", "x5i6felc07"},
      {"https", "https://" + Host() + "/brindlex/aj", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Members claims = GoodClaims();
    claims["aud"] = Quote(c.aud);
    auto answer = PostAssertion(Unsigned(GoodHeader(), claims));
    if (c.tag.empty()) {
      ExpectGranted(answer);
    } else {
      ExpectRefused(answer, c.tag, "aud mus begin with https");
    }
  }
}

TEST_F(TokenEndpoint, BoundsOfLengthAndTimes) {
  Start();
  struct Case {
    const char* name;
    std::function<void(Members&)> edit;
    // Lets a row move the clock within the second or into the next, while the claims stay in whole
    // seconds.
    std::chrono::milliseconds past = 0ms;  // the clock at T + past
    std::string_view tag;                  // empty: granted
  };
  // Copies the pairs into a vector because the array behind an initializer_list is gone by the
  // time the edit is called.
  auto set = [](std::initializer_list<std::pair<const char*, std::int64_t>> values) {
    std::vector<std::pair<std::string, std::int64_t>> copy(values.begin(), values.end());
    return [copy](Members& claims) {
      for (const auto& [name, value] : copy) claims[name] = std::to_string(value);
    };
  };
  // The clock counts with its fraction: iat T - 5 passes at T exactly and fails one millisecond
  // later, and nbf T + 1 is too early at T + 999 ms and good at T + 1000 ms. An iat of T + 5
  // passes its own check and is stopped by nbf, so ahead of time the nbf bound is the tighter one.
  // With exp and iat both missing, exp is named, being checked first.
  const Case cases[] = {
      {"iat T-4", set({{"iat", T - 4}, {"nbf", T - 4}}), 0ms, ""},
      {"iat T-5 at .000", set({{"iat", T - 5}, {"nbf", T - 5}}), 0ms, ""},
      {"iat T-5 at .001", set({{"iat", T - 5}, {"nbf", T - 5}}), 1ms, "br06qw35nx"},
      {"iat T+6", set({{"iat", T + 6}, {"nbf", T + 6}}), 0ms, "br06qw35nx"},
      {"iat T+5 then nbf", set({{"iat", T + 5}, {"nbf", T + 5}}), 0ms, "jebu5f2zg6"},
      {"exp iat+300", set({{"exp", T + 300}}), 0ms, ""},
      {"exp iat+301", set({{"exp", T + 301}}), 0ms, "j8mzsqew22"},
      {"nbf = iat", set({{"nbf", T}}), 0ms, ""},
      {"nbf iat+1 before its second", set({{"nbf", T + 1}}), 999ms, "jebu5f2zg6"},
      {"nbf iat+1 in its second", set({{"nbf", T + 1}}), 1000ms, ""},
      {"nbf iat-1", set({{"nbf", T - 1}}), 0ms, "ctumfdovws"},
      {"exp and iat missing", [](Members& claims) { claims["exp"] = claims["iat"] = std::nullopt; }, 0ms,
       "rn7y5i0jkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, as the offset of the row before would otherwise remain.
    clock_ = At(T, c.past);
    Members claims = GoodClaims();
    c.edit(claims);
    auto answer = PostAssertion(Unsigned(GoodHeader(), claims));
    if (c.tag.empty()) {
      json::object token = ExpectGranted(answer);
      // An empty token means that ExpectGranted has already reported the failure, and at() would
      // throw here.
      if (!token.empty()) {
        const double expires_in = token.at("expires_in").to_number<double>();
        EXPECT_GT(expires_in, 0.0);
        // The latest exp among the granted rows is T + 300, so 305 leaves five seconds to spare.
        EXPECT_LE(expires_in, 305.0);
      }
    } else {
      ASSERT_TRUE(answer.ok);
      EXPECT_EQ(answer.status, 400u);
      EXPECT_TRUE(log_.Contains("SourceId: " + std::string(c.tag) + " Err: ")) << log_.text();
    }
  }

  // The length bound counts the assertion after form decoding; the signature part is not decoded, so it
  // pads the assertion to the exact length.
  clock_ = At(T);
  // The last accepted length and the first refused one.
  for (std::size_t length : {std::size_t{3000}, std::size_t{3001}}) {
    SCOPED_TRACE(length);
    std::string assertion = B64(Object(GoodHeader())) + "." + B64(Object(GoodClaims())) + ".";
    // Fills the third part up to the wanted total. The header, the claims and both dots are
    // already counted in size(), and they must come to less than 3000 for the subtraction to hold.
    assertion.append(length - assertion.size(), 's');
    auto answer = PostAssertion(assertion);
    if (length == 3000) {
      ExpectGranted(answer);
    } else {
      ExpectRefused(answer, "rlwd3tozpm", "JWT length exceeds 3000 chars");
    }
  }
}

TEST_F(TokenEndpoint, FormsOfClaims) {
  Start();
  struct Case {
    const char* name;
    std::function<void(Members& header, Members& claims)> edit;
    std::string_view tag;  // empty: granted
    std::map<std::string, std::string> headers = {};
  };
  // The ends of the signed 64-bit range. Sums and differences with such a claim, such as iat plus
  // 300, must not wrap round and let it pass.
  const std::string max = "9223372036854775807";
  const std::string min = "-9223372036854775808";
  auto claim = [](std::string name, std::string literal) {
    return [name, literal](Members&, Members& claims) { claims[name] = literal; };
  };
  auto head = [](std::string name, std::optional<std::string> literal) {
    return [name, literal](Members& header, Members&) { header[name] = literal; };
  };
  // Wraps the URL in quotes to make it a JSON string; the row with an array builds its literal by
  // hand.
  auto aud = [&](std::string value) { return claim("aud", Quote(value)); };
  const std::string port = std::to_string(server_->port());
  // A time has to be an integer literal that fits 64 bits: 1e3, 1.0 and 2^63 count as invalid,
  // while 2^63-1 is read and then fails the window. The aud is compared without regard to case and
  // without its query, but a trailing slash makes it another path. Its host is held against the
  // request's Host header, port included, so dropping the port on either side refuses. For alg and
  // typ the case does matter.
  const Case cases[] = {
      {"exp 1e3", claim("exp", "1e3"), "rn7y5i0jkg"},
      {"exp 1.0", claim("exp", "1.0"), "rn7y5i0jkg"},
      {"exp as text", claim("exp", Quote(std::to_string(T + 60))), "rn7y5i0jkg"},
      {"exp 2^63", claim("exp", "9223372036854775808"), "rn7y5i0jkg"},
      {"exp 2^63-1", claim("exp", max), "j8mzsqew22"},
      {"exp -2^63", claim("exp", min), "j0jrkpuaiu"},
      {"iat -2^63", claim("iat", min), "br06qw35nx"},
      {"iat 2^63-1", claim("iat", max), "br06qw35nx"},
      {"nbf 2^63-1", claim("nbf", max), "jebu5f2zg6"},
      {"nbf -2^63", claim("nbf", min), "ctumfdovws"},
      {"aud in capitals", aud("HTTP://127.0.0.1:" + port + "/BRINDLEX/AJ"), ""},
      {"aud with a trailing slash", aud("http://" + Host() + "/brindlex/aj/"), "gurqmhsajh"},
      {"aud without the port", aud("http://127.0.0.1/brindlex/aj"), "lh51a1ss6d"},
      {"Host without the port", aud("http://" + Host() + "/brindlex/aj"), "lh51a1ss6d", {{"Host", "127.0.0.1"}}},
      {"aud an array", claim("aud", "[" + Quote("http://" + Host() + "/brindlex/aj") + "]"), "f5gx0lspxl"},
      {"aud with a query", aud("http://" + Host() + "/brindlex/aj?x=1"), ""},
      {"aud https with Tls off", aud("https://" + Host() + "/brindlex/aj"), ""},
      {"aud [::1]", aud("http://[::1]:" + port + "/brindlex/aj"), "", {{"Host", "[::1]:" + port}}},
      {"Host in capitals", aud("http://example.test:" + port + "/brindlex/aj"), "",
       {{"Host", "EXAMPLE.test:" + port}}},
      {"alg none", head("alg", Quote("none")), "ixu1ywvp8z"},
      {"alg HS384", head("alg", Quote("HS384")), "ixu1ywvp8z"},
      {"alg ES384", head("alg", Quote("ES384")), "ixu1ywvp8z"},
      {"alg PS384", head("alg", Quote("PS384")), "ixu1ywvp8z"},
      {"alg rs384", head("alg", Quote("rs384")), "ixu1ywvp8z"},
      {"typ jwt", head("typ", Quote("jwt")), "ohvtpuxzd0"},
      {"typ JWS", head("typ", Quote("JWS")), "ohvtpuxzd0"},
      {"typ missing", head("typ", std::nullopt), "ohvtpuxzd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Members header = GoodHeader();
    Members claims = GoodClaims();
    c.edit(header, claims);
    std::map<std::string, std::string> headers = kUrlEncoded;
    // insert keeps an entry that is already there, so a row can add a Host header but could not
    // replace the Content-Type this way.
    headers.insert(c.headers.begin(), c.headers.end());
    auto answer = Post(FormBody(kClientCredentials, kJwtBearerAssertionType, Unsigned(header, claims)), headers);
    if (c.tag.empty()) {
      ExpectGranted(answer);
    } else {
      ASSERT_TRUE(answer.ok);
      EXPECT_EQ(answer.status, 400u);
      EXPECT_TRUE(log_.Contains("SourceId: " + std::string(c.tag) + " Err: ")) << log_.text();
    }
  }
}

// Where the form's values may come from: the query, a url-encoded body or a multipart body, and
// which of them wins.
TEST_F(TokenEndpoint, FormSources) {
  Start();
  struct Case {
    const char* name;
    std::string method;
    std::string content_type;  // empty: none
    std::string body;
    std::string query;
    std::string_view tag;      // empty: granted
    std::string cause = {};    // the logged detail of a form that cannot be read
  };
  // A new assertion at each call, since several rows end in a grant and each grant uses up its
  // jti.
  auto good = [this] { return FormBody(kClientCredentials, kJwtBearerAssertionType, Unsigned(GoodHeader(), GoodClaims())); };
  const std::string boundary = "b0undary";
  // Builds a multipart body in which client_assertion comes twice, first as a file part and then
  // as a plain field.
  auto multipart = [&](const std::string& assertion) {
    std::string body;
    // One part is the delimiter line, its header, an empty line and the value, with CRLF line ends
    // throughout. The extra text goes behind the name, which is how a part gets its filename.
    auto part = [&](const std::string& name, const std::string& value, const std::string& extra = {}) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" + extra + "\r\n\r\n" +
              value + "\r\n";
    };
    part("grant_type", std::string(kClientCredentials));
    part("client_assertion_type", std::string(kJwtBearerAssertionType));
    part("client_assertion", assertion, "; filename=\"a.jwt\"");
    part("client_assertion", assertion);
    // The two dashes after the last boundary mark the end of the body.
    return body + "--" + boundary + "--\r\n";
  };
  const std::string form = "application/x-www-form-urlencoded";
  // When a name is in both body and query the body's value counts, whichever of them is the good
  // one. A DELETE body is not read, so the grant type is missing and the first check refuses. A
  // form with a broken escape or too many bytes fails at that same check. The pad alone is as long
  // as the limit, so the rest of the form takes the body over it.
  const Case cases[] = {
      {"GET query", "GET", "", "", "?" + good(), ""},
      {"POST body", "POST", form, good(), "", ""},
      {"body wins over the query", "POST", form, good(), "?grant_type=password", ""},
      {"body's name hides the query's", "POST", form, "grant_type=password", "?" + good(), "yb0dv12mvs"},
      {"multipart, file part passed over", "POST", "multipart/form-data; boundary=" + boundary,
       multipart(Unsigned(GoodHeader(), GoodClaims())), "", ""},
      {"PUT", "PUT", form, good(), "", ""},
      {"DELETE body ignored", "DELETE", form, good(), "", "yb0dv12mvs"},
      {"type with parameters and capitals", "POST", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", good(), "",
       ""},
      {"broken escape", "POST", form, "grant_type=client%zzcredentials", "", "yb0dv12mvs",
       "broken percent-escape in form"},
      {"body above the limit", "POST", form, good() + "&pad=" + std::string(kTokenFormLimit, 'p'), "", "yb0dv12mvs",
       "form body above 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::map<std::string, std::string> headers;
    // An empty type sends no header at all, which differs from sending an empty one.
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    auto answer = Post(c.body, headers, c.method, c.query);
    if (c.tag.empty()) {
      ExpectGranted(answer);
    } else {
      ExpectRefused(answer, c.tag, "Invalid grant type");
      // The reason why the form could not be read follows the usual message on the log line, while
      // the client's answer stays the same.
      if (!c.cause.empty()) EXPECT_TRUE(log_.Contains("Invalid grant type " + c.cause)) << log_.text();
    }
  }
}

TEST_F(TokenEndpoint, TheVerifyJwtRequestHoldsExactlyTheSixParameters) {
  Start();
  const std::string assertion = Unsigned(GoodHeader(), GoodClaims());
  ExpectGranted(PostAssertion(assertion));
  const auto received = fake_.Received();
  // One exchange makes one request, so received[0] below is the VerifyJWT call.
  ASSERT_EQ(received.size(), 1u);
  const json::object& o = received[0].envelope.at("o").as_object();
  EXPECT_EQ(o.at("page_id").as_string(), "xxxxxxx");
  const json::object& i = o.at("i").as_object();
  EXPECT_EQ(i.at("T>").as_string(), "jParameterList");
  const json::object& params = i.at("params").as_object();
  // The count makes a seventh parameter fail the test, as the checks by name would not see it.
  EXPECT_EQ(params.size(), 6u) << json::serialize(params);
  EXPECT_EQ(params.at("requestedDocumentID").as_string(), "VerifyJWT");
  // The assertion is passed on exactly as it came, since the signature covers its encoded text.
  EXPECT_EQ(params.at("Token").as_string(), assertion);
  EXPECT_EQ(params.at("BTID").as_string(), "bt-instance-7");
  EXPECT_EQ(params.at("ipAddress").as_string(), "127.0.0.1");
  // The request carried no forwarding header, and the parameter is then present and empty, not
  // left out.
  EXPECT_EQ(params.at("forwardingipAddress").as_string(), "");
  // Host and port without a scheme or path.
  EXPECT_EQ(params.at("url").as_string(), Host());
}

TEST_F(TokenEndpoint, BusinessTierFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string_view tag;
    std::string_view message;
  };
  // Two kinds of failure with a tag each: a reply that can be read but has no non-empty string as
  // SessionToken gives "unable to obtain session id", and a reply that is not JSON gives "unable
  // to verify jwt". The number 5 belongs to the first kind, so it is not turned into text.
  const Case cases[] = {
      {"no SessionToken column", testkit::kEmptyReply, "g612nvku1n", "unable to obtain session id"},
      {"empty SessionToken", testing::SessionTokenReply("\"\""), "g612nvku1n", "unable to obtain session id"},
      {"a number", testing::SessionTokenReply("5"), "g612nvku1n", "unable to obtain session id"},
      {"not JSON", "<html>", "bkz9biova9", "unable to verify jwt"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer from SetUp. Each row posts a new assertion, so a jti cannot be the cause
    // of a refusal.
    fake_.SetAnswer("VerifyJWT", {.body = c.body});
    ExpectRefused(PostAssertion(Unsigned(GoodHeader(), GoodClaims())), c.tag, c.message);
  }
}

TEST_F(TokenEndpoint, AnUnreachableBusinessTierIsUnableToVerify) {
  // A port on which nothing is expected to listen, so the connection fails and no reply comes.
  Start(false, "http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/getDocument");
  ExpectRefused(PostAssertion(Unsigned(GoodHeader(), GoodClaims())), "bkz9biova9", "unable to verify jwt");
}

TEST_F(TokenEndpoint, ABusinessTierSlowerThanExpGivesNoGrant) {
  Start();
  Members claims = GoodClaims();
  // Two seconds ahead, so the first check of exp passes at T.
  claims["exp"] = std::to_string(T + 2);
  const std::string assertion = Unsigned(GoodHeader(), claims);
  // The business tier answers only after the assertion's exp has passed.
  fake_.SetResponder([this](const testkit::ReceivedRequest&) -> std::optional<testkit::FakeAnswer> {
    // Runs while the handler waits for its reply and moves the clock to T + 3, past exp at T + 2.
    // The refusal thus shows that exp is checked once more after the business tier has answered.
    clock_ = At(T + 3);
    return std::nullopt;
  });
  ExpectRefused(PostAssertion(assertion), "j0jrkpuaiu", "exp has expired");
  // No grant holds its jti: the same assertion in time is granted.
  fake_.SetResponder({});
  // The responder was taken away first; left in place it would move the clock ahead again during
  // the next request.
  clock_ = At(T);
  // A jti counts as used when a grant is made. Had the late attempt recorded it, this would be
  // refused as a reuse.
  ExpectGranted(PostAssertion(assertion));
}

TEST_F(TokenEndpoint, ARepeatedMemberKeepsItsLastValue) {
  Start();
  const std::string claims = Object(GoodClaims());
  // The none that stands first is replaced by RS384, so the header is good.
  ExpectGranted(PostAssertion(B64(R"({"alg":"none","typ":"JWT","alg":"RS384"})") + "." + B64(claims) + ".c2ln"));
  // The claims and their jti are those just granted, but alg is checked earlier, so the refusal
  // names alg and not the reuse.
  ExpectRefused(PostAssertion(B64(R"({"alg":"RS384","typ":"JWT","alg":"none"})") + "." + B64(claims) + ".c2ln"),
                "ixu1ywvp8z", "Invalid alg");
}

TEST_F(TokenEndpoint, AFailureInsideTheHandlerIsAnsweredInTheEndpointsForm) {
  Start();
  // Stands for any exception inside the handler. It must come back as the usual 400 with the text
  // of the exception in the log, and not as a dropped connection.
  SetTokenClock([]() -> Clock::time_point { throw std::runtime_error("clock broke"); });
  ExpectRefused(PostAssertion(Unsigned(GoodHeader(), GoodClaims())), "q0a2tkn9fx", "Panic in OAuth2Token clock broke");
  // The clock is read before the business tier is asked, so the failure leaves no request behind.
  EXPECT_EQ(fake_.requests_received(), 0u);
}

// The same endpoint with real RS384 signatures: the fake business tier checks the assertion
// against key_ instead of accepting any text.
class SignedTokens : public TokenEndpoint {
 protected:
  void SetUp() override {
    // The base must go first: it installs the injected clock and the default answer, which the
    // next lines replace.
    TokenEndpoint::SetUp();
    // The real clock: the grant's life is checked by the store against it too.
    SetTokenClock(nullptr);
    fake_.SetResponder(testing::VerifyJwtResponder(key_, std::string(kSession)));
  }
  // Reads the second again before each signing, because these tests run on the real clock and iat
  // may be at most 5 seconds old. The key is a parameter so that a test can sign good claims with
  // a foreign one.
  std::string Signed(const testing::Rs384Key& key) {
    T = WholeSecondNow();
    return key.SignedJwt(Object(GoodHeader()), Object(GoodClaims()));
  }
  testing::Rs384Key key_{std::filesystem::path(BX_TEST_DATA) / "tls" / "rsa_key.pem"};
};

TEST_F(SignedTokens, TheSignerAndVerifierAgreeAndRefuseAnotherKey) {
  testing::Rs384Key other(std::filesystem::path(BX_TEST_DATA) / "tls" / "other_rsa_key.pem");
  const std::string jwt = key_.SignedJwt(R"({"alg":"RS384","typ":"JWT"})", R"({"a":1})");
  EXPECT_TRUE(key_.VerifyJwt(jwt));
  EXPECT_FALSE(other.VerifyJwt(jwt));
  std::string changed = jwt;
  // Flips the lowest bit of the payload's second character. That turns y into x, still a letter of
  // base64url, so the check fails on the signature and not on the decoding.
  changed[changed.find('.') + 2] ^= 1;
  EXPECT_FALSE(key_.VerifyJwt(changed));
  // RSA PKCS#1 v1.5 signatures are deterministic.
  EXPECT_EQ(jwt, key_.SignedJwt(R"({"alg":"RS384","typ":"JWT"})", R"({"a":1})"));
}

TEST_F(SignedTokens, ASignedAssertionBecomesABearerTokenForTheRelay) {
  Start();
  const std::string assertion = Signed(key_);
  json::object token = ExpectGranted(PostAssertion(assertion));
  // Stops here without a grant, as the members read below would be missing.
  ASSERT_FALSE(token.empty());
  const double expires_in = token.at("expires_in").to_number<double>();
  EXPECT_GT(expires_in, 0.0);
  EXPECT_LE(expires_in, 305.0);
  const std::string grant(token.at("access_token").as_string());

  // The reply carries a new SessionToken, which the relay must hold back from a client that came
  // with a bearer token.
  fake_.SetAnswer("Echo", {.body = R"({"o":{"i":{"T>":"jDocument","CustomObject":{"SessionToken":"newer"}}}})"});
  auto relayed = testkit::HttpRequest(
      server_->port(), "POST", "/brindlex/aj",
      {{"Authorization", "Bearer " + grant}, {"Content-Type", "application/json"}},
      R"({"o":{"page_id":"p1","i":{"T>":"jParameterList","params":{"requestedDocumentID":"Echo"}}}})");
  ASSERT_TRUE(relayed.ok);
  EXPECT_EQ(relayed.status, 200u);
  // A bearer client gets no session cookie, and the next line makes sure that the new token is not
  // in the body either.
  EXPECT_EQ(relayed.headers.count(bhttp::field::set_cookie), 0u);
  EXPECT_EQ(relayed.body.find("newer"), std::string::npos);
  const auto received = fake_.Received();
  ASSERT_EQ(received.back().document_id, "Echo");
  // The request had no sessionToken of its own: the relay adds the session that was stored with
  // the grant.
  EXPECT_EQ(received.back().envelope.at("o").at("i").at("params").at("sessionToken").as_string(), kSession);

  // Nothing secret in any log line.
  for (const std::string& secret : {assertion, grant, std::string(kSession)})
    EXPECT_FALSE(log_.Contains(secret)) << secret;
}

TEST_F(SignedTokens, AnotherKeysSignatureIsRefusedByTheBusinessTier) {
  Start();
  testing::Rs384Key other(std::filesystem::path(BX_TEST_DATA) / "tls" / "other_rsa_key.pem");
  // The header and claims are good, so the endpoint's own checks pass and the signature is all
  // that is wrong.
  auto answer = PostAssertion(Signed(other));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.status, 400u);
  // One VerifyJWT request shows that the refusal came after the business tier was asked.
  EXPECT_EQ(VerifyRequests(), 1u);
}

TEST_F(SignedTokens, AnAssertionIsExchangedOnceAlsoWhenSentTwiceAtOnce) {
  Start();
  const std::string first = Signed(key_);
  ExpectGranted(PostAssertion(first));
  // The claims are still in time and the signature is good, so the used jti is the one thing left
  // to refuse it.
  ExpectRefused(PostAssertion(first), "frbel0to5r", "Reuse of jti is not allowed");

  const std::string second = Signed(key_);
  // The reuse above has logged the very line that is looked for at the end, so it is removed
  // first.
  log_.Clear();
  std::vector<std::future<testkit::HttpAnswer>> answers;
  // The async policy gives each request a thread of its own; the default policy might run them one
  // after the other inside get().
  for (int n = 0; n < 2; ++n)
    answers.push_back(std::async(std::launch::async, [&] { return PostAssertion(second); }));
  std::vector<unsigned> statuses;
  for (auto& answer : answers) statuses.push_back(answer.get().status);
  // Either request may win, so the statuses are sorted before they are compared: exactly one grant
  // and one refusal.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 400}));
  EXPECT_TRUE(log_.Contains("SourceId: frbel0to5r Err: Reuse of jti is not allowed"));
}

// The bare request has three parameters; the six seen by the business tier include the two
// addresses and the url besides. Comparing the serialized text pins the order of the members as
// well as their values.
TEST(TokenRequest, VerifyJwtRequestShape) {
  json::object request = Oauth_VerifyJWT_request("a.b.c", "bt-1");
  EXPECT_EQ(json::serialize(request),
            R"({"T>":"jParameterList","params":{"requestedDocumentID":"VerifyJWT","Token":"a.b.c","BTID":"bt-1"}})");
}

}  // namespace
}  // namespace bx::signon
