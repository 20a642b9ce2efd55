/*
 * Checks the writer that collects log lines into one file per day, and the logger that stamps
 * lines and hands them to a sink. Many tests swap the clock and the ticker through hooks: Write
 * queues a small batch, Tick or Close sends it to the disk, and the test reads the day file back
 * from a temporary folder. Others use threads, a stalled clock or a throwing hook to check line
 * order, the limit on held memory and recovery after a failure.
 */
#include "support/log_writer.hpp"

#include "fakes/testkit.hpp"
#include "support/console.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bx::support {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// For waits on something that must happen: long enough for a loaded machine.
constexpr std::chrono::seconds kGenerous{30};

// mktime reads the fields as local time, so the result falls on the given calendar day in whatever
// zone the machine is set to. Years count from 1900 and months from 0, so March 2024 becomes 124
// and 2. The -1 leaves it to the library whether daylight saving time applies.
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

// A file that cannot be opened gives an empty string, so a missing day file shows up as a mismatch
// with the expected text and not as an error of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of its statement. The file time has to be set
// after that, or the flush on closing would make the file look new again.
void Touch(const fs::path& path, std::chrono::hours age) {
  std::ofstream(path) << "old\r\n";
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// A writer on a temporary folder whose clock says 2 March 2024 at noon and whose ticks the test gives.
struct WriterFixture {
  explicit WriterFixture(std::string app = "Brindlex HTTP Server", bool echo = false) {
    LogWriter::Hooks hooks;
    // The clock is read at each call, so a test can move it between Write and Tick. It is atomic
    // because the writer may call the hook on another thread.
    hooks.now = [this] { return now.load(); };
    hooks.manual_ticks = true;
    writer = LogWriter::NewLogWriter(dir.path().string(), "log", echo, std::move(app), hooks);
  }
  fs::path DayFile() const { return dir.path() / "log_2024_03_02_log.txt"; }

  // The order of these members matters. The writer is destroyed first, and if still open it then
  // writes what is pending, for which it needs both the clock and the folder.
  testkit::TempDir dir;
  std::atomic<system_clock::time_point> now{LocalTime(2024, 3, 2, 12, 0)};
  std::shared_ptr<LogWriter> writer;
};

TEST(LogWriter, NewFileGetsHeaderAndBareLineFeedsBecomeCrLf) {
  // These cases pin the conversion: a text with a carriage return anywhere is stored as it is, so
  // "c\rd\ne\n" keeps its bare line feeds. Only a text without one gets "\r\n" for each "\n".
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
    // The count is in the caller's bytes, not the stored ones: "abc\n" gives 4 although 5 bytes
    // reach the file.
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
    // The day file is there before the first batch, so the batch is appended and no header goes
    // in, even though the fixture has an app name.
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
  // The clock passes midnight between Write and Tick. The day is taken when the batch is written,
  // so a line from 23:59 on 2 March lands in the file of 3 March.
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
  // The ages run from 10 days for the first name down to 5 for logbook.txt, which makes it the
  // youngest of the old files and keeps it from being pruned.
  for (const char* name : old_files) Touch(dir.path() / name, std::chrono::hours(24 * age--));
  // This file and the next are older than every match and still stay: one lacks the "log" at the
  // start, the other the ".txt" at the end.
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
  // Six matches at the start are cut to five, which drops 25 February. Today's file makes six
  // again, and 26 February goes.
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
      // The dates in the names run against the file times: the file named for the 26th is six days
      // old, the one for the 21st only one. Pruning by name would therefore delete the wrong end.
      Touch(dir.path() / ("log_2024_02_2" + std::to_string(age) + "_log.txt"), std::chrono::hours(24 * age));
    }
    // Asking for the time of this link fails because its target does not exist. Such an entry must
    // not stop the pruning, so seven matches still have to come down to five.
    if (c.dangling_link) fs::create_symlink(dir.path() / "gone", dir.path() / "log_link.txt");
    LogWriter::Hooks hooks;
    hooks.now = [] { return LocalTime(2024, 3, 2, 12, 0); };
    hooks.manual_ticks = true;
    auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "App", hooks);
    // Without a write no day file is created, which leaves the pruning at the start as the only
    // one that can remove anything.
    if (c.write) writer->Write("today\n");
    ASSERT_FALSE(writer->Close()) << c.name;
    // Every entry in this folder matches the pattern, so a plain count will do. The iterator lists
    // the dangling link too.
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
  // A logger without a sink drops its lines, so the count below stays at three.
  logger.SetOutput(nullptr);
  logger.Println("dropped");
  ASSERT_EQ(sink->lines.size(), 3u);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const char* messages[] = {"Starting listener 3\n", "ends with a line feed\n", "\n"};
  for (std::size_t i = 0; i < 3; ++i) {
    // regex_match has to cover the whole line. A message that already ends with a line feed must
    // therefore not get a second one, and an empty call still gives the prefix, the stamp and a
    // line feed.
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
  // The mask leaves only the nine permission bits, so a set-group-ID bit inherited from the parent
  // folder cannot upset the comparison with 0700.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(LogWriter, CloseFlushesPendingLinesThenRefuses) {
  WriterFixture f;
  f.writer->Write("one\n");
  f.writer->Write("two\n");
  EXPECT_FALSE(f.writer->Close());
  EXPECT_EQ(ReadFile(f.DayFile()), "Brindlex HTTP Server Log\r\none\r\ntwo\r\n");

  // A second Close reports the closed state instead of success, and a late Write is refused with a
  // count of 0, so the caller can tell that nothing was taken.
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
  // An empty batch must not open the day file, since opening a new one would leave a file holding
  // nothing but the header.
  EXPECT_FALSE(fs::exists(f.DayFile()));
}

TEST(LogWriter, FailedBatchIsReportedOnStdoutAndTheNextBatchTriesAgain) {
  WriterFixture f;
  fs::create_directory(f.DayFile());  // the day file cannot be opened for writing
  f.writer->Write("lost\n");
  testing::internal::CaptureStdout();
  f.writer->Tick();
  // The report goes through the console, which has to be flushed before the capture ends, or the
  // text might not have arrived yet.
  ASSERT_TRUE(Console().Flush(kGenerous));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "Unable to write to log file: open " + f.DayFile().string() + ": Is a directory\n");

  fs::remove(f.DayFile());
  f.writer->Write("kept\n");
  f.writer->Tick();
  // The failed batch is dropped and not kept for another try. The header is there because the file
  // is created only now.
  EXPECT_EQ(ReadFile(f.DayFile()), "Brindlex HTTP Server Log\r\nkept\r\n");
}

TEST(LogWriter, EchoPrintsTheConvertedLine) {
  WriterFixture f("App", true);
  testing::internal::CaptureStdout();
  f.writer->Write("echo me\n");
  f.writer->Tick();
  ASSERT_TRUE(Console().Flush(kGenerous));
  // The echo shows the text as stored, with "\r\n", but not the header that the new file gets.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "echo me\r\n");
}

TEST(LogWriter, DestroyingAnOpenWriterWritesWhatIsPending) {
  testkit::TempDir dir;
  // The real ticker and clock: destruction must not wait for a tick.
  auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "App");
  writer->Write("before the end\n");
  writer.reset();
  // The real clock names the file, so the test lists the folder instead of working out today's
  // name.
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
  // The loop stops at the first text that is not two numbers, so the app name is empty to keep a
  // header out. A torn line would end it early, and the totals at the end would then be short.
  while (lines >> t >> i) {
    std::getline(lines, rest);
    ASSERT_EQ(rest, "\r");
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  for (int n : next) EXPECT_EQ(n, kLines);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back (256 MiB by default) before it reuses any.
constexpr std::size_t kSanitizerQuarantine = 512 * 1024 * 1024;
#else
constexpr std::size_t kSanitizerQuarantine = 0;
#endif

// Resident memory of this process.
std::size_t ResidentBytes() {
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // factor below. If the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Checks that the file holds kThreads interleaved runs "t i ..." with lines 0..counts[t]-1 each in order.
void ExpectEveryLineInOrder(const std::string& text, const std::vector<std::size_t>& counts) {
  std::istringstream lines(text);
  std::vector<std::size_t> next(counts.size());
  std::size_t t = 0, i = 0;
  std::string rest;
  while (lines >> t >> i) {
    std::getline(lines, rest);
    // The thread number comes from the file, so it is checked before it is used as an index. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_LT(t, counts.size());
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, counts);
}

// A gate that a writer's clock waits at, so the test holds a batch "on the disk" as long as it likes.
struct Gate {
  // The caller is counted before it blocks, so WaitForWaiter can see it. The gate never closes
  // again: once it is open, later callers pass straight through.
  void Wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  // Gives false if nobody arrived within the limit. The count never goes down, so a caller that
  // has already passed still counts.
  bool WaitForWaiter(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return waiting > 0; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
};

TEST(LogWriter, FloodFromSeveralThreadsReachesTheFileWhileItGoesOnInBoundedMemory) {
  testkit::TempDir dir;
  LogWriter::Hooks hooks;  // the real ticker
  hooks.now = [] { return LocalTime(2024, 3, 2, 12, 0); };
  auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "", hooks);
  const fs::path day_file = dir.path() / "log_2024_03_02_log.txt";
  // Far above what the writer may hold, far below the gigabytes an unbounded backlog reaches in seconds.
  const std::size_t memory_limit = 8 * kLogHoldLimit + kSanitizerQuarantine;
  const std::size_t baseline = ResidentBytes();

  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::vector<std::size_t> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string padding(80, 'x');
      for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        writer->Write(std::to_string(t) + " " + std::to_string(i) + " " + padding + "\n");
        // Each thread writes only its own element, and the vector is read after the joins, so it
        // needs no lock.
        counts[t] = i + 1;
      }
    });
  }
  // The flood goes on until twice what the writer may hold is in the file.
  std::size_t peak = 0, size = 0;
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, ResidentBytes());
    std::error_code ec;
    size = fs::file_size(day_file, ec);
    // On an error, such as the file not being there yet, file_size returns the largest value of
    // its type. Left as it is, that would pass for a full file and end the flood at once.
    if (ec) size = 0;
    // Too much memory ends the loop as well, so a backlog without bounds fails the test before it
    // can exhaust the machine.
    if (size >= 2 * kLogHoldLimit || peak > baseline + memory_limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GE(size, 2 * kLogHoldLimit) << "the day file while the flood went on";
  EXPECT_LE(peak, baseline + memory_limit) << "resident bytes";

  auto closed = std::async(std::launch::async, [&] { return writer->Close(); });
  ASSERT_EQ(closed.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  ExpectEveryLineInOrder(ReadFile(day_file), counts);
}

TEST(LogWriter, WritersWaitWhenTheHoldLimitIsReachedAndGoOnWhenTheDiskCatchesUp) {
  testkit::TempDir dir;
  Gate disk;
  LogWriter::Hooks hooks;
  hooks.manual_ticks = true;
  hooks.now = [&disk] {
    disk.Wait();  // the write task stalls here, as on a disk that does not answer
    return LocalTime(2024, 3, 2, 12, 0);
  };
  auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "", hooks);

  const std::string padding(1000, 'x');
  // What one line counts against the hold limit: 9 characters of numbers, 1000 of padding and the
  // line feed make 1010, plus the fixed overhead per line.
  const std::size_t charge = std::string("0 000000 ").size() + padding.size() + 1 + kLogLineOverhead;
  const std::size_t lines = kLogHoldLimit / charge + 1000;  // more than the writer may hold
  std::atomic<std::size_t> accepted{0};
  std::thread flood([&] {
    for (std::size_t i = 0; i < lines; ++i) {
      char number[24];
      // Six digits keep every line the same length, so the charge worked out above holds for each
      // of them.
      std::snprintf(number, sizeof number, "%06zu", i);
      writer->Write("0 " + std::string(number) + " " + padding + "\n");
      // Counted only after Write returns, so a line whose writer is blocked at the limit is not
      // included.
      accepted = i + 1;
    }
  });
  // A megabyte of lines goes to the disk without waiting for a tick; there it stalls.
  if (!disk.WaitForWaiter(kGenerous)) {
    // The gate has to open before the join, as the flood may be blocked behind it. The join has to
    // come before FAIL returns, because destroying a joinable thread ends the program.
    disk.Open();
    flood.join();
    FAIL() << "no batch was started before the tick";
  }
  // The flood comes up to the limit, and stops there while the disk stalls.
  const std::size_t at_limit = kLogHoldLimit / charge;
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (accepted.load() < at_limit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(accepted.load(), at_limit) << "writers wait only at the limit";
  // Gives a writer that ignores the limit time to run past it, which the next two checks would
  // then notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(accepted.load(), lines) << "a writer waits once the writer holds its limit";
  // The division rounds down, so one more line may be taken, the one that reaches or crosses the
  // limit.
  EXPECT_LE(accepted.load(), at_limit + 1);

  disk.Open();
  flood.join();
  ASSERT_FALSE(writer->Close());
  ExpectEveryLineInOrder(ReadFile(dir.path() / "log_2024_03_02_log.txt"), {lines});
}

TEST(LogWriter, FailureOnTheWriteTaskIsReportedAndTheNextBatchIsWritten) {
  testkit::TempDir dir;
  std::atomic<bool> fail{true};
  LogWriter::Hooks hooks;
  hooks.manual_ticks = true;
  hooks.now = [&] {
    // exchange returns true only on the first call, so the first batch fails and later ones get a
    // time.
    if (fail.exchange(false)) throw std::runtime_error("clock unavailable");
    return LocalTime(2024, 3, 2, 12, 0);
  };
  auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "App", hooks);
  writer->Write("lost with its batch\n");
  testing::internal::CaptureStdout();
  writer->Tick();
  ASSERT_TRUE(Console().Flush(kGenerous));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to write to log file: clock unavailable\n");
  writer->Write("kept\n");
  ASSERT_FALSE(writer->Close());
  // The first batch is gone, but its failure came before any file was opened, so the second one
  // still creates the file with its header. Close reports no error for a failure already printed.
  EXPECT_EQ(ReadFile(dir.path() / "log_2024_03_02_log.txt"), "App Log\r\nkept\r\n");
}

TEST(LogWriter, FailureOnTheServiceThreadIsReportedOnceAndTheServiceGoesOn) {
  testkit::TempDir dir;
  LogWriter::Hooks hooks;
  hooks.manual_ticks = true;
  hooks.now = [] { return LocalTime(2024, 3, 2, 12, 0); };
  // The hook throws while a line is being accepted, before it joins a batch. That costs this line
  // alone, whereas a failing clock costs the whole batch.
  hooks.on_accept = [](std::string_view line) {
    if (line.starts_with("boom")) throw std::runtime_error("no memory for the line");
  };
  auto writer = LogWriter::NewLogWriter(dir.path().string(), "log", false, "", hooks);
  testing::internal::CaptureStderr();
  writer->Write("before\n");
  writer->Write("boom\n");
  writer->Write("after\n");
  // The tick takes the service past all three lines, so the report must be there when the capture
  // ends. It goes to stderr, unlike a failed write, which is reported on stdout.
  writer->Tick();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "log writer: no memory for the line\n");
  writer->Write("later\n");
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(ReadFile(dir.path() / "log_2024_03_02_log.txt"), "before\r\nafter\r\nlater\r\n");
}

}  // namespace
}  // namespace bx::support
