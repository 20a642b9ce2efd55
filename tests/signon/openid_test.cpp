// The OpenID Connect routes through the real server, the fake business tier and a real provider
// (oidc-provider), its pages walked by the login driver: what the business tier receives, what the browser
// is sent, and what never reaches a log.
#include "fakes/fake_bt.hpp"
#include "fakes/seal_blob.hpp"
#include "fakes/testkit.hpp"
#include "signon/oidc_peers.hpp"
#include "support/base32.hpp"
#include "support/base64.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <regex>
#include <thread>

namespace bx::signon {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::IdentityProvider;
using testing::QueryParam;
using testing::Target;
using testing::WalkLogin;
using testkit::HttpAnswer;
using testkit::HttpRequest;

// The same value configures the server, fills BtInstanceId in Settings and is passed to
// SealBtBlob, so a push or login blob matches the server unless a test changes a field on purpose.
constexpr const char* kBtId = "bt-instance-7";
// Every character that Basic credentials must escape.
constexpr const char* kSecret = "se%cr+et: a/b";
// Registered for the client bx-post and pushed under the provider key "post", so the two clients
// of the one real provider have different secrets.
constexpr const char* kPostSecret = "post-only-secret";
// The answer that lets a login finish with its redirect. The member has to be the JSON boolean
// true: false and the text "true" are each refused with a tag of their own further down.
constexpr const char* kClaimsTrue = R"({"o":{"i":{"CustomObject":{"claimsReceived":true}}}})";

// The server, the fake business tier and the helpers; the provider comes from the fixtures below.
class OidcRoutes : public ::testing::Test {
 protected:
  // Implementations go through Settings, which locks mutex_ and copies key_. So call this without
  // holding mutex_, and after the setup key has arrived.
  virtual json::object MainSettings() = 0;

  // Answers and responder are in place before the server starts, so its first setup request
  // already finds them and the key it carries is caught.
  void SetUp() override {
    fake_.SetAnswer("OidLoginResult", testkit::FakeAnswer{.body = kClaimsTrue});
    // Only listens: it takes the setup key out of RecordPK and returns nullopt, so it supplies no
    // answer of its own to any document.
    fake_.SetResponder([this](const testkit::ReceivedRequest& request) -> std::optional<testkit::FakeAnswer> {
      if (request.document_id != "OidInfoRequest") return std::nullopt;
      std::lock_guard lock(mutex_);
      key_ = std::string(request.envelope.at("o").at("i").at("params").at("RecordPK").as_string());
      // The push needs its own thread: MainSettings locks mutex_, which this responder still
      // holds, and the mutex is not recursive. The new thread simply waits until the lock is
      // released.
      if (push_on_request_) pushers_.emplace_back([this] { Push(MainSettings()); });
      return std::nullopt;
    });
    StartServer(fake_.Url());
  }
  // The threads are moved out under the lock but joined outside it, because a pusher may still be
  // waiting for mutex_ in Settings. They have to be joined here, while the fixture they call into
  // still exists; destroying a joinable std::thread would end the program.
  void TearDown() override {
    std::vector<std::thread> pushers;
    {
      std::lock_guard lock(mutex_);
      pushers.swap(pushers_);
    }
    for (auto& pusher : pushers) pusher.join();
  }

  // The configuration is pieced together from raw strings: port 5000 gives
  // {"locals":{...,"port":5000,"bt_instance_id":"bt-instance-7","get_doc_url":"..."}}. The port
  // stays the same over restarts within a suite, and doc_url is a parameter so that a test can
  // point the server at a business tier that is down.
  void StartServer(const std::string& doc_url) {
    server_ = std::make_unique<testkit::ServerProcess>(
        R"({"locals":{"use_unencrypted_http":true,"debug":true,"port":)" + std::to_string(port_) +
        R"(,"bt_instance_id":")" + kBtId + R"(","get_doc_url":")" + doc_url + R"("}})");
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stderr();
  }

  // Ends in a slash, so a route name can be appended directly: Base() + "oidrsp" is the redirect
  // URI registered with the real provider.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/brindlex/"; }

  // The setup key, from the setup request that the first resource request sends.
  std::string SetupKey() {
    // The answer is not looked at; the request is there to make the server ask for its settings,
    // which is when the responder stores key_.
    HttpRequest(port_, "GET", "/brindlex/rs/index.htm");
    // Generous: under a loaded parallel run the server's start and its setup request took more than 5 s.
    std::string key;
    // If the wait runs out, the key is still empty and is returned that way; the callers assert
    // that it is not empty.
    testkit::WaitFor([&] {
      std::lock_guard lock(mutex_);
      key = key_;
      return !key.empty();
    });
    return key;
  }

  // Builds the settings document around a copy of key_ taken under the lock. Before the setup
  // request has arrived RecordPk would be empty, so SetupKey or the responder has to come first.
  // Tests that need a mismatch overwrite a member of the result.
  json::object Settings(json::object providers, bool use = true) {
    std::string key;
    {
      std::lock_guard lock(mutex_);
      key = key_;
    }
    return {{"BtInstanceId", kBtId}, {"RecordPk", key}, {"UseOpenId", use}, {"ProviderInfo", std::move(providers)}};
  }
  json::object Provider(const std::string& url, const std::string& id, const std::string& secret) {
    return {{"ProviderUrl", url}, {"ClientId", id}, {"ClientSecret", secret}};
  }

  // The seal uses kBtId even when the settings name another instance, so such a push can be opened
  // and is refused for its contents. Accepted settings are answered with an empty body, refused
  // ones with an error object that Tag can look up.
  HttpAnswer Push(const json::object& settings) {
    return HttpRequest(port_, "GET",
                       "/brindlex/oidinfo?info=" + testkit::SealBtBlob(json::serialize(settings), kBtId));
  }
  // Waits for the key first, because MainSettings copies it into the push. A refusal is recognised
  // by its body, and the Tag after the assertion is evaluated only when that assertion fails.
  void Install() {
    ASSERT_FALSE(SetupKey().empty());
    HttpAnswer answer = Push(MainSettings());
    ASSERT_EQ(answer.status, 200u);
    ASSERT_EQ(answer.body, "") << Tag(answer);
  }

  // An empty base stands for the server's own Base(). The sealed text serves as the state of the
  // login start and is expected back unchanged in the result that the business tier receives.
  std::string Blob(const std::string& provider_key, const std::string& base = {}) {
    json::object blob{{"PrvPk", provider_key}, {"BaseUrl", base.empty() ? Base() : base}, {"Purpose", "login-42"}};
    return testkit::SealBtBlob(json::serialize(blob), kBtId);
  }
  HttpAnswer Oidreq(const std::string& blob) { return HttpRequest(port_, "GET", "/brindlex/oidreq?state=" + blob); }

  // Stops the server so that its log file holds every line.
  std::string FinalLog() {
    // Log file and console output are joined, so a check that a secret is absent covers both. The
    // server is stopped afterwards: make further requests only after another StartServer.
    server_->Signal(SIGTERM);
    return server_->LogFile() + server_->Stdout();
  }

  // The source tag that the log holds for an error object's id.
  std::string Tag(const HttpAnswer& answer) {
    boost::system::error_code ec;
    json::value body = json::parse(answer.body, ec);
    // An answer without an error object, such as a redirect, gives a readable text with its body
    // instead of a failure, so a wrong outcome shows up directly in the comparison of tags.
    if (ec || !body.is_object() || !body.as_object().contains("err_id"))
      return "(no error object: " + answer.body + ")";
    // The group takes the run of non-blank characters after SourceId, so a line with "Id: 17
    // SourceId: abc" yields "abc" for the err_id "17".
    const std::regex line("Id: " + std::string(body.at("err_id").as_string()) + " SourceId: (\\S+)");
    // Looks up to 100 times with 50 ms between, about 5 seconds in all, before it reports that the
    // id was not logged.
    for (int i = 0; i < 100; ++i) {
      std::smatch match;
      // The console echo comes at once; the log file takes its lines in batches.
      const std::string log = server_->Stdout();
      if (std::regex_search(log, match, line)) return match[1];
      std::this_thread::sleep_for(50ms);
    }
    return "(not logged)";
  }

  // The result travels as Base32 text in RecordPK. One that does not decode still takes a place in
  // the list, so the counts stay right, and the list follows the order in which the fake hands out
  // its requests.
  std::vector<std::string> LoginResults() {
    std::vector<std::string> results;
    for (const auto& request : fake_.Received())
      if (request.document_id == "OidLoginResult") {
        auto decoded = support::Base32Decode(request.envelope.at("o").at("i").at("params").at("RecordPK").as_string());
        results.push_back(decoded.value_or("(not Base32)"));
      }
    return results;
  }
  std::size_t Count(const std::string& document) {
    std::size_t count = 0;
    for (const auto& request : fake_.Received()) count += request.document_id == document;
    return count;
  }

  // One variable shared by both fixtures below. Each sets it in SetUpTestSuite, before any server
  // starts, and it then holds for the whole suite.
  static inline unsigned short port_ = 0;
  testkit::FakeBt fake_;
  std::unique_ptr<testkit::ServerProcess> server_;
  // Guards key_, push_on_request_ and pushers_, which the fake's responder uses while the test
  // body runs. std::mutex is not recursive, so code that holds it must not call Settings or
  // SetupKey.
  std::mutex mutex_;
  std::string key_;
  // When set, the responder answers a setup request with a push of MainSettings from a separate
  // thread, so a login start can get its settings while it waits.
  bool push_on_request_ = false;
  std::vector<std::thread> pushers_;
};

// Against the real provider, one per test program; the server's port is fixed for the provider's redirect URIs.
class OpenIdTest : public OidcRoutes {
 protected:
  // The port has to be chosen before the provider is created, because the redirect URI that
  // contains it is part of both client registrations.
  static void SetUpTestSuite() {
    port_ = testkit::FreePort();
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port_) + "/brindlex/oidrsp";
    // Two clients that differ in how they authenticate at the token endpoint: bx-basic by the
    // Authorization header, bx-post by form fields. Their ids and secrets must agree with
    // MainSettings.
    json::array clients{
        json::object{{"client_id", "bx-basic"}, {"client_secret", kSecret}, {"redirect_uris", json::array{redirect}},
                     {"token_endpoint_auth_method", "client_secret_basic"}},
        json::object{{"client_id", "bx-post"}, {"client_secret", kPostSecret},
                     {"redirect_uris", json::array{redirect}}, {"token_endpoint_auth_method", "client_secret_post"}}};
    idp_ = new IdentityProvider(std::move(clients), json::array{"bx-post"});
  }
  static void TearDownTestSuite() {
    delete idp_;
    idp_ = nullptr;
  }
  void SetUp() override {
    // Checked before the base SetUp, so no server is started for a provider that is not there.
    ASSERT_TRUE(idp_->ready()) << "the provider did not start";
    OidcRoutes::SetUp();
  }
  void TearDown() override {
    OidcRoutes::TearDown();
    // The provider outlives the single test, so what it has recorded is taken and dropped here;
    // otherwise the next test would find these requests among its own.
    idp_->Requests(100ms);
  }
  // Both entries name the same issuer but different clients. The member names "main" and "post"
  // are the keys that Blob puts into PrvPk to choose between them.
  json::object MainSettings() override {
    return Settings({{"main", Provider(idp_->issuer(), "bx-basic", kSecret)},
                     {"post", Provider(idp_->issuer(), "bx-post", kPostSecret)}});
  }

  static inline IdentityProvider* idp_ = nullptr;
};

// Walks the browser's part up to the callback URL, sends the callback itself, then follows the
// identity from the provider's tokens to the text at the business tier, and at the end searches
// the log.
TEST_F(OpenIdTest, AWholeLoginHandsTheVerifiedIdentityToTheBusinessTier) {
  Install();
  const std::string blob = Blob("main");
  auto walk = WalkLogin("http://127.0.0.1:" + std::to_string(port_) + "/brindlex/oidreq?state=" + blob, "user-1");
  ASSERT_EQ(walk.error, "");
  // rfind with position 0 can match only at the start, so this is a prefix test. The walk stops at
  // the callback URL without requesting it, which leaves the code unspent for the request below.
  ASSERT_EQ(walk.callback.rfind(Base() + "oidrsp?", 0), 0u) << walk.callback;
  const std::string code = QueryParam(walk.callback, "code").value_or("");
  ASSERT_FALSE(code.empty());

  // Drops what the login pages caused, so the requests read later belong to the callback.
  idp_->Requests(100ms);
  HttpAnswer answer = HttpRequest(port_, "GET", Target(walk.callback));
  ASSERT_EQ(answer.status, 302u) << Tag(answer);
  EXPECT_EQ(answer.headers[boost::beast::http::field::location], Base() + "rs/index.htm?claimsRecvd=true");
  std::string access_token, id_token;
  // The entry named "/token (issued)" carries the tokens handed out. They are needed in clear to
  // compare the claims and to search the log for them.
  for (const auto& seen : idp_->Requests())
    if (seen.path == "/token (issued)") {
      access_token = seen.access_token;
      id_token = seen.id_token;
    }
  ASSERT_FALSE(access_token.empty());
  // A compact JWT has three parts, header, payload and signature, and therefore two dots. The
  // payload is cut out between them further down.
  ASSERT_EQ(std::count(id_token.begin(), id_token.end(), '.'), 2);
  EXPECT_EQ(answer.headers.count(boost::beast::http::field::set_cookie), 0u);

  auto results = LoginResults();
  ASSERT_EQ(results.size(), 1u);
  const std::string& text = results[0];
  // Compares the raw text, not the parsed value: the four-blank indentation, the place of
  // OAuth2Token at the front and the replaced access token are all part of what is expected.
  EXPECT_EQ(text.rfind("{\n    \"claims\": {\n        \"OAuth2Token\": {\n"
                       "            \"access_token\": \"*REDACTED*\"",
                       0),
            0u)
      << text;
  json::object result = json::parse(text).as_object();
  std::vector<std::string> order;
  // Boost.JSON objects keep the order in which members were inserted, so walking the parsed object
  // gives the order of the text.
  for (const auto& member : result) order.emplace_back(member.key());
  EXPECT_EQ(order, (std::vector<std::string>{"claims", "error", "state"}));
  EXPECT_EQ(result.at("error").as_string(), "");
  // This is the blob that the login start was called with, not the state that the server sent to
  // the provider.
  EXPECT_EQ(result.at("state").as_string(), blob);
  const json::object& claims = result.at("claims").as_object();
  order.clear();
  for (const auto& member : claims) order.emplace_back(member.key());
  EXPECT_EQ(order, (std::vector<std::string>{"OAuth2Token", "IDTokenClaims", "UserInfo"}));
  const json::object& token = claims.at("OAuth2Token").as_object();
  EXPECT_EQ(token.at("access_token").as_string(), "*REDACTED*");
  EXPECT_EQ(token.at("token_type").as_string(), "Bearer");
  EXPECT_GT(token.at("expires_in").as_int64(), 0);
  // The claims are the payload as issued, only indented: without the layout's blanks they are its very text.
  const std::size_t from = text.find("\"IDTokenClaims\": ") + 17;
  // Both offsets count characters. The 17 above is the length of the quoted name with its colon
  // and blank, so from lies on the opening brace; the 10 here is a newline, eight blanks and the
  // closing brace, so to lies just past that brace.
  const std::size_t to = text.find("\n        },\n        \"UserInfo\"") + 10;
  std::string compact;
  bool in_string = false;
  for (std::size_t i = from; i < to; ++i) {
    const char c = text[i];
    // Blanks and newlines are dropped only outside strings, and a quote after a backslash does not
    // end a string. A blank inside a claim's value therefore survives the comparison.
    if (c == '"' && text[i - 1] != '\\') in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) compact.push_back(c);
  }
  const std::size_t first_dot = id_token.find('.');
  // Takes what lies between the two dots: for "aaa.bbb.cc" the dots are at 3 and 7, so 7 - 3 - 1 =
  // 3 characters from position 4 give "bbb".
  const std::string payload_part = id_token.substr(first_dot + 1, id_token.rfind('.') - first_dot - 1);
  // A comparison of bytes, so a change in member order, number format or escaping would show,
  // which comparing parsed values could miss.
  EXPECT_EQ(compact, support::Base64Decode(payload_part, support::kBase64RawUrl).bytes);
  const json::object& id = claims.at("IDTokenClaims").as_object();
  EXPECT_EQ(id.at("iss").as_string(), idp_->issuer());
  EXPECT_EQ(id.at("aud").as_string(), "bx-basic");
  EXPECT_EQ(id.at("sub").as_string(), "user-1");
  EXPECT_TRUE(id.contains("nonce"));
  const json::object& info = claims.at("UserInfo").as_object();
  order.clear();
  for (const auto& member : info) order.emplace_back(member.key());
  // The full list in order: a further member in UserInfo, or a missing one, fails here.
  EXPECT_EQ(order, (std::vector<std::string>{"sub", "profile", "email", "email_verified"}));
  EXPECT_EQ(info.at("sub").as_string(), "user-1");
  EXPECT_EQ(info.at("email").as_string(), "user-1@example.test");
  EXPECT_EQ(info.at("email_verified").as_bool(), true);

  // Comes after the last request of the test, because FinalLog stops the server.
  const std::string log = FinalLog();
  EXPECT_NE(log.find("claims recieved: true"), std::string::npos);
  EXPECT_NE(log.find("Final Opend ID redirect."), std::string::npos);
  // The signature is searched for on its own, in case a token is logged in part. The 40 Base32
  // characters stand for the first 25 bytes of the result, which lie in its fixed opening, so they
  // would reveal an encoded result even if it were cut short.
  for (const std::string& secret : {std::string(kSecret), code, access_token, id_token,
                                    id_token.substr(id_token.rfind('.')), text,
                                    support::Base32Encode(text).substr(0, 40)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The first login shows a try with Basic and then one with form fields, {true, false}; the second
// shows {false}. Both run against the same server process, which has to remember what worked.
TEST_F(OpenIdTest, APostOnlyClientIsAnsweredAfterOneBasicTryAndGetsPostFromThenOn) {
  Install();
  for (int login = 0; login < 2; ++login) {
    // Empties the record at the start of each round, so the list below holds the token requests of
    // one login.
    idp_->Requests(100ms);
    auto walk = WalkLogin("http://127.0.0.1:" + std::to_string(port_) + "/brindlex/oidreq?state=" + Blob("post"),
                          "user-2");
    ASSERT_EQ(walk.error, "");
    HttpAnswer answer = HttpRequest(port_, "GET", Target(walk.callback));
    ASSERT_EQ(answer.status, 302u) << Tag(answer);
    std::vector<bool> basic;
    // The exact path leaves out the separate "/token (issued)" entries, which would otherwise add
    // to the count of tries.
    for (const auto& seen : idp_->Requests())
      if (seen.path == "/token") basic.push_back(seen.basic);
    const std::vector<bool> expected = login == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false};
    EXPECT_EQ(basic, expected) << "login " << login;
  }
}

TEST_F(OpenIdTest, TheLoginStartRedirectsWithTheParametersInOrder) {
  Install();
  // The base URL with and without its final slash must give the same redirect URI, since the
  // provider has only that one registered.
  for (const std::string& base : {Base(), Base().substr(0, Base().size() - 1)}) {
    HttpAnswer answer = Oidreq(Blob("main", base));
    ASSERT_EQ(answer.status, 302u) << Tag(answer);
    const std::string location(answer.headers[boost::beast::http::field::location]);
    ASSERT_EQ(location.rfind(idp_->issuer() + "/auth?", 0), 0u) << location;
    std::vector<std::string> names;
    const std::string query = location.substr(location.find('?') + 1);
    // Collects the names without decoding: for "a=1&b=2" the first round ends at 3, stores "a" and
    // goes on at 4; the second finds no further ampersand, takes the size 7 as its end, stores "b"
    // and the loop stops at 8.
    for (std::size_t at = 0; at < query.size();) {
      std::size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      names.push_back(query.substr(at, query.find('=', at) - at));
      at = end + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "nonce",
                                               "redirect_uri", "response_type", "scope", "state"}));
    EXPECT_EQ(QueryParam(location, "redirect_uri"), Base() + "oidrsp") << base;
    EXPECT_EQ(QueryParam(location, "scope"), "openid profile email");
    EXPECT_EQ(QueryParam(location, "code_challenge_method"), "S256");
    EXPECT_EQ(QueryParam(location, "client_id"), "bx-basic");
    // S256 is a SHA-256 hash, and its 32 bytes take 43 characters in Base64 without padding.
    EXPECT_EQ(QueryParam(location, "code_challenge")->size(), 43u);
  }
}

// There is no Install here: the login start itself has to send the setup request, wait for the
// settings pushed by the responder's thread and then redirect, all within one browser request.
TEST_F(OpenIdTest, BeforeSettingsOneSetupRequestThenARedirectOnceTheBusinessTierPushes) {
  {
    // The flag is set under the lock because the responder reads it under the same lock, and
    // before the login start, which triggers the responder.
    std::lock_guard lock(mutex_);
    push_on_request_ = true;
  }
  HttpAnswer answer = Oidreq(Blob("main"));
  EXPECT_EQ(answer.status, 302u) << Tag(answer);
  EXPECT_EQ(Count("OidInfoRequest"), 1u);
}

// The fake takes the setup request but nothing is pushed, so the login start ends with an error of
// its own. The count shows that it did not ask again while waiting.
TEST_F(OpenIdTest, BeforeSettingsWithoutAPushTheLoginStartGivesUp) {
  HttpAnswer answer = Oidreq(Blob("main"));
  EXPECT_EQ(Tag(answer), "nbe1uf37fy");
  EXPECT_EQ(Count("OidInfoRequest"), 1u);
}

TEST_F(OpenIdTest, RefusalsOfTheLoginStartReachNoProvider) {
  Install();
  // Install made the server read the provider's discovery document; those requests are dropped so
  // that the empty list at the end speaks for the refused login starts alone.
  idp_->Requests(100ms);
  struct Row {
    const char* name;
    std::string blob;
    const char* tag;
  };
  // The first three blobs are sealed properly and fail on their contents, the last two fail before
  // there are contents to read. The tags tell these stages apart.
  const Row rows[] = {
      {"unknown provider key", Blob("nobody"), "hfl6cbu0f3"},
      {"relative BaseUrl", Blob("main", "/brindlex/"), "uc3upzt5ih"},
      {"BaseUrl with a query", Blob("main", Base() + "?x=1"), "uc3upzt5ih"},
      {"garbage state", "not-a-blob", "xgdr4g1ydq"},
      {"no state", "", "kk6541lmga"},
  };
  for (const Row& row : rows) EXPECT_EQ(Tag(Oidreq(row.blob)), row.tag) << row.name;
  EXPECT_TRUE(idp_->Requests().empty());
}

TEST_F(OpenIdTest, CallbackRefusals) {
  Install();
  HttpAnswer start = Oidreq(Blob("main"));
  ASSERT_EQ(start.status, 302u);
  // Taken from the redirect, so this is the server's own sealed state and not the blob of the
  // business tier.
  const std::string state = *QueryParam(std::string(start.headers[boost::beast::http::field::location]), "state");
  std::string changed = state;
  // Replaces the middle character by A, or by B if it was A already, so the text really differs
  // whatever the state was.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  const std::string foreign = std::string(64, 'A');  // what a state sealed by another run looks like here
  struct Row {
    const char* name;
    std::string query;
    const char* tag;
  };
  // The rows go from a state that cannot be opened to one that is genuine. The last two share the
  // untouched state: one is refused for its issuer, the other only when the code is exchanged at
  // the provider.
  const Row rows[] = {
      {"a changed character", "state=" + changed + "&code=x", "c7ygrmg1ydq"},
      {"a state of another run", "state=" + foreign + "&code=x", "c7ygrmg1ydq"},
      {"not Base64", "state=a+b&code=x", "ul0gfsd2lk2"},
      {"a foreign iss", "state=" + state + "&code=x&iss=https%3A%2F%2Fevil.test", "xrplauh5qg"},
      {"a code the provider never issued", "state=" + state + "&code=made-up", "a0344ekilf"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Tag(HttpRequest(port_, "GET", "/brindlex/oidrsp?" + row.query)), row.tag) << row.name;
  EXPECT_TRUE(LoginResults().empty());
}

// The state comes from the first server process and the callback reaches the second. It fails with
// the same tag as a changed state, although the settings are installed again and the provider's
// code is still unspent.
TEST_F(OpenIdTest, ALoginStartedBeforeARestartFailsItsCallback) {
  Install();
  auto walk = WalkLogin("http://127.0.0.1:" + std::to_string(port_) + "/brindlex/oidreq?state=" + Blob("main"),
                        "user-1");
  ASSERT_EQ(walk.error, "");
  server_.reset();
  {
    std::lock_guard lock(mutex_);
    // Without this SetupKey would return the first server's key at once, and the push to the new
    // process would carry a key that is not its own.
    key_.clear();
  }
  StartServer(fake_.Url());
  Install();
  EXPECT_EQ(Tag(HttpRequest(port_, "GET", Target(walk.callback))), "c7ygrmg1ydq");
  EXPECT_TRUE(LoginResults().empty());
}

// The server accepts a state more than once; what stops the misuse is the provider, which refuses
// the code exchange in both cases, hence the same tag twice.
TEST_F(OpenIdTest, AReplayedCallbackAndAnotherLoginsCodeAreRefusedByTheProvider) {
  Install();
  const std::string oidreq = "http://127.0.0.1:" + std::to_string(port_) + "/brindlex/oidreq?state=";
  auto first = WalkLogin(oidreq + Blob("main"), "user-1");
  auto second = WalkLogin(oidreq + Blob("main"), "user-3");
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  // Login A's code with login B's state: B's verifier does not match A's challenge.
  const std::string swapped = "/brindlex/oidrsp?code=" + *QueryParam(first.callback, "code") +
                              "&state=" + *QueryParam(second.callback, "state");
  EXPECT_EQ(Tag(HttpRequest(port_, "GET", swapped)), "a0344ekilf");
  // The failed swap above spent none of the second login's own code, so its proper callback still
  // succeeds. The same request sent again then fails, because the code has been redeemed.
  ASSERT_EQ(HttpRequest(port_, "GET", Target(second.callback)).status, 302u);
  EXPECT_EQ(Tag(HttpRequest(port_, "GET", Target(second.callback))), "a0344ekilf");
  EXPECT_EQ(LoginResults().size(), 1u);
}

// An error from the provider is no refusal by the server: it sends a result without claims and
// redirects if the business tier accepts that. The rows then show what happens when the business
// tier's answer is not an acceptance.
TEST_F(OpenIdTest, AProviderErrorIsPassedOnWithoutClaimsAndTheBusinessTierDecides) {
  Install();
  HttpAnswer start = Oidreq(Blob("main"));
  const std::string state = *QueryParam(std::string(start.headers[boost::beast::http::field::location]), "state");
  // Contains no code, so no token exchange takes place and the same query can be sent again for
  // each row.
  const std::string query = "/brindlex/oidrsp?error=access_denied&state=" + state;

  HttpAnswer answer = HttpRequest(port_, "GET", query);
  EXPECT_EQ(answer.status, 302u) << Tag(answer);
  auto results = LoginResults();
  ASSERT_EQ(results.size(), 1u);
  json::object result = json::parse(results[0]).as_object();
  EXPECT_FALSE(result.contains("claims"));
  EXPECT_EQ(result.at("error").as_string(), "access_denied");

  struct Row {
    const char* name;
    const char* answer;
    const char* tag;
  };
  const Row rows[] = {
      {"no o/i", R"({"x":1})", "fxx7wv246c"},
      {"claims not taken", R"({"o":{"i":{"CustomObject":{"claimsReceived":false}}}})", "gwsa0l976t"},
      {"claimsReceived as text", R"({"o":{"i":{"CustomObject":{"claimsReceived":"true"}}}})", "kjasuk"},
      {"not JSON", "<html>", "jwhehrhi"},
  };
  for (const Row& row : rows) {
    // Replaces the answer set in SetUp, so the same callback now meets a different reply from the
    // business tier.
    fake_.SetAnswer("OidLoginResult", testkit::FakeAnswer{.body = row.answer});
    EXPECT_EQ(Tag(HttpRequest(port_, "GET", query)), row.tag) << row.name;
  }
}

// Uses SetupKey instead of Install, so the server has a key to check pushes against but no
// settings yet. The order of the steps matters, because later pushes build on what earlier ones
// left in the server.
TEST_F(OpenIdTest, ProviderSettingsCases) {
  ASSERT_FALSE(SetupKey().empty());
  struct Row {
    const char* name;
    json::object settings;
    const char* tag;  // null: accepted
  };
  // Each of these two starts from valid settings and changes a single member, so the tag belongs
  // to that member.
  json::object wrongId = Settings({});
  wrongId["BtInstanceId"] = "someone-else";
  json::object wrongKey = Settings({});
  wrongKey["RecordPk"] = "not-the-key";
  // Its discovery document names the right issuer and both endpoints, which leaves the absent
  // jwks_uri as the reason for the refusal.
  testkit::FakeBt noJwks;
  noJwks.SetDefaultAnswer(testkit::FakeAnswer{
      .body = R"({"issuer":")" + noJwks.Url("") + R"(","authorization_endpoint":")" + noJwks.Url("/a") +
              R"(","token_endpoint":")" + noJwks.Url("/t") + R"("})"});
  // Discovery documents that are no documents.
  testkit::FakeBt redirecting, html, oversized, truncated;
  redirecting.SetDefaultAnswer(testkit::FakeAnswer{.status = 302, .body = ""});
  html.SetDefaultAnswer(testkit::FakeAnswer{.body = "<html>login</html>", .content_type = "text/html"});
  // 2 << 20 is 2,097,152, so the issuer alone fills 2 MiB. The JSON is well formed, and it is the
  // size that makes the answer unusable.
  oversized.SetDefaultAnswer(testkit::FakeAnswer{.body = "{\"issuer\":\"" + std::string(2 << 20, 'x') + "\"}"});
  truncated.SetDefaultAnswer(testkit::FakeAnswer{.body = R"({"issuer":"x","jwks_uri":"y"})", .cut_body = true});
  // Trouble with discovery shares one tag, from a redirect to a provider that cannot be reached,
  // while faults in the settings themselves have their own. In the row "another issuer" a single
  // added slash is enough, so the issuer is compared exactly.
  Row rows[] = {
      {"redirecting", Settings({{"main", Provider(redirecting.Url(""), "x", kSecret)}}), "s6b6ll4mv8"},
      {"HTML", Settings({{"main", Provider(html.Url(""), "x", kSecret)}}), "s6b6ll4mv8"},
      {"oversized", Settings({{"main", Provider(oversized.Url(""), "x", kSecret)}}), "s6b6ll4mv8"},
      {"truncated", Settings({{"main", Provider(truncated.Url(""), "x", kSecret)}}), "s6b6ll4mv8"},
      {"another business tier", wrongId, "otfqstlml2"},
      {"another setup key", wrongKey, "nkvpqhsu2g"},
      {"no ClientSecret", Settings({{"main", Provider(idp_->issuer(), "bx-basic", "")}}), "iar2vpo66o"},
      {"no ProviderUrl", Settings({{"main", Provider("", "bx-basic", kSecret)}}), "dkne43h2ao"},
      {"another issuer", Settings({{"main", Provider(idp_->issuer() + "/", "bx-basic", kSecret)}}), "s6b6ll4mv8"},
      {"no jwks_uri", Settings({{"main", Provider(noJwks.Url(""), "bx-basic", kSecret)}}), "s6b6ll4mv8"},
      {"a provider that is down", Settings({{"main", Provider("http://127.0.0.1:1", "x", kSecret)}}), "s6b6ll4mv8"},
  };
  for (const Row& row : rows) EXPECT_EQ(Tag(Push(row.settings)), row.tag) << row.name;
  // None of them completed the setup: a login start still asks for settings.
  EXPECT_EQ(Tag(Oidreq(Blob("main"))), "nbe1uf37fy");

  // The first provider stays when the second fails; the setup stays incomplete.
  json::object half = Settings({{"a-first", Provider(idp_->issuer(), "bx-basic", kSecret)},
                                {"b-second", Provider(idp_->issuer(), "bx-post", "")}});
  EXPECT_EQ(Tag(Push(half)), "iar2vpo66o");
  EXPECT_EQ(Tag(Oidreq(Blob("a-first"))), "nbe1uf37fy");
  // An empty provider list completes it, and the provider stored before is usable.
  EXPECT_EQ(Push(Settings({})).body, "");
  EXPECT_EQ(Oidreq(Blob("a-first")).status, 302u);
  // UseOpenId false leaves the providers, but logins stop until it is true again.
  EXPECT_EQ(Push(Settings({}, false)).body, "");
  EXPECT_EQ(Tag(Oidreq(Blob("a-first"))), "q786bdc60w");
  EXPECT_EQ(Push(Settings({})).body, "");
  EXPECT_EQ(Oidreq(Blob("a-first")).status, 302u);

  const std::string log = FinalLog();
  // A mismatch of instances logs both ids, so the message must name the one from the push and the
  // one from the configuration.
  EXPECT_NE(log.find("ID from business tier was: someone-else, ID configured on http server: bt-instance-7"),
            std::string::npos);
  EXPECT_NE(log.find("OpenID Connect discovery failed for " + redirecting.Url("") +
                     " status 302: redirects are not followed"),
            std::string::npos);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find(kPostSecret), std::string::npos);
}

// Nothing is installed first: a logout works without provider settings. It is tried with a session
// id, without one, and with the business tier out of reach.
TEST_F(OpenIdTest, FrontChannelLogoutTellsTheBusinessTierAndAlwaysAnswers200) {
  for (const char* query : {"?sid=session-9", ""}) {
    HttpAnswer answer = HttpRequest(port_, "GET", std::string("/brindlex/oidlogout") + query);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.headers[boost::beast::http::field::cache_control], "no-cache, no-store");
    EXPECT_EQ(answer.headers[boost::beast::http::field::pragma], "no-cache");
    // Front-channel logout is loaded by the provider's page in a frame, and either of these
    // headers could keep the browser from doing so.
    EXPECT_EQ(answer.headers.count("Content-Security-Policy"), 0u);
    EXPECT_EQ(answer.headers.count("X-Frame-Options"), 0u);
  }
  std::vector<json::value> sent;
  for (const auto& request : fake_.Received())
    if (request.document_id == "OIDCLogout") sent.push_back(request.envelope);
  ASSERT_EQ(sent.size(), 2u);
  // Compares the serialized text, so the order of the members counts as well as their values.
  EXPECT_EQ(json::serialize(sent[0]),
            R"({"o":{"i":{"T>":"jParameterList","params":{"RecordPK":"session-9","requestedDocumentID":"OIDCLogout"}},)"
            R"("page_id":"oidc-logout"}})");
  // Without a sid the message is still sent, with an empty RecordPK.
  EXPECT_EQ(sent[1].at("o").at("i").at("params").at("RecordPK").as_string(), "");
  EXPECT_FALSE(sent[1].at("o").at("i").at("params").as_object().contains("sessionToken"));

  // Read before the restart below, since it stops the first server and the next StartServer
  // replaces it.
  const std::string log = FinalLog();
  EXPECT_NE(log.find(" Oidc_logout_handler: got reply"), std::string::npos);
  EXPECT_NE(log.find(" Oidc_logout_handler: got logout reply: {"), std::string::npos);
  EXPECT_NE(log.find(" exit Oidc_logout_handler"), std::string::npos);

  // With the business tier down the provider still gets its 200.
  server_.reset();
  StartServer("http://127.0.0.1:1/getDocument");
  HttpAnswer answer = HttpRequest(port_, "GET", "/brindlex/oidlogout?sid=s");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers[boost::beast::http::field::cache_control], "no-cache, no-store");
}

TEST_F(OpenIdTest, ACallbackBeforeAnySettingsIsRefused) {
  // The tag differs from those for a bad state in CallbackRefusals, so the absence of settings is
  // noticed before the state is judged.
  EXPECT_EQ(Tag(HttpRequest(port_, "GET", "/brindlex/oidrsp?state=x&code=y")), "ul0dum2lk2");
}

// Against the scripted provider: tokens and answers that no real provider gives.
class ScriptedTest : public OidcRoutes {
 protected:
  // Picks a new port for this suite. This provider gets no client list, so the redirect URI is not
  // registered anywhere beforehand.
  static void SetUpTestSuite() {
    port_ = testkit::FreePort();
    scripted_ = new testing::ScriptedProvider();
  }
  static void TearDownTestSuite() {
    delete scripted_;
    scripted_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(scripted_->ready()) << "the scripted provider did not start";
    OidcRoutes::SetUp();
  }
  // The client id bx-s has to agree with aud in Claims, or the ID token would be refused for its
  // audience.
  json::object MainSettings() override { return Settings({{"s", Provider(scripted_->issuer(), "bx-s", "s-secret")}}); }

  // What one login start put into its redirect. The nonce is needed to script a matching ID token,
  // the state to send the callback that belongs to it.
  struct Started {
    std::string state;
    std::string nonce;
  };
  // A login start that fails gives empty strings here instead of reading an absent value; the
  // callback that follows then fails in the test's own checks.
  Started Start() {
    HttpAnswer answer = Oidreq(Blob("s"));
    const std::string location(answer.headers[boost::beast::http::field::location]);
    return {QueryParam(location, "state").value_or(""), QueryParam(location, "nonce").value_or("")};
  }
  HttpAnswer Callback(const Started& started) {
    return HttpRequest(port_, "GET", "/brindlex/oidrsp?code=scripted-code&state=" + started.state);
  }
  // The claims of a token that passes. The nonce changes with each login start, so they have to be
  // built after Start and scripted before Callback.
  json::object Claims(const Started& started) {
    return {{"sub", "user-s"}, {"aud", "bx-s"}, {"nonce", started.nonce}};
  }
  // email_verified is the text "true" on purpose; the test below expects the boolean true in the
  // result.
  json::object UserInfoClaims() {
    return {{"sub", "user-s"}, {"profile", "https://p.test/s"}, {"email", "s@x.test"}, {"email_verified", "true"}};
  }

  static inline testing::ScriptedProvider* scripted_ = nullptr;
};

// User info is optional: whatever goes wrong with it, the login still redirects, and the result
// says why by its error text and a null UserInfo.
TEST_F(ScriptedTest, UserInfoThatFailsOrNamesAnotherUserIsNullAndTheLoginGoesOn) {
  Install();
  struct Row {
    const char* name;
    json::object userinfo;
    const char* error;  // the result's error; empty: UserInfo is read
  };
  // This sub differs from the one in Claims, so the answer is well formed but belongs to another
  // user than the ID token.
  json::object other = UserInfoClaims();
  other["sub"] = "someone-else";
  const Row rows[] = {
      {"signed", {{"signed", true}, {"claims", UserInfoClaims()}}, ""},
      {"plain", {{"claims", UserInfoClaims()}}, ""},
      {"status 500", {{"status", 500}, {"claims", UserInfoClaims()}}, "Failed to get userinfo: status 500"},
      {"another sub", {{"claims", other}}, "Failed to get userinfo: sub does not match the ID token"},
      {"HTML", {{"claims", UserInfoClaims()}, {"content_type", "text/html"}},
       "Failed to get userinfo: the user-info answer is neither JSON nor a JWT"},
  };
  for (const Row& row : rows) {
    Started started = Start();
    // The order is fixed: Start yields the nonce, the script uses it, and Callback makes the
    // server fetch what was scripted.
    ASSERT_TRUE(scripted_->Script({{"claims", Claims(started)}, {"userinfo", row.userinfo}}));
    HttpAnswer answer = Callback(started);
    ASSERT_EQ(answer.status, 302u) << row.name << ": " << Tag(answer);
    // The fake keeps the results of the earlier rows, so the last one belongs to this row.
    json::object result = json::parse(LoginResults().back()).as_object();
    EXPECT_EQ(result.at("error").as_string(), row.error) << row.name;
    const json::value& info = result.at("claims").at("UserInfo");
    // A non-empty expected error goes with a null UserInfo, an empty one with claims that were
    // read.
    if (*row.error) {
      EXPECT_TRUE(info.is_null()) << row.name;
    } else {
      ASSERT_TRUE(info.is_object()) << row.name;
      EXPECT_EQ(info.at("email").as_string(), "s@x.test");
      EXPECT_EQ(info.at("email_verified").as_bool(), true);
    }
    // expires_in came as the text "3600".
    EXPECT_EQ(result.at("claims").at("OAuth2Token").at("expires_in").as_int64(), 3600) << row.name;
  }
}

// In contrast to user info, a failure of the token exchange or the ID token ends the login with an
// error object, and no result goes to the business tier.
TEST_F(ScriptedTest, TokenAnswersThatEndTheLogin) {
  Install();
  struct Row {
    const char* name;
    json::object script;  // the claims are added
    const char* tag;
  };
  json::object wrongNonce{{"sub", "user-s"}, {"aud", "bx-s"}, {"nonce", "not-this-login"}};
  json::object wrongAud{{"sub", "user-s"}, {"aud", "another-client"}};
  const Row rows[] = {
      {"status 400", {{"token", {{"status", 400}, {"body", {{"error", "invalid_grant"}, {"echo", "body-secret"}}}}}},
       "a0344ekilf"},
      {"no access_token", {{"token", {{"body", {{"token_type", "Bearer"}}}}}}, "a0344ekilf"},
      {"no id_token", {{"omit_id_token", true}}, "i8170cmvib"},
      {"another login's nonce", {{"claims", wrongNonce}}, "nezey8cenr"},
      {"another audience", {{"claims", wrongAud}}, "nezey8cenr"},
  };
  for (const Row& row : rows) {
    Started started = Start();
    json::object script = row.script;
    if (!script.contains("claims")) script["claims"] = Claims(started);
    // The wrong audience shares its tag with the wrong nonce. Giving this row the right nonce
    // leaves the audience as the cause, so the row cannot pass for the other reason.
    if (script.at("claims").as_object().contains("aud") && script.at("claims").at("aud") == "another-client")
      script["claims"].as_object()["nonce"] = started.nonce;
    ASSERT_TRUE(scripted_->Script(script));
    EXPECT_EQ(Tag(Callback(started)), row.tag) << row.name;
  }
  EXPECT_TRUE(LoginResults().empty());
  const std::string log = FinalLog();
  // The provider's status and error code are logged, but not the rest of its answer, for which the
  // echo member stands.
  EXPECT_NE(log.find("Failed to exchange token: oauth2: status 400 error invalid_grant"), std::string::npos);
  EXPECT_EQ(log.find("body-secret"), std::string::npos);
  EXPECT_EQ(log.find("scripted-access-token"), std::string::npos);
}

TEST_F(ScriptedTest, AProviderThatListsOnlyPostGetsPostFromTheStart) {
  // Has to be scripted before Install, because the server reads the supported methods from
  // discovery while it handles the push.
  ASSERT_TRUE(scripted_->Script({{"auth_methods", json::array{"client_secret_post", "private_key_jwt"}}}));
  Install();
  Started started = Start();
  json::object script{{"claims", Claims(started)}, {"userinfo", {{"claims", UserInfoClaims()}}}};
  ASSERT_TRUE(scripted_->Script(script));
  scripted_->Requests(100ms);
  ASSERT_EQ(Callback(started).status, 302u);
  std::vector<bool> basic;
  for (const auto& seen : scripted_->Requests())
    if (seen.path == "/token") basic.push_back(seen.basic);
  // A single request without Basic: the listed methods spare this client the failed first try that
  // bx-post goes through above.
  EXPECT_EQ(basic, std::vector<bool>{false});
}

}  // namespace
}  // namespace bx::signon
