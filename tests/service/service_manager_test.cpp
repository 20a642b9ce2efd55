// The service commands against the systemd layer, with a fake systemctl on PATH and a temporary unit folder.
#include "fakes/testkit.hpp"
#include "fakes/child.hpp"
#include "service/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::service {
namespace {

namespace fs = std::filesystem;

// This text becomes the target of a symlink, and a relative target would be resolved from the
// link's own folder, so the build has to compile this file by its absolute path.
const fs::path kFakeSystemctl = fs::path(__FILE__).parent_path() / "fake_systemctl.sh";

// A file that cannot be opened reads as an empty string, which is how a test sees that systemctl
// was not called at all.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is complete before the next command starts.
void WriteFile(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Gives each test its own folders and puts the fake systemctl first on PATH, so the manager's
// calls reach the script and its unit files stay in the temporary folder. Tests steer the script
// through files in state() and read its calls back with TakeCalls.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(state());
    fs::create_directories(units());
    fs::create_symlink(kFakeSystemctl, bin() / "systemctl");
    const char* path = std::getenv("PATH");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    oldPath_ = path ? path : "";
    ::setenv("PATH", (bin().string() + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_STATE", state().c_str(), 1);
    manager_ = NewSystemdManager(units());
  }
  // Runs even when an ASSERT ends the test early, so the changed PATH does not leak into the next
  // test.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_STATE");
  }

  fs::path bin() const { return temp_.path() / "bin"; }
  fs::path state() const { return temp_.path() / "state"; }
  fs::path units() const { return temp_.path() / "units"; }
  fs::path unitFile() const { return units() / "bx_http.service"; }
  // The systemctl calls so far, one a line; each read starts a new record.
  std::string TakeCalls() {
    std::string calls = ReadFile(state() / "calls");
    // Removing a file that does not exist is no error, so this also works when no call was made.
    fs::remove(state() / "calls");
    return calls;
  }
  Error Install() { return installService(*manager_, kServiceName, kDisplayName, BX_HTTP_EXE); }

  testkit::TempDir temp_;
  std::string oldPath_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceCommands, InstallWritesTheUnitOnceAndEnablesIt) {
  // Under this mask a file created with mode 0666 ends up as 0600, so the 0644 expected below
  // shows that install does not leave the mode to the caller's umask.
  mode_t old = ::umask(077);
  Error first = Install();
  ::umask(old);
  ASSERT_EQ(first, std::nullopt);
  // The reload comes first so that systemd knows the new unit when it is enabled.
  EXPECT_EQ(TakeCalls(), "daemon-reload\nenable bx_http\n");
  EXPECT_EQ(ReadFile(unitFile()),
            "[Unit]\nDescription=Brindlex HTTP Service\n\n[Service]\nType=notify\nExecStart=" + exePath(BX_HTTP_EXE).value +
                "\nRestart=no\nUser=root\n\n[Install]\nWantedBy=multi-user.target\n");
  struct stat info{};
  ASSERT_EQ(::stat(unitFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  EXPECT_EQ(Install(), "service bx_http already exists");
  // The second install is refused before any systemctl call, so the existing unit is neither
  // reloaded nor enabled again.
  EXPECT_EQ(TakeCalls(), "");
}

TEST_F(ServiceCommands, FailedEnableLeavesNoUnitBehind) {
  // Makes the fake's enable fail with this text. The expected error carries it without the newline
  // at its end.
  WriteFile(state() / "fail_enable", "Failed to enable unit: Access denied\n");
  EXPECT_EQ(Install(), "systemctl enable bx_http: exit status 1: Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(unitFile()));
  // The second reload belongs to the clean-up: systemd has to forget the unit whose file was taken
  // away again.
  EXPECT_EQ(TakeCalls(), "daemon-reload\nenable bx_http\ndaemon-reload\n");
}

TEST_F(ServiceCommands, RemoveOfARunningServiceNeedsItStoppedFirst) {
  ASSERT_EQ(Install(), std::nullopt);
  ASSERT_EQ(startService(*manager_, kServiceName), std::nullopt);
  WriteFile(state() / "bx_http.stop_polls", "2");
  TakeCalls();

  EXPECT_EQ(removeService(*manager_, kServiceName), "service bx_http must be stopped before it can be removed");
  // Removal finds the service running, sends a stop and looks twice more. With stop_polls at 2,
  // both looks still find it not stopped, since only a third would, so removal gives up and the
  // unit file stays.
  EXPECT_EQ(TakeCalls(),
            "show -p ActiveState --value bx_http\n--no-block stop bx_http\n"
            "show -p ActiveState --value bx_http\nshow -p ActiveState --value bx_http\n");
  EXPECT_TRUE(fs::exists(unitFile()));

  ASSERT_EQ(controlService(*manager_, kServiceName, kControlStop, kStopped, {std::chrono::seconds(20), {}}),
            std::nullopt);
  TakeCalls();
  EXPECT_EQ(removeService(*manager_, kServiceName), std::nullopt);
  // The service is already stopped this time, so no stop is sent and the unit is disabled before
  // the reload.
  EXPECT_EQ(TakeCalls(),
            "show -p ActiveState --value bx_http\nshow -p ActiveState --value bx_http\n"
            "disable bx_http\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_EQ(removeService(*manager_, kServiceName), "service bx_http is not installed");
}

TEST_F(ServiceCommands, StopWaitsForStateStoppedUntilTheLimit) {
  ASSERT_EQ(Install(), std::nullopt);
  ASSERT_EQ(startService(*manager_, kServiceName), std::nullopt);
  // Stopped on the third look after the stop: found by polling.
  WriteFile(state() / "bx_http.stop_polls", "2");
  // Drops the calls made by install and start, so the next record holds only those of the stop.
  TakeCalls();
  EXPECT_EQ(controlService(*manager_, kServiceName, kControlStop, kStopped, {std::chrono::seconds(20), {}}),
            std::nullopt);
  // One stop, then three looks: the first two use up the count of 2 and the third finds the
  // service stopped.
  EXPECT_EQ(TakeCalls(), "--no-block stop bx_http\nshow -p ActiveState --value bx_http\n"
                         "show -p ActiveState --value bx_http\nshow -p ActiveState --value bx_http\n");

  // A service that never gets there.
  ASSERT_EQ(startService(*manager_, kServiceName), std::nullopt);
  // A million looks cannot fit into 30 ms, so the limit ends the wait. The state=1 in the message
  // is the number of kStopped.
  WriteFile(state() / "bx_http.stop_polls", "1000000");
  EXPECT_EQ(controlService(*manager_, kServiceName, kControlStop, kStopped,
                           {std::chrono::milliseconds(30), std::chrono::milliseconds(5)}),
            "timeout waiting for service to go to state=1");

  // Stopping a stopped service succeeds, as systemctl stop does.
  fs::remove(state() / "bx_http.stop_polls");
  // Written by hand because the wait above ended before the service had stopped.
  WriteFile(state() / "bx_http.state", "inactive\n");
  EXPECT_EQ(controlService(*manager_, kServiceName, kControlStop, kStopped), std::nullopt);
}

// The stop went out; only reading the state failed, and the messages say which step it was.
TEST_F(ServiceCommands, AStateThatCannotBeReadIsNotAFailedSend) {
  ASSERT_EQ(Install(), std::nullopt);
  ASSERT_EQ(startService(*manager_, kServiceName), std::nullopt);
  // Only show fails from here on, so the stop itself still gets through.
  WriteFile(state() / "fail_show", "Failed to get properties: Access denied\n");
  TakeCalls();
  EXPECT_EQ(controlService(*manager_, kServiceName, kControlStop, kStopped, {std::chrono::seconds(20), {}}),
            "could not retrieve service status: systemctl show -p ActiveState --value bx_http: exit status 1: "
            "Failed to get properties: Access denied");
  // The wait ends after two failed looks instead of going on until the 20 seconds are over.
  EXPECT_EQ(TakeCalls(), "--no-block stop bx_http\nshow -p ActiveState --value bx_http\n"
                         "show -p ActiveState --value bx_http\n");
  // When the state is unknown, removal refuses and keeps the unit file, as the service might still
  // be running.
  EXPECT_EQ(removeService(*manager_, kServiceName), "service bx_http cannot be queried");
  EXPECT_TRUE(fs::exists(unitFile()));
}

TEST_F(ServiceCommands, PauseAndContinueAreRefused) {
  ASSERT_EQ(Install(), std::nullopt);
  ASSERT_EQ(startService(*manager_, kServiceName), std::nullopt);
  TakeCalls();
  struct Case {
    std::uint32_t control, to;
    const char* error;
  } cases[] = {
      {kControlPause, kPaused, "could not send control=2: service bx_http does not accept control 2: "
                               "it accepts only stop and shutdown"},
      {kControlContinue, kRunning, "could not send control=3: service bx_http does not accept control 3: "
                                   "it accepts only stop and shutdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(controlService(*manager_, kServiceName, c.control, c.to), c.error);
  // Both are refused before any systemctl call, so not even the state is looked up and the target
  // state is never waited for.
  EXPECT_EQ(TakeCalls(), "");
}

TEST_F(ServiceCommands, CommandsOnAMissingServiceNameTheUnitFile) {
  // Whether a service exists is decided by its unit file alone, so the error names that path and
  // systemctl is not asked.
  const std::string missing = "stat " + unitFile().string() + ": No such file or directory";
  EXPECT_EQ(startService(*manager_, kServiceName), "could not access service: " + missing);
  EXPECT_EQ(controlService(*manager_, kServiceName, kControlStop, kStopped), "could not access service: " + missing);
  EXPECT_EQ(TakeCalls(), "");
}

TEST_F(ServiceCommands, QueryMapsActiveStates) {
  ASSERT_EQ(Install(), std::nullopt);
  struct Case {
    const char* active;
    // Several systemd states share one number: failed counts as stopped, and reloading as running.
    std::uint32_t state;
  } cases[] = {{"inactive", kStopped},     {"failed", kStopped},  {"activating", kStartPending},
               {"deactivating", kStopPending}, {"active", kRunning}, {"reloading", kRunning}};
  for (const auto& c : cases) {
    WriteFile(state() / "bx_http.state", std::string(c.active) + "\n");
    // A count this large keeps the fake from moving a stopping unit on to stopped just because it
    // was looked at, so "deactivating" is read back as written.
    WriteFile(state() / "bx_http.stop_polls", "1000000");
    auto r = manager_->Query(kServiceName);
    EXPECT_EQ(r.error, std::nullopt) << c.active;
    EXPECT_EQ(r.value, c.state) << c.active;
  }
  WriteFile(state() / "bx_http.state", "maintenance\n");
  // A state outside the table is an error with its name in quotes, not mapped to a nearby state.
  EXPECT_EQ(manager_->Query(kServiceName).error, "unknown ActiveState \"maintenance\" of bx_http");
}

// In ExecStart systemd expands % and $, so both are doubled, with or without quotes: /opt/100%/a$b
// becomes /opt/100%%/a$$b. A space, a quote or a backslash puts the whole path in double quotes,
// where a backslash and a double quote each get a backslash in front and a single quote stays as
// it is.
TEST(ExecStart, QuotesAndEscapesThePath) {
  struct Case {
    const char* path;
    const char* value;
  } cases[] = {
      {"/usr/local/bin/bx_http", "/usr/local/bin/bx_http"},
      {"/opt/my app/bx_http", "\"/opt/my app/bx_http\""},
      {"/opt/100%/a$b/bx_http", "/opt/100%%/a$$b/bx_http"},
      {"/opt/a b/c\\d\"e%f", "\"/opt/a b/c\\\\d\\\"e%%f\""},
      // Unquoted, systemd would undo the backslash and the quote as well.
      {"/opt/c\\d/it's", "\"/opt/c\\\\d/it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecStartValue(c.path), c.value) << c.path;
}

TEST(ExePath, NamesTheProgramOrSaysWhy) {
  testkit::TempDir temp;
  fs::create_directories(temp.path() / "folder");
  // An empty file without execute permission is enough: exePath asks only that the path exists and
  // is not a directory.
  WriteFile(temp.path() / "prog", "");
  const std::string dir = temp.path().string();
  EXPECT_EQ(exePath(dir + "/prog").value, dir + "/prog");
  EXPECT_EQ(exePath(dir + "/prog").error, std::nullopt);
  EXPECT_EQ(exePath(dir + "/folder").error, dir + "/folder is directory");
  EXPECT_EQ(exePath(dir + "/none").error, "stat " + dir + "/none: No such file or directory");
}

// systemd's own check of the unit that install writes, with a path that needs quoting.
TEST_F(ServiceCommands, SystemdAcceptsTheUnitFile) {
  // Skips only if the tool is in neither place, and the choice of path further down relies on
  // that.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0 && ::access("/bin/systemd-analyze", X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // The space forces the quotes and the percent sign the doubling, so one path covers both rules.
  const fs::path spaced = temp_.path() / "with space 100%";
  fs::create_directories(spaced);
  // The link has to exist because verify also checks that the program named in ExecStart can be
  // run.
  fs::create_symlink(BX_HTTP_EXE, spaced / "bx_http");
  ASSERT_EQ(installService(*manager_, kServiceName, kDisplayName, (spaced / "bx_http").string()), std::nullopt);

  const char* analyze = ::access("/usr/bin/systemd-analyze", X_OK) == 0 ? "/usr/bin/systemd-analyze"
                                                                          : "/bin/systemd-analyze";
  // Level notice keeps informational messages out of standard error, which has to be empty below.
  testkit::Child verify({analyze, "verify", "--man=no", unitFile().string()}, {{"SYSTEMD_LOG_LEVEL", "notice"}});
  EXPECT_EQ(verify.Wait(), 0) << verify.err();
  // Checked besides the exit status because verify can print a warning and still exit with 0.
  EXPECT_EQ(verify.err(), "");
}

}  // namespace
}  // namespace bx::service
