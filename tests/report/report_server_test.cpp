/*
 * Starts the server as a separate process against a fake business tier and requests report PDFs
 * from it over HTTP. Start puts the metadata, data and token reply in the fake and then waits for
 * the port, so a test that wants other data serves it afterwards. The tests look for the temporary
 * report folder in process command lines to learn whether a converter is running. TearDown then
 * demands that the folder is empty and that no process names it.
 */
#include "report/converter.hpp"
#include "report/report_handler.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"
#include "report_fake.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace bx::report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TokenReply;

constexpr const char* kMeta = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kData = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1";

// Gives the file's text, not its path.
std::string Fixture(const std::string& name) { return testkit::ReadFile(std::string(BX_TEST_DATA) + "/report/" + name); }

// True while some process runs with the text in its command line.
bool Running(const std::string& piece) {
  // Arguments in cmdline are separated by zero bytes, so the text must lie within one argument. An
  // entry without a readable cmdline, or a process that ends during the scan, gives an empty text
  // and no match.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    if (text.str().find(piece) != std::string::npos) return true;
  }
  return false;
}

// The real bx_http with the fake business tier in report mode.
class ReportServer : public ::testing::Test {
 protected:
  void Start() {
    // The port comes first because it goes into the configuration the process is built with.
    port_ = testkit::FreePort();
    server_.emplace(R"({"locals":{"use_unencrypted_http":true,"port":)" + std::to_string(port_) +
                    R"(,"get_doc_url":")" + fake_.Url() + R"("}})");
    testkit::WriteFile(server_->root() / "rs" / "index.htm", "<html>index</html>\n");
    files_.Serve(kMeta, Fixture("meta_a.json"));
    files_.Serve(kData, Fixture("data_a.csv"));
    files_.SetTokens(TokenReply(boost::json::array{boost::json::array{kMeta, kData}}));
    server_->Start();
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stderr();
  }
  void TearDown() override {
    // A skipped test does not reach Start, but TearDown still runs, so there may be no server.
    if (server_) {
      EXPECT_TRUE(fs::is_empty(server_->root() / kTempReportFolder));
      EXPECT_FALSE(Running((server_->root() / kTempReportFolder).string()));
    }
  }
  testkit::HttpAnswer Get(const std::string& target) { return testkit::HttpRequest(port_, "GET", target); }

  // The order of these members matters: files_ is built on fake_, and server_, destroyed first, is
  // gone before the fake it talks to.
  testkit::FakeBt fake_;
  testing::ReportFiles files_{fake_, 64 * 1024};
  unsigned short port_ = 0;
  std::optional<testkit::ServerProcess> server_;
};

// On one core the server has one I/O thread; the conversion is awaited, so a static request sent while the
// converter runs is answered before the PDF.
TEST_F(ReportServer, OneThreadServesOthersDuringAConversion) {
  if (!fs::exists(kSystemConverter)) GTEST_SKIP() << "no converter";
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // The lowest allowed core is taken because core 0 may be outside the mask: with cores 2 and 3
  // allowed, first ends at 2. The server process inherits the one-core mask when it starts, and
  // this thread gets its own mask back afterwards.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  Start();
  ::sched_setaffinity(0, sizeof saved, &saved);

  std::string rows = "name,amount\n";
  // The many rows, such as "Client number 3,21", lengthen the conversion so that it can be
  // observed.
  for (int i = 0; i < 2000; ++i) rows += "Client number " + std::to_string(i) + "," + std::to_string(i * 7) + "\n";
  files_.Serve(kData, rows);
  // The flag is read while the client thread runs and so is atomic; pdf itself is read after the
  // join.
  std::atomic<bool> pdf_done = false;
  testkit::HttpAnswer pdf;
  std::thread pdf_client([&] {
    pdf = Get("/brindlex/rp/pdf/t/Clients.pdf");
    pdf_done = true;
  });
  const std::string folder = (server_->root() / kTempReportFolder).string();
  // The wait ends when the converter is seen, when the PDF is already there, or after 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!Running(folder) && !pdf_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto index = Get("/brindlex/rs/index.htm");
  // Sampled before the join, after which the flag would be true in any case.
  const bool converting = !pdf_done;
  pdf_client.join();
  EXPECT_EQ(index.status, 200u);
  EXPECT_TRUE(converting) << "the PDF was answered first";
  EXPECT_EQ(pdf.status, 200u);
  EXPECT_TRUE(pdf.body.starts_with("%PDF-"));
}

// A client that leaves during the conversion: the conversion runs out, then the request's folder goes.
TEST_F(ReportServer, ClientLeavingDuringTheConversion) {
  if (!fs::exists(kSystemConverter)) GTEST_SKIP() << "no converter";
  Start();
  std::string rows = "name,amount\n";
  for (int i = 0; i < 2000; ++i) rows += "Client number " + std::to_string(i) + "," + std::to_string(i * 7) + "\n";
  files_.Serve(kData, rows);
  const std::string folder = (server_->root() / kTempReportFolder).string();
  // A plain socket lets the client close without reading an answer, which it does once the
  // converter is seen.
  std::thread client([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    const std::string request = "GET /brindlex/rp/pdf/t/Clients.pdf HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!Running(folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    socket.close();
  });
  client.join();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Both conditions are needed, as the process can be gone while its folder is not yet deleted.
  while ((Running(folder) || !fs::is_empty(folder)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // TearDown: no converter left and an empty folder.
}

// A converter beside the executable is the one started, with absolute paths to the page and the PDF; what it
// leaves after a crash is not served, a PDF written before exit status 1 is.
TEST_F(ReportServer, ConverterBesideTheExecutable) {
  Start();
  const fs::path program = server_->root().parent_path() / "wkhtmltopdf";
  const fs::path arguments = server_->root().parent_path() / "arguments";
  // The script lists its arguments one per line, uses an empty loop to leave the final argument in
  // the variable last, writes a small PDF there and then ends as given. The program is put in
  // place after Start, so the server cannot settle the lookup at startup.
  auto stand_in = [&](const std::string& ending) {
    testkit::WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + arguments.string() +
                                    "\nfor last; do :; done\necho '%PDF-1.4 stand-in' > \"$last\"\n" + ending);
    fs::permissions(program, fs::perms::owner_all);
  };
  // Executable but not a program: the start fails.
  testkit::WriteFile(program, "not a program\n");
  // With the execute right but neither a #! line nor a binary format, the system refuses it with
  // "Exec format error".
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(Get("/brindlex/rp/pdf/t/Clients.pdf").status, 404u);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The log line may reach the file after the answer arrives, so it is polled for by its code.
  while (server_->LogFile().find("z3coasq0cx") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(server_->LogFile().find("Aj_handle_report error running wkhtmltopdf fork/exec " + program.string() +
                                    ": Exec format error z3coasq0cx ExeDir:"),
            std::string::npos)
      << server_->LogFile();
  // The PDF is already written when the shell kills itself, so the 404 shows that the file's
  // existence alone does not count.
  stand_in("kill -SEGV $$\n");
  EXPECT_EQ(Get("/brindlex/rp/pdf/t/Clients.pdf").status, 404u);
  stand_in("exit 1\n");
  const auto served = Get("/brindlex/rp/pdf/t/Clients.pdf");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, "%PDF-1.4 stand-in\n");
  std::istringstream lines(testkit::ReadFile(arguments));
  std::vector<std::string> given;
  for (std::string line; std::getline(lines, line);) given.push_back(line);
  // Guards size() - 2 below, which would wrap around for fewer than two arguments.
  ASSERT_GE(given.size(), 2u);
  const std::string page = given[given.size() - 2];
  const std::string pdf = given.back();
  const std::string folder = (server_->root() / kTempReportFolder).string() + "/";
  EXPECT_TRUE(page.starts_with(folder) && page.ends_with("_rpt.htm")) << page;
  EXPECT_TRUE(pdf.starts_with(folder) && pdf.ends_with(".pdf")) << pdf;
  EXPECT_EQ(fs::path(page).parent_path(), fs::path(pdf).parent_path());
  EXPECT_NE(std::find(given.begin(), given.end(), "--disable-local-file-access"), given.end());
}

}  // namespace
}  // namespace bx::report
