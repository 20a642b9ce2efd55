/*
 * Runs a real server on a loopback port and talks to it over plain blocking sockets, so the tests
 * see the exact bytes, closes and resets a client would see. Start builds the server from
 * TestRoutes, listens, and spawns Serve on the shared runtime with its result kept in a future;
 * TearDown closes the server and waits for that future before destroying it. Client keeps received
 * but unparsed bytes between calls, which is what lets pipelined answers be read one by one. Most
 * limits are set per test, so that one particular limit decides the outcome.
 */
#include "http/server.hpp"

#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bx::http {
namespace {

using namespace std::chrono_literals;
using error_code = boost::system::error_code;
using Answer = bhttp::response<bhttp::string_body>;

// A blocking loopback client; every receive gives up after a while so a broken server fails the test
// instead of hanging it.
class Client {
 public:
  // A host with a colon is taken as an IPv6 literal, anything else as IPv4. A failed connect is
  // only recorded, because some tests expect one.
  explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1") {
    // Large enough and suitably aligned for either address family; the matching length is passed
    // to connect.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (host.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
      length = sizeof *v4;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM, 0);
    // Ten seconds, longer than the five-second limits in ShortLimits, so the server's own time-out
    // normally shows before the client gives up.
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
  // false result; without it SIGPIPE would end the test process.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes only the sending half: the server sees the end of the stream while the client can still
  // read what is left.
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // One answer; for a HEAD request the parser must not expect a body.
  error_code Read(Answer& answer, bool head = false) {
    // A fresh parser for each answer; bytes beyond the answer stay in pending_ for the next call.
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts Beast's default body limit, so the size of an answer is never what makes a read fail.
    parser.body_limit(boost::none);
    parser.skip(head);
    error_code ec;
    for (;;) {
      // Leftover bytes come first: with pipelining the whole next answer may already be here, and
      // waiting in recv would then stall until the time-out.
      if (!pending_.empty()) {
        std::size_t used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        // need_more only says the buffered bytes end inside an element, so it is cleared and more
        // are received.
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) return ec;
        if (parser.is_done()) {
          answer = parser.release();
          return {};
        }
        // By default put returns after one element, such as the header, with input still left. As
        // long as it consumes something it is called again; recv is reached only when it cannot go
        // on.
        if (used > 0) continue;
      }
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) {
        // An end of stream completes a body that is delimited by the close, but is an error for
        // one cut short of its length or its last chunk.
        parser.put_eof(ec);
        if (!ec && parser.is_done()) {
          answer = parser.release();
          return {};
        }
        // Kept so that a test can check what arrived before the cut, through partial_body().
        partial_ = parser.get().body();
        return ec ? ec : bhttp::error::partial_message;
      }
      // A receive time-out arrives here too, as EAGAIN, and makes the calling test fail.
      if (n < 0) return error_code(errno, boost::system::system_category());
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Everything until the server closes; the error is 0 for an orderly close.
  std::pair<std::string, int> ReadToEnd() {
    // Starts with what an earlier Read received but did not use; otherwise an unexpected extra
    // answer could go unnoticed.
    std::string data = std::move(pending_);
    pending_.clear();
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return {data, 0};
      // A reset or a time-out returns its errno together with the data received so far.
      if (n < 0) return {data, errno};
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Raw bytes of exactly this length.
  std::string ReadExactly(std::size_t size) {
    std::string data;
    while (pending_.size() < size) {
      char chunk[4096];
      // Asks for no more than is missing, so nothing beyond the requested size is taken from the
      // socket.
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - pending_.size()), 0);
      if (n <= 0) break;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    // Shorter than asked if the connection ended or timed out first; the caller's comparison then
    // fails.
    data = pending_.substr(0, size);
    pending_.erase(0, data.size());
    return data;
  }

  const std::string& partial_body() const { return partial_; }

  // True once the server has closed (or reset) the connection; never waits.
  bool PeerClosed() {
    char byte;
    // MSG_PEEK leaves a waiting byte for the next read, and MSG_DONTWAIT makes an open, silent
    // connection report EAGAIN, which counts as not closed.
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned to a test; shared by Read, ReadToEnd and ReadExactly.
  std::string pending_;
  // The body of the last answer that was cut off by the end of the stream.
  std::string partial_;
};

// Routes the conversations below talk to.
Router TestRoutes(const std::filesystem::path& file) {
  Router router;
  // Answers with method, path, query and body joined by single spaces, so an empty part still
  // leaves its space: "/echo?a=1" gives "GET /echo a=1 ", 14 bytes. The 64-byte limit is what the
  // 413 cases exceed.
  router.Handle("/echo", [](Request& req, Response& resp) -> asio::awaitable<void> {
    resp.header.set(bhttp::field::content_type, "text/plain");
    resp.body = std::string(req.header.method_string()) + " " + req.path + " " + req.query + " " + req.body;
    co_return;
  }, RouteOptions{.body_limit = 64});
  router.Handle("/dir/", [](Request&, Response& resp) -> asio::awaitable<void> {
    resp.body = "dir";
    co_return;
  });
  // Sets a body and a content type before calling NotFound, to show that these are replaced while
  // an unrelated field such as X-Mine survives.
  router.Handle("/mine-404", [](Request&, Response& resp) -> asio::awaitable<void> {
    resp.header.set("X-Mine", "kept");
    resp.header.set(bhttp::field::content_type, "application/json");
    resp.body = "{\"not\":\"this\"}";
    resp.NotFound();
    co_return;
  });
  // Echoes the size and the last three bytes, which shows that a large buffered body arrived
  // complete up to its end. The body must have at least three bytes, or substr throws.
  router.Handle("/count", [](Request& req, Response& resp) -> asio::awaitable<void> {
    resp.body = std::to_string(req.body.size()) + " " + req.body.substr(req.body.size() - 3);
    co_return;
  }, RouteOptions{.body_limit = 4 * 1024 * 1024});
  // With stream_body the handler runs before the body has been read, and this one never reads it.
  router.Handle("/early", [](Request&, Response& resp) -> asio::awaitable<void> {
    resp.body = "early";
    co_return;
  }, RouteOptions{.stream_body = true});
  router.Handle("/stream", [](Request&, Response& resp) -> asio::awaitable<void> {
    error_code ec;
    co_await resp.WriteChunk("hello ", ec);
    co_await resp.WriteChunk("", ec);  // an empty piece must not end the body
    co_await resp.WriteChunk("world", ec);
  });
  // Aborts after a chunk has been written, when the status can no longer be changed; the client
  // can only notice that the body is incomplete.
  router.Handle("/abort", [](Request&, Response& resp) -> asio::awaitable<void> {
    error_code ec;
    co_await resp.WriteChunk("partial", ec);
    resp.Abort();
  });
  // Reads in pieces of at most 1000 bytes and answers "count sum largest": the sum catches altered
  // bytes, and the largest read shows how the body was handed over.
  router.Handle("/upload", [](Request& req, Response& resp) -> asio::awaitable<void> {
    std::uint64_t count = 0, sum = 0;
    std::size_t largest = 0;
    char piece[1000];
    error_code ec;
    for (;;) {
      std::size_t n = co_await req.ReadBody(piece, ec);
      // Zero bytes without an error marks the end of the body.
      if (ec || n == 0) break;
      largest = std::max(largest, n);
      count += n;
      // The cast keeps bytes above 127 from being added as negative numbers where char is signed.
      for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(piece[i]);
    }
    resp.body = ec ? "error " + ec.message()
                   : std::to_string(count) + " " + std::to_string(sum) + " " + std::to_string(largest);
  }, RouteOptions{.stream_body = true});
  // The path is captured by value, because the handler outlives the reference passed to
  // TestRoutes.
  router.Handle("/file", [file](Request& req, Response& resp) -> asio::awaitable<void> {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t size = std::filesystem::file_size(file);
    if (req.query == "tail") {
      // Length comes first, then the offset: ten bytes starting ten before the end.
      resp.SendFile(fd, 10, size - 10);
    } else {
      resp.SendFile(fd, size);
    }
    co_return;
  });
  // States a length but sets no body. The length is kept for a HEAD request and replaced by 0 for
  // a GET.
  router.Handle("/declared", [](Request&, Response& resp) -> asio::awaitable<void> {
    resp.header.set(bhttp::field::content_length, "1234");
    co_return;
  });
  router.Handle("/split", [](Request&, Response& resp) -> asio::awaitable<void> {
    resp.header.set("X-Split", "a\r\nX-Injected: yes");
    resp.body = "whole";
    co_return;
  });
  router.Handle("/throw", [](Request&, Response& resp) -> asio::awaitable<void> {
    resp.body = "never sent";
    throw std::runtime_error("boom in handler");
    // Never reached, but it makes this lambda a coroutine. Without it the exception would leave
    // the plain call instead of the awaited operation.
    co_return;
  });
  router.Handle("/addr", [](Request& req, Response& resp) -> asio::awaitable<void> {
    resp.body = req.remote_address.to_string();
    co_return;
  });
  return router;
}

// Every time-out is shorter than the client's ten seconds, so a server that waits too long ends
// the connection itself and does not leave the client hanging.
Limits ShortLimits() {
  Limits limits;
  // Small enough for the 8000-byte header in the rejection test to exceed it.
  limits.header_block = 4096;
  limits.header_timeout = 5s;
  limits.body_read_timeout = 5s;
  limits.write_timeout = 5s;
  limits.idle_timeout = 5s;
  limits.drain_timeout = 2s;
  return limits;
}

// The final blank line is added here, so extra must consist of complete lines, each with its own
// line break.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Content-Length is taken from the body, so the framing is right even when the body itself looks
// like requests.
std::string Post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Holds the server under test and the file it serves. A test calls Start itself, since the limits
// and the address differ between tests.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "data.bin";
    std::ofstream out(file_, std::ios::binary);
    // 300 KiB, too much for one small read or write. The repeating alphabet makes bytes sent from
    // a wrong offset differ, unless the shift is a multiple of 26.
    for (int i = 0; i < 300 * 1024; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    out << content_;
  }

  // Port 0 lets the system choose a free port, which port() reports afterwards.
  void Start(Limits limits = ShortLimits(), const std::string& address = "127.0.0.1:0",
             std::shared_ptr<asio::ssl::context> tls = nullptr) {
    server_ = std::make_unique<Server>(TestRoutes(file_), std::move(tls), limits);
    // Listen has to come before Serve is spawned: once it returns, the port is known and a client
    // may connect.
    ASSERT_FALSE(server_->Listen(address));
    served_ = asio::co_spawn(Runtime(), server_->Serve(), asio::use_future);
  }

  // The order matters: Close makes Serve finish, the future shows that it has, and only then is
  // the server destroyed, since the coroutine runs on that object.
  void TearDown() override {
    // Empty when the test never started a server or has already destroyed it.
    if (!server_) return;
    server_->Close();
    ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }

  testkit::TempDir dir_;
  std::filesystem::path file_;
  std::string content_;
  std::unique_ptr<Server> server_;
  std::future<error_code> served_;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  Client client(port());
  // Three requests in one write: the answers must come back in the same order, and the body "xy"
  // must not run into the request after it.
  ASSERT_TRUE(client.Send(Get("/echo?a=1") + Post("/echo", "xy") + Get("/dir/x")));
  Answer first, second, third;
  ASSERT_FALSE(client.Read(first));
  ASSERT_FALSE(client.Read(second));
  ASSERT_FALSE(client.Read(third));
  EXPECT_EQ(first.body(), "GET /echo a=1 ");
  EXPECT_EQ(second.body(), "POST /echo  xy");
  EXPECT_EQ(third.body(), "dir");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(first[bhttp::field::content_length], "14");
  EXPECT_FALSE(first[bhttp::field::date].empty());

  // The same connection still serves after a pause, and an HTTP/1.0 client keeps it when it asks.
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  Answer old;
  ASSERT_FALSE(client.Read(old));
  EXPECT_EQ(old.body(), "GET /echo  ");
  EXPECT_EQ(old[bhttp::field::connection], "keep-alive");
}

TEST_F(ServerTest, NotFoundAndRedirectForms) {
  Start();
  // "/mine-404" reaches a handler and "/nowhere" does not, yet both must give the same 404 text.
  // "/x/%2e%2e/echo" decodes to "/x/../echo" and is redirected with its query kept.
  struct Case {
    const char* name;
    std::string target;
    unsigned status;
    const char* location;
  } cases[] = {
      {"handler's own 404", "/mine-404", 404, ""},
      {"no route", "/nowhere", 404, ""},
      {"subtree without slash", "/dir?q=1", 301, "/dir/?q=1"},
      {"unclean path", "/x/%2e%2e/echo?k", 301, "/echo?k"},
  };
  // One connection for all rows: neither a 404 nor a redirect may end it.
  Client client(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send(Get(c.target)));
    Answer answer;
    ASSERT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 404) {
      EXPECT_EQ(answer.body(), "404 page not found\n");
      EXPECT_EQ(answer[bhttp::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
    } else {
      EXPECT_EQ(answer[bhttp::field::location], c.location);
    }
    EXPECT_TRUE(answer.keep_alive());
  }
  ASSERT_TRUE(client.Send(Get("/mine-404")));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer["X-Mine"], "kept");
}

TEST_F(ServerTest, RejectsOversizedAndMalformedRequests) {
  Start();
  // The chunked body needs both of its chunks to fail: sizes are hexadecimal, so 20 and 28 are 32
  // and 40 bytes, each below the limit of 64 but 72 together. Several rows append a valid GET,
  // which must stay unanswered.
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"body above the route's limit", Post("/echo", std::string(100, 'b')), 413},
      {"chunked body above the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
           "\r\n28\r\n" + std::string(40, 'd') + "\r\n0\r\n\r\n",
       413},
      {"header block above the limit", Get("/echo", "X-Big: " + std::string(8000, 'h') + "\r\n"), 431},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"broken escape", Get("/echo%zz"), 400},
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // Framing a front proxy may read otherwise: the body must never be taken for the next request.
      {"two different lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"length and chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"coding other than chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/echo"), 400},
      {"chunked not the last coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + Get("/echo"), 400},
      {"coding beside a length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc" + Get("/echo"), 400},
      {"HTTP/1.0 with a coding",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + Get("/echo"),
       400},
      // A chunk line or trailer that never ends would grow the read buffer without bound.
      {"endless chunk extension",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(128 * 1024, 'e'), 400},
      {"endless trailer",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(128 * 1024, 't'),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, because a refusal closes the one it came on.
    Client client(port());
    ASSERT_TRUE(client.Send(c.request));
    Answer answer;
    ASSERT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_EQ(answer[bhttp::field::content_type], "text/plain; charset=utf-8");
    // Lets the server reach the end of what it still has to read. Closing a TCP socket with unread
    // bytes usually sends a reset, which can destroy an answer the client has not yet read.
    client.ShutdownSend();
    auto [rest, error] = client.ReadToEnd();
    EXPECT_EQ(error, 0) << "the connection ends with a close, not a reset";
    // Anything here would be a second answer, meaning that part of the refused body was taken for
    // a request.
    EXPECT_EQ(rest, "");
  }
}

// Request-line and framing details of RFC 9112 that clients meet in the field.
TEST_F(ServerTest, VersionsCodingsAndALeadingEmptyLine) {
  Start();
  {
    SCOPED_TRACE("a coding beside chunked is not understood: 501, and the body is never taken for a request");
    Client client(port());
    // The framing is readable, since chunked comes last, but gzip is not supported. That makes it
    // 501 here, against 400 where chunked is missing or not last.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                            std::string("0\r\n\r\n") + Get("/echo")));
    Answer answer;
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), 501u);
    EXPECT_EQ(answer.body(), "501 Not Implemented: unsupported transfer encoding\n");
    EXPECT_FALSE(answer.keep_alive());
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToEnd().first, "");
  }
  {
    SCOPED_TRACE("the same coding named in two fields");
    Client client(port());
    // Two fields of the same name form one list, so this equals "gzip, chunked" and must get the
    // same status.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "0\r\n\r\n"));
    Answer answer;
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), 501u);
  }
  {
    SCOPED_TRACE("a later minor version is answered as HTTP/1.1 and keeps the connection");
    Client client(port());
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.2\r\nHost: t\r\n\r\n"));
    Answer answer;
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.version(), 11u);
    EXPECT_EQ(answer.body(), "GET /echo  ");
    EXPECT_TRUE(answer.keep_alive());
    ASSERT_TRUE(client.Send(Get("/echo?again")));
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.body(), "GET /echo again ");
  }
  // A different major version is refused with 505, while the later minor version above is served.
  for (const char* version : {"HTTP/2.0", "HTTP/3.0", "HTTP/0.9"}) {
    SCOPED_TRACE(version);
    Client client(port());
    ASSERT_TRUE(client.Send("GET /echo " + std::string(version) + "\r\nHost: t\r\n\r\n"));
    Answer answer;
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), 505u);
    EXPECT_FALSE(answer.keep_alive());
  }
  {
    SCOPED_TRACE("one empty line before a request line is skipped, as old clients send after a body");
    Client client(port());
    // The first extra line break stands before the second request. The last one stands before the
    // request that is sent further down, in a separate write.
    ASSERT_TRUE(client.Send(Post("/echo", "xy") + "\r\n" + Get("/echo?after") + "\r\n"));
    Answer first, second;
    EXPECT_FALSE(client.Read(first));
    EXPECT_FALSE(client.Read(second));
    EXPECT_EQ(first.body(), "POST /echo  xy");
    EXPECT_EQ(second.body(), "GET /echo after ");
    // The empty line may also come on its own, before the request's first byte.
    ASSERT_TRUE(client.Send(Get("/echo?third")));
    Answer third;
    EXPECT_FALSE(client.Read(third));
    EXPECT_EQ(third.body(), "GET /echo third ");
  }
  {
    SCOPED_TRACE("two empty lines are not a request");
    Client client(port());
    ASSERT_TRUE(client.Send("\r\n\r\n" + Get("/echo")));
    Answer answer;
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), 400u);
  }
  // The same rule with the empty line and the rest in separate writes: one skipped line leads to
  // 200, a second one to 400, even though the server was waiting between them.
  for (const bool second_empty_line : {false, true}) {
    SCOPED_TRACE(second_empty_line ? "an empty line, a wait, then another: still two"
                                   : "an empty line, a wait, then the request");
    // The connection waits between the two sends with no request under way; the skipped line must count.
    Client client(port());
    ASSERT_TRUE(client.Send(Post("/echo", "xy") + "\r\n"));
    Answer first;
    EXPECT_FALSE(client.Read(first));
    // Gives the server time to take in the lone empty line before more bytes arrive.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.Send((second_empty_line ? "\r\n" : "") + Get("/echo?later")));
    Answer answer;
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), second_empty_line ? 400u : 200u);
    if (!second_empty_line) EXPECT_EQ(answer.body(), "GET /echo later ");
  }
}

// A read that ends the search for the request line with the end of stream was followed by a second read, which
// waited for the header time-out: the client's receive gives up after 10 s, well before the 30 s set here.
TEST_F(ServerTest, EndOfStreamInsideARequestLine) {
  Limits limits = ShortLimits();
  // Longer than the client's ten seconds, so a server that waited for this time-out would show up
  // as a receive error and not as a close.
  limits.header_timeout = 30s;
  Start(limits);
  {
    SCOPED_TRACE("the end of stream inside a request line closes the connection at once, without an answer");
    Client client(port());
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1"));
    std::this_thread::sleep_for(100ms);  // read on its own, before the end of stream
    client.ShutdownSend();
    // Both halves count: no bytes were sent, and error 0 means a close rather than a reset or a
    // time-out.
    EXPECT_EQ(client.ReadToEnd(), std::make_pair(std::string(), 0));
  }
  {
    SCOPED_TRACE("a line that already breaks the rules is answered 400 at the end of stream");
    Client client(port());
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\n\x01"));
    std::this_thread::sleep_for(100ms);
    client.ShutdownSend();
    Answer answer;
    EXPECT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), 400u);
  }
}

TEST_F(ServerTest, EarlyAnswerLeavesUnreadBodyUnparsed) {
  Start();
  Client client(port());
  // The body looks like requests; none of it may be answered.
  std::string body;
  while (body.size() < 512 * 1024) body += Get("/echo");
  // Half a MiB goes to a handler that never reads it. Send would fail if the server reset the
  // connection part-way.
  ASSERT_TRUE(client.Send(Post("/early", body)));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), "early");
  // The next bytes on this connection belong to the unread body, so it cannot be reused for
  // another request.
  EXPECT_FALSE(answer.keep_alive());
  client.ShutdownSend();
  auto [rest, error] = client.ReadToEnd();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(rest, "");
}

TEST_F(ServerTest, StreamedAnswers) {
  Start();
  Client client(port());
  ASSERT_TRUE(client.Send(Get("/stream")));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), "hello world");
  // The handler states no length, so chunked coding marks the end of the body and the connection
  // can stay open.
  EXPECT_TRUE(answer.chunked());
  EXPECT_TRUE(answer.keep_alive());

  ASSERT_TRUE(client.Send(Get("/abort")));
  Answer cut;
  // The stream ends without the final zero-size chunk, which is how the client can tell an aborted
  // answer from a complete one.
  EXPECT_EQ(client.Read(cut), bhttp::error::partial_message);
  EXPECT_EQ(client.partial_body(), "partial");
}

TEST_F(ServerTest, RequestBodies) {
  Start();
  Client client(port());
  // Buffered bodies beyond the first buffer size, with a length and chunked.
  std::string large(100 * 1024, 'l');
  // 102,400 bytes plus these three make the 102403 expected below, and "end" is what the handler
  // must echo.
  large += "end";
  ASSERT_TRUE(client.Send(Post("/count", large)));
  Answer buffered;
  ASSERT_FALSE(client.Read(buffered));
  EXPECT_EQ(buffered.body(), "102403 end");
  // The chunk size is hexadecimal: 19000 is 102,400 bytes. The second chunk ends in capitals, so a
  // tail left over from the previous request would be noticed.
  ASSERT_TRUE(client.Send("POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n19000\r\n" +
                          large.substr(0, 0x19000) + "\r\n3\r\nEND\r\n0\r\n\r\n"));
  ASSERT_FALSE(client.Read(buffered));
  EXPECT_EQ(buffered.body(), "102403 END");

  // Three MiB: above the buffered limit, which streaming lifts.
  std::string big(3 * 1024 * 1024, '\x01');
  // Each byte has the value 1, so the sum equals the count of 3,145,728; the largest read is the
  // handler's full 1000-byte piece.
  ASSERT_TRUE(client.Send(Post("/upload", big)));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), "3145728 3145728 1000");

  // The letters a to e add up to 97 + 98 + 99 + 100 + 101 = 495. The largest read is 3, so the two
  // chunks were not merged into one read.
  ASSERT_TRUE(client.Send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), "5 495 3");

  // The client waits for the interim answer before it sends the body.
  ASSERT_TRUE(client.Send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // Read as raw bytes, because Read would take the interim answer for the final one. The status
  // line has 21 characters and the two line breaks add 4.
  EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("zz"));
  ASSERT_FALSE(client.Read(answer));
  // Two bytes of value 122 add up to 244.
  EXPECT_EQ(answer.body(), "2 244 2");
  EXPECT_TRUE(answer.keep_alive());
}

TEST_F(ServerTest, SendFile) {
  Start();
  Client client(port());
  ASSERT_TRUE(client.Send(Get("/file")));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), content_);

  ASSERT_TRUE(client.Send(Get("/file?tail")));
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), content_.substr(content_.size() - 10));

  // The GET follows in the same write, so any file bytes sent after the HEAD answer would be
  // parsed as the start of the next answer.
  ASSERT_TRUE(client.Send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/echo")));
  ASSERT_FALSE(client.Read(answer, true));
  EXPECT_EQ(answer[bhttp::field::content_length], std::to_string(content_.size()));
  // No file bytes follow the HEAD answer: the next answer is the pipelined GET.
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), "GET /echo  ");

  // A HEAD answer without a body keeps the length its handler states.
  ASSERT_TRUE(client.Send("HEAD /declared HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_FALSE(client.Read(answer, true));
  EXPECT_EQ(answer[bhttp::field::content_length], "1234");
}

// The core's refusal of a head that cannot be read is an answer of its own, whatever the request before it was.
TEST_F(ServerTest, RefusalAfterAHeadRequestKeepsItsBody) {
  Start();
  Client client(port());
  // The second request has a control character in a field name, so its head cannot be parsed and
  // the server answers without a handler.
  ASSERT_TRUE(client.Send("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\nGET /echo HTTP/1.1\r\nHost: t\r\nBad\x01Name: x\r\n\r\n"));
  Answer answer;
  ASSERT_FALSE(client.Read(answer, true));
  EXPECT_EQ(answer.result_int(), 200u);
  // Read as an ordinary answer: if the earlier HEAD still applied, the body would be missing and
  // this read would fail.
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.result_int(), 400u);
  EXPECT_EQ(answer.body(), "400 Bad Request\n");
}

TEST_F(ServerTest, LineBreaksInHeaderValuesCannotSplitTheAnswer) {
  Start();
  Client client(port());
  ASSERT_TRUE(client.Send(Get("/split")));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  // The carriage return and the line feed each become one space, hence the two spaces.
  EXPECT_EQ(answer["X-Split"], "a  X-Injected: yes");
  EXPECT_EQ(answer.find("X-Injected"), answer.end());
  EXPECT_EQ(answer.body(), "whole");
  // A GET of the declared route sends what it has: no body, whatever it declared.
  ASSERT_TRUE(client.Send(Get("/declared")));
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer[bhttp::field::content_length], "0");
}

TEST_F(ServerTest, HandlerFailureClosesOnlyItsConnection) {
  // Created before the server starts, so that nothing it logs is missed.
  testkit::LogCapture capture;
  Start();
  // A second connection, opened before the failure and used again after it, shows that the
  // exception stays with the connection that caused it.
  Client other(port());
  ASSERT_TRUE(other.Send(Get("/echo")));
  Answer answer;
  ASSERT_FALSE(other.Read(answer));

  Client client(port());
  ASSERT_TRUE(client.Send(Get("/throw")));
  auto [data, error] = client.ReadToEnd();
  EXPECT_EQ(data, "") << "no answer at all, not even a 500";

  ASSERT_TRUE(other.Send(Get("/echo")));
  EXPECT_FALSE(other.Read(answer));
  EXPECT_TRUE(capture.Contains("boom in handler"));
}

TEST_F(ServerTest, TimeoutsCloseSilentConnections) {
  Limits limits = ShortLimits();
  // The two limits cover different waits: idle_timeout between requests, header_timeout once a
  // request has begun. One client below is caught by each.
  limits.idle_timeout = 100ms;
  limits.header_timeout = 100ms;
  Start(limits);
  Client idle(port());
  ASSERT_TRUE(idle.Send(Get("/echo")));
  Answer answer;
  ASSERT_FALSE(idle.Read(answer));
  Client slow(port());
  ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHo"));
  // Both end well before the client's own ten-second receive limit.
  EXPECT_EQ(idle.ReadToEnd().second, 0);
  // The unfinished request gets no answer, only the close.
  EXPECT_EQ(slow.ReadToEnd().first, "");
}

TEST_F(ServerTest, CloseEndsServeAndOpenConnections) {
  Start();
  Client client(port());
  ASSERT_TRUE(client.Send(Get("/echo")));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  // Noted while the server is open, for the connection attempt after Close.
  std::uint16_t bound = port();
  server_->Close();
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  // Serve ends with an error code even on a requested close. get() also empties the future, so it
  // cannot be waited on again.
  EXPECT_TRUE(served_.get());
  auto [data, error] = client.ReadToEnd();
  EXPECT_EQ(data, "");
  EXPECT_FALSE(Client(bound).connected());
  // Makes TearDown return at once; it would otherwise wait on the future that get() has emptied.
  server_.reset();
}

TEST_F(ServerTest, DualStackListenerUnmapsIPv4) {
  // An address without a host listens for both families on one port.
  Start(ShortLimits(), ":0");
  Client v4(port(), "127.0.0.1");
  ASSERT_TRUE(v4.Send(Get("/addr")));
  Answer answer;
  ASSERT_FALSE(v4.Read(answer));
  EXPECT_EQ(answer.body(), "127.0.0.1");
  Client v6(port(), "::1");
  // Skipped where the machine has no IPv6 loopback.
  if (v6.connected()) {
    ASSERT_TRUE(v6.Send(Get("/addr")));
    ASSERT_FALSE(v6.Read(answer));
    EXPECT_EQ(answer.body(), "::1");
  }
}

// A field Beast cannot store would throw out of the header read and end the process; it is refused instead.
TEST_F(ServerTest, LongFieldsAreRefusedAndTheServerGoesOn) {
  Limits limits = ShortLimits();
  // With the 4096 bytes of ShortLimits the block limit would refuse these requests first, and the
  // field at exactly the limit could not pass.
  limits.header_block = kMaxHeaderBlock;
  Start(limits);
  // Stops after the last chunk's line, without the closing blank line, so that trailer fields can
  // be appended.
  const std::string chunked = "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"header value of 70,000 bytes", Get("/echo", "X-Long: " + std::string(70000, 'v') + "\r\n"), 431},
      {"header name of 70,000 bytes", Get("/echo", std::string(70000, 'n') + ": v\r\n"), 431},
      {"header value one byte above the field limit",
       Get("/echo", "X-Long: " + std::string(kMaxFieldSize + 1, 'v') + "\r\n"), 431},
      {"trailer value of 70,000 bytes", chunked + "X-Trailer: " + std::string(70000, 't') + "\r\n\r\n", 400},
      {"trailer name of 70,000 bytes", chunked + std::string(70000, 'n') + ": t\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.Send(c.request));
    Answer answer;
    ASSERT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_FALSE(answer.keep_alive());
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToEnd().second, 0) << "closed after the answer";

    // A new connection, because the refused one is closed; being served on it proves that the
    // process survived.
    Client next(port());
    ASSERT_TRUE(next.Send(Get("/echo")));
    Answer served;
    ASSERT_FALSE(next.Read(served)) << "the server still serves";
    EXPECT_EQ(served.body(), "GET /echo  ");
  }

  // A field at the limit is an ordinary field, in the header and in a trailer.
  Client client(port());
  ASSERT_TRUE(client.Send(Get("/echo", "X-Long: " + std::string(kMaxFieldSize, 'v') + "\r\n")));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.result_int(), 200u);
  // The trailer is accepted and does not become part of the body, which stays "abc".
  ASSERT_TRUE(client.Send(chunked + "X-Trailer: " + std::string(kMaxFieldSize, 't') + "\r\n\r\n"));
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), "3 abc");
}

// The cleaned path of a long target would not fit a Location field.
TEST_F(ServerTest, RedirectTooLongForItsLocationIs414) {
  Limits limits = ShortLimits();
  // Lets these targets through the header limit, so that the length of the redirect is what
  // decides.
  limits.header_block = kMaxHeaderBlock;
  Start(limits);
  struct Case {
    const char* name;
    std::string target;
    unsigned status;
  } cases[] = {
      {"short", "/x//echo", 301},
      {"above the field limit", "/" + std::string(kMaxFieldSize, 'a') + "//b", 414},
      {"above what a field can hold", "/" + std::string(70000, 'a') + "//b", 414},
  };
  // One connection throughout: a 414 is an answer to a well-formed request, so the connection
  // stays usable, unlike after the refusals above.
  Client client(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send(Get(c.target)));
    Answer answer;
    ASSERT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 414) {
      EXPECT_EQ(answer.body(), "414 Request URI Too Long\n");
      EXPECT_EQ(answer.count(bhttp::field::location), 0u);
    }
    EXPECT_TRUE(answer.keep_alive());
  }
  ASSERT_TRUE(client.Send(Get("/echo")));
  Answer answer;
  ASSERT_FALSE(client.Read(answer));
  EXPECT_EQ(answer.body(), "GET /echo  ");
}

// A body may wait for its bytes only as long as its rate earns after the grace period, buffered or streamed.
TEST_F(ServerTest, DribbledBodyIsClosedAtTheRateLimit) {
  Limits limits = ShortLimits();
  // At 200 bytes per second a byte earns 5 ms of waiting but arrives only every 100 ms, so the 300
  // ms of grace are soon used up. The whole body would take four seconds, less than the
  // five-second body_read_timeout, so that limit does not explain the close.
  limits.body_grace = 300ms;
  limits.body_min_rate = 200;  // bytes per second
  Start(limits);
  constexpr std::size_t kLength = 40;  // four seconds of dribbling at one byte per 100 ms
  // One route buffers the body and the other streams it; the rate must hold for both.
  for (const char* target : {"/count", "/upload"}) {
    SCOPED_TRACE(target);
    Client client(port());
    ASSERT_TRUE(client.Send("POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                            std::to_string(kLength) + "\r\n\r\n"));
    std::size_t sent = 0;
    while (sent < kLength && !client.PeerClosed()) {
      // The close may come between the check and the send, so a failed send ends the loop as well.
      if (!client.Send("x")) break;
      ++sent;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(sent, kLength) << "the connection outlived its body's rate";
    EXPECT_EQ(client.ReadToEnd().first, "") << "closed without an answer";
  }
}

TEST_F(ServerTest, SlowButSteadyBodyFinishes) {
  Limits limits = ShortLimits();
  limits.body_grace = 300ms;
  limits.body_min_rate = 200;
  Start(limits);
  // About 50,000 bytes per second for a second: well past the grace period, and each piece earns five seconds
  // of waiting, so a client thread held up by a loaded machine does not fall below the rate.
  const std::string piece(1000, '\x01');
  // 50 pieces of 1000 bytes, one every 20 ms, make 50,000 bytes in about a second; a piece earns
  // 1000 / 200 = 5 seconds.
  constexpr int kPieces = 50;
  const std::string length = std::to_string(kPieces * piece.size());
  for (const char* target : {"/count", "/upload"}) {
    SCOPED_TRACE(target);
    Client client(port());
    ASSERT_TRUE(client.Send("POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + length +
                            "\r\n\r\n"));
    for (int i = 0; i < kPieces; ++i) {
      ASSERT_TRUE(client.Send(piece)) << i;
      std::this_thread::sleep_for(20ms);
    }
    Answer answer;
    ASSERT_FALSE(client.Read(answer));
    // /upload also says its largest read, which depends on how the pieces arrive.
    const std::string expected = std::string(target) == "/count" ? "50000 \x01\x01\x01" : "50000 50000 ";
    EXPECT_EQ(answer.body().substr(0, expected.size()), expected);
  }
}

// Whatever escapes an operation on a runtime thread is logged, and the thread goes on with the next.
TEST(Runtime, AFailureThatEscapesAnOperationEndsOnlyThatOperation) {
  testkit::LogCapture capture;
  asio::post(Runtime(), [] { throw std::runtime_error("escaped on purpose"); });
  // Not derived from std::exception, so it has no message to log and must appear as "unknown
  // failure".
  asio::post(Runtime(), [] { throw 7; });
  std::promise<void> ran;
  asio::post(Runtime(), [&ran] { ran.set_value(); });
  // The third operation can only run if a runtime thread is still working after the two failures.
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(capture.Contains("http: failure escaped an operation: escaped on purpose"));
  EXPECT_TRUE(capture.Contains("http: failure escaped an operation: unknown failure"));
}

TEST(ServerListen, RejectsBadAddresses) {
  // Port 65535 is the highest there is, so 65536 is the first to fail. "8080" lacks the colon and
  // ":" lacks the port; names under .invalid are reserved and do not resolve.
  for (const char* address : {":65536", ":70000", ":-1", ":http", "8080", ":", "no.such.host.invalid:80"}) {
    Server server(Router{}, nullptr);
    EXPECT_TRUE(server.Listen(address)) << address;
  }
  Server server(Router{}, nullptr);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  // Port 0 was requested, so this must be the port the system chose.
  EXPECT_NE(server.port(), 0);
  EXPECT_TRUE(server.Listen("127.0.0.1:0")) << "listening twice";
}

}  // namespace
}  // namespace bx::http
