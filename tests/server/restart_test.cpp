// A Stop followed by a Start of the same server object while requests are in flight: the old requests finish on
// the old start's state, new ones get the new state. Run under the sanitizer build, this catches a start that
// frees or rewrites what a running request still reads.
#include "server/bx_http.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace bx::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kEnvelope = R"({"o":{"page_id":"p","i":{"T>":"jParameterList","params":{"requestedDocumentID":"Slow"}}}})";

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(BxHttpRestart, StartAfterStopWithRequestsInFlight) {
  testkit::FakeBt fake;
  // Long enough that relayed requests are still waiting for the business tier when Stop closes them.
  fake.SetAnswer("Slow", {.body = R"({"o":{"i":{"T>":"jDocument","Rows":[]}}})", .delay = 30ms});

  testkit::TempDir dir;
  const fs::path root = dir.path() / "bxhttp";
  const unsigned short port = testkit::FreePort();
  testkit::WriteFile(root / "res_admin" / "res_admin_settings.txt",
                     R"({"locals":{"use_unencrypted_http":true,"get_doc_url":")" + fake.Url() + R"(","port":)" +
                         std::to_string(port) + "}}");
  testkit::WriteFile(root / "rs" / "index.htm", "<p>index</p>");

  auto server = BxHttp::NewBxHttp((dir.path() / "bx_http").string());
  std::atomic<int> fatal{0};
  server->on_fatal = [&](const std::string&) { ++fatal; };

  std::atomic<bool> stop_clients{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      while (!stop_clients) {
        testkit::HttpAnswer answer = i % 2 == 0 ? testkit::HttpRequest(port, "GET", "/brindlex/rs/index.htm")
                                                : testkit::HttpRequest(port, "POST", "/brindlex/aj", {}, kEnvelope);
        if (answer.ok && answer.status == 200) ++answered;
        if (!answer.ok) std::this_thread::sleep_for(1ms);  // between starts nothing listens
      }
    });
  }

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    server->Start();
    ASSERT_TRUE(WaitFor([&] { return server->port() != 0 && testkit::PortOpen(port); })) << "round " << round;
    const int before = answered.load();
    ASSERT_TRUE(WaitFor([&] { return answered.load() >= before + 20; })) << "the new start answers nobody";
    server->Stop();
    EXPECT_EQ(server->port(), 0);
  }
  stop_clients = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(fatal.load(), 0);
  // As the process does at its end: the last relayed requests finish against the fake before it goes.
  ReleaseProcessWide();

  // Every start wrote its lines to the one day file; the last Stop closed it.
  std::string log;
  for (const auto& entry : fs::directory_iterator(root / "logs")) log += testkit::ReadFile(entry.path());
  std::size_t closed = 0;
  for (std::size_t at = log.find("BX Http is closed"); at != std::string::npos; at = log.find("BX Http is closed", at + 1))
    ++closed;
  EXPECT_EQ(closed, 5u) << log;
}

// A Stop that comes as soon as the server exists, before its accept loop has begun on the runtime.
TEST(BxHttpRestart, StopRightAfterTheServerExists) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "bxhttp";
  const unsigned short port = testkit::FreePort();
  testkit::WriteFile(root / "res_admin" / "res_admin_settings.txt",
                     R"({"locals":{"use_unencrypted_http":true,"get_doc_url":"http://127.0.0.1:9/x","port":)" +
                         std::to_string(port) + "}}");
  auto server = BxHttp::NewBxHttp((dir.path() / "bx_http").string());
  for (int round = 0; round < 50; ++round) {
    server->Start();
    ASSERT_TRUE(WaitFor([&] { return server->port() != 0; })) << "round " << round;
    server->Stop();
  }
  ReleaseProcessWide();
  // A last start on the same object still serves.
  server->Start();
  ASSERT_TRUE(WaitFor([&] { return testkit::PortOpen(port); }));
  EXPECT_EQ(testkit::HttpRequest(port, "GET", "/rs/index.htm").status, 302u);
  server->Stop();
  ReleaseProcessWide();
}

}  // namespace
}  // namespace bx::server
