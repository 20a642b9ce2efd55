// The real bx_http program: usage errors, failure messages, a run started by systemd and a console run.
#include "fakes/testkit.hpp"
#include "fakes/child.hpp"
#include "service/command_line.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace bx::service {
namespace {

namespace fs = std::filesystem;

// Interactive runs must not inherit what a service manager may have set for the test run itself.
const std::vector<std::string> kNotBySystemd = {"INVOCATION_ID", "NOTIFY_SOCKET"};

std::string UsageText(const std::string& message) {
  return message + "\n\nusage: " BX_HTTP_EXE " <command>\n       where <command> is one of\n"
                   "       install, remove, debug, start, stop, pause or continue.\n";
}

TEST(CommandLine, UsageErrorsExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, UsageText("no command specified")},
      {{"FooBar"}, UsageText("invalid command foobar")},
      {{"remove-all", "install"}, UsageText("invalid command remove-all")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {BX_HTTP_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testkit::Child child(args, {}, kNotBySystemd);
    EXPECT_EQ(child.Wait(), 2) << c.err;
    EXPECT_EQ(child.err(), c.err);
    EXPECT_EQ(child.rest(), "");
  }
}

// A terminal emulator started by a user service passes INVOCATION_ID on to its shells: a terminal on
// standard input still means a person typed the command.
TEST(CommandLine, InteractiveUnlessSystemdStartedItWithoutATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDONLY | O_NOCTTY);
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(terminal, 0);
  ASSERT_GE(null, 0);
  const char* invocation = std::getenv("INVOCATION_ID");
  const std::string saved = invocation ? invocation : "";
  int stdinCopy = ::dup(STDIN_FILENO);
  struct Case {
    bool invocationId;
    int input;
    bool interactive;
  } cases[] = {{false, null, true}, {false, terminal, true}, {true, terminal, true}, {true, null, false}};
  for (const auto& c : cases) {
    if (c.invocationId) ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
    else ::unsetenv("INVOCATION_ID");
    ::dup2(c.input, STDIN_FILENO);
    EXPECT_EQ(IsInteractive(), c.interactive) << c.invocationId << " " << (c.input == terminal ? "terminal" : "null");
  }
  ::dup2(stdinCopy, STDIN_FILENO);
  ::close(stdinCopy);
  if (invocation) ::setenv("INVOCATION_ID", saved.c_str(), 1);
  else ::unsetenv("INVOCATION_ID");
  ::close(null);
  ::close(terminal);
  ::close(master);
}

// pause never reaches systemctl, so this is safe on a machine where the service is installed.
TEST(CommandLine, FailureIsOneStampedLineAndStatus1) {
  testkit::Child child({BX_HTTP_EXE, "PaUsE"}, {}, kNotBySystemd);
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_TRUE(std::regex_match(child.err(), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d failed to pause bx_http: "
                                                       "could not (access service|send control=2): [^\n]+\n")))
      << child.err();
}

bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The program linked into a temporary folder, so its server root is that folder's bxhttp, listening on port.
struct TempProgram {
  explicit TempProgram(int port) {
    fs::create_directories(temp.path() / "bxhttp" / "res_admin");
    fs::create_symlink(BX_HTTP_EXE, exe());
    std::ofstream(temp.path() / "bxhttp" / "res_admin" / "res_admin_settings.txt")
        << R"({"locals":{"debug":false,"get_doc_url":"http://127.0.0.1:9/getDocument","max_cmd_poll_seconds":2,)"
        << R"("port":)" << port << R"(,"use_unencrypted_http":true}})";
  }
  std::string exe() const { return (temp.path() / "bx_http").string(); }
  testkit::TempDir temp;
};

TEST(CommandLine, StartedBySystemdRunsTheServiceWhateverTheArguments) {
  TempProgram program(testkit::FreePort());
  const fs::path socket = program.temp.path() / "notify";
  testkit::NotifySocket notify(socket);
  testkit::Child child({program.exe(), "install", "extra"}, {{"INVOCATION_ID", "0123456789abcdef"},
                                                            {"NOTIFY_SOCKET", socket.string()}});
  EXPECT_EQ(notify.Receive(), "STATUS=start pending");
  EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=running");
  child.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=stop pending");
  EXPECT_EQ(notify.Receive(), "STATUS=stopped");
  EXPECT_EQ(child.Wait(), 0) << child.err();
  // The information log echoes its lines to standard output; the service events go to syslog only.
  EXPECT_EQ(child.rest().find("bx_http.info("), std::string::npos) << child.rest();
  EXPECT_EQ(child.err().find("failed to install"), std::string::npos) << child.err();
}

// Needs the real web server: it waits for the listener before it stops the run.
TEST(CommandLine, DebugRunsInTheConsoleUntilSigterm) {
  const int port = testkit::FreePort();
  TempProgram program(port);
  testkit::Child child({program.exe(), "DeBug"}, {}, kNotBySystemd);
  EXPECT_EQ(child.ReadLine(), "bx_http.info(1): starting bx_http service");
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    listening = Connects(port);
    if (!listening) ::usleep(25'000);
  }
  EXPECT_TRUE(listening) << "no listener on port " << port;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.err();
  // Between the two lines the information log echoes its own lines; the stopped line comes after all of them.
  const std::string rest = child.rest();
  const std::string stopped = "bx_http.info(1): bx_http service stopped\n";
  ASSERT_GE(rest.size(), stopped.size()) << rest;
  EXPECT_EQ(rest.substr(rest.size() - stopped.size()), stopped) << rest;
  EXPECT_NE(rest.find("BX Http is closed\r\n"), std::string::npos) << rest;
}

}  // namespace
}  // namespace bx::service
