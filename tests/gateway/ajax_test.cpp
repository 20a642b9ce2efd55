#include "gateway/ajax.hpp"

#include "bt/bt_client.hpp"
#include "bt/settings.hpp"
#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"
#include "gateway/gateway_testing.hpp"
#include "gateway/grant_store.hpp"
#include "gateway/relay_budget.hpp"
#include "gateway/state.hpp"
#include "http/client.hpp"
#include "gateway/relay_server.hpp"
#include "support/json_writer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace bx::gateway {
namespace {

namespace json = boost::json;
using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Sent as the Host header, and expected back as the "url" member of the parameters the business
// tier receives.
constexpr const char* kHost = "bx.example:8443";

// The parts of a response the tests look at. Cookies are a list because Set-Cookie may repeat and
// its order matters; json stays null when the body does not parse.
struct Answer {
  unsigned status = 0;
  std::vector<std::string> set_cookies;
  std::string csp;
  bool transport_security = false;
  std::string body;
  json::value json;
};

// Reads exactly one response and throws on a transport error. The buffer is local, so bytes read
// past that response would be lost: use a connection for one answer.
Answer ReadAnswer(tcp::socket& socket) {
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response);
  Answer answer;
  answer.status = response.result_int();
  for (const auto& field : response) {
    if (field.name() == bhttp::field::set_cookie) answer.set_cookies.emplace_back(field.value());
    if (field.name_string() == "Content-Security-Policy") answer.csp = field.value();
    if (field.name_string() == "Strict-Transport-Security") answer.transport_security = true;
  }
  answer.body = response.body();
  boost::system::error_code ec;
  // The error code overload keeps a body that is not JSON from throwing here; the test then fails
  // on its own check and can print the body.
  answer.json = json::parse(answer.body, ec);
  return answer;
}

// The socket refers to io, so the caller's io_context must outlive it. The calls made on it are
// blocking, which is why nobody runs the context.
tcp::socket Connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// One request on a fresh connection from 127.0.0.1.
Answer Send(std::uint16_t port, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
            bhttp::verb method = bhttp::verb::post, std::string target = "/brindlex/aj") {
  asio::io_context io;
  tcp::socket socket = Connect(io, port);
  bhttp::request<bhttp::string_body> request(method, target, 11);
  request.set(bhttp::field::host, kHost);
  // insert, unlike set, keeps an earlier header of the same name, which lets a test send
  // X-Forwarded-For twice.
  for (auto& [name, value] : headers) request.insert(name, value);
  request.body() = std::move(body);
  // Must come after the body is assigned, since it derives the length header from it.
  request.prepare_payload();
  bhttp::write(socket, request);
  return ReadAnswer(socket);
}

// Pastes params in as raw JSON, so a string needs its own quotes inside the argument. The "main"
// page ID and "extra" are there to be found again in the answer, which the relay wraps in the
// browser's own "o".
std::string BrowserEnvelope(std::string_view params) {
  return R"({"o":{"page_id":"main","extra":{"kept":true},"i":{"T>":"jParameterList","params":)" + std::string(params) +
         "}}}";
}

// The business tier's side of an exchange, with custom_object pasted in as raw JSON. Its page ID
// "bt" differs from the browser's "main", so a test can tell which envelope ended up where.
std::string Reply(std::string_view custom_object) {
  return R"({"o":{"page_id":"bt","i":{"T>":"jDocument","Success":true,"Rows":[[1.5]],"CustomObject":)" +
         std::string(custom_object) + "}}}";
}

// Each test gets its own server, state and fake, but relayBudget is shared by the whole process
// and has to be put back afterwards.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Call Stop before starting a second time, as the limits test does: replacing state here does
  // not close the old client's idle connections.
  void Start(http::ClientLimits limits) {
    // A fresh state for every start, as the server makes one per start.
    auto fresh = std::make_shared<GatewayState>();
    // The URL and the client are in place before the server is made, so no request can meet a
    // half-filled state.
    fresh->settings.GetDocUrl = fake.Url();
    fresh->BtClient = http::Client::Make(nullptr, true, limits);
    state = fresh;
    server = std::make_unique<testing::RelayServer>(fresh);
  }

  // The server goes first, so that no exchange is still using the client when its idle connections
  // are closed. A second call returns at once, which lets a test stop the server itself before
  // TearDown does.
  void Stop() {
    if (!server) return;
    server.reset();
    state->BtClient->CloseIdle();
    state.reset();
  }

  // Restores the budget after the server has gone, and also when an ASSERT ended the test early.
  void TearDown() override {
    Stop();
    relayBudget = saved_budget;
  }

  // Valid only between Start and Stop, as it reads through server.
  std::uint16_t port() const { return server->port(); }

  // The parameter list the business tier received last.
  json::object ReceivedParams() {
    // Gives an empty object when nothing has arrived. It throws if the last envelope has no "o",
    // "i" or "params", or if params is not an object.
    auto received = fake.Received();
    if (received.empty()) return {};
    return received.back().envelope.at("o").at("i").at("params").as_object();
  }

  // An error object, status 200, whose id stands in the standard log beside the source tag.
  void ExpectErrorObject(const Answer& answer, std::string_view tag) {
    EXPECT_EQ(answer.status, 200u);
    // ASSERT leaves only this helper; the calling test carries on after the failure.
    ASSERT_TRUE(answer.json.is_object()) << answer.body;
    const json::object& error = answer.json.as_object();
    EXPECT_EQ(error.size(), 3u);
    EXPECT_EQ(error.at("err"), "Check http server log for error details");
    EXPECT_EQ(error.at("err_obj"), "{}");
    std::string id(error.at("err_id").as_string());
    EXPECT_EQ(id.size(), 6u);
    // The id read from the answer is part of the text searched for, so a log line with the right
    // tag but another id does not count.
    EXPECT_TRUE(log.Contains("Id: " + id + " SourceId: " + std::string(tag) + " Err:")) << tag;
  }

  // Declared first, so it captures before the fake and the server exist and is destroyed after
  // them.
  testkit::LogCapture log{testkit::Logs::Both};
  testkit::FakeBt fake;
  std::shared_ptr<GatewayState> state;
  std::unique_ptr<testing::RelayServer> server;
  // Taken when the fixture is constructed, before a test can put a budget of its own in place.
  const std::shared_ptr<MemoryBudget> saved_budget = relayBudget;
};

// Calls tagIpAddrs directly, with no server. Without a peer address it returns true and leaves
// even a malformed "params" alone; with one it returns false and replaces the string by an object.
TEST(TagIpAddrs, UnknownClientAddressChangesNothing) {
  http::Request req;  // no peer address
  req.header.set(bhttp::field::host, kHost);
  json::object parameters{{"params", "not an object"}};
  EXPECT_TRUE(tagIpAddrs(req, parameters));
  EXPECT_EQ(parameters, (json::object{{"params", "not an object"}}));

  // An IPv4 address mapped into IPv6 must come out in its plain form, 192.0.2.4. The forwarding
  // address is empty because the request has no X-Forwarded-For.
  req.remote_address = asio::ip::make_address("::ffff:192.0.2.4");
  EXPECT_FALSE(tagIpAddrs(req, parameters));
  EXPECT_EQ(parameters, (json::object{{"params", {{"ipAddress", "192.0.2.4"}, {"forwardingipAddress", ""},
                                                  {"url", kHost}}}}));
}

// Follows a login through both directions: what is added to the request, what is taken out of the
// answer, and what may appear in the log.
TEST_F(Relay, NewSessionTokenMovesIntoTheCookieAndOutOfTheAnswer) {
  // "other" stands beside the token to show that just the token is removed and the rest of
  // CustomObject stays.
  fake.SetAnswer("Login", {.body = Reply(R"({"SessionToken":"new-token","other":1})")});
  Answer answer = Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Login","sessionToken":"browser"})"),
                       {{"X-Forwarded-For", "198.51.100.1, 10.0.0.1"}, {"X-Forwarded-For", "192.0.2.9"},
                        {"Referer", "https://bx.example/brindlex/"}});

  // The business tier got the tab-indented envelope with the address members and an empty session token.
  auto received = fake.Received();
  // Fatal, because the lines below index received[0].
  ASSERT_EQ(received.size(), 1u);
  // The browser sent page_id first, yet "extra" leads here: the members are not written in the
  // order they came in.
  EXPECT_TRUE(received[0].body.starts_with("{\n\t\"o\": {\n\t\t\"extra\": {")) << received[0].body;
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(json::value(ReceivedParams()), json::parse(R"({"requestedDocumentID":"Login","sessionToken":"",
      "ipAddress":"127.0.0.1","forwardingipAddress":"198.51.100.1, 10.0.0.1","url":"bx.example:8443"})"));

  // The browser got its own "o" around the answer, without the token, and the token as a cookie.
  EXPECT_EQ(answer.status, 200u);
  const json::value expected = json::parse(
      R"({"o":{"page_id":"main","extra":{"kept":true},"i":{"cmds":[{"o":{"page_id":"bt","i":{"T>":"jDocument",
      "Success":true,"Rows":[[1.5]],"CustomObject":{"other":1}}}}]}}})");
  // Compares the exact text, so indentation and member order count here, unlike in a comparison of
  // parsed values.
  EXPECT_EQ(answer.body, support::WriteJson(expected, {.indent = true}));
  ASSERT_EQ(answer.set_cookies.size(), 1u);
  // The pattern has no Secure attribute: the connection is plain and nothing says a proxy used
  // HTTPS. The https Referer does not count.
  EXPECT_TRUE(std::regex_match(answer.set_cookies[0],
                               std::regex("BRINDLEX-SESSION-ID=new-token; Path=/; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} "
                                          "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT; HttpOnly; SameSite=Strict")))
      << answer.set_cookies[0];
  EXPECT_FALSE(answer.transport_security);

  // A second answer carries another nonce.
  fake.SetAnswer("Login", {.body = Reply("{}")});
  Answer second = Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Login"})"));
  EXPECT_FALSE(second.csp.empty());
  EXPECT_NE(second.csp, answer.csp);
  // This reply has no SessionToken, so there is nothing to put in a cookie.
  EXPECT_TRUE(second.set_cookies.empty());

  EXPECT_TRUE(log.Contains("request referer: https://bx.example/brindlex/"));
  EXPECT_TRUE(log.Contains("length of request for business tier: "));
  int exits = 0;
  for (const auto& line : log.lines()) exits += line == "exit /aj";
  EXPECT_EQ(exits, 2);
  EXPECT_FALSE(log.Contains("new-token"));
  // The closing quote ties the search to the JSON value the browser sent, so the bare word
  // "browser" in some other message does not fail the test.
  EXPECT_FALSE(log.Contains("browser\""));
}

// Shows which of three session tokens wins: the grant's over the cookie's, and either over the one
// in the request body.
TEST_F(Relay, CookieSessionsAndGrants) {
  testkit::IoThreads grant_threads(1);
  state->jwtSrv = JwtService::NewJwtService(grant_threads.context().get_executor(), {.manual_ticks = true});
  // An exp of 4102444800 is the start of the year 2100 in Unix time, so the grant does not expire
  // during the test.
  jwtAddReply grant = grant_threads.Run(state->jwtSrv->Add(testing::Assertion(R"({"exp": 4102444800})"), "grant-session"));
  ASSERT_FALSE(grant.Error);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer_token;
    std::string forwarded_token;  // what the business tier received
    bool sets_cookie;
  };
  // In the second row the business tier gets "current" and answers "next"; the two differ, so a
  // cookie is set. In the third it gets the grant's session and also answers "next", but no cookie
  // follows. In the first the tokens match, so the browser already has the right one.
  const Case cases[] = {
      {"same token sets no cookie", {{"Cookie", "BRINDLEX-SESSION-ID=current"}}, "current", "current", false},
      {"a new token replaces the cookie", {{"Cookie", "BRINDLEX-SESSION-ID=current"}}, "next", "current", true},
      {"a grant never sets a cookie",
       {{"Authorization", "Bearer " + grant.GrantId}, {"Cookie", "BRINDLEX-SESSION-ID=current"}}, "next",
       "grant-session", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetAnswer("Doc", {.body = Reply(R"({"SessionToken":")" + c.answer_token + "\"}")});
    Answer answer = Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Doc","sessionToken":"mine"})"), c.headers);
    // The body says "mine" in each case, so this also shows that the browser's own value is
    // overwritten.
    EXPECT_EQ(ReceivedParams().at("sessionToken"), json::value(c.forwarded_token));
    EXPECT_EQ(answer.set_cookies.size(), c.sets_cookie ? 1u : 0u);
    const json::value& custom =
        answer.json.at("o").at("i").at("cmds").at(0).at("o").at("i").at("CustomObject");
    EXPECT_TRUE(custom.as_object().empty()) << answer.body;  // the token is gone from the answer
  }

  // The bearer value has 15 characters, one short of the length a grant ID must have.
  Answer refused = Send(port(), BrowserEnvelope("{}"), {{"Authorization", "Bearer abcdefghijklmno"}});
  ExpectErrorObject(refused, "y2b44kd8a2");
  EXPECT_TRUE(log.Contains("Grant ID must be 16 chars"));
  EXPECT_FALSE(log.Contains(grant.GrantId));
  EXPECT_FALSE(log.Contains("grant-session"));
  state->jwtSrv.reset();  // before the threads it runs on
}

// The setting alone changes cookie names and headers; the test's connection is still plain HTTP.
TEST_F(Relay, TlsNamingRemovesThePlainCookieFirst) {
  state->settings.Tls = true;
  fake.SetAnswer("Doc", {.body = Reply(R"({"SessionToken":"tls-token"})")});
  Answer answer =
      Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Doc"})"), {{"Cookie", "BRINDLEX-SESSION-ID=plain-old"}});
  EXPECT_EQ(ReceivedParams().at("sessionToken"), "");  // under TLS only the __Host- name counts
  // The order matters to the checks below: first the removal of the cookie the browser sent, then
  // the new one under its __Host- name.
  ASSERT_EQ(answer.set_cookies.size(), 2u);
  EXPECT_EQ(answer.set_cookies[0], "BRINDLEX-SESSION-ID=plain-old; Max-Age=0; Path=/");
  EXPECT_TRUE(answer.set_cookies[1].starts_with("__Host-BRINDLEX-SESSION-ID=tls-token; Path=/; Expires="));
  EXPECT_TRUE(answer.set_cookies[1].ends_with("; HttpOnly; Secure; SameSite=Strict"));
  EXPECT_TRUE(answer.transport_security);
}

TEST_F(Relay, LoopbackProxyWithHttpsMarksTheCookieSecure) {
  fake.SetAnswer("Doc", {.body = Reply(R"({"SessionToken":"proxied"})")});
  Answer answer =
      Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Doc"})"), {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_EQ(answer.set_cookies.size(), 1u);
  EXPECT_TRUE(answer.set_cookies[0].ends_with("; HttpOnly; Secure; SameSite=Strict")) << answer.set_cookies[0];
}

// Separates bodies that are repaired, bodies that are forwarded but cannot be answered, and bodies
// refused before the business tier is asked.
TEST_F(Relay, OddRequestBodies) {
  // params as a string: replaced by an object of the address members and the session token.
  fake.SetDefaultAnswer({.body = Reply("{}")});
  Answer answer = Send(port(), BrowserEnvelope(R"("not an object")"), {{"Cookie", "BRINDLEX-SESSION-ID=c"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(json::value(ReceivedParams()), json::parse(R"({"sessionToken":"c","ipAddress":"127.0.0.1",
      "forwardingipAddress":"","url":"bx.example:8443"})"));

  // An object that is not an envelope is forwarded as it is, and the answer cannot be wrapped.
  Answer plain = Send(port(), R"({"x": [1, 2.5, "three"], "o": 7})");
  ExpectErrorObject(plain, "me8gyl24yy");
  // Equal to what was sent, so no address members or session token were added.
  EXPECT_EQ(fake.Received().back().envelope, json::parse(R"({"x": [1, 2.5, "three"], "o": 7})"));

  // Counted after the two requests that were forwarded, so any later increase would come from the
  // bad ones.
  const std::size_t posted = fake.requests_received();
  struct Bad {
    const char* name;
    std::string body;
    bhttp::verb method;
  };
  const Bad bad[] = {
      {"GET with an empty body", "", bhttp::verb::get},
      {"not JSON", "{\"o\":", bhttp::verb::post},
      {"an array", "[1]", bhttp::verb::post},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), bhttp::verb::post},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ExpectErrorObject(Send(port(), c.body, {}, c.method), "315se5zkta");
  }
  EXPECT_EQ(fake.requests_received(), posted);  // nothing of these reached the business tier
  int exits = 0;
  for (const auto& line : log.lines()) exits += line == "exit /aj";
  // Two requests above plus the four bad ones.
  EXPECT_EQ(exits, 6);  // every request's debug trail is closed, error answers included
}

// A reply that cannot be used gives an error whose tag depends on the stage: the exchange itself
// failing, the body being unreadable, or CustomObject having the wrong type. The business tier's
// own status is not passed on, so a 500 with a good body is a normal answer.
TEST_F(Relay, OddBusinessTierAnswers) {
  struct Case {
    const char* name;
    testkit::FakeAnswer answer;
    std::string tag;  // empty: a normal answer
  };
  const Case cases[] = {
      {"not JSON", {.body = "<html>oops</html>"}, "sz257syxyy"},
      {"status 500 with JSON", {.status = 500, .body = Reply(R"({"a":1})")}, ""},
      {"connection dropped", {.drop = true}, "ys79uxuukr"},
      // A whole object in the half that arrives: what was read must not pass for the answer.
      {"body cut short", {.body = Reply(R"({"a":1})") + std::string(40, ' '), .cut_body = true}, "sz257syxyy"},
      {"CustomObject not an object", {.body = Reply("[1]")}, "e0uxqpx3ty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are chosen by requestedDocumentID, so this replaces the previous case's answer for
    // "Doc".
    fake.SetAnswer("Doc", c.answer);
    Answer answer = Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Doc"})"));
    if (c.tag.empty()) {
      EXPECT_EQ(answer.json.at("o").at("i").at("cmds").at(0).at("o").at("i").at("CustomObject").at("a"), 1);
    } else {
      ExpectErrorObject(answer, c.tag);
    }
  }
  // An answer that is an object but no envelope becomes null in cmds.
  fake.SetAnswer("Doc", {.body = R"({"x":1})"});
  Answer answer = Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Doc"})"));
  // The browser's envelope still comes back around the null, so this is not an error object.
  EXPECT_TRUE(answer.json.at("o").at("i").at("cmds").at(0).is_null()) << answer.body;
}

// A double ends near 1.8e308, so 1e400 would overflow, and 1e-400 would round to zero. Keeping
// them means carrying the number's text from one side to the other.
TEST_F(Relay, NumbersNoDoubleHoldsAndLoneSurrogatesPassBothWays) {
  // Once relayed as null (or refused whole, for the surrogate): the literal is kept, the surrogate becomes
  // U+FFFD as a raw byte that is not UTF-8 does.
  const std::string digits(100001, '7');
  fake.SetAnswer("Big", {.body = Reply(R"({"huge":1e400,"long":)" + digits + R"(,"s":"a\udc00"})")});
  Answer answer = Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Big","n":[-1E+400,1e-400,)" + digits +
                                               R"(],"s":"\ud800z"})"));
  ASSERT_EQ(answer.status, 200u);
  const auto received = fake.Received();
  ASSERT_FALSE(received.empty()) << answer.body;
  const std::string sent = received.back().body;
  // The capital E and the plus sign must survive too, which a number parsed and printed again
  // would not ensure.
  EXPECT_NE(sent.find("\t-1E+400,\n"), std::string::npos) << sent.substr(0, 300);
  EXPECT_NE(sent.find("\t1e-400,\n"), std::string::npos) << sent.substr(0, 300);
  EXPECT_NE(sent.find("\t" + digits + "\n"), std::string::npos);
  // The three bytes are U+FFFD in UTF-8. The "z" may follow directly because it is not a hex
  // digit; a letter from a to f would be taken into the escape.
  EXPECT_NE(sent.find("\"s\": \"\xef\xbf\xbdz\""), std::string::npos) << sent.substr(0, 300);
  EXPECT_NE(answer.body.find("\"huge\": 1e400,"), std::string::npos) << answer.body.substr(0, 300);
  EXPECT_NE(answer.body.find("\"long\": " + digits + ","), std::string::npos);
  EXPECT_NE(answer.body.find("\"s\": \"a\xef\xbf\xbd\""), std::string::npos) << answer.body.substr(0, 300);
  // Nothing else in this answer is null, so the word would mean a value was lost.
  EXPECT_EQ(answer.body.find("null"), std::string::npos) << answer.body.substr(0, 300);
}

TEST_F(Relay, SmallAndLargeDocumentsOnEitherSideAreRelayedWhole) {
  // Documents below and above the size kept in the relay's JSON arena, in every pairing.
  const std::string big(100 * 1024, 'b');
  struct Case {
    std::string name, request_pad, answer_pad;
  } cases[] = {{"SmallSmall", "s", "a"}, {"BigSmall", big, "a"}, {"SmallBig", "s", big}, {"BigBig", big, big}};
  // The case name doubles as the document ID and is part of the token, so each pairing has its own
  // reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetAnswer(c.name, {.body = Reply(R"({"SessionToken":"t-)" + c.name + R"(","pad":")" + c.answer_pad + "\"}")});
    Answer answer =
        Send(port(), BrowserEnvelope(R"({"requestedDocumentID":")" + c.name + R"(","pad":")" + c.request_pad + "\"}"));
    // At 100 KiB the big pad is over the arena's 64 KiB, while the one-letter pads stay far below
    // it.
    EXPECT_EQ(ReceivedParams().at("pad").as_string(), c.request_pad);
    const json::value expected = json::parse(R"({"o":{"page_id":"main","extra":{"kept":true},"i":{"cmds":[{"o":{
        "page_id":"bt","i":{"T>":"jDocument","Success":true,"Rows":[[1.5]],"CustomObject":{"pad":")" +
                                             c.answer_pad + "\"}}}}]}}}");
    // The expected document has no SessionToken, so removing it is checked for large answers as
    // well as small ones.
    EXPECT_EQ(answer.body, support::WriteJson(expected, {.indent = true}));
  }
}

TEST_F(Relay, LimitsOfTheRequestAndTheAnswer) {
  Stop();
  // Small limits keep the test quick: the 5000-byte pad exceeds 4096 bytes, and the reply delayed
  // by 2 s overruns 300 ms. They apply to the business tier's side; the browser's side is bounded
  // by kAjaxRequestLimit.
  Start({.exchange_timeout = 300ms, .body_limit = 4096});
  fake.SetAnswer("Big", {.body = Reply(R"({"pad":")" + std::string(5000, 'x') + "\"}")});
  ExpectErrorObject(Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Big"})")), "sz257syxyy");
  fake.SetAnswer("Slow", {.body = Reply("{}"), .delay = 2s});
  ExpectErrorObject(Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Slow"})")), "ys79uxuukr");

  // Taken after the two exchanges above, which did reach the business tier.
  const std::size_t posted = fake.requests_received();
  asio::io_context io;
  {
    // An announced length above the limit is refused before the body is read.
    tcp::socket socket = Connect(io, port());
    // Just five bytes of the announced body are sent. A server that waited for the rest would not
    // answer, so getting an answer shows the refusal came from the header.
    const std::string head = "POST /brindlex/aj HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(kAjaxRequestLimit + 1) + "\r\n\r\n{\"o\":";
    asio::write(socket, asio::buffer(head));
    ExpectErrorObject(ReadAnswer(socket), "l8kxy6sm1h");
  }
  {
    // A chunked body is counted as it arrives.
    tcp::socket socket = Connect(io, port());
    asio::write(socket, asio::buffer(std::string("POST /brindlex/api HTTP/1.1\r\nHost: x\r\n"
                                                 "Transfer-Encoding: chunked\r\n\r\n")));
    const std::string piece(1024 * 1024, ' ');
    char size_line[32];
    // Chunk sizes are written in hexadecimal: 1048576 bytes becomes "100000".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    // The comparison is <= so that the total passes the limit. If the limit were 2 MiB, the loop
    // would run for sent = 0, 1 and 2 MiB and send 3 MiB.
    for (std::uint64_t sent = 0; sent <= kAjaxRequestLimit; sent += piece.size()) {
      asio::write(socket, asio::buffer(std::string(size_line)));
      asio::write(socket, asio::buffer(piece));
      // The explicit length leaves out the literal's terminating zero, which would corrupt the
      // chunk framing.
      asio::write(socket, asio::buffer("\r\n", 2));
    }
    asio::write(socket, asio::buffer("0\r\n\r\n", 5));
    ExpectErrorObject(ReadAnswer(socket), "l8kxy6sm1h");
  }
  EXPECT_EQ(fake.requests_received(), posted);
}

TEST_F(Relay, LargeExchangesWaitForTheirShareOfTheMemoryBudget) {
  testkit::IoThreads holder(1);
  // A budget of its own, wholly held by the test until it gives it back.
  auto hold_all = [&](std::chrono::milliseconds wait, std::size_t waiters) {
    // Replaces the budget the relay uses, so call this only between requests. The share returned
    // is the whole total, leaving nothing for a large document.
    relayBudget = MemoryBudget::Make({.total = 16 * 1024 * 1024, .wait = wait, .max_waiters = waiters});
    // The lambda is a temporary, but it lives until Run has returned the share, so the coroutine
    // can use its captured budget throughout.
    return holder.Run([budget = relayBudget]() -> asio::awaitable<MemoryBudget::Share> {
      co_return (co_await budget->Acquire(budget->total())).share;
    }());
  };
  const std::string pad(100 * 1024, 'p');  // above the relay's 64 KiB arena
  fake.SetAnswer("Small", {.body = Reply("{}")});
  fake.SetAnswer("Large", {.body = Reply("{}")});
  fake.SetAnswer("LargeAnswer", {.body = Reply(R"({"pad":")" + pad + "\"}")});
  const std::string small = BrowserEnvelope(R"({"requestedDocumentID":"Small"})");
  const std::string large = BrowserEnvelope(R"({"requestedDocumentID":"Large","pad":")" + pad + "\"}");
  const std::string large_answer = BrowserEnvelope(R"({"requestedDocumentID":"LargeAnswer"})");
  // Errors have status 200 too, so the "o" member is what marks a relayed answer.
  auto relayed = [](const Answer& answer) {
    return answer.status == 200 && answer.json.is_object() && answer.json.as_object().contains("o");
  };

  {
    // The variable is not read again in this block, but it must stay: its lifetime is what keeps
    // the budget used up.
    MemoryBudget::Share all = hold_all(300ms, 8);
    EXPECT_TRUE(relayed(Send(port(), small)));  // a small exchange never waits

    // A large request waits out the time limit, and the business tier never sees it.
    const std::size_t posted = fake.requests_received();
    ExpectErrorObject(Send(port(), large), "8k51mpt4ye");
    EXPECT_EQ(fake.requests_received(), posted);
    EXPECT_TRUE(log.Contains("relay memory budget: no room for a document of"));

    // A small request with a large answer: the business tier has answered, the answer's share never came.
    ExpectErrorObject(Send(port(), large_answer), "8k51mpt4ye");
    // Only the request with the large answer was posted; the large request before it was not.
    EXPECT_EQ(fake.requests_received(), posted + 1);
  }
  {
    // The 60 s limit would make an actual wait obvious; with room for no waiters the refusal is
    // immediate.
    MemoryBudget::Share all = hold_all(60s, 0);
    ExpectErrorObject(Send(port(), large), "8k51mpt4ye");  // no room in the line: no wait at all
    EXPECT_TRUE(log.Contains("too many requests wait"));
  }

  // A waiting request goes on once the memory is given back, and both sides of it are relayed whole.
  for (const std::string* envelope : {&large, &large_answer}) {
    MemoryBudget::Share all = hold_all(60s, 8);
    // Send blocks until the answer arrives, so it needs a thread of its own while this one
    // releases the memory.
    std::future<Answer> pending = std::async(std::launch::async, [&] { return Send(port(), *envelope); });
    for (int i = 0; i < 2000 && relayBudget->waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
    // The loop above polls for up to 10 s (2000 times 5 ms). Without this check the release could
    // come before the request waits, and the test would pass without testing the wait.
    ASSERT_EQ(relayBudget->waiting(), 1u);
    all.Release();
    Answer served = pending.get();
    ASSERT_TRUE(relayed(served)) << served.body.substr(0, 200);
    const json::value& custom = served.json.at("o").at("i").at("cmds").at(0).at("o").at("i").at("CustomObject");
    // Each round checks the side that was large: the parameters the business tier received, or the
    // answer the browser got.
    if (envelope == &large) {
      EXPECT_EQ(ReceivedParams().at("pad").as_string(), pad);
    } else {
      EXPECT_EQ(custom.at("pad").as_string(), pad);
    }
    // Every share is given back once the answer has gone out.
    for (int i = 0; i < 2000 && relayBudget->in_use() != 0; ++i) std::this_thread::sleep_for(5ms);
    // The client can have the whole answer before the server lets go of its share, hence the
    // polling before this check.
    EXPECT_EQ(relayBudget->in_use(), 0u);
  }
}

TEST_F(Relay, HeaderLogHoldsTheFinalHeadersWithoutTheToken) {
  testkit::TempDir dir;
  state->settings.LogHeaders = true;
  state->settings.HeaderLogPath = dir.path().string();
  fake.SetAnswer("Doc", {.body = Reply(R"({"SessionToken":"secret-token"})")});
  // With Tls off the __Host- cookie is the one under the wrong name, so it is removed and the
  // plain name is set: the reverse of the TLS test.
  Answer answer = Send(port(), BrowserEnvelope(R"({"requestedDocumentID":"Doc"})"),
                       {{"Cookie", "__Host-BRINDLEX-SESSION-ID=old-secret"}});
  ASSERT_EQ(answer.set_cookies.size(), 2u);
  // Read without waiting, so the relay has to have written the file before the client has its
  // answer.
  std::ifstream in(dir.path() / "ajax_header.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("    __Host-BRINDLEX-SESSION-ID=*REDACTED*; Max-Age=0; Path=/; Secure\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("    BRINDLEX-SESSION-ID=*REDACTED*; Path=/; Expires="), std::string::npos);
  // One search covers both tokens, since "old-secret" and "secret-token" share the word.
  EXPECT_EQ(text.str().find("secret"), std::string::npos);
  EXPECT_TRUE(log.Contains("zi4pzhfmfj Logging header with 7 elements"));
  EXPECT_FALSE(log.Contains("secret"));
}

TEST_F(Relay, FiveHundredConcurrentClients) {
  // Each client's own cookie must reach the business tier with its own request, and each answer must be whole.
  constexpr int kClients = 500;
  // The delay keeps exchanges open long enough to overlap.
  fake.SetDefaultAnswer({.body = Reply("{}"), .delay = 20ms});
  testkit::IoThreads clients(4);
  // Atomic because the clients run on four threads.
  std::atomic<int> good{0};
  std::vector<std::future<void>> done;
  for (int n = 0; n < kClients; ++n) {
    // n is captured by value, since the loop changes it. The rest is captured by reference and
    // stays alive because the futures are waited for below.
    done.push_back(asio::co_spawn(
        clients.context(),
        [&, n]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          tcp::socket socket(executor);
          co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()),
                                        asio::use_awaitable);
          bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/brindlex/aj", 11);
          request.set(bhttp::field::host, kHost);
          request.set(bhttp::field::cookie, "BRINDLEX-SESSION-ID=client-" + std::to_string(n));
          request.body() = BrowserEnvelope(R"({"requestedDocumentID":"Any"})");
          request.prepare_payload();
          co_await bhttp::async_write(socket, request, asio::use_awaitable);
          boost::beast::flat_buffer buffer;
          bhttp::response<bhttp::string_body> response;
          co_await bhttp::async_read(socket, buffer, response, asio::use_awaitable);
          boost::system::error_code ec;
          json::value answer = json::parse(response.body(), ec);
          if (!ec && response.result_int() == 200 && answer.at("o").at("i").at("cmds").at(0).is_object()) ++good;
        },
        asio::use_future));
  }
  // get also rethrows what a client threw, such as a refused connection, so the failure is not
  // lost.
  for (auto& d : done) d.get();
  EXPECT_EQ(good.load(), kClients);
  std::set<std::string> tokens;
  for (const auto& received : fake.Received())
    tokens.insert(std::string(received.envelope.at("o").at("i").at("params").at("sessionToken").as_string()));
  // A token sent in place of another would leave the set short: client-7 arriving twice and
  // client-8 not at all gives 499.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kClients));
  std::printf("%d concurrent clients, %zu connections to the business tier\n", kClients,
              fake.connections_accepted());
}

}  // namespace
}  // namespace bx::gateway
