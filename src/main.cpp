// The bx_http command line.
#include "server/bx_http.hpp"
#include "service/command_line.hpp"
#include "support/heap_trim.hpp"
#include "support/program_path.hpp"

#include <csignal>
#include <fstream>
#include <sys/resource.h>

namespace {

// Every idle keep-alive connection holds a descriptor; the soft limit (often 1024) is far too low.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // An unlimited hard limit cannot be the soft one: the kernel caps descriptors at fs.nr_open.
  std::ifstream nrOpen("/proc/sys/fs/nr_open");
  unsigned long long cap = 0;
  if (limit.rlim_max == RLIM_INFINITY && nrOpen >> cap && cap > soft) {
    limit.rlim_cur = static_cast<rlim_t>(cap);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that resets while a file is being sent must cost one connection, not the process.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  RaiseOpenFileLimit();
  bx::support::SetHeapThresholds();
  // Small blocks freed after a burst are given back once the burst is over; the thresholds cannot.
  const bx::support::HeapTrimmer heapTrimmer;
  bx::support::SetArgv0(argc > 0 && argv[0] ? argv[0] : "");
  int status = bx::service::CommandLine(argc, argv);
  bx::server::ReleaseProcessWide();
  return status;
}
