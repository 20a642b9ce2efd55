// The bx_http command line: started by systemd it runs the service; from a console it takes one command
// word (install, remove, debug, start, stop, pause, continue) and returns the exit status.
#pragma once

#include <string>
#include <string_view>

namespace bx::service {

// Not started by systemd: INVOCATION_ID is unset (systemd sets it for every service it starts), or
// standard input is a terminal.
bool IsInteractive();

// Writes the usage text with message to standard error; returns the exit status 2.
int usage(std::string_view message, std::string_view programName);

int CommandLine(int argc, char** argv);

}  // namespace bx::service
