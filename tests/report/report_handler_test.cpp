/*
 * Drives the report handler through a real HTTP server: a request names a type, a task token and a
 * file name, the handler asks the fake business tier for pairs of file tokens, downloads each file
 * in chunks and answers with an HTML page or a PDF. The fixture owns both ends, and the tests
 * script the fake before they send a request. Failures reach the client as the same 404, so those
 * tests tell them apart by the log and by the number of requests the fake received. After each
 * test the temporary report folder must be empty. The last test calls the token check directly,
 * without a server.
 */
#include "report/report_handler.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"
#include "report_fake.hpp"
#include "gateway/state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/base64.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace bx::report {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// BX_TEST_DATA has to be defined by the build as a string literal with the test data directory.
std::string Fixture(const std::string& name) { return testkit::ReadFile(std::string(BX_TEST_DATA) + "/report/" + name); }

// The tokens differ in form on purpose: with hyphens in lower case, and without them in capitals.
// Both forms pass through the handler in the tests of two reports.
constexpr const char* kMetaA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kDataA = "0F1E2D3C4B5A69788796A5B4C3D2E1F1";
constexpr const char* kMetaC = "11111111-2222-3333-4444-555555555555";
constexpr const char* kDataC = "11111111-2222-3333-4444-666666666666";
constexpr std::size_t kChunkBytes = testing::ReportFiles::kChunkBytes;
using testing::TokenReply;

// The report handler on a real server on loopback against the fake business tier, which serves report files
// by their tokens in chunks.
class ReportHandler : public ::testing::Test {
 protected:
  // The state must be filled before the server starts, because requests read it from then on. The
  // log capture comes first, so it also sees the start.
  void SetUp() override {
    log_.emplace(testkit::Logs::Both);
    // The handler's temporary files are looked for here, and the emptiness check after each test
    // needs the folder to exist.
    fs::create_directories(root_.path() / kTempReportFolder);
    state_ = std::make_shared<gateway::GatewayState>();
    // Points the gateway's calls to the business tier at the fake.
    state_->settings.GetDocUrl = fake_.Url();
    state_->BtClient = http::Client::Make(nullptr, true);
    state_->Prefix = "/brindlex";
    state_->js_handlers.root_path = root_.path().string();
    http::Router router;
    router.Handle(state_->Prefix + "/rp/", Aj_handle_report);
    server_ = std::make_unique<http::Server>(std::move(router), nullptr, http::Limits{}, state_);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    served_ = asio::co_spawn(http::Runtime(), server_->Serve(), asio::use_future);
  }
  // The server is closed, waited for and destroyed before the folder is looked at, so its serving
  // has ended by then. The log goes last and covers the shutdown too.
  void TearDown() override {
    server_->Close();
    served_.wait();
    server_.reset();
    state_->BtClient->CloseIdle();
    // No request leaves a file behind.
    EXPECT_TRUE(fs::is_empty(root_.path() / kTempReportFolder));
    state_.reset();
    log_.reset();
  }

  void Serve(const std::string& token, std::string content) { files_.Serve(token, std::move(content)); }
  void SetTokens(std::string reply) { files_.SetTokens(std::move(reply)); }
  void FailChunk(const std::string& token, std::int64_t number) { files_.FailChunk(token, number); }
  // Two reports: clients (meta_a, data_a) and notes (meta_c, data_c).
  void ServeTwoReports() {
    Serve(kMetaA, Fixture("meta_a.json"));
    Serve(kDataA, Fixture("data_a.csv"));
    Serve(kMetaC, Fixture("meta_c.json"));
    Serve(kDataC, Fixture("data_c.csv"));
    SetTokens(TokenReply(json::array{json::array{kMetaA, kDataA}, json::array{kMetaC, kDataC}}));
  }

  testkit::HttpAnswer Get(const std::string& target, const std::string& method = "GET",
                          std::map<std::string, std::string> headers = {}) {
    // emplace leaves an existing entry alone, so a test can pass its own Cookie header and replace
    // this session.
    headers.emplace("Cookie", "BRINDLEX-SESSION-ID=sess-Q7");
    return testkit::HttpRequest(server_->port(), method, target, headers);
  }
  // Counts from the start of the test, so a test with several requests has to compare the count
  // before and after.
  std::size_t Requests(std::string_view document_id) const {
    std::size_t count = 0;
    for (const auto& request : fake_.Received()) count += request.document_id == document_id;
    return count;
  }

  testkit::TempDir root_;
  testkit::FakeBt fake_;
  std::optional<testkit::LogCapture> log_;
  std::shared_ptr<gateway::GatewayState> state_;
  std::unique_ptr<http::Server> server_;
  std::future<boost::system::error_code> served_;
  // Declared after the fake, hence destroyed before it: its destructor still calls the fake to
  // take the responder out.
  testing::ReportFiles files_{fake_};
};

TEST_F(ReportHandler, HtmlPageOfTwoReports) {
  ServeTwoReports();
  // The type comes from the "fl" part of the path; the .pdf ending of the name does not turn the
  // answer into a PDF. The title keeps the name up to its first dot.
  const auto answer = Get("/brindlex/rp/fl/task-77/Clients.list.pdf");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_FALSE(answer.headers["Last-Modified"].empty());
  EXPECT_EQ(answer.headers.count("Content-Disposition"), 0u);
  EXPECT_EQ(answer.headers.count("Accept-Ranges"), 0u);
  EXPECT_NE(answer.body.find("<title>BX6 - Clients</title>"), std::string::npos);
  // The escapes are the UTF-8 bytes of a u with diaeresis and of the euro sign, which must come
  // through unchanged.
  EXPECT_NE(answer.body.find(">M\xc3\xbcller \xe2\x82\xac, Anna</td>"), std::string::npos);
  EXPECT_NE(answer.body.find(">one &amp; two<br>three</td>"), std::string::npos);
  EXPECT_NE(answer.body.find("<p style=\"page-break-before: always\">"), std::string::npos);

  const auto received = fake_.Received();
  ASSERT_FALSE(received.empty());
  const auto& envelope = received[0].envelope;
  EXPECT_EQ(received[0].document_id, "ReportMetaTokenAndDataToken");
  // The first request has no page id yet and sends a fixed filler. The reply brings "pg-rpt",
  // which every later request must carry.
  EXPECT_EQ(envelope.at("o").at("page_id"), "xxxxxxx");
  EXPECT_EQ(envelope.at("o").at("i").at("params").at("taskToken"), "task-77");
  EXPECT_EQ(envelope.at("o").at("i").at("params").at("sessionToken"), "sess-Q7");
  for (std::size_t at = 1; at < received.size(); ++at) {
    EXPECT_EQ(received[at].envelope.at("o").at("page_id"), "pg-rpt");
  }
  EXPECT_TRUE(log_->Contains("exit Aj_handle_report"));
  // File tokens must stay out of the log.
  EXPECT_FALSE(log_->Contains(kMetaA));
}

// Returns what the command wrote to standard output, read to its end before the pipe is closed. If
// the command cannot be started, the result is empty and the caller's search for text fails.
std::string Output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// The type in capitals, and a Range header that must not cut the document: the whole PDF, every row in it
// with its UTF-8 intact, on the sheet that report 0's page style names.
TEST_F(ReportHandler, PdfOfTwoReports) {
  if (!fs::exists("/usr/bin/wkhtmltopdf") || !fs::exists("/usr/bin/pdftotext")) GTEST_SKIP() << "no converter";
  ServeTwoReports();
  // The range asks for the first 100 bytes, yet status 200 and the missing Content-Range below
  // show that it is ignored.
  const auto answer = Get("/brindlex/rp/PDF/t/Clients.pdf", "GET", {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(answer.ok);
  ASSERT_EQ(answer.status, 200u) << log_->text();
  EXPECT_EQ(answer.headers["Content-Type"], "application/pdf");
  EXPECT_EQ(answer.headers.count("Accept-Ranges"), 0u);
  EXPECT_EQ(answer.headers.count("Content-Range"), 0u);
  ASSERT_TRUE(answer.body.starts_with("%PDF-"));
  const auto pdf = root_.path() / "got.pdf";
  testkit::WriteFile(pdf, answer.body);
  // Reading the text back out of the PDF proves that rows from both reports were laid out, not
  // just that a file was made.
  const std::string text = Output("pdftotext -enc UTF-8 " + pdf.string() + " -");
  for (const char* piece : {"M\xc3\xbcller \xe2\x82\xac, Anna", "one & two", "three", "solo", "Clients"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
  // Letter from the style, not the converter's A4.
  EXPECT_NE(Output("pdfinfo " + pdf.string()).find("612 x 792 pts"), std::string::npos);
  fs::remove(pdf);
  EXPECT_TRUE(log_->Contains("Aj_handle_report wkhtmltopdf exited:"));
}

TEST_F(ReportHandler, SecondRowWithoutMetaTokenGivesTheFirstReportOnly) {
  ServeTwoReports();
  // An empty second row ends the list quietly. An empty first row is an error instead, as the
  // table of failures shows.
  SetTokens(TokenReply(json::array{json::array{kMetaA, kDataA}, json::array{}}));
  const auto answer = Get("/brindlex/rp/FL/t/Clients.htm");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_NE(answer.body.find("rpt_row0"), std::string::npos);
  EXPECT_EQ(answer.body.find("rpt_row1"), std::string::npos);
}

TEST_F(ReportHandler, Failures) {
  std::string rows_5000 = "name,amount\n";
  for (int i = 1; i < 5000; ++i) rows_5000 += "n" + std::to_string(i) + "," + std::to_string(i) + "\n";
  rows_5000 += "short\n";
  // The header has 12 bytes and each row 14, so the loop stops at 12 + 214 * 14 = 3008. That makes
  // four chunks of at most 1000, and the third can fail with one still to come.
  std::string big_data = "name,amount\n";
  while (big_data.size() < 3 * kChunkBytes) big_data += "someone,12345\n";
  json::array too_many;
  // The <= adds one row more than allowed: 101 rows at a limit of 100.
  for (std::size_t i = 0; i <= kMaxReportsPerRequest; ++i) too_many.push_back(json::array{kMetaA, kDataA});
  // One bad request and its trace. asks_tokens tells whether the handler gets as far as the
  // business tier: a bad method, path or type must be refused before that.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string tokens;  // empty: two good reports
    std::string data;    // empty: the good data file of report 0
    // Above zero, this chunk of report 0's data file fails; zero, none does; below zero, report
    // 0's meta file is cut-off JSON instead.
    std::int64_t failing_chunk;
    std::string logged;
    bool asks_tokens;
  };
  const std::string good = "/brindlex/rp/fl/t/Clients.htm";
  const Case cases[] = {
      {"POST", "POST", good, "", "", 0, "Aj_handle_report r.Method != GET v7prmjav3k", false},
      {"four parts", "GET", "/brindlex/rp/fl/Clients.htm", "", "", 0, "Aj_handle_report len(parts) != 5 /rp/fl/Clients.htm dvevup4i1a", false},
      {"six parts", "GET", "/brindlex/rp/fl/a/b/Clients.htm", "", "", 0, "len(parts) != 5 /rp/fl/a/b/Clients.htm dvevup4i1a", false},
      {"no dot", "GET", "/brindlex/rp/fl/t/Clients", "", "", 0, "Aj_handle_report: report path missing file name /rp/fl/t/Clients c9cs92nich", false},
      {"paged list", "GET", "/brindlex/rp/PL/t/Clients.htm", "", "", 0, "Aj_handle_report paged list is not implemented.", false},
      {"unknown type", "GET", "/brindlex/rp/xls/t/Clients.htm", "", "", 0, "Unexpected download type: xls", false},
      {"error object", "GET", good, R"({"err_id":"e1","err":"no such task","err_obj":"{}"})", "", 0, "Aj_handle_report get o/i meta file token", true},
      {"no page id", "GET", good, R"({"o":{"i":{"Rows":[]}}})", "", 0, "Aj_handle_report unable to get o/page_id", true},
      {"no rows", "GET", good, R"({"o":{"page_id":"p","i":{}}})", "", 0, "kke97fff", true},
      {"empty rows", "GET", good, TokenReply(json::array{}), "", 0, "Aj_handle_report unable to make filter list report", true},
      {"first row without token", "GET", good, TokenReply(json::array{json::array{}}), "", 0, "Aj_handle_report get meta file token", true},
      {"row without data token", "GET", good, TokenReply(json::array{json::array{kMetaA}}), "", 0, "Aj_handle_report get data file token", true},
      {"braced GUID", "GET", good, TokenReply(json::array{json::array{"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", kDataA}}), "", 0,
       "Aj_handle_report copy report files error invalid report file GUID o3dm7lhnf9", true},
      {"third data chunk fails", "GET", good, "", big_data, 3, "Aj_handle_report copy report files error", true},
      {"short record at row 5000", "GET", "/brindlex/rp/pdf/t/Clients.htm", "", rows_5000, 0,
       "Aj_handle_report unable to make pdf report record on line 5001: wrong number of fields n26a50fr0e ku9abnsa6u", true},
      {"too many reports", "GET", good, TokenReply(too_many), "", 0, "Aj_handle_report too many reports: 101 limit: 100 p4ynz2rk8d", true},
      {"meta not JSON", "GET", good, "", "", -1, "Error incomplete JSON bln7r9btz4", true},
  };
  // All cases share one server and one fake, so each turn first restores the good files and tokens
  // and clears the failing chunk; otherwise a case would inherit the fault of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeTwoReports();
    FailChunk("", 0);
    if (!c.tokens.empty()) SetTokens(c.tokens);
    if (!c.data.empty()) Serve(kDataA, c.data);
    if (c.failing_chunk > 0) FailChunk(kDataA, c.failing_chunk);
    if (c.failing_chunk < 0) Serve(kMetaA, "{\"param\": {");
    // The fake keeps the requests of earlier cases, so only the difference belongs to this one.
    const std::size_t asked = Requests("ReportMetaTokenAndDataToken");
    const auto answer = Get(c.target, c.method);
    EXPECT_EQ(answer.status, 404u);
    // The client gets the same body whatever went wrong; the reason is in the log alone.
    EXPECT_EQ(answer.body, "404 page not found\n");
    EXPECT_TRUE(log_->Contains(c.logged)) << log_->text();
    EXPECT_EQ(Requests("ReportMetaTokenAndDataToken") - asked, c.asks_tokens ? 1u : 0u);
    // Checked after each case, so a file left behind is blamed on the case that left it, not found
    // only at the end of the test.
    EXPECT_TRUE(fs::is_empty(root_.path() / kTempReportFolder));
  }
}

TEST_F(ReportHandler, SessionTokenError) {
  ServeTwoReports();
  // The request also carries the session cookie, so the 404 shows that a bad bearer value is not
  // made good by it. "short" has 5 characters where 16 are needed, and the business tier is never
  // asked.
  const auto answer = Get("/brindlex/rp/fl/t/Clients.htm", "GET", {{"Authorization", "Bearer short"}});
  EXPECT_EQ(answer.status, 404u);
  EXPECT_TRUE(log_->Contains("Grant ID must be 16 chars a3gy304tvr")) << log_->text();
  EXPECT_EQ(Requests("ReportMetaTokenAndDataToken"), 0u);
}

// A file past its limit stops its download at the chunk that crosses it; nothing more is asked for.
TEST_F(ReportHandler, MetaFileOverItsLimit) {
  ServeTwoReports();
  constexpr std::size_t kMiB = 1024 * 1024;
  // Larger chunks keep the number of requests low for a file of this size.
  files_.SetChunkBytes(kMiB);
  // One byte over the limit. The content does not matter, because the size stops the download
  // before any parsing.
  Serve(kMetaA, std::string(kMaxMetaFileBytes + 1, ' '));
  const auto answer = Get("/brindlex/rp/fl/t/Clients.htm");
  EXPECT_EQ(answer.status, 404u);
  EXPECT_TRUE(log_->Contains("Aj_handle_report copy report files error")) << log_->text();
  EXPECT_TRUE(log_->Contains("unable to download meta file File too large")) << log_->text();
  // The chunks within the limit and the one that crosses it are asked for. With a limit of 2 MiB,
  // for example, that would be 2 + 1 = 3. The data file adds no request to the count.
  EXPECT_EQ(Requests("FILE_Download_Chunk"), kMaxMetaFileBytes / kMiB + 1);
}

TEST(ReportFileName, Forms) {
  // Two forms are accepted, 32 hex digits alone or with hyphens after digits 8, 12, 16 and 20, in
  // either case. Both give 'f' and the 32 digits in lower case, so spellings of one token share
  // one name. A null name marks a token to be refused. The path and the misplaced hyphen have the
  // right length of 36, so length alone cannot decide.
  const std::pair<const char*, const char*> cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "f0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "f0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "f0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"0F1E2D3C4B5A69788796A5B4C3D2E1F0", "f0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", nullptr},
      {"urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", nullptr},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", nullptr},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", nullptr},
      {"0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", nullptr},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", nullptr},
      {"../../../../etc/passwd-0000-00000000", nullptr},
  };
  for (const auto& [token, name] : cases) {
    const auto result = reportFileName(token);
    // A good token must leave the error unset as well as give the name; for a refused one only the
    // error is checked.
    if (name) {
      EXPECT_EQ(result.name, name) << token;
      EXPECT_EQ(result.error, std::nullopt);
    } else {
      EXPECT_EQ(result.error, "invalid report file GUID") << token;
    }
  }
}

}  // namespace
}  // namespace bx::report
