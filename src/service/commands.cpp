/*
 * Carries out the service commands against the ServiceManager interface and passes failures back
 * as text, with no value meaning success. Each command first asks the manager whether the service
 * exists; controlService also polls until the wanted state is reached.
 */
#include "service/commands.hpp"

#include "support/program_path.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace bx::service {

Result<std::string> exePath(std::string_view argv0) {
  auto absolute = support::ProgramPath(argv0);
  if (!absolute) return {{}, absolute.error().message()};
  const std::string& path = *absolute;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return {{}, "stat " + path + ": " + std::strerror(errno)};
  if (S_ISDIR(info.st_mode)) return {{}, path + " is directory"};
  return {path, std::nullopt};
}

Error installService(ServiceManager& manager, std::string_view name, std::string_view desc, std::string_view argv0) {
  auto exe = exePath(argv0);
  if (exe.error) return exe.error;
  // Open returns an error value, so having none means that the service exists.
  const bool installed = !manager.Open(name).has_value();
  if (installed) return "service " + std::string(name) + " already exists";
  // No event source to register: events go to syslog, which needs none.
  return manager.Create({std::string(name), std::string(desc), exe.value});
}

Error removeService(ServiceManager& manager, std::string_view name) {
  const std::string service(name);
  if (manager.Open(name)) return "service " + service + " is not installed";
  auto status = manager.Query(name);
  if (status.error) return "service " + service + " cannot be queried";
  // The result of Control is not looked at; the query after it decides, and any state other than
  // kStopped keeps the service from being deleted.
  if (status.value == kRunning) manager.Control(name, kControlStop);
  status = manager.Query(name);
  if (status.error) return "service " + service + " cannot be queried 2";
  if (status.value != kStopped) return "service " + service + " must be stopped before it can be removed";
  return manager.Delete(name);
}

// Returns as soon as Start does; unlike controlService, it does not wait for a state.
Error startService(ServiceManager& manager, std::string_view name) {
  if (Error e = manager.Open(name)) return "could not access service: " + *e;
  if (Error e = manager.Start(name)) return "could not start service: " + *e;
  return std::nullopt;
}

Error controlService(ServiceManager& manager, std::string_view name, std::uint32_t c, std::uint32_t to,
                     ControlWait wait) {
  if (Error e = manager.Open(name)) return "could not access service: " + *e;
  auto status = manager.Control(name, c);
  if (status.error) return "could not send control=" + std::to_string(c) + ": " + *status.error;
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  // If Control already reports the wanted state, there is no sleep at all. With the default 10,000
  // ms and 300 ms, the check still passes after 33 sleeps (9,900 ms), so the timeout comes after
  // the 34th, at about 10.2 s plus the time the queries take.
  while (status.value != to) {
    if (std::chrono::steady_clock::now() > deadline)
      return "timeout waiting for service to go to state=" + std::to_string(to);
    std::this_thread::sleep_for(wait.poll);
    status = manager.Query(name);
    if (status.error) return "could not retrieve service status: " + *status.error;
  }
  return std::nullopt;
}

}  // namespace bx::service
