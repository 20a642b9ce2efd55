// Runs an outside program found through PATH and collects its exit status and output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bx::service {

struct ProgramRun {
  std::optional<std::string> error;  // the program could not be started or did not exit normally
  int exitStatus = 0;
  std::string out;
  std::string err;
};

// args[0] is the program name, looked up in PATH.
ProgramRun RunProgram(const std::vector<std::string>& args);

}  // namespace bx::service
