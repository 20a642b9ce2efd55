// The service-manager layer: the few operations the command line needs to install, remove and control its
// own service, with one implementation for systemd (a unit file plus systemctl).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bx::service {

// None on success, else the failure's text.
using Error = std::optional<std::string>;

template <class T>
struct Result {
  T value{};
  Error error;
};

// Service states by number, as the command line's messages name them.
enum ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Controls by number.
enum ServiceControl : std::uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string binaryPath;  // absolute; run with no arguments
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // An error when no service of that name is installed.
  virtual Error Open(std::string_view name) = 0;
  // Installs the service for automatic start; nothing is left behind on failure.
  virtual Error Create(const ServiceConfig& config) = 0;
  virtual Error Delete(std::string_view name) = 0;
  // Asks for a start and returns without waiting for it.
  virtual Error Start(std::string_view name) = 0;
  // Sends a control; the value is the service's state right after it was sent (0 when it could not be read).
  virtual Result<std::uint32_t> Control(std::string_view name, std::uint32_t control) = 0;
  virtual Result<std::uint32_t> Query(std::string_view name) = 0;
};

inline constexpr std::string_view kSystemUnitFolder = "/etc/systemd/system";

// unitFolder is a test seam: the real command always uses kSystemUnitFolder. systemctl is found through PATH.
std::unique_ptr<ServiceManager> NewSystemdManager(std::filesystem::path unitFolder = kSystemUnitFolder);

// The unit file that Create writes, exposed for its tests.
std::string UnitFileText(const ServiceConfig& config);
// ExecStart's value for a program path: quoted when needed, with systemd's specifiers escaped.
std::string ExecStartValue(std::string_view path);

}  // namespace bx::service
