#include "support/log_writer.hpp"

#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace bx::support {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&t));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Touch(const fs::path& path, std::chrono::hours age) {
  std::ofstream(path) << "old\r\n";
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// A writer on a temporary folder whose clock says 2 March 2024 at noon and whose ticks the test gives.
struct WriterFixture {
  explicit WriterFixture(std::string app = "Brindlex HTTP Server", bool echo = false) {
    LogWriter::Hooks hooks;
    hooks.now = [this] { return now.load(); };
    hooks.manual_ticks = true;
    writer = LogWriter::NewLogWriter(dir.path().string(), "log", echo, std::move(app), hooks);
  }
  fs::path DayFile() const { return dir.path() / "log_2024_03_02_log.txt"; }

  testkit::TempDir dir;
  std::atomic<system_clock::time_point> now{LocalTime(2024, 3, 2, 12, 0)};
  std::shared_ptr<LogWriter> writer;
};

TEST(LogWriter, NewFileGetsHeaderAndBareLineFeedsBecomeCrLf) {
  struct Case {
    const char* name;
    std::string written;
    std::string stored;
  } cases[] = {
      {"bare line feed", "abc\n", "abc\r\n"},
      {"several line feeds", "a\nb\n", "a\r\nb\r\n"},
      {"already CR LF", "x\r\n", "x\r\n"},
      {"carriage return elsewhere", "c\rd\ne\n", "c\rd\ne\n"},
      {"lone carriage return", "r\r", "r\r"},
      {"no line feed", "plain", "plain"},
  };
  WriterFixture f;
  std::string expected = "Brindlex HTTP Server Log\r\n";
  for (const auto& c : cases) {
    WriteResult result = f.writer->Write(c.written);
    EXPECT_EQ(result.count, c.written.size()) << c.name;
    EXPECT_FALSE(result.error) << c.name;
    expected += c.stored;
  }
  EXPECT_FALSE(fs::exists(f.DayFile())) << "lines wait for the tick";
  f.writer->Tick();
  EXPECT_EQ(ReadFile(f.DayFile()), expected);
}

TEST(LogWriter, HeaderOnlyOnANewFileAndOnlyWithAnAppName) {
  {
    WriterFixture f;
    std::ofstream(f.DayFile(), std::ios::binary) << "earlier\r\n";
    f.writer->Write("later\n");
    f.writer->Tick();
    EXPECT_EQ(ReadFile(f.DayFile()), "earlier\r\nlater\r\n");
  }
  {
    WriterFixture f("");
    f.writer->Write("first\n");
    f.writer->Tick();
    EXPECT_EQ(ReadFile(f.DayFile()), "first\r\n");
  }
}

TEST(LogWriter, BatchGoesToTheFileOfTheDayItIsWritten) {
  WriterFixture f;
  f.now = LocalTime(2024, 3, 2, 23, 59);
  f.writer->Write("just before midnight\n");
  f.now = LocalTime(2024, 3, 3, 0, 1);
  f.writer->Tick();
  EXPECT_FALSE(fs::exists(f.DayFile()));
  EXPECT_EQ(ReadFile(f.dir.path() / "log_2024_03_03_log.txt"), "Brindlex HTTP Server Log\r\njust before midnight\r\n");
}

TEST(LogWriter, NewDayFileKeepsFiveMatchingFilesCountingLogbook) {
  testkit::TempDir dir;
  // Oldest first; logbook.txt matches "log*.txt" and so takes one of the five places.
  const char* old_files[] = {"log_2024_02_25_log.txt", "log_2024_02_26_log.txt", "log_2024_02_27_log.txt",
                             "log_2024_02_28_log.txt", "log_2024_02_29_log.txt", "logbook.txt"};
  int age = 10;
  for (const char* name : old_files) Touch(dir.path() / name, std::chrono::hours(24 * age--));
  Touch(dir.path() / "other.txt", std::chrono::hours(24 * 30));
  Touch(dir.path() / "log_2024_01_01_log.dat", std::chrono::hours(24 * 30));

  LogWriter::Hooks hooks;
  hooks.now = [] { return LocalTime(2024, 3, 2, 12, 0); };
  hooks.manual_ticks = true;
  auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "App", hooks);
  writer->Write("today\n");
  writer->Tick();
  ASSERT_FALSE(writer->Close());

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"log_2024_01_01_log.dat", "log_2024_02_27_log.txt",
                                            "log_2024_02_28_log.txt", "log_2024_02_29_log.txt",
                                            "log_2024_03_02_log.txt", "logbook.txt", "other.txt"}));
}

TEST(LogWriter, PruningAtStartAndPastEntriesWithoutStatus) {
  struct Case {
    const char* name;
    bool dangling_link;  // a matching entry whose target is gone
    bool write;          // a new day's file is created as well
    std::size_t left;    // matching entries left
  } cases[] = {
      {"start only", false, false, 5},
      {"start only, dangling link", true, false, 5},
      {"new day file, dangling link", true, true, 5},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    for (int age = 6; age >= 1; --age) {
      Touch(dir.path() / ("log_2024_02_2" + std::to_string(age) + "_log.txt"), std::chrono::hours(24 * age));
    }
    if (c.dangling_link) fs::create_symlink(dir.path() / "gone", dir.path() / "log_link.txt");
    LogWriter::Hooks hooks;
    hooks.now = [] { return LocalTime(2024, 3, 2, 12, 0); };
    hooks.manual_ticks = true;
    auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "App", hooks);
    if (c.write) writer->Write("today\n");
    ASSERT_FALSE(writer->Close()) << c.name;
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      (void)entry;
      ++left;
    }
    EXPECT_EQ(left, c.left) << c.name;
    // The oldest go first.
    EXPECT_FALSE(fs::exists(dir.path() / "log_2024_02_26_log.txt")) << c.name;
    EXPECT_TRUE(fs::exists(dir.path() / "log_2024_02_21_log.txt")) << c.name;
  }
}

TEST(Logger, OneStampedLinePerCallWithItemsJoinedBySpaces) {
  struct Sink final : LineSink {
    void WriteLine(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<Sink>();
  Logger logger("debug: ", sink);
  logger.Println("Starting", "listener", 3);
  logger.Println("ends with a line feed\n");
  logger.Println();
  logger.SetOutput(nullptr);
  logger.Println("dropped");
  ASSERT_EQ(sink->lines.size(), 3u);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const char* messages[] = {"Starting listener 3\n", "ends with a line feed\n", "\n"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(sink->lines[i], std::regex("debug: " + stamp + messages[i])))
        << sink->lines[i];
  }
}

TEST(LogWriter, MissingFolderIsCreatedPrivate) {
  testkit::TempDir dir;
  fs::path folder = dir.path() / "root" / "logs";
  LogWriter::Hooks hooks;
  hooks.manual_ticks = true;
  auto writer = LogWriter::NewLogWriter(folder.string(), "log", false, "App", hooks);
  writer->Write("x\n");
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(LogWriter, CloseFlushesPendingLinesThenRefuses) {
  WriterFixture f;
  f.writer->Write("one\n");
  f.writer->Write("two\n");
  EXPECT_FALSE(f.writer->Close());
  EXPECT_EQ(ReadFile(f.DayFile()), "Brindlex HTTP Server Log\r\none\r\ntwo\r\n");

  EXPECT_EQ(f.writer->Close(), std::string(kWriterClosed));
  WriteResult late = f.writer->Write("three\n");
  EXPECT_EQ(late.count, 0u);
  EXPECT_EQ(late.error, std::string(kWriterClosed));
  f.writer->Tick();  // returns at once on a closed writer
  EXPECT_EQ(ReadFile(f.DayFile()), "Brindlex HTTP Server Log\r\none\r\ntwo\r\n");
}

TEST(LogWriter, EmptyWriteQueuesNothing) {
  WriterFixture f;
  WriteResult result = f.writer->Write("");
  EXPECT_EQ(result.count, 0u);
  EXPECT_FALSE(result.error);
  f.writer->Tick();
  EXPECT_FALSE(f.writer->Close());
  EXPECT_FALSE(fs::exists(f.DayFile()));
}

TEST(LogWriter, FailedBatchIsReportedOnStdoutAndTheNextBatchTriesAgain) {
  WriterFixture f;
  fs::create_directory(f.DayFile());  // the day file cannot be opened for writing
  f.writer->Write("lost\n");
  testing::internal::CaptureStdout();
  f.writer->Tick();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "Unable to write to log file: open " + f.DayFile().string() + ": Is a directory\n");

  fs::remove(f.DayFile());
  f.writer->Write("kept\n");
  f.writer->Tick();
  EXPECT_EQ(ReadFile(f.DayFile()), "Brindlex HTTP Server Log\r\nkept\r\n");
}

TEST(LogWriter, EchoPrintsTheConvertedLine) {
  WriterFixture f("App", true);
  testing::internal::CaptureStdout();
  f.writer->Write("echo me\n");
  f.writer->Tick();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "echo me\r\n");
}

TEST(LogWriter, DestroyingAnOpenWriterWritesWhatIsPending) {
  testkit::TempDir dir;
  // The real ticker and clock: destruction must not wait for a tick.
  auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "App");
  writer->Write("before the end\n");
  writer.reset();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]), "App Log\r\nbefore the end\r\n");
}

TEST(LogWriter, ConcurrentWritersKeepEachOnesOrder) {
  WriterFixture f("");
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kLines; ++i) {
        f.writer->Write(std::to_string(t) + " " + std::to_string(i) + "\n");
        if (i % 50 == 0) f.writer->Tick();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(f.writer->Close());

  std::istringstream lines(ReadFile(f.DayFile()));
  int next[kThreads] = {};
  int t = 0, i = 0;
  std::string rest;
  while (lines >> t >> i) {
    std::getline(lines, rest);
    ASSERT_EQ(rest, "\r");
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  for (int n : next) EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace bx::support
