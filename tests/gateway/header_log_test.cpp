/*
 * Checks the text file that LogHttpHeader writes for a set of HTTP fields, and the log lines that
 * go with it. Most tests call it through WriteHeaderLog, which blocks until the coroutine is done,
 * and then compare the file in a temporary folder with a text built from kTitle and kRule. Others
 * check what happens when folders are missing, when several threads write the same file, and on
 * which thread the work is done. ThreadRecorder serves that last check by noting the writing
 * thread beside each debug line.
 */
#include "gateway/header_log.hpp"

#include "bt/settings.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"
#include "gateway/gateway_testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace bx::gateway {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a test
// comparing with a non-empty text also proves that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The call as a handler makes it, from a coroutine on an io_context of its own.
void WriteHeaderLog(const std::string& folder, const bhttp::fields& headers, std::string fileName) {
  // A context of its own for each call lets several threads call this at once, as the concurrent
  // test does.
  boost::asio::io_context io;
  testing::RunSync(io, LogHttpHeader(folder, headers, std::move(fileName)));
}

const std::string kTitle = "HTTP HEADER LOG\n" + std::string(91, '*') + "\n";
// Stands between two blocks and not after the last one, so a set with a single name has no rule at
// all.
const std::string kRule = std::string(55, '-') + "\n";

class HeaderLog : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string folder_ = dir.path().string();
};

TEST_F(HeaderLog, WritesOneBlockPerNameWithCookieValuesRedacted) {
  // Names go in with mixed case, and the second Set-Cookie and Content-Security-Policy are
  // inserted apart from the first. The expected text has one block per name, in order of first
  // insertion, with the values listed in their own order.
  bhttp::fields headers;
  headers.insert("x-content-type-options", "nosniff");
  headers.insert(bhttp::field::set_cookie, "__Host-BRINDLEX-SESSION-ID=old-token; Max-Age=0; Path=/; Secure");
  headers.insert("Content-Security-Policy", "a");
  headers.insert(bhttp::field::set_cookie,
                 "BRINDLEX-SESSION-ID=new-token; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; "
                 "SameSite=Strict");
  headers.insert("Content-Security-Policy", "b");

  testkit::LogCapture log(testkit::Logs::Both);
  WriteHeaderLog(folder_, headers, "ajax_header.txt");

  // Only the part between the cookie's name and the first semicolon is replaced; attributes such
  // as Path and Expires stay readable.
  const std::string expected =
      kTitle +
      "1) Header key: X-Content-Type-Options\n    Corresponding values:\n    nosniff\n" + kRule +
      "2) Header key: Set-Cookie\n    Corresponding values:\n"
      "    __Host-BRINDLEX-SESSION-ID=*REDACTED*; Max-Age=0; Path=/; Secure\n"
      "    BRINDLEX-SESSION-ID=*REDACTED*; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; SameSite=Strict\n" +
      kRule + "3) Header key: Content-Security-Policy\n    Corresponding values:\n    a\n    b\n";
  const fs::path file = dir.path() / "ajax_header.txt";
  EXPECT_EQ(ReadFile(file), expected);
  // Pins the mode to 0644: the owner may write, everyone may read.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                 "8vu40ktbvb directory already exists: " + dir.path().string(),
                                 "ozfqundwaf http header log written successfully to " + file.string() + " , " +
                                     std::to_string(expected.size()) + " bytes written",
                             }));
  // Both cookie values contain this word, so one check covers the old and the new one in the log
  // lines too.
  EXPECT_FALSE(log.Contains("token"));
}

TEST_F(HeaderLog, EmptySetGivesTheTitleAndARewriteLeavesOnlyTheSecondText) {
  bhttp::fields first;
  first.insert("Pragma", "no-cache");
  WriteHeaderLog(folder_, first, "rs_header.txt");
  // The second text is the shorter one, so anything left of the first would show behind the title.
  WriteHeaderLog(folder_, bhttp::fields{}, "rs_header.txt");
  EXPECT_EQ(ReadFile(dir.path() / "rs_header.txt"), kTitle);
  // The temporary file of each write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(HeaderLog, MissingParentFolderIsLoggedAndWritesNothing) {
  // Two levels are missing here. The parent is not created on the way, so the file cannot be
  // created either and the call ends with a log line instead of an exception.
  const fs::path folder = dir.path() / "missing" / "headers";
  folder_ = folder.string();
  testkit::LogCapture log(testkit::Logs::Both);
  WriteHeaderLog(folder_, bhttp::fields{}, "ajax_header.txt");
  std::vector<std::string> lines = log.lines();
  // Stops the test before the indexing below if a line is absent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "e4zzaovstu creating directory: " + folder.string());
  EXPECT_EQ(lines[1], "jcrgf12q61 directory created: " + folder.string());
  EXPECT_TRUE(lines[2].starts_with("m20ysulu6j create http header log file failed ")) << lines[2];
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(HeaderLog, MissingFolderIsCreatedOnce) {
  const fs::path folder = dir.path() / "headers";
  folder_ = folder.string();
  testkit::LogCapture log(testkit::Logs::Both);
  WriteHeaderLog(folder_, bhttp::fields{}, "ajax_header.txt");
  EXPECT_EQ(ReadFile(folder / "ajax_header.txt"), kTitle);
  // at() throws when there are fewer than two lines, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(log.lines().at(1), "jcrgf12q61 directory created: " + folder.string());
}

TEST_F(HeaderLog, ConcurrentWritersLeaveOneWholeText) {
  // Each writer's text has a different length, so a mix of two would not equal either.
  constexpr int kWriters = 8;
  // Eight writers with 40 rounds each make 320 writes to the same file name.
  constexpr int kRounds = 40;
  std::vector<std::string> texts;
  std::vector<bhttp::fields> sets(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // Writer w gets w * 20 + 1 values of 50 characters: 1 for writer 0, 21 for writer 1 and 141
    // for writer 7.
    for (int v = 0; v <= w * 20; ++v) sets[w].insert("X-Writer-" + std::to_string(w), std::string(50, 'a' + w));
    texts.push_back(HeaderLogText(sets[w]));
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      // The closure copies w, since the loop variable moves on while the thread runs. The sets are
      // complete before the first thread starts and are just read from then on.
      for (int r = 0; r < kRounds; ++r) WriteHeaderLog(folder_, sets[w], "ajax_header.txt");
    });
  for (auto& t : writers) t.join();
  const std::string text = ReadFile(dir.path() / "ajax_header.txt");
  // Which writer comes last is open, so any one of the eight whole texts is accepted.
  EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The debug log's lines with the thread that wrote each.
class ThreadRecorder final : public support::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(std::this_thread::get_id(), std::string(line));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // writing.
  std::vector<std::pair<std::thread::id, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::thread::id, std::string>> lines_;
};

TEST_F(HeaderLog, TheFileIsWrittenOffTheRequestsThread) {
  auto recorder = std::make_shared<ThreadRecorder>();
  support::DebugLog().SetOutput(recorder);
  std::thread::id before, after;
  // Kept in a named variable because the coroutine reaches its captures through the closure, which
  // has to outlive the run.
  auto request = [&]() -> boost::asio::awaitable<void> {
    before = std::this_thread::get_id();
    co_await LogHttpHeader(folder_, bhttp::fields{}, "ajax_header.txt");
    after = std::this_thread::get_id();
  };
  boost::asio::io_context io;
  testing::RunSync(io, request());
  support::DebugLog().SetOutput(nullptr);

  // The coroutine resumes on the thread it started from, here the test's own, as RunSync runs io
  // on the caller's thread.
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadFile(dir.path() / "ajax_header.txt"), kTitle);
  const auto lines = recorder->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].second.find("8vu40ktbvb directory already exists"), std::string::npos);
  EXPECT_NE(lines[1].second.find("ozfqundwaf http header log written successfully"), std::string::npos);
  // Both lines, the folder check and the finished write, come from another thread, so neither step
  // blocks the thread serving the request.
  for (const auto& [thread, line] : lines) EXPECT_NE(thread, before) << line;
}

TEST(HeaderKey, CanonicalForm) {
  EXPECT_EQ(CanonicalHeaderKey("content-security-policy"), "Content-Security-Policy");
  // Letters after the first of each part are lowered as well: ARR becomes Arr.
  EXPECT_EQ(CanonicalHeaderKey("X-ARR-SSL"), "X-Arr-Ssl");
  // A space is not allowed in a field name, and such a name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace bx::gateway
