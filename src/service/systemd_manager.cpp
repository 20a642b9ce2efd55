// The service is the unit file <folder>/<name>.service; systemctl does the rest.
#include "service/run_program.hpp"
#include "service/service_manager.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::service {

namespace {

// Turns each line break into a space and trims spaces at both ends: "\nno such unit\n" becomes "no
// such unit". Text of nothing but breaks comes back empty, which Systemctl uses to leave out the
// detail.
std::string OneLine(std::string_view text) {
  std::string line;
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(line.begin());
  return line;
}

// For messages only: arguments are not quoted here, and RunProgram gets the vector itself.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text.append(text.empty() ? "" : " ").append(a);
  return text;
}

// stdout of a successful call, or the failure in one line naming the call.
Result<std::string> Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  ProgramRun run = RunProgram(args);
  if (run.error) return {{}, *run.error};
  if (run.exitStatus != 0) {
    std::string text = Joined(args) + ": exit status " + std::to_string(run.exitStatus);
    std::string detail = OneLine(run.err);
    if (!detail.empty()) text += ": " + detail;
    return {{}, text};
  }
  return {run.out, std::nullopt};
}

// The error number is a parameter so that a caller can save errno before cleanup calls overwrite
// it, as WriteUnitFile does.
std::string ErrnoText(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
// and count as below 0x20. Tab counts as a control byte too.
bool HasControlBytes(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(std::filesystem::path unitFolder) : unitFolder_(std::move(unitFolder)) {}

  // Looks for the unit file in unitFolder_ without asking systemctl, so a unit installed in
  // another folder is not found. Any other stat failure is an error as well.
  Error Open(std::string_view name) override {
    struct stat info{};
    if (::stat(UnitPath(name).c_str(), &info) != 0) return ErrnoText("stat", UnitPath(name), errno);
    return std::nullopt;
  }

  Error Create(const ServiceConfig& config) override {
    // A line break would end the ExecStart line early and let the path add settings of its own.
    if (HasControlBytes(config.binaryPath))
      return "program path " + config.binaryPath + " cannot be written in a unit file";
    // WriteUnitFile refuses an existing file, and this return comes before undo can run, so undo
    // only ever removes a file that this call created.
    if (Error e = WriteUnitFile(config)) return e;
    // Results are ignored here so that the caller gets the failure that led to the undo. The
    // reload makes systemd forget the unit just removed.
    auto undo = [&] {
      ::unlink(UnitPath(config.name).c_str());
      Systemctl({"daemon-reload"});
    };
    if (auto r = Systemctl({"daemon-reload"}); r.error) {
      undo();
      return r.error;
    }
    if (auto r = Systemctl({"enable", config.name}); r.error) {
      undo();
      return r.error;
    }
    return std::nullopt;
  }

  // Disabling comes first because systemctl needs the unit file for it; if it fails, the file
  // stays. An error from the last reload comes when the file is already gone.
  Error Delete(std::string_view name) override {
    if (auto r = Systemctl({"disable", std::string(name)}); r.error) return r.error;
    if (::unlink(UnitPath(name).c_str()) != 0) return ErrnoText("remove", UnitPath(name), errno);
    return Systemctl({"daemon-reload"}).error;
  }

  // With Type=notify a plain start would wait for the service's ready message; --no-block only
  // queues the job, so success here doesn't mean that the service runs.
  Error Start(std::string_view name) override {
    return Systemctl({"--no-block", "start", std::string(name)}).error;
  }

  Result<std::uint32_t> Control(std::string_view name, std::uint32_t control) override {
    switch (control) {
      case kControlStop:
      case kControlShutdown:
        if (auto r = Systemctl({"--no-block", "stop", std::string(name)}); r.error) return {0, r.error};
        // The stop went out: a state that cannot be read now is for the caller's next query to report.
        if (auto state = Query(name); !state.error) return state;
        // 0 is no ServiceState, as those begin at 1, so it can stand for "sent, state unknown".
        return {0, std::nullopt};
      case kControlInterrogate:
        return Query(name);
      default:
        // The running service answers stop (SIGTERM) alone; pause and continue have no signal.
        return {0, "service " + std::string(name) + " does not accept control " + std::to_string(control) +
                       ": it accepts only stop and shutdown"};
    }
  }

  // A failed unit counts as stopped and a reloading one as running; a state outside these six is
  // an error, not a guess.
  Result<std::uint32_t> Query(std::string_view name) override {
    auto r = Systemctl({"show", "-p", "ActiveState", "--value", std::string(name)});
    if (r.error) return {0, r.error};
    std::string state = OneLine(r.value);
    if (state == "inactive" || state == "failed") return {kStopped, std::nullopt};
    if (state == "activating") return {kStartPending, std::nullopt};
    if (state == "deactivating") return {kStopPending, std::nullopt};
    if (state == "active" || state == "reloading") return {kRunning, std::nullopt};
    return {0, "unknown ActiveState \"" + state + "\" of " + std::string(name)};
  }

 private:
  std::filesystem::path UnitPath(std::string_view name) const {
    return unitFolder_ / (std::string(name) + ".service");
  }

  Error WriteUnitFile(const ServiceConfig& config) {
    std::filesystem::path path = UnitPath(config.name);
    // O_EXCL makes creation fail when the file exists, so an installed unit is never overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoText("create", path, errno);
    std::string text = UnitFileText(config);
    // The umask may have taken bits away; systemd wants the file readable by all.
    bool ok = ::fchmod(fd, 0644) == 0;
    int err = ok ? 0 : errno;
    std::size_t done = 0;
    // write may take only part of the text, so done advances by what was taken; an interrupted
    // call is repeated from the same place.
    while (ok && done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        err = errno;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    // close can report a write failure late, so it counts too, but an earlier error keeps its
    // number.
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ::unlink(path.c_str());
      return ErrnoText("write", path, err);
    }
    return std::nullopt;
  }

  std::filesystem::path unitFolder_;
};

}  // namespace

// Quoting is decided over the whole path first, since backslashes are added only inside quotes.
// /opt/my app/50% becomes "/opt/my app/50%%" with its quotes, while /opt/app stays as it is.
std::string ExecStartValue(std::string_view path) {
  std::string value;
  bool quote = false;
  for (char c : path) {
    // Unquoted, systemd would also split at blanks and undo quotes and backslashes.
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') quote = true;
  }
  if (quote) value.push_back('"');
  for (char c : path) {
    if (quote && (c == '\\' || c == '"')) value.push_back('\\');
    if (c == '%' || c == '$') value.push_back(c);
    value.push_back(c);
  }
  if (quote) value.push_back('"');
  return value;
}

// Type=notify ties this text to the runner: systemd holds the unit in activating until the process
// reports ready. WantedBy is what enable reads to link the unit into the boot target.
std::string UnitFileText(const ServiceConfig& config) {
  return "[Unit]\n"
         "Description=" + config.displayName + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + ExecStartValue(config.binaryPath) + "\n"
         "Restart=no\n"
         "User=root\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceManager> NewSystemdManager(std::filesystem::path unitFolder) {
  return std::make_unique<SystemdManager>(std::move(unitFolder));
}

}  // namespace bx::service
