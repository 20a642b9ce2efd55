// The real bx_http with its standard output on a pipe that nobody reads: the day file and the requests go
// on, and once the pipe is read again the console says how many lines it dropped.
#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace bx::server {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kGenerous = 30s;
// Enough console text to fill the pipe and the console's queue many times over.
constexpr int kRequests = 3000;

struct Relayed {
  unsigned status = 0;  // 0: no answer within the limit
  std::vector<std::string> set_cookies;
};

// A relay request from a browser that holds the session cookie and a dangling "__Host-" one, so the answer
// removes the dangling cookie and the server prints "Cookie Deleted".
Relayed Relay(unsigned short port, int number) {
  asio::io_context io;
  tcp::socket socket(io);
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/brindlex/aj", 11);
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(bhttp::field::cookie, "BRINDLEX-SESSION-ID=old; __Host-BRINDLEX-SESSION-ID=dangling");
  request.set(bhttp::field::referer, "marker-" + std::to_string(number));
  request.set(bhttp::field::content_type, "application/json");
  request.body() = R"({"o":{"i":{"T>":"jParameterList","params":{"requestedDocumentID":"Doc"}}}})";
  request.prepare_payload();
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bool answered = false;
  socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
    if (ec) return;
    bhttp::async_write(socket, request, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      bhttp::async_read(socket, buffer, response,
                        [&](boost::system::error_code ec, std::size_t) { answered = !ec; });
    });
  });
  io.run_for(10s);  // a request that hangs is a failure, not a hung test
  Relayed relayed;
  if (!answered) return relayed;
  relayed.status = response.result_int();
  for (const auto& field : response)
    if (field.name() == bhttp::field::set_cookie) relayed.set_cookies.emplace_back(field.value());
  return relayed;
}

// Reads a pipe on a thread of its own, to its end or until the reader is destroyed.
class PipeReader {
 public:
  explicit PipeReader(int fd) : thread_([this, fd] { Read(fd); }) {}
  ~PipeReader() {
    stop_ = true;
    thread_.join();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool WaitFor(const std::regex& pattern, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::regex_search(text(), pattern)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  void Read(int fd) {
    char buffer[64 * 1024];
    while (!stop_) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

TEST(UndrainedConsole, FileLogAndRequestsGoOnAndTheDropCountFollowsWhenTheConsoleReadsAgain) {
  testkit::FakeBt fake;
  fake.SetDefaultAnswer({.body = R"({"o":{"page_id":"bt","i":{"T>":"jDocument","Success":true,)"
                                 R"("CustomObject":{"SessionToken":"fresh"}}}})"});
  const unsigned short port = testkit::FreePort();
  testkit::ServerProcess server(R"({"locals":{"debug":true,"use_unencrypted_http":true,"get_doc_url":")" +
                                fake.Url() + R"(","port":)" + std::to_string(port) + "}}");
  server.PipeStdout();
  server.Start();
  // The smallest pipe the kernel gives (one page), so it is full after a few requests.
  ::fcntl(server.stdout_pipe(), F_SETPIPE_SZ, 4096);
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();

  const std::string removal = "__Host-BRINDLEX-SESSION-ID=dangling; Max-Age=0; Path=/; Secure";
  for (int i = 0; i < kRequests; ++i) {
    Relayed relayed = Relay(port, i);
    ASSERT_EQ(relayed.status, 200u) << "request " << i << " while nobody reads standard output";
    ASSERT_FALSE(relayed.set_cookies.empty()) << "request " << i;
    ASSERT_EQ(relayed.set_cookies[0], removal) << "request " << i;
  }
  // The file log still grows: the last request's line reaches the day file at the next batch.
  const std::string last = "debug: .* request referer: marker-" + std::to_string(kRequests - 1) + "\r\n";
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!std::regex_search(server.LogFile(), std::regex(last)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::regex_search(server.LogFile(), std::regex(last))) << "the day file stopped";

  // The console reads again: what waited comes out, then the count of what was dropped.
  PipeReader console(server.stdout_pipe());
  const std::regex notice("console: [0-9]+ lines dropped while standard output was not keeping up\n");
  EXPECT_TRUE(console.WaitFor(notice, kGenerous)) << console.text().substr(0, 2000);
  std::string out = console.text();
  EXPECT_EQ(out.rfind("bx_http.info(1): starting bx_http service\n", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find("\nCookie Deleted __Host-BRINDLEX-SESSION-ID\n"), std::string::npos);

  EXPECT_EQ(server.Signal(SIGTERM), 0);
  EXPECT_TRUE(console.WaitFor(std::regex("bx_http.info\\(1\\): bx_http service stopped\n$"), kGenerous))
      << console.text().substr(console.text().size() > 500 ? console.text().size() - 500 : 0);
  EXPECT_NE(server.LogFile().find("BX Http is closed\r\n"), std::string::npos);
}

}  // namespace
}  // namespace bx::server
