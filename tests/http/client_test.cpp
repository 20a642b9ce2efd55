// The outbound client against the fake business tier over loopback sockets.
#include "http/client.hpp"

#include "fakes/fake_bt.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using bx::http::Client;
using bx::http::ClientLimits;
using bx::http::ClientReply;
using bx::testkit::FakeAnswer;
using bx::testkit::FakeBt;
using bx::testkit::IoThreads;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

const std::string kTlsDir = std::string(BX_TEST_DATA) + "/bt_tls/";

std::string Envelope(std::string_view document_id, std::string_view extra = "") {
  return std::string(R"({"o":{"i":{"T>":"jParameterList","params":{"requestedDocumentID":")") +
         std::string(document_id) + "\"" + std::string(extra) + R"(}},"page_id":"p1"}})";
}

ClientReply PostOn(IoThreads& io, Client& client, const std::string& url, std::string body) {
  return io.Run(client.Post(url, std::move(body), "application/json"));
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::shared_ptr<asio::ssl::context> TrustingTestCa() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(kTlsDir + "ca.crt");
  return ctx;
}

template <class Predicate>
bool Eventually(Predicate done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(Client, AnswersAreDeliveredWhateverTheStatusAndRedirectsAreNotFollowed) {
  struct Case {
    const char* document;
    unsigned status;
    std::string body;
    bool send_continue = false;
  } cases[] = {
      {"Ok", 200, R"({"o":{"i":{"a":1}}})"},
      {"Failing", 500, R"({"o":{"i":{"documentError":"boom"}}})"},
      {"Moved", 302, "<html>moved</html>"},
      {"Empty", 200, ""},
      {"AfterInterim", 200, R"({"o":{}})", true},
  };
  FakeBt fake;
  for (const auto& c : cases) fake.SetAnswer(c.document, {.status = c.status, .body = c.body, .send_continue = c.send_continue});
  IoThreads io;
  auto client = Client::Make(nullptr, true);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto reply = PostOn(io, *client, fake.Url("/getDocument?x=1"), Envelope(c.document));
    ASSERT_TRUE(reply.ok()) << reply.error_text;
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.body_too_large);
  }
  const auto received = fake.Received();
  ASSERT_EQ(received.size(), std::size(cases));  // the redirect was not followed
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].document_id, cases[i].document);
    EXPECT_EQ(received[i].method, "POST");
    EXPECT_EQ(received[i].target, "/getDocument?x=1");
    EXPECT_EQ(received[i].content_type, "application/json");
    EXPECT_FALSE(received[i].chunked);
    EXPECT_EQ(received[i].content_length, received[i].body.size());
    EXPECT_EQ(received[i].connection, 1u);  // one kept-alive connection for all of them
  }
  EXPECT_EQ(client->connections_opened(), 1u);
  EXPECT_EQ(client->requests_sent(), std::size(cases));
}

// The head Beast's serializer wrote for the request the client used to build: the caller's fields without the
// ones the client sets, Host, User-Agent unless given, then prepare_payload.
std::string BeastHead(bhttp::verb method, const std::string& target, const std::string& host, std::string_view content_type,
                      const bhttp::fields& headers, const std::string& body) {
  bhttp::request<bhttp::string_body> request;
  static_cast<bhttp::fields&>(request.base()) = headers;
  if (!content_type.empty()) request.set(bhttp::field::content_type, content_type);
  request.method(method);
  request.target(target);
  request.version(11);
  for (auto name : {bhttp::field::host, bhttp::field::content_length, bhttp::field::transfer_encoding,
                    bhttp::field::connection})
    request.erase(name);
  request.set(bhttp::field::host, host);
  if (request.find(bhttp::field::user_agent) == request.end()) request.set(bhttp::field::user_agent, "bx_http");
  request.body() = body;
  request.prepare_payload();
  std::ostringstream text;
  text << request.base();
  return text.str();
}

TEST(Client, TheRequestHeadIsTheOneBeastsSerializerWrote) {
  // A peer that records each request's head and answers it with an empty 200.
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::promise<std::vector<std::string>> heads_promise;
  struct Case {
    const char* name;
    bhttp::verb method;
    std::string content_type;
    bhttp::fields headers;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"post with a content type", bhttp::verb::post, "application/json", {}, "{}"});
  cases.push_back({"post without one, empty", bhttp::verb::post, "", {}, ""});
  {
    bhttp::fields fields;
    fields.set(bhttp::field::accept, "*/*");
    fields.set(bhttp::field::host, "elsewhere");
    fields.set(bhttp::field::connection, "close");
    fields.set(bhttp::field::user_agent, "mine");
    fields.set(bhttp::field::content_length, "99");
    fields.insert("X-Two", "a");
    fields.insert("X-Two", "b");
    cases.push_back({"get with fields the client replaces", bhttp::verb::get, "", fields, ""});
  }
  cases.push_back({"put, empty", bhttp::verb::put, "", {}, ""});
  cases.push_back({"delete, empty", bhttp::verb::delete_, "", {}, ""});
  {
    bhttp::fields fields;
    fields.set(bhttp::field::content_type, "text/plain");
    fields.set(bhttp::field::authorization, "Basic eDp5");
    cases.push_back({"delete with a body and its own content type", bhttp::verb::delete_, "", fields, "x=1"});
  }
  std::thread peer([&] {
    std::vector<std::string> heads;
    asio::ip::tcp::socket socket(peer_io);
    acceptor.accept(socket);
    std::string buffer;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        buffer.append(chunk, socket.read_some(asio::buffer(chunk)));
      }
      const std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const std::size_t length = cases[k].body.size();
      while (buffer.size() < length) {
        char chunk[4096];
        buffer.append(chunk, socket.read_some(asio::buffer(chunk)));
      }
      buffer.erase(0, length);
      heads.push_back(head);
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
    }
    heads_promise.set_value(heads);
  });
  IoThreads io;
  auto client = Client::Make(nullptr, true);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/getDocument?x=1";
  for (const Case& c : cases) {
    ClientReply reply = c.method == bhttp::verb::post && c.headers.begin() == c.headers.end()
                            ? io.Run(client->Post(url, c.body, c.content_type))
                            : io.Run(client->Send(c.method, url, c.headers, c.body));
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error_text;
  }
  const std::vector<std::string> heads = heads_promise.get_future().get();
  peer.join();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(heads[k], BeastHead(cases[k].method, "/getDocument?x=1", "127.0.0.1:" + std::to_string(port),
                                  cases[k].content_type, cases[k].headers, cases[k].body))
        << cases[k].name;
  }
}

TEST(Client, UnusableUrlsFailWithoutSending) {
  IoThreads io;
  auto client = Client::Make(nullptr, true);
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://user:secret@127.0.0.1:1/x", "http:///x",
                          "http://127.0.0.1:99999/x"}) {
    SCOPED_TRACE(url);
    auto reply = PostOn(io, *client, url, "{}");
    EXPECT_FALSE(reply.ok());
    EXPECT_FALSE(reply.error_text.empty());
    EXPECT_EQ(reply.error_text.find("secret"), std::string::npos);
  }
  EXPECT_EQ(client->connections_opened(), 0u);
}

TEST(Client, UnreachablePeerAndSlowPeerAreErrors) {
  FakeBt fake;
  fake.SetAnswer("Slow", {.delay = 10s});
  IoThreads io;
  auto client = Client::Make(nullptr, true, {.exchange_timeout = 200ms});

  auto refused = PostOn(io, *client, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "{}");
  EXPECT_EQ(refused.ec, asio::error::connection_refused) << refused.error_text;
  EXPECT_NE(refused.error_text.find("connect"), std::string::npos) << refused.error_text;

  auto slow = PostOn(io, *client, fake.Url(), Envelope("Slow"));
  EXPECT_EQ(slow.ec, boost::beast::error::timeout) << slow.error_text;
  EXPECT_EQ(slow.status, 0u);
}

TEST(Client, BrokenAnswersAreErrorsAndAreNeverResent) {
  FakeBt fake;
  fake.SetAnswer("Drop", {.drop = true});
  fake.SetAnswer("Cut", {.body = std::string(1000, 'x'), .cut_body = true});
  IoThreads io;
  auto client = Client::Make(nullptr, true);

  for (const char* document : {"Drop", "Cut"}) {
    SCOPED_TRACE(document);
    const auto before = fake.requests_received();
    auto reply = PostOn(io, *client, fake.Url(), Envelope(document));
    EXPECT_FALSE(reply.ok());
    EXPECT_TRUE(reply.body.empty());  // never a cut-off body passed off as a whole one
    EXPECT_EQ(fake.requests_received(), before + 1);
  }
}

TEST(Client, AnswerAboveTheBodyLimitIsRefusedWhole) {
  constexpr std::uint64_t kLimit = 1024;
  struct Case {
    const char* document;
    FakeAnswer answer;
    bool too_large;
  } cases[] = {
      {"AtLimit", {.body = std::string(kLimit, 'a')}, false},
      {"Above", {.body = std::string(kLimit + 1, 'b')}, true},
      {"ChunkedAbove", {.chunks = {std::string(600, 'c'), std::string(600, 'd')}}, true},
      {"ChunkedBelow", {.chunks = {std::string(300, 'e'), std::string(300, 'f')}}, false},
  };
  FakeBt fake;
  for (const auto& c : cases) fake.SetAnswer(c.document, c.answer);
  IoThreads io;
  auto client = Client::Make(nullptr, true, {.body_limit = kLimit});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto reply = PostOn(io, *client, fake.Url(), Envelope(c.document));
    EXPECT_EQ(reply.body_too_large, c.too_large) << reply.error_text;
    EXPECT_EQ(reply.ok(), !c.too_large);
    if (c.too_large) {
      EXPECT_EQ(reply.ec, bhttp::error::body_limit);
      EXPECT_TRUE(reply.body.empty());
    } else {
      EXPECT_EQ(reply.body.size(), c.answer.chunks.empty() ? kLimit : 600u);
    }
  }
}

TEST(Client, ConnectionClosedByThePeerWhileIdleIsReplaced) {
  FakeBt fake;
  IoThreads io;
  auto client = Client::Make(nullptr, true);

  ASSERT_TRUE(PostOn(io, *client, fake.Url(), Envelope("A")).ok());
  ASSERT_EQ(client->idle_connections(), 1u);
  fake.CloseConnections();

  auto reply = PostOn(io, *client, fake.Url(), Envelope("B"));
  ASSERT_TRUE(reply.ok()) << reply.error_text;
  EXPECT_EQ(client->connections_opened(), 2u);
  EXPECT_EQ(fake.connections_accepted(), 2u);
  const auto received = fake.Received();
  ASSERT_EQ(received.size(), 2u);  // each request reached the peer exactly once
  EXPECT_EQ(received[1].document_id, "B");
  EXPECT_EQ(received[1].connection, 2u);

}

// A pooled connection taken on another context moves there: its reads then never wait for the thread of the
// context that opened it, which may be busy or stopped.
TEST(Client, PooledConnectionMovesToTheCallersContext) {
  FakeBt fake;
  IoThreads opener(1);
  IoThreads caller(1);
  auto client = Client::Make(nullptr, true);
  ASSERT_TRUE(PostOn(opener, *client, fake.Url(), Envelope("A")).ok());
  ASSERT_EQ(client->idle_connections(), 1u);

  std::promise<void> release;
  asio::post(opener.context(), [released = release.get_future().share()] { released.wait(); });
  auto pending = asio::co_spawn(caller.context(), client->Post(fake.Url(), Envelope("B"), "application/json"),
                                asio::use_future);
  const bool answered = pending.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "the exchange waited for the busy thread of the connection's first context";
  const ClientReply reply = pending.get();
  EXPECT_TRUE(reply.ok()) << reply.error_text;
  EXPECT_EQ(client->connections_opened(), 1u);
  // And it stays usable from its new context.
  ASSERT_TRUE(PostOn(caller, *client, fake.Url(), Envelope("C")).ok());
  EXPECT_EQ(client->connections_opened(), 1u);
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

TEST(Client, AConnectionPooledByOneContextCarriesTheNextRequestOfAnother) {
  // Each context runs on a thread of its own, as the server's do; the idle connection moves to the caller's.
  FakeBt fake;
  fake.SetAnswer("Slow", {.delay = 10s});
  IoThreads first(1);
  IoThreads second(1);
  auto client = Client::Make(nullptr, true, {.exchange_timeout = 2s});
  const char* const order[] = {"A", "B", "C", "D"};
  IoThreads* const on[] = {&first, &second, &second, &first};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(order[k]);
    auto reply = PostOn(*on[k], *client, fake.Url(), Envelope(order[k]));
    ASSERT_TRUE(reply.ok()) << reply.error_text;
    EXPECT_EQ(client->idle_connections(), 1u);
  }
  EXPECT_EQ(client->connections_opened(), 1u);
  EXPECT_EQ(fake.connections_accepted(), 1u);
  const auto received = fake.Received();
  ASSERT_EQ(received.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(received[k].document_id, order[k]);

  // The moved connection keeps its deadline.
  auto slow = PostOn(second, *client, fake.Url(), Envelope("Slow"));
  EXPECT_EQ(slow.ec, boost::beast::error::timeout) << slow.error_text;
}

TEST(Client, IdleConnectionsAreCappedAndClosedAfterTheIdleTime) {
  FakeBt fake;
  fake.SetDefaultAnswer({.delay = 50ms});  // keeps the five posts in flight together
  IoThreads io(2);
  auto client = Client::Make(nullptr, true, {.idle_timeout = 300ms, .max_idle_per_host = 2});

  std::vector<std::future<ClientReply>> posts;
  for (int i = 0; i < 5; ++i)
    posts.push_back(asio::co_spawn(io.context(), client->Post(fake.Url(), Envelope("X"), "application/json"),
                                   asio::use_future));
  for (auto& p : posts) EXPECT_TRUE(p.get().ok());
  EXPECT_EQ(client->connections_opened(), 5u);
  EXPECT_EQ(client->idle_connections(), 2u);
  EXPECT_TRUE(Eventually([&] { return client->idle_connections() == 0; }));
  ASSERT_TRUE(PostOn(io, *client, fake.Url(), Envelope("Y")).ok());
  EXPECT_EQ(client->connections_opened(), 6u);
}

TEST(Client, ThousandPostsFromManyCallersShareFewConnections) {
  constexpr int kCallers = 50;
  constexpr int kPostsEach = 20;
  constexpr int kPosts = kCallers * kPostsEach;
  FakeBt fake;
  IoThreads io(4);
  auto client = Client::Make(nullptr, true);
  const std::string url = fake.Url();

  std::atomic<int> succeeded{0};
  std::vector<std::future<void>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(asio::co_spawn(
        io.context(),
        [&, c]() -> asio::awaitable<void> {
          for (int i = 0; i < kPostsEach; ++i) {
            std::string id = "N";
            id += std::to_string(c * kPostsEach + i);
            auto reply = co_await client->Post(url, Envelope(id), "application/json");
            if (reply.ok() && reply.status == 200 && reply.body == bx::testkit::kEmptyReply) ++succeeded;
          }
        },
        asio::use_future));
  }
  for (auto& f : callers) f.get();

  EXPECT_EQ(succeeded.load(), kPosts);
  EXPECT_EQ(client->requests_sent(), static_cast<std::uint64_t>(kPosts));
  EXPECT_EQ(fake.requests_received(), static_cast<std::size_t>(kPosts));
  // A caller holds one connection at a time, so no more than kCallers can ever be needed.
  EXPECT_LE(client->connections_opened(), static_cast<std::uint64_t>(kCallers));
  EXPECT_LT(client->connections_opened(), static_cast<std::uint64_t>(kPosts));
  std::cout << "[ numbers  ] " << kPosts << " posts from " << kCallers << " concurrent callers: "
            << client->connections_opened() << " connections opened, " << fake.connections_accepted()
            << " accepted by the peer\n";
}

// Answers one connection with fixed bytes (after the request's first bytes arrive), then closes it.
class RawPeer {
 public:
  explicit RawPeer(std::string answer)
      : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, answer = std::move(answer)] {
          boost::system::error_code ec;
          asio::ip::tcp::socket socket(context_);
          acceptor_.accept(socket, ec);
          if (ec) return;
          char request[4096];
          socket.read_some(asio::buffer(request), ec);
          asio::write(socket, asio::buffer(answer), ec);
          socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          while (!ec) socket.read_some(asio::buffer(request), ec);
        }) {}
  ~RawPeer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x"; }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Beast cannot store a field of 65,534 bytes; a trailer that long is an error, not a throw out of the read.
TEST(Client, AnswerWithATrailerFieldTooLongToStoreIsAnError) {
  for (const std::string& trailer : {"X-Trailer: " + std::string(70000, 't'), std::string(70000, 'n') + ": t"}) {
    RawPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailer + "\r\n\r\n");
    IoThreads io;
    auto client = Client::Make(nullptr, true);
    auto reply = PostOn(io, *client, peer.Url(), "{}");
    EXPECT_EQ(reply.ec, bhttp::error::header_limit) << reply.error_text;
    EXPECT_TRUE(reply.body.empty());
  }
}

// A chunk line that never ends is refused once it fills the read buffer, instead of growing it without a bound.
TEST(Client, AnAnswerChunkLineThatNeverEndsIsAnError) {
  RawPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(4 << 20, 'x'));
  IoThreads io;
  auto client = Client::Make(nullptr, true);
  auto reply = PostOn(io, *client, peer.Url(), "{}");
  EXPECT_EQ(reply.ec, bhttp::error::buffer_overflow) << reply.error_text;
  EXPECT_TRUE(reply.body.empty());
}

TEST(Client, HttpsChecksChainAndHostName) {
  struct Case {
    const char* name;
    const char* leaf;
    const char* host;
    bool trust_ca;
    bool verify;
    bool ok;
  } cases[] = {
      {"name matches", "localhost", "localhost", true, true, true},
      {"address matches", "localhost", "127.0.0.1", true, true, true},
      {"untrusted chain", "localhost", "127.0.0.1", false, true, false},
      {"other name, by address", "wrong_host", "127.0.0.1", true, true, false},
      {"other name, by name", "wrong_host", "localhost", true, true, false},
      {"checks off", "wrong_host", "127.0.0.1", false, false, true},
  };
  IoThreads io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBt fake({.tls = bx::testkit::FakeTls{kTlsDir + c.leaf + ".crt", kTlsDir + c.leaf + ".key"}});
    auto tls = c.trust_ca ? TrustingTestCa()
                          : std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    auto client = Client::Make(tls, c.verify);
    auto reply = PostOn(io, *client, fake.Url("/getDocument", c.host), Envelope("T"));
    EXPECT_EQ(reply.ok(), c.ok) << reply.error_text;
    EXPECT_EQ(fake.requests_received(), c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_NE(reply.error_text.find("TLS handshake"), std::string::npos) << reply.error_text;
    }
  }
}

}  // namespace
