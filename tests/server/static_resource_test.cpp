// Static resources through the real server: content types, security headers, the refusal table, file answers,
// and the one setup request that the first resource requests send.
#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"
#include "server/instance.hpp"
#include "http/server.hpp"
#include "server/static_resource.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace bx {
namespace {

namespace fs = std::filesystem;
using testkit::HttpRequest;
using testkit::ServerProcess;
using testkit::WriteFile;

// Written to disk and later compared byte for byte with the body served, so the trailing newline
// counts.
const std::string kIndex = "<html><body>index</body></html>\n";

// One server process and one fake backend serve the whole suite. They are static because
// SetUpTestSuite runs once, before the first test, without a fixture object. The tests read the rs
// tree and leave it as it is, so they can share it. What the server did for one test stays done
// for the next: the setup request goes out with the first resource requests, which is why the
// burst test has to stay at the top.
class StaticResources : public ::testing::Test {
 protected:
  // The order matters. The fake comes first because its URL goes into the server's settings, and
  // its delayed answer is set before any request can reach it. The port is picked before the
  // settings that name it, and the files are in place before Start.
  static void SetUpTestSuite() {
    fake_ = new testkit::FakeBt();
    testkit::FakeAnswer slow;
    slow.delay = std::chrono::milliseconds(300);  // the first requests all arrive while the setup request waits
    fake_->SetAnswer("OidInfoRequest", slow);
    port_ = testkit::FreePort();
    server_ = new ServerProcess(R"({"locals":{"use_unencrypted_http":true,"port":)" + std::to_string(port_) +
                                R"(,"get_doc_url":")" + fake_->Url() + R"("}})");
    fs::path rs = server_->root() / "rs";
    WriteFile(rs / "index.htm", kIndex);
    // The content of each file is its own name. Besides the common extensions the set has the odd
    // cases: two dots, upper case, no extension, and one without a type of its own.
    for (const char* name : {"app.min.js", "site.css", "a.gif", "a.ico", "a.jpg", "a.jpeg", "a.png", "logo.JPG",
                             "noext", "data.json"})
      WriteFile(rs / name, name);
    std::string digits;
    // Byte i is the digit i % 10, so a range's content follows from its offsets: bytes 10-19 read
    // 0123456789 and bytes 998-999 read 89.
    for (int i = 0; i < 1000; ++i) digits.push_back(static_cast<char>('0' + i % 10));
    WriteFile(rs / "digits.txt", digits);
    WriteFile(rs / "sub" / "inner.js", "inner");
    // Lies next to rs, not in it. The refusal test searches the answers for its content.
    WriteFile(server_->root() / "secret.txt", "outside");
    // A relative link is resolved from the link's own folder, so rs/escape.js leads to the
    // secret.txt beside rs. The target exists, so a 404 for it cannot be put down to a broken
    // link.
    fs::create_symlink("../secret.txt", rs / "escape.js");
    fs::create_symlink("/etc/passwd", rs / "absolute.js");
    fs::create_symlink("sub/inner.js", rs / "inside.js");
    ::mkfifo((rs / "pipe.js").c_str(), 0644);
    // By now rs also holds a FIFO without a writer. A blocking open for reading would wait for
    // one, so a server that opened pipe.js like a plain file would hang instead of answering 404.
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    // The server goes first, while the fake backend it was pointed at still exists.
    delete server_;
    delete fake_;
  }
  static inline unsigned short port_ = 0;
  static inline ServerProcess* server_ = nullptr;
  static inline testkit::FakeBt* fake_ = nullptr;
};

// Runs first in the suite: the burst of first requests sends exactly one setup request.
TEST_F(StaticResources, FirstRequestsSendOneSetupRequest) {
  std::vector<std::thread> clients;
  // Atomic, as the client threads may increment it at the same time.
  std::atomic<int> served{0};
  // The setup answer is held back for 300 ms, so requests arriving in that time find a setup that
  // has begun but not finished. They have to share it; a server that looked just for a finished
  // setup would send up to 50.
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&] {
      if (HttpRequest(port_, "GET", "/brindlex/rs/index.htm").status == 200) ++served;
    });
  for (auto& client : clients) client.join();
  EXPECT_EQ(served, 50);
  // One more request after the burst shows that a finished setup is not repeated.
  HttpRequest(port_, "GET", "/brindlex/rs/index.htm");
  auto received = fake_->Received();
  // ASSERT, because the lines below read received[0].
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].document_id, "OidInfoRequest");
  const auto& params = received[0].envelope.at("o").at("i").at("params").as_object();
  EXPECT_EQ(params.at("sessionToken"), "");
  std::string key(params.at("RecordPK").as_string());
  // The length and the padding fit Base32 of 32 bytes: 256 bits at 5 bits a character take 52
  // characters, and four '=' fill up to the next multiple of 8, which is 56.
  EXPECT_EQ(key.size(), 56u);
  EXPECT_EQ(key.substr(52), "====");
  EXPECT_FALSE(received[0].envelope.at("o").as_object().contains("page_id"));
}

// The table fixes three rules: the last extension decides (app.min.js), matching is case-sensitive
// (logo.JPG is not an image), and an unknown or missing extension falls back to text/html. The
// charset is appended to every type here, images included.
TEST_F(StaticResources, ContentTypeByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.htm", "text/html"},       {"app.min.js", "application/javascript"}, {"site.css", "text/css"},
      {"a.gif", "image/gif"},           {"a.ico", "image/x-icon"},                {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},         {"a.png", "image/png"},                   {"logo.JPG", "text/html"},
      {"noext", "text/html"},           {"data.json", "text/html"},               {"sub/inner.js", "application/javascript"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    auto answer = HttpRequest(port_, "GET", std::string("/brindlex/rs/") + name);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers["Content-Type"], std::string(type) + "; charset=UTF-8");
  }
}

TEST_F(StaticResources, SecurityHeadersWithAFreshNonce) {
  // Two requests for the same target, so that whatever differs between the answers comes from the
  // request and not from the file.
  auto first = HttpRequest(port_, "GET", "/brindlex/rs/index.htm");
  auto second = HttpRequest(port_, "GET", "/brindlex/rs/index.htm");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, kIndex);
  EXPECT_EQ(first.headers["Cache-Control"], "no-store");
  EXPECT_EQ(first.headers.count("Pragma"), 0u);
  EXPECT_EQ(first.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(first.headers.count("Strict-Transport-Security"), 0u) << "plain HTTP";
  std::string policy(first.headers["Content-Security-Policy"]);
  // rfind with position 0 can match at the very start or not at all, which makes this a prefix
  // test. The value of the nonce is left open; the next check picks up at its closing quote.
  EXPECT_EQ(policy.rfind("script-src 'nonce-", 0), 0u) << policy;
  EXPECT_NE(policy.find("' 'self' ; img-src 'self' ; frame-ancestors 'self' ; base-uri 'none' ; object-src 'none'"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy, std::string(second.headers["Content-Security-Policy"]));
  EXPECT_FALSE(first.headers["Last-Modified"].empty());
}

TEST_F(StaticResources, RefusalsAreTheOnePlainNotFound) {
  // Decoded, %5C is a backslash, %00 a NUL and %0a a newline. The NUL case matters because a path
  // handed on as a C string would end there and name the existing index.htm. Folders, links
  // leading out of rs and the FIFO exist on disk but must look just like missing.js.
  const char* targets[] = {
      "/brindlex/rs/",          "/brindlex/rs/a%5Cb.js",    "/brindlex/rs/c:x.js",      "/brindlex/rs/sub",
      "/brindlex/rs/sub/",      "/brindlex/rs/escape.js",   "/brindlex/rs/absolute.js", "/brindlex/rs/pipe.js",
      "/brindlex/rs/index.htm%00.js", "/brindlex/rs/missing.js", "/brindlex/rs/%0aindex.htm",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto answer = HttpRequest(port_, "GET", target);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, "404 page not found\n");
    EXPECT_EQ(answer.headers["Content-Type"], "text/plain; charset=utf-8");
    // The checks above do not stop the test, so if the body is wrong this one still tells whether
    // the file outside rs was what came back.
    EXPECT_EQ(answer.body.find("outside"), std::string::npos);
  }
  // The counterpart to the refused links: inside.js resolves to rs/sub/inner.js, and its content
  // proves that the target was read.
  auto inside = HttpRequest(port_, "GET", "/brindlex/rs/inside.js");
  EXPECT_EQ(inside.status, 200u) << "a link that stays inside rs is followed";
  EXPECT_EQ(inside.body, "inner");
  // The encoded dots are decoded and the path is cleaned: /brindlex/rs/../secret.txt becomes
  // /brindlex/secret.txt. The client is redirected there, so this gives a 301 and not the 404 of
  // the table above.
  auto dotdot = HttpRequest(port_, "GET", "/brindlex/rs/%2e%2e/secret.txt");
  EXPECT_EQ(dotdot.status, 301u);
  EXPECT_EQ(dotdot.headers["Location"], "/brindlex/secret.txt");
}

TEST_F(StaticResources, RangesAndConditionals) {
  // Both ends of a byte range are inclusive, so 10-19 is ten bytes, and the total after the slash
  // is the size of the whole file.
  auto part = HttpRequest(port_, "GET", "/brindlex/rs/digits.txt", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(part.headers["Content-Range"], "bytes 10-19/1000");

  auto whole = HttpRequest(port_, "GET", "/brindlex/rs/digits.txt");
  std::string modified(whole.headers["Last-Modified"]);
  // The server's own Last-Modified value is sent back unchanged, so the test depends neither on
  // the clock nor on how the date is written.
  auto again = HttpRequest(port_, "GET", "/brindlex/rs/digits.txt", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304u);
  EXPECT_TRUE(again.body.empty());

  // The last byte is number 999, so a range from 5000 is well formed but cannot be met, which
  // gives 416. A range that does not parse is ignored instead, and the whole file comes back with
  // 200.
  auto none = HttpRequest(port_, "GET", "/brindlex/rs/digits.txt", {{"Range", "bytes=5000-"}});
  EXPECT_EQ(none.status, 416u);
  auto malformed = HttpRequest(port_, "GET", "/brindlex/rs/digits.txt", {{"Range", "bytes=x"}});
  EXPECT_EQ(malformed.status, 200u);
  EXPECT_EQ(malformed.body.size(), 1000u);

  // The open range 998- runs to the end of the file, so the two parts are 01 and 89.
  auto several = HttpRequest(port_, "GET", "/brindlex/rs/digits.txt", {{"Range", "bytes=0-1,998-"}});
  EXPECT_EQ(several.status, 206u);
  std::string type(several.headers["Content-Type"]);
  // ASSERT, because the boundary is cut out of this header and the expected body is built from it.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  // The whole body is compared, framing included: the first boundary too is preceded by a line
  // break, and the last one ends in two dashes. The parts are labelled text/html because .txt has
  // no type of its own.
  EXPECT_EQ(several.body, "\r\n--" + boundary + "\r\nContent-Type: text/html; charset=UTF-8\r\n" +
                              "Content-Range: bytes 0-1/1000\r\n\r\n01\r\n--" + boundary +
                              "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Range: bytes 998-999/1000\r\n\r\n89" +
                              "\r\n--" + boundary + "--\r\n");

  auto head = HttpRequest(port_, "HEAD", "/brindlex/rs/digits.txt");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["Content-Length"], "1000");
  EXPECT_TRUE(head.body.empty());
}

// Requests that race to open an rs folder made after start-up all get it, and the file.
TEST(ResourceFolder, MadeAfterStartUpIsServedToConcurrentRequests) {
  // No server process here: ServeResource runs directly on the http runtime, so that many
  // coroutines can meet the unopened folder at once.
  testkit::TempDir root;
  const std::string rootPath = root.path().string();  // outlives the coroutines that hold it by reference
  auto state = std::make_shared<server::Instance>();
  state->Prefix = "/brindlex";
  // Open comes before WriteFile on purpose. At this point the root has no rs folder, so the
  // requests below have to open it themselves.
  state->rs.Open(rootPath);
  WriteFile(root.path() / "rs" / "late.js", "late");
  std::vector<std::future<bool>> served;
  // The coroutines hold references to these objects. Behind unique_ptr they keep their addresses
  // while the vectors grow; stored by value they would move on reallocation.
  std::vector<std::unique_ptr<http::Request>> requests;
  std::vector<std::unique_ptr<http::Response>> responses;
  for (int i = 0; i < 64; ++i) {
    auto& req = *requests.emplace_back(std::make_unique<http::Request>());
    auto& resp = *responses.emplace_back(std::make_unique<http::Response>());
    req.header.method(boost::beast::http::verb::get);
    req.path = "/brindlex/rs/late.js";
    req.app = state.get();
    // use_future starts the coroutine and hands back a future. All 64 are started before the first
    // get(), so they can overlap.
    served.push_back(boost::asio::co_spawn(http::Runtime(), server::ServeResource(req, resp, rootPath),
                                           boost::asio::use_future));
  }
  for (std::size_t i = 0; i < served.size(); ++i) {
    // get() also rethrows an exception that escaped the coroutine, so a failure there shows up in
    // the test.
    EXPECT_TRUE(served[i].get());
    EXPECT_GE(responses[i]->file_fd(), 0);
  }
}

// The logged header of a file answer is the one sent, Content-Length included: the whole file's, the part's, or
// the whole multipart body's; a 304 has none.
TEST(StaticResourcesHeaderLog, HoldsTheAnswersContentLength) {
  testkit::FakeBt fake;
  testkit::TempDir headerLog;
  unsigned short port = testkit::FreePort();
  ServerProcess server(R"({"locals":{"use_unencrypted_http":true,"debug":true,"log_http_headers":true,)"
                       R"("header_log_path":")" + headerLog.path().string() + R"(","port":)" + std::to_string(port) +
                       R"(,"get_doc_url":")" + fake.Url() + R"("}})");
  // The same size as the suite's digits.txt, so the ranges keep their lengths; the content plays
  // no part here.
  WriteFile(server.root() / "rs" / "digits.txt", std::string(1000, '7'));
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  const std::string modified(HttpRequest(port, "HEAD", "/brindlex/rs/digits.txt").headers["Last-Modified"]);
  // Measured from a real answer, as the length of the boundary is not known here. The later cases
  // rely on the boundary having the same length each time.
  const std::size_t multipartLength =
      HttpRequest(port, "GET", "/brindlex/rs/digits.txt", {{"Range", "bytes=0-1,998-"}}).body.size();
  // A streamed answer is logged after its last byte went out: its log must be in before the cases begin, or it
  // could land after theirs.
  const std::string multipartLogged =
      "Header key: Content-Length\n    Corresponding values:\n    " + std::to_string(multipartLength) + "\n";
  for (int i = 0; i < 500 && testkit::ReadFile(headerLog.path() / "rs_header.txt").find(multipartLogged) ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  struct Case {
    const char* name;
    const char* method;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string length;  // logged and, for HEAD, sent; empty: no Content-Length
    // Headers counted in the debug line. The single range has one more than the whole file, as it
    // carries Content-Range itself; a multipart answer has that inside its parts.
    int names;
  } cases[] = {
      {"whole file", "GET", {}, 200, "1000", 7},
      {"whole file, HEAD", "HEAD", {}, 200, "1000", 7},
      {"one range", "GET", {{"Range", "bytes=10-19"}}, 206, "10", 8},
      {"several ranges", "GET", {{"Range", "bytes=0-1,998-"}}, 206, std::to_string(multipartLength), 7},
      {"several ranges, HEAD", "HEAD", {{"Range", "bytes=0-1,998-"}}, 206, std::to_string(multipartLength), 7},
      {"not modified", "GET", {{"If-Modified-Since", modified}}, 304, "", 4},
  };
  // The value and a line break are appended when searching. Without the line break, the expected
  // length 10 would also match a logged 1000.
  const std::string block = "Header key: Content-Length\n    Corresponding values:\n    ";
  std::string counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = HttpRequest(port, c.method, "/brindlex/rs/digits.txt", c.headers);
    ASSERT_EQ(answer.status, c.status);
    // A HEAD answer has no body to measure, so its length is checked in the header sent; for the
    // GET cases with a length, the body received is measured.
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(answer.headers["Content-Length"], c.length);
    } else if (c.status == 304) {
      EXPECT_EQ(answer.headers.count("Content-Length"), 0u);
      EXPECT_TRUE(answer.body.empty());
    } else {
      EXPECT_EQ(std::to_string(answer.body.size()), c.length);
    }
    // A streamed answer is logged after its last byte went out, so the file may lag behind the answer.
    auto matches = [&](const std::string& logged) {
      // The 304 case can match only if a new log replaces the old one, since the case before it
      // logged a Content-Length.
      return c.length.empty() ? logged.find("Content-Length") == std::string::npos
                              : logged.find(block + c.length + "\n") != std::string::npos;
    };
    std::string logged = testkit::ReadFile(headerLog.path() / "rs_header.txt");
    // Waits up to 500 times 10 ms, about five seconds. The check after the loop prints the last
    // text read if it still does not match.
    for (int i = 0; i < 500 && !matches(logged); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      logged = testkit::ReadFile(headerLog.path() / "rs_header.txt");
    }
    EXPECT_TRUE(matches(logged)) << logged;
    // Collects the debug lines the cases should have caused, in their order, for one comparison at
    // the end.
    counts += "x3ftk0hr2v Logging header with " + std::to_string(c.names) + " elements\n";
  }
  // The debug lines of the cases, in order, after those of the two requests before them.
  ASSERT_EQ(server.Signal(SIGTERM), 0);
  // Read after the server has stopped, so no line is still on its way.
  const std::string log = server.LogFile();
  std::string all;
  // Cuts each entry from its marker to the end of the line, which drops whatever the log puts
  // before the marker. The line ends are normalised to a single newline, as in counts.
  for (std::size_t at = log.find("x3ftk0hr2v"); at != std::string::npos; at = log.find("x3ftk0hr2v", at + 1))
    all += log.substr(at, log.find("\r\n", at) - at) + "\n";
  // Keeps the subtraction below from wrapping round when fewer lines were logged than expected.
  ASSERT_GE(all.size(), counts.size()) << log;
  EXPECT_EQ(all.substr(all.size() - counts.size()), counts);
}

// The header log of the running server: written off the request's thread, whole, and the server still stops
// cleanly afterwards.
TEST(StaticResourceHeaderLog, TheRunningServerWritesTheResourceHeaders) {
  testkit::TempDir headers;
  unsigned short port = testkit::FreePort();
  // There is no fake backend in this test: get_doc_url names a loopback port on which the test
  // starts nothing, and the pages must still come back with 200.
  ServerProcess server(R"({"locals":{"use_unencrypted_http":true,"get_doc_url":"http://127.0.0.1:9/x","port":)" +
                       std::to_string(port) + R"(,"log_http_headers":true,"header_log_path":")" +
                       headers.path().string() + R"("}})");
  WriteFile(server.root() / "rs" / "index.htm", kIndex);
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  // Twenty answers in a row give the log writer repeated work on the same file.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(HttpRequest(port, "GET", "/brindlex/rs/index.htm").status, 200u);
  // The file appears whole (by rename); the answer may leave before it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(headers.path() / "rs_header.txt") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string text = testkit::ReadFile(headers.path() / "rs_header.txt");
  EXPECT_TRUE(text.starts_with("HTTP HEADER LOG\n" + std::string(91, '*') + "\n")) << text;
  EXPECT_NE(text.find(") Header key: Content-Security-Policy\n"), std::string::npos) << text;
  // The server is stopped before the folder is counted, so a write in progress cannot add an
  // entry.
  EXPECT_EQ(server.Signal(SIGTERM), 0);
  // No temporary file of a write is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(headers.path()), fs::directory_iterator()), 1);
}

// The TLS half of the header rule; SecurityHeadersWithAFreshNonce has the plain HTTP half. This
// server gets a certificate and key and no use_unencrypted_http setting.
TEST(StaticResourcesTls, StrictTransportSecurityOnlyUnderTls) {
  unsigned short port = testkit::FreePort();
  std::string data = BX_TEST_DATA;
  ServerProcess server(R"({"locals":{"get_doc_url":"http://127.0.0.1:9/x","port":)" + std::to_string(port) +
                       R"(,"apache_file_info":{"cert_file_path":")" + data + R"(/tls/rsa_cert.pem","key_file_path":")" +
                       data + R"(/tls/rsa_key.pem"}}})");
  WriteFile(server.root() / "rs" / "index.htm", kIndex);
  server.Start();
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  // curl needs -k because the test certificate is not expected to be trusted by the machine; -I
  // sends HEAD and prints the headers.
  std::string command = "curl -skI https://127.0.0.1:" + std::to_string(port) + "/brindlex/rs/index.htm";
  std::string out;
  // If the command cannot be started, out stays empty and the check below fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  EXPECT_NE(out.find("Strict-Transport-Security: max-age=63072000; includeSubDomains"), std::string::npos) << out;
}

}  // namespace
}  // namespace bx
