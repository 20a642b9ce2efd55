/*
 * Decides from the way the process was started whether to run the service or to carry out one
 * command word. Under systemd, and for the word debug, control goes to runService and stays there
 * until the service has stopped. The other words go to a service manager, and the error value that
 * comes back is turned into a log line and an exit status.
 */
#include "service/command_line.hpp"

#include "service/commands.hpp"
#include "service/runner.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace bx::service {

namespace {

// Runs the service; a Stop still running past the stop wait must not race the static destructors.
int RunAndLeave(std::string_view argv0, bool isDebug) {
  bool clean = runService(kServiceName, isDebug, {BxHttpFactory(std::string(argv0)), nullptr, kStopWait});
  if (!clean) {
    // _Exit skips the flushing of stdio buffers as well as the static destructors, so pending
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

bool IsInteractive() { return std::getenv("INVOCATION_ID") == nullptr || ::isatty(STDIN_FILENO) == 1; }

int usage(std::string_view message, std::string_view programName) {
  std::string text(message);
  text.append("\n\nusage: ").append(programName).append(
      " <command>\n"
      "       where <command> is one of\n"
      "       install, remove, debug, start, stop, pause or continue.\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 2;
}

// Returns 0 when a manager command succeeded, 1 when it failed and 2 after the usage text.
int CommandLine(int argc, char** argv) {
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "";
  // Started by systemd: the arguments are ignored.
  if (!IsInteractive()) return RunAndLeave(argv0, false);

  if (argc < 2) return usage("no command specified", argv0);
  const std::string cmd = support::AsciiLower(argv[1]);
  const std::string name(kServiceName);

  if (cmd == "debug") return RunAndLeave(argv0, true);

  auto manager = NewSystemdManager();
  Error err;
  if (cmd == "install") {
    err = installService(*manager, name, kDisplayName, argv0);
  } else if (cmd == "remove") {
    err = removeService(*manager, name);
  } else if (cmd == "start") {
    err = startService(*manager, name);
  } else if (cmd == "stop") {
    // The last two arguments belong together: the control to send and the state that must follow
    // it before the command counts as done.
    err = controlService(*manager, name, kControlStop, kStopped);
  } else if (cmd == "pause") {
    err = controlService(*manager, name, kControlPause, kPaused);
  } else if (cmd == "continue") {
    err = controlService(*manager, name, kControlContinue, kRunning);
  } else {
    return usage("invalid command " + cmd, argv0);
  }
  if (err) {
    support::StdLog().Println("failed to " + cmd + " " + name + ": " + *err);
    return 1;
  }
  return 0;
}

}  // namespace bx::service
