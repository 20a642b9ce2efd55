// The service commands of the command line: install, remove, start and control the service through a
// service manager, each returning an error value (none on success).
#pragma once

#include "service/service_manager.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace bx::service {

inline constexpr std::string_view kServiceName = "bx_http";
inline constexpr std::string_view kDisplayName = "Brindlex HTTP Service";

// How long controlService waits for the awaited state and how often it asks; tests shorten both.
struct ControlWait {
  std::chrono::milliseconds limit{10'000};
  std::chrono::milliseconds poll{300};
};

// The program's own file: argv0 made absolute (looked up in PATH when it holds no "/").
Result<std::string> exePath(std::string_view argv0);

Error installService(ServiceManager& manager, std::string_view name, std::string_view desc, std::string_view argv0);
Error removeService(ServiceManager& manager, std::string_view name);
Error startService(ServiceManager& manager, std::string_view name);
Error controlService(ServiceManager& manager, std::string_view name, std::uint32_t c, std::uint32_t to,
                     ControlWait wait = {});

}  // namespace bx::service
