// The bx_http command line.
#include "service/command_line.hpp"
#include "support/program_path.hpp"

#include <csignal>
#include <sys/resource.h>

namespace {

// Every idle keep-alive connection holds a descriptor; the soft limit (often 1024) is far too low.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that resets while a file is being sent must cost one connection, not the process.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  RaiseOpenFileLimit();
  bx::support::SetArgv0(argc > 0 && argv[0] ? argv[0] : "");
  return bx::service::CommandLine(argc, argv);
}
