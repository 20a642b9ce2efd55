/*
 * Turns the stored first command-line argument into an absolute path, and that path into a folder.
 * SetArgv0 fills one static string, which the calls without an argument read. A bare name goes
 * through PATH; whatever path results is joined to the current folder if it is relative, then
 * cleaned by its text alone.
 */
#include "support/program_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace bx::support {

namespace {

std::string& Argv0Storage() {
  static std::string argv0;
  return argv0;
}

boost::system::result<std::filesystem::path> Absolute(const std::filesystem::path& path) {
  if (path.is_absolute()) return path.lexically_normal();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return boost::system::error_code(ec);
  return (cwd / path).lexically_normal();
}

// The first PATH entry holding an executable file of that name, as execvp would pick it.
std::optional<std::filesystem::path> LookUpInPath(std::string_view name) {
  const char* path_variable = std::getenv("PATH");
  if (!path_variable) return std::nullopt;
  std::string_view entries(path_variable);
  while (true) {
    std::size_t colon = entries.find(':');
    // At the last entry colon is npos and substr takes the rest, so an empty PATH still gives one
    // empty entry.
    std::string_view entry = entries.substr(0, colon);
    // An empty entry means the current folder.
    std::filesystem::path candidate = std::filesystem::path(entry.empty() ? "." : entry) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    entries.remove_prefix(colon + 1);
  }
}

}  // namespace

void SetArgv0(std::string argv0) { Argv0Storage() = std::move(argv0); }

const std::string& Argv0() { return Argv0Storage(); }

boost::system::result<std::string> ProgramPath(std::string_view argv0) {
  if (argv0.empty()) return boost::system::error_code(std::make_error_code(std::errc::invalid_argument));
  std::filesystem::path path(argv0);
  if (argv0.find('/') == std::string_view::npos) {
    // A relative PATH entry gives a relative candidate, which Absolute completes below; a miss
    // leaves the bare name.
    if (auto found = LookUpInPath(argv0)) path = *found;
  }
  auto absolute = Absolute(path);
  if (!absolute) return absolute.error();
  return absolute->string();
}

std::string ExeDir() {
  auto path = ProgramPath();
  if (!path) return "./";
  // The slash stays: /opt/app/server gives /opt/app/.
  return path->substr(0, path->rfind('/') + 1);
}

}  // namespace bx::support
