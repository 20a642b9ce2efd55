#include "report/converter.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace bx::report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a style from short names, so "width" is stored under "page.width".
StringDict Page(std::initializer_list<std::pair<const char*, const char*>> members) {
  StringDict style;
  for (const auto& [name, value] : members) style[std::string("page.") + name] = StringHolder{value};
  return style;
}

// Puts a single space between arguments, which keeps the expected values readable but hides where
// an argument that itself holds a space begins.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

TEST(Converter, PageArguments) {
  // Width and height count only as a pair with units: one bad value drops both. A sheet wider than
  // high is swapped, so 11in by 8.5in gives width 8.5in, height 11in and Landscape, unless the
  // style names an orientation itself. Margins are turned into millimetres (72pt and 96px are both
  // one inch, 25.40mm). One usable margin brings out all four, with 10.00mm for the missing or
  // unreadable ones; with none usable, no margin is written.
  const std::pair<StringDict, std::string> cases[] = {
      {Page({}), ""},
      {Page({{"width", "8.5in"}, {"height", "11in"}}), "--page-width 8.5in --page-height 11in"},
      {Page({{"width", "11in"}, {"height", "8.5in"}}), "--page-width 8.5in --page-height 11in --orientation Landscape"},
      {Page({{"width", "11in"}, {"height", "8.5in"}, {"orientation", "portrait"}}), "--page-width 8.5in --page-height 11in"},
      {Page({{"width", "21cm"}, {"height", "297mm"}, {"orientation", "LandScape"}}),
       "--page-width 21cm --page-height 297mm --orientation Landscape"},
      {Page({{"orientation", "landscape"}}), "--orientation Landscape"},
      {Page({{"width", "8.5"}, {"height", "11in"}}), ""},
      {Page({{"width", "8.5in"}, {"height", "auto"}}), ""},
      {Page({{"margin-top", "1in"}, {"margin-left", "72pt"}}),
       "--margin-top 25.40mm --margin-right 10.00mm --margin-bottom 10.00mm --margin-left 25.40mm"},
      {Page({{"margin-top", ".5cm"}, {"margin-bottom", "96px"}, {"margin-right", "x"}}),
       "--margin-top 5.00mm --margin-right 10.00mm --margin-bottom 25.40mm --margin-left 10.00mm"},
      {Page({{"margin-top", "1em"}, {"margin-left", "1.2.3in"}}), ""},
  };
  for (const auto& [style, expected] : cases) EXPECT_EQ(Joined(PageArguments(style)), expected);
  // The fixed options stand before the two paths, input first and output last.
  EXPECT_EQ(Joined(ConverterArguments(Page({}), "/a/p.htm", "/a/p.pdf")),
            "--quiet --encoding utf-8 --disable-javascript --disable-local-file-access /a/p.htm /a/p.pdf");
}

TEST(Converter, FoundBesideTheExecutableBeforeDebians) {
  testkit::TempDir dir;
  const auto local = dir.path() / "wkhtmltopdf";
  testkit::WriteFile(local, "#!/bin/sh\n");
  // The local file has no execute permission yet, so it is passed over for the system converter,
  // or for nothing where that is not installed.
  EXPECT_EQ(FindConverter(dir.path().string()), fs::exists(kSystemConverter) ? std::optional<std::string>(kSystemConverter) : std::nullopt);
  fs::permissions(local, fs::perms::owner_all);
  EXPECT_EQ(FindConverter(dir.path().string()), local.string());
}

// Blocks the test until the run is over, so the result and the child's files can be read as soon
// as it returns.
ConverterRun RunChild(const std::string& program, std::vector<std::string> arguments, const std::string& work_dir,
                 std::chrono::milliseconds limit) {
  testkit::IoThreads io(1);
  return io.Run(RunConverter(program, std::move(arguments), work_dir, limit));
}

// Each call in the same directory overwrites the same file, so a script must have finished before
// the next one is made.
std::string Script(const fs::path& dir, const std::string& body) {
  const auto path = dir / "standin";
  testkit::WriteFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Signal 0 only asks whether the process exists. A zombie still exists, so ESRCH shows that the
// child was also waited for, not merely ended.
bool Reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The child sees its arguments, a fixed environment, /dev/null streams and no other descriptor of ours.
TEST(Converter, StandInSeesOnlyItsPage) {
  testkit::TempDir dir;
  const std::string out = (dir.path() / "out").string();
  // Each listing runs in a child whose own redirection leaves the shell's descriptors as they were.
  const std::string program = Script(dir.path(),
                                     "for a in \"$@\"; do echo \"arg $a\"; done > " + out + "\n"
                                     "env | sort | sed 's/^/env /' >> " + out + "\n"
                                     "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9]*\\) -> \\(.*\\)/fd \\1 \\2/p' >> " + out + "\n"
                                     // A builtin reads the shell's own mask: during a child's vfork it is all blocked.
                                     "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k\t$v\";; esac; done "
                                     "< /proc/$$/status >> " + out + "\n");
  // The server ignores SIGPIPE; the child must not inherit that.
  struct sigaction ignore {};
  // Signal dispositions belong to the whole process, so the old one is kept and put back after the
  // run.
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // A descriptor without close-on-exec, as Asio's sockets are.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  // Below 3 the descriptor would be a standard stream, which the child has anyway, and a leak
  // could not be told apart.
  ASSERT_GE(leaked, 3);
  // The argument with a space must arrive as one argument, which proves that no shell splits the
  // list on the way.
  const ConverterRun run = RunChild(program, {"--quiet", "a b"}, dir.path().string(), 10s);
  ::close(leaked);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_error, "");
  std::istringstream lines(testkit::ReadFile(out));
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::map<std::string, std::string> fds;
  std::vector<std::string> signals;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg ")) arguments.push_back(line.substr(4));
    if (line.starts_with("env ")) environment.push_back(line.substr(4));
    if (line.starts_with("fd ")) {
      // In "fd 0 /dev/null" the number starts at index 3, after "fd ", and the target follows the
      // next space.
      const auto space = line.find(' ', 3);
      const std::string target = line.substr(space + 1);
      if (target != program) fds[line.substr(3, space - 3)] = target;  // the shell's own script
    }
    if (line.starts_with("Sig")) signals.push_back(line);
  }
  EXPECT_EQ(arguments, (std::vector<std::string>{"--quiet", "a b"}));
  // The shell adds PWD; everything else is ours.
  std::erase_if(environment, [](const std::string& v) { return v.starts_with("PWD="); });
  // The script sorts its environment, so the order here is alphabetical. Both directories point at
  // the work directory.
  EXPECT_EQ(environment, (std::vector<std::string>{"HOME=" + dir.path().string(), "LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                                   "XDG_RUNTIME_DIR=" + dir.path().string()}));
  EXPECT_EQ(fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  // Signals 1 to 31 (glibc keeps 32 and 33 for itself).
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0], "SigBlk:\t0000000000000000");
  // Index 8 skips "SigIgn:" and the tab. Bit n-1 stands for signal n, so an inherited SIGPIPE (13)
  // would show as 0x1000, and the mask keeps bits 0 to 30.
  EXPECT_EQ(std::stoull(signals[1].substr(8), nullptr, 16) & 0x7fffffffull, 0u) << signals[1];
  EXPECT_TRUE(Reaped(run.pid));
}

TEST(Converter, EndsByExitSignalOrLimit) {
  testkit::TempDir dir;
  const std::string pdf = (dir.path() / "p.pdf").string();
  // The script leaves a file at the PDF's path and still fails: a present output does not hide the
  // exit status. A non-zero status counts as exited.
  const ConverterRun exit1 = RunChild(Script(dir.path(), "echo %PDF-1.4 > " + pdf + "\nexit 1\n"), {}, dir.path().string(), 10s);
  EXPECT_TRUE(exit1.exited);
  EXPECT_EQ(exit1.exit_error, "exit status 1");
  // Here $$ is the shell itself, so the direct child dies by the signal and has no exit status.
  const ConverterRun crash = RunChild(Script(dir.path(), "echo %PDF-1 > " + pdf + "\nkill -SEGV $$\n"), {}, dir.path().string(), 10s);
  EXPECT_TRUE(crash.started);
  EXPECT_FALSE(crash.exited);
  EXPECT_EQ(crash.exit_error, "signal: 11");
  // With exec, sleep takes over the shell's process, so the pid that is stopped and checked is the
  // one that hangs.
  const ConverterRun hang = RunChild(Script(dir.path(), "exec sleep 60\n"), {}, dir.path().string(), 300ms);
  EXPECT_TRUE(hang.timed_out);
  EXPECT_FALSE(hang.exited);
  EXPECT_TRUE(Reaped(hang.pid));
  // A program that cannot be started is told by started and start_error, apart from the exit_error
  // of one that ran.
  const ConverterRun missing = RunChild((dir.path() / "none").string(), {}, dir.path().string(), 10s);
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.start_error.find("No such file or directory"), std::string::npos);
}

// The real converter on a page too large for its limit: stopped, reaped, and what it wrote is incomplete.
TEST(Converter, RealConverterStoppedAtItsLimit) {
  if (!fs::exists(kSystemConverter)) GTEST_SKIP() << "no converter installed";
  testkit::TempDir dir;
  std::string page = "<!DOCTYPE html><html><body><table>";
  // 5000 rows of 6 cells give 30000 cells, meant to keep the converter busy well past the one
  // second below.
  for (int i = 0; i < 5000; ++i) {
    page += "<tr>";
    for (int c = 0; c < 6; ++c) page += "<td>row " + std::to_string(i) + " cell " + std::to_string(c) + "</td>";
    page += "</tr>";
  }
  page += "</table></body></html>";
  const auto html = dir.path() / "p_rpt.htm";
  testkit::WriteFile(html, page);
  const auto pdf = dir.path() / "p.pdf";
  const ConverterRun run = RunChild(kSystemConverter, ConverterArguments({}, html.string(), pdf.string()),
                               dir.path().string(), 1s);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.exited);
  EXPECT_TRUE(Reaped(run.pid));
}

}  // namespace
}  // namespace bx::report
