// The real bx_http in a temporary root: settings, route table, log file, TLS listener.
#include "fakes/testkit.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <openssl/ssl.h>
#include <fstream>
#include <memory>
#include <vector>
#include <thread>

namespace bx {
namespace {

using testkit::HttpRequest;
using testkit::ServerProcess;

// extra is pasted right after the port number, inside locals, so it has to bring its own leading
// comma, as in ,"debug":true.
std::string PlainSettings(unsigned short port, const std::string& extra = {}) {
  return R"({"locals":{"get_doc_url":"http://127.0.0.1:9/getDocument","use_unencrypted_http":true,"port":)" +
         std::to_string(port) + extra + "}}";
}

// Without settings the server picks port 8080 itself, so this test cannot use a free port and is
// skipped when that one is taken.
TEST(BxHttpStartup, EmptyFolderWritesDefaultSettingsAndListensOn8080) {
  if (testkit::PortOpen(8080)) GTEST_SKIP() << "port 8080 is taken on this machine";
  ServerProcess server;
  server.Start();
  ASSERT_TRUE(server.WaitForPort(8080)) << server.Stderr();

  auto settingsFile = server.root() / "res_admin" / "res_admin_settings.txt";
  // Compared as exact text, so key order and spacing count too. There is no port key: 8080 is the
  // program's default, not a value from this file.
  EXPECT_EQ(testkit::ReadFile(settingsFile),
            R"({"locals":{"debug":false,"get_doc_url":"http://localhost:8000/getDocument","max_cmd_poll_seconds":2,"use_unencrypted_http":true}})");
  struct stat st{};
  ASSERT_EQ(stat(settingsFile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: the owner
  // writes, everyone reads.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(HttpRequest(8080, "GET", "/rs/index.htm").status, 302u);
  // The log is read only after the process has ended, since the closing lines are written on the
  // way out.
  EXPECT_EQ(server.Signal(SIGTERM), 0);

  std::string log = server.LogFile();
  // rfind with position 0 can match only at the very start, so this checks that the log begins
  // with the title line.
  EXPECT_EQ(log.rfind("Brindlex HTTP Server Log\r\n", 0), 0u) << log;
  EXPECT_NE(log.find("HTTP: communication with browsers are NOT encrypted Port: :8080\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Closing BX Http\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("BX Http is closed\r\n"), std::string::npos) << log;
}

// One server serves the whole suite, the SAML tests at the end of the file included. A test must
// therefore leave it running and must not count on what an earlier test did.
class RunningServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testkit::FreePort();
    server_ = new ServerProcess(PlainSettings(port_));
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stderr();
  }
  // The suite hooks are static, so the process hangs on a static raw pointer that no fixture
  // object owns; it is deleted here, once, after the suite's last test.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline unsigned short port_ = 0;
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(RunningServer, RouteTable) {
  struct Case {
    const char* target;
    unsigned status;
    const char* location;  // nullptr: no Location expected
  };
  // The old /rs path moves under /brindlex with a 302, while a missing slash or an unclean path
  // gets a 301. Cleaning keeps the query: /brindlex/rs/a/../b.js?v=2 loses a/.. and becomes
  // /brindlex/rs/b.js?v=2. Only /brindlex/rs gains its slash; a bare /brindlex is a 404.
  const Case cases[] = {
      {"/rs/index.htm", 302, "/brindlex/rs/index.htm"},
      {"/brindlex/rs", 301, "/brindlex/rs/"},
      {"/brindlex/rs?x=1", 301, "/brindlex/rs/?x=1"},
      {"/brindlex/./rs/", 301, "/brindlex/rs/"},
      {"/brindlex//aj", 301, "/brindlex/aj"},
      {"/brindlex/rs/a/../b.js?v=2", 301, "/brindlex/rs/b.js?v=2"},
      {"/", 404, nullptr},
      {"/index.html", 404, nullptr},
      {"/brindlex", 404, nullptr},
      {"/brindlex/aj/x", 404, nullptr},
      {"/brindlex/api/", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = HttpRequest(port_, "GET", c.target);
    // An ASSERT, as the status and headers say nothing when no answer came.
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, c.status);
    if (c.location) EXPECT_EQ(answer.headers["Location"], c.location);
    if (c.status == 404) {
      // The exact body matters elsewhere too: IdleTlsClient reads until it sees this text.
      EXPECT_EQ(answer.body, "404 page not found\n");
      EXPECT_EQ(answer.headers["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(answer.headers["X-Content-Type-Options"], "nosniff");
    }
  }
}

// The refusal comes with a real 400, unlike the SAML routes below, which send the same hint about
// the log with status 200. no-store keeps the answer out of caches.
TEST_F(RunningServer, TokenRouteAnswersTheTokenEndpointsRefusal) {
  auto answer = HttpRequest(port_, "POST", "/brindlex/oauth2/token",
                            {{"Content-Type", "application/x-www-form-urlencoded"}}, "grant_type=password");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_NE(answer.body.find("Check http server log for error details"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.headers["Cache-Control"], "no-store");
}

TEST(BxHttpStartup, SettingsThatStopStartUpEndTheProcess) {
  // get_doc_url missing: nothing may be served.
  unsigned short port = testkit::FreePort();
  ServerProcess server(R"({"locals":{"use_unencrypted_http":true,"port":)" + std::to_string(port) + "}}");
  server.Start();
  int status = server.WaitExit();
  EXPECT_NE(status, 0);
  // Excluded separately from 0, so that only a proper failure code passes.
  EXPECT_NE(status, -1);
  EXPECT_NE(server.Stderr().find("res_admin_settings.txt"), std::string::npos) << server.Stderr();
  EXPECT_FALSE(testkit::PortOpen(port));
}

// Leaving out use_unencrypted_http selects TLS. Unlike the missing get_doc_url above, a missing
// certificate path does not end the process: it stays up without a listener and still stops
// cleanly on SIGTERM.
TEST(BxHttpStartup, TlsWithoutCertificatePathServesNothingAndKeepsRunning) {
  unsigned short port = testkit::FreePort();
  ServerProcess server(R"({"locals":{"get_doc_url":"http://127.0.0.1:9/x","port":)" + std::to_string(port) + "}}");
  server.Start();
  // The port is expected to stay closed, so a passing run spends the full 1.5 seconds here; a
  // longer limit would slow each run.
  EXPECT_FALSE(server.WaitForPort(port, std::chrono::milliseconds(1500)));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.Signal(SIGTERM), 0);
  EXPECT_NE(server.LogFile().find("Unable to read certificate cert_file_path aswre5\r\n"), std::string::npos);
}

// The TLS line comes before listening, so a port in use shows both, in that order.
TEST(BxHttpStartup, TlsListenFailureFollowsTheEncryptedLine) {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor binds and listens in its constructor and holds the
  // port until the test ends, so the server's own listen has to fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
  const unsigned short port = taken.local_endpoint().port();
  std::string data = BX_TEST_DATA;
  ServerProcess server(R"({"locals":{"get_doc_url":"http://127.0.0.1:9/x","port":)" + std::to_string(port) +
                       R"(,"apache_file_info":{"cert_file_path":")" + data + R"(/tls/rsa_cert.pem","key_file_path":")" +
                       data + R"(/tls/rsa_key.pem"}}})");
  server.Start();
  // WaitForPort would be of no use, as the test's own acceptor already answers on that port. The
  // error is awaited on stdout instead, for at most 200 waits of 50 ms, about 10 seconds.
  for (int wait = 0; wait < 200 && server.Stdout().find("listen tcp") == std::string::npos; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.Signal(SIGTERM), 0);
  std::string log = server.LogFile();
  std::size_t encrypted = log.find("HTTP: communication with browsers are encrypted with TLS 1.2\r\n");
  std::size_t failed = log.find("listen tcp");
  ASSERT_NE(encrypted, std::string::npos) << log;
  // Both lines must be found before their places are compared: npos is the largest size_t, so a
  // missing failure line would otherwise count as coming later.
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(encrypted, failed) << log;
}

// The TLS listener probed with the openssl command-line client.
class TlsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testkit::FreePort();
    std::string data = BX_TEST_DATA;
    // The added suite uses RSA key exchange and is given by its standard name;
    // SeventhSuiteIsAddedByName asks for it by its OpenSSL name.
    server_ = new ServerProcess(R"({"locals":{"get_doc_url":"http://127.0.0.1:9/x","port":)" +
                                std::to_string(port_) + R"(,"apache_file_info":{"cert_file_path":")" + data +
                                R"(/tls/rsa_cert.pem","key_file_path":")" + data +
                                R"(/tls/rsa_key.pem"},"additional_cipher_suite":"TLS_RSA_WITH_AES_128_GCM_SHA256"}})");
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs one handshake and returns what the client printed. The piped echo ends the client's
  // input, so it quits instead of waiting for typing, and 2>&1 brings in the alerts it reports on
  // stderr. The options go into a shell command line as they are.
  static std::string Probe(const std::string& options) {
    std::string command = "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " " + options +
                          " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
      pclose(pipe);
    }
    return output;
  }
  static inline unsigned short port_ = 0;
  static inline ServerProcess* server_ = nullptr;
};

// The server's resident KiB, from /proc.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // For a line such as "VmRSS:     5120 kB", substr(6) drops the label, and stol skips the blanks
  // and stops before the unit, giving 5120.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A TLS client connection that has had one answer and stays open, idle.
struct IdleTlsClient {
  int fd = -1;
  SSL* ssl = nullptr;
  // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it is closed
  // separately. Both checks are needed because Open can stop halfway. A copy would release both
  // twice, so clients are held by pointer.
  ~IdleTlsClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  bool Open(SSL_CTX* context, unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive timeout makes a silent server fail the handshake or the read after 10 seconds
    // instead of hanging the test.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return false;
    // HTTP/1.1 without a Connection: close header keeps the connection open after the answer,
    // which is the idle state to be measured.
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n";
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string answer;
    char buffer[4096];
    // The answer can arrive in several records, so the search runs over all the text so far and
    // also finds the phrase when it is split between two reads.
    while (answer.find("404 page not found") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// An idle keep-alive TLS connection holds no record buffers: it costs about what a plain one does, not the
// 65 KiB of four 17 KiB buffers.
TEST_F(TlsServer, IdleConnectionsHoldNoRecordBuffers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator and shadow memory say nothing about the server's own figure";
#endif
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The client does not check the certificate, as only the server's memory matters here.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  std::vector<std::unique_ptr<IdleTlsClient>> clients;
  auto open = [&](int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<IdleTlsClient>());
      if (!clients.back()->Open(context.get(), port_)) return false;
    }
    // Gives the server a moment to settle after the last answer before its memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
  };
  // A few first, so the figure before leaves out what the first connections of a start cost.
  ASSERT_TRUE(open(20));
  const long before = ResidentKib(server_->pid());
  constexpr int kIdle = 400;
  ASSERT_TRUE(open(kIdle));
  const long after = ResidentKib(server_->pid());
  // Rules out the -1 that ResidentKib returns when it finds no figure.
  ASSERT_GT(before, 0);
  // Growth is shared over the 400 new connections only, as the first 20 are already in before. A
  // growth of 8000 KiB gives 20 and passes; holding four 17 KiB buffers each would add about 27000
  // KiB, or some 68 per connection.
  const long per_connection = (after - before) / kIdle;
  EXPECT_LT(per_connection, 32) << "KiB per idle TLS connection: " << after - before << " KiB for " << kIdle;
}

TEST_F(TlsServer, RefusesTls11WithProtocolVersionAlert) {
  // At its default security level a current openssl client may decline TLS 1.1 itself. Level 0
  // makes it send the offer, so the alert comes from the server.
  std::string out = Probe("-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
}

TEST_F(TlsServer, ServerOrderOfSuitesAndGroupsWins) {
  // The client names the expected suite and group last in each list, so they can win only if the
  // server's order decides. -tls1_2 is needed because -cipher does not govern the TLS 1.3 suites.
  std::string out = Probe("-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES256-GCM-SHA384 -groups P-256:P-384:P-521");
  EXPECT_NE(out.find("Cipher is ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << out;
  EXPECT_NE(out.find("Server Temp Key: ECDH, secp521r1"), std::string::npos) << out;
}

TEST_F(TlsServer, SeventhSuiteIsAddedByName) {
  // AES128-GCM-SHA256 is OpenSSL's name for the TLS_RSA_WITH_AES_128_GCM_SHA256 in the settings.
  std::string out = Probe("-tls1_2 -cipher AES128-GCM-SHA256");
  EXPECT_NE(out.find("Cipher is AES128-GCM-SHA256"), std::string::npos) << out;
  // Another suite with RSA key exchange, but not named in the settings: adding one must not let in
  // its relatives.
  out = Probe("-tls1_2 -cipher AES256-SHA");
  EXPECT_EQ(out.find("Cipher is AES256-SHA"), std::string::npos) << out;
}

TEST_F(TlsServer, Tls13StaysOn) {
  // The start-up log line speaks of TLS 1.2, yet a client that offers nothing but 1.3 must be
  // served too.
  std::string out = Probe("-tls1_3");
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
}

}  // namespace
}  // namespace bx

namespace bx {
namespace {

// The SAML routes reach their handlers in the real program (libxml2 and xmlsec set up by the start task): each
// answers its own refusal instead of the unknown path's 404.
TEST_F(RunningServer, SamlRoutesAnswerTheirOwnRefusals) {
  auto info = HttpRequest(port_, "GET", "/brindlex/samlinfo");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.headers["Content-Type"], "application/json");
  // With status 200 for a refusal, the body is what shows that the handler answered with an error.
  EXPECT_NE(info.body.find("Check http server log for error details"), std::string::npos) << info.body;

  auto metadata = HttpRequest(port_, "POST", "/brindlex/samlmetadata");
  // A 405 with an Allow header proves that the route exists, without needing a SAML set-up.
  EXPECT_EQ(metadata.status, 405u);
  EXPECT_EQ(metadata.headers["Allow"], "GET");

  // No bt_instance_id in these settings: refused at once, before any setup request (the in-process tests read
  // the tags; the log file here is written in ten-second batches).
  auto login = HttpRequest(port_, "GET", "/brindlex/samlreq?state=x");
  EXPECT_EQ(login.status, 200u);
  EXPECT_NE(login.body.find("Check http server log for error details"), std::string::npos) << login.body;
}

}  // namespace
}  // namespace bx

namespace bx {
namespace {

// The consumer and logout in the real program: a GET to /samlacs is refused with an error object before any
// body is read, and logout always redirects.
TEST_F(RunningServer, SamlConsumerAndLogoutAnswerInTheRealProgram) {
  auto acs = HttpRequest(port_, "GET", "/brindlex/samlacs");
  EXPECT_EQ(acs.status, 200u);
  EXPECT_EQ(acs.headers["Content-Type"], "application/json");
  EXPECT_NE(acs.body.find("Check http server log for error details"), std::string::npos) << acs.body;

  auto logout = HttpRequest(port_, "GET", "/brindlex/samllogout?provider=x");
  // The provider named in the query does not have to be known: the browser is sent to the start
  // page all the same.
  EXPECT_EQ(logout.status, 302u);
  EXPECT_EQ(logout.headers["Location"], "/brindlex/rs/index.htm");
}

}  // namespace
}  // namespace bx
